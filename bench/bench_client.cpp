// bench_client: the benchmark's driver, run from the export's batch.
//
//   bench_client rounds --script PATH | --port P  [--script16 PATH | --port16 P]
//                [--y4m PIPE] [--y4m10 PIPE] [--y4m16 PIPE]
//                --width W --height H --frames N --rounds R --report PATH
//                [--modes LIST] [--turns T] [--warmup-ms W] [--turn-ms M]
//                [--pipe-buffer B] [--times PATH] [--label L]
//     Starts a bench_peer (beside this program) for each of its socket lines
//     and measures R rounds on each line of LIST (default all of them but
//     those marked, in this order):
//       served      the plug-in's port, from the frame-source script
//       served41    the same connection speaking 4.1, as TCPDeliver 0.2 does
//                   (not in the default list); beside served, each turn of
//                   either starts with its dialect's version request
//       served16    the plug-in's 16-bit clip (YUV444P16, 6 bytes a pixel),
//                   in 3.x, on the port of the 16-bit script (--script16,
//                   %AVS16%); not in the default list
//       bare        bench_peer's bare protocol server, 64 KiB pieces
//       raw         a raw 64 KiB-piece stream of the same bytes
//       pipe-frame  the pixels through an anonymous pipe, one write a frame
//       pipe-64k    the same, 64 KiB writes
//       pipe-64k-1m the same with a 1 MiB pipe buffer
//       whole       bench_peer's bare server with the pixel block in one send
//       convert     bench_convert: the core's YC48 to YUV444P16 conversion of
//                   one frame, each time on flushed caches and again on warm
//                   ones (not in the default list)
//       bare-10ms   the bare server whose select waits 10 ms at a time, as the
//                   plug-in's loop does (not in the default list)
//       bare-split  the bare server with a socket call for every field of a
//                   request and of a reply's head (not in the default list)
//       y4m, y4m10, y4m16
//                   the plug-in's YUV4MPEG2 stream of %Y4M%, %Y4M10% or
//                   %Y4M16%, from the pipe the batch names (--y4m, --y4m10,
//                   --y4m16); not in the default list
//       blast, blast10, blast16
//                   a bench_peer that makes a named pipe as the plug-in makes
//                   a stream's and writes every opening the same bytes as
//                   the stream of 8, 10 or 16 bits, as fast as the reader
//                   takes them (not in the default list)
//       convert-y4m, convert-y4m10, convert-y4m16
//                   bench_convert: the core's conversion of that stream's
//                   frame, as convert does the 16-bit clip's (not in the
//                   default list)
//     The protocol lines talk as TCPSource does: version check and video
//     description once, then frame n+1 asked right after frame n has
//     arrived (frame numbers wrap at N), pixels thrown away, and at the end
//     the request for frame N and a CloseRequest. A frame's time runs from
//     its request to the last byte of its reply; on the stream lines from one
//     frame's last byte to the next one's.
//     The stream lines read as an encoder reads its input file: the pipe
//     opened by its path, the header line a byte at a time, then each frame
//     (its "FRAME\n" and planes) in reads that ask for all of the frame
//     that is missing. Every turn opens the pipe anew, so it reads the
//     stream from its start, and checks the header and the turn's first
//     frame byte for byte against the tools' reference (tools/pattern_y4m.h)
//     and every frame's "FRAME\n"; a frame's time runs from the end of the
//     one before.
//     Each bench_peer line keeps one connection (a blast line opens its pipe
//     for each turn and closes it after). The plug-in serves one connection
//     or stream opening at a time, so its lines share one: a turn on its
//     other port or on a stream first connects there or opens the stream,
//     then closes the connection or the opening that was open.
//     In a round the socket lines take T turns each, one after another, and
//     every pipe line and the conversion one turn with a process of its own.
//     A turn runs W ms (default 150) that are not counted, then M ms (default
//     300) that are: a process that has waited a while runs slow for about
//     100 ms. A first round, not reported, sets every line going. --label
//     goes into the report (auo2: the served line is framulcator.auo2; y4m,
//     y4m10, y4m16: the export of a profile naming that stream alone).
//
//   bench_client cpu --script PATH [--script16 PATH] | --line raw
//                --width W --height H --frames N --count C --rounds R --markers DIR
//     For bench/run.sh to read the CPU time of the serving process and the
//     wineserver from Linux's /proc: on the plug-in (3.2 and 4.1 in turns on
//     one connection, each opened by its version request, and with
//     --script16 the 16-bit clip in 3.2 on a connection of its own) or on
//     bench_peer's raw streams of each clip's bytes, R rounds of C frames
//     each (C / 3 for the 16-bit clip: as many bytes). Round r takes the
//     lines in their order turned by r. Before each run of frames it makes
//     DIR\ROUND.LINE.ready and waits for the script's DIR\ROUND.LINE.go,
//     after it makes DIR\ROUND.LINE.done, holding "frames=COUNT", and waits
//     for DIR\ROUND.LINE.read (LINE: 3.2, 4.1 and 16, or raw and raw16), so
//     the script reads the counters while nothing moves and the window holds
//     the frames alone.
//
//   bench_client idle --ms MS --marker PATH
//     Makes the marker file, then sleeps: an encoder that keeps the export
//     idle.
//
//   bench_client write --bytes N --block B --path PATH
//     Writes N bytes from memory to PATH with fwrite in blocks of B bytes,
//     as plainly as a program can, prints write.us= (from the first block to
//     the last) and deletes the file: what the plug-in's sound file is
//     measured against.
//
//   bench_client table [--idle PATH] [--sound PATH] [--sound-share PATH] REPORT...
//     Prints the comparison table of the reports and the targets' pass/fail.
#include "bench/bench_common.h"
#include "tools/pattern.h"
#include "tools/pattern_y4m.h"

#include <map>

// ---- rounds ----

struct RoundsOptions {
    const char *scriptPath;
    int servedPort;
    const char *script16Path;      // the 16-bit clip's script, %AVS16%
    int served16Port;
    const char *streamPaths[3];    // the pipes of %Y4M%, %Y4M10% and %Y4M16%
    int width, height, frames, rounds;
    const char *reportPath;
    const char *timesPath;         // every frame's time, for a closer look
    std::string modes;
    int pipeBuffer;
    int turns;                     // turns of every socket line in a round
    double warmupUs, timedUs;      // each turn: not counted, then counted
    const char *label;             // "auo2": the served line is framulcator.auo2; "y4m"...: a stream's export
    int count, cpuRounds;          // cpu: frames a run, runs a line
    const char *markers;           // cpu: the marker folder
    const char *cpuLine;           // cpu: "raw" for the raw stream, else the plug-in
};

// One bench_peer process serving one line: a port, or a blast's pipe.
struct Peer {
    HANDLE process;
    DWORD processId;
    uint16_t port;
    HANDLE quit;                   // a blast's: set, it ends
    char pipeName[64];             // a blast's pipe
};

static std::string ProgramFolder()
{
    char path[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return "";
    std::string folder(path, n);
    size_t slash = folder.find_last_of('\\');
    return slash == std::string::npos ? "" : folder.substr(0, slash + 1);
}

static int ReadServedPort(const char *scriptPath)
{
    FILE *f = fopen(scriptPath, "r");
    if (!f)
        return 0;
    char line[512] = {};
    int port = 0;
    if (fgets(line, sizeof line, f)) {
        const char *mark = strstr(line, "TCPSource(\"127.0.0.1\",");
        if (mark)
            port = atoi(mark + strlen("TCPSource(\"127.0.0.1\","));
    }
    fclose(f);
    return port;
}

// Starts a program of this folder whose standard input and output are the
// given handles (NULL: inherit ours).
static HANDLE StartChild(const std::string &commandLine, HANDLE input, HANDLE output)
{
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input ? input : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output ? output : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info;
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info))
        return NULL;
    CloseHandle(info.hThread);
    return info.hProcess;
}

// An anonymous pipe of which the child inherits one end: the read end when
// childReads, else the write end.
static bool MakePipe(HANDLE *read, HANDLE *write, bool childReads, DWORD size)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    if (!CreatePipe(read, write, &sa, size))
        return false;
    SetHandleInformation(childReads ? *write : *read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// Reads everything the child writes until it closes its end.
static std::string ReadToEnd(HANDLE pipe)
{
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, NULL) && n > 0)
        text.append(buffer, n);
    return text;
}

// Starts bench_peer with arguments; its first line into *said.
static bool StartPeerSaying(const char *arguments, Peer *peer, std::string *said)
{
    HANDLE read, write;
    if (!MakePipe(&read, &write, false, 0))
        return false;
    peer->process = StartChild("\"" + ProgramFolder() + "bench_peer.exe\"" + arguments, NULL, write);
    CloseHandle(write);
    peer->processId = peer->process ? GetProcessId(peer->process) : 0;
    char c;
    DWORD n;
    while (peer->process && said->size() < 200 && ReadFile(read, &c, 1, &n, NULL) && n == 1 && c != '\n')
        *said += c;
    CloseHandle(read);
    return peer->process != NULL;
}

static bool StartPeer(const RoundsOptions &o, const char *line, int waitUs, BenchClip clip, Peer *peer)
{
    memset(peer, 0, sizeof *peer);
    char arguments[192];
    snprintf(arguments, sizeof arguments,
             " serve --line %s --width %d --height %d --parent %lu --wait-us %d --clip %s", line, o.width,
             o.height, GetCurrentProcessId(), waitUs, clip == BenchClipYuv444p16 ? "yuv444p16" : "yuy2");
    std::string said;
    StartPeerSaying(arguments, peer, &said);
    unsigned port = 0;
    if (sscanf(said.c_str(), "port=%u", &port) != 1 || port == 0 || port > 65535) {
        fprintf(stderr, "bench_client: bench_peer (%s) said \"%s\"\n", line, said.c_str());
        return false;
    }
    peer->port = (uint16_t)port;
    return true;
}

