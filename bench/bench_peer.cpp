// bench_peer: the far ends the benchmark compares the plug-in with.
//
//   bench_peer serve --width W --height H
//     Listens on three loopback ports and prints "ports bare=P whole=P raw=P":
//     bare  - the frame delivery protocol and nothing else: select on the
//             client, read one request, send the reply head (header and
//             description, one send) and the pixels in 64 KiB pieces;
//     whole - the same with the pixel block in one send;
//     raw   - no protocol: after the 5 bytes 'S' + count it streams count
//             frames (the same head and the same 64 KiB pieces) without
//             waiting; 'Q' ends the program.
//     Pixels come from one prepared buffer. One client at a time.
//
//   bench_peer pipe-read --bytes B --frames N
//     Reads N frames of B bytes from standard input (an anonymous pipe) and
//     prints the time of each after the first, and the total, in µs.
#include "bench/bench_common.h"
#include "tools/pattern.h"

enum { IdleExitSeconds = 600 };

struct Options {
    int width, height;
    int32_t bytes;
    int frames;
};

static bool ParseOptions(int argc, char **argv, int first, Options *o)
{
    memset(o, 0, sizeof *o);
    for (int i = first; i + 1 < argc; i += 2) {
        const char *name = argv[i];
        long value = strtol(argv[i + 1], NULL, 10);
        if (!strcmp(name, "--width")) o->width = (int)value;
        else if (!strcmp(name, "--height")) o->height = (int)value;
        else if (!strcmp(name, "--bytes")) o->bytes = (int32_t)value;
        else if (!strcmp(name, "--frames")) o->frames = (int)value;
        else {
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

// Blocks until s is readable; false on a failed select.
static bool WaitReadable(SOCKET s)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    return select(0, &readable, NULL, NULL, NULL) == 1;
}

static bool SendFrame(SOCKET client, const char *pixels, const Options &o, int32_t frameNumber,
                      int32_t pieceSize)
{
    BenchReplyHead head = MakeReplyHead(frameNumber, o.width, o.height);
    if (send(client, (const char *)&head, sizeof head, 0) != (int)sizeof head)
        return false;
    return SendPieces(client, pixels, PixelBytesOf(o.width, o.height), pieceSize);
}

// Serves requests until the client closes or asks to close.
static void ServeProtocol(SOCKET client, const char *pixels, const Options &o, int32_t pieceSize)
{
    for (;;) {
        if (!WaitReadable(client))
            return;
        unsigned char header[5];
        if (!ReceiveExactly(client, (char *)header, 5))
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
            reply.description.pixelType = PixelTypeYuy2;
            if (send(client, (const char *)&reply, sizeof reply, 0) != (int)sizeof reply)
                return;
            break;
        }
        case FrameRequest: {
            int32_t frameNumber;
            memcpy(&frameNumber, payload, 4);
            if (!SendFrame(client, pixels, o, frameNumber, pieceSize))
                return;
            break;
        }
        default:
            break;
        }
    }
}

// Answers false when the client asked the program to end.
static bool ServeRaw(SOCKET client, const char *pixels, const Options &o)
{
    char command[5];
    if (!ReceiveExactly(client, command, 1))
        return true;
    if (command[0] == 'Q')
        return false;
    if (command[0] != 'S' || !ReceiveExactly(client, command + 1, 4))
        return true;
    int32_t count;
    memcpy(&count, command + 1, 4);
    for (int32_t n = 0; n < count; n++)
        if (!SendFrame(client, pixels, o, n, SendPieceSize))
            break;
    return true;
}

static int Serve(const Options &o)
{
    if (o.width <= 0 || o.height <= 0 || o.width > 8192 || o.height > 8192) {
        fprintf(stderr, "bench_peer: bad frame size\n");
        return 2;
    }
    std::vector<uint8_t> pixels((size_t)PixelBytesOf(o.width, o.height));
    FillPattern(pixels.data(), o.width, o.height, 0);

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    enum { Bare, Whole, Raw, ListenerCount };
    SOCKET listeners[ListenerCount];
    uint16_t ports[ListenerCount] = {};
    for (int i = 0; i < ListenerCount; i++) {
        listeners[i] = Listen(&ports[i]);
        if (listeners[i] == INVALID_SOCKET) {
            fprintf(stderr, "bench_peer: cannot listen\n");
            return 2;
        }
    }
    printf("ports bare=%u whole=%u raw=%u\n", ports[Bare], ports[Whole], ports[Raw]);
    fflush(stdout);

    bool running = true;
    while (running) {
        fd_set readable;
        FD_ZERO(&readable);
        for (int i = 0; i < ListenerCount; i++)
            FD_SET(listeners[i], &readable);
        // A driver that died leaves nobody to send 'Q'.
        timeval timeout = {IdleExitSeconds, 0};
        int ready = select(0, &readable, NULL, NULL, &timeout);
        if (ready <= 0)
            break;
        for (int i = 0; i < ListenerCount && running; i++) {
            if (!FD_ISSET(listeners[i], &readable))
                continue;
            SOCKET client = accept(listeners[i], NULL, NULL);
            if (client == INVALID_SOCKET)
                continue;
            BOOL noDelay = TRUE;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char *)&noDelay, sizeof noDelay);
            const char *bytes = (const char *)pixels.data();
            if (i == Bare)
                ServeProtocol(client, bytes, o, SendPieceSize);
            else if (i == Whole)
                ServeProtocol(client, bytes, o, INT32_MAX);
            else
                running = ServeRaw(client, bytes, o);
            closesocket(client);
        }
    }
    for (int i = 0; i < ListenerCount; i++)
        closesocket(listeners[i]);
    WSACleanup();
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

int main(int argc, char **argv)
{
    Options o;
    if (argc < 2 || !ParseOptions(argc, argv, 2, &o)) {
        fprintf(stderr, "usage: bench_peer serve --width W --height H\n"
                        "       bench_peer pipe-read --bytes B --frames N\n");
        return 64;
    }
    if (!strcmp(argv[1], "serve"))
        return Serve(o);
    if (!strcmp(argv[1], "pipe-read"))
        return ReadPipe(o);
    fprintf(stderr, "bench_peer: unknown mode %s\n", argv[1]);
    return 64;
}
