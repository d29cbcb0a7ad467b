// Starting the encoder batch and ending its process tree: real batches run by
// cmd.exe with real helper processes below them, and a staged snapshot for
// the walk's guards.
#include <gtest/gtest.h>

#include "job/job.h"
#include "support/support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// The exit code the code under test gives to what it ends. It differs from the 0xDEAD of the
// clean-up and from the codes the batches choose, so a check can tell who ended a process.
const DWORD Killed = 0xFFFFFFFF;
const DWORD WaitLimitMs = 30000;   // only a guard against a hang

FILETIME Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return now;
}

// Splits a count of 100-ns units into the two halves of a FILETIME; Ticks is the inverse. Tests
// calculate in ticks, since a FILETIME has no arithmetic of its own.
FILETIME FromTicks(ULONGLONG ticks)
{
    FILETIME t;
    t.dwLowDateTime = (DWORD)ticks;
    t.dwHighDateTime = (DWORD)(ticks >> 32);
    return t;
}

ULONGLONG Ticks(const FILETIME &t)
{
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    return ((ULONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

// The parent id the system records for a process, or -1 if it is not listed.
long long RecordedParent(DWORD processId)
{
    // Wider than a DWORD, so that -1 cannot be mistaken for an id.
    long long parent = -1;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return parent;
    PROCESSENTRY32 entry;
    // Process32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == processId)
            parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

// Every id the snapshot lists or names as a parent.
std::vector<DWORD> IdsInUse()
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        ids.push_back(entry.th32ProcessID);
        // A parent may have ended long ago and still be named by its children, so its id counts as
        // used too.
        ids.push_back(entry.th32ParentProcessID);
    }
    CloseHandle(snapshot);
    return ids;
}

// ---- Recording the real walk: the kernel's functions, with every terminate
// call noted by the id its handle was opened for. ----

std::map<HANDLE, DWORD> TerminateHandles;
// The ids in the order of the calls, which is what the top-down test compares.
std::vector<DWORD> TerminateCalls;

// Opens the real process and notes the handle only when it is asked for the right to terminate and
// nothing else. Handles opened for queries pass through unnoted.
HANDLE WINAPI RecordingOpen(DWORD access, BOOL inherit, DWORD processId)
{
    HANDLE h = OpenProcess(access, inherit, processId);
    if (h && access == PROCESS_TERMINATE)
        TerminateHandles[h] = processId;
    return h;
}

BOOL WINAPI RecordingTerminate(HANDLE process, UINT exitCode)
{
    auto found = TerminateHandles.find(process);
    // A handle that RecordingOpen did not note is entered as 0xBAD, which makes the comparison
    // with the expected ids fail instead of dropping the call.
    TerminateCalls.push_back(found == TerminateHandles.end() ? 0xBADu : found->second);
    return TerminateProcess(process, exitCode);
}

BOOL WINAPI RecordingClose(HANDLE handle)
{
    // Forgotten before it is closed, because the system may give the same handle value to the next
    // open.
    TerminateHandles.erase(handle);
    return CloseHandle(handle);
}

// ---- A tree of real processes: a batch run by cmd.exe that starts the
// helper, which starts itself one level deeper for every further name. ----

class RealTree : public ::testing::Test {
protected:
    std::string folder;
    // Owned by the fixture once StartEncoder has filled it in; TearDown ends the process if need
    // be and closes the handle.
    HANDLE interpreter = NULL;         // from StartEncoder
    DWORD interpreterId = 0;
    HANDLE job = NULL;                 // the batch's job object
    FILETIME startedAt = {0, 0};
    // The test's own handles on the helpers, for waiting and exit codes, and
    // for ending them if a test fails half-way.
    std::vector<DWORD> helperIds;
    // Opened for waiting and querying only. The order is that of the names given to StartTree, so
    // watch[0] is the first helper below cmd.exe.
    std::vector<HANDLE> watch;
    // The same processes opened with the right to terminate, for TearDown alone.
    std::vector<HANDLE> cleanup;

    void SetUp() override
    {
        folder = MakeTempFolder("proctree");
        ASSERT_FALSE(folder.empty());
        // The recording is kept in globals, so what an earlier test left would show up in this
        // one.
        TerminateHandles.clear();
        TerminateCalls.clear();
    }

    void TearDown() override
    {
        // Comes first, so that the real calls are back however the test ended.
        Processes = PlatformProcesses;
        for (HANDLE h : cleanup) {
            // A timeout of 0 asks only whether the process still runs. One that has ended keeps
            // the exit code it had.
            if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT)
                TerminateProcess(h, 0xDEAD);
            // Waits for the real end, since a running process could keep files in the folder from
            // being deleted.
            WaitForSingleObject(h, WaitLimitMs);
            CloseHandle(h);
        }
        for (HANDLE h : watch)
            CloseHandle(h);
        if (interpreter) {
            if (WaitForSingleObject(interpreter, 0) == WAIT_TIMEOUT)
                TerminateProcess(interpreter, 0xDEAD);
            WaitForSingleObject(interpreter, WaitLimitMs);
            CloseHandle(interpreter);
        }
        if (job)
            CloseHandle(job);
        RemoveTree(folder);
    }

    // Polls every 20 ms for the file in which a helper reports its id, and answers 0 once the
    // limit is reached.
    DWORD WaitForPid(const std::string &name)
    {
        std::string path = folder + "\\" + name + ".pid";
        for (DWORD waited = 0; waited < WaitLimitMs; waited += 20) {
            std::string text;
            // A file that exists but is still empty counts as not yet written, so the next round
            // looks again.
            if (ReadBinaryFile(path, &text) && !text.empty())
                return strtoul(text.c_str(), NULL, 10);
            Sleep(20);
        }
        return 0;
    }

    // Starts the batch through StartEncoder with the helper chain below it
    // and waits until every level has reported its id.
    void StartTree(const std::vector<std::string> &names)
    {
        // Becomes " encoder tool" for the usual two names; the helper gets the folder first and
        // then this list.
        std::string chain;
        for (const std::string &n : names)
            chain += " " + n;
        std::string batch = folder + "\\encode.bat";
        ASSERT_TRUE(WriteBinaryFile(batch, "@echo off\r\n\"" + BinPath("process_tree_helper.exe") +
                                               "\" \"" + folder + "\"" + chain + "\r\nexit\r\n"));
        char commandLine[PathBufferSize];
        snprintf(commandLine, sizeof commandLine, "\"%s\"", batch.c_str());
        // Taken before the start, so that the processes of the tree are not older than the time
        // later passed to KillProcessTree.
        startedAt = Now();
        ASSERT_EQ(EncoderStarted, StartEncoder(commandLine, &interpreter, &interpreterId, &job));
        for (const std::string &n : names) {
            DWORD id = WaitForPid(n);
            ASSERT_NE(0u, id) << n << " never reported its id";
            // Holding a handle also keeps the system from giving the id to another process while
            // the test runs.
            HANDLE w = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id);
            HANDLE c = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
            ASSERT_TRUE(w && c) << n;
            helperIds.push_back(id);
            watch.push_back(w);
            cleanup.push_back(c);
        }
        // The fixture is the tree it claims to be: cmd.exe, then each level.
        DWORD parent = interpreterId;
        // Each level must name the one before it as its parent, beginning with cmd.exe. Were there
        // another process in between, the order and the count of terminate calls would mean
        // something else.
        for (size_t i = 0; i < helperIds.size(); i++) {
            ASSERT_EQ((long long)parent, RecordedParent(helperIds[i])) << names[i];
            parent = helperIds[i];
        }
    }

    // Answers STILL_ACTIVE when the process outlives the limit, so a tree that was not ended fails
    // the comparison instead of hanging the test.
    static DWORD ExitCodeAfterEnd(HANDLE h)
    {
        if (WaitForSingleObject(h, WaitLimitMs) != WAIT_OBJECT_0)
            return STILL_ACTIVE;
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        return code;
    }

    // Replaces three entries of the call table and keeps the others. The replacements still call
    // the system, so the processes really end.
    static void RecordTerminateCalls()
    {
        Processes = PlatformProcesses;
        Processes.openProcess = RecordingOpen;
        Processes.terminateProcess = RecordingTerminate;
        Processes.closeHandle = RecordingClose;
    }
};

