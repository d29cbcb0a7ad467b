// The .auo2's account of an export: framulcator.log beside the plug-in, and
// the same lines in ExEdit2's log window (the stand-in host's --logger),
// through the built library, a real batch and the stand-in TCPSource client.
#include <gtest/gtest.h>

#include <ctype.h>

#include <string>
#include <vector>

#include "host2_fixture.h"

namespace {

// The stand-in host's log window: "level<TAB>text" lines in UTF-8, LF.
std::vector<LogEntry> ReadLoggerLines(const std::string &path)
{
    std::vector<LogEntry> entries;
    std::string bytes;
    if (!ReadBinaryFile(path, &bytes))
        return entries;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(at, end - at);
        size_t tab = line.find('\t');
        entries.push_back(tab == std::string::npos ? LogEntry{"?", line}
                                                   : LogEntry{line.substr(0, tab), line.substr(tab + 1)});
        at = end + 1;
    }
    return entries;
}

// text as pattern has it, where "{n}" stands for digits and "{t}" for
// seconds with one decimal: what varies from run to run.
bool Matches(const std::string &pattern, const std::string &text)
{
    size_t p = 0, t = 0;
    while (p < pattern.size()) {
        bool digits = pattern.compare(p, 3, "{n}") == 0, seconds = pattern.compare(p, 3, "{t}") == 0;
        if (!digits && !seconds) {
            if (t >= text.size() || text[t] != pattern[p])
                return false;
            p++, t++;
            continue;
        }
        size_t from = t;
        while (t < text.size() && isdigit((unsigned char)text[t]))
            t++;
        if (t == from)
            return false;
        if (seconds) {
            if (t + 1 >= text.size() || text[t] != '.' || !isdigit((unsigned char)text[t + 1]))
                return false;
            t += 2;
        }
        p += 3;
    }
    return t == text.size();
}

class Log2Test : public ::testing::Test {
protected:
    Installation2 dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation2("log2", &dir)); }
    void TearDown() override { RemoveTreeW(dir.root); }

    std::string Root(const char *name) const { return Narrow(dir.root) + "\\" + name; }

    // The log file's blocks, after checking the form of every line.
    std::vector<std::vector<LogEntry>> Blocks()
    {
        ExportLogFile file = ReadPluginLog(dir);
        EXPECT_TRUE(file.found);
        for (const std::string &fault : file.faults)
            ADD_FAILURE() << fault;
        return file.blocks;
    }
};

