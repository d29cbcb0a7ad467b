// The YUV4MPEG2 streams' formats: what each asks of the host, the colour
// space its header names, and the conversion into its planes. Each
// conversion has plain code for every pixel and SSE2 code for the bulk of a
// row, which must give the same bytes.
#include "server/server.h"

#include <emmintrin.h>
#include <stdio.h>
#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stream's 16-bit samples are little-endian as stored");

// ---- 8-bit 4:2:0 from YUY2 ----

// One pair of rows (b is a where the height is odd and a is the last row;
// yb is then null), from pixel first on: the luma bytes, and the chroma of
// each pixel pair, rows averaged.
static void Yuy2RowsPlain(const uint8_t *a, const uint8_t *b, int32_t first, int32_t width, uint8_t *ya,
                          uint8_t *yb, uint8_t *u, uint8_t *v)
{
    for (int32_t x = first; x < width; x++) {
        ya[x] = a[2 * x];
        if (yb)
            yb[x] = b[2 * x];
    }
    for (int32_t i = first / 2; i < width / 2; i++) {
        u[i] = (uint8_t)((a[4 * i + 1] + b[4 * i + 1] + 1) >> 1);
        v[i] = (uint8_t)((a[4 * i + 3] + b[4 * i + 3] + 1) >> 1);
    }
}

// Sixteen pixels at a time: the luma bytes are the even bytes, and the
// byte average rounds as (a + b + 1) >> 1 does. Answers the pixels done, a
// multiple of 16.
__attribute__((target("sse2"))) static int32_t Yuy2RowsSse2(const uint8_t *a, const uint8_t *b, int32_t width,
                                                             uint8_t *ya, uint8_t *yb, uint8_t *u, uint8_t *v)
{
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i a0 = _mm_loadu_si128((const __m128i *)(a + 2 * x));
        __m128i a1 = _mm_loadu_si128((const __m128i *)(a + 2 * x + 16));
        __m128i b0 = _mm_loadu_si128((const __m128i *)(b + 2 * x));
        __m128i b1 = _mm_loadu_si128((const __m128i *)(b + 2 * x + 16));
        _mm_storeu_si128((__m128i *)(ya + x), _mm_packus_epi16(_mm_and_si128(a0, low), _mm_and_si128(a1, low)));
        if (yb)
            _mm_storeu_si128((__m128i *)(yb + x), _mm_packus_epi16(_mm_and_si128(b0, low), _mm_and_si128(b1, low)));
        // U0 V0 U1 V1 ... U7 V7, each the mean of its two rows.
        __m128i chroma = _mm_packus_epi16(_mm_srli_epi16(_mm_avg_epu8(a0, b0), 8),
                                          _mm_srli_epi16(_mm_avg_epu8(a1, b1), 8));
        _mm_storel_epi64((__m128i *)(u + x / 2), _mm_packus_epi16(_mm_and_si128(chroma, low), zero));
        _mm_storel_epi64((__m128i *)(v + x / 2), _mm_packus_epi16(_mm_srli_epi16(chroma, 8), zero));
    }
    return x;
}

void ConvertYuy2ToYuv420(const void *yuy2, const FrameSizes &sizes, uint8_t *block)
{
    const uint8_t *in = (const uint8_t *)yuy2;
    const int32_t width = sizes.width;
    const size_t row = (size_t)sizes.rowBytes * 2;   // a YUY2 row: two bytes a pixel
    uint8_t *luma = block;
    uint8_t *blue = block + sizes.planeBytes;
    uint8_t *red = blue + sizes.chromaPlaneBytes;
    const bool sse2 = HaveSse2();
    for (int32_t r = 0; r < sizes.chromaHeight; r++) {
        const uint8_t *a = in + (size_t)2 * r * row;
        const bool pair = 2 * r + 1 < sizes.height;
        const uint8_t *b = pair ? a + row : a;
        uint8_t *ya = luma + (size_t)2 * r * width;
        uint8_t *yb = pair ? ya + width : NULL;
        uint8_t *u = blue + (size_t)r * sizes.chromaWidth;
        uint8_t *v = red + (size_t)r * sizes.chromaWidth;
        int32_t done = sse2 ? Yuy2RowsSse2(a, b, width, ya, yb, u, v) : 0;
        Yuy2RowsPlain(a, b, done, width, ya, yb, u, v);
    }
}

