// Paths that cmd.exe would read as commands, on a Japanese system (code page
// 932): the host's folder, the output folder and TEMP hold blanks, "&", "^",
// "(", ")" and double-byte characters whose trail byte is a backslash's
// value. The export must run the profile's own command and nothing else.
// This program runs under LC_ALL=ja_JP.UTF-8.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "tools/pattern.h"

namespace {

// Every path below folder whose name starts with "canary": a stray command ran.
void FindCanaries(const std::string &folder, std::vector<std::string> *found)
{
    for (const std::string &name : ListFolder(folder)) {
        std::string path = folder + "\\" + name;
        if (_strnicmp(name.c_str(), "canary", 6) == 0)
            found->push_back(path);
        if (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY)
            FindCanaries(path, found);
    }
}

TEST(SpecialPaths, TheCodePageIsJapanese)
{
    ASSERT_EQ(932u, GetACP()) << "run under LC_ALL=ja_JP.UTF-8 with that locale generated";
}

TEST(SpecialPaths, ExportRunsOnlyTheProfilesOwnCommand)
{
    ASSERT_EQ(932u, GetACP());
    // 表 and ソ end in the byte 0x5C.
    const char *hostFolder = "AviUtl (x86) & mkdir canaryH ^ \x95\x5C";
    Installation dir;
    bool laidOut = LayOutInstallation("paths", &dir, hostFolder);
    RemovedAtEnd cleanup = {dir.root};
    ASSERT_TRUE(laidOut);
    std::string out = dir.out + "\\Tom & mkdir canaryO & (clip) ^ \x83\x5C";
    std::string temp = dir.root + "\\Temp & mkdir canaryT ^ (z)";
    ASSERT_TRUE(CreateDirectoryA(out.c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryA(temp.c_str(), NULL));
    ASSERT_TRUE(WriteProfileFile(dir, "!P\ntcpsource_client.exe %AVS% --verify --raw \"%OUT%.yuy2\"\nexit\n"));

    ProcessRun run = RunHost(dir, "--width 64 --height 36 --frames 5 --output \"" + out + "\\clip.mp4\"",
                             {"TEMP=" + temp});
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

    // The profile file was found beside the host, the client got the script,
    // and its output went to the output folder under the right name.
    std::string raw;
    ASSERT_TRUE(ReadBinaryFile(out + "\\clip.yuy2", &raw)) << run.output;
    const size_t frameBytes = 2 * 64 * 36;
    ASSERT_EQ(5 * frameBytes, raw.size());
    std::vector<uint8_t> expected(frameBytes);
    for (int n = 0; n < 5; n++) {
        FillPattern(expected.data(), 64, 36, n);
        EXPECT_EQ(0, memcmp(expected.data(), raw.data() + n * frameBytes, frameBytes)) << "frame " << n;
    }

    // The host ran in dir.work, and everything the batch touches lies below
    // dir.root, so that is where a stray command's canary would be.
    std::vector<std::string> canaries;
    FindCanaries(dir.root, &canaries);
    EXPECT_TRUE(canaries.empty()) << canaries[0];
    EXPECT_TRUE(ListFolder(temp).empty());
}

}  // namespace
