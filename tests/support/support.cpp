#include "support/support.h"

#include "tools/pattern.h"
#include "tools/pattern_yc48.h"

#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

// Taken from the running program's own path and not from the current folder, so the binaries are
// found wherever the tests are started from.
std::string ProgramFolder()
{
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    std::string s(path, n);
    size_t slash = s.find_last_of('\\');
    return slash == std::string::npos ? std::string(".") : s.substr(0, slash);
}

std::string BinPath(const char *name)
{
    return ProgramFolder() + "\\" + name;
}

std::string MakeTempFolder(const char *tag)
{
    char base[MAX_PATH];
    DWORD n = GetTempPathA(sizeof base, base);
    std::string root(base, n);
    // GetTempPathA ends its answer with a backslash; it is dropped so that joining below does not
    // double it.
    if (!root.empty() && root.back() == '\\')
        root.pop_back();
    static unsigned counter;
    // The process id keeps parallel test programs apart and the counter keeps calls within one
    // apart: tag "log" in process 1234 gives log_1234_1, then log_1234_2. A name left over from an
    // earlier run is skipped. Any other error ends the loop with an empty string, since trying
    // again would not help.
    for (;;) {
        char name[64];
        snprintf(name, sizeof name, "%s_%lu_%u", tag, GetCurrentProcessId(), ++counter);
        std::string path = root + "\\" + name;
        if (CreateDirectoryA(path.c_str(), NULL))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::string();
    }
}

// Empties the folder depth first, because RemoveDirectoryA takes only empty ones. Single failures
// are passed over and the result is judged by whether the path is gone at the end, so a folder
// that never existed counts as success.
bool RemoveTree(const std::string &path)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!strcmp(found.cFileName, ".") || !strcmp(found.cFileName, ".."))
                continue;
            std::string child = path + "\\" + found.cFileName;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                // DeleteFileA refuses read-only files, so the attribute is cleared first.
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(find, &found));
        // The search keeps the folder open, so it has to be closed before the folder can be
        // removed.
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
    return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool WriteBinaryFile(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    size_t written = fwrite(bytes.data(), 1, bytes.size(), f);
    // Buffered bytes may reach the disk only now, so a full disk can show up here although fwrite
    // reported everything as written.
    bool closed = fclose(f) == 0;
    return closed && written == bytes.size();
}

bool ReadBinaryFile(const std::string &path, std::string *bytes)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // Cleared only after the file has opened, so a failed call leaves the caller's string as it
    // was.
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes->append(buffer, n);
    fclose(f);
    return true;
}

bool FileExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> ListFolder(const std::string &folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (strcmp(found.cFileName, ".") && strcmp(found.cFileName, ".."))
            names.push_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    // The order in which the system lists files depends on the file system; sorting lets tests
    // compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Shared by RunProcessWide and its reader thread. The lock guards output, which the thread may
// still be filling while the other side copies it.
struct PipeReader {
    HANDLE pipe;
    CRITICAL_SECTION lock;
    std::string output;
};

static DWORD WINAPI DrainPipe(void *context)
{
    PipeReader *r = (PipeReader *)context;
    char buffer[4096];
    DWORD n;
    // Ends when the last write end of the pipe is closed, wherever that end is held. The read
    // itself happens outside the lock, so nobody waits for the lock while the pipe is silent.
    while (ReadFile(r->pipe, buffer, sizeof buffer, &n, NULL) && n > 0) {
        EnterCriticalSection(&r->lock);
        r->output.append(buffer, n);
        LeaveCriticalSection(&r->lock);
    }
    return 0;
}

// The current environment with the overrides applied, as a block for
// CreateProcessW. Names compare without regard to case, as Windows does.
static std::wstring EnvironmentBlock(const std::vector<std::wstring> &overrides)
{
    struct NoCase {
        bool operator()(const std::wstring &a, const std::wstring &b) const
        {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        }
    };
    // The comparison makes an override of "Path" replace an existing "PATH", and it leaves the
    // block sorted by name without regard to case.
    std::map<std::wstring, std::wstring, NoCase> vars;
    wchar_t *block = GetEnvironmentStringsW();
    for (const wchar_t *p = block; *p; p += wcslen(p) + 1) {
        // Searching from the second character makes "=C:=C:\" the name "=C:" with the value "C:\".
        const wchar_t *eq = wcschr(p + 1, L'=');   // "=C:=C:\" entries start with '='
        if (eq)
            vars[std::wstring(p, eq - p)] = eq + 1;
    }
    FreeEnvironmentStringsW(block);
    for (const std::wstring &o : overrides) {
        size_t eq = o.find(L'=');
        std::wstring name = o.substr(0, eq);
        std::wstring value = eq == std::wstring::npos ? std::wstring() : o.substr(eq + 1);
        // An override without a value, "NAME=" or just "NAME", takes the variable out of the
        // child's environment.
        if (value.empty())
            vars.erase(name);
        else
            vars[name] = value;
    }
    std::wstring out;
    for (const auto &v : vars) {
        out += v.first + L"=" + v.second;
        out.push_back(L'\0');
    }
    // A block ends with an empty string, so this NUL follows the one that closes the last entry.
    out.push_back(L'\0');
    return out;
}

static std::wstring WideOf(const std::string &narrow)
{
    // A length of -1 includes the terminating NUL in the count, so the second call leaves a
    // terminated string. If the conversion fails, the single zero in the vector makes the result
    // empty.
    int n = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, NULL, 0);
    std::vector<wchar_t> wide(n > 0 ? n : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, wide.data(), n);
    return wide.data();
}

