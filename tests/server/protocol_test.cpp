// The frame delivery protocol against a real client socket on 127.0.0.1:
// the bytes of every reply, hostile and broken requests, failed sends.
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// By the time a test reads this, both sockets are closed, so the connection's fields may be
// compared but its socket no longer used.
struct Exchange {
    std::vector<ServeResult> results;
    std::string reply;             // everything the client received
    ClientConnection connection;   // the server's record after the last request
};

// The dialect every connection of a test speaks: each test runs in both.
ProtocolDialect Dialect = DialectClassic;

// The words are written one after another in little-endian order, without padding, as the protocol
// carries them.
std::string Words(std::initializer_list<int32_t> words)
{
    std::string bytes;
    for (int32_t w : words)
        bytes += Le32(w);
    return bytes;
}

// The length is 1, the code byte alone, followed by code 6. The explicit size keeps the zero bytes
// in the string.
const std::string AckBytes("\x01\x00\x00\x00\x06", 5);

// The version request of each client generation: the 3.x one carries 8
// bytes of uninitialised memory.
std::string VersionAsk(ProtocolDialect dialect)
{
    // The payload is 12 bytes for 4.1 and 20 for 3.x. The size 8 is given because the extra bytes
    // contain zeros.
    return dialect == Dialect41 ? Message(AckRequest, Words({4, 1, 7}))
                                : Message(AckRequest, Words({3, 2, 7}) + std::string("\x9c\x01\xfe\x7f\x00\x00\x38\xc1", 8));
}

// The client sends its pieces (pausing between them, so that they tend to
// arrive one by one), half-closes if asked, and collects all that the server
// sends. The server end runs ServeRequest `calls` times on this thread and
// then half-closes, which ends the client's collecting.
Exchange Serve(const OutputInfo &info, const std::vector<std::string> &pieces, int calls,
               bool clientCloses = false)
{
    // The client needs its own thread: a 640 x 480 reply can fill the socket buffers, and a send
    // on this thread would then wait for a reader that never comes.
    Exchange out;
    SOCKET server, client;
    // A failure is recorded and an empty result returned, as the fatal assertions cannot be used
    // in a function that returns a value. The caller's comparisons then fail too.
    if (!MakeConnectedPair(&server, &client)) {
        ADD_FAILURE() << "no loopback connection";
        return out;
    }
    ClientConnection connection = StartYuy2Connection(server);
    // A 4.1 connection starts as the 0.2 client opens it, on the platform's
    // calls, so a test's recording begins with its own requests.
    if (Dialect == Dialect41) {
        // The table is swapped out and put back around the opening, so send and receive numbers
        // count from the test's own first request in both dialects. Send 2, for example, is the
        // first piece of pixels either way. The connection's request count does include the
        // opening.
        SocketCalls recording = Sockets;
        Sockets = PlatformSockets;
        // Sending and serving on one thread works here because the message is small enough to wait
        // in the socket buffer.
        SendBytes(client, VersionAsk(Dialect41));
        EXPECT_EQ(ServeRequest(&connection, &info), Continue);
        EXPECT_EQ(ReceiveBytes(client, 5), AckBytes);
        Sockets = recording;
    }
    std::thread peer([&] {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                Sleep(20);
            SendBytes(client, pieces[i]);
        }
        // Only the sending direction is closed, so the server sees the end of the requests while
        // the client can still collect a reply.
        if (clientCloses)
            shutdown(client, SD_SEND);
        out.reply = ReceiveUntilClosed(client);
    });
    // The server runs this many times even after CloseConnection. That lets a test look at what is
    // left in the stream after a close request.
    for (int i = 0; i < calls; ++i)
        out.results.push_back(ServeRequest(&connection, &info));
    // This has to come before the join: the client collects until the server's side ends, and the
    // join would otherwise wait for ever.
    shutdown(server, SD_SEND);
    peer.join();
    // The record is copied after the last request, so it shows the dialect and counts that the
    // requests left behind.
    out.connection = connection;
    closesocket(server);
    closesocket(client);
    return out;
}

Exchange Serve(const OutputInfo &info, const std::string &requests, int calls,
               bool clientCloses = false)
{
    // All requests go out in one send, so several of them may wait in the stream at once.
    return Serve(info, std::vector<std::string>{requests}, calls, clientCloses);
}

// ---- Replies as the wire tables give them ----

std::string VideoDescriptionBytes(int32_t w, int32_t h, int32_t num, int32_t den, int32_t count)
{
    // The length field is 0x31 = 49, the code and 12 words of 4 bytes; with the field itself the
    // reply is 53 bytes.
    return std::string("\x31\x00\x00\x00\x1e", 5) +
           Words({w, h, num, den, count, 0x60000004, 0, 0, 0, 0, 0, 0});
}

// The reply's length field counts the code and the description.
int32_t HeadLength(ProtocolDialect dialect = Dialect)
{
    // The 3.x description has 17 words and the 4.1 one 20, so the length is 1 + 68 or 1 + 80. The
    // default argument reads Dialect at each call, so it follows the dialect of the running test.
    return dialect == Dialect41 ? 81 : 69;
}

// The header and the description, which leave in one send.
int HeadBytes(ProtocolDialect dialect = Dialect)
{
    // The length field's own 4 bytes are added, which gives 73 or 85.
    return 4 + HeadLength(dialect);
}

