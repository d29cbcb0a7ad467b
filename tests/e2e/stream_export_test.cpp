// The YUV4MPEG2 streams through the built framulcator.auo: a profile that
// names %Y4M%, %Y4M10% or %Y4M16% gets a pipe whose every opening is written
// the whole stream, byte-exact against the formulas; tools that open it
// twice, while another is served, that close early or stop reading, and
// aborts with and without a tool; every pipe is gone once the export is.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "support/export_log.h"
#include "support/support.h"
#include "tools/pattern_y4m.h"

namespace {

struct Stream {
    const char *variable;
    int bits;
};
const Stream Streams[] = {{"%Y4M%", 8}, {"%Y4M10%", 10}, {"%Y4M16%", 16}};

// "the 10-bit 4:2:0 stream of %Y4M10%"
std::string Described(const Stream &s)
{
    return std::string(s.bits == 8 ? "the 8-bit 4:2:0" : s.bits == 10 ? "the 10-bit 4:2:0" : "the 16-bit 4:4:4") +
           " stream of " + s.variable;
}

class StreamExportTest : public ::testing::Test {
protected:
    Installation dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation("y4m", &dir)); }
    void TearDown() override { RemoveTree(dir.root); }

    std::string Out(const std::string &name) const { return dir.out + "\\" + name; }
    std::string Calls() const { return dir.root + "\\calls.txt"; }

    ProcessRun Export(const std::string &profile, const std::string &arguments)
    {
        EXPECT_TRUE(WriteProfileFile(dir, profile));
        DeleteFileA((dir.host + "\\framulcator.log").c_str());
        return RunHost(dir, "--log-calls \"" + Calls() + "\" --output \"" + Out("clip.mp4") + "\" " + arguments);
    }

    std::string Read(const std::string &path) const { return ReadOrMissing(path); }
    std::vector<LogEntry> LastBlock() const { return LastLogBlock(dir.host + "\\framulcator.log"); }
    // The frames the host was asked for, "N" for YUY2 and "N YC48".
    std::vector<std::string> FramesAsked() const { return FramesAskedOf(Calls()); }

    void ExpectPipesGone(const std::vector<LogEntry> &block, size_t count) const
    {
        std::vector<std::string> pipes = StreamPipesOf(block);
        EXPECT_EQ(count, pipes.size()) << DescribeBlock(block);
        for (const std::string &pipe : pipes) {
            HANDLE h = CreateFileA(pipe.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
            DWORD error = GetLastError();
            EXPECT_EQ(INVALID_HANDLE_VALUE, h) << pipe << " is still there";
            EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, error) << pipe;
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
    }
};

std::vector<std::string> Warnings(const std::vector<LogEntry> &block)
{
    std::vector<std::string> warnings;
    for (const LogEntry &e : block) {
        if (e.level != "info")
            warnings.push_back(e.text);
    }
    return warnings;
}

