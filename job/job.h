// One export from the host's call to its end: the temporary script and batch
// file, the encoder's process and the job that conducts them. The host's
// adapter describes the export in an ExportSource and calls RunExport.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <stdint.h>

#include "server/server.h"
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

// After any result but WriteOk, GetLastError tells why.
enum WriteResult {
    WriteOk,
    ScriptNotCreatable,            // could not be created or written whole; nothing is left
    ProfileFileMissing,            // the profile file could not be opened; no batch exists
    BatchNotCreatable,             // could not be created or written whole; nothing is left
    // The chosen profile's lines hold a character the ANSI code page cannot
    // (a file read as UTF-8); no batch exists. GetLastError tells nothing.
    ProfileNotConvertible,
};

WriteResult WriteFrameSourceScript(const char *scriptPath, uint16_t port);
// The 16-bit clip's script: TCPSource on port, then ConvertToYUV420, which
// keeps the depth.
WriteResult WriteClip16Script(const char *scriptPath, uint16_t port);

// The YUV4MPEG2 streams a profile may name, each on a pipe of its own.
enum StreamKind {
    StreamY4m,                     // %Y4M%: 8-bit 4:2:0 from YUY2
    StreamY4m10,                   // %Y4M10%: 10-bit 4:2:0 from YC48
    StreamY4m16,                   // %Y4M16%: 16-bit 4:4:4 from YC48
    StreamKinds,
};

// The pipe names the batch gives the stream variables; an empty name gets
// no line.
struct StreamNames {
    char name[StreamKinds][PipeNameCapacity];
};

// What the chosen profile's own lines name; each asks the job for more.
struct ProfileAsks {
    bool sound;                    // %WAV%: the WAV line, and the sound file
    bool clip16;                   // %AVS16%: the AVS16 line, and the 16-bit clip
    // The 8-bit script: %AVS%, %AVS:...%, !AVS! or its name, tavrine.avs.
    bool script8;
    // Forms of the 16-bit script that get nothing unless %AVS16% itself is
    // named: %AVS16:...%, !AVS16! and its name, tavrine16.avs.
    bool clip16Substring;
    bool clip16Delayed;
    bool clip16Name;
    bool stream[StreamKinds];      // %Y4M%, %Y4M10%, %Y4M16%: the line that sets it, and its pipe
};

// The prologue, for a profile that names %WAV% the line that sets WAV, for
// one that names %AVS16% the line that sets AVS16, for each stream variable
// it names the line that sets it to its name in streams (where given), the
// profile's lines and the shut-down line if chosen. *asks, where given,
// tells what the lines name (so what the job must serve and write). After
// ProfileNotConvertible, *unconverted, where given, tells which character of
// which line.
WriteResult WriteEncoderBatch(const char *batchPath, const char *profileFilePath,
                              const PluginSettings &settings, const StreamNames *streams, ProfileAsks *asks,
                              ProfileCharacter *unconverted = NULL);

// The 16-bit clip's script path: the script's with "16" in front of ".avs",
// as the batch's AVS16 line makes it (PathBufferSize bytes). False where it
// would not fit.
bool Clip16ScriptPathOf(const char *scriptPath, char *clip16ScriptPath);

// The sound file's path: the script's, ending in ".wav" instead of ".avs",
// as the batch's WAV line makes it. soundPath holds PathBufferSize bytes.
void SoundPathOf(const char *scriptPath, char *soundPath);

// Flushes and closes a file the job has written, and answers whether all of
// it reached the disk; where not, GetLastError tells why.
bool CloseWrittenFile(FILE *file);

// The reason a write failed: error (GetLastError's answer), or
// ERROR_DISK_FULL where the system gave none: the write was cut short.
DWORD WriteFailureCode(DWORD error);

// Deletes a file the job gave up on, keeping GetLastError's answer.
void DiscardWrittenFile(const char *path);

// Closes a file the job has done with, keeping GetLastError's answer.
void CloseKeepingError(FILE *file);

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
// What WriteSoundFile wrote, for the export's log.
struct SoundReport {
    int32_t written;               // sample frames in the file
    int32_t asked;                 // sample frames the export announced (or the silence's length)
    bool silence;                  // the export had no sound a WAV can hold
    SoundFormat format;            // as written
};