TEST_F(RealTree, ThreeLevelsEndEntirelyTopDown)
{
    ASSERT_NO_FATAL_FAILURE(StartTree({"encoder", "tool"}));
    RecordTerminateCalls();

    KillProcessTree(interpreterId, startedAt);

    EXPECT_EQ(Killed, ExitCodeAfterEnd(interpreter)) << "cmd.exe";
    EXPECT_EQ(Killed, ExitCodeAfterEnd(watch[0])) << "encoder";
    EXPECT_EQ(Killed, ExitCodeAfterEnd(watch[1])) << "tool";
    // Parent before child: were a child ended first, a parent still running could start another in
    // its place.
    std::vector<DWORD> topDown = {interpreterId, helperIds[0], helperIds[1]};
    EXPECT_EQ(topDown, TerminateCalls);
}

TEST_F(RealTree, ChildrenOfAnEndedInterpreterAreStillEnded)
{
    ASSERT_NO_FATAL_FAILURE(StartTree({"encoder", "tool"}));
    // Exit code 7 is neither Killed nor the clean-up's code, so it shows below that the walk left
    // the ended process as it was.
    ASSERT_TRUE(TerminateProcess(interpreter, 7));
    // Waits until cmd.exe is really gone. The fixture still holds its handle, so its id cannot
    // pass to a new process before the walk.
    ASSERT_EQ(7u, ExitCodeAfterEnd(interpreter));

    KillProcessTree(interpreterId, startedAt);

    EXPECT_EQ(7u, ExitCodeAfterEnd(interpreter)) << "an ended process keeps its own exit code";
    EXPECT_EQ(Killed, ExitCodeAfterEnd(watch[0])) << "encoder";
    EXPECT_EQ(Killed, ExitCodeAfterEnd(watch[1])) << "tool";
}

