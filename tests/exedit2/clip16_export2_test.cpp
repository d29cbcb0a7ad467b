// The 16-bit clip through the built framulcator.auo2: the stand-in ExEdit2
// host asked for YC48 (func_get_video with the FourCC "YC48"), the clip
// served as YUV444P16 byte-exact in both dialects beside the 8-bit one, and a
// profile without %AVS16% that asks the host for YUY2 alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host2_fixture.h"

namespace {

// Export repeats these sizes as text in the host's arguments, so a change here has to be made
// there too. One expected frame is 64 * 36 * 2 = 4608 bytes in YUY2 and 64 * 36 * 3 * 2 = 13824
// bytes in YUV444P16.
const int Width = 64, Height = 36, Frames = 30;

// Joins frames 0 to 29 with nothing between them, the layout that the client's --raw file must
// have for the comparison of whole files to hold.
std::string Blocks16()
{
    std::string all;
    for (int n = 0; n < Frames; n++)
        all += PatternYuv444p16(Width, Height, n, true);
    return all;
}

std::string Blocks8()
{
    std::string all;
    for (int n = 0; n < Frames; n++)
        all += PatternYuy2(Width, Height, n);
    return all;
}

class Clip16Export2Test : public ::testing::Test {
protected:
    Installation2 dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation2("clip16x", &dir)); }
    void TearDown() override { RemoveTreeW(dir.root); }

    std::string Out(const std::string &name) const { return Narrow(dir.out) + "\\" + name; }
    std::string Calls() const { return Narrow(dir.root) + "\\calls.txt"; }

    // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that yields a
    // value. The host therefore runs even after a failed write, with the test already marked as
    // failed. Each run logs to the same calls.txt.
    ProcessRun Export(const std::string &profile)
    {
        EXPECT_TRUE(WriteProfileFile2(dir, profile));
        return RunHost2(dir, L"--width 64 --height 36 --frames 30 --yc48-beyond --log-calls \"" + Wide(Calls()) +
                                 L"\" --output \"" + dir.out + L"\\clip.mp4\"");
    }

};

TEST_F(Clip16Export2Test, AWholeExportIsByteExactInEachDialect)
{
    for (const char *protocol : {"3.2", "4.1"}) {
        SCOPED_TRACE(protocol);
        // The results are read back as clip.raw and clip.log while the host is given clip.mp4, so
        // %OUT% has to stand for the output path without its extension.
        ProcessRun run = Export(std::string("!Deep\ntcpsource_client.exe %AVS16% --protocol ") + protocol +
                                " --verify --yc48-beyond --open-probes --strict-script --raw \"%OUT%.raw\" "
                                ">\"%OUT%.log\" 2>&1\nexit\n");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        std::string report = ReadOrMissing(Out("clip.log"));
        EXPECT_EQ("1", ReportValue(report, "ok")) << report;
        EXPECT_EQ("yuv444p16", ReportValue(report, "clip")) << report;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 30 * 13824
        // = 414720 binary bytes.
        EXPECT_TRUE(Blocks16() == ReadOrMissing(Out("clip.raw"))) << "the 16-bit frames differ";
        // The open probes ask for frames 0 and 1 four times, which is 8 requests, and frames 2 to
        // 30 add 29, which makes 37. Frame 30 is one past the last.
        EXPECT_EQ(std::vector<std::string>(37, Yc48Asked), VideoFormatsAsked(Calls()));
        EXPECT_EQ("37", ReportValue(run.output, "getVideo.yc48Calls"));
        EXPECT_EQ("0", ReportValue(run.output, "badFormats"));
        EXPECT_TRUE(ListFolderW(dir.temp).empty());
    }
}

TEST_F(Clip16Export2Test, BothClipsInOneExportAndNoYc48WithoutTheVariable)
{
    ProcessRun run = Export("!Both\n"
                            "tcpsource_client.exe %AVS% --protocol 4.1 --verify --strict-script --raw \"%OUT%.8.raw\" "
                            ">\"%OUT%.8.log\" 2>&1\n"
                            "tcpsource_client.exe %AVS16% --protocol 4.1 --verify --yc48-beyond --strict-script "
                            "--raw \"%OUT%.16.raw\" >\"%OUT%.16.log\" 2>&1\n"
                            "exit\n");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(ReadOrMissing(Out("clip.8.log")), "ok")) << ReadOrMissing(Out("clip.8.log"));
    EXPECT_EQ("1", ReportValue(ReadOrMissing(Out("clip.16.log")), "ok")) << ReadOrMissing(Out("clip.16.log"));
    EXPECT_TRUE(Blocks8() == ReadOrMissing(Out("clip.8.raw"))) << "the 8-bit frames differ";
    EXPECT_TRUE(Blocks16() == ReadOrMissing(Out("clip.16.raw"))) << "the 16-bit frames differ";
    // Without the open probes a client causes 31 requests, frames 0 to 30. The batch runs its
    // clients one after another, so the whole YUY2 run stands before the YC48 one.
    std::vector<std::string> formats(31, Yuy2Asked);
    formats.insert(formats.end(), 31, Yc48Asked);
    EXPECT_EQ(formats, VideoFormatsAsked(Calls())) << "each clip's frames in its own format, in turn";
    ExportLogFile log = ReadPluginLog(dir);
    ASSERT_FALSE(log.blocks.empty());
    const std::vector<LogEntry> &block = log.blocks.back();
    // The plug-in's log counts the 30 real frames, although the host was asked 31 times for this
    // connection.
    ASSERT_NE(nullptr, FindEntry(block, "connection 2 (TCPSource 4.1, the 16-bit clip of %AVS16%): frames 0-29, 30 "
                                        "served"))
        << DescribeBlock(block);
    EXPECT_TRUE(ListFolderW(dir.temp).empty());

    // The same installation with a profile that does not name %AVS16%: the
    // host is asked for YUY2 alone.
    run = Export("!Plain\ntcpsource_client.exe %AVS% --verify --strict-script >\"%OUT%.log\" 2>&1\nexit\n");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(ReadOrMissing(Out("clip.log")), "ok")) << ReadOrMissing(Out("clip.log"));
    // 31 and not 62 + 31 = 93: the check relies on the second run's log not holding the first
    // run's calls.
    EXPECT_EQ(std::vector<std::string>(31, Yuy2Asked), VideoFormatsAsked(Calls()));
    EXPECT_EQ("0", ReportValue(run.output, "getVideo.yc48Calls"));
}

} // namespace
