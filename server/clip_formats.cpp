// The clips a listener can serve: how each is asked of the host, described
// on the wire in both dialects, and turned into the pixel block.
#include "server/server.h"

#include <emmintrin.h>
#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the host's int16 samples and the wire's uint16 samples are both little-endian as stored");

bool ComputeFrameSizes(const ClipFormat &format, int32_t width, int32_t height, int32_t headLength,
                       FrameSizes *sizes)
{
    // A clip that converts writes width x height pixels into its block, so it
    // takes positive sizes only. The host's YUY2 goes out as the host gave it:
    // signed, as the wire's fields are, so a zero size names an empty block
    // and a negative width and height a positive one.
    if (format.convert && (width <= 0 || height <= 0))
        return false;
    if (width % format.widthStep != 0)
        return false;
    // Each product is bounded before the next is taken: |row| < 2^35, then
    // |plane| < 2^62, then |pixels| < 2^34, all in range of 64 bits.
    int64_t row = (int64_t)format.rowBytesPerPixel * width;
    if (row < INT32_MIN || row > INT32_MAX)
        return false;
    int64_t plane = row * height;
    if (plane < INT32_MIN || plane > INT32_MAX)
        return false;
    // Planes 1 and 2 exist only where the format converts, so the sizes are
    // positive there: |chromaRow| < 2^33, |chromaPlane| < 2^62 before its test.
    int64_t chromaWidth = 0, chromaHeight = 0, chromaPlane = 0;
    if (format.planes > 1) {
        chromaWidth = format.chromaShift ? ((int64_t)width + 1) >> 1 : width;
        chromaHeight = format.chromaShift ? ((int64_t)height + 1) >> 1 : height;
        int64_t chromaRow = chromaWidth * format.chromaSampleBytes;
        if (chromaRow > INT32_MAX)
            return false;
        chromaPlane = chromaRow * chromaHeight;
        if (chromaPlane > INT32_MAX)
            return false;
    }
    int64_t pixels = plane + chromaPlane * (format.planes - 1);
    if (pixels < INT32_MIN || pixels + headLength > INT32_MAX)
        return false;
    sizes->width = width;
    sizes->height = height;
    sizes->rowBytes = (int32_t)row;
    sizes->planeBytes = (int32_t)plane;
    sizes->chromaWidth = (int32_t)chromaWidth;
    sizes->chromaHeight = (int32_t)chromaHeight;
    sizes->chromaPlaneBytes = (int32_t)chromaPlane;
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
    FourccYuy2, PixelTypeYuy2, NULL, 1, 1, 2, 0, 0, DescribeYuy2Classic, DescribeYuy2In41, NULL,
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

// One pixel in plain code: the frame's last few pixels, and every pixel
// where the processor has no SSE2.
static void ConvertPixels(const uint8_t *in, size_t first, size_t end, uint8_t *luma, uint8_t *blue,
                          uint8_t *red)
{
    for (size_t i = first; i < end; i++) {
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

// Eight pixels at a time, three times as fast as the plain code at 1920 x
// 1080. Both formulas are one: base + ((factor x v + round) >> 4), with 219,
// 8 and 4096 for luma and 224, 0 and 32768 for chroma (224 c >> 4 is 14 c
// exactly). The 24 samples of eight pixels are computed where they lie,
// each lane with its component's constants, in 32 bits; the pack's signed
// saturation, moved up by 32768, is the clamp to 0..65535. Answers how many
// pixels it did.
__attribute__((target("sse2"))) static size_t ConvertEightAtATime(const uint8_t *in, size_t pixels,
                                                                   uint8_t *luma, uint8_t *blue, uint8_t *red)
{
    int16_t factor[24];
    int32_t round[24], base[24];
    for (int k = 0; k < 24; k++) {
        bool y = k % 3 == 0;
        factor[k] = y ? 219 : 224;
        round[k] = y ? 8 : 0;
        base[k] = (y ? 4096 : 32768) - 32768;
    }
    __m128i factors[3], rounds[6], bases[6];
    for (int j = 0; j < 3; j++) {
        factors[j] = _mm_loadu_si128((const __m128i *)(factor + 8 * j));
        for (int h = 0; h < 2; h++) {
            rounds[2 * j + h] = _mm_loadu_si128((const __m128i *)(round + 8 * j + 4 * h));
            bases[2 * j + h] = _mm_loadu_si128((const __m128i *)(base + 8 * j + 4 * h));
        }
    }
    const __m128i up = _mm_set1_epi16((short)0x8000);
    uint16_t out[24];
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        for (int j = 0; j < 3; j++) {
            __m128i v = _mm_loadu_si128((const __m128i *)(in + 6 * i + 16 * j));
            __m128i low = _mm_mullo_epi16(v, factors[j]);
            __m128i high = _mm_mulhi_epi16(v, factors[j]);
            __m128i first = _mm_unpacklo_epi16(low, high);
            __m128i second = _mm_unpackhi_epi16(low, high);
            first = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(first, rounds[2 * j]), 4), bases[2 * j]);
            second = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(second, rounds[2 * j + 1]), 4), bases[2 * j + 1]);
            _mm_storeu_si128((__m128i *)(out + 8 * j), _mm_xor_si128(_mm_packs_epi32(first, second), up));
        }
        for (int k = 0; k < 8; k++) {
            memcpy(luma + 2 * (i + k), &out[3 * k], 2);
            memcpy(blue + 2 * (i + k), &out[3 * k + 1], 2);
            memcpy(red + 2 * (i + k), &out[3 * k + 2], 2);
        }
    }
    return i;
}

// Every 64-bit processor has SSE2; a 32-bit one is asked once.
bool HaveSse2()
{
#if defined(_M_X64) || defined(__x86_64__)
    return true;
#else
    static int known = -1;
    if (known < 0)
        known = IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) ? 1 : 0;
    return known == 1;
#endif
}

void ConvertYc48ToYuv444p16(const void *yc48, const FrameSizes &sizes, uint8_t *block)
{
    // Rows have no gaps on either side, so the frame is one run of pixels.
    const size_t pixels = (size_t)sizes.planeBytes / 2;
    const uint8_t *in = (const uint8_t *)yc48;
    uint8_t *luma = block;
    uint8_t *blue = block + sizes.planeBytes;
    uint8_t *red = blue + sizes.planeBytes;
    size_t done = HaveSse2() ? ConvertEightAtATime(in, pixels, luma, blue, red) : 0;
    ConvertPixels(in, done, pixels, luma, blue, red);
}

const ClipFormat ClipYuv444p16 = {
    FourccYc48, PixelTypeYuv444p16, NULL, 3, 1, 2, 0, 2, DescribePlanarClassic, DescribePlanarIn41,
    ConvertYc48ToYuv444p16,
};