TEST_F(RealTree, ProcessesOlderThanTheJobAreLeftAlone)
{
    ASSERT_NO_FATAL_FAILURE(StartTree({"encoder", "tool"}));
    // As if the job had started after these processes were created: they
    // merely carry the interpreter's id as their recorded parent.
    FILETIME later = FromTicks(Ticks(Now()) + 3600ULL * 10000000ULL);

    // The limit lies an hour ahead, 3600 times 10,000,000 units of 100 ns, so both helpers are
    // older than it although their recorded parents fit.
    KillProcessTree(interpreterId, later);

    EXPECT_EQ(Killed, ExitCodeAfterEnd(interpreter)) << "the root itself is always ended";
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(watch[0], 0)) << "encoder still runs";
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(watch[1], 0)) << "tool still runs";
}

TEST_F(RealTree, TheBatchAndEverythingItStartsBelongToAJobObjectOfItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(StartTree({"encoder", "tool"}));
    ASSERT_TRUE(job != NULL);
    for (HANDLE process : {interpreter, watch[0], watch[1]}) {
        // Starts with the answer that would fail the check; selfInJob below starts with TRUE for
        // the same reason.
        BOOL inJob = FALSE;
        ASSERT_TRUE(IsProcessInJob(process, job, &inJob));
        EXPECT_TRUE(inJob);
    }
    BOOL selfInJob = TRUE;
    ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), job, &selfInJob));
    EXPECT_FALSE(selfInJob) << "the host stays outside";
}

TEST_F(RealTree, WhatTheWalkMissesTheJobObjectEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartTree({"encoder", "tool"}));
    // The walk takes the helpers for strangers, as it would after a clock
    // step it could not see; the job object knows better.
    FILETIME later = FromTicks(Ticks(Now()) + 3600ULL * 10000000ULL);
    KillProcessTree(interpreterId, later);
    ASSERT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(watch[0], 0)) << "the walk ended the encoder after all";

    // The job object needs neither times nor parent ids: the helpers are members because cmd.exe
    // was one when it started them.
    EndEncoderJob(job);

    EXPECT_EQ(Killed, ExitCodeAfterEnd(watch[0])) << "encoder";
    EXPECT_EQ(Killed, ExitCodeAfterEnd(watch[1])) << "tool";
}

TEST_F(RealTree, AnIdNoProcessHasChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartTree({"encoder", "tool"}));
    // An id far above any the system hands out here, that no entry lists or
    // names as a parent.
    std::vector<DWORD> inUse = IdsInUse();
    // Process ids on Windows are multiples of 4, and so is this one; the loop goes down in steps
    // of 4 until it meets an id that no entry mentions.
    DWORD absent = 0x7FFFFFFC;
    while (std::find(inUse.begin(), inUse.end(), absent) != inUse.end())
        absent -= 4;
    RecordTerminateCalls();

    KillProcessTree(absent, startedAt);

    // The recorder would have noted even an attempt that failed, which the three checks for
    // running processes could not show.
    EXPECT_TRUE(TerminateCalls.empty());
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(interpreter, 0)) << "cmd.exe still runs";
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(watch[0], 0)) << "encoder still runs";
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(watch[1], 0)) << "tool still runs";
}

// ---- StartEncoder on its own ----

TEST(StartEncoder, RunsTheBatchInTheHostsFolderWithTheHostsEnvironment)
{
    std::string folder = MakeTempFolder("procstart");
    ASSERT_FALSE(folder.empty());
    RemovedAtEnd cleanup = {folder};
    std::string seen = folder + "\\seen.txt";
    ASSERT_TRUE(WriteBinaryFile(folder + "\\probe.bat",
                                "@echo off\r\n"
                                "echo %FRAMULCATOR_PROBE%>\"" + seen + "\"\r\n"
                                "echo %CD%>>\"" + seen + "\"\r\n"
                                "echo %1 %2>>\"" + seen + "\"\r\n"
                                "exit 0\r\n"));
    // The current folder and the environment belong to the whole process, so both are changed only
    // around the start and put back afterwards.
    char previousFolder[MAX_PATH];
    GetCurrentDirectoryA(sizeof previousFolder, previousFolder);
    ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
    SetEnvironmentVariableA("FRAMULCATOR_PROBE", "from the host");

    char commandLine[PathBufferSize];
    // The batch's path is quoted and so is the second argument, which holds a space; the last line
    // the batch writes shows whether that quoting arrived intact.
    snprintf(commandLine, sizeof commandLine, "\"%s\\probe.bat\" first \"second one\"", folder.c_str());
    HANDLE process = NULL;
    DWORD processId = 0;
    HANDLE job = NULL;
    StartResult started = StartEncoder(commandLine, &process, &processId, &job);
    // The batch may still be running here, so the exit code 0 expected below depends on the
    // closing of this handle not ending it.
    if (job)
        CloseHandle(job);

    // Put back before the first check, because an ASSERT that fails leaves the test at once.
    SetEnvironmentVariableA("FRAMULCATOR_PROBE", NULL);
    SetCurrentDirectoryA(previousFolder);
    ASSERT_EQ(EncoderStarted, started);
    EXPECT_EQ(processId, GetProcessId(process));
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(process, WaitLimitMs));
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    EXPECT_EQ(0u, code);
    std::string text;
    ASSERT_TRUE(ReadBinaryFile(seen, &text));
    // The three lines are the variable, the current folder and the arguments. %2 keeps its quotes.
    EXPECT_EQ("from the host\r\n" + folder + "\r\nfirst \"second one\"\r\n", text);
}

