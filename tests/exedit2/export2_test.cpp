// The built framulcator.auo2 as AviUtl ExEdit2 meets it: loaded by the
// stand-in ExEdit2 host from a data folder that holds framulcator.ini and a
// tools folder beside it, its settings kept in the host's project, exporting
// through a real batch to the stand-in TCPSource client.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host2_fixture.h"
#include "support/wav.h"
#include "tools/pattern.h"
#include "tools/tone.h"

namespace {

// The batch tests expect the file on disk to be this text followed by the profile's own lines,
// byte for byte.
const std::string &PrologueOnDisk = BatchPrologue;

// The whole folder is removed after a test, failed or not, so nothing is left to look at
// afterwards. That is why the assertions stream the host's output and the client's reports into
// their messages.
class Export2Test : public ::testing::Test {
protected:
    Installation2 dir;

    void SetUp() override { ASSERT_TRUE(LayOutInstallation2("export2", &dir)); }
    void TearDown() override { RemoveTreeW(dir.root); }

    std::string Out(const char *name) const { return Narrow(dir.out) + "\\" + name; }
    std::wstring OutputArgument() const { return L"--output \"" + dir.out + L"\\clip.mp4\""; }
    std::string ProjectPath() const { return Narrow(dir.root) + "\\project.txt"; }

    // Writes the profile file anew and then runs the host. Tests that need environment variables,
    // a time limit or a profile file that is missing call RunHost2 themselves.
    ProcessRun Export(const std::string &profile, const std::wstring &arguments)
    {
        EXPECT_TRUE(WriteProfileFile2(dir, profile));
        return RunHost2(dir, arguments + L" " + OutputArgument());
    }

    // A fatal assertion in here leaves only this helper, and the calling test goes on. The
    // comparison goes frame by frame so that a failure names the frames that differ.
    void ExpectPatternFrames(const std::string &path, int width, int height, int count)
    {
        std::string raw = ReadOrMissing(path);
        // YUY2 takes two bytes a pixel: 64 x 36 gives 4608 bytes a frame and 138240 for 30 frames.
        // The size is asserted before the loop because memcmp would otherwise read past the end of
        // a short file.
        const size_t frameBytes = 2 * width * height;
        ASSERT_EQ(count * frameBytes, raw.size());
        std::vector<uint8_t> expected(frameBytes);
        for (int n = 0; n < count; n++) {
            FillPattern(expected.data(), width, height, n);
            EXPECT_EQ(0, memcmp(expected.data(), raw.data() + n * frameBytes, frameBytes)) << "frame " << n;
        }
    }