// The length field announces the pixels as well, though they are not part of this string. For 8 x
// 2 it holds 101 in 3.x and 113 in 4.1. The product must fit in 32 bits, so the tests with
// overflowing sizes do not build their expectation here.
std::string FrameHeadBytes(int32_t n, int32_t w, int32_t h, ProtocolDialect dialect = Dialect)
{
    int32_t pixels = 2 * w * h;
    if (dialect == Dialect41)
        return Le32(pixels + 81) + "\x1f" +
               Words({n, 2 * w, 0, 0, 0, h, 0, 0, 0, 2 * w, 0, 0, 0, pixels, 0, pixels, pixels, 0, 0,
                      0});
    return Le32(pixels + 69) + "\x1f" +
           Words({n, 2 * w, 0, h, 0, 2 * w, 0, pixels, 0, pixels, 0, 0, 0, 0, 0, 0, 0});
}

// The head and the pattern for the same frame number together make a whole reply, so a wrong
// frame's pixels would show.
std::string FrameBytes(int32_t n, int32_t w, int32_t h, ProtocolDialect dialect = Dialect)
{
    return FrameHeadBytes(n, w, h, dialect) + FramePattern(n, 2 * w * h);
}

// The bytes look random but are the same in every run. Every third one is its index times 13, cut
// to a byte, and the rest are the fill: Junk(8) has 0, 39 and 78 at positions 0, 3 and 6.
std::string Junk(size_t size, char fill = '\xff')
{
    std::string bytes(size, fill);
    for (size_t i = 0; i < size; i += 3)
        bytes[i] = (char)(i * 13);
    return bytes;
}

// A frame request as the client of the dialect sends it: the 3.x client
// adds 8 zero bytes, the 0.2 client sends the number alone.
std::string FrameAsk(int32_t n, ProtocolDialect dialect = Dialect)
{
    // Both forms carry the number in the first 4 bytes; the whole messages are 9 bytes in 4.1 and
    // 17 in 3.x.
    return dialect == Dialect41 ? Message(FrameRequest, Le32(n))
                                : Message(FrameRequest, Le32(n) + Le32(0) + Le32(0));
}

// Each expected progress call pairs the frame number with the job's frame count.
std::vector<std::pair<int, int>> Progress(std::initializer_list<int> frames, int count)
{
    std::vector<std::pair<int, int>> calls;
    for (int n : frames)
        calls.push_back(std::make_pair(n, count));
    return calls;
}

// The call table is not installed here. A test that watches, limits or fails socket calls installs
// it itself, and TearDown removes it in either case.
class ServeRequestTest : public ::testing::TestWithParam<ProtocolDialect> {
protected:
    void SetUp() override
    {
        StartTestSockets();
        // This has to be set before a test builds its expected bytes, since the helpers read it as
        // their default.
        Dialect = GetParam();
    }
    void TearDown() override
    {
        RemoveSeam();
        // Tests outside this fixture also use Serve and rely on the classic dialect; a 4.1 left
        // behind would make Serve open their connection with a version request.
        Dialect = DialectClassic;
    }
};

// ---- One request, one reply, byte for byte ----

struct ReplyCase {
    // The frames list also gives the expected progress calls, formats and number of frames sent,
    // so a case without frames checks that the host was left alone.
    const char *what;
    int32_t width, height, frameCount, flags, rateNumerator, rateDenominator;
    std::string request;
    ServeResult result;
    std::string reply;
    std::vector<int> frames;       // frame numbers the host is asked for
};

