// ExEdit2 hands the plug-in UTF-16 paths; the batch, the script and the
// tools take them in the ANSI code page. On a Japanese system (code page
// 932, this program runs under LC_ALL=ja_JP.UTF-8) Japanese folders work
// everywhere, and a name that code page 932 cannot hold is refused with one
// message that names it, before anything is written or started; only TEMP
// falls back to its short (8.3) form first.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host2_fixture.h"
#include "tools/pattern.h"

namespace {

// 表 and ソ end in the byte 0x5C in code page 932; 한 (Hangul) is not in it.
// Nor are é and ¥, though a best-fit conversion would quietly make them "e"
// and 0x5C, a backslash.
const std::wstring Japanese = L"\u52D5\u753B \u8868\u30BD";
const std::wstring NotInCp932 = L"\uD55C\uAD6D";
const std::wstring BestFitE = L"Caf\u00E9";
const std::wstring BestFitYen = L"\u00A5500";

std::string Utf8(const std::wstring &text)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string utf8(bytes > 0 ? bytes : 0, '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &utf8[0], bytes, NULL, NULL);
    return utf8;
}

TEST(Paths2, TheCodePageIsJapanese)
{
    ASSERT_EQ(932u, GetACP()) << "run under LC_ALL=ja_JP.UTF-8 with that locale generated";
}

class Paths2Test : public ::testing::Test {
protected:
    Installation2 dir;

    void TearDown() override { RemoveTreeW(dir.root); }

    ProcessRun Export(const std::wstring &outputFolder, const std::vector<std::wstring> &environment = {})
    {
        EXPECT_TRUE(CreateDirectoryW(outputFolder.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS);
        EXPECT_TRUE(WriteProfileFile2(dir, "!P\ntcpsource_client.exe %AVS% --verify --raw \"%OUT%.yuy2\"\nexit\n"));
        return RunHost2(dir, L"--width 64 --height 36 --frames 5 --output \"" + outputFolder + L"\\clip.mp4\"",
                        environment);
    }

    void ExpectPatternFrames(const std::wstring &path, int count)
    {
        FILE *f = _wfopen(path.c_str(), L"rb");
        ASSERT_TRUE(f != NULL) << Narrow(path);
        std::string raw;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            raw.append(buffer, n);
        fclose(f);
        const size_t frameBytes = 2 * 64 * 36;
        ASSERT_EQ(count * frameBytes, raw.size());
        std::vector<uint8_t> expected(frameBytes);
        for (int i = 0; i < count; i++) {
            FillPattern(expected.data(), 64, 36, i);
            EXPECT_EQ(0, memcmp(expected.data(), raw.data() + i * frameBytes, frameBytes)) << "frame " << i;
        }
    }
};

TEST_F(Paths2Test, JapaneseFoldersForThePluginTheOutputAndTempWork)
{
    ASSERT_EQ(932u, GetACP());
    ASSERT_TRUE(LayOutInstallation2("paths2", &dir, L"Plugin " + Japanese));
    std::wstring out = dir.out + L"\\" + Japanese;
    std::wstring temp = dir.root + L"\\Temp " + Japanese;
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), NULL));
    ProcessRun run = Export(out, {L"TEMP=" + temp});
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    ExpectPatternFrames(out + L"\\clip.yuy2", 5);
    EXPECT_TRUE(ListFolderW(temp).empty());
}

TEST_F(Paths2Test, ATempThatDoesNotConvertIsUsedByItsShortName)
{
    ASSERT_EQ(932u, GetACP());
    ASSERT_TRUE(LayOutInstallation2("paths2", &dir));
    std::wstring temp = dir.root + L"\\Temp " + NotInCp932;
    ASSERT_TRUE(CreateDirectoryW(temp.c_str(), NULL));
    std::wstring out = dir.out + L"\\clips";
    ProcessRun run = Export(out, {L"TEMP=" + temp});
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    ExpectPatternFrames(out + L"\\clip.yuy2", 5);
    EXPECT_TRUE(ListFolderW(temp).empty());
}

// A path that does not convert: one message naming it, the answer false,
// nothing written into TEMP and the profile's batch never started. The log,
// UTF-8 and opened by its UTF-16 path, names it whole.
struct RefusedCase {
    const char *what;
    std::wstring pluginFolder;     // below aviutl2\data
    std::wstring outputFolder;     // below Out; refused unless plain
    bool tempRefused;              // TEMP holds a character that does not convert and has no short name
};

