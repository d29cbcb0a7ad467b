// tcpsource_client: plays AviSynth's TCPSource filter against the frame
// server, for the tests, the demo and the benchmark.
//
// It reads the job's three-line script, connects once to the port of its
// first line and pulls the clip the way the real filter does on the wire:
// version check, video description, then frame after frame with the next
// request sent as soon as a frame has arrived, so one request past the last
// frame is in flight at the end. The video description's pixel type tells
// the clip: YUY2, or the 16-bit clip (AviSynth+'s YUV444P16, three planes).
// Every field of every reply is checked; with --verify the pixels are
// compared with tools/pattern.h, the 16-bit clip's samples with
// tools/pattern_yc48.h's picture put through its reference conversion. What
// it finds is reported as key=value lines on stdout, faults on stderr with a
// non-zero exit code. With --pipe-to it hands the clip, as YUV4MPEG2, to a
// program of its own on that program's standard input, as an encoder reading
// "-" would get it from AviSynth's pipe. --protocol 4.1 plays the other
// generation, the TCPDeliver 0.2 plug-in that AviSynth+ users install.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "server/server.h"
#include "tools/pattern.h"
#include "tools/pattern_yc48.h"

enum ExitCode {
    ExitOk = 0,
    ExitProtocolFault = 1,         // a reply was wrong, or the connection broke
    ExitUsage = 2,                 // bad command line, script or output file
    ExitNoConnection = 3,          // "Could not connect to server"
    ExitPipeFailed = 4,            // the program of --pipe-to did not start, stopped reading or failed
};

enum EndMode { EndClose, EndPlain, EndRace };

// The clip the video description announces.
enum ClipKind { ServedYuy2, ServedYuv444p16 };

// The script's second line, as the job writes it for each clip.
enum ScriptKind { ScriptOther, Script8Bit, Script16Bit };

enum { ChildEndedByClient = 3101 };

enum { PipeEndWaitMs = 120000 };   // how long --pipe-to's program may take after its input ends

struct ClientOptions {
    const char *scriptPath;
    bool strictScript;
    ScriptKind scriptKind;         // what ReadScript found
    int retryMs;                   // -1: one connect only, as the real filter
    int timeoutMs;                 // 0: wait for replies for ever, as the real filter
    bool junk;
    bool openProbes;
    int frames;                    // -1: the description's frameCount
    bool verify;
    bool yc48Beyond;               // the 16-bit clip carries the pattern's band past the nominal ranges
    EndMode end;
    const char *rawPath;
    const char *y4mPath;
    const char *ppmPath;
    int ppmFrame;
    bool discard;
    const char *timesPath;
    bool hold;
    bool spawnChild;
    bool leaveChild;
    bool breakawayChild;           // that child leaves the job object the client runs in
    bool sleepForever;
    const char *holdFile;          // kept open for reading for the client's whole life
    const char *pidFile;
    bool progress;
    bool trickle;
    int frameDelayMs;
    int queue;                     // further connections made up front, served in turn
    int crashFrame;                // -1: none; else die half-way through this frame's reply
    const char *pipeCommand;       // the rest of the command line after --pipe-to, as written
    ProtocolDialect dialect;       // --protocol: 3.2, the classic filter's, or TCPDeliver 0.2's 4.1
};

enum { MaxQueue = 16 };

struct Session {
    SOCKET s;
    VideoDescription video;
    ClipKind clip;
    int32_t pixelBytes;            // 2 x width x height for YUY2, 6 x width x height for 16 bits
    uint8_t *reply;                // header, the dialect's frame description, pixels
    uint8_t *expected;             // the pattern frame, with --verify
    int16_t *yc48;                 // the 16-bit clip's pattern before conversion, with --verify
    uint8_t *planar;               // one Y4M frame of the YUY2 clip
    FILE *raw;
    FILE *y4m;                     // the --y4m file, or the pipe to the --pipe-to program
    bool pipeBroken;               // a write to that pipe failed: the program stopped reading
    long long *times;              // microseconds per frame, with --times
    int timesCapacity;
    long long bytes;
    long long receives;            // recv calls, each a wineserver round trip under Wine
    int frames;
    int verified;
    int probes;
    bool ppmWritten;
    int closeRequests;
    int connections;               // sessions run to their end
    bool loopStarted;
    LARGE_INTEGER frequency;
    LARGE_INTEGER loopStart;
    LARGE_INTEGER loopEnd;
    DWORD lastProgressTick;
};

static ClientOptions Options;

static void Fault(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "tcpsource_client: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
    va_end(args);
}

static bool ParseInt(const char *text, int *out)
{
    if (!text || !*text)
        return false;
    char *end = NULL;
    long long v = strtoll(text, &end, 0);
    if (*end || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int)v;
    return true;
}

static void Usage()
{
    fprintf(stderr,
            "usage: tcpsource_client SCRIPT [options]\n"
            "  --strict-script    the script must be exactly the job's three lines (CR LF), the\n"
            "                     8-bit one (ConvertToYV12) for YUY2, the 16-bit one (ConvertToYUV420)\n"
            "                     for the 16-bit clip\n"
            "  --retry-ms N       retry the connect for up to N ms (default: one attempt)\n"
            "  --timeout-ms N     give up on a reply after N ms (default: wait for ever)\n"
            "  --junk             random bytes in the version check's last 8 bytes\n"
            "  --open-probes      frame 0 (and a pre-request of 1) four times at open\n"
            "  --frames N         only the first N frames\n"
            "  --verify           compare pixels with the test pattern\n"
            "  --yc48-beyond      ... the 16-bit clip's with the band past the nominal ranges, as\n"
            "                     the stand-in hosts serve it with --yc48-beyond\n"
            "  --end close|plain|race\n"
            "  --raw PATH  --y4m PATH  --ppm N PATH\n"
            "                     the pixels as received; YUV4MPEG2 (C422 for YUY2, C444p16 for the\n"
            "                     16-bit clip); frame N as an RGB picture\n"
            "  --discard          no pixel checks, no files (benchmark)\n"
            "  --times PATH       microseconds from request to full reply, one line per frame\n"
            "  --frame-delay-ms N pause after each frame, like a slow encoder\n"
            "  --crash-in-frame N die half-way through receiving frame N\n"
            "  --queue K          make K more connections up front; each is served in turn\n"
            "  --trickle          send every request one byte at a time\n"
            "  --hold             after the description, keep the connection open until killed\n"
            "  --spawn-child      start a child that sleeps; --leave-child keeps it at exit\n"
            "  --breakaway-child  ... started with CREATE_BREAKAWAY_FROM_JOB, as a tool that runs a\n"
            "                     program out of its job does\n"
            "  --pid-file PATH    write pid= and child.pid=\n"
            "  --sleep-forever    only sleep\n"
            "  --hold-file PATH   keep PATH open for reading (sharing no delete), as an encoder\n"
            "                     reading its input does, until the client ends\n"
            "  --progress         frames received and frames/s on stderr twice a second\n"
            "  --protocol 3.2|4.1 the TCPSource to play: AviSynth 2.6's (3.2, the default) or the\n"
            "                     TCPDeliver 0.2 plug-in's (4.1, the 80-byte frame description)\n"
            "  --pipe-to COMMAND  last option: starts COMMAND (the rest of this command line, as\n"
            "                     written) with the clip as Y4M on its standard input, waits for it\n"
            "                     and fails when it fails\n");
}

