// bench_client: the benchmark's driver, run from the export's batch.
//
//   bench_client rounds --script PATH | --port P  --width W --height H
//                --frames N --rounds R --report PATH [--modes LIST] [--pipe-buffer B]
//                [--times PATH]
//     Starts bench_peer (beside this program) and measures, round by round,
//     the lines of LIST (default all of them, in this order):
//       served      the plug-in's port, from the frame-source script
//       bare        bench_peer's bare protocol server, 64 KiB pieces
//       raw         a raw 64 KiB-piece stream of the same bytes
//       pipe-frame  the pixels through an anonymous pipe, one write a frame
//       pipe-64k    the same, 64 KiB writes
//       pipe-64k-1m the same with a 1 MiB pipe buffer
//       whole       bench_peer's bare server with the pixel block in one send
//     The protocol lines talk as TCPSource does: version check, video
//     description, then frame n+1 asked right after frame n has arrived,
//     pixels thrown away, a CloseRequest at the end. A frame's time runs from
//     its request to the last byte of its reply; for the stream lines from
//     one frame's last byte to the next one's.
//
//   bench_client idle --ms MS --marker PATH
//     Makes the marker file, then sleeps: an encoder that keeps the export
//     idle.
//
//   bench_client table [--idle PATH] REPORT...
//     Prints the comparison table of the reports and the targets' pass/fail.
#include "bench/bench_common.h"
#include "tools/pattern.h"

#include <map>

// ---- rounds ----

struct RoundsOptions {
    const char *scriptPath;
    int servedPort;
    int width, height, frames, rounds;
    const char *reportPath;
    const char *timesPath;         // every frame's time, for a closer look
    std::string modes;
    int pipeBuffer;
};