    void ExpectTempEmpty() { EXPECT_TRUE(ListFolderW(dir.temp).empty()); }
};

TEST_F(Export2Test, ExportsAndTableAsTheHostSeesThem)
{
    // No export takes place here: the host only reports what it found in the library, as key and
    // value lines that the table below is checked against.
    ProcessRun run = RunHost2(dir, L"--describe");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    struct Field {
        const char *key, *value;
    } fields[] = {
        {"export.GetOutputPluginTable", "1"},
        {"export.InitializePlugin", "1"},
        {"export.UninitializePlugin", "1"},
        {"export.InitializeLogger", "1"},
        {"init.answer", "1"},
        {"loaded", "1"},
        {"table.sameAddress", "1"},
        {"table.flag", "11"},       // video, audio, settings kept in the project
        {"table.name", "Framulcator"},
        {"table.fileFilter", "MP4 File(*.mp4)|*.mp4"},
        {"table.information", "Framulcator version 3"},
        {"table.output", "1"},
        {"table.config", "1"},
        {"table.getConfigText", "1"},
        {"table.loadProjectConfig", "1"},
        {"table.saveProjectConfig", "1"},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.value, ReportValue(run.output, f.key)) << f.key;
}

// The export directory and import table of the built library, read from the
// image as the loader maps it.
TEST(Library2, ExportsFourPlainNamesAndImportsOnlySystemLibraries)
{
    LibraryTables tables;
    ASSERT_TRUE(ReadLibraryTables(BinPath("framulcator.auo2"), &tables));
    ASSERT_EQ(IMAGE_FILE_MACHINE_AMD64, tables.machine);
    // The count is taken from the list and the names from a set. A name exported twice would
    // shrink the set, and a fifth name would fail the count.
    ASSERT_EQ(4u, tables.exports.size());
    std::set<std::string> exported(tables.exports.begin(), tables.exports.end());
    EXPECT_EQ((std::set<std::string>{"GetOutputPluginTable", "InitializePlugin", "UninitializePlugin",
                                     "InitializeLogger"}),
              exported);

    // This is an upper limit: a library listed here need not be imported. The lookup is
    // case-sensitive, so the names have to come from ReadLibraryTables in lower case.
    std::set<std::string> allowed = {"kernel32.dll", "user32.dll", "shell32.dll", "wsock32.dll", "msvcrt.dll"};
    for (const std::string &name : tables.imports)
        EXPECT_TRUE(allowed.count(name)) << name;
    // With an empty import list the loop above would check nothing and pass, so a failure to read
    // the imports has to show here.
    EXPECT_GT(tables.imports.size(), 0u);
}

TEST_F(Export2Test, WholeExportServesEveryFrameByteExact)
{
    // The client opens the clip as the real TCPSource does: junk in the
    // version check and frame 0 asked four times, each with its pre-request
    // of frame 1.
    std::string log = Narrow(dir.root) + "\\calls.txt";
    // No project is given, so the first profile runs, and the frames that arrive show that !common
    // is not taken for it. Its exit 7 would have ended the batch before the client started.
    ProcessRun run = Export("!common\nexit 7\n"
                            "!Serve\n"
                            "tcpsource_client.exe %AVS% --verify --junk --open-probes --raw \"%OUT%.yuy2\"\n"
                            "exit\n",
                            L"--width 64 --height 36 --frames 30 --rate 30000/1001 --log-calls \"" + Wide(log) +
                                L"\"");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    EXPECT_EQ("0", ReportValue(run.output, "badFormats"));
    ExpectPatternFrames(Out("clip.yuy2"), 64, 36, 30);

    // Every frame: the progress display first, then the fetch in YUY2. This
    // host has no frame-sent notice.
    std::vector<std::string> lines = Lines(ReadOrMissing(log));
    // Four probes of frame 0, each followed by the request ahead for frame 1, make 8 entries.
    // Frames 2 to 30 bring the list to 37, the last one being the request ahead that goes past
    // frame 29.
    std::vector<int> frames = {0, 1, 0, 1, 0, 1, 0, 1};
    for (int n = 2; n <= 30; n++)
        frames.push_back(n);
    ASSERT_EQ(2 * frames.size(), lines.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ("progress " + std::to_string(frames[i]) + " 30", lines[2 * i]);
        // The constant is the FourCC "YUY2" read as a little-endian number: 59 55 59 32 are the
        // bytes of Y, U, Y and 2. The log holds it in decimal, as 844715353.
        EXPECT_EQ("getVideo " + std::to_string(frames[i]) + " " + std::to_string(0x32595559), lines[2 * i + 1]);
    }
    EXPECT_EQ("37", ReportValue(run.output, "getVideo.calls"));
    ExpectTempEmpty();
}

// The clients of one export, one after another, each a generation of
// TCPSource: AviSynth 2.6's (3.2) or the TCPDeliver 0.2 plug-in's (4.1),
// whose 64-bit build is the one a 64-bit AviSynth+ loads.
TEST_F(Export2Test, EachConnectionIsServedInTheDialectItAsksFor)
{
    // Both orders of the two dialects are tried, so a dialect that stuck from the first connection
    // to the next would show in one case or the other.
    const std::vector<std::vector<std::string>> cases = {{"4.1"}, {"3.2", "4.1"}, {"4.1", "3.2"}};
    for (const std::vector<std::string> &protocols : cases) {
        SCOPED_TRACE(protocols.front() + (protocols.size() > 1 ? " then " + protocols.back() : ""));
        std::string log = Narrow(dir.root) + "\\calls.txt";
        ProcessRun run = Export(ProfileOfClients(protocols),
                                L"--width 64 --height 36 --frames 30 --log-calls \"" + Wide(log) + L"\"");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;

        std::vector<int> frames;
        for (size_t i = 0; i < protocols.size(); i++) {
            // The client's position in the list is part of its file names, clip.0.log and
            // clip.1.log, which keeps the reports of two clients in one export apart.
            std::string n = std::to_string(i), report = ReadOrMissing(Out(("clip." + n + ".log").c_str()));
            EXPECT_EQ("1", ReportValue(report, "ok")) << report;
            EXPECT_EQ("30", ReportValue(report, "verified")) << report;
            ExpectPatternFrames(Out(("clip." + n + ".yuy2").c_str()), 64, 36, 30);
            // Appended client by client, so the list holds the requests of the whole export in the
            // order in which the batch runs its clients.
            std::vector<int> asked = RealFilterFrames(30);
            frames.insert(frames.end(), asked.begin(), asked.end());
        }
        // Each connection's frames as the host hands them out, in turn.
        std::vector<std::string> lines = Lines(ReadOrMissing(log));
        // Half of the lines are progress lines. Only the getVideo lines, at the odd indexes, are
        // compared below.
        ASSERT_EQ(2 * frames.size(), lines.size());
        for (size_t i = 0; i < frames.size(); i++)
            EXPECT_EQ("getVideo " + std::to_string(frames[i]) + " " + std::to_string(0x32595559),
                      lines[2 * i + 1]);
        ExpectTempEmpty();
        for (size_t i = 0; i < protocols.size(); i++) {
            // The next case writes to the same names. Were these files left, a client that never
            // ran could pass on the report and the frames of the case before.
            DeleteFileA(Out(("clip." + std::to_string(i) + ".log").c_str()).c_str());
            DeleteFileA(Out(("clip." + std::to_string(i) + ".yuy2").c_str()).c_str());
        }
    }
}

TEST_F(Export2Test, ScriptBatchAndArgumentsAreTheAuosWithThePluginsFolderForTools)
{
    // The profile keeps what the job deletes and what the batch was given.
    const std::string body = "copy %AVS% \"%OUT%.avs\" >nul\r\n"
                             "copy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\r\n"
                             "echo %2^|%PORT%^|%FPS%^|%PID%> \"%OUT%.args\"\r\n"
                             "exit\r\n";
    ProcessRun run = Export("!Keep\r\n" + body, L"--frames 3 --rate 24000/1001");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    std::vector<std::string> args;
    std::string text = ReadOrMissing(Out("clip.args"));
    // Keeps size() - 2 below from wrapping round when the file is empty.
    ASSERT_GE(text.size(), 2u) << text;
    text = text.substr(0, text.size() - 2);   // CR LF
    // Splits at the bars. For the last value find gives npos, the length npos - at reaches past
    // the end, and substr takes what is left. The value is stored before the break, so "a|b"
    // yields both a and b.
    for (size_t at = 0;;) {
        size_t bar = text.find('|', at);
        args.push_back(text.substr(at, bar - at));
        if (bar == std::string::npos)
            break;
        at = bar + 1;
    }
    ASSERT_EQ(4u, args.size()) << text;
    // The tools folder is beside the .auo2, not beside the host.
    EXPECT_EQ("\"" + Narrow(dir.plugin) + "\\framulcator.auo2\"", args[0]);
    // 24000 / 1001 is 23.976023976, which would round to 23.976024. The expected 5 is the mark of
    // single precision, whose nearest value is about 23.9760246.
    EXPECT_EQ("23.976025", args[2]);
    // The process id that the batch sees is the host's, since the plug-in runs inside the host's
    // process.
    EXPECT_EQ(ReportValue(run.output, "host.pid"), args[3]);
    // The port is not known beforehand, so it is taken from the batch's values and looked for in
    // the script. The two have to agree, or the script would connect to a port other than the one
    // the batch was told.
    EXPECT_EQ("TCPSource(\"127.0.0.1\"," + args[1] + ")\r\nConvertToYV12()\r\nreturn last\r\n",
              ReadOrMissing(Out("clip.avs")));
    EXPECT_EQ(PrologueOnDisk + body, ReadOrMissing(Out("clip.bat")));
    ExpectTempEmpty();
}

TEST_F(Export2Test, SoundFromTheHostForAProfileThatNamesWav)
{
    const std::string body = "copy \"%WAV%\" \"%OUT%.wav\" >nul\r\nexit\r\n";
    // The cap is below the clip's length, so the sound cannot come in one call. Its 44144 sample
    // frames take four calls of 10000 and one of 4144, the five that are checked below.
    ProcessRun run = Export("!Sound\r\n" + body, L"--frames 30 --sound 44100,2 --sound-cap 10000");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    EXPECT_EQ("5", ReportValue(run.output, "getAudio.calls"));
    EXPECT_EQ("0", ReportValue(run.output, "badFormats")) << "asked for another format than 16-bit PCM";
    std::string bytes = ReadOrMissing(Out("clip.wav"));
    WavHeader h;
    ASSERT_EQ("", ReadWavHeader(bytes, &h));
    // 44100 * 1.001 is 44144.1, cut to whole sample frames. With two channels of 16 bits each
    // takes 4 bytes, so the data size is 176576.
    const int64_t frames = 44144;     // 1.001 s
    EXPECT_EQ(1, h.formatTag);
    EXPECT_EQ(2, h.channels);
    EXPECT_EQ(44100u, h.rate);
    EXPECT_EQ((uint32_t)frames * 4, h.dataSize);
    std::vector<int16_t> samples((size_t)frames * 2);
    FillTone(samples.data(), 0, (int32_t)frames, 2, 44100);
    // Compares from the start of the data to the end of the file, so stray bytes after the last
    // sample fail as well as wrong samples.
    EXPECT_TRUE(bytes.compare(h.dataOffset, std::string::npos, (const char *)samples.data(), samples.size() * 2) == 0);
    ExpectTempEmpty();
}

// ---- The settings, kept in the project ----

struct ProjectCase {
    const char *what;
    // The block is 8 bytes in hex, two little-endian 32-bit numbers: the profile's index counted
    // from 0, then the shut-down choice. 0100000000000000 is the second profile without shut-down,
    // and ffffffff in the first half is -1, no profile.
    std::string stored;            // the project file before (empty: none)
    const char *chosen;            // which profile ran ("" for none)
    const char *configText;
    std::string saved;             // the project file after
};

TEST_F(Export2Test, EachProjectRemembersItsOwnProfile)
{
    const std::string profiles = "!First choice\r\necho first> \"%OUT%.ran\"\r\nexit\r\n"
                                 "!Second choice\r\necho second> \"%OUT%.ran\"\r\nexit\r\n";
    // A block of the wrong size is replaced by the defaults when the project is saved. An index
    // that matches no profile, such as 7 with two profiles, is written back unchanged. The export
    // answers 1 in every case, even when no profile runs.
    const ProjectCase cases[] = {
        {"a project without the block chooses the first profile", "", "first", "First choice",
         "settings=b:0000000000000000\n"},
        {"a project's choice of the second profile", "settings=b:0100000000000000\n", "second", "Second choice",
         "settings=b:0100000000000000\n"},
        {"a block of another size counts as none", "settings=b:01000000\n", "first", "First choice",
         "settings=b:0000000000000000\n"},
        {"nothing chosen", "settings=b:ffffffff00000000\n", "", "No profile chosen", "settings=b:ffffffff00000000\n"},
        {"a profile past the last", "settings=b:0700000000000000\n", "", "No profile chosen",
         "settings=b:0700000000000000\n"},
    };
    for (const ProjectCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share both files. The case with nothing chosen expects no clip.ran, and would
        // otherwise find the one written by the case before it.
        DeleteFileA(ProjectPath().c_str());
        DeleteFileA(Out("clip.ran").c_str());
        if (!c.stored.empty())
            ASSERT_TRUE(WriteBinaryFile(ProjectPath(), c.stored));
        ProcessRun run = Export(profiles, L"--project \"" + Wide(ProjectPath()) + L"\" --config-text --frames 2");
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        EXPECT_EQ("1", ReportValue(run.output, "project.load"));
        EXPECT_EQ("1", ReportValue(run.output, "project.save"));
        EXPECT_EQ("0", ReportValue(run.output, "project.faults"));
        EXPECT_EQ(c.configText, ReportValue(run.output, "configText"));
        std::string ran;
        // Not ReadOrMissing: a missing file is a valid outcome here and has to leave the string
        // empty, to match the cases in which no profile runs.
        ReadBinaryFile(Out("clip.ran"), &ran);
        EXPECT_EQ(*c.chosen ? std::string(c.chosen) + "\r\n" : std::string(), ran);
        EXPECT_EQ(c.saved, ReadOrMissing(ProjectPath()));
        ExpectTempEmpty();
    }
}

TEST_F(Export2Test, TheShutDownChoiceEndsTheBatchWithTheLine)
{
    // A harmless program answers to the name shutdown, first on the batch's PATH.
    ASSERT_TRUE(CopyFileW(Wide(BinPath("tcpsource_client.exe")).c_str(), (dir.plugin + L"\\tools\\shutdown.exe").c_str(),
                          FALSE));
    // Index 0 in the first half chooses the only profile, and 1 in the second half is the
    // shut-down choice.
    ASSERT_TRUE(WriteBinaryFile(ProjectPath(), "settings=b:0000000001000000\n"));
    // The body has no exit line, which would end cmd.exe before it reached the line added after
    // the body.
    const std::string body = "copy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\r\n";
    ProcessRun run = Export("!Keep\r\n" + body, L"--project \"" + Wide(ProjectPath()) + L"\" --frames 2");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    // The body already ends in CR LF, so the CR LF that comes with the added line leaves an empty
    // line before it. Nothing follows the command, not even a line end.
    EXPECT_EQ(PrologueOnDisk + body + "\r\nshutdown /s", ReadOrMissing(Out("clip.bat")));
}

TEST_F(Export2Test, AProjectWithoutTheBlockOpenedNextInheritsNothing)
{
    // Should the second project run with the first one's shut-down, it meets
    // this harmless stand-in first on the batch's PATH.
    ASSERT_TRUE(CopyFileW(Wide(BinPath("tcpsource_client.exe")).c_str(), (dir.plugin + L"\\tools\\shutdown.exe").c_str(),
                          FALSE));
    // Both exports copy their batch to the same clip.bat, so the file checked at the end is the
    // second export's. The .ran file is appended to instead and shows both runs in order.
    const std::string keep = "copy \"%TEMP%\\%TMPF%tavrine.bat\" \"%OUT%.bat\" >nul\r\n";
    const std::string first = "echo first>> \"%OUT%.ran\"\r\n" + keep;
    ASSERT_TRUE(WriteProfileFile2(dir, "!First choice\r\n" + first + "!Second choice\r\necho second>> \"%OUT%.ran\"\r\n" +
                                           keep));
    // Saved with the plug-in: the second profile and the shut-down. Saved
    // before it existed: nothing of the plug-in's.
    const std::string secondProject = Narrow(dir.root) + "\\older.txt";
    // Index 1 and shut-down 1 both differ from the defaults, so either of them carried into the
    // second project would be seen.
    ASSERT_TRUE(WriteBinaryFile(ProjectPath(), "settings=b:0100000001000000\n"));
    ASSERT_TRUE(WriteBinaryFile(secondProject, "other=s:6869\n"));
    // One host process opens both projects in turn. Two separate runs could not show settings that
    // stay behind in the loaded plug-in.
    ProcessRun run = RunHost2(dir, L"--project \"" + Wide(ProjectPath()) + L"\" --then-project \"" +
                                       Wide(secondProject) + L"\" --config-text --frames 2 " + OutputArgument());
    ASSERT_EQ(0u, run.exitCode) << run.output;
    // The report gives the same keys for each project, so it is cut at this marker and each half
    // is searched by itself.
    size_t then = run.output.find("then.project=");
    ASSERT_NE(std::string::npos, then) << run.output;
    const std::string before = run.output.substr(0, then), after = run.output.substr(then);
    EXPECT_EQ("Second choice", ReportValue(before, "configText"));
    EXPECT_EQ("1", ReportValue(after, "project.load"));
    EXPECT_EQ("1", ReportValue(after, "result"));
    EXPECT_EQ("First choice", ReportValue(after, "configText"));
    EXPECT_EQ("0", ReportValue(after, "project.faults"));
    // Each export ran its own project's profile; the second batch ends
    // without the shut-down line.
    EXPECT_EQ("second\r\nfirst\r\n", ReadOrMissing(Out("clip.ran")));
    EXPECT_EQ(PrologueOnDisk + first, ReadOrMissing(Out("clip.bat")));
    EXPECT_EQ("settings=b:0100000001000000\n", ReadOrMissing(ProjectPath()));
    // The other entry is kept as it was, and the block is added with the defaults: profile 0 and
    // no shut-down.
    EXPECT_EQ("other=s:6869\nsettings=b:0000000000000000\n", ReadOrMissing(secondProject));
    ExpectTempEmpty();
}

// The dialog through func_config: the test plays the user, choosing the
// second profile, ticking the box and pressing OK; the project keeps it.
struct DialogUser {
    // Set by the test once the host has returned, so that the player's loop ends even when no
    // dialog ever appeared.
    volatile LONG stop;
    // Starts at -1, which tells a dialog that was never read from one with an empty list.
    int entries;
    std::wstring secondEntry;
    bool done;
};

// Called by EnumWindows for one top-level window after another. Returning FALSE ends the search
// with the window's handle stored through context, and TRUE goes on to the next.
BOOL CALLBACK FindSettingsDialog(HWND window, LPARAM context)
{
    wchar_t cls[64], caption[64];
    GetClassNameW(window, cls, 64);
    SendMessageW(window, WM_GETTEXT, 64, (LPARAM)caption);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // #32770 is the class of every standard dialog, message boxes included, so the caption and a
    // combo box child have to match too. The parent check limits the search to processes started
    // by this test, so that a dialog of another program or test run is not answered.
    if (!wcscmp(cls, L"#32770") && !wcscmp(caption, L"Framulcator") && ParentOf(owner) == GetCurrentProcessId() &&
        FindWindowExW(window, NULL, L"ComboBox", NULL)) {
        *(HWND *)context = window;
        return FALSE;
    }
    return TRUE;
}

// Looks for the dialog every 20 ms until it has answered one or is told to stop.
DWORD WINAPI PlayTheUser(void *context)
{
    DialogUser *user = (DialogUser *)context;
    while (!user->stop && !user->done) {
        HWND dialog = NULL;
        EnumWindows(FindSettingsDialog, (LPARAM)&dialog);
        if (dialog && IsWindowVisible(dialog)) {
            HWND list = GetDlgItem(dialog, 1002);
            user->entries = (int)SendMessageW(list, CB_GETCOUNT, 0, 0);
            wchar_t text[256] = L"";
            // The length leaves out the terminating zero, so at most 254 characters and the zero
            // go into the 256 places. A longer entry is not fetched and leaves the text empty.
            if (SendMessageW(list, CB_GETLBTEXTLEN, 1, 0) < 255)
                SendMessageW(list, CB_GETLBTEXT, 1, (LPARAM)text);
            user->secondEntry = text;
            // CB_SETCURSEL sends the dialog no notice of a changed selection, so the choice
            // reaches the project only if the dialog reads the list when OK is pressed.
            SendMessageW(list, CB_SETCURSEL, 1, 0);
            SendMessageW(GetDlgItem(dialog, 1012), BM_SETCHECK, BST_CHECKED, 0);
            // The messages before this one are sent, so the selection and the tick are in place
            // when OK arrives. OK is posted because it closes the dialog, and the player need not
            // wait for that.
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            user->done = true;
        }
        Sleep(20);
    }
    return 0;
}

TEST_F(Export2Test, TheDialogsChoiceGoesIntoTheProject)
{
    ASSERT_TRUE(WriteProfileFile2(dir, "!First choice\r\nexit\r\n!Second choice\r\nexit\r\n"));
    DialogUser user = {0, -1, L"", false};
    // The player has to be running before the host starts: RunHost2 returns only when the host has
    // ended, and the host waits for the dialog to be answered.
    HANDLE player = CreateThread(NULL, 0, PlayTheUser, &user, 0, NULL);
    ProcessRun run = RunHost2(dir, L"--project \"" + Wide(ProjectPath()) + L"\" --config --config-text", {}, 60000);
    // The player works on a variable of this function, so it is told to stop and waited for before
    // the results are read and the function can return.
    InterlockedExchange(&user.stop, 1);
    WaitForSingleObject(player, 10000);
    CloseHandle(player);
    ASSERT_EQ(0u, run.exitCode) << run.output;
    ASSERT_TRUE(user.done) << "the settings dialog never showed";
    EXPECT_EQ(2, user.entries);
    EXPECT_EQ(L"Second choice", user.secondEntry);
    EXPECT_EQ("1", ReportValue(run.output, "config.answer"));
    EXPECT_EQ("Second choice", ReportValue(run.output, "configText"));
    // Index 1 is the second profile and the other 1 the ticked box, so both controls have reached
    // the project.
    EXPECT_EQ("settings=b:0100000001000000\n", ReadOrMissing(ProjectPath()));
}

// ---- Aborts and failures ----

TEST_F(Export2Test, AnAbortWhileConnectedEndsTheWholeTree)
{
    std::string pids = Narrow(dir.root) + "\\pids.txt";
    std::string go = Narrow(dir.root) + "\\abort";
    std::string calls = Narrow(dir.root) + "\\calls.txt";
    // At 20 ms a frame, 100000 frames would take over half an hour, so the clip cannot end by
    // itself before the abort comes.
    ASSERT_TRUE(WriteProfileFile2(dir, "!P\ntcpsource_client.exe %AVS% --frame-delay-ms 20 --spawn-child "
                                       "--pid-file \"" + pids + "\"\nexit\n"));
    ProcessRun run;
    // RunHost2 blocks until the host ends, and the test has to watch the processes meanwhile. The
    // result is written on this thread and read only after the join.
    std::thread host([&] {
        run = RunHost2(dir, L"--frames 100000 --abort \"file:" + Wide(go) + L"\" --log-calls \"" + Wide(calls) +
                                L"\" " + OutputArgument());
    });
    // The child is waited for first, since the tree is complete only once it exists. If it never
    // appears, client stays 0.
    DWORD client = WaitForPid(pids, "child.pid") ? WaitForPid(pids, "pid") : 0;
    std::string log;
    // Waits up to 3000 * 10 ms = 30 s for the first getVideo line, the sign that a frame has been
    // asked for and the abort will meet a live connection.
    for (int i = 0; i < 3000 && (!ReadBinaryFile(calls, &log) || log.find("getVideo") == std::string::npos); i++)
        Sleep(10);
    // The three levels of the tree: the cmd.exe that runs the batch, the client, and the client's
    // child.
    DWORD ids[] = {ParentOf(client), client, WaitForPid(pids, "child.pid")};
    std::vector<HANDLE> tree;
    // The handles are opened before the abort. An ended process can no longer be found by its id,
    // while an open handle still gives its exit code.
    for (DWORD id : ids)
        tree.push_back(OpenToWatch(id));
    // The host waits for the file to exist, so empty content is enough.
    WriteBinaryFile(go, "");
    host.join();

    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    for (HANDLE process : tree)
        EXPECT_EQ(0xFFFFFFFFu, ExitCodeOnceEnded(process));
    ExpectTempEmpty();
}

TEST_F(Export2Test, AnAbortWhileIdleLeavesTheBatchRunningAndItsFilesGone)
{
    std::string pids = Narrow(dir.root) + "\\pids.txt";
    // The client is given no script, so no connection is made. Its own pid file serves as the
    // abort signal, which puts the abort at a moment when the program is surely running.
    ProcessRun run = Export("!P\ntcpsource_client.exe --sleep-forever --pid-file \"" + pids + "\"\nexit\n",
                            L"--abort \"file:" + Wide(pids) + L"\"");
    EXPECT_EQ("1", ReportValue(run.output, "result")) << run.output;
    DWORD sleeper = WaitForPid(pids, "pid");
    ASSERT_NE(0u, sleeper);
    {
        // What this test leaves running it ends, however it ends.
        struct EndedAtExit {
            // The inner scope makes the destructor run before the temp folder is checked. It waits
            // for both processes to end, so neither can still hold a file there. A process that
            // could not be opened is a null handle and is skipped.
            HANDLE batch, program;
            ~EndedAtExit()
            {
                for (HANDLE process : {program, batch}) {
                    if (!process)
                        continue;
                    TerminateProcess(process, 0);
                    WaitForSingleObject(process, 30000);
                    CloseHandle(process);
                }
            }
        } left = {OpenToWatch(ParentOf(sleeper)), OpenToWatch(sleeper)};
        ASSERT_TRUE(left.batch && left.program);
        // A wait of 0 ms only asks for the state, and WAIT_TIMEOUT means that the process is still
        // running.
        EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(left.program, 0)) << "the batch's program goes on";
    }
    // Wine's cmd.exe keeps the name of the batch it runs until it has ended.
    ExpectTempEmpty();
}

