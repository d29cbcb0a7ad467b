// Generated batches run by the command interpreter, started from the composed
// command line the way the job starts them. A profile prints every variable
// the prologue sets, and the current folder, into files; each must hold
// exactly the value the batch's contract gives it, whatever the paths hold.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "job/job.h"
#include "support/support.h"
#include "unix_child.h"

namespace {

const uint16_t Port = 50123;
const uint32_t HostPid = 2468;

// `set NAME` prints every variable whose name begins with NAME, raw, so the
// printing cannot be upset by what the values hold. The tool stand-in shows
// the search path at work; the shut-down stand-in would catch a stray
// "shutdown" (the profile ends with exit before any could come).
const std::string PrintVariables =
    ">>\"%TMPF%vars.txt\" set OUT\r\n"
    ">>\"%TMPF%vars.txt\" set EXT\r\n"
    ">>\"%TMPF%vars.txt\" set PATH\r\n"
    ">>\"%TMPF%vars.txt\" set AVS\r\n"
    ">>\"%TMPF%vars.txt\" set PORT\r\n"
    ">>\"%TMPF%vars.txt\" set TMPF\r\n"
    ">>\"%TMPF%vars.txt\" set PID\r\n"
    ">>\"%TMPF%vars.txt\" set FPS\r\n";
const std::string PrintFolderAndCallTool = ">\"%TMPF%cwd.txt\" cd\r\ncall framtool\r\nexit\r\n";

const std::string VarsProfile = "!common\r\n"
                                "echo never copied>shared.txt\r\n"
                                "!vars\r\n" +
                                PrintVariables + PrintFolderAndCallTool;

// The same, for a profile that names %WAV% and %AVS16%, whose lines the
// batch makes from the script's path.
const std::string VarsProfileWithSoundAnd16Bit = "!vars\r\n"
                                                 "rem asks for %WAV% and %AVS16%\r\n" +
                                                 PrintVariables + ">>\"%TMPF%vars.txt\" set WAV\r\n" +
                                                 PrintFolderAndCallTool;

struct RunCase {
    const char *what;
    std::string tempDir;   // below the case's folder
    std::string hostDir;
    std::string outputDir;
    std::string outputName;
    bool soundAnd16Bit;    // the profile names %WAV% and %AVS16%
};

std::map<std::string, std::string> ParseSetOutput(const std::string &text)
{
    std::map<std::string, std::string> vars;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string name = line.substr(0, eq);
            for (char &c : name)
                c = (char)toupper((unsigned char)c);
            vars[name] = line.substr(eq + 1);
        }
        at = end + 2;
    }
    return vars;
}

std::string Variable(const char *name)
{
    static char value[40000];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// Writes the job's files for one case, runs the batch and checks what it saw.
void RunAndCheck(const std::string &root, const RunCase &c)
{
    SCOPED_TRACE(c.what);
    std::string tempDir = root + "\\" + c.tempDir;
    std::string hostDir = root + "\\" + c.hostDir;
    std::string outputDir = root + "\\" + c.outputDir;
    // The host's current folder, so the batch's lines before its change of
    // folder run below root rather than in build/bin.
    std::string hostCurrent = root + "\\work";
    for (const std::string &dir : {tempDir, hostDir, hostDir + "\\tools", outputDir, hostCurrent})
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL)) << dir;
    std::string hostExe = hostDir + "\\host.exe";
    std::string profilePath = hostDir + "\\framulcator.ini";
    std::string outputPath = outputDir + "\\" + c.outputName;
    ASSERT_TRUE(WriteBinaryFile(profilePath, c.soundAnd16Bit ? VarsProfileWithSoundAnd16Bit : VarsProfile));
    ASSERT_TRUE(WriteBinaryFile(hostDir + "\\tools\\framtool.bat", ">>\"%TMPF%tool.txt\" echo ran\r\n"));
    ASSERT_TRUE(WriteBinaryFile(hostDir + "\\tools\\shutdown.bat", ">>\"%TMPF%shutdown.txt\" echo %*\r\n"));

    char scriptPath[PathBufferSize], batchPath[PathBufferSize], commandLine[PathBufferSize];
    ASSERT_EQ(TempPathsComposed, TempPaths(tempDir.c_str(), HostPid, scriptPath, batchPath));
    ASSERT_EQ(WriteOk, WriteFrameSourceScript(scriptPath, Port));
    PluginSettings settings = {0, 0};
    ASSERT_EQ(WriteOk, WriteEncoderBatch(batchPath, profilePath.c_str(), settings, NULL, NULL));
    float rate = (float)(30000.0 / 1001.0);
    ASSERT_EQ(CommandLineComposed, ComposeCommandLine(batchPath, outputPath.c_str(), hostExe.c_str(), scriptPath,
                                                      Port, HostPid, rate, commandLine));

    // As the job starts it: no application name, nothing inherited, the
    // host's environment and current folder.
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    ASSERT_TRUE(CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, hostCurrent.c_str(), &startup, &info))
        << GetLastError() << " " << commandLine;
    CloseHandle(info.hThread);
    bool ended = WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    ASSERT_TRUE(ended) << "the batch did not end: " << commandLine;

    std::string stem = outputDir + "\\tmp" + std::to_string(HostPid) + "__";
    std::string varsText, cwd, tool;
    ASSERT_TRUE(ReadBinaryFile(stem + "vars.txt", &varsText)) << "nothing printed into the output folder";
    std::map<std::string, std::string> vars = ParseSetOutput(varsText);

    std::string outputStem = outputPath.substr(0, outputPath.rfind('.'));
    EXPECT_EQ(outputStem, vars["OUT"]) << varsText;
    EXPECT_EQ(outputPath.substr(outputPath.rfind('.')), vars["EXT"]);
    EXPECT_EQ(hostDir + "\\tools;" + Variable("PATH"), vars["PATH"]);
    EXPECT_EQ("\"" + std::string(scriptPath) + "\"", vars["AVS"]);
    if (c.soundAnd16Bit) {
        std::string stemInTemp = tempDir + "\\tmp2468__tavrine";
        EXPECT_EQ("\"" + stemInTemp + "16.avs\"", vars["AVS16"]) << varsText;
        EXPECT_EQ(stemInTemp + ".wav", vars["WAV"]) << varsText;
    } else {
        EXPECT_EQ(0u, vars.count("AVS16")) << varsText;
    }
    EXPECT_EQ("50123", vars["PORT"]);
    EXPECT_EQ("tmp2468__", vars["TMPF"]);
    EXPECT_EQ("2468", vars["PID"]);
    EXPECT_EQ("29.970030", vars["FPS"]);
    ASSERT_TRUE(ReadBinaryFile(stem + "cwd.txt", &cwd));
    EXPECT_EQ(outputDir + "\r\n", cwd);
    ASSERT_TRUE(ReadBinaryFile(stem + "tool.txt", &tool)) << "the tool beside the host was not found";
    EXPECT_EQ("ran\r\n", tool);

    // Nothing else ran: no stray command left a file behind, the shared
    // body stayed out, and no shut-down was reached.
    std::vector<std::string> expected = {"tmp2468__cwd.txt", "tmp2468__tool.txt", "tmp2468__vars.txt"};
    EXPECT_EQ(expected, ListFolder(outputDir));
    EXPECT_TRUE(ListFolder(hostCurrent).empty()) << "something was made in the host's current folder";
    EXPECT_FALSE(FileExists(outputDir + "\\shared.txt"));
    EXPECT_FALSE(FileExists(stem + "shutdown.txt"));
}

class BatchRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = MakeTempFolder("batchrun");
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override { RemoveTree(root); }
    std::string root;
};

TEST_F(BatchRunTest, EveryVariableHoldsItsValueWhateverThePathsHold)
{
    RunCase cases[] = {
        {"an output path with blanks", "temp", "host", "out dir with blanks", "my clip.mp4"},
        {"an output path with & ^ ( )", "temp", "host", "Tom & Jerry ^ (1)", "clip & ^x (2).mp4"},
        {"a TEMP folder with & and ^", "tmp & ^ dir", "host", "out", "clip01.mp4"},
        {"a host folder with ( and )", "temp", "Host (x86)", "out", "clip01.mkv"},
    };
    int n = 0;
    for (const RunCase &c : cases) {
        // Each case in a folder of its own, so nothing of one meets the next.
        std::string caseRoot = root + "\\case" + std::to_string(++n);
        ASSERT_TRUE(CreateDirectoryA(caseRoot.c_str(), NULL));
        RunAndCheck(caseRoot, c);
    }
}

TEST_F(BatchRunTest, The16BitScriptAndTheSoundFileAreNamedFromTheScriptsPath)
{
    RunCase cases[] = {
        {"a TEMP folder with & and ^", "tmp & ^ dir", "host", "out", "clip01.mp4", true},
        {"a TEMP folder with blanks and ( )", "temp (x86) dir", "host", "out dir", "clip.mp4", true},
    };
    int n = 0;
    for (const RunCase &c : cases) {
        std::string caseRoot = root + "\\case" + std::to_string(++n);
        ASSERT_TRUE(CreateDirectoryA(caseRoot.c_str(), NULL));
        RunAndCheck(caseRoot, c);
    }
}

// Under the Japanese code page the names travel as code page 932 bytes. The
// output folder holds characters whose second byte is 0x5C, the backslash.
// TEMP stays ASCII: Wine 8's GetEnvironmentVariableA cuts multibyte values.
const char JapaneseChildVariable[] = "FRAMULCATOR_JAPANESE_CHILD";

TEST_F(BatchRunTest, JapaneseOutputFolderUnderCodePage932)
{
    if (!UnixChildAvailable())
        GTEST_SKIP() << "needs Wine and a Unix shell to start a child under LC_ALL";
    std::string report = RunUnixChild(root, "", "LC_ALL=ja_JP.UTF-8 " + std::string(JapaneseChildVariable) + "=1",
                                      "JapaneseChild.*");
    EXPECT_EQ("932", ReportValue(report, "acp")) << report;
    EXPECT_EQ("0", ReportValue(report, "exit")) << report;
    EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
}

class JapaneseChild : public BatchRunTest {};

TEST_F(JapaneseChild, RunsTheBatch)
{
    if (Variable(JapaneseChildVariable).empty())
        GTEST_SKIP() << "runs only as the child of JapaneseOutputFolderUnderCodePage932";
    // The locale took effect, or the case proves nothing.
    printf("acp=%u\n", GetACP());
    fflush(stdout);
    ASSERT_EQ(932u, GetACP());
    // "出力ソ表" and "動画.mp4" in code page 932.
    RunAndCheck(root, {"a Japanese output folder", "temp", "host", "\x8f\x6f\x97\xcd\x83\x5c\x95\x5c",
                       "\x93\xae\x89\xe6.mp4"});
}

}  // namespace