// Where argument number index (0 the program) starts in the command line as
// Windows gave it, found with the C runtime's splitting rules: blanks apart,
// quotes group, backslashes escape only quotes. NULL past the end.
static const char *ArgumentStart(const char *line, int index)
{
    const char *p = line;
    // The program's name: quotes group, no escapes.
    if (*p == '"') {
        for (p++; *p && *p != '"'; p++) {
        }
        if (*p)
            p++;
    }
    for (; *p && *p != ' ' && *p != '\t'; p++) {
    }
    for (int n = 1;; n++) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            return NULL;
        if (n == index)
            return p;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            int slashes = 0;
            while (*p == '\\') {
                slashes++;
                p++;
            }
            if (*p == '"') {
                if (slashes % 2 == 0)
                    quoted = !quoted;
                p++;
            } else if (slashes == 0 && *p) {
                p++;
            }
        }
    }
}

// The command that --pipe-to names: everything behind that argument, byte
// for byte, so its quoting stays the user's.
static const char *PipeCommand(int optionIndex)
{
    const char *option = ArgumentStart(GetCommandLineA(), optionIndex);
    const char *name = "--pipe-to";
    const size_t length = strlen(name);
    if (!option || strncmp(option, name, length) || (option[length] != ' ' && option[length] != '\t'))
        return NULL;
    const char *command = option + length;
    while (*command == ' ' || *command == '\t')
        command++;
    return *command ? command : NULL;
}

static bool ParseOptions(int argc, char **argv, ClientOptions *o)
{
    memset(o, 0, sizeof *o);
    o->retryMs = -1;
    o->frames = -1;
    o->ppmFrame = -1;
    o->crashFrame = -1;
    o->end = EndClose;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        bool ok = true;
        int used = 1;              // arguments the option takes
        if (!strcmp(a, "--retry-ms")) ok = ParseInt(value, &o->retryMs) && o->retryMs >= 0;
        else if (!strcmp(a, "--timeout-ms")) ok = ParseInt(value, &o->timeoutMs) && o->timeoutMs >= 0;
        else if (!strcmp(a, "--frames")) ok = ParseInt(value, &o->frames) && o->frames >= 0;
        else if (!strcmp(a, "--frame-delay-ms"))
            ok = ParseInt(value, &o->frameDelayMs) && o->frameDelayMs >= 0;
        else if (!strcmp(a, "--crash-in-frame"))
            ok = ParseInt(value, &o->crashFrame) && o->crashFrame >= 0;
        else if (!strcmp(a, "--queue"))
            ok = ParseInt(value, &o->queue) && o->queue >= 0 && o->queue <= MaxQueue;
        else if (!strcmp(a, "--pipe-to")) {
            // The rest of the line is the program's, not this client's.
            o->pipeCommand = value ? PipeCommand(i) : NULL;
            if (!o->pipeCommand) {
                Fault("--pipe-to needs a command behind it, unquoted as the last option");
                return false;
            }
            break;
        }
        else if (!strcmp(a, "--raw")) o->rawPath = value, ok = value != NULL;
        else if (!strcmp(a, "--y4m")) o->y4mPath = value, ok = value != NULL;
        else if (!strcmp(a, "--times")) o->timesPath = value, ok = value != NULL;
        else if (!strcmp(a, "--pid-file")) o->pidFile = value, ok = value != NULL;
        else if (!strcmp(a, "--hold-file")) o->holdFile = value, ok = value != NULL;
        else if (!strcmp(a, "--ppm")) {
            ok = ParseInt(value, &o->ppmFrame) && o->ppmFrame >= 0 && i + 2 < argc;
            o->ppmPath = ok ? argv[i + 2] : NULL;
            used = 2;
        } else if (!strcmp(a, "--protocol")) {
            if (value && !strcmp(value, "3.2")) o->dialect = DialectClassic;
            else if (value && !strcmp(value, "4.1")) o->dialect = Dialect41;
            else ok = false;
        } else if (!strcmp(a, "--end")) {
            if (value && !strcmp(value, "close")) o->end = EndClose;
            else if (value && !strcmp(value, "plain")) o->end = EndPlain;
            else if (value && !strcmp(value, "race")) o->end = EndRace;
            else ok = false;
        } else {
            used = 0;
            if (!strcmp(a, "--strict-script")) o->strictScript = true;
            else if (!strcmp(a, "--junk")) o->junk = true;
            else if (!strcmp(a, "--open-probes")) o->openProbes = true;
            else if (!strcmp(a, "--verify")) o->verify = true;
            else if (!strcmp(a, "--yc48-beyond")) o->yc48Beyond = true;
            else if (!strcmp(a, "--discard")) o->discard = true;
            else if (!strcmp(a, "--trickle")) o->trickle = true;
            else if (!strcmp(a, "--hold")) o->hold = true;
            else if (!strcmp(a, "--spawn-child")) o->spawnChild = true;
            else if (!strcmp(a, "--leave-child")) o->leaveChild = true;
            else if (!strcmp(a, "--breakaway-child")) o->breakawayChild = true;
            else if (!strcmp(a, "--sleep-forever")) o->sleepForever = true;
            else if (!strcmp(a, "--progress")) o->progress = true;
            else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
                Usage();
                return false;
            } else if (a[0] == '-' && a[1] == '-') {
                Fault("unknown option %s", a);
                Usage();
                return false;
            } else if (!o->scriptPath) {
                o->scriptPath = a;
            } else {
                Fault("more than one script given: %s", a);
                return false;
            }
        }
        if (!ok) {
            Fault("bad or missing value for %s", a);
            return false;
        }
        i += used;
    }
    if (!o->scriptPath && !o->sleepForever) {
        Usage();
        return false;
    }
    if (o->discard && (o->verify || o->rawPath || o->y4mPath || o->ppmPath || o->pipeCommand)) {
        Fault("--discard excludes --verify, --raw, --y4m, --ppm and --pipe-to");
        return false;
    }
    if (o->y4mPath && o->pipeCommand) {
        Fault("--y4m and --pipe-to exclude each other");
        return false;
    }
    return true;
}

