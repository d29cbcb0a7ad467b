// The job's temporary names, the frame-source script, the encoder batch and
// the command line: real files compared byte for byte as they lie on disk,
// the frame rate checked against msvcrt's own "%f", under the C locale and
// under one that prints a decimal comma, and files that cannot be written
// whole because the process may not grow a file.
#include <gtest/gtest.h>

#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "job/job.h"
#include "support/support.h"
#include "unix_child.h"

namespace {

// The prologue as it must stand in the batch file, line breaks as on disk.
const std::string PrologueOnDisk =
    "@echo off\r\n"
    "set \"OUT=%~dpn1\"\r\n"
    "set \"EXT=%~x1\"\r\n"
    "set \"PATH=%~dp2tools;%PATH%\"\r\n"
    "set AVS=%3\r\n"
    "set \"PORT=%4\"\r\n"
    "set \"TMPF=tmp%5__\"\r\n"
    "set \"PID=%5\"\r\n"
    "set \"FPS=%6\"\r\n"
    "%~d1\r\n"
    "cd \"%~p1\"\r\n";

// The profile file of the worked example, as a user's editor saves it.
const std::string ExampleProfileFile =
    "!common\r\n"
    "set Q=1\r\n"
    "!Fast\r\n"
    "#one pass\r\n"
    "enc.exe %AVS% %OUT%.tmp\r\n"
    "mux.exe %OUT%.tmp %FPS% %OUT%%EXT%\r\n"
    "del %OUT%.tmp\r\n"
    "!Slow\r\n"
    "enc.exe -slow %AVS% %OUT%.tmp\r\n";

float Rate(int32_t numerator, int32_t denominator)
{
    return (float)((double)numerator / (double)denominator);
}

std::string Format(float value)
{
    char text[64];
    int length = FormatFrameRate(value, text, sizeof text);
    EXPECT_EQ((int)strlen(text), length);
    return text;
}

// msvcrt's own printf and setlocale, looked up by name so that neither
// MinGW's printf nor a header macro stands in between.
typedef int(__cdecl *SnprintfFn)(char *, size_t, const char *, ...);
typedef char *(__cdecl *SetlocaleFn)(int, const char *);

SnprintfFn MsvcrtSnprintf()
{
    return (SnprintfFn)GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_snprintf");
}

SetlocaleFn MsvcrtSetlocale()
{
    return (SetlocaleFn)GetProcAddress(GetModuleHandleA("msvcrt.dll"), "setlocale");
}

std::string MsvcrtF(double value)
{
    char text[128];
    MsvcrtSnprintf()(text, sizeof text, "%f", value);
    text[sizeof text - 1] = '\0';
    return text;
}

// The process's environment variable, restored when the test ends.
struct SavedVariable {
    std::string name;
    bool present;
    std::string value;
};

SavedVariable SaveVariable(const char *name)
{
    static char value[40000];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return {name, n > 0 && n < sizeof value, n > 0 && n < sizeof value ? std::string(value, n) : std::string()};
}

void RestoreVariable(const SavedVariable &saved)
{
    SetEnvironmentVariableA(saved.name.c_str(), saved.present ? saved.value.c_str() : NULL);
}

// True when nobody holds the file open: an open that shares nothing succeeds.
bool NobodyHolds(const std::string &path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

class BatchFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = MakeTempFolder("batchfiles");
        ASSERT_FALSE(folder.empty());
        profilePath = folder + "\\framulcator.ini";
        scriptPath = folder + "\\tmp2468__tavrine.avs";
        batchPath = folder + "\\tmp2468__tavrine.bat";
    }
    void TearDown() override { RemoveTree(folder); }

    std::string OnDisk(const std::string &path)
    {
        std::string bytes;
        if (!ReadBinaryFile(path, &bytes))
            return "<missing>";
        return bytes;
    }

    std::string folder, profilePath, scriptPath, batchPath;
};

// ---- Temporary names ----

