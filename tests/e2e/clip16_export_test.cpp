// The 16-bit clip through the built framulcator.auo: a profile that names
// %AVS16% gets a second script and listener whose clients are served the
// host's YC48 picture as YUV444P16, byte-exact in both dialects beside the
// 8-bit clip; a profile that does not gets exactly what it always did; the
// second script goes on every way an export ends.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/export_log.h"
#include "support/support.h"

namespace {

const int Width = 64, Height = 36, Frames = 30;

// Frame n as the 16-bit clip must carry it, from the host's beyond pattern.
std::string Block16(int n)
{
    return PatternYuv444p16(Width, Height, n, true);
}

std::string Block8(int n)
{
    return PatternYuy2(Width, Height, n);
}

class Clip16ExportTest : public ::testing::Test {
protected:
    Installation dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation("clip16", &dir)); }
    void TearDown() override { RemoveTree(dir.root); }

    std::string Out(const std::string &name) const { return dir.out + "\\" + name; }
    std::string Calls() const { return dir.root + "\\calls.txt"; }

    ProcessRun Export(const std::string &profile, const std::string &arguments = "")
    {
        EXPECT_TRUE(WriteProfileFile(dir, profile));
        DeleteFileA((dir.host + "\\framulcator.log").c_str());
        return RunHost(dir, "--width 64 --height 36 --frames 30 --yc48-beyond --log-calls \"" + Calls() +
                                "\" --output \"" + Out("clip.mp4") + "\" " + arguments);
    }

    std::string Read(const std::string &path) const { return ReadOrMissing(path); }
    std::vector<LogEntry> LastBlock() const { return LastLogBlock(dir.host + "\\framulcator.log"); }
    // The frames the host was asked for, "N" for YUY2 and "N YC48".
    std::vector<std::string> FramesAsked() const { return FramesAskedOf(Calls()); }
};

std::string Concat(const std::vector<int> &frames, std::string (*block)(int))
{
    std::string all;
    for (int n : frames)
        all += block(n);
    return all;
}

std::vector<int> AllFrames()
{
    std::vector<int> frames;
    for (int n = 0; n < Frames; n++)
        frames.push_back(n);
    return frames;
}

TEST_F(Clip16ExportTest, AWholeExportIsByteExactInEachDialect)
{
    for (const char *protocol : {"3.2", "4.1"}) {
        SCOPED_TRACE(protocol);
        ProcessRun run = Export(std::string("!Deep\ntcpsource_client.exe %AVS16% --protocol ") + protocol +
                                " --verify --yc48-beyond --open-probes --strict-script --raw \"%OUT%.raw\" "
                                ">\"%OUT%.log\" 2>&1\nexit\n");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        std::string report = Read(Out("clip.log"));
        EXPECT_EQ("1", ReportValue(report, "ok")) << report;
        EXPECT_EQ("yuv444p16", ReportValue(report, "clip")) << report;
        EXPECT_EQ("30", ReportValue(report, "verified")) << report;
        EXPECT_TRUE(Concat(AllFrames(), Block16) == Read(Out("clip.raw"))) << "the 16-bit frames differ";

        // Every frame the real filter asks for, each in YC48, none in YUY2.
        std::vector<std::string> expected;
        for (int n : RealFilterFrames(Frames))
            expected.push_back(std::to_string(n) + " YC48");
        EXPECT_EQ(expected, FramesAsked());
        EXPECT_EQ("37", ReportValue(run.output, "getFrame.yc48Calls"));
        EXPECT_EQ("0", ReportValue(run.output, "getFrame.badFourcc"));
        EXPECT_TRUE(ListFolder(dir.temp).empty());
    }
}

