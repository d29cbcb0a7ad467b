// The profile file as the dialog lists it and as a job copies from it: real
// files read in text mode, every case once with LF and once with CR LF line
// breaks, the copied lines compared byte for byte as they land on disk.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "profiles/profiles.h"
#include "support/support.h"

namespace {

// One text with what both readers must make of it. The text and the expected copies are written
// with LF; the test derives the CR LF file and the bytes expected on disk with WithCrLf, so a case
// must not contain CR LF itself.
struct ProfileCase {
    const char *what;                                   // printed when the case fails
    std::string file;                                   // with LF line breaks
    // Each name keeps the line break that was read with it. A name without one was either cut by
    // the piece size or stood at the very end of the file, as "C" does in "!A\n!B\n!C".
    std::vector<std::string> names;                     // as ListProfiles hands them out
    // Numbers count from 0 in file order and skip the shared "!common" header: in
    // "!A\na\n!common\nq\n!B\nb\n" the profile B is number 1. A number that fits no profile is
    // expected to copy nothing, not to fail.
    std::vector<std::pair<int32_t, std::string>> copies; // profileIndex, copied text in memory
};

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Other tests below use this text too. They expect the names "Fast" and "Slow" and the exact line
// under "!Slow", so a change here has to be carried through to them.
const std::string ExampleFile =
    "rem made by hand\n"
    "!common\n"
    "set Q=1\n"
    "!Fast\n"
    "#one pass\n"
    "enc.exe %AVS% %OUT%.tmp\n"
    "!Slow\n"
    "enc.exe -slow %AVS% %OUT%.tmp\n";

// The sizes in the long cases count bytes after text mode has turned CR LF into LF, which is why
// one expectation serves both forms of the file. Texts with a NUL byte are built with an explicit
// length, because a string made from the bare literal would end at the NUL.
std::vector<ProfileCase> Cases()
{
    // With pieces of 255 bytes, '!' plus 253 letters plus the line break fill one piece exactly;
    // with 254 letters the break moves into the next piece and the name arrives without it. In the
    // 2047-byte case, "!stop" starts a new piece for the copy and takes number 2, so C becomes
    // number 3. The list sees no header there: 2047 is 8 * 255 + 7, so its piece starts with seven
    // 'w'. "#dropped" goes together with its line break.
    return {
        {"the example file", ExampleFile, {"Fast\n", "Slow\n"},
         {{0, "enc.exe %AVS% %OUT%.tmp\n"}, {1, "enc.exe -slow %AVS% %OUT%.tmp\n"}, {-1, ""}, {2, ""}}},
        {"an empty file", "", {}, {{0, ""}}},
        {"no header line", "rem a\n#c\nx\n", {}, {{0, ""}}},
        {"a byte-order mark is skipped, so the first header counts", "\xEF\xBB\xBF!First\nf\n!Second\ns\n",
         {"First\n", "Second\n"}, {{0, "f\n"}, {1, "s\n"}, {2, ""}}},
        {"the shared header in front of all profiles", "!common\nq\n!A\na\n", {"A\n"}, {{0, "a\n"}, {1, ""}}},
        {"the shared header between two profiles", "!A\na\n!common\nq\n!B\nb\n", {"A\n", "B\n"},
         {{0, "a\n"}, {1, "b\n"}}},
        {"only the exact \"!common\\n\" is the shared header",
         "!Common\nc1\n!common \nc2\n!commonx\nc3\n! common\nc4\n!common", {"Common\n", "common \n", "commonx\n", " common\n", "common"},
         {{0, "c1\n"}, {1, "c2\n"}, {2, "c3\n"}, {3, "c4\n"}, {4, ""}}},
        {"names keep their blanks", "!  spaced name  \nx\n", {"  spaced name  \n"}, {{0, "x\n"}}},
        {"headers followed by a header and by the end of the file", "!A\n!B\n!C", {"A\n", "B\n", "C"},
         {{0, ""}, {1, ""}, {2, ""}}},
        {"comments, blanks and empty lines in the chosen body",
         "#top\n!A\n #kept\n\n#gone\nx\n  !not a header\n!B\n#b\n", {"A\n", "B\n"},
         {{0, " #kept\n\nx\n  !not a header\n"}, {1, ""}}},
        {"two profiles of the same name", "!Same\none\n!Same\ntwo\n", {"Same\n", "Same\n"},
         {{0, "one\n"}, {1, "two\n"}}},
        {"numbers that name no profile", "!A\na\n", {"A\n"},
         {{-1, ""}, {INT32_MIN, ""}, {1, ""}, {INT32_MAX, ""}}},
        {"a file that ends without a line break", "!A\nfirst\nlast", {"A\n"}, {{0, "first\nlast"}}},
        {"percent signs, carets and quotes stay as they are", "!A\nx.exe \"%OUT%\" 100%% ^& \"a b\" %~dp0\n",
         {"A\n"}, {{0, "x.exe \"%OUT%\" 100%% ^& \"a b\" %~dp0\n"}}},
        {"a NUL byte inside a command line is copied too", std::string("!A\nx\0y\n", 7), {"A\n"},
         {{0, std::string("x\0y\n", 4)}}},
        {"the list reads pieces of 255 bytes: a 253-byte name fits with its line break, a 254-byte one not",
         "!" + Repeat('a', 253) + "\nA1\n!" + Repeat('b', 254) + "\nB1\n", {Repeat('a', 253) + "\n", Repeat('b', 254)},
         {{0, "A1\n"}, {1, "B1\n"}}},
        {"the list and the copy cut a long line differently",
         "!P\n" + Repeat('x', 255) + "!inner\nP1\n!Q\nQ1\n", {"P\n", "inner\n", "Q\n"},
         {{0, Repeat('x', 255) + "!inner\nP1\n"}, {1, "Q1\n"}, {2, ""}}},
        {"the copy reads pieces of 2047 bytes: long lines are copied whole unless a piece starts with '!' or '#'",
         "!A\n" + Repeat('y', 2046) + "\n" + Repeat('z', 2047) + "\n" +
             "!B\n" + Repeat('w', 2047) + "!stop\nafter\n" +
             "!C\n" + Repeat('v', 2047) + "#dropped\nnext\n",
         {"A\n", "B\n", "C\n"},
         {{0, Repeat('y', 2046) + "\n" + Repeat('z', 2047) + "\n"},
          {1, Repeat('w', 2047)},
          {2, "after\n"},
          {3, Repeat('v', 2047) + "next\n"}}},
    };
}

struct Collected {
    std::vector<std::string> names;
};

// The callback handed to ListProfiles; context must point to a Collected. The name is stored as a
// std::string of its own, so the list stays valid whatever happens to the reader's buffer, and it
// ends at the first NUL.
void Collect(const char *name, void *context)
{
    static_cast<Collected *>(context)->names.push_back(name);
}

class ProfileFileTest : public ::testing::Test {
protected:
    // Makes the folder but no profile file. Each test writes its own, and the test for a missing
    // file depends on finding none.
    void SetUp() override
    {
        folder = MakeTempFolder("profiles");
        ASSERT_FALSE(folder.empty());
        profilePath = folder + "\\framulcator.ini";
        batchPath = folder + "\\copy.bat";
    }
    void TearDown() override { RemoveTree(folder); }

