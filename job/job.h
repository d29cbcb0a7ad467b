// One export from the host's call to its end: the temporary script and batch
// file, the encoder's process and the job that conducts them. The host's
// adapter describes the export in an ExportSource and calls RunExport.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <stdint.h>

#include "server/export.h"
#include "profiles/profiles.h"

// ---- Frame-source script and encoder batch file ----

enum TempDirResult {
    TempDirRead,
    TempDirTooLong,                // TEMP (or the system's folder) does not fit the buffer
};

// Reads TEMP into tempDir (PathBufferSize bytes). Where TEMP is not set, the
// system's temporary folder is used, without its trailing backslash.
TempDirResult ReadTempDir(char *tempDir);

enum TempPathsResult {
    TempPathsComposed,
    TempPathsTooLong,              // a name would not fit in PathBufferSize bytes
};

// Composes "<tempDir>\tmp<pid>__tavrine.avs" and ".bat"; touches no file.
TempPathsResult TempPaths(const char *tempDir, uint32_t hostProcessId, char *scriptPath,
                          char *batchPath);

enum WriteResult {
    WriteOk,
    ScriptNotCreatable,            // could not be created or written whole; nothing is left
    ProfileFileMissing,            // the profile file could not be opened; no batch exists
    BatchNotCreatable,             // could not be created or written whole; nothing is left
};

WriteResult WriteFrameSourceScript(const char *scriptPath, uint16_t port);
// The prologue, for a profile that names %WAV% the line that sets WAV, the
// profile's lines and the shut-down line if chosen. *namesSound, where given,
// tells whether the WAV line was written (so the job must write the sound).
WriteResult WriteEncoderBatch(const char *batchPath, const char *profileFilePath,
                              const PluginSettings &settings, bool *namesSound = NULL);

// The sound file's path: the script's, ending in ".wav" instead of ".avs",
// as the batch's WAV line makes it. soundPath holds PathBufferSize bytes.
void SoundPathOf(const char *scriptPath, char *soundPath);

// Flushes and closes a file the job has written, and answers whether all of
// it reached the disk.
bool CloseWrittenFile(FILE *file);

enum CommandLineResult {
    CommandLineComposed,
    CommandLineTooLong,            // the seven tokens do not fit in PathBufferSize bytes
};

// "batch" "output" "host" "script" port pid fps, the rate with six decimals
// and a point whatever the process's locale.
CommandLineResult ComposeCommandLine(const char *batchPath, const char *outputPath,
                                     const char *hostExePath, const char *scriptPath,
                                     uint16_t port, uint32_t hostProcessId, float frameRate,
                                     char *commandLine);

// Prints value widened to double with six rounded decimals and a '.', as the
// C locale's "%f" does, into out (outSize bytes). Answers the length, or -1
// when it does not fit.
int FormatFrameRate(float value, char *out, int outSize);

// ---- Sound file, for a profile that names %WAV% ----

struct SoundFormat {
    int32_t rate;                  // sample frames per second
    int32_t channels;              // 16-bit samples in one sample frame
};

enum {
    SoundHeaderCapacity = 104,     // the longest header: RF64 with WAVE_FORMAT_EXTENSIBLE
    SilenceRate = 48000,           // silence for an export without sound: 48 kHz stereo
    SilenceChannels = 2,
    SoundBlockBytes = 1 << 20,     // sound is read and written in blocks of about this size
};

// Composes the header of a 16-bit PCM WAV file of sampleFrames frames into
// out (SoundHeaderCapacity bytes) and answers its length: RIFF where every
// size fits its 32-bit field, else RF64 with a ds64 chunk (EBU Tech 3306).
// With roomForRf64 a RIFF header keeps the ds64 chunk's room as a JUNK chunk,
// so it is as long as the RF64 header would be. More than two channels use
// WAVE_FORMAT_EXTENSIBLE with the usual speaker mask.
int ComposeSoundHeader(const SoundFormat &format, uint64_t sampleFrames, bool roomForRf64, uint8_t *out);

enum SoundResult {
    SoundWritten,
    SoundNotCreatable,             // not created or not written whole; nothing is left
    SoundAborted,                  // the host asked to stop; nothing is left
};

// Writes the export's sound to soundPath, complete and closed, in blocks of
// about SoundBlockBytes; an export without sound (or with a format a WAV
// cannot hold) gets silence of the video's length. A block that yields
// nothing before the end ends the sound there, and the header says so. The
// host's abort is asked between blocks and its progress shows the share
// written.
SoundResult WriteSoundFile(const char *soundPath, const ExportSource &source);

// ---- Encoder process control ----

enum StartResult {
    EncoderStarted,
    EncoderNotStarted,
};

