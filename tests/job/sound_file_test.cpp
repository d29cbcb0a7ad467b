// The WAV file for a profile that names %WAV%: headers checked field by
// field (RIFF, WAVE_FORMAT_EXTENSIBLE, RF64 past 4 GiB without writing the
// data), the reading loop against a host that hands out less than asked or
// ends early, silence for an export without sound, an abort between blocks,
// and a file that cannot be written whole.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "job/job.h"
#include "support/support.h"
#include "support/wav.h"
#include "unix_child.h"

namespace {

const std::string PcmSubFormat("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);

std::string Header(const SoundFormat &format, uint64_t frames, bool roomForRf64)
{
    uint8_t bytes[SoundHeaderCapacity + 16];
    memset(bytes, 0xEE, sizeof bytes);
    int length = ComposeSoundHeader(format, frames, roomForRf64, bytes);
    EXPECT_LE(length, (int)SoundHeaderCapacity);
    // Nothing past the answered length is touched.
    for (size_t i = length; i < sizeof bytes; i++)
        EXPECT_EQ(0xEE, bytes[i]) << "byte " << i;
    return std::string((const char *)bytes, length);
}

TEST(SoundHeader, PlainPcmForOneAndTwoChannels)
{
    struct Case {
        SoundFormat format;
        uint64_t frames;
    } cases[] = {{{48000, 2}, 48048}, {{44100, 1}, 100}, {{8000, 2}, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.format.rate) + " Hz, " + std::to_string(c.format.channels) + " ch");
        std::string bytes = Header(c.format, c.frames, false);
        ASSERT_EQ(44u, bytes.size());
        WavHeader h;
        ASSERT_EQ("", ReadWavHeader(bytes, &h));
        uint32_t data = (uint32_t)(c.frames * c.format.channels * 2);
        EXPECT_EQ("RIFF", h.riffId);
        EXPECT_EQ(36 + data, h.riffSize);
        EXPECT_EQ((std::vector<std::string>{"fmt ", "data"}), h.chunks);
        EXPECT_EQ(16u, h.formatBytes);
        EXPECT_EQ(1, h.formatTag);
        EXPECT_EQ(c.format.channels, h.channels);
        EXPECT_EQ((uint32_t)c.format.rate, h.rate);
        EXPECT_EQ((uint32_t)c.format.rate * c.format.channels * 2, h.byteRate);
        EXPECT_EQ(c.format.channels * 2, h.blockAlign);
        EXPECT_EQ(16, h.bitsPerSample);
        EXPECT_EQ(data, h.dataSize);
        EXPECT_EQ(44u, h.dataOffset);
    }
}

TEST(SoundHeader, ExtensibleWithTheUsualMaskForMoreThanTwoChannels)
{
    struct Case {
        int32_t channels;
        uint32_t mask;
    } cases[] = {{3, 0x7}, {4, 0x33}, {5, 0x37}, {6, 0x3F}, {7, 0x13F}, {8, 0x63F}, {12, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        std::string bytes = Header({48000, c.channels}, 1000, false);
        ASSERT_EQ(68u, bytes.size());
        WavHeader h;
        ASSERT_EQ("", ReadWavHeader(bytes, &h));
        uint32_t data = 1000u * c.channels * 2;
        EXPECT_EQ("RIFF", h.riffId);
        EXPECT_EQ(60 + data, h.riffSize);
        EXPECT_EQ(40u, h.formatBytes);
        EXPECT_EQ(0xFFFE, h.formatTag);
        EXPECT_EQ(c.channels, h.channels);
        EXPECT_EQ(48000u * c.channels * 2, h.byteRate);
        EXPECT_EQ(c.channels * 2, h.blockAlign);
        EXPECT_EQ(16, h.bitsPerSample);
        EXPECT_EQ(22, h.extensionBytes);
        EXPECT_EQ(16, h.validBits);
        EXPECT_EQ(c.mask, h.channelMask);
        EXPECT_EQ(PcmSubFormat, h.subFormat);
        EXPECT_EQ(data, h.dataSize);
    }
}

TEST(SoundHeader, Rf64WhenTheSizesPassFourGibibytes)
{
    // 5.1 at 48 kHz for the longest export a host can describe: 25.8 GB.
    const uint64_t frames = 0x7FFFFFFF;
    std::string bytes = Header({48000, 6}, frames, false);
    ASSERT_EQ(104u, bytes.size());
    WavHeader h;
    ASSERT_EQ("", ReadWavHeader(bytes, &h));
    EXPECT_EQ("RF64", h.riffId);
    EXPECT_EQ(0xFFFFFFFFu, h.riffSize);
    EXPECT_EQ((std::vector<std::string>{"ds64", "fmt ", "data"}), h.chunks);
    EXPECT_EQ(frames * 12, h.ds64DataSize);
    EXPECT_EQ(4 + 36 + 48 + 8 + frames * 12, h.ds64RiffSize);
    EXPECT_EQ(frames, h.ds64SampleCount);
    EXPECT_EQ(0u, h.ds64TableLength);
    EXPECT_EQ(0xFFFE, h.formatTag);
    EXPECT_EQ(0x3Fu, h.channelMask);
    EXPECT_EQ(0xFFFFFFFFu, h.dataSize);
    EXPECT_EQ(104u, h.dataOffset);

    // Stereo: the last count whose sizes fit RIFF, and the first that does not.
    const uint64_t lastRiff = (0xFFFFFFFFull - 36) / 4;
    ASSERT_EQ("", ReadWavHeader(Header({48000, 2}, lastRiff, false), &h));
    EXPECT_EQ("RIFF", h.riffId);
    EXPECT_EQ(0xFFFFFFFFull - 3, h.riffSize);
    ASSERT_EQ("", ReadWavHeader(Header({48000, 2}, lastRiff + 1, false), &h));
    EXPECT_EQ("RF64", h.riffId);
    EXPECT_EQ((lastRiff + 1) * 4, h.ds64DataSize);
}

TEST(SoundHeader, RoomForRf64KeptAsJunkWhenTheSizesFitAfterAll)
{
    // A sound that was to pass 4 GiB and ended early keeps the RF64 layout's
    // length, its ds64 chunk turned into JUNK.
    std::string bytes = Header({48000, 2}, 1000, true);
    ASSERT_EQ(80u, bytes.size());
    WavHeader h;
    ASSERT_EQ("", ReadWavHeader(bytes, &h));
    EXPECT_EQ("RIFF", h.riffId);
    EXPECT_EQ(4 + 36 + 24 + 8 + 4000u, h.riffSize);
    EXPECT_EQ((std::vector<std::string>{"JUNK", "fmt ", "data"}), h.chunks);
    EXPECT_EQ(std::string(28, '\0'), bytes.substr(20, 28));
    EXPECT_EQ(4000u, h.dataSize);
    EXPECT_EQ(80u, h.dataOffset);
    EXPECT_EQ(80u, Header({48000, 2}, 0x7FFFFFFF, true).size());
}

// ---- Writing the file from a host ----

// A host whose sound is byte i of sample frame n = (n * 7 + i * 13) & 0xFF.
struct FakeSound {
    int32_t channels;
    int32_t cap;                   // at most this many frames a call; 0: all asked
    int32_t end;                   // nothing from this frame on; -1: never
    bool nullAtEnd;                // at the end: a null answer (else *read 0)
    bool overAnswer;               // claims one frame more than asked
    int abortAfter;                // abortRequested answers true from this call on; 0: never
    int abortCalls;
    std::vector<std::pair<int32_t, int32_t>> asked;      // start, length
    std::vector<std::pair<int32_t, int32_t>> progress;   // done, total
    std::vector<uint8_t> buffer;
};

uint8_t SoundByte(int64_t frame, int byteInFrame)
{
    return (uint8_t)(frame * 7 + byteInFrame * 13);
}

bool FakeAbort(void *host)
{
    FakeSound *s = (FakeSound *)host;
    ++s->abortCalls;
    return s->abortAfter > 0 && s->abortCalls >= s->abortAfter;
}

void FakeProgress(void *host, int32_t done, int32_t total)
{
    ((FakeSound *)host)->progress.push_back(std::make_pair(done, total));
}

const void *FakeGetSound(void *host, int32_t start, int32_t length, int32_t *read)
{
    FakeSound *s = (FakeSound *)host;
    s->asked.push_back(std::make_pair(start, length));
    int32_t count = length;
    if (s->cap > 0 && count > s->cap)
        count = s->cap;
    if (s->end >= 0 && start + count > s->end)
        count = s->end > start ? s->end - start : 0;
    if (count <= 0) {
        *read = 0;
        return s->nullAtEnd ? NULL : s->buffer.data();
    }
    int frameBytes = s->channels * 2;
    // One frame more is there to read if the writer believed the claim below.
    s->buffer.assign((size_t)(count + 1) * frameBytes, 0);
    for (int32_t f = 0; f <= count; f++)
        for (int b = 0; b < frameBytes; b++)
            s->buffer[(size_t)f * frameBytes + b] = SoundByte(start + f, b);
    *read = s->overAnswer ? count + 1 : count;
    return s->buffer.data();
}

ExportSource SoundSource(FakeSound *fake, int32_t rate, int32_t samples, int32_t flags = ExportHasVideo | ExportHasSound)
{
    ExportSource source;
    memset(&source, 0, sizeof source);
    source.flags = flags;
    source.width = 64;
    source.height = 36;
    source.rateNumerator = 30000;
    source.rateDenominator = 1001;
    source.frameCount = 30;
    source.soundRate = rate;
    source.soundChannels = fake->channels;
    source.soundSampleCount = samples;
    source.outputPath = "unused.mp4";
    source.host = fake;
    source.abortRequested = FakeAbort;
    source.showProgress = FakeProgress;
    source.getSound = FakeGetSound;
    return source;
}

std::string ExpectedSamples(int64_t frames, int channels)
{
    std::string bytes((size_t)frames * channels * 2, '\0');
    for (int64_t f = 0; f < frames; f++)
        for (int b = 0; b < channels * 2; b++)
            bytes[(size_t)f * channels * 2 + b] = (char)SoundByte(f, b);
    return bytes;
}

class SoundFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = MakeTempFolder("sound");
        ASSERT_FALSE(folder.empty());
        path = folder + "\\tmp2468__tavrine.wav";
    }
    void TearDown() override { RemoveTree(folder); }

