// The helpers every other test leans on: a child's output and exit code, and
// environment overrides reaching it.
#include <gtest/gtest.h>

#include "support/support.h"

TEST(Support, RunProcessCapturesOutputExitCodeAndEnvironment)
{
    ProcessRun run = RunProcess("cmd /c echo %FRAMULCATOR_PROBE%& exit 3", {"FRAMULCATOR_PROBE=probe-value"});
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(3u, run.exitCode);
    EXPECT_NE(std::string::npos, run.output.find("probe-value")) << run.output;
}

TEST(Support, TempFolderIsCreatedAndRemovedWithItsContents)
{
    std::string folder = MakeTempFolder("support");
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(CreateDirectoryA((folder + "\\sub").c_str(), NULL));
    ASSERT_TRUE(WriteBinaryFile(folder + "\\sub\\a.bin", std::string("a\0b", 3)));
    std::string back;
    ASSERT_TRUE(ReadBinaryFile(folder + "\\sub\\a.bin", &back));
    EXPECT_EQ(std::string("a\0b", 3), back);
    EXPECT_TRUE(RemoveTree(folder));
    EXPECT_FALSE(FileExists(folder));
}

// An inheritable handle of this program that is not on the list stays here:
// the pipe's write end goes with this program's own copy, although the child
// still runs.
TEST(Support, ChildInheritsOnlyTheHandlesHandedToIt)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    HANDLE nul = OpenNulForChild();
    ASSERT_TRUE(nul != NULL);
    char line[] = "ping.exe -n 30 127.0.0.1";
    PROCESS_INFORMATION child;
    ASSERT_TRUE(StartWithOnlyStdHandles(line, nul, nul, nul, DETACHED_PROCESS, NULL, &child));
    CloseHandle(nul);
    CloseHandle(child.hThread);
    CloseHandle(writeEnd);

    char byte;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(readEnd, &byte, 1, &n, NULL));
    EXPECT_EQ((DWORD)ERROR_BROKEN_PIPE, GetLastError());
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(child.hProcess, 0)) << "the child had ended before the read";
    TerminateProcess(child.hProcess, 1);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 30000)) << "ping did not end when told";
    CloseHandle(child.hProcess);
    CloseHandle(readEnd);
}
