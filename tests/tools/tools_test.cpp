// The stand-in client is the judge of every whole-export test: these cases
// show that it reports each kind of broken reply, in the YUY2 clip and the
// 16-bit one, that it speaks the wire exactly as the real TCPSource does,
// and that the test patterns it checks against tell frames apart and, for
// 16 bits, reach the conversion's edges.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "tools/pattern.h"
#include "tools/pattern_yc48.h"

// ---- The pattern ----

TEST(Pattern, EveryFrameNumberGivesItsOwnPictureAndStaysInItsBuffer)
{
    // Sixteen numbers: small neighbours, values around 30 and 256, numbers with high bits set,
    // negative ones and both ends of int. A pattern that dropped some of the bits would draw two
    // of them alike.
    const int numbers[] = {0, 1, 2, 29, 30, 31, 255, 256, 1000, 65537, 1 << 20,
                           -1, -2, INT_MIN, INT_MAX, INT_MAX - 1};
    // 63x5 has an odd width and height, so the last pixel of a row has no partner to share its
    // chroma with.
    const struct { int width, height; } sizes[] = {{64, 36}, {640, 480}, {8, 4}, {63, 5}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const size_t bytes = 2 * (size_t)size.width * size.height;
        std::set<std::string> pictures;
        for (int n : numbers) {
            // The two buffers start with different fill bytes, so a byte that FillPattern leaves
            // unwritten shows up as a difference between them. The 8 extra bytes in a are a guard:
            // at 64x36 the picture ends at byte 4607, and bytes 4608 to 4615 must still be 0xA5.
            std::vector<uint8_t> a(bytes + 8, 0xA5), b(bytes + 8, 0x5A);
            FillPattern(a.data(), size.width, size.height, n);
            FillPattern(b.data(), size.width, size.height, n);
            EXPECT_EQ(0, memcmp(a.data(), b.data(), bytes)) << "frame " << n << " is not repeatable";
            for (size_t i = bytes; i < bytes + 8; i++)
                ASSERT_EQ(0xA5, a[i]) << "frame " << n << " wrote past its buffer";
            pictures.insert(std::string((const char *)a.data(), bytes));
        }
        // The set keeps equal pictures once, so it reaches 16 entries only if no two numbers share
        // a picture.
        EXPECT_EQ(sizeof numbers / sizeof numbers[0], pictures.size())
            << "two frame numbers give the same picture";
    }
}

// The YUV444P16 block of a YC48 frame, by the reference conversion.
static std::string Block16(const std::vector<int16_t> &yc48, int w, int h)
{
    // Six bytes a pixel: three full-size planes of 16-bit samples, Y then U then V. At 64x36 that
    // is 3 * 4608 = 13824 bytes.
    std::string block(6 * (size_t)w * h, '\0');
    Yc48ToYuv444p16(yc48.data(), w, h, (uint8_t *)&block[0]);
    return block;
}

// Reads a little-endian sample. index counts samples through the whole block, so the U sample of
// pixel i is at w * h + i. The casts keep a byte of 0x80 or more from being sign-extended: bytes
// 00 10 give 4096, and 00 F0 give 61440.
static unsigned Sample16(const std::string &block, size_t index)
{
    return (uint8_t)block[2 * index] | (uint8_t)block[2 * index + 1] << 8;
}

// Returns one frame with its three values interleaved per pixel: luma at 3 * i and chroma at 3 * i
// + 1 and 3 * i + 2. Block16 turns this into separate planes.
static std::vector<int16_t> PictureYc48(int w, int h, int n, bool beyond)
{
    std::vector<int16_t> yc48(3 * (size_t)w * h);
    FillPatternYc48(yc48.data(), w, h, n, beyond);
    return yc48;
}

TEST(PatternYc48, EveryFrameNumberGivesItsOwnPictureAndStaysInItsBuffer)
{
    const int numbers[] = {0, 1, 2, 29, 30, 31, 255, 256, 1000, 65537, 1 << 20,
                           -1, -2, INT_MIN, INT_MAX, INT_MAX - 1};
    // distinct says whether the size must also give each number its own picture. The three
    // smallest sizes are tested just for repeatable output and for staying inside the buffer.
    const struct { int width, height; bool distinct; } sizes[] = {
        {64, 36, true}, {640, 480, true}, {8, 4, true}, {63, 5, true},
        {7, 3, false},  {1, 1, false},    {3, 2, false}};
    for (bool beyond : {false, true})
        for (const auto &size : sizes) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (beyond ? " beyond" : ""));
            const size_t samples = 3 * (size_t)size.width * size.height;
            std::set<std::vector<int16_t>> pictures;
            for (int n : numbers) {
                // As with the YUY2 pattern, different fills reveal unwritten samples, and the 8
                // samples behind the picture act as a guard. The guard is left out when the
                // picture goes into the set.
                std::vector<int16_t> a(samples + 8, 0x5A5A), b(samples + 8, -1);
                FillPatternYc48(a.data(), size.width, size.height, n, beyond);
                FillPatternYc48(b.data(), size.width, size.height, n, beyond);
                EXPECT_TRUE(std::equal(a.begin(), a.begin() + samples, b.begin()))
                    << "frame " << n << " is not repeatable";
                for (size_t i = samples; i < samples + 8; i++)
                    ASSERT_EQ(0x5A5A, a[i]) << "frame " << n << " wrote past its buffer";
                pictures.insert(std::vector<int16_t>(a.begin(), a.begin() + samples));
            }
            if (size.distinct)
                EXPECT_EQ(sizeof numbers / sizeof numbers[0], pictures.size())
                    << "two frame numbers give the same picture";
        }
}

// The plug-in's 8-bit rounding of a 16-bit sample; every 8-bit value must
// come back through the widening and the conversion.
static int Rounded8(unsigned sample)
{
    // Adds half a step and drops the low byte. The limit matters at the top: 65535 + 128 shifted
    // right by 8 gives 256, which would not fit a byte.
    return (int)((sample + 128) >> 8 > 255 ? 255 : (sample + 128) >> 8);
}

// Takes the 256 possible byte values through the whole chain: 8 bits to YC48, YC48 to 16 bits, and
// back to 8 bits. Luma and chroma use separate formulas and are checked separately.
TEST(PatternYc48, EveryEightBitValueComesBackThroughTheConversion)
{
    for (int v = 0; v < 256; v++) {
        EXPECT_EQ(v, Rounded8(Yuv16Luma(Yc48LumaFrom8((uint8_t)v)))) << "luma " << v;
        EXPECT_EQ(v, Rounded8(Yuv16Chroma(Yc48ChromaFrom8((uint8_t)v)))) << "chroma " << v;
    }
}