// ---- 10-bit 4:2:0 from YC48 ----

uint16_t Luma10FromYc48(int16_t y)
{
    // 219 / 1024 maps 4096 steps onto 876 = 940 - 64; arithmetic shifts, so
    // below black rounds as above it does.
    int32_t value = 64 + ((219 * (int32_t)y + 512) >> 10);
    return (uint16_t)(value < 0 ? 0 : value > 1023 ? 1023 : value);
}

uint16_t Chroma10FromSum(int32_t sum)
{
    // The weights sum to 8, so 7 / 256 of the sum is 7 / 32 of a sample:
    // -2048..2048 onto 64..960.
    int32_t value = 512 + ((7 * sum + 128) >> 8);
    return (uint16_t)(value < 0 ? 0 : value > 1023 ? 1023 : value);
}

// The host's pointer need not be aligned for int16.
static int16_t SampleAt(const uint8_t *row, int32_t pixel, int component)
{
    int16_t value;
    memcpy(&value, row + 6 * (size_t)pixel + 2 * component, 2);
    return value;
}

static void Store16(uint8_t *plane, size_t index, uint16_t value)
{
    memcpy(plane + 2 * index, &value, 2);
}

static void Luma10RowPlain(const uint8_t *in, int32_t first, int32_t width, uint8_t *out)
{
    for (int32_t x = first; x < width; x++)
        Store16(out, x, Luma10FromYc48(SampleAt(in, x, 0)));
}

// Chroma samples [first, end) of one pair of rows (b is a where there is no
// second row): columns beyond the edge repeat the edge.
static void Chroma10Plain(const uint8_t *a, const uint8_t *b, int32_t first, int32_t end, int32_t width,
                          uint8_t *u, uint8_t *v)
{
    for (int32_t i = first; i < end; i++) {
        int32_t left = 2 * i > 0 ? 2 * i - 1 : 0;
        int32_t centre = 2 * i;
        int32_t right = 2 * i + 1 < width ? 2 * i + 1 : width - 1;
        for (int component = 1; component <= 2; component++) {
            int32_t sum = SampleAt(a, left, component) + 2 * SampleAt(a, centre, component) +
                          SampleAt(a, right, component) + SampleAt(b, left, component) +
                          2 * SampleAt(b, centre, component) + SampleAt(b, right, component);
            Store16(component == 1 ? u : v, i, Chroma10FromSum(sum));
        }
    }
}