    // The file's header and samples, checked against rate, channels and the
    // frames that should have come.
    void ExpectFile(int32_t rate, int channels, int64_t frames, const std::string &samples)
    {
        std::string bytes;
        ASSERT_TRUE(ReadBinaryFile(path, &bytes));
        WavHeader h;
        ASSERT_EQ("", ReadWavHeader(bytes, &h));
        EXPECT_EQ((uint32_t)rate, h.rate);
        EXPECT_EQ(channels, h.channels);
        EXPECT_EQ(frames * channels * 2, (int64_t)h.dataSize);
        EXPECT_EQ(h.dataOffset + h.dataSize, bytes.size());
        EXPECT_EQ(h.riffSize + 8, bytes.size());
        EXPECT_TRUE(bytes.compare(h.dataOffset, std::string::npos, samples) == 0) << "samples differ";
    }

    std::string folder, path;
};

TEST_F(SoundFileTest, ReadsTheHostsSoundInBlocksWhateverEachCallHandsOut)
{
    // Stereo blocks are 262,144 frames; 600,000 frames take three of them.
    const int32_t frames = 600000;
    struct Case {
        const char *what;
        int32_t cap, end;
        bool nullAtEnd, overAnswer;
        int64_t expectFrames;
        size_t expectCalls;
    } cases[] = {
        {"whole blocks", 0, -1, false, false, frames, 3},
        {"a host that hands out 1,000 frames a call", 1000, -1, false, false, frames, 600},
        {"a host that claims a frame more than asked", 0, -1, false, true, frames, 3},
        {"sound that ends early with nothing read", 0, 300001, false, false, 300001, 3},
        {"sound that ends early with a null answer", 1000, 2500, true, false, 2500, 4},
        {"sound that has nothing at all", 0, 0, true, false, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSound fake = {2, c.cap, c.end, c.nullAtEnd, c.overAnswer, 0, 0, {}, {}, {}};
        ExportSource source = SoundSource(&fake, 44100, frames);
        ASSERT_EQ(SoundWritten, WriteSoundFile(path.c_str(), source));
        ExpectFile(44100, 2, c.expectFrames, ExpectedSamples(c.expectFrames, 2));
        ASSERT_EQ(c.expectCalls, fake.asked.size());
        // Each call goes on where the last one ended and asks no more than remains.
        int32_t next = 0;
        for (const auto &ask : fake.asked) {
            EXPECT_EQ(next, ask.first);
            EXPECT_EQ(std::min(262144, frames - next), ask.second);
            int32_t came = ask.second;
            if (c.cap > 0)
                came = std::min(came, c.cap);
            if (c.end >= 0)
                came = std::min(came, std::max(c.end - next, 0));
            next += came;
        }
        // Progress after each block that came, as a share of the whole.
        ASSERT_FALSE(fake.progress.empty() && c.expectFrames > 0);
        if (!fake.progress.empty())
            EXPECT_EQ(std::make_pair((int32_t)c.expectFrames, frames), fake.progress.back());
        EXPECT_EQ(fake.asked.size(), (size_t)fake.abortCalls);
    }
}

TEST_F(SoundFileTest, SixChannelsGoOutExtensible)
{
    FakeSound fake = {6, 0, -1, false, false, 0, 0, {}, {}, {}};
    ExportSource source = SoundSource(&fake, 48000, 48048);
    ASSERT_EQ(SoundWritten, WriteSoundFile(path.c_str(), source));
    ExpectFile(48000, 6, 48048, ExpectedSamples(48048, 6));
}

TEST_F(SoundFileTest, ASoundLaidOutForRf64ThatEndsEarlyKeepsTheRoomAsJunk)
{
    // Announced: 5.1 at 48 kHz for 2^31-1 frames, past 4 GiB. Came: 1000.
    FakeSound fake = {6, 0, 1000, false, false, 0, 0, {}, {}, {}};
    ExportSource source = SoundSource(&fake, 48000, 0x7FFFFFFF);
    ASSERT_EQ(SoundWritten, WriteSoundFile(path.c_str(), source));
    std::string bytes;
    ASSERT_TRUE(ReadBinaryFile(path, &bytes));
    ASSERT_EQ(104u + 12000u, bytes.size());
    WavHeader h;
    ASSERT_EQ("", ReadWavHeader(bytes, &h));
    EXPECT_EQ("RIFF", h.riffId);
    EXPECT_EQ((std::vector<std::string>{"JUNK", "fmt ", "data"}), h.chunks);
    EXPECT_EQ(std::string(28, '\0'), bytes.substr(20, 28));
    EXPECT_EQ(0xFFFE, h.formatTag);
    EXPECT_EQ(0x3Fu, h.channelMask);
    EXPECT_EQ(104u, h.dataOffset);
    ExpectFile(48000, 6, 1000, ExpectedSamples(1000, 6));
}

TEST_F(SoundFileTest, AnExportWithoutSoundGetsSilenceOfTheVideosLength)
{
    struct Case {
        const char *what;
        int32_t flags, rate, channels, samples;
        int32_t frameCount, rateNumerator, rateDenominator;
        int64_t expectFrames;
    } cases[] = {
        // 30 frames at 30000/1001 are 1.001 s.
        {"sound flag clear", ExportHasVideo, 44100, 2, 44144, 30, 30000, 1001, 48048},
        {"no sample frames", ExportHasVideo | ExportHasSound, 44100, 2, 0, 30, 30000, 1001, 48048},
        {"a rate a WAV cannot hold", ExportHasVideo | ExportHasSound, 0, 2, 100, 25, 25, 1, 48000},
        {"a fraction of a sample frame rounds", ExportHasVideo, 0, 0, 0, 1, 30000, 1001, 1602},
        {"no frames", ExportHasVideo, 0, 0, 0, 0, 30000, 1001, 0},
        {"a zero denominator", ExportHasVideo, 0, 0, 0, 30, 30000, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSound fake = {c.channels, 0, -1, false, false, 0, 0, {}, {}, {}};
        ExportSource source = SoundSource(&fake, c.rate, c.samples, c.flags);
        source.frameCount = c.frameCount;
        source.rateNumerator = c.rateNumerator;
        source.rateDenominator = c.rateDenominator;
        ASSERT_EQ(SoundWritten, WriteSoundFile(path.c_str(), source));
        ExpectFile(48000, 2, c.expectFrames, std::string((size_t)c.expectFrames * 4, '\0'));
        EXPECT_TRUE(fake.asked.empty()) << "the host's sound was read";
    }
}

TEST_F(SoundFileTest, AnAbortBetweenBlocksLeavesNoFile)
{
    for (int abortAfter : {1, 2, 3}) {
        SCOPED_TRACE("abort at call " + std::to_string(abortAfter));
        FakeSound fake = {2, 0, -1, false, false, abortAfter, 0, {}, {}, {}};
        ExportSource source = SoundSource(&fake, 44100, 600000);
        EXPECT_EQ(SoundAborted, WriteSoundFile(path.c_str(), source));
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ((size_t)abortAfter - 1, fake.asked.size());
    }
}

TEST_F(SoundFileTest, AFolderInTheWayIsNotCreatable)
{
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), NULL));
    FakeSound fake = {2, 0, -1, false, false, 0, 0, {}, {}, {}};
    ExportSource source = SoundSource(&fake, 44100, 1000);
    EXPECT_EQ(SoundNotCreatable, WriteSoundFile(path.c_str(), source));
    EXPECT_TRUE(fake.asked.empty());
    RemoveDirectoryA(path.c_str());
}