TEST(PatternYc48, NominalPictureInEightBitsIsTheYuy2PatternByteForByte)
{
    const int numbers[] = {0, 1, 29, 255, 1000, -1, INT_MIN, INT_MAX};
    const struct { int width, height; } sizes[] = {{64, 36}, {640, 480}, {8, 4}, {63, 5}, {7, 3}, {1, 1}};
    for (const auto &size : sizes)
        for (int n : numbers) {
            const int w = size.width, h = size.height;
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " frame " + std::to_string(n));
            const std::vector<int16_t> yc48 = PictureYc48(w, h, n, false);
            const std::string block = Block16(yc48, w, h);
            const size_t plane = (size_t)w * h;
            // YUY2 from the 16-bit planes: each pair's chroma from its first
            // pixel, the pair's second pixel carrying the same.
            std::string form(2 * plane, '\0');
            for (int r = 0; r < h; r++)
                for (int x = 0; x < w; x++) {
                    // first is the left pixel of the pair that x belongs to: for x = 5 it is
                    // column 4. i and first count pixels within a plane, while row and pair are
                    // byte offsets into the packed picture.
                    const size_t i = (size_t)r * w + x, first = (size_t)r * w + (x & ~1);
                    const size_t row = 2 * (size_t)r * w, pair = 2 * (size_t)(x & ~1);
                    // Packed YUY2 puts luma at the even bytes, U at byte 1 of the pair and V at
                    // byte 3. Both pixels of a pair write the same chroma bytes with the same
                    // value.
                    form[row + 2 * x] = (char)Rounded8(Sample16(block, i));
                    if (pair + 1 < 2 * (size_t)w)
                        form[row + pair + 1] = (char)Rounded8(Sample16(block, plane + first));
                    // On an odd width the last pixel has no room for V. With width 63 and x = 62
                    // the pair starts at byte 124, and byte 127 is past the row's 126 bytes, so
                    // writing it would land in the next row.
                    if (pair + 3 < 2 * (size_t)w) {
                        form[row + pair + 3] = (char)Rounded8(Sample16(block, 2 * plane + first));
                        // Both pixels of a pair must carry equal chroma in the YC48 picture.
                        // Otherwise taking it from the first pixel would hide a difference in the
                        // second.
                        ASSERT_EQ(yc48[3 * first + 1], yc48[3 * i + 1]) << "row " << r << " column " << x;
                        ASSERT_EQ(yc48[3 * first + 2], yc48[3 * i + 2]) << "row " << r << " column " << x;
                    }
                }
            std::string yuy2(2 * plane, '\0');
            FillPattern((uint8_t *)&yuy2[0], w, h, n);
            EXPECT_TRUE(form == yuy2) << "the 8-bit form differs from FillPattern";
        }
}

TEST(PatternYc48, BeyondBandReachesTheClampingEdgesAndLeavesTheRestAsItWas)
{
    // The narrowest size has 8 pixels in its top row, and these must show all six luma values and
    // all six chroma values listed below.
    const struct { int width, height; } sizes[] = {{64, 36}, {8, 4}, {63, 5}, {8, 2}};
    // 0 and 65535 by clamping, then the nearest values inside and the
    // nominal ends.
    const std::set<unsigned> luma = {0, 3, 4096, 60160, 65526, 65535};
    const std::set<unsigned> chroma = {0, 8, 4096, 61440, 65528, 65535};
    for (const auto &size : sizes)
        for (int n : {0, 7, -1}) {
            const int w = size.width, h = size.height;
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " frame " + std::to_string(n));
            const std::vector<int16_t> nominal = PictureYc48(w, h, n, false);
            const std::vector<int16_t> beyond = PictureYc48(w, h, n, true);
            // Below the top row, with the digits and the bit strip, nothing changes.
            EXPECT_TRUE(std::equal(nominal.begin() + 3 * w, nominal.end(), beyond.begin() + 3 * w));
            const std::string block = Block16(beyond, w, h);
            const size_t plane = (size_t)w * h;
            std::set<unsigned> seen[3];
            // Gathers the top row of each plane, where p * plane is the first sample of plane p.
            // Further values in the row are accepted; the checks below ask just that each listed
            // one occurs.
            for (int p = 0; p < 3; p++)
                for (int x = 0; x < w; x++)
                    seen[p].insert(Sample16(block, p * plane + x));
            for (unsigned v : luma)
                EXPECT_EQ(1u, seen[0].count(v)) << "Y never " << v;
            for (int p = 1; p < 3; p++)
                for (unsigned v : chroma)
                    EXPECT_EQ(1u, seen[p].count(v)) << (p == 1 ? "U" : "V") << " never " << v;
        }
}

// ---- A frame server of the test's own, with faults on order ----

enum ServerFault {
    // WrongAck and WrongPixelType strike during the opening exchange whatever faultFrame is. The
    // other faults apply to the reply for faultFrame, so a faultFrame of -1 leaves the frames as
    // they should be.
    NoFault,
    WrongAck,                      // the version check answered with code 5
    WrongPixelType,                // the description says RGB32
    WrongFrameNumber,              // word 0 of the frame's description
    WrongRowPitch,                 // word 5
    WrongReplyLength,              // the header's length one short
    FlippedPixel,                  // one pixel byte changed
    CloseMidFrame,                 // half the pixels, then the connection ends
    WrongWord,                     // word faultWord of the frame's description, in either dialect
    WrongSample,                   // sample faultWord of the 16-bit block, its top bit flipped
};

struct Request {
    // length is the number from the wire and counts the code byte, so payload is one byte shorter:
    // a length of 21 comes with 20 payload bytes.
    uint8_t code;
    int32_t length;
    std::string payload;
};

struct FakeServer {
    // The test fills in the settings before the server thread starts. The thread then writes
    // requests, connections and clientClosed without a lock, so the test may read those after the
    // join and not before.
    SOCKET listener;
    int port;
    int width, height, frameCount;
    ServerFault fault;
    int faultFrame;
    int faultWord;
    bool deep;                     // the 16-bit clip, YUV444P16
    bool beyond;                   // ... of the pattern with the band past the nominal ranges
    int clients;                   // connections to serve one after another
    std::vector<Request> requests; // of every connection, in order
    int connections;
    bool clientClosed;             // the last connection ended by the client without CloseRequest
};

