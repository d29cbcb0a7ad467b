// The YUV4MPEG2 streams' conversions, frame sizes and header line. Each
// conversion has plain code and SSE2 code, and where a pixel lies in its row
// decides which one it goes through; the tests place their values so that
// every value passes through each, check them against the formulas, and
// compare whole frames of random content with the tools' own reference.
#include "server/server.h"
#include "tools/pattern_y4m.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// ---- The formulas, written out apart from the server's ----

uint16_t Clamp10(double value)
{
    return (uint16_t)(value < 0 ? 0 : value > 1023 ? 1023 : value);
}

// y 0..4096 onto 64..940, rounding down below black as above it.
uint16_t ExpectedLuma10(int y)
{
    return Clamp10(64 + floor((219.0 * y + 512) / 1024));
}

// A chroma sum of weights adding up to 8, -16384..16384, onto 64..960.
uint16_t ExpectedChroma10(int sum)
{
    return Clamp10(512 + floor((7.0 * sum + 128) / 256));
}

// ---- Where the host's frame and the block lie ----

// The host's frame between pages that may not be touched, so that a read
// before or past the frame stops the program at the instruction that made
// it. The frame starts right after the first such page, or ends one byte
// short of the second: an odd address for a frame of an even size.
enum Placement { AfterGuardPage, BeforeGuardPage };

const char *PlacementName(Placement placement)
{
    return placement == AfterGuardPage ? "at the start of a page, none readable before it"
                                       : "at an odd address, the page after it not readable";
}

struct GuardedPages {
    uint8_t *base;                 // the first guard page
    size_t pageBytes;
    size_t usableBytes;            // between the guard pages
};

bool ReservePages(size_t bytes, GuardedPages *pages)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    const size_t usable = (bytes + 1 + page - 1) / page * page;
    uint8_t *base = (uint8_t *)VirtualAlloc(NULL, usable + 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!base)
        return false;
    DWORD before;
    if (!VirtualProtect(base, page, PAGE_NOACCESS, &before) ||
        !VirtualProtect(base + page + usable, page, PAGE_NOACCESS, &before)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return false;
    }
    *pages = {base, page, usable};
    return true;
}

void ReleasePages(const GuardedPages &pages)
{
    VirtualFree(pages.base, 0, MEM_RELEASE);
}

const uint8_t *PlaceFrame(const GuardedPages &pages, const std::string &frame, Placement placement)
{
    uint8_t *at = pages.base + pages.pageBytes;
    if (placement == BeforeGuardPage)
        at += pages.usableBytes - frame.size() - 1;
    memcpy(at, frame.data(), frame.size());
    return at;
}

// The conversion under way, for the report of a read outside its frame:
// such a read ends the program, and the report says where it went.
struct Reading {
    const uint8_t *frame;
    size_t bytes;
    char what[96];
};
Reading Current;

