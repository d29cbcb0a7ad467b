// The plug-in's process-wide state: the settings block the host takes and
// hands back, and the file locations PluginInit derives from the host's path,
// checked byte for byte, on a Japanese system among others.
#include <gtest/gtest.h>

#include "hosts/aviutl/plugin.h"
#include "support/support.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Two lower-case digits per byte, the same form the probe prints, so that a mismatch shows as
// readable text.
std::string Hex(const std::string &bytes)
{
    std::string hex;
    char pair[3];
    // Unsigned, because a plain char above 0x7F would be sign-extended and 0xAB would print as
    // ffffffab.
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// Builds a string from byte values. Zeros within it are kept, which a plain C string literal would
// lose at the first NUL.
std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back((char)v);
    return s;
}

// ---- Settings block ----

struct SetCase {
    const char *what;
    // Passes NULL in place of the buffer; the size is still handed over.
    bool nullBuffer;
    std::string bytes;             // what the host hands in
    int size;
    int answer;
    // A refused row repeats {7, 1}, which shows that a refusal leaves both settings as they were.
    PluginSettings after;          // from {7, 1}
};

// Each block holds two little-endian 32-bit words, the profile index first and the shutdown
// setting second. E8 03 00 00 is 0x3E8, so the index becomes 1000; FB FF FF FF is -5.
const SetCase SetCases[] = {
    {"-1 for no profile chosen is kept as it is", false,
     Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}), 8, 8, {-1, 1}},
    {"an index past every profile is kept as it is", false,
     Bytes({0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), 8, 8, {1000, 0}},
    {"neither word is range-tested", false,
     Bytes({0xFF, 0xFF, 0xFF, 0x7F, 0xFB, 0xFF, 0xFF, 0xFF}), 8, 8, {0x7FFFFFFF, -5}},
    {"4 bytes are refused", false,
     Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), 4, 0, {7, 1}},
    {"16 bytes are refused", false,
     Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), 16, 0, {7, 1}},
    {"0 bytes are refused", false, Bytes({0x02, 0, 0, 0, 0, 0, 0, 0}), 0, 0, {7, 1}},
    {"a negative size is refused", false, Bytes({0x02, 0, 0, 0, 0, 0, 0, 0}), -8, 0, {7, 1}},
    {"a null buffer is refused", true, std::string(), 8, 0, {7, 1}},
};

TEST(SettingsBlock, SetTakesExactlyEightBytesUnaltered)
{
    for (const SetCase &c : SetCases) {
        SCOPED_TRACE(c.what);
        // Set afresh for each row, so that neither a refusal nor a wrong write can hide behind the
        // row before.
        CurrentSettings = {7, 1};
        std::string buffer = c.bytes;
        EXPECT_EQ(c.answer, PluginConfigSet(c.nullBuffer ? NULL : &buffer[0], c.size));
        EXPECT_EQ(c.after.profileIndex, CurrentSettings.profileIndex);
        EXPECT_EQ(c.after.shutdownAfterFinish, CurrentSettings.shutdownAfterFinish);
        EXPECT_EQ(c.bytes, buffer) << "the host's buffer is only read";
    }
}

TEST(SettingsBlock, GetWritesTheEightBytesWhateverSizeIsPassed)
{
    const std::string block = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0x00, 0x00});
    for (int size : {8, 4, 16, 0}) {
        SCOPED_TRACE(size);
        CurrentSettings = {-1, 1000};
        // Twice the block's size and filled with a marker: bytes 8 to 15 must still be AB
        // afterwards, even when 16 was passed as the size.
        std::string buffer(16, '\xAB');
        EXPECT_EQ(8, PluginConfigGet(&buffer[0], size));
        EXPECT_EQ(Hex(block + std::string(8, '\xAB')), Hex(buffer));
    }
}

// The answer is the block's size whether or not there is anywhere to write it, and asking must not
// disturb the settings.
TEST(SettingsBlock, GetWithANullBufferAnswersEightAndChangesNothing)
{
    for (int size : {8, 0}) {
        CurrentSettings = {3, 1};
        EXPECT_EQ(8, PluginConfigGet(NULL, size));
        EXPECT_EQ(3, CurrentSettings.profileIndex);
        EXPECT_EQ(1, CurrentSettings.shutdownAfterFinish);
    }
}