TEST(TempPaths, ComposeBothNamesFromTheFolderAndTheProcessId)
{
    struct Case {
        const char *tempDir;
        uint32_t pid;
        const char *script;
        const char *batch;
    } cases[] = {
        {"D:\\Temp", 2468, "D:\\Temp\\tmp2468__tavrine.avs", "D:\\Temp\\tmp2468__tavrine.bat"},
        // A folder that ends with a backslash is used as it stands.
        {"D:\\Temp\\", 2468, "D:\\Temp\\\\tmp2468__tavrine.avs", "D:\\Temp\\\\tmp2468__tavrine.bat"},
        {"C:\\a & b ^c", 0, "C:\\a & b ^c\\tmp0__tavrine.avs", "C:\\a & b ^c\\tmp0__tavrine.bat"},
        {"C:\\T", 4294967292u, "C:\\T\\tmp4294967292__tavrine.avs", "C:\\T\\tmp4294967292__tavrine.bat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tempDir);
        char script[PathBufferSize], batch[PathBufferSize];
        ASSERT_EQ(TempPathsComposed, TempPaths(c.tempDir, c.pid, script, batch));
        EXPECT_STREQ(c.script, script);
        EXPECT_STREQ(c.batch, batch);
    }
}

TEST(TempPaths, NameOf2047BytesFitsAndOneMoreIsRefusedNotCut)
{
    // "\tmp2468__tavrine.avs" adds 21 bytes to the folder.
    std::string fits = "C:\\" + std::string(2026 - 3, 'f');
    char script[PathBufferSize], batch[PathBufferSize];
    ASSERT_EQ(TempPathsComposed, TempPaths(fits.c_str(), 2468, script, batch));
    EXPECT_EQ(fits + "\\tmp2468__tavrine.avs", script);
    EXPECT_EQ(2047u, strlen(batch));

    std::string tooLong = fits + "f";
    memset(script, 'x', sizeof script);
    memset(batch, 'x', sizeof batch);
    EXPECT_EQ(TempPathsTooLong, TempPaths(tooLong.c_str(), 2468, script, batch));
    EXPECT_STREQ("", script);
    EXPECT_STREQ("", batch);
}

TEST(TempPaths, The16BitScriptIsTheScriptWith16BeforeItsExtensionOrNothing)
{
    char path[PathBufferSize];
    ASSERT_TRUE(Clip16ScriptPathOf("D:\\Temp\\tmp2468__tavrine.avs", path));
    EXPECT_STREQ("D:\\Temp\\tmp2468__tavrine16.avs", path);

    // Two bytes longer than the script: a script of 2045 bytes leaves room,
    // one of 2046 does not, and nothing is cut.
    std::string script = "C:\\" + std::string(2045 - 3 - 4, 'f') + ".avs";
    ASSERT_EQ(2045u, script.size());
    ASSERT_TRUE(Clip16ScriptPathOf(script.c_str(), path));
    EXPECT_EQ(script.substr(0, 2041) + "16.avs", path);
    script.insert(3, "f");
    memset(path, 'x', sizeof path);
    EXPECT_FALSE(Clip16ScriptPathOf(script.c_str(), path));
    EXPECT_STREQ("", path);
}

class ReadTempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTemp = SaveVariable("TEMP");
        savedTmp = SaveVariable("TMP");
        folder = MakeTempFolder("tempdir");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override
    {
        RestoreVariable(savedTemp);
        RestoreVariable(savedTmp);
        RemoveTree(folder);
    }
    SavedVariable savedTemp, savedTmp;
    std::string folder;
};

TEST_F(ReadTempDirTest, TakesTempUnchangedAndTheSystemFolderWhereTempIsNotSet)
{
    char tempDir[PathBufferSize];

    SetEnvironmentVariableA("TEMP", "C:\\x & y ^z\\");
    ASSERT_EQ(TempDirRead, ReadTempDir(tempDir));
    EXPECT_STREQ("C:\\x & y ^z\\", tempDir);

    // Not set: the system's folder (here from TMP), without its backslash.
    SetEnvironmentVariableA("TEMP", NULL);
    SetEnvironmentVariableA("TMP", (folder + "\\").c_str());
    ASSERT_EQ(TempDirRead, ReadTempDir(tempDir));
    EXPECT_EQ(folder, tempDir);

    // Set but empty names no folder either.
    SetEnvironmentVariableA("TEMP", "");
    ASSERT_EQ(TempDirRead, ReadTempDir(tempDir));
    EXPECT_EQ(folder, tempDir);
}

