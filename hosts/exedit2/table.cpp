// The .auo2's face to ExEdit2: its exports, the table, the settings dialog,
// the text the host shows for the settings, and the settings kept in the
// project.
#include "hosts/exedit2/plugin.h"

#include <string.h>

const char ProjectSettingsKey[] = "settings";

static Output2PluginTable Table = {
    Plugin2Video | Plugin2Audio | Plugin2ProjectSettings,   // flag
    L"Framulcator",                                          // name
    L"MP4 File(*.mp4)\0*.mp4\0",                             // fileFilter: the literal's own NUL ends the list
    L"Framulcator version 3",                                // information
    Plugin2Output,                                           // output
    Plugin2Config,                                           // config
    Plugin2ConfigText,                                       // getConfigText
    Plugin2LoadProjectConfig,                                // loadProjectConfig
    Plugin2SaveProjectConfig,                                // saveProjectConfig
};

extern "C" Output2PluginTable *GetOutputPluginTable()
{
    return &Table;
}

// Every entry point finds the plug-in's folder afresh, so nothing is needed
// at load and nothing is kept that could go stale.
extern "C" bool InitializePlugin(DWORD hostVersion)
{
    (void)hostVersion;
    return true;
}

extern "C" void UninitializePlugin()
{
}

bool Plugin2Config(HWND owner, HINSTANCE instance)
{
    // The dialog reads ProfileFilePath; an export running meanwhile has its own.
    char ownPath[PathBufferSize];
    if (!LocatePlugin(ownPath, ProfileFilePath, true))
        return false;
    ShowSettingsDialog(owner, instance);
    return true;
}

const wchar_t *Plugin2ConfigText()
{
    static wchar_t text[ListPieceSize];
    static const wchar_t NoneChosen[] = L"No profile chosen";
    // Nothing is shown from here: the host asks for this text unprompted.
    char ownPath[PathBufferSize];
    char profileFilePath[PathBufferSize];
    char name[ListPieceSize];
    if (!LocatePlugin(ownPath, profileFilePath, false))
        return NoneChosen;
    if (FindProfileName(profileFilePath, CurrentSettings.profileIndex, name, NULL) != ProfileFound ||
        name[0] == '\0')
        return NoneChosen;
    if (!MultiByteToWideChar(CP_ACP, 0, name, -1, text, ListPieceSize))
        return NoneChosen;
    return text;
}

bool Plugin2LoadProjectConfig(ProjectFile *project)
{
    PluginSettings stored;
    // A project without the block (or with one of another size) chooses the
    // first profile and no shut-down, as a fresh plug-in does.
    if (project && project->getParamBinary && project->getParamBinary(ProjectSettingsKey, &stored, sizeof stored))
        CurrentSettings = stored;
    else
        CurrentSettings = PluginSettings{0, 0};
    return true;
}

bool Plugin2SaveProjectConfig(ProjectFile *project)
{
    if (!project || !project->setParamBinary)
        return false;
    PluginSettings block = CurrentSettings;
    project->setParamBinary(ProjectSettingsKey, &block, sizeof block);
    return true;
}