TEST(StartEncoder, AMissingBatchGivesNeitherHandleNorId)
{
    std::string folder = MakeTempFolder("procmissing");
    ASSERT_FALSE(folder.empty());
    char commandLine[PathBufferSize];
    snprintf(commandLine, sizeof commandLine, "\"%s\\absent.bat\" x", folder.c_str());
    // Values that are neither null nor real, so that the checks below show the outputs being
    // cleared and not merely left alone.
    HANDLE process = (HANDLE)0x1234;
    DWORD processId = 1234;
    HANDLE job = (HANDLE)0x5678;

    EXPECT_EQ(EncoderNotStarted, StartEncoder(commandLine, &process, &processId, &job));
    EXPECT_TRUE(process == NULL);
    EXPECT_EQ(0u, processId);
    EXPECT_TRUE(job == NULL);
    RemoveTree(folder);
}

// Where the system will not have the batch in a job of its own, the batch
// runs all the same, started as it always was or resumed once refused.
DWORD StartFlags;
// Notes the creation flags and passes everything on, so the batch is really started.
BOOL WINAPI RecordingCreate(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                            LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                            LPCSTR folder, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION created)
{
    StartFlags = flags;
    return CreateProcessA(application, commandLine, processAttributes, threadAttributes, inherit, flags,
                          environment, folder, startup, created);
}
// Stands for a system that has no job objects to give: null is how CreateJobObject reports
// failure.
HANDLE WINAPI NoJobObject(LPSECURITY_ATTRIBUTES, LPCSTR)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return NULL;
}
// Here the job object exists, but the batch cannot be put into it. By then the process has already
// been created, suspended.
BOOL WINAPI RefuseJobObject(HANDLE, HANDLE)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

// The flags tell the two ways apart. Without a job object there is nothing to assign, and the
// batch is started running with flags 0. With one it is created suspended, so that it cannot start
// anything before it belongs to the job, and has to be resumed after the refusal.
TEST(StartEncoder, WithoutAJobObjectTheBatchRunsAsBefore)
{
    struct Case {
        const char *what;
        bool noJobObject;
        DWORD flags;
    } cases[] = {
        {"no job object to be had", true, 0},
        {"the system refuses the batch a job", false, CREATE_SUSPENDED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = MakeTempFolder("procnojob");
        ASSERT_FALSE(folder.empty());
        std::string seen = folder + "\\seen.txt";
        ASSERT_TRUE(WriteBinaryFile(folder + "\\probe.bat", "@echo off\r\necho ran>\"" + seen + "\"\r\nexit 0\r\n"));
        char commandLine[PathBufferSize];
        snprintf(commandLine, sizeof commandLine, "\"%s\\probe.bat\"", folder.c_str());
        Processes = PlatformProcesses;
        Processes.createProcess = RecordingCreate;
        if (c.noJobObject)
            Processes.createJobObject = NoJobObject;
        else
            Processes.assignProcessToJobObject = RefuseJobObject;
        // Matches neither row, so a start that went past RecordingCreate would be noticed.
        StartFlags = 0xBAD;
        HANDLE process = NULL, job = (HANDLE)0x5678;
        DWORD processId = 0;
        StartResult started = StartEncoder(commandLine, &process, &processId, &job);
        // The table is shared by all tests, so it is restored before a check can leave this one.
        Processes = PlatformProcesses;
        ASSERT_EQ(EncoderStarted, started);
        EXPECT_EQ(c.flags, StartFlags);
        EXPECT_TRUE(job == NULL);
        // A batch that was never resumed would run into the time limit here.
        EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(process, WaitLimitMs)) << "the batch never ran to its end";
        CloseHandle(process);
        std::string text;
        EXPECT_TRUE(ReadBinaryFile(seen, &text));
        EXPECT_EQ("ran\r\n", text);
        RemoveTree(folder);
    }
}

// A batch that was started suspended and cannot be resumed would hold the
// export until the user aborts: it is ended, and the start counts as failed.
HANDLE SuspendedBatch;
// StartEncoder gives back no handle when it fails, so a second one is made here while the process
// is at hand. With it the test can wait for the batch and read its exit code later.
BOOL WINAPI KeepingCreate(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                          LPCSTR folder, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION created)
{
    BOOL ok = CreateProcessA(application, commandLine, processAttributes, threadAttributes, inherit, flags,
                             environment, folder, startup, created);
    if (ok)
        DuplicateHandle(GetCurrentProcess(), created->hProcess, GetCurrentProcess(), &SuspendedBatch,
                        SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, 0);
    return ok;
}
// Answers (DWORD)-1, the value by which ResumeThread reports failure; other values are a previous
// suspend count.
DWORD WINAPI FailToResume(HANDLE)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return (DWORD)-1;
}