    // Copies profile number index into a fresh text-mode file, reading the
    // profile file as the batch writer does, and answers the bytes that
    // landed on disk.
    std::string CopyToDisk(int32_t index)
    {
        // Each call opens a new stream because copying moves the read position: a second copy from
        // the same stream would begin where the first one stopped.
        ProfileStream profile;
        bool opened = OpenProfileStream(profilePath.c_str(), &profile);
        EXPECT_TRUE(opened);
        // "wt" empties the file left by the previous call. Without that, a number that copies
        // nothing would still show the last profile's lines.
        FILE *batch = fopen(batchPath.c_str(), "wt");
        EXPECT_NE(nullptr, batch);
        // The ASSERT macros return without a value and so can't be used in a function that answers
        // a string. The failure is recorded by EXPECT, whatever did open is closed here, and the
        // text returned matches no expected copy.
        if (!opened || !batch) {
            if (opened)
                CloseProfileStream(&profile);
            if (batch)
                fclose(batch);
            return "<not opened>";
        }
        CopyProfile(&profile, index, batch);
        // The batch has to be closed before it is read back, since its last bytes may still sit in
        // the stream's buffer.
        fclose(batch);
        CloseProfileStream(&profile);
        std::string bytes;
        EXPECT_TRUE(ReadBinaryFile(batchPath, &bytes));
        return bytes;
    }

