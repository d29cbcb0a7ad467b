// Whole exports through the built plug-in while things go wrong around it:
// clients that die, queue up or stall, a profile file held open by an
// editor, folders that are missing, aborts at every stage, and profile files
// that are not text at all. After each: the host's answer, no temporary file
// left, no process of the tree left where the tree is to end, and no
// unrelated process touched.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "tools/pattern.h"

namespace {

const int Width = 320, Height = 240;
const size_t FrameBytes = 2 * Width * Height;

class ExportFaults : public ::testing::Test {
protected:
    Installation dir;
    HANDLE bystander;              // a process outside the job's tree that must survive

    void SetUp() override
    {
        ASSERT_TRUE(LayOutInstallation("faults", &dir));
        STARTUPINFOA startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info;
        std::string line = "\"" + BinPath("tcpsource_client.exe") + "\" --sleep-forever";
        ASSERT_TRUE(CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info));
        CloseHandle(info.hThread);
        bystander = info.hProcess;
    }

    void TearDown() override
    {
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(bystander, 0)) << "an unrelated process was touched";
        TerminateProcess(bystander, 0);
        WaitForSingleObject(bystander, INFINITE);
        CloseHandle(bystander);
        RemoveTree(dir.root);
    }

    std::string Out(const char *name) const { return dir.out + "\\" + name; }

    ProcessRun Export(const std::string &profile, const std::string &arguments, const std::string &temp = "")
    {
        EXPECT_TRUE(WriteProfileFile(dir, profile));
        std::vector<std::string> env;
        if (!temp.empty())
            env.push_back("TEMP=" + temp);
        char size[64];
        snprintf(size, sizeof size, "--width %d --height %d ", Width, Height);
        return RunHost(dir, size + arguments + " --output \"" + Out("clip.mp4") + "\"", env);
    }

    // The frames of a raw file are the generated pattern, 0 to count - 1.
    void ExpectPatternFrames(const std::string &path, int count)
    {
        std::string raw;
        ASSERT_TRUE(ReadBinaryFile(path, &raw)) << path;
        ASSERT_EQ(FrameBytes * count, raw.size());
        std::vector<uint8_t> expected(FrameBytes);
        for (int n = 0; n < count; n++) {
            FillPattern(expected.data(), Width, Height, n);
            EXPECT_EQ(0, memcmp(expected.data(), raw.data() + n * FrameBytes, FrameBytes)) << "frame " << n;
        }
    }

    void ExpectTempEmpty() { EXPECT_TRUE(ListFolder(dir.temp).empty()); }
};

// Ends a process this test caused to run and that the job leaves running.
void EndLeftOver(HANDLE process)
{
    TerminateProcess(process, 0);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
}

TEST_F(ExportFaults, ClientKilledInTheMiddleOfAFrameThenTheNextClientIsServed)
{
    ProcessRun run = Export("!P\n"
                            "tcpsource_client.exe %AVS% --crash-in-frame 3\n"
                            "tcpsource_client.exe %AVS% --verify --raw \"%OUT%.yuy2\"\n"
                            "exit\n",
                            "--frames 10");
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    ExpectPatternFrames(Out("clip.yuy2"), 10);
    ExpectTempEmpty();
}

TEST_F(ExportFaults, ProgramsOfTheBatchCrashing)
{
    ProcessRun run = Export("!P\n"
                            "tcpsource_client.exe %AVS% --crash-in-frame 0\n"
                            "tcpsource_client.exe %AVS% --crash-in-frame 5\n"
                            "exit\n",
                            "--frames 10");
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    ExpectTempEmpty();
}

TEST_F(ExportFaults, FiveClientsQueuedBehindTheFirstAreEachServedInTurn)
{
    ProcessRun run = Export("!P\n"
                            "tcpsource_client.exe %AVS% --queue 5 --verify > \"%OUT%.client.txt\"\n"
                            "exit\n",
                            "--frames 8");
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    std::string client;
    ASSERT_TRUE(ReadBinaryFile(Out("clip.client.txt"), &client));
    EXPECT_EQ("48", ReportValue(client, "verified")) << client;   // six connections, eight frames each
    ExpectTempEmpty();
}

TEST_F(ExportFaults, ProfileFileHeldOpenByAnEditor)
{
    struct Case {
        const char *what;
        DWORD access;
    } cases[] = {
        {"held for reading", GENERIC_READ},
        {"held for writing", GENERIC_WRITE},
        {"held for both", GENERIC_READ | GENERIC_WRITE},
    };
    ASSERT_TRUE(WriteProfileFile(dir, "!P\n>\"%OUT%.txt\" echo copied\nexit\n"));
    for (const Case &c : cases) {
        DeleteFileA(Out("clip.txt").c_str());
        HANDLE editor = CreateFileA((dir.host + "\\framulcator.ini").c_str(), c.access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, editor) << c.what;
        ProcessRun run = RunHost(dir, "--output \"" + Out("clip.mp4") + "\"");
        CloseHandle(editor);
        EXPECT_EQ("1", ReportValue(run.output, "result")) << c.what;
        std::string marker;
        EXPECT_TRUE(ReadBinaryFile(Out("clip.txt"), &marker)) << c.what;
        EXPECT_EQ("copied\r\n", marker) << c.what;
        ExpectTempEmpty();
    }
}