TEST(StartEncoder, ABatchThatCannotBeResumedIsEndedNotLeftSuspended)
{
    std::string folder = MakeTempFolder("procresume");
    ASSERT_FALSE(folder.empty());
    RemovedAtEnd cleanup = {folder};
    std::string seen = folder + "\\seen.txt";
    ASSERT_TRUE(WriteBinaryFile(folder + "\\probe.bat", "@echo off\r\necho ran>\"" + seen + "\"\r\nexit 0\r\n"));
    char commandLine[PathBufferSize];
    snprintf(commandLine, sizeof commandLine, "\"%s\\probe.bat\"", folder.c_str());
    Processes = PlatformProcesses;
    Processes.createProcess = KeepingCreate;
    Processes.resumeThread = FailToResume;
    // Null until KeepingCreate has run and succeeded, which the ASSERT below checks before the
    // handle is used.
    SuspendedBatch = NULL;
    HANDLE process = (HANDLE)0x1234, job = (HANDLE)0x5678;
    DWORD processId = 1234;
    StartResult started = StartEncoder(commandLine, &process, &processId, &job);
    Processes = PlatformProcesses;
    EXPECT_EQ(EncoderNotStarted, started);
    EXPECT_TRUE(process == NULL);
    EXPECT_EQ(0u, processId);
    EXPECT_TRUE(job == NULL);
    ASSERT_TRUE(SuspendedBatch != NULL) << "the batch was never created";
    EXPECT_EQ(Killed, ExitCodeOnceEnded(SuspendedBatch)) << "the suspended batch was left behind";
    // The batch's only command writes this file, so its absence shows that the batch was never let
    // run.
    EXPECT_FALSE(FileExists(seen)) << "the batch ran";
}

// ---- The walk against a staged snapshot ----

struct StagedProcess {
    DWORD id;
    DWORD parent;
    // Judged against the time the job started and against the parent's own time.
    ULONGLONG created;             // creation time in ticks
    // False also hides the membership in the job, since both questions need a handle opened to
    // query.
    bool timeKnown;                // a query open succeeds
    bool terminable;               // a terminate open succeeds
    // Has a default, so that rows without a job object can leave it out.
    bool inJob = false;            // a member of the batch's job object
};

// Only a value to compare with, which must not reach a system call. Staged handles begin above
// 0x10000, so it cannot be one of them.
const HANDLE StagedJob = (HANDLE)0x7770;

struct Stage {
    // May hold an id twice, and need not hold the root; both occur in the cases.
    std::vector<StagedProcess> processes;   // in snapshot order
    bool snapshotFails;
};

// The staged functions check the kind, so a handle opened for one purpose and used for another
// fails the test.
enum HandleKind { TerminateHandle, QueryHandle, SnapshotHandle };

struct StagedHandle {
    HandleKind kind;
    DWORD processId;
    // The snapshot's place in Staged.processes; the other kinds leave it at 0.
    size_t cursor;
};

Stage Staged;
// The handles given out and not yet closed. It has to be empty after a walk, which is how a leak
// is found.
std::map<HANDLE, StagedHandle> OpenStaged;
uintptr_t NextStagedHandle;
std::vector<DWORD> StagedTerminated;

HANDLE NewStagedHandle(const StagedHandle &h)
{
    // Values only go up within a test and are not given out again, so a second close of the same
    // handle is noticed.
    NextStagedHandle += 4;
    HANDLE handle = (HANDLE)NextStagedHandle;
    OpenStaged[handle] = h;
    return handle;
}

// Gives the first entry with this id, so of two entries with the same id it is the first whose
// time and rights count. NULL stands for a process that has ended.
const StagedProcess *FindStaged(DWORD processId)
{
    for (const StagedProcess &p : Staged.processes) {
        if (p.id == processId)
            return &p;
    }
    return NULL;
}

// Answers null where the row says so: for an ended or unlisted process, for a terminate open that
// is refused, and for a query open when the time is unknown.
HANDLE WINAPI StagedOpen(DWORD access, BOOL inherit, DWORD processId)
{
    EXPECT_FALSE(inherit);
    const StagedProcess *p = FindStaged(processId);
    if (access == PROCESS_TERMINATE) {
        if (!p || !p->terminable)
            return NULL;
        return NewStagedHandle({TerminateHandle, processId, 0});
    }
    // Either query right will do, as the older, wider one also allows the creation time to be
    // read.
    EXPECT_TRUE(access == PROCESS_QUERY_LIMITED_INFORMATION || access == PROCESS_QUERY_INFORMATION)
        << "access " << access;
    if (!p || !p->timeKnown)
        return NULL;
    return NewStagedHandle({QueryHandle, processId, 0});
}