TEST_F(ReadTempDirTest, ValueOf2047BytesFitsAndALongerOneIsRefused)
{
    char tempDir[PathBufferSize];
    std::string fits = "C:\\" + std::string(2047 - 3, 't');
    SetEnvironmentVariableA("TEMP", fits.c_str());
    ASSERT_EQ(TempDirRead, ReadTempDir(tempDir));
    EXPECT_EQ(fits, tempDir);

    // Not cut to 2047 bytes and not mistaken for an unset TEMP.
    SetEnvironmentVariableA("TEMP", (fits + "t").c_str());
    SetEnvironmentVariableA("TMP", (folder + "\\").c_str());
    EXPECT_EQ(TempDirTooLong, ReadTempDir(tempDir));
    EXPECT_STREQ("", tempDir);

    // TEMP unset and the system's folder too long as well.
    SetEnvironmentVariableA("TEMP", NULL);
    SetEnvironmentVariableA("TMP", ("C:\\" + std::string(2500, 'm')).c_str());
    EXPECT_EQ(TempDirTooLong, ReadTempDir(tempDir));
    EXPECT_STREQ("", tempDir);
}

// ---- Frame-source script ----

TEST_F(BatchFilesTest, ScriptHoldsItsThreeLinesWithThePort)
{
    struct Case {
        uint16_t port;
        const char *firstLine;
    } cases[] = {
        {50123, "TCPSource(\"127.0.0.1\",50123)\r\n"},
        {1, "TCPSource(\"127.0.0.1\",1)\r\n"},
        {65535, "TCPSource(\"127.0.0.1\",65535)\r\n"},
    };
    // A longer script of an earlier job is replaced, not overwritten in part.
    ASSERT_TRUE(WriteBinaryFile(scriptPath, std::string(500, 'o')));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        ASSERT_EQ(WriteOk, WriteFrameSourceScript(scriptPath.c_str(), c.port));
        EXPECT_EQ(std::string(c.firstLine) + "ConvertToYV12()\r\nreturn last\r\n", OnDisk(scriptPath));
    }
}

TEST_F(BatchFilesTest, The16BitScriptKeepsItsDepthThroughConvertToYUV420)
{
    // A 16-bit clip through ConvertToYV12 would come out 8-bit.
    ASSERT_TRUE(WriteBinaryFile(scriptPath, std::string(500, 'o')));
    ASSERT_EQ(WriteOk, WriteClip16Script(scriptPath.c_str(), 40001));
    EXPECT_EQ("TCPSource(\"127.0.0.1\",40001)\r\nConvertToYUV420()\r\nreturn last\r\n", OnDisk(scriptPath));
    std::string missing = folder + "\\missing\\tmp2468__tavrine16.avs";
    EXPECT_EQ(ScriptNotCreatable, WriteClip16Script(missing.c_str(), 40001));
    EXPECT_FALSE(FileExists(missing));
}

TEST_F(BatchFilesTest, ScriptInAMissingFolderIsNotCreatable)
{
    std::string path = folder + "\\missing\\tmp2468__tavrine.avs";
    EXPECT_EQ(ScriptNotCreatable, WriteFrameSourceScript(path.c_str(), 50123));
    EXPECT_FALSE(FileExists(path));
}

// ---- Encoder batch ----

