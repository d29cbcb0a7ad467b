// The frame server against seeded streams of malformed, truncated and
// abandoned requests on real loopback sockets. After every stream a
// well-behaved client must be served byte-exact by the same job, and at the
// end an abort must still end it.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/server.h"
#include "server/server_fixture.h"
#include "support/support.h"
#include "tools/pattern.h"
#include "tools/pattern_yc48.h"

namespace {

// ---- The job's host ----

const int Width = 320, Height = 240, FrameCount = 12;
const int FrameBytes = 2 * Width * Height;

volatile LONG AbortNow;
volatile LONG FramesFetched, FramesNotified, WrongFourcc;
std::vector<uint8_t> HostFrame(FrameBytes);
std::vector<int16_t> HostYc48(3 * Width * Height);

// The streams of a test go to the 16-bit clip's listener of a job that
// serves both clips; its frames are asked of the host in YC48.
bool Clip16 = false;

// The pixel block of a frame reply in the clip the streams go to.
int BlockBytes()
{
    return Clip16 ? 3 * FrameBytes : FrameBytes;
}

int HostAbortRequested() { return AbortNow; }
int HostShowProgress(int, int) { return 1; }
int HostNotifyFrameSent()
{
    InterlockedIncrement(&FramesNotified);
    return 1;
}
void *HostGetFrame(int frameNumber, uint32_t fourcc)
{
    InterlockedIncrement(&FramesFetched);
    if (fourcc != (Clip16 ? FourccYc48 : FourccYuy2))
        InterlockedIncrement(&WrongFourcc);
    if (fourcc == FourccYc48) {
        FillPatternYc48(HostYc48.data(), Width, Height, frameNumber, true);
        return HostYc48.data();
    }
    FillPattern(HostFrame.data(), Width, Height, frameNumber);
    return HostFrame.data();
}

OutputInfo MakeInfo()
{
    OutputInfo info;
    memset(&info, 0, sizeof info);
    info.flags = OutputHasVideo;
    info.width = Width;
    info.height = Height;
    info.rateNumerator = 30000;
    info.rateDenominator = 1001;
    info.frameCount = FrameCount;
    info.outputPath = "unused.mp4";
    info.abortRequested = HostAbortRequested;
    info.showProgress = HostShowProgress;
    info.notifyFrameSent = HostNotifyFrameSent;
    info.getFrame = HostGetFrame;
    return info;
}

// The job runs ServeUntilDone on a thread of its own (or, serving both
// clips, ServeClips); an event that is never signalled stands for an encoder
// that keeps running.
struct ServingJob {
    OutputInfo info;
    SOCKET listener;
    uint16_t port;
    SOCKET listener16;             // INVALID_SOCKET: the 8-bit clip alone
    uint16_t port16;
    std::vector<uint8_t> block16;
    HANDLE encoder;
    ServeOutcome outcome;
    SOCKET client;
};

DWORD WINAPI Serve(void *context)
{
    ServingJob *job = (ServingJob *)context;
    if (job->listener16 == INVALID_SOCKET) {
        job->outcome = ServeUntilDone(job->listener, &job->info, job->encoder, &job->client);
        return 0;
    }
    ExportSource source;
    DescribeExport(&job->info, &source);
    ClipSource clips[2] = {{job->listener, NULL, &ClipYuy2, NULL, 0},
                           {job->listener16, NULL, &ClipYuv444p16, job->block16.data(), (int32_t)job->block16.size()}};
    job->outcome = ServeClips(clips, 2, &source, job->encoder, &job->client);
    return 0;
}

// ---- The client side ----

// The serving thread makes the socket listen only once it runs, so the
// first connection may have to try again.
SOCKET Connect(uint16_t port)
{
    SOCKET s = ConnectLoopback(port);
    for (int attempt = 0; attempt < 500 && s == INVALID_SOCKET; attempt++) {
        Sleep(10);
        s = ConnectLoopback(port);
    }
    return s;
}

// Exactly count bytes into *out; false when the connection ends first.
bool ReceiveWhole(SOCKET s, size_t count, std::string *out)
{
    *out = ReceiveBytes(s, count);
    return out->size() == count;
}

// The dialect the clients of a test speak, each as its generation of
// TCPSource does.
ProtocolDialect Spoken = DialectClassic;

std::string VersionRequestBytes(ProtocolDialect dialect = Spoken)
{
    if (dialect == Dialect41)
        return Request(13, AckRequest, Le32(4) + Le32(1) + Le32(7));
    return Request(21, AckRequest, Le32(3) + Le32(2) + Le32(7) + std::string(8, '\0'));
}

std::string FrameRequestBytes(int32_t frame, ProtocolDialect dialect = Spoken)
{
    if (dialect == Dialect41)
        return Request(5, FrameRequest, Le32(frame));
    return Request(13, FrameRequest, Le32(frame) + std::string(8, '\0'));
}

// The 16-bit clip's reply, laid out as the wire tables give it.
std::string ExpectedFrameReply16(int32_t frame, ProtocolDialect dialect)
{
    std::string block = PatternYuv444p16(Width, Height, frame, true);
    const int32_t row = 2 * Width, plane = 2 * Width * Height, total = BlockBytes();
    std::vector<int32_t> words;
    if (dialect == Dialect41)
        words = {frame, row, row, row, 0, Height, Height, Height, 0, row, row, row, 0, total, 0, total, plane, plane,
                 plane, 0};
    else
        words = {frame, row, row, Height, Height, row, row, total, 0, total, plane, plane, plane, 0, 0, 0, 0};
    std::string head = Le32(total + (dialect == Dialect41 ? 81 : 69)) + std::string(1, (char)FrameReply);
    for (int32_t w : words)
        head += Le32(w);
    return head + block;
}

// The reply a frame request must get, byte for byte.
std::string ExpectedFrameReply(int32_t frame, ProtocolDialect dialect = Spoken)
{
    if (Clip16)
        return ExpectedFrameReply16(frame, dialect);
    std::vector<uint8_t> pixels(FrameBytes);
    FillPattern(pixels.data(), Width, Height, frame);
    std::string block((const char *)pixels.data(), FrameBytes);
    if (dialect == Dialect41) {
        FrameDescription41 d;
        memset(&d, 0, sizeof d);
        d.frameNumber = frame;
        d.rowBytes[0] = d.rowPitch[0] = 2 * Width;
        d.rowCount[0] = Height;
        d.followingBytes = d.uncompressedBytes = d.compressedBytes[0] = FrameBytes;
        return Le32(FrameBytes + 81) + std::string(1, (char)FrameReply) +
               std::string((const char *)&d, sizeof d) + block;
    }
    FrameDescription d;
    memset(&d, 0, sizeof d);
    d.frameNumber = frame;
    d.rowBytes = d.rowPitch = 2 * Width;
    d.rowCount = Height;
    d.pixelBytes = d.frameBytes = FrameBytes;
    return Le32(FrameBytes + 69) + std::string(1, (char)FrameReply) +
           std::string((const char *)&d, sizeof d) + block;
}

std::string ExpectedDescriptionReply()
{
    VideoDescription v;
    memset(&v, 0, sizeof v);
    v.width = Width;
    v.height = Height;
    v.rateNumerator = 30000;
    v.rateDenominator = 1001;
    v.frameCount = FrameCount;
    v.pixelType = Clip16 ? PixelTypeYuv444p16 : PixelTypeYuy2;
    return Le32(49) + std::string(1, (char)VideoDescriptionReply) + std::string((const char *)&v, sizeof v);
}

// A well-behaved client on an open connection: version check, description,
// one frame. Answers "" or what went wrong.
std::string ServeWellBehaved(SOCKET s, int32_t frame)
{
    std::string reply;
    if (!SendBytes(s, VersionRequestBytes()) || !ReceiveWhole(s, 5, &reply))
        return "no answer to the version check";
    if (reply != std::string("\x01\x00\x00\x00\x06", 5))
        return "wrong answer to the version check";
    if (!SendBytes(s, Request(1, VideoDescriptionRequest, "")) || !ReceiveWhole(s, 53, &reply))
        return "no video description";
    if (reply != ExpectedDescriptionReply())
        return "wrong video description";
    std::string expected = ExpectedFrameReply(frame);
    if (!SendBytes(s, FrameRequestBytes(frame)) || !ReceiveWhole(s, expected.size(), &reply))
        return "no frame " + std::to_string(frame);
    if (reply != expected)
        return "frame " + std::to_string(frame) + " not byte-exact";
    return "";
}

// ---- Hostile streams ----

// One step of a stream: bytes to send, then an optional pause, then
// optionally reading some reply bytes, which must be expected where that
// is given.
struct Step {
    std::string bytes;
    int pauseMs;
    int readBytes;
    std::string expected;
};

typedef std::vector<Step> Stream;

const int32_t NastyLengths[] = {0, -1, -7, INT32_MIN, INT32_MIN + 1, 1, 2, 5, 1024, 1025, 1026, 4096,
                                INT32_MAX, INT32_MAX - 1};

Stream RandomLengths(std::mt19937 &rng)
{
    Stream stream;
    int requests = 1 + rng() % 4;
    for (int i = 0; i < requests; i++) {
        int32_t length = NastyLengths[rng() % (sizeof NastyLengths / sizeof NastyLengths[0])];
        uint8_t code = (uint8_t)(rng() % 3 == 0 ? rng() % 256 : (rng() % 2 ? CloseRequest + 1 : 99));
        // The payload is truncated when it claims more than is sent; the
        // stream's final close then ends the request.
        int64_t claimed = length > 1 ? (int64_t)length - 1 : 0;
        int sent = (int)std::min<int64_t>(claimed, rng() % 1100);
        stream.push_back({Request(length, code, std::string(sent, (char)(rng() % 256))), 0, 0});
    }
    return stream;
}

Stream UnknownCodes(std::mt19937 &rng)
{
    Stream stream;
    int requests = 1 + rng() % 5;
    for (int i = 0; i < requests; i++) {
        uint8_t code;
        do
            code = (uint8_t)(rng() % 256);
        while (code == CloseRequest || code == AckRequest || code == FrameRequest ||
               code == VideoDescriptionRequest);
        int size = rng() % 1025;   // up to the buffer, payloads are consumed quietly
        stream.push_back({Request(size + 1, code, std::string(size, (char)code)), 0, 0});
    }
    // Still the same connection: it must answer a proper request now.
    stream.push_back({Request(1, AckRequest, ""), 0, 5});
    return stream;
}

Stream ShortHeaders(std::mt19937 &rng)
{
    // 1 to 3 bytes of a length, a pause, then the rest and a valid request.
    std::string request = rng() % 2 ? FrameRequestBytes(rng() % FrameCount) : Request(1, AckRequest, "");
    size_t cut = 1 + rng() % 3;
    int reply = request.size() == 5 ? 5 : (int)ExpectedFrameReply(0).size();
    return {{request.substr(0, cut), 1 + (int)(rng() % 20), 0}, {request.substr(cut), 0, reply}};
}

Stream ByteByByte(std::mt19937 &rng)
{
    std::string request = FrameRequestBytes((int32_t)(rng() % (3 * FrameCount)) - FrameCount);
    Stream stream;
    for (char c : request)
        stream.push_back({std::string(1, c), rng() % 8 == 0 ? 1 : 0, 0});
    stream.back().readBytes = (int)ExpectedFrameReply(0).size();
    return stream;
}

// Cut a request off after every possible byte; each cut is its own stream.
Stream CutRequest(std::mt19937 &rng, int cut)
{
    std::string request;
    switch (rng() % 3) {
    case 0: request = FrameRequestBytes(1); break;
    case 1: request = Request(21, AckRequest, std::string(20, 'v')); break;
    default: request = Request(1, VideoDescriptionRequest, ""); break;
    }
    return {{request.substr(0, cut % request.size()), 0, 0}};
}

Stream CutReply(std::mt19937 &rng)
{
    // Ask for a frame and read only part of its reply before closing.
    int replySize = (int)ExpectedFrameReply(0).size();
    return {{FrameRequestBytes(rng() % FrameCount), 0, (int)(rng() % replySize)}};
}

Stream OddFrameNumbers(std::mt19937 &rng)
{
    const int32_t numbers[] = {-1, INT32_MIN, FrameCount, FrameCount + 1, INT32_MAX, -100000};
    int32_t n = numbers[rng() % 6];
    return {{FrameRequestBytes(n), 0, (int)ExpectedFrameReply(n).size()}};
}

// A version request too short to hold a word, even one whose bytes start
// as a 4 would: the frame after it comes in the 3.x bytes.
Stream ShortVersionRequest(std::mt19937 &rng)
{
    std::string payload(rng() % 4, '\0');
    if (!payload.empty())
        payload[0] = 4;
    int32_t frame = rng() % FrameCount;
    std::string expected = std::string("\x01\x00\x00\x00\x06", 5) +
                           ExpectedFrameReply(frame, DialectClassic);
    return {{Request((int32_t)payload.size() + 1, AckRequest, payload) + FrameRequestBytes(frame), 0,
             (int)expected.size(), expected}};
}

struct StreamKind {
    const char *name;
    int count;
};

class HostileClients : public ::testing::Test {
protected:
    ServingJob job;
    HANDLE server;