TEST_F(Clip16ExportTest, OneExportServesBothClipsToTwoToolsInTurn)
{
    // A tool on the 8-bit clip, then one on the 16-bit clip; each keeps a copy
    // of its script.
    ProcessRun run = Export("!Both\n"
                            "copy %AVS% \"%OUT%.8.avs\" >nul\n"
                            "copy %AVS16% \"%OUT%.16.avs\" >nul\n"
                            "tcpsource_client.exe %AVS% --protocol 4.1 --verify --strict-script --raw \"%OUT%.8.raw\" "
                            ">\"%OUT%.8.log\" 2>&1\n"
                            "tcpsource_client.exe %AVS16% --protocol 3.2 --verify --yc48-beyond --strict-script "
                            "--raw \"%OUT%.16.raw\" >\"%OUT%.16.log\" 2>&1\n"
                            "exit\n");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    for (const char *depth : {"8", "16"}) {
        std::string report = Read(Out(std::string("clip.") + depth + ".log"));
        EXPECT_EQ("1", ReportValue(report, "ok")) << depth << ": " << report;
    }
    EXPECT_TRUE(Concat(AllFrames(), Block8) == Read(Out("clip.8.raw"))) << "the 8-bit frames differ";
    EXPECT_TRUE(Concat(AllFrames(), Block16) == Read(Out("clip.16.raw"))) << "the 16-bit frames differ";
    std::vector<std::string> expected;
    std::vector<int> filter = {0};
    for (int n = 1; n <= Frames; n++)
        filter.push_back(n);
    for (int n : filter)
        expected.push_back(std::to_string(n));
    for (int n : filter)
        expected.push_back(std::to_string(n) + " YC48");
    EXPECT_EQ(expected, FramesAsked()) << "each clip's frames, in turn";

    // Two scripts, two ports, named in the log; each connection's line says
    // which clip it had.
    std::vector<LogEntry> block = LastBlock();
    const LogEntry *started = FindEntry(block, "batch started (process ");
    ASSERT_NE(nullptr, started) << DescribeBlock(block);
    size_t on = started->text.find("frames served on 127.0.0.1:");
    ASSERT_NE(std::string::npos, on) << started->text;
    int port8 = atoi(started->text.c_str() + on + 27);
    size_t second = started->text.find(" and 127.0.0.1:");
    ASSERT_NE(std::string::npos, second) << started->text;
    int port16 = atoi(started->text.c_str() + second + 15);
    EXPECT_NE(port8, port16);
    EXPECT_EQ("frames served on 127.0.0.1:" + std::to_string(port8) + " (the 8-bit clip of %AVS%) and 127.0.0.1:" +
                  std::to_string(port16) + " (the 16-bit clip of %AVS16%)",
              started->text.substr(on));
    EXPECT_EQ("TCPSource(\"127.0.0.1\"," + std::to_string(port8) + ")\r\nConvertToYV12()\r\nreturn last\r\n",
              Read(Out("clip.8.avs")));
    EXPECT_EQ("TCPSource(\"127.0.0.1\"," + std::to_string(port16) + ")\r\nConvertToYUV420()\r\nreturn last\r\n",
              Read(Out("clip.16.avs")));
    const LogEntry *first = FindEntry(block, "connection 1 (");
    const LogEntry *next = FindEntry(block, "connection 2 (");
    ASSERT_TRUE(first && next) << DescribeBlock(block);
    EXPECT_EQ(0u, first->text.find("connection 1 (TCPSource 4.1, the 8-bit clip of %AVS%): frames 0-29, 30 served"))
        << first->text;
    EXPECT_EQ(0u, next->text.find("connection 2 (TCPSource 3.x, the 16-bit clip of %AVS16%): frames 0-29, 30 served"))
        << next->text;
    EXPECT_EQ("done: every frame was served", block.back().text);
    EXPECT_TRUE(ListFolder(dir.temp).empty());
}