// ---- A disk that fills up ----
//
// A shell runs this program again under a file-size limit; writes past it
// fail as on a full disk.

const char SoundSizeChildVariable[] = "FRAMULCATOR_SOUND_SIZE_CHILD";

TEST_F(SoundFileTest, AFileNotWrittenWholeIsDeletedAndRefused)
{
    if (!UnixChildAvailable())
        GTEST_SKIP() << "needs Wine and a Unix shell";
    // In 512-byte blocks: room for the header but not the first megabyte of
    // sound, and room for one megabyte but not the second.
    struct Case {
        int blocks, blocksRead;
    } cases[] = {{1, 1}, {3000, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE("ulimit -f " + std::to_string(c.blocks));
        ASSERT_TRUE(WriteBinaryFile(folder + "\\reads.txt", std::to_string(c.blocksRead)));
        std::string report = RunUnixChild(folder, "ulimit -f " + std::to_string(c.blocks),
                                          std::string(SoundSizeChildVariable) + "='" + folder + "'",
                                          "SoundSizeChild.*");
        EXPECT_EQ("0", ReportValue(report, "exit")) << report;
        EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
    }
}

TEST(SoundSizeChild, WriterUnderTheLimit)
{
    char value[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA(SoundSizeChildVariable, value, sizeof value);
    if (n == 0 || n >= sizeof value)
        GTEST_SKIP() << "runs only as the child of AFileNotWrittenWholeIsDeletedAndRefused";
    std::string folder = value;
    std::string reads;
    ASSERT_TRUE(ReadBinaryFile(folder + "\\reads.txt", &reads));
    std::string path = folder + "\\tmp2468__tavrine.wav";
    FakeSound fake = {2, 0, -1, false, false, 0, 0, {}, {}, {}};
    ExportSource source = SoundSource(&fake, 48000, 600000);
    EXPECT_EQ(SoundNotCreatable, WriteSoundFile(path.c_str(), source));
    EXPECT_FALSE(FileExists(path));
    // It stopped at the first block that could not be written.
    EXPECT_EQ((size_t)atoi(reads.c_str()), fake.asked.size());
}

}  // namespace