TEST_F(Export2Test, SetUpFailuresAnswerFalseWithNothingLeftAndNothingStarted)
{
    // The log says why, naming the file and the system's error.
    struct Case {
        const char *what;
        bool profileFile;
        std::wstring temp;
        // The message is checked in two pieces because a generated file name or the system's own
        // wording comes in between or after. Codes 2 and 3 are the system's "file not found" and
        // "path not found".
        std::string errorStart, errorHolds;
    } cases[] = {
        {"no framulcator.ini beside the plug-in", false, L"",
         "no profile file could be read at " + Narrow(dir.plugin) + "\\framulcator.ini", " (code 2: "},
        {"a TEMP folder that is missing", true, dir.root + L"\\NoSuchTemp",
         "the script could not be written: " + Narrow(dir.root) + "\\NoSuchTemp\\tmp", "__tavrine.avs (code 3: "},
    };
    // The plug-in's log lives on from case to case, and each export adds one block, also when it
    // could not begin.
    size_t blocks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW((dir.plugin + L"\\framulcator.ini").c_str());
        if (c.profileFile)
            ASSERT_TRUE(WriteProfileFile2(dir, "!P\necho ran> \"%OUT%.ran\"\nexit\n"));
        std::vector<std::wstring> env;
        if (!c.temp.empty())
            env.push_back(L"TEMP=" + c.temp);
        // Called directly because Export would write the profile file that the first case needs to
        // be missing, and has no way to pass an environment.
        ProcessRun run = RunHost2(dir, L"--frames 3 " + OutputArgument(), env);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("0", ReportValue(run.output, "result")) << "ExEdit2 is told the export could not begin";
        EXPECT_EQ("0", ReportValue(run.output, "getVideo.calls"));
        EXPECT_FALSE(FileExists(Out("clip.ran")));
        ExpectTempEmpty();
        ExportLogFile log = ReadPluginLog(dir);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(log.faults.empty()) << log.faults.front();
        ASSERT_EQ(++blocks, log.blocks.size());
        ASSERT_EQ("", CheckNotBegun(log.blocks.back(), c.errorStart));
        // The error is the last entry but one, so the block has to end with exactly one entry
        // after it.
        EXPECT_NE(std::string::npos, log.blocks.back().rbegin()[1].text.find(c.errorHolds));
    }
}