TEST_P(ServeRequestTest, AnswersEachRequestKindByteForByte)
{
    // The table is built inside the test because the requests and expected replies depend on the
    // dialect set in SetUp. Frame numbers outside the job's range are expected to reach the host
    // as they came: with 30 frames, both 30 and -7 are asked for and answered.
    const ReplyCase cases[] = {
        {"ack without payload", 8, 2, 30, 1, 30, 1, Message(AckRequest), Continue, AckBytes, {}},
        {"ack with the real client's version check and junk", 8, 2, 30, 1, 30, 1,
         Message(AckRequest, Words({3, 2, 7}) + Junk(8)), Continue, AckBytes, {}},
        {"video description 24000/1001", 640, 480, 1440, 1, 24000, 1001,
         Message(VideoDescriptionRequest), Continue,
         VideoDescriptionBytes(640, 480, 24000, 1001, 1440), {}},
        {"video description with a payload", 64, 36, 7, 1, 30, 1,
         Message(VideoDescriptionRequest, Junk(33)), Continue,
         VideoDescriptionBytes(64, 36, 30, 1, 7), {}},
        {"video description of a job without video is all zero", 640, 480, 30, 0, 30, 1,
         Message(VideoDescriptionRequest), Continue,
         std::string("\x31\x00\x00\x00\x1e", 5) + std::string(48, '\0'), {}},
        {"frame as the real client asks it", 8, 2, 30, 1, 30, 1, FrameAsk(3), Continue,
         FrameBytes(3, 8, 2), {3}},
        {"frame number with only four payload bytes", 16, 4, 30, 1, 30, 1,
         Message(FrameRequest, Le32(0x01020304)), Continue, FrameBytes(0x01020304, 16, 4),
         {0x01020304}},
        {"frame one past the end goes to the host unchanged", 8, 2, 30, 1, 30, 1, FrameAsk(30),
         Continue, FrameBytes(30, 8, 2), {30}},
        {"negative frame goes to the host unchanged", 8, 2, 30, 1, 30, 1, FrameAsk(-7), Continue,
         FrameBytes(-7, 8, 2), {-7}},
        {"frame of a job without video is served the same", 8, 2, 30, 0, 30, 1, FrameAsk(1),
         Continue, FrameBytes(1, 8, 2), {1}},
        {"odd sizes", 6, 3, 30, 1, 30, 1, FrameAsk(2), Continue, FrameBytes(2, 6, 3), {2}},
        {"close without payload", 8, 2, 30, 1, 30, 1, Message(CloseRequest), CloseConnection, "",
         {}},
        {"close with payload", 8, 2, 30, 1, 30, 1, Message(CloseRequest, Junk(40)),
         CloseConnection, "", {}},
        {"unknown code", 8, 2, 30, 1, 30, 1, Message(99, Junk(12)), Continue, "", {}},
        {"reply code sent as a request", 8, 2, 30, 1, 30, 1, Message(FrameReply, Junk(68)),
         Continue, "", {}},
    };
    // 0: whatever each recv finds; 1 and 3: every header and payload arrives
    // in pieces.
    for (int recvCap : {0, 1, 3}) {
        // Every case is run again for each cap and must give the same bytes, so a reply cannot
        // depend on how the request was split.
        for (const ReplyCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", recv cap " + std::to_string(recvCap));
            InstallSeam();
            Seam.recvCap = recvCap;
            OutputInfo info = MakeHost(c.width, c.height, c.frameCount, c.flags,
                                       c.rateNumerator, c.rateDenominator);
            Exchange got = Serve(info, c.request, 1);
            // An unknown code gives Continue with no reply, while a close request gives
            // CloseConnection.
            EXPECT_EQ(got.results, std::vector<ServeResult>{c.result});
            EXPECT_EQ(got.reply, c.reply);
            EXPECT_EQ(Host.framesAsked, c.frames);
            std::vector<std::pair<int, int>> progress;
            for (int n : c.frames)
                progress.push_back(std::make_pair(n, c.frameCount));
            // The count reported is the job's own, even for a frame number beyond it.
            EXPECT_EQ(Host.progress, progress);
            // The host is asked for the same pixel format once for each frame.
            EXPECT_EQ(Host.fourccs, std::vector<uint32_t>(c.frames.size(), 0x32595559u));
            EXPECT_EQ(Host.framesSent, (int)c.frames.size());
            // Serving a single request never asks for an abort; that belongs to the loop around
            // it.
            EXPECT_EQ(Host.abortCalls, 0);
        }
    }
}

TEST_P(ServeRequestTest, Frame640x480LeavesInTenPiecesStraightFromTheHost)
{
    InstallSeam();
    OutputInfo info = MakeHost(640, 480);
    Exchange got = Serve(info, FrameAsk(12), 1);

    EXPECT_EQ(got.results, std::vector<ServeResult>{Continue});
    // This is fatal because the checks below cut the reply at fixed positions, and substr throws
    // when the position lies past the end.
    ASSERT_EQ(got.reply.size(), HeadBytes() + 614400u);
    // The length field is 614400 + 69 = 614469 in 3.x and 614481 in 4.1.
    EXPECT_EQ(got.reply.substr(0, 5), Le32(614400 + HeadLength()) + "\x1f");
    EXPECT_EQ(got.reply.substr(5, HeadBytes() - 5), FrameHeadBytes(12, 640, 480).substr(5));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 614400-byte strings.
    EXPECT_TRUE(got.reply.substr(HeadBytes()) == FramePattern(12, 614400)) << "pixels differ";
    // Header and description in one send, then the pixels.
    std::vector<int> pieces{HeadBytes()};
    // Nine pieces of 65536 make 589824 bytes, which leaves 24576 of the 614400 for the last one.
    pieces.insert(pieces.end(), 9, 65536);
    pieces.push_back(24576);
    EXPECT_EQ(Seam.sendAsked, pieces);
    EXPECT_EQ(Host.framesSent, 1);
}

// ---- Several requests on one connection ----

struct SequenceCase {
    const char *what;
    std::string requests;
    std::vector<ServeResult> results;
    std::string reply;
    std::vector<int> frames;
};

