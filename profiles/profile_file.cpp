#include "profiles/profiles.h"

#include <share.h>
#include <string.h>

// The shared header is a header but no profile. Only this exact piece counts:
// "!Common\n", "!common \n" or a final "!common" without its line break are
// ordinary profiles.
static bool IsSharedHeader(const char *piece)
{
    return strcmp(piece, "!common\n") == 0;
}

// Reads the next piece (at most size - 1 bytes, up to and including a line
// break) and answers its length, or -1 at the end of the file or on a read
// error. A profile line may hold a NUL byte, which would make strlen stop
// short; fgets leaves the bytes behind its terminating NUL untouched, so with
// the buffer filled with non-zero bytes beforehand that NUL is the last one.
static int ReadPiece(char *piece, int size, FILE *file)
{
    memset(piece, 0x01, size);
    if (!fgets(piece, size, file))
        return -1;
    int length = size - 1;
    while (piece[length] != '\0')
        length--;
    return length;
}

FILE *OpenProfileFile(const char *profileFilePath)
{
    // The user's editor may hold the file open for writing while we read it.
    return _fsopen(profileFilePath, "rt", _SH_DENYNO);
}

ListResult ListProfiles(const char *profileFilePath, ProfileNameSink sink, void *context)
{
    FILE *file = OpenProfileFile(profileFilePath);
    if (!file)
        return ProfileFileNotOpened;
    char piece[ListPieceSize];
    while (fgets(piece, sizeof piece, file)) {
        if (piece[0] == '!' && !IsSharedHeader(piece))
            sink(piece + 1, context);
    }
    fclose(file);
    return ProfilesListed;
}

void CopyProfile(FILE *profile, int32_t profileIndex, FILE *batch)
{
    // Headers are counted from 0, so a negative number never matches; not
    // reading on for it also keeps the count below profileIndex, clear of
    // overflow.
    if (profileIndex < 0)
        return;
    char piece[CopyPieceSize];
    int32_t headerCount = 0;
    for (;;) {
        if (ReadPiece(piece, sizeof piece, profile) < 0)
            return;
        if (piece[0] != '!' || IsSharedHeader(piece))
            continue;
        if (headerCount == profileIndex)
            break;
        headerCount++;
    }
    for (;;) {
        int length = ReadPiece(piece, sizeof piece, profile);
        if (length < 0 || piece[0] == '!')
            return;
        if (piece[0] == '#')
            continue;
        fwrite(piece, 1, length, batch);
    }
}
