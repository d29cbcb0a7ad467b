/*
 * Lets the frame server run inside a test program, with a scripted host on one side and real
 * loopback sockets on the other. The fake callbacks and the socket wrappers are plain functions,
 * so they share state through the globals Host and Seam, which tests set beforehand and read
 * afterwards. MakeHost and InstallSeam wipe that state, so a test's own settings must follow them.
 * The wrappers record a call, then fail it on request or pass it on to PlatformSockets. The client
 * helpers call Windows Sockets directly, so their traffic never shows up in Seam.
 */
#include "server_fixture.h"

#include "support/support.h"

#include <string.h>

#include <algorithm>

FakeHost Host;
SeamRecord Seam;

// ---- Fake host ----

// Stops a serving loop that would otherwise never end, so a broken loop fails
// its test instead of hanging the run.
enum { AbortSafetyLimit = 600 };

// Calls 1 to 600 are answered by onAbort, or by 0 when it is unset. From call 601 on, the answer
// is 1 without asking onAbort, and abortLimitHit lets a test tell this forced stop from one it
// asked for.
static int FakeAbortRequested()
{
    int call = ++Host.abortCalls;
    if (call > AbortSafetyLimit) {
        Host.abortLimitHit = true;
        return 1;
    }
    return Host.onAbort ? Host.onAbort(call) : 0;
}

static int FakeShowProgress(int frameNumber, int frameCount)
{
    Host.progress.push_back(std::make_pair(frameNumber, frameCount));
    return 1;
}

static int FakeNotifyFrameSent()
{
    ++Host.framesSent;
    return 1;
}

// Bytes depend on both position and frame, so shifted, truncated or swapped frames show up in a
// comparison. i * 7 alone would repeat every 256 bytes; i >> 9 breaks that: in frame 0, byte 0 is
// 1 and byte 512 is 2. Frame 1 starts at 38. A negative size gives an empty string.
std::string FramePattern(int frameNumber, int32_t bytes)
{
    std::string pixels(bytes > 0 ? bytes : 0, '\0');
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (char)(i * 7 + (i >> 9) + frameNumber * 37 + 1);
    return pixels;
}

static void *FakeGetFrame(int frameNumber, uint32_t fourcc)
{
    // Recorded before the nullFrames check, so a request that is answered with NULL still counts
    // as asked.
    Host.framesAsked.push_back(frameNumber);
    Host.fourccs.push_back(fourcc);
    if (Host.nullFrames)
        return NULL;
    // An empty frame still gets a real address, so only its size is odd.
    std::string pixels = FramePattern(frameNumber, fourcc == FourccYc48 ? Host.yc48Bytes : Host.frameBytes);
    // The one buffer is reused, so a pointer handed out earlier is no longer valid after the next
    // call.
    Host.frame.assign(pixels.begin(), pixels.end());
    Host.frame.push_back('\0');
    return Host.frame.data();
}

OutputInfo MakeHost(int32_t width, int32_t height, int32_t frameCount, int32_t flags,
                    int32_t rateNumerator, int32_t rateDenominator)
{
    Host = FakeHost();
    // Widened to 64 bits before multiplying, so huge test dimensions can't overflow. 1920 x 1080
    // gives 4147200 bytes, and 12441600 for YC48. Above 64 MiB, or at zero or below, the size
    // becomes 0, which also keeps the tripled value within int32_t.
    int64_t bytes = 2 * (int64_t)width * height;
    Host.frameBytes = bytes > 0 && bytes <= 64 * 1024 * 1024 ? (int32_t)bytes : 0;
    Host.yc48Bytes = Host.frameBytes * 3;

    OutputInfo info;
    memset(&info, 0, sizeof info);
    info.flags = flags;
    info.width = width;
    info.height = height;
    info.rateNumerator = rateNumerator;
    info.rateDenominator = rateDenominator;
    info.frameCount = frameCount;
    info.outputPath = "C:\\out\\clip.mp4";
    info.abortRequested = FakeAbortRequested;
    info.showProgress = FakeShowProgress;
    info.notifyFrameSent = FakeNotifyFrameSent;
    info.getFrame = FakeGetFrame;
    return info;
}