TEST_F(ExportFaults, MissingFoldersEndTheJobCleanly)
{
    // An output folder that does not exist: the batch cannot change into it,
    // its client cannot write there, and the job still ends and cleans up.
    ASSERT_TRUE(WriteProfileFile(dir, "!P\ntcpsource_client.exe %AVS% --raw \"%OUT%.yuy2\"\nexit\n"));
    ProcessRun run = RunHost(dir, "--output \"" + dir.root + "\\NoSuchFolder\\clip.mp4\"");
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    ExpectTempEmpty();

    // A TEMP folder that cannot be written: nothing is run at all.
    ASSERT_TRUE(WriteProfileFile(dir, "!P\n>\"%OUT%.txt\" echo ran\nexit\n"));
    run = RunHost(dir, "--output \"" + Out("clip.mp4") + "\"", {"TEMP=" + dir.root + "\\NoSuchTemp"});
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    EXPECT_FALSE(FileExists(Out("clip.txt")));
    EXPECT_FALSE(FileExists(dir.root + "\\NoSuchTemp"));
}

TEST_F(ExportFaults, AbortBeforeAnyClientLeavesTheBatchRunningAndItsFilesGone)
{
    std::string pids = dir.root + "\\pids.txt";
    ProcessRun run = Export("!P\ntcpsource_client.exe --sleep-forever --pid-file \"" + pids + "\"\nexit\n",
                            "--abort \"file:" + pids + "\"");
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    DWORD sleeper = WaitForPid(pids, "pid");
    ASSERT_NE(0u, sleeper);
    HANDLE batch = OpenToWatch(ParentOf(sleeper));
    HANDLE program = OpenToWatch(sleeper);
    ASSERT_TRUE(batch && program);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(program, 0)) << "the batch's program goes on";
    // Wine's cmd keeps the name of the batch it runs; the script is gone.
    for (const std::string &name : ListFolder(dir.temp))
        EXPECT_NE(std::string::npos, name.find(".bat")) << name;
    EndLeftOver(program);
    EndLeftOver(batch);
    ExpectTempEmpty();
}

TEST_F(ExportFaults, AbortBetweenTwoClients)
{
    std::string pids = dir.root + "\\pids.txt";
    ProcessRun run = Export("!P\n"
                            "tcpsource_client.exe %AVS% --verify --raw \"%OUT%.yuy2\"\n"
                            "tcpsource_client.exe --sleep-forever --pid-file \"" + pids + "\"\n"
                            "exit\n",
                            "--frames 6 --abort \"file:" + pids + "\"");
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    ExpectPatternFrames(Out("clip.yuy2"), 6);
    DWORD sleeper = WaitForPid(pids, "pid");
    ASSERT_NE(0u, sleeper);
    HANDLE batch = OpenToWatch(ParentOf(sleeper));
    HANDLE program = OpenToWatch(sleeper);
    ASSERT_TRUE(batch && program);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(program, 0));
    EndLeftOver(program);
    EndLeftOver(batch);
    ExpectTempEmpty();
}

TEST_F(ExportFaults, AbortInsideTheFramesEndsTheWholeTree)
{
    // The client takes its frames slowly; once it has told its pids the test
    // holds handles on the tree and asks for the abort.
    std::string pids = dir.root + "\\pids.txt";
    std::string go = dir.root + "\\abort";
    std::string calls = dir.root + "\\calls.txt";
    EXPECT_TRUE(WriteProfileFile(dir, "!P\ntcpsource_client.exe %AVS% --frame-delay-ms 20 --spawn-child "
                                      "--pid-file \"" + pids + "\"\nexit\n"));
    ProcessRun run;
    std::thread host([&] {
        run = RunHost(dir, "--frames 100000 --abort \"file:" + go + "\" --log-calls \"" + calls +
                               "\" --output \"" + Out("clip.mp4") + "\"");
    });
    DWORD client = WaitForPid(pids, "child.pid") ? WaitForPid(pids, "pid") : 0;
    std::string log;
    for (int i = 0; i < 3000 && (!ReadBinaryFile(calls, &log) || log.find("getFrame") == std::string::npos); i++)
        Sleep(10);
    DWORD ids[] = {ParentOf(client), client, WaitForPid(pids, "child.pid")};
    std::vector<HANDLE> tree;
    for (DWORD id : ids)
        tree.push_back(OpenToWatch(id));
    WriteBinaryFile(go, "");
    host.join();

    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    for (HANDLE process : tree)
        EXPECT_EQ(0xFFFFFFFFu, ExitCodeOnceEnded(process));
    ExpectTempEmpty();
}

// ---- Profile files that are not text ----

TEST_F(ExportFaults, ProfileFilesThatAreNotTextGiveACleanJob)
{
    std::mt19937 rng(20261222);
    // Binary bytes without letters, so no piece can spell a command, with
    // Ctrl-Z (end of file in text mode) among them. NUL bytes stay out of the
    // pieces that reach the batch: Wine's cmd.exe spins for ever on a line of
    // NULs, which says nothing about the plug-in.
    std::string binary;
    for (int i = 0; i < 200000; i++) {
        char c = (char)(rng() % 256);
        if (isalpha((unsigned char)c) || c == '\0')
            c = '!';
        binary.push_back(c);
    }
    // NULs in a name, a comment, a profile not chosen and ahead of the first
    // header; the chosen profile itself is clean.
    std::string nuls = std::string("\0\0junk\n!P\0name\n#\0\0\n", 19) + "exit\n" +
                       "!Q\n" + std::string(5000, '\0') + "\n";
    std::string longLine = "!P\n" + std::string(10 * 1024 * 1024, '#') + "\nexit\n";
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"binary bytes", binary},
        {"NUL bytes", nuls},
        {"a 10 MB line", longLine},
    };
    for (const Case &c : cases) {
        ProcessRun run = Export(c.text, "--frames 3");
        EXPECT_EQ(0u, run.exitCode) << c.what << "\n" << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << c.what;
        ExpectTempEmpty();
    }
}

}  // namespace