TEST(SettingsBlock, WhatIsSetIsWhatTheHostGetsBack)
{
    // The words are -2 and 0x80000002, values no ordinary setting has, so any clamping or
    // conversion to a truth value on the way would show.
    std::string in = Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x80});
    ASSERT_EQ(8, PluginConfigSet(&in[0], 8));
    std::string out(8, '\0');
    ASSERT_EQ(8, PluginConfigGet(&out[0], 8));
    EXPECT_EQ(Hex(in), Hex(out));
}

// ---- The profile file's path, for texts alike in every code page ----

struct PathCase {
    const char *what;
    std::string exePath;           // the buffer, NULs and all
    int length;                    // the count the module query answered
    // The room the function is told it has, terminator included.
    int outSize;
    bool fits;
    // Left empty where the result does not fit; the test then looks only at the first byte.
    std::string expected;
};

// 3 + 2028 + 1 bytes. With the 15 characters of framulcator.ini and the terminator the result
// takes 2048 bytes; the row with a folder one byte longer needs 2049 and is expected to be
// refused.
const std::string LongFolder = "C:\\" + std::string(2028, 'f') + "\\";   // 2032 bytes

// The two short rows around the limit work the same way: "C:\a\" is 5 bytes and the name with its
// NUL 16, so 21 bytes suffice and 20 do not. Where only 4 characters are counted, the text looked
// at is "C:\a", whose last backslash is the root's. In the row with a NUL, the backslashes behind
// it lie within the count of 8 and still must not be found.
const PathCase PathCases[] = {
    {"the executable's own folder", "C:\\AviUtl\\aviutl.exe", 19, PathBufferSize, true,
     "C:\\AviUtl\\framulcator.ini"},
    {"only the last backslash counts", "C:\\a\\b\\c\\aviutl.exe", 18, PathBufferSize, true,
     "C:\\a\\b\\c\\framulcator.ini"},
    {"a drive root", "C:\\aviutl.exe", 12, PathBufferSize, true, "C:\\framulcator.ini"},
    {"a share", "\\\\host\\share\\aviutl.exe", 23, PathBufferSize, true,
     "\\\\host\\share\\framulcator.ini"},
    {"no backslash gives the bare name", "aviutl.exe", 10, PathBufferSize, true, "framulcator.ini"},
    {"an empty path gives the bare name", "", 0, PathBufferSize, true, "framulcator.ini"},
    {"only the counted characters are looked at", "C:\\a\\b\\aviutl.exe", 4, PathBufferSize, true,
     "C:\\framulcator.ini"},
    {"the walk ends at a NUL within the count", std::string("C:\\a\0\\b\\", 8), 8, PathBufferSize,
     true, "C:\\framulcator.ini"},
    {"a result that just fits", "C:\\a\\x.exe", 10, 5 + 16, true, "C:\\a\\framulcator.ini"},
    {"a result one byte too long", "C:\\a\\x.exe", 10, 5 + 15, false, ""},
    {"the longest folder that leaves room for the name", LongFolder + "aviutl.exe",
     (int)LongFolder.size() + 10, PathBufferSize, true, LongFolder + "framulcator.ini"},
    {"a folder one byte longer", "C:\\" + std::string(2029, 'f') + "\\aviutl.exe", 2043,
     PathBufferSize, false, ""},
};

TEST(ProfileFilePath, Cases)
{
    for (const PathCase &c : PathCases) {
        SCOPED_TRACE(c.what);
        // The 16 marker bytes past outSize catch a write beyond the room that was announced.
        std::string out(c.outSize + 16, '\x11');
        bool fits = ComputeProfileFilePath(c.exePath.data(), c.length, &out[0], c.outSize);
        EXPECT_EQ(c.fits, fits);
        if (c.fits)
            EXPECT_EQ(c.expected, std::string(out.c_str()));
        else
            EXPECT_EQ('\0', out[0]) << "a result that does not fit leaves the path empty";
        EXPECT_EQ(std::string(16, '\x11'), out.substr(c.outSize)) << "written past the buffer";
    }
}

// ---- PluginInit from a stand-in host on a Japanese system (code page 932) ----