// Runs the command line (a writable buffer of PathBufferSize bytes); the
// quoted batch path as its first token makes the system run cmd.exe. Where
// the system allows it, the batch's process starts suspended, joins a job
// object of its own (*job) and is then resumed, so that everything it starts
// belongs to that job, but for what a tool starts with
// CREATE_BREAKAWAY_FROM_JOB; where it does not (a system that refuses nested
// jobs), *job is null and the batch runs as it always did.
StartResult StartEncoder(char *commandLine, HANDLE *process, DWORD *processId, HANDLE *job);

// Terminates one process with exit code 0xFFFFFFFF, if it can be opened.
void KillProcess(DWORD processId);

// Terminates the process, then its descendants, top down and depth first.
// A process in the batch's job object (job, null where none) belongs to the
// tree; any other counts as a child only if it was created no earlier than
// its parent (for the root: no earlier than notBefore, the time the job
// started it), less allowance (100-ns units) where the clock has been set
// back since, so a reused id never brings a stranger into the tree.
void KillProcessTree(DWORD processId, const FILETIME &notBefore, uint64_t allowance = 0, HANDLE job = NULL);

// Ends every process still in the batch's job object (null: none), whatever
// the tree walk missed.
void EndEncoderJob(HANDLE job);

// The clocks just before the batch starts. Creation times are wall-clock
// times, which a time synchronisation or the user may set back; the tick
// count shows by how much.
struct StartStamp {
    FILETIME wall;
    DWORD tick;                    // milliseconds
};

StartStamp StampStart();
// How far the wall clock has fallen behind the tick count since stamp, in
// 100-ns units; 0 where it has not.
uint64_t ClockSetBack(const StartStamp &stamp);

// ---- The process services of the tree walk and the start, reached through
// one table so tests can stage a snapshot, creation times, refusals, clocks
// and a failed start. ----

struct ProcessCalls {
    HANDLE (WINAPI *openProcess)(DWORD access, BOOL inherit, DWORD processId);
    BOOL (WINAPI *terminateProcess)(HANDLE process, UINT exitCode);
    BOOL (WINAPI *getProcessTimes)(HANDLE process, FILETIME *creation, FILETIME *exit,
                                   FILETIME *kernel, FILETIME *user);
    BOOL (WINAPI *closeHandle)(HANDLE handle);
    HANDLE (WINAPI *createSnapshot)(DWORD flags, DWORD processId);
    BOOL (WINAPI *firstProcess)(HANDLE snapshot, PROCESSENTRY32 *entry);
    BOOL (WINAPI *nextProcess)(HANDLE snapshot, PROCESSENTRY32 *entry);
    BOOL (WINAPI *createProcess)(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                 LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                 LPCSTR folder, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION created);
    HANDLE (WINAPI *createJobObject)(LPSECURITY_ATTRIBUTES attributes, LPCSTR name);
    BOOL (WINAPI *assignProcessToJobObject)(HANDLE job, HANDLE process);
    DWORD (WINAPI *resumeThread)(HANDLE thread);
    BOOL (WINAPI *terminateJobObject)(HANDLE job, UINT exitCode);
    void (WINAPI *getSystemTime)(FILETIME *time);
    DWORD (WINAPI *getTickCount)();
    BOOL (WINAPI *isProcessInJob)(HANDLE process, HANDLE job, BOOL *result);
};

// The live table; it starts out holding the kernel's functions.
extern ProcessCalls Processes;
// The kernel's functions themselves, for restoring the table.
extern const ProcessCalls PlatformProcesses;

// KillProcessTree enters at most this many processes, the root included;
// past that it leaves the rest running rather than recurse without bound.
enum { KillTreeCapacity = 256 };

// ---- Output job ----

// Where the job finds and puts things, as the host's adapter knows them.
struct ExportPlaces {
    const char *profileFilePath;
    // The batch's second argument: the file whose folder holds the "tools"
    // folder that the batch puts first on the PATH.
    const char *toolsOwnerPath;
    // The TEMP folder in the ANSI code page, or null: the job then reads the
    // TEMP variable itself when it gets there.
    const char *tempDir;
};

enum ExportResult {
    ExportEnded,                   // the job ran, or ended quietly; the host is told success
    ExportSocketsUnavailable,      // the socket layer or a socket could not be had
};

// One whole export, from the width test to the clean-up, on the calling
// thread.
ExportResult RunExport(const ExportSource &source, const ExportPlaces &places,
                       const PluginSettings &settings);

struct OutputJob {
    float frameRate;
    uint32_t hostProcessId;
    SOCKET listener;
    uint16_t port;
    char tempDir[PathBufferSize];
    char scriptPath[PathBufferSize];
    char batchPath[PathBufferSize];
    char commandLine[PathBufferSize];
    char soundPath[PathBufferSize];   // empty: the profile does not name %WAV%
    StartStamp encoderStart;
    HANDLE encoderProcess;
    DWORD encoderProcessId;
    HANDLE encoderJob;                // null where no job object could be had
    SOCKET client;
};