TEST_F(BatchFilesTest, BatchIsThePrologueTheChosenLinesAndTheShutDownLine)
{
    struct Case {
        const char *what;
        std::string profile;
        int32_t index;
        int32_t shutdown;
        std::string afterPrologue;
    } cases[] = {
        {"the worked example, with the shut-down line", ExampleProfileFile, 0, 1,
         "enc.exe %AVS% %OUT%.tmp\r\nmux.exe %OUT%.tmp %FPS% %OUT%%EXT%\r\ndel %OUT%.tmp\r\n\r\nshutdown /s"},
        {"the worked example, without it", ExampleProfileFile, 0, 0,
         "enc.exe %AVS% %OUT%.tmp\r\nmux.exe %OUT%.tmp %FPS% %OUT%%EXT%\r\ndel %OUT%.tmp\r\n"},
        {"any non-zero setting asks for the shut-down line", ExampleProfileFile, 1, -7,
         "enc.exe -slow %AVS% %OUT%.tmp\r\n\r\nshutdown /s"},
        {"a profile file that ends without a line break, with the shut-down line", "!A\r\nfirst\r\nlast", 0, 1,
         "first\r\nlast\r\nshutdown /s"},
        {"a profile file that ends without a line break, without it", "!A\r\nfirst\r\nlast", 0, 0,
         "first\r\nlast"},
        {"no profile of that number, with the shut-down line", ExampleProfileFile, -1, 1, "\r\nshutdown /s"},
        {"no profile of that number, without it", ExampleProfileFile, 2, 0, ""},
        {"percent signs and quotes reach the batch unchanged", "!A\r\nx.exe \"%OUT%%EXT%\" 100%% \"a b\"\r\n", 0,
         0, "x.exe \"%OUT%%EXT%\" 100%% \"a b\"\r\n"},
    };
    // A longer batch of an earlier job is replaced.
    ASSERT_TRUE(WriteBinaryFile(batchPath, std::string(5000, 'o')));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBinaryFile(profilePath, c.profile));
        PluginSettings settings = {c.index, c.shutdown};
        ASSERT_EQ(WriteOk, WriteEncoderBatch(batchPath.c_str(), profilePath.c_str(), settings, NULL, NULL));
        EXPECT_EQ(PrologueOnDisk + c.afterPrologue, OnDisk(batchPath));
        // Both files are closed again.
        EXPECT_TRUE(NobodyHolds(batchPath));
        EXPECT_TRUE(NobodyHolds(profilePath));
    }
}