TEST_P(ServeRequestTest, ServesRequestsInTurnOnOneConnection)
{
    // This message has an unknown code and fills the whole receive buffer with 0xff. A frame
    // number taken from bytes that the next request did not send would then come out wrong: a
    // payload of the single byte 5 would read as 0xffffff05 instead of 5.
    const std::string fill = Message(99, std::string(1024, '\xff'));
    // A frame number shorter than 4 bytes is completed with zeros, so the bytes 05 01 give 0x105
    // and no payload gives frame 0. Lengths of 0 or less count as no payload, and the request
    // after them must still be read from its first byte.
    const SequenceCase cases[] = {
        {"length 0 reads no payload", Request(0, AckRequest) + Message(AckRequest),
         {Continue, Continue}, AckBytes + AckBytes, {}},
        {"length -1 reads no payload", Request(-1, AckRequest) + Message(AckRequest),
         {Continue, Continue}, AckBytes + AckBytes, {}},
        {"length -2^31 reads no payload", Request(INT32_MIN, AckRequest) + Message(AckRequest),
         {Continue, Continue}, AckBytes + AckBytes, {}},
        {"length 0 video description", Request(0, VideoDescriptionRequest) + Message(AckRequest),
         {Continue, Continue}, VideoDescriptionBytes(4, 2, 30000, 1001, 30) + AckBytes, {}},
        {"frame without payload after the buffer was filled", fill + Message(FrameRequest),
         {Continue, Continue}, FrameBytes(0, 4, 2), {0}},
        {"frame with negative length after the buffer was filled", fill + Request(-5, FrameRequest),
         {Continue, Continue}, FrameBytes(0, 4, 2), {0}},
        {"frame number of one byte", fill + Message(FrameRequest, "\x05"), {Continue, Continue},
         FrameBytes(5, 4, 2), {5}},
        {"frame number of two bytes", fill + Message(FrameRequest, std::string("\x05\x01", 2)),
         {Continue, Continue}, FrameBytes(0x105, 4, 2), {0x105}},
        {"frame number of three bytes",
         fill + Message(FrameRequest, std::string("\x05\x01\x02", 3)), {Continue, Continue},
         FrameBytes(0x20105, 4, 2), {0x20105}},
        {"the same frame twice is fetched and sent twice", FrameAsk(2) + FrameAsk(2),
         {Continue, Continue}, FrameBytes(2, 4, 2) + FrameBytes(2, 4, 2), {2, 2}},
        {"close reads its payload and nothing more",
         Message(CloseRequest, Junk(12)) + Message(AckRequest), {CloseConnection, Continue},
         AckBytes, {}},
        {"the real client's opening",
         VersionAsk(Dialect) + Message(VideoDescriptionRequest) +
             FrameAsk(0) + FrameAsk(1) + Message(CloseRequest),
         {Continue, Continue, Continue, Continue, CloseConnection},
         AckBytes + VideoDescriptionBytes(4, 2, 30000, 1001, 30) + FrameBytes(0, 4, 2) +
             FrameBytes(1, 4, 2),
         {0, 1}},
    };
    for (int recvCap : {0, 2}) {
        for (const SequenceCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", recv cap " + std::to_string(recvCap));
            InstallSeam();
            Seam.recvCap = recvCap;
            OutputInfo info = MakeHost(4, 2);
            // The number of expected results is also the number of requests served, so each row
            // has to list one result for every request.
            Exchange got = Serve(info, c.requests, (int)c.results.size());
            EXPECT_EQ(got.results, c.results);
            EXPECT_EQ(got.reply, c.reply);
            EXPECT_EQ(Host.framesAsked, c.frames);
            // A frame asked for twice counts twice.
            EXPECT_EQ(Host.framesSent, (int)c.frames.size());
        }
    }
}

TEST_P(ServeRequestTest, ConsumesUnknownCodesWithPayloadsUpTo1024)
{
    // 30 and 31 are codes the server itself replies with; coming from a client they are unknown
    // like the rest.
    for (int code : {0, 1, 5, 6, 9, 11, 30, 31, 255}) {
        // 1024 is the largest payload that is still taken; the sizes around it and near 0 cover
        // the edges.
        for (size_t size : {0u, 1u, 4u, 1023u, 1024u}) {
            SCOPED_TRACE("code " + std::to_string(code) + ", payload " + std::to_string(size));
            OutputInfo info = MakeHost(4, 2);
            // The frame request behind the unknown one is the real check: with one payload byte
            // too few or too many consumed, its header would be read at the wrong place.
            Exchange got = Serve(info, Message((uint8_t)code, Junk(size)) + FrameAsk(9), 2);
            EXPECT_EQ(got.results, (std::vector<ServeResult>{Continue, Continue}));
            EXPECT_EQ(got.reply, FrameBytes(9, 4, 2));
            EXPECT_EQ(Host.framesAsked, std::vector<int>{9});
        }
    }
}

TEST_P(ServeRequestTest, AssemblesRequestsThatArriveInPieces)
{
    OutputInfo info = MakeHost(8, 2);
    const std::string frame = FrameAsk(0x0a0b0c0d);
    const std::string video = Message(VideoDescriptionRequest);
    // The cuts fall inside the length, on both sides of the code and inside the frame number. The
    // seventh piece joins the rest of the frame request to 3 bytes of the next length. In 4.1 that
    // rest is empty, as the request is just 9 bytes long.
    Exchange got = Serve(info,
                         {frame.substr(0, 2), frame.substr(2, 2), frame.substr(4, 1),
                          frame.substr(5, 1), frame.substr(6, 2), frame.substr(8, 1),
                          frame.substr(9) + video.substr(0, 3), video.substr(3)},
                         2);
    EXPECT_EQ(got.results, (std::vector<ServeResult>{Continue, Continue}));
    EXPECT_EQ(got.reply, FrameBytes(0x0a0b0c0d, 8, 2) + VideoDescriptionBytes(8, 2, 30000, 1001, 30));
    EXPECT_EQ(Host.progress, Progress({0x0a0b0c0d}, 30));
}

// ---- Requests that end the connection without a reply ----

TEST_P(ServeRequestTest, EndsOnPayloadsLargerThanTheBuffer)
{
    // 1025 is one byte more than the buffer holds. The last request announces the largest length
    // there is but sends no payload, so it has to be refused on the length alone: the client stays
    // open, and a server waiting for the payload would never return.
    const std::string requests[] = {
        Message(AckRequest, Junk(1025)),
        Message(FrameRequest, Le32(1) + Junk(1100)),
        Message(77, Junk(4096)),
        Request(INT32_MAX, VideoDescriptionRequest),
    };
    for (const std::string &r : requests) {
        SCOPED_TRACE("length " + std::to_string(r.size() - 4));
        OutputInfo info = MakeHost(4, 2);
        Exchange got = Serve(info, r, 1);
        EXPECT_EQ(got.results, std::vector<ServeResult>{CloseConnection});
        EXPECT_EQ(got.reply, "");
        // The frame request has a valid number in its first 4 bytes, yet it must not be served
        // when its payload is too large.
        EXPECT_TRUE(Host.framesAsked.empty());
        EXPECT_TRUE(Host.progress.empty());
    }
}