// A blast of the stream of bits on a pipe of its own, which bench_peer
// has made once it says "ready".
static bool StartBlast(const RoundsOptions &o, int bits, Peer *peer)
{
    memset(peer, 0, sizeof *peer);
    snprintf(peer->pipeName, sizeof peer->pipeName, "\\\\.\\pipe\\framulcator-bench-%lu-blast%d.y4m",
             GetCurrentProcessId(), bits);
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    peer->quit = CreateEventA(&inherited, TRUE, FALSE, NULL);
    if (!peer->quit)
        return false;
    char arguments[256];
    snprintf(arguments, sizeof arguments, " blast --name %s --bits %d --width %d --height %d --frames %d --parent %lu "
             "--quit %lu", peer->pipeName, bits, o.width, o.height, o.frames, GetCurrentProcessId(),
             (unsigned long)(uintptr_t)peer->quit);
    std::string said;
    if (!StartPeerSaying(arguments, peer, &said) || said.compare(0, 5, "ready") != 0) {
        fprintf(stderr, "bench_client: bench_peer (blast%d) said \"%s\"\n", bits, said.c_str());
        return false;
    }
    return true;
}

// The peer ends with its connection (a blast when told to); one that does
// not is ended here.
static void StopPeer(Peer *peer)
{
    if (peer->quit)
        SetEvent(peer->quit);
    if (peer->process) {
        if (WaitForSingleObject(peer->process, 10000) != WAIT_OBJECT_0)
            TerminateProcess(peer->process, 1);
        CloseHandle(peer->process);
    }
    if (peer->quit)
        CloseHandle(peer->quit);
    memset(peer, 0, sizeof *peer);
}

// A frame reply's header and description in the dialect.
static int32_t HeadBytesOf(ProtocolDialect dialect)
{
    return dialect == Dialect41 ? (int32_t)sizeof(BenchReplyHead41) : (int32_t)sizeof(BenchReplyHead);
}

// Receives one frame reply whole into buffer and checks its head byte for
// byte against the one the clip's frame gets in the dialect.
static bool ReceiveFrameReply(SOCKET s, std::vector<char> &buffer, int32_t frameNumber,
                              const RoundsOptions &o, ProtocolDialect dialect = DialectClassic,
                              BenchClip clip = BenchClipYuy2)
{
    int32_t pixels = PixelBytesOf(o.width, o.height, clip);
    if (!ReceiveExactly(s, buffer.data(), HeadBytesOf(dialect) + pixels)) {
        fprintf(stderr, "bench_client: frame %d: receive failed, error %d\n", frameNumber, WSAGetLastError());
        return false;
    }
    bool expected;
    if (dialect == Dialect41) {
        BenchReplyHead41 want = MakeReplyHead41(frameNumber, o.width, o.height, clip);
        expected = memcmp(buffer.data(), &want, sizeof want) == 0;
    } else {
        BenchReplyHead want = MakeReplyHead(frameNumber, o.width, o.height, clip);
        expected = memcmp(buffer.data(), &want, sizeof want) == 0;
    }
    if (!expected)
        fprintf(stderr, "bench_client: unexpected reply for frame %d\n", frameNumber);
    return expected;
}

// As each generation asks: length 13, the frame number and 8 zero bytes
// (3.x), or length 5, the number alone (4.1).
static bool SendFrameRequest(SOCKET s, int32_t frameNumber, ProtocolDialect dialect = DialectClassic)
{
    unsigned char request[17] = {13, 0, 0, 0, FrameRequest};
    int size = sizeof request;
    if (dialect == Dialect41) {
        request[0] = 5;
        size = 9;
    }
    memcpy(request + 5, &frameNumber, 4);
    return send(s, (const char *)request, size, 0) == size;
}

// The version request of the dialect and its acknowledgement: 3.2 with 8
// bytes the server must not read meaning into, or 4.1 with the three words
// alone; compression bits 7 in both.
static bool ChooseDialect(SOCKET s, ProtocolDialect dialect)
{
    unsigned char version[25] = {21, 0, 0, 0, AckRequest, 3, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0};
    int size = sizeof version;
    if (dialect == Dialect41) {
        version[0] = 13;
        version[5] = 4;
        version[9] = 1;
        size = 17;
    }
    for (int i = 17; i < 25; i++)
        version[i] = (unsigned char)(GetTickCount() >> (i % 4));
    unsigned char reply[5];
    return send(s, (const char *)version, size, 0) == size && ReceiveExactly(s, (char *)reply, 5) &&
           reply[4] == AckReply;
}

// Opens the clip on a connected socket as TCPSource does: the version
// check, then the video description, which must be the clip's.
static bool OpenClipOn(SOCKET s, uint16_t port, const RoundsOptions &o, ProtocolDialect dialect,
                       BenchClip clip)
{
    unsigned char reply[53];
    unsigned char describe[5] = {1, 0, 0, 0, VideoDescriptionRequest};
    VideoDescription description = {};
    bool ok = ChooseDialect(s, dialect) &&
              send(s, (const char *)describe, 5, 0) == 5 && ReceiveExactly(s, (char *)reply, 53) &&
              reply[4] == VideoDescriptionReply;
    if (ok)
        memcpy(&description, reply + 5, sizeof description);
    if (!ok || description.width != o.width || description.height != o.height ||
        description.pixelType != PixelTypeOf(clip)) {
        fprintf(stderr, "bench_client: port %u: no %dx%d %s clip opened\n", port, o.width, o.height,
                clip == BenchClipYuv444p16 ? "YUV444P16" : "YUY2");
        return false;
    }
    return true;
}