BOOL WINAPI StagedTerminate(HANDLE process, UINT exitCode)
{
    auto h = OpenStaged.find(process);
    // An EXPECT does not leave the function, so the test for end() further down is still needed
    // before the entry is used.
    EXPECT_TRUE(h != OpenStaged.end() && h->second.kind == TerminateHandle);
    EXPECT_EQ(Killed, exitCode);
    if (h == OpenStaged.end())
        return FALSE;
    // Only the call is recorded. The process stays in the snapshot and can still be opened, so a
    // cycle ends only because the walk remembers where it has been.
    StagedTerminated.push_back(h->second.processId);
    return TRUE;
}

// Gives the creation time of the row; the other three times are zero.
BOOL WINAPI StagedTimes(HANDLE process, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                        FILETIME *user)
{
    auto h = OpenStaged.find(process);
    EXPECT_TRUE(h != OpenStaged.end() && h->second.kind == QueryHandle);
    if (h == OpenStaged.end())
        return FALSE;
    *creation = FromTicks(FindStaged(h->second.processId)->created);
    *exit = *kernel = *user = FromTicks(0);
    return TRUE;
}

// Also checks that the job handle the walk was given is the one it asks about.
BOOL WINAPI StagedInJob(HANDLE process, HANDLE job, BOOL *result)
{
    auto h = OpenStaged.find(process);
    EXPECT_TRUE(h != OpenStaged.end() && h->second.kind == QueryHandle) << "asked with a handle not opened to query";
    EXPECT_EQ(StagedJob, job);
    if (h == OpenStaged.end())
        return FALSE;
    *result = FindStaged(h->second.processId)->inJob;
    return TRUE;
}

BOOL WINAPI StagedClose(HANDLE handle)
{
    // erase answers how many entries went, so 0 means the handle was closed already or never given
    // out.
    EXPECT_EQ(1u, OpenStaged.erase(handle)) << "closing a handle that is not open";
    return TRUE;
}

HANDLE WINAPI StagedSnapshot(DWORD flags, DWORD processId)
{
    EXPECT_EQ((DWORD)TH32CS_SNAPPROCESS, flags);
    EXPECT_EQ(0u, processId);
    // A failed snapshot is reported as INVALID_HANDLE_VALUE, not as null, and that value is not
    // one to be closed.
    if (Staged.snapshotFails)
        return INVALID_HANDLE_VALUE;
    return NewStagedHandle({SnapshotHandle, 0, 0});
}

// Fills in the two ids and nothing else, so a walk that read another field would find what the
// caller had left there. FALSE marks the end of the list.
BOOL FillEntry(HANDLE snapshot, PROCESSENTRY32 *entry)
{
    StagedHandle &h = OpenStaged[snapshot];
    if (h.cursor >= Staged.processes.size())
        return FALSE;
    entry->th32ProcessID = Staged.processes[h.cursor].id;
    entry->th32ParentProcessID = Staged.processes[h.cursor].parent;
    return TRUE;
}

BOOL WINAPI StagedFirst(HANDLE snapshot, PROCESSENTRY32 *entry)
{
    // The real function insists on this size, so a walk that forgot it would work here and fail on
    // the system.
    EXPECT_EQ(sizeof(PROCESSENTRY32), entry->dwSize);
    EXPECT_EQ(SnapshotHandle, OpenStaged.at(snapshot).kind);
    // Starting again from the first entry lets one snapshot be read through several times.
    OpenStaged[snapshot].cursor = 0;
    return FillEntry(snapshot, entry);
}

BOOL WINAPI StagedNext(HANDLE snapshot, PROCESSENTRY32 *entry)
{
    EXPECT_EQ(SnapshotHandle, OpenStaged.at(snapshot).kind);
    // Moves on before reading, since StagedFirst has already given the entry at the cursor.
    OpenStaged[snapshot].cursor++;
    return FillEntry(snapshot, entry);
}

ProcessCalls StagedTable()
{
    // Copied from the real table, so the entries not replaced below still reach the system.
    ProcessCalls calls = PlatformProcesses;
    calls.openProcess = StagedOpen;
    calls.terminateProcess = StagedTerminate;
    calls.getProcessTimes = StagedTimes;
    calls.closeHandle = StagedClose;
    calls.createSnapshot = StagedSnapshot;
    calls.firstProcess = StagedFirst;
    calls.nextProcess = StagedNext;
    calls.isProcessInJob = StagedInJob;
    return calls;
}

// Puts the staged calls in place around each test, so that no real process is opened or ended by
// the walk. TearDown restores the table and checks once more that nothing was left open.
class StagedWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        Staged = Stage();
        OpenStaged.clear();
        StagedTerminated.clear();
        NextStagedHandle = 0x10000;
        Processes = StagedTable();
    }

    void TearDown() override
    {
        Processes = PlatformProcesses;
        EXPECT_TRUE(OpenStaged.empty()) << "a handle or snapshot was left open";
    }
};

// Names for the two flags of a row, so that a line of the table reads as a sentence.
const bool Known = true, Unknown = false;
const bool CanEnd = true, Refuses = false;