// A socket layer that cannot be had: the host is told the export failed, as
// for every step that could not begin. The host runs with a WSOCK32.dll of
// the tests' own in its folder, which fails the call that a case names and
// is the system's otherwise. Wine loads its own WSOCK32.dll unless told
// otherwise for the program (an override in the environment does not reach
// a program that a Windows process starts), so the host has a name of its
// own, and Wine's settings for that name alone say to load the one in its
// folder first.
const wchar_t SocketsHost[] = L"standin_host2_sockets.exe";
const wchar_t SocketsHostSettings[] = L"Software\\Wine\\AppDefaults\\standin_host2_sockets.exe";

TEST_F(Export2Test, ASocketLayerThatCannotBeHadAnswersFalse)
{
    // The copy lies in the host's own folder, where the loader looks before the system's folders.
    ASSERT_TRUE(CopyFileW(Wide(BinPath("wsock32_standin.dll")).c_str(), (dir.exe + L"\\wsock32.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((dir.exe + L"\\standin_host2.exe").c_str(), (dir.exe + L"\\" + SocketsHost).c_str(), FALSE));
    HKEY overrides = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(SocketsHostSettings) + L"\\DllOverrides").c_str(),
                                             0, NULL, 0, KEY_SET_VALUE, NULL, &overrides, NULL));
    // An array and not a pointer, so that sizeof gives the size in bytes with the terminating
    // zero, as a REG_SZ value needs.
    const wchar_t order[] = L"native,builtin";
    // The result is kept and checked only after removedAtEnd exists. An assertion here would leave
    // the test with the key still in the user's registry.
    LONG set = RegSetValueExW(overrides, L"wsock32", 0, REG_SZ, (const BYTE *)order, sizeof order);
    RegCloseKey(overrides);
    struct Settings {
        ~Settings() { RegDeleteTreeW(HKEY_CURRENT_USER, SocketsHostSettings); }
    } removedAtEnd;
    ASSERT_EQ(ERROR_SUCCESS, set);

    ASSERT_TRUE(WriteProfileFile2(dir, "!P\necho ran> \"%OUT%.ran\"\nexit\n"));
    struct Case {
        const char *what;
        const wchar_t *failing;
        std::string errorStart;    // empty: the export runs
    } cases[] = {
        {"nothing fails", L"", ""},
        {"the start-up fails", L"startup",
         "the socket layer (Windows Sockets 2.0) could not be started for the frame server (code 10091"},
        {"no socket can be had", L"socket", "no socket could be had for the frame server (code 10024"},
    };
    size_t blocks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(Out("clip.ran").c_str());
        // The command line is put together here because the host has to run under the name that
        // the registry setting applies to.
        ProcessRun run = RunProcessWide(L"\"" + dir.exe + L"\\" + SocketsHost + L"\" --plugin \"" + dir.plugin +
                                            L"\\framulcator.auo2\" --frames 3 " + OutputArgument(),
                                        {L"TEMP=" + dir.temp, std::wstring(L"FRAMULCATOR_TEST_SOCKETS=") + c.failing},
                                        120000, dir.work);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        const bool fails = !c.errorStart.empty();
        EXPECT_EQ(fails ? "0" : "1", ReportValue(run.output, "result"))
            << (fails ? "ExEdit2 is told the export failed" : "the stand-in socket layer serves as the system's");
        // The batch must not start when the frame server could not, and the missing .ran file
        // shows that.
        EXPECT_EQ(!fails, FileExists(Out("clip.ran")));
        ExpectTempEmpty();
        ExportLogFile log = ReadPluginLog(dir);
        EXPECT_TRUE(log.faults.empty()) << log.faults.front();
        ASSERT_EQ(++blocks, log.blocks.size());
        // The batch only echoes and no client connects, so even the export that succeeds closes
        // its block with a warning.
        if (fails)
            EXPECT_EQ("", CheckNotBegun(log.blocks.back(), c.errorStart));
        else
            EXPECT_EQ("warn done: no frame was served", log.blocks.back().back().level + " " +
                                                            log.blocks.back().back().text);
    }
}

