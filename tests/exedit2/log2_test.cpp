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

// The warnings and both kinds of abort reach the window at the file's levels.
TEST_F(Log2Test, WarningsAndAbortsReachTheLogWindowAtTheirLevels)
{
    std::string pids = Root("sleeper.pid");
    struct Case {
        const char *what;
        std::string profile;
        std::wstring arguments;
        LogEntry telling;          // the line that says it, by its start
        bool sleeper;              // a client that sleeps on is left behind
    } cases[] = {
        {"no tool opens the script", "!Nothing\r\nexit\r\n", L"--frames 30",
         {"warn", "no tool opened the script: "}, false},
        {"a tool stops before the last frame", "!Short\r\ntcpsource_client.exe %AVS% --frames 20\r\nexit\r\n",
         L"--frames 30", {"warn", "a tool stopped before the last frame: frames 21-29 were never asked for"}, false},
        {"a tool connects and asks for no frame", "!Look\r\ntcpsource_client.exe %AVS% --frames 0\r\nexit\r\n",
         L"--frames 30", {"warn", "connection 1: the tool connected but never asked for a frame"}, false},
        {"an abort while connected", "!Slow\r\ntcpsource_client.exe %AVS% --frame-delay-ms 20\r\nexit\r\n",
         L"--frames 1000 --abort after-frames:3",
         {"info", "aborted by the user while a tool was connected: the batch and what it started were ended ("},
         false},
        {"an abort while idle",
         "!Wait\r\ntcpsource_client.exe --sleep-forever --pid-file \"" + pids + "\"\r\nexit\r\n",
         // The abort comes once the sleeper runs, so the batch goes on.
         L"--frames 30 --abort \"file:" + Wide(pids) + L"\"",
         {"warn", "aborted by the user while no tool was connected: the batch (process "}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(Root("logger.txt").c_str());
        DeleteFileW((dir.plugin + L"\\framulcator.log").c_str());
        DeleteFileA(pids.c_str());
        ASSERT_TRUE(WriteProfileFile2(dir, c.profile));
        ProcessRun run = RunHost2(dir, c.arguments + L" --output \"" + dir.out + L"\\clip.mp4\" --logger \"" +
                                           Wide(Root("logger.txt")) + L"\"");
        if (c.sleeper) {
            HANDLE sleeper = OpenToWatch(WaitForPid(pids, "pid"));
            ASSERT_NE(nullptr, sleeper);
            TerminateProcess(sleeper, 1);
            ExitCodeOnceEnded(sleeper);
        }
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << "the batch ran, or the user stopped it";

        std::vector<std::vector<LogEntry>> blocks = Blocks();
        ASSERT_EQ(1u, blocks.size());
        const std::vector<LogEntry> &block = blocks[0];
        std::vector<LogEntry> window = ReadLoggerLines(Root("logger.txt"));
        ASSERT_EQ(block.size(), window.size()) << DescribeBlock(window);
        for (size_t i = 0; i < block.size(); i++) {
            EXPECT_EQ(block[i].level, window[i].level) << block[i].text;
            EXPECT_EQ(block[i].text, window[i].text);
        }
        const LogEntry *telling = FindEntry(block, c.telling.text);
        ASSERT_NE(nullptr, telling) << DescribeBlock(block);
        EXPECT_EQ(c.telling.level, telling->level);
        EXPECT_EQ(0u, block.back().text.find("done: ")) << DescribeBlock(block);
    }
}

// Beside the .auo2 as beside the .auo: a log in the way is left alone and the
// window still gets every line; a log past 1 MiB becomes the old one.
TEST_F(Log2Test, ALogThatCannotBeWrittenOrHasGrownLargeLeavesTheExportAsItIs)
{
    ASSERT_TRUE(WriteProfileFile2(dir, "!Serve\r\ntcpsource_client.exe %AVS% --verify\r\nexit\r\n"));
    const std::wstring log = dir.plugin + L"\\framulcator.log";
    const std::wstring arguments = L"--frames 12 --output \"" + dir.out + L"\\clip.mp4\" --logger \"" +
                                   Wide(Root("logger.txt")) + L"\"";

    ASSERT_TRUE(CreateDirectoryW(log.c_str(), NULL));
    ProcessRun run = RunHost2(dir, arguments);
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    EXPECT_TRUE(GetFileAttributesW(log.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    std::vector<LogEntry> window = ReadLoggerLines(Root("logger.txt"));
    ASSERT_FALSE(window.empty());
    EXPECT_EQ("done: every frame was served", window.back().text);
    EXPECT_TRUE(ListFolderW(dir.temp).empty());
    ASSERT_TRUE(RemoveDirectoryW(log.c_str()));

    std::string old;
    while (old.size() <= (1u << 20))
        old += "2026-01-01 00:00:00 info  an older export\r\n";
    ASSERT_TRUE(WriteBinaryFile(Narrow(log), old));
    run = RunHost2(dir, arguments);
    ASSERT_EQ(0u, run.exitCode) << run.output;
    std::string rotated;
    ASSERT_TRUE(ReadBinaryFile(Narrow(log) + ".1", &rotated));
    EXPECT_TRUE(rotated == old);
    std::vector<std::vector<LogEntry>> blocks = Blocks();
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ("done: every frame was served", blocks[0].back().text);
}

// A plug-in whose own path converts, in a folder so deep that the profile
// file's longer name does not fit beside it: the window is told which path
// failed and why, before the path it may cut. No log file fits there either.
TEST_F(Log2Test, AProfileFilesPathThatCannotBeComposedIsNamedWithWhy)
{
    // The plug-in as f.auo2 in a folder of 2,036 characters: its own path
    // takes 2,043 bytes, the profile file's would take 2,052.
    std::wstring folder = dir.exe + L"\\data";
    while (folder.size() < 2036) {
        size_t piece = 2036 - folder.size() - 1 < 200 ? 2036 - folder.size() - 1 : 200;
        folder += L"\\" + std::wstring(piece, L'p');
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << folder.size();
    }
    ASSERT_EQ(2036u, folder.size());
    const std::wstring plugin = folder + L"\\f.auo2";
    ASSERT_TRUE(CopyFileW((dir.plugin + L"\\framulcator.auo2").c_str(), plugin.c_str(), FALSE));

    ProcessRun run = RunProcessWide(L"\"" + dir.exe + L"\\standin_host2.exe\" --plugin \"" + plugin + L"\" --frames 3 "
                                    L"--output \"" + dir.out + L"\\clip.mp4\" --logger \"" + Wide(Root("logger.txt")) +
                                        L"\"",
                                    {L"TEMP=" + dir.temp}, 120000, dir.work);
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "loaded")) << run.output;
    EXPECT_EQ("0", ReportValue(run.output, "result")) << "ExEdit2 is told the export could not begin";
    EXPECT_EQ("0", ReportValue(run.output, "getVideo.calls"));

    const std::string line = "The profile file beside the plug-in cannot be used: its path would take 2052 bytes in "
                             "the system's code page, more than 2047 (move the plug-in to a shorter folder): " +
                             Narrow(folder) + "\\framulcator.ini";
    std::vector<LogEntry> window = ReadLoggerLines(Root("logger.txt"));
    ASSERT_EQ(2u, window.size()) << DescribeBlock(window);
    EXPECT_EQ("error", window[0].level);
    EXPECT_EQ(line.substr(0, 1023), window[0].text);
    EXPECT_EQ("error", window[1].level);
    EXPECT_EQ("not begun: nothing was started", window[1].text);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*.log").c_str(), &found);
    EXPECT_EQ(INVALID_HANDLE_VALUE, find) << "a log was written beside the plug-in";
    if (find != INVALID_HANDLE_VALUE)
        FindClose(find);
}

}  // namespace
