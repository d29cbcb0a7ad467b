// The library's face to the host: its one export, the table it hands out,
// and the config entry point that shows the settings dialog.
#include "hosts/aviutl/plugin.h"

static OutputPluginTable Table = {
    0,                                  // flags
    "Framulcator",                      // displayName
    "MP4 File(*.mp4)\0*.mp4\0",         // fileFilter: the literal's own NUL ends the list
    "Framulcator version 3",            // aboutText
    PluginInit,                         // initEntry
    NULL,                               // exitEntry: nothing to do at unload
    PluginOutput,                       // outputEntry
    PluginConfig,                       // configEntry
    PluginConfigGet,                    // configGetEntry
    PluginConfigSet,                    // configSetEntry
    {0},                                // reserved
};

extern "C" OutputPluginTable *__stdcall GetOutputPluginTable()
{
    return &Table;
}

int PluginConfig(HWND owner, HINSTANCE instance)
{
    // The answer is 1 whether the user pressed OK or Cancel, or the dialog
    // could not be shown at all.
    ShowSettingsDialog(owner, instance);
    return 1;
}