// report, where given, is filled once the file is written.
SoundResult WriteSoundFile(const char *soundPath, const ExportSource &source, SoundReport *report = NULL);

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
// jobs), *job is null and the batch runs as it always did. After
// EncoderNotStarted, GetLastError tells why.
StartResult StartEncoder(char *commandLine, HANDLE *process, DWORD *processId, HANDLE *job);

// Terminates one process with exit code 0xFFFFFFFF, if it can be opened.
// Answers whether it was terminated.
bool KillProcess(DWORD processId);

// Terminates the process, then its descendants, top down and depth first.
// A process in the batch's job object (job, null where none) belongs to the
// tree; any other counts as a child only if it was created no earlier than
// its parent (for the root: no earlier than notBefore, the time the job
// started it), less allowance (100-ns units) where the clock has been set
// back since, so a reused id never brings a stranger into the tree.
// Answers how many processes it terminated.
int KillProcessTree(DWORD processId, const FILETIME &notBefore, uint64_t allowance = 0, HANDLE job = NULL);

// Ends every process still in the batch's job object (null: none), whatever
// the tree walk missed.
void EndEncoderJob(HANDLE job);

// How many processes are running in the batch's job object, where the system
// tells (0 where it does not, or for no job).
int CountJobMembers(HANDLE job);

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

// ---- Export log: framulcator.log beside the profile file, and the host's log window ----

enum LogLevel {
    LogInfo,
    LogWarn,
    LogError,
};

// The host's own log (ExEdit2's log window): one call per line, without the
// time stamp, at most HostLogMessageCapacity characters with the NUL.
typedef void (*HostLogFunction)(void *context, LogLevel level, const wchar_t *message);

enum {
    LogRotateBytes = 1 << 20,      // past this at an export's start the file becomes framulcator.log.1
    LogLineCapacity = 6144,        // one line's text, in the ANSI code page or UTF-16 units
    HostLogMessageCapacity = 1024,
};

// One export's log. Either half may be missing: a file that cannot be
// opened or written is left alone and the export runs as without it.
struct ExportLog {
    HANDLE file;                   // INVALID_HANDLE_VALUE: nothing is written to a file
    HostLogFunction host;          // null: no host log
    void *hostContext;
};

// Composes "framulcator.log" beside the profile file (whose path is in the
// ANSI code page) into logPath, PathBufferSize UTF-16 units. False where it
// does not fit.
bool LogPathBeside(const char *profileFilePath, wchar_t *logPath);
bool LogPathBesideWide(const wchar_t *profileFilePath, wchar_t *logPath);

// Opens the log for one export: appends to logPath (null: no file), after
// renaming a file grown past LogRotateBytes to logPath + ".1". Never fails:
// what cannot be had is left out.
void OpenExportLog(const wchar_t *logPath, HostLogFunction host, void *hostContext, ExportLog *log);
void CloseExportLog(ExportLog *log);

// Whether a line would go anywhere: a file to write, or a host's log.
bool LogWanted(const ExportLog *log);

// One line at level; format and its texts in the ANSI code page, numbers
// printed by the format (no %f: locales differ). The file gets it with the
// time of day in UTF-8 and CR LF, the host's log without the time. A null
// log takes nothing.
void LogLine(ExportLog *log, LogLevel level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for a line already in UTF-16 (a path the ANSI code page cannot hold).
void LogWideLine(ExportLog *log, LogLevel level, const wchar_t *text);

// An error line: what failed, the path or thing it failed on, and the
// system's reason, a full disk named as such.
void LogFailure(ExportLog *log, const char *what, const char *path, DWORD code);

// Milliseconds as seconds with one decimal, without the locale's say.
struct LogSeconds {
    unsigned long whole, tenths;
};
LogSeconds SecondsOf(DWORD ms);

// The system's words for a Windows (or Windows Sockets) error code, on one
// line, in the ANSI code page: "code 5: Access is denied." Never empty.
void DescribeError(DWORD code, char *out, int outSize);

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
    // The export's log, open, or null: nothing is logged (nor counted for it).
    ExportLog *log;
    // Where given, filled when the export stops for a character of the
    // chosen profile that the ANSI code page cannot hold, so that the host
    // can be told; untouched otherwise.
    ProfileCharacter *unconverted;
};

enum ExportResult {
    ExportEnded,                   // the batch ran, or the user aborted
    ExportNotBegun,                // a set-up step failed; nothing is left and nothing runs
    ExportSocketsUnavailable,      // the socket layer or a socket could not be had
};