// Connects to a protocol server and opens the clip. INVALID_SOCKET on
// failure.
static SOCKET OpenClip(uint16_t port, const RoundsOptions &o, ProtocolDialect dialect = DialectClassic,
                       BenchClip clip = BenchClipYuy2)
{
    SOCKET s = ConnectLoopback(port);
    if (s == INVALID_SOCKET) {
        fprintf(stderr, "bench_client: cannot connect to port %u\n", port);
        return s;
    }
    if (!OpenClipOn(s, port, o, dialect, clip)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The plug-in serves one connection at a time, from whichever of its two
// ports (the 8-bit clip's and the 16-bit clip's) it came in on, or one
// opening of one of its streams' pipes. The lines on one port share a
// connection; a line on the other port first connects there (a stream line
// opens its pipe) and only then closes the open connection (with a
// CloseRequest) or opening, so the serving loop finds the next client
// already waiting and does not pause for its 100 ms idle poll.
struct PluginLink {
    SOCKET socket;                 // INVALID_SOCKET: none open
    uint16_t port;
    ProtocolDialect dialect;       // what the open connection speaks
    BenchClip clip;
    HANDLE stream;                 // an opening of a stream's pipe, instead of a connection; NULL: none
};

// Closes what the link holds, a connection (with a CloseRequest) or a
// stream's opening.
static void DropLink(PluginLink *link)
{
    if (link->socket != INVALID_SOCKET) {
        unsigned char closeRequest[5] = {1, 0, 0, 0, CloseRequest};
        send(link->socket, (const char *)closeRequest, 5, 0);
        closesocket(link->socket);
        link->socket = INVALID_SOCKET;
    }
    if (link->stream) {
        CloseHandle(link->stream);
        link->stream = NULL;
    }
}

// Makes the link a connection to port speaking dialect; again: a version
// request even when the connection stays (another line of the port speaks
// the other dialect).
static bool UseLink(PluginLink *link, uint16_t port, ProtocolDialect dialect, BenchClip clip,
                    const RoundsOptions &o, bool again)
{
    if (link->socket != INVALID_SOCKET && link->port == port) {
        if (again && !ChooseDialect(link->socket, dialect))
            return false;
        link->dialect = dialect;
        return true;
    }
    SOCKET s = ConnectLoopback(port);
    if (s == INVALID_SOCKET) {
        fprintf(stderr, "bench_client: cannot connect to port %u\n", port);
        return false;
    }
    DropLink(link);
    if (!OpenClipOn(s, port, o, dialect, clip)) {
        closesocket(s);
        return false;
    }
    *link = PluginLink{s, port, dialect, clip, NULL};
    return true;
}

// What one line gathers: its frames' times and their span, counted only
// after the warm-up of each turn.
struct Timing {
    std::vector<double> frameUs;
    double timedUs;
    double rate;                   // frames a second over the whole last turn, warm-up included
    long long moved;               // frames over the whole run, warm-ups included
    std::vector<double> warmUs;    // the conversion line: each conversion on warm caches
};

// One turn of a protocol line: frames asked one at a time, each right after
// the one before has arrived, for warmupUs plus timedUs. A frame counts when
// it was asked after the warm-up; its time runs from its request to its
// reply's last byte. The last frame's pre-request is left out, so the
// connection rests while the other lines take their turn.
static bool FetchFrames(SOCKET s, int32_t *next, const RoundsOptions &o, std::vector<char> &buffer,
                        Timing *t, ProtocolDialect dialect, BenchClip clip)
{
    double begin = NowUs(), requested = begin, timedFrom = -1, arrived = begin;
    int frames = 0;
    for (;;) {
        if (!SendFrameRequest(s, *next, dialect) || !ReceiveFrameReply(s, buffer, *next, o, dialect, clip))
            return false;
        arrived = NowUs();
        frames++;
        t->moved++;
        *next = (*next + 1) % o.frames;
        if (timedFrom < 0 && requested - begin >= o.warmupUs)
            timedFrom = requested;
        if (timedFrom >= 0) {
            t->frameUs.push_back(arrived - requested);
            if (arrived - timedFrom >= o.timedUs)
                break;
        }
        requested = arrived;
    }
    t->timedUs += arrived - timedFrom;
    t->rate = frames * 1e6 / (arrived - begin);
    return true;
}

// Ends a clip as TCPSource does after the last frame: the pre-request one
// past the end, its reply taken whole, then CloseRequest.
static void CloseClip(SOCKET s, const RoundsOptions &o, std::vector<char> &buffer,
                      ProtocolDialect dialect = DialectClassic, BenchClip clip = BenchClipYuy2)
{
    if (SendFrameRequest(s, o.frames, dialect) && ReceiveFrameReply(s, buffer, o.frames, o, dialect, clip)) {
        unsigned char closeRequest[5] = {1, 0, 0, 0, CloseRequest};
        send(s, (const char *)closeRequest, 5, 0);
    }
    closesocket(s);
}

// How many frames a streamed turn asks for, from the line's last rate.
static int32_t TurnFrames(const RoundsOptions &o, double rate, int32_t fallback)
{
    if (rate <= 0)
        return fallback;
    double frames = rate * (o.warmupUs + o.timedUs) / 1e6;
    return (int32_t)std::min(1e6, std::max(4.0, frames + 1));
}

// Keeps the frames that started after the warm-up. Frame i ran from
// ends[i] to ends[i + 1] and took frameUs[i]; ends[0] is the turn's start.
static void CountAfterWarmup(const std::vector<double> &ends, const std::vector<double> &frameUs,
                             const RoundsOptions &o, Timing *t)
{
    size_t first = 0;
    while (first < frameUs.size() && ends[first] - ends[0] < o.warmupUs)
        first++;
    if (first < frameUs.size()) {
        t->frameUs.insert(t->frameUs.end(), frameUs.begin() + first, frameUs.end());
        t->timedUs += ends.back() - ends[first];
    }
    t->rate = ends.size() > 1 ? (ends.size() - 1) * 1e6 / (ends.back() - ends[0]) : 0;
}

// One turn of the raw line: a stream of as many frames as the line's rate
// fills the turn with; each frame's time runs from the end of the one
// before.
static bool StreamFrames(SOCKET s, const RoundsOptions &o, std::vector<char> &buffer, Timing *t,
                         BenchClip clip)
{
    int32_t total = TurnFrames(o, t->rate, 16);
    char command[5] = {'S'};
    memcpy(command + 1, &total, 4);
    if (send(s, command, 5, 0) != 5)
        return false;
    std::vector<double> ends(1, NowUs()), frameUs;
    for (int32_t n = 0; n < total; n++) {
        if (!ReceiveFrameReply(s, buffer, n, o, DialectClassic, clip))
            return false;
        ends.push_back(NowUs());
        frameUs.push_back(ends.back() - ends[ends.size() - 2]);
        t->moved++;
    }
    CountAfterWarmup(ends, frameUs, o, t);
    return true;
}

// A pipe buffer large enough that the writer runs ahead of the reader.
enum { BigPipeBuffer = 1 << 20 };

// One turn of a pipe line: frames of pixels written into an anonymous pipe
// (pipeBuffer 0: the system's default size) that a new reader process
// takes; times as on the raw line, from the reader's clock.
static bool RunPipe(const RoundsOptions &o, const std::vector<uint8_t> &pixels, int32_t pieceSize,
                    int pipeBuffer, Timing *t)
{
    int32_t count = TurnFrames(o, t->rate, o.frames);
    HANDLE dataRead, dataWrite, resultRead, resultWrite;
    if (!MakePipe(&dataRead, &dataWrite, true, (DWORD)pipeBuffer))
        return false;
    if (!MakePipe(&resultRead, &resultWrite, false, 0)) {
        CloseHandle(dataRead);
        CloseHandle(dataWrite);
        return false;
    }
    char arguments[128];
    snprintf(arguments, sizeof arguments, " pipe-read --bytes %u --frames %d", (unsigned)pixels.size(),
             count);
    HANDLE child = StartChild("\"" + ProgramFolder() + "bench_peer.exe\"" + arguments, dataRead,
                              resultWrite);
    CloseHandle(dataRead);
    CloseHandle(resultWrite);
    bool written = child != NULL;
    for (int n = 0; written && n < count; n++)
        written = WriteAllToPipe(dataWrite, (const char *)pixels.data(), (int32_t)pixels.size(),
                                 pieceSize);
    CloseHandle(dataWrite);
    std::string text = child ? ReadToEnd(resultRead) : "";
    CloseHandle(resultRead);
    if (child) {
        if (WaitForSingleObject(child, 10000) != WAIT_OBJECT_0)
            TerminateProcess(child, 1);
        CloseHandle(child);
    }
    if (!written)
        return false;
    // The reader prints the time of every frame after its first.
    std::vector<double> ends(1, 0), frameUs;
    const char *p = text.c_str();
    while (*p) {
        if (!strncmp(p, "error=", 6)) {
            fprintf(stderr, "bench_client: pipe reader: %.*s\n", (int)strcspn(p, "\r\n"), p);
            return false;
        }
        if (strncmp(p, "total=", 6)) {
            frameUs.push_back(atof(p));
            ends.push_back(ends.back() + frameUs.back());
        }
        p += strcspn(p, "\n");
        if (*p)
            p++;
    }
    if ((int32_t)frameUs.size() != count - 1)
        return false;
    t->moved += count;
    CountAfterWarmup(ends, frameUs, o, t);
    return true;
}

// ---- The YUV4MPEG2 stream lines ----

// What a stream of bits is, byte for byte, as the plug-in writes it of the
// stand-in host's static frame at its rate (30000/1001): the header line,
// and each frame's line and planes.
struct StreamReference {
    std::string header;
    std::string frame;
};

static StreamReference MakeStreamReference(const RoundsOptions &o, int bits)
{
    return StreamReference{Y4mHeader(o.width, o.height, 30000, 1001, bits),
                           "FRAME\n" + PatternY4mFrame(o.width, o.height, 0, bits, false)};
}

// Opens a stream's pipe by its path as an encoder opens its input; a pipe
// whose instances are all taken, or whose next one is still being made, is
// tried again for a while. NULL where it cannot be opened.
static HANDLE OpenStreamPipe(const std::string &path)
{
    DWORD error = 0;
    for (int tries = 0; tries < 1000; tries++) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND)
            break;
        Sleep(5);
    }
    fprintf(stderr, "bench_client: cannot open %s, error %lu\n", path.c_str(), error);
    return NULL;
}

// Reads count bytes, each read asking for all that is missing. 1: read
// whole; 0: the stream ended before its first byte; -1: it ended within
// them or the read failed.
static int ReadWhole(HANDLE h, char *bytes, int32_t count)
{
    int32_t got = 0;
    while (got < count) {
        DWORD n = 0;
        if (!ReadFile(h, bytes + got, (DWORD)(count - got), &n, NULL) || n == 0)
            return got == 0 ? 0 : -1;
        got += (int32_t)n;
    }
    return 1;
}

// One turn of a stream line on a pipe just opened: the header line a byte
// at a time, as a parser reads it, then frames until the turn's time is up
// or the stream ends. The header and the turn's first frame are compared
// byte for byte with the reference (in the warm-up), every frame's line
// too. The turn's clock starts at begin, before the pipe was opened.
static bool ReadStreamTurn(HANDLE h, double begin, const StreamReference &reference, const RoundsOptions &o,
                           std::vector<char> &buffer, Timing *t, const std::string &mode)
{
    std::string header;
    char c = 0;
    while (header.size() < 256 && c != '\n') {
        if (ReadWhole(h, &c, 1) != 1)
            break;
        header += c;
    }
    if (header != reference.header) {
        fprintf(stderr, "bench_client: %s: header \"%s\", not \"%s\"\n", mode.c_str(), header.c_str(),
                reference.header.c_str());
        return false;
    }
    const int32_t frameBytes = (int32_t)reference.frame.size();
    std::vector<double> ends(1, begin), frameUs;
    while (ends.back() - begin < o.warmupUs + o.timedUs) {
        int read = ReadWhole(h, buffer.data(), frameBytes);
        if (read == 0)
            break;                 // the export's last frame came
        double now = NowUs();
        bool expected = read == 1 && (frameUs.empty() ? memcmp(buffer.data(), reference.frame.data(), frameBytes) == 0
                                                      : memcmp(buffer.data(), "FRAME\n", 6) == 0);
        if (!expected) {
            fprintf(stderr, "bench_client: %s: frame %u %s\n", mode.c_str(), (unsigned)frameUs.size(),
                    read == 1 ? "is not the stream's" : "was cut short");
            return false;
        }
        frameUs.push_back(now - ends.back());
        ends.push_back(now);
        t->moved++;
    }
    CountAfterWarmup(ends, frameUs, o, t);
    return true;
}

static std::vector<std::string> SplitList(const std::string &text)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > start)
            items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// One turn of a conversion line: bench_convert (beside this program), a
// process of its own as a pipe's reader is, times the core's conversion of
// a frame of format (bench_convert's --format) for the turn's length; each
// cold conversion counts as a frame.
static bool RunConvert(const RoundsOptions &o, const char *format, Timing *t)
{
    HANDLE resultRead, resultWrite;
    if (!MakePipe(&resultRead, &resultWrite, false, 0))
        return false;
    char arguments[160];
    snprintf(arguments, sizeof arguments, " --width %d --height %d --warmup-ms %.0f --ms %.0f --format %s",
             o.width, o.height, o.warmupUs / 1000, o.timedUs / 1000, format);
    HANDLE child = StartChild("\"" + ProgramFolder() + "bench_convert.exe\"" + arguments, NULL, resultWrite);
    CloseHandle(resultWrite);
    std::string text = child ? ReadToEnd(resultRead) : "";
    CloseHandle(resultRead);
    DWORD exitCode = 1;
    if (child) {
        if (WaitForSingleObject(child, 10000) != WAIT_OBJECT_0)
            TerminateProcess(child, 1);
        GetExitCodeProcess(child, &exitCode);
        CloseHandle(child);
    }
    if (exitCode != 0) {
        fprintf(stderr, "bench_client: bench_convert failed: %s\n", text.c_str());
        return false;
    }
    const char *p = text.c_str();
    while (*p) {
        double cold, warm;
        if (sscanf(p, "cold=%lf warm=%lf", &cold, &warm) == 2) {
            t->frameUs.push_back(cold);
            t->warmUs.push_back(warm);
            t->timedUs += cold;
            t->moved++;
        }
        p += strcspn(p, "\n");
        if (*p)
            p++;
    }
    return !t->frameUs.empty();
}