    std::string folder, profilePath, batchPath;
};

TEST_F(ProfileFileTest, ListsAndCopiesEveryCaseAlikeWithLfAndCrLf)
{
    for (const ProfileCase &c : Cases()) {
        // Both forms must give identical names and copies, because text mode drops the CR of each
        // CR LF while reading.
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (crlf ? " (CR LF file)" : " (LF file)"));
            ASSERT_TRUE(WriteBinaryFile(profilePath, crlf ? WithCrLf(c.file) : c.file));

            Collected listed;
            ASSERT_EQ(ProfilesListed, ListProfiles(profilePath.c_str(), Collect, &listed));
            EXPECT_EQ(c.names, listed.names);

            // The numbers come from the case and not from the listed names, as the two readers can
            // count differently: in the "!inner" case the list has three names, yet number 2
            // copies nothing.
            for (const auto &copy : c.copies) {
                SCOPED_TRACE("profileIndex " + std::to_string(copy.first));
                // Text mode writes each line break as CR LF.
                EXPECT_EQ(WithCrLf(copy.second), CopyToDisk(copy.first));
            }
        }
    }
}

TEST_F(ProfileFileTest, CopyReadsNoFurtherThanTheHeaderThatEndsTheBody)
{
    ASSERT_TRUE(WriteBinaryFile(profilePath, WithCrLf(ExampleFile)));
    ProfileStream profile;
    ASSERT_TRUE(OpenProfileStream(profilePath.c_str(), &profile));
    // The test goes on reading through this FILE itself, so it needs a text for which the stream
    // has one.
    ASSERT_NE(nullptr, profile.file) << "a file of plain ASCII is read as it is";
    FILE *batch = fopen(batchPath.c_str(), "wt");
    ASSERT_NE(nullptr, batch);
    // Profile 0 is "Fast". The copy has to read "!Slow" to learn that the body is over, and it
    // must stop there.
    CopyProfile(&profile, 0, batch);
    char next[CopyPieceSize];
    // The next read therefore gives the line behind "!Slow". A copy that read to the end of the
    // file would leave fgets with NULL, and one that stopped earlier would leave the header.
    EXPECT_STREQ("enc.exe -slow %AVS% %OUT%.tmp\n", fgets(next, sizeof next, profile.file));
    fclose(batch);
    CloseProfileStream(&profile);
}

// Whether a profile asks for the sound: %WAV% in a line that would be copied,
// and nowhere else.
struct SoundCase {
    const char *what;
    std::string file;              // with LF line breaks
    int32_t profileIndex;
    // Whether the text is expected to be found in that profile's copied lines.
    bool names;
};

