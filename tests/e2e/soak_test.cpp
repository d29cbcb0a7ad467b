// Many exports in one host process, as a user exports clip after clip
// without closing AviUtl: whatever an export takes (its blocks, sockets,
// handles) it gives back, so the host holds after the last export what it
// held after the first. A block kept per export shows in the committed
// memory; at 3840 x 2160 the 16-bit clip's block is 49,766,400 bytes, and a
// 32-bit host that kept each would run out of room some 35 exports in. A
// socket or pipe kept shows in the handles.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "support/support.h"

namespace {

// Well below one block of the smallest clip that has one, above what the
// heap's own growth and Wine's caches make of a few exports.
const long long MemorySlack = 4 << 20;

class SoakTest : public ::testing::Test {
protected:
    Installation dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation("soak", &dir)); }
    void TearDown() override { RemoveTree(dir.root); }
};

long long Value(const ProcessRun &run, const std::string &key)
{
    std::string text = ReportValue(run.output, key);
    return text.empty() ? -1 : atoll(text.c_str());
}

TEST_F(SoakTest, EveryExportGivesBackWhatItTook)
{
    struct Case {
        const char *what;
        const char *profile;
        const char *arguments;
    } cases[] = {
        {"the 8-bit clip read by a tool",
         "!Plain\ntcpsource_client.exe %AVS% --verify >nul 2>&1\nexit\n", "--width 64 --height 36 --frames 10"},
        {"the sound file",
         "!Sound\nrem \"%WAV%\"\ntcpsource_client.exe %AVS% >nul 2>&1\nexit\n",
         "--width 64 --height 36 --frames 10 --sound 48000,2"},
        // The block is taken at set-up, whether or not a tool comes.
        {"the 16-bit clip at 3840x2160, no tool", "!Deep\nrem %AVS16%\nexit\n",
         "--width 3840 --height 2160 --frames 2"},
        {"the 16-bit clip read by a tool",
         "!Deep\ntcpsource_client.exe %AVS16% --verify >nul 2>&1\nexit\n", "--width 64 --height 36 --frames 4"},
        // Each stream's block and pipe, whether or not a tool comes.
        {"the three streams at 3840x2160, no tool", "!Streams\nrem %Y4M% %Y4M10% %Y4M16%\nexit\n",
         "--width 3840 --height 2160 --frames 2"},
        {"two streams read by tools",
         "!Streams\ny4m_reader.exe %Y4M% >nul\ny4m_reader.exe %Y4M10% --close-after-header >nul\nexit\n",
         "--width 64 --height 36 --frames 10"},
    };
    const int exports = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteProfileFile(dir, c.profile));
        ProcessRun run = RunHost(dir, std::string(c.arguments) + " --exports " + std::to_string(exports) +
                                          " --output \"" + dir.out + "\\clip.mp4\"");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        for (int n = 1; n <= exports; n++)
            EXPECT_EQ("1", ReportValue(run.output, "exports." + std::to_string(n) + ".result")) << run.output;
        long long first = Value(run, "exports.committedAfterFirst");
        long long last = Value(run, "exports.committedAfterLast");
        ASSERT_GT(first, 0) << run.output;
        EXPECT_LT(last - first, MemorySlack)
            << "the host holds " << (last - first) << " bytes more after " << exports << " exports than after one";
        long long handles = Value(run, "exports.handlesAfterFirst");
        ASSERT_GT(handles, 0) << run.output;
        EXPECT_EQ(handles, Value(run, "exports.handlesAfterLast")) << "handles kept by the exports";
        EXPECT_TRUE(ListFolder(dir.temp).empty());
    }
}

} // namespace