TEST_P(ServeRequestTest, ClientClosingMidRequestGetsNoReply)
{
    const std::string frame = FrameAsk(4);
    // The cuts stop before the first byte, inside the length, after it, after the code, inside the
    // payload and one byte before the end.
    const size_t cuts[] = {0, 1, 3, 4, 5, 6, 8, frame.size() - 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE("closed after " + std::to_string(cut) + " bytes");
        OutputInfo info = MakeHost(4, 2);
        // The half-close is needed here; without it the server would go on waiting for the missing
        // bytes.
        Exchange got = Serve(info, frame.substr(0, cut), 1, true);
        // A client that leaves before sending anything gets the same result as one that stops
        // halfway.
        EXPECT_EQ(got.results, std::vector<ServeResult>{CloseConnection});
        EXPECT_EQ(got.reply, "");
        EXPECT_TRUE(Host.framesAsked.empty());
        EXPECT_TRUE(Host.progress.empty());
    }
}

TEST_P(ServeRequestTest, FailedReceiveEndsTheConnection)
{
    // The receive of the code, and one in the middle of the payload (of 12
    // bytes from a 3.x client, of 4 from a 4.1 client).
    for (int failing : {2, 4}) {
        SCOPED_TRACE("recv " + std::to_string(failing) + " fails");
        InstallSeam();
        // With a cap of 4, a 3.x request arrives as its length, its code and then the payload in
        // fours, so the fourth receive is in the middle of the payload. In 4.1 the payload is 4
        // bytes, so a cap of 2 is needed to split it.
        Seam.recvCap = Dialect == Dialect41 ? 2 : 4;
        // The count includes the call being decided, and the opening of a 4.1 connection is not
        // part of it.
        Seam.fail = [failing](const char *call, SOCKET) {
            return std::string(call) == "recv" && SeamCount("recv") == failing;
        };
        OutputInfo info = MakeHost(4, 2);
        Exchange got = Serve(info, FrameAsk(1), 1);
        EXPECT_EQ(got.results, std::vector<ServeResult>{CloseConnection});
        EXPECT_EQ(got.reply, "");
        EXPECT_TRUE(Host.framesAsked.empty());
    }
}

// ---- Frames that cannot be served whole ----