// Eight pixels of a row at a time. The luma samples lie every third word;
// those of eight pixels, gathered into one register, lie in the order of
// pixels 0, 3, 6, 1, 4, 7, 2, 5, which two word shuffles within the halves
// turn into 0, 1, 6, 3, 4, 5, 2, 7, and a swap of dwords 1 and 3 supplies
// the two words still out of place. (219 y + 512) >> 10 is (14016 y +
// 32768) >> 16, which the high and low halves of 14016 y give exactly: the
// high half, plus one where the low half is 32768 or more. Answers the
// pixels done.
__attribute__((target("sse2"))) static int32_t Luma10RowSse2(const uint8_t *in, int32_t width, uint8_t *out)
{
    const __m128i every0 = _mm_setr_epi16(-1, 0, 0, -1, 0, 0, -1, 0);
    const __m128i every1 = _mm_setr_epi16(0, -1, 0, 0, -1, 0, 0, -1);
    const __m128i every2 = _mm_setr_epi16(0, 0, -1, 0, 0, -1, 0, 0);
    const __m128i inPlace = _mm_setr_epi16(-1, -1, 0, -1, -1, -1, 0, -1);
    const __m128i factor = _mm_set1_epi16(14016);
    const __m128i black = _mm_set1_epi16(64);
    const __m128i zero = _mm_setzero_si128();
    const __m128i most = _mm_set1_epi16(1023);
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint8_t *p = in + 6 * (size_t)x;
        __m128i y = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(_mm_loadu_si128((const __m128i *)p), every0),
                         _mm_and_si128(_mm_loadu_si128((const __m128i *)(p + 16)), every1)),
            _mm_and_si128(_mm_loadu_si128((const __m128i *)(p + 32)), every2));
        __m128i high = _mm_mulhi_epi16(y, factor);
        __m128i carry = _mm_srli_epi16(_mm_mullo_epi16(y, factor), 15);
        __m128i value = _mm_add_epi16(_mm_add_epi16(high, carry), black);
        value = _mm_min_epi16(_mm_max_epi16(value, zero), most);
        __m128i mostly = _mm_shufflehi_epi16(_mm_shufflelo_epi16(value, _MM_SHUFFLE(1, 2, 3, 0)),
                                             _MM_SHUFFLE(1, 2, 3, 0));
        __m128i swapped = _mm_shuffle_epi32(mostly, _MM_SHUFFLE(1, 2, 3, 0));
        __m128i ordered = _mm_or_si128(_mm_and_si128(mostly, inPlace), _mm_andnot_si128(inPlace, swapped));
        _mm_storeu_si128((__m128i *)(out + 2 * (size_t)x), ordered);
    }
    return x;
}

// The (cb, cr) pairs of four pixels 2 apart from pixel p on, one dword
// each: a pixel's pair starts 2 bytes into its 6, so pixels p and p + 2 of
// a load from there hold theirs in dwords 0 and 3.
__attribute__((target("sse2"))) static inline __m128i ChromaPairs(const uint8_t *row, int32_t p)
{
    const uint8_t *at = row + 6 * (size_t)p + 2;
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm_loadu_si128((const __m128i *)at)),
                                           _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(at + 24))),
                                           _MM_SHUFFLE(3, 0, 3, 0)));
}

// Chroma samples from first on, four at a time, while pixel 2i + 1 lies in
// the row; answers the first sample not done. For samples i to i + 3 the
// pairs of the pixels on the left (2i - 1 on), in the centre (2i on) and on
// the right (2i + 1 on) of both rows are interleaved row by row, so that one
// multiply-add weighs each (a, b) of the two rows alike: three of them give
// the sums of two samples, both components, exactly in 32 bits.
__attribute__((target("sse2"))) static int32_t Chroma10Sse2(const uint8_t *a, const uint8_t *b, int32_t first,
                                                             int32_t width, uint8_t *u, uint8_t *v)
{
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i twos = _mm_set1_epi16(2);
    const __m128i round = _mm_set1_epi32(128);
    const __m128i middle = _mm_set1_epi16(512);
    const __m128i zero = _mm_setzero_si128();
    const __m128i most = _mm_set1_epi16(1023);
    const __m128i lowWord = _mm_set1_epi32(0xFFFF);
    int32_t i = first;
    for (; 2 * (i + 3) + 1 < width; i += 4) {
        const __m128i left[2] = {ChromaPairs(a, 2 * i - 1), ChromaPairs(b, 2 * i - 1)};
        const __m128i centre[2] = {ChromaPairs(a, 2 * i), ChromaPairs(b, 2 * i)};
        const __m128i right[2] = {ChromaPairs(a, 2 * i + 1), ChromaPairs(b, 2 * i + 1)};
        __m128i sums[2] = {
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(left[0], left[1]), ones),
                                        _mm_madd_epi16(_mm_unpacklo_epi16(centre[0], centre[1]), twos)),
                          _mm_madd_epi16(_mm_unpacklo_epi16(right[0], right[1]), ones)),
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(left[0], left[1]), ones),
                                        _mm_madd_epi16(_mm_unpackhi_epi16(centre[0], centre[1]), twos)),
                          _mm_madd_epi16(_mm_unpackhi_epi16(right[0], right[1]), ones)),
        };
        __m128i scaled[2];
        for (int h = 0; h < 2; h++) {
            __m128i seven = _mm_sub_epi32(_mm_slli_epi32(sums[h], 3), sums[h]);
            scaled[h] = _mm_srai_epi32(_mm_add_epi32(seven, round), 8);
        }
        // cb cr cb cr ... of four samples; within 16 bits before the clamp.
        __m128i value = _mm_add_epi16(_mm_packs_epi32(scaled[0], scaled[1]), middle);
        value = _mm_min_epi16(_mm_max_epi16(value, zero), most);
        __m128i blues = _mm_and_si128(value, lowWord);
        __m128i reds = _mm_srli_epi32(value, 16);
        _mm_storel_epi64((__m128i *)(u + 2 * (size_t)i), _mm_packs_epi32(blues, blues));
        _mm_storel_epi64((__m128i *)(v + 2 * (size_t)i), _mm_packs_epi32(reds, reds));
    }
    return i;
}

