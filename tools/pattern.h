// The test picture the stand-in host serves and the stand-in client checks:
// packed YUY2 (Y0 U Y1 V), rows of 2 x width bytes without gaps.
//
// Top two thirds: eight colour bars that slide left by 4 pixels a frame.
// Bottom third: diagonal luma stripes that move with the frame and whose
// colour drifts. Over it, top left, the frame number in large digits on a
// black box, and along the bottom edge a strip of 32 cells holding the
// frame number's bits (least significant first), so even a frame too small
// for the digits tells its number. Any int is a valid frame number.
#pragma once

#include <stdint.h>
#include <string.h>

// 5 x 7 glyphs for 0-9 and '-', one byte per row, bit 4 the leftmost column.
static const uint8_t PatternGlyphs[11][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
};

// 75% colour bars (BT.601 limited range): Y, U, V.
static const uint8_t PatternBars[8][3] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};

// Writes one pixel's luma and, for the pair it belongs to, the chroma. Only
// bytes inside the row are touched, so an odd width is safe.
static inline void PatternPut(uint8_t *row, int width, int x, uint8_t y, uint8_t u, uint8_t v)
{
    if (x < 0 || x >= width)
        return;
    int rowBytes = 2 * width;
    int pair = (x & ~1) * 2;
    row[2 * x] = y;
    if (pair + 1 < rowBytes)
        row[pair + 1] = u;
    if (pair + 3 < rowBytes)
        row[pair + 3] = v;
}

// Fills the rectangle [x0, x1) x [y0, y1), clipped to the frame.
static inline void PatternFillRect(uint8_t *yuy2, int width, int height, int x0, int y0, int x1,
                                   int y1, uint8_t y, uint8_t u, uint8_t v)
{
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > width) x1 = width;
    if (y1 > height) y1 = height;
    for (int r = y0; r < y1; r++) {
        uint8_t *row = yuy2 + (size_t)r * 2 * width;
        for (int x = x0; x < x1; x++)
            PatternPut(row, width, x, y, u, v);
    }
}

static inline void FillPattern(uint8_t *yuy2, int width, int height, int frameNumber)
{
    if (!yuy2 || width <= 0 || height <= 0)
        return;
    const size_t rowBytes = 2 * (size_t)width;
    const int64_t f = frameNumber;

    // Colour bars: one row computed, the rest of the band copied from it.
    int barsEnd = height * 2 / 3;
    if (barsEnd < 1)
        barsEnd = 1;
    int shift = (int)(((f * 4) % width + width) % width);
    uint8_t *first = yuy2;
    for (int x = 0; x < width; x++) {
        int bar = (int)((int64_t)((x + shift) % width) * 8 / width);
        PatternPut(first, width, x, PatternBars[bar][0], PatternBars[bar][1], PatternBars[bar][2]);
    }
    for (int r = 1; r < barsEnd; r++)
        memcpy(yuy2 + r * rowBytes, first, rowBytes);

    // Diagonal stripes: luma runs 16..235 along each row, starting one step
    // further on every row and eight steps further every frame.
    int drift = (int)(((f * 3) % 128 + 128) % 128);
    uint8_t u = (uint8_t)(64 + (drift < 64 ? drift : 127 - drift) * 2);
    uint8_t v = (uint8_t)(255 - u);
    int start = (int)(((f * 8) % 220 + 220) % 220);
    for (int r = barsEnd; r < height; r++) {
        uint8_t *row = yuy2 + r * rowBytes;
        int value = (start + r) % 220;
        for (size_t b = 0; b < rowBytes; b += 4) {
            row[b] = (uint8_t)(16 + value);
            if (++value == 220)
                value = 0;
            if (b + 1 < rowBytes)
                row[b + 1] = u;
            if (b + 2 < rowBytes) {
                row[b + 2] = (uint8_t)(16 + value);
                if (++value == 220)
                    value = 0;
            }
            if (b + 3 < rowBytes)
                row[b + 3] = v;
        }
    }

    // The frame number in digits, top left.
    char text[16];
    int length = 0;
    uint32_t magnitude = frameNumber < 0 ? 0u - (uint32_t)frameNumber : (uint32_t)frameNumber;
    char reversed[12];
    int digits = 0;
    do {
        reversed[digits++] = (char)(magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (frameNumber < 0)
        text[length++] = 10;
    while (digits)
        text[length++] = reversed[--digits];
    int scale = height / 36;
    if (scale < 1)
        scale = 1;
    int x0 = 2 * scale, y0 = 2 * scale;
    PatternFillRect(yuy2, width, height, x0 - scale, y0 - scale, x0 + length * 6 * scale,
                    y0 + 8 * scale, 16, 128, 128);
    for (int i = 0; i < length; i++) {
        const uint8_t *glyph = PatternGlyphs[(int)text[i]];
        for (int gr = 0; gr < 7; gr++)
            for (int gc = 0; gc < 5; gc++)
                if (glyph[gr] & (0x10 >> gc)) {
                    int px = x0 + (i * 6 + gc) * scale, py = y0 + gr * scale;
                    PatternFillRect(yuy2, width, height, px, py, px + scale, py + scale, 235, 128,
                                    128);
                }
    }

    // The frame number's 32 bits along the bottom edge.
    int stripHeight = height / 18 < 1 ? 1 : height / 18;
    int cell = width / 32 < 1 ? 1 : width / 32;
    uint32_t bits = (uint32_t)frameNumber;
    for (int i = 0; i < 32; i++) {
        uint8_t y = (bits >> i) & 1 ? 235 : 16;
        PatternFillRect(yuy2, width, height, i * cell, height - stripHeight, (i + 1) * cell, height,
                        y, 128, 128);
    }
}
