// The sample framulcator.ini that ships with the plug-in: its profiles are
// the ones the README documents, in the README's order (the dialog numbers
// them by position), and each profile, run through the real plug-in into a
// folder whose name needs quoting, hands its tools whole paths and the
// streams' pipes as their inputs.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "profiles/profiles.h"
#include "support/export_log.h"
#include "support/support.h"

namespace {

std::string SamplePath(const char *name)
{
    return ProgramFolder() + "\\samples\\" + name;
}

// The names in README.md's marked list: each item starts with the name in
// backticks.
std::vector<std::string> ReadmeProfileNames()
{
    std::string text;
    EXPECT_TRUE(ReadBinaryFile(SamplePath("README.md"), &text));
    std::vector<std::string> names;
    bool inList = false;
    for (const std::string &line : Lines(text)) {
        if (line == "<!-- sample-profiles -->")
            inList = true;
        else if (line == "<!-- /sample-profiles -->")
            inList = false;
        else if (inList && line.rfind("- `", 0) == 0)
            names.push_back(line.substr(3, line.find('`', 3) - 3));
    }
    return names;
}

void CollectName(const char *name, void *context)
{
    static_cast<std::vector<std::string> *>(context)->push_back(name);
}

std::vector<std::string> ListedNames()
{
    std::vector<std::string> names;
    EXPECT_EQ(ProfilesListed, ListProfiles(SamplePath("framulcator.ini").c_str(), CollectName, &names));
    return names;
}

// The lines CopyProfile hands a batch for profile number index.
std::vector<std::string> CopiedLines(int index)
{
    std::string folder = MakeTempFolder("samplecopy");
    std::string batchPath = folder + "\\copy.bat";
    ProfileStream profile;
    bool opened = OpenProfileStream(SamplePath("framulcator.ini").c_str(), &profile);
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

std::string Lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

bool StartsWith(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The program a command line calls, when it calls one from the tools folder.
std::string ToolOf(const std::string &line)
{
    std::string first = line.substr(0, line.find(' '));
    bool exe = first.size() > 4 && Lower(first.substr(first.size() - 4)) == ".exe";
    return exe ? first : std::string();
}

// The last export's block of the installation's log.
std::vector<LogEntry> LastLogBlock(const std::string &host)
{
    ExportLogFile file = ReadExportLogFile(host + "\\framulcator.log");
    EXPECT_TRUE(file.faults.empty());
    return file.blocks.empty() ? std::vector<LogEntry>() : file.blocks.back();
}

// The option after which each tool of the samples takes a stream as its
// input file. x265 reads that file as YUV4MPEG2 only when its name ends in
// .y4m; the others look at the stream's header.
const char *StreamInputOption(const std::string &tool)
{
    struct Input {
        const char *tool, *option;
    };
    static const Input inputs[] = {{"x265.exe", "--input"}, {"SvtAv1EncApp.exe", "-i"}, {"ffmpeg.exe", "-i"}};
    for (const Input &input : inputs)
        if (Lower(tool) == Lower(input.tool))
            return input.option;
    return "";
}

TEST(SampleProfiles, AreTheOnesTheReadmeDocumentsInItsOrder)
{
    std::vector<std::string> documented = ReadmeProfileNames();
    ASSERT_FALSE(documented.empty()) << "README.md has no marked list of sample profiles";

    std::vector<std::string> listed;
    for (const std::string &name : ListedNames()) {
        // The dialog shows a header's whole rest of line: a stray blank or a
        // CR would stand in the list.
        EXPECT_TRUE(name.size() > 1 && name.back() == '\n') << "[" << name << "]";
        std::string bare = name.substr(0, name.size() - 1);
        EXPECT_EQ(std::string::npos, bare.find_first_of("\r\n")) << "[" << name << "]";
        EXPECT_FALSE(!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) << "[" << name << "]";
        listed.push_back(bare);
    }
    EXPECT_EQ(documented, listed);
}

TEST(SampleProfiles, ListingAndCopyingSeeTheSameHeaders)
{
    // The dialog reads pieces of 255 bytes, the batch writer of 2047: only
    // lines of at most 254 bytes are cut alike, so one number names the same
    // profile for both.
    std::string text;
    ASSERT_TRUE(ReadBinaryFile(SamplePath("framulcator.ini"), &text));
    int number = 0;
    for (const std::string &line : Lines(text)) {
        number++;
        EXPECT_LE(line.size(), 254u) << "line " << number;
    }
}

TEST(SampleProfiles, BodiesRunNeitherShutdownNorTheParkedLines)
{
    std::string text;
    ASSERT_TRUE(ReadBinaryFile(SamplePath("framulcator.ini"), &text));
    std::vector<std::string> parked;
    bool inCommon = false;
    for (const std::string &line : Lines(text)) {
        if (!line.empty() && line[0] == '!')
            inCommon = line == "!common";
        else if (inCommon && !line.empty() && line[0] != '#')
            parked.push_back(line);
    }
    ASSERT_FALSE(parked.empty()) << "the sample's !common block parks no line";

    size_t profiles = ListedNames().size();
    for (size_t i = 0; i < profiles; i++) {
        SCOPED_TRACE("profile " + std::to_string(i));
        std::vector<std::string> lines = CopiedLines((int)i);
        bool runsATool = false;
        for (const std::string &line : lines) {
            size_t start = line.find_first_not_of(" \t");
            std::string command = start == std::string::npos ? std::string() : Lower(line.substr(start));
            EXPECT_FALSE(StartsWith(command, "shutdown")) << line;
            for (const std::string &p : parked)
                EXPECT_NE(p, line);
            runsATool = runsATool || !ToolOf(line).empty();
        }
        EXPECT_TRUE(runsATool);
    }
}

// Each profile of the sample, chosen in the settings and exported through
// the plug-in by the stand-in host, with the output folder and TEMP named so
// that they need quoting. Its tools are recorders that note their
// arguments; a stand-in shutdown.exe sits first on the batch's PATH in case a
// profile ever asks for one. Every sample names %WAV%, so its tools must get
// the sound file's whole path too, and the picture: the script's path, the
// 8-bit or the 16-bit one, or a stream's pipe, whole, as the value of the
// tool's input option and ending in .y4m.
TEST(SampleProfiles, HandTheirToolsWholePathsInFoldersThatNeedQuoting)
{
    const char *folders[] = {"My Videos", "Tom & Jerry"};
    std::vector<std::string> names = ListedNames();
    ASSERT_FALSE(names.empty());

    for (const char *folderName : folders) {
        SCOPED_TRACE(folderName);
        Installation dir;
        bool laidOut = LayOutInstallation("samples", &dir);
        RemovedAtEnd cleanup = {dir.root};
        ASSERT_TRUE(laidOut);
        ASSERT_TRUE(CopyFileA(SamplePath("framulcator.ini").c_str(), (dir.host + "\\framulcator.ini").c_str(),
                              FALSE));
        std::string recorder = BinPath("sample_tool_recorder.exe");
        ASSERT_TRUE(CopyFileA(recorder.c_str(), (dir.host + "\\tools\\shutdown.exe").c_str(), FALSE));
        const std::string outFolder = dir.out + "\\" + folderName;
        ASSERT_TRUE(CreateDirectoryA(outFolder.c_str(), NULL));
        const std::string out = outFolder + "\\clip";
        // TEMP too, since the script's path reaches the tools through %AVS%.
        const std::string temp = dir.root + "\\Temp " + folderName;
        ASSERT_TRUE(CreateDirectoryA(temp.c_str(), NULL));

        for (size_t i = 0; i < names.size(); i++) {
            SCOPED_TRACE("profile " + std::to_string(i) + ": " + names[i]);
            std::vector<std::string> tools;
            for (const std::string &line : CopiedLines((int)i)) {
                std::string tool = ToolOf(line);
                if (tool.empty())
                    continue;
                tools.push_back(tool);
                ASSERT_TRUE(CopyFileA(recorder.c_str(), (dir.host + "\\tools\\" + tool).c_str(), FALSE)) << tool;
            }
            std::string record = dir.root + "\\record" + std::to_string(i) + ".txt";
            ProcessRun run = RunHost(dir,
                                     "--settings " + std::to_string(i) + ",0 --width 64 --height 36 --frames 2 "
                                     "--output \"" + out + ".mp4\"",
                                     {"TEMP=" + temp, "FRAMULCATOR_RECORD=" + record});
            ASSERT_TRUE(run.started);
            ASSERT_FALSE(run.timedOut) << run.output;
            EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
            const std::string stem = temp + "\\tmp" + ReportValue(run.output, "host.pid") + "__tavrine";
            const std::string script = stem + ".avs", script16 = stem + "16.avs", sound = stem + ".wav";
            const std::vector<std::string> pipes = StreamPipesOf(LastLogBlock(dir.host));
            std::vector<std::string> pipesRead;

            std::string recorded;
            ReadBinaryFile(record, &recorded);
            std::vector<std::string> called;
            bool readsPicture = false, readsSound = false, writesOutput = false;
            for (const std::string &line : Lines(recorded)) {
                std::vector<std::string> tokens;
                for (size_t at = 0;;) {
                    size_t tab = line.find('\t', at);
                    tokens.push_back(line.substr(at, tab - at));
                    if (tab == std::string::npos)
                        break;
                    at = tab + 1;
                }
                called.push_back(tokens[0]);
                for (size_t t = 1; t < tokens.size(); t++) {
                    const std::string &token = tokens[t];
                    readsPicture = readsPicture || token == script || token == script16;
                    for (const std::string &pipe : pipes) {
                        if (token != pipe)
                            continue;
                        readsPicture = true;
                        pipesRead.push_back(pipe);
                        EXPECT_EQ(StreamInputOption(tokens[0]), tokens[t - 1])
                            << tokens[0] << " gets " << pipe << " but not as its input\n" << recorded;
                        EXPECT_TRUE(EndsWith(Lower(pipe), ".y4m")) << pipe;
                    }
                    readsSound = readsSound || token == sound;
                    writesOutput = writesOutput || token == out + ".mp4";
                    // Anything that names a file of this installation is the
                    // script, the sound or a whole output name: a path cut at
                    // its blank or at its '&' is none of them.
                    if (StartsWith(Lower(token), Lower(dir.root)))
                        EXPECT_TRUE(token == script || token == script16 || token == sound ||
                                    StartsWith(token, out + "."))
                            << tokens[0] << " argument " << t << ": [" << token << "]\n" << recorded;
                }
            }
            EXPECT_EQ(tools, called) << recorded << run.output;
            // Each pipe the batch was given goes to one tool: a stream named
            // where no tool takes it as input is a profile that reads the
            // wrong one.
            EXPECT_EQ(pipes, pipesRead) << recorded;
            EXPECT_TRUE(readsPicture) << recorded;
            EXPECT_TRUE(readsSound) << recorded;
            EXPECT_TRUE(writesOutput) << recorded;
        }
    }
}

// The real ffmpeg.exe that tools/fetch_ffmpeg.sh keeps, as a Windows path.
// The build names its Linux path in FRAMULCATOR_FFMPEG (tests/samples/
// CMakeLists.txt); Wine shows the Linux root as drive Z:.
std::string RealFfmpegPath()
{
    char value[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA("FRAMULCATOR_FFMPEG", value, sizeof value);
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

// Every sample that calls ffmpeg.exe, exported through the plug-in, with the
// real ffmpeg.exe doing its steps: the sound's AAC step as written, the
// ffmpeg samples' whole encodes from a script with only their AviSynth input
// replaced (a shim hands the script to the stand-in client, which pipes the
// frames into ffmpeg as Y4M), and the encode from the %Y4M% stream as
// written, ffmpeg reading the plug-in's pipe itself. A typo in any of their
// options, the sound's among them, fails the real ffmpeg. The other tools are
// not there; only ffmpeg's steps are judged. The AV1 sample's encode needs
// libaom-av1 in the 64-bit ffmpeg 4.2.1: sample_profiles2_test runs it.
TEST(SampleProfiles, TheirFfmpegStepsRunInTheRealFfmpegWithTheClientForAviSynth)
{
    const std::string ffmpeg = RealFfmpegPath();
    ASSERT_TRUE(FileExists(ffmpeg)) << "no real ffmpeg.exe at [" << ffmpeg
                                    << "]: tools/fetch_ffmpeg.sh fetches it, FRAMULCATOR_FFMPEG names it";
    std::vector<std::string> names = ListedNames();
    int encodes = 0;
    for (size_t i = 0; i < names.size(); i++) {
        int steps = 0;
        bool readsScript = false, reads16 = false, readsStream = false, sound = false, av1 = false;
        for (const std::string &line : CopiedLines((int)i)) {
            if (Lower(ToolOf(line)) != "ffmpeg.exe")
                continue;
            steps++;
            readsScript = readsScript || line.find("%AVS%") != std::string::npos ||
                          line.find("%AVS16%") != std::string::npos;
            reads16 = reads16 || line.find("%AVS16%") != std::string::npos;
            readsStream = readsStream || line.find("%Y4M%") != std::string::npos;
            sound = sound || line.find("%WAV%") != std::string::npos;
            av1 = av1 || line.find("libaom-av1") != std::string::npos;
        }
        if (steps == 0 || av1)
            continue;
        SCOPED_TRACE("profile " + std::to_string(i) + ": " + names[i]);
        const bool encodesVideo = readsScript || readsStream;
        encodes += encodesVideo;

        Installation dir;
        ASSERT_TRUE(LayOutInstallation("samplesff", &dir));
        RemovedAtEnd cleanup = {dir.root};
        ASSERT_TRUE(CopyFileA(SamplePath("framulcator.ini").c_str(), (dir.host + "\\framulcator.ini").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(BinPath("sample_avisynth_shim.exe").c_str(), (dir.host + "\\tools\\ffmpeg.exe").c_str(),
                              FALSE));
        ASSERT_TRUE(CopyFileA(ffmpeg.c_str(), (dir.host + "\\tools\\ffmpeg-real.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(BinPath("sample_tool_recorder.exe").c_str(), (dir.host + "\\tools\\shutdown.exe").c_str(),
                              FALSE));
        const std::string outFolder = dir.out + "\\Tom & Jerry";
        ASSERT_TRUE(CreateDirectoryA(outFolder.c_str(), NULL));
        const std::string out = outFolder + "\\clip.mp4", record = dir.root + "\\record.txt";

        ProcessRun run = RunHost(dir,
                                 "--settings " + std::to_string(i) + ",0 --width 64 --height 36 --frames 3 " +
                                     (sound ? "--sound 48000,2 " : "") + "--output \"" + out + "\"",
                                 {"FRAMULCATOR_RECORD=" + record});
        ASSERT_TRUE(run.started);
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
        std::string recorded;
        ASSERT_TRUE(ReadBinaryFile(record, &recorded)) << "the profile never ran ffmpeg.exe\n" << run.output;
        std::vector<std::string> ran = Lines(recorded);
        EXPECT_EQ((size_t)steps, ran.size()) << recorded;
        for (const std::string &step : ran)
            EXPECT_EQ(0u, step.rfind("exit=0\t", 0)) << step << "\n" << run.output;
        // ffmpeg read the stream from its pipe to the end, in one opening.
        if (readsStream) {
            std::vector<LogEntry> block = LastLogBlock(dir.host);
            const LogEntry *connection = FindEntry(block, "connection 1 (the 8-bit 4:2:0 stream of %Y4M%): ");
            ASSERT_TRUE(connection) << DescribeBlock(block);
            EXPECT_NE(std::string::npos, connection->text.find("): 3 frames written, ")) << connection->text;
            EXPECT_TRUE(EndsWith(connection->text, ", the stream ended after the last frame")) << connection->text;
            EXPECT_FALSE(FindEntry(block, "connection 2 ")) << DescribeBlock(block);
        }

        // What the real ffmpeg wrote for each sample that encodes: an MP4 (its
        // first box is ftyp) with an H.264 track, or an HEVC one from the
        // 16-bit clip, and an AAC track where the sample encodes the sound.
        // (This ffmpeg's libx265 writes 8 bits; the demo's 64-bit one shows
        // the 10-bit sample's Main 10.)
        if (encodesVideo) {
            std::string mp4;
            ASSERT_TRUE(ReadBinaryFile(out, &mp4)) << run.output;
            ASSERT_GT(mp4.size(), 8u);
            EXPECT_EQ("ftyp", mp4.substr(4, 4));
            EXPECT_NE(std::string::npos, mp4.find(reads16 ? "hev1" : "avc1"));
            if (sound)
                EXPECT_NE(std::string::npos, mp4.find("mp4a"));
        }
    }
    EXPECT_EQ(3, encodes) << "three samples let this ffmpeg encode the video: one from each clip, one from the "
                             "8-bit stream";
}

}  // namespace