void ConvertYc48ToYuv420p10(const void *yc48, const FrameSizes &sizes, uint8_t *block)
{
    const uint8_t *in = (const uint8_t *)yc48;
    const int32_t width = sizes.width;
    const size_t row = (size_t)6 * width;
    uint8_t *luma = block;
    uint8_t *blue = block + sizes.planeBytes;
    uint8_t *red = blue + sizes.chromaPlaneBytes;
    const bool sse2 = HaveSse2();
    // A pair of rows at a time, luma then chroma, so the frame is read from
    // memory once: the chroma finds its rows still in the cache.
    for (int32_t r = 0; r < sizes.chromaHeight; r++) {
        const uint8_t *a = in + (size_t)2 * r * row;
        const bool pair = 2 * r + 1 < sizes.height;
        const uint8_t *b = pair ? a + row : a;
        for (int32_t y = 2 * r; y < 2 * r + (pair ? 2 : 1); y++) {
            uint8_t *out = luma + (size_t)2 * y * width;
            int32_t done = sse2 ? Luma10RowSse2(in + y * row, width, out) : 0;
            Luma10RowPlain(in + y * row, done, width, out);
        }
        uint8_t *u = blue + (size_t)2 * r * sizes.chromaWidth;
        uint8_t *v = red + (size_t)2 * r * sizes.chromaWidth;
        // Sample 0 reaches left of the row, and the last ones may reach past
        // it: both are plain code's.
        Chroma10Plain(a, b, 0, 1, width, u, v);
        int32_t done = sse2 && sizes.chromaWidth > 1 ? Chroma10Sse2(a, b, 1, width, u, v) : 1;
        Chroma10Plain(a, b, done, sizes.chromaWidth, width, u, v);
    }
}

// ---- The formats and their header ----

const ClipFormat StreamYuv420 = {
    FourccYuy2, 0, "C420mpeg2", 3, 2, 1, 1, 1, NULL, NULL, ConvertYuy2ToYuv420,
};

const ClipFormat StreamYuv420p10 = {
    FourccYc48, 0, "C420p10", 3, 1, 2, 1, 2, NULL, NULL, ConvertYc48ToYuv420p10,
};

const ClipFormat StreamYuv444p16 = {
    FourccYc48, 0, "C444p16", 3, 1, 2, 0, 2, NULL, NULL, ConvertYc48ToYuv444p16,
};

static int32_t CommonDivisor(int32_t a, int32_t b)
{
    while (b != 0) {
        int32_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

int ComposeStreamHeader(const ClipFormat &format, int32_t width, int32_t height, int32_t rate, int32_t scale,
                        char *out)
{
    out[0] = '\0';
    if (rate <= 0 || scale <= 0 || !format.streamTag)
        return -1;
    int32_t divisor = CommonDivisor(rate, scale);
    int length = snprintf(out, StreamHeaderCapacity, "YUV4MPEG2 W%ld H%ld F%ld:%ld Ip A1:1 %s\n", (long)width,
                          (long)height, (long)(rate / divisor), (long)(scale / divisor), format.streamTag);
    if (length < 0 || length >= StreamHeaderCapacity) {
        out[0] = '\0';
        return -1;
    }
    return length;
}