LONG WINAPI ReportReadOutsideTheFrame(EXCEPTION_POINTERS *exception)
{
    const EXCEPTION_RECORD *record = exception->ExceptionRecord;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const long long at = (LONG_PTR)(record->ExceptionInformation[1] - (ULONG_PTR)Current.frame);
        fprintf(stderr, "%s: the conversion touched byte %lld of the host's frame of %lu bytes\n", Current.what, at,
                (unsigned long)Current.bytes);
        fflush(stderr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

enum { GuardBytes = 32 };
const char Guard = 0x5a;

struct Converted {
    FrameSizes sizes;
    std::string planes;            // the block the conversion wrote
    bool guardsKept;               // nothing written before or past the block
};

// The frame's bytes (the host's YUY2 or YC48) placed as asked and converted
// by the format into a block at an odd address, with guard bytes on both
// sides.
Converted ConvertPlaced(const ClipFormat &format, const std::string &frame, int32_t width, int32_t height,
                        Placement placement)
{
    Converted out = {};
    if (!ComputeFrameSizes(format, width, height, StreamFrameLineLength, &out.sizes)) {
        ADD_FAILURE() << "no sizes for " << width << "x" << height;
        return out;
    }
    GuardedPages pages;
    if (!ReservePages(frame.size(), &pages)) {
        ADD_FAILURE() << "no pages for a frame of " << frame.size() << " bytes";
        return out;
    }
    const size_t blockBytes = (size_t)out.sizes.pixelBytes;
    std::string block(GuardBytes + 1 + blockBytes + GuardBytes, Guard);
    Current.frame = PlaceFrame(pages, frame, placement);
    Current.bytes = frame.size();
    snprintf(Current.what, sizeof Current.what, "%s of %ldx%ld, the frame %s", format.streamTag, (long)width,
             (long)height, placement == AfterGuardPage ? "after a guard page" : "before a guard page");
    SetUnhandledExceptionFilter(ReportReadOutsideTheFrame);
    format.convert(Current.frame, out.sizes, (uint8_t *)&block[GuardBytes + 1]);
    ReleasePages(pages);
    out.planes = block.substr(GuardBytes + 1, blockBytes);
    out.guardsKept = block.substr(0, GuardBytes + 1) == std::string(GuardBytes + 1, Guard) &&
                     block.substr(GuardBytes + 1 + blockBytes) == std::string(GuardBytes, Guard);
    return out;
}

std::string Bytes(const std::vector<int16_t> &samples)
{
    return std::string((const char *)samples.data(), 2 * samples.size());
}

unsigned SampleOf(const std::string &planes, size_t index, int sampleBytes)
{
    unsigned value = (uint8_t)planes[sampleBytes * index];
    if (sampleBytes == 2)
        value |= (unsigned)(uint8_t)planes[2 * index + 1] << 8;
    return value;
}

// Where the block first differs from the reference, named as a reader of
// the stream would name it; empty where the two are the same.
std::string FirstDifference(const std::string &got, const std::string &expected, const FrameSizes &sizes,
                            int sampleBytes)
{
    if (got == expected)
        return "";
    if (got.size() != expected.size())
        return "the block has " + std::to_string(got.size()) + " bytes, the reference " +
               std::to_string(expected.size());
    size_t at = 0;
    while (got[at] == expected[at])
        at++;
    const size_t sample = at / sampleBytes;
    const size_t luma = sizes.planeBytes / sampleBytes, chroma = sizes.chromaPlaneBytes / sampleBytes;
    const char *plane = sample < luma ? "Y" : sample < luma + chroma ? "U" : "V";
    const size_t index = sample < luma ? sample : (sample - luma) % chroma;
    const size_t width = sample < luma ? sizes.width : sizes.chromaWidth;
    return std::string("plane ") + plane + ", row " + std::to_string(index / width) + ", sample " +
           std::to_string(index % width) + ": " + std::to_string(SampleOf(got, sample, sampleBytes)) +
           " where the reference has " + std::to_string(SampleOf(expected, sample, sampleBytes));
}

// ---- The formulas at their edges ----

TEST(StreamConversion, TenBitNominalRangesLandExactlyAndRoundingIsAnArithmeticShiftWithinTheClamps)
{
    const struct {
        int16_t y;
        uint16_t expected;
        const char *what;
    } luma[] = {
        {0, 64, "black"},
        {4096, 940, "white"},
        {2048, 502, "half way"},
        {2, 64, "219 x 2 + 512 is still below 1024"},
        {3, 65, "the first step up"},
        {-2, 64, "-438 + 512 is not negative"},
        {-3, 63, "the first step down: a division would give 64"},
        {-301, 0, "the last value below black that lands on 0 unclamped: a division would give 1"},
        {-302, 0, "one further is -1 unclamped, clamped"},
        {4486, 1023, "the last value above white that lands on 1023 unclamped"},
        {4487, 1023, "one further is 1024 unclamped, clamped"},
        {32767, 1023, "the largest sample"},
        {-32768, 0, "the smallest sample"},
    };
    for (const auto &c : luma) {
        EXPECT_EQ(c.expected, Luma10FromYc48(c.y)) << "y " << c.y << ": " << c.what;
        EXPECT_EQ(c.expected, ExpectedLuma10(c.y)) << "the test's own formula, y " << c.y;
    }
    const struct {
        int32_t sum;
        uint16_t expected;
        const char *what;
    } chroma[] = {
        {0, 512, "no colour"},
        {8 * 2048, 960, "the top of the range in all six cells"},
        {8 * -2048, 64, "the bottom of the range: a division would give 65"},
        {18, 512, "7 x 18 + 128 is still below 256"},
        {19, 513, "the first step up"},
        {-18, 512, "-126 + 128 is not negative"},
        {-19, 511, "the first step down: a division would give 512"},
        {201, 517, "7 x 201 + 128 is 1535: a rounding constant of 129 would give 518"},
        {-18742, 0, "the last sum that lands on 0 unclamped: a division would give 1"},
        {-18743, 0, "one further is -1 unclamped, clamped"},
        {18706, 1023, "the last sum that lands on 1023 unclamped"},
        {18707, 1023, "one further is 1024 unclamped, clamped"},
        {8 * 32767, 1023, "the largest sum"},
        {8 * -32768, 0, "the smallest sum"},
    };
    for (const auto &c : chroma) {
        EXPECT_EQ(c.expected, Chroma10FromSum(c.sum)) << "sum " << c.sum << ": " << c.what;
        EXPECT_EQ(c.expected, ExpectedChroma10(c.sum)) << "the test's own formula, sum " << c.sum;
    }
}

TEST(StreamConversion, EveryChromaSumConvertsAsTheFormulaSays)
{
    // Six cells weighted 1, 2, 1 in two rows, each of any int16.
    int wrong = 0;
    for (int32_t sum = 8 * -32768; sum <= 8 * 32767; sum++) {
        if (Chroma10FromSum(sum) != ExpectedChroma10(sum) && ++wrong <= 8)
            ADD_FAILURE() << "sum " << sum << ": " << Chroma10FromSum(sum) << ", the formula gives "
                          << ExpectedChroma10(sum);
    }
    EXPECT_EQ(0, wrong) << "sums converted wrongly";
}

TEST(StreamConversion, UniformFramesAtTheNominalEndsLandOnThemInEverySampleOfEveryPath)
{
    // 21 x 3: luma pixels 0 to 15 in SSE2 code and 16 to 20 in plain code;
    // chroma sample 0 plain, 1 to 8 SSE2, 9 and 10 plain (10 at the edge);
    // the second chroma row has one row alone.
    const int32_t w = 21, h = 3;
    const struct {
        int16_t y, c;
        unsigned luma, chroma;
    } ends[] = {{0, -2048, 64, 64}, {4096, 2048, 940, 960}, {0, 0, 64, 512}};
    for (const auto &end : ends) {
        SCOPED_TRACE("y " + std::to_string(end.y) + ", cb and cr " + std::to_string(end.c));
        std::vector<int16_t> yc48;
        for (int i = 0; i < w * h; i++)
            yc48.insert(yc48.end(), {end.y, end.c, end.c});
        Converted got = ConvertPlaced(StreamYuv420p10, Bytes(yc48), w, h, BeforeGuardPage);
        const size_t luma = w * h, chroma = 2 * 11 * 2;
        ASSERT_EQ(2 * (luma + chroma), got.planes.size());
        for (size_t i = 0; i < luma + chroma; i++)
            ASSERT_EQ(i < luma ? end.luma : end.chroma, SampleOf(got.planes, i, 2)) << "sample " << i;
        EXPECT_TRUE(got.guardsKept) << "written outside the block";
    }
}

// ---- Every value through each path ----

TEST(StreamConversion, EveryLumaValueGoesThroughThePlainAndTheSse2CodeAsTheFormulaSays)
{
    ASSERT_TRUE(HaveSse2()) << "without SSE2 every pixel takes the plain code";
    // Rows of 15 pixels: the SSE2 code takes pixels 0 to 7, the plain code
    // 8 to 14. Each path counts its pixels, and pixel number t of a path
    // holds y = t (wrapped to int16); cb and cr are never zero, so a y taken
    // from the wrong words shows.
    const int32_t w = 15, h = 9363;  // 7 x 9363 plain pixels, more than 65536
    std::vector<int16_t> yc48(3 * (size_t)w * h);
    int counted[2] = {0, 0};
    for (int32_t y = 0; y < h; y++) {
        for (int32_t x = 0; x < w; x++) {
            const int t = counted[x < 8 ? 1 : 0]++;
            int16_t *pixel = &yc48[3 * ((size_t)y * w + x)];
            pixel[0] = (int16_t)(uint16_t)t;
            pixel[1] = (int16_t)(uint16_t)(0xFFFF - t);
            pixel[2] = (int16_t)(uint16_t)(7 * t + 1);
        }
    }
    ASSERT_GE(counted[0], 65536);
    ASSERT_GE(counted[1], 65536);
    Converted got = ConvertPlaced(StreamYuv420p10, Bytes(yc48), w, h, BeforeGuardPage);
    ASSERT_EQ((size_t)got.sizes.pixelBytes, got.planes.size());
    int wrong = 0;
    for (size_t i = 0; i < (size_t)w * h; i++) {
        const int16_t y = yc48[3 * i];
        const unsigned value = SampleOf(got.planes, i, 2);
        if (value != ExpectedLuma10(y) && ++wrong <= 8)
            ADD_FAILURE() << "y " << y << " at pixel " << i % w << " of row " << i / w << " ("
                          << (i % w < 8 ? "SSE2" : "plain") << " code): " << value << ", the formula gives "
                          << ExpectedLuma10(y);
    }
    EXPECT_EQ(0, wrong) << "luma samples converted wrongly";
    EXPECT_EQ("", FirstDifference(got.planes, Yc48ToY4m420p10(yc48.data(), w, h), got.sizes, 2));
    EXPECT_TRUE(got.guardsKept) << "written outside the block";
}

// The six cells of chroma sample (i, r)'s sum: rows 2r and 2r + 1 by
// columns 2i - 1, 2i and 2i + 1.
struct Cell {
    int row, column, weight;
    const char *name;
};
const Cell Cells[6] = {
    {0, -1, 1, "row 2r, column 2i - 1"}, {0, 0, 2, "row 2r, column 2i"}, {0, 1, 1, "row 2r, column 2i + 1"},
    {1, -1, 1, "row 2r + 1, column 2i - 1"}, {1, 0, 2, "row 2r + 1, column 2i"}, {1, 1, 1, "row 2r + 1, column 2i + 1"},
};

// Every int16 value of cb and of cr in each of the six cells of samples
// first to last of rows width wide, which the caller knows to be one path's,
// against the formula. Each sample tested holds one value of each component
// in one cell and zero in its other five, so it must give the formula of
// that value times the cell's weight alone; samples two apart share no cell,
// so each row pair tests every other sample, the odd ones and the even ones
// in turn. Test number t puts cb = t / 6 in cell t % 6 and cr = 65535 - t / 6
// in cell (t + 3) % 6. The luma is never zero, so chroma taken from the
// wrong words shows. The whole block, the samples between included, is
// then compared with the tools' reference.
void CheckEveryChromaValueInEveryCell(int32_t width, int32_t first, int32_t last, const char *path)
{
    const int tests = 6 * 65536;
    auto samplesOfRowPair = [&](int32_t r, std::vector<int32_t> *samples) {
        samples->clear();
        for (int32_t i = first + (last > first ? r % 2 : 0); i <= last; i += 2)
            samples->push_back(i);
    };
    std::vector<int32_t> samples;
    int32_t rowPairs = 0;
    for (int placed = 0; placed < tests; rowPairs++) {
        samplesOfRowPair(rowPairs, &samples);
        placed += (int)samples.size();
    }
    const int32_t height = 2 * rowPairs;
    std::vector<int16_t> yc48(3 * (size_t)width * height);
    for (size_t i = 0; i < (size_t)width * height; i++)
        yc48[3 * i] = (int16_t)(uint16_t)(26 * i + 1);
    struct Test {
        int32_t sample, r;
        int16_t cb, cr;
        int cbCell, crCell;
    };
    std::vector<Test> placed;
    for (int32_t r = 0; r < rowPairs; r++) {
        samplesOfRowPair(r, &samples);
        for (int32_t i : samples) {
            const int t = (int)placed.size();
            if (t == tests)
                break;
            Test test = {i, r, (int16_t)(uint16_t)(t / 6), (int16_t)(uint16_t)(65535 - t / 6), t % 6, (t + 3) % 6};
            const Cell &cb = Cells[test.cbCell], &cr = Cells[test.crCell];
            yc48[3 * ((size_t)(2 * r + cb.row) * width + 2 * i + cb.column) + 1] = test.cb;
            yc48[3 * ((size_t)(2 * r + cr.row) * width + 2 * i + cr.column) + 2] = test.cr;
            placed.push_back(test);
        }
    }
    ASSERT_EQ((size_t)tests, placed.size());

    Converted got = ConvertPlaced(StreamYuv420p10, Bytes(yc48), width, height, BeforeGuardPage);
    ASSERT_EQ((size_t)got.sizes.pixelBytes, got.planes.size());
    const size_t luma = (size_t)width * height, chroma = (size_t)got.sizes.chromaWidth * got.sizes.chromaHeight;
    int wrong = 0;
    for (const Test &test : placed) {
        const size_t at = (size_t)test.r * got.sizes.chromaWidth + test.sample;
        for (int component = 1; component <= 2; component++) {
            const int16_t value = component == 1 ? test.cb : test.cr;
            const Cell &cell = Cells[component == 1 ? test.cbCell : test.crCell];
            const unsigned expected = ExpectedChroma10(cell.weight * value);
            const unsigned result = SampleOf(got.planes, luma + (component - 1) * chroma + at, 2);
            if (result != expected && ++wrong <= 8)
                ADD_FAILURE() << (component == 1 ? "cb " : "cr ") << value << " in " << cell.name << " of sample "
                              << test.sample << " of chroma row " << test.r << " (" << path << " code): " << result
                              << ", the formula gives " << expected;
        }
    }
    EXPECT_EQ(0, wrong) << "chroma samples converted wrongly";
    EXPECT_EQ("", FirstDifference(got.planes, Yc48ToY4m420p10(yc48.data(), width, height), got.sizes, 2));
    EXPECT_TRUE(got.guardsKept) << "written outside the block";
}

TEST(StreamConversion, EveryChromaValueInEachOfTheSixCellsGoesThroughTheSse2CodeAsTheFormulaSays)
{
    ASSERT_TRUE(HaveSse2()) << "without SSE2 every sample takes the plain code";
    // Rows of 8 x 16 + 2 pixels: the SSE2 code takes samples 1 to 64 in
    // chunks of four (sample 64's column 2i + 1 is the row's last), the plain
    // code only sample 0. Alternate row pairs put the tests in all four
    // places of a chunk.
    CheckEveryChromaValueInEveryCell(130, 1, 64, "SSE2");
}

TEST(StreamConversion, EveryChromaValueInEachOfTheSixCellsGoesThroughThePlainCodeAsTheFormulaSays)
{
    // Rows of 4 pixels: two samples, both too few for an SSE2 chunk; sample
    // 1's columns 1, 2 and 3 all lie in the row.
    CheckEveryChromaValueInEveryCell(4, 1, 1, "plain");
}

TEST(StreamConversion, EightBitChromaIsTheRoundedMeanOfEveryPairOfBytesThroughBothPaths)
{
    ASSERT_TRUE(HaveSse2()) << "without SSE2 every pixel takes the plain code";
    // Rows of 30 pixels: the SSE2 code takes pixels 0 to 15 (chroma samples
    // 0 to 7), the plain code 16 to 29 (samples 8 to 14). Each path counts
    // its samples, and sample number t holds in U the pair (t & 255, t >> 8)
    // of rows 2r and 2r + 1 and in V the same pair the other way round; the
    // luma bytes are random. The last row is alone.
    const int32_t w = 30, rowPairs = 9363, h = 2 * rowPairs + 1;  // 7 x 9363 plain samples, more than 65536
    std::mt19937 random(20240527);
    std::vector<uint8_t> yuy2(2 * (size_t)w * h);
    for (size_t i = 0; i < yuy2.size(); i++)
        yuy2[i] = (uint8_t)random();
    struct Test {
        int32_t sample, r;
        uint8_t a, b;
    };
    std::vector<Test> placed;
    int counted[2] = {0, 0};
    for (int32_t r = 0; r < rowPairs; r++) {
        for (int32_t i = 0; i < w / 2; i++) {
            const int t = counted[i < 8 ? 1 : 0]++ & 0xFFFF;
            const Test test = {i, r, (uint8_t)(t & 255), (uint8_t)(t >> 8)};
            uint8_t *a = &yuy2[2 * (size_t)w * 2 * r + 4 * i], *b = a + 2 * w;
            a[1] = test.a;
            b[1] = test.b;
            a[3] = test.b;
            b[3] = test.a;
            placed.push_back(test);
        }
    }
    ASSERT_GE(counted[0], 65536);
    ASSERT_GE(counted[1], 65536);
    const std::string frame((const char *)yuy2.data(), yuy2.size());
    Converted got = ConvertPlaced(StreamYuv420, frame, w, h, BeforeGuardPage);
    ASSERT_EQ((size_t)got.sizes.pixelBytes, got.planes.size());
    const size_t luma = (size_t)w * h, chroma = (size_t)got.sizes.chromaWidth * got.sizes.chromaHeight;
    int wrong = 0;
    for (const Test &test : placed) {
        const unsigned expected = (test.a + test.b + 1) / 2;
        const size_t at = (size_t)test.r * got.sizes.chromaWidth + test.sample;
        for (int plane = 0; plane < 2; plane++) {
            const unsigned result = (uint8_t)got.planes[luma + plane * chroma + at];
            if (result != expected && ++wrong <= 8)
                ADD_FAILURE() << (plane == 0 ? "U" : "V") << " of " << (int)(plane == 0 ? test.a : test.b)
                              << " and " << (int)(plane == 0 ? test.b : test.a) << ", sample " << test.sample
                              << " of chroma row " << test.r << " (" << (test.sample < 8 ? "SSE2" : "plain")
                              << " code): " << result << " where the mean rounds to " << expected;
        }
    }
    EXPECT_EQ(0, wrong) << "chroma samples averaged wrongly";
    EXPECT_EQ("", FirstDifference(got.planes, Yuy2ToY4m420(yuy2.data(), w, h), got.sizes, 1));
    EXPECT_TRUE(got.guardsKept) << "written outside the block";
}

// ---- Whole frames of random content ----

// Widths from 1 on, and around the chunks of the SSE2 code: 16 pixels for
// YUY2, 8 pixels of luma and 4 chroma samples (pixels 2i - 1 to 2i + 7)
// for YC48. Heights odd and even.
std::vector<int32_t> Widths(bool even)
{
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 48; w++)
        widths.push_back(w);
    for (int32_t w : {62, 63, 64, 65, 66, 126, 127, 128, 129, 130, 131})
        widths.push_back(w);
    std::vector<int32_t> chosen;
    for (int32_t w : widths)
        if (!even || w % 2 == 0)
            chosen.push_back(w);
    return chosen;
}

const int32_t Heights[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17};

TEST(StreamConversion, RandomYuy2FramesOfManySizesGiveTheToolsReferenceFromAnyAddress)
{
    std::mt19937 random(8);
    for (int32_t w : Widths(true)) {
        for (int32_t h : Heights) {
            std::vector<uint8_t> yuy2(2 * (size_t)w * h);
            for (uint8_t &byte : yuy2)
                byte = (uint8_t)random();
            const std::string frame((const char *)yuy2.data(), yuy2.size());
            const std::string expected = Yuy2ToY4m420(yuy2.data(), w, h);
            for (Placement placement : {AfterGuardPage, BeforeGuardPage}) {
                Converted got = ConvertPlaced(StreamYuv420, frame, w, h, placement);
                EXPECT_EQ("", FirstDifference(got.planes, expected, got.sizes, 1))
                    << w << "x" << h << ", the frame " << PlacementName(placement);
                EXPECT_TRUE(got.guardsKept) << w << "x" << h << ": written outside the block";
            }
        }
    }
}

// Mostly around the nominal ranges and their clamps, now and then any int16.
int16_t RandomSample(std::mt19937 &random, int component)
{
    if (random() % 8 == 0)
        return (int16_t)(uint16_t)random();
    return component == 0 ? (int16_t)(random() % 4900 - 400) : (int16_t)(random() % 4801 - 2400);
}

TEST(StreamConversion, RandomYc48FramesOfManySizesGiveTheToolsReferenceInTenAndSixteenBitsFromAnyAddress)
{
    std::mt19937 random(10);
    for (int32_t w : Widths(false)) {
        for (int32_t h : Heights) {
            std::vector<int16_t> yc48(3 * (size_t)w * h);
            for (size_t i = 0; i < yc48.size(); i++)
                yc48[i] = RandomSample(random, (int)(i % 3));
            const std::string expected10 = Yc48ToY4m420p10(yc48.data(), w, h);
            std::string expected16(6 * (size_t)w * h, '\0');
            Yc48ToYuv444p16(yc48.data(), w, h, (uint8_t *)&expected16[0]);
            for (Placement placement : {AfterGuardPage, BeforeGuardPage}) {
                Converted got = ConvertPlaced(StreamYuv420p10, Bytes(yc48), w, h, placement);
                EXPECT_EQ("", FirstDifference(got.planes, expected10, got.sizes, 2))
                    << "10 bits, " << w << "x" << h << ", the frame " << PlacementName(placement);
                EXPECT_TRUE(got.guardsKept) << "10 bits, " << w << "x" << h << ": written outside the block";
                got = ConvertPlaced(StreamYuv444p16, Bytes(yc48), w, h, placement);
                EXPECT_EQ("", FirstDifference(got.planes, expected16, got.sizes, 2))
                    << "16 bits, " << w << "x" << h << ", the frame " << PlacementName(placement);
                EXPECT_TRUE(got.guardsKept) << "16 bits, " << w << "x" << h << ": written outside the block";
            }
        }
    }
}

// ---- Sizes and the header ----

TEST(StreamFrameSizes, PlanesOfOddAndEvenSizesAndSizesPastThirtyTwoBitsRefused)
{
    // The fields: width, height, rowBytes, planeBytes, chromaWidth,
    // chromaHeight, chromaPlaneBytes, pixelBytes; each block with the
    // frame's "FRAME\n" must fit 2^31 - 1 bytes.
    struct Case {
        const char *what;
        const ClipFormat *format;
        int32_t width, height;
        bool fits;
        FrameSizes expected;
    } cases[] = {
        {"8-bit 4x2", &StreamYuv420, 4, 2, true, {4, 2, 4, 8, 2, 1, 2, 12}},
        {"8-bit 4x3: chroma rows rounded up", &StreamYuv420, 4, 3, true, {4, 3, 4, 12, 2, 2, 4, 20}},
        {"8-bit 2x1", &StreamYuv420, 2, 1, true, {2, 1, 2, 2, 1, 1, 1, 4}},
        {"8-bit 1920x1080", &StreamYuv420, 1920, 1080, true, {1920, 1080, 1920, 2073600, 960, 540, 518400, 3110400}},
        {"8-bit of an odd width", &StreamYuv420, 5, 2, false, {}},
        {"8-bit 1x1", &StreamYuv420, 1, 1, false, {}},
        {"8-bit of width 0", &StreamYuv420, 0, 2, false, {}},
        {"8-bit of height 0", &StreamYuv420, 4, 0, false, {}},
        {"8-bit of a negative width", &StreamYuv420, -4, 2, false, {}},
        {"8-bit of negative sizes", &StreamYuv420, -4, -2, false, {}},
        {"8-bit, the tallest frame that fits", &StreamYuv420, 2, 715827880, true,
         {2, 715827880, 2, 1431655760, 1, 357913940, 357913940, 2147483640}},
        {"8-bit, one row more: 2^31 + 2 bytes", &StreamYuv420, 2, 715827881, false, {}},
        {"8-bit whose plane fits and whose block does not", &StreamYuv420, INT32_MAX - 1, 1, false, {}},
        {"10-bit 5x3", &StreamYuv420p10, 5, 3, true, {5, 3, 10, 30, 3, 2, 12, 54}},
        {"10-bit 6x4", &StreamYuv420p10, 6, 4, true, {6, 4, 12, 48, 3, 2, 12, 72}},
        {"10-bit 1x1", &StreamYuv420p10, 1, 1, true, {1, 1, 2, 2, 1, 1, 2, 6}},
        {"10-bit 1920x1080", &StreamYuv420p10, 1920, 1080, true,
         {1920, 1080, 3840, 4147200, 960, 540, 1036800, 6220800}},
        {"10-bit of width 0", &StreamYuv420p10, 0, 3, false, {}},
        {"10-bit of a negative height", &StreamYuv420p10, 5, -3, false, {}},
        {"10-bit, the tallest frame that fits", &StreamYuv420p10, 1, 536870910, true,
         {1, 536870910, 2, 1073741820, 1, 268435455, 536870910, 2147483640}},
        {"10-bit, one row more: 2^31 + 4 bytes", &StreamYuv420p10, 1, 536870911, false, {}},
        {"10-bit whose row alone is past 32 bits", &StreamYuv420p10, 1 << 30, 1, false, {}},
        {"10-bit of the largest sizes", &StreamYuv420p10, INT32_MAX, INT32_MAX, false, {}},
        {"16-bit 5x3: chroma full size", &StreamYuv444p16, 5, 3, true, {5, 3, 10, 30, 5, 3, 30, 90}},
        {"16-bit, the tallest frame that fits", &StreamYuv444p16, 1, 357913940, true,
         {1, 357913940, 2, 715827880, 1, 357913940, 715827880, 2147483640}},
        {"16-bit, one row more: 2^31 + 4 bytes", &StreamYuv444p16, 1, 357913941, false, {}},
        {"16-bit of width 0", &StreamYuv444p16, 0, 3, false, {}},
        {"16-bit of the largest sizes", &StreamYuv444p16, INT32_MAX, INT32_MAX, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FrameSizes sizes = {-1, -1, -1, -1, -1, -1, -1, -1};
        const bool fits = ComputeFrameSizes(*c.format, c.width, c.height, StreamFrameLineLength, &sizes);
        EXPECT_EQ(c.fits, fits);
        if (!c.fits || !fits)
            continue;
        const FrameSizes &e = c.expected;
        EXPECT_EQ((std::vector<int32_t>{e.width, e.height, e.rowBytes, e.planeBytes, e.chromaWidth, e.chromaHeight,
                                        e.chromaPlaneBytes, e.pixelBytes}),
                  (std::vector<int32_t>{sizes.width, sizes.height, sizes.rowBytes, sizes.planeBytes,
                                        sizes.chromaWidth, sizes.chromaHeight, sizes.chromaPlaneBytes,
                                        sizes.pixelBytes}));
    }
}

TEST(StreamHeader, RatesReducedByTheirGreatestCommonDivisorTheTagsAndRatesNotPositiveRefused)
{
    struct Case {
        const char *what;
        const ClipFormat *format;
        int32_t width, height, rate, scale;
        const char *line;          // null where refused
    } cases[] = {
        {"NTSC stays", &StreamYuv420, 1920, 1080, 30000, 1001, "YUV4MPEG2 W1920 H1080 F30000:1001 Ip A1:1 C420mpeg2\n"},
        {"10-bit, 60:2 reduced", &StreamYuv420p10, 640, 480, 60, 2, "YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420p10\n"},
        {"16-bit, 24000:1000 reduced", &StreamYuv444p16, 5, 3, 24000, 1000, "YUV4MPEG2 W5 H3 F24:1 Ip A1:1 C444p16\n"},
        {"reduced, not to a whole rate", &StreamYuv420, 2, 1, 48000, 2002, "YUV4MPEG2 W2 H1 F24000:1001 Ip A1:1 C420mpeg2\n"},
        {"rate and scale alike", &StreamYuv420, 2, 2, 7, 7, "YUV4MPEG2 W2 H2 F1:1 Ip A1:1 C420mpeg2\n"},
        {"a scale above the rate", &StreamYuv420p10, 1, 1, 10, 25, "YUV4MPEG2 W1 H1 F2:5 Ip A1:1 C420p10\n"},
        {"co-prime stays", &StreamYuv420p10, 7, 5, 2997, 100, "YUV4MPEG2 W7 H5 F2997:100 Ip A1:1 C420p10\n"},
        {"the longest numbers fit", &StreamYuv420p10, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX - 1,
         "YUV4MPEG2 W2147483647 H2147483647 F2147483647:2147483646 Ip A1:1 C420p10\n"},
        {"rate 0", &StreamYuv420, 2, 2, 0, 1, NULL},
        {"scale 0", &StreamYuv420, 2, 2, 30, 0, NULL},
        {"a negative rate", &StreamYuv420p10, 2, 2, -30000, 1001, NULL},
        {"a negative scale", &StreamYuv420p10, 2, 2, 30, -1, NULL},
        {"both negative", &StreamYuv444p16, 2, 2, -30000, -1001, NULL},
        {"the smallest rate", &StreamYuv444p16, 2, 2, INT32_MIN, 1, NULL},
        {"a listener's clip has no tag", &ClipYuy2, 2, 2, 30, 1, NULL},
        {"nor has the 16-bit listener's", &ClipYuv444p16, 2, 2, 30, 1, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char out[StreamHeaderCapacity];
        memset(out, 'x', sizeof out);
        const int length = ComposeStreamHeader(*c.format, c.width, c.height, c.rate, c.scale, out);
        if (c.line) {
            EXPECT_EQ((int)strlen(c.line), length);
            EXPECT_STREQ(c.line, out);
            EXPECT_EQ(Y4mHeader(c.width, c.height, c.rate, c.scale,
                                c.format == &StreamYuv420 ? 8 : c.format == &StreamYuv420p10 ? 10 : 16),
                      out)
                << "the tools' reference";
        } else {
            EXPECT_EQ(-1, length);
            EXPECT_EQ('\0', out[0]) << "a refused header leaves an empty line";
        }
    }
}

} // namespace
