// The YUV4MPEG2 streams the plug-in writes to a pipe, written out here on
// their own from their formulas, as the reference of the tests, the stand-in
// reader and the demo's checker.
//
// A stream is its header line, "YUV4MPEG2 W<w> H<h> F<rate>:<scale> Ip A1:1
// C<tag>\n" (rate and scale reduced by their greatest common divisor), then
// for each frame "FRAME\n" and the planes Y, U (Cb), V (Cr), rows top to
// bottom, no padding.
//
// %Y4M%, C420mpeg2, from YUY2 (width even): Y the luma bytes; U and V of
// (h + 1) / 2 rows of w / 2 samples, row r the rounded mean (a + b + 1) / 2
// of the 4:2:2 chroma of rows 2r and 2r + 1 (the last row alone where h is
// odd).
//
// %Y4M10%, C420p10, from YC48, little-endian uint16 of 10 bits:
//
//     Y10 = clamp(64 + floor((219 y + 512) / 1024), 0, 1023)
//     C10 = clamp(512 + floor((7 s + 128) / 256), 0, 1023)
//
// s summed over rows 2r, 2r + 1 and columns 2i - 1, 2i, 2i + 1 weighted 1,
// 2, 1 (columns and rows beyond the edge repeat the edge); chroma of
// (w + 1) / 2 x (h + 1) / 2.
//
// %Y4M16%, C444p16: the 16-bit clip's samples (tools/pattern_yc48.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/pattern_yc48.h"

// floor(n / d) for d > 0, spelled out so as not to lean on a compiler's
// shift of a negative number.
static inline int PatternFloorDivide(int n, int d)
{
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}

static inline uint16_t PatternClamp10(int value)
{
    return (uint16_t)(value < 0 ? 0 : value > 1023 ? 1023 : value);
}

static inline uint16_t Y4m10Luma(int16_t y)
{
    return PatternClamp10(64 + PatternFloorDivide(219 * y + 512, 1024));
}

static inline uint16_t Y4m10Chroma(int sum)
{
    return PatternClamp10(512 + PatternFloorDivide(7 * sum + 128, 256));
}

static inline void PatternPut16(std::string *out, uint16_t value)
{
    out->push_back((char)(value & 0xFF));
    out->push_back((char)(value >> 8));
}

// The planes of one 8-bit 4:2:0 frame from a YUY2 frame.
static inline std::string Yuy2ToY4m420(const uint8_t *yuy2, int width, int height)
{
    std::string planes;
    const size_t row = 2 * (size_t)width;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            planes.push_back((char)yuy2[y * row + 2 * x]);
    for (int component = 0; component < 2; component++) {
        for (int r = 0; r < (height + 1) / 2; r++) {
            const uint8_t *a = yuy2 + 2 * r * row;
            const uint8_t *b = 2 * r + 1 < height ? a + row : a;
            for (int i = 0; i < width / 2; i++) {
                const size_t at = 4 * (size_t)i + 1 + 2 * component;
                planes.push_back((char)((a[at] + b[at] + 1) / 2));
            }
        }
    }
    return planes;
}

// The planes of one 10-bit 4:2:0 frame from a YC48 frame.
static inline std::string Yc48ToY4m420p10(const int16_t *yc48, int width, int height)
{
    std::string planes;
    for (int i = 0; i < width * height; i++)
        PatternPut16(&planes, Y4m10Luma(yc48[3 * i]));
    for (int component = 1; component <= 2; component++) {
        for (int r = 0; r < (height + 1) / 2; r++) {
            const int rows[2] = {2 * r, 2 * r + 1 < height ? 2 * r + 1 : 2 * r};
            for (int i = 0; i < (width + 1) / 2; i++) {
                const int columns[3] = {2 * i - 1 < 0 ? 0 : 2 * i - 1, 2 * i, 2 * i + 1 < width ? 2 * i + 1 : width - 1};
                const int weights[3] = {1, 2, 1};
                int sum = 0;
                for (int row : rows)
                    for (int k = 0; k < 3; k++)
                        sum += weights[k] * yc48[3 * ((size_t)row * width + columns[k]) + component];
                PatternPut16(&planes, Y4m10Chroma(sum));
            }
        }
    }
    return planes;
}

// "C420mpeg2", "C420p10", "C444p16" by the stream variable's bits: 8, 10, 16.
static inline const char *Y4mTag(int bits)
{
    return bits == 8 ? "C420mpeg2" : bits == 10 ? "C420p10" : "C444p16";
}

static inline std::string Y4mHeader(int width, int height, int rate, int scale, int bits)
{
    int a = rate, b = scale;
    while (b != 0) {
        int rest = a % b;
        a = b;
        b = rest;
    }
    char line[128];
    snprintf(line, sizeof line, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 %s\n", width, height, rate / a, scale / a,
             Y4mTag(bits));
    return line;
}

// Frame n of the test picture as the stream of bits carries it (without
// its "FRAME\n"): from the YUY2 pattern for 8, from the YC48 pattern for 10
// and 16 (beyond: with its band past the nominal ranges).
static inline std::string PatternY4mFrame(int width, int height, int frame, int bits, bool beyond)
{
    if (bits == 8) {
        std::vector<uint8_t> yuy2(2 * (size_t)width * height);
        FillPattern(yuy2.data(), width, height, frame);
        return Yuy2ToY4m420(yuy2.data(), width, height);
    }
    std::vector<int16_t> yc48(3 * (size_t)width * height);
    FillPatternYc48(yc48.data(), width, height, frame, beyond);
    if (bits == 10)
        return Yc48ToY4m420p10(yc48.data(), width, height);
    std::string block(6 * (size_t)width * height, '\0');
    Yc48ToYuv444p16(yc48.data(), width, height, (uint8_t *)&block[0]);
    return block;
}

// A whole stream of count frames of the test picture.
static inline std::string PatternY4mStream(int width, int height, int rate, int scale, int count, int bits,
                                           bool beyond)
{
    std::string stream = Y4mHeader(width, height, rate, scale, bits);
    for (int n = 0; n < count; n++)
        stream += "FRAME\n" + PatternY4mFrame(width, height, n, bits, beyond);
    return stream;
}