TEST_F(ProfileFileTest, OnlyTheChosenProfilesCopiedLinesAskForTheSound)
{
    // "enc.exe " is 8 bytes and the 2037 'x' bring it to 2045, so "%W" fills the first piece of
    // 2047 bytes and "AV%" opens the second. A search that looked at each piece by itself would
    // miss it.
    const std::string longLine = "enc.exe " + Repeat('x', 2047 - 8 - 2) + "%WAV%\n";   // %W | AV%
    const SoundCase cases[] = {
        {"in a command line", "!A\nenc.exe -i \"%WAV%\"\n", 0, true},
        {"in lower and mixed case", "!A\nenc.exe -i %wAv%\n", 0, true},
        {"inside a longer run of percent signs", "!A\necho %%WAV%%\n", 0, true},
        {"in the last line without its line break", "!A\nx\nenc.exe %WAV%", 0, true},
        {"split between two pieces of a long line", "!A\n" + longLine, 0, true},
        {"only in a comment of the profile", "!A\n#enc.exe %WAV%\nenc.exe %AVS%\n", 0, false},
        {"only in another profile", "!A\nenc.exe %AVS%\n!B\nenc.exe %WAV%\n", 0, false},
        {"in the second profile, chosen", "!A\nx\n!B\n%WAV%\n", 1, true},
        {"only under the shared header", "!A\nx\n!common\nenc.exe %WAV%\n", 0, false},
        {"only in front of the first header", "enc.exe %WAV%\n!A\nx\n", 0, false},
        {"only in the header's name", "!%WAV% profile\nx\n", 0, false},
        {"with its closing sign missing", "!A\nenc.exe %WAV\n", 0, false},
        {"with another name around it", "!A\nenc.exe %WAVE% %XWAV%\n", 0, false},
        {"no profile with that number", "!A\nenc.exe %WAV%\n", 1, false},
        {"no profile chosen", "!A\nenc.exe %WAV%\n", -1, false},
    };
    for (const SoundCase &c : cases) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (crlf ? " (CR LF file)" : " (LF file)"));
            ASSERT_TRUE(WriteBinaryFile(profilePath, crlf ? WithCrLf(c.file) : c.file));
            ProfileStream profile;
            ASSERT_TRUE(OpenProfileStream(profilePath.c_str(), &profile));
            const char *const texts[] = {"%WAV%"};
            bool found = false;
            // The return value and the answer are separate things: the call succeeds for a number
            // that names no profile as well, and then found stays false.
            EXPECT_TRUE(ProfileMentions(&profile, c.profileIndex, texts, 1, &found));
            EXPECT_EQ(c.names, found);
            CloseProfileStream(&profile);
        }
    }
}

TEST_F(ProfileFileTest, MissingFileIsNotOpened)
{
    Collected listed;
    // The listing reports the failure through its result and must not have called Collect even
    // once.
    EXPECT_EQ(ProfileFileNotOpened, ListProfiles(profilePath.c_str(), Collect, &listed));
    EXPECT_TRUE(listed.names.empty());
    EXPECT_EQ(nullptr, OpenProfileFile(profilePath.c_str()));
}

TEST_F(ProfileFileTest, FileIsSharedWithAnEditorThatHoldsItOpenForWriting)
{
    ASSERT_TRUE(WriteBinaryFile(profilePath, WithCrLf(ExampleFile)));
    // The editor holds write access, so a reader can open the file only if it shares writing in
    // turn. Opening it without FILE_SHARE_WRITE would fail with a sharing violation.
    HANDLE editor = CreateFileA(profilePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, editor);

    Collected listed;
    EXPECT_EQ(ProfilesListed, ListProfiles(profilePath.c_str(), Collect, &listed));
    EXPECT_EQ((std::vector<std::string>{"Fast\n", "Slow\n"}), listed.names);
    // Closed before the second half, so that the reader's handle is the only one the next
    // CreateFileA has to get along with.
    CloseHandle(editor);

    // And the other way round: while a job reads the file, an editor can
    // still open it for writing.
    FILE *profile = OpenProfileFile(profilePath.c_str());
    ASSERT_NE(nullptr, profile);
    // Asking for GENERIC_WRITE succeeds only if OpenProfileFile opened the file with write
    // sharing. FILE_SHARE_READ is needed on this side because the reader already has the file open
    // for reading.
    editor = CreateFileA(profilePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
    EXPECT_NE(INVALID_HANDLE_VALUE, editor) << GetLastError();
    if (editor != INVALID_HANDLE_VALUE)
        CloseHandle(editor);
    fclose(profile);
}


// ---- A file saved as UTF-8, as Notepad saves it ----
//
// The same text, saved in the ANSI code page and as UTF-8 with and without
// the byte-order mark, must give the same pieces: names, copied bytes and
// what the lines name. The texts hold characters of the code page the
// program runs under (this program runs again under LC_ALL=ja_JP.UTF-8, code
// page 932, as profile_file_ja_test), so every case also has its ANSI twin.

std::wstring WideOf(const std::string &utf8)
{
    // The first call measures and the second fills. With the length passed explicitly, NUL bytes
    // inside the text are converted and no terminator is added. Invalid UTF-8 makes the count 0,
    // the same as empty input, so both give an empty string.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), NULL, 0);
    std::wstring wide(units > 0 ? units : 0, L'\0');
    if (units > 0)
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), &wide[0], units);
    return wide;
}