struct WalkCase {
    const char *what;
    std::vector<StagedProcess> processes;
    bool snapshotFails;
    // The id passed as the interpreter's; the list need not contain it.
    DWORD root;
    // The limit itself still belongs to the tree: with 100, a child created at 100 is ended and
    // one at 99 is spared.
    ULONGLONG notBefore;
    std::vector<DWORD> terminated;    // in the order of the terminate calls
    // Moves the limit back. With a start at 1000 and an allowance of 600 a child from 400 is
    // ended, while one from 399 is spared and its own child from 900 with it.
    ULONGLONG allowance = 0;          // how far the clock was set back meanwhile
    // In the row that uses it, members from 500 and 100 are ended although the limit is 1000.
    // Outside the job, the child from 900 is spared and the one from 1100 ended.
    bool withJob = false;             // the batch had a job object
};

// The terminated list fixes both the members and the order. With 20 and 30 below 10, and 21 with
// its child 22 below 20, the walk finishes 21 and 22 before it turns to 30. Below the root the
// parent's time is the limit: under a parent from 120 a child from 119 is spared and one from 120
// ended. Where a parent's time is unknown it sets no limit, so its child from 10 is ended even
// though the job started at 100.
const WalkCase WalkCases[] = {
    {"a cycle of recorded parents ends once every member is ended",
     {{10, 30, 100, Unknown, CanEnd}, {20, 10, 100, Unknown, CanEnd}, {30, 20, 100, Unknown, CanEnd}},
     false, 10, 100, {10, 20, 30}},
    {"a cycle below the root, with equal creation times, ends too",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 100, Known, CanEnd}, {30, 20, 100, Known, CanEnd},
      {40, 30, 100, Known, CanEnd}, {20, 40, 100, Known, CanEnd}},
     false, 10, 100, {10, 20, 30, 40}},
    {"the idle process names itself as its parent",
     {{0, 0, 0, Unknown, Refuses}, {4, 0, 50, Known, CanEnd}, {8, 4, 60, Known, CanEnd}},
     false, 0, 0, {4, 8}},
    {"an entry that names itself below the root is entered once",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 110, Known, CanEnd}, {20, 20, 110, Known, CanEnd}},
     false, 10, 100, {10, 20}},
    {"depth first in snapshot order",
     {{20, 10, 110, Known, CanEnd}, {30, 10, 111, Known, CanEnd}, {21, 20, 112, Known, CanEnd},
      {31, 30, 113, Known, CanEnd}, {22, 21, 114, Known, CanEnd}, {10, 1, 100, Known, CanEnd}},
     false, 10, 100, {10, 20, 21, 22, 30, 31}},
    {"a child older than the job is a stranger, and so are its children",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 99, Known, CanEnd}, {21, 20, 150, Known, CanEnd},
      {30, 10, 100, Known, CanEnd}, {40, 10, 150, Known, CanEnd}},
     false, 10, 100, {10, 30, 40}},
    {"below the root a child older than its parent is a stranger",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 120, Known, CanEnd}, {30, 20, 119, Known, CanEnd},
      {31, 20, 120, Known, CanEnd}, {32, 30, 200, Known, CanEnd}},
     false, 10, 100, {10, 20, 31}},
    {"without a child's time its recorded parent decides",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 50, Unknown, CanEnd}, {30, 20, 10, Known, CanEnd}},
     false, 10, 100, {10, 20, 30}},
    {"a child that refuses to be ended still has its children ended",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 110, Known, Refuses}, {30, 20, 120, Known, CanEnd}},
     false, 10, 100, {10, 30}},
    {"an ended root still has its children found",
     {{20, 10, 110, Known, CanEnd}, {30, 20, 120, Known, CanEnd}},
     false, 10, 100, {20, 30}},
    {"an ended root's children older than the job are still strangers",
     {{20, 10, 90, Known, CanEnd}, {30, 10, 110, Known, CanEnd}},
     false, 10, 100, {30}},
    {"without a snapshot only the root is ended",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 110, Known, CanEnd}},
     true, 10, 100, {10}},
    {"an id that no process has and no entry names ends nothing",
     {{10, 1, 100, Known, CanEnd}, {20, 10, 110, Known, CanEnd}},
     false, 99, 100, {}},
    // The clock set back by 600 ticks after the job started 1000: processes
    // started since carry times that look older than their parents.
    {"after the clock was set back, the tree started since is still the tree",
     {{10, 1, 1000, Known, CanEnd}, {20, 10, 500, Known, CanEnd}, {30, 20, 420, Known, CanEnd},
      {40, 10, 1010, Known, CanEnd}, {41, 40, 450, Known, CanEnd}},
     false, 10, 1000, {10, 20, 30, 40, 41}, 600},
    {"after the clock was set back, a stranger older than that still is one",
     {{10, 1, 1000, Known, CanEnd}, {20, 10, 399, Known, CanEnd}, {21, 20, 900, Known, CanEnd},
      {30, 10, 400, Known, CanEnd}},
     false, 10, 1000, {10, 30}, 600},
    {"after the clock was set back, a descendant whose parent has ended is found by its parent's id",
     {{10, 1, 1000, Known, CanEnd}, {20, 10, 500, Unknown, CanEnd}, {30, 20, 100, Known, CanEnd}},
     false, 10, 1000, {10, 20, 30}, 600},
    // With a job object its members belong to the tree whatever their times;
    // a process outside it (one that broke away, or a stranger) is judged by
    // its time.
    {"a member of the batch's job object is in the tree whatever its time",
     {{10, 1, 1000, Known, CanEnd}, {20, 10, 500, Known, CanEnd, true}, {30, 20, 100, Known, CanEnd, true},
      {40, 10, 900, Known, CanEnd, false}, {50, 10, 1100, Known, CanEnd, false}},
     false, 10, 1000, {10, 20, 30, 50}, 0, true},
};

