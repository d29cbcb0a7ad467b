// What the .auo2's tests share: an ExEdit2 installation as users have it,
// with the plug-in, its profile file and its tools folder in the data
// folder's Plugin folder, away from the host's executable; the stand-in
// ExEdit2 host run with wide paths; and a watcher that reads and dismisses a
// message box of the host's.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/export_log.h"
#include "support/support.h"

// <root>\aviutl2 holds standin_host2.exe (as aviutl2.exe would sit there);
// <root>\aviutl2\data\<pluginFolderName> holds framulcator.auo2, the profile
// file and tools\tcpsource_client.exe; <root>\Temp is the job's TEMP,
// <root>\Out the folder for output files and <root>\Work the host's current
// folder, so whatever a batch does before it changes folder stays below
// root. Paths are UTF-16, so a test can put characters there that the ANSI
// code page cannot hold.
struct Installation2 {
    std::wstring root, exe, plugin, temp, out, work;
};

bool LayOutInstallation2(const char *tag, Installation2 *dir, const std::wstring &pluginFolderName = L"Plugin");
bool WriteProfileFile2(const Installation2 &dir, const std::string &text);
// Runs the installation's host on its plug-in in its Work folder with TEMP
// set to its Temp folder; further overrides come after it and win.
ProcessRun RunHost2(const Installation2 &dir, const std::wstring &arguments,
                    const std::vector<std::wstring> &environment = {}, DWORD timeoutMs = 120000);

// framulcator.log beside the installation's plug-in, read through a copy in
// root, whose path any code page holds.
ExportLogFile ReadPluginLog(const Installation2 &dir);
// An export that could not begin: "" when block ends with one error line
// that starts with errorStart and then "not begun: nothing was started",
// with no other warn or error line before them; otherwise what differs.
std::string CheckNotBegun(const std::vector<LogEntry> &block, const std::string &errorStart);

// The formats func_get_video was asked for, in order, one per call, from the
// file the stand-in ExEdit2 host's --log-calls writes (FramesAskedOf reads
// the AviUtl host's); as decimal FourCCs, such as these two.
std::vector<std::string> VideoFormatsAsked(const std::string &callsPath);
extern const std::string Yuy2Asked, Yc48Asked;

// Narrow (ANSI) and UTF-16 forms of a path, for the narrow file helpers of
// tests/support where the path converts.
std::string Narrow(const std::wstring &wide);
std::wstring Wide(const std::string &narrow);
bool RemoveTreeW(const std::wstring &path);
std::vector<std::wstring> ListFolderW(const std::wstring &folder);

// A message box of a process that this process started, read and then
// dismissed by a watcher thread: its text, and how many boxes came.
struct WatchState;
struct MessageWatch {
    HANDLE thread;
    WatchState *state;             // the watcher's own, left to it if it does not stop
    std::wstring text;
    int seen;
};
void StartMessageWatch(MessageWatch *watch);
// Stops the watcher and takes what it saw; answers how many boxes it
// dismissed, or -1 when it did not stop within 30 s.
int StopMessageWatch(MessageWatch *watch);