// The UTF-8 text in the ANSI code page; false where a character does not
// convert (the test's own texts must).
bool AnsiOf(const std::string &utf8, std::string *ansi)
{
    ansi->clear();
    std::wstring wide = WideOf(utf8);
    // An empty result means either an empty text, which converts to nothing and is fine, or
    // invalid UTF-8, which is a failure. The input's own size tells them apart.
    if (wide.empty())
        return utf8.empty();
    BOOL usedDefault = FALSE;
    // WC_NO_BEST_FIT_CHARS keeps Windows from putting in a similar-looking character without
    // reporting it. With the flag, such a character sets usedDefault and the text is refused.
    int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), (int)wide.size(), NULL, 0, NULL,
                                    &usedDefault);
    if (bytes <= 0 || usedDefault)
        return false;
    ansi->resize(bytes);
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), (int)wide.size(), &(*ansi)[0], bytes, NULL,
                        &usedDefault);
    return !usedDefault;
}

std::string Ansi(const std::string &utf8)
{
    std::string ansi;
    // A text that doesn't convert fails the test but doesn't stop it; the caller goes on with
    // whatever AnsiOf left in the string.
    EXPECT_TRUE(AnsiOf(utf8, &ansi)) << "the test's text does not convert: " << utf8;
    return ansi;
}

// Characters of the code page, in UTF-8: for 932 double-byte ones, two of
// them ending in 0x5C, and half-width katakana of one byte; for 1252 letters
// and the euro sign (0x80).
struct Samples {
    std::string wide, backslashed, single;
};

// Answers false for any other code page and leaves samples untouched; the tests that need sample
// characters then skip themselves.
bool SamplesOfCodePage(Samples *samples)
{
    if (GetACP() == 932) {
        *samples = {"\xE5\x8B\x95\xE7\x94\xBB", "\xE8\xA1\xA8\xE3\x82\xBD", "\xEF\xBD\xB1\xEF\xBD\xB2"};
        return true;
    }
    if (GetACP() == 1252) {
        *samples = {"\xC3\xA9\xC3\xA8", "\xE2\x82\xAC", "\xC3\xBC"};
        return true;
    }
    return false;
}

std::string RepeatText(const std::string &text, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += text;
    return out;
}

// prefix and then 'y' up to ansiBytes bytes in the code page.
std::string PadToAnsi(const std::string &prefix, size_t ansiBytes)
{
    std::string padded = prefix;
    // Length is measured in the code page because that is where the pieces must be cut. In 1252,
    // "enc " and two accented letters are 6 bytes, though 8 in UTF-8, so padding to 255 adds 249
    // 'y'. A prefix already longer than ansiBytes fails the check and gets no padding.
    size_t have = Ansi(prefix).size();
    EXPECT_LE(have, ansiBytes);
    while (have++ < ansiBytes)
        padded += 'y';
    return padded;
}

// What the readers make of the file at a path.
struct Reading {
    bool utf8;
    std::vector<std::string> names;
    std::vector<std::string> copies;           // for profile numbers -1 up to the count
    std::vector<std::string> mentions;         // which of %WAV%, %AVS16%, %AVS% each number's lines name
};

// The order is fixed: Read turns the three answers into the letters W, 6 and A by position.
const char *const MentionTexts[] = {"%WAV%", "%AVS16%", "%AVS%"};

class ProfileEncodingTest : public ProfileFileTest {
protected:
    Reading Read(const std::string &bytes)
    {
        Reading r;
        r.utf8 = false;
        EXPECT_TRUE(WriteBinaryFile(profilePath, bytes));
        Collected listed;
        EXPECT_EQ(ProfilesListed, ListProfiles(profilePath.c_str(), Collect, &listed, &r.utf8));
        r.names = listed.names;
        // One number below and one above the listed profiles are asked for as well. With two names
        // the numbers are -1, 0, 1 and 2, so entry i of copies and mentions belongs to number i -
        // 1.
        for (int32_t index = -1; index <= (int32_t)r.names.size(); index++) {
            r.copies.push_back(CopyToDisk(index));
            ProfileStream profile;
            EXPECT_TRUE(OpenProfileStream(profilePath.c_str(), &profile));
            bool found[3] = {false, false, false};
            EXPECT_TRUE(ProfileMentions(&profile, index, MentionTexts, 3, found));
            CloseProfileStream(&profile);
            // One letter or dash for each text, so that a failed comparison can be read at a
            // glance: "W6-" means the lines name %WAV% and %AVS16% but not %AVS%.
            r.mentions.push_back(std::string(found[0] ? "W" : "-") + (found[1] ? "6" : "-") + (found[2] ? "A" : "-"));
        }
        return r;
    }
};

