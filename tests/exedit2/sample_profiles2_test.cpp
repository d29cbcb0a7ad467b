// The sample profile that needs a 64-bit encoder: the AV1 one, whose
// libaom-av1 the 32-bit ffmpeg 4.1 of sample_profiles_test lacks in a
// usable form. Exported from the sample file through the built .auo2 in the
// stand-in ExEdit2 host, with the real 64-bit ffmpeg 4.2.1 that
// tools/fetch_ffmpeg.sh --av1 keeps as tools\ffmpeg.exe, reading %Y4M10%
// straight from the plug-in's pipe. The MP4 it writes is left with what it
// must hold for sample_profiles2_ffprobe, where Debian's ffprobe judges it:
// a Windows program under Wine cannot wait for a Linux one.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "host2_fixture.h"
#include "profiles/profiles.h"

namespace {

std::string SamplePath()
{
    return ProgramFolder() + "\\samples\\framulcator.ini";
}

// A path the build names in the environment, as a Windows path: Wine shows
// the Linux root as drive Z:.
std::string PathFromEnvironment(const char *name)
{
    char value[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    if (n == 0 || n >= sizeof value)
        return std::string();
    std::string path = value;
    if (path[0] == '/') {
        for (char &c : path)
            if (c == '/')
                c = '\\';
        path = "Z:" + path;
    }
    return path;
}

void CollectName(const char *name, void *context)
{
    static_cast<std::vector<std::string> *>(context)->push_back(name);
}

// The lines CopyProfile hands a batch for profile number index.
std::vector<std::string> CopiedLines(int index)
{
    std::string folder = MakeTempFolder("samplecopy2");
    std::string batchPath = folder + "\\copy.bat";
    ProfileStream profile;
    bool opened = OpenProfileStream(SamplePath().c_str(), &profile);
    FILE *batch = fopen(batchPath.c_str(), "w");
    EXPECT_TRUE(opened && batch);
    if (opened && batch)
        CopyProfile(&profile, index, batch);
    if (batch)
        fclose(batch);
    if (opened)
        CloseProfileStream(&profile);
    std::string text;
    ReadBinaryFile(batchPath, &text);
    RemoveTree(folder);
    return Lines(text);
}

bool EndsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The project's settings block choosing profile index, no shut-down.
std::string ProjectChoosing(int index)
{
    char line[64];
    snprintf(line, sizeof line, "settings=b:%02x00000000000000\n", (unsigned)index);
    return line;
}

TEST(SampleProfiles2, TheAv1SampleWritesAv1Main10FromTheStreamInTheReal64BitFfmpeg)
{
    const std::string ffmpeg = PathFromEnvironment("FRAMULCATOR_FFMPEG_AV1");
    ASSERT_TRUE(FileExists(ffmpeg)) << "no real ffmpeg.exe at [" << ffmpeg
                                    << "]: tools/fetch_ffmpeg.sh --av1 fetches it, FRAMULCATOR_FFMPEG_AV1 names it";
    // What ffprobe judges: nothing of an earlier run may stand there.
    const std::string judged = PathFromEnvironment("FRAMULCATOR_JUDGED");
    ASSERT_FALSE(judged.empty()) << "FRAMULCATOR_JUDGED names no folder";
    CreateDirectoryA(judged.c_str(), NULL);
    for (const char *name : {"\\clip.mp4", "\\expected.txt"}) {
        DeleteFileA((judged + name).c_str());
        ASSERT_FALSE(FileExists(judged + name)) << judged + name;
    }

    std::vector<std::string> names;
    ASSERT_EQ(ProfilesListed, ListProfiles(SamplePath().c_str(), CollectName, &names));
    int index = -1;
    for (size_t i = 0; i < names.size(); i++)
        for (const std::string &line : CopiedLines((int)i))
            if (line.find("libaom-av1") != std::string::npos) {
                EXPECT_EQ(-1, index) << "a second profile with libaom-av1: " << names[i];
                index = (int)i;
            }
    ASSERT_GE(index, 0) << "the sample file has no profile that encodes with libaom-av1";
    SCOPED_TRACE("profile " + std::to_string(index) + ": " + names[index]);

    Installation2 dir;
    bool laidOut = LayOutInstallation2("samples2", &dir);
    RemovedAtEnd cleanup = {Narrow(dir.root)};
    ASSERT_TRUE(laidOut);
    const std::string plugin = Narrow(dir.plugin), root = Narrow(dir.root);
    ASSERT_TRUE(CopyFileA(SamplePath().c_str(), (plugin + "\\framulcator.ini").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(ffmpeg.c_str(), (plugin + "\\tools\\ffmpeg.exe").c_str(), FALSE));
    // In case a sample ever asked for one: a harmless shutdown first on the PATH.
    ASSERT_TRUE(CopyFileA(BinPath("sample_tool_recorder.exe").c_str(), (plugin + "\\tools\\shutdown.exe").c_str(),
                          FALSE));
    const std::string outFolder = Narrow(dir.out) + "\\Tom & Jerry";
    ASSERT_TRUE(CreateDirectoryA(outFolder.c_str(), NULL));
    const std::string out = outFolder + "\\clip.mp4", project = root + "\\project.txt";
    ASSERT_TRUE(WriteBinaryFile(project, ProjectChoosing(index)));

    const int width = 128, height = 72, frames = 5;
    ProcessRun run = RunHost2(dir, Wide("--project \"" + project + "\" --width " + std::to_string(width) +
                                        " --height " + std::to_string(height) + " --frames " +
                                        std::to_string(frames) + " --sound 48000,2 --output \"" + out + "\""),
                              {L"FRAMULCATOR_RECORD=" + dir.root + L"\\shutdown.txt"});
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

    // The plug-in's account: ffmpeg read the 10-bit stream to its end in one
    // opening, and the batch, whose one line ffmpeg is, ended with 0.
    ExportLogFile log = ReadPluginLog(dir);
    ASSERT_FALSE(log.blocks.empty()) << run.output;
    const std::vector<LogEntry> &block = log.blocks.back();
    const LogEntry *connection = FindEntry(block, "connection 1 (the 10-bit 4:2:0 stream of %Y4M10%): ");
    ASSERT_TRUE(connection) << DescribeBlock(block) << run.output;
    EXPECT_NE(std::string::npos, connection->text.find("): " + std::to_string(frames) + " frames written, "))
        << connection->text;
    EXPECT_TRUE(EndsWith(connection->text, ", the stream ended after the last frame")) << connection->text;
    EXPECT_FALSE(FindEntry(block, "connection 2 ")) << DescribeBlock(block);
    const LogEntry *ended = FindEntry(block, "batch ended after ");
    ASSERT_TRUE(ended) << DescribeBlock(block);
    EXPECT_TRUE(EndsWith(ended->text, " with exit code 0")) << ended->text << "\n" << run.output;
    EXPECT_FALSE(FileExists(root + "\\shutdown.txt"));

    std::string mp4;
    ASSERT_TRUE(ReadBinaryFile(out, &mp4)) << run.output;
    ASSERT_GT(mp4.size(), 8u);
    EXPECT_EQ("ftyp", mp4.substr(4, 4));

    // For ffprobe: per stream, what it must find.
    ASSERT_TRUE(CopyFileA(out.c_str(), (judged + "\\clip.mp4").c_str(), FALSE));
    const std::string expected = "v:0 codec_name=av1\n"
                                 "v:0 profile=Main\n"
                                 "v:0 pix_fmt=yuv420p10le\n"
                                 "v:0 width=" + std::to_string(width) + "\n"
                                 "v:0 height=" + std::to_string(height) + "\n"
                                 "v:0 r_frame_rate=30000/1001\n"
                                 "v:0 nb_read_frames=" + std::to_string(frames) + "\n"
                                 "a:0 codec_name=aac\n"
                                 "a:0 sample_rate=48000\n"
                                 "a:0 channels=2\n";
    ASSERT_TRUE(WriteBinaryFile(judged + "\\expected.txt", expected));
}

}  // namespace
