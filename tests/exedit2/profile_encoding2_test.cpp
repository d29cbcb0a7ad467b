// framulcator.ini saved as UTF-8 beside framulcator.auo2 on a Japanese
// system (code page 932; this program runs under LC_ALL=ja_JP.UTF-8): the
// stand-in ExEdit2 host exports through it, the batch run by cmd.exe. A
// Japanese output name in the profile arrives as such, and ExEdit2 shows the
// profile's name; a character code page 932 cannot hold, in the chosen
// profile's lines, stops the export before anything starts, with the log's
// line and one message, as a path that does not convert does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host2_fixture.h"

namespace {

const std::string Mark = "\xEF\xBB\xBF";
// 動画 表ソ, and Korean 한, which code page 932 cannot hold.
const std::string Name = "\xE5\x8B\x95\xE7\x94\xBB \xE8\xA1\xA8\xE3\x82\xBD";
const std::wstring WideName = L"\u52D5\u753B \u8868\u30BD";
const std::string Hangul = "\xED\x95\x9C";

std::string ServingLines(const std::string &name)
{
    return "tcpsource_client.exe %AVS% --verify --raw \"%OUT% " + name + ".yuy2\"\nexit\n";
}

class ProfileEncoding2Test : public ::testing::Test {
protected:
    Installation2 dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation2("encoding2", &dir)); }
    void TearDown() override { RemoveTreeW(dir.root); }
    std::string ProfilePath() const { return Narrow(dir.plugin) + "\\framulcator.ini"; }
};

TEST(ProfileEncoding2, TheCodePageIsJapanese)
{
    ASSERT_EQ(932u, GetACP()) << "run under LC_ALL=ja_JP.UTF-8 with that locale generated";
}

TEST_F(ProfileEncoding2Test, AFileSavedAsUtf8ExportsWithItsJapaneseNames)
{
    ASSERT_EQ(932u, GetACP());
    ASSERT_TRUE(WriteProfileFile2(dir, Mark + "!" + Name + "\r\n" + ServingLines(Name)));
    ProcessRun run = RunHost2(dir, L"--config-text --width 64 --height 36 --frames 5 --output \"" + dir.out +
                                       L"\\clip.mp4\"");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    EXPECT_EQ(Name, ReportValue(run.output, "configText")) << "the name ExEdit2 shows for the settings";
    EXPECT_EQ((std::vector<std::wstring>{L"clip " + WideName + L".yuy2"}), ListFolderW(dir.out));
    EXPECT_TRUE(ListFolderW(dir.temp).empty());
    ExportLogFile log = ReadPluginLog(dir);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    ASSERT_EQ(1u, log.blocks.size());
    const LogEntry *profile = FindEntry(log.blocks[0], "profile 0 ");
    ASSERT_NE(nullptr, profile) << DescribeBlock(log.blocks[0]);
    EXPECT_EQ("profile 0 \"" + Name + "\" of " + ProfilePath() + " (read as UTF-8)", profile->text);
}

TEST_F(ProfileEncoding2Test, ACharacterTheCodePageCannotHoldIsRefusedWithOneMessage)
{
    ASSERT_EQ(932u, GetACP());
    ASSERT_TRUE(WriteProfileFile2(dir, "!" + Name + "\n#fine: " + Hangul + "\nrem " + Hangul + "\n" + ServingLines(Name)));
    std::string logger = Narrow(dir.root) + "\\logger.txt";
    MessageWatch watch;
    StartMessageWatch(&watch);
    ProcessRun run = RunHost2(dir, L"--width 64 --height 36 --frames 5 --output \"" + dir.out + L"\\clip.mp4\" "
                                   L"--logger \"" + Wide(logger) + L"\"");
    int messages = StopMessageWatch(&watch);
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("0", ReportValue(run.output, "result")) << "the host is told the export failed";
    EXPECT_EQ("0", ReportValue(run.output, "getVideo.calls"));
    EXPECT_TRUE(ListFolderW(dir.out).empty()) << "the batch ran";
    EXPECT_TRUE(ListFolderW(dir.temp).empty());

    EXPECT_EQ(1, messages);
    for (const std::wstring &part : {L"Framulcator cannot export.\n\nProfile 0 \"" + WideName + L"\" cannot be exported",
                                     std::wstring(L"line 3 of ") + Wide(ProfilePath()), std::wstring(L"U+D55C"),
                                     std::wstring(L"(932)"), std::wstring(L"\"ANSI\" in Notepad")})
        EXPECT_NE(std::wstring::npos, watch.text.find(part)) << Narrow(watch.text);

    const std::string error = "profile 0 \"" + Name + "\" cannot be exported: line 3 of " + ProfilePath() +
                              " (read as UTF-8) holds the character U+D55C, which the system's code page (932) "
                              "cannot hold";
    ExportLogFile log = ReadPluginLog(dir);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    ASSERT_EQ(1u, log.blocks.size());
    EXPECT_EQ("", CheckNotBegun(log.blocks[0], error));
    std::string window;
    ASSERT_TRUE(ReadBinaryFile(logger, &window));
    EXPECT_NE(std::string::npos, window.find("error\t" + error)) << window;
}

}  // namespace