// ---- Script ----

// Takes host and port from the script's first line, TCPSource("HOST",PORT).
// Only loopback addresses are accepted: this client never talks to another
// machine.
static bool ReadScript(const char *path, bool strict, sockaddr_in *address, ScriptKind *kind)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        Fault("cannot open script %s", path);
        return false;
    }
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, f);
    bool tooLong = !feof(f);
    fclose(f);
    text[n] = 0;
    if (tooLong || strlen(text) != n) {
        Fault("script %s is not a short text file", path);
        return false;
    }
    size_t lineEnd = strcspn(text, "\r\n");
    char line[512];
    if (lineEnd >= sizeof line) {
        Fault("script line 1 is too long");
        return false;
    }
    memcpy(line, text, lineEnd);
    line[lineEnd] = 0;

    const char *prefix = "TCPSource(\"";
    char host[64];
    const char *p = line;
    bool parsed = !strncmp(p, prefix, strlen(prefix));
    size_t hostLength = 0;
    if (parsed) {
        p += strlen(prefix);
        hostLength = strcspn(p, "\"");
        parsed = p[hostLength] == '"' && p[hostLength + 1] == ',' && hostLength < sizeof host;
    }
    long port = 0;
    if (parsed) {
        memcpy(host, p, hostLength);
        host[hostLength] = 0;
        p += hostLength + 2;
        char *end = NULL;
        port = strtol(p, &end, 10);
        parsed = end != p && *p >= '0' && *p <= '9' && *end == ')' && port > 0 && port < 65536;
        if (parsed) {
            for (p = end + 1; *p == ' ' || *p == '\t'; p++) {
            }
            parsed = *p == 0;
        }
    }
    if (!parsed) {
        Fault("script line 1 is not TCPSource(\"HOST\",PORT): %s", line);
        return false;
    }
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons((u_short)port);
    address->sin_addr.s_addr = inet_addr(host);
    if (address->sin_addr.s_addr == INADDR_NONE || (ntohl(address->sin_addr.s_addr) >> 24) != 127) {
        Fault("script names host %s; only loopback addresses are served here", host);
        return false;
    }
    // Which of the job's two scripts it is; the clip it may go with is
    // known only once the video description has come.
    *kind = ScriptOther;
    const char *conversions[2] = {"ConvertToYV12()", "ConvertToYUV420()"};
    for (int i = 0; i < 2; i++) {
        char expected[256];
        snprintf(expected, sizeof expected, "TCPSource(\"127.0.0.1\",%ld)\r\n%s\r\nreturn last\r\n", port,
                 conversions[i]);
        if (!strcmp(text, expected))
            *kind = i == 0 ? Script8Bit : Script16Bit;
    }
    if (strict && *kind == ScriptOther) {
        Fault("script %s is not exactly the job's three lines", path);
        return false;
    }
    return true;
}

// ---- Socket ----

static bool Connect(const sockaddr_in *address, int retryMs, SOCKET *out)
{
    DWORD start = GetTickCount();
    for (;;) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            Fault("socket failed, error %d", WSAGetLastError());
            return false;
        }
        if (connect(s, (const sockaddr *)address, sizeof *address) == 0) {
            *out = s;
            return true;
        }
        closesocket(s);
        if (retryMs < 0 || GetTickCount() - start >= (DWORD)retryMs)
            break;
        Sleep(50);
    }
    Fault("Could not connect to server");
    return false;
}

static bool SendBytes(SOCKET s, const uint8_t *bytes, int count)
{
    // With --trickle each byte is its own send, so the server has to put
    // every request together from pieces.
    int piece = Options.trickle ? 1 : count;
    for (int sent = 0; sent < count;) {
        int n = send(s, (const char *)bytes + sent, count - sent < piece ? count - sent : piece, 0);
        if (n <= 0) {
            Fault("send failed, error %d", WSAGetLastError());
            return false;
        }
        sent += n;
    }
    return true;
}

static void PutWord(uint8_t *at, int32_t value)
{
    uint32_t v = (uint32_t)value;
    at[0] = (uint8_t)v;
    at[1] = (uint8_t)(v >> 8);
    at[2] = (uint8_t)(v >> 16);
    at[3] = (uint8_t)(v >> 24);
}

static int32_t GetWord(const uint8_t *at)
{
    return (int32_t)((uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 |
                     (uint32_t)at[3] << 24);
}

// Sends header and payload as one message.
static bool SendRequest(SOCKET s, uint8_t code, const uint8_t *payload, int payloadBytes)
{
    uint8_t message[5 + 64];
    if (payloadBytes < 0 || payloadBytes > 64)
        return false;
    PutWord(message, payloadBytes + 1);
    message[4] = code;
    if (payloadBytes)
        memcpy(message + 5, payload, payloadBytes);
    return SendBytes(s, message, 5 + payloadBytes);
}

// The 3.x filter adds 8 zero bytes to the frame number; the 0.2 one sends
// the number alone.
static bool SendFrameRequest(SOCKET s, int32_t frameNumber)
{
    uint8_t payload[12] = {0};
    PutWord(payload, frameNumber);
    return SendRequest(s, FrameRequest, payload, Options.dialect == Dialect41 ? 4 : sizeof payload);
}

// A frame reply's header and description, ahead of the pixels.
static int FrameHeadBytes()
{
    return 5 + (Options.dialect == Dialect41 ? (int)sizeof(FrameDescription41)
                                             : (int)sizeof(FrameDescription));
}

// Receives exactly count bytes; what describes the reply names it in faults.
static bool ReceiveExact(Session *session, uint8_t *into, int count, const char *what)
{
    for (int got = 0; got < count;) {
        int n = recv(session->s, (char *)into + got, count - got, 0);
        session->receives++;
        if (n <= 0) {
            if (n == 0)
                Fault("server closed the connection during %s after %d of %d bytes", what, got, count);
            else
                Fault("receive failed during %s after %d of %d bytes, error %d", what, got, count,
                      WSAGetLastError());
            return false;
        }
        got += n;
        session->bytes += n;
    }
    return true;
}

// ---- Replies ----

static bool VersionCheck(Session *session)
{
    // 3.x: major 3, minor 2, then 8 bytes more; 4.1: the three words alone.
    const bool is41 = Options.dialect == Dialect41;
    uint8_t payload[20] = {0};
    PutWord(payload + 0, is41 ? 4 : 3);   // major
    PutWord(payload + 4, is41 ? 1 : 2);   // minor
    PutWord(payload + 8, 7);       // compression kinds understood: LZO, Huffman, GZip
    if (Options.junk && !is41) {
        // The real filter leaves these 8 bytes uninitialised; make them
        // differ from run to run.
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        uint64_t x = (uint64_t)now.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 32) ^ GetTickCount();
        x |= 1;
        for (int i = 12; i < 20; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            payload[i] = (uint8_t)(x >> 24);
        }
    }
    if (!SendRequest(session->s, AckRequest, payload, is41 ? 12 : sizeof payload))
        return false;
    uint8_t reply[5];
    if (!ReceiveExact(session, reply, 5, "the version check reply"))
        return false;
    if (GetWord(reply) != 1 || reply[4] != AckReply) {
        Fault("version check reply is length %ld code %u, expected length 1 code 6",
              (long)GetWord(reply), reply[4]);
        return false;
    }
    return true;
}