TEST_P(ServeRequestTest, SizesThatOverflowAreRefusedBeforeTheHostIsAsked)
{
    // The third width gives 2147483580 bytes, which fits, but with 69 added it is 2147483649, two
    // more than the largest length. In the fourth case the height of 0 makes the product 0, so the
    // row size has to be checked on its own.
    const struct {
        int32_t width, height;
        const char *what;
    } cases[] = {
        {32768, 32768, "2 * w * h is 2^31"},
        {65536, 65536, "2 * w * h far past 2^31"},
        {1073741790, 1, "2 * w * h fits, adding the head's length does not"},
        {1073741824, 0, "2 * w alone overflows"},
        {-32769, 32768, "below -2^31"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSeam();
        OutputInfo info = MakeHost(c.width, c.height);
        Exchange got = Serve(info, FrameAsk(1), 1);
        EXPECT_EQ(got.results, std::vector<ServeResult>{CloseConnection});
        EXPECT_EQ(got.reply, "");
        // The refusal comes before anything can be seen from outside: no progress call, no frame
        // asked for and no byte sent.
        EXPECT_TRUE(Host.progress.empty());
        EXPECT_TRUE(Host.framesAsked.empty());
        EXPECT_TRUE(Seam.sendAsked.empty());
    }
}

TEST_P(ServeRequestTest, LargestReplyLengthThatFitsIsStillServed)
{
    // 2 * w * h + the head's length (69, or 81 in 4.1) is exactly 2^31 - 1:
    // the host is asked and the head goes out. The pixel send is made to
    // fail, so nothing is read from the host's (small) buffer.
    InstallSeam();
    // Send 1 is the head and send 2 the first piece of pixels.
    Seam.sendTakes[2] = -1;
    // The division leaves no remainder: (2147483647 - 69) / 2 = 1073741789 in 3.x, and 1073741783
    // in 4.1. One pixel more would overflow the length.
    OutputInfo info = MakeHost((INT32_MAX - HeadLength()) / 2, 1);
    Exchange got = Serve(info, FrameAsk(1), 1);
    EXPECT_EQ(got.results, std::vector<ServeResult>{CloseConnection});
    // The first four bytes are 2147483647 in little-endian order, and 0x1f is the reply's code.
    EXPECT_EQ(got.reply.substr(0, 5), std::string("\xff\xff\xff\x7f\x1f", 5));
    EXPECT_EQ(got.reply.size(), (size_t)HeadBytes());
    EXPECT_EQ(Host.framesAsked, std::vector<int>{1});
    // The host hears of a sent frame only when all of its pixels have gone out.
    EXPECT_EQ(Host.framesSent, 0);
}

TEST_P(ServeRequestTest, NullFrameEndsAfterTheDescription)
{
    InstallSeam();
    OutputInfo info = MakeHost(8, 2);
    // The head has announced 32 bytes of pixels that do not come. The connection cannot go on
    // after that, because the client would take the next reply for the missing pixels.
    Host.nullFrames = true;
    Exchange got = Serve(info, FrameAsk(6), 1);
    EXPECT_EQ(got.results, std::vector<ServeResult>{CloseConnection});
    EXPECT_EQ(got.reply, FrameHeadBytes(6, 8, 2));
    EXPECT_EQ(Host.framesAsked, std::vector<int>{6});
    EXPECT_EQ(Host.framesSent, 0);
    // The head is the one send; no call is made for the missing pixels.
    EXPECT_EQ(Seam.sendAsked, std::vector<int>{HeadBytes()});
}

TEST_P(ServeRequestTest, EmptyFrameEndsAfterTheDescription)
{
    const struct {
        // Either side being 0 is enough to make the block empty; the other one still appears in
        // the description.
        int32_t width, height;
    } sizes[] = {{0, 480}, {640, 0}, {0, 0}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        InstallSeam();
        OutputInfo info = MakeHost(s.width, s.height);
        Exchange got = Serve(info, FrameAsk(3), 1);
        EXPECT_EQ(got.results, std::vector<ServeResult>{CloseConnection});
        EXPECT_EQ(got.reply, FrameHeadBytes(3, s.width, s.height));
        // With no pixels, the length field holds the head's length alone, 69 or 81.
        EXPECT_EQ(got.reply.substr(0, 4), Le32(HeadLength()));
        // Unlike a size that overflows, an empty one is still passed to the host before the
        // connection ends.
        EXPECT_EQ(Host.framesAsked, std::vector<int>{3});
        EXPECT_EQ(Host.framesSent, 0);
        EXPECT_EQ(Seam.sendAsked, std::vector<int>{HeadBytes()}) << "an empty block is never handed to send";
    }
}

// ---- Sends that fail or fall short ----

struct SendCase {
    // Sends are numbered from 1 in sendTakes: -1 makes a send fail, 0 makes it take nothing, and
    // another number is how many bytes it takes. The cap applies to every send, and 0 means no
    // cap.
    const char *what;
    std::string request;
    std::map<int, int> sendTakes;
    int sendCap;
    ServeResult result;
    size_t replyBytes;             // how much of the whole reply reaches the client
    int framesSent;
};

TEST_P(ServeRequestTest, ShortOrFailedSendsEndTheConnection)
{
    const size_t head = HeadBytes();
    const size_t frame = head + 614400;
    // 5 bytes of header and 48 of description, which leave in two sends, unlike the head of a
    // frame.
    const size_t video = 53;
    // For a frame, send 1 is the head, sends 2 to 10 are full pieces and send 11 is the last, of
    // 24576 bytes. Failing send 4 therefore leaves the head and two pieces with the client. A
    // short send is followed by one for the rest, so 10 bytes taken and then a failure leave
    // exactly 10. Short sends alone do no harm: the reply still arrives whole and the result is
    // Continue.
    const SendCase cases[] = {
        {"frame head fails", FrameAsk(1), {{1, -1}}, 0, CloseConnection, 0, 0},
        {"frame head takes nothing", FrameAsk(1), {{1, 0}}, 0, CloseConnection, 0, 0},
        {"frame head short, then fails", FrameAsk(1), {{1, 10}, {2, -1}}, 0, CloseConnection, 10, 0},
        {"third pixel piece fails", FrameAsk(1), {{4, -1}}, 0, CloseConnection, head + 2 * 65536, 0},
        {"last pixel piece short, then fails", FrameAsk(1), {{11, 100}, {12, -1}}, 0,
         CloseConnection, head + 9 * 65536 + 100, 0},
        {"last pixel piece short, then takes nothing", FrameAsk(1), {{11, 100}, {12, 0}}, 0,
         CloseConnection, head + 9 * 65536 + 100, 0},
        {"every send takes at most 1000 bytes", FrameAsk(1), {}, 1000, Continue, frame, 1},
        {"pieces taken in halves", FrameAsk(1), {{2, 32768}, {4, 1}, {9, 65535}}, 0, Continue,
         frame, 1},
        {"ack fails", Message(AckRequest), {{1, -1}}, 0, CloseConnection, 0, 0},
        {"ack short, then fails", Message(AckRequest), {{1, 3}, {2, -1}}, 0, CloseConnection, 3, 0},
        {"ack in single bytes", Message(AckRequest), {}, 1, Continue, 5, 0},
        {"video header fails", Message(VideoDescriptionRequest), {{1, -1}}, 0, CloseConnection, 0, 0},
        {"video description fails", Message(VideoDescriptionRequest), {{2, -1}}, 0,
         CloseConnection, 5, 0},
        {"video description short, then fails", Message(VideoDescriptionRequest),
         {{2, 20}, {3, -1}}, 0, CloseConnection, 25, 0},
        {"video description in pieces", Message(VideoDescriptionRequest), {}, 7, Continue, video,
         0},
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSeam();
        Seam.sendTakes = c.sendTakes;
        Seam.sendCap = c.sendCap;
        OutputInfo info = MakeHost(640, 480, 30, 1, 30, 1);
        // Byte 4 is the request's code, right after the 4-byte length, and it selects the reply to
        // compare with.
        std::string whole = c.request[4] == FrameRequest ? FrameBytes(1, 640, 480)
                          : c.request[4] == AckRequest   ? AckBytes
                                                         : VideoDescriptionBytes(640, 480, 30, 1, 30);
        Exchange got = Serve(info, c.request, 1);
        EXPECT_EQ(got.results, std::vector<ServeResult>{c.result});
        EXPECT_EQ(got.reply.size(), c.replyBytes);
        // What arrived has to be the beginning of the right reply, so a resumed send that repeats
        // or skips bytes is caught.
        EXPECT_TRUE(got.reply == whole.substr(0, c.replyBytes)) << "the bytes that went out differ";
        // A frame cut short is not reported to the host as sent.
        EXPECT_EQ(Host.framesSent, c.framesSent);
    }
}

// ---- SendAll on its own ----

std::vector<int> PlannedTakes;     // per send: bytes taken (capped at the piece), 0, or -1
// The size asked for by each call is kept, which shows both the splitting and where a resumed send
// starts.
std::vector<int> PiecesAsked;

// The signature and calling convention are those of the platform's send, so the function can stand
// in the call table.
int PASCAL PlannedSend(SOCKET, const char *, int length, int)
{
    PiecesAsked.push_back(length);
    // The length was added just before, so the last index is the number of this call, counted from
    // 0.
    size_t call = PiecesAsked.size() - 1;
    // Calls beyond the plan take everything they are offered, so a plan lists only the sends that
    // behave differently.
    int take = call < PlannedTakes.size() ? PlannedTakes[call] : length;
    return take < 0 ? SOCKET_ERROR : std::min(take, length);
}

TEST_P(ServeRequestTest, SendAllSendsInPiecesAndStopsAtTheFirstEmptySend)
{
    // In the resumed case 100 bytes are offered and 30 taken, then 70, 40 and at last 10, which
    // goes out whole. In the last case 131073 bytes need three pieces; the second fails, so the
    // result is the 65536 bytes sent before it.
    const struct {
        const char *what;
        int32_t count;
        std::vector<int> takes;
        int32_t result;
        std::vector<int> asked;
    } cases[] = {
        {"nothing to send", 0, {}, 0, {}},
        {"negative count", -5, {}, 0, {}},
        {"one whole piece", 65536, {}, 65536, {65536}},
        {"one byte past a piece", 65537, {}, 65537, {65536, 1}},
        {"short pieces are resumed", 100, {30, 30, 30}, 100, {100, 70, 40, 10}},
        {"first send takes nothing", 100, {0}, 0, {100}},
        {"first send fails", 100, {-1}, 0, {100}},
        {"fails after a piece", 131073, {65536, -1}, 65536, {65536, 65536}},
    };
    // The buffer is larger than the longest count, 131073, and static to keep it off the stack.
    // Its contents do not matter, as PlannedSend never reads them.
    static char bytes[140000];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PlannedTakes = c.takes;
        PiecesAsked.clear();
        // Only the send entry is replaced. The invalid socket below is never used by it, so no
        // connection is needed.
        Sockets.send = PlannedSend;
        // The result is the number of bytes that went out, 0 for a count of 0 or less. A caller
        // sees a failure as a result smaller than its count.
        EXPECT_EQ(SendAll(INVALID_SOCKET, bytes, c.count), c.result);
        EXPECT_EQ(PiecesAsked, c.asked);
    }
}