TEST_F(StagedWalk, Cases)
{
    for (const WalkCase &c : WalkCases) {
        SCOPED_TRACE(c.what);
        Staged.processes = c.processes;
        Staged.snapshotFails = c.snapshotFails;
        // Cleared for each row, as the fixture does so only once for the whole table.
        StagedTerminated.clear();

        KillProcessTree(c.root, FromTicks(c.notBefore), c.allowance, c.withJob ? StagedJob : NULL);

        EXPECT_EQ(c.terminated, StagedTerminated);
        EXPECT_TRUE(OpenStaged.empty()) << "a handle or snapshot was left open";
        // A handle left open by one row is reported there and not again by the rows after it.
        OpenStaged.clear();
    }
}

// ---- How far the clock was set back, from the wall clock and the tick count ----

FILETIME StagedWall;
// In milliseconds, like GetTickCount, and 32 bits wide, so it wraps.
DWORD StagedTick;
void WINAPI StagedSystemTime(FILETIME *time)
{
    *time = StagedWall;
}
DWORD WINAPI StagedTickCount()
{
    return StagedTick;
}

TEST(ClockSetBack, IsHowFarTheWallClockFellBehindTheTickCount)
{
    // One second in the 100-ns units of a FILETIME.
    const ULONGLONG Second = 10000000;
    const ULONGLONG Start = 13400000000ULL * Second;   // some day in 2025
    struct Case {
        const char *what;
        DWORD startTick, nowTick;
        // May be negative: the wall clock then shows an earlier time than at the start.
        long long wallMoved;       // seconds
        ULONGLONG setBack;         // 100-ns units
    } cases[] = {
        {"no step", 1000, 11000, 10, 0},
        {"set back a minute", 1000, 11000, 10 - 60, 60 * Second},
        {"set back further than the time that passed", 1000, 6000, -3600, 3605 * Second},
        {"set forward an hour", 1000, 11000, 3610, 0},
        {"across the tick count's wrap", 0xFFFFF000u, 0x00000F40u, 8 - 60, 60 * Second},
    };
    // The step is the time passed by the tick count less the time passed by the wall clock, and 0
    // if that is negative. Ticks 1000 to 6000 are 5 s; with the wall at -3600 s that makes 3605 s.
    // From 0xFFFFF000 to 0x00000F40 the unsigned difference is 0x1F40, or 8000 ms; with the wall
    // at -52 s that makes 60 s.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Processes = PlatformProcesses;
        Processes.getSystemTime = StagedSystemTime;
        Processes.getTickCount = StagedTickCount;
        StagedWall = FromTicks(Start);
        StagedTick = c.startTick;
        // Reads both clocks at their starting values, so these have to be set before this call and
        // moved on only after it.
        StartStamp stamp = StampStart();
        // Multiplied as a signed number; added to the unsigned start, a negative product wraps
        // round to the earlier time that is meant.
        StagedWall = FromTicks(Start + c.wallMoved * (long long)Second);
        StagedTick = c.nowTick;
        uint64_t setBack = ClockSetBack(stamp);
        Processes = PlatformProcesses;
        EXPECT_EQ(Start, Ticks(stamp.wall));
        EXPECT_EQ(c.setBack, setBack);
    }
}

TEST_F(StagedWalk, AChainLongerThanTheVisitedSetStopsAtItsBound)
{
    // Each process the parent of the next: deeper than the set can hold.
    const DWORD length = KillTreeCapacity + 40;
    std::vector<DWORD> expected;
    for (DWORD i = 1; i <= length; i++) {
        // Ids are 4, 8, 12 and so on, each naming the one before. The times rise with them, so the
        // time check never cuts the chain and only the capacity can.
        Staged.processes.push_back({4 * i, 4 * (i - 1), 100 + i, Known, CanEnd});
        // The root takes a place in the set too, so exactly the first KillTreeCapacity processes
        // are ended and the last 40 are not reached.
        if (i <= (DWORD)KillTreeCapacity)
            expected.push_back(4 * i);
    }

    // Allowance and job are left to their defaults here.
    KillProcessTree(4, FromTicks(100));

    EXPECT_EQ(expected, StagedTerminated);
}

}  // namespace
