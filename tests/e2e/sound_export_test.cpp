// Sound through the built framulcator.auo: the stand-in host exports its
// tones, a real batch copies the WAV its profile asked for with %WAV% (and
// the batch itself) out of TEMP before the job deletes them, and the test
// compares both byte for byte. A profile that does not name %WAV% gets
// exactly the batch it always got, and the host's sound is never read.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "../job/unix_child.h"
#include "support/export_log.h"
#include "support/support.h"
#include "support/wav.h"
#include "tools/tone.h"

namespace {

const std::string &PrologueOnDisk = BatchPrologue;

const std::string SoundLineOnDisk = "set \"WAV=%~dpn3.wav\"\r\n";

// Keeps what the job deletes: the batch, and the WAV where the profile names
// it. The first line leaves a mark, so a test sees whether the batch ran.
const std::string CopyBatchLines = "echo ran> \"%OUT%.ran\"\r\n"
                                   "copy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\r\n";
const std::string CopySoundLine = "copy \"%WAV%\" \"%OUT%.wav\" >nul\r\n";

std::string ToneBytes(int64_t frames, int channels, int32_t rate)
{
    std::vector<int16_t> samples((size_t)frames * channels);
    FillTone(samples.data(), 0, (int32_t)frames, channels, rate);
    return std::string((const char *)samples.data(), samples.size() * 2);
}

class SoundExportTest : public ::testing::Test {
protected:
    Installation dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation("sound", &dir)); }
    void TearDown() override { RemoveTree(dir.root); }

    std::string Out(const char *suffix) const { return dir.out + "\\clip" + suffix; }

    ProcessRun Export(const std::string &profile, const std::string &arguments)
    {
        EXPECT_TRUE(WriteProfileFile(dir, profile));
        return RunHost(dir, arguments + " --output \"" + Out(".mp4") + "\"");
    }

    // The WAV's header, field by field, and its samples.
    void ExpectWav(int32_t rate, int channels, int64_t frames, const std::string &samples)
    {
        std::string bytes = ReadOrMissing(Out(".wav"));
        WavHeader h;
        ASSERT_EQ("", ReadWavHeader(bytes, &h));
        bool extensible = channels > 2;
        uint32_t data = (uint32_t)(frames * channels * 2);
        EXPECT_EQ("RIFF", h.riffId);
        EXPECT_EQ((extensible ? 60u : 36u) + data, h.riffSize);
        EXPECT_EQ((std::vector<std::string>{"fmt ", "data"}), h.chunks);
        EXPECT_EQ(extensible ? 40u : 16u, h.formatBytes);
        EXPECT_EQ(extensible ? 0xFFFE : 1, h.formatTag);
        EXPECT_EQ(channels, h.channels);
        EXPECT_EQ((uint32_t)rate, h.rate);
        EXPECT_EQ((uint32_t)rate * channels * 2, h.byteRate);
        EXPECT_EQ(channels * 2, h.blockAlign);
        EXPECT_EQ(16, h.bitsPerSample);
        if (extensible) {
            EXPECT_EQ(22, h.extensionBytes);
            EXPECT_EQ(16, h.validBits);
            EXPECT_EQ(channels == 6 ? 0x3Fu : 0u, h.channelMask);
        }
        EXPECT_EQ(data, h.dataSize);
        ASSERT_EQ(h.dataOffset + data, bytes.size());
        EXPECT_TRUE(bytes.compare(h.dataOffset, std::string::npos, samples) == 0) << "samples differ";
    }
};

