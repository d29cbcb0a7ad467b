// framulcator.ini as Notepad saves it on a Japanese system (code page 932;
// this program runs under LC_ALL=ja_JP.UTF-8): in Shift-JIS, or as UTF-8
// with or without the byte-order mark. Each case is one export through the
// built framulcator.auo in the stand-in host, its batch run by cmd.exe: a
// Japanese output name the profile writes must arrive as such, the batch
// must hold exactly the Shift-JIS bytes of the profile's lines (the batch
// copies itself into the output folder), and the log's profile line says
// how the file was read. A character code page 932 cannot hold, in the
// lines the batch would get, stops the export before anything starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/export_log.h"
#include "support/support.h"

namespace {

const std::string Mark = "\xEF\xBB\xBF";
// 動画 表ソ (表 and ソ end in the byte 0x5C in code page 932), 한 (Hangul)
// and 😀, which code page 932 cannot hold, and half-width ﾃｩ, whose
// Shift-JIS bytes C3 A9 are a valid UTF-8 "é".
const std::string Name = "\xE5\x8B\x95\xE7\x94\xBB \xE8\xA1\xA8\xE3\x82\xBD";
const std::string Folderish = "\xE5\x8B\x95\xE7\x94\xBB\xE8\xA1\xA8\xE3\x82\xBD";
const std::string Hangul = "\xED\x95\x9C";
const std::string Emoji = "\xF0\x9F\x98\x80";
const std::string HalfWidthTeE = "\xEF\xBE\x83\xEF\xBD\xA9";

// UTF-8 into code page 932, as a user's "ANSI" file holds it. Every text
// the test converts converts.
std::string ShiftJis(const std::string &utf8)
{
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), NULL, 0);
    std::wstring wide(units, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), &wide[0], units);
    BOOL usedDefault = FALSE;
    int bytes = WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(), units, NULL, 0, NULL, &usedDefault);
    std::string out(bytes, '\0');
    WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(), units, &out[0], bytes, NULL, &usedDefault);
    EXPECT_FALSE(usedDefault) << utf8;
    return out;
}

// The lines of a profile that serves the frames to a file of a Japanese
// name and copies its own batch beside it.
std::string ServingLines(const std::string &name)
{
    return "tcpsource_client.exe %AVS% --verify --raw \"%OUT% " + name + ".yuy2\"\n"
           "copy /b \"%~f0\" \"%OUT%.bat.txt\" >nul\n"
           "exit\n";
}

// A line longer than the batch reader's 2047-byte pieces, cut inside a
// double-byte character: "rem x" and then 1100 of 動 (2 bytes each).
std::string LongLine()
{
    std::string line = "rem x";
    for (int i = 0; i < 1100; i++)
        line += "\xE5\x8B\x95";
    return line + "\n";
}

enum Outcome { Serves, ServesNothing, Refused };

struct EncodingCase {
    const char *what;
    std::string file;              // the bytes on disk
    Outcome outcome;
    // Serves: the output's name and the batch's lines behind the prologue,
    // in UTF-8 with LF (the batch holds them in Shift-JIS with CR LF).
    std::string outputName;
    std::string batchLines;
    // The log's profile line, or for Refused the error line, in UTF-8; a
    // "%s" stands for the profile file's path.
    std::string logLine;
};

