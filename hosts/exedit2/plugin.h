// AviUtl ExEdit2's records and the .auo2's entry points.
//
// Layouts follow ExEdit2's output plug-in SDK (output2.h): 64-bit Windows,
// natural alignment, pointers of 8 bytes, bool the one-byte C++ bool, x64's
// one calling convention; texts are UTF-16, the project's keys and strings
// UTF-8. The static_asserts below pin the offsets the host uses. Only this
// adapter knows them; the core reads the ExportSource the adapter fills
// (server/export.h), with every path in the ANSI code page.
#pragma once

#include <winsock2.h>   // before windows.h, which would pull in the old winsock.h
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "job/job.h"
#include "profiles/profiles.h"

static_assert(sizeof(void *) == 8, "the .auo2 is a 64-bit plug-in");

// func_get_audio's format: 16-bit PCM.
enum { AudioFormatPcm16 = 1 };

// Bits of OUTPUT_INFO.flag.
enum {
    Output2HasVideo = 1,
    Output2HasAudio = 2,
};

// Bits of OUTPUT_PLUGIN_TABLE.flag.
enum {
    Plugin2Video = 1,
    Plugin2Audio = 2,
    Plugin2StillImageOnly = 4,
    Plugin2ProjectSettings = 8,    // the settings are kept in the project
};

// One export, as the host describes it to func_output (OUTPUT_INFO).
struct Output2Info {
    int32_t flag;
    int32_t w, h;
    int32_t rate, scale;           // frames per second = rate / scale
    int32_t n;                     // frames
    int32_t audioRate;             // sample frames per second
    int32_t audioChannels;
    int32_t audioSampleCount;      // sample frames in the export
    const wchar_t *saveFile;
    void *(*getVideo)(int frame, DWORD format);
    void *(*getAudio)(int start, int length, int *read, DWORD format);
    bool (*isAbort)();
    void (*restTimeDisplay)(int now, int total);
    void (*setBufferSize)(int videoSize, int audioSize);
};

static_assert(offsetof(Output2Info, flag) == 0, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, w) == 4, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, h) == 8, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, rate) == 12, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, scale) == 16, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, n) == 20, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, audioRate) == 24, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, audioChannels) == 28, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, audioSampleCount) == 32, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, saveFile) == 40, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, getVideo) == 48, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, getAudio) == 56, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, isAbort) == 64, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, restTimeDisplay) == 72, "OUTPUT_INFO layout");
static_assert(offsetof(Output2Info, setBufferSize) == 80, "OUTPUT_INFO layout");
static_assert(sizeof(Output2Info) == 88, "OUTPUT_INFO layout");

// The project's store of a plug-in's settings (PROJECT_FILE).
struct ProjectFile {
    const char *(*getParamString)(const char *key);
    void (*setParamString)(const char *key, const char *value);
    // False when nothing of exactly size bytes is stored under key.
    bool (*getParamBinary)(const char *key, void *data, int size);
    void (*setParamBinary)(const char *key, void *data, int size);   // at most 4096 bytes
    void (*clearParams)();
    const wchar_t *(*getProjectFilePath)();
};

static_assert(offsetof(ProjectFile, getParamString) == 0, "PROJECT_FILE layout");
static_assert(offsetof(ProjectFile, setParamString) == 8, "PROJECT_FILE layout");
static_assert(offsetof(ProjectFile, getParamBinary) == 16, "PROJECT_FILE layout");
static_assert(offsetof(ProjectFile, setParamBinary) == 24, "PROJECT_FILE layout");
static_assert(offsetof(ProjectFile, clearParams) == 32, "PROJECT_FILE layout");
static_assert(offsetof(ProjectFile, getProjectFilePath) == 40, "PROJECT_FILE layout");
static_assert(sizeof(ProjectFile) == 48, "PROJECT_FILE layout");

// The table GetOutputPluginTable hands the host (OUTPUT_PLUGIN_TABLE).
struct Output2PluginTable {
    int32_t flag;
    const wchar_t *name;
    const wchar_t *fileFilter;     // pairs of (description, pattern), then ""
    const wchar_t *information;
    bool (*output)(Output2Info *info);
    bool (*config)(HWND owner, HINSTANCE instance);
    const wchar_t *(*getConfigText)();
    bool (*loadProjectConfig)(ProjectFile *project);
    bool (*saveProjectConfig)(ProjectFile *project);
};