TEST_F(Clip16ExportTest, AProfileWithoutTheVariableGetsTodaysBatchScriptAndListener)
{
    // %AVS16% in a comment, in !common and in another profile asks for nothing.
    ProcessRun run = Export("!common\nx %AVS16%\n"
                            "!Plain\n"
                            "#tcpsource_client.exe %AVS16%\n"
                            "dir /b \"%TEMP%\" >\"%OUT%.temp.txt\"\n"
                            "copy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\n"
                            "tcpsource_client.exe %AVS% --verify --strict-script >\"%OUT%.log\" 2>&1\n"
                            "exit\n"
                            "!Deep\ntcpsource_client.exe %AVS16%\n");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(Read(Out("clip.log")), "ok")) << Read(Out("clip.log"));
    EXPECT_EQ("0", ReportValue(run.output, "getFrame.yc48Calls")) << "the host was asked for YC48";
    EXPECT_EQ("0", ReportValue(run.output, "getFrame.badFourcc"));
    std::string pid = ReportValue(run.output, "host.pid");
    EXPECT_EQ("tmp" + pid + "__tavrine.avs\r\ntmp" + pid + "__tavrine.bat\r\n", Read(Out("clip.temp.txt")))
        << "a 16-bit script beside today's";
    // The prologue, then the profile's lines: no AVS16 line.
    const std::string start = BatchPrologue + "dir /b \"%TEMP%\" >\"%OUT%.temp.txt\"\r\n";
    EXPECT_EQ(start, Read(Out("clip.bat")).substr(0, start.size()));
    std::vector<LogEntry> block = LastBlock();
    const LogEntry *started = FindEntry(block, "batch started (process ");
    ASSERT_NE(nullptr, started) << DescribeBlock(block);
    EXPECT_EQ(std::string::npos, started->text.find(" and 127.0.0.1:")) << started->text;
    const LogEntry *connection = FindEntry(block, "connection 1 (");
    ASSERT_NE(nullptr, connection);
    EXPECT_EQ(0u, connection->text.find("connection 1 (TCPSource 3.x): ")) << connection->text;
}

TEST_F(Clip16ExportTest, TheSecondScriptGoesHoweverTheExportEnds)
{
    std::string pids = dir.root + "\\sleeper.pid";
    struct Case {
        const char *what;
        std::string profile;
        std::string arguments;
        std::string closing;       // the log's last line
        bool sleeper;              // a batch left running, this test's to end
    } cases[] = {
        {"the batch ends", "!Deep\ntcpsource_client.exe %AVS16% --yc48-beyond --verify\nexit\n", "",
         "done: every frame was served", false},
        {"an abort while a tool is connected",
         "!Deep\ntcpsource_client.exe %AVS16% --frame-delay-ms 20\nexit\n", "--frames 1000 --abort after-frames:3",
         "done: aborted by the user; 3 of 1000 frames were served", false},
        {"an abort while no tool is connected",
         "!Deep\nrem %AVS16%\ntcpsource_client.exe --sleep-forever --pid-file \"" + pids + "\"\nexit\n",
         "--abort after-calls:5", "done: aborted by the user; no frame was served", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(pids.c_str());
        ProcessRun run = Export(c.profile, c.arguments);
        // The sleeper is this test's to end, before anything can return early.
        if (c.sleeper) {
            HANDLE process = OpenToWatch(WaitForPid(pids, "pid"));
            EXPECT_NE(nullptr, process) << "no sleeper to end";
            if (process) {
                TerminateProcess(process, 1);
                ExitCodeOnceEnded(process);
            }
        }
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        // Both scripts are gone when the export returns. (Under Wine the
        // batch's name stays listed while its cmd.exe runs on, which after
        // the idle abort it may still do.)
        std::string pid = ReportValue(run.output, "host.pid");
        for (const std::string &name : ListFolder(dir.temp))
            EXPECT_EQ(c.sleeper ? "tmp" + pid + "__tavrine.bat" : "", name) << "left in TEMP";
        std::vector<LogEntry> block = LastBlock();
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(c.closing, block.back().text) << DescribeBlock(block);
    }
}

} // namespace