// Lines that take one turn a round in a process of their own.
static bool IsChildMode(const std::string &mode)
{
    return mode.compare(0, 5, "pipe-") == 0 || mode.compare(0, 7, "convert") == 0;
}

// The plug-in's streams: y4m, y4m10, y4m16.
static bool IsStreamMode(const std::string &mode)
{
    return mode.compare(0, 3, "y4m") == 0;
}

static bool IsPluginMode(const std::string &mode)
{
    return mode == "served" || mode == "served41" || mode == "served16" || IsStreamMode(mode);
}

// The bits of a stream or blast line's stream (y4m, blast: 8; y4m10,
// blast10: 10; y4m16, blast16: 16); 0 for the other lines.
static int StreamBitsOf(const std::string &mode)
{
    std::string bits = IsStreamMode(mode) ? mode.substr(3) : mode.compare(0, 5, "blast") == 0 ? mode.substr(5)
                                                                                                : "-";
    return bits.empty() ? 8 : bits == "10" ? 10 : bits == "16" ? 16 : 0;
}

// Where the options keep a stream's pipe: %Y4M%, %Y4M10%, %Y4M16%.
static int StreamIndexOf(int bits)
{
    return bits == 8 ? 0 : bits == 10 ? 1 : 2;
}

struct Line {
    std::string mode;
    DWORD serverId;                // the serving process of a bench_peer line
    SOCKET socket;                 // a bench_peer line's connection, open for the whole run
    int32_t next;                  // the next frame a protocol line asks for
    Timing timing;
    bool failed;
    ProtocolDialect dialect;       // what the line's frame requests and replies speak
    BenchClip clip;
    bool plugin;                   // a line on one of the plug-in's ports or streams, through the PluginLink
    uint16_t port;                 // that port
    bool shared;                   // another line speaks the other dialect on the same port
    int bits;                      // a stream or blast line's stream; 0 for the others
    std::string pipePath;          // the pipe that line opens
    StreamReference reference;     // and what it must read there
};

// One turn of one line; false when the line broke.
static bool RunTurn(Line *line, PluginLink *link, const RoundsOptions &o, const std::vector<uint8_t> &pixels,
                    std::vector<char> &buffer)
{
    if (line->mode == "raw")
        return StreamFrames(line->socket, o, buffer, &line->timing, line->clip);
    if (line->mode == "pipe-frame")
        return RunPipe(o, pixels, INT32_MAX, o.pipeBuffer, &line->timing);
    if (line->mode == "pipe-64k")
        return RunPipe(o, pixels, SendPieceSize, o.pipeBuffer, &line->timing);
    if (line->mode == "pipe-64k-1m")
        return RunPipe(o, pixels, SendPieceSize, BigPipeBuffer, &line->timing);
    if (line->mode == "convert")
        return RunConvert(o, "clip16", &line->timing);
    if (line->mode.compare(0, 8, "convert-") == 0)
        return RunConvert(o, line->mode.c_str() + 8, &line->timing);
    // A stream line's turn opens the pipe anew; the opening, the header
    // and the first frame fall in the warm-up. The blast's opening is
    // closed after the turn; the plug-in's stays open, as its connection
    // does, until another of its lines takes over.
    if (line->bits) {
        double begin = NowUs();
        HANDLE h = OpenStreamPipe(line->pipePath);
        if (line->plugin) {
            DropLink(link);
            link->stream = h;
        }
        bool ok = h && ReadStreamTurn(h, begin, line->reference, o, buffer, &line->timing, line->mode);
        if (line->plugin && !ok)
            DropLink(link);
        else if (!line->plugin && h)
            CloseHandle(h);
        return ok;
    }
    if (!line->plugin)
        return FetchFrames(line->socket, &line->next, o, buffer, &line->timing, line->dialect, line->clip);
    // A new connection or a version request falls in the turn's warm-up,
    // which is not counted.
    bool ok = UseLink(link, line->port, line->dialect, line->clip, o, line->shared) &&
              FetchFrames(link->socket, &line->next, o, buffer, &line->timing, line->dialect, line->clip);
    // The next line of the plug-in starts on a connection of its own.
    if (!ok && link->socket != INVALID_SOCKET) {
        closesocket(link->socket);
        link->socket = INVALID_SOCKET;
    }
    return ok;
}

// Column i of row `row` of a Williams square of n: the first row is 0, 1,
// n-1, 2, n-2, ..., every next row adds 1 modulo n. For an even n from 4 up
// each ordered pair of neighbours occurs once in the n rows and the last of
// a row is never the first of the next. Two lines simply alternate; an odd
// number goes round in a circle (no pair twice in a row, not balanced).
static int BalancedOrder(int n, int row, int i)
{
    if (n % 2 || n == 2)
        return (i + row) % n;
    int first = i % 2 ? (i + 1) / 2 : (n - i / 2) % n;
    return (first + row) % n;
}

static int RunRounds(const RoundsOptions &o)
{
    if (o.width <= 0 || o.height <= 0 || o.frames < 1 || o.rounds < 1 || o.turns < 1 || !o.reportPath) {
        fprintf(stderr, "bench_client: rounds needs --width --height --frames --rounds --report\n");
        return 64;
    }
    int servedPort = o.servedPort, served16Port = o.served16Port;
    if (o.scriptPath)
        servedPort = ReadServedPort(o.scriptPath);
    if (o.script16Path)
        served16Port = ReadServedPort(o.script16Path);
    std::vector<std::string> modes;
    const char *known[] = {"served", "served41", "served16", "bare", "raw", "pipe-frame", "pipe-64k",
                           "pipe-64k-1m", "whole", "convert", "bare-10ms", "bare-split", "y4m", "y4m10",
                           "y4m16", "blast", "blast10", "blast16", "convert-y4m", "convert-y4m10",
                           "convert-y4m16"};
    for (const std::string &m : SplitList(o.modes)) {
        bool found = false;
        for (const char *k : known)
            found = found || m == k;
        if (!found) {
            fprintf(stderr, "bench_client: unknown mode %s\n", m.c_str());
            return 64;
        }
        // Without the plug-in's port the other lines still run.
        if ((m == "served" || m == "served41") && servedPort <= 0) {
            fprintf(stderr, "bench_client: no port of the plug-in, no served line\n");
            continue;
        }
        if (m == "served16" && served16Port <= 0) {
            fprintf(stderr, "bench_client: no 16-bit port of the plug-in (--script16), no served16 line\n");
            continue;
        }
        if (IsStreamMode(m) && !o.streamPaths[StreamIndexOf(StreamBitsOf(m))]) {
            fprintf(stderr, "bench_client: no pipe of the plug-in's %s stream (--%s), no %s line\n", m.c_str(),
                    m.c_str(), m.c_str());
            continue;
        }
        modes.push_back(m);
    }

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    std::vector<uint8_t> pixels((size_t)PixelBytesOf(o.width, o.height));
    FillPattern(pixels.data(), o.width, o.height, 0);
    std::vector<char> buffer(sizeof(BenchReplyHead41) + (size_t)PixelBytesOf(o.width, o.height, BenchClipYuv444p16));

    std::vector<Line> sockets, pipes;
    std::vector<Peer> peers;
    bool opened = true;
    // Both served lines of the 8-bit port share its connection, each turn
    // choosing its dialect.
    bool bothServed = std::count(modes.begin(), modes.end(), "served") &&
                      std::count(modes.begin(), modes.end(), "served41");
    PluginLink link = {INVALID_SOCKET, 0, DialectClassic, BenchClipYuy2, NULL};
    for (const std::string &m : modes) {
        Line line = {m, 0, INVALID_SOCKET, 0, {}, false, DialectClassic, BenchClipYuy2, false, 0, false,
                     StreamBitsOf(m), "", {}};
        if (IsChildMode(m)) {
            pipes.push_back(line);
            continue;
        }
        if (line.bits) {
            line.reference = MakeStreamReference(o, line.bits);
            line.plugin = IsStreamMode(m);
            if (line.plugin) {
                line.pipePath = o.streamPaths[StreamIndexOf(line.bits)];
            } else {
                Peer peer;
                bool started = StartBlast(o, line.bits, &peer);
                opened = opened && started;
                line.pipePath = peer.pipeName;
                line.serverId = peer.processId;
                peers.push_back(peer);
            }
        } else if (IsPluginMode(m)) {
            line.plugin = true;
            line.dialect = m == "served41" ? Dialect41 : DialectClassic;
            line.clip = m == "served16" ? BenchClipYuv444p16 : BenchClipYuy2;
            line.port = (uint16_t)(m == "served16" ? served16Port : servedPort);
            line.shared = m != "served16" && bothServed;
            // Each port is opened once here, so a port that serves no clip
            // stops the run before it begins.
            opened = opened && UseLink(&link, line.port, line.dialect, line.clip, o, line.shared);
        } else {
            Peer peer;
            if (StartPeer(o, m == "bare-10ms" ? "bare" : m.c_str(), m == "bare-10ms" ? 10000 : 0, BenchClipYuy2,
                          &peer))
                line.socket = m == "raw" ? ConnectLoopback(peer.port) : OpenClip(peer.port, o);
            line.serverId = peer.processId;
            peers.push_back(peer);
            opened = opened && line.socket != INVALID_SOCKET;
        }
        sockets.push_back(line);
    }

    FILE *report = opened ? fopen(o.reportPath, "w") : NULL;
    if (!report)
        fprintf(stderr, "bench_client: %s\n", opened ? "cannot write the report" : "a line did not open");
    FILE *times = report && o.timesPath ? fopen(o.timesPath, "w") : NULL;
    if (report && o.label)
        fprintf(report, "label=%s\n", o.label);
    if (report)
        fprintf(report, "size width=%d height=%d frames=%d rounds=%d turns=%d warmupMs=%.0f turnMs=%.0f\n",
                o.width, o.height, o.frames, o.rounds, o.turns, o.warmupUs / 1000, o.timedUs / 1000);
    int failures = 0;
    // Round -1 only sets every line going and learns the streamed lines' rates.
    for (int round = -1; report && round < o.rounds; round++) {
        for (Line &line : sockets) {
            line.timing.frameUs.clear();
            line.timing.timedUs = 0;
        }
        for (Line &line : pipes) {
            line.timing.frameUs.clear();
            line.timing.warmUs.clear();
            line.timing.timedUs = 0;
        }
        // The socket lines take turns in the orders of a balanced Latin
        // square: over n turns every line runs once right after every other
        // line, whatever is left of the one before meets them all alike, and
        // no line runs twice in a row (a second turn in a row skips a
        // warm-up the others pay).
        for (int turn = 0; turn < o.turns && !sockets.empty(); turn++) {
            int row = ((round + 1) * o.turns + turn) % (int)sockets.size();
            for (size_t i = 0; i < sockets.size(); i++) {
                Line &line = sockets[BalancedOrder((int)sockets.size(), row, (int)i)];
                if (!line.failed)
                    line.failed = !RunTurn(&line, &link, o, pixels, buffer);
            }
        }
        // A pipe needs a reader process of its own, and so does the
        // conversion, so each takes one turn a round.
        for (size_t i = 0; i < pipes.size(); i++) {
            Line &line = pipes[(round + 1 + i) % pipes.size()];
            line.failed = !RunTurn(&line, &link, o, pixels, buffer);
        }
        if (round < 0)
            continue;
        std::vector<Line *> all;
        for (Line &line : sockets)
            all.push_back(&line);
        for (Line &line : pipes)
            all.push_back(&line);
        for (Line *line : all) {
            if (line->failed || line->timing.frameUs.empty()) {
                fprintf(stderr, "bench_client: %dx%d %s failed in round %d\n", o.width, o.height,
                        line->mode.c_str(), round);
                failures++;
                continue;
            }
            RunStats stats = ComputeRunStats(line->timing.frameUs, line->timing.timedUs);
            fprintf(report, "run mode=%s round=%d fps=%.3f median=%.4f p99=%.4f max=%.4f frames=%u",
                    line->mode.c_str(), round, stats.fps, stats.medianMs, stats.p99Ms, stats.maxMs,
                    (unsigned)line->timing.frameUs.size());
            if (!line->timing.warmUs.empty())
                fprintf(report, " warm=%.4f", Median(line->timing.warmUs) / 1000);
            fprintf(report, "\n");
            if (times)
                for (size_t n = 0; n < line->timing.frameUs.size(); n++)
                    fprintf(times, "%s %d %u %.1f\n", line->mode.c_str(), round, (unsigned)n,
                            line->timing.frameUs[n]);
        }
        for (Line &line : pipes)
            line.failed = false;
        fflush(report);
        fprintf(stderr, "bench: %dx%d round %d of %d done\n", o.width, o.height, round + 1, o.rounds);
    }
    // What moved on each line, for counting socket calls per frame.
    for (const std::vector<Line> *lines : {&sockets, &pipes})
        for (const Line &line : *lines)
            if (report)
                fprintf(report, "moved mode=%s server=%lu frames=%lld\n", line.mode.c_str(),
                        line.serverId, line.timing.moved);
    for (Line &line : sockets) {
        if (line.socket == INVALID_SOCKET)
            continue;
        if (line.mode == "raw" || line.failed)
            closesocket(line.socket);
        else
            CloseClip(line.socket, o, buffer);
    }
    if (link.socket != INVALID_SOCKET) {
        CloseClip(link.socket, o, buffer, link.dialect, link.clip);
        link.socket = INVALID_SOCKET;
    }
    // A stream's opening, if that was the last.
    DropLink(&link);
    if (times)
        fclose(times);
    if (report) {
        fprintf(report, "failures=%d\n", failures);
        fclose(report);
    }
    for (Peer &peer : peers)
        StopPeer(&peer);
    WSACleanup();
    return failures || !report ? 1 : 0;
}