TEST(ProfileEncoding, TheCodePageIsTheOneThisRunAsksFor)
{
    char expected[16];
    DWORD n = GetEnvironmentVariableA("FRAMULCATOR_EXPECT_ACP", expected, sizeof expected);
    // The call gives 0 when the variable isn't set, and the size it would need when the value
    // doesn't fit. In neither case does the buffer hold a usable number.
    if (n == 0 || n >= sizeof expected)
        GTEST_SKIP() << "no code page asked for; this run has " << GetACP();
    ASSERT_EQ((UINT)atoi(expected), GetACP()) << "the locale did not take effect";
}

TEST_F(ProfileEncodingTest, AUtf8FileReadsAsTheSameTextSavedInTheCodePage)
{
    Samples x;
    if (!SamplesOfCodePage(&x))
        GTEST_SKIP() << "no sample characters for code page " << GetACP();
    const std::string mark = "\xEF\xBB\xBF";
    // Every text needs a character outside ASCII, or the form without the mark would count as
    // plain text and fail the check of read.utf8. In 932 the characters of the long names take two
    // bytes each: '!' leaves 254 of the 255 bytes, which is 127 whole characters, while "!x"
    // leaves 253 and the cut falls inside the 127th.
    struct Case {
        const char *what;
        std::string text;          // UTF-8, LF line breaks
    } cases[] = {
        {"the example file",
         "# " + x.wide + " made by hand\n!common\nset Q=" + x.single + "\n!" + x.wide + " fast\n#one pass\n"
         "enc.exe %AVS% \"%OUT%" + x.backslashed + ".tmp\"\n!" + x.backslashed + "\nenc.exe -slow %AVS%\n"},
        {"a name and a line long enough to be cut, the cut inside a character and between two",
         "!" + RepeatText(x.wide, 140) + "\n!x" + RepeatText(x.backslashed, 140) + "\n" +
             "rem " + RepeatText(x.wide, 1100) + "\nrem x" + RepeatText(x.backslashed, 1100) + "\nexit\n"},
        {"a piece of a long line that starts with '!' or '#'",
         "!P\n" + PadToAnsi("enc " + x.wide, 255) + "!listed " + x.single + "\n" +
             PadToAnsi("enc " + x.wide, 2047) + "!copied\nafter\n!Q\n" + PadToAnsi(x.single, 2047) + "#gone\nq\n"},
        {"lone CRs, CR CR LF and a CR at the end",
         "!" + x.wide + "\nx" + x.single + "\rlone\r\r\nnext\n\r\n!Last\nz\r"},
        {"a Ctrl-Z ends the text", "!" + x.wide + "\nbefore\x1a" "after\n!Hidden " + x.single + "\nh\n"},
        {"a NUL byte in a command line", "!" + x.wide + std::string("\nx\0y", 4) + x.backslashed + "\n"},
        {"%WAV%, %AVS16% and %AVS% in the lines, and under !common",
         "!common\n%AVS%\n!" + x.wide + "\nenc " + x.backslashed + " %wav% %Avs16%\n!B\n" + x.single +
             PadToAnsi("", 2040) + "%AVS%\n"},
        {"a file that ends without a line break", "!" + x.single + "\nlast " + x.wide},
    };
    for (const Case &c : cases) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (crlf ? " (CR LF file)" : " (LF file)"));
            std::string utf8 = crlf ? WithCrLf(c.text) : c.text;
            // The reading of the code page form is the reference; both UTF-8 forms below are held
            // against it.
            Reading ansi = Read(Ansi(utf8));
            EXPECT_FALSE(ansi.utf8) << "the text in the code page is read as it is";
            for (const std::string &prefix : {std::string(), mark}) {
                SCOPED_TRACE(prefix.empty() ? "UTF-8" : "UTF-8 with the byte-order mark");
                Reading read = Read(prefix + utf8);
                EXPECT_TRUE(read.utf8);
                EXPECT_EQ(ansi.names, read.names);
                EXPECT_EQ(ansi.copies, read.copies);
                EXPECT_EQ(ansi.mentions, read.mentions);
            }
        }
    }
}