// ---- Socket table stand-in ----

static bool Enter(const char *call, SOCKET s, bool logged)
{
    // Counted before fail is asked, so a call that is made to fail still appears in counts and, if
    // logged, in log.
    ++Seam.counts[call];
    if (logged)
        Seam.log.push_back(call);
    return Seam.fail && Seam.fail(call, s);
}

static int PASCAL SeamStartup(WORD version, LPWSADATA data)
{
    Seam.startupVersion = version;
    // WSAStartup reports its error as the return value, so unlike the other wrappers this one sets
    // no last error.
    if (Enter("startup", INVALID_SOCKET, true))
        return WSASYSNOTREADY;
    return PlatformSockets.startup(version, data);
}

static int PASCAL SeamCleanup()
{
    // The answer of fail is not used here, so the platform's clean-up runs either way.
    Enter("cleanup", INVALID_SOCKET, true);
    return PlatformSockets.cleanup();
}

static SOCKET PASCAL SeamSocket(int family, int type, int protocol)
{
    if (Enter("socket", INVALID_SOCKET, true)) {
        WSASetLastError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    SOCKET s = PlatformSockets.socket(family, type, protocol);
    Seam.created.push_back(s);
    return s;
}

static int PASCAL SeamBind(SOCKET s, const struct sockaddr *address, int length)
{
    if (Enter("bind", s, true)) {
        WSASetLastError(WSAEADDRINUSE);
        return SOCKET_ERROR;
    }
    return PlatformSockets.bind(s, address, length);
}

static int PASCAL SeamGetsockname(SOCKET s, struct sockaddr *address, int *length)
{
    if (Enter("getsockname", s, true)) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    int result = PlatformSockets.getsockname(s, address, length);
    // The port is cleared only after a successful call, and the cast assumes an IPv4 address.
    if (result == 0 && Seam.zeroPort)
        ((sockaddr_in *)address)->sin_port = 0;
    return result;
}

static int PASCAL SeamListen(SOCKET s, int backlog)
{
    if (Enter("listen", s, true)) {
        WSASetLastError(WSAENETDOWN);
        return SOCKET_ERROR;
    }
    int result = PlatformSockets.listen(s, backlog);
    // Runs before listen returns to the server, so a test can act on the listening socket before
    // the server's next step.
    if (result == 0 && Seam.afterListen)
        Seam.afterListen(s);
    return result;
}

static int PASCAL SeamSelect(int nfds, fd_set *read, fd_set *write, fd_set *except,
                             struct timeval *timeout)
{
    // Taken before the call, since select rewrites its sets. Only the first socket of the read set
    // is shown to fail.
    SOCKET s = read && read->fd_count > 0 ? read->fd_array[0] : INVALID_SOCKET;
    // A failing select leaves its sets as they were: the worst a caller can
    // be handed, since their contents are undefined then.
    if (Enter("select", s, false)) {
        WSASetLastError(WSAENETDOWN);
        return SOCKET_ERROR;
    }
    return PlatformSockets.select(nfds, read, write, except, timeout);
}

static SOCKET PASCAL SeamAccept(SOCKET s, struct sockaddr *address, int *length)
{
    if (Enter("accept", s, true)) {
        WSASetLastError(WSAENETDOWN);
        return INVALID_SOCKET;
    }
    SOCKET accepted = PlatformSockets.accept(s, address, length);
    Seam.accepted = accepted;
    return accepted;
}

static int PASCAL SeamSetsockopt(SOCKET s, int level, int name, const char *value, int length)
{
    Enter("setsockopt", s, false);
    // Only the socket accepted last is watched; options set on listeners go through unrecorded.
    if (s == Seam.accepted) {
        Seam.options.push_back(std::make_pair(level, name));
        // Starts at zero so that an option value shorter than an int leaves no stray bytes in the
        // recorded number.
        int v = 0;
        memcpy(&v, value, std::min(length, (int)sizeof v));
        Seam.optionValues.push_back(v);
    }
    return PlatformSockets.setsockopt(s, level, name, value, length);
}

static int PASCAL SeamRecv(SOCKET s, char *buffer, int length, int flags)
{
    if (Enter("recv", s, false)) {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    // With a cap of 3, a 5-byte read gets at most 3 bytes, which forces the server to assemble its
    // input from pieces.
    if (Seam.recvCap > 0 && length > Seam.recvCap)
        length = Seam.recvCap;
    return PlatformSockets.recv(s, buffer, length, flags);
}

static int PASCAL SeamSend(SOCKET s, const char *buffer, int length, int flags)
{
    // Pushed first, so the size of sendAsked is this send's number, counting from 1, when
    // sendTakes is looked up below. Sends failed through fail use up a number too.
    Seam.sendAsked.push_back(length);
    if (Enter("send", s, false)) {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    std::map<int, int>::const_iterator planned = Seam.sendTakes.find((int)Seam.sendAsked.size());
    if (planned != Seam.sendTakes.end()) {
        if (planned->second < 0) {
            WSASetLastError(WSAECONNRESET);
            return SOCKET_ERROR;
        }
        if (planned->second == 0)
            return 0;
        length = std::min(length, planned->second);
    }
    // Applies on top of the plan, so the smaller limit wins: a planned 10 with a cap of 4 sends at
    // most 4 bytes.
    if (Seam.sendCap > 0 && length > Seam.sendCap)
        length = Seam.sendCap;
    return PlatformSockets.send(s, buffer, length, flags);
}

static int PASCAL SeamClosesocket(SOCKET s)
{
    Enter("closesocket", s, true);
    Seam.closed.push_back(s);
    return PlatformSockets.closesocket(s);
}

void InstallSeam()
{
    Seam = SeamRecord();
    // The fresh record holds 0 here, which is not the invalid value, so "nothing accepted yet" has
    // to be set explicitly.
    Seam.accepted = INVALID_SOCKET;
    Sockets.startup = SeamStartup;
    Sockets.cleanup = SeamCleanup;
    Sockets.socket = SeamSocket;
    Sockets.bind = SeamBind;
    Sockets.getsockname = SeamGetsockname;
    Sockets.listen = SeamListen;
    Sockets.select = SeamSelect;
    Sockets.accept = SeamAccept;
    Sockets.setsockopt = SeamSetsockopt;
    Sockets.recv = SeamRecv;
    Sockets.send = SeamSend;
    Sockets.closesocket = SeamClosesocket;
}

void RemoveSeam()
{
    Sockets = PlatformSockets;
    // The callbacks may refer to locals of the test that set them, so they are dropped; counts and
    // logs stay readable until the next InstallSeam.
    Seam.fail = nullptr;
    Seam.afterListen = nullptr;
}

int SeamCount(const char *call)
{
    // Looked up with find, so asking about a call that never happened adds no entry to counts.
    std::map<std::string, int>::const_iterator found = Seam.counts.find(call);
    return found == Seam.counts.end() ? 0 : found->second;
}

// ---- Client side ----

void StartTestSockets()
{
    static bool started;
    if (!started) {
        WSADATA data;
        // Set only on success, so a failed start is tried again by the next caller.
        started = WSAStartup(MAKEWORD(2, 0), &data) == 0;
    }
}

// Least significant byte first: 258 becomes 02 01 00 00. The unsigned cast keeps the shifts well
// defined for negative lengths, and -1 becomes four FF bytes.
std::string Le32(int32_t value)
{
    uint32_t v = (uint32_t)value;
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = (char)(v >> (8 * i));
    return bytes;
}

// The length is sent as given, whatever the payload's size, so tests can build requests whose
// length field is wrong.
std::string Request(int32_t length, uint8_t code, const std::string &payload)
{
    return Le32(length) + std::string(1, (char)code) + payload;
}

// The length counts the code byte as well: a 4-byte payload is announced as 5 and takes 9 bytes on
// the wire.
std::string Message(uint8_t code, const std::string &payload)
{
    return Request((int32_t)payload.size() + 1, code, payload);
}

static void GiveUpReceivingAfterAWhile(SOCKET s)
{
    DWORD ms = 20000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof ms);
}

SOCKET ConnectLoopback(uint16_t port)
{
    StartTestSockets();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(s, (const sockaddr *)&address, sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Without this, small writes could be held back to be merged, which would blur tests that send
    // a request in pieces.
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
    GiveUpReceivingAfterAWhile(s);
    return s;
}

bool MakeConnectedPair(SOCKET *server, SOCKET *client)
{
    StartTestSockets();
    *server = *client = INVALID_SOCKET;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one at bind; getsockname then overwrites
    // address with the real port for the client to use.
    int length = sizeof address;
    if (listener == INVALID_SOCKET || bind(listener, (const sockaddr *)&address, sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (sockaddr *)&address, &length) != 0) {
        closesocket(listener);
        return false;
    }
    *client = ConnectLoopback(ntohs(address.sin_port));
    // The connection completes in the listener's backlog, so one thread can connect first and
    // accept afterwards. Accepting after a failed connect would block, hence the check.
    if (*client != INVALID_SOCKET)
        *server = accept(listener, NULL, NULL);
    closesocket(listener);
    if (*server == INVALID_SOCKET) {
        closesocket(*client);
        *client = INVALID_SOCKET;
        return false;
    }
    GiveUpReceivingAfterAWhile(*server);
    return true;
}

// Repeats until everything is taken, as send may accept only part. On false, some of the bytes may
// already have gone out.
bool SendBytes(SOCKET s, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        int n = send(s, bytes.data() + sent, (int)(bytes.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

std::string ReceiveBytes(SOCKET s, size_t count)
{
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < count) {
        // Never asks for more than is still missing, so bytes after count stay in the socket for
        // the next read.
        int n = recv(s, buffer, (int)std::min(count - bytes.size(), sizeof buffer), 0);
        // Close, error and time-out all end the loop alike; callers notice by the size of the
        // result.
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

std::string ReceiveUntilClosed(SOCKET s)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

bool IsReadableNow(SOCKET s)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // A zero time-out makes select a poll that returns at once. A connection closed by the peer
    // also counts as readable, as does a listener with a client waiting.
    timeval none = {0, 0};
    return select(0, &readable, NULL, NULL, &none) > 0 && FD_ISSET(s, &readable);
}

// ---- Processes ----

// The child gets no console: under Wine a child with a console of its own
// (CREATE_NO_WINDOW) starts a conhost.exe for it, and one whose child is
// ended while it is still setting the console up never ends. That conhost
// holds this program's output open, so ctest waits on it until its time-out
// although every case has passed. Nor does the child inherit anything but
// its NUL handles.
static HANDLE StartChild(const char *commandLine)
{
    HANDLE nul = OpenNulForChild();
    if (!nul)
        return NULL;
    char line[256];
    snprintf(line, sizeof line, "%s", commandLine);
    PROCESS_INFORMATION process = {};
    BOOL started = StartWithOnlyStdHandles(line, nul, nul, nul, DETACHED_PROCESS, NULL, &process);
    CloseHandle(nul);
    if (!started)
        return NULL;
    // Only the process handle is passed on; the caller owns it and gives it up through EndChild.
    CloseHandle(process.hThread);
    return process.hProcess;
}

HANDLE StartEndedChild()
{
    // Waiting here guarantees that a returned handle is already signalled. A child still running
    // after 60 seconds is ended and reported as NULL, like one that never started.
    HANDLE process = StartChild("cmd.exe /c exit 3");
    if (process && WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
        EndChild(process);
        return NULL;
    }
    return process;
}

HANDLE StartRunningChild()
{
    // ping waits a second between echoes and starts nothing of its own, so
    // ending it by its handle leaves nothing behind.
    return StartChild("ping.exe -n 90 127.0.0.1");
}

void EndChild(HANDLE process)
{
    if (!process)
        return;
    // A zero wait only asks whether the child has already ended. TerminateProcess returns before
    // the process is gone, so the second wait lets it finish. The handle is closed in either case
    // and must not be used afterwards.
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 30000);
    }
    CloseHandle(process);
}