// ---- cpu ----

enum {
    CpuWarmFrames = 10,            // before each run, not read
    CpuAnswerWaitMs = 60000,       // for each of the script's markers
};

static std::string MarkerPath(const RoundsOptions &o, int round, const char *line, const char *what)
{
    char path[MAX_PATH * 2];
    if (round < 0)
        snprintf(path, sizeof path, "%s\\%s", o.markers, what);
    else
        snprintf(path, sizeof path, "%s\\%d.%s.%s", o.markers, round, line, what);
    return path;
}

// The marker holds text, if any, once it appears under its name: it is
// written under another name first and then renamed.
static bool MakeMarker(const RoundsOptions &o, int round, const char *line, const char *what,
                       const char *text = "")
{
    std::string path = MarkerPath(o, round, line, what), part = path + ".part";
    HANDLE marker = CreateFileA(part.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0, length = (DWORD)strlen(text);
    bool ok = marker != INVALID_HANDLE_VALUE && (length == 0 || (WriteFile(marker, text, length, &written, NULL) &&
                                                                 written == length));
    if (marker != INVALID_HANDLE_VALUE)
        CloseHandle(marker);
    ok = ok && MoveFileExA(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!ok)
        fprintf(stderr, "bench_client: cannot create %s\n", path.c_str());
    return ok;
}

// The script's answer: a marker it makes once it has read the counters.
static bool AwaitMarker(const RoundsOptions &o, int round, const char *line, const char *what)
{
    std::string path = MarkerPath(o, round, line, what);
    for (int waited = 0; waited < CpuAnswerWaitMs; waited++) {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        Sleep(1);
    }
    fprintf(stderr, "bench_client: %s never came\n", path.c_str());
    return false;
}

// count frames on a protocol connection, each asked once the one before has
// arrived; or, on the raw stream, count frames in one stream.
static bool MoveFrames(SOCKET s, bool raw, int32_t *next, int32_t count, const RoundsOptions &o,
                       std::vector<char> &buffer, ProtocolDialect dialect, BenchClip clip)
{
    if (raw) {
        char command[5] = {'S'};
        memcpy(command + 1, &count, 4);
        if (send(s, command, 5, 0) != 5)
            return false;
        for (int32_t n = 0; n < count; n++)
            if (!ReceiveFrameReply(s, buffer, n, o, DialectClassic, clip))
                return false;
        return true;
    }
    for (int32_t i = 0; i < count; i++) {
        if (!SendFrameRequest(s, *next, dialect) || !ReceiveFrameReply(s, buffer, *next, o, dialect, clip))
            return false;
        *next = (*next + 1) % o.frames;
    }
    return true;
}

// One line of the cpu runs, named as in the markers. The 16-bit lines move
// a third as many frames as the others, as many bytes, so every window the
// script reads is about as long.
struct CpuLine {
    const char *name;
    ProtocolDialect dialect;
    BenchClip clip;
    uint16_t port;                 // the plug-in's port of the line
    Peer peer;                     // the raw stream's bench_peer
    SOCKET socket;                 // the raw stream's connection
    int32_t next;
};

// On the plug-in: 3.2 and 4.1 on the 8-bit port's connection, and with
// --script16 the 16-bit clip (3.2) on a connection of its own. On the raw
// side: a bench_peer stream of each clip's bytes. Round r runs the lines in
// the order of the list turned by r, so each goes first in turn.
static int RunCpu(const RoundsOptions &o)
{
    const bool raw = o.cpuLine && !strcmp(o.cpuLine, "raw");
    int servedPort = o.scriptPath ? ReadServedPort(o.scriptPath) : o.servedPort;
    int served16Port = o.script16Path ? ReadServedPort(o.script16Path) : o.served16Port;
    if (o.width <= 0 || o.height <= 0 || o.frames < 1 || o.count < 1 || o.cpuRounds < 1 || !o.markers ||
        (!raw && servedPort <= 0) || (!raw && o.script16Path && served16Port <= 0)) {
        fprintf(stderr, "bench_client: cpu needs --script [--script16] or --line raw, --width --height --frames "
                        "--count --rounds --markers\n");
        return 64;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    std::vector<char> buffer(sizeof(BenchReplyHead41) + (size_t)PixelBytesOf(o.width, o.height, BenchClipYuv444p16));
    std::vector<CpuLine> lines;
    if (raw) {
        lines.push_back(CpuLine{"raw", DialectClassic, BenchClipYuy2, 0, {}, INVALID_SOCKET, 0});
        lines.push_back(CpuLine{"raw16", DialectClassic, BenchClipYuv444p16, 0, {}, INVALID_SOCKET, 0});
    } else {
        lines.push_back(CpuLine{"3.2", DialectClassic, BenchClipYuy2, (uint16_t)servedPort, {}, INVALID_SOCKET, 0});
        lines.push_back(CpuLine{"4.1", Dialect41, BenchClipYuy2, (uint16_t)servedPort, {}, INVALID_SOCKET, 0});
        if (served16Port > 0)
            lines.push_back(
                CpuLine{"16", DialectClassic, BenchClipYuv444p16, (uint16_t)served16Port, {}, INVALID_SOCKET, 0});
    }
    bool ok = true;
    PluginLink link = {INVALID_SOCKET, 0, DialectClassic, BenchClipYuy2, NULL};
    for (CpuLine &line : lines) {
        if (raw)
            ok = ok && StartPeer(o, "raw", 0, line.clip, &line.peer) &&
                 (line.socket = ConnectLoopback(line.peer.port)) != INVALID_SOCKET;
        else
            ok = ok && UseLink(&link, line.port, line.dialect, line.clip, o, line.port == servedPort);
    }
    ok = ok && MakeMarker(o, -1, "", "start");
    const int n = (int)lines.size();
    for (int round = 0; ok && round < o.cpuRounds; round++) {
        for (int i = 0; ok && i < n; i++) {
            CpuLine &line = lines[(i + round) % n];
            // The connection's change, if any, and the warm frames stay
            // outside the window the script reads.
            ok = raw || UseLink(&link, line.port, line.dialect, line.clip, o, line.port == servedPort);
            SOCKET s = raw ? line.socket : link.socket;
            int32_t count = line.clip == BenchClipYuv444p16 ? std::max(1, o.count / 3) : o.count;
            char moved[32];
            snprintf(moved, sizeof moved, "frames=%d\n", count);
            ok = ok && MoveFrames(s, raw, &line.next, CpuWarmFrames, o, buffer, line.dialect, line.clip) &&
                 MakeMarker(o, round, line.name, "ready") && AwaitMarker(o, round, line.name, "go") &&
                 MoveFrames(s, raw, &line.next, count, o, buffer, line.dialect, line.clip) &&
                 MakeMarker(o, round, line.name, "done", moved) && AwaitMarker(o, round, line.name, "read");
        }
    }
    if (link.socket != INVALID_SOCKET) {
        if (ok)
            CloseClip(link.socket, o, buffer, link.dialect, link.clip);
        else
            closesocket(link.socket);
    }
    for (CpuLine &line : lines) {
        if (line.socket != INVALID_SOCKET)
            closesocket(line.socket);
        StopPeer(&line.peer);
    }
    WSACleanup();
    if (!ok)
        fprintf(stderr, "bench_client: the cpu runs broke off\n");
    return ok ? 0 : 1;
}

// ---- idle ----

// The CPU the host spends meanwhile is read by bench/run.sh from Linux's
// /proc: Wine's GetProcessTimes does not report another process's CPU time.
static int RunIdle(int ms, const char *markerPath)
{
    if (markerPath) {
        HANDLE marker = CreateFileA(markerPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (marker == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "bench_client: cannot create %s\n", markerPath);
            return 2;
        }
        CloseHandle(marker);
    }
    Sleep((DWORD)ms);
    return 0;
}

// ---- write ----

static int RunWrite(long long bytes, int blockBytes, const char *path)
{
    if (bytes < 0 || blockBytes <= 0 || !path) {
        fprintf(stderr, "bench_client: write needs --bytes, --block and --path\n");
        return 64;
    }
    std::vector<char> block((size_t)blockBytes);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (char)(i * 7);
    FILE *f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "bench_client: cannot create %s\n", path);
        return 2;
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    bool whole = true;
    for (long long done = 0; done < bytes && whole;) {
        size_t piece = (size_t)std::min<long long>(blockBytes, bytes - done);
        whole = fwrite(block.data(), 1, piece, f) == piece;
        done += piece;
    }
    QueryPerformanceCounter(&end);
    whole = fclose(f) == 0 && whole;
    DeleteFileA(path);
    if (!whole) {
        fprintf(stderr, "bench_client: writing %s failed\n", path);
        return 1;
    }
    printf("write.us=%lld\n", (end.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart);
    return 0;
}

// ---- table ----

struct Run {
    int round;
    double fps, median, p99, max;
    unsigned frames;
    double warm;                   // the conversion line: its median on warm caches, ms; else 0
};

struct SizeReport {
    int width, height, frames, rounds;
    bool auo2;                     // the served line is framulcator.auo2 in standin_host2
    std::string stream;            // y4m, y4m10, y4m16: the export of a profile naming that stream alone
    std::map<std::string, std::vector<Run>> runs;
};

static bool ReadReport(const char *path, SizeReport *r)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    r->width = r->height = 0;
    r->auo2 = false;
    r->stream.clear();
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char mode[64];
        Run run;
        if (sscanf(line, "label=%63s", mode) == 1) {
            r->auo2 = !strcmp(mode, "auo2");
            if (IsStreamMode(mode))
                r->stream = mode;
            continue;
        }
        if (sscanf(line, "size width=%d height=%d frames=%d rounds=%d", &r->width, &r->height,
                   &r->frames, &r->rounds) == 4)
            continue;
        run.frames = 0;
        run.warm = 0;
        if (sscanf(line, "run mode=%63s round=%d fps=%lf median=%lf p99=%lf max=%lf frames=%u", mode,
                   &run.round, &run.fps, &run.median, &run.p99, &run.max, &run.frames) >= 6) {
            const char *warm = strstr(line, " warm=");
            if (warm)
                run.warm = atof(warm + 6);
            r->runs[mode].push_back(run);
        }
    }
    fclose(f);
    return r->width > 0;
}

