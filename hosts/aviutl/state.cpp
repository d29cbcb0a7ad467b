// The .auo's process-wide state: the host executable's path, the profile
// file beside it, and the settings block the host takes and hands back.
#include "hosts/aviutl/plugin.h"

#include <string.h>

char HostExePath[PathBufferSize];

int PluginInit()
{
    DWORD count = GetModuleFileNameA(NULL, HostExePath, PathBufferSize);
    // A query that fills the whole buffer has cut the path short. Its folder
    // part could name a parent of the real folder, so both paths stay empty
    // rather than point at somebody else's profile file.
    if (count >= PathBufferSize) {
        HostExePath[0] = '\0';
        ProfileFilePath[0] = '\0';
        return 1;
    }
    HostExePath[count] = '\0';
    ComputeProfileFilePath(HostExePath, (int)count, ProfileFilePath, PathBufferSize);
    return 1;
}

// The block is the record itself: two 32-bit little-endian words on this target.
int PluginConfigGet(void *buffer, int size)
{
    (void)size;   // the host provides 8 bytes whenever it passes a buffer
    if (buffer)
        memcpy(buffer, &CurrentSettings, sizeof CurrentSettings);
    return sizeof CurrentSettings;
}

int PluginConfigSet(void *buffer, int size)
{
    if (size != (int)sizeof CurrentSettings || !buffer)
        return 0;
    memcpy(&CurrentSettings, buffer, sizeof CurrentSettings);
    return sizeof CurrentSettings;
}