static bool AskVideoDescription(Session *session)
{
    if (!SendRequest(session->s, VideoDescriptionRequest, NULL, 0))
        return false;
    uint8_t reply[5 + 48];
    if (!ReceiveExact(session, reply, 5, "the video description reply header"))
        return false;
    if (GetWord(reply) != 49 || reply[4] != VideoDescriptionReply) {
        Fault("video description reply is length %ld code %u, expected length 49 code 30",
              (long)GetWord(reply), reply[4]);
        return false;
    }
    if (!ReceiveExact(session, reply + 5, 48, "the video description"))
        return false;
    int32_t w[12];
    for (int i = 0; i < 12; i++)
        w[i] = GetWord(reply + 5 + 4 * i);
    VideoDescription &v = session->video;
    v.width = w[0];
    v.height = w[1];
    v.rateNumerator = w[2];
    v.rateDenominator = w[3];
    v.frameCount = w[4];
    v.pixelType = w[5];
    v.audioRate = w[6];
    printf("width=%ld\nheight=%ld\nrate=%ld/%ld\nframeCount=%ld\n", (long)v.width, (long)v.height,
           (long)v.rateNumerator, (long)v.rateDenominator, (long)v.frameCount);
    fflush(stdout);
    if (v.pixelType != PixelTypeYuy2 && v.pixelType != PixelTypeYuv444p16) {
        Fault("video description pixelType is 0x%08lX, expected 0x60000004 or 0xA001030B",
              (unsigned long)v.pixelType);
        return false;
    }
    session->clip = v.pixelType == PixelTypeYuy2 ? ServedYuy2 : ServedYuv444p16;
    printf("clip=%s\n", session->clip == ServedYuy2 ? "yuy2" : "yuv444p16");
    fflush(stdout);
    if (v.audioRate != 0) {
        Fault("video description audioRate is %ld, expected 0", (long)v.audioRate);
        return false;
    }
    for (int i = 7; i < 12; i++)
        if (w[i] != 0) {
            Fault("video description word %d is %ld, expected 0", i, (long)w[i]);
            return false;
        }
    if (v.width <= 0 || v.height <= 0 || v.rateNumerator <= 0 || v.rateDenominator <= 0 ||
        v.frameCount < 0) {
        Fault("video description has no usable video: %ldx%ld, %ld/%ld, %ld frames", (long)v.width,
              (long)v.height, (long)v.rateNumerator, (long)v.rateDenominator, (long)v.frameCount);
        return false;
    }
    long long pixels = (session->clip == ServedYuy2 ? 2LL : 6LL) * v.width * v.height;
    if (pixels > 0x7FFFFFFFLL - (FrameHeadBytes() - 4) || pixels > 512LL * 1024 * 1024) {
        Fault("video description gives a frame of %lld bytes, too large", pixels);
        return false;
    }
    session->pixelBytes = (int32_t)pixels;
    return true;
}

// --strict-script: the job writes its 8-bit script for YUY2 and its 16-bit
// one for the 16-bit clip, never the other way round.
static bool ScriptFitsClip(const Session *session)
{
    if (!Options.strictScript)
        return true;
    const ScriptKind wanted = session->clip == ServedYuy2 ? Script8Bit : Script16Bit;
    if (Options.scriptKind == wanted)
        return true;
    Fault("script %s is the job's %s script, but the server serves the %s clip", Options.scriptPath,
          Options.scriptKind == Script8Bit ? "8-bit (ConvertToYV12)" : "16-bit (ConvertToYUV420)",
          session->clip == ServedYuy2 ? "YUY2" : "16-bit (YUV444P16)");
    return false;
}

static double Seconds(const Session *session, LARGE_INTEGER from, LARGE_INTEGER to)
{
    return (double)(to.QuadPart - from.QuadPart) / (double)session->frequency.QuadPart;
}