    void SetUp() override
    {
        StartTestSockets();   // for this test's own client sockets
        AbortNow = 0;
        FramesFetched = FramesNotified = WrongFourcc = 0;
        job.info = MakeInfo();
        ASSERT_EQ(ListenerOpened, OpenListener(&job.listener, &job.port));
        job.listener16 = INVALID_SOCKET;
        job.port16 = 0;
        if (Clip16) {
            ASSERT_EQ(ListenerOpened, OpenSecondListener(&job.listener16, &job.port16));
            job.block16.assign(3 * FrameBytes, 0);
        }
        job.encoder = CreateEventA(NULL, TRUE, FALSE, NULL);
        job.client = INVALID_SOCKET;
        server = CreateThread(NULL, 0, Serve, &job, 0, NULL);
    }

    void TearDown() override
    {
        InterlockedExchange(&AbortNow, 1);
        WaitForSingleObject(server, INFINITE);
        CloseHandle(server);
        CloseSecondListener(job.listener16);
        CloseListener(job.listener, job.client);
        CloseHandle(job.encoder);
    }

    // The port the test's streams go to.
    uint16_t StreamPort() const { return Clip16 ? job.port16 : job.port; }

    void RunHostileStreams();
};

// Every hostile connection first says which dialect it speaks; so does
// every well-behaved one.
class HostileClientsInEachDialect : public HostileClients,
                                    public ::testing::WithParamInterface<ProtocolDialect> {
protected:
    void SetUp() override
    {
        Spoken = GetParam();
        HostileClients::SetUp();
    }
    void TearDown() override
    {
        HostileClients::TearDown();
        Spoken = DialectClassic;
    }
};

void HostileClients::RunHostileStreams()
{
    const uint32_t seeds[] = {1, 7, 42, 1234, 99991, 314159, 271828, 8675309};
    std::map<std::string, int> tried;
    std::mt19937 rng;

    SOCKET next = Connect(StreamPort());
    ASSERT_NE(INVALID_SOCKET, next);
    int streamNumber = 0;
    for (uint32_t seed : seeds) {
        rng.seed(seed);
        for (int round = 0; round < 50; round++) {
            std::vector<std::pair<const char *, Stream>> streams = {
                {"random lengths", RandomLengths(rng)},
                {"unknown codes", UnknownCodes(rng)},
                {"short headers", ShortHeaders(rng)},
                {"byte by byte", ByteByByte(rng)},
                {"cut requests", CutRequest(rng, round)},
                {"cut replies", CutReply(rng)},
                {"odd frame numbers", OddFrameNumbers(rng)},
            };
            // A generator of its own, so the streams above stay what they were.
            std::mt19937 versionRng(seed * 131 + round);
            streams.push_back({"short versions", ShortVersionRequest(versionRng)});
            for (auto &named : streams) {
                streamNumber++;
                SOCKET hostile = next;
                // The next connection waits in the backlog before this one
                // ends, so the server takes it without an idle pause.
                next = Connect(StreamPort());
                ASSERT_NE(INVALID_SOCKET, next);
                Stream steps = named.second;
                if (Spoken == Dialect41)
                    steps.insert(steps.begin(), Step{VersionRequestBytes(), 0, 5, ""});
                for (const Step &step : steps) {
                    if (!SendBytes(hostile, step.bytes))
                        break;
                    if (step.pauseMs)
                        Sleep(step.pauseMs);
                    std::string got;
                    if (step.readBytes && !ReceiveWhole(hostile, step.readBytes, &got))
                        break;
                    EXPECT_TRUE(step.expected.empty() || got == step.expected)
                        << named.first << ", seed " << seed << ", round " << round;
                }
                closesocket(hostile);
                tried[named.first]++;

                // Every few streams a well-behaved client takes its turn.
                if (streamNumber % 4 == 0) {
                    SOCKET good = next;
                    next = Connect(StreamPort());
                    std::string problem = ServeWellBehaved(good, streamNumber % FrameCount);
                    closesocket(good);
                    ASSERT_EQ("", problem) << "after a stream of " << named.first << ", seed " << seed
                                           << ", round " << round;
                }
            }
        }
    }
    std::string problem = ServeWellBehaved(next, 3);
    closesocket(next);
    ASSERT_EQ("", problem);

    EXPECT_EQ(0, WrongFourcc);
    EXPECT_LE(FramesNotified, FramesFetched);
    int total = 0;
    for (const auto &t : tried) {
        printf("%-18s %5d streams\n", t.first.c_str(), t.second);
        total += t.second;
    }
    printf("%d hostile streams, none broke the server\n", total);

    // An abort still ends the job, now with no client connected.
    InterlockedExchange(&AbortNow, 1);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server, 30000));
    EXPECT_EQ(AbortedIdle, job.outcome);
}