std::string Replace(std::string text, const std::string &what, const std::string &with)
{
    size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

std::vector<EncodingCase> Cases()
{
    const std::string profile = "!" + Name + "\n" + ServingLines(Folderish);
    const std::string profileLine = "profile 0 \"" + Name + "\" of %s";
    const std::string utf8Line = profileLine + " (read as UTF-8)";
    const std::string refusedTail = ", which the system's code page (932) cannot hold, and cmd.exe reads the batch in "
                                    "that code page; save the file in that code page (\"ANSI\" in Notepad), or remove "
                                    "the character, or turn on Windows' UTF-8 setting for programs that are not Unicode";
    return {
        {"plain ASCII", "!Plain\r\n" + WithCrLf(ServingLines("plain")), Serves, "clip plain.yuy2", ServingLines("plain"),
         "profile 0 \"Plain\" of %s"},
        {"Shift-JIS", WithCrLf(ShiftJis(profile)), Serves, "clip " + Folderish + ".yuy2", ServingLines(Folderish),
         profileLine},
        {"UTF-8 with the byte-order mark", Mark + WithCrLf(profile), Serves, "clip " + Folderish + ".yuy2",
         ServingLines(Folderish), utf8Line},
        {"UTF-8 without it, LF line breaks", profile, Serves, "clip " + Folderish + ".yuy2", ServingLines(Folderish),
         utf8Line},
        {"the mark and nothing else", Mark, ServesNothing, "", "", ""},
        {"not UTF-8 throughout though it starts so: Shift-JIS",
         ShiftJis("# " + HalfWidthTeE + "\n" + profile), Serves, "clip " + Folderish + ".yuy2",
         ServingLines(Folderish), profileLine},
        {"a character code page 932 cannot hold in another profile",
         Mark + profile + "!" + Hangul + "\nrem " + Hangul + "\n", Serves, "clip " + Folderish + ".yuy2",
         ServingLines(Folderish), utf8Line},
        {"... in a comment and in the name of the chosen one",
         Mark + "!" + Name + Hangul + "\n#" + Hangul + "\n" + ServingLines(Folderish), Serves,
         "clip " + Folderish + ".yuy2", ServingLines(Folderish), "profile 0 \"" + Name + "?\" of %s (read as UTF-8)"},
        {"a line cut into pieces inside a double-byte character", "!" + Name + "\n" + LongLine() + ServingLines(Folderish),
         Serves, "clip " + Folderish + ".yuy2", LongLine() + ServingLines(Folderish), utf8Line},
        {"!common and %WAV% and %AVS16% in a file with the mark",
         Mark + "!common\nrem never copied\n" + "!" + Name + "\nrem %WAV% %AVS16%\n" + ServingLines(Folderish),
         Serves, "clip " + Folderish + ".yuy2",
         "set \"WAV=%~dpn3.wav\"\nset AVS16=\"%~dpn316.avs\"\nrem %WAV% %AVS16%\n" + ServingLines(Folderish), utf8Line},
        {"a character code page 932 cannot hold in the chosen profile",
         "# made in Notepad\n!" + Name + "\nrem " + Hangul + "\n" + ServingLines(Folderish), Refused, "", "",
         "profile 0 \"" + Name + "\" cannot be exported: line 3 of %s (read as UTF-8) holds the character U+D55C" +
             refusedTail},
        {"a byte that is not UTF-8 in the chosen profile of a file with the mark",
         Mark + "!" + Name + "\nrem \xFF\n" + ServingLines(Folderish), Refused, "", "",
         "profile 0 \"" + Name + "\" cannot be exported: line 2 of %s, a file that starts with UTF-8's byte-order "
         "mark, holds the byte 0xFF, which is not UTF-8; save the file again as UTF-8, or in the system's code page "
         "(\"ANSI\" in Notepad)"},
        {"... outside the BMP, in a file with the mark",
         Mark + "!" + Name + "\r\n" + WithCrLf(ServingLines(Folderish + Emoji)), Refused, "", "",
         "profile 0 \"" + Name + "\" cannot be exported: line 2 of %s (read as UTF-8) holds the character U+1F600" +
             refusedTail},
    };
}

TEST(ProfileEncodingExport, TheCodePageIsJapanese)
{
    ASSERT_EQ(932u, GetACP()) << "run under LC_ALL=ja_JP.UTF-8 with that locale generated";
}

// One case's export; an ASSERT ends this case alone.
void ExportAndCheck(const EncodingCase &c)
{
    Installation dir;
    bool laidOut = LayOutInstallation("encoding", &dir);
    RemovedAtEnd cleanup = {dir.root};
    ASSERT_TRUE(laidOut);
    ASSERT_TRUE(WriteProfileFile(dir, c.file));
    std::string profilePath = dir.host + "\\framulcator.ini";

    ProcessRun run = RunHost(dir, "--width 64 --height 36 --frames 5 --output \"" + dir.out + "\\clip.mp4\"");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    EXPECT_TRUE(ListFolder(dir.temp).empty()) << "something was left in TEMP";

    ExportLogFile log = ReadExportLogFile(dir.host + "\\framulcator.log");
    for (const std::string &fault : log.faults)
        ADD_FAILURE() << fault;
    ASSERT_EQ(1u, log.blocks.size());
    const std::vector<LogEntry> &block = log.blocks[0];
    std::string logLine = Replace(c.logLine, "%s", profilePath);

    if (c.outcome == Refused) {
        EXPECT_EQ("0", ReportValue(run.output, "getFrame.calls")) << run.output;
        EXPECT_TRUE(ListFolder(dir.out).empty()) << "the batch ran";
        ASSERT_GE(block.size(), 3u) << DescribeBlock(block);
        EXPECT_EQ("info", block[1].level);
        EXPECT_EQ(Replace("profile 0 \"" + Name + "\" of %s (read as UTF-8)", "%s", profilePath), block[1].text);
        EXPECT_EQ("error", block.rbegin()[1].level);
        EXPECT_EQ(logLine, block.rbegin()[1].text);
        EXPECT_EQ("not begun: nothing was started", block.back().text);
        return;
    }
    if (c.outcome == ServesNothing) {
        const LogEntry *missing = FindEntry(block, "profile 0 does not exist in ");
        ASSERT_NE(nullptr, missing) << DescribeBlock(block);
        EXPECT_EQ("profile 0 does not exist in " + profilePath + " (it has 0, numbered from 0): the batch runs "
                  "only its first lines; choose one in the settings", missing->text);
        EXPECT_TRUE(ListFolder(dir.out).empty());
        return;
    }
    const LogEntry *profileEntry = FindEntry(block, "profile 0 ");
    ASSERT_NE(nullptr, profileEntry) << DescribeBlock(block);
    EXPECT_EQ(logLine, profileEntry->text);
    std::vector<std::string> expected = {ShiftJis("clip.bat.txt"), ShiftJis(c.outputName)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ListFolder(dir.out));
    std::string batch, raw;
    ASSERT_TRUE(ReadBinaryFile(dir.out + "\\clip.bat.txt", &batch)) << "the batch did not run\n" << run.output;
    EXPECT_EQ(BatchPrologue + WithCrLf(ShiftJis(c.batchLines)), batch);
    ASSERT_TRUE(ReadBinaryFile(dir.out + "\\" + ShiftJis(c.outputName), &raw)) << run.output;
    std::string frames;
    for (int n = 0; n < 5; n++)
        frames += PatternYuy2(64, 36, n);
    EXPECT_TRUE(raw == frames) << "the served frames differ";
}

TEST(ProfileEncodingExport, EachFileExportsAsTheSameTextInShiftJisWould)
{
    ASSERT_EQ(932u, GetACP());
    for (const EncodingCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        ExportAndCheck(c);
    }
}

}  // namespace
