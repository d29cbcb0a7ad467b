// bench_peer: the far ends the benchmark compares the plug-in with.
//
//   bench_peer serve --line bare|bare-split|whole|raw --width W --height H --parent PID
//                    [--wait-us US] [--clip yuy2|yuv444p16]
//     Listens on a loopback port, prints "port=P" and serves one connection:
//     bare  - the frame delivery protocol and nothing else: select on the
//             client, read one request, send the reply head (header and
//             description, one send) and the pixels in 64 KiB pieces;
//     whole - the same with the pixel block in one send;
//     bare-split - the bare server with a call for every field: recv of the
//             length, of the code, of the payload; send of the header, of
//             the description, then the pixels;
//     raw   - no protocol: on the 5 bytes 'S' + count it streams count
//             frames (the same head and the same 64 KiB pieces) without
//             waiting, as often as asked.
//     The clip is the 8-bit YUY2 one (2 bytes a pixel) unless --clip
//     yuv444p16 makes it the 16-bit one (6 bytes a pixel, described as the
//     plug-in describes it). Pixels come from one prepared buffer. Each line is a single-threaded
//     process of its own, as the plug-in in its host is, so that no line
//     shares a process with another line's waiting. Ends when the connection
//     does, or when the process PID has ended before anyone connected. With
//     --wait-us the protocol servers' select waits at most that long at a
//     time.
//
//   bench_peer pipe-read --bytes B --frames N
//     Reads N frames of B bytes from standard input (an anonymous pipe) and
//     prints the time of each after the first, and the total, in µs.
//
//   bench_peer blast --name PIPE --bits 8|10|16 --width W --height H --frames N
//                    --parent PID --quit HANDLE
//     The bare named-pipe blast the plug-in's YUV4MPEG2 stream is compared
//     with: makes the pipe PIPE as the plug-in makes a stream's (outbound,
//     overlapped, byte mode, an out-buffer of PipeOutBufferBytes), prints
//     "ready" and writes every program that opens it, one at a time, the
//     same bytes the plug-in writes of the stand-in host's picture: the
//     header line in one write, then N times "FRAME\n" and the planes in one
//     write a frame, each write waited for; then it closes that instance.
//     The next instance waits from the moment one is opened. Ends when the
//     inherited event HANDLE is set or the process PID has ended.
#include "bench/bench_common.h"
#include "tools/pattern.h"
#include "tools/pattern_y4m.h"
#include "tools/pattern_yc48.h"

struct Options {
    const char *line;
    int parent;
    int width, height;
    int waitUs;                    // 0: select waits without a time-out
    int32_t bytes;
    int frames;
    BenchClip clip;
    const char *name;              // blast: the pipe's name
    int bits;                      // blast: the stream's
    HANDLE quit;                   // blast: set when it is to end
};

static bool ParseClip(const char *name, BenchClip *clip)
{
    if (!strcmp(name, "yuy2"))
        *clip = BenchClipYuy2;
    else if (!strcmp(name, "yuv444p16"))
        *clip = BenchClipYuv444p16;
    else {
        fprintf(stderr, "bench_peer: --clip yuy2 or yuv444p16\n");
        return false;
    }
    return true;
}

static bool ParseOptions(int argc, char **argv, int first, Options *o)
{
    memset(o, 0, sizeof *o);
    for (int i = first; i + 1 < argc; i += 2) {
        const char *name = argv[i];
        long value = strtol(argv[i + 1], NULL, 10);
        if (!strcmp(name, "--line")) o->line = argv[i + 1];
        else if (!strcmp(name, "--parent")) o->parent = (int)value;
        else if (!strcmp(name, "--width")) o->width = (int)value;
        else if (!strcmp(name, "--height")) o->height = (int)value;
        else if (!strcmp(name, "--bytes")) o->bytes = (int32_t)value;
        else if (!strcmp(name, "--frames")) o->frames = (int)value;
        else if (!strcmp(name, "--wait-us")) o->waitUs = (int)value;
        else if (!strcmp(name, "--name")) o->name = argv[i + 1];
        else if (!strcmp(name, "--bits")) o->bits = (int)value;
        else if (!strcmp(name, "--quit")) o->quit = (HANDLE)(uintptr_t)strtoul(argv[i + 1], NULL, 10);
        else if (!strcmp(name, "--clip")) {
            if (!ParseClip(argv[i + 1], &o->clip))
                return false;
        } else {
            fprintf(stderr, "bench_peer: unknown option %s\n", name);
            return false;
        }
    }
    return true;
}

