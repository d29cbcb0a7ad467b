// The hand-written profile file and the settings dialog that lists it.
//
// The file is read in the platform's text mode in pieces: text up to and
// including the next line break, but never more than a fixed number of bytes.
// Each piece is judged by its first byte: '!' opens a profile (except the
// shared header "!common\n"), '#' is a comment, anything else a command line.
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

enum ListResult {
    ProfilesListed,
    ProfileFileNotOpened,
};

// Called once per profile, in file order; name is the header's text behind
// the '!', with its line break where the piece holds one.
typedef void (*ProfileNameSink)(const char *name, void *context);

ListResult ListProfiles(const char *profileFilePath, ProfileNameSink sink, void *context);

enum ProfileLookup {
    ProfileFound,
    ProfileNotFound,               // the file has no profile at that position
    ProfileFileUnreadable,
};

// The name of profile profileIndex as the dialog lists it, without its line
// break, into name (ListPieceSize bytes), and how many profiles the file
// holds (*profileCount, where given).
ProfileLookup FindProfileName(const char *profileFilePath, int32_t profileIndex, char *name,
                              int32_t *profileCount);

// Opens the profile file for reading in text mode without denying other
// programs read or write access. Answers null when it cannot be opened.
FILE *OpenProfileFile(const char *profileFilePath);

// Copies the command lines of profile number profileIndex from profile (open
// for reading, at its start) to batch (open for writing). Reads no further
// than the end of the chosen body; copies nothing for a number that names no
// profile.
void CopyProfile(FILE *profile, int32_t profileIndex, FILE *batch);

// Answers whether the lines CopyProfile would copy for profileIndex hold each
// of count texts (ASCII letters in any case, as cmd.exe matches variable
// names), in one reading from where profile stands; the caller rewinds it.
// At most 16 texts, each shorter than 64 bytes and holding its first
// character nowhere else but at its end: found[t] tells whether texts[t]
// stands in those lines. False, with nothing read, where the texts are out of
// those bounds.
bool ProfileMentions(FILE *profile, int32_t profileIndex, const char *const *texts, int count, bool *found);

// ---- Settings dialog (template 101) ----

#include "resources/resource.h"   // IDD_SETTINGS and the control ids

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Shows the dialog modally from the template in module instance, owned by
// owner, and returns once it has ended (or could not be shown).
void ShowSettingsDialog(HWND owner, HINSTANCE instance);