std::wstring Widen(const std::string &ascii)
{
    // Each char becomes one wide character by itself, which is right for ASCII only; Japanese
    // names are written as wide literals instead.
    return std::wstring(ascii.begin(), ascii.end());
}

// The bytes a name has in code page 932, as the host's ANSI calls see it.
std::string InCodePage932(const std::wstring &text)
{
    char bytes[4096];
    // The length is passed, so the result carries no terminator. A failed conversion answers 0 and
    // gives an empty string.
    int n = WideCharToMultiByte(932, 0, text.c_str(), (int)text.size(), bytes, sizeof bytes, NULL, NULL);
    return std::string(bytes, n > 0 ? n : 0);
}

// Runs the probe at exePath, which inherits this program's code page: Wine
// takes it from the LC_ALL it was started with (ctest sets it), not from the
// Windows environment handed to CreateProcess. Wide calls, because the path
// may hold Japanese names.
bool RunProbe(const std::wstring &exePath, const std::string &reportPath,
              const std::vector<std::string> &arguments, std::string *report)
{
    // Without this, a probe that never wrote its report could pass on the strength of an older
    // one.
    DeleteFileA(reportPath.c_str());
    // The two paths are quoted because they may hold spaces. The further arguments are not, so
    // they must be free of spaces, as hex digits with a colon and a count are.
    std::wstring line = L"\"" + exePath + L"\" \"" + Widen(reportPath) + L"\"";
    for (const std::string &a : arguments)
        line += L" " + Widen(a);
    // CreateProcessW may write into the command line it is given, so it gets a buffer of its own.
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    if (!CreateProcessW(exePath.c_str(), writable.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &created))
        return false;
    CloseHandle(created.hThread);
    bool ended = WaitForSingleObject(created.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) {
        // Termination is only requested here. The wait that follows makes sure the process is gone
        // before its executable is deleted.
        TerminateProcess(created.hProcess, 0xDEAD);
        WaitForSingleObject(created.hProcess, INFINITE);
    }
    // Starts as a failure, so that an exit code that cannot be read does not count as success.
    DWORD code = 1;
    GetExitCodeProcess(created.hProcess, &code);
    CloseHandle(created.hProcess);
    return ended && code == 0 && ReadBinaryFile(reportPath, report);
}

// Runs copies of the probe under names and folders of a test's choosing, and only where the
// process really has code page 932. RunCopy notes each file and folder it makes, and TearDown
// removes them from those notes.
class JapaneseHost : public ::testing::Test {
protected:
    std::string temp;
    std::vector<std::wstring> copies;     // probe copies to delete
    std::vector<std::wstring> folders;    // made by the test, deepest last

    void SetUp() override
    {
        ASSERT_EQ(932u, GetACP()) << "run under LC_ALL=ja_JP.UTF-8, with that locale generated";
        temp = MakeTempFolder("plugininit");
        ASSERT_FALSE(temp.empty());
    }

    void TearDown() override
    {
        // Files go first and folders follow from the deepest up, because RemoveDirectoryW takes
        // only an empty folder.
        for (const std::wstring &c : copies)
            DeleteFileW(c.c_str());
        for (auto f = folders.rbegin(); f != folders.rend(); ++f)
            RemoveDirectoryW(f->c_str());
        RemoveTree(temp);
    }

    // Copies the probe to folder\name (making the folder and its parents
    // below temp) and runs it there.
    std::string RunCopy(const std::wstring &folder, const std::wstring &name,
                        const std::vector<std::string> &arguments = {})
    {
        size_t at = Widen(temp).size();
        // Makes one level per round, starting behind temp: for temp\nest\a\b it creates temp\nest,
        // then temp\nest\a, and at npos the whole path. A drive root such as "C:" is shorter than
        // temp, so nothing is created.
        while (at != std::wstring::npos && at < folder.size()) {
            at = folder.find(L'\\', at + 1);
            std::wstring part = folder.substr(0, at);
            // A folder that already exists makes the call fail and is not noted again, so each is
            // removed once.
            if (CreateDirectoryW(part.c_str(), NULL))
                folders.push_back(part);
        }
        std::wstring exe = folder + L"\\" + name;
        if (!CopyFileW(Widen(BinPath("plugin_init_probe.exe")).c_str(), exe.c_str(), FALSE)) {
            ADD_FAILURE() << "could not copy the probe";
            return std::string();
        }
        // Noted before the run, so that the copy is deleted whatever the probe does.
        copies.push_back(exe);
        std::string report;
        EXPECT_TRUE(RunProbe(exe, temp + "\\report.txt", arguments, &report));
        EXPECT_EQ("932", ReportValue(report, "acp")) << "the Japanese code page did not take effect";
        return report;
    }
};