// ---- The dialect, chosen by each version request ----

struct VersionCase {
    // A payload shorter than 4 bytes has no whole major, so 0 is kept for it and the connection is
    // classic.
    const char *what;
    std::string payload;
    ProtocolDialect dialect;       // what the frame that follows is served in
    int32_t major;                 // what the connection keeps of the request
};

TEST_P(ServeRequestTest, EachVersionRequestChoosesTheDialectAnew)
{
    // The short payloads start with the byte a 4 would: only a whole word counts.
    const VersionCase cases[] = {
        {"no payload", "", DialectClassic, 0},
        {"one byte", "\x04", DialectClassic, 0},
        {"two bytes", std::string("\x04\x00", 2), DialectClassic, 0},
        {"three bytes", std::string("\x04\x00\x00", 3), DialectClassic, 0},
        {"the major alone", Le32(4), Dialect41, 4},
        {"the 0.2 client's 4, 1, 7", Words({4, 1, 7}), Dialect41, 4},
        {"4.1 asking for no compression", Words({4, 1, 0}), Dialect41, 4},
        {"major 4 of another minor, with more bytes", Words({4, 0, 7}) + Junk(100), Dialect41, 4},
        {"the 3.x client's 3, 2, 7 and junk", Words({3, 2, 7}) + Junk(8), DialectClassic, 3},
        {"a major this server does not know", Words({5, 1, 7}), DialectClassic, 5},
        {"a 4 in a larger word", Words({0x104, 1, 7}), DialectClassic, 0x104},
        {"a negative major", Words({-4, 1, 7}), DialectClassic, -4},
    };
    for (int recvCap : {0, 1}) {
        for (const VersionCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", recv cap " + std::to_string(recvCap));
            InstallSeam();
            Seam.recvCap = recvCap;
            OutputInfo info = MakeHost(8, 2);
            // When the test runs in 4.1, the connection has already announced major 4. The classic
            // cases then prove that a new version request really takes the connection back and
            // replaces the old major.
            Exchange got = Serve(info, Message(AckRequest, c.payload) + FrameAsk(3), 2);
            EXPECT_EQ(got.results, (std::vector<ServeResult>{Continue, Continue}));
            EXPECT_EQ(got.reply, AckBytes + FrameBytes(3, 8, 2, c.dialect));
            EXPECT_EQ(got.connection.dialect, c.dialect);
            // Even a version request without payload counts as announced.
            EXPECT_TRUE(got.connection.versionAnnounced);
            EXPECT_EQ(got.connection.announcedMajor, c.major);
            // Send 0 is the acknowledgement and send 1 the frame's head. at() throws when that
            // send is missing, where plain indexing would read past the end.
            EXPECT_EQ(Seam.sendAsked.at(1), HeadBytes(c.dialect));
        }
    }
}