TEST_F(BatchFilesTest, AProfileThatNamesTheSoundGetsTheWavLineRightAfterThePrologue)
{
    struct Case {
        const char *what;
        std::string profile;
        int32_t index, shutdown;
        bool namesSound;
        std::string afterPrologue;
    } cases[] = {
        {"the sound profile", "!A\r\n#%WAV% in a comment alone would not count\r\nenc.exe %AVS% \"%WAV%\"\r\n", 0, 0,
         true, "set \"WAV=%~dpn3.wav\"\r\nenc.exe %AVS% \"%WAV%\"\r\n"},
        {"with the shut-down line", "!A\r\nenc.exe \"%wav%\"\r\n", 0, 1, true,
         "set \"WAV=%~dpn3.wav\"\r\nenc.exe \"%wav%\"\r\n\r\nshutdown /s"},
        {"another profile names it", "!A\r\nenc.exe %AVS%\r\n!B\r\nenc.exe \"%WAV%\"\r\n", 0, 0, false,
         "enc.exe %AVS%\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBinaryFile(profilePath, c.profile));
        PluginSettings settings = {c.index, c.shutdown};
        ProfileAsks asks;
        asks.sound = !c.namesSound;
        ASSERT_EQ(WriteOk, WriteEncoderBatch(batchPath.c_str(), profilePath.c_str(), settings, NULL, &asks));
        EXPECT_EQ(c.namesSound, asks.sound);
        EXPECT_EQ(PrologueOnDisk + c.afterPrologue, OnDisk(batchPath));
        EXPECT_TRUE(NobodyHolds(profilePath));
    }
}

TEST_F(BatchFilesTest, AProfileThatNamesThe16BitClipGetsTheAvs16LineBehindTheWavLine)
{
    const std::string wavLine = "set \"WAV=%~dpn3.wav\"\r\n";
    const std::string avs16Line = "set AVS16=\"%~dpn316.avs\"\r\n";
    struct Case {
        const char *what;
        std::string profile;
        int32_t index;
        ProfileAsks asks;
        std::string afterPrologue;
    } cases[] = {
        {"the 16-bit clip alone", "!A\r\nenc.exe %AVS16% x\r\n", 0, {false, true, false},
         avs16Line + "enc.exe %AVS16% x\r\n"},
        {"in any case, with the sound: WAV first", "!A\r\nenc.exe %avs16% \"%WAV%\"\r\n", 0, {true, true, false},
         wavLine + avs16Line + "enc.exe %avs16% \"%WAV%\"\r\n"},
        {"both clips", "!A\r\nprobe.exe %AVS%\r\nenc.exe %Avs16%\r\n", 0, {false, true, true},
         avs16Line + "probe.exe %AVS%\r\nenc.exe %Avs16%\r\n"},
        {"a comment, another profile and !common do not count",
         "!common\r\nx %AVS16%\r\n!A\r\n#enc.exe %AVS16%\r\nenc.exe %AVS%\r\n!B\r\nenc.exe %AVS16%\r\n", 0,
         {false, false, true}, "enc.exe %AVS%\r\n"},
        {"neither name whole", "!A\r\nenc.exe %AVS16 %AV% AVS16%\r\n", 0, {false, false, false},
         "enc.exe %AVS16 %AV% AVS16%\r\n"},
        {"no profile of that number", "!A\r\nenc.exe %AVS16%\r\n", 3, {false, false, false}, ""},
        {"the 8-bit script by cmd.exe's other forms", "!A\r\nx %AVS:\"=%\r\n", 0, {false, false, true},
         "x %AVS:\"=%\r\n"},
        {"... delayed", "!A\r\nx !avs!\r\n", 0, {false, false, true}, "x !avs!\r\n"},
        {"... by its name", "!A\r\nx \"%TEMP%\\%TMPF%tavrine.avs\"\r\n", 0, {false, false, true},
         "x \"%TEMP%\\%TMPF%tavrine.avs\"\r\n"},
        {"only the plain %AVS16% gets the 16-bit line", "!A\r\nx %AVS16:~1,-1% !AVS16! %TMPF%tavrine16.avs\r\n", 0,
         {false, false, false}, "x %AVS16:~1,-1% !AVS16! %TMPF%tavrine16.avs\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBinaryFile(profilePath, c.profile));
        PluginSettings settings = {c.index, 0};
        ProfileAsks asks = {!c.asks.sound, !c.asks.clip16, !c.asks.script8};
        ASSERT_EQ(WriteOk, WriteEncoderBatch(batchPath.c_str(), profilePath.c_str(), settings, NULL, &asks));
        EXPECT_EQ(c.asks.sound, asks.sound);
        EXPECT_EQ(c.asks.clip16, asks.clip16);
        EXPECT_EQ(c.asks.script8, asks.script8);
        EXPECT_EQ(PrologueOnDisk + c.afterPrologue, OnDisk(batchPath));
        EXPECT_TRUE(NobodyHolds(profilePath));
    }
}

TEST_F(BatchFilesTest, MissingProfileFileCreatesNoBatch)
{
    PluginSettings settings = {0, 1};
    EXPECT_EQ(ProfileFileMissing, WriteEncoderBatch(batchPath.c_str(), profilePath.c_str(), settings, NULL, NULL));
    EXPECT_FALSE(FileExists(batchPath));
}

// A character of the chosen profile's lines that the code page cannot hold
// (Korean 한, in a file saved as UTF-8) would reach cmd.exe as '?': no batch
// is written, not even an empty one; in another profile it stops nothing.
TEST_F(BatchFilesTest, ACharacterTheCodePageCannotHoldInTheChosenLinesCreatesNoBatch)
{
    ASSERT_TRUE(WriteBinaryFile(profilePath, "!A\r\nenc.exe %AVS%\r\nenc.exe \xED\x95\x9C\r\n!B\r\nexit\r\n"));
    PluginSettings settings = {0, 1};
    ProfileAsks asks;
    ProfileCharacter found;
    EXPECT_EQ(ProfileNotConvertible, WriteEncoderBatch(batchPath.c_str(), profilePath.c_str(), settings, NULL, &asks, &found));
    EXPECT_FALSE(FileExists(batchPath));
    EXPECT_TRUE(NobodyHolds(profilePath));
    EXPECT_EQ(0, found.profileIndex);
    EXPECT_STREQ("A", found.name);
    EXPECT_EQ(3, found.line);
    EXPECT_EQ(0xD55Cu, found.codePoint);

    settings.profileIndex = 1;
    EXPECT_EQ(WriteOk, WriteEncoderBatch(batchPath.c_str(), profilePath.c_str(), settings, NULL, &asks, &found));
    EXPECT_EQ(PrologueOnDisk + "exit\r\n\r\nshutdown /s", OnDisk(batchPath));
    EXPECT_TRUE(NobodyHolds(profilePath));
}

TEST_F(BatchFilesTest, BatchInAMissingFolderIsNotCreatableAndTheProfileFileIsClosed)
{
    ASSERT_TRUE(WriteBinaryFile(profilePath, ExampleProfileFile));
    std::string path = folder + "\\missing\\tmp2468__tavrine.bat";
    PluginSettings settings = {0, 0};
    EXPECT_EQ(BatchNotCreatable, WriteEncoderBatch(path.c_str(), profilePath.c_str(), settings, NULL, NULL));
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(NobodyHolds(profilePath));
}

// ---- Command line ----

TEST(ComposeCommandLine, WorkedExampleGivesSevenTokens)
{
    char commandLine[PathBufferSize];
    ASSERT_EQ(CommandLineComposed,
              ComposeCommandLine("D:\\Temp\\tmp2468__tavrine.bat", "E:\\Movies\\clip01.mp4", "D:\\Tools\\Host\\host.exe",
                                 "D:\\Temp\\tmp2468__tavrine.avs", 50123, 2468, Rate(30000, 1001), commandLine));
    EXPECT_STREQ("\"D:\\Temp\\tmp2468__tavrine.bat\" \"E:\\Movies\\clip01.mp4\" \"D:\\Tools\\Host\\host.exe\" "
                 "\"D:\\Temp\\tmp2468__tavrine.avs\" 50123 2468 29.970030",
                 commandLine);
}

TEST(ComposeCommandLine, LineOf2047BytesFitsAndOneMoreIsRefusedNotCut)
{
    char commandLine[PathBufferSize];
    ASSERT_EQ(CommandLineComposed, ComposeCommandLine("B", "", "H", "S", 65535, 4294967292u, Rate(24000, 1001),
                                                      commandLine));
    std::string bare = commandLine;
    std::string output(2047 - bare.size(), 'o');
    std::string expected = "\"B\" \"" + output + "\" \"H\" \"S\" 65535 4294967292 23.976025";
    ASSERT_EQ(2047u, expected.size());

    ASSERT_EQ(CommandLineComposed, ComposeCommandLine("B", output.c_str(), "H", "S", 65535, 4294967292u,
                                                      Rate(24000, 1001), commandLine));
    EXPECT_EQ(expected, commandLine);

    output += "o";
    memset(commandLine, 'x', sizeof commandLine);
    EXPECT_EQ(CommandLineTooLong, ComposeCommandLine("B", output.c_str(), "H", "S", 65535, 4294967292u,
                                                     Rate(24000, 1001), commandLine));
    EXPECT_STREQ("", commandLine);
}

// ---- Frame rate text ----

TEST(FormatFrameRate, PrintsTheSingleRateWithSixRoundedDecimals)
{
    float zero = 0.0f;
    struct Case {
        const char *what;
        float value;
        const char *text;
    } cases[] = {
        {"30000/1001", Rate(30000, 1001), "29.970030"},
        {"24000/1001", Rate(24000, 1001), "23.976025"},
        {"60000/1001", Rate(60000, 1001), "59.940060"},
        {"25/1", Rate(25, 1), "25.000000"},
        {"2997/100 is held in single precision", Rate(2997, 100), "29.969999"},
        {"1/128 is a tie, rounded away from zero", Rate(1, 128), "0.007813"},
        {"-1/128 likewise", Rate(-1, 128), "-0.007813"},
        {"3/128", Rate(3, 128), "0.023438"},
        {"0/1", Rate(0, 1), "0.000000"},
        {"0/-1 is a negative zero", Rate(0, -1), "-0.000000"},
        {"a negative rate too small to show keeps its sign", -1e-9f, "-0.000000"},
        {"-30/1", Rate(-30, 1), "-30.000000"},
        {"the largest int32 over 1", Rate(INT32_MAX, 1), "2147483648.000000"},
        {"the smallest int32 over 1", Rate(INT32_MIN, 1), "-2147483648.000000"},
        {"1/2147483647", Rate(1, INT32_MAX), "0.000000"},
        {"the largest float", FLT_MAX, "340282346638528859811704183484516925440.000000"},
        {"the smallest subnormal", 1.4e-45f, "0.000000"},
        {"a zero denominator", Rate(30000, 0), "inf"},
        {"a zero denominator, negative", Rate(-30000, 0), "-inf"},
        {"0/0", zero / zero, "nan"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Format(c.value)) << c.what;
}

TEST(FormatFrameRate, RefusesABufferThatIsTooSmall)
{
    char text[10];
    EXPECT_EQ(9, FormatFrameRate(Rate(30000, 1001), text, 10));
    EXPECT_STREQ("29.970030", text);
    EXPECT_EQ(-1, FormatFrameRate(Rate(30000, 1001), text, 9));
    EXPECT_STREQ("", text);
}

TEST(FormatFrameRate, MatchesMsvcrtPercentFInTheCLocale)
{
    ASSERT_NE(nullptr, MsvcrtSnprintf());
    ASSERT_NE(nullptr, MsvcrtSetlocale());
    ASSERT_STREQ("C", MsvcrtSetlocale()(LC_ALL, NULL));

    int checked = 0, mismatches = 0;
    auto check = [&](float value) {
        checked++;
        std::string expected = MsvcrtF(value);
        std::string got = Format(value);
        if (expected != got && ++mismatches <= 10) {
            uint32_t bits;
            memcpy(&bits, &value, sizeof bits);
            ADD_FAILURE() << "value " << expected << " (bits " << std::hex << bits << ") gave " << got;
        }
    };

    // Rates as a host hands them: numerators over the usual denominators.
    const int32_t denominators[] = {1, 2, 3, 7, 100, 1000, 1001, 1003, 65536, 90000, 1000000, -1001};
    for (int32_t d : denominators)
        for (int32_t n = -2000; n <= 120000; n += (d == 1001 || d == 1000) ? 1 : 7)
            check(Rate(n, d));
    // Every tie of the seventh decimal below 1024: the odd multiples of 1/128.
    for (int32_t k = 1; k < 128 * 1024; k += 2) {
        check(Rate(k, 128));
        check(Rate(-k, 128));
    }
    // Arbitrary floats of every exponent, subnormals and the largest included.
    uint32_t seed = 12345;
    for (int i = 0; i < 400000; i++) {
        seed = seed * 1664525u + 1013904223u;
        uint32_t bits = seed;
        if (((bits >> 23) & 0xFF) == 0xFF)
            continue;
        float value;
        memcpy(&value, &bits, sizeof value);
        check(value);
    }
    check(FLT_MAX);
    check(-FLT_MAX);
    check(FLT_MIN);
    EXPECT_EQ(0, mismatches) << "of " << checked << " values";
}

class GermanLocaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, MsvcrtSetlocale());
        ASSERT_NE(nullptr, MsvcrtSetlocale()(LC_ALL, "German"));
    }
    void TearDown() override { MsvcrtSetlocale()(LC_ALL, "C"); }
};