TEST_P(HostileClientsInEachDialect, EveryStreamLeavesTheServerServingByteExact)
{
    RunHostileStreams();
}

// The same streams at the 16-bit clip's listener of a job that serves both:
// the clip's larger frames, its own descriptions and its conversion block
// must hold up as the 8-bit clip's do.
class HostileClientsOfThe16BitClip : public HostileClientsInEachDialect {
protected:
    void SetUp() override
    {
        Clip16 = true;
        HostileClientsInEachDialect::SetUp();
    }
    void TearDown() override
    {
        HostileClientsInEachDialect::TearDown();
        Clip16 = false;
    }
};

TEST_P(HostileClientsOfThe16BitClip, EveryStreamLeavesTheServerServingByteExact)
{
    RunHostileStreams();
}

std::string DialectName(const ::testing::TestParamInfo<ProtocolDialect> &info)
{
    return info.param == Dialect41 ? "Protocol41" : "Protocol3";
}

INSTANTIATE_TEST_SUITE_P(BothDialects, HostileClientsInEachDialect,
                         ::testing::Values(DialectClassic, Dialect41), DialectName);
INSTANTIATE_TEST_SUITE_P(BothDialects, HostileClientsOfThe16BitClip,
                         ::testing::Values(DialectClassic, Dialect41), DialectName);

