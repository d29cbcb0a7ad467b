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

// Opens the profile file for reading in text mode without denying other
// programs read or write access. Answers null when it cannot be opened.
FILE *OpenProfileFile(const char *profileFilePath);

// Copies the command lines of profile number profileIndex from profile (open
// for reading, at its start) to batch (open for writing). Reads no further
// than the end of the chosen body; copies nothing for a number that names no
// profile.
void CopyProfile(FILE *profile, int32_t profileIndex, FILE *batch);

// ---- Settings dialog (template 101) ----

#include "resources/resource.h"   // IDD_SETTINGS and the control ids

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