static_assert(offsetof(Output2PluginTable, flag) == 0, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, name) == 8, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, fileFilter) == 16, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, information) == 24, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, output) == 32, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, config) == 40, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, getConfigText) == 48, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, loadProjectConfig) == 56, "OUTPUT_PLUGIN_TABLE layout");
static_assert(offsetof(Output2PluginTable, saveProjectConfig) == 64, "OUTPUT_PLUGIN_TABLE layout");
static_assert(sizeof(Output2PluginTable) == 72, "OUTPUT_PLUGIN_TABLE layout");

// ExEdit2's log window as it hands it to InitializeLogger (LOG_HANDLE): each
// function takes the handle and one message of at most 1024 characters.
struct LogHandle2 {
    void (*log)(LogHandle2 *handle, const wchar_t *message);
    void (*info)(LogHandle2 *handle, const wchar_t *message);
    void (*warn)(LogHandle2 *handle, const wchar_t *message);
    void (*error)(LogHandle2 *handle, const wchar_t *message);
    void (*verbose)(LogHandle2 *handle, const wchar_t *message);
};

static_assert(offsetof(LogHandle2, log) == 0, "LOG_HANDLE layout");
static_assert(offsetof(LogHandle2, info) == 8, "LOG_HANDLE layout");
static_assert(offsetof(LogHandle2, warn) == 16, "LOG_HANDLE layout");
static_assert(offsetof(LogHandle2, error) == 24, "LOG_HANDLE layout");
static_assert(offsetof(LogHandle2, verbose) == 32, "LOG_HANDLE layout");
static_assert(sizeof(LogHandle2) == 40, "LOG_HANDLE layout");

// The logger InitializeLogger was given, for the life of the library; null
// until then (a host without a log window never gives one).
extern LogHandle2 *HostLogger;

// The project key under which the settings block is kept.
extern const char ProjectSettingsKey[];

// ---- Paths: UTF-16 from the host, ANSI for cmd.exe and the tools ----

enum AnsiPathResult {
    AnsiPathConverted,
    AnsiPathTooLong,               // does not fit PathBufferSize bytes
    AnsiPathNotRepresentable,      // a character the ANSI code page cannot hold
};

// Converts a path to the system's ANSI code page, refusing any conversion
// that would replace or approximate a character. Under a UTF-8 code page
// every well-formed path converts.
AnsiPathResult ConvertToAnsiPath(const wchar_t *wide, char *ansi);

// Tells the user that path cannot be used and why: an error line of the
// export's log (null: none), then one message box.
void RefusePath(ExportLog *log, const wchar_t *what, const wchar_t *path, AnsiPathResult result);

// The .auo2's own path as the system gives it (ownPath, PathBufferSize
// units). False where it cannot be had whole.
bool OwnPathWide(wchar_t *ownPath);

// Finds the .auo2's own path in ANSI (ownPath, PathBufferSize bytes) and the
// profile file's beside it (profileFilePath, as many): ExEdit2 keeps plug-ins
// in its data folder, and framulcator.ini and the tools folder go beside this
// one. Where the path does not convert, answers false, after a message when
// tell is set; log, where given, gets the reason of every failure. Each
// caller has its own buffers: ExEdit2 may ask for the settings text while an
// export runs.
bool LocatePlugin(char *ownPath, char *profileFilePath, bool tell, ExportLog *log = NULL);

// ---- Entry points, reached through the table and the exports ----

bool Plugin2Output(Output2Info *info);
bool Plugin2Config(HWND owner, HINSTANCE instance);
const wchar_t *Plugin2ConfigText();
bool Plugin2LoadProjectConfig(ProjectFile *project);
bool Plugin2SaveProjectConfig(ProjectFile *project);

// The library's exports, named in framulcator2.def.
extern "C" Output2PluginTable *GetOutputPluginTable();
extern "C" bool InitializePlugin(DWORD hostVersion);
extern "C" void UninitializePlugin();
extern "C" void InitializeLogger(LogHandle2 *logger);