// One whole export, from the width test to the clean-up, on the calling
// thread.
ExportResult RunExport(const ExportSource &source, const ExportPlaces &places,
                       const PluginSettings &settings);

// ---- The export's extra clips (job/export_clips.cpp) ----

// What a profile may ask for beside the 8-bit clip: the 16-bit clip (its
// listener, script and block) and each stream (its pipe and block), set up
// in this order and released latest first.
struct ExportClip {
    const ClipFormat *format;
    SOCKET listener;                  // the 16-bit clip's; INVALID_SOCKET: none
    uint16_t port;
    char scriptPath[PathBufferSize];  // the 16-bit clip's; empty: not written
    PipeServer pipe;                  // a stream's
    bool pipeOpen;
    uint8_t *block;                   // null: none
    int32_t blockBytes;
};

enum { MaxExportClips = 1 + StreamKinds };

struct ExportClips {
    ExportClip clip[MaxExportClips];
    int32_t count;
};

// The variable a clip's tools name, and what the log calls it: "%AVS16%",
// "the 16-bit clip of %AVS16%".
const char *ClipVariable(const ClipFormat *format);
const char *ClipDescription(const ClipFormat *format);
// The pipe suffixes and formats of the streams, by StreamKind.
const ClipFormat *StreamFormat(int kind);
const char *StreamSuffix(int kind);

struct OutputJob;

// Sets up every clip asks names, in order; the names of the streams' pipes
// are those the batch was given. On failure what was taken is released
// again and the log says why.
bool SetUpClips(OutputJob *job, const ExportSource &source, const ProfileAsks &asks, const StreamNames &streams,
                ExportLog *log);
// Closes every clip's listener and pipe, deletes its script and frees its
// block, latest first. Before CloseListener, which ends the socket layer.
void ReleaseClips(OutputJob *job);
// The sources the serving loop waits on: the 8-bit clip's listener, then
// each clip's. Answers how many.
int ClipSourcesOf(OutputJob *job, ClipSource *sources);

// ---- What was served, for the log (job/serve_tally.cpp) ----

// A frame of the export is counted once per connection and once over the
// export, in bit sets of frameCount bits; past this many frames (an hour at
// 60 frames/s is 216,000) they are not kept and the counts are left out.
enum { TallyMostFrames = 1 << 26 };

struct ServeTally {
    ExportLog *log;
    int32_t frameCount;
    uint8_t *everSent;             // null: frames are not told apart
    uint8_t *sentHere;
    uint8_t *everAsked;
    int32_t everDistinct;          // frames sent whole at least once
    int32_t hereDistinct;          // ... on the connection being served
    int32_t hereOutside;           // sent for numbers outside the export
    int32_t askedDistinct;         // frames asked for at least once
    int32_t lastAsked;             // the frame number of the latest request, as received
    int32_t noFrameAt;             // the first frame the host had none for; -1: none
    int32_t connections;
    int32_t connectionsOf[MaxClipSources];   // by the source's place among the export's
    int32_t listenerError;         // why listen or accept failed, for ListenerFailed
    bool namesClips;               // the 16-bit clip is served too: a listener's line says which clip it had
    bool soundOnly;                // the profile takes only the sound: no frame is wanted
};

// The bit sets in one block; without it the counts are left out, never the
// export. A null log counts nothing.
void StartTally(ServeTally *tally, ExportLog *log, int32_t frameCount);
void EndTally(ServeTally *tally);
// The observer that keeps the tally and writes each connection's line.
ServeObserver TallyObserver(ServeTally *tally);
// Frames no connection asked for, once the batch is over, named where they lie.
void LogNeverAsked(ExportLog *log, const ServeTally &tally);
// "every frame was served", "N of M frames were served", ... behind lead.
void LogServed(ExportLog *log, LogLevel level, const char *lead, const ServeTally &tally);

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
    // The 16-bit clip, for a profile that names %AVS16%: its listener, its
    // script and the block each frame is converted into.
    ProfileAsks asks;                 // what the chosen profile's lines name
    DWORD streamNameError;            // why the streams' pipes got no names, or 0
    ExportClips clips;                // the 16-bit clip and the streams the profile names
    StartStamp encoderStart;
    HANDLE encoderProcess;
    DWORD encoderProcessId;
    HANDLE encoderJob;                // null where no job object could be had
    SOCKET client;
};

