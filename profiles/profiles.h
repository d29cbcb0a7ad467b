// The hand-written profile file and the settings dialog that lists it.
//
// The file is read in the platform's text mode in pieces: text up to and
// including the next line break, but never more than a fixed number of bytes.
// Each piece is judged by its first byte: '!' opens a profile (except the
// shared header "!common\n"), '#' is a comment, anything else a command line.
//
// Notepad saves in UTF-8. A file that starts with UTF-8's byte-order mark, or
// that is valid UTF-8 throughout and holds a byte of 0x80 or more, is read as
// UTF-8: the mark is skipped, the text converted to the ANSI code page, and
// the pieces are cut from that text by the text mode's own rules (CR LF reads
// as LF, a lone CR stays, a Ctrl-Z byte ends the file), so they are the
// pieces of the same text saved in that code page. A character the code page
// cannot hold becomes '?' there, and is marked, so a batch never gets it.
// Every other file is read as it is, and so is one of more than
// Utf8FileMostBytes or one the memory to convert cannot be had for.
#pragma once

#include <windows.h>
#include <stdint.h>
#include <stdio.h>

// ---- The choice the user makes, and where the profile file lies ----

enum { PathBufferSize = 2048 };

// The two settings the user picks in the dialog; a host keeps them as the
// 8-byte settings block (profileIndex, then shutdownAfterFinish, both LE).
struct PluginSettings {
    int32_t profileIndex;          // position among the profiles; -1: none chosen
    int32_t shutdownAfterFinish;   // non-zero: the batch ends with "shutdown /s"
};

static_assert(sizeof(PluginSettings) == 8, "settings block size");

// Process-wide, zero at load. A host calls one entry point at a time, so
// neither is locked. The host's adapter fills ProfileFilePath when it starts.
extern PluginSettings CurrentSettings;
extern char ProfileFilePath[PathBufferSize];

// Writes the folder part of path (its first length characters), final
// backslash included, followed by "framulcator.ini" into out. The last
// backslash is found by characters of the system code page, so a trail byte
// 0x5C of a double-byte character never counts. Without a backslash the
// result is the bare file name. Answers false, with out empty, when the
// result does not fit in outSize bytes.
bool ComputeProfileFilePath(const char *path, int length, char *out, int outSize);

// ---- The profile file ----

enum {
    ListPieceSize = 256,           // buffer for the dialog's reader: pieces of up to 255 bytes
    CopyPieceSize = 2048,          // buffer for the batch's reader: pieces of up to 2047 bytes
};

enum {
    // A larger file is not read whole to be checked, and is read as it is.
    Utf8FileMostBytes = 1 << 20,
};

// A character of a file read as UTF-8 that the ANSI code page cannot hold,
// or a byte that is not UTF-8 in a file that starts with the mark: where it
// stands in the converted text, which holds '?' for it.
struct UnconvertedCharacter {
    int32_t at;
    uint32_t codePoint;            // or the byte
    bool notUtf8;
};

// The profile file as its readers take it: the file itself in text mode, or
// the converted text of a file read as UTF-8.
struct ProfileStream {
    FILE *file;                    // null: the text is read
    bool utf8;                     // read as UTF-8
    char *text;                    // the converted text (heap), without a NUL of its own
    int32_t length;
    int32_t at;                    // where the next piece starts
    int32_t pieceAt;               // where the piece read last started
    UnconvertedCharacter *unconverted;       // in order of their place (heap; null: none)
    int32_t unconvertedCount;
};

// Opens the profile file as ListProfiles and the batch read it. False where
// it cannot be opened, GetLastError telling why. Between the check and the
// text mode's opening of a file read as it is, an editor may save it anew;
// the readers see the new file as they always did.
bool OpenProfileStream(const char *profileFilePath, ProfileStream *stream);
// Back to the start, for another reading.
void RewindProfileStream(ProfileStream *stream);
// Releases the file or the text, keeping GetLastError's answer.
void CloseProfileStream(ProfileStream *stream);

enum ListResult {
    ProfilesListed,
    ProfileFileNotOpened,
};

// Called once per profile, in file order; name is the header's text behind
// the '!', with its line break where the piece holds one.
typedef void (*ProfileNameSink)(const char *name, void *context);

// *readAsUtf8, where given, tells whether the file was read as UTF-8.
ListResult ListProfiles(const char *profileFilePath, ProfileNameSink sink, void *context,
                        bool *readAsUtf8 = NULL);

enum ProfileLookup {
    ProfileFound,
    ProfileNotFound,               // the file has no profile at that position
    ProfileFileUnreadable,
};

// The name of profile profileIndex as the dialog lists it, without its line
// break, into name (ListPieceSize bytes), and how many profiles the file
// holds (*profileCount, where given).
// (and *readAsUtf8, where given, whether the file was read as UTF-8).
ProfileLookup FindProfileName(const char *profileFilePath, int32_t profileIndex, char *name,
                              int32_t *profileCount, bool *readAsUtf8 = NULL);

// Opens the profile file for reading in text mode without denying other
// programs read or write access, its bytes as they are. Answers null when it
// cannot be opened.
FILE *OpenProfileFile(const char *profileFilePath);

// Copies the command lines of profile number profileIndex from profile (open
// for reading, at its start) to batch (open for writing). Reads no further
// than the end of the chosen body; copies nothing for a number that names no
// profile. A '?' that stands for a character the code page cannot hold is
// copied as it stands: FindUnconvertedCharacter tells of it first.
void CopyProfile(ProfileStream *profile, int32_t profileIndex, FILE *batch);

// Answers whether the lines CopyProfile would copy for profileIndex hold each
// of count texts (ASCII letters in any case, as cmd.exe matches variable
// names), in one reading from where profile stands; the caller rewinds it.
// At most 16 texts, each shorter than 64 bytes and holding its first
// character nowhere else but at its end: found[t] tells whether texts[t]
// stands in those lines. False, with nothing read, where the texts are out of
// those bounds.
bool ProfileMentions(ProfileStream *profile, int32_t profileIndex, const char *const *texts, int count,
                     bool *found);

// The first character of the lines CopyProfile would copy for profileIndex
// that the ANSI code page cannot hold, as the user is told of it.
struct ProfileCharacter {
    int32_t profileIndex;
    bool named;                    // the list has a profile at that position
    char name[ListPieceSize];      // its name there, without its line break
    int32_t line;                  // in the file, from 1: the line feeds in front of it, plus one
    uint32_t codePoint;            // the character, or the byte that is not UTF-8
    bool notUtf8;
};

// Answers whether those lines hold such a character, and which comes first,
// reading profile from where it stands (at its start); the caller rewinds
// it. A file read as it is never holds one.
bool FindUnconvertedCharacter(ProfileStream *profile, int32_t profileIndex, ProfileCharacter *found);

// The error line for it: the profile, the line of profileFilePath, the
// character as U+XXXX, and what to do. Cut to outSize bytes.
void DescribeUnconvertedCharacter(const ProfileCharacter &found, const char *profileFilePath, char *out, int outSize);

// ---- Settings dialog (template 101) ----

#include "resources/resource.h"   // IDD_SETTINGS and the control ids

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Shows the dialog modally from the template in module instance, owned by
// owner, and returns once it has ended (or could not be shown).
void ShowSettingsDialog(HWND owner, HINSTANCE instance);
