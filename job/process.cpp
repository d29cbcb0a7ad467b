// Starting the encoder batch and ending its process tree.
#include "job/job.h"

#include <string.h>

// cb holds the record's own size: 68 bytes for the .auo, 104 for the .auo2.
static_assert(sizeof(STARTUPINFOA) == (sizeof(void *) == 4 ? 68 : 104), "start-up record size on this target");

const ProcessCalls PlatformProcesses = {
    OpenProcess,
    TerminateProcess,
    GetProcessTimes,
    CloseHandle,
    CreateToolhelp32Snapshot,
    Process32First,
    Process32Next,
    CreateProcessA,
    CreateJobObjectA,
    AssignProcessToJobObject,
    ResumeThread,
    TerminateJobObject,
    GetSystemTimeAsFileTime,
    GetTickCount,
    IsProcessInJob,
};

ProcessCalls Processes = PlatformProcesses;

enum { KilledExitCode = 0xFFFFFFFF };

// Starts the batch suspended inside job, so that not even its first child
// can start outside it, then lets it run. Answers false, with nothing left
// over, where it cannot be started or resumed; *inJob tells whether it joined.
static bool StartInJob(char *commandLine, HANDLE job, PROCESS_INFORMATION *created, bool *inJob)
{
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    *inJob = false;
    DWORD flags = job ? CREATE_SUSPENDED : 0;
    if (!Processes.createProcess(NULL, commandLine, NULL, NULL, FALSE, flags, NULL, NULL, &startup, created))
        return false;
    if (!job)
        return true;
    // A system that refuses a second job (the host already in one, before
    // Windows 8) runs the batch outside any.
    *inJob = Processes.assignProcessToJobObject(job, created->hProcess) != FALSE;
    if (Processes.resumeThread(created->hThread) == (DWORD)-1) {
        // A batch that cannot run would hold the export until the user aborts.
        DWORD error = GetLastError();
        Processes.terminateProcess(created->hProcess, KilledExitCode);
        Processes.closeHandle(created->hThread);
        Processes.closeHandle(created->hProcess);
        SetLastError(error);
        return false;
    }
    return true;
}

// A tool that starts a program of its own with CREATE_BREAKAWAY_FROM_JOB has
// asked for it to live on: the job lets it, and the tree walk still finds it.
static void AllowBreakaway(HANDLE job)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

StartResult StartEncoder(char *commandLine, HANDLE *process, DWORD *processId, HANDLE *job)
{
    *process = NULL;
    *processId = 0;
    *job = Processes.createJobObject(NULL, NULL);
    if (*job)
        AllowBreakaway(*job);
    PROCESS_INFORMATION created;
    bool inJob = false;
    if (!StartInJob(commandLine, *job, &created, &inJob)) {
        DWORD error = GetLastError();
        if (*job)
            Processes.closeHandle(*job);
        *job = NULL;
        SetLastError(error);
        return EncoderNotStarted;
    }
    if (*job && !inJob) {
        Processes.closeHandle(*job);
        *job = NULL;
    }
    Processes.closeHandle(created.hThread);
    *process = created.hProcess;
    *processId = created.dwProcessId;
    return EncoderStarted;
}

void EndEncoderJob(HANDLE job)
{
    if (job)
        Processes.terminateJobObject(job, KilledExitCode);
}

int CountJobMembers(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    memset(&accounting, 0, sizeof accounting);
    if (!job || !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                           NULL))
        return 0;
    return (int)accounting.ActiveProcesses;
}

StartStamp StampStart()
{
    StartStamp stamp;
    Processes.getSystemTime(&stamp.wall);
    stamp.tick = Processes.getTickCount();
    return stamp;
}