// Receives the reply to a request for frameNumber into session->reply and
// checks every field of it. One recv asks for the whole reply: the server
// sends nothing else until the next request, so nothing past it is taken.
static bool ReceiveFrame(Session *session, int32_t frameNumber, bool crash = false)
{
    const int32_t pixels = session->pixelBytes;
    const int head = FrameHeadBytes();
    const int total = head + pixels;
    // A crash takes half the reply and leaves the rest in the socket.
    const int wanted = crash ? total / 2 : total;
    uint8_t *r = session->reply;
    char what[64];
    snprintf(what, sizeof what, "the reply for frame %ld", (long)frameNumber);
    int got = 0;
    bool headerChecked = false;
    while (got < wanted) {
        int n = recv(session->s, (char *)r + got, wanted - got, 0);
        session->receives++;
        if (n <= 0) {
            if (n == 0)
                Fault("server closed the connection during %s after %d of %d bytes", what, got, total);
            else
                Fault("receive failed during %s after %d of %d bytes, error %d", what, got, total,
                      WSAGetLastError());
            return false;
        }
        got += n;
        session->bytes += n;
        if (!headerChecked && got >= 5) {
            headerChecked = true;
            if (GetWord(r) != pixels + head - 4 || r[4] != FrameReply) {
                Fault("%s has length %ld code %u, expected length %ld code 31", what,
                      (long)GetWord(r), r[4], (long)(pixels + head - 4));
                return false;
            }
        }
    }
    if (crash) {
        Fault("crashing in frame %ld after %d of %d bytes, as asked", (long)frameNumber, got, total);
        TerminateProcess(GetCurrentProcess(), 0xC0000005);
    }
    const int32_t row = 2 * session->video.width, rows = session->video.height;
    const int32_t classic[17] = {frameNumber, row, 0, rows, 0, row, 0, pixels, 0, pixels,
                                 0, 0, 0, 0, 0, 0, 0};
    // Per plane (four each) row size, rows, pitch; then the block's size,
    // compression 0, the uncompressed and the compressed sizes.
    const int32_t v41[20] = {frameNumber, row, 0, 0, 0, rows, 0, 0, 0, row, 0, 0, 0,
                             pixels, 0, pixels, pixels, 0, 0, 0};
    // The 16-bit clip: three planes of 2 x width bytes a row, each plane a
    // third of the block. In 3.x the U and V planes share words 2, 4 and 6.
    const int32_t plane = pixels / 3;
    const int32_t classic16[17] = {frameNumber, row, row, rows, rows, row, row, pixels, 0, pixels,
                                   plane, plane, plane, 0, 0, 0, 0};
    const int32_t v41For16[20] = {frameNumber, row, row, row, 0, rows, rows, rows, 0, row, row, row, 0,
                                  pixels, 0, pixels, plane, plane, plane, 0};
    const bool is41 = Options.dialect == Dialect41;
    const bool deep = session->clip == ServedYuv444p16;
    const int32_t *expected = is41 ? (deep ? v41For16 : v41) : (deep ? classic16 : classic);
    for (int i = 0; i < (head - 5) / 4; i++) {
        int32_t word = GetWord(r + 5 + 4 * i);
        if (word != expected[i]) {
            Fault("%s: %s word %d is %ld, expected %ld", what,
                  is41 ? "4.1 frame description" : "FrameDescription", i, (long)word,
                  (long)expected[i]);
            return false;
        }
    }
    return true;
}

// The 16-bit clip's block against the YC48 pattern put through the
// reference conversion; a fault names the first wrong sample.
static bool VerifySamples(Session *session, int32_t frameNumber)
{
    const VideoDescription &v = session->video;
    FillPatternYc48(session->yc48, v.width, v.height, frameNumber, Options.yc48Beyond);
    Yc48ToYuv444p16(session->yc48, v.width, v.height, session->expected);
    const uint8_t *got = session->reply + FrameHeadBytes();
    if (!memcmp(got, session->expected, session->pixelBytes))
        return true;
    int at = 0;
    while (got[at] == session->expected[at])
        at++;
    const int sample = at / 2, planeSamples = v.width * v.height;
    const int plane = sample / planeSamples, inPlane = sample % planeSamples;
    const char *names[3] = {"Y", "U", "V"};
    Fault("frame %ld: %s sample at row %d, column %d is %u, expected %u", (long)frameNumber, names[plane],
          inPlane / v.width, inPlane % v.width, got[2 * sample] | got[2 * sample + 1] << 8,
          session->expected[2 * sample] | session->expected[2 * sample + 1] << 8);
    return false;
}

static bool VerifyPixels(Session *session, int32_t frameNumber)
{
    const VideoDescription &v = session->video;
    if (session->clip == ServedYuv444p16)
        return VerifySamples(session, frameNumber);
    FillPattern(session->expected, v.width, v.height, frameNumber);
    const uint8_t *got = session->reply + FrameHeadBytes();
    if (!memcmp(got, session->expected, session->pixelBytes))
        return true;
    int at = 0;
    while (got[at] == session->expected[at])
        at++;
    int rowBytes = 2 * v.width;
    Fault("frame %ld: pixel byte %d (row %d, byte %d) is %u, expected %u", (long)frameNumber, at,
          at / rowBytes, at % rowBytes, got[at], session->expected[at]);
    return false;
}

// ---- Writers ----

static bool WriteY4mFrame(Session *session, const uint8_t *yuy2)
{
    // The 16-bit block is a C444p16 frame as it stands.
    if (session->clip == ServedYuv444p16) {
        const size_t bytes = (size_t)session->pixelBytes;
        return fputs("FRAME\n", session->y4m) >= 0 && fwrite(yuy2, 1, bytes, session->y4m) == bytes;
    }
    const int w = session->video.width, h = session->video.height;
    uint8_t *y = session->planar;
    uint8_t *u = y + (size_t)w * h;
    uint8_t *v = u + (size_t)(w / 2) * h;
    for (int r = 0; r < h; r++) {
        const uint8_t *row = yuy2 + (size_t)r * 2 * w;
        for (int x = 0; x < w / 2; x++) {
            *y++ = row[4 * x];
            *u++ = row[4 * x + 1];
            *y++ = row[4 * x + 2];
            *v++ = row[4 * x + 3];
        }
    }
    size_t planeBytes = (size_t)2 * w * h;
    return fputs("FRAME\n", session->y4m) >= 0 &&
           fwrite(session->planar, 1, planeBytes, session->y4m) == planeBytes;
}

static uint8_t Clamp255(int value)
{
    return (uint8_t)(value < 0 ? 0 : value > 255 ? 255 : value);
}

// BT.601, limited range, as AviSynth's ConvertToRGB does by default. Of the
// 16-bit clip each sample's high byte is taken, and every pixel has its own
// chroma.
static bool WritePpm(const char *path, const uint8_t *pixels, int w, int h, ClipKind clip)
{
    uint8_t *rgb = (uint8_t *)malloc((size_t)3 * w * h);
    if (!rgb) {
        Fault("out of memory for the PPM picture");
        return false;
    }
    const size_t planeBytes = (size_t)2 * w * h;
    for (int r = 0; r < h; r++) {
        const uint8_t *row = pixels + (size_t)r * 2 * w;
        uint8_t *out = rgb + (size_t)r * 3 * w;
        for (int x = 0; x < w; x++) {
            int c, d, e;
            if (clip == ServedYuv444p16) {
                c = row[2 * x + 1] - 16;
                d = row[planeBytes + 2 * x + 1] - 128;
                e = row[2 * planeBytes + 2 * x + 1] - 128;
            } else {
                c = row[2 * x] - 16;
                d = row[(x & ~1) * 2 + 1] - 128;
                e = row[(x & ~1) * 2 + 3] - 128;
            }
            out[3 * x] = Clamp255((298 * c + 409 * e + 128) >> 8);
            out[3 * x + 1] = Clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
            out[3 * x + 2] = Clamp255((298 * c + 516 * d + 128) >> 8);
        }
    }
    FILE *f = fopen(path, "wb");
    bool ok = f != NULL;
    if (f) {
        size_t bytes = (size_t)3 * w * h;
        ok = fprintf(f, "P6\n%d %d\n255\n", w, h) > 0 && fwrite(rgb, 1, bytes, f) == bytes;
        ok = fclose(f) == 0 && ok;
    }
    free(rgb);
    if (!ok)
        Fault("cannot write %s", path);
    return ok;
}

