// Starting the encoder batch and ending its process tree.
#include "job/job.h"

#include <string.h>

static_assert(sizeof(STARTUPINFOA) == 68, "start-up record is 68 bytes on this target");

const ProcessCalls PlatformProcesses = {
    OpenProcess,
    TerminateProcess,
    GetProcessTimes,
    CloseHandle,
    CreateToolhelp32Snapshot,
    Process32First,
    Process32Next,
    CreateProcessA,
};

ProcessCalls Processes = PlatformProcesses;

enum { KilledExitCode = 0xFFFFFFFF };

StartResult StartEncoder(char *commandLine, HANDLE *process, DWORD *processId)
{
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    if (!Processes.createProcess(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &created)) {
        *process = NULL;
        *processId = 0;
        return EncoderNotStarted;
    }
    CloseHandle(created.hThread);
    *process = created.hProcess;
    *processId = created.dwProcessId;
    return EncoderStarted;
}

void KillProcess(DWORD processId)
{
    HANDLE process = Processes.openProcess(PROCESS_TERMINATE, FALSE, processId);
    if (!process)
        return;
    Processes.terminateProcess(process, KilledExitCode);
    Processes.closeHandle(process);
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

// Terminates processId, then walks a snapshot taken after that for the
// entries that name it as their parent. An entry counts as a child only if
// it was created no earlier than childBound; where that bound or the child's
// own time cannot be had, the recorded parent id alone decides, as it must
// for a parent that has already ended.
static void KillLevel(DWORD processId, const FILETIME &childBound, bool boundKnown,
                      VisitedIds *visited)
{
    KillProcess(processId);

    HANDLE snapshot = Processes.createSnapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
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
        bool stranger = createdKnown && boundKnown && CompareFileTime(&created, &childBound) < 0;
        if (!stranger && Remember(visited, child))
            KillLevel(child, created, createdKnown, visited);
        if (query)
            Processes.closeHandle(query);
    }
    Processes.closeHandle(snapshot);
}

// The root is not tested against any time: its id is the one StartEncoder
// answered, and the caller still holds its handle, so the id cannot have
// been reused. Its children are bounded by notBefore rather than by the
// root's creation time, which is gone once the root has ended.
void KillProcessTree(DWORD processId, const FILETIME &notBefore)
{
    VisitedIds visited;
    visited.count = 0;
    Remember(&visited, processId);
    KillLevel(processId, notBefore, true, &visited);
}
