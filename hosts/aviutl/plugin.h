// The host's records, the plug-in's process-wide state and its entry points.
//
// Layouts follow AviUtl's output plug-in SDK: every field is one 32-bit
// little-endian word, and every function pointer uses the default C calling
// convention (cdecl). The static_asserts below pin the offsets the host uses.
#pragma once

#include <winsock2.h>   // before windows.h, which would pull in the old winsock.h
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// Frame format asked of the host: the bytes "YUY2" read as a little-endian word.
enum { FourccYuy2 = 0x32595559 };

// Bit 0 of OutputInfo.flags: the job has video.
enum { OutputHasVideo = 1 };

// One export, as the host describes it to outputEntry.
struct OutputInfo {
    int32_t flags;
    int32_t width;
    int32_t height;
    int32_t rateNumerator;
    int32_t rateDenominator;
    int32_t frameCount;
    int32_t notRead24[5];          // frame size and audio parameters
    const char *outputPath;
    void *notRead48[2];            // audio and frame-flag functions
    int (*abortRequested)();
    int (*showProgress)(int frameNumber, int frameCount);
    void *notRead64;
    int (*notifyFrameSent)();
    void *(*getFrame)(int frameNumber, uint32_t fourcc);
};

static_assert(offsetof(OutputInfo, flags) == 0, "OutputInfo layout");
static_assert(offsetof(OutputInfo, width) == 4, "OutputInfo layout");
static_assert(offsetof(OutputInfo, height) == 8, "OutputInfo layout");
static_assert(offsetof(OutputInfo, rateNumerator) == 12, "OutputInfo layout");
static_assert(offsetof(OutputInfo, rateDenominator) == 16, "OutputInfo layout");
static_assert(offsetof(OutputInfo, frameCount) == 20, "OutputInfo layout");
static_assert(offsetof(OutputInfo, outputPath) == 44, "OutputInfo layout");
static_assert(offsetof(OutputInfo, abortRequested) == 56, "OutputInfo layout");
static_assert(offsetof(OutputInfo, showProgress) == 60, "OutputInfo layout");
static_assert(offsetof(OutputInfo, notifyFrameSent) == 68, "OutputInfo layout");
static_assert(offsetof(OutputInfo, getFrame) == 72, "OutputInfo layout");
static_assert(sizeof(OutputInfo) == 76, "OutputInfo layout");

// The table that GetOutputPluginTable hands the host.
struct OutputPluginTable {
    int32_t flags;
    const char *displayName;
    const char *fileFilter;        // pairs of (description, pattern), then ""
    const char *aboutText;
    int (*initEntry)();
    int (*exitEntry)();
    int (*outputEntry)(OutputInfo *info);
    int (*configEntry)(HWND owner, HINSTANCE instance);
    int (*configGetEntry)(void *buffer, int size);
    int (*configSetEntry)(void *buffer, int size);
    int32_t reserved[16];
};

static_assert(offsetof(OutputPluginTable, flags) == 0, "table layout");
static_assert(offsetof(OutputPluginTable, displayName) == 4, "table layout");
static_assert(offsetof(OutputPluginTable, fileFilter) == 8, "table layout");
static_assert(offsetof(OutputPluginTable, aboutText) == 12, "table layout");
static_assert(offsetof(OutputPluginTable, initEntry) == 16, "table layout");
static_assert(offsetof(OutputPluginTable, exitEntry) == 20, "table layout");
static_assert(offsetof(OutputPluginTable, outputEntry) == 24, "table layout");
static_assert(offsetof(OutputPluginTable, configEntry) == 28, "table layout");
static_assert(offsetof(OutputPluginTable, configGetEntry) == 32, "table layout");
static_assert(offsetof(OutputPluginTable, configSetEntry) == 36, "table layout");
static_assert(offsetof(OutputPluginTable, reserved) == 40, "table layout");
static_assert(sizeof(OutputPluginTable) == 104, "table layout");

// The two settings the user picks in the dialog; the host keeps them as the
// 8-byte settings block (profileIndex, then shutdownAfterFinish, both LE).
struct PluginSettings {
    int32_t profileIndex;          // position among the profiles; -1: none chosen
    int32_t shutdownAfterFinish;   // non-zero: the batch ends with "shutdown /s"
};

static_assert(sizeof(PluginSettings) == 8, "settings block size");

enum { PathBufferSize = 2048 };

// Process-wide state, zero at load. The host calls one entry point at a time,
// so none of it is locked.
extern PluginSettings CurrentSettings;
extern char HostExePath[PathBufferSize];
extern char ProfileFilePath[PathBufferSize];

// Writes the folder part of exePath (its first exeLength characters), final
// backslash included, followed by "framulcator.ini" into out. The last
// backslash is found by characters of the system code page, so a trail byte
// 0x5C of a double-byte character never counts. Without a backslash the
// result is the bare file name. Answers false, with out empty, when the
// result does not fit in outSize bytes.
bool ComputeProfileFilePath(const char *exePath, int exeLength, char *out, int outSize);

// Entry points, reached through the table.
int PluginInit();
int PluginConfigGet(void *buffer, int size);
int PluginConfigSet(void *buffer, int size);
int PluginConfig(HWND owner, HINSTANCE instance);
int PluginOutput(OutputInfo *info);

extern "C" __declspec(dllexport) OutputPluginTable *__stdcall GetOutputPluginTable();