// Everything the client does with a frame once it has asked for the next.
static bool UseFrame(Session *session, int32_t frameNumber)
{
    const uint8_t *pixels = session->reply + FrameHeadBytes();
    const size_t bytes = (size_t)session->pixelBytes;
    if (Options.verify) {
        if (!VerifyPixels(session, frameNumber))
            return false;
        session->verified++;
    }
    if (session->raw && fwrite(pixels, 1, bytes, session->raw) != bytes) {
        Fault("cannot write %s", Options.rawPath);
        return false;
    }
    if (session->y4m && !WriteY4mFrame(session, pixels)) {
        if (Options.pipeCommand) {
            session->pipeBroken = true;
            Fault("the program of --pipe-to stopped reading before frame %ld had been written",
                  (long)frameNumber);
        } else {
            Fault("cannot write %s", Options.y4mPath);
        }
        return false;
    }
    if (Options.ppmPath && frameNumber == Options.ppmFrame) {
        if (!WritePpm(Options.ppmPath, pixels, session->video.width, session->video.height, session->clip))
            return false;
        session->ppmWritten = true;
    }
    return true;
}

static void ReportProgress(Session *session, int total, bool final)
{
    if (!Options.progress)
        return;
    DWORD now = GetTickCount();
    if (!final && now - session->lastProgressTick < 500)
        return;
    session->lastProgressTick = now;
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    double seconds = Seconds(session, session->loopStart, t);
    fprintf(stderr, "tcpsource_client: received %d of %d frames, %.1f frames/s\n", session->frames,
            total, seconds > 0 ? session->frames / seconds : 0.0);
}

// What the real filter does when the script is opened through
// ConvertToYV12(): frame 0 and its pre-request of frame 1, three times over,
// thrown away; the fourth pair is the clip's own start.
static bool OpenProbes(Session *session)
{
    for (int i = 0; i < 3; i++) {
        for (int32_t n = 0; n < 2; n++) {
            if (!SendFrameRequest(session->s, n) || !ReceiveFrame(session, n))
                return false;
            if (!Options.discard && Options.verify && !VerifyPixels(session, n))
                return false;
            session->probes++;
        }
    }
    return true;
}

static bool PullFrames(Session *session, int count)
{
    LARGE_INTEGER sent, arrived;
    if (!session->loopStarted) {
        session->loopStarted = true;
        QueryPerformanceCounter(&session->loopStart);
        session->loopEnd = session->loopStart;
    }
    if (count == 0)
        return true;
    if (!SendFrameRequest(session->s, 0))
        return false;
    QueryPerformanceCounter(&sent);
    for (int32_t n = 0; n < count; n++) {
        if (!ReceiveFrame(session, n, n == Options.crashFrame))
            return false;
        QueryPerformanceCounter(&arrived);
        session->loopEnd = arrived;
        if (session->times && session->frames < session->timesCapacity)
            session->times[session->frames] = (long long)(Seconds(session, sent, arrived) * 1e6);
        session->frames++;
        // Ask for the next frame before this one is used, as the real filter
        // does; after the last one that is the frame one past the end.
        if (!SendFrameRequest(session->s, n + 1))
            return false;
        QueryPerformanceCounter(&sent);
        if (!Options.discard && !UseFrame(session, n))
            return false;
        ReportProgress(session, count, false);
        if (Options.frameDelayMs)
            Sleep(Options.frameDelayMs);
    }
    return true;
}

// Ends the session the chosen way. The last pre-request is outstanding.
static bool EndSession(Session *session, int count)
{
    if (Options.end == EndRace && count > 0)
        return true;
    if (count > 0) {
        if (!ReceiveFrame(session, count))
            return false;
        if (!Options.discard && Options.verify && !VerifyPixels(session, count))
            return false;
    }
    if (Options.end == EndClose) {
        if (!SendRequest(session->s, CloseRequest, NULL, 0))
            return false;
        session->closeRequests++;
    }
    return true;
}

// ---- Child process and pid file ----

static bool SpawnChild(PROCESS_INFORMATION *child)
{
    char exe[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(NULL, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe) {
        Fault("cannot find this program's path");
        return false;
    }
    char commandLine[MAX_PATH * 2 + 32];
    snprintf(commandLine, sizeof commandLine, "\"%s\" --sleep-forever", exe);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    // A job object that does not allow breakaway refuses it: access denied.
    DWORD flags = Options.breakawayChild ? CREATE_BREAKAWAY_FROM_JOB : 0;
    if (!CreateProcessA(exe, commandLine, NULL, NULL, FALSE, flags, NULL, NULL, &startup, child)) {
        Fault("cannot start the child, error %lu", GetLastError());
        return false;
    }
    return true;
}

// Written to a side file first, so a reader never sees half of it.
static bool WritePidFile(const char *path, DWORD childPid)
{
    char temporary[MAX_PATH * 2];
    snprintf(temporary, sizeof temporary, "%s.part", path);
    FILE *f = fopen(temporary, "w");
    if (!f) {
        Fault("cannot write %s", temporary);
        return false;
    }
    fprintf(f, "pid=%lu\n", GetCurrentProcessId());
    if (childPid)
        fprintf(f, "child.pid=%lu\n", childPid);
    bool ok = fclose(f) == 0;
    if (!ok || !MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING)) {
        Fault("cannot write %s", path);
        DeleteFileA(temporary);
        return false;
    }
    return true;
}

// ---- The program of --pipe-to ----

struct PipeProgram {
    HANDLE process;
    DWORD pid;
    FILE *input;                   // the pipe's write end, until the session takes it
};