static double MedianOf(const std::vector<Run> &runs, double Run::*field)
{
    std::vector<double> values;
    for (const Run &run : runs)
        values.push_back(run.*field);
    return Median(values);
}

static double MaxOf(const std::vector<Run> &runs, double Run::*field)
{
    double m = 0;
    for (const Run &run : runs)
        m = std::max(m, run.*field);
    return m;
}

// served fps / the fps of the other lines in the same round (the fastest
// of them where several are named): the median over rounds and the lowest
// and highest round. All 0 without data.
struct Ratio {
    double median, low, high;
};

static Ratio PairedRatio(const SizeReport &r, std::initializer_list<const char *> others,
                         const char *line = "served")
{
    Ratio ratio = {0, 0, 0};
    auto served = r.runs.find(line);
    if (served == r.runs.end())
        return ratio;
    std::vector<double> ratios;
    for (const Run &s : served->second) {
        double best = 0;
        for (const char *other : others) {
            auto found = r.runs.find(other);
            if (found == r.runs.end())
                continue;
            for (const Run &o : found->second)
                if (o.round == s.round)
                    best = std::max(best, o.fps);
        }
        if (best > 0)
            ratios.push_back(s.fps / best);
    }
    if (ratios.empty())
        return ratio;
    ratio.median = Median(ratios);
    ratio.low = *std::min_element(ratios.begin(), ratios.end());
    ratio.high = *std::max_element(ratios.begin(), ratios.end());
    return ratio;
}

static Ratio SpreadOf(const std::vector<Run> &runs, double Run::*field)
{
    Ratio spread = {MedianOf(runs, field), 0, 0};
    if (runs.empty())
        return spread;
    spread.low = spread.high = runs[0].*field;
    for (const Run &run : runs) {
        spread.low = std::min(spread.low, run.*field);
        spread.high = std::max(spread.high, run.*field);
    }
    return spread;
}

// line's field over other's in each round both ran, times scale: the median
// over rounds and the lowest and highest round. All 0 without data.
static Ratio RoundByRound(const SizeReport &r, const char *line, double Run::*field, const char *other,
                          double Run::*otherField, double scale)
{
    Ratio ratio = {0, 0, 0};
    auto top = r.runs.find(line), bottom = r.runs.find(other);
    if (top == r.runs.end() || bottom == r.runs.end())
        return ratio;
    std::vector<double> ratios;
    for (const Run &a : top->second)
        for (const Run &b : bottom->second)
            if (a.round == b.round && b.*otherField > 0)
                ratios.push_back(scale * (a.*field) / (b.*otherField));
    if (ratios.empty())
        return ratio;
    ratio.median = Median(ratios);
    ratio.low = *std::min_element(ratios.begin(), ratios.end());
    ratio.high = *std::max_element(ratios.begin(), ratios.end());
    return ratio;
}

static Ratio RatioOf(const std::vector<double> &values)
{
    if (values.empty())
        return Ratio{0, 0, 0};
    return Ratio{Median(values), *std::min_element(values.begin(), values.end()),
                 *std::max_element(values.begin(), values.end())};
}

static std::string ReadKey(const std::string &text, const char *key)
{
    std::string k = std::string(key) + "=";
    size_t at = 0;
    while ((at = text.find(k, at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            size_t end = text.find_first_of("\r\n", at);
            return text.substr(at + k.size(), end == std::string::npos ? std::string::npos
                                                                       : end - at - k.size());
        }
        at++;
    }
    return "";
}

static std::string ReadText(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "r");
    if (!f)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

struct Check {
    std::string what;
    Ratio value;                   // the median and the lowest and highest round
    const char *target;
    bool pass;
};

static void AddCheck(std::vector<Check> *checks, const char *size, const char *what, Ratio value,
                     const char *target, bool pass)
{
    char text[160];
    snprintf(text, sizeof text, "%-10s %s", size, what);
    checks->push_back(Check{text, value, target, pass});
}

// "sound round=R bytes=B wav.us=W plain.us=P" lines: the sound file's
// throughput over a plain write of as many bytes, per round.
static bool ReadSound(const char *path, std::vector<double> *ratios, double *wavMBs, double *plainMBs)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    std::vector<double> wav, plain;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        int round;
        long long bytes, wavUs, plainUs;
        if (sscanf(line, "sound round=%d bytes=%lld wav.us=%lld plain.us=%lld", &round, &bytes, &wavUs,
                   &plainUs) == 4 &&
            wavUs > 0 && plainUs > 0) {
            wav.push_back(bytes / (double)wavUs);
            plain.push_back(bytes / (double)plainUs);
            ratios->push_back((double)plainUs / wavUs);
        }
    }
    fclose(f);
    if (ratios->empty())
        return false;
    *wavMBs = Median(wav);
    *plainMBs = Median(plain);
    return true;
}

// "share round=R size=WxH frames=N sound.us=U elapsed.ms=M" lines: the
// sound file's time over its whole export's, in %, per round; the size and
// frames and the medians of both times for the table's line.
struct SoundShare {
    std::vector<double> percents;
    std::vector<double> soundMs, exportMs;
    char size[32];
    int frames;
};