static SOCKET Listen(uint16_t *port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(s, (const sockaddr *)&address, sizeof address) != 0 || listen(s, 5) != 0 ||
        getsockname(s, (sockaddr *)&address, &length) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *port = ntohs(address.sin_port);
    return s;
}

// Blocks until s is readable, in waits of waitUs if that is not 0 (as a
// server that looks up between waits does); false on a failed select.
static bool WaitReadable(SOCKET s, int waitUs)
{
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval timeout = {0, waitUs};
        int ready = select(0, &readable, NULL, NULL, waitUs ? &timeout : NULL);
        if (ready != 0)
            return ready == 1;
    }
}

// split: every field in a call of its own, the header's length and code
// apart, as the protocol's own description of a reply reads.
static bool SendFrame(SOCKET client, const char *pixels, const Options &o, int32_t frameNumber,
                      int32_t pieceSize, bool split)
{
    BenchReplyHead head = MakeReplyHead(frameNumber, o.width, o.height, o.clip);
    if (split) {
        if (send(client, (const char *)&head.header, 5, 0) != 5 ||
            send(client, (const char *)&head.description, 68, 0) != 68)
            return false;
    } else if (send(client, (const char *)&head, sizeof head, 0) != (int)sizeof head) {
        return false;
    }
    return SendPieces(client, pixels, PixelBytesOf(o.width, o.height, o.clip), pieceSize);
}

// Serves requests until the client closes or asks to close.
static void ServeProtocol(SOCKET client, const char *pixels, const Options &o, int32_t pieceSize,
                          bool split)
{
    for (;;) {
        if (!WaitReadable(client, o.waitUs))
            return;
        unsigned char header[5];
        if (split ? !ReceiveExactly(client, (char *)header, 4) || !ReceiveExactly(client, (char *)header + 4, 1)
                  : !ReceiveExactly(client, (char *)header, 5))
            return;
        int32_t length;
        memcpy(&length, header, 4);
        int32_t payloadSize = length > 1 ? length - 1 : 0;
        unsigned char payload[RequestBufferSize] = {};
        if (payloadSize > RequestBufferSize ||
            (payloadSize > 0 && !ReceiveExactly(client, (char *)payload, payloadSize)))
            return;
        switch (header[4]) {
        case CloseRequest:
            return;
        case AckRequest: {
            MessageHeader ack = {1, AckReply};
            if (send(client, (const char *)&ack, sizeof ack, 0) != (int)sizeof ack)
                return;
            break;
        }
        case VideoDescriptionRequest: {
#pragma pack(push, 1)
            struct {
                MessageHeader header;
                VideoDescription description;
            } reply;
#pragma pack(pop)
            memset(&reply, 0, sizeof reply);
            reply.header.length = 49;
            reply.header.code = VideoDescriptionReply;
            reply.description.width = o.width;
            reply.description.height = o.height;
            reply.description.rateNumerator = 30000;
            reply.description.rateDenominator = 1001;
            reply.description.pixelType = PixelTypeOf(o.clip);
            if (send(client, (const char *)&reply, sizeof reply, 0) != (int)sizeof reply)
                return;
            break;
        }
        case FrameRequest: {
            int32_t frameNumber;
            memcpy(&frameNumber, payload, 4);
            if (!SendFrame(client, pixels, o, frameNumber, pieceSize, split))
                return;
            break;
        }
        default:
            break;
        }
    }
}

// Streams on every 'S' + count until the client closes.
static void ServeRaw(SOCKET client, const char *pixels, const Options &o)
{
    for (;;) {
        char command[5];
        if (!ReceiveExactly(client, command, 5) || command[0] != 'S')
            return;
        int32_t count;
        memcpy(&count, command + 1, 4);
        for (int32_t n = 0; n < count; n++)
            if (!SendFrame(client, pixels, o, n, SendPieceSize, false))
                return;
    }
}

// Waits for the one client; INVALID_SOCKET once the parent has ended first.
static SOCKET AcceptClient(SOCKET listener, HANDLE parent)
{
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval timeout = {1, 0};
        int ready = select(0, &readable, NULL, NULL, &timeout);
        if (ready < 0)
            return INVALID_SOCKET;
        if (ready == 1)
            return accept(listener, NULL, NULL);
        if (parent && WaitForSingleObject(parent, 0) == WAIT_OBJECT_0)
            return INVALID_SOCKET;
    }
}