// Starts the program with the read end of a new pipe as its standard input
// and this client's standard output and error as its own. Of the pipe only
// the read end is inheritable, and no socket exists yet, so the program holds
// nothing that would keep its own input or the server's connection open.
static bool StartPipeProgram(const char *command, PipeProgram *program)
{
    memset(program, 0, sizeof *program);
    char commandLine[32768];
    if (strlen(command) >= sizeof commandLine) {
        Fault("the command of --pipe-to is too long");
        return false;
    }
    strcpy(commandLine, command);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 20)) {
        Fault("cannot make a pipe for --pipe-to, error %lu", GetLastError());
        return false;
    }
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = readEnd;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info;
    fflush(stdout);
    fflush(stderr);
    BOOL started = CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info);
    DWORD error = GetLastError();
    CloseHandle(readEnd);
    if (!started) {
        CloseHandle(writeEnd);
        Fault("cannot start the program of --pipe-to, error %lu: %s", error, command);
        return false;
    }
    CloseHandle(info.hThread);
    program->process = info.hProcess;
    program->pid = info.dwProcessId;
    int fd = _open_osfhandle((intptr_t)writeEnd, _O_WRONLY | _O_BINARY);
    program->input = fd >= 0 ? _fdopen(fd, "wb") : NULL;
    if (!program->input) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(writeEnd);
        Fault("cannot write to the pipe of --pipe-to");
        return false;
    }
    setvbuf(program->input, NULL, _IOFBF, 1 << 20);
    printf("pipe.pid=%lu\n", program->pid);
    fflush(stdout);
    return true;
}

// Ends the program's input if the session did not, waits for the program
// and answers the status the client ends with.
static int FinishPipeProgram(PipeProgram *program, const Session *session, int status)
{
    if (program->input) {
        fclose(program->input);
        program->input = NULL;
    }
    if (!program->process)
        return status;
    DWORD code = 0;
    // An encoder ends soon once its input has; one that does not is hung,
    // and the export it belongs to must not hang with it.
    if (WaitForSingleObject(program->process, PipeEndWaitMs) != WAIT_OBJECT_0) {
        Fault("the program of --pipe-to did not end within %d s after its input ended; ending it",
              PipeEndWaitMs / 1000);
        TerminateProcess(program->process, ExitPipeFailed);
        WaitForSingleObject(program->process, 10000);
    }
    GetExitCodeProcess(program->process, &code);
    CloseHandle(program->process);
    program->process = NULL;
    printf("pipe.exitCode=%lu\n", code);
    if (code != 0)
        Fault("the program of --pipe-to ended with exit code %lu", code);
    if ((status == ExitOk || session->pipeBroken) && (code != 0 || session->pipeBroken))
        return ExitPipeFailed;
    return status;
}

static FILE *OpenOutput(const char *path)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        Fault("cannot create %s", path);
    else
        setvbuf(f, NULL, _IOFBF, 1 << 20);
    return f;
}

// ---- The session ----

// As the real filter sets them, after the connect.
static void SetSocketOptions(SOCKET s)
{
    BOOL noDelay = TRUE;
    int sendBuffer = 1024, receiveBuffer = 262144;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&noDelay, sizeof noDelay);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&sendBuffer, sizeof sendBuffer);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&receiveBuffer, sizeof receiveBuffer);
    if (Options.timeoutMs > 0) {
        DWORD timeout = (DWORD)Options.timeoutMs;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    }
}

// The buffers and files of the whole run, made once the first description
// has given the frame size.
static int PrepareOutputs(Session *session, int count)
{
    const size_t pixels = (size_t)session->pixelBytes;
    session->reply = (uint8_t *)malloc(FrameHeadBytes() + pixels);
    const bool deep = session->clip == ServedYuv444p16;
    if (Options.verify)
        session->expected = (uint8_t *)malloc(pixels);
    if (Options.verify && deep)
        session->yc48 = (int16_t *)malloc(pixels);
    const bool y4m = Options.y4mPath || Options.pipeCommand;
    if (y4m && !deep)
        session->planar = (uint8_t *)malloc(pixels);
    if (Options.timesPath) {
        session->timesCapacity = (count ? count : 1) * (1 + Options.queue);
        session->times = (long long *)calloc(session->timesCapacity, sizeof(long long));
    }
    if (!session->reply || (Options.verify && !session->expected) ||
        (Options.verify && deep && !session->yc48) || (y4m && !deep && !session->planar) ||
        (Options.timesPath && !session->times)) {
        Fault("out of memory for frames of %lu bytes", (unsigned long)pixels);
        return ExitProtocolFault;
    }
    if (Options.rawPath && !(session->raw = OpenOutput(Options.rawPath)))
        return ExitUsage;
    if (y4m) {
        if (!deep && session->video.width % 2) {
            Fault("an odd width of %ld has no 4:2:2 form for %s", (long)session->video.width,
                  Options.pipeCommand ? "--pipe-to" : "--y4m");
            return ExitUsage;
        }
        // With --pipe-to the pipe is open already.
        if (!session->y4m && !(session->y4m = OpenOutput(Options.y4mPath)))
            return ExitUsage;
        fprintf(session->y4m, "YUV4MPEG2 W%ld H%ld F%ld:%ld Ip A1:1 %s\n", (long)session->video.width,
                (long)session->video.height, (long)session->video.rateNumerator,
                (long)session->video.rateDenominator, deep ? "C444p16" : "C422");
    }
    return ExitOk;
}

// One connection from the version check to its end. session->s is
// connected; it is closed here on success and by the caller otherwise.
static int RunConnection(Session *session)
{
    const int32_t firstPixelBytes = session->pixelBytes;
    const ClipKind firstClip = session->clip;
    if (!VersionCheck(session) || !AskVideoDescription(session))
        return ExitProtocolFault;
    if (!ScriptFitsClip(session))
        return ExitUsage;
    if (Options.hold) {
        printf("holding=1\n");
        fflush(stdout);
        for (;;)
            Sleep(INFINITE);
    }
    const int count = Options.frames >= 0 ? Options.frames : session->video.frameCount;
    if (!session->reply) {
        int status = PrepareOutputs(session, count);
        if (status != ExitOk)
            return status;
    } else if (session->clip != firstClip) {
        Fault("a later connection describes another clip");
        return ExitProtocolFault;
    } else if (session->pixelBytes != firstPixelBytes) {
        Fault("a later connection describes another frame size");
        return ExitProtocolFault;
    }
    if (Options.openProbes && !OpenProbes(session))
        return ExitProtocolFault;
    if (!PullFrames(session, count) || !EndSession(session, count))
        return ExitProtocolFault;
    closesocket(session->s);
    session->s = INVALID_SOCKET;
    session->connections++;
    ReportProgress(session, count, true);
    return ExitOk;
}

