// The built framulcator.auo as AviUtl meets it: loaded by the stand-in host
// from a folder that holds framulcator.ini and a tools folder, exporting
// through a real batch to the stand-in TCPSource client.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "support/support.h"
#include "tools/pattern.h"

namespace {

class ExportTest : public ::testing::Test {
protected:
    Installation dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation("export", &dir)); }
    void TearDown() override { RemoveTree(dir.root); }
    void WriteProfile(const std::string &text) { ASSERT_TRUE(WriteProfileFile(dir, text)); }
    ProcessRun RunHost(const std::string &arguments) { return ::RunHost(dir, arguments); }
};

TEST_F(ExportTest, TableAsTheHostSeesIt)
{
    ProcessRun run = RunHost("--describe");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    struct Field {
        const char *key, *value;
    } fields[] = {
        {"loaded", "1"},
        {"table.sameAddress", "1"},
        {"table.flags", "0"},
        {"table.displayName", "Framulcator"},
        {"table.fileFilter", "MP4 File(*.mp4)|*.mp4"},
        {"table.initEntry", "1"},
        {"table.exitEntry", "0"},
        {"table.outputEntry", "1"},
        {"table.configEntry", "1"},
        {"table.configGetEntry", "1"},
        {"table.configSetEntry", "1"},
        {"table.reservedZero", "1"},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.value, ReportValue(run.output, f.key)) << f.key;
    std::string about = ReportValue(run.output, "table.aboutText");
    EXPECT_NE(std::string::npos, about.find("Framulcator")) << about;
    EXPECT_NE(std::string::npos, about.find('3')) << about;
}

// The export directory and import table of the built library, read from the
// image as the loader maps it.
TEST(Library, ExportsOneNameAndImportsOnlySystemLibraries)
{
    LibraryTables tables;
    ASSERT_TRUE(ReadLibraryTables(BinPath("framulcator.auo"), &tables));
    ASSERT_EQ(1u, tables.exports.size());
    ASSERT_EQ(1u, tables.functions);
    EXPECT_EQ("GetOutputPluginTable", tables.exports[0]);

    std::set<std::string> allowed = {"kernel32.dll", "user32.dll", "shell32.dll", "wsock32.dll", "msvcrt.dll"};
    for (const std::string &name : tables.imports)
        EXPECT_TRUE(allowed.count(name)) << name;
    EXPECT_GT(tables.imports.size(), 0u);
}

TEST_F(ExportTest, WholeExportServesEveryFrameByteExact)
{
    // The client behaves as the real TCPSource does at script open: junk in
    // the version check and frame 0 asked four times, each with its
    // pre-request of frame 1.
    WriteProfile("rem in front of any profile\n"
                 "!common\nexit 7\n"
                 "!Serve\n"
                 "#the stand-in client plays TCPSource\n"
                 "tcpsource_client.exe %AVS% --verify --junk --open-probes --raw \"%OUT%.yuy2\"\n"
                 "exit\n");
    std::string log = dir.root + "\\calls.txt";
    ProcessRun run = RunHost("--width 64 --height 36 --frames 30 --rate 30000/1001 --output \"" + dir.out +
                             "\\clip.mp4\" --log-calls \"" + log + "\"");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

    std::string raw;
    ASSERT_TRUE(ReadBinaryFile(dir.out + "\\clip.yuy2", &raw));
    const size_t frameBytes = 2 * 64 * 36;
    ASSERT_EQ(30 * frameBytes, raw.size());
    std::vector<uint8_t> expected(frameBytes);
    for (int n = 0; n < 30; n++) {
        FillPattern(expected.data(), 64, 36, n);
        EXPECT_EQ(0, memcmp(expected.data(), raw.data() + n * frameBytes, frameBytes)) << "frame " << n;
    }

    // Every frame: progress first, then the fetch, then the notice once its
    // reply has gone. At the end the client's pre-request of frame 30.
    std::string calls;
    ASSERT_TRUE(ReadBinaryFile(log, &calls));
    std::vector<std::string> lines = Lines(calls);
    std::vector<int> frames = {0, 1, 0, 1, 0, 1, 0, 1};
    for (int n = 2; n <= 30; n++)
        frames.push_back(n);
    ASSERT_EQ(3 * frames.size(), lines.size()) << calls;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ("showProgress " + std::to_string(frames[i]) + " 30", lines[3 * i]);
        EXPECT_EQ("getFrame " + std::to_string(frames[i]), lines[3 * i + 1]);
        EXPECT_EQ("notifyFrameSent", lines[3 * i + 2]);
    }
    EXPECT_EQ("37", ReportValue(run.output, "getFrame.calls"));
    EXPECT_TRUE(ListFolder(dir.temp).empty());
}