static int64_t Ticks100ns(const FILETIME &t)
{
    return (int64_t)((uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime);
}

uint64_t ClockSetBack(const StartStamp &stamp)
{
    FILETIME wall;
    Processes.getSystemTime(&wall);
    // Unsigned difference: right across the tick count's wrap after 49.7 days.
    DWORD elapsedMs = Processes.getTickCount() - stamp.tick;
    int64_t wallElapsed = Ticks100ns(wall) - Ticks100ns(stamp.wall);
    int64_t behind = (int64_t)elapsedMs * 10000 - wallElapsed;
    return behind > 0 ? (uint64_t)behind : 0;
}

bool KillProcess(DWORD processId)
{
    HANDLE process = Processes.openProcess(PROCESS_TERMINATE, FALSE, processId);
    if (!process)
        return false;
    bool ended = Processes.terminateProcess(process, KilledExitCode) != FALSE;
    Processes.closeHandle(process);
    return ended;
}

// The ids the walk has entered. Bounded, so neither a cycle of recorded
// parents nor an entry that names itself as its parent (the idle process,
// id 0) can make it recurse without end.
struct VisitedIds {
    int count;
    DWORD ids[KillTreeCapacity];
};

static bool WasVisited(const VisitedIds &visited, DWORD processId)
{
    for (int i = 0; i < visited.count; i++) {
        if (visited.ids[i] == processId)
            return true;
    }
    return false;
}

// Answers false when the set is full: the process is then not entered.
static bool Remember(VisitedIds *visited, DWORD processId)
{
    if (visited->count >= KillTreeCapacity)
        return false;
    visited->ids[visited->count++] = processId;
    return true;
}

// Opens the process for reading its creation time. The handle also keeps the
// id from being reused while the levels below it are walked. Vista's limited
// right first, the full one where the system does not know it.
static HANDLE OpenForQuery(DWORD processId)
{
    HANDLE process = Processes.openProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process)
        process = Processes.openProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
    return process;
}

static bool ReadCreationTime(HANDLE process, FILETIME *created)
{
    FILETIME exited, kernel, user;
    return Processes.getProcessTimes(process, created, &exited, &kernel, &user) != FALSE;
}

// Earlier than bound by more than allowance: created before the process
// whose id it names as its parent, so a stranger that names a reused id.
static bool CreatedBefore(const FILETIME &created, const FILETIME &bound, uint64_t allowance)
{
    return (uint64_t)Ticks100ns(created) + allowance < (uint64_t)Ticks100ns(bound);
}

// A member of the batch's job object started in the tree, whatever its
// creation time says.
static bool InBatchJob(HANDLE query, HANDLE job)
{
    BOOL member = FALSE;
    return job && query && Processes.isProcessInJob(query, job, &member) && member;
}

// Terminates processId, then walks a snapshot taken after that for the
// entries that name it as their parent. An entry counts as a child if it is
// in the batch's job object, or else if it was created no earlier than
// childBound (less allowance); where that bound or the child's own time
// cannot be had, the recorded parent id alone decides, as it must for a
// parent that has already ended.
static int KillLevel(DWORD processId, const FILETIME &childBound, bool boundKnown, uint64_t allowance,
                     HANDLE job, VisitedIds *visited)
{
    int ended = KillProcess(processId) ? 1 : 0;

    HANDLE snapshot = Processes.createSnapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ended;
    PROCESSENTRY32 entry;
    memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    for (BOOL more = Processes.firstProcess(snapshot, &entry); more;
         more = Processes.nextProcess(snapshot, &entry)) {
        DWORD child = entry.th32ProcessID;
        if (entry.th32ParentProcessID != processId || WasVisited(*visited, child))
            continue;

        HANDLE query = OpenForQuery(child);
        FILETIME created = {0, 0};
        bool createdKnown = query && ReadCreationTime(query, &created);
        bool stranger = !InBatchJob(query, job) && createdKnown && boundKnown &&
                        CreatedBefore(created, childBound, allowance);
        if (!stranger && Remember(visited, child))
            ended += KillLevel(child, created, createdKnown, allowance, job, visited);
        if (query)
            Processes.closeHandle(query);
    }
    Processes.closeHandle(snapshot);
    return ended;
}

// The root is not tested against any time: its id is the one StartEncoder
// answered, and the caller still holds its handle, so the id cannot have
// been reused. Its children are bounded by notBefore rather than by the
// root's creation time, which is gone once the root has ended.
int KillProcessTree(DWORD processId, const FILETIME &notBefore, uint64_t allowance, HANDLE job)
{
    VisitedIds visited;
    visited.count = 0;
    Remember(&visited, processId);
    return KillLevel(processId, notBefore, true, allowance, job, &visited);
}