TEST_F(HostileClients, AbortEndsTheJobWhileAClientHoldsItsConnectionSilently)
{
    SOCKET hostile = Connect(job.port);
    ASSERT_NE(INVALID_SOCKET, hostile);
    // Once a request has been answered the server is surely connected; the
    // client then says nothing more, and only the abort can end the job.
    std::string reply;
    ASSERT_TRUE(SendBytes(hostile, Request(1, AckRequest, "")));
    ASSERT_TRUE(ReceiveWhole(hostile, 5, &reply));
    InterlockedExchange(&AbortNow, 1);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server, 30000));
    EXPECT_EQ(AbortedConnected, job.outcome);
    EXPECT_NE(INVALID_SOCKET, job.client);
    closesocket(hostile);
}

// Clients that reset their connection while it waits in the backlog: the
// accept that finds them gone must not end the job.
TEST_F(HostileClients, ConnectionsResetBeforeTheyAreAcceptedDoNotEndTheJob)
{
    for (int i = 0; i < 20; i++) {
        SOCKET quitter = Connect(job.port);
        ASSERT_NE(INVALID_SOCKET, quitter);
        linger abortive = {1, 0};
        setsockopt(quitter, SOL_SOCKET, SO_LINGER, (const char *)&abortive, sizeof abortive);
        closesocket(quitter);
    }
    SOCKET good = Connect(job.port);
    ASSERT_NE(INVALID_SOCKET, good);
    EXPECT_EQ("", ServeWellBehaved(good, 2));
    closesocket(good);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(server, 0)) << "the job ended";
}