// Reads a little-endian word starting from its highest byte. The caller must make sure that four
// bytes exist at that offset. Bytes 0C 00 00 00 give 12, and four bytes of FF give -1.
static int32_t Word(const std::string &bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | (uint8_t)bytes[at + i];
    return (int32_t)v;
}

// The inverse of Word. Shifting the unsigned value keeps negative numbers well defined: 49 becomes
// 31 00 00 00 in hex, and -1 becomes four bytes of FF.
static void AppendWord(std::string *out, int32_t value)
{
    for (int i = 0; i < 4; i++)
        out->push_back((char)((uint32_t)value >> (8 * i)));
}

// TCP may deliver a message in pieces, so this reads on until count bytes have come. False covers
// an orderly close, an error and the receive timeout alike; bytes that came before it are not
// reported.
static bool ReceiveAll(SOCKET s, char *into, int count)
{
    for (int got = 0; got < count;) {
        int n = recv(s, into + got, count - got, 0);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// send may take part of the data, hence the loop. An empty string sends nothing and answers true,
// which is what happens for a request code that the server has no reply to.
static bool SendAllBytes(SOCKET s, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        int n = send(s, bytes.data() + sent, (int)(bytes.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Listens on a free port of the loopback address. The port in the address is left 0 so that the
// system picks one, and getsockname can name it once bind has succeeded. Winsock must have been
// started before, which the Client fixture does.
static bool OpenFakeServer(FakeServer *server)
{
    server->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (server->listener == INVALID_SOCKET ||
        bind(server->listener, (sockaddr *)&address, sizeof address) != 0 ||
        getsockname(server->listener, (sockaddr *)&address, &length) != 0 ||
        listen(server->listener, 1) != 0)
        return false;
    server->port = ntohs(address.sin_port);
    return true;
}

// Serves one client until it goes; a client that never comes is given up
// on after a while, so a broken case cannot hang the test.
static bool ServeOneClient(FakeServer *server)
{
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(server->listener, &ready);
    // The wait is 30 seconds and 0 microseconds. Winsock ignores the first argument of select.
    timeval wait = {30, 0};
    if (select(0, &ready, NULL, NULL, &wait) != 1)
        return false;
    SOCKET client = accept(server->listener, NULL, NULL);
    if (client == INVALID_SOCKET)
        return false;
    server->connections++;
    // Reset for each connection, so after several clients the flag describes the last one.
    server->clientClosed = false;
    // Winsock takes this timeout as a DWORD in milliseconds. A client that connects and then goes
    // silent ends the connection after 30 s, and it is counted as closed by the client.
    DWORD timeout = 30000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    // At 64x36 this is 4608 bytes for YUY2 and 13824 for the 16-bit clip. The largest clip tested,
    // 10000x9000 at 16 bits, needs 540000000, which still fits the 32-bit length word.
    const int32_t pixelBytes = (server->deep ? 6 : 2) * server->width * server->height;
    const int32_t planeBytes = 2 * server->width * server->height;
    // As the plug-in: a version request with a first word of 4 asks for 4.1.
    bool speaks41 = false;
    for (;;) {
        // A request starts with a length word and a code byte. The payload follows, and its size
        // is known from the length alone.
        char header[5];
        if (!ReceiveAll(client, header, 5)) {
            server->clientClosed = true;
            break;
        }
        Request r;
        r.length = Word(std::string(header, 4), 0);
        r.code = (uint8_t)header[4];
        r.payload.resize(r.length > 1 ? r.length - 1 : 0);
        if (!r.payload.empty() && !ReceiveAll(client, &r.payload[0], (int)r.payload.size())) {
            server->clientClosed = true;
            break;
        }
        // Recorded before any reply is made, so a request that is answered with a fault, and the
        // closing request itself, are in the list too.
        server->requests.push_back(r);
        std::string reply;
        // The client's CloseRequest: leaving here keeps clientClosed false, which is how the tests
        // tell a proper goodbye from a dropped connection.
        if (r.code == 4) {
            break;
        } else if (r.code == 7) {
            // The dialect chosen here holds for the rest of the connection and decides the layout
            // of each frame reply. The acknowledgement is a length of 1 and a lone code byte, 6
            // when all is well.
            speaks41 = r.payload.size() >= 4 && Word(r.payload, 0) == 4;
            AppendWord(&reply, 1);
            reply.push_back(server->fault == WrongAck ? 5 : 6);
        } else if (r.code == 22) {
            // 49 is the code byte plus twelve words of 4 bytes. Six words are given below and the
            // language sets the other six to zero.
            AppendWord(&reply, 49);
            reply.push_back(30);
            const int32_t words[12] = {server->width, server->height, 30000, 1001, server->frameCount,
                                       server->fault == WrongPixelType ? 0x50000000
                                       : server->deep                  ? (int32_t)0xA001030B
                                                                       : 0x60000004};
            for (int32_t w : words)
                AppendWord(&reply, w);
        } else if (r.code == 10) {
            int32_t n = Word(r.payload, 0);
            bool faulty = n == server->faultFrame;
            // The head counts the code byte and the description words: 1 + 20 * 4 = 81 in the 4.1
            // dialect, 1 + 17 * 4 = 69 in 3.x.
            int32_t headLength = speaks41 ? 81 : 69;
            // The bracket counts as 1 when the fault applies and 0 otherwise. A good YUY2 reply at
            // 64x36 in 4.1 announces 4608 + 81 = 4689 bytes, a faulty one 4688.
            AppendWord(&reply, pixelBytes + headLength - (faulty && server->fault == WrongReplyLength));
            reply.push_back(31);
            std::vector<int32_t> words = {n, 2 * server->width, 0, server->height, 0, 2 * server->width,
                                          0, pixelBytes, 0, pixelBytes, 0, 0, 0, 0, 0, 0, 0};
            if (speaks41)
                words = {n, 2 * server->width, 0, 0, 0, server->height, 0, 0, 0, 2 * server->width,
                         0, 0, 0, pixelBytes, 0, pixelBytes, pixelBytes, 0, 0, 0};
            // Three planes: 3.x shares words 2, 4 and 6 between U and V.
            const int32_t row = 2 * server->width, rows = server->height;
            // The assignments replace the YUY2 layout chosen above, so the order from general to
            // special matters. The number of words must stay at 17 for 3.x and 20 for 4.1, or the
            // length already written into the reply would not match.
            if (server->deep)
                words = {n, row, row, rows, rows, row, row, pixelBytes, 0, pixelBytes,
                         planeBytes, planeBytes, planeBytes, 0, 0, 0, 0};
            if (server->deep && speaks41)
                words = {n, row, row, row, 0, rows, rows, rows, 0, row, row, row, 0,
                         pixelBytes, 0, pixelBytes, planeBytes, planeBytes, planeBytes, 0};
            // Faults go in after the final layout is settled; any earlier and an assignment above
            // would overwrite them.
            if (faulty && server->fault == WrongFrameNumber)
                words[0] = n + 1;
            // In the 3.x YUY2 layout word 5 is a row length, so at width 64 it changes from 128 to
            // 132.
            if (faulty && server->fault == WrongRowPitch)
                words[5] += 4;
            // Flipping a bit changes the word whatever it holds: a 0 turns into 256 and can be
            // noticed just as well as a size.
            if (faulty && server->fault == WrongWord)
                words[server->faultWord] ^= 0x100;
            for (int32_t w : words)
                AppendWord(&reply, w);
            std::string pixels(pixelBytes, '\0');
            if (server->deep)
                pixels = Block16(PictureYc48(server->width, server->height, n, server->beyond), server->width,
                                 server->height);
            else
                FillPattern((uint8_t *)&pixels[0], server->width, server->height, n);
            // The second byte of a little-endian sample is its high byte, so the value moves by
            // 32768. A sample of 4096 is served as 36864.
            if (faulty && server->fault == WrongSample)
                pixels[2 * server->faultWord + 1] ^= 0x80;
            if (faulty && server->fault == FlippedPixel)
                pixels[pixelBytes / 3] ^= 1;
            // The head still announces the full length, so the client is left waiting for bytes
            // that never come: at 64x36 in YUY2 it gets 2304 of 4608.
            if (faulty && server->fault == CloseMidFrame)
                pixels.resize(pixelBytes / 2);
            reply += pixels;
        }
        if (!SendAllBytes(client, reply)) {
            server->clientClosed = true;
            break;
        }
        // The server hangs up here once the half reply has gone out. clientClosed stays false
        // because the client did not end this connection.
        if (r.code == 10 && Word(r.payload, 0) == server->faultFrame && server->fault == CloseMidFrame)
            break;
    }
    closesocket(client);
    return true;
}

// Serves clients strictly one after another and stops early when one does not come in time. With
// clients set to 0 it returns at once, which suits the runs where the client must give up before
// it connects.
static void ServeClients(FakeServer *server)
{
    for (int i = 0; i < server->clients && ServeOneClient(server); i++) {
    }
}

struct ClientRun {
    ProcessRun process;
    FakeServer server;
};

// What the fake server serves and the script names.
struct Serving {
    // The defaults describe a faultless YUY2 clip of 12 frames at 64x36 for one client, so a test
    // sets just what differs.
    ServerFault fault = NoFault;
    int faultFrame = -1;
    int faultWord = 0;             // WrongWord's word, WrongSample's sample
    bool deep = false;
    bool beyond = false;
    int width = 64, height = 36, frameCount = 12, clients = 1;
    const char *conversion = nullptr;  // the script's second line; null: the job's for the clip
};

// Runs the stand-in client against a fake server serving as told.
static ClientRun RunClient(const std::string &folder, const std::string &options, const Serving &serving)
{
    // Zeroes the counters and flags of the server before the settings are copied in.
    ClientRun run = {};
    run.server.faultWord = serving.faultWord;
    run.server.clients = serving.clients;
    run.server.width = serving.width;
    run.server.height = serving.height;
    run.server.frameCount = serving.frameCount;
    run.server.fault = serving.fault;
    run.server.faultFrame = serving.faultFrame;
    run.server.deep = serving.deep;
    run.server.beyond = serving.beyond;
    // The listener must be open before the script is written, which needs its port, and before the
    // client starts. A client that connects before the thread reaches accept then waits in the
    // queue and is not refused.
    EXPECT_TRUE(OpenFakeServer(&run.server));
    std::string script = folder + "\\job.avs";
    const char *conversion = serving.conversion ? serving.conversion
                             : serving.deep     ? "ConvertToYUV420()"
                                                : "ConvertToYV12()";
    WriteBinaryFile(script, "TCPSource(\"127.0.0.1\"," + std::to_string(run.server.port) + ")\r\n" +
                                conversion + "\r\nreturn last\r\n");
    // The server runs beside RunProcess, which blocks until the client ends or 60 s have passed.
    // When the client is gone its socket closes, the pending receive fails, and the thread comes
    // to its end.
    std::thread thread(ServeClients, &run.server);
    run.process = RunProcess("\"" + BinPath("tcpsource_client.exe") + "\" \"" + script + "\" " + options,
                             {}, 60000);
    // The join comes before the listener is closed, because the thread may still be waiting on it,
    // and before run is returned, because the thread writes into run.server.
    thread.join();
    closesocket(run.server.listener);
    return run;
}

// The YUY2 clip with the given fault.
static ClientRun RunClient(const std::string &folder, const std::string &options, ServerFault fault,
                           int faultFrame, int frameCount = 12, int clients = 1, int width = 64,
                           int height = 36, int faultWord = 0)
{
    // deep, beyond and conversion keep their defaults, so this form serves the nominal 8-bit clip
    // with its matching script. A 16-bit run has to fill in a Serving itself.
    Serving serving;
    serving.fault = fault;
    serving.faultFrame = faultFrame;
    serving.faultWord = faultWord;
    serving.width = width;
    serving.height = height;
    serving.frameCount = frameCount;
    serving.clients = clients;
    return RunClient(folder, options, serving);
}

class Client : public ::testing::Test {
protected:
    // Winsock is started before each test because the fake server opens its sockets in this
    // program. TearDown matches it with one WSACleanup, after the folder with the scripts and
    // output files is removed.
    void SetUp() override
    {
        WSADATA wsa;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
        folder = MakeTempFolder("tools");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override
    {
        RemoveTree(folder);
        WSACleanup();
    }
    std::string folder;
};

// The frame numbers that the requests of a run asked for, in order.
static std::vector<int> FramesAsked(const std::vector<Request> &requests)
{
    // The frame number is the first payload word in both dialects, so one reader serves them both.
    std::vector<int> frames;
    for (const Request &r : requests)
        if (r.code == 10)
            frames.push_back(Word(r.payload, 0));
    return frames;
}

TEST_F(Client, SpeaksTheWireAsTheRealTcpSource)
{
    ClientRun run = RunClient(folder, "--verify --open-probes --strict-script", NoFault, -1);
    ASSERT_TRUE(run.process.started);
    EXPECT_EQ(0u, run.process.exitCode) << run.process.output;
    EXPECT_EQ("12", ReportValue(run.process.output, "verified"));
    EXPECT_EQ("yuy2", ReportValue(run.process.output, "clip"));
    const std::vector<Request> &r = run.server.requests;
    // Makes sure that the entries indexed below exist.
    ASSERT_GE(r.size(), 3u);

    // Version check: major 3, minor 2, compression kinds 7, then 8 bytes
    // that are zero without --junk.
    EXPECT_EQ(7, r[0].code);
    EXPECT_EQ(21, r[0].length);
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // conversion would stop after the first character.
    EXPECT_EQ(std::string("\3\0\0\0\2\0\0\0\7\0\0\0\0\0\0\0\0\0\0\0", 20), r[0].payload);
    EXPECT_EQ(22, r[1].code);
    EXPECT_EQ(1, r[1].length);

    // Frame 0 four times with its pre-request of 1, then on to one past
    // the end, and a CloseRequest last.
    std::vector<int> expected = {0, 1, 0, 1, 0, 1, 0, 1};
    // The clip has frames 0 to 11, so 12 is the one past the end. Frame 1 does not come again
    // after the opening probes.
    for (int n = 2; n <= 12; n++)
        expected.push_back(n);
    EXPECT_EQ(expected, FramesAsked(r));
    for (const Request &q : r)
        if (q.code == 10) {
            // 13 is the code byte, the 4-byte frame number and 8 bytes that must be zero.
            EXPECT_EQ(13, q.length);
            EXPECT_EQ(std::string(8, '\0'), q.payload.substr(4));
        }
    EXPECT_EQ(4, r.back().code);
    EXPECT_EQ(1, r.back().length);
}

TEST_F(Client, SpeaksTheWireAsTheTcpDeliver02Client)
{
    ClientRun run = RunClient(folder, "--protocol 4.1 --verify --open-probes --strict-script --junk",
                              NoFault, -1);
    ASSERT_TRUE(run.process.started);
    EXPECT_EQ(0u, run.process.exitCode) << run.process.output;
    EXPECT_EQ("12", ReportValue(run.process.output, "verified"));
    const std::vector<Request> &r = run.server.requests;
    ASSERT_GE(r.size(), 3u);

    // Version check: major 4, minor 1, compression kinds 7 and nothing more,
    // whatever --junk says.
    EXPECT_EQ(7, r[0].code);
    EXPECT_EQ(13, r[0].length);
    EXPECT_EQ(std::string("\4\0\0\0\1\0\0\0\7\0\0\0", 12), r[0].payload);
    EXPECT_EQ(22, r[1].code);

    // The same order of frames as the 3.x filter, each number alone.
    EXPECT_EQ(RealFilterFrames(12), FramesAsked(r));
    for (const Request &q : r)
        if (q.code == 10)
            EXPECT_EQ(5, q.length);
    EXPECT_EQ(4, r.back().code);
}

TEST_F(Client, ChecksEveryWordOfBothFrameDescriptions)
{
    // words is the length of each dialect's description and name is how the client refers to it in
    // its messages. One client is started for each word, dialect and clip, which makes 74 faulty
    // runs.
    const struct {
        const char *options;
        int words;
        const char *name;
    } dialects[] = {
        {"--protocol 3.2", 17, "FrameDescription word "},
        {"--protocol 4.1", 20, "4.1 frame description word "},
    };
    // Of the YUY2 clip and of the 16-bit one.
    for (bool deep : {false, true})
        for (const auto &d : dialects) {
            for (int word = 0; word < d.words; word++) {
                SCOPED_TRACE(std::string(d.options) + (deep ? " 16-bit" : "") + ", word " +
                             std::to_string(word));
                Serving serving;
                // One bit of one word is flipped in the last of three real frames. For word 0 the
                // reply claims frame 258 instead of 2, yet the message must still name frame 2,
                // the one that was asked for.
                serving.fault = WrongWord;
                serving.faultFrame = 2;
                serving.faultWord = word;
                serving.deep = deep;
                ClientRun run = RunClient(folder, std::string(d.options) + " --frames 3", serving);
                EXPECT_EQ(1u, run.process.exitCode);
                EXPECT_NE(std::string::npos,
                          run.process.output.find("the reply for frame 2: " + std::string(d.name) +
                                                  std::to_string(word) + " is"))
                    << run.process.output;
            }
        }
    // Unfaulted, each dialect reads its own replies.
    for (bool deep : {false, true})
        for (const auto &d : dialects) {
            Serving serving;
            serving.deep = deep;
            ClientRun run = RunClient(folder, std::string(d.options) + " --verify", serving);
            EXPECT_EQ(0u, run.process.exitCode) << run.process.output;
            EXPECT_EQ("12", ReportValue(run.process.output, "verified"));
        }
}

TEST_F(Client, EndsTheWayItIsTold)
{
    // The last frame asked is one past the frames played: 12 for the whole clip and 5 for --frames
    // 5. With --frames 0 no frame is asked, shown as -1, but the CloseRequest is still sent.
    const struct {
        const char *options;
        bool closeRequest;
        int lastFrameAsked;
    } cases[] = {
        {"--end close", true, 12},
        {"--end plain", false, 12},
        {"--end race --frames 5", false, 5},
        {"--frames 0", true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        ClientRun run = RunClient(folder, c.options, NoFault, -1);
        EXPECT_EQ(0u, run.process.exitCode) << run.process.output;
        ASSERT_FALSE(run.server.requests.empty());
        EXPECT_EQ(c.closeRequest, run.server.requests.back().code == 4);
        // The server must see either a CloseRequest or a dropped connection, so the two flags are
        // each other's opposite.
        EXPECT_EQ(c.closeRequest, !run.server.clientClosed);
        std::vector<int> asked = FramesAsked(run.server.requests);
        EXPECT_EQ(c.lastFrameAsked, asked.empty() ? -1 : asked.back());
    }
}

TEST_F(Client, QueuedConnectionsAreEachRunInTurn)
{
    // Two queued connections and the first one make the 3 clients the server is told to serve.
    // Each verifies 4 frames, which adds up to the 12 expected below.
    ClientRun run = RunClient(folder, "--queue 2 --verify --frames 4", NoFault, -1, 12, 3);
    EXPECT_EQ(0u, run.process.exitCode) << run.process.output;
    EXPECT_EQ(3, run.server.connections);
    EXPECT_EQ("12", ReportValue(run.process.output, "verified"));
    std::vector<int> codes;
    for (const Request &r : run.server.requests)
        codes.push_back(r.code);
    // One connection in request codes: version check, description, five frame requests (0 to 3 and
    // the one past the end), then close. Repeating it three times shows that the connections do
    // not interleave.
    std::vector<int> one = {7, 22, 10, 10, 10, 10, 10, 4}, expected;
    for (int i = 0; i < 3; i++)
        expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(expected, codes);
}

TEST_F(Client, CrashesHalfWayThroughTheFrameItIsToldTo)
{
    ClientRun run = RunClient(folder, "--crash-in-frame 3", NoFault, -1);
    // The exit code of an access violation in Windows. The process dies without sending a
    // CloseRequest, so the server sees the connection drop right after the request for frame 3.
    EXPECT_EQ(0xC0000005u, run.process.exitCode) << run.process.output;
    std::vector<int> asked = FramesAsked(run.server.requests);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(3, asked.back());
    EXPECT_TRUE(run.server.clientClosed);
}

TEST_F(Client, JunkInTheVersionCheckDiffersFromRunToRun)
{
    ClientRun first = RunClient(folder, "--junk --frames 1", NoFault, -1);
    ClientRun second = RunClient(folder, "--junk --frames 1", NoFault, -1);
    ASSERT_FALSE(first.server.requests.empty());
    ASSERT_FALSE(second.server.requests.empty());
    std::string a = first.server.requests[0].payload, b = second.server.requests[0].payload;
    // Checked first because substr throws when it starts beyond the end of the string. The first
    // 12 bytes hold the three version words and must not change; the junk is the last 8.
    ASSERT_EQ(20u, a.size());
    EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
    EXPECT_NE(a.substr(12), b.substr(12));
}

TEST_F(Client, ReportsEveryBrokenReply)
{
    // A frame of -1 marks faults of the opening exchange, which need no frame. The last row flips
    // a pixel in frame 1, which is asked during the opening probes and not afterwards, so it shows
    // that probe replies are verified too.
    const struct {
        ServerFault fault;
        int frame;
        const char *options;
        const char *message;       // what stderr must name
    } cases[] = {
        {WrongAck, -1, "", "version check reply"},
        {WrongPixelType, -1, "", "pixelType"},
        {WrongFrameNumber, 3, "", "word 0 is 4, expected 3"},
        {WrongRowPitch, 2, "", "word 5"},
        {WrongReplyLength, 0, "", "reply for frame 0 has length"},
        {FlippedPixel, 4, "--verify", "frame 4: pixel byte"},
        {CloseMidFrame, 6, "", "closed the connection during the reply for frame 6"},
        {WrongFrameNumber, 12, "", "reply for frame 12"},   // the request past the end
        {FlippedPixel, 1, "--verify --open-probes", "frame 1: pixel byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ClientRun run = RunClient(folder, c.options, c.fault, c.frame);
        EXPECT_NE(0u, run.process.exitCode);
        EXPECT_NE(std::string::npos, run.process.output.find(c.message)) << run.process.output;
        // A failing run must still print its report, and the report must say so as well as the
        // exit code.
        EXPECT_EQ("0", ReportValue(run.process.output, "ok"));
    }
}

TEST_F(Client, SaysSoWhenNothingListens)
{
    // Opening a listener and closing it again is a way to learn a port number that was free a
    // moment ago, with no fixed number that another program might be using.
    FakeServer server = {};
    ASSERT_TRUE(OpenFakeServer(&server));
    int port = server.port;
    closesocket(server.listener);   // the port is now free and nothing listens on it
    std::string script = folder + "\\job.avs";
    WriteBinaryFile(script, "TCPSource(\"127.0.0.1\"," + std::to_string(port) +
                                ")\nConvertToYV12()\nreturn last\n");
    ProcessRun run = RunProcess("\"" + BinPath("tcpsource_client.exe") + "\" \"" + script + "\"", {}, 60000);
    EXPECT_NE(0u, run.exitCode);
    EXPECT_NE(std::string::npos, run.output.find("Could not connect to server")) << run.output;
}

// The pattern's first frames as the client writes them: packed YUY2 as
// served, and YUV4MPEG2 4:2:2 with the planes pulled apart.
static void ExpectedClip(int w, int h, int frames, std::string *raw, std::string *y4m)
{
    // Builds the expected files from FillPattern and not from anything the client wrote, so the
    // comparison has an independent source.
    const int size = 2 * w * h;
    raw->clear();
    *y4m = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F30000:1001 Ip A1:1 C422\n";
    for (int n = 0; n < frames; n++) {
        std::string frame(size, '\0');
        FillPattern((uint8_t *)&frame[0], w, h, n);
        *raw += frame;
        std::string y, u, v;
        // Four bytes hold two pixels as Y U Y V. Going through them in order gives a full luma
        // plane and two half-width chroma planes: 2304, 1152 and 1152 bytes at 64x36. The
        // picture's size in bytes must be a multiple of 4.
        for (int i = 0; i < size; i += 4) {
            y += frame[i];
            u += frame[i + 1];
            y += frame[i + 2];
            v += frame[i + 3];
        }
        *y4m += "FRAME\n" + y + u + v;
    }
}

TEST_F(Client, WritesWhatItReceivedLosslessly)
{
    std::string raw = folder + "\\clip.yuy2", y4m = folder + "\\clip.y4m", ppm = folder + "\\f3.ppm";
    ClientRun run = RunClient(folder, "--frames 4 --raw \"" + raw + "\" --y4m \"" + y4m + "\" --ppm 3 \"" +
                                          ppm + "\"",
                              NoFault, -1);
    ASSERT_EQ(0u, run.process.exitCode) << run.process.output;

    const int w = 64, h = 36;
    std::string expectedRaw, expectedY4m;
    ExpectedClip(w, h, 4, &expectedRaw, &expectedY4m);
    std::string got;
    ASSERT_TRUE(ReadBinaryFile(raw, &got));
    EXPECT_TRUE(got == expectedRaw) << "raw file differs";
    ASSERT_TRUE(ReadBinaryFile(y4m, &got));
    EXPECT_TRUE(got == expectedY4m) << "Y4M file differs";
    ASSERT_TRUE(ReadBinaryFile(ppm, &got));
    std::string head = "P6\n64 36\n255\n";
    // The picture file has 3 bytes for each pixel behind its text head, 6912 bytes here. Its size
    // and head are checked, not the colours.
    ASSERT_EQ(head.size() + 3 * w * h, got.size());
    EXPECT_EQ(head, got.substr(0, head.size()));
}

// The 16-bit clip's first frames as the client writes them: the blocks as
// served, and YUV4MPEG2 C444p16, which is those blocks behind FRAME lines.
static void ExpectedClip16(int w, int h, int frames, bool beyond, std::string *raw, std::string *y4m)
{
    // Uses the same reference conversion as the fake server, so a matching file shows that the
    // client passed the samples on without changing them.
    raw->clear();
    *y4m = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F30000:1001 Ip A1:1 C444p16\n";
    for (int n = 0; n < frames; n++) {
        std::string block = Block16(PictureYc48(w, h, n, beyond), w, h);
        *raw += block;
        *y4m += "FRAME\n" + block;
    }
}

TEST_F(Client, PassesTheSixteenBitClipInBothDialectsAndWritesItLosslessly)
{
    // beyond switches the server's picture and --yc48-beyond switches what the client expects. The
    // two have to agree, or --verify would fail on the first frame.
    const struct {
        const char *options;
        bool beyond;
    } cases[] = {
        {"--protocol 3.2", false},
        {"--protocol 4.1", false},
        {"--protocol 3.2 --yc48-beyond", true},
        {"--protocol 4.1 --yc48-beyond", true},
    };
    const int w = 64, h = 36;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        std::string raw = folder + "\\clip.yuv", y4m = folder + "\\clip.y4m", ppm = folder + "\\f3.ppm";
        Serving serving;
        serving.deep = true;
        serving.beyond = c.beyond;
        const std::string files = " --raw \"" + raw + "\" --y4m \"" + y4m + "\" --ppm 3 \"" + ppm + "\"";
        const std::string checks = " --verify --strict-script --open-probes --frames 4";
        ClientRun run = RunClient(folder, std::string(c.options) + checks + files, serving);
        ASSERT_EQ(0u, run.process.exitCode) << run.process.output;
        EXPECT_EQ("yuv444p16", ReportValue(run.process.output, "clip"));
        EXPECT_EQ("4", ReportValue(run.process.output, "verified"));
        std::string expectedRaw, expectedY4m, got;
        ExpectedClip16(w, h, 4, c.beyond, &expectedRaw, &expectedY4m);
        ASSERT_TRUE(ReadBinaryFile(raw, &got));
        EXPECT_TRUE(got == expectedRaw) << "raw file differs";
        ASSERT_TRUE(ReadBinaryFile(y4m, &got));
        EXPECT_TRUE(got == expectedY4m) << "Y4M file differs";
        ASSERT_TRUE(ReadBinaryFile(ppm, &got));
        std::string head = "P6\n64 36\n255\n";
        ASSERT_EQ(head.size() + 3 * w * h, got.size());
        EXPECT_EQ(head, got.substr(0, head.size()));
    }
}

TEST_F(Client, ReportsEveryBrokenSixteenBitReply)
{
    const int w = 64, h = 36, plane = w * h;
    // A wrong sample is named by its plane, row and column, with the value
    // served and the one expected.
    auto sampleFault = [&](int frame, int p, int row, int column) {
        // Works out the message from the reference picture, so no sample value is written into the
        // test. The value served has its top bit flipped, the same change that WrongSample makes
        // on the wire.
        const std::string block = Block16(PictureYc48(w, h, frame, false), w, h);
        const size_t index = (size_t)p * plane + row * w + column;
        const unsigned expected = Sample16(block, index);
        return "frame " + std::to_string(frame) + ": " + "YUV"[p] + " sample at row " + std::to_string(row) +
               ", column " + std::to_string(column) + " is " + std::to_string(expected ^ 0x8000) +
               ", expected " + std::to_string(expected);
    };
    struct Case {
        Serving serving;
        const char *options;
        std::string message;
    };
    std::vector<Case> cases;
    // One sample in each plane, at places where an index mistake would show: the last column of
    // the first row and the first column of the last row among them.
    const struct { int plane, row, column; const char *options; } samples[] = {
        {0, 5, 7, "--verify"}, {1, 0, 63, "--verify --protocol 4.1"}, {2, 35, 0, "--verify --open-probes"}};
    for (const auto &s : samples) {
        Case c;
        c.serving.fault = WrongSample;
        c.serving.faultFrame = 4;
        // Turns plane, row and column into an index over the whole block. At 64x36, plane 1, row
        // 0, column 63 is 2304 + 63 = 2367; plane 2, row 35, column 0 is 4608 + 2240 = 6848.
        c.serving.faultWord = s.plane * plane + s.row * w + s.column;
        c.options = s.options;
        c.message = sampleFault(4, s.plane, s.row, s.column);
        cases.push_back(c);
    }
    Case c;
    // The band past the nominal ranges, against a client that does not expect it.
    c.serving.beyond = true;
    c.options = "--verify";
    // No fault is set: the band starts at the value clamped to 0, and that alone must be noticed.
    // The message is matched up to the expected value, which is left open.
    c.message = "frame 0: Y sample at row 0, column 0 is 0, expected ";
    cases.push_back(c);
    // Starts from the defaults again, so that a setting of the previous case does not leak into
    // the next one.
    c = Case();
    // Fits as YUY2, but three times that is past the client's 512 MiB.
    c.serving.width = 10000;
    // As YUY2 this is 180000000 bytes a frame, below the limit of 536870912. The 16-bit frame is
    // 540000000, so the test fails if the client sizes it as YUY2.
    c.serving.height = 9000;
    c.options = "";
    c.message = "video description gives a frame of 540000000 bytes, too large";
    cases.push_back(c);
    c = Case();
    c.serving.fault = WrongReplyLength;
    c.serving.faultFrame = 0;
    c.options = "--protocol 4.1";
    // At 64x36 the samples take 13824 bytes. The 81 bytes of the 4.1 head make 13905, and the
    // faulty reply announces 13904.
    c.message = "reply for frame 0 has length " + std::to_string(6 * plane + 80) +
                " code 31, expected length " + std::to_string(6 * plane + 81);
    cases.push_back(c);
    c = Case();
    c.serving.fault = CloseMidFrame;
    c.serving.faultFrame = 6;
    c.options = "";
    c.message = "closed the connection during the reply for frame 6 after";
    cases.push_back(c);
    for (Case &k : cases) {
        SCOPED_TRACE(k.message);
        // Set in one place for the whole list, so a case added above is served as 16-bit without
        // having to say so.
        k.serving.deep = true;
        ClientRun run = RunClient(folder, k.options, k.serving);
        EXPECT_EQ(1u, run.process.exitCode) << run.process.output;
        EXPECT_NE(std::string::npos, run.process.output.find(k.message)) << run.process.output;
        EXPECT_EQ("0", ReportValue(run.process.output, "ok"));
    }
}

TEST_F(Client, StrictScriptTakesEachScriptOnlyWithItsClip)
{
    // The first two rows pair a script with the other clip and expect exit code 2 under
    // --strict-script. The third shows that the same mismatch is accepted when the option is left
    // out.
    const struct {
        bool deep;
        const char *conversion;
        const char *options;
        DWORD exitCode;
        const char *message;
    } cases[] = {
        {true, "ConvertToYV12()", "--strict-script",  2,
         "is the job's 8-bit (ConvertToYV12) script, but the server serves the 16-bit (YUV444P16) clip"},
        {false, "ConvertToYUV420()", "--strict-script", 2,
         "is the job's 16-bit (ConvertToYUV420) script, but the server serves the YUY2 clip"},
        {true, "ConvertToYV12()", "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Serving serving;
        serving.deep = c.deep;
        serving.conversion = c.conversion;
        ClientRun run = RunClient(folder, std::string(c.options) + " --verify --frames 2", serving);
        EXPECT_EQ(c.exitCode, run.process.exitCode) << run.process.output;
        EXPECT_NE(std::string::npos, run.process.output.find(c.message)) << run.process.output;
        // Refused before the first frame is asked.
        if (c.exitCode)
            EXPECT_TRUE(FramesAsked(run.server.requests).empty());
    }
}

// --pipe-to hands the clip to a program of the client's own through its
// standard input, as an encoder reading "-" gets it. The program here
// records what it read and how it was started; it may quit early or fail.
TEST_F(Client, PipesTheClipIntoTheProgramItStartsAndReportsHowItEnded)
{
    // clientExit is the client's own code and exitCode the program's, and they are reported
    // separately. The client ends with 4 both when the program fails after reading everything and
    // when it quits early with code 0.
    const struct {
        const char *recorderOptions;
        int width, height, frames;
        DWORD clientExit;
        const char *exitCode;      // pipe.exitCode as reported
        const char *message;       // what stderr must name, "" for none
        long long bytesRead;       // -1: the whole clip
    } cases[] = {
        {"", 64, 36, 12, 0, "0", "", -1},
        {"--exit 7", 64, 36, 12, 4, "7", "ended with exit code 7", -1},
        // More than the pipe and the client's buffer hold, so the client is
        // still writing when the program goes.
        {"--stop-after 1000", 640, 360, 8, 4, "0", "stopped reading", 1000},
        {"--stop-after 1000 --exit 3", 640, 360, 8, 4, "3", "ended with exit code 3", 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.recorderOptions);
        // The space and the ampersand in the name would break if the command passed through a
        // shell or had its quotes taken off.
        const std::string got = folder + "\\got & kept.y4m";
        // The cases share one output name, so what the previous one recorded is removed before the
        // next starts.
        DeleteFileA(got.c_str());
        const std::string command = "\"" + BinPath("stdin_recorder.exe") + "\" \"" + got + "\" " + c.recorderOptions;
        // --pipe-to has to stand last, since the client takes the rest of its command line as the
        // program to start.
        ClientRun run = RunClient(folder, "--verify --pipe-to " + command, NoFault, -1, c.frames, 1, c.width,
                                  c.height);
        ASSERT_TRUE(run.process.started);
        EXPECT_EQ(c.clientExit, run.process.exitCode) << run.process.output;
        EXPECT_EQ(c.exitCode, ReportValue(run.process.output, "pipe.exitCode")) << run.process.output;
        EXPECT_EQ(c.clientExit == 0 ? "1" : "0", ReportValue(run.process.output, "ok"));
        if (*c.message)
            EXPECT_NE(std::string::npos, run.process.output.find(c.message)) << run.process.output;

        std::string info, bytes, raw, y4m;
        ASSERT_TRUE(ReadBinaryFile(got + ".info", &info));
        EXPECT_EQ("pipe", ReportValue(info, "stdin"));
        // The program's command line is the client's rest of line, byte for byte.
        EXPECT_EQ(command, ReportValue(info, "commandLine"));
        ASSERT_TRUE(ReadBinaryFile(got, &bytes));
        // The program is expected to read the Y4M form; the packed form is built along with it and
        // not used here.
        ExpectedClip(c.width, c.height, c.frames, &raw, &y4m);
        if (c.bytesRead < 0) {
            EXPECT_EQ(c.frames, atoi(ReportValue(run.process.output, "verified").c_str()));
            EXPECT_TRUE(bytes == y4m) << "the program read " << bytes.size() << " bytes, not the "
                                      << y4m.size() << " of the clip";
        } else {
            // A program that stopped early must have received the exact beginning of the clip, its
            // text head included, and no more than the 1000 bytes it asked for.
            EXPECT_TRUE(bytes == y4m.substr(0, (size_t)c.bytesRead)) << bytes.size() << " bytes read";
        }
    }
}

TEST_F(Client, SaysSoWhenThePipedProgramCannotStart)
{
    // Nothing is served: the client fails before it connects.
    const std::string command = "\"" + folder + "\\no such encoder.exe\" -i -";
    // The last argument sets the number of clients to 0, so the server thread ends straight away
    // and does not wait 30 s for a connection.
    ClientRun run = RunClient(folder, "--pipe-to " + command, NoFault, -1, 12, 0);
    EXPECT_EQ(4u, run.process.exitCode) << run.process.output;
    EXPECT_NE(std::string::npos, run.process.output.find("cannot start the program of --pipe-to"))
        << run.process.output;
    EXPECT_EQ(0, run.server.connections);
    EXPECT_EQ("0", ReportValue(run.process.output, "ok"));
}

TEST_F(Client, RefusesAPipeWithoutACommandOrBesideAY4mFile)
{
    // A pipe with no command, one beside a Y4M file and one beside --discard. Each must be turned
    // down with exit code 2, where a program that cannot be started gives 4.
    const char *options[] = {"--pipe-to", "--y4m x.y4m --pipe-to stdin_recorder.exe x", "--discard --pipe-to x"};
    for (const char *o : options) {
        SCOPED_TRACE(o);
        ClientRun run = RunClient(folder, o, NoFault, -1, 12, 0);
        EXPECT_EQ(2u, run.process.exitCode) << run.process.output;
    }
}