// The handle is made inheritable, as a handle in the inheritance list must be. Failure is turned
// into NULL so that callers need just one test. The caller closes it.
HANDLE OpenNulForChild()
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, NULL);
    return nul == INVALID_HANDLE_VALUE ? NULL : nul;
}

BOOL StartWithOnlyStdHandlesW(wchar_t *commandLine, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                              const wchar_t *environment, const wchar_t *currentFolder, PROCESS_INFORMATION *info)
{
    // The list may not name a handle twice.
    HANDLE handles[3];
    size_t count = 0;
    // With the same handle for output and errors the list gets two entries, and with NUL for all
    // three just one. Missing handles are left out, and with none left the start is refused.
    for (HANDLE h : {in, out, err})
        if (h && h != INVALID_HANDLE_VALUE && std::find(handles, handles + count, h) == handles + count)
            handles[count++] = h;
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T size = 0;
    // This first call is expected to fail; it only tells how much storage the list needs.
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    std::vector<char> storage(size);
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = (LPPROC_THREAD_ATTRIBUTE_LIST)storage.data();
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return FALSE;
    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof startup);
    // The size of the extended structure, which belongs together with EXTENDED_STARTUPINFO_PRESENT
    // below; with the plain size the attribute list would not be accepted.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    // The attribute keeps a pointer to handles instead of a copy, so the array must live until the
    // list is deleted. Inheritance still has to be switched on in CreateProcessW: the list narrows
    // what is inherited, it does not turn it on.
    BOOL ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                        count * sizeof(HANDLE), NULL, NULL) &&
              CreateProcessW(NULL, commandLine, NULL, NULL, TRUE,
                             flags | EXTENDED_STARTUPINFO_PRESENT | (environment ? CREATE_UNICODE_ENVIRONMENT : 0),
                             (void *)environment, currentFolder, &startup.StartupInfo, info);
    // Kept across the clean-up, which might change the last error, so that the caller sees why the
    // start failed.
    DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    SetLastError(error);
    return ok;
}

BOOL StartWithOnlyStdHandles(char *commandLine, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                             const char *currentFolder, PROCESS_INFORMATION *info)
{
    std::wstring line = WideOf(commandLine);
    // CreateProcessW may write into its command line, so it gets a buffer of its own and not a
    // constant string.
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    std::wstring folder = currentFolder ? WideOf(currentFolder) : std::wstring();
    // With NULL for the environment the child takes over this process's own.
    return StartWithOnlyStdHandlesW(writable.data(), in, out, err, flags, NULL,
                                    currentFolder ? folder.c_str() : NULL, info);
}