static int Serve(const Options &o)
{
    bool bare = o.line && !strcmp(o.line, "bare"), whole = o.line && !strcmp(o.line, "whole"),
         raw = o.line && !strcmp(o.line, "raw"), split = o.line && !strcmp(o.line, "bare-split");
    if (!bare && !whole && !raw && !split) {
        fprintf(stderr, "bench_peer: --line bare, bare-split, whole or raw\n");
        return 64;
    }
    if (o.width <= 0 || o.height <= 0 || o.width > 8192 || o.height > 8192) {
        fprintf(stderr, "bench_peer: bad frame size\n");
        return 64;
    }
    std::vector<uint8_t> pixels((size_t)PixelBytesOf(o.width, o.height, o.clip));
    if (o.clip == BenchClipYuv444p16) {
        // The bytes the plug-in serves of the stand-in host's picture.
        std::vector<int16_t> yc48((size_t)3 * o.width * o.height);
        FillPatternYc48(yc48.data(), o.width, o.height, 0, false);
        Yc48ToYuv444p16(yc48.data(), o.width, o.height, pixels.data());
    } else {
        FillPattern(pixels.data(), o.width, o.height, 0);
    }
    HANDLE parent = o.parent ? OpenProcess(SYNCHRONIZE, FALSE, (DWORD)o.parent) : NULL;

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    uint16_t port = 0;
    SOCKET listener = Listen(&port);
    if (listener == INVALID_SOCKET) {
        fprintf(stderr, "bench_peer: cannot listen\n");
        WSACleanup();
        return 2;
    }
    printf("port=%u\n", port);
    fflush(stdout);

    SOCKET client = AcceptClient(listener, parent);
    closesocket(listener);
    if (client != INVALID_SOCKET) {
        BOOL noDelay = TRUE;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char *)&noDelay, sizeof noDelay);
        const char *bytes = (const char *)pixels.data();
        if (raw)
            ServeRaw(client, bytes, o);
        else
            ServeProtocol(client, bytes, o, whole ? INT32_MAX : SendPieceSize, split);
        closesocket(client);
    }
    WSACleanup();
    if (parent)
        CloseHandle(parent);
    return 0;
}

