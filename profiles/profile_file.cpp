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

// ---- A file read as UTF-8 ----

static const char Utf8Mark[] = "\xEF\xBB\xBF";
enum { Utf8MarkLength = 3, CtrlZ = 0x1A };

// The length of the well-formed UTF-8 sequence at bytes (left bytes at
// hand), with its code point, or 0 where none starts there (Unicode's table
// of well-formed byte sequences: no overlong form, no surrogate, nothing
// past U+10FFFF).
static int DecodeUtf8(const uint8_t *bytes, int32_t left, uint32_t *codePoint)
{
    uint8_t lead = bytes[0];
    int length;
    uint8_t low = 0x80, high = 0xBF;   // the second byte's range
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        *codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        *codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        *codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (int i = 1; i < length; i++) {
        uint8_t b = bytes[i];
        if (i == 1 ? b < low || b > high : b < 0x80 || b > 0xBF)
            return 0;
        *codePoint = *codePoint << 6 | (b & 0x3F);
    }
    return length;
}

// Whether the file is read as UTF-8: the mark, or valid UTF-8 throughout
// with at least one byte of 0x80 or more. *markLength tells what to skip.
static bool IsUtf8File(const uint8_t *bytes, int32_t length, int32_t *markLength)
{
    *markLength = 0;
    if (length >= Utf8MarkLength && memcmp(bytes, Utf8Mark, Utf8MarkLength) == 0) {
        *markLength = Utf8MarkLength;
        return true;
    }
    bool high = false;
    for (int32_t i = 0; i < length;) {
        uint32_t codePoint;
        int n = DecodeUtf8(bytes + i, length - i, &codePoint);
        if (n == 0)
            return false;
        high = high || n > 1;
        i += n;
    }
    return high;
}

// The ANSI bytes of one character into out (at most outSize); 0 where the
// code page cannot hold it. Under a UTF-8 code page the UTF-8 bytes are the
// ANSI bytes already.
static int ConvertCharacter(const uint8_t *utf8, int length, uint32_t codePoint, bool acpIsUtf8, char *out,
                            int outSize)
{
    if (acpIsUtf8) {
        if (length > outSize)
            return 0;
        memcpy(out, utf8, length);
        return length;
    }
    wchar_t units[2];
    int unitCount = 1;
    if (codePoint >= 0x10000) {
        units[0] = (wchar_t)(0xD800 + ((codePoint - 0x10000) >> 10));
        units[1] = (wchar_t)(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        unitCount = 2;
    } else {
        units[0] = (wchar_t)codePoint;
    }
    // No best fit: a look-alike (an "e" for an "é", a backslash for a yen
    // sign) would change what a command line says.
    BOOL usedDefault = FALSE;
    int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, units, unitCount, out, outSize, NULL,
                                      &usedDefault);
    return usedDefault ? 0 : written;
}

// Records a character that became '?' at text offset at.
static bool MarkUnconverted(ProfileStream *stream, int32_t *capacity, int32_t at, uint32_t codePoint,
                            bool notUtf8)
{
    if (stream->unconvertedCount == *capacity) {
        int32_t more = *capacity == 0 ? 16 : *capacity * 2;
        SIZE_T bytes = (SIZE_T)more * sizeof(UnconvertedCharacter);
        void *grown = stream->unconverted ? HeapReAlloc(GetProcessHeap(), 0, stream->unconverted, bytes)
                                          : HeapAlloc(GetProcessHeap(), 0, bytes);
        if (!grown)
            return false;
        stream->unconverted = (UnconvertedCharacter *)grown;
        *capacity = more;
    }
    UnconvertedCharacter &mark = stream->unconverted[stream->unconvertedCount++];
    mark.at = at;
    mark.codePoint = codePoint;
    mark.notUtf8 = notUtf8;
    return true;
}

// Converts the file's bytes behind the mark into stream's text with the text
// mode's rules, as msvcrt reads a file in it: CR LF becomes LF, a CR before
// anything else stays, a Ctrl-Z byte ends the text. Each of these bytes is
// ASCII and stands alike in the UTF-8 and the ANSI text, so the rules may
// be applied during the conversion. False where memory runs out.
static bool ConvertUtf8Text(const uint8_t *bytes, int32_t length, ProfileStream *stream)
{
    // No character takes more bytes in an ANSI code page than in UTF-8, and a
    // '?' takes one, so the text fits in as many bytes as the file.
    int32_t capacity = length > 0 ? length : 1;
    stream->text = (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)capacity);
    if (!stream->text)
        return false;
    bool acpIsUtf8 = GetACP() == CP_UTF8;
    int32_t marks = 0;
    int32_t out = 0;
    for (int32_t i = 0; i < length;) {
        uint8_t b = bytes[i];
        if (b < 0x80) {
            if (b == CtrlZ)
                break;
            i++;
            if (b == '\r' && i < length && bytes[i] == '\n')
                continue;
            stream->text[out++] = (char)b;
            continue;
        }
        uint32_t codePoint = 0;
        int n = DecodeUtf8(bytes + i, length - i, &codePoint);
        char converted[8];
        int written = n > 0 ? ConvertCharacter(bytes + i, n, codePoint, acpIsUtf8, converted, sizeof converted) : 0;
        if (written == 0) {
            // Only a file with the mark may hold a byte that is not UTF-8;
            // it counts alone.
            if (!MarkUnconverted(stream, &marks, out, n > 0 ? codePoint : b, n == 0))
                return false;
            converted[0] = '?';
            written = 1;
        }
        if (written > capacity - out)
            return false;
        memcpy(stream->text + out, converted, written);
        out += written;
        i += n > 0 ? n : 1;
    }
    stream->length = out;
    return true;
}