// The same without depending on when the reset lands: the first accept
// fails as it does for a reset connection, and the next client is served.
volatile LONG AcceptCalls;
SOCKET PASCAL AcceptFailingOnce(SOCKET s, struct sockaddr *address, int *length)
{
    if (InterlockedIncrement(&AcceptCalls) == 1) {
        WSASetLastError(WSAECONNRESET);
        return INVALID_SOCKET;
    }
    return PlatformSockets.accept(s, address, length);
}

TEST_F(HostileClients, AcceptFailingForTheConnectionOnlyIsNoListenerFailure)
{
    // The serving thread may already be running; it only reaches accept once
    // a client is pending, which is after this line.
    AcceptCalls = 0;
    Sockets.accept = AcceptFailingOnce;
    SOCKET good = Connect(job.port);
    ASSERT_NE(INVALID_SOCKET, good);
    std::string problem = ServeWellBehaved(good, 1);
    closesocket(good);
    Sockets = PlatformSockets;
    EXPECT_EQ("", problem);
    EXPECT_EQ(2, AcceptCalls);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(server, 0)) << "the job ended";
}

TEST_F(HostileClients, ListenerIsBoundToTheLoopbackAddressAlone)
{
    sockaddr_in bound;
    int length = sizeof bound;
    ASSERT_EQ(0, getsockname(job.listener, (sockaddr *)&bound, &length));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), bound.sin_addr.s_addr);
    EXPECT_EQ(job.port, ntohs(bound.sin_port));

    // Another loopback address reaches a socket bound to all interfaces, but
    // not this one. (Only 127.0.0.0/8 is ever tried.)
    SOCKET other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(job.port);
    address.sin_addr.s_addr = inet_addr("127.0.0.2");
    EXPECT_NE(0, connect(other, (sockaddr *)&address, sizeof address));
    closesocket(other);

    SOCKET good = Connect(job.port);
    ASSERT_NE(INVALID_SOCKET, good);
    EXPECT_EQ("", ServeWellBehaved(good, 0));
    closesocket(good);
}

}  // namespace