// The whole export: the facts, the profile, the sound, the batch and its
// port, the connection's counts, the exit code and the outcome; a host with
// a log window gets the same lines at the same levels, a host without one
// the same file.
TEST_F(Log2Test, AWholeExportsBlockInTheFileAndInTheLogWindow)
{
    // Profile 1 names %WAV%, so the sound is written, and keeps the script
    // for its port. The client opens the clip as TCPSource does: frame 0
    // (and the pre-request of 1) four times, so six frames are asked again.
    ASSERT_TRUE(WriteProfileFile2(dir, "!First\r\nexit\r\n"
                                       "!Serve and end 3\r\n"
                                       "if not exist \"%WAV%\" exit 9\r\n"
                                       "copy %AVS% \"%OUT%.avs\" >nul\r\n"
                                       "tcpsource_client.exe %AVS% --open-probes --discard\r\n"
                                       "exit 3\r\n"));
    ASSERT_TRUE(WriteBinaryFile(Root("project.txt"), "settings=b:0100000000000000\n"));
    const std::string output = Narrow(dir.out) + "\\clip.mp4";
    for (bool withLogger : {true, false}) {
        SCOPED_TRACE(withLogger ? "with a log window" : "without a log window");
        DeleteFileA(Root("logger.txt").c_str());
        std::wstring logger = withLogger ? L" --logger \"" + Wide(Root("logger.txt")) + L"\"" : L"";
        ProcessRun run = RunHost2(dir, L"--width 640 --height 360 --frames 30 --rate 30000/1001 --sound 44100,2"
                                       L" --project \"" + Wide(Root("project.txt")) + L"\" --output \"" +
                                           Wide(output) + L"\"" + logger);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

        std::string script;
        ASSERT_TRUE(ReadBinaryFile(Narrow(dir.out) + "\\clip.avs", &script));
        size_t comma = script.find(','), close = script.find(')');
        ASSERT_TRUE(comma != std::string::npos && close > comma) << script;
        const std::string port = script.substr(comma + 1, close - comma - 1);

        std::vector<std::vector<LogEntry>> blocks = Blocks();
        ASSERT_EQ(withLogger ? 1u : 2u, blocks.size()) << "one block per export, appended";
        const std::vector<LogEntry> &block = blocks.back();
        // 37 frames of 460,800 bytes, with their headers: 17.0 MB.
        const LogEntry expected[] = {
            {"info", "export: 640x360 at 30000/1001, 30 frames, sound 44100 Hz 2 ch, 44144 sample frames, to " +
                         output},
            {"info", "profile 1 \"Serve and end 3\" of " + Narrow(dir.plugin) + "\\framulcator.ini"},
            {"info", "sound: 44144 sample frames written to " + Narrow(dir.temp) + "\\tmp" +
                         ReportValue(run.output, "host.pid") + "__tavrine.wav in {t} s"},
            {"info", "batch started (process {n}); frames served on 127.0.0.1:" + port},
            {"info", "connection 1 (TCPSource 3.x): frames 0-29, 30 served, 6 asked again, 17.0 MB in {t} s, "
                     "{t} frames/s, ended by the client's CloseRequest"},
            {"info", "batch ended after {t} s with exit code 3"},
            {"info", "done: every frame was served"},
        };
        ASSERT_EQ(sizeof expected / sizeof expected[0], block.size()) << DescribeBlock(block);
        for (size_t i = 0; i < block.size(); i++) {
            EXPECT_EQ(expected[i].level, block[i].level) << block[i].text;
            EXPECT_TRUE(Matches(expected[i].text, block[i].text)) << block[i].text << "\nexpected " << expected[i].text;
        }

        if (withLogger) {
            EXPECT_EQ("1", ReportValue(run.output, "logger.given"));
            EXPECT_EQ(std::to_string(block.size()), ReportValue(run.output, "logger.calls"));
            EXPECT_EQ("0", ReportValue(run.output, "logger.faults"));
            std::vector<LogEntry> window = ReadLoggerLines(Root("logger.txt"));
            ASSERT_EQ(block.size(), window.size()) << DescribeBlock(window);
            for (size_t i = 0; i < block.size(); i++) {
                EXPECT_EQ(block[i].level, window[i].level) << block[i].text;
                EXPECT_EQ(block[i].text, window[i].text);
            }
        } else {
            EXPECT_EQ("", ReportValue(run.output, "logger.given"));
            EXPECT_FALSE(FileExists(Root("logger.txt")));
        }
        EXPECT_TRUE(ListFolderW(dir.temp).empty());
    }
}

// A line longer than the window takes arrives there cut to 1023 characters
// (1024 with the NUL), the start of the file's line; the file has it whole.
TEST_F(Log2Test, ALineLongerThanTheLogWindowTakesArrivesCut)
{
    ASSERT_TRUE(WriteProfileFile2(dir, "!P\r\nexit\r\n"));
    // Four folders of 250 characters below Out: an output path of about
    // 1,040 characters. Nothing is written there.
    std::string output = Narrow(dir.out);
    for (char c : {'a', 'b', 'c', 'd'})
        output += "\\" + std::string(250, c);
    output += "\\clip.mp4";
    ProcessRun run = RunHost2(dir, L"--frames 3 --output \"" + Wide(output) + L"\" --logger \"" +
                                       Wide(Root("logger.txt")) + L"\"");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

    std::vector<std::vector<LogEntry>> blocks = Blocks();
    ASSERT_EQ(1u, blocks.size());
    const std::string line = "export: 64x36 at 30000/1001, 3 frames, no sound, to " + output;
    ASSERT_GT(line.size(), 1023u);
    ASSERT_FALSE(blocks[0].empty());
    EXPECT_EQ(line, blocks[0][0].text);

    std::vector<LogEntry> window = ReadLoggerLines(Root("logger.txt"));
    ASSERT_EQ(blocks[0].size(), window.size()) << DescribeBlock(window);
    EXPECT_EQ(line.substr(0, 1023), window[0].text);
    for (size_t i = 1; i < window.size(); i++)
        EXPECT_EQ(blocks[0][i].text, window[i].text) << "only the long line is cut";
    EXPECT_EQ("1023", ReportValue(run.output, "logger.longest"));
    EXPECT_EQ("0", ReportValue(run.output, "logger.faults"));
}

}  // namespace