// Runs a command to its end or time-out and collects its output and error text in one string, in
// the order written. The command reads from NUL, so a program that asks for input gets an end of
// file instead of waiting. The environment entries are overrides on top of the current
// environment.
ProcessRun RunProcessWide(const std::wstring &commandLine, const std::vector<std::wstring> &environment,
                          DWORD timeoutMs, const std::wstring &currentFolder)
{
    ProcessRun run = {false, false, 0, std::string()};
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return run;
    // Both ends were created inheritable; only the write end is meant for the child, so the read
    // end is taken out again.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = OpenNulForChild();

    PROCESS_INFORMATION info;
    std::wstring env = EnvironmentBlock(environment);
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    BOOL ok = nul && StartWithOnlyStdHandlesW(line.data(), nul, writeEnd, writeEnd, 0, env.data(),
                                              currentFolder.empty() ? NULL : currentFolder.c_str(), &info);
    // This process's own write end has to go, or the pipe would never report its end and the
    // reader would still be waiting after the child is gone.
    CloseHandle(writeEnd);
    if (nul)
        CloseHandle(nul);
    if (!ok) {
        CloseHandle(readEnd);
        return run;
    }
    run.started = true;
    CloseHandle(info.hThread);

    // A reader thread drains the pipe. Descendants that inherited the pipe
    // may keep it open after the process itself has ended, so the reader is
    // given a short grace period and then left behind with what it has.
    PipeReader *reader = new PipeReader;   // leaked on purpose when it is left behind
    reader->pipe = readEnd;
    InitializeCriticalSection(&reader->lock);
    HANDLE readerThread = CreateThread(NULL, 0, DrainPipe, reader, 0, NULL);

    // The process is waited for after being terminated, because until it has ended
    // GetExitCodeProcess would answer STILL_ACTIVE. A run that timed out this way has timedOut set
    // and 0xDEAD as its exit code.
    if (WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        run.timedOut = true;
        TerminateProcess(info.hProcess, 0xDEAD);
        WaitForSingleObject(info.hProcess, INFINITE);
    }
    GetExitCodeProcess(info.hProcess, &run.exitCode);
    CloseHandle(info.hProcess);
    bool readerDone = WaitForSingleObject(readerThread, 3000) == WAIT_OBJECT_0;
    // Needed even after the wait, since a reader that did not finish may be appending at this
    // moment.
    EnterCriticalSection(&reader->lock);
    run.output = reader->output;
    LeaveCriticalSection(&reader->lock);
    CloseHandle(readerThread);
    // Only a finished reader lets go of the pipe, the lock and the structure. One left behind
    // still uses all three, so freeing them would pull them from under it.
    if (readerDone) {
        CloseHandle(readEnd);
        DeleteCriticalSection(&reader->lock);
        delete reader;
    }
    return run;
}

// The narrow form goes through the same start: the system would turn a
// narrow command line and environment into UTF-16 by the ANSI code page too.
ProcessRun RunProcess(const std::string &commandLine, const std::vector<std::string> &environment,
                      DWORD timeoutMs, const std::string &currentFolder)
{
    std::vector<std::wstring> wideEnvironment;
    for (const std::string &e : environment)
        wideEnvironment.push_back(WideOf(e));
    return RunProcessWide(WideOf(commandLine), wideEnvironment, timeoutMs,
                          currentFolder.empty() ? std::wstring() : WideOf(currentFolder));
}

// Polls up to 3000 times with 10 ms between, so for at least 30 seconds. A file that is missing or
// has no value for key yet is simply read again. 0 means that no id turned up.
DWORD WaitForPid(const std::string &pidFile, const char *key)
{
    std::string text;
    for (int i = 0; i < 3000; i++) {
        if (ReadBinaryFile(pidFile, &text) && !ReportValue(text, key).empty())
            return strtoul(ReportValue(text, key).c_str(), NULL, 10);
        Sleep(10);
    }
    return 0;
}

// With C:\Out\clip.mp4 as the first argument, OUT becomes C:\Out\clip and EXT becomes .mp4. The
// tools folder beside the second argument goes to the front of PATH, so its programs win. The
// drive is changed before cd, because cd alone does not leave the current drive.
const std::string BatchPrologue =
    "@echo off\r\n"
    "set \"OUT=%~dpn1\"\r\n"
    "set \"EXT=%~x1\"\r\n"
    "set \"PATH=%~dp2tools;%PATH%\"\r\n"
    "set AVS=%3\r\n"
    "set \"PORT=%4\"\r\n"
    "set \"TMPF=tmp%5__\"\r\n"
    "set \"PID=%5\"\r\n"
    "set \"FPS=%6\"\r\n"
    "%~d1\r\n"
    "cd \"%~p1\"\r\n";

