// The clips a listener can serve: how each is asked of the host, described
// on the wire in both dialects, and turned into the pixel block.
#include "server/server.h"

#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the host's int16 samples and the wire's uint16 samples are both little-endian as stored");

bool ComputeFrameSizes(const ClipFormat &format, int32_t width, int32_t height, int32_t headLength,
                       FrameSizes *sizes)
{
    // Signed, as the wire's fields are; a size below zero is passed on as the
    // host gave it, and the block it names is empty.
    int64_t row = (int64_t)format.rowBytesPerPixel * width;
    int64_t plane = row * height;
    int64_t pixels = plane * format.planes;
    int64_t total = pixels + headLength;
    if (row < INT32_MIN || row > INT32_MAX || plane < INT32_MIN || plane > INT32_MAX || pixels < INT32_MIN ||
        total > INT32_MAX)
        return false;
    sizes->width = width;
    sizes->height = height;
    sizes->rowBytes = (int32_t)row;
    sizes->planeBytes = (int32_t)plane;
    sizes->pixelBytes = (int32_t)pixels;
    return true;
}

// ---- YUY2: one packed plane, as the host hands it ----

static void DescribeYuy2Classic(const FrameSizes &sizes, FrameDescription *d)
{
    d->rowBytes = sizes.rowBytes;
    d->rowCount = sizes.height;
    d->rowPitch = sizes.rowBytes;
    d->pixelBytes = sizes.pixelBytes;
    d->frameBytes = sizes.pixelBytes;
}

// Uncompressed always: on loopback compressing costs time and saves nothing.
static void DescribeYuy2In41(const FrameSizes &sizes, FrameDescription41 *d)
{
    d->rowBytes[0] = sizes.rowBytes;
    d->rowCount[0] = sizes.height;
    d->rowPitch[0] = sizes.rowBytes;
    d->followingBytes = sizes.pixelBytes;
    d->compression = 0;
    d->uncompressedBytes = sizes.pixelBytes;
    d->compressedBytes[0] = sizes.pixelBytes;
}

const ClipFormat ClipYuy2 = {
    "8-bit YUY2", HostFourccYuy2, PixelTypeYuy2, 1, 2, DescribeYuy2Classic, DescribeYuy2In41, NULL,
};

// ---- YUV444P16: three planes of the same size ----

// In 3.x the U and V planes share one row size, row count and pitch.
static void DescribePlanarClassic(const FrameSizes &sizes, FrameDescription *d)
{
    d->rowBytes = sizes.rowBytes;
    d->chromaRowBytes = sizes.rowBytes;
    d->rowCount = sizes.height;
    d->chromaRowCount = sizes.height;
    d->rowPitch = sizes.rowBytes;
    d->chromaRowPitch = sizes.rowBytes;
    d->pixelBytes = sizes.pixelBytes;
    d->compression = 0;
    d->frameBytes = sizes.pixelBytes;
    for (int plane = 0; plane < 3; plane++)
        d->planeBytes[plane] = sizes.planeBytes;
}

static void DescribePlanarIn41(const FrameSizes &sizes, FrameDescription41 *d)
{
    for (int plane = 0; plane < 3; plane++) {
        d->rowBytes[plane] = sizes.rowBytes;
        d->rowCount[plane] = sizes.height;
        d->rowPitch[plane] = sizes.rowBytes;
        d->compressedBytes[plane] = sizes.planeBytes;
    }
    d->followingBytes = sizes.pixelBytes;
    d->compression = 0;
    d->uncompressedBytes = sizes.pixelBytes;
}

uint16_t LumaFromYc48(int16_t y)
{
    // 219 / 16 maps 4096 steps onto 56064 = (235 - 16) x 256; the shift is
    // arithmetic, so below black rounds the same way as above it.
    int32_t value = 4096 + ((219 * (int32_t)y + 8) >> 4);
    return (uint16_t)(value < 0 ? 0 : value > 65535 ? 65535 : value);
}

uint16_t ChromaFromYc48(int16_t c)
{
    // 14 maps 2048 steps onto 28672 = (240 - 128) x 256.
    int32_t value = 32768 + 14 * (int32_t)c;
    return (uint16_t)(value < 0 ? 0 : value > 65535 ? 65535 : value);
}

void ConvertYc48ToYuv444p16(const void *yc48, const FrameSizes &sizes, uint8_t *block)
{
    // Rows have no gaps on either side, so the frame is one run of pixels.
    const size_t pixels = (size_t)sizes.planeBytes / 2;
    const uint8_t *in = (const uint8_t *)yc48;
    uint8_t *luma = block;
    uint8_t *blue = block + sizes.planeBytes;
    uint8_t *red = blue + sizes.planeBytes;
    for (size_t i = 0; i < pixels; i++) {
        // The host's pointer need not be aligned for int16.
        int16_t sample[3];
        memcpy(sample, in + 6 * i, sizeof sample);
        uint16_t y = LumaFromYc48(sample[0]);
        uint16_t cb = ChromaFromYc48(sample[1]);
        uint16_t cr = ChromaFromYc48(sample[2]);
        memcpy(luma + 2 * i, &y, 2);
        memcpy(blue + 2 * i, &cb, 2);
        memcpy(red + 2 * i, &cr, 2);
    }
}

const ClipFormat ClipYuv444p16 = {
    "16-bit YUV444P16", HostFourccYc48, PixelTypeYuv444p16, 3, 2, DescribePlanarClassic, DescribePlanarIn41,
    ConvertYc48ToYuv444p16,
};