TEST_F(ProfileEncodingTest, TheMarkOrValidUtf8WithAByteOf0x80OrMoreMakesAFileUtf8)
{
    Samples x;
    if (!SamplesOfCodePage(&x))
        GTEST_SKIP() << "no sample characters for code page " << GetACP();
    const std::string mark = "\xEF\xBB\xBF";
    // Mark, one header and comment lines up to size bytes.
    auto fileOfSize = [&](size_t size) {
        // The names show how the file was read. If the mark is recognised, "!Hidden" is a header;
        // if the file is read as it is, the mark's bytes stand in front of that '!', and only
        // "Shown" is listed.
        std::string file = mark + "!Hidden\nh\n!Shown\ns\n";
        // Whole comment lines of 81 bytes are added while they fit, and a shorter one fills the
        // rest. For 200 bytes, the 22 at the start and two lines make 184, and the last line takes
        // 16: '#', 14 'c' and the line break. The rest must be at least 2 bytes, since the
        // subtraction below is unsigned.
        while (file.size() + 81 <= size)
            file += "#" + std::string(79, 'c') + "\n";
        file += "#" + std::string(size - file.size() - 2, 'c') + "\n";
        return file;
    };
    // Without the mark, one invalid sequence anywhere, even behind a Ctrl-Z, leaves the whole file
    // as it is, including parts that would be valid UTF-8. With the mark the file counts as UTF-8
    // regardless, and a bad byte shows as '?'.
    struct Case {
        const char *what;
        std::string file;
        bool utf8;
        std::vector<std::string> names;
    } cases[] = {
        {"plain ASCII", "!A\na\n", false, {"A\n"}},
        {"the mark and ASCII", mark + "!A\na\n", true, {"A\n"}},
        {"the mark and nothing else", mark, true, {}},
        {"UTF-8 without the mark", "!A" + x.wide + "\n", true, {"A" + Ansi(x.wide) + "\n"}},
        {"a character the code page cannot hold shows as '?'", "!A\xED\x95\x9C" + x.single + "\n", true,
         {"A?" + Ansi(x.single) + "\n"}},
        {"... and one outside the BMP as one '?'", "!\xF0\x9F\x98\x80" "B\n", true, {"?B\n"}},
        {"the mark, then a byte that is not UTF-8", mark + "!A\xFF" "B\n", true, {"A?B\n"}},
        {"code page 1252's e acute, untouched", "!Caf\xE9\n", false, {"Caf\xE9\n"}},
        {"Shift-JIS, untouched", "!\x93\xAE\x89\xE6 \x95\x5C\n", false, {"\x93\xAE\x89\xE6 \x95\x5C\n"}},
        {"Shift-JIS that starts as valid UTF-8 (half-width \xEF\xBE\x83\xEF\xBD\xA9 is C3 A9)",
         "!\xC3\xA9\n!\x83\x5C\n", false, {"\xC3\xA9\n", "\x83\x5C\n"}},
        {"an overlong form", "!\xC0\xAF\n", false, {"\xC0\xAF\n"}},
        {"an encoded surrogate", "!\xED\xA0\x80\n", false, {"\xED\xA0\x80\n"}},
        {"past U+10FFFF", "!\xF4\x90\x80\x80\n", false, {"\xF4\x90\x80\x80\n"}},
        {"a character cut off at the end", "!\xC3\xA9\n\xE5\x8B", false, {"\xC3\xA9\n"}},
        {"valid UTF-8 up to a Ctrl-Z, not behind it", "!\xC3\xA9\n\x1a\xFF", false, {"\xC3\xA9\n"}},
        {"with the mark, exactly as large as is checked", fileOfSize(Utf8FileMostBytes), true,
         {"Hidden\n", "Shown\n"}},
        {"with the mark, a byte larger: read as it is", fileOfSize(Utf8FileMostBytes + 1), false, {"Shown\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reading read = Read(c.file);
        EXPECT_EQ(c.utf8, read.utf8);
        // The names of a file read as it is are its bytes, untouched.
        EXPECT_EQ(c.names, read.names);
    }
}

// The lines a batch would get are checked for a character the code page
// cannot hold; no other line is. Korean 한 (U+D55C) and 😀 (U+1F600) are in
// neither code page 1252 nor 932.
TEST_F(ProfileEncodingTest, OnlyTheChosenProfilesCopiedLinesAreCheckedForCharactersTheCodePageCannotHold)
{
    const std::string hangul = "\xED\x95\x9C", emoji = "\xF0\x9F\x98\x80", mark = "\xEF\xBB\xBF";
    struct Case {
        const char *what;
        std::string file;
        int32_t index;
        int32_t line;              // 0: none found
        // Where the mark is followed by a byte that isn't UTF-8, this is the byte itself, 0xFF,
        // and notUtf8 is set.
        uint32_t codePoint;
        bool notUtf8;
        // Unlike the names from ListProfiles, this one is expected without its line break.
        const char *name;
    } cases[] = {
        {"in a command line", "!A\nx\nenc " + hangul + "\n", 0, 3, 0xD55C, false, "A"},
        {"outside the BMP", "!A\n" + emoji + "\n", 0, 2, 0x1F600, false, "A"},
        {"the first of two", mark + "!A\n\nx " + emoji + " " + hangul + "\n", 0, 3, 0x1F600, false, "A"},
        {"in the second profile, chosen", "!A\nx\n!B\n" + hangul + "\n", 1, 4, 0xD55C, false, "B"},
        {"only in another profile", "!A\nx\n!B\n" + hangul + "\n", 0, 0, 0, false, ""},
        {"only in a comment of the chosen profile", "!A\n#" + hangul + "\nx\n", 0, 0, 0, false, ""},
        {"only in the chosen profile's name", "!A " + hangul + "\nx\n", 0, 0, 0, false, ""},
        {"only under the shared header", "!A\nx\n!common\n" + hangul + "\n", 0, 0, 0, false, ""},
        {"only in front of the first header", hangul + "\n!A\nx\n", 0, 0, 0, false, ""},
        {"only behind a Ctrl-Z", "!A\nx\n\x1a" + hangul + "\n", 0, 0, 0, false, ""},
        {"no profile of that number", "!A\n" + hangul + "\n", 1, 0, 0, false, ""},
        {"no profile chosen", "!A\n" + hangul + "\n", -1, 0, 0, false, ""},
        {"lines are counted by their line feeds, CR LF or LF, not by a lone CR",
         "!A\r\nx\ry\r\n\n" + hangul + "\n", 0, 4, 0xD55C, false, "A"},
        {"in a later piece of a long line", "!A\n" + std::string(3000, 'x') + hangul + "\n", 0, 2, 0xD55C, false, "A"},
        {"the mark, then a byte that is not UTF-8", mark + "!A\nx\xFFy\n", 0, 2, 0xFF, true, "A"},
        {"the same byte without the mark: the file is read as it is", "!A\nx\xFFy\n", 0, 0, 0, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBinaryFile(profilePath, c.file));
        ProfileStream profile;
        ASSERT_TRUE(OpenProfileStream(profilePath.c_str(), &profile));
        ProfileCharacter found;
        bool any = FindUnconvertedCharacter(&profile, c.index, &found);
        CloseProfileStream(&profile);
        EXPECT_EQ(c.line != 0, any);
        // A wrong answer in either direction has already been reported above. The fields of found
        // are looked at only when a character was both expected and found.
        if (!any || c.line == 0)
            continue;
        EXPECT_EQ(c.index, found.profileIndex);
        EXPECT_EQ(c.line, found.line);
        EXPECT_EQ(c.codePoint, found.codePoint);
        EXPECT_EQ(c.notUtf8, found.notUtf8);
        EXPECT_TRUE(found.named);
        EXPECT_STREQ(c.name, found.name);
    }
}

}  // namespace