// The "=" is part of what is compared, so asking for "pid" does not find "pid2=7", and matching at
// the line's start passes over "ppid=7". The first match wins. A missing key and an empty value
// both give an empty string.
std::string ReportValue(const std::string &text, const std::string &key)
{
    std::string prefix = key + "=";
    for (const std::string &line : Lines(text))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
    return std::string();
}

// Takes LF and CR LF alike and keeps blank lines: "a\r\n\nb" gives "a", "" and "b". A line break
// at the very end adds no further empty line.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::string WithCrLf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

bool ReadLibraryTables(const std::string &path, LibraryTables *tables)
{
    *tables = LibraryTables();
    // Maps the file as an image without running its entry point or loading what it imports, so a
    // library whose imports are missing can still be read. Because it is mapped, the addresses in
    // its tables can be added to the base as they are.
    HMODULE module = LoadLibraryExA(path.c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES);
    if (!module)
        return false;
    const BYTE *base = (const BYTE *)module;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
    tables->machine = nt->FileHeader.Machine;
    const IMAGE_DATA_DIRECTORY &exportDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exportDir.VirtualAddress) {
        const IMAGE_EXPORT_DIRECTORY *exports = (const IMAGE_EXPORT_DIRECTORY *)(base + exportDir.VirtualAddress);
        // Counts the entries of the address table, which include functions exported by ordinal
        // alone; the list filled below holds only names.
        tables->functions = exports->NumberOfFunctions;
        const DWORD *names = (const DWORD *)(base + exports->AddressOfNames);
        for (DWORD i = 0; i < exports->NumberOfNames; i++)
            tables->exports.push_back((const char *)(base + names[i]));
    }
    const IMAGE_DATA_DIRECTORY &importDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (importDir.VirtualAddress) {
        // The table has no count; an entry whose Name is 0 ends it.
        for (const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)(base + importDir.VirtualAddress);
             d->Name; d++) {
            std::string name = (const char *)(base + d->Name);
            // Library names are spelled in varying case, so they are lowered for tests to compare.
            // The strings are copies and outlive FreeLibrary.
            for (char &c : name)
                c = (char)tolower((unsigned char)c);
            tables->imports.push_back(name);
        }
    }
    FreeLibrary(module);
    return true;
}

// Every process of a snapshot taken now.
static std::vector<PROCESSENTRY32> AllProcesses()
{
    std::vector<PROCESSENTRY32> all;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return all;
    PROCESSENTRY32 entry;
    // Process32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        all.push_back(entry);
    CloseHandle(snapshot);
    return all;
}

// Compares the parent id that the system recorded at creation, which stays the same when the
// parent has ended. The idle process has id 0 and names 0 as its parent, so a process is never
// listed as its own child. Without exeName any program matches.
std::vector<DWORD> ChildrenOf(DWORD parent, const char *exeName)
{
    std::vector<DWORD> ids;
    for (const PROCESSENTRY32 &entry : AllProcesses())
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent &&
            (!exeName || !_stricmp(entry.szExeFile, exeName)))
            ids.push_back(entry.th32ProcessID);
    return ids;
}

DWORD ParentOf(DWORD id)
{
    for (const PROCESSENTRY32 &entry : AllProcesses())
        if (entry.th32ProcessID == id)
            return entry.th32ParentProcessID;
    return 0;
}

// Open the process while it still runs: the handle keeps its exit code readable after the end and
// keeps the id from being given to another process. NULL when it cannot be opened.
HANDLE OpenToWatch(DWORD id)
{
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, id);
}

