// The plug-in's process-wide state: the two settings and the file locations.
#include "plugin/plugin.h"

#include <string.h>

PluginSettings CurrentSettings;
char HostExePath[PathBufferSize];
char ProfileFilePath[PathBufferSize];

static const char ProfileFileName[] = "framulcator.ini";

bool ComputeProfileFilePath(const char *exePath, int exeLength, char *out, int outSize)
{
    // Step by characters of the system code page: in code page 932 the trail
    // byte of a double-byte character may be 0x5C, and a byte-wise search
    // would cut a Japanese name in the middle of a character.
    int folderLength = 0;
    int at = 0;
    while (at < exeLength && exePath[at] != '\0') {
        if (exePath[at] == '\\') {
            folderLength = at + 1;
            at++;
        } else if (IsDBCSLeadByte((BYTE)exePath[at]) && at + 1 < exeLength && exePath[at + 1] != '\0') {
            at += 2;
        } else {
            at++;
        }
    }

    int needed = folderLength + (int)sizeof ProfileFileName;
    if (outSize <= 0)
        return false;
    if (needed > outSize) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, exePath, folderLength);
    memcpy(out + folderLength, ProfileFileName, sizeof ProfileFileName);
    return true;
}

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