TEST_F(SoundExportTest, AProfileThatNamesWavGetsTheLineAndTheHostsSoundWhole)
{
    const std::string body = CopyBatchLines + CopySoundLine + "exit\r\n";
    struct Case {
        const char *what;
        std::string options;
        int32_t rate;
        int channels;
        int64_t frames;            // in the WAV
        const char *audioCalls;    // getAudio calls the host saw
    } cases[] = {
        // 30 frames at 30000/1001 last 1.001 s.
        {"stereo at 48 kHz", "--sound 48000,2", 48000, 2, 48048, "1"},
        {"mono at 44.1 kHz", "--sound 44100,1", 44100, 1, 44144, "1"},
        {"5.1 at 48 kHz", "--sound 48000,6", 48000, 6, 48048, "1"},
        {"a host that hands out 5,000 frames a call", "--sound 48000,2 --sound-cap 5000", 48000, 2, 48048, "10"},
        {"sound that ends early", "--sound 48000,2 --sound-end 20000", 48000, 2, 20000, "2"},
        {"an export without sound gets silence", "", 48000, 2, 48048, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessRun run = Export("!Sound\r\n" + body, "--frames 30 " + c.options);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        EXPECT_EQ(c.audioCalls, ReportValue(run.output, "getAudio.calls"));
        EXPECT_EQ(PrologueOnDisk + SoundLineOnDisk + body, ReadOrMissing(Out(".bat")));
        ExpectWav(c.rate, c.channels, c.frames,
                  c.options.empty() ? std::string((size_t)c.frames * 4, '\0')
                                    : ToneBytes(c.frames, c.channels, c.rate));
        EXPECT_TRUE(ListFolder(dir.temp).empty());
        for (const char *suffix : {".bat", ".wav", ".ran"})
            DeleteFileA(Out(suffix).c_str());
    }
}

TEST_F(SoundExportTest, WithoutWavInTheChosenLinesTheBatchIsTodaysAndTheSoundIsNotRead)
{
    // Whether a sound file lies beside the script while the batch runs.
    const std::string look = "if exist \"%TEMP%\\%TMPF%tavrine.wav\" echo found> \"%OUT%.found\"\r\n";
    struct Case {
        const char *what;
        std::string profile;
        std::string body;          // the lines that reach the batch
    } cases[] = {
        {"no %WAV% at all", "!Video\r\n" + CopyBatchLines + look + "exit\r\n", CopyBatchLines + look + "exit\r\n"},
        {"%WAV% only in a comment", "!Video\r\n#copy \"%WAV%\" x\r\n" + CopyBatchLines + look + "exit\r\n",
         CopyBatchLines + look + "exit\r\n"},
        {"%WAV% only in the next profile and the shared block",
         "!Video\r\n" + CopyBatchLines + look + "exit\r\n!common\r\n" + CopySoundLine + "!Sound\r\n" + CopySoundLine,
         CopyBatchLines + look + "exit\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessRun run = Export(c.profile, "--frames 30 --sound 48000,2");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        EXPECT_EQ("0", ReportValue(run.output, "getAudio.calls"));
        EXPECT_EQ(PrologueOnDisk + c.body, ReadOrMissing(Out(".bat")));
        EXPECT_FALSE(FileExists(Out(".found")));
        EXPECT_TRUE(ListFolder(dir.temp).empty());
        DeleteFileA(Out(".bat").c_str());
        DeleteFileA(Out(".ran").c_str());
    }
}

TEST_F(SoundExportTest, AnAbortWhileTheSoundIsWrittenStartsNothingAndLeavesNothing)
{
    ProcessRun run = Export("!Sound\r\n" + CopyBatchLines + CopySoundLine + "exit\r\n",
                            "--frames 30 --sound 48000,2 --sound-cap 1000 --abort after-sound:3");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    EXPECT_EQ("3", ReportValue(run.output, "getAudio.calls"));
    EXPECT_EQ("0", ReportValue(run.output, "getFrame.calls"));
    EXPECT_FALSE(FileExists(Out(".ran"))) << "the batch ran";
    EXPECT_TRUE(ListFolder(dir.temp).empty());
}

TEST_F(SoundExportTest, AnAbortWhileConnectedTakesTheSoundFileThatAToolHasOpen)
{
    // The client reads the frames slowly with the WAV open, as an encoder
    // reading its sound does; the abort comes in the middle of the frames.
    ProcessRun run = Export("!Sound\r\ntcpsource_client.exe %AVS% --frame-delay-ms 20 --hold-file \"%WAV%\"\r\nexit\r\n",
                            "--frames 1000 --sound 48000,2 --abort after-frames:3");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    EXPECT_TRUE(ListFolder(dir.temp).empty());
}

// ---- A TEMP drive that fills up while the sound is written ----
//
// A shell runs this program again under a file-size limit; the host it starts
// inherits the limit, so the small script and batch fit and the sound does
// not.

const char FullTempChildVariable[] = "FRAMULCATOR_FULL_TEMP_CHILD";

TEST_F(SoundExportTest, ASoundFileNotWrittenWholeEndsTheJobBeforeTheBatch)
{
    if (!UnixChildAvailable())
        GTEST_SKIP() << "needs Wine and a Unix shell";
    ASSERT_TRUE(WriteProfileFile(dir, "!Sound\r\n" + CopyBatchLines + CopySoundLine + "exit\r\n"));
    ASSERT_TRUE(WriteBinaryFile(dir.root + "\\layout.txt",
                                dir.host + "\n" + dir.temp + "\n" + dir.out + "\n" + dir.work + "\n"));
    // 512-byte blocks: about 1.5 MB, a bit over a block and a half of stereo sound.
    std::string report = RunUnixChild(dir.root, "ulimit -f 3000",
                                      std::string(FullTempChildVariable) + "='" + dir.root + "'",
                                      "FullTempChild.*");
    EXPECT_EQ("0", ReportValue(report, "exit")) << report;
    EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
    EXPECT_FALSE(FileExists(Out(".ran"))) << "the batch ran";
    EXPECT_TRUE(ListFolder(dir.temp).empty());
    // The log, small, fits under the limit and says what filled up.
    ExportLogFile log = ReadExportLogFile(dir.host + "\\framulcator.log");
    ASSERT_EQ(1u, log.blocks.size());
    const LogEntry *error = FindEntry(log.blocks[0], "the sound file could not be written: " + dir.temp + "\\tmp");
    ASSERT_TRUE(error) << DescribeBlock(log.blocks[0]);
    EXPECT_NE(std::string::npos, error->text.find("__tavrine.wav: the disk is full (code 112: ")) << error->text;
}

TEST(FullTempChild, HostUnderTheLimit)
{
    char value[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA(FullTempChildVariable, value, sizeof value);
    if (n == 0 || n >= sizeof value)
        GTEST_SKIP() << "runs only as the child of ASoundFileNotWrittenWholeEndsTheJobBeforeTheBatch";
    std::string root = value;
    std::string layout;
    ASSERT_TRUE(ReadBinaryFile(root + "\\layout.txt", &layout));
    std::vector<std::string> lines = Lines(layout);
    ASSERT_EQ(4u, lines.size());
    Installation dir = {root, lines[0], lines[1], lines[2], lines[3]};
    // Ten seconds of stereo: 1.9 MB.
    ProcessRun run = RunHost(dir, "--frames 300 --sound 48000,2 --output \"" + dir.out + "\\clip.mp4\"");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    EXPECT_EQ("2", ReportValue(run.output, "getAudio.calls")) << "it stopped at the block that did not fit";
    EXPECT_EQ("0", ReportValue(run.output, "getFrame.calls"));
}

}  // namespace