TEST_F(GermanLocaleTest, RateAndCommandLineKeepTheirPoint)
{
    // The locale took effect: msvcrt now prints a decimal comma.
    ASSERT_EQ("0,500000", MsvcrtF(0.5));

    EXPECT_EQ("29.970030", Format(Rate(30000, 1001)));
    EXPECT_EQ("-0.007813", Format(Rate(-1, 128)));
    char commandLine[PathBufferSize];
    ASSERT_EQ(CommandLineComposed, ComposeCommandLine("B.bat", "O.mp4", "H.exe", "S.avs", 50123, 2468,
                                                      Rate(24000, 1001), commandLine));
    EXPECT_STREQ("\"B.bat\" \"O.mp4\" \"H.exe\" \"S.avs\" 50123 2468 23.976025", commandLine);
}

// ---- Files that cannot be written whole ----
//
// A shell runs this program again under a file-size limit; every write past
// the limit fails as on a full disk, on an ordinary file that can then be
// deleted. The child does the checks; the parent sees its report.

const char FileSizeChildVariable[] = "FRAMULCATOR_FILE_SIZE_CHILD";

class FileSizeLimitTest : public BatchFilesTest {
protected:
    void SetUp() override
    {
        BatchFilesTest::SetUp();
        if (!UnixChildAvailable())
            GTEST_SKIP() << "needs Wine and a Unix shell";
        // One body well past the limit and past the stream's buffer, so
        // writes fail while the batch is written; one so short that only
        // the flush at the end can fail.
        std::string profile = "!Big\r\n";
        for (int i = 0; i < 100; i++)
            profile += "enc.exe --pass " + std::to_string(i) + " " + std::string(90, 'p') + "\r\n";
        ASSERT_TRUE(WriteBinaryFile(folder + "\\big.ini", profile));
        ASSERT_TRUE(WriteBinaryFile(folder + "\\small.ini", "!Small\r\nenc.exe %AVS%\r\n"));
    }
};