TEST_P(ServeRequestTest, DialectHoldsUntilTheNextVersionRequest)
{
    // The connection's own dialect first, then each generation in turn;
    // a frame request between them never changes it.
    const ProtocolDialect other = Dialect == Dialect41 ? DialectClassic : Dialect41;
    OutputInfo info = MakeHost(4, 2);
    // Frame 1 is asked for twice after the change, once in each client's form, and both replies
    // are in the new dialect: the form of a frame request decides nothing. The version request
    // without payload near the end sets the connection to classic, so frame 3 is answered in 3.x
    // bytes although the other form may be used to ask for it.
    Exchange got = Serve(info,
                         FrameAsk(0) + Message(VideoDescriptionRequest) + VersionAsk(other) +
                             FrameAsk(1, other) + FrameAsk(1, Dialect) + VersionAsk(Dialect) + FrameAsk(2) +
                             Message(AckRequest) + FrameAsk(3, other),
                         9);
    EXPECT_EQ(got.results, std::vector<ServeResult>(9, Continue));
    EXPECT_EQ(got.reply, FrameBytes(0, 4, 2) + VideoDescriptionBytes(4, 2, 30000, 1001, 30) +
                             AckBytes + FrameBytes(1, 4, 2, other) + FrameBytes(1, 4, 2, other) +
                             AckBytes + FrameBytes(2, 4, 2) + AckBytes +
                             FrameBytes(3, 4, 2, DialectClassic));
    EXPECT_EQ(Host.framesAsked, (std::vector<int>{0, 1, 1, 2, 3}));
    EXPECT_EQ(Host.framesSent, 5);
    // Every request counts, the 4.1 connection's opening version request too.
    EXPECT_EQ(got.connection.requests, Dialect == Dialect41 ? 10 : 9);
}

TEST(ClientConnectionTest, StartsClassicWithNothingAnnounced)
{
    // The number is not a real socket. That is enough here because the test only looks at the
    // fields of the new record.
    ClientConnection connection = StartYuy2Connection((SOCKET)1234);
    EXPECT_EQ(connection.socket, (SOCKET)1234);
    EXPECT_EQ(connection.dialect, DialectClassic);
    EXPECT_FALSE(connection.versionAnnounced);
    EXPECT_EQ(connection.announcedMajor, 0);
    EXPECT_EQ(connection.requests, 0);
}

std::string DialectName(const ::testing::TestParamInfo<ProtocolDialect> &info)
{
    // Test name suffixes may hold only letters, digits and underscores, so the version is written
    // without its dot.
    return info.param == Dialect41 ? "Protocol41" : "Protocol3";
}

// The 3.x bytes of a 640 x 480 frame written out, as they have always been on
// the wire: a connection without a version request gets exactly these.
class ClassicBytesTest : public ::testing::Test {
protected:
    // Dialect is not set here; it is classic by default and put back to that after every test of
    // the other fixture.
    void SetUp() override { StartTestSockets(); }
    void TearDown() override { RemoveSeam(); }
};

TEST_F(ClassicBytesTest, Frame640x480LeavesInTenPiecesStraightFromTheHost)
{
    InstallSeam();
    OutputInfo info = MakeHost(640, 480);
    // The request is written out instead of using FrameAsk, so the test does not depend on the
    // dialect helpers at all.
    Exchange got = Serve(info, Message(FrameRequest, Le32(12) + Le32(0) + Le32(0)), 1);

    EXPECT_EQ(got.results, std::vector<ServeResult>{Continue});
    // 73 bytes of header and description plus 614400 of pixels.
    ASSERT_EQ(got.reply.size(), 614473u);
    // The bytes 45 60 09 00 are 0x96045 = 614469, which is 614400 + 69. Being literal, they would
    // catch an error that the helpers and the server had in common.
    EXPECT_EQ(got.reply.substr(0, 5), std::string("\x45\x60\x09\x00\x1f", 5));
    // 68 bytes are the 17 words; the row size is 2 * 640 = 1280.
    EXPECT_EQ(got.reply.substr(5, 68),
              Words({12, 1280, 0, 480, 0, 1280, 0, 614400, 0, 614400, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(got.reply.substr(73) == FramePattern(12, 614400)) << "pixels differ";
    // Header and description in one send, then the pixels.
    std::vector<int> pieces{73};
    // 9 * 65536 + 24576 = 614400, so the pieces cover the pixels exactly.
    pieces.insert(pieces.end(), 9, 65536);
    pieces.push_back(24576);
    EXPECT_EQ(Seam.sendAsked, pieces);
    EXPECT_EQ(Host.framesSent, 1);
}

// Each TEST_P of the fixture runs once for each value listed; a new dialect has to be added here
// to be tested, and DialectName must give it a name of its own.
INSTANTIATE_TEST_SUITE_P(BothDialects, ServeRequestTest,
                         ::testing::Values(DialectClassic, Dialect41), DialectName);

} // namespace
