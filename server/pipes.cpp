// Named pipes for the YUV4MPEG2 streams: each pipe's instances, made open to
// the user who runs the host and SYSTEM alone, under a name with a nonce no
// other program can guess; and the writes to the instance being served,
// which never wait past what the caller allows.
#include "server/server.h"

#include <stdio.h>
#include <string.h>

// ---- advapi32, taken at run time ----

// The descriptor and the random source live in advapi32, which the
// plug-in does not import (its imports are kept to the few system libraries
// every host has loaded); every process has it loaded already, so it is
// found by name, or else loaded from the system folder, and kept.
struct SecurityCalls {
    BOOL (WINAPI *openProcessToken)(HANDLE process, DWORD access, PHANDLE token);
    BOOL (WINAPI *getTokenInformation)(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID out, DWORD size,
                                       PDWORD needed);
    BOOL (WINAPI *initializeAcl)(PACL acl, DWORD size, DWORD revision);
    BOOL (WINAPI *addAccessAllowedAce)(PACL acl, DWORD revision, DWORD access, PSID sid);
    BOOL (WINAPI *initializeSecurityDescriptor)(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
    BOOL (WINAPI *setSecurityDescriptorDacl)(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl,
                                             BOOL defaulted);
    BOOLEAN (WINAPI *genRandom)(PVOID bytes, ULONG count);   // RtlGenRandom, exported as SystemFunction036
};

static SecurityCalls Advapi;
static int AdvapiState = -1;       // -1 not looked for, 0 not there, 1 loaded

static HMODULE FindAdvapi32()
{
    HMODULE module = GetModuleHandleA("advapi32.dll");
    if (module)
        return module;
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    static const char Name[] = "\\advapi32.dll";
    if (length == 0 || length + sizeof Name > MAX_PATH)
        return NULL;
    memcpy(path + length, Name, sizeof Name);
    return LoadLibraryA(path);
}

template <typename Function> static bool Take(HMODULE module, const char *name, Function *out)
{
    *out = (Function)(void *)GetProcAddress(module, name);
    return *out != NULL;
}

// False, with the system's error set, where any call cannot be had.
static bool LoadAdvapi()
{
    if (AdvapiState < 0) {
        HMODULE module = FindAdvapi32();
        SecurityCalls calls;
        bool all = module && Take(module, "OpenProcessToken", &calls.openProcessToken) &&
                   Take(module, "GetTokenInformation", &calls.getTokenInformation) &&
                   Take(module, "InitializeAcl", &calls.initializeAcl) &&
                   Take(module, "AddAccessAllowedAce", &calls.addAccessAllowedAce) &&
                   Take(module, "InitializeSecurityDescriptor", &calls.initializeSecurityDescriptor) &&
                   Take(module, "SetSecurityDescriptorDacl", &calls.setSecurityDescriptorDacl) &&
                   Take(module, "SystemFunction036", &calls.genRandom);
        if (all)
            Advapi = calls;
        AdvapiState = all ? 1 : 0;
    }
    if (AdvapiState == 0)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return AdvapiState == 1;
}

static bool DrawSystemRandom(void *bytes, ULONG count)
{
    if (!LoadAdvapi())
        return false;
    if (!Advapi.genRandom(bytes, count)) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

const PipeCalls PlatformPipes = {
    CreateNamedPipeA,
    ConnectNamedPipe,
    WriteFile,
    DrawSystemRandom,
};

PipeCalls Pipes = PlatformPipes;

// ---- The name ----

bool DrawPipeNonce(uint32_t hostProcessId, char *stem, int stemSize)
{
    uint8_t bytes[PipeNonceDigits / 2];
    if (!Pipes.drawRandom(bytes, sizeof bytes)) {
        if (stemSize > 0)
            stem[0] = '\0';
        return false;
    }
    char digits[PipeNonceDigits + 1];
    static const char Hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; i++) {
        digits[2 * i] = Hex[bytes[i] >> 4];
        digits[2 * i + 1] = Hex[bytes[i] & 15];
    }
    digits[PipeNonceDigits] = '\0';
    int length = snprintf(stem, stemSize, "%lu_%s", (unsigned long)hostProcessId, digits);
    if (length < 0 || length >= stemSize) {
        if (stemSize > 0)
            stem[0] = '\0';
        return false;
    }
    return true;
}

bool ComposePipeName(const char *stem, const char *suffix, char *name)
{
    int length = snprintf(name, PipeNameCapacity, "\\\\.\\pipe\\tmp%s__tavrine%s.y4m", stem, suffix);
    if (length < 0 || length >= PipeNameCapacity) {
        name[0] = '\0';
        return false;
    }
    return true;
}

// ---- The descriptor ----

// S-1-5-18, the local system: a service such as an indexer or a virus
// scanner may need to look at what the user's programs open.
static const struct {
    BYTE revision, count;
    BYTE authority[6];
    DWORD subAuthority;
} LocalSystemSid = {1, 1, {0, 0, 0, 0, 0, 5}, 18};

// The user of this process's token, and SYSTEM, may do anything with the
// pipe; nobody else may open it.
static bool MakeDescriptor(PipeServer *pipe)
{
    if (!LoadAdvapi())
        return false;
    HANDLE token = NULL;
    if (!Advapi.openProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    // A TOKEN_USER and the SID behind it; aligned for the record's pointer.
    union {
        TOKEN_USER user;
        uint8_t bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } owner;
    DWORD needed = 0;
    bool known = Advapi.getTokenInformation(token, TokenUser, &owner, sizeof owner, &needed) != FALSE;
    DWORD error = GetLastError();
    CloseHandle(token);
    if (!known) {
        SetLastError(error);
        return false;
    }
    PACL acl = (PACL)pipe->acl;
    return Advapi.initializeAcl(acl, sizeof pipe->acl, ACL_REVISION) &&
           Advapi.addAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, owner.user.User.Sid) &&
           Advapi.addAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, (PSID)&LocalSystemSid) &&
           Advapi.initializeSecurityDescriptor(&pipe->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           Advapi.setSecurityDescriptorDacl(&pipe->descriptor, TRUE, acl, FALSE);
}

// ---- Instances ----

static HANDLE CreateInstance(PipeServer *pipe, bool first)
{
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &pipe->descriptor, FALSE};
    DWORD openMode = PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return Pipes.createNamedPipe(pipe->name, openMode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, PipeOutBufferBytes, 0, 0, &attributes);
}

