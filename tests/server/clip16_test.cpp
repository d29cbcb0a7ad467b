// The 16-bit clip: YC48 asked of the host, AviSynth+ YUV444P16 on the wire
// in both dialects, converted into the export's one block; and the serving
// loop with a listener for each clip.
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <thread>

namespace {

// ---- The conversion, written out apart from the server's ----

uint16_t Clamp16(double value)
{
    return (uint16_t)(value < 0 ? 0 : value > 65535 ? 65535 : value);
}

// y 0..4096 onto 16 x 256..235 x 256, rounding down below black as above it.
uint16_t ExpectedLuma(int y)
{
    return Clamp16(4096 + floor((219.0 * y + 8) / 16));
}

// cb and cr -2048..2048 onto 16 x 256..240 x 256.
uint16_t ExpectedChroma(int c)
{
    return Clamp16(32768 + 14.0 * c);
}

int16_t SampleAt(const std::string &yc48, size_t pixel, int component)
{
    int16_t sample;
    memcpy(&sample, yc48.data() + 6 * pixel + 2 * component, 2);
    return sample;
}

// The block the wire must carry for a YC48 frame: Y, then U, then V, each a
// plane of little-endian samples.
std::string ExpectedBlock(const std::string &yc48)
{
    const size_t pixels = yc48.size() / 6;
    std::string block(yc48.size(), '\0');
    for (size_t i = 0; i < pixels; i++) {
        uint16_t samples[3] = {ExpectedLuma(SampleAt(yc48, i, 0)), ExpectedChroma(SampleAt(yc48, i, 1)),
                               ExpectedChroma(SampleAt(yc48, i, 2))};
        for (int plane = 0; plane < 3; plane++) {
            block[2 * (plane * pixels + i)] = (char)(samples[plane] & 0xFF);
            block[2 * (plane * pixels + i) + 1] = (char)(samples[plane] >> 8);
        }
    }
    return block;
}

TEST(Clip16Conversion, NominalRangesLandOnStudioRangeAndWhatLiesBeyondIsClamped)
{
    const struct {
        int16_t y;
        uint16_t expected;
        const char *what;
    } luma[] = {
        {0, 4096, "black is 16 x 256"},
        {4096, 60160, "white is 235 x 256"},
        {2048, 32128, "half way"},
        {1, 4110, "one step up"},
        {-1, 4082, "one step below black rounds down, as an arithmetic shift does"},
        {-299, 3, "the last value below black that fits"},
        {-300, 0, "further below is clamped, never wrapped"},
        {4488, 65526, "the last value above white that fits"},
        {4489, 65535, "further above is clamped"},
        {32767, 65535, "the largest sample"},
        {-32768, 0, "the smallest sample"},
    };
    for (const auto &c : luma) {
        EXPECT_EQ(c.expected, LumaFromYc48(c.y)) << "y " << c.y << ": " << c.what;
        EXPECT_EQ(c.expected, ExpectedLuma(c.y)) << "the test's own formula, y " << c.y;
    }
    const struct {
        int16_t c;
        uint16_t expected;
        const char *what;
    } chroma[] = {
        {0, 32768, "no colour is 128 x 256"},
        {2048, 61440, "the top of the range is 240 x 256"},
        {-2048, 4096, "the bottom is 16 x 256"},
        {1, 32782, "one step up"},
        {-1, 32754, "one step down"},
        {2340, 65528, "the last value above the range that fits"},
        {2341, 65535, "further above is clamped"},
        {-2340, 8, "the last value below the range that fits"},
        {-2341, 0, "further below is clamped, never wrapped"},
        {32767, 65535, "the largest sample"},
        {-32768, 0, "the smallest sample"},
    };
    for (const auto &c : chroma) {
        EXPECT_EQ(c.expected, ChromaFromYc48(c.c)) << "c " << c.c << ": " << c.what;
        EXPECT_EQ(c.expected, ExpectedChroma(c.c)) << "the test's own formula, c " << c.c;
    }
}

TEST(Clip16Conversion, AFrameBecomesThreePlanesInOrderFromAnyAddress)
{
    // 5 x 3 pixels of every kind of sample, from an address that is not
    // aligned for int16.
    const int16_t values[] = {0, 4096, -1, 1, -300, -299, 4488, 4489, 32767, -32768, 2048, -2048, 2341, -2341, 7};
    std::string yc48;
    for (int i = 0; i < 15; i++) {
        for (int component = 0; component < 3; component++) {
            int16_t v = values[(i + 5 * component) % 15];
            yc48.append((const char *)&v, 2);
        }
    }
    std::string unaligned = "x" + yc48;
    std::string block(90 + 8, '\x5a');
    FrameSizes sizes;
    ASSERT_TRUE(ComputeFrameSizes(ClipYuv444p16, 5, 3, 81, &sizes));
    EXPECT_EQ(10, sizes.rowBytes);
    EXPECT_EQ(30, sizes.planeBytes);
    ASSERT_EQ(90, sizes.pixelBytes);
    ConvertYc48ToYuv444p16(unaligned.data() + 1, sizes, (uint8_t *)&block[0]);
    EXPECT_EQ(ExpectedBlock(yc48), block.substr(0, 90));
    EXPECT_EQ(std::string(8, '\x5a'), block.substr(90)) << "written past the block";
}

TEST(Clip16Conversion, EverySampleValueConvertsAsTheFormulaSaysInEveryComponent)
{
    // 65,539 pixels, eight at a time and the last three alone: pixel i holds
    // y = i, cb = -i - 1 and cr = i * 7 (wrapped to int16), so each component
    // takes every value and stands in every lane; read from an odd address.
    const size_t pixels = 65539;
    std::string yc48(6 * pixels + 1, '\0');
    for (size_t i = 0; i < pixels; i++) {
        int16_t sample[3] = {(int16_t)(uint16_t)i, (int16_t)(uint16_t)(0xFFFF - i), (int16_t)(uint16_t)(i * 7)};
        memcpy(&yc48[1 + 6 * i], sample, 6);
    }
    FrameSizes sizes;
    ASSERT_TRUE(ComputeFrameSizes(ClipYuv444p16, (int32_t)pixels, 1, 81, &sizes));
    std::string block(6 * pixels + 8, '\x5a');
    ConvertYc48ToYuv444p16(yc48.data() + 1, sizes, (uint8_t *)&block[0]);
    std::string expected = ExpectedBlock(yc48.substr(1));
    ASSERT_EQ(expected.size(), 6 * pixels);
    for (size_t at = 0; at < expected.size(); at += 2) {
        if (block.compare(at, 2, expected, at, 2) != 0) {
            size_t plane = at / (2 * pixels), pixel = at % (2 * pixels) / 2;
            FAIL() << "plane " << plane << ", pixel " << pixel << " (sample " << SampleAt(yc48.substr(1), pixel, (int)plane)
                   << ")";
        }
    }
    EXPECT_EQ(std::string(8, '\x5a'), block.substr(6 * pixels)) << "written past the block";
}

// ---- On the wire ----

struct Exchange {
    std::vector<ServeResult> results;
    std::string reply;
    ClientConnection connection;
};

// One connection accepted on a listener of the 16-bit clip whose block
// holds capacity bytes (behind them guard bytes that must stay): the 4.1
// connection opens with its version request as the 0.2 client sends it, and
// the server runs ServeRequest calls times.
Exchange Serve16(const OutputInfo &info, ProtocolDialect dialect, const std::string &requests, int calls,
                 std::vector<uint8_t> *block, int32_t capacity)
{
    Exchange out;
    SOCKET server, client;
    if (!MakeConnectedPair(&server, &client)) {
        ADD_FAILURE() << "no loopback connection";
        return out;
    }
    ClipSource listener = {INVALID_SOCKET, NULL, &ClipYuv444p16, block->data(), capacity};
    ClientConnection connection = StartConnection(server, listener, 1);
    std::string version = dialect == Dialect41 ? Message(AckRequest, Le32(4) + Le32(1) + Le32(7)) : "";
    std::thread peer([&] {
        SendBytes(client, version + requests);
        out.reply = ReceiveUntilClosed(client);
    });
    if (dialect == Dialect41)
        out.results.push_back(ServeRequest(&connection, &info));
    for (int i = 0; i < calls; ++i)
        out.results.push_back(ServeRequest(&connection, &info));
    shutdown(server, SD_SEND);
    peer.join();
    out.connection = connection;
    closesocket(server);
    closesocket(client);
    return out;
}

std::string Words(std::initializer_list<int32_t> words)
{
    std::string bytes;
    for (int32_t w : words)
        bytes += Le32(w);
    return bytes;
}

// The head of a 16-bit frame reply in each dialect, as the wire tables give it.
std::string FrameHead16(int32_t n, int32_t w, int32_t h, ProtocolDialect dialect)
{
    int32_t row = 2 * w, plane = 2 * w * h, block = 6 * w * h;
    if (dialect == Dialect41)
        return Le32(block + 81) + "\x1f" +
               Words({n, row, row, row, 0, h, h, h, 0, row, row, row, 0, block, 0, block, plane, plane, plane, 0});
    return Le32(block + 69) + "\x1f" +
           Words({n, row, row, h, h, row, row, block, 0, block, plane, plane, plane, 0, 0, 0, 0});
}

std::string FrameAsk(int32_t n, ProtocolDialect dialect)
{
    return dialect == Dialect41 ? Message(FrameRequest, Le32(n)) : Message(FrameRequest, Words({n, 0, 0}));
}

class Clip16WireTest : public ::testing::TestWithParam<ProtocolDialect> {
protected:
    void SetUp() override { StartTestSockets(); }
    void TearDown() override { RemoveSeam(); }
};

TEST_P(Clip16WireTest, FramesGoOutAsThreePlanesOf16BitSamples)
{
    const ProtocolDialect dialect = GetParam();
    // 640 x 480: a block of 1,843,200 bytes, so it leaves in many pieces.
    const int32_t w = 640, h = 480, blockBytes = 6 * w * h;
    OutputInfo info = MakeHost(w, h, 30);
    std::vector<uint8_t> block(blockBytes + 16, 0x5a);
    InstallSeam();
    Exchange got = Serve16(info, dialect,
                           Message(VideoDescriptionRequest) + FrameAsk(7, dialect) + FrameAsk(7, dialect) +
                               FrameAsk(30, dialect),
                           4, &block, blockBytes);

    std::vector<ServeResult> results(dialect == Dialect41 ? 5 : 4, Continue);
    EXPECT_EQ(results, got.results);
    const size_t versionBytes = dialect == Dialect41 ? 5 : 0;
    ASSERT_GE(got.reply.size(), versionBytes + 53);
    EXPECT_EQ(std::string("\x31\x00\x00\x00\x1e", 5) +
                  Words({w, h, 30000, 1001, 30, (int32_t)0xA001030B, 0, 0, 0, 0, 0, 0}),
              got.reply.substr(versionBytes, 53))
        << "the video description names YUV444P16";
    size_t at = versionBytes + 53;
    const int headBytes = dialect == Dialect41 ? 85 : 73;
    for (int32_t n : {7, 7, 30}) {
        SCOPED_TRACE("frame " + std::to_string(n));
        ASSERT_GE(got.reply.size(), at + headBytes + blockBytes);
        EXPECT_EQ(FrameHead16(n, w, h, dialect), got.reply.substr(at, headBytes));
        EXPECT_TRUE(ExpectedBlock(FramePattern(n, 3 * 2 * w * h)) == got.reply.substr(at + headBytes, blockBytes))
            << "the samples differ";
        at += headBytes + blockBytes;
    }
    EXPECT_EQ(at, got.reply.size());
    EXPECT_EQ(std::vector<uint8_t>(16, 0x5a), std::vector<uint8_t>(block.end() - 16, block.end()));

    // Each frame in the YC48 the host was asked for, once per request, with
    // its progress and notice.
    EXPECT_EQ((std::vector<int>{7, 7, 30}), Host.framesAsked);
    EXPECT_EQ(std::vector<uint32_t>(3, 0x38344359u), Host.fourccs);
    EXPECT_EQ(3, Host.framesSent);
    EXPECT_EQ(3, got.connection.framesSent);
    // The head in one send, the block in pieces of 64 KiB: as many sends as
    // the 8-bit clip makes for as many bytes.
    std::vector<int> pieces = {headBytes};
    for (int left = blockBytes; left > 0; left -= 65536)
        pieces.push_back(left < 65536 ? left : 65536);
    std::vector<int> sends(Seam.sendAsked.begin() + (dialect == Dialect41 ? 3 : 2), Seam.sendAsked.end());
    EXPECT_EQ(3 * pieces.size(), sends.size());
    EXPECT_EQ(pieces, std::vector<int>(sends.begin(), sends.begin() + pieces.size()));
}

TEST_P(Clip16WireTest, AFrameTheBlockCannotHoldIsNeverWrittenThere)
{
    // The block was made for another size: the frame ends the connection
    // after its description, and nothing lands past the block.
    OutputInfo info = MakeHost(8, 4, 30);
    std::vector<uint8_t> block(6 * 8 * 4 + 16, 0x5a);
    Exchange got = Serve16(info, GetParam(), FrameAsk(0, GetParam()), 1, &block, 6 * 8 * 4 - 2);
    EXPECT_EQ(CloseConnection, got.results.back());
    EXPECT_EQ(EndNoFrame, got.connection.end);
    EXPECT_EQ(FrameHead16(0, 8, 4, GetParam()),
              got.reply.substr(GetParam() == Dialect41 ? 5 : 0));
    EXPECT_EQ(std::vector<uint8_t>(block.size(), 0x5a), block);
    EXPECT_EQ(0, Host.framesSent);
}

TEST_P(Clip16WireTest, SizesThatFitEightBitsButNotSixteenAreRefusedBeforeTheHostIsAsked)
{
    // 6 x 16384 x 21846 is past 2^31; 2 x 16384 x 21846 is not.
    OutputInfo info = MakeHost(16384, 21846, 30);
    std::vector<uint8_t> block(16, 0x5a);
    Exchange got = Serve16(info, GetParam(), FrameAsk(3, GetParam()), 1, &block, 0);
    EXPECT_EQ(CloseConnection, got.results.back());
    EXPECT_EQ(EndMalformed, got.connection.end);
    EXPECT_TRUE(Host.framesAsked.empty());
    EXPECT_EQ(GetParam() == Dialect41 ? 5u : 0u, got.reply.size());

    FrameSizes sizes;
    EXPECT_TRUE(ComputeFrameSizes(ClipYuy2, 16384, 21846, LongestFrameHeadLength, &sizes));
    EXPECT_FALSE(ComputeFrameSizes(ClipYuv444p16, 16384, 21846, LongestFrameHeadLength, &sizes));
    // The largest 16-bit frame whose 4.1 reply still fits.
    EXPECT_TRUE(ComputeFrameSizes(ClipYuv444p16, 1, (0x7FFFFFFF - 81) / 6, LongestFrameHeadLength, &sizes));
    EXPECT_FALSE(ComputeFrameSizes(ClipYuv444p16, 1, (0x7FFFFFFF - 81) / 6 + 1, LongestFrameHeadLength, &sizes));
}

// Sizes at the edges of 32 bits, where each product must be bounded before
// the next is taken, and sizes that are no frame at all.
TEST(FrameSizesTest, EveryProductIsBoundedAndAConvertingClipTakesPositiveSizesOnly)
{
    struct Case {
        const char *what;
        const ClipFormat *format;
        int32_t width, height;
        bool fits;
        int32_t pixelBytes;        // where it fits
    } cases[] = {
        {"YUY2 of 640x480", &ClipYuy2, 640, 480, true, 614400},
        {"YUY2 of width 0: an empty block, as the host gave it", &ClipYuy2, 0, 480, true, 0},
        {"YUY2 of negative width: a negative block, sent as nothing", &ClipYuy2, -8, 2, true, -32},
        {"YUY2 of negative width and height: as the host gave it", &ClipYuy2, -8, -2, true, 32},
        {"YUY2 whose row alone is past 32 bits", &ClipYuy2, INT32_MAX, 1, false, 0},
        {"YUY2 of the largest sizes", &ClipYuy2, INT32_MAX, INT32_MAX, false, 0},
        {"YUY2 of the smallest sizes", &ClipYuy2, INT32_MIN, INT32_MIN, false, 0},
        {"YUY2 of a row in range and a plane far past 32 bits", &ClipYuy2, 1 << 29, INT32_MIN, false, 0},
        {"16-bit of 5x3", &ClipYuv444p16, 5, 3, true, 90},
        {"16-bit of width 0", &ClipYuv444p16, 0, 480, false, 0},
        {"16-bit of height 0", &ClipYuv444p16, 640, 0, false, 0},
        {"16-bit of negative width and height", &ClipYuv444p16, -64, -36, false, 0},
        {"16-bit of the largest sizes", &ClipYuv444p16, INT32_MAX, INT32_MAX, false, 0},
        // The plane fits 32 bits, three of them do not.
        {"16-bit whose plane fits and whose block does not", &ClipYuv444p16, 1 << 14, (1 << 15) - 1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FrameSizes sizes = {-1, -1, -1, -1};
        EXPECT_EQ(c.fits, ComputeFrameSizes(*c.format, c.width, c.height, LongestFrameHeadLength, &sizes));
        if (c.fits)
            EXPECT_EQ(c.pixelBytes, sizes.pixelBytes);
    }
}

std::string DialectName(const ::testing::TestParamInfo<ProtocolDialect> &info)
{
    return info.param == Dialect41 ? "Protocol41" : "Protocol3";
}

INSTANTIATE_TEST_SUITE_P(BothDialects, Clip16WireTest, ::testing::Values(DialectClassic, Dialect41), DialectName);

// ---- One loop, two listeners ----

// The fake host as the .auo's adapter hands it to the core.
const ExportSource *ToSource(const OutputInfo &info)
{
    static ExportSource source;
    DescribeExport(&info, &source);
    return &source;
}

struct Seen {
    std::vector<int32_t> clips;    // each ended connection's listener
    std::vector<int32_t> numbers;
};

void NoteEnded(void *context, const ClientConnection *connection)
{
    Seen *seen = (Seen *)context;
    seen->clips.push_back(connection->clip);
    seen->numbers.push_back(connection->number);
}

class TwoListenersTest : public ::testing::Test {
protected:
    static HANDLE running;
    static void SetUpTestSuite()
    {
        StartTestSockets();
        running = StartRunningChild();
    }
    static void TearDownTestSuite() { EndChild(running); }
    void SetUp() override { ASSERT_TRUE(running != NULL); }
    void TearDown() override
    {
        EXPECT_FALSE(Host.abortLimitHit) << "the loop had to be stopped";
        RemoveSeam();
    }

    SOCKET first, second;
    uint16_t port8, port16;
    std::vector<uint8_t> block;
    ClipSource clips[2];

    // Both listeners through the table, the second serving the 16-bit clip
    // of 8 x 2 frames; each test closes them.
    void OpenBoth()
    {
        ASSERT_EQ(ListenerOpened, OpenListener(&first, &port8));
        ASSERT_EQ(ListenerOpened, OpenSecondListener(&second, &port16));
        block.assign(6 * 8 * 2, 0);
        clips[0] = {first, NULL, &ClipYuy2, NULL, 0};
        clips[1] = {second, NULL, &ClipYuv444p16, block.data(), (int32_t)block.size()};
    }
};

HANDLE TwoListenersTest::running;

TEST_F(TwoListenersTest, EachListenersClientsGetItsClipOneClientAtATime)
{
    ASSERT_NO_FATAL_FAILURE(OpenBoth());
    ASSERT_NE(port8, port16);
    OutputInfo info = MakeHost(8, 2);
    std::atomic<int> done(0);
    Host.onAbort = [&](int) { return done.load(); };

    std::string got16, got8, queued;
    std::thread clients([&] {
        SOCKET a = INVALID_SOCKET;
        for (int i = 0; i < 300 && a == INVALID_SOCKET; i++) {
            a = ConnectLoopback(port16);
            if (a == INVALID_SOCKET)
                Sleep(20);
        }
        SendBytes(a, FrameAsk(4, DialectClassic));
        got16 = ReceiveBytes(a, 73 + 6 * 8 * 2);
        // One at a time: the 8-bit client waits while the 16-bit one is served.
        SOCKET b = ConnectLoopback(port8);
        SendBytes(b, FrameAsk(5, DialectClassic));
        queued = IsReadableNow(b) ? "served too early" : "";
        SendBytes(a, Message(CloseRequest));
        got8 = ReceiveBytes(b, 73 + 2 * 8 * 2);
        SendBytes(b, Message(CloseRequest));
        ReceiveUntilClosed(a);
        ReceiveUntilClosed(b);
        closesocket(a);
        closesocket(b);
        done = 1;
    });
    Seen seen;
    ServeObserver observer = {&seen, NULL, NoteEnded, NULL};
    SOCKET client;
    ServeOutcome outcome = ServeClips(clips, 2, ToSource(info), running, &client, &observer);
    clients.join();

    EXPECT_EQ(AbortedIdle, outcome);
    EXPECT_EQ(FrameHead16(4, 8, 2, DialectClassic) + ExpectedBlock(FramePattern(4, 6 * 8 * 2)), got16);
    EXPECT_EQ(Le32(2 * 8 * 2 + 69) + "\x1f" + Words({5, 16, 0, 2, 0, 16, 0, 32, 0, 32, 0, 0, 0, 0, 0, 0, 0}) +
                  FramePattern(5, 32),
              got8);
    EXPECT_EQ("", queued);
    EXPECT_EQ((std::vector<uint32_t>{0x38344359u, 0x32595559u}), Host.fourccs);
    EXPECT_EQ((std::vector<int32_t>{1, 0}), seen.clips);
    EXPECT_EQ((std::vector<int32_t>{1, 2}), seen.numbers) << "one count over both listeners";
    CloseSecondListener(second);
    CloseListener(first, client);
}

TEST_F(TwoListenersTest, AnAbortWhileASecondListenersClientIsServedHandsThatClientBack)
{
    InstallSeam();
    ASSERT_NO_FATAL_FAILURE(OpenBoth());
    SOCKET peer = INVALID_SOCKET;
    Seam.afterListen = [&](SOCKET s) {
        if (s == second && peer == INVALID_SOCKET)
            peer = ConnectLoopback(port16);
    };
    OutputInfo info = MakeHost(8, 2);
    Host.onAbort = [](int call) { return call >= 4 ? 1 : 0; };

    SOCKET client;
    ASSERT_EQ(AbortedConnected, ServeClips(clips, 2, ToSource(info), running, &client));
    ASSERT_NE(INVALID_SOCKET, peer);
    EXPECT_EQ(Seam.accepted, client);
    EXPECT_EQ((std::vector<std::string>{"startup", "socket", "bind", "getsockname", "socket", "bind",
                                        "getsockname", "listen", "listen", "accept"}),
              Seam.log);

    // The second listener goes first, then the first with the client and the
    // socket layer.
    CloseSecondListener(second);
    CloseListener(first, client);
    EXPECT_EQ((std::vector<SOCKET>{second, first, client}), Seam.closed);
    EXPECT_EQ("cleanup", Seam.log.back());
    EXPECT_EQ("", ReceiveUntilClosed(peer));
    closesocket(peer);
}

int FailedWith;
void NoteListenerFailed(void *context, int error)
{
    (void)context;
    FailedWith = error;
}

// Each listener listens again once its own client is done; one that cannot
// listen ends the loop as the first one would.
TEST_F(TwoListenersTest, EachListenerListensAgainAfterItsOwnClientAndAFailureOfEitherEndsTheLoop)
{
    InstallSeam();
    ASSERT_NO_FATAL_FAILURE(OpenBoth());
    std::vector<SOCKET> listened;
    bool refuseAgain = false;
    Seam.fail = [&](const char *call, SOCKET s) {
        if (strcmp(call, "listen") != 0)
            return false;
        listened.push_back(s);
        return refuseAgain && listened.size() == 3;
    };
    SOCKET peer = INVALID_SOCKET;
    Seam.afterListen = [&](SOCKET s) {
        if (s == second && peer == INVALID_SOCKET) {
            peer = ConnectLoopback(port16);
            SendBytes(peer, Message(CloseRequest));
        }
    };
    OutputInfo info = MakeHost(8, 2);
    // Enough calls for the client to be accepted and its close request read.
    Host.onAbort = [&](int) { return listened.size() >= 3 ? 1 : 0; };
    SOCKET client;
    EXPECT_EQ(AbortedIdle, ServeClips(clips, 2, ToSource(info), running, &client));
    EXPECT_EQ((std::vector<SOCKET>{first, second, second}), listened) << "the second listener listens again";
    closesocket(peer);

    // The same with that listen refused: the loop ends, and says why.
    listened.clear();
    refuseAgain = true;
    peer = INVALID_SOCKET;
    FailedWith = 0;
    Host.onAbort = [](int) { return 0; };
    ServeObserver observer = {NULL, NULL, NULL, NoteListenerFailed, NULL};
    EXPECT_EQ(ListenerFailed, ServeClips(clips, 2, ToSource(info), running, &client, &observer));
    EXPECT_EQ(WSAENETDOWN, FailedWith);
    EXPECT_EQ(INVALID_SOCKET, client);
    closesocket(peer);
    CloseSecondListener(second);
    CloseListener(first, INVALID_SOCKET);
}

TEST_F(TwoListenersTest, ASecondListenerThatCannotBeHadLeavesNothingOpen)
{
    SOCKET first;
    uint16_t port;
    ASSERT_EQ(ListenerOpened, OpenListener(&first, &port));
    InstallSeam();
    for (const char *call : {"socket", "bind", "getsockname"}) {
        SCOPED_TRACE(call);
        Seam = SeamRecord();
        Seam.fail = [call](const char *name, SOCKET) { return strcmp(name, call) == 0; };
        SOCKET second = (SOCKET)1;
        uint16_t port16 = 1;
        int error = 0;
        OpenListenerResult result = OpenSecondListener(&second, &port16, &error);
        EXPECT_EQ(strcmp(call, "socket") == 0 ? NoSocket : BindFailed, result);
        EXPECT_EQ(INVALID_SOCKET, second);
        EXPECT_EQ(0, port16);
        EXPECT_NE(0, error);
        EXPECT_EQ(Seam.created, Seam.closed) << "a socket it made stayed open";
        EXPECT_EQ(0, SeamCount("cleanup")) << "the first listener's socket layer was released";
    }
    RemoveSeam();
    CloseListener(first, INVALID_SOCKET);
}

} // namespace