static void ReleaseText(ProfileStream *stream)
{
    if (stream->text)
        HeapFree(GetProcessHeap(), 0, stream->text);
    if (stream->unconverted)
        HeapFree(GetProcessHeap(), 0, stream->unconverted);
    stream->text = NULL;
    stream->unconverted = NULL;
    stream->unconvertedCount = 0;
    stream->length = 0;
}

// Reads the whole file, if it is no larger than Utf8FileMostBytes, and
// converts it where it is read as UTF-8. False, with nothing held, for a file
// read as it is: too large, not UTF-8, not readable whole, or no memory.
static bool ReadAsUtf8(const char *profileFilePath, ProfileStream *stream)
{
    FILE *file = _fsopen(profileFilePath, "rb", _SH_DENYNO);
    if (!file)
        return false;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    rewind(file);
    uint8_t *bytes = NULL;
    bool utf8 = false;
    if (size > 0 && size <= Utf8FileMostBytes)
        bytes = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size);
    // A file that grew since it was measured is read as it is.
    if (bytes && fread(bytes, 1, size, file) == (size_t)size && fgetc(file) == EOF && !ferror(file)) {
        int32_t markLength = 0;
        utf8 = IsUtf8File(bytes, (int32_t)size, &markLength) &&
               ConvertUtf8Text(bytes + markLength, (int32_t)size - markLength, stream);
        if (!utf8)
            ReleaseText(stream);
    }
    if (bytes)
        HeapFree(GetProcessHeap(), 0, bytes);
    fclose(file);
    return utf8;
}

bool OpenProfileStream(const char *profileFilePath, ProfileStream *stream)
{
    stream->file = NULL;
    stream->utf8 = false;
    stream->text = NULL;
    stream->length = 0;
    stream->at = 0;
    stream->pieceAt = 0;
    stream->unconverted = NULL;
    stream->unconvertedCount = 0;
    if (ReadAsUtf8(profileFilePath, stream)) {
        stream->utf8 = true;
        return true;
    }
    // Every other file is read exactly as it always was; a file that cannot
    // be opened fails here, with the system's reason.
    stream->file = OpenProfileFile(profileFilePath);
    return stream->file != NULL;
}

void RewindProfileStream(ProfileStream *stream)
{
    if (stream->file)
        rewind(stream->file);
    stream->at = 0;
    stream->pieceAt = 0;
}

void CloseProfileStream(ProfileStream *stream)
{
    DWORD error = GetLastError();
    if (stream->file)
        fclose(stream->file);
    stream->file = NULL;
    ReleaseText(stream);
    SetLastError(error);
}

// The next piece, as ReadPiece cuts it from a file: at most size - 1 bytes,
// up to and including a line break.
static int ReadStreamPiece(char *piece, int size, ProfileStream *stream)
{
    if (stream->file)
        return ReadPiece(piece, size, stream->file);
    if (stream->at >= stream->length)
        return -1;
    stream->pieceAt = stream->at;
    int length = 0;
    while (length < size - 1 && stream->at < stream->length) {
        char c = stream->text[stream->at++];
        piece[length++] = c;
        if (c == '\n')
            break;
    }
    piece[length] = '\0';
    return length;
}

static void ListStream(ProfileStream *stream, ProfileNameSink sink, void *context)
{
    char piece[ListPieceSize];
    while (ReadStreamPiece(piece, sizeof piece, stream) >= 0) {
        if (piece[0] == '!' && !IsSharedHeader(piece))
            sink(piece + 1, context);
    }
}

ListResult ListProfiles(const char *profileFilePath, ProfileNameSink sink, void *context, bool *readAsUtf8)
{
    if (readAsUtf8)
        *readAsUtf8 = false;
    ProfileStream stream;
    if (!OpenProfileStream(profileFilePath, &stream))
        return ProfileFileNotOpened;
    if (readAsUtf8)
        *readAsUtf8 = stream.utf8;
    ListStream(&stream, sink, context);
    CloseProfileStream(&stream);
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
                              int32_t *profileCount, bool *readAsUtf8)
{
    NameSearch search = {profileIndex, 0, name, false};
    name[0] = '\0';
    if (profileCount)
        *profileCount = 0;
    if (ListProfiles(profileFilePath, TakeNameAt, &search, readAsUtf8) != ProfilesListed)
        return ProfileFileUnreadable;
    if (profileCount)
        *profileCount = search.seen;
    return search.found ? ProfileFound : ProfileNotFound;
}

