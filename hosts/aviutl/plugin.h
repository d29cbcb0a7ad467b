// AviUtl 1.x's records and the .auo's entry points.
//
// Layouts follow AviUtl's output plug-in SDK: every field is one 32-bit
// little-endian word, and every function pointer uses the default C calling
// convention (cdecl). The static_asserts below pin the offsets the host uses.
// Only this adapter knows them; the core reads the ExportSource the adapter
// fills (server/export.h).
#pragma once

#include <winsock2.h>   // before windows.h, which would pull in the old winsock.h
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "server/export.h"
#include "profiles/profiles.h"

// Bits of OutputInfo.flags.
enum {
    OutputHasVideo = 1,            // the job has video
    OutputHasAudio = 2,            // the job has sound
};

// One export, as the host describes it to outputEntry.
struct OutputInfo {
    int32_t flags;
    int32_t width;
    int32_t height;
    int32_t rateNumerator;
    int32_t rateDenominator;
    int32_t frameCount;
    int32_t notRead24;             // bytes of one frame
    int32_t audioRate;             // sample frames per second
    int32_t audioChannels;
    int32_t audioSampleCount;      // sample frames in the export
    int32_t audioSampleBytes;      // bytes of one sample frame: channels x 2
    const char *outputPath;
    void *notRead48;               // the RGB frame function
    // *read sample frames of interleaved 16-bit PCM from sample frame start.
    void *(*getAudio)(int start, int length, int *read);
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
static_assert(offsetof(OutputInfo, audioRate) == 28, "OutputInfo layout");
static_assert(offsetof(OutputInfo, audioChannels) == 32, "OutputInfo layout");
static_assert(offsetof(OutputInfo, audioSampleCount) == 36, "OutputInfo layout");
static_assert(offsetof(OutputInfo, audioSampleBytes) == 40, "OutputInfo layout");
static_assert(offsetof(OutputInfo, outputPath) == 44, "OutputInfo layout");
static_assert(offsetof(OutputInfo, getAudio) == 52, "OutputInfo layout");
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

// The host executable's full path, empty until PluginInit has run. The batch
// gets it as its second argument: the tools folder lies beside it.
extern char HostExePath[PathBufferSize];

// The core's view of the export the host describes: sizes, rates, sound and
// the host's functions behind the core's calls.
void DescribeExport(const OutputInfo *info, ExportSource *source);

// Entry points, reached through the table.
int PluginInit();
int PluginConfigGet(void *buffer, int size);
int PluginConfigSet(void *buffer, int size);
int PluginConfig(HWND owner, HINSTANCE instance);
int PluginOutput(OutputInfo *info);

// The library's one export, named in framulcator.def.
extern "C" OutputPluginTable *__stdcall GetOutputPluginTable();