struct Peer {
    HANDLE process;
    HANDLE output;
    uint16_t barePort, wholePort, rawPort;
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

// A pipe whose one end (inheritChild: the read end when childReads) the child inherits.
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

static bool StartPeer(const RoundsOptions &o, Peer *peer)
{
    memset(peer, 0, sizeof *peer);
    HANDLE read, write;
    if (!MakePipe(&read, &write, false, 0))
        return false;
    char arguments[128];
    snprintf(arguments, sizeof arguments, " serve --width %d --height %d", o.width, o.height);
    peer->process = StartChild("\"" + ProgramFolder() + "bench_peer.exe\"" + arguments, NULL, write);
    CloseHandle(write);
    if (!peer->process) {
        CloseHandle(read);
        return false;
    }
    peer->output = read;
    std::string line;
    char c;
    DWORD n;
    while (line.size() < 200 && ReadFile(read, &c, 1, &n, NULL) && n == 1 && c != '\n')
        line += c;
    unsigned bare = 0, whole = 0, raw = 0;
    if (sscanf(line.c_str(), "ports bare=%u whole=%u raw=%u", &bare, &whole, &raw) != 3) {
        fprintf(stderr, "bench_client: bench_peer said \"%s\"\n", line.c_str());
        return false;
    }
    peer->barePort = (uint16_t)bare;
    peer->wholePort = (uint16_t)whole;
    peer->rawPort = (uint16_t)raw;
    return true;
}

static void StopPeer(Peer *peer)
{
    if (peer->rawPort) {
        SOCKET s = ConnectLoopback(peer->rawPort);
        if (s != INVALID_SOCKET) {
            send(s, "Q", 1, 0);
            closesocket(s);
        }
    }
    if (peer->process) {
        if (WaitForSingleObject(peer->process, 10000) != WAIT_OBJECT_0)
            TerminateProcess(peer->process, 1);
        CloseHandle(peer->process);
    }
    if (peer->output)
        CloseHandle(peer->output);
    memset(peer, 0, sizeof *peer);
}

// Receives one frame reply whole into buffer and checks its head.
static bool ReceiveFrameReply(SOCKET s, std::vector<char> &buffer, int32_t frameNumber,
                              const RoundsOptions &o)
{
    if (!ReceiveExactly(s, buffer.data(), (int32_t)buffer.size())) {
        fprintf(stderr, "bench_client: frame %d: receive failed, error %d\n", frameNumber, WSAGetLastError());
        return false;
    }
    BenchReplyHead expected = MakeReplyHead(frameNumber, o.width, o.height);
    BenchReplyHead got;
    memcpy(&got, buffer.data(), sizeof got);
    if (got.header.length != expected.header.length || got.header.code != FrameReply ||
        got.description.frameNumber != frameNumber ||
        got.description.rowBytes != expected.description.rowBytes ||
        got.description.rowCount != expected.description.rowCount) {
        fprintf(stderr, "bench_client: unexpected reply for frame %d\n", frameNumber);
        return false;
    }
    return true;
}

static bool SendFrameRequest(SOCKET s, int32_t frameNumber)
{
    // length 13: the code, the frame number and 8 zero bytes.
    unsigned char request[17] = {13, 0, 0, 0, FrameRequest};
    memcpy(request + 5, &frameNumber, 4);
    return send(s, (const char *)request, sizeof request, 0) == (int)sizeof request;
}

// One protocol run against port: frames 0..N-1 timed, then frame N (the
// pre-request one past the end) drained untimed.
static bool RunProtocol(uint16_t port, const RoundsOptions &o, std::vector<char> &buffer,
                        std::vector<double> *frameUs, double *totalUs)
{
    SOCKET s = ConnectLoopback(port);
    if (s == INVALID_SOCKET) {
        fprintf(stderr, "bench_client: cannot connect to port %u\n", port);
        return false;
    }
    bool ok = false;
    const char *step = "version check";
    do {
        // Version 3.2, compression bits 7, then 8 bytes the server must not read meaning into.
        unsigned char version[25] = {21, 0, 0, 0, AckRequest, 3, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0};
        for (int i = 17; i < 25; i++)
            version[i] = (unsigned char)(GetTickCount() >> (i % 4));
        unsigned char reply[53];
        if (send(s, (const char *)version, sizeof version, 0) != (int)sizeof version ||
            !ReceiveExactly(s, (char *)reply, 5) || reply[4] != AckReply)
            break;
        step = "video description";
        unsigned char describe[5] = {1, 0, 0, 0, VideoDescriptionRequest};
        if (send(s, (const char *)describe, 5, 0) != 5 || !ReceiveExactly(s, (char *)reply, 53) ||
            reply[4] != VideoDescriptionReply)
            break;
        VideoDescription description;
        memcpy(&description, reply + 5, sizeof description);
        if (description.width != o.width || description.height != o.height) {
            fprintf(stderr, "bench_client: port %u serves %dx%d\n", port, description.width,
                    description.height);
            break;
        }

        step = "frames";
        frameUs->assign(o.frames, 0);
        double start = NowUs(), requested = start, arrived = start;
        if (!SendFrameRequest(s, 0))
            break;
        int n = 0;
        for (; n < o.frames; n++) {
            if (!ReceiveFrameReply(s, buffer, n, o))
                break;
            arrived = NowUs();
            (*frameUs)[n] = arrived - requested;
            requested = arrived;
            if (!SendFrameRequest(s, n + 1))
                break;
        }
        if (n < o.frames)
            break;
        *totalUs = arrived - start;
        if (!ReceiveFrameReply(s, buffer, o.frames, o))
            break;
        unsigned char closeRequest[5] = {1, 0, 0, 0, CloseRequest};
        send(s, (const char *)closeRequest, 5, 0);
        ok = true;
    } while (false);
    if (!ok)
        fprintf(stderr, "bench_client: port %u failed at the %s\n", port, step);
    closesocket(s);
    return ok;
}

// N+1 frames streamed; the clock starts when the first has arrived.
static bool RunRawStream(uint16_t port, const RoundsOptions &o, std::vector<char> &buffer,
                         std::vector<double> *frameUs, double *totalUs)
{
    SOCKET s = ConnectLoopback(port);
    if (s == INVALID_SOCKET)
        return false;
    bool ok = false;
    char command[5] = {'S'};
    int32_t count = o.frames + 1;
    memcpy(command + 1, &count, 4);
    if (send(s, command, 5, 0) == 5) {
        frameUs->assign(o.frames, 0);
        double start = 0, previous = 0;
        int n = 0;
        for (; n < count; n++) {
            if (!ReceiveFrameReply(s, buffer, n, o))
                break;
            double now = NowUs();
            if (n == 0)
                start = now;
            else
                (*frameUs)[n - 1] = now - previous;
            previous = now;
        }
        *totalUs = previous - start;
        ok = n == count;
    }
    closesocket(s);
    return ok;
}

// A pipe buffer large enough that the writer runs ahead of the reader.
enum { BigPipeBuffer = 1 << 20 };

// N+1 frames of pixels written into an anonymous pipe that a child reads;
// pipeBuffer 0 is the system's default size.
static bool RunPipe(const RoundsOptions &o, const std::vector<uint8_t> &pixels, int32_t pieceSize,
                    int pipeBuffer, std::vector<double> *frameUs, double *totalUs)
{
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
             o.frames + 1);
    HANDLE child = StartChild("\"" + ProgramFolder() + "bench_peer.exe\"" + arguments, dataRead,
                              resultWrite);
    CloseHandle(dataRead);
    CloseHandle(resultWrite);
    bool written = child != NULL;
    for (int n = 0; written && n <= o.frames; n++)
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
    frameUs->clear();
    *totalUs = 0;
    const char *p = text.c_str();
    while (*p) {
        if (!strncmp(p, "total=", 6))
            *totalUs = atof(p + 6);
        else if (!strncmp(p, "error=", 6))
            fprintf(stderr, "bench_client: pipe reader: %.*s\n", (int)strcspn(p, "\r\n"), p);
        else
            frameUs->push_back(atof(p));
        p += strcspn(p, "\n");
        if (*p)
            p++;
    }
    return *totalUs > 0 && (int)frameUs->size() == o.frames;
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

static int RunRounds(const RoundsOptions &o)
{
    if (o.width <= 0 || o.height <= 0 || o.frames < 1 || o.rounds < 1 || !o.reportPath) {
        fprintf(stderr, "bench_client: rounds needs --width --height --frames --rounds --report\n");
        return 64;
    }
    int servedPort = o.servedPort;
    if (o.scriptPath)
        servedPort = ReadServedPort(o.scriptPath);
    std::vector<std::string> modes;
    const char *known[] = {"served", "bare", "raw", "pipe-frame", "pipe-64k", "pipe-64k-1m", "whole"};
    for (const std::string &m : SplitList(o.modes)) {
        bool found = false;
        for (const char *k : known)
            found = found || m == k;
        if (!found) {
            fprintf(stderr, "bench_client: unknown mode %s\n", m.c_str());
            return 64;
        }
        // Without the plug-in's port the other lines still run.
        if (m == "served" && servedPort <= 0) {
            fprintf(stderr, "bench_client: no port of the plug-in, no served line\n");
            continue;
        }
        modes.push_back(m);
    }

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    Peer peer;
    if (!StartPeer(o, &peer)) {
        fprintf(stderr, "bench_client: bench_peer did not start\n");
        StopPeer(&peer);
        WSACleanup();
        return 2;
    }
    std::vector<uint8_t> pixels((size_t)PixelBytesOf(o.width, o.height));
    FillPattern(pixels.data(), o.width, o.height, 0);
    std::vector<char> buffer(sizeof(BenchReplyHead) + pixels.size());

    FILE *report = fopen(o.reportPath, "w");
    if (!report) {
        fprintf(stderr, "bench_client: cannot write %s\n", o.reportPath);
        StopPeer(&peer);
        WSACleanup();
        return 2;
    }
    fprintf(report, "size width=%d height=%d frames=%d rounds=%d\n", o.width, o.height, o.frames,
            o.rounds);
    FILE *times = o.timesPath ? fopen(o.timesPath, "w") : NULL;
    int failures = 0;
    for (int round = 0; round < o.rounds; round++) {
        for (size_t i = 0; i < modes.size(); i++) {
            // Forward, then backward: the lines whose ratios count stay
            // neighbours in time, and a drift of the machine falls on both
            // sides alike.
            const std::string &mode = modes[round % 2 ? modes.size() - 1 - i : i];
            std::vector<double> frameUs;
            double totalUs = 0;
            bool ok = false;
            if (mode == "served")
                ok = RunProtocol((uint16_t)servedPort, o, buffer, &frameUs, &totalUs);
            else if (mode == "bare")
                ok = RunProtocol(peer.barePort, o, buffer, &frameUs, &totalUs);
            else if (mode == "whole")
                ok = RunProtocol(peer.wholePort, o, buffer, &frameUs, &totalUs);
            else if (mode == "raw")
                ok = RunRawStream(peer.rawPort, o, buffer, &frameUs, &totalUs);
            else if (mode == "pipe-frame")
                ok = RunPipe(o, pixels, INT32_MAX, o.pipeBuffer, &frameUs, &totalUs);
            else if (mode == "pipe-64k")
                ok = RunPipe(o, pixels, SendPieceSize, o.pipeBuffer, &frameUs, &totalUs);
            else
                ok = RunPipe(o, pixels, SendPieceSize, BigPipeBuffer, &frameUs, &totalUs);
            if (!ok) {
                fprintf(stderr, "bench_client: %dx%d %s round %d failed\n", o.width, o.height,
                        mode.c_str(), round);
                failures++;
                continue;
            }
            RunStats stats = ComputeRunStats(frameUs, totalUs);
            fprintf(report, "run mode=%s round=%d fps=%.3f median=%.4f p99=%.4f max=%.4f\n",
                    mode.c_str(), round, stats.fps, stats.medianMs, stats.p99Ms, stats.maxMs);
            fflush(report);
            if (times) {
                for (size_t n = 0; n < frameUs.size(); n++)
                    fprintf(times, "%s %d %u %.1f\n", mode.c_str(), round, (unsigned)n, frameUs[n]);
            }
        }
        fprintf(stderr, "bench: %dx%d round %d of %d done\n", o.width, o.height, round + 1, o.rounds);
    }
    fclose(report);
    if (times)
        fclose(times);
    StopPeer(&peer);
    WSACleanup();
    return failures ? 1 : 0;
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

// ---- table ----

struct Run {
    int round;
    double fps, median, p99, max;
};

struct SizeReport {
    int width, height, frames, rounds;
    std::map<std::string, std::vector<Run>> runs;
};

static bool ReadReport(const char *path, SizeReport *r)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    r->width = r->height = 0;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char mode[64];
        Run run;
        if (sscanf(line, "size width=%d height=%d frames=%d rounds=%d", &r->width, &r->height,
                   &r->frames, &r->rounds) == 4)
            continue;
        if (sscanf(line, "run mode=%63s round=%d fps=%lf median=%lf p99=%lf max=%lf", mode,
                   &run.round, &run.fps, &run.median, &run.p99, &run.max) == 6)
            r->runs[mode].push_back(run);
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

// The median over rounds of served fps / the fps of the other lines in the
// same round (the fastest of them where several are named); 0 without data.
static double PairedRatio(const SizeReport &r, std::initializer_list<const char *> others)
{
    auto served = r.runs.find("served");
    if (served == r.runs.end())
        return 0;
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
    return Median(ratios);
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
    double value;
    const char *target;
    bool pass;
};

static void AddCheck(std::vector<Check> *checks, const char *size, const char *what, double value,
                     const char *target, bool pass)
{
    char text[128];
    snprintf(text, sizeof text, "%-10s %s", size, what);
    checks->push_back(Check{text, value, target, pass});
}

static int PrintTable(const char *idlePath, const std::vector<const char *> &paths)
{
    struct Line {
        const char *mode, *label;
    } lines[] = {
        {"served", "served: framulcator.auo in standin_host"},
        {"bare", "bare protocol server, 64 KiB sends"},
        {"raw", "raw TCP stream, 64 KiB sends"},
        {"pipe-frame", "pipe, whole-frame writes"},
        {"pipe-64k", "pipe, 64 KiB writes"},
        {"pipe-64k-1m", "pipe, 64 KiB writes, 1 MiB buffer (info)"},
        {"whole", "bare server, pixels in one send (info)"},
    };
    printf("%-10s %-42s %8s %7s %7s %7s %7s\n", "size", "line", "fps", "MB/s", "med ms", "p99 ms",
           "max ms");
    std::vector<Check> checks;
    std::vector<std::string> notes;
    int unreadable = 0;
    for (const char *path : paths) {
        SizeReport r;
        if (!ReadReport(path, &r)) {
            fprintf(stderr, "bench_client: cannot read %s\n", path);
            unreadable++;
            continue;
        }
        char size[32];
        snprintf(size, sizeof size, "%dx%d", r.width, r.height);
        double megabytes = PixelBytesOf(r.width, r.height) / 1e6;
        bool first = true;
        for (const Line &line : lines) {
            auto found = r.runs.find(line.mode);
            if (found == r.runs.end())
                continue;
            const std::vector<Run> &runs = found->second;
            double fps = MedianOf(runs, &Run::fps);
            printf("%-10s %-42s %8.1f %7.1f %7.3f %7.3f %7.3f\n", first ? size : "", line.label, fps,
                   fps * megabytes, MedianOf(runs, &Run::median), MedianOf(runs, &Run::p99),
                   MaxOf(runs, &Run::max));
            first = false;
        }
        if (r.runs.count("served") == 0)
            continue;

        double bare = PairedRatio(r, {"bare"}), raw = PairedRatio(r, {"raw"}),
               pipe = PairedRatio(r, {"pipe-frame", "pipe-64k"}),
               bigPipe = PairedRatio(r, {"pipe-64k-1m"}), whole = PairedRatio(r, {"whole"});
        bool hd = r.width == 1920 && r.height == 1080;
        bool large = hd || (r.width == 1280 && r.height == 720);
        bool tiny = r.width == 64 && r.height == 64;
        if (large && bare > 0)
            AddCheck(&checks, size, "served/bare server", bare, ">= 0.97", bare >= 0.97);
        if (large && raw > 0)
            AddCheck(&checks, size, "served/raw TCP", raw, ">= 0.90", raw >= 0.90);
        if (hd && pipe > 0)
            AddCheck(&checks, size, "served/pipe", pipe, ">= 1.2", pipe >= 1.2);
        if (tiny) {
            double p99 = MedianOf(r.runs["served"], &Run::p99);
            AddCheck(&checks, size, "served p99 per frame, ms", p99, "< 2", p99 < 2.0);
        }
        char note[256];
        int used = snprintf(note, sizeof note, "%-10s", size);
        struct {
            const char *name;
            double value;
            bool shown;
        } ratios[] = {
            {"served/bare", bare, !large},
            {"served/raw", raw, !large},
            {"served/pipe", pipe, !hd},
            {"served/pipe(1 MiB buffer)", bigPipe, true},
            {"served/one-send", whole, true},
        };
        for (const auto &ratio : ratios)
            if (ratio.shown && ratio.value > 0 && used < (int)sizeof note)
                used += snprintf(note + used, sizeof note - used, "  %s %.3f", ratio.name, ratio.value);
        if (tiny && r.runs.count("bare") && used < (int)sizeof note)
            snprintf(note + used, sizeof note - used, "  bare server p99 %.3f ms",
                     MedianOf(r.runs["bare"], &Run::p99));
        notes.push_back(note);
    }

    std::string idleNote;
    if (idlePath) {
        std::string idle = ReadText(idlePath);
        std::string host = ReadKey(idle, "host.percent"), server = ReadKey(idle, "wineserver.percent"),
                    sleeper = ReadKey(idle, "sleeper.percent"), seconds = ReadKey(idle, "window.seconds");
        if (!host.empty()) {
            double pct = atof(host.c_str());
            checks.push_back(Check{"idle loop, host process, % of one core", pct, "< 1", pct < 1.0});
            idleNote = "idle loop over " + seconds + " s: the wineserver adds " + server +
                       " % of one core (a Wine process that only sleeps: " + sleeper + " %)";
        } else {
            idleNote = "idle loop: not measured";
        }
    }

    printf("\nratios: median over rounds of served fps / the other line's fps in the same round;\n"
           "served/pipe against the faster pipe line with the default buffer\n\n");
    printf("%-46s %9s %8s %s\n", "target", "measured", "wanted", "result");
    int failed = 0;
    for (const Check &c : checks) {
        printf("%-46s %9.3f %8s %s\n", c.what.c_str(), c.value, c.target, c.pass ? "PASS" : "FAIL");
        failed += !c.pass;
    }
    printf("\nno target:\n");
    for (const std::string &n : notes)
        printf("%s\n", n.c_str());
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
        fprintf(stderr, "usage: bench_client rounds|idle|table ... (see the source's head)\n");
        return 64;
    }
    const char *mode = argv[1];
    if (!strcmp(mode, "table")) {
        const char *idle = NULL;
        std::vector<const char *> paths;
        for (int i = 2; i < argc; i++) {
            if (!strcmp(argv[i], "--idle") && i + 1 < argc)
                idle = argv[++i];
            else
                paths.push_back(argv[i]);
        }
        return PrintTable(idle, paths);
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
    if (!strcmp(mode, "rounds")) {
        RoundsOptions o = {};
        o.modes = "served,bare,raw,pipe-frame,pipe-64k,pipe-64k-1m,whole";
        for (int i = 2; i + 1 < argc; i += 2) {
            const char *name = argv[i], *value = argv[i + 1];
            if (!strcmp(name, "--script")) o.scriptPath = value;
            else if (!strcmp(name, "--port")) o.servedPort = atoi(value);
            else if (!strcmp(name, "--width")) o.width = atoi(value);
            else if (!strcmp(name, "--height")) o.height = atoi(value);
            else if (!strcmp(name, "--frames")) o.frames = atoi(value);
            else if (!strcmp(name, "--rounds")) o.rounds = atoi(value);
            else if (!strcmp(name, "--report")) o.reportPath = value;
            else if (!strcmp(name, "--times")) o.timesPath = value;
            else if (!strcmp(name, "--modes")) o.modes = value;
            else if (!strcmp(name, "--pipe-buffer")) o.pipeBuffer = atoi(value);
            else {
                fprintf(stderr, "bench_client: unknown option %s\n", name);
                return 64;
            }
        }
        return RunRounds(o);
    }
    fprintf(stderr, "bench_client: unknown mode %s\n", mode);
    return 64;
}
