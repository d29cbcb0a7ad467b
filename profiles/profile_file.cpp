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

// The name of the profile at a position, as ListProfiles hands it out.
struct NameSearch {
    int32_t wanted;
    int32_t seen;
    char *name;
    bool found;
};

static void TakeNameAt(const char *name, void *context)
{
    NameSearch *search = (NameSearch *)context;
    if (search->seen++ != search->wanted)
        return;
    size_t length = strnlen(name, ListPieceSize - 1);
    memcpy(search->name, name, length);
    // One line: the header's line break is not part of the name.
    if (length > 0 && search->name[length - 1] == '\n')
        length--;
    search->name[length] = '\0';
    search->found = true;
}

ProfileLookup FindProfileName(const char *profileFilePath, int32_t profileIndex, char *name,
                              int32_t *profileCount)
{
    NameSearch search = {profileIndex, 0, name, false};
    name[0] = '\0';
    if (profileCount)
        *profileCount = 0;
    if (ListProfiles(profileFilePath, TakeNameAt, &search) != ProfilesListed)
        return ProfileFileUnreadable;
    if (profileCount)
        *profileCount = search.seen;
    return search.found ? ProfileFound : ProfileNotFound;
}

// Where the chosen body's command lines go, piece by piece.
typedef void (*PieceSink)(const char *bytes, int length, void *context);

// Walks to the header of profile profileIndex and hands each command line of
// its body to sink; reads no further than the end of that body.
static void ForEachCommandLine(FILE *profile, int32_t profileIndex, PieceSink sink, void *context)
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
        sink(piece, length, context);
    }
}

static void WritePiece(const char *bytes, int length, void *context)
{
    fwrite(bytes, 1, length, (FILE *)context);
}

void CopyProfile(FILE *profile, int32_t profileIndex, FILE *batch)
{
    ForEachCommandLine(profile, profileIndex, WritePiece, batch);
}

// Matches texts across the pieces exactly as they follow one another in the
// batch, so a text split between two pieces of a long line still counts.
enum { MaxMentions = 16, MentionCapacity = 64 };

struct MentionSearch {
    char texts[MaxMentions][MentionCapacity];   // upper case
    int lengths[MaxMentions];
    int matched[MaxMentions];      // bytes of each text matched so far
    int count;
    bool *found;                   // one per text
    int left;                      // texts not found yet
};

static char UpperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

static void SearchPiece(const char *bytes, int length, void *context)
{
    MentionSearch *search = (MentionSearch *)context;
    for (int i = 0; i < length && search->left > 0; i++) {
        char c = UpperAscii(bytes[i]);
        for (int t = 0; t < search->count; t++) {
            if (search->found[t])
                continue;
            const char *text = search->texts[t];
            if (c == text[search->matched[t]])
                search->matched[t]++;
            else
                // A text holds its first character nowhere else but at its
                // end, so only that character can start a match again.
                search->matched[t] = c == text[0] ? 1 : 0;
            if (search->matched[t] == search->lengths[t]) {
                search->found[t] = true;
                search->left--;
            }
        }
    }
}

bool ProfileMentions(FILE *profile, int32_t profileIndex, const char *const *texts, int count, bool *found)
{
    if (count < 1 || count > MaxMentions)
        return false;
    MentionSearch search;
    for (int t = 0; t < count; t++) {
        found[t] = false;
        int length = (int)strlen(texts[t]);
        if (length == 0 || length >= MentionCapacity)
            return false;
        for (int i = 0; i <= length; i++)
            search.texts[t][i] = UpperAscii(texts[t][i]);
        search.lengths[t] = length;
        search.matched[t] = 0;
    }
    search.count = count;
    search.found = found;
    search.left = count;
    ForEachCommandLine(profile, profileIndex, SearchPiece, &search);
    return true;
}