static bool ReadSoundShare(const char *path, SoundShare *share)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        int round, frames;
        char size[32];
        long long soundUs, elapsedMs;
        if (sscanf(line, "share round=%d size=%31s frames=%d sound.us=%lld elapsed.ms=%lld", &round, size,
                   &frames, &soundUs, &elapsedMs) == 5 &&
            elapsedMs > 0) {
            share->percents.push_back(100.0 * soundUs / 1000 / elapsedMs);
            share->soundMs.push_back(soundUs / 1000.0);
            share->exportMs.push_back((double)elapsedMs);
            snprintf(share->size, sizeof share->size, "%s", size);
            share->frames = frames;
        }
    }
    fclose(f);
    return !share->percents.empty();
}

// A stream's export: its bytes a second against the blast's of the same
// bytes (a target for %Y4M%, a figure for the others) and its conversion's
// share of its frame's time, round by round; its frames a second against
// the served clips' of the same size (the median of the rounds of each
// export: the plug-in's clips are served in an export of their own).
static void AddStreamChecks(const SizeReport &r, const char *size, const char *variable, double servedFps,
                            double served16Fps, std::vector<Check> *checks, std::vector<std::string> *notes)
{
    const std::string &m = r.stream;
    const std::string blastMode = "blast" + m.substr(3), convertMode = "convert-" + m;
    Ratio blast = PairedRatio(r, {blastMode.c_str()}, m.c_str());
    Ratio share = RoundByRound(r, convertMode.c_str(), &Run::median, m.c_str(), &Run::median, 100);
    Ratio warmShare = RoundByRound(r, convertMode.c_str(), &Run::warm, m.c_str(), &Run::median, 100);
    char what[96];
    if (m == "y4m" && blast.median > 0) {
        snprintf(what, sizeof what, "%s stream bytes/s / pipe blast bytes/s", variable);
        AddCheck(checks, size, what, blast, ">= 0.9", blast.median >= 0.9);
    }
    if (share.median > 0) {
        snprintf(what, sizeof what, "%s conversion's share of its frame, %%", variable);
        AddCheck(checks, size, what, share, "<= 10", share.median <= 10);
    }
    auto found = r.runs.find(m);
    double fps = found == r.runs.end() ? 0 : MedianOf(found->second, &Run::fps);
    char note[512];
    int used = snprintf(note, sizeof note, "%-10s", size);
    struct {
        const char *name;
        double value;
    } ratios[] = {
        {"fps/served fps", servedFps > 0 ? fps / servedFps : 0},
        {"fps/served 16-bit fps", m == "y4m16" && served16Fps > 0 ? fps / served16Fps : 0},
        {"bytes/s / pipe blast bytes/s", m != "y4m" ? blast.median : 0},
        {"conversion share with warm caches (%)", warmShare.median},
    };
    for (const auto &ratio : ratios)
        if (ratio.value > 0 && used < (int)sizeof note)
            used += snprintf(note + used, sizeof note - used, "  %s %s %.3f", variable, ratio.name, ratio.value);
    if (used > 10)
        notes->push_back(note);
}

static int PrintTable(const char *idlePath, const char *soundPath, const char *sharePath,
                      const std::vector<const char *> &paths)
{
    // MB/s counts the clip's pixel bytes: the 16-bit lines move three times
    // the 8-bit ones' a frame (the conversion: the bytes it writes); a
    // stream's, its planes' (bits: the stream's; 0 for a clip).
    struct Line {
        const char *mode, *label;
        BenchClip clip;
        int bits;
    } lines[] = {
        {"served", "served: framulcator.auo in standin_host", BenchClipYuy2, 0},
        {"served41", "served, 4.1: TCPDeliver 0.2's dialect", BenchClipYuy2, 0},
        {"served16", "served 16-bit: YUV444P16 from YC48, 3.x", BenchClipYuv444p16, 0},
        {"convert", "its conversion alone, cold caches", BenchClipYuv444p16, 0},
        {"bare", "bare protocol server, 64 KiB sends", BenchClipYuy2, 0},
        {"bare-10ms", "the same, select waits of 10 ms (info)", BenchClipYuy2, 0},
        {"bare-split", "the same, a call for every field (info)", BenchClipYuy2, 0},
        {"raw", "raw TCP stream, 64 KiB sends", BenchClipYuy2, 0},
        {"pipe-frame", "pipe, whole-frame writes", BenchClipYuy2, 0},
        {"pipe-64k", "pipe, 64 KiB writes", BenchClipYuy2, 0},
        {"pipe-64k-1m", "pipe, 64 KiB writes, 1 MiB buffer (info)", BenchClipYuy2, 0},
        {"whole", "bare server, pixels in one send (info)", BenchClipYuy2, 0},
        {"y4m", "%Y4M%: 8-bit 4:2:0 stream, named pipe", BenchClipYuy2, 8},
        {"blast", "named-pipe blast of the same bytes", BenchClipYuy2, 8},
        {"convert-y4m", "its conversion alone, cold caches", BenchClipYuy2, 8},
        {"y4m10", "%Y4M10%: 10-bit 4:2:0 stream, named pipe", BenchClipYuy2, 10},
        {"blast10", "named-pipe blast, the same bytes (info)", BenchClipYuy2, 10},
        {"convert-y4m10", "its conversion alone, cold caches", BenchClipYuy2, 10},
        {"y4m16", "%Y4M16%: 16-bit 4:4:4 stream, named pipe", BenchClipYuy2, 16},
        {"blast16", "named-pipe blast, the same bytes (info)", BenchClipYuy2, 16},
        {"convert-y4m16", "its conversion alone, cold caches", BenchClipYuy2, 16},
    };
    printf("%-10s %-42s %8s %7s %7s %7s %7s %7s\n", "size", "line", "fps", "MB/s", "med ms", "p99 ms",
           "max ms", "frames");
    std::vector<Check> checks;
    std::vector<std::string> notes;
    int unreadable = 0;
    // The plug-in's served clips by size, for the streams' exports after them.
    std::map<std::string, double> servedFps, served16Fps;
    for (const char *path : paths) {
        SizeReport r;
        if (!ReadReport(path, &r)) {
            fprintf(stderr, "bench_client: cannot read %s\n", path);
            unreadable++;
            continue;
        }
        char size[32];
        snprintf(size, sizeof size, "%dx%d", r.width, r.height);
        // The .auo2's rows and targets carry its name; it is measured at one
        // size, against the bare server alone.
        if (r.auo2)
            printf("%-10s %s\n", size, "(64-bit prefix, framulcator.auo2)");
        const char *variable = r.stream == "y4m" ? "%Y4M%" : r.stream == "y4m10" ? "%Y4M10%" : "%Y4M16%";
        if (!r.stream.empty())
            printf("%-10s (its own export, of a profile naming %s alone)\n", size, variable);
        bool first = true;
        for (const Line &line : lines) {
            auto found = r.runs.find(line.mode);
            if (found == r.runs.end())
                continue;
            const std::vector<Run> &runs = found->second;
            double fps = MedianOf(runs, &Run::fps);
            unsigned frames = 0;
            for (const Run &run : runs)
                frames += run.frames;
            const char *label = r.auo2 && !strcmp(line.mode, "served") ? "served: framulcator.auo2 in standin_host2"
                                                                       : line.label;
            double megabytes = (line.bits ? Y4mPlaneBytesOf(r.width, r.height, line.bits)
                                          : PixelBytesOf(r.width, r.height, line.clip)) / 1e6;
            bool headed = r.auo2 || !r.stream.empty();
            printf("%-10s %-42s %8.1f %7.1f %7.3f %7.3f %7.3f %7u\n", first && !headed ? size : "", label, fps,
                   fps * megabytes, MedianOf(runs, &Run::median), MedianOf(runs, &Run::p99),
                   MaxOf(runs, &Run::max), frames);
            first = false;
        }
        if (!r.stream.empty()) {
            AddStreamChecks(r, size, variable, servedFps[size], served16Fps[size], &checks, &notes);
            continue;
        }
        if (r.runs.count("served") == 0)
            continue;
        if (!r.auo2) {
            servedFps[size] = MedianOf(r.runs["served"], &Run::fps);
            if (r.runs.count("served16"))
                served16Fps[size] = MedianOf(r.runs["served16"], &Run::fps);
        }

        Ratio bare = PairedRatio(r, {"bare"}), raw = PairedRatio(r, {"raw"}),
              pipe = PairedRatio(r, {"pipe-frame", "pipe-64k"}),
              bigPipe = PairedRatio(r, {"pipe-64k-1m"}), whole = PairedRatio(r, {"whole"});
        bool hd = r.width == 1920 && r.height == 1080;
        if (r.auo2) {
            if (hd && bare.median > 0)
                AddCheck(&checks, size, ".auo2 served/bare server", bare, ">= 0.97", bare.median >= 0.97);
            continue;
        }
        bool large = hd || (r.width == 1280 && r.height == 720);
        bool tiny = r.width == 64 && r.height == 64;
        Ratio dialects = PairedRatio(r, {"served"}, "served41");
        if (hd && dialects.median > 0)
            AddCheck(&checks, size, "served 4.1/served 3.x", dialects, ">= 0.97", dialects.median >= 0.97);
        if (large && bare.median > 0)
            AddCheck(&checks, size, "served/bare server", bare, ">= 0.97", bare.median >= 0.97);
        if (large && raw.median > 0)
            AddCheck(&checks, size, "served/raw TCP", raw, ">= 0.90", raw.median >= 0.90);
        // The 16-bit clip: the bytes it serves a second against the 8-bit
        // clip's, and the share of its frame's time the conversion takes.
        const double bytesScale = (double)PixelBytesOf(r.width, r.height, BenchClipYuv444p16) /
                                  PixelBytesOf(r.width, r.height, BenchClipYuy2);
        Ratio bytes16 = RoundByRound(r, "served16", &Run::fps, "served", &Run::fps, bytesScale);
        Ratio convertShare = RoundByRound(r, "convert", &Run::median, "served16", &Run::median, 100);
        Ratio warmShare = RoundByRound(r, "convert", &Run::warm, "served16", &Run::median, 100);
        if (bytes16.median > 0)
            AddCheck(&checks, size, "16-bit served bytes/s / 8-bit served bytes/s", bytes16, ">= 0.9",
                     bytes16.median >= 0.9);
        if (convertShare.median > 0)
            AddCheck(&checks, size, "conversion's share of a served 16-bit frame, %", convertShare, "<= 10",
                     convertShare.median <= 10);
        if (tiny) {
            Ratio p99 = SpreadOf(r.runs["served"], &Run::p99);
            AddCheck(&checks, size, "served p99 per frame, ms", p99, "< 2", p99.median < 2.0);
        }
        char note[512];
        int used = snprintf(note, sizeof note, "%-10s", size);
        struct {
            const char *name;
            double value;
            bool shown;
        } ratios[] = {
            {"served/bare", bare.median, !large},
            {"served/raw", raw.median, !large},
            {"served/pipe", pipe.median, true},
            {"served/pipe(1 MiB buffer)", bigPipe.median, true},
            {"served/one-send", whole.median, true},
            {"served 4.1/3.x", dialects.median, !hd},
            {"conversion share with warm caches (%)", warmShare.median, true},
        };
        for (const auto &ratio : ratios)
            if (ratio.shown && ratio.value > 0 && used < (int)sizeof note)
                used += snprintf(note + used, sizeof note - used, "  %s %.3f", ratio.name, ratio.value);
        if (tiny && r.runs.count("bare") && used < (int)sizeof note)
            snprintf(note + used, sizeof note - used, "  bare server p99 %.3f ms",
                     MedianOf(r.runs["bare"], &Run::p99));
        if (used > 10)
            notes.push_back(note);
    }

    std::string idleNote;
    if (idlePath) {
        std::string idle = ReadText(idlePath);
        std::string host = ReadKey(idle, "host.percent"), server = ReadKey(idle, "wineserver.percent"),
                    sleeper = ReadKey(idle, "sleeper.percent"), seconds = ReadKey(idle, "window.seconds");
        if (!host.empty()) {
            double pct = atof(host.c_str());
            checks.push_back(Check{"idle loop, host process, % of one core", Ratio{pct, pct, pct}, "< 1",
                                   pct < 1.0});
            idleNote = "idle loop over " + seconds + " s: the wineserver adds " + server +
                       " % of one core (a Wine process that only sleeps: " + sleeper + " %)";
        } else {
            idleNote = "idle loop: not measured";
        }
    }

    // How fast the sound file goes against a plain write depends on the
    // machine's file cache as much as on the plug-in, so it has no target;
    // its share of a whole export's time is what a user waits for.
    std::string soundNote;
    if (soundPath) {
        std::vector<double> ratios;
        double wavMBs = 0, plainMBs = 0;
        if (ReadSound(soundPath, &ratios, &wavMBs, &plainMBs)) {
            printf("\n%-53s %8.1f MB/s\n%-53s %8.1f MB/s\n", "sound file for %WAV%, written by framulcator.auo",
                   wavMBs, "plain fwrite of as many bytes from memory", plainMBs);
            Ratio r = RatioOf(ratios);
            char note[160];
            snprintf(note, sizeof note, "sound file written / plain write %.3f (rounds %.3f-%.3f)", r.median,
                     r.low, r.high);
            soundNote = note;
        } else {
            fprintf(stderr, "bench_client: cannot read %s\n", soundPath);
            unreadable++;
        }
    }
    if (sharePath) {
        SoundShare share = {};
        if (ReadSoundShare(sharePath, &share)) {
            char line[96], what[96];
            snprintf(line, sizeof line, "export of %s, %d frames, with its sound", share.size, share.frames);
            printf("%-53s %8.1f ms, the sound file %.1f ms\n", line, Median(share.exportMs),
                   Median(share.soundMs));
            snprintf(what, sizeof what, "sound's share of a %s export's time, %%", share.size);
            Ratio r = RatioOf(share.percents);
            checks.push_back(Check{what, r, "< 1", r.median < 1.0});
        } else {
            fprintf(stderr, "bench_client: cannot read %s\n", sharePath);
            unreadable++;
        }
    }

    printf("\nratios: served fps / the other line's fps in the same round, median over rounds\n"
           "(rounds: the lowest and the highest round); served/pipe against the faster pipe\n"
           "line with the default buffer; the 16-bit clip's bytes/s against the 8-bit served\n"
           "line's, and its conversion's median time over its median frame time, round by round\n\n");
    printf("%-56s %9s %15s %8s %s\n", "target", "measured", "rounds", "wanted", "result");
    int failed = 0;
    for (const Check &c : checks) {
        char spread[32] = "";
        if (c.value.low != c.value.high)
            snprintf(spread, sizeof spread, "%.3f-%.3f", c.value.low, c.value.high);
        printf("%-56s %9.3f %15s %8s %s\n", c.what.c_str(), c.value.median, spread, c.target,
               c.pass ? "PASS" : "FAIL");
        failed += !c.pass;
    }
    printf("\nno target:\n");
    for (const std::string &n : notes)
        printf("%s\n", n.c_str());
    if (!soundNote.empty())
        printf("%s\n", soundNote.c_str());
    if (!idleNote.empty())
        printf("%s\n", idleNote.c_str());
    if (checks.empty())
        printf("\nno target measured\n");
    else
        printf("\n%d of %u targets met\n", (int)checks.size() - failed, (unsigned)checks.size());
    return unreadable ? 1 : 0;
}

