#include "plugin/plugin.h"
// Placeholder until the plug-in state lands.
PluginSettings CurrentSettings;
char HostExePath[PathBufferSize];
char ProfileFilePath[PathBufferSize];
int PluginInit() { return 1; }
int PluginConfigGet(void *, int) { return 8; }
int PluginConfigSet(void *, int) { return 0; }
