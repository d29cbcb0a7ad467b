// The test picture in AviUtl's YC48 form, for the 16-bit clip, and the
// conversion that the stand-in client and the demo's checker expect of the
// plug-in, written out here on its own as their reference.
//
// YC48: per pixel three int16 y, cb, cr (AviUtl's PIXEL_YC), rows of
// 3 x width samples top to bottom without gaps; nominally y 0..4096 (black to
// white), cb and cr -2048..2048. The plug-in serves it as AviSynth+'s
// YUV444P16, three planes (Y, U, V) of width x height little-endian uint16:
//
//     Y16 = clamp(4096 + floor((219 * y + 8) / 16), 0, 65535)
//     C16 = clamp(32768 + 14 * c, 0, 65535)
//
// The nominal picture (beyond = false) is tools/pattern.h's, widened: each
// 8-bit value v is given the y or c that lands nearest v * 256,
//
//     y = round((Y8 - 16) * 4096 / 219),   c = round((C8 - 128) * 2048 / 112),
//
// so that (Y16 + 128) >> 8 == Y8 and (C16 + 128) >> 8 == C8 for every 8-bit
// value; both pixels of a YUY2 pair carry the pair's chroma. Its 8-bit form
// is FillPattern's picture byte for byte.
//
// The beyond picture puts a band over the top row, which holds only the
// sliding bars, so the digits, the stripes and the frame number's bit strip
// stay as they are: the values at and next to the conversion's clamping
// edges and the nominal ends (and for y zero; the picture is full of
// neutral chroma), eight pixels that repeat along the row, each of y, cb and
// cr taking every one of its eight values in them.
// Converted, Y reaches 0 and 65535 by clamping and 3 and 65526 from the last
// values inside; U and V reach 0 and 65535, and 8 and 65528. A frame one row
// high is all bit strip and gets no band.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tools/pattern.h"

// round(n / d) for d > 0; no value here falls half-way.
static inline int PatternRoundDivide(int n, int d)
{
    return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}

static inline int16_t Yc48LumaFrom8(uint8_t y8)
{
    return (int16_t)PatternRoundDivide((y8 - 16) * 4096, 219);
}

static inline int16_t Yc48ChromaFrom8(uint8_t c8)
{
    return (int16_t)PatternRoundDivide((c8 - 128) * 2048, 112);
}

// The beyond band, y, cb, cr per pixel, repeating along the row.
static const int16_t PatternYc48Band[8][3] = {
    {-32768, -32768, 32767}, {-300, -2341, 2341}, {-299, -2340, 2340}, {0, -2048, 2048},
    {4096, 2048, -2048},     {4488, 2340, -2340}, {4489, 2341, -2341}, {32767, 32767, -32768},
};

static inline void FillPatternYc48(int16_t *yc48, int width, int height, int frameNumber, bool beyond)
{
    if (!yc48 || width <= 0 || height <= 0)
        return;
    const size_t w = (size_t)width, pixels = w * (size_t)height;
    // The 8-bit picture is drawn into the buffer's last third and widened
    // from the front: pixel i's six bytes end before any byte that a later
    // pixel still has to read (those start at 4 x pixels + 2i + 1).
    uint8_t *yuy2 = (uint8_t *)yc48 + 4 * pixels;
    FillPattern(yuy2, width, height, frameNumber);
    const size_t rowBytes = 2 * w;
    for (size_t i = 0; i < pixels; i++) {
        const uint8_t *row = yuy2 + (i / w) * rowBytes;
        const size_t x = i % w, pair = (x & ~(size_t)1) * 2;
        uint8_t y8 = row[2 * x], u8 = row[pair + 1];
        // The last pixel of an odd row has no V in YUY2.
        uint8_t v8 = pair + 3 < rowBytes ? row[pair + 3] : 128;
        yc48[3 * i] = Yc48LumaFrom8(y8);
        yc48[3 * i + 1] = Yc48ChromaFrom8(u8);
        yc48[3 * i + 2] = Yc48ChromaFrom8(v8);
    }
    if (!beyond || height < 2)
        return;
    for (size_t x = 0; x < w; x++)
        for (int k = 0; k < 3; k++)
            yc48[3 * x + k] = PatternYc48Band[x % 8][k];
}

// ---- The reference conversion to YUV444P16 ----

static inline uint16_t PatternClamp16(int value)
{
    return (uint16_t)(value < 0 ? 0 : value > 65535 ? 65535 : value);
}

// The floor division is spelled out, so the reference does not lean on how a
// compiler shifts a negative number.
static inline uint16_t Yuv16Luma(int16_t y)
{
    const int t = 219 * y + 8;
    const int floored = t >= 0 ? t / 16 : -((-t + 15) / 16);
    return PatternClamp16(4096 + floored);
}

static inline uint16_t Yuv16Chroma(int16_t c)
{
    return PatternClamp16(32768 + 14 * c);
}

// The pixel block as served: the Y, U and V planes one after another, each
// width x height little-endian uint16, 6 x width x height bytes.
static inline void Yc48ToYuv444p16(const int16_t *yc48, int width, int height, uint8_t *block)
{
    if (!yc48 || !block || width <= 0 || height <= 0)
        return;
    const size_t pixels = (size_t)width * (size_t)height;
    for (int plane = 0; plane < 3; plane++) {
        uint8_t *out = block + (size_t)plane * 2 * pixels;
        for (size_t i = 0; i < pixels; i++) {
            const int16_t sample = yc48[3 * i + plane];
            const uint16_t v = plane == 0 ? Yuv16Luma(sample) : Yuv16Chroma(sample);
            out[2 * i] = (uint8_t)v;
            out[2 * i + 1] = (uint8_t)(v >> 8);
        }
    }
}
