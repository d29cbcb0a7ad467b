// Small helpers shared by the test programs: temporary folders, files and
// child processes. Tests run under Wine; paths are Windows paths.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

// The folder of the running test program (build/bin), where the plug-in, the
// stand-in host and the stand-in client are built.
std::string ProgramFolder();
std::string BinPath(const char *name);

// A new, empty folder below the system's temporary folder whose name starts
// with tag. Remove it with RemoveTree.
std::string MakeTempFolder(const char *tag);
// Deletes a folder and everything below it. Answers true when it is gone.
bool RemoveTree(const std::string &path);

// Removes its folder when it goes out of scope, so a test that ends early
// (an ASSERT returns) leaves nothing behind either.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd()
    {
        if (!path.empty())
            RemoveTree(path);
    }
};

bool WriteBinaryFile(const std::string &path, const std::string &bytes);
bool ReadBinaryFile(const std::string &path, std::string *bytes);
bool FileExists(const std::string &path);
// Names of the entries of a folder, without "." and "..".
std::vector<std::string> ListFolder(const std::string &folder);

// An inheritable handle on NUL, for a child's standard handles; null when it
// cannot be opened.
HANDLE OpenNulForChild();
// CreateProcessA whose child inherits the given standard handles (they must
// be inheritable) and no other handle of this program. A plain start with
// handles inherited would hand the child every inheritable handle, this
// program's own output among them, and other threads' pipes. (Under Wine a
// child still shares this program's Unix stderr, so whatever a test starts
// must have ended when the test ends, or ctest waits for it.)
BOOL StartWithOnlyStdHandles(char *commandLine, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                             const char *currentFolder, PROCESS_INFORMATION *info);
// The same with a UTF-16 command line, folder and environment block (or null
// for this program's environment).
BOOL StartWithOnlyStdHandlesW(wchar_t *commandLine, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                              const wchar_t *environment, const wchar_t *currentFolder, PROCESS_INFORMATION *info);

struct ProcessRun {
    bool started;
    bool timedOut;                 // the process was still running at the deadline and was ended
    DWORD exitCode;
    std::string output;            // standard output and standard error together
};

// Runs commandLine with the given environment overrides ("NAME=value"; an
// empty value removes the variable), waits up to timeoutMs and captures its
// output. Its standard input is NUL. A process still running at the deadline
// is terminated (it alone).
ProcessRun RunProcess(const std::string &commandLine, const std::vector<std::string> &environment = {},
                      DWORD timeoutMs = 120000, const std::string &currentFolder = "");

// The same with a UTF-16 command line and environment, for paths that the
// ANSI code page cannot hold.
ProcessRun RunProcessWide(const std::wstring &commandLine, const std::vector<std::wstring> &environment = {},
                          DWORD timeoutMs = 120000, const std::wstring &currentFolder = L"");

// The id under key ("pid", "child.pid") in a pid file the stand-in client
// writes, once it is there; 0 when it has not come within 30 s.
DWORD WaitForPid(const std::string &pidFile, const char *key);

// The encoder batch's prologue as it lands on disk, CR LF line breaks.
extern const std::string BatchPrologue;

// The value of "key=value" on a line of its own in text, or "" when absent.
std::string ReportValue(const std::string &text, const std::string &key);

// Splits text into lines, without their CR LF or LF.
std::vector<std::string> Lines(const std::string &text);
// text with every LF made CR LF, as Notepad saves it.
std::string WithCrLf(const std::string &text);

// A file's bytes, or "<missing PATH>" where it cannot be read, for a
// comparison that names what is missing.
std::string ReadOrMissing(const std::string &path);

// The frames a stand-in host's --log-calls file says it was asked for, in
// order: "N" for YUY2, "N YC48" for YC48.
std::vector<std::string> FramesAskedOf(const std::string &callsPath);

// ---- A built library's tables ----

// What the loader sees of a library: its export names in table order, the
// number of functions it exports, the DLLs it imports (lower case) and its
// machine type, read from the image as the loader maps it (for this
// program's bitness). False when it cannot be mapped.
struct LibraryTables {
    std::vector<std::string> exports;
    DWORD functions;
    std::vector<std::string> imports;
    WORD machine;
};
bool ReadLibraryTables(const std::string &path, LibraryTables *tables);

// ---- Processes ----

// Ids of the processes whose recorded parent is parent, optionally only those
// running exeName (Wine may give a process a conhost.exe child of its own).
std::vector<DWORD> ChildrenOf(DWORD parent, const char *exeName = NULL);
// The recorded parent of a process, or 0 when it is not found.
DWORD ParentOf(DWORD id);
// A handle to wait on, read the exit code of and end the process by; null
// when it cannot be opened.
HANDLE OpenToWatch(DWORD id);
// Waits up to 30 s for a process that is to end (or has ended), closes the
// handle and answers its exit code; STILL_ACTIVE when it is still running.
DWORD ExitCodeOnceEnded(HANDLE process);

// ---- An installation as AviUtl users have it ----

// <root>\AviUtl holds standin_host.exe, framulcator.auo,
// tools\tcpsource_client.exe and tools\y4m_reader.exe; the profile file
// goes beside the host.
// <root>\Temp is the job's TEMP, <root>\Out the folder for output files,
// <root>\Work the host's current folder: what a batch does before it
// changes to the output folder (a stray command, say) happens below root,
// never in build/bin, where it would outlast the test.
struct Installation {
    std::string root, host, temp, out, work;
};

// Lays out a new installation below a new temporary folder whose name starts
// with tag (hostFolderName names the host's folder). Answers false when a
// copy fails.
bool LayOutInstallation(const char *tag, Installation *installation, const char *hostFolderName = "AviUtl");
bool WriteProfileFile(const Installation &installation, const std::string &text);
// Runs the stand-in host of the installation in its Work folder with TEMP set
// to its Temp folder; the further overrides come after it and win, TEMP
// included.
ProcessRun RunHost(const Installation &installation, const std::string &arguments,
                   const std::vector<std::string> &environment = {}, DWORD timeoutMs = 120000);

// A profile that runs the stand-in client once per protocol given ("3.2",
// "4.1"), one after another, each opening the clip as the real filter does,
// verifying every frame and writing what it received to %OUT%.N.yuy2 and its
// report to %OUT%.N.log (N from 0).
std::string ProfileOfClients(const std::vector<std::string> &protocols);
// Frame n of the test picture as a clip carries it: YUY2 (tools/pattern.h),
// or YUV444P16 from the YC48 picture (tools/pattern_yc48.h; beyond: with
// the band past the nominal ranges) by the reference conversion.
std::string PatternYuy2(int width, int height, int frame);
std::string PatternYuv444p16(int width, int height, int frame, bool beyond);

// The frames the real filter asks of a clip of count frames: frame 0 four
// times with its pre-request of 1, then on to count, one past the end.
std::vector<int> RealFilterFrames(int count);