static int ReadPipe(const Options &o)
{
    if (o.bytes <= 0 || o.frames < 2) {
        fprintf(stderr, "bench_peer: bad pipe-read options\n");
        return 2;
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> buffer((size_t)o.bytes);
    std::vector<double> done;
    done.reserve(o.frames);
    for (int n = 0; n < o.frames; n++) {
        int32_t got = 0;
        while (got < o.bytes) {
            DWORD read = 0;
            if (!ReadFile(in, buffer.data() + got, (DWORD)(o.bytes - got), &read, NULL) || read == 0)
                break;
            got += (int32_t)read;
        }
        if (got < o.bytes)
            break;
        done.push_back(NowUs());
    }
    if ((int)done.size() != o.frames) {
        printf("error=short read after %u frames\n", (unsigned)done.size());
        return 1;
    }
    // The first frame also carries the start-up; the clock starts behind it.
    for (size_t n = 1; n < done.size(); n++)
        printf("%.1f\n", done[n] - done[n - 1]);
    printf("total=%.1f\n", done.back() - done.front());
    fflush(stdout);
    return 0;
}

// ---- blast ----

static HANDLE CreateBlastInstance(const Options &o)
{
    return CreateNamedPipeA(o.name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, PipeOutBufferBytes, 0, 0, NULL);
}

// Has instance wait for a program to open it; *opened where one has already.
static bool StartConnecting(HANDLE instance, OVERLAPPED *connecting, bool *opened)
{
    ResetEvent(connecting->hEvent);
    connecting->Internal = connecting->InternalHigh = 0;
    connecting->Offset = connecting->OffsetHigh = 0;
    *opened = ConnectNamedPipe(instance, connecting) || GetLastError() == ERROR_PIPE_CONNECTED;
    return *opened || GetLastError() == ERROR_IO_PENDING;
}

// One overlapped write, waited for; false once the reader has gone.
static bool WriteWaited(HANDLE pipe, OVERLAPPED *writing, const char *bytes, DWORD count)
{
    ResetEvent(writing->hEvent);
    writing->Internal = writing->InternalHigh = 0;
    writing->Offset = writing->OffsetHigh = 0;
    if (!WriteFile(pipe, bytes, count, NULL, writing) && GetLastError() != ERROR_IO_PENDING)
        return false;
    DWORD written = 0;
    return GetOverlappedResult(pipe, writing, &written, TRUE) && written == count;
}

static int Blast(const Options &o)
{
    if (!o.name || !o.quit || (o.bits != 8 && o.bits != 10 && o.bits != 16) || o.width <= 0 || o.height <= 0 ||
        o.width > 8192 || o.height > 8192 || o.frames < 1) {
        fprintf(stderr, "bench_peer: blast needs --name, --bits 8|10|16, --width, --height, --frames, --quit\n");
        return 64;
    }
    // What the plug-in writes of the stand-in host's static frame (frame
    // 0), at the host's rate: a frame line and the planes, in one block.
    const std::string header = Y4mHeader(o.width, o.height, 30000, 1001, o.bits);
    const std::string frame = "FRAME\n" + PatternY4mFrame(o.width, o.height, 0, o.bits, false);
    HANDLE parent = o.parent ? OpenProcess(SYNCHRONIZE, FALSE, (DWORD)o.parent) : NULL;
    OVERLAPPED connecting = {}, writing = {};
    connecting.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    writing.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE waiting = connecting.hEvent && writing.hEvent ? CreateBlastInstance(o) : INVALID_HANDLE_VALUE;
    bool opened = false;
    if (waiting == INVALID_HANDLE_VALUE || !StartConnecting(waiting, &connecting, &opened)) {
        fprintf(stderr, "bench_peer: cannot make the pipe %s, error %lu\n", o.name, GetLastError());
        if (waiting != INVALID_HANDLE_VALUE)
            CloseHandle(waiting);
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    int status = 0;
    for (;;) {
        if (!opened) {
            HANDLE events[3] = {connecting.hEvent, o.quit, parent};
            DWORD woken = WaitForMultipleObjects(parent ? 3 : 2, events, FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0)
                break;
            DWORD ignored = 0;
            opened = GetOverlappedResult(waiting, &connecting, &ignored, FALSE) != FALSE;
        }
        HANDLE served = opened ? waiting : INVALID_HANDLE_VALUE;
        if (!opened)
            CloseHandle(waiting);
        // The next opening finds an instance waiting, as at the plug-in.
        waiting = CreateBlastInstance(o);
        if (waiting == INVALID_HANDLE_VALUE || !StartConnecting(waiting, &connecting, &opened)) {
            fprintf(stderr, "bench_peer: cannot make the next instance, error %lu\n", GetLastError());
            status = 2;
            if (served != INVALID_HANDLE_VALUE)
                CloseHandle(served);
            break;
        }
        if (served == INVALID_HANDLE_VALUE)
            continue;
        bool written = WriteWaited(served, &writing, header.data(), (DWORD)header.size());
        for (int n = 0; written && n < o.frames; n++)
            written = WriteWaited(served, &writing, frame.data(), (DWORD)frame.size());
        // The reader reads what the pipe holds, then the end.
        CloseHandle(served);
    }
    if (waiting != INVALID_HANDLE_VALUE) {
        // A cancelled wait is over only once the system says so.
        DWORD ignored = 0;
        CancelIo(waiting);
        GetOverlappedResult(waiting, &connecting, &ignored, TRUE);
        CloseHandle(waiting);
    }
    CloseHandle(connecting.hEvent);
    CloseHandle(writing.hEvent);
    if (parent)
        CloseHandle(parent);
    return status;
}

int main(int argc, char **argv)
{
    Options o;
    if (argc < 2 || !ParseOptions(argc, argv, 2, &o)) {
        fprintf(stderr, "usage: bench_peer serve --line bare|bare-split|whole|raw --width W --height H --parent PID\n"
                        "                        [--wait-us US] [--clip yuy2|yuv444p16]\n"
                        "       bench_peer pipe-read --bytes B --frames N\n"
                        "       bench_peer blast --name PIPE --bits 8|10|16 --width W --height H --frames N\n"
                        "                        --parent PID --quit HANDLE\n");
        return 64;
    }
    if (!strcmp(argv[1], "serve"))
        return Serve(o);
    if (!strcmp(argv[1], "pipe-read"))
        return ReadPipe(o);
    if (!strcmp(argv[1], "blast"))
        return Blast(o);
    fprintf(stderr, "bench_peer: unknown mode %s\n", argv[1]);
    return 64;
}