struct InitCase {
    const char *what;
    std::wstring folder;           // below the temporary folder, or a drive root
    std::wstring exeName;
};

TEST_F(JapaneseHost, ProfileFileLiesBesideTheHost)
{
    wchar_t rootName[64];
    // The process id keeps this copy apart from one that another run may put in the same drive
    // root.
    swprintf(rootName, 64, L"framulcator_probe_%lu.exe", GetCurrentProcessId());
    const std::wstring t = Widen(temp);
    // 表 is 95 5C and ソ is 83 5C in code page 932: each ends in a backslash's byte.
    const InitCase cases[] = {
        {"a drive root", L"C:", rootName},
        {"a nested folder", t + L"\\nest\\a\\b", L"aviutl.exe"},
        {"a Japanese folder name whose last byte is 0x5C", t + L"\\表示ソフト\\表ソ", L"aviutl.exe"},
        {"a Japanese executable name holding 0x5C", t + L"\\表ソ", L"表ソ.exe"},
        {"half-width katakana, which are single bytes", t + L"\\ｱﾋﾞ", L"ｿﾌﾄ.exe"},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string report = RunCopy(c.folder, c.exeName);
        EXPECT_EQ("0000000000000000", ReportValue(report, "settings")) << "both settings 0 at load";
        EXPECT_EQ("1", ReportValue(report, "init"));
        // Both expectations are converted from the wide names, so the host path and the profile
        // path are compared as the bytes an ANSI call gives.
        EXPECT_EQ(Hex(InCodePage932(c.folder + L"\\" + c.exeName)), ReportValue(report, "host"));
        EXPECT_EQ(Hex(InCodePage932(c.folder + L"\\framulcator.ini")), ReportValue(report, "profile"));
    }
}

// A path handed to the probe as hex, so that its bytes reach the function unchanged by any
// command-line conversion.
struct Cp932Case {
    const char *what;
    std::string path;              // bytes in code page 932
    int length;
    std::string expected;
};

TEST_F(JapaneseHost, BackslashIsFoundByCharactersOfCodePage932)
{
    const std::string ini = "framulcator.ini";
    // The bytes 95 5C form one character, so in "C:\a\" followed by them the last backslash is the
    // one at index 4, not the byte at index 6. Where the count of 4 ends between the two, the lead
    // byte stands alone and the root's backslash at index 2 is the one that counts.
    const Cp932Case cases[] = {
        {"a name ending in 表 is no folder", "C:\\a\\\x95\x5C", 7, "C:\\a\\" + ini},
        {"表 alone is a name, not a folder", "\x95\x5C", 2, ini},
        {"ソ after a root backslash", "\\\x83\x5C", 3, "\\" + ini},
        {"a real backslash right after 表", "C:\\\x95\x5C\\x", 7, "C:\\\x95\x5C\\" + ini},
        {"表 cut by the count: its lead byte alone", "C:\\\x95\x5C", 4, "C:\\" + ini},
        {"a lead byte before the NUL", std::string("C:\\\x95\0\\", 6), 6, "C:\\" + ini},
        {"half-width ｱ is a single byte", "C:\\\xB1\\x", 6, "C:\\\xB1\\" + ini},
    };
    std::vector<std::string> arguments;
    // Written as <hex>:<count>; a NUL within a path travels as 00.
    for (const Cp932Case &c : cases)
        arguments.push_back(Hex(c.path) + ":" + std::to_string(c.length));
    ASSERT_NE(0u, arguments.size());

    // One run answers for all cases; the probe numbers its lines from 0 in argument order, which
    // the loop below relies on.
    std::string report = RunCopy(Widen(temp) + L"\\cases", L"probe.exe", arguments);

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(Hex(cases[i].expected), ReportValue(report, "case" + std::to_string(i)));
    }
}

}  // namespace