// ---- command line ----

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_client rounds|cpu|idle|write|table ... (see the source's head)\n");
        return 64;
    }
    const char *mode = argv[1];
    if (!strcmp(mode, "table")) {
        const char *idle = NULL, *sound = NULL, *share = NULL;
        std::vector<const char *> paths;
        for (int i = 2; i < argc; i++) {
            if (!strcmp(argv[i], "--idle") && i + 1 < argc)
                idle = argv[++i];
            else if (!strcmp(argv[i], "--sound") && i + 1 < argc)
                sound = argv[++i];
            else if (!strcmp(argv[i], "--sound-share") && i + 1 < argc)
                share = argv[++i];
            else
                paths.push_back(argv[i]);
        }
        return PrintTable(idle, sound, share, paths);
    }
    if (!strcmp(mode, "write")) {
        long long bytes = -1;
        int block = 0;
        const char *path = NULL;
        for (int i = 2; i + 1 < argc; i += 2) {
            if (!strcmp(argv[i], "--bytes")) bytes = atoll(argv[i + 1]);
            else if (!strcmp(argv[i], "--block")) block = atoi(argv[i + 1]);
            else if (!strcmp(argv[i], "--path")) path = argv[i + 1];
        }
        return RunWrite(bytes, block, path);
    }
    if (!strcmp(mode, "idle")) {
        int ms = 5000;
        const char *marker = NULL;
        for (int i = 2; i + 1 < argc; i += 2) {
            if (!strcmp(argv[i], "--ms")) ms = atoi(argv[i + 1]);
            else if (!strcmp(argv[i], "--marker")) marker = argv[i + 1];
        }
        return RunIdle(ms, marker);
    }
    if (!strcmp(mode, "rounds") || !strcmp(mode, "cpu")) {
        const bool cpu = !strcmp(mode, "cpu");
        RoundsOptions o = {};
        o.turns = 2;
        o.warmupUs = 150000;
        o.timedUs = 300000;
        o.modes = "served,bare,raw,pipe-frame,pipe-64k,pipe-64k-1m,whole";
        for (int i = 2; i + 1 < argc; i += 2) {
            const char *name = argv[i], *value = argv[i + 1];
            if (!strcmp(name, "--script")) o.scriptPath = value;
            else if (!strcmp(name, "--port")) o.servedPort = atoi(value);
            else if (!strcmp(name, "--script16")) o.script16Path = value;
            else if (!strcmp(name, "--port16")) o.served16Port = atoi(value);
            else if (!strcmp(name, "--y4m")) o.streamPaths[0] = value;
            else if (!strcmp(name, "--y4m10")) o.streamPaths[1] = value;
            else if (!strcmp(name, "--y4m16")) o.streamPaths[2] = value;
            else if (!strcmp(name, "--width")) o.width = atoi(value);
            else if (!strcmp(name, "--height")) o.height = atoi(value);
            else if (!strcmp(name, "--frames")) o.frames = atoi(value);
            else if (!strcmp(name, "--rounds")) o.rounds = o.cpuRounds = atoi(value);
            else if (cpu && !strcmp(name, "--count")) o.count = atoi(value);
            else if (cpu && !strcmp(name, "--markers")) o.markers = value;
            else if (cpu && !strcmp(name, "--line")) o.cpuLine = value;
            else if (!strcmp(name, "--report")) o.reportPath = value;
            else if (!strcmp(name, "--label")) o.label = value;
            else if (!strcmp(name, "--times")) o.timesPath = value;
            else if (!strcmp(name, "--modes")) o.modes = value;
            else if (!strcmp(name, "--pipe-buffer")) o.pipeBuffer = atoi(value);
            else if (!strcmp(name, "--turns")) o.turns = atoi(value);
            else if (!strcmp(name, "--warmup-ms")) o.warmupUs = atof(value) * 1000;
            else if (!strcmp(name, "--turn-ms")) o.timedUs = atof(value) * 1000;
            else {
                fprintf(stderr, "bench_client: unknown option %s\n", name);
                return 64;
            }
        }
        return cpu ? RunCpu(o) : RunRounds(o);
    }
    fprintf(stderr, "bench_client: unknown mode %s\n", mode);
    return 64;
}
