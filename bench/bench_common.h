// What the benchmark's programs share: the clock, the frame reply's head as
// it goes on the wire, whole-buffer socket helpers and per-frame statistics.
#pragma once

#include "server/server.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

// Microseconds on the performance counter.
static inline double NowUs()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1e6 / (double)frequency.QuadPart;
}

#pragma pack(push, 1)
struct BenchReplyHead {
    MessageHeader header;
    FrameDescription description;
};
#pragma pack(pop)
static_assert(sizeof(BenchReplyHead) == 73, "frame reply head is 73 bytes");

// The same in protocol 4.1, the dialect of TCPDeliver 0.2.
#pragma pack(push, 1)
struct BenchReplyHead41 {
    MessageHeader header;
    FrameDescription41 description;
};
#pragma pack(pop)
static_assert(sizeof(BenchReplyHead41) == 85, "4.1 frame reply head is 85 bytes");

// The clips the benchmark moves: the 8-bit one (packed YUY2, 2 bytes a
// pixel) and the 16-bit one (AviSynth+'s YUV444P16: planes Y, U, V of
// 16-bit samples, 6 bytes a pixel), described on the wire as the plug-in
// describes them.
enum BenchClip {
    BenchClipYuy2,
    BenchClipYuv444p16,
};

static inline int32_t PlanesOf(BenchClip clip)
{
    return clip == BenchClipYuv444p16 ? 3 : 1;
}

static inline int32_t PixelTypeOf(BenchClip clip)
{
    return clip == BenchClipYuv444p16 ? PixelTypeYuv444p16 : PixelTypeYuy2;
}

// Both clips have rows of 2 x width bytes in each plane.
static inline int32_t PixelBytesOf(int width, int height, BenchClip clip = BenchClipYuy2)
{
    return PlanesOf(clip) * 2 * width * height;
}

static inline BenchReplyHead MakeReplyHead(int32_t frameNumber, int width, int height,
                                           BenchClip clip = BenchClipYuy2)
{
    BenchReplyHead head;
    memset(&head, 0, sizeof head);
    int32_t pixels = PixelBytesOf(width, height, clip);
    head.header.length = pixels + 69;
    head.header.code = FrameReply;
    FrameDescription &d = head.description;
    d.frameNumber = frameNumber;
    d.rowBytes = 2 * width;
    d.rowCount = height;
    d.rowPitch = 2 * width;
    d.pixelBytes = pixels;
    d.frameBytes = pixels;
    if (clip == BenchClipYuv444p16) {
        // The U and V planes share their fields in 3.x.
        d.chromaRowBytes = 2 * width;
        d.chromaRowCount = height;
        d.chromaRowPitch = 2 * width;
        for (int plane = 0; plane < 3; plane++)
            d.planeBytes[plane] = 2 * width * height;
    }
    return head;
}

static inline BenchReplyHead41 MakeReplyHead41(int32_t frameNumber, int width, int height,
                                               BenchClip clip = BenchClipYuy2)
{
    BenchReplyHead41 head;
    memset(&head, 0, sizeof head);
    int32_t pixels = PixelBytesOf(width, height, clip);
    head.header.length = pixels + 81;
    head.header.code = FrameReply;
    FrameDescription41 &d = head.description;
    d.frameNumber = frameNumber;
    for (int plane = 0; plane < PlanesOf(clip); plane++) {
        d.rowBytes[plane] = 2 * width;
        d.rowCount[plane] = height;
        d.rowPitch[plane] = 2 * width;
        d.compressedBytes[plane] = 2 * width * height;
    }
    d.followingBytes = pixels;
    d.uncompressedBytes = pixels;
    return head;
}

// ---- The YUV4MPEG2 streams ----

// A stream by its bits, as the profile's variable names it: 8 (%Y4M%, 4:2:0
// of bytes), 10 (%Y4M10%, 4:2:0 of 16-bit samples) or 16 (%Y4M16%, 4:4:4 of
// 16-bit samples). The planes of one frame, without its "FRAME\n".
static inline int32_t Y4mPlaneBytesOf(int width, int height, int bits)
{
    if (bits == 16)
        return 6 * width * height;
    int32_t chroma = 2 * ((width + 1) / 2) * ((height + 1) / 2);
    return (bits == 10 ? 2 : 1) * (width * height + chroma);
}

// One send per piece of at most pieceSize bytes; false when a send fails.
static inline bool SendPieces(SOCKET s, const char *bytes, int32_t count, int32_t pieceSize)
{
    int32_t sent = 0;
    while (sent < count) {
        int32_t piece = std::min(count - sent, pieceSize);
        int n = send(s, bytes + sent, piece, 0);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Receives exactly count bytes, asking each time for all that is missing.
static inline bool ReceiveExactly(SOCKET s, char *bytes, int32_t count)
{
    int32_t received = 0;
    while (received < count) {
        int n = recv(s, bytes + received, count - received, 0);
        if (n <= 0)
            return false;
        received += n;
    }
    return true;
}

static inline bool WriteAllToPipe(HANDLE pipe, const char *bytes, int32_t count, int32_t pieceSize)
{
    int32_t written = 0;
    while (written < count) {
        DWORD piece = (DWORD)std::min(count - written, pieceSize);
        DWORD n = 0;
        if (!WriteFile(pipe, bytes + written, piece, &n, NULL) || n == 0)
            return false;
        written += (int32_t)n;
    }
    return true;
}

// The socket options TCPSource sets on its end, used by every receiver here
// so that all the TCP lines meet the same client.
static inline void SetClientOptions(SOCKET s)
{
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&noDelay, sizeof noDelay);
    int sendBuffer = 1024, receiveBuffer = 262144;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&sendBuffer, sizeof sendBuffer);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&receiveBuffer, sizeof receiveBuffer);
}

static inline SOCKET ConnectLoopback(uint16_t port)
{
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
    // After the connect, as TCPSource does.
    SetClientOptions(s);
    return s;
}

// ---- Statistics of one measured run ----

struct RunStats {
    double fps;
    double medianMs, p99Ms, maxMs;
};

// Nearest-rank percentile of values (sorted in place).
static inline double Percentile(std::vector<double> &values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t rank = (size_t)(fraction * (double)values.size() + 0.999999);
    if (rank < 1)
        rank = 1;
    if (rank > values.size())
        rank = values.size();
    return values[rank - 1];
}

static inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// frameUs: the time of each frame; totalUs: the run's wall time for them all.
static inline RunStats ComputeRunStats(std::vector<double> frameUs, double totalUs)
{
    RunStats stats = {};
    stats.fps = totalUs > 0 ? (double)frameUs.size() * 1e6 / totalUs : 0;
    stats.medianMs = Median(frameUs) / 1000;
    stats.p99Ms = Percentile(frameUs, 0.99) / 1000;
    stats.maxMs = frameUs.empty() ? 0 : *std::max_element(frameUs.begin(), frameUs.end()) / 1000;
    return stats;
}
