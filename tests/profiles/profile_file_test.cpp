// The profile file as the dialog lists it and as a job copies from it: real
// files read in text mode, every case once with LF and once with CR LF line
// breaks, the copied lines compared byte for byte as they land on disk.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "profiles/profiles.h"
#include "support/support.h"

namespace {

struct ProfileCase {
    const char *what;                                   // printed when the case fails
    std::string file;                                   // with LF line breaks
    std::vector<std::string> names;                     // as ListProfiles hands them out
    std::vector<std::pair<int32_t, std::string>> copies; // profileIndex, copied text in memory
};

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

std::string WithCrLf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

const std::string ExampleFile =
    "rem made by hand\n"
    "!common\n"
    "set Q=1\n"
    "!Fast\n"
    "#one pass\n"
    "enc.exe %AVS% %OUT%.tmp\n"
    "!Slow\n"
    "enc.exe -slow %AVS% %OUT%.tmp\n";

std::vector<ProfileCase> Cases()
{
    return {
        {"the example file", ExampleFile, {"Fast\n", "Slow\n"},
         {{0, "enc.exe %AVS% %OUT%.tmp\n"}, {1, "enc.exe -slow %AVS% %OUT%.tmp\n"}, {-1, ""}, {2, ""}}},
        {"an empty file", "", {}, {{0, ""}}},
        {"no header line", "rem a\n#c\nx\n", {}, {{0, ""}}},
        {"a byte-order mark hides the first header", "\xEF\xBB\xBF!Hidden\nh\n!Shown\ns\n", {"Shown\n"},
         {{0, "s\n"}, {1, ""}}},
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

void Collect(const char *name, void *context)
{
    static_cast<Collected *>(context)->names.push_back(name);
}

class ProfileFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = MakeTempFolder("profiles");
        ASSERT_FALSE(folder.empty());
        profilePath = folder + "\\framulcator.ini";
        batchPath = folder + "\\copy.bat";
    }
    void TearDown() override { RemoveTree(folder); }

    // Copies profile number index into a fresh text-mode file and answers
    // the bytes that landed on disk.
    std::string CopyToDisk(int32_t index)
    {
        FILE *profile = OpenProfileFile(profilePath.c_str());
        EXPECT_NE(nullptr, profile);
        FILE *batch = fopen(batchPath.c_str(), "wt");
        EXPECT_NE(nullptr, batch);
        if (!profile || !batch)
            return "<not opened>";
        CopyProfile(profile, index, batch);
        fclose(batch);
        fclose(profile);
        std::string bytes;
        EXPECT_TRUE(ReadBinaryFile(batchPath, &bytes));
        return bytes;
    }

    std::string folder, profilePath, batchPath;
};

TEST_F(ProfileFileTest, ListsAndCopiesEveryCaseAlikeWithLfAndCrLf)
{
    for (const ProfileCase &c : Cases()) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (crlf ? " (CR LF file)" : " (LF file)"));
            ASSERT_TRUE(WriteBinaryFile(profilePath, crlf ? WithCrLf(c.file) : c.file));

            Collected listed;
            ASSERT_EQ(ProfilesListed, ListProfiles(profilePath.c_str(), Collect, &listed));
            EXPECT_EQ(c.names, listed.names);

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
    FILE *profile = OpenProfileFile(profilePath.c_str());
    ASSERT_NE(nullptr, profile);
    FILE *batch = fopen(batchPath.c_str(), "wt");
    ASSERT_NE(nullptr, batch);
    CopyProfile(profile, 0, batch);
    char next[CopyPieceSize];
    EXPECT_STREQ("enc.exe -slow %AVS% %OUT%.tmp\n", fgets(next, sizeof next, profile));
    fclose(batch);
    fclose(profile);
}

// Whether a profile asks for the sound: %WAV% in a line that would be copied,
// and nowhere else.
struct SoundCase {
    const char *what;
    std::string file;              // with LF line breaks
    int32_t profileIndex;
    bool names;
};

TEST_F(ProfileFileTest, OnlyTheChosenProfilesCopiedLinesAskForTheSound)
{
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
            FILE *profile = OpenProfileFile(profilePath.c_str());
            ASSERT_NE(nullptr, profile);
            const char *const texts[] = {"%WAV%"};
            bool found = false;
            EXPECT_TRUE(ProfileMentions(profile, c.profileIndex, texts, 1, &found));
            EXPECT_EQ(c.names, found);
            fclose(profile);
        }
    }
}

TEST_F(ProfileFileTest, MissingFileIsNotOpened)
{
    Collected listed;
    EXPECT_EQ(ProfileFileNotOpened, ListProfiles(profilePath.c_str(), Collect, &listed));
    EXPECT_TRUE(listed.names.empty());
    EXPECT_EQ(nullptr, OpenProfileFile(profilePath.c_str()));
}

TEST_F(ProfileFileTest, FileIsSharedWithAnEditorThatHoldsItOpenForWriting)
{
    ASSERT_TRUE(WriteBinaryFile(profilePath, WithCrLf(ExampleFile)));
    HANDLE editor = CreateFileA(profilePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, editor);

    Collected listed;
    EXPECT_EQ(ProfilesListed, ListProfiles(profilePath.c_str(), Collect, &listed));
    EXPECT_EQ((std::vector<std::string>{"Fast\n", "Slow\n"}), listed.names);
    CloseHandle(editor);

    // And the other way round: while a job reads the file, an editor can
    // still open it for writing.
    FILE *profile = OpenProfileFile(profilePath.c_str());
    ASSERT_NE(nullptr, profile);
    editor = CreateFileA(profilePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
    EXPECT_NE(INVALID_HANDLE_VALUE, editor) << GetLastError();
    if (editor != INVALID_HANDLE_VALUE)
        CloseHandle(editor);
    fclose(profile);
}

}  // namespace