static void CloseInstance(HANDLE *instance)
{
    if (*instance != INVALID_HANDLE_VALUE)
        CloseHandle(*instance);
    *instance = INVALID_HANDLE_VALUE;
}

// An operation's record, cleared for the next one on the same event.
static void Rearm(OVERLAPPED *operation)
{
    ResetEvent(operation->hEvent);
    operation->Internal = 0;
    operation->InternalHigh = 0;
    operation->Offset = 0;
    operation->OffsetHigh = 0;
}

// Has instance wait for a tool; a tool may have opened it already. False,
// with the instance closed and pipe->error set, where it cannot wait.
static bool StartWaiting(PipeServer *pipe, HANDLE instance)
{
    Rearm(&pipe->connecting);
    pipe->waiting = instance;
    pipe->waitingOpened = false;
    if (Pipes.connectNamedPipe(instance, &pipe->connecting))
        pipe->waitingOpened = true;
    else if (GetLastError() == ERROR_PIPE_CONNECTED)
        pipe->waitingOpened = true;
    else if (GetLastError() != ERROR_IO_PENDING) {
        pipe->error = GetLastError();
        CloseInstance(&pipe->waiting);
        return false;
    }
    return true;
}

// A cancelled operation is done only once the system says so; until then
// its record may still be written.
static void CancelAndWait(HANDLE instance, OVERLAPPED *operation)
{
    CancelIo(instance);
    DWORD ignored = 0;
    GetOverlappedResult(instance, operation, &ignored, TRUE);
}

OpenPipeResult OpenPipeServer(const char *name, PipeServer *pipe, DWORD *error)
{
    *error = 0;
    memset(pipe, 0, sizeof *pipe);
    pipe->waiting = INVALID_HANDLE_VALUE;
    pipe->served = INVALID_HANDLE_VALUE;
    for (int i = 0; i < PipeOpenedCapacity; i++)
        pipe->opened[i] = INVALID_HANDLE_VALUE;
    size_t length = strlen(name);
    if (length >= sizeof pipe->name) {
        *error = ERROR_INVALID_NAME;
        return PipeNotCreated;
    }
    memcpy(pipe->name, name, length + 1);
    if (!MakeDescriptor(pipe)) {
        *error = GetLastError();
        return PipeNotSecured;
    }
    pipe->connecting.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    pipe->writing.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!pipe->connecting.hEvent || !pipe->writing.hEvent) {
        *error = GetLastError();
        ClosePipeServer(pipe);
        return PipeNotCreated;
    }
    HANDLE first = CreateInstance(pipe, true);
    if (first == INVALID_HANDLE_VALUE) {
        // Windows refuses a first instance whose name exists with "access
        // denied"; a pipe that has all its instances, with "busy".
        *error = GetLastError();
        ClosePipeServer(pipe);
        return *error == ERROR_ACCESS_DENIED || *error == ERROR_PIPE_BUSY ? PipeNameTaken : PipeNotCreated;
    }
    if (!StartWaiting(pipe, first)) {
        *error = pipe->error;
        ClosePipeServer(pipe);
        return PipeNotCreated;
    }
    return PipeOpened;
}