bool StartsWith(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

TEST_F(StreamExportTest, EveryStreamIsWrittenWholeAndByteExact)
{
    struct Case {
        int width, height;
        const char *rate;
        int rateNumerator, rateDenominator;   // as the header must carry them
    } sizes[] = {
        {64, 36, "30000/1001", 30000, 1001},
        // An odd height's last chroma row has no second row; a rate the
        // header gives reduced.
        {64, 35, "60000/2002", 30000, 1001},
        {8, 1, "50/2", 25, 1},
    };
    const int frames = 7;
    for (const Stream &s : Streams) {
        for (const Case &c : sizes) {
            SCOPED_TRACE(std::string(s.variable) + " at " + std::to_string(c.width) + "x" + std::to_string(c.height));
            ProcessRun run = Export(std::string("!Stream\ncopy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\n"
                                                "y4m_reader.exe ") +
                                        s.variable + " --out \"%OUT%.y4m\" --report-dacl >\"%OUT%.log\" 2>&1\nexit\n",
                                    "--width " + std::to_string(c.width) + " --height " + std::to_string(c.height) +
                                        " --frames " + std::to_string(frames) + " --rate " + c.rate +
                                        " --yc48-beyond");
            ASSERT_EQ(0u, run.exitCode) << run.output;
            EXPECT_EQ("1", ReportValue(run.output, "result"));
            std::string report = Read(Out("clip.log"));
            EXPECT_EQ("1", ReportValue(report, "opened")) << report;
            EXPECT_TRUE(PatternY4mStream(c.width, c.height, c.rateNumerator, c.rateDenominator, frames, s.bits,
                                         true) == Read(Out("clip.y4m")))
                << "the stream differs; the reader saw " << report;

            // Each frame once, in order, in the format the stream is made from.
            std::vector<std::string> expected;
            for (int n = 0; n < frames; n++)
                expected.push_back(std::to_string(n) + (s.bits == 8 ? "" : " YC48"));
            EXPECT_EQ(expected, FramesAsked());

            // The pipe is this user's and SYSTEM's alone.
            EXPECT_EQ("2", ReportValue(report, "dacl.entries")) << report;
            std::string user = ReportValue(report, "user.sid");
            EXPECT_EQ("allow " + user + " 0x10000000", ReportValue(report, "dacl.0")) << report;
            EXPECT_EQ("allow S-1-5-18 0x10000000", ReportValue(report, "dacl.1")) << report;

            // The line that gives the tools its name follows the prologue.
            std::vector<LogEntry> block = LastBlock();
            std::vector<std::string> pipes = StreamPipesOf(block);
            ASSERT_EQ(1u, pipes.size()) << DescribeBlock(block);
            // \\.\pipe\tmp<pid>_<16 hexadecimal digits>__tavrine<suffix>.y4m
            const std::string start = "\\\\.\\pipe\\tmp" + ReportValue(run.output, "host.pid") + "_";
            const std::string end = "__tavrine" + std::string(s.bits == 8 ? "" : std::to_string(s.bits)) + ".y4m";
            ASSERT_EQ(start.size() + 16 + end.size(), pipes[0].size()) << pipes[0];
            EXPECT_EQ(start, pipes[0].substr(0, start.size()));
            EXPECT_EQ(std::string::npos, pipes[0].substr(start.size(), 16).find_first_not_of("0123456789abcdef"))
                << pipes[0];
            EXPECT_EQ(end, pipes[0].substr(start.size() + 16));
            std::string variable = std::string(s.variable).substr(1, strlen(s.variable) - 2);
            EXPECT_EQ(BatchPrologue + "set " + variable + "=" + pipes[0] + "\r\ncopy ",
                      Read(Out("clip.bat")).substr(0, BatchPrologue.size() + 5 + variable.size() + pipes[0].size() + 7));

            const LogEntry *connection = FindEntry(block, "connection 1 (");
            ASSERT_NE(nullptr, connection) << DescribeBlock(block);
            EXPECT_TRUE(StartsWith(connection->text, "connection 1 (" + Described(s) + "): 7 frames written, "))
                << connection->text;
            EXPECT_NE(std::string::npos, connection->text.find(", the stream ended after the last frame"))
                << connection->text;
            EXPECT_TRUE(Warnings(block).empty()) << DescribeBlock(block);
            EXPECT_EQ("done: every frame was served", block.back().text);
            ExpectPipesGone(block, 1);
            EXPECT_TRUE(ListFolder(dir.temp).empty());
        }
    }
}

TEST_F(StreamExportTest, EveryOpeningGetsTheWholeStreamInTheOrderItCame)
{
    const std::string whole = PatternY4mStream(64, 36, 30000, 1001, 10, 10, false);
    struct Case {
        const char *what;
        const char *profile;
        std::vector<std::string> outputs;   // each a whole stream
    } cases[] = {
        {"two openings in a row, as two passes make them",
         "!Two\ny4m_reader.exe %Y4M10% --out \"%OUT%.1\" >nul\ny4m_reader.exe %Y4M10% --out \"%OUT%.2\" >nul\nexit\n",
         {"clip.1", "clip.2"}},
        // The second opening comes while the first stream runs: it gets in,
        // and its stream follows the first.
        {"a second opening while the first is served",
         "!Again\ny4m_reader.exe %Y4M10% --frame-delay-ms 20 --second-opening-after 3 --out \"%OUT%.1\" "
         "--second-out \"%OUT%.2\" >\"%OUT%.log\"\nexit\n",
         {"clip.1", "clip.2"}},
        {"a second program while the first is served",
         "!Two programs\nstart \"\" /b y4m_reader.exe %Y4M10% --frame-delay-ms 30 --out \"%OUT%.1\" >nul\n"
         "y4m_reader.exe %Y4M10% --out \"%OUT%.2\" >nul\nexit\n",
         {"clip.1", "clip.2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &name : c.outputs)
            DeleteFileA(Out(name).c_str());
        ProcessRun run = Export(c.profile, "--width 64 --height 36 --frames 10");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        for (const std::string &name : c.outputs)
            EXPECT_TRUE(whole == Read(Out(name))) << name << " is not the whole stream";
        std::vector<std::string> expected;
        for (size_t k = 0; k < c.outputs.size(); k++)
            for (int n = 0; n < 10; n++)
                expected.push_back(std::to_string(n) + " YC48");
        EXPECT_EQ(expected, FramesAsked());
        std::vector<LogEntry> block = LastBlock();
        for (const char *number : {"1", "2"}) {
            const LogEntry *connection = FindEntry(block, std::string("connection ") + number + " (");
            ASSERT_NE(nullptr, connection) << DescribeBlock(block);
            EXPECT_NE(std::string::npos, connection->text.find(": 10 frames written, ")) << connection->text;
        }
        EXPECT_EQ(nullptr, FindEntry(block, "connection 3 ("));
        EXPECT_EQ("done: every frame was served", block.back().text);
        ExpectPipesGone(block, 1);
    }
    EXPECT_EQ("1", ReportValue(Read(Out("clip.log")), "second.opened"));
}

// A tool that closes its end before the last frame ends its connection
// there; the log says after how many frames and which were never asked.
// The frames are far larger than the pipe holds, so a write the tool does
// not read waits for it.
TEST_F(StreamExportTest, AToolThatClosesEarlyEndsItsConnectionThere)
{
    const long long frameBytes = 6 + 2 * (1920 * 1080 + 2 * 960 * 540);
    const long long header = (long long)Y4mHeader(1920, 1080, 30000, 1001, 10).size();
    struct Case {
        const char *what;
        std::string option;
        const char *end;           // the connection line's
        const char *never;         // the warning that names the frames no tool read
    } cases[] = {
        {"after the header", "--close-after-header", "the tool closed the pipe after 0 frames",
         "a tool stopped before the last frame: frames 1-9 were never asked for; see its messages in the console"},
        {"in the middle of a frame", "--close-after-bytes " + std::to_string(header + 2 * frameBytes + frameBytes / 2),
         "the tool closed the pipe after 2 frames",
         "a tool stopped before the last frame: frames 3-9 were never asked for; see its messages in the console"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessRun run = Export("!Early\ny4m_reader.exe %Y4M10% " + c.option + " >\"%OUT%.log\"\nexit\n",
                                "--width 1920 --height 1080 --frames 10");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        std::vector<LogEntry> block = LastBlock();
        const LogEntry *connection = FindEntry(block, "connection 1 (");
        ASSERT_NE(nullptr, connection) << DescribeBlock(block);
        EXPECT_TRUE(connection->text.size() > strlen(c.end) &&
                    connection->text.compare(connection->text.size() - strlen(c.end), strlen(c.end), c.end) == 0)
            << connection->text;
        std::vector<std::string> warnings = Warnings(block);
        ASSERT_FALSE(warnings.empty()) << DescribeBlock(block);
        EXPECT_EQ(c.never, warnings[0]) << DescribeBlock(block);
        ExpectPipesGone(block, 1);
        EXPECT_TRUE(ListFolder(dir.temp).empty());
    }
}

// Neither an abort nor the batch's end waits for a tool that reads no more.
TEST_F(StreamExportTest, AbortsAndTheBatchsEndLeaveNothingBehind)
{
    std::string pids = dir.root + "\\tool.pid";
    struct Case {
        const char *what;
        std::string profile;
        std::string arguments;
        const char *end;           // the connection line's, or null: no connection
        std::string closing;
        bool leftRunning;          // a tool this test ends
    } cases[] = {
        {"an abort while a tool is connected", "!Slow\ny4m_reader.exe %Y4M% --frame-delay-ms 20 >nul\nexit\n",
         "--width 64 --height 36 --frames 1000 --abort after-frames:3", "ended by the abort",
         "done: aborted by the user; 3 of 1000 frames were served", false},
        {"an abort while a tool has stopped reading", "!Stuck\ny4m_reader.exe %Y4M10% --stop-reading >nul\nexit\n",
         "--width 1920 --height 1080 --frames 100 --abort after-calls:40", "ended by the abort",
         "done: aborted by the user; no frame was served", false},
        {"an abort while no tool is connected",
         "!Idle\nrem %Y4M16%\ntcpsource_client.exe --sleep-forever --pid-file \"" + pids + "\"\nexit\n",
         "--width 64 --height 36 --frames 10 --abort after-calls:5", NULL,
         "done: aborted by the user; no frame was served", true},
        {"the batch ends while its tool has stopped reading",
         "!Gone\nstart \"\" /b y4m_reader.exe %Y4M10% --stop-reading --pid-file \"" + pids + "\" >nul\n"
         "ping -n 2 127.0.0.1 >nul\nexit\n",
         "--width 1920 --height 1080 --frames 10", "given up: the batch ended while the tool read no more",
         "done: no frame was served", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(pids.c_str());
        ProcessRun run = Export(c.profile, c.arguments);
        // What the batch left running is this test's to end, before anything
        // can return early.
        if (c.leftRunning) {
            HANDLE process = OpenToWatch(WaitForPid(pids, "pid"));
            EXPECT_NE(nullptr, process) << "no tool to end";
            if (process) {
                TerminateProcess(process, 1);
                ExitCodeOnceEnded(process);
            }
        }
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        std::vector<LogEntry> block = LastBlock();
        ASSERT_FALSE(block.empty());
        const LogEntry *connection = FindEntry(block, "connection 1 (");
        if (c.end) {
            ASSERT_NE(nullptr, connection) << DescribeBlock(block);
            EXPECT_NE(std::string::npos, connection->text.find(c.end)) << connection->text;
        } else {
            EXPECT_EQ(nullptr, connection) << DescribeBlock(block);
        }
        EXPECT_EQ(c.closing, block.back().text) << DescribeBlock(block);
        ExpectPipesGone(block, 1);
        // (Under Wine the batch's name stays listed while its cmd.exe runs
        // on, which after the idle abort it may still do.)
        std::string pid = ReportValue(run.output, "host.pid");
        for (const std::string &name : ListFolder(dir.temp))
            EXPECT_EQ(c.leftRunning ? "tmp" + pid + "__tavrine.bat" : "", name) << "left in TEMP";
    }
}

// A profile that names no stream gets today's batch, and no pipe is made.
TEST_F(StreamExportTest, AProfileWithoutAStreamVariableGetsNoPipe)
{
    ProcessRun run = Export("!common\nx %Y4M%\n"
                            "!Plain\n"
                            "#y4m_reader.exe %Y4M10%\n"
                            "copy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\n"
                            "tcpsource_client.exe %AVS% --verify >nul\n"
                            "exit\n"
                            "!Other\ny4m_reader.exe %Y4M16%\n",
                            "--width 64 --height 36 --frames 10");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ(BatchPrologue + "copy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\r\n"
                              "tcpsource_client.exe %AVS% --verify >nul\r\nexit\r\n",
              Read(Out("clip.bat")));
    std::vector<LogEntry> block = LastBlock();
    const LogEntry *started = FindEntry(block, "batch started (process ");
    ASSERT_NE(nullptr, started) << DescribeBlock(block);
    EXPECT_EQ(std::string::npos, started->text.find("pipe")) << started->text;
    EXPECT_EQ("done: every frame was served", block.back().text);
}

} // namespace
