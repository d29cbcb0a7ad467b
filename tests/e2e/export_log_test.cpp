// framulcator.log as an AviUtl user reads it after an export through the
// built framulcator.auo: the stand-in host, a real batch, the stand-in
// client on a real socket, and the log beside framulcator.ini.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/export_log.h"
#include "support/support.h"

namespace {

// Fixture for tests that run a real export and then judge the log it leaves. SetUp lays out an
// installation of its own for each test, Export writes the profile and runs the host to its end,
// and LastBlock parses the log and hands back the block of the latest export. Nothing here deletes
// the log between exports, so within one test the blocks pile up; a test that loops over cases
// deletes the file itself at the top of each round.
class ExportLogTest : public ::testing::Test {
protected:
    // Filled in by SetUp. The paths below derive from it: host holds the log and framulcator.ini,
    // out the exported files, temp the batch and script while an export runs.
    Installation dir;

    // A fatal failure here makes gtest skip the test body, so no test runs on a half-made
    // installation; TearDown is still called.
    void SetUp() override { ASSERT_TRUE(LayOutInstallation("log", &dir)); }
    void TearDown() override { RemoveTree(dir.root); }

    std::string LogPath() const { return dir.host + "\\framulcator.log"; }
    // Profiles reach files beside this one through %OUT%, which is this path without its
    // extension: "%OUT%.yuy2" is read back as clip.yuy2 in the same folder.
    std::string Output() const { return dir.out + "\\clip.mp4"; }

    // Replaces the profile file and blocks until the host has finished. The log is left alone, so
    // a second call in the same test adds a block to what the first one wrote.
    ProcessRun Export(const std::string &profile, const std::string &arguments,
                      const std::vector<std::string> &environment = {})
    {
        // EXPECT rather than ASSERT, because gtest's fatal assertions can stand only in functions
        // that return void, and this one returns the run.
        EXPECT_TRUE(WriteProfileFile(dir, profile));
        return RunHost(dir, arguments + " --output \"" + Output() + "\"", environment);
    }