void ClosePipeServer(PipeServer *pipe)
{
    if (pipe->waiting != INVALID_HANDLE_VALUE && !pipe->waitingOpened)
        CancelAndWait(pipe->waiting, &pipe->connecting);
    CloseInstance(&pipe->waiting);
    for (int i = 0; i < pipe->openedCount; i++)
        CloseInstance(&pipe->opened[i]);
    pipe->openedCount = 0;
    if (pipe->served != INVALID_HANDLE_VALUE && pipe->writePending)
        CancelAndWait(pipe->served, &pipe->writing);
    pipe->writePending = false;
    CloseInstance(&pipe->served);
    if (pipe->connecting.hEvent)
        CloseHandle(pipe->connecting.hEvent);
    pipe->connecting.hEvent = NULL;
    if (pipe->writing.hEvent)
        CloseHandle(pipe->writing.hEvent);
    pipe->writing.hEvent = NULL;
}

// A new instance waits where none does; tried again at every poll while it
// cannot be made.
static void KeepOneWaiting(PipeServer *pipe)
{
    if (pipe->waiting != INVALID_HANDLE_VALUE)
        return;
    HANDLE instance = CreateInstance(pipe, false);
    if (instance == INVALID_HANDLE_VALUE) {
        pipe->error = GetLastError();
        return;
    }
    StartWaiting(pipe, instance);
}

bool PollPipeServer(PipeServer *pipe)
{
    if (pipe->waiting != INVALID_HANDLE_VALUE && !pipe->waitingOpened &&
        WaitForSingleObject(pipe->connecting.hEvent, 0) == WAIT_OBJECT_0) {
        DWORD ignored = 0;
        if (GetOverlappedResult(pipe->waiting, &pipe->connecting, &ignored, FALSE)) {
            pipe->waitingOpened = true;
        } else {
            // The tool went before it was seen: a fresh instance takes its place.
            pipe->error = GetLastError();
            CloseInstance(&pipe->waiting);
        }
    }
    // Past the queue's room the instance stays opened and unqueued, and no
    // other waits: a further tool finds the pipe busy.
    if (pipe->waitingOpened && pipe->openedCount < PipeOpenedCapacity) {
        pipe->opened[pipe->openedCount++] = pipe->waiting;
        pipe->waiting = INVALID_HANDLE_VALUE;
        pipe->waitingOpened = false;
    }
    if (pipe->openedCount < PipeOpenedCapacity)
        KeepOneWaiting(pipe);
    return pipe->openedCount > 0;
}

HANDLE PipeWaitEvent(const PipeServer *pipe)
{
    return pipe->waiting != INVALID_HANDLE_VALUE && !pipe->waitingOpened ? pipe->connecting.hEvent : NULL;
}

bool TakeOpenedInstance(PipeServer *pipe)
{
    if (pipe->openedCount == 0 || pipe->served != INVALID_HANDLE_VALUE)
        return false;
    pipe->served = pipe->opened[0];
    for (int i = 1; i < pipe->openedCount; i++)
        pipe->opened[i - 1] = pipe->opened[i];
    pipe->opened[--pipe->openedCount] = INVALID_HANDLE_VALUE;
    // A queue that was full had no instance waiting.
    KeepOneWaiting(pipe);
    return true;
}

void EndServedInstance(PipeServer *pipe)
{
    if (pipe->served != INVALID_HANDLE_VALUE && pipe->writePending)
        CancelAndWait(pipe->served, &pipe->writing);
    pipe->writePending = false;
    // Closing the handle ends the stream after what the pipe holds: the tool
    // reads the rest, then the end. DisconnectNamedPipe would discard what
    // the tool has not read yet on Windows (Wine keeps it, so no test here
    // can tell), and FlushFileBuffers would wait for the tool without regard
    // for an abort; neither is used.
    CloseInstance(&pipe->served);
}

static bool ToolHasGone(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

PipeWriteResult WriteToServedInstance(PipeServer *pipe, const void *bytes, DWORD count,
                                      bool (*keepWaiting)(void *context), void *context)
{
    OVERLAPPED *writing = &pipe->writing;
    Rearm(writing);
    if (!Pipes.writeFile(pipe->served, bytes, count, NULL, writing) && GetLastError() != ERROR_IO_PENDING) {
        pipe->error = GetLastError();
        return ToolHasGone(pipe->error) ? PipeClosedByTool : PipeWriteFailed;
    }
    pipe->writePending = true;
    while (WaitForSingleObject(writing->hEvent, PipeWaitSliceMs) == WAIT_TIMEOUT) {
        if (!keepWaiting(context)) {
            CancelAndWait(pipe->served, writing);
            pipe->writePending = false;
            return PipeWriteGivenUp;
        }
    }
    DWORD written = 0;
    BOOL done = GetOverlappedResult(pipe->served, writing, &written, FALSE);
    pipe->writePending = false;
    if (!done) {
        pipe->error = GetLastError();
        return ToolHasGone(pipe->error) ? PipeClosedByTool : PipeWriteFailed;
    }
    if (written != count) {
        pipe->error = ERROR_WRITE_FAULT;
        return PipeWriteFailed;
    }
    return PipeWritten;
}
