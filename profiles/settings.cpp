// The user's choice and the profile file's location, shared by the dialog
// and the job whichever host loaded the plug-in.
#include "profiles/profiles.h"

#include <string.h>

PluginSettings CurrentSettings;
char ProfileFilePath[PathBufferSize];

static const char ProfileFileName[] = "framulcator.ini";

bool ComputeProfileFilePath(const char *path, int length, char *out, int outSize)
{
    // Step by characters of the system code page: in code page 932 the trail
    // byte of a double-byte character may be 0x5C, and a byte-wise search
    // would cut a Japanese name in the middle of a character.
    int folderLength = 0;
    int at = 0;
    while (at < length && path[at] != '\0') {
        if (path[at] == '\\') {
            folderLength = at + 1;
            at++;
        } else if (IsDBCSLeadByte((BYTE)path[at]) && at + 1 < length && path[at + 1] != '\0') {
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
    memcpy(out, path, folderLength);
    memcpy(out + folderLength, ProfileFileName, sizeof ProfileFileName);
    return true;
}