static int RunSession(Session *session, const sockaddr_in *address)
{
    LARGE_INTEGER sessionStart, sessionEnd;
    QueryPerformanceCounter(&sessionStart);
    // With --queue every connection is made before the first is served, so
    // the later ones wait in the server's backlog.
    SOCKET sockets[1 + MaxQueue];
    const int connections = 1 + Options.queue;
    int connected = 0;
    for (; connected < connections; connected++) {
        if (!Connect(address, Options.retryMs, &sockets[connected]))
            break;
        SetSocketOptions(sockets[connected]);
    }
    int status = connected == connections ? ExitOk : ExitNoConnection;
    if (status == ExitOk) {
        printf("connected=%d\n", connected);
        fflush(stdout);
    }
    int next = 0;
    while (status == ExitOk && next < connected) {
        session->s = sockets[next];
        sockets[next++] = INVALID_SOCKET;
        status = RunConnection(session);
    }
    for (int i = next; i < connected; i++)
        closesocket(sockets[i]);
    if (status != ExitOk)
        return status;
    QueryPerformanceCounter(&sessionEnd);

    if (Options.ppmPath && !session->ppmWritten) {
        Fault("frame %d for --ppm was not received", Options.ppmFrame);
        return ExitUsage;
    }
    if (session->times) {
        FILE *f = fopen(Options.timesPath, "w");
        if (!f) {
            Fault("cannot write %s", Options.timesPath);
            return ExitUsage;
        }
        for (int i = 0; i < session->frames && i < session->timesCapacity; i++)
            fprintf(f, "%lld\n", session->times[i]);
        fclose(f);
    }
    printf("session.ms=%lld\n", (long long)(Seconds(session, sessionStart, sessionEnd) * 1000));
    return ExitOk;
}

// Closes what the session still holds, in reverse order of acquisition.
static bool ReleaseSession(Session *session)
{
    bool ok = true;
    if (session->y4m) {
        // Closing the pipe is the program's end of input; the last bytes go
        // out here, so a program that quit early shows up here too.
        bool closed = fclose(session->y4m) == 0;
        if (!closed && Options.pipeCommand) {
            if (!session->pipeBroken)
                Fault("the program of --pipe-to stopped reading before the end of the clip");
            session->pipeBroken = true;
        } else {
            ok = closed && ok;
        }
        session->y4m = NULL;
    }
    if (session->raw) {
        ok = fclose(session->raw) == 0 && ok;
        session->raw = NULL;
    }
    free(session->times);
    free(session->planar);
    free(session->yc48);
    free(session->expected);
    free(session->reply);
    session->times = NULL;
    session->planar = session->expected = session->reply = NULL;
    session->yc48 = NULL;
    if (session->s != INVALID_SOCKET) {
        closesocket(session->s);
        session->s = INVALID_SOCKET;
    }
    return ok;
}

int main(int argc, char **argv)
{
    if (!ParseOptions(argc, argv, &Options))
        return ExitUsage;
    // Never closed: the file stays open as long as the client lives.
    if (Options.holdFile && !fopen(Options.holdFile, "rb")) {
        Fault("cannot open %s", Options.holdFile);
        return ExitUsage;
    }
    if (Options.sleepForever) {
        // A stand-in for an encoder that never connects, or a child of one.
        if (Options.pidFile && !WritePidFile(Options.pidFile, 0))
            return ExitUsage;
        for (;;)
            Sleep(INFINITE);
    }
    sockaddr_in address;
    if (!ReadScript(Options.scriptPath, Options.strictScript, &address, &Options.scriptKind))
        return ExitUsage;

    PROCESS_INFORMATION child;
    memset(&child, 0, sizeof child);
    if (Options.spawnChild) {
        if (!SpawnChild(&child))
            return ExitUsage;
        printf("child.pid=%lu\n", child.dwProcessId);
    }
    printf("pid=%lu\n", GetCurrentProcessId());
    fflush(stdout);
    int status = ExitOk;
    if (Options.pidFile && !WritePidFile(Options.pidFile, child.dwProcessId))
        status = ExitUsage;
    // Before the first socket, which the program would otherwise inherit.
    PipeProgram program;
    memset(&program, 0, sizeof program);
    if (status == ExitOk && Options.pipeCommand && !StartPipeProgram(Options.pipeCommand, &program))
        status = ExitPipeFailed;

    WSADATA wsa;
    if (status == ExitOk && WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        Fault("WSAStartup failed");
        status = ExitNoConnection;
    }
    Session session;
    memset(&session, 0, sizeof session);
    session.s = INVALID_SOCKET;
    QueryPerformanceFrequency(&session.frequency);
    if (status == ExitOk) {
        session.y4m = program.input;
        program.input = NULL;
        status = RunSession(&session, &address);
        if (!ReleaseSession(&session) && status == ExitOk) {
            Fault("cannot finish writing the output files");
            status = ExitUsage;
        }
        WSACleanup();
    }
    status = FinishPipeProgram(&program, &session, status);

    double seconds = Seconds(&session, session.loopStart, session.loopEnd);
    printf("frames=%d\n", session.frames);
    printf("probes=%d\n", session.probes);
    printf("verified=%d\n", session.verified);
    printf("bytes=%lld\n", session.bytes);
    printf("receives=%lld\n", session.receives);
    printf("closeRequests=%d\n", session.closeRequests);
    printf("connections=%d\n", session.connections);
    printf("elapsed.ms=%lld\n", (long long)(seconds * 1000));
    printf("fps=%.1f\n", seconds > 0 ? session.frames / seconds : 0.0);
    printf("pid=%lu\n", GetCurrentProcessId());
    printf("ok=%d\n", status == ExitOk ? 1 : 0);
    fflush(stdout);

    if (child.hProcess) {
        // The child is this program's own; it goes with it unless asked to
        // stay. Its exit code tells a test that the client, not the job's
        // tree kill, ended it.
        if (!Options.leaveChild) {
            TerminateProcess(child.hProcess, ChildEndedByClient);
            WaitForSingleObject(child.hProcess, 5000);
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    return status;
}