TEST_F(FileSizeLimitTest, FilesNotWrittenWholeAreDeletedAndRefused)
{
    for (int blocks : {0, 1}) {
        SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
        ASSERT_TRUE(WriteBinaryFile(folder + "\\limit.txt", std::to_string(blocks)));
        std::string report = RunUnixChild(folder, "ulimit -f " + std::to_string(blocks),
                                          std::string(FileSizeChildVariable) + "='" + folder + "'",
                                          "FileSizeLimitChild.*");
        EXPECT_EQ("0", ReportValue(report, "exit")) << report;
        EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
    }
}

TEST(FileSizeLimitChild, WritersUnderTheLimit)
{
    char value[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA(FileSizeChildVariable, value, sizeof value);
    if (n == 0 || n >= sizeof value)
        GTEST_SKIP() << "runs only as the child of FileSizeLimitTest";
    std::string folder = value;
    std::string limit;
    ASSERT_TRUE(ReadBinaryFile(folder + "\\limit.txt", &limit));
    std::string profilePath = folder + (limit == "0" ? "\\small.ini" : "\\big.ini");
    std::string scriptPath = folder + "\\tmp2468__tavrine.avs";
    std::string batchPath = folder + "\\tmp2468__tavrine.bat";

    if (limit == "0") {
        // Not a byte can be written: the script fails as a whole.
        EXPECT_EQ(ScriptNotCreatable, WriteFrameSourceScript(scriptPath.c_str(), 50123));
        EXPECT_FALSE(FileExists(scriptPath));
    } else {
        // The script fits in the first block...
        EXPECT_EQ(WriteOk, WriteFrameSourceScript(scriptPath.c_str(), 50123));
        std::string script;
        EXPECT_TRUE(ReadBinaryFile(scriptPath, &script));
        EXPECT_EQ("TCPSource(\"127.0.0.1\",50123)\r\nConvertToYV12()\r\nreturn last\r\n", script);
    }
    // ...the batch never does: it is cut after the first block at most, or,
    // when nothing may be written, fails only as the stream's buffer is
    // flushed at the end.
    PluginSettings settings = {0, 0};
    EXPECT_EQ(BatchNotCreatable, WriteEncoderBatch(batchPath.c_str(), profilePath.c_str(), settings, NULL, NULL));
    EXPECT_FALSE(FileExists(batchPath));
    EXPECT_TRUE(NobodyHolds(profilePath));
}

}  // namespace