// Takes over the handle and closes it, so it can be asked only once. STILL_ACTIVE comes back for a
// NULL handle and for a process that has not ended after 30 seconds.
DWORD ExitCodeOnceEnded(HANDLE process)
{
    if (!process)
        return STILL_ACTIVE;
    // The bounded wait only guards against a hang.
    WaitForSingleObject(process, 30000);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

bool LayOutInstallation(const char *tag, Installation *installation, const char *hostFolderName)
{
    Installation &dir = *installation;
    dir.root = MakeTempFolder(tag);
    if (dir.root.empty())
        return false;
    dir.host = dir.root + "\\" + hostFolderName;
    dir.temp = dir.root + "\\Temp";
    dir.out = dir.root + "\\Out";
    dir.work = dir.root + "\\Work";
    for (const std::string &d : {dir.host, dir.host + "\\tools", dir.temp, dir.out, dir.work})
        if (!CreateDirectoryA(d.c_str(), NULL))
            return false;
    struct Copy {
        const char *from;
        std::string to;
    } copies[] = {
        {"standin_host.exe", dir.host + "\\standin_host.exe"},
        {"framulcator.auo", dir.host + "\\framulcator.auo"},
        {"tcpsource_client.exe", dir.host + "\\tools\\tcpsource_client.exe"},
        {"y4m_reader.exe", dir.host + "\\tools\\y4m_reader.exe"},
    };
    for (const Copy &c : copies)
        if (!CopyFileA(BinPath(c.from).c_str(), c.to.c_str(), FALSE))
            return false;
    return true;
}

bool WriteProfileFile(const Installation &installation, const std::string &text)
{
    return WriteBinaryFile(installation.host + "\\framulcator.ini", text);
}

std::string ProfileOfClients(const std::vector<std::string> &protocols)
{
    std::string profile = "!Clients\n";
    // Each protocol gets a client line of its own, numbered from 0, so two protocols write
    // %OUT%.0.yuy2 and %OUT%.1.yuy2 with a log beside each. In the redirection 2>&1 has to come
    // last, as it sends errors to wherever the output goes at that point.
    for (size_t i = 0; i < protocols.size(); i++) {
        std::string n = std::to_string(i);
        profile += "tcpsource_client.exe %AVS% --protocol " + protocols[i] +
                   " --verify --open-probes --raw \"%OUT%." + n + ".yuy2\" >\"%OUT%." + n + ".log\" 2>&1\n";
    }
    return profile + "exit\n";
}

std::string PatternYuy2(int width, int height, int frame)
{
    std::string block(2 * (size_t)width * height, '\0');
    FillPattern((uint8_t *)&block[0], width, height, frame);
    return block;
}

std::string PatternYuv444p16(int width, int height, int frame, bool beyond)
{
    std::vector<int16_t> yc48(3 * (size_t)width * height);
    FillPatternYc48(yc48.data(), width, height, frame, beyond);
    std::string block(6 * (size_t)width * height, '\0');
    Yc48ToYuv444p16(yc48.data(), width, height, (uint8_t *)&block[0]);
    return block;
}

std::string ReadOrMissing(const std::string &path)
{
    std::string bytes;
    if (!ReadBinaryFile(path, &bytes))
        return "<missing " + path + ">";
    return bytes;
}

std::vector<std::string> FramesAskedOf(const std::string &callsPath)
{
    std::vector<std::string> asked;
    for (const std::string &line : Lines(ReadOrMissing(callsPath))) {
        if (line.rfind("getFrame ", 0) == 0)
            asked.push_back(line.substr(9));
    }
    return asked;
}

// Frames 0 and 1 four times over, then 2 up to and including count. A count of 4 gives 0 1 0 1 0 1
// 0 1 2 3 4; below 2 only the eight leading entries remain.
std::vector<int> RealFilterFrames(int count)
{
    std::vector<int> frames = {0, 1, 0, 1, 0, 1, 0, 1};
    for (int n = 2; n <= count; n++)
        frames.push_back(n);
    return frames;
}

ProcessRun RunHost(const Installation &installation, const std::string &arguments,
                   const std::vector<std::string> &environment, DWORD timeoutMs)
{
    // TEMP goes first because overrides are applied in order, so a caller that passes its own TEMP
    // replaces this one.
    std::vector<std::string> env = {"TEMP=" + installation.temp};
    env.insert(env.end(), environment.begin(), environment.end());
    // The quotes keep the path in one piece when the host folder's name has spaces. The arguments
    // are passed on as written, so the caller quotes them.
    return RunProcess("\"" + installation.host + "\\standin_host.exe\" " + arguments, env, timeoutMs,
                      installation.work);
}