TEST_F(Paths2Test, APathThatDoesNotConvertIsRefusedWithOneMessage)
{
    ASSERT_EQ(932u, GetACP());
    const RefusedCase cases[] = {
        {"the output folder", L"Plugin", L"Clips " + NotInCp932, false},
        {"an output folder that a best fit would make e", L"Plugin", BestFitE, false},
        {"an output folder that a best fit would split at a backslash", L"Plugin", BestFitYen, false},
        {"the plug-in's folder", L"Plugin " + NotInCp932, L"Clips", false},
        {"a TEMP that has no short name either", L"Plugin", L"Clips", true},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(LayOutInstallation2("paths2", &dir, c.pluginFolder));
        std::wstring out = dir.out + L"\\" + c.outputFolder;
        bool outputRefused = c.outputFolder != L"Clips";
        std::vector<std::wstring> env;
        // A folder that does not exist has no short name to fall back on.
        std::wstring missingTemp = dir.root + L"\\Temp " + NotInCp932;
        if (c.tempRefused)
            env.push_back(L"TEMP=" + missingTemp);
        MessageWatch watch;
        StartMessageWatch(&watch);
        ProcessRun run = Export(out, env);
        int messages = StopMessageWatch(&watch);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("0", ReportValue(run.output, "result")) << "the host is told the export failed";
        EXPECT_EQ(1, messages);
        const std::wstring named = outputRefused ? out + L"\\clip.mp4" : c.tempRefused ? missingTemp : dir.plugin;
        EXPECT_NE(std::wstring::npos, watch.text.find(named)) << Narrow(watch.text);
        EXPECT_NE(std::wstring::npos, watch.text.find(L"932")) << "it says which code page";
        EXPECT_EQ("0", ReportValue(run.output, "getVideo.calls"));
        EXPECT_TRUE(ListFolderW(out).empty()) << "the batch ran";
        EXPECT_TRUE(ListFolderW(dir.temp).empty());
        ExportLogFile log = ReadPluginLog(dir);
        EXPECT_TRUE(log.faults.empty()) << log.faults.front();
        ASSERT_EQ(1u, log.blocks.size());
        ASSERT_EQ("", CheckNotBegun(log.blocks[0], ""));
        const std::string &error = log.blocks[0].rbegin()[1].text;
        EXPECT_NE(std::string::npos, error.find(" cannot be used: " + Utf8(named))) << error;
        EXPECT_NE(std::string::npos, error.find("the system's code page (932) cannot represent")) << error;
        RemoveTreeW(dir.root);
    }
}

// The window's cut never falls inside a surrogate pair: where the 1023rd
// character would be the pair's first half, the message ends before it. A
// refused output path carries the pair (code page 932 has no emoji) into
// the error line at that place; the file has the line whole.
TEST_F(Paths2Test, TheLogWindowsCutKeepsASurrogatePairWhole)
{
    ASSERT_EQ(932u, GetACP());
    ASSERT_TRUE(LayOutInstallation2("paths2", &dir));
    const std::wstring lead = L"The output file cannot be used: ";
    std::wstring output = dir.out;
    while (lead.size() + output.size() < 1022)
        output += (lead.size() + output.size()) % 200 == 0 ? L'\\' : L'x';
    output += L"\U0001F3AC\\clip.mp4";
    ASSERT_EQ(0xD83C, (lead + output)[1022]);
    std::string logger = Narrow(dir.root) + "\\logger.txt";
    MessageWatch watch;
    StartMessageWatch(&watch);
    ProcessRun run = RunHost2(dir, L"--output \"" + output + L"\" --logger \"" + Wide(logger) + L"\"");
    EXPECT_EQ(1, StopMessageWatch(&watch));
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("0", ReportValue(run.output, "result"));

    ExportLogFile log = ReadPluginLog(dir);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    ASSERT_EQ(1u, log.blocks.size());
    ASSERT_EQ("", CheckNotBegun(log.blocks[0], Utf8(lead + output) + " holds a character"));
    std::string window;
    ASSERT_TRUE(ReadBinaryFile(logger, &window));
    EXPECT_EQ("error\t" + Utf8((lead + output).substr(0, 1022)) + "\nerror\tnot begun: nothing was started\n", window);
    EXPECT_EQ("1022", ReportValue(run.output, "logger.longest"));
    EXPECT_EQ("0", ReportValue(run.output, "logger.faults"));
}

}  // namespace