    // The newest block, after checking the form of every line of the file.
    std::vector<LogEntry> LastBlock()
    {
        // Faults of form are reported as non-fatal failures, so the caller still gets the block
        // and can go on comparing. With no block in the file the result is an empty vector, so
        // callers must check the size before they use back() or an index.
        ExportLogFile file = ReadExportLogFile(LogPath());
        EXPECT_TRUE(file.found) << LogPath();
        for (const std::string &fault : file.faults)
            ADD_FAILURE() << fault;
        return file.blocks.empty() ? std::vector<LogEntry>() : file.blocks.back();
    }
};

std::string Texts(const std::vector<LogEntry> &block)
{
    return DescribeBlock(block);
}

// "level text" of every line, for comparing a block line by line.
std::vector<std::string> Leveled(const std::vector<LogEntry> &block)
{
    // Level and text are joined by a single space and the time is left out, which makes lines such
    // as "info done: every frame was served" comparable from one run to the next.
    std::vector<std::string> lines;
    for (const LogEntry &e : block)
        lines.push_back(e.level + " " + e.text);
    return lines;
}

bool StartsWith(const std::string &text, const std::string &prefix)
{
    // compare cuts the count at the end of text, so a text shorter than the prefix is simply
    // unequal and nothing is thrown.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &text, const std::string &suffix)
{
    // The size check must come first: with a suffix longer than the text the subtraction would
    // wrap to a huge position and compare would throw out_of_range.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The counts in the connection line follow from the probes. Frame 0 and frame 1 are asked four
// times each, 8 requests for 2 frames, so 6 are asked again; frames 2-29 add 28 and frame 30 adds
// one, 37 replies in all. Frame 30 lies past the end, so it is in neither the 30 served nor the 6.
// The 37 replies come to 173,641 bytes, which the log gives as 0.1 MB, cut rather than rounded.
TEST_F(ExportLogTest, AWholeExportAccountsForEveryStep)
{
    // The client behaves as TCPDeliver 0.2's TCPSource does at script open
    // (frame 0 four times, each with its pre-request of 1, and frame 30
    // after the last).
    ProcessRun run = Export("!Serve and sound\n"
                            "rem \"%WAV%\"\n"
                            "tcpsource_client.exe %AVS% --protocol 4.1 --verify --open-probes --end close\n"
                            "exit 3\n",
                            "--width 64 --height 36 --frames 30 --rate 30000/1001 --sound 48000,2");
    // This is the host's own exit code. The 3 from the profile's last line is the batch's, and is
    // looked for in the log further down.
    ASSERT_EQ(0u, run.exitCode) << run.output;
    ASSERT_EQ("1", ReportValue(run.output, "result")) << run.output;
    // The names of the temporary files contain the host's process id, so the expected path of the
    // sound file can be built only after the run.
    std::string pid = ReportValue(run.output, "host.pid");

    std::vector<LogEntry> block = LastBlock();
    ASSERT_EQ(7u, block.size()) << Texts(block);
    std::vector<std::string> lines = Leveled(block);
    // The sound length matches the picture: 30 frames at 30000/1001 last 1.001 s, and 48000
    // samples a second over that time make 48048 sample frames.
    EXPECT_EQ("info export: 64x36 at 30000/1001, 30 frames, sound 48000 Hz 2 ch, 48048 sample frames, to " + Output(),
              lines[0]);
    EXPECT_EQ("info profile 0 \"Serve and sound\" of " + dir.host + "\\framulcator.ini", lines[1]);
    // From here on most lines carry a process id, a port or a duration that differs from run to
    // run, so their fixed parts are compared and the rest is left open. That the sound was written
    // at all shows that a rem line naming %WAV% counts as asking for it.
    EXPECT_TRUE(StartsWith(lines[2], "info sound: 48048 sample frames written to " + dir.temp + "\\tmp" + pid +
                                         "__tavrine.wav in "))
        << lines[2];
    EXPECT_TRUE(StartsWith(lines[3], "info batch started (process ")) << lines[3];
    EXPECT_NE(std::string::npos, lines[3].find("); frames served on 127.0.0.1:")) << lines[3];
    // 37 frame replies of 4,693 bytes, the acknowledgement and the description.
    EXPECT_TRUE(StartsWith(lines[4], "info connection 1 (TCPSource 4.1): frames 0-29, 30 served, 6 asked again, "
                                     "0.1 MB in "))
        << lines[4];
    EXPECT_TRUE(lines[4].size() > 40 && lines[4].find(" frames/s, ended by the client's CloseRequest") != std::string::npos)
        << lines[4];
    // An exit code other than 0 is recorded at level info and does not alter the closing line:
    // what decides that one is the frames served.
    EXPECT_TRUE(StartsWith(lines[5], "info batch ended after ")) << lines[5];
    EXPECT_NE(std::string::npos, lines[5].find(" s with exit code 3")) << lines[5];
    EXPECT_EQ("info done: every frame was served", lines[6]);
}

TEST_F(ExportLogTest, EachExportAddsABlockAndTheShutDownChoiceIsNamed)
{
    // The shut-down line stays out of reach: the profile's exit ends the batch first.
    std::string profile = "!Quick\nexit\n";
    // Both exports use the same profile and differ in the second number of --settings, the
    // shut-down choice; left out, it is off, as the first block shows.
    ASSERT_EQ(0u, Export(profile, "--frames 3").exitCode);
    ASSERT_EQ(0u, Export(profile, "--frames 3 --settings 0,1").exitCode);
    ExportLogFile file = ReadExportLogFile(LogPath());
    // Two blocks prove that the second export appended to the log and did not start it anew; the
    // check is fatal because both are indexed below.
    ASSERT_EQ(2u, file.blocks.size());
    EXPECT_EQ(nullptr, FindEntry(file.blocks[0], "shut down after finish"));
    const LogEntry *shutdown = FindEntry(file.blocks[1], "shut down after finish");
    ASSERT_NE(nullptr, shutdown) << DescribeBlock(file.blocks[1]);
    EXPECT_EQ("shut down after finish: the batch ends with \"shutdown /s\"", shutdown->text);
}

// Each case stops the export before the batch starts. The host must still see success and be asked
// for no frame, while the log closes with two error lines: the cause, then the statement that
// nothing was begun.
TEST_F(ExportLogTest, SetUpFailuresSayWhyAndChangeNothingElse)
{
    // Longer than 2047 characters by itself, so the folder is refused before any file name is
    // added to it.
    std::string longTemp = dir.root + "\\" + std::string(2100, 't');
    // The folder's path comes to 2031 characters whatever the length of root: root, one backslash
    // and 2030 minus root's length. That is within 2047, but "\tmp" and "__tavrine.avs" add 17 and
    // give 2048 even before the digits of the process id, so it is the script's path that fails.
    // Root itself must stay under 2030 characters, or the unsigned subtraction wraps.
    std::string deepTemp = dir.root + "\\" + std::string(2030 - dir.root.size(), 'd');
    struct Case {
        const char *what;
        bool profileFile;
        std::string temp;          // empty: the installation's
        std::string error;         // the start of the error line
    } cases[] = {
        {"no profile file", false, "", "no profile file could be read at " + dir.host + "\\framulcator.ini (code 2: "},
        {"a TEMP that is not there", true, dir.root + "\\NoSuchTemp",
         "the script could not be written: " + dir.root + "\\NoSuchTemp\\tmp"},
        {"a TEMP longer than the buffer", true, longTemp,
         "the TEMP folder cannot be used: its path is longer than 2047 characters"},
        {"a TEMP whose names would not fit", true, deepTemp,
         "the TEMP folder " + deepTemp + " cannot be used: the script's path would be longer than 2047 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(LogPath().c_str());
        // The installation or the round before may have left a profile file, and the first case
        // needs there to be none; the other cases write theirs again through Export.
        DeleteFileA((dir.host + "\\framulcator.ini").c_str());
        std::vector<std::string> env;
        // An empty temp adds no variable, so that the host keeps the TEMP of the installation.
        if (!c.temp.empty())
            env.push_back("TEMP=" + c.temp);
        // The case without a profile file calls RunHost directly, since Export would create the
        // very file that has to be missing.
        ProcessRun run = c.profileFile ? Export("!P\necho ran> \"%OUT%.ran\"\nexit\n", "--frames 3", env)
                                       : RunHost(dir, "--frames 3 --output \"" + Output() + "\"", env);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result")) << "AviUtl is told what it always was";
        EXPECT_EQ("0", ReportValue(run.output, "getFrame.calls"));
        // The profile's echo would create clip.ran, so its absence shows that the batch never ran.
        EXPECT_FALSE(FileExists(dir.out + "\\clip.ran"));
        EXPECT_TRUE(ListFolder(dir.temp).empty());

        std::vector<LogEntry> block = LastBlock();
        // Three lines at least, so that the export line, the cause and the closing line are three
        // different entries and the index size() - 2 is valid.
        ASSERT_GE(block.size(), 3u) << Texts(block);
        EXPECT_TRUE(StartsWith(block[0].text, "export: 64x36 at 30000/1001, 3 frames, no sound, to ")) << Texts(block);
        const LogEntry &error = block[block.size() - 2];
        EXPECT_EQ("error", error.level) << Texts(block);
        // Only the start is compared: the message goes on with details that depend on the system
        // or the process, such as the wording for code 2, Windows' code for a file not found.
        EXPECT_TRUE(StartsWith(error.text, c.error)) << Texts(block);
        EXPECT_EQ("error", block.back().level);
        EXPECT_EQ("not begun: nothing was started", block.back().text);
    }
}

// Each case runs one profile over 30 frames and compares the complete list of warnings, so a
// warning too many fails as surely as a missing one. Comments behind # do not count as naming a
// variable, but rem lines do, which is how several cases name one without running a tool.
TEST_F(ExportLogTest, TheUsualMistakesAreNamed)
{
    struct Case {
        const char *what;
        // Profile number, then the shut-down choice. Profiles count from 0 and !common is not
        // among them: in the case with !common, !Other and !Chosen, "1,0" picks Chosen.
        std::string settings;
        std::string profile;
        // A closing line at level warn belongs to this list too, so its text appears here as well
        // as in done. Where the closing line is info, the list holds the other warnings alone, or
        // is empty.
        std::vector<std::string> warnings;   // every warn line, in order
        // Given with its level in front, as "warn done: 21 of 30 frames were served". The count
        // joins the frames of all connections: tools that stop at 5 and at 12 frames get 0-5 and
        // 0-12 with their pre-requests, 13 different frames, which leaves 13-29 never asked for.
        std::string done;                    // the closing line
        std::string info;                    // an info line the block must hold, where given
    } cases[] = {
        {"no tool opens the script", "0,0", "!Nothing\necho nothing\nexit\n",
         {"profile 0 \"Nothing\" names no script variable, neither %AVS% nor %AVS16%: unless a batch it calls "
          "reads one, no tool will open the script; check the spelling (a typo such as %AV% is the usual cause)",
          "no tool opened the script: check the profile's command lines and that the encoder reads AviSynth scripts",
          "done: no frame was served"},
         "warn done: no frame was served"},
        {"the script variable is misspelt", "0,0", "!Typo\ntcpsource_client.exe %AV% --frames 3\nexit\n",
         {"profile 0 \"Typo\" names no script variable, neither %AVS% nor %AVS16%: unless a batch it calls "
          "reads one, no tool will open the script; check the spelling (a typo such as %AV% is the usual cause)",
          "no tool opened the script: check the profile's command lines and that the encoder reads AviSynth scripts",
          "done: no frame was served"},
         "warn done: no frame was served"},
        {"the variable in a comment, another profile or !common does not count", "1,0",
         "!common\necho %AVS%\n!Other\necho %avs16%\n!Chosen\n#tcpsource_client.exe %AVS%\necho none\nexit\n",
         {"profile 1 \"Chosen\" names no script variable, neither %AVS% nor %AVS16%: unless a batch it calls "
          "reads one, no tool will open the script; check the spelling (a typo such as %AV% is the usual cause)",
          "no tool opened the script: check the profile's command lines and that the encoder reads AviSynth scripts",
          "done: no frame was served"},
         "warn done: no frame was served"},
        {"a profile that names only %AVS16% names a script", "0,0", "!Deep\nrem %AVS16%\nexit\n",
         {"no tool opened the script: check the profile's command lines and that the encoder reads AviSynth scripts",
          "done: no frame was served"},
         "warn done: no frame was served"},
        {"a tool that reads %AVS16% alone", "0,0", "!Deep\ntcpsource_client.exe %AVS16% >nul\nexit\n", {},
         "info done: every frame was served"},
        // Beside a plain %AVS% the step that reads the other form breaks all the same.
        {"a substring of %AVS16% beside %AVS%", "0,0",
         "!Deep\ntcpsource_client.exe %AVS%\necho %AVS16:~1,-1%\nexit\n",
         {"profile 0 \"Deep\" names the 16-bit script only as %AVS16:...%: only the plain %AVS16% gets the 16-bit "
          "clip (its line in the batch and its script), so that form receives nothing; write %AVS16% itself"},
         "info done: every frame was served"},
        {"every other form of %AVS16%, and no script", "0,0",
         "!Deep\nsetlocal enabledelayedexpansion\necho !AVS16!\n"
         "tcpsource_client.exe \"%TEMP%\\%TMPF%tavrine16.avs\"\necho %avs16:a=b%\nexit\n",
         {"profile 0 \"Deep\" names the 16-bit script only as %AVS16:...%, !AVS16! and tavrine16.avs (its name "
          "written out): only the plain %AVS16% gets the 16-bit clip (its line in the batch and its script), so "
          "those forms receive nothing; write %AVS16% itself",
          "no tool opened the script: check the profile's command lines and that the encoder reads AviSynth scripts",
          "done: no frame was served"},
         "warn done: no frame was served"},
        // The frames count as served through the script, so only this warning shows the stream went unread.
        {"a stream beside the script that no tool opens", "0,0",
         "!Both\ntcpsource_client.exe %AVS% >nul\nrem %Y4M10%\nexit\n",
         {"no tool opened %Y4M10%'s pipe: check the profile's command lines and that the tool is given the pipe's "
          "path as its input file"},
         "info done: every frame was served"},
        {"a stream and the script each read", "0,0",
         "!Both\ntcpsource_client.exe %AVS% >nul\ny4m_reader.exe %Y4M10% >nul\nexit\n", {},
         "info done: every frame was served"},
        {"a profile that takes only the sound", "0,0", "!Sound\nrem \"%WAV%\"\nexit\n", {},
         "info done: no frame was served, as the profile takes only the sound",
         "profile 0 \"Sound\" takes only the sound (%WAV%) and names no script, so no frame is served"},
        {"the chosen profile does not exist", "4,0", "!Only\ntcpsource_client.exe %AVS%\nexit\n",
         {"profile 4 does not exist in " + dir.host + "\\framulcator.ini (it has 1, numbered from 0): the batch runs "
          "only its first lines; choose one in the settings",
          "no tool opened the script: check the profile's command lines and that the encoder reads AviSynth scripts",
          "done: no frame was served"},
         "warn done: no frame was served"},
        {"a tool stops before the last frame", "0,0", "!Short\ntcpsource_client.exe %AVS% --frames 20\nexit\n",
         // Its pre-request of frame 20 is the last one asked.
         {"a tool stopped before the last frame: frames 21-29 were never asked for; see its messages in the console",
          "done: 21 of 30 frames were served"},
         "warn done: 21 of 30 frames were served"},
        {"a tool looks at the first frames, the next reads them all", "0,0",
         "!Look first\ntcpsource_client.exe %AVS% --frames 2\ntcpsource_client.exe %AVS%\nexit\n",
         {}, "info done: every frame was served"},
        {"two tools stop, one after the other", "0,0",
         "!Two short\ntcpsource_client.exe %AVS% --frames 5\ntcpsource_client.exe %AVS% --frames 12\nexit\n",
         {"a tool stopped before the last frame: frames 13-29 were never asked for; see its messages in the console",
          "done: 13 of 30 frames were served"},
         "warn done: 13 of 30 frames were served"},
        {"a tool connects but asks for no frame", "0,0", "!Look\ntcpsource_client.exe %AVS% --frames 0\nexit\n",
         {"connection 1: the tool connected but never asked for a frame: a TCPSource of another version, or a tool "
          "that only looked at the script; see its messages in the console",
          "done: no frame was served"},
         "warn done: no frame was served"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log per case, so the last block cannot be one from the round before.
        DeleteFileA(LogPath().c_str());
        ProcessRun run = Export(c.profile, "--frames 30 --settings " + c.settings);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));
        std::vector<LogEntry> block = LastBlock();
        std::vector<std::string> warnings;
        for (const LogEntry &e : block) {
            // Anything that is not info is collected, so an unexpected error line would also break
            // the comparison.
            if (e.level != "info")
                warnings.push_back(e.text);
        }
        EXPECT_EQ(c.warnings, warnings) << Texts(block);
        // Stops here on an empty block, on which back() below would be undefined.
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(c.done, block.back().level + " " + block.back().text);
        if (!c.info.empty())
            EXPECT_NE(nullptr, FindEntry(block, c.info)) << Texts(block);
        // All of these profiles end by their own exit, so even a mistaken one must have its batch
        // run to the end and be logged as ended.
        EXPECT_NE(nullptr, FindEntry(block, "batch ended after ")) << Texts(block);
    }
}

// A frame the host has none for ends its connection after the frame was
// asked for: the frames after it were never asked, and the host, not a
// tool, is the cause the log names.
TEST_F(ExportLogTest, AFrameTheHostHasNoneForIsTheCauseNamed)
{
    // Of 10 frames the host refuses number 5. Frames 0-4 are served, 5 is asked for but not
    // served, and 6-9 are never reached: hence "frames 0-5, 5 served" and, at the close, 5 of 10.
    ProcessRun run = Export("!Serve\ntcpsource_client.exe %AVS%\nexit\n", "--frames 10 --null-frame 5");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    std::vector<LogEntry> block = LastBlock();
    const LogEntry *connection = FindEntry(block, "connection 1 (TCPSource 3.x): frames 0-5, 5 served, 0 asked again");
    ASSERT_NE(nullptr, connection) << Texts(block);
    // The cause stands at the end of the line, behind figures that vary with the time taken, so
    // the start and the end are checked apart.
    EXPECT_TRUE(EndsWith(connection->text, ", ended: the host gave no frame")) << connection->text;
    std::vector<std::string> warnings;
    for (const LogEntry &e : block) {
        if (e.level != "info")
            warnings.push_back(e.text);
    }
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. Comparing the whole list also shows that no warning blames a tool for stopping
    // early.
    EXPECT_EQ((std::vector<std::string>{"the host gave no frame 5, so that connection ended there: frames 6-9 were "
                                        "never asked for",
                                        "done: 5 of 10 frames were served"}),
              warnings)
        << Texts(block);
}

TEST_F(ExportLogTest, AnAbortWhileConnectedSaysWhatItEnded)
{
    // With 20 ms a frame, 1000 frames would take some 20 seconds, so the abort after 3 frames
    // finds the client still connected.
    ProcessRun run = Export("!Slow\ntcpsource_client.exe %AVS% --frame-delay-ms 20\nexit\n",
                            "--frames 1000 --abort after-frames:3");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    std::vector<LogEntry> block = LastBlock();
    ASSERT_GE(block.size(), 4u) << Texts(block);
    const LogEntry *connection = FindEntry(block, "connection 1 (TCPSource 3.x): frames 0-");
    ASSERT_NE(nullptr, connection) << Texts(block);
    EXPECT_NE(std::string::npos, connection->text.find(", ended by the abort")) << connection->text;
    // The abort's own line comes just before the closing one; the size check above makes this
    // index valid.
    const LogEntry &ended = block[block.size() - 2];
    // The batch and the client at least; Wine may add a console host.
    EXPECT_TRUE(StartsWith(ended.text, "aborted by the user while a tool was connected: the batch and what it "
                                       "started were ended ("))
        << Texts(block);
    // A count of 0 or 1 would mean that the batch or the client it started had been left out. The
    // exact number is not fixed.
    EXPECT_EQ(std::string::npos, ended.text.find("(0 processes)")) << ended.text;
    EXPECT_EQ(std::string::npos, ended.text.find("(1 processes)")) << ended.text;
    // The number of frames served by then depends on timing, so the comparison stops before it.
    EXPECT_TRUE(StartsWith(block.back().text, "done: aborted by the user; ")) << Texts(block);
    EXPECT_EQ(nullptr, FindEntry(block, "batch ended")) << "the batch was ended, it did not end";
}

// The client here never connects; it writes its process id to a file and sleeps. An abort in that
// state must not end the batch, so the export returns while the batch is still running, the
// opposite of the test above.
TEST_F(ExportLogTest, AnAbortWhileIdleSaysTheBatchGoesOn)
{
    std::string pids = dir.root + "\\sleeper.pid";
    ProcessRun run = Export("!Wait\ntcpsource_client.exe --sleep-forever --pid-file \"" + pids + "\"\nexit\n",
                            "--frames 30 --abort after-calls:5");
    // The batch runs on independently of the host, so the id file is waited for and not simply
    // read.
    DWORD sleeper = WaitForPid(pids, "pid");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", ReportValue(run.output, "result"));
    std::vector<LogEntry> block = LastBlock();
    ASSERT_GE(block.size(), 2u) << Texts(block);
    const LogEntry &abort = block[block.size() - 2];
    // A warning, because something is left running, although the closing line after it is only
    // info.
    EXPECT_EQ("warn", abort.level);
    EXPECT_TRUE(StartsWith(abort.text, "aborted by the user while no tool was connected: the batch (process "))
        << Texts(block);
    EXPECT_NE(std::string::npos, abort.text.find(") goes on with the step it runs and stops when it finds its file gone"));
    EXPECT_EQ("info done: aborted by the user; no frame was served", block.back().level + " " + block.back().text);
    // The sleeper is this test's to end.
    HANDLE process = OpenToWatch(sleeper);
    // The handle is checked before use, as opening the process may fail; without it there is
    // nothing to terminate.
    ASSERT_NE(nullptr, process);
    TerminateProcess(process, 1);
    ExitCodeOnceEnded(process);
}

// Lines an earlier export left, as many as it takes to pass size bytes.
std::string OldLines(size_t size)
{
    std::string text;
    // The loop ends only once the text is longer than size, so the result always exceeds it, and
    // by whole lines. A line is 43 bytes: 1 << 20 gives 24,386 lines or 1,048,598 bytes, just past
    // the limit, and 0 gives a single line. The lines have the log's own form, so the parser takes
    // them as a block without faults.
    while (text.size() <= size)
        text += "2026-01-01 00:00:00 info  an older export\r\n";
    return text;
}

// Covers both sides of the limit in one go: the first export finds a log that is too long and
// moves it aside, the second finds a short one and appends.
TEST_F(ExportLogTest, ALogPastOneMebibyteBecomesTheOldOne)
{
    std::string old = OldLines(1 << 20);
    ASSERT_TRUE(WriteBinaryFile(LogPath(), old));
    // An old log already in place, to show that the renaming replaces it and is not stopped by it.
    ASSERT_TRUE(WriteBinaryFile(LogPath() + ".1", "an even older one\r\n"));
    ASSERT_EQ(0u, Export("!Quick\nexit\n", "--frames 3").exitCode);

    std::string rotated;
    ASSERT_TRUE(ReadBinaryFile(LogPath() + ".1", &rotated));
    // Compared as a plain truth value, since EXPECT_EQ would print both texts, a mebibyte each, on
    // a failure.
    EXPECT_TRUE(rotated == old) << "the old log, whole, replaces the older one";
    ExportLogFile file = ReadExportLogFile(LogPath());
    // One block means that none of the old lines were carried over into the new log.
    ASSERT_EQ(1u, file.blocks.size());
    EXPECT_TRUE(file.faults.empty());
    EXPECT_TRUE(StartsWith(file.blocks[0][0].text, "export: "));

    // Under the limit the log grows on.
    std::string kept;
    ASSERT_TRUE(ReadBinaryFile(LogPath(), &kept));
    ASSERT_EQ(0u, Export("!Quick\nexit\n", "--frames 3").exitCode);
    std::string grown;
    ASSERT_TRUE(ReadBinaryFile(LogPath(), &grown));
    // The earlier content must be an unchanged prefix of the grown file: appended to, not
    // rewritten. substr copes with a file that became shorter, which then fails the comparison.
    EXPECT_EQ(kept, grown.substr(0, kept.size()));
    EXPECT_EQ(2u, ReadExportLogFile(LogPath()).blocks.size());
}

TEST_F(ExportLogTest, ALogThatCannotBeWrittenChangesNothing)
{
    std::string profile = "!Serve\ntcpsource_client.exe %AVS% --verify --raw \"%OUT%.yuy2\"\nexit\n";
    std::string arguments = "--width 64 --height 36 --frames 12";
    // The reference run, with a log that can be written. The runs below must match it in what the
    // host was called for and in the bytes the client received.
    ProcessRun plain = Export(profile, arguments);
    ASSERT_EQ(0u, plain.exitCode) << plain.output;
    std::string served;
    ASSERT_TRUE(ReadBinaryFile(dir.out + "\\clip.yuy2", &served));
    // YUY2 takes two bytes a pixel: 12 frames of 64 x 36 make 55,296 bytes. This makes sure that
    // the reference is complete before anything is compared with it.
    ASSERT_EQ(12u * 2 * 64 * 36, served.size());

    // Wine run as root writes to a read-only file all the same; a file that
    // another program holds without sharing is refused as Windows refuses a
    // read-only one.
    struct Case {
        const char *what;
        bool folder;
    } cases[] = {
        {"a folder of that name", true},
        {"a file that cannot be opened for writing", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(LogPath().c_str());
        // Removed so that the file read after the export can only come from this round.
        DeleteFileA((dir.out + "\\clip.yuy2").c_str());
        std::string before = "kept as it is\r\n";
        // CreateFileA reports failure with this value and not with NULL, so it also serves here as
        // the mark for no file held.
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.folder) {
            ASSERT_TRUE(CreateDirectoryA(LogPath().c_str(), NULL));
        } else {
            ASSERT_TRUE(WriteBinaryFile(LogPath(), before));
            // Sharing for reading alone makes any attempt to open the log for writing fail for as
            // long as this handle is open.
            held = CreateFileA(LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
            ASSERT_NE(INVALID_HANDLE_VALUE, held);
        }
        ProcessRun run = Export(profile, arguments);
        // Closed ahead of the fatal checks, so that an early return does not leave the file held
        // while TearDown removes the tree.
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        for (const char *key : {"result", "getFrame.calls", "showProgress.calls", "notifyFrameSent.calls"})
            EXPECT_EQ(ReportValue(plain.output, key), ReportValue(run.output, key)) << key;
        std::string again;
        ASSERT_TRUE(ReadBinaryFile(dir.out + "\\clip.yuy2", &again));
        EXPECT_TRUE(again == served);
        EXPECT_TRUE(ListFolder(dir.temp).empty());
        if (c.folder) {
            EXPECT_TRUE(GetFileAttributesA(LogPath().c_str()) & FILE_ATTRIBUTE_DIRECTORY);
            // DeleteFileA does not remove folders, so without this the next case could not create
            // its file under the same name.
            RemoveDirectoryA(LogPath().c_str());
        } else {
            std::string after;
            ASSERT_TRUE(ReadBinaryFile(LogPath(), &after));
            EXPECT_EQ(before, after);
        }
    }
}

// A viewer that shares read, write and delete, as editors and tail-like tools
// open a log, is no log in the way: the export appends its block beside it,
// and a log past 1 MiB is still renamed to the old one under it.
TEST_F(ExportLogTest, ALogAViewerHoldsOpenStillGetsTheBlock)
{
    const struct {
        const char *what;
        // A size for OldLines, which always goes past it: 0 still leaves one old line in the log.
        size_t oldSize;            // the log an earlier export left
        bool rotates;
    } cases[] = {
        {"a log under 1 MiB", 0, false},
        {"a log past 1 MiB", 1 << 20, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(LogPath().c_str());
        // The rotated log must go as well, or the one from an earlier round would pass for a
        // rotation in this one.
        DeleteFileA((LogPath() + ".1").c_str());
        std::string old = OldLines(c.oldSize);
        ASSERT_TRUE(WriteBinaryFile(LogPath(), old));
        // All three share modes matter: write lets the export append, and delete lets it rename
        // the file while this handle is open. Windows refuses to rename a file that is held
        // without FILE_SHARE_DELETE.
        HANDLE viewer = CreateFileA(LogPath().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                                    NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, viewer);
        ProcessRun run = Export("!Serve\ntcpsource_client.exe %AVS% --verify\nexit\n", "--frames 5");
        CloseHandle(viewer);
        ASSERT_EQ(0u, run.exitCode) << run.output;
        EXPECT_EQ("1", ReportValue(run.output, "result"));

        ExportLogFile file = ReadExportLogFile(LogPath());
        // front() on an empty vector is undefined, so the message is chosen by whether there is a
        // fault to show.
        EXPECT_TRUE(file.faults.empty()) << (file.faults.empty() ? "" : file.faults.front());
        ASSERT_FALSE(file.blocks.empty()) << "the viewer kept the export's block out";
        const std::vector<LogEntry> &block = file.blocks.back();
        ASSERT_FALSE(block.empty());
        EXPECT_TRUE(StartsWith(block.front().text, "export: 64x36 at 30000/1001, 5 frames")) << Texts(block);
        EXPECT_EQ("info done: every frame was served", block.back().level + " " + block.back().text);
        // The old lines count as one block. Under the limit they stay ahead of the new one, which
        // makes 2; after a rotation they are in the other file and 1 remains.
        EXPECT_EQ(c.rotates ? 1u : 2u, file.blocks.size()) << "the old lines, then the new block";
        std::string rotated;
        // The read succeeds only if the file exists, so this single comparison checks that the old
        // log was made when due and not made otherwise.
        EXPECT_EQ(c.rotates, ReadBinaryFile(LogPath() + ".1", &rotated));
        if (c.rotates)
            EXPECT_TRUE(rotated == old);
    }
}

// Each connection's line counts what that connection was served: a frame
// the connection before had is served anew, not asked again.
TEST_F(ExportLogTest, EachConnectionsLineCountsItsOwnFrames)
{
    // Three tools in turn read the same clip. The second is served all 10 frames though the first
    // already had 0-5, and its line must still say 10 served and 0 asked again; the same holds for
    // the third.
    ProcessRun run = Export("!Look, then read\n"
                            "tcpsource_client.exe %AVS% --frames 5\n"
                            "tcpsource_client.exe %AVS% --protocol 4.1\n"
                            "tcpsource_client.exe %AVS%\n"
                            "exit\n",
                            "--frames 10");
    ASSERT_EQ(0u, run.exitCode) << run.output;
    std::vector<LogEntry> block = LastBlock();
    // The first tool's pre-request of frame 5 is served too.
    const char *const expected[] = {
        "connection 1 (TCPSource 3.x): frames 0-5, 6 served, 0 asked again, ",
        "connection 2 (TCPSource 4.1): frames 0-9, 10 served, 0 asked again, ",
        "connection 3 (TCPSource 3.x): frames 0-9, 10 served, 0 asked again, ",
    };
    for (const char *line : expected) {
        // Each text stops at the comma after the counts, before the amounts and times that change
        // from run to run.
        const LogEntry *entry = FindEntry(block, line);
        EXPECT_NE(nullptr, entry) << "no line \"" << line << "...\" in\n" << Texts(block);
    }
    EXPECT_EQ("info done: every frame was served", block.back().level + " " + block.back().text);
}

}  // namespace