// The clients of one export, one after another, each a generation of
// TCPSource: AviSynth 2.6's (3.2) or the TCPDeliver 0.2 plug-in's (4.1).
// Each opens the clip as the real filter does and takes every frame.
TEST_F(ExportTest, EachConnectionIsServedInTheDialectItAsksFor)
{
    const std::vector<std::vector<std::string>> cases = {{"4.1"}, {"3.2", "4.1"}, {"4.1", "3.2"}};
    for (const std::vector<std::string> &protocols : cases) {
        SCOPED_TRACE(protocols.front() + (protocols.size() > 1 ? " then " + protocols.back() : ""));
        WriteProfile(ProfileOfClients(protocols));
        std::string log = dir.root + "\\calls.txt";
        ProcessRun run = RunHost("--width 64 --height 36 --frames 30 --output \"" + dir.out +
                                 "\\clip.mp4\" --log-calls \"" + log + "\"");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

        std::vector<int> frames;
        for (size_t i = 0; i < protocols.size(); i++) {
            std::string n = std::to_string(i), report, raw;
            ASSERT_TRUE(ReadBinaryFile(dir.out + "\\clip." + n + ".log", &report));
            EXPECT_EQ("1", ReportValue(report, "ok")) << report;
            EXPECT_EQ("30", ReportValue(report, "verified")) << report;
            ASSERT_TRUE(ReadBinaryFile(dir.out + "\\clip." + n + ".yuy2", &raw));
            const size_t frameBytes = 2 * 64 * 36;
            ASSERT_EQ(30 * frameBytes, raw.size());
            std::vector<uint8_t> expected(frameBytes);
            for (int f = 0; f < 30; f++) {
                FillPattern(expected.data(), 64, 36, f);
                EXPECT_EQ(0, memcmp(expected.data(), raw.data() + f * frameBytes, frameBytes))
                    << "connection " << n << ", frame " << f;
            }
            std::vector<int> asked = RealFilterFrames(30);
            frames.insert(frames.end(), asked.begin(), asked.end());
        }
        // Each connection's frames as the host hands them out, in turn.
        std::string calls;
        ASSERT_TRUE(ReadBinaryFile(log, &calls));
        std::vector<std::string> lines = Lines(calls);
        ASSERT_EQ(3 * frames.size(), lines.size()) << calls;
        for (size_t i = 0; i < frames.size(); i++)
            EXPECT_EQ("getFrame " + std::to_string(frames[i]), lines[3 * i + 1]);
        EXPECT_TRUE(ListFolder(dir.temp).empty());
        for (size_t i = 0; i < protocols.size(); i++) {
            DeleteFileA((dir.out + "\\clip." + std::to_string(i) + ".log").c_str());
            DeleteFileA((dir.out + "\\clip." + std::to_string(i) + ".yuy2").c_str());
        }
    }
}

TEST_F(ExportTest, SettingsHandedInChooseTheProfile)
{
    // Profile 1 writes a marker; profile 0 would write another.
    WriteProfile("!First\n>\"%OUT%.txt\" echo first\nexit\n!Second\n>\"%OUT%.txt\" echo second\nexit\n");
    ProcessRun run = RunHost("--settings 1,0 --output \"" + dir.out + "\\clip.mp4\"");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("8", ReportValue(run.output, "configSet.answer"));
    EXPECT_EQ("1,0", ReportValue(run.output, "settings"));
    std::string marker;
    ASSERT_TRUE(ReadBinaryFile(dir.out + "\\clip.txt", &marker));
    EXPECT_EQ("second\r\n", marker);
}

}  // namespace
