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