// Where the chosen body's command lines go, piece by piece.
typedef void (*PieceSink)(const char *bytes, int length, void *context);

// Walks to the header of profile profileIndex and hands each command line of
// its body to sink; reads no further than the end of that body.
static void ForEachCommandLine(ProfileStream *profile, int32_t profileIndex, PieceSink sink, void *context)
{
    // Headers are counted from 0, so a negative number never matches; not
    // reading on for it also keeps the count below profileIndex, clear of
    // overflow.
    if (profileIndex < 0)
        return;
    char piece[CopyPieceSize];
    int32_t headerCount = 0;
    for (;;) {
        if (ReadStreamPiece(piece, sizeof piece, profile) < 0)
            return;
        if (piece[0] != '!' || IsSharedHeader(piece))
            continue;
        if (headerCount == profileIndex)
            break;
        headerCount++;
    }
    for (;;) {
        int length = ReadStreamPiece(piece, sizeof piece, profile);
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

void CopyProfile(ProfileStream *profile, int32_t profileIndex, FILE *batch)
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

bool ProfileMentions(ProfileStream *profile, int32_t profileIndex, const char *const *texts, int count,
                     bool *found)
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

// ---- A character the code page cannot hold, in the lines a batch gets ----

struct UnconvertedSearch {
    const ProfileStream *stream;
    int32_t next;                  // the first mark not in front of the piece
    int32_t found;                 // the first mark inside a copied piece; -1: none yet
};

static void FindUnconvertedInPiece(const char *, int length, void *context)
{
    UnconvertedSearch *search = (UnconvertedSearch *)context;
    const ProfileStream *stream = search->stream;
    if (search->found >= 0)
        return;
    while (search->next < stream->unconvertedCount && stream->unconverted[search->next].at < stream->pieceAt)
        search->next++;
    if (search->next < stream->unconvertedCount && stream->unconverted[search->next].at < stream->pieceAt + length)
        search->found = search->next;
}

bool FindUnconvertedCharacter(ProfileStream *profile, int32_t profileIndex, ProfileCharacter *found)
{
    found->profileIndex = profileIndex;
    found->named = false;
    found->name[0] = '\0';
    found->line = 0;
    found->codePoint = 0;
    found->notUtf8 = false;
    if (profile->unconvertedCount == 0)
        return false;
    UnconvertedSearch search = {profile, 0, -1};
    ForEachCommandLine(profile, profileIndex, FindUnconvertedInPiece, &search);
    if (search.found < 0)
        return false;
    const UnconvertedCharacter &mark = profile->unconverted[search.found];
    found->codePoint = mark.codePoint;
    found->notUtf8 = mark.notUtf8;
    // The text keeps every line feed of the file in front of the mark.
    found->line = 1;
    for (int32_t i = 0; i < mark.at; i++)
        found->line += profile->text[i] == '\n';
    // The name as the dialog lists it.
    RewindProfileStream(profile);
    NameSearch names = {profileIndex, 0, found->name, false};
    ListStream(profile, TakeNameAt, &names);
    found->named = names.found;
    return true;
}

void DescribeUnconvertedCharacter(const ProfileCharacter &found, const char *profileFilePath, char *out,
                                  int outSize)
{
    char profile[ListPieceSize + 48];
    if (found.named)
        snprintf(profile, sizeof profile, "profile %ld \"%s\"", (long)found.profileIndex, found.name);
    else
        snprintf(profile, sizeof profile, "profile %ld", (long)found.profileIndex);
    if (found.notUtf8)
        snprintf(out, outSize, "%s cannot be exported: line %ld of %s, a file that starts with UTF-8's byte-order "
                 "mark, holds the byte 0x%02lX, which is not UTF-8; save the file again as UTF-8, or in the "
                 "system's code page (\"ANSI\" in Notepad)", profile, (long)found.line, profileFilePath,
                 (unsigned long)found.codePoint);
    else
        snprintf(out, outSize, "%s cannot be exported: line %ld of %s (read as UTF-8) holds the character U+%04lX, "
                 "which the system's code page (%u) cannot hold, and cmd.exe reads the batch in that code page; "
                 "save the file in that code page (\"ANSI\" in Notepad), or remove the character, or turn on "
                 "Windows' UTF-8 setting for programs that are not Unicode", profile, (long)found.line,
                 profileFilePath, (unsigned long)found.codePoint, GetACP());
}
