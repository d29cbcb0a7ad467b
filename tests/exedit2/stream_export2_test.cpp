// The YUV4MPEG2 streams through the built framulcator.auo2: the stand-in
// ExEdit2 host asked for YUY2 or YC48 as each stream is made from, each
// stream written whole and byte-exact to a tool that opens its pipe, the
// log's line for it, and the pipe gone once the export is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host2_fixture.h"
#include "tools/pattern_y4m.h"

namespace {

// Checks a whole export from profile to finished file, once per stream variable, in one
// installation that SetUp lays out and TearDown removes. Each pass rewrites the profile, runs the
// host to its end, and only then reads what the run left: the reader's copy of the stream, the
// record of the host's calls and the plug-in's log. The log also supplies the pipe's name for the
// last check.
class StreamExport2Test : public ::testing::Test {
protected:
    Installation2 dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation2("y4mx", &dir)); }
    void TearDown() override { RemoveTreeW(dir.root); }

    std::string Out(const std::string &name) const { return Narrow(dir.out) + "\\" + name; }
    std::string Calls() const { return Narrow(dir.root) + "\\calls.txt"; }

};

TEST_F(StreamExport2Test, EveryStreamIsWrittenWholeAndByteExact)
{
    struct Case {
        const char *variable;
        int bits;
        const char *described;
    } cases[] = {
        {"%Y4M%", 8, "the 8-bit 4:2:0 stream of %Y4M%"},
        {"%Y4M10%", 10, "the 10-bit 4:2:0 stream of %Y4M10%"},
        {"%Y4M16%", 16, "the 16-bit 4:4:4 stream of %Y4M16%"},
    };
    // Must agree with the literal 12 in the host's command line and in the log text searched for
    // below.
    const int frames = 12;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        ASSERT_TRUE(WriteProfileFile2(dir, std::string("!Stream\ny4m_reader.exe ") + c.variable +
                                               " --out \"%OUT%.y4m\" >\"%OUT%.log\" 2>&1\nexit\n"));
        // The odd height exercises the rounding of 4:2:0 chroma, as 35 rows do not halve evenly.
        ProcessRun run = RunHost2(dir, L"--width 64 --height 35 --frames 12 --yc48-beyond --log-calls \"" +
                                           Wide(Calls()) + L"\" --output \"" + dir.out + L"\\clip.mp4\"");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        // Compared inside EXPECT_TRUE so that a failure prints the reader's own log instead of two
        // binary streams.
        EXPECT_TRUE(PatternY4mStream(64, 35, 30000, 1001, frames, c.bits, true) == ReadOrMissing(Out("clip.y4m")))
            << "the stream differs; the reader saw " << ReadOrMissing(Out("clip.log"));
        // Exactly one request per frame, in one format: 12 times YUY2 for 8 bits, 12 times YC48
        // for 10 or 16.
        EXPECT_EQ(std::vector<std::string>(frames, c.bits == 8 ? Yuy2Asked : Yc48Asked), VideoFormatsAsked(Calls()));

        ExportLogFile log = ReadPluginLog(dir);
        ASSERT_FALSE(log.blocks.empty());
        const std::vector<LogEntry> &block = log.blocks.back();
        const LogEntry *connection = FindEntry(block, std::string("connection 1 (") + c.described + "): 12 frames "
                                                                                                    "written, ");
        ASSERT_NE(nullptr, connection) << DescribeBlock(block);
        EXPECT_NE(std::string::npos, connection->text.find("the stream ended after the last frame"));
        EXPECT_EQ("done: every frame was served", block.back().text);
        const LogEntry *started = FindEntry(block, "batch started (process ");
        ASSERT_NE(nullptr, started);
        size_t at = started->text.find("\\\\.\\pipe\\");
        ASSERT_NE(std::string::npos, at) << started->text;
        // The name runs up to the next space; with no space after it, substr takes the rest of the
        // line.
        std::string pipe = started->text.substr(at, started->text.find(' ', at) - at);
        HANDLE h = CreateFileA(pipe.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        EXPECT_EQ(INVALID_HANDLE_VALUE, h) << pipe << " is still there";
        // The error code matters: a pipe that still exists with every instance in use also refuses
        // to open, but with ERROR_PIPE_BUSY.
        EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
        EXPECT_TRUE(ListFolderW(dir.temp).empty());
    }
}

} // namespace