TEST_F(Export2Test, AWidthThatIsNotAMultipleOfFourIsToldAndNothingElseHappens)
{
    // A message box holds its caller until it is closed, and Export returns only when the host has
    // ended, so the watch has to be running first.
    MessageWatch watch;
    StartMessageWatch(&watch);
    ProcessRun run = Export("!P\necho ran> \"%OUT%.ran\"\nexit\n", L"--width 1366 --height 768 --frames 3");
    // The user is told once: a second box for the same export would make the count 2.
    EXPECT_EQ(1, StopMessageWatch(&watch));
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("0", ReportValue(run.output, "result"));
    EXPECT_EQ(L"Width of video must be 4mod.", watch.text);
    EXPECT_FALSE(FileExists(Out("clip.ran")));
    ExpectTempEmpty();
    ExportLogFile log = ReadPluginLog(dir);
    EXPECT_TRUE(log.faults.empty()) << log.faults.front();
    ASSERT_EQ(1u, log.blocks.size());
    // 1366 leaves 2 when divided by 4, so the log offers the multiples on either side, 341 * 4 =
    // 1364 and 342 * 4 = 1368.
    EXPECT_EQ("", CheckNotBegun(log.blocks[0], "the frame width 1366 is not a multiple of 4 (\"Width of video must "
                                               "be 4mod.\"): resize or crop to 1364 or 1368"));
}

}  // namespace
