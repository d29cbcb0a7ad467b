// The output job run in this process against its real parts: real files in a
// TEMP folder of its own, a real batch run by cmd.exe, the stand-in client on
// a real socket. The socket layer is watched through its call table, so each
// exit path shows what it released and in which order.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "job/job.h"
#include "hosts/aviutl/plugin.h"
#include "server/server.h"
#include "support/export_log.h"
#include "support/support.h"
#include "tools/pattern.h"

namespace {

// ---- A host of our own ----

struct FakeHost {
    int frameCalls;
    int abortCalls;
    bool (*abortWhen)();           // null: never abort
    std::vector<uint8_t> frame;
};
FakeHost Host;
OutputInfo Info;

int HostAbortRequested()
{
    Host.abortCalls++;
    return Host.abortWhen && Host.abortWhen() ? 1 : 0;
}
int HostShowProgress(int, int) { return 1; }
int HostNotifyFrameSent() { return 1; }
void *HostGetFrame(int frameNumber, uint32_t)
{
    Host.frameCalls++;
    FillPattern(Host.frame.data(), Info.width, Info.height, frameNumber);
    return Host.frame.data();
}

// ---- The socket layer as the job uses it, recorded ----

std::vector<std::string> SocketLog;
bool FailStartup, FailSocket, FailBind;

int PASCAL LoggedStartup(WORD version, LPWSADATA data)
{
    SocketLog.push_back("startup");
    return FailStartup ? WSASYSNOTREADY : PlatformSockets.startup(version, data);
}
HANDLE SocketLayerGone;            // set at the job's cleanup, when not null
int PASCAL LoggedCleanup()
{
    SocketLog.push_back("cleanup");
    int answer = PlatformSockets.cleanup();
    if (SocketLayerGone)
        SetEvent(SocketLayerGone);
    return answer;
}
SOCKET ListenerSocket = INVALID_SOCKET;
SOCKET PASCAL LoggedSocket(int family, int type, int protocol)
{
    SocketLog.push_back("socket");
    ListenerSocket = FailSocket ? INVALID_SOCKET : PlatformSockets.socket(family, type, protocol);
    return ListenerSocket;
}
int PASCAL LoggedBind(SOCKET s, const struct sockaddr *address, int length)
{
    SocketLog.push_back("bind");
    return FailBind ? SOCKET_ERROR : PlatformSockets.bind(s, address, length);
}
volatile bool Accepted;
SOCKET PASCAL LoggedAccept(SOCKET s, struct sockaddr *address, int *length)
{
    SOCKET client = PlatformSockets.accept(s, address, length);
    Accepted = client != INVALID_SOCKET;
    return client;
}
int PASCAL LoggedClose(SOCKET s)
{
    SocketLog.push_back(s == ListenerSocket ? "close listener" : "close");
    return PlatformSockets.closesocket(s);
}

// ---- Processes this test started ----

struct JobFolder {
    std::string root, host, temp, out, work, outputPath;
};

class OutputJobTest : public ::testing::Test {
protected:
    JobFolder folder;
    char previousFolder[MAX_PATH] = "";

    void SetUp() override
    {
        folder.root = MakeTempFolder("job");
        ASSERT_FALSE(folder.root.empty());
        folder.host = folder.root + "\\Host";
        folder.temp = folder.root + "\\Temp";
        folder.out = folder.root + "\\Out";
        folder.work = folder.root + "\\Work";
        folder.outputPath = folder.out + "\\clip.mp4";
        CreateDirectoryA(folder.work.c_str(), NULL);
        // The job runs in this process, and its batch starts in this
        // process's current folder: below root, not in build/bin.
        GetCurrentDirectoryA(sizeof previousFolder, previousFolder);
        ASSERT_TRUE(SetCurrentDirectoryA(folder.work.c_str()));
        CreateDirectoryA(folder.host.c_str(), NULL);
        CreateDirectoryA((folder.host + "\\tools").c_str(), NULL);
        CreateDirectoryA(folder.temp.c_str(), NULL);
        CreateDirectoryA(folder.out.c_str(), NULL);
        ASSERT_TRUE(CopyFileA(BinPath("tcpsource_client.exe").c_str(),
                              (folder.host + "\\tools\\tcpsource_client.exe").c_str(), FALSE));
        SetEnvironmentVariableA("TEMP", folder.temp.c_str());
        snprintf(HostExePath, sizeof HostExePath, "%s\\standin_host.exe", folder.host.c_str());
        snprintf(ProfileFilePath, sizeof ProfileFilePath, "%s\\framulcator.ini", folder.host.c_str());
        CurrentSettings.profileIndex = 0;
        CurrentSettings.shutdownAfterFinish = 0;

        Host.frameCalls = 0;
        Host.abortCalls = 0;
        Host.abortWhen = NULL;
        memset(&Info, 0, sizeof Info);
        Info.flags = OutputHasVideo;
        Info.width = 64;
        Info.height = 36;
        Info.rateNumerator = 30000;
        Info.rateDenominator = 1001;
        Info.frameCount = 10;
        Info.outputPath = folder.outputPath.c_str();
        Info.abortRequested = HostAbortRequested;
        Info.showProgress = HostShowProgress;
        Info.notifyFrameSent = HostNotifyFrameSent;
        Info.getFrame = HostGetFrame;
        Host.frame.assign(2 * 1920 * 1080, 0);

        SocketLog.clear();
        FailStartup = FailSocket = FailBind = false;
        ListenerSocket = INVALID_SOCKET;
        Accepted = false;
        Sockets = PlatformSockets;
        Sockets.startup = LoggedStartup;
        Sockets.cleanup = LoggedCleanup;
        Sockets.socket = LoggedSocket;
        Sockets.bind = LoggedBind;
        Sockets.accept = LoggedAccept;
        Sockets.closesocket = LoggedClose;
    }

    void TearDown() override
    {
        Sockets = PlatformSockets;
        // Whatever this test left running (a batch after an idle abort) is
        // ended here, by the ids of our own children.
        for (DWORD id : ChildrenOf(GetCurrentProcessId(), "cmd.exe"))
            KillProcessTree(id, FILETIME{0, 0});
        SetCurrentDirectoryA(previousFolder);
        RemoveTree(folder.root);
    }

    void WriteProfile(const std::string &text)
    {
        ASSERT_TRUE(WriteBinaryFile(ProfileFilePath, text));
    }

    std::vector<std::string> TempFiles() { return ListFolder(folder.temp); }

    // After a set-up step failed: nothing asked of the host, the batch never
    // ran, nothing left in temp, no cmd.exe, every socket closed and the
    // layer released, and the log's one block ending with an error line that
    // starts with errorStart, then "not begun". Answers the error line.
    std::string ExpectNothingBegun(const std::string &temp, const std::string &logPath, const std::string &errorStart)
    {
        EXPECT_EQ(0, Host.frameCalls);
        EXPECT_FALSE(FileExists(folder.out + "\\clip.ran")) << "the batch ran";
        EXPECT_TRUE(ListFolder(temp).empty());
        EXPECT_TRUE(ChildrenOf(GetCurrentProcessId(), "cmd.exe").empty());
        EXPECT_FALSE(SocketLog.empty());
        if (!SocketLog.empty())
            EXPECT_EQ("cleanup", SocketLog.back());
        EXPECT_EQ(std::count(SocketLog.begin(), SocketLog.end(), "socket"),
                  std::count(SocketLog.begin(), SocketLog.end(), "close") +
                      std::count(SocketLog.begin(), SocketLog.end(), "close listener"))
            << "a socket stayed open";
        ExportLogFile file = ReadExportLogFile(logPath);
        EXPECT_EQ(1u, file.blocks.size());
        if (file.blocks.empty() || file.blocks[0].size() < 3) {
            ADD_FAILURE() << "no block of three lines or more";
            return "";
        }
        const std::vector<LogEntry> &block = file.blocks[0];
        const LogEntry &error = block[block.size() - 2];
        EXPECT_EQ("error", error.level) << DescribeBlock(block);
        EXPECT_EQ(errorStart, error.text.substr(0, errorStart.size())) << DescribeBlock(block);
        EXPECT_EQ("not begun: nothing was started", block.back().text);
        return error.text;
    }
};

// ---- The width test ----

// Bounds for the test's waits, not timings: a box that has not come up by
// then, or a job that has not returned, is a failure.
enum { BoxWaitMs = 60000, JobReturnWaitMs = 60000, PollMs = 20 };

struct OutputRun {
    int answer;
};

DWORD WINAPI RunOutput(void *context)
{
    ((OutputRun *)context)->answer = PluginOutput(&Info);
    return 0;
}

// The message box of this process alone: other tests on the same display
// show windows of the same class and caption (the settings dialog of the
// stand-in host), and pressing OK on one of those would leave this box up.
// A box counts once it is visible, when its texts are in place.
BOOL CALLBACK FindOwnMessageBox(HWND window, LPARAM context)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char className[64] = "";
    char caption[64] = "";
    GetClassNameA(window, className, sizeof className);
    GetWindowTextA(window, caption, sizeof caption);
    if (process != GetCurrentProcessId() || strcmp(className, "#32770") || strcmp(caption, "Framulcator") ||
        !IsWindowVisible(window))
        return TRUE;
    *(HWND *)context = window;
    return FALSE;
}

HWND OwnMessageBox()
{
    HWND box = NULL;
    EnumWindows(FindOwnMessageBox, (LPARAM)&box);
    return box;
}

// The job runs on a thread of its own, so this one can wait for its box
// with a bound and fail, rather than hang, when none comes.
TEST_F(OutputJobTest, WidthNotAMultipleOfFourShowsTheMessageAndAcquiresNothing)
{
    WriteProfile("!P\nexit\n");
    Info.width = 1366;
    OutputRun output = {-1};
    HANDLE job = CreateThread(NULL, 0, RunOutput, &output, 0, NULL);
    ASSERT_TRUE(job != NULL);

    HWND box = NULL;
    bool returned = false;
    for (DWORD waited = 0; !box && !returned && waited < BoxWaitMs; waited += PollMs) {
        returned = WaitForSingleObject(job, PollMs) == WAIT_OBJECT_0;
        box = OwnMessageBox();
    }
    if (!box) {
        // A job still in its call is left there; the program's end takes it away.
        CloseHandle(job);
        FAIL() << (returned ? "the job returned without showing a message box"
                            : "no message box of this process came up within 60 s, and the job has not returned");
    }
    std::string caption, text;
    char buffer[256];
    GetWindowTextA(box, buffer, sizeof buffer);
    caption = buffer;
    bool owned = GetWindow(box, GW_OWNER) != NULL;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char cls[64];
        GetClassNameA(child, cls, sizeof cls);
        GetWindowTextA(child, buffer, sizeof buffer);
        if (!_stricmp(cls, "Static") && buffer[0])
            text = buffer;
    }
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    bool ended = WaitForSingleObject(job, JobReturnWaitMs) == WAIT_OBJECT_0;
    CloseHandle(job);
    ASSERT_TRUE(ended) << "the job did not return within 60 s of its message box being closed";

    EXPECT_EQ(1, output.answer);
    EXPECT_EQ("Framulcator", caption);
    EXPECT_EQ("Width of video must be 4mod.", text);
    EXPECT_FALSE(owned);
    ExportLogFile log = ReadExportLogFile(folder.host + "\\framulcator.log");
    ASSERT_EQ(1u, log.blocks.size());
    EXPECT_TRUE(FindEntry(log.blocks[0], "the frame width 1366 is not a multiple of 4 (\"Width of video must be "
                                         "4mod.\"): resize or crop to 1364 or 1368"))
        << DescribeBlock(log.blocks[0]);
    EXPECT_TRUE(SocketLog.empty());
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(ChildrenOf(GetCurrentProcessId(), "cmd.exe").empty());
}

// ---- Set-up failures: answer and what was released, in order ----

TEST_F(OutputJobTest, SocketLayerFailuresAnswerByKindAndReleaseWhatWasTaken)
{
    WriteProfile("!P\nexit\n");
    struct Case {
        bool *fail;
        int answer;
        std::vector<std::string> log;
    } cases[] = {
        {&FailStartup, 0, {"startup"}},
        {&FailSocket, 0, {"startup", "socket", "cleanup"}},
        {&FailBind, 1, {"startup", "socket", "bind", "close listener", "cleanup"}},
    };
    for (const Case &c : cases) {
        SocketLog.clear();
        FailStartup = FailSocket = FailBind = false;
        *c.fail = true;
        EXPECT_EQ(c.answer, PluginOutput(&Info));
        EXPECT_EQ(c.log, SocketLog);
        EXPECT_TRUE(TempFiles().empty());
    }
    EXPECT_TRUE(ChildrenOf(GetCurrentProcessId(), "cmd.exe").empty());
}

TEST_F(OutputJobTest, WidthsThatPassTheTest)
{
    WriteProfile("!P\nexit\n");
    for (int width : {1920, 0}) {
        SocketLog.clear();
        Info.width = width;
        EXPECT_EQ(1, PluginOutput(&Info));
        EXPECT_FALSE(SocketLog.empty()) << width;   // it went on to open the listener
    }
}

TEST_F(OutputJobTest, MissingProfileFileLeavesNoFileAndStartsNothing)
{
    // No framulcator.ini is written.
    EXPECT_EQ(1, PluginOutput(&Info));
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_TRUE(ChildrenOf(GetCurrentProcessId(), "cmd.exe").empty());
    ASSERT_FALSE(SocketLog.empty());
    EXPECT_EQ("cleanup", SocketLog.back());
    EXPECT_EQ("close listener", SocketLog[SocketLog.size() - 2]);
}

TEST_F(OutputJobTest, UncreatableFilesAndOverlongNamesEndTheJobCleanly)
{
    WriteProfile("!P\nexit\n");
    std::string pid = std::to_string(GetCurrentProcessId());
    std::string longOutput = folder.out + "\\" + std::string(2100, 'a') + ".mp4";
    struct Case {
        const char *what;
        std::string temp;          // TEMP for the job
        std::string blockingFolder; // a folder where the job wants a file
        const char *outputPath;
    } cases[] = {
        {"TEMP folder missing", folder.root + "\\NoSuchTemp", "", NULL},
        {"batch name taken by a folder", folder.temp, folder.temp + "\\tmp" + pid + "__tavrine.bat", NULL},
        {"script name taken by a folder", folder.temp, folder.temp + "\\tmp" + pid + "__tavrine.avs", NULL},
        {"TEMP too long for the names", folder.temp + "\\" + std::string(2040, 't'), "", NULL},
        {"command line too long", folder.temp, "", longOutput.c_str()},
    };
    for (const Case &c : cases) {
        SocketLog.clear();
        SetEnvironmentVariableA("TEMP", c.temp.c_str());
        if (!c.blockingFolder.empty())
            ASSERT_TRUE(CreateDirectoryA(c.blockingFolder.c_str(), NULL)) << c.what;
        Info.outputPath = c.outputPath ? c.outputPath : folder.outputPath.c_str();
        EXPECT_EQ(1, PluginOutput(&Info)) << c.what;
        if (!c.blockingFolder.empty())
            RemoveDirectoryA(c.blockingFolder.c_str());
        EXPECT_TRUE(TempFiles().empty()) << c.what;
        EXPECT_TRUE(ChildrenOf(GetCurrentProcessId(), "cmd.exe").empty()) << c.what;
        ASSERT_FALSE(SocketLog.empty()) << c.what;
        EXPECT_EQ("cleanup", SocketLog.back()) << c.what;
    }
}

// The batch is written and then cannot be started: there is neither a
// process to wait on nor one to end, so the job ends as a failed set-up step.
BOOL WINAPI RefuseToStart(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                          LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST_F(OutputJobTest, BatchThatCannotBeStartedEndsTheJobWithBothFilesDeleted)
{
    WriteProfile("!P\nexit\n");
    Processes.createProcess = RefuseToStart;
    int answer = PluginOutput(&Info);
    Processes = PlatformProcesses;
    EXPECT_EQ(1, answer);
    EXPECT_EQ(0, Host.abortCalls) << "nothing was served";
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ((std::vector<std::string>{"startup", "socket", "bind", "close listener", "cleanup"}), SocketLog);
}

// ---- What the log says of failures only a staged platform shows ----

int PASCAL RefuseToListen(SOCKET, int)
{
    WSASetLastError(WSAENETDOWN);
    return SOCKET_ERROR;
}

TEST_F(OutputJobTest, FailuresOfTheSocketsAndTheStartAreLoggedWithTheirCodes)
{
    WriteProfile("!P\nexit\n");
    std::string logPath = folder.host + "\\framulcator.log";
    struct Case {
        const char *what;
        void (*stage)();
        std::string error;         // the start of the error line
        std::string closing;
    } cases[] = {
        {"the socket layer", [] { FailStartup = true; },
         "the socket layer (Windows Sockets 2.0) could not be started for the frame server (code 10091",
         "not begun: nothing was started"},
        {"the bind", [] { FailBind = true; }, "the frame server could not be bound to 127.0.0.1 (code ",
         "not begun: nothing was started"},
        {"the batch's start", [] { Processes.createProcess = RefuseToStart; },
         "the batch could not be started: " + folder.temp + "\\tmp", "not begun: nothing was started"},
        {"the listener", [] { Sockets.listen = RefuseToListen; },
         "the frame server stopped listening (code 10050", "failed: the frame server stopped; no frame was served"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(logPath.c_str());
        FailStartup = FailSocket = FailBind = false;
        c.stage();
        PluginOutput(&Info);
        Processes = PlatformProcesses;
        Sockets.listen = PlatformSockets.listen;
        ExportLogFile file = ReadExportLogFile(logPath);
        ASSERT_EQ(1u, file.blocks.size());
        EXPECT_TRUE(file.faults.empty());
        const std::vector<LogEntry> &block = file.blocks[0];
        ASSERT_GE(block.size(), 3u);
        const LogEntry &error = block[block.size() - 2];
        EXPECT_EQ("error", error.level) << DescribeBlock(block);
        EXPECT_EQ(c.error, error.text.substr(0, c.error.size())) << DescribeBlock(block);
        EXPECT_EQ("error", block.back().level);
        EXPECT_EQ(c.closing, block.back().text);
    }
}

// A profile that asks for the sound, and a sound file that cannot be made:
// the job ends before the batch starts, with the listener, the batch and the
// script released as after any failed set-up step.
void *HostGetAudio(int, int length, int *read)
{
    static int16_t silence[2 * 4096];
    *read = length < 4096 ? length : 4096;
    return silence;
}

void GiveTheJobSound()
{
    Info.flags |= OutputHasAudio;
    Info.audioRate = 48000;
    Info.audioChannels = 2;
    Info.audioSampleBytes = 4;
    Info.audioSampleCount = 48048;
    Info.getAudio = HostGetAudio;
}

TEST_F(OutputJobTest, SoundFileThatCannotBeCreatedEndsTheJobBeforeTheBatch)
{
    WriteProfile("!Sound\necho ran> \"%OUT%.ran\"\nenc.exe \"%WAV%\"\nexit\n");
    GiveTheJobSound();
    std::string inTheWay = folder.temp + "\\tmp" + std::to_string(GetCurrentProcessId()) + "__tavrine.wav";
    ASSERT_TRUE(CreateDirectoryA(inTheWay.c_str(), NULL));
    EXPECT_EQ(1, PluginOutput(&Info));
    RemoveDirectoryA(inTheWay.c_str());
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(FileExists(folder.out + "\\clip.ran")) << "the batch ran";
    EXPECT_TRUE(ChildrenOf(GetCurrentProcessId(), "cmd.exe").empty());
    EXPECT_EQ((std::vector<std::string>{"startup", "socket", "bind", "close listener", "cleanup"}), SocketLog);
}

TEST_F(OutputJobTest, ABatchThatCannotBeStartedTakesItsSoundFileToo)
{
    WriteProfile("!Sound\nenc.exe \"%WAV%\"\nexit\n");
    GiveTheJobSound();
    Processes.createProcess = RefuseToStart;
    int answer = PluginOutput(&Info);
    Processes = PlatformProcesses;
    EXPECT_EQ(1, answer);
    EXPECT_TRUE(TempFiles().empty());
}

// An idle abort leaves the batch running, and a tool of it that reads the
// WAV keeps the file from going; the next job of this host takes it.
TEST_F(OutputJobTest, ASoundFileAToolHeldThroughAnIdleAbortGoesWithTheNextJob)
{
    static std::string pids;
    pids = folder.root + "\\pids.txt";
    WriteProfile("!Hold\ntcpsource_client.exe --hold-file \"%WAV%\" --sleep-forever --pid-file \"" + pids +
                 "\"\nexit\n");
    GiveTheJobSound();
    Host.abortWhen = [] { return FileExists(pids); };
    EXPECT_EQ(1, PluginOutput(&Info));
    DWORD holder = WaitForPid(pids, "pid");
    ASSERT_NE(0u, holder);
    std::string wav = "tmp" + std::to_string(GetCurrentProcessId()) + "__tavrine.wav";
    std::vector<std::string> left = TempFiles();
    EXPECT_NE(left.end(), std::find(left.begin(), left.end(), wav)) << "the tool let go of the WAV after all";

    // This test ends what it started; then a job whose profile has no sound.
    for (HANDLE process : {OpenToWatch(holder), OpenToWatch(ParentOf(holder))}) {
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 30000);
        CloseHandle(process);
    }
    WriteProfile("!Video\nexit\n");
    Host.abortWhen = NULL;
    EXPECT_EQ(1, PluginOutput(&Info));
    EXPECT_TRUE(TempFiles().empty());
}

// ---- Serving outcomes ----

// ---- The 16-bit clip's set-up ----

int BindCalls;
int PASCAL RefuseTheSecondBind(SOCKET s, const struct sockaddr *address, int length)
{
    SocketLog.push_back("bind");
    if (++BindCalls == 2) {
        WSASetLastError(WSAEADDRINUSE);
        return SOCKET_ERROR;
    }
    return PlatformSockets.bind(s, address, length);
}

int SocketCalls;
SOCKET PASCAL RefuseTheSecondSocket(int family, int type, int protocol)
{
    if (++SocketCalls == 2) {
        SocketLog.push_back("socket refused");
        WSASetLastError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    return LoggedSocket(family, type, protocol);
}

// Each step of it that fails ends the job as any failed set-up step does:
// an error line that says why, nothing left in TEMP, nothing started, every
// socket closed and the socket layer released. The batch names %AVS16%, so
// it has been written by then.
TEST_F(OutputJobTest, The16BitClipsSetUpFailuresLeaveNothingAndSayWhy)
{
    WriteProfile("!Deep\necho ran> \"%OUT%.ran\"\nenc.exe %AVS16%\nexit\n");
    const std::string pid = std::to_string(GetCurrentProcessId());
    const std::string logPath = folder.host + "\\framulcator.log";
    struct Case {
        const char *what;
        int32_t width, height;
        std::string temp;
        std::string blockingFolder;
        bool refuseSecondBind;
        std::string error;         // the start of the error line
        bool refuseSecondSocket;
    } cases[] = {
        {"a frame too large for a reply's length", 65536, 5462, folder.temp, "", false,
         "the 16-bit clip of %AVS16% cannot be served: a 65536x5462 frame is 2147745792 bytes in it"},
        // A block of 2 GiB less 104 bytes: more than a 32-bit process that is
        // not large-address-aware can have (checked below).
        {"no memory for its block", 4, 89478481, folder.temp, "", false,
         "the 16-bit clip of %AVS16% cannot be served: no memory for its frame of 2147483544 bytes"},
        {"its listener not bound", 64, 36, folder.temp, "", true,
         "the 16-bit clip's frame server could not be bound to 127.0.0.1 (code 10048"},
        {"no socket for its listener", 64, 36, folder.temp, "", false,
         "no socket could be had for the 16-bit clip's frame server (code 10024", true},
        {"its script's name taken by a folder", 64, 36, folder.temp,
         folder.temp + "\\tmp" + pid + "__tavrine16.avs", false,
         "the 16-bit clip's script could not be written: " + folder.temp + "\\tmp" + pid + "__tavrine16.avs"},
    };
    const IMAGE_NT_HEADERS *image = (const IMAGE_NT_HEADERS *)((const char *)GetModuleHandleA(NULL) +
                                                               ((const IMAGE_DOS_HEADER *)GetModuleHandleA(NULL))->e_lfanew);
    ASSERT_EQ(0, image->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE)
        << "this program may have more than 2 GiB, so the block would not fail";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SocketLog.clear();
        DeleteFileA(logPath.c_str());
        BindCalls = 0;
        Sockets.bind = c.refuseSecondBind ? RefuseTheSecondBind : LoggedBind;
        SocketCalls = 0;
        Sockets.socket = c.refuseSecondSocket ? RefuseTheSecondSocket : LoggedSocket;
        Info.width = c.width;
        Info.height = c.height;
        SetEnvironmentVariableA("TEMP", c.temp.c_str());
        if (!c.blockingFolder.empty())
            ASSERT_TRUE(CreateDirectoryA(c.blockingFolder.c_str(), NULL));
        EXPECT_EQ(1, PluginOutput(&Info));
        if (!c.blockingFolder.empty())
            RemoveDirectoryA(c.blockingFolder.c_str());
        Sockets.bind = LoggedBind;
        Sockets.socket = LoggedSocket;

        ExpectNothingBegun(c.temp, logPath, c.error);
    }
}

// The streams' pipes, as the system may refuse them: the n-th pipe
// instance the job asks for fails with RefusedPipeError.
int PipeCalls, RefusedPipeCall;
DWORD RefusedPipeError;
HANDLE WINAPI RefuseOnePipe(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outBytes,
                            DWORD inBytes, DWORD timeoutMs, LPSECURITY_ATTRIBUTES security)
{
    if (++PipeCalls == RefusedPipeCall) {
        SetLastError(RefusedPipeError);
        return INVALID_HANDLE_VALUE;
    }
    return PlatformPipes.createNamedPipe(name, openMode, pipeMode, instances, outBytes, inBytes, timeoutMs,
                                         security);
}

bool NoRandomSource(void *, ULONG)
{
    SetLastError(ERROR_GEN_FAILURE);
    return false;
}

// Each stream's set-up step that fails ends the job as any failed set-up
// step does, and takes the clips set up before it along: nothing in TEMP,
// nothing started, every socket closed, every pipe gone.
TEST_F(OutputJobTest, TheStreamsSetUpFailuresLeaveNothingAndSayWhy)
{
    const std::string all = "!Deep\necho ran> \"%OUT%.ran\"\nenc.exe %AVS16% %Y4M% %Y4M10%\nexit\n";
    const std::string logPath = folder.host + "\\framulcator.log";
    struct Case {
        const char *what;
        std::string profile;
        int32_t width, height, rateDenominator;
        int refusedCall;           // of the pipes' creations; 0: none
        DWORD refusedError;
        bool noRandom;
        std::string error;         // the start of the error line
        std::string then;          // what the line holds behind the pipe's name, where it names one
    } cases[] = {
        {"the first pipe's name exists", all, 64, 36, 1001, 1, ERROR_ACCESS_DENIED, false, "the pipe \\\\.\\pipe\\tmp",
         "__tavrine.y4m for %Y4M% could not be created: the name exists, so another program made it first (code 5"},
        {"the second pipe not made", all, 64, 36, 1001, 2, ERROR_NOT_ENOUGH_MEMORY, false,
         "the pipe could not be created: \\\\.\\pipe\\tmp", "__tavrine10.y4m (code 8"},
        {"no random source for the names", all, 64, 36, 1001, 0, 0, true,
         "the 8-bit 4:2:0 stream of %Y4M% cannot be served: the system's random source gave no name for its pipe "
         "(code 31"},
        {"a rate the header cannot carry", all, 64, 36, 0, 0, 0, false,
         "the 8-bit 4:2:0 stream of %Y4M% cannot be served: its header takes a frame rate of whole positive "
         "numbers, not 30000/0"},
        {"a frame past 32 bits", "!Deep\necho ran> \"%OUT%.ran\"\nenc.exe %Y4M16%\nexit\n", 65536, 5462, 1001, 0,
         0, false, "the 16-bit 4:4:4 stream of %Y4M16% cannot be served: a 65536x5462 frame is more bytes than 32 bits "
         "can count"},
        // 1.5 x 4 x 300,000,000 bytes: more than this 32-bit program can have.
        {"no memory for its block", "!Deep\necho ran> \"%OUT%.ran\"\nenc.exe %Y4M%\nexit\n", 4, 300000000, 1001, 0,
         0, false, "the 8-bit 4:2:0 stream of %Y4M% cannot be served: no memory for its frame of 1800000006 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteProfile(c.profile);
        SocketLog.clear();
        DeleteFileA(logPath.c_str());
        PipeCalls = 0;
        RefusedPipeCall = c.refusedCall;
        RefusedPipeError = c.refusedError;
        Pipes = PlatformPipes;
        Pipes.createNamedPipe = RefuseOnePipe;
        if (c.noRandom)
            Pipes.drawRandom = NoRandomSource;
        Info.width = c.width;
        Info.height = c.height;
        Info.rateDenominator = c.rateDenominator;
        EXPECT_EQ(1, PluginOutput(&Info));
        Pipes = PlatformPipes;
        Info.rateDenominator = 1001;

        std::string error = ExpectNothingBegun(folder.temp, logPath, c.error);
        if (!c.then.empty())
            EXPECT_NE(std::string::npos, error.find(c.then)) << error;
        // The pipe made before the refused one is gone.
        const std::string first = "\\\\.\\pipe\\tmp" + std::to_string(GetCurrentProcessId()) + "_";
        size_t at = error.find(first);
        if (at != std::string::npos) {
            std::string refused = error.substr(at, error.find(".y4m", at) + 4 - at);
            std::string made = refused;
            made.replace(made.find("__tavrine10.y4m") != std::string::npos ? made.find("__tavrine10.y4m")
                                                                            : made.find("__tavrine.y4m"),
                         std::string::npos, "__tavrine.y4m");
            HANDLE h = CreateFileA(made.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
            EXPECT_EQ(INVALID_HANDLE_VALUE, h) << made << " is still there";
            EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError()) << made;
        }
    }
}

// Steps after the 16-bit clip's set-up that fail take its script and
// sockets with them too.
TEST_F(OutputJobTest, LaterSetUpFailuresTakeThe16BitClipToo)
{
    WriteProfile("!Deep\necho ran> \"%OUT%.ran\"\nenc.exe %AVS16% \"%WAV%\"\nexit\n");
    GiveTheJobSound();
    const std::string wav = folder.temp + "\\tmp" + std::to_string(GetCurrentProcessId()) + "__tavrine.wav";
    for (bool soundFails : {true, false}) {
        SCOPED_TRACE(soundFails ? "the sound file cannot be written" : "the batch cannot be started");
        SocketLog.clear();
        if (soundFails)
            ASSERT_TRUE(CreateDirectoryA(wav.c_str(), NULL));
        else
            Processes.createProcess = RefuseToStart;
        EXPECT_EQ(1, PluginOutput(&Info));
        Processes = PlatformProcesses;
        RemoveDirectoryA(wav.c_str());
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_FALSE(FileExists(folder.out + "\\clip.ran")) << "the batch ran";
        EXPECT_EQ((std::vector<std::string>{"startup", "socket", "bind", "socket", "bind", "close listener", "close",
                                            "cleanup"}),
                  SocketLog)
            << "the 16-bit listener, then the listener and the socket layer";
    }
}

TEST_F(OutputJobTest, BatchThatNeverConnectsEndsTheJobWithItsFilesDeleted)
{
    WriteProfile("!P\nexit\n");
    EXPECT_EQ(1, PluginOutput(&Info));
    EXPECT_EQ(0, Host.frameCalls);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ((std::vector<std::string>{"startup", "socket", "bind", "close listener", "cleanup"}), SocketLog);
}

TEST_F(OutputJobTest, WholeExportServesTheClientAndCleansUp)
{
    WriteProfile("!Serve\ntcpsource_client.exe %AVS% --verify --raw \"%OUT%.yuy2\"\nexit\n");
    EXPECT_EQ(1, PluginOutput(&Info));
    std::string raw;
    ASSERT_TRUE(ReadBinaryFile(folder.out + "\\clip.yuy2", &raw));
    size_t frameBytes = 2 * Info.width * Info.height;
    ASSERT_EQ(frameBytes * Info.frameCount, raw.size());
    std::vector<uint8_t> expected(frameBytes);
    for (int n = 0; n < Info.frameCount; n++) {
        FillPattern(expected.data(), Info.width, Info.height, n);
        EXPECT_EQ(0, memcmp(expected.data(), raw.data() + n * frameBytes, frameBytes)) << "frame " << n;
    }
    EXPECT_TRUE(TempFiles().empty());
}

// The abort comes once the server has accepted the client and the client has
// told its pids and those of its child.
std::string PidFile;
bool PidFileComplete()
{
    std::string text;
    return ReadBinaryFile(PidFile, &text) && !ReportValue(text, "child.pid").empty();
}

TEST_F(OutputJobTest, AbortWhileConnectedEndsTheWholeTreeBeforeReturning)
{
    PidFile = folder.root + "\\pids.txt";
    // A child out of the batch's job object must be let start, and the walk
    // ends it all the same.
    for (const char *child : {"--spawn-child", "--spawn-child --breakaway-child"}) {
        SCOPED_TRACE(child);
        DeleteFileA(PidFile.c_str());
        Accepted = false;
        SocketLog.clear();
        WriteProfile("!Hold\ntcpsource_client.exe %AVS% --hold " + std::string(child) + " --pid-file \"" + PidFile +
                     "\" 2> \"%OUT%.err\"\nexit\n");

        // Watch the tree with handles of our own, taken when the abort is given.
        static std::vector<HANDLE> watched;
        watched.clear();
        Host.abortWhen = [] {
            if (!Accepted || !PidFileComplete())
                return false;
            std::string text;
            ReadBinaryFile(PidFile, &text);
            for (DWORD cmd : ChildrenOf(GetCurrentProcessId(), "cmd.exe"))
                watched.push_back(OpenToWatch(cmd));
            watched.push_back(OpenToWatch(strtoul(ReportValue(text, "pid").c_str(), NULL, 10)));
            watched.push_back(OpenToWatch(strtoul(ReportValue(text, "child.pid").c_str(), NULL, 10)));
            return true;
        };
        EXPECT_EQ(1, PluginOutput(&Info));

        std::string faults;
        ReadBinaryFile(folder.out + "\\clip.err", &faults);
        ASSERT_EQ(3u, watched.size()) << "cmd, client and the client's child; the client said: " << faults;
        for (HANDLE process : watched)
            EXPECT_EQ(0xFFFFFFFFu, ExitCodeOnceEnded(process));
        EXPECT_TRUE(TempFiles().empty());
        // The client socket went too: closed after the listener, before the layer.
        ASSERT_GE(SocketLog.size(), 3u);
        EXPECT_EQ("close listener", SocketLog[SocketLog.size() - 3]);
        EXPECT_EQ("close", SocketLog[SocketLog.size() - 2]);
        EXPECT_EQ("cleanup", SocketLog.back());
    }
}

// As if the clock had run an hour ahead when the job stamped its start and
// the system could not tell the job object's members: every process of the
// tree then looks older than the job, and the walk spares them all but the
// batch's own. The job object must end them.
BOOL WINAPI CannotTellMembers(HANDLE, HANDLE, BOOL *)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

void WINAPI WallClockAnHourAhead(FILETIME *time)
{
    GetSystemTimeAsFileTime(time);
    ULONGLONG t = ((ULONGLONG)time->dwHighDateTime << 32 | time->dwLowDateTime) + 3600ULL * 10000000ULL;
    time->dwLowDateTime = (DWORD)t;
    time->dwHighDateTime = (DWORD)(t >> 32);
}

TEST_F(OutputJobTest, AbortWhileConnectedEndsWhatTheWalkMissesThroughTheJobObject)
{
    PidFile = folder.root + "\\pids.txt";
    WriteProfile("!Hold\ntcpsource_client.exe %AVS% --hold --spawn-child --pid-file \"" + PidFile + "\"\nexit\n");
    static std::vector<HANDLE> watched;
    watched.clear();
    Host.abortWhen = [] {
        if (!Accepted || !PidFileComplete())
            return false;
        std::string text;
        ReadBinaryFile(PidFile, &text);
        watched.push_back(OpenToWatch(strtoul(ReportValue(text, "pid").c_str(), NULL, 10)));
        watched.push_back(OpenToWatch(strtoul(ReportValue(text, "child.pid").c_str(), NULL, 10)));
        return true;
    };
    Processes.getSystemTime = WallClockAnHourAhead;
    Processes.isProcessInJob = CannotTellMembers;
    int answer = PluginOutput(&Info);
    Processes = PlatformProcesses;
    EXPECT_EQ(1, answer);
    ASSERT_EQ(2u, watched.size()) << "the client and its child";
    for (HANDLE process : watched)
        EXPECT_EQ(0xFFFFFFFFu, ExitCodeOnceEnded(process));
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(OutputJobTest, AbortWhileIdleDeletesTheFilesButLeavesTheBatchRunning)
{
    WriteProfile("!Wait\ntcpsource_client.exe --sleep-forever\nexit\n");
    Host.abortWhen = [] { return Host.abortCalls > 3; };
    EXPECT_EQ(1, PluginOutput(&Info));
    std::vector<DWORD> running = ChildrenOf(GetCurrentProcessId(), "cmd.exe");
    ASSERT_EQ(1u, running.size()) << "the batch's cmd goes on";
    // Wine's cmd keeps the name of the batch it runs until it ends; the script
    // is gone at once.
    for (const std::string &name : TempFiles())
        EXPECT_NE(std::string::npos, name.find(".bat")) << name;

    // Now this test ends what it started, and the batch's name goes with it.
    HANDLE cmd = OpenToWatch(running[0]);
    KillProcessTree(running[0], FILETIME{0, 0});
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(cmd, 30000));
    CloseHandle(cmd);
    EXPECT_TRUE(TempFiles().empty());
}


// ---- What the log says of a send that fails ----

// The pixel block of one frame fails to go, as when the tool dies between a
// frame's head and its pixels: the head went, the frame did not.
int PixelSends, FailingPixelSend;
int PASCAL SendFailingOnePixelBlock(SOCKET s, const char *bytes, int length, int flags)
{
    if (length == 2 * Info.width * Info.height && ++PixelSends == FailingPixelSend) {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    return PlatformSockets.send(s, bytes, length, flags);
}

// The lines of the block at other levels than info, in order.
std::vector<std::string> Warnings(const std::vector<LogEntry> &block)
{
    std::vector<std::string> lines;
    for (const LogEntry &e : block) {
        if (e.level != "info")
            lines.push_back(e.level + " " + e.text);
    }
    return lines;
}

TEST_F(OutputJobTest, AFailedPixelSendIsLoggedAsASendAndItsFrameIsNotServed)
{
    WriteProfile("!Serve\ntcpsource_client.exe %AVS% > nul 2> \"%OUT%.err\"\nexit\n");
    PixelSends = 0;
    FailingPixelSend = 4;          // frame 3's
    Sockets.send = SendFailingOnePixelBlock;
    EXPECT_EQ(1, PluginOutput(&Info));
    Sockets.send = PlatformSockets.send;
    EXPECT_EQ(4, PixelSends) << "the client went on after the failed send";

    ExportLogFile file = ReadExportLogFile(folder.host + "\\framulcator.log");
    ASSERT_EQ(1u, file.blocks.size());
    const std::vector<LogEntry> &block = file.blocks[0];
    const std::string start = "connection 1 (TCPSource 3.x): frames 0-3, 3 served, 0 asked again, ";
    const LogEntry *connection = FindEntry(block, "connection 1 ");
    ASSERT_NE(nullptr, connection) << DescribeBlock(block);
    EXPECT_EQ(start, connection->text.substr(0, start.size())) << DescribeBlock(block);
    EXPECT_NE(std::string::npos, connection->text.find(" frames/s, a send failed (code 10054")) << connection->text;
    EXPECT_EQ("warn done: 3 of 10 frames were served", Warnings(block).back()) << DescribeBlock(block);
    // Frame 3 was asked for; only the frames after it were not.
    EXPECT_EQ("warn a tool stopped before the last frame: frames 4-9 were never asked for; see its messages in the "
              "console",
              Warnings(block).front())
        << DescribeBlock(block);
    EXPECT_TRUE(TempFiles().empty());
}

// ---- A tool of the test's own on the job's port ----
//
// It plays a program of the batch: waits for the job's script, connects to
// its port, sends its requests at once, reads until the server closes, and
// then lets the batch end (the batch waits for its mark).
struct OwnTool {
    std::string script, go;        // the job's script; the mark that ends the batch
    std::string requests;
    std::string received;
    bool connected;
};
OwnTool Tool;

const char WaitingProfile[] =
    "!Wait for the tool\nrem the tool that reads %AVS% is the test's own\n:wait\nif not exist \"%OUT%.go\" goto wait\nexit\n";

std::string Le32(int32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; i++)
        bytes[i] = (char)((uint32_t)value >> (8 * i));
    return bytes;
}

// A request as the wire has it: the length counts the code and the payload.
std::string Request(uint8_t code, const std::string &payload = "", int32_t length = -1)
{
    return Le32(length >= 0 ? length : 1 + (int32_t)payload.size()) + (char)code + payload;
}

std::string VersionCheck() { return Request(AckRequest, Le32(3) + Le32(2) + Le32(7)); }
std::string FrameAsk(int32_t n) { return Request(FrameRequest, Le32(n) + Le32(0) + Le32(0)); }
// A header that announces more than a request may carry; nothing follows.
std::string TooLarge() { return Request(FrameRequest, "", 2 + RequestBufferSize); }

DWORD WINAPI RunOwnTool(void *)
{
    // The script is read once its first line is whole.
    std::string text;
    for (int waited = 0; !(ReadBinaryFile(Tool.script, &text) && text.find(')') != std::string::npos) &&
                         waited < JobReturnWaitMs;
         waited += PollMs)
        Sleep(PollMs);
    size_t comma = text.find(',');
    int port = comma == std::string::npos ? 0 : atoi(text.c_str() + comma + 1);
    WSADATA data;
    if (port > 0 && PlatformSockets.startup(MAKEWORD(2, 0), &data) == 0) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((u_short)port);
        // The script is there before the server listens: a refused connect
        // is tried again.
        SOCKET s = INVALID_SOCKET;
        for (int waited = 0; !Tool.connected && waited < JobReturnWaitMs; waited += PollMs) {
            if (s != INVALID_SOCKET) {
                closesocket(s);
                Sleep(PollMs);
            }
            s = socket(AF_INET, SOCK_STREAM, 0);
            Tool.connected = s != INVALID_SOCKET && connect(s, (const sockaddr *)&address, sizeof address) == 0;
        }
        DWORD patience = 30000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&patience, sizeof patience);
        if (Tool.connected && send(s, Tool.requests.data(), (int)Tool.requests.size(), 0) == (int)Tool.requests.size()) {
            char buffer[65536];
            for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
                Tool.received.append(buffer, n);
        }
        if (s != INVALID_SOCKET)
            closesocket(s);
        PlatformSockets.cleanup();
    }
    WriteBinaryFile(Tool.go, "go");
    return 0;
}

// Runs the export with the tool; the block of the log it wrote.
std::vector<LogEntry> ExportWithOwnTool(const JobFolder &folder, const std::string &requests)
{
    Tool.script = folder.temp + "\\tmp" + std::to_string(GetCurrentProcessId()) + "__tavrine.avs";
    Tool.go = folder.out + "\\clip.go";
    Tool.requests = requests;
    Tool.received.clear();
    Tool.connected = false;
    DeleteFileA(Tool.go.c_str());
    std::string logPath = folder.host + "\\framulcator.log";
    DeleteFileA(logPath.c_str());
    HANDLE tool = CreateThread(NULL, 0, RunOwnTool, NULL, 0, NULL);
    EXPECT_NE((HANDLE)NULL, tool);
    EXPECT_EQ(1, PluginOutput(&Info));
    if (tool) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(tool, JobReturnWaitMs));
        CloseHandle(tool);
    }
    EXPECT_TRUE(Tool.connected);
    ExportLogFile file = ReadExportLogFile(logPath);
    EXPECT_TRUE(file.faults.empty());
    return file.blocks.size() == 1 ? file.blocks[0] : std::vector<LogEntry>();
}

// A request refused as too large is still a request: a tool whose requests
// were refused is told so, not that it never asked for a frame.
TEST_F(OutputJobTest, AConnectionWhoseRequestWasRefusedIsToldSo)
{
    WriteProfile(WaitingProfile);
    const std::string malformed = "ended on a malformed request (a payload past 1024 bytes, or a frame too large to "
                                  "describe)";
    std::string frames;
    for (int n = 0; n <= 10; n++)
        frames += FrameAsk(n);
    struct Case {
        const char *what;
        std::string requests;
        std::string connection;    // the connection line, from its start and from its end
        std::string end;
        std::vector<std::string> warnings;
    } cases[] = {
        {"its one request, too large", TooLarge(),
         "connection 1 (no version check, served as TCPSource 3.x): no frame asked, ", malformed,
         {"warn connection 1: the tool's one request was refused as malformed, so it was served nothing: a program "
          "that does not speak TCPSource's protocol, or a TCPSource of another version; see its messages in the "
          "console",
          "warn done: no frame was served"}},
        {"a version check and the description, then one too large",
         VersionCheck() + Request(VideoDescriptionRequest) + TooLarge(),
         "connection 1 (TCPSource 3.x): no frame asked, ", malformed,
         {"warn connection 1: the tool's request 3 was refused as malformed before it was served a frame: a "
          "TCPSource of another version, or a program that does not speak its protocol; see its messages in the "
          "console",
          "warn done: no frame was served"}},
        {"every frame, then one too large", VersionCheck() + frames + TooLarge(),
         "connection 1 (TCPSource 3.x): frames 0-9, 10 served, 0 asked again, ", malformed, {}},
        {"a version check and the description, then the close", VersionCheck() + Request(VideoDescriptionRequest) +
                                                                      Request(CloseRequest),
         "connection 1 (TCPSource 3.x): no frame asked, ", "ended by the client's CloseRequest",
         {"warn connection 1: the tool connected but never asked for a frame: a TCPSource of another version, or a "
          "tool that only looked at the script; see its messages in the console",
          "warn done: no frame was served"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LogEntry> block = ExportWithOwnTool(folder, c.requests);
        const LogEntry *connection = FindEntry(block, "connection 1 (");
        ASSERT_NE(nullptr, connection) << DescribeBlock(block);
        const std::string &line = connection->text;
        EXPECT_EQ(c.connection, line.substr(0, c.connection.size())) << line;
        ASSERT_GE(line.size(), c.end.size());
        EXPECT_EQ(c.end, line.substr(line.size() - c.end.size())) << line;
        std::vector<std::string> warnings = Warnings(block);
        if (c.warnings.empty())
            EXPECT_EQ("info done: every frame was served", block.back().level + " " + block.back().text);
        else
            EXPECT_EQ(c.warnings, warnings) << DescribeBlock(block);
        EXPECT_TRUE(TempFiles().empty());
    }
}

// Frames no tool asked for are named where they lie; only frames missing at
// the end, after a start that was read, say that a tool stopped early.
TEST_F(OutputJobTest, FramesNeverAskedForAreNamedWhereTheyLie)
{
    WriteProfile(WaitingProfile);
    struct Case {
        const char *what;
        std::vector<int> frames;   // asked in this order, then the close
        std::string warning;
        int served;
    } cases[] = {
        {"the second half, as a trimmed encode reads it", {5, 6, 7, 8, 9},
         "frames 0-4, at the start, were never asked for; unless the profile trims them, see the tools' messages in "
         "the console",
         5},
        {"all but the first", {1, 2, 3, 4, 5, 6, 7, 8, 9},
         "frame 0, at the start, was never asked for; unless the profile trims it, see the tools' messages in the "
         "console",
         9},
        {"the middle only", {3, 4, 5, 6},
         "frames 0-2, at the start, and frames 7-9, at the end, were never asked for; unless the profile trims them, "
         "see the tools' messages in the console",
         4},
        {"the second half and a gap in it", {5, 8, 9},
         "frames 0-4, at the start, were never asked for, and 2 more between frames that were, the first of them "
         "frame 6; unless the profile trims them, see the tools' messages in the console",
         3},
        {"a gap alone", {0, 1, 2, 7, 8, 9},
         "frames 3-6, between frames that were, were never asked for; see the tools' messages in the console", 6},
        {"two gaps", {0, 2, 3, 6, 7, 8, 9},
         "frame 1, between frames that were, was never asked for, and 2 more; see the tools' messages in the console",
         7},
        {"the end", {0, 1, 2, 3, 4, 5},
         "a tool stopped before the last frame: frames 6-9 were never asked for; see its messages in the console", 6},
        {"the end and a gap", {0, 1, 2, 5, 6, 7},
         "a tool stopped before the last frame: frames 8-9 were never asked for, and 2 more between frames that were, "
         "the first of them frame 3; see its messages in the console",
         6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string requests = VersionCheck();
        for (int n : c.frames)
            requests += FrameAsk(n);
        std::vector<LogEntry> block = ExportWithOwnTool(folder, requests + Request(CloseRequest));
        EXPECT_EQ((std::vector<std::string>{"warn " + c.warning, "warn done: " + std::to_string(c.served) +
                                                                     " of 10 frames were served"}),
                  Warnings(block))
            << DescribeBlock(block);
        EXPECT_EQ(5 + c.frames.size() * (73 + 2 * 64 * 36), Tool.received.size()) << "every frame came";
    }
}

// ---- A WAV that a process outside the batch holds ----
//
// The holder is the stand-in client, started by this test and not by the
// batch, so no end of the batch's tree ends it: it opens the WAV (sharing no
// delete) once the batch runs, and lets go a moment after the job's socket
// layer goes, which comes just before the job deletes the WAV; the job must
// try again to see it go. A holder that keeps it past the job's return shows
// what stays, and that the next job takes it.
struct WavHolding {
    std::string ranMark, goMark, pids, wav;
    HANDLE holder;                 // null until it is started
};
WavHolding Holding;

bool HolderHoldsTheWav()
{
    if (!Holding.holder && FileExists(Holding.ranMark)) {
        std::string line = "\"" + BinPath("tcpsource_client.exe") + "\" --hold-file \"" + Holding.wav +
                           "\" --sleep-forever --pid-file \"" + Holding.pids + "\"";
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        HANDLE nul = OpenNulForChild();
        PROCESS_INFORMATION started = {};
        if (nul && StartWithOnlyStdHandles(buffer.data(), nul, nul, nul, DETACHED_PROCESS, NULL, &started)) {
            CloseHandle(started.hThread);
            Holding.holder = started.hProcess;
        }
        if (nul)
            CloseHandle(nul);
    }
    // The pid file comes once the WAV is open.
    return Holding.holder && FileExists(Holding.pids);
}

void EndHolder()
{
    if (!Holding.holder)
        return;
    TerminateProcess(Holding.holder, 0);
    WaitForSingleObject(Holding.holder, 30000);
    CloseHandle(Holding.holder);
    Holding.holder = NULL;
}

// The batch's wait ends once the WAV is held; the host never aborts.
bool GoOnceHeld()
{
    if (HolderHoldsTheWav() && !FileExists(Holding.goMark))
        WriteBinaryFile(Holding.goMark, "go");
    return false;
}

enum { LetGoAfterMs = 100 };       // well inside the job's patience

DWORD WINAPI LetGoSoonAfterTheSocketLayer(void *)
{
    if (WaitForSingleObject(SocketLayerGone, JobReturnWaitMs) == WAIT_OBJECT_0)
        Sleep(LetGoAfterMs);
    EndHolder();
    return 0;
}

TEST_F(OutputJobTest, AWavHeldByAProcessOutsideTheBatchGoesOnceItLetsGoWithinThePatience)
{
    const std::string mark = "echo ran> \"%OUT%.ran\"\nset \"SOUND=%WAV%\"\n";
    struct Case {
        const char *what;
        std::string body;
        bool (*abortWhen)();
        bool letsGoSoon;
    } cases[] = {
        {"an abort while connected", "tcpsource_client.exe %AVS% --hold\n",
         [] { return HolderHoldsTheWav() && Accepted; }, true},
        {"an abort while idle", "tcpsource_client.exe --sleep-forever\n", [] { return HolderHoldsTheWav(); }, true},
        // The batch waits for the holder, then ends on its own.
        {"the batch's end", ":wait\nif not exist \"%OUT%.go\" goto wait\n",
         GoOnceHeld,
         true},
        {"the batch's end, held past the job's return", ":wait\nif not exist \"%OUT%.go\" goto wait\n",
         GoOnceHeld,
         false},
    };
    Holding.ranMark = folder.out + "\\clip.ran";
    Holding.goMark = folder.out + "\\clip.go";
    Holding.pids = folder.root + "\\holder.txt";
    Holding.wav = folder.temp + "\\tmp" + std::to_string(GetCurrentProcessId()) + "__tavrine.wav";
    SocketLayerGone = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE((HANDLE)NULL, SocketLayerGone);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &file : {Holding.ranMark, Holding.goMark, Holding.pids})
            DeleteFileA(file.c_str());
        Holding.holder = NULL;
        Accepted = false;
        ResetEvent(SocketLayerGone);
        WriteProfile("!Held\n" + mark + c.body + "exit\n");
        GiveTheJobSound();
        Host.abortWhen = c.abortWhen;
        HANDLE letGo = c.letsGoSoon ? CreateThread(NULL, 0, LetGoSoonAfterTheSocketLayer, NULL, 0, NULL) : NULL;
        EXPECT_EQ(1, PluginOutput(&Info));
        if (letGo) {
            WaitForSingleObject(letGo, JobReturnWaitMs + 30000);
            CloseHandle(letGo);
        }
        EXPECT_TRUE(FileExists(Holding.pids)) << "the holder never held the WAV";
        EXPECT_EQ(!c.letsGoSoon, FileExists(Holding.wav))
            << (c.letsGoSoon ? "the WAV stayed in TEMP" : "the WAV went while it was held");
        EndHolder();
        // The batch an idle abort left running, ended by this test.
        for (DWORD id : ChildrenOf(GetCurrentProcessId(), "cmd.exe")) {
            HANDLE cmd = OpenToWatch(id);
            KillProcessTree(id, FILETIME{0, 0});
            WaitForSingleObject(cmd, 30000);
            CloseHandle(cmd);
        }
        if (!c.letsGoSoon) {
            WriteProfile("!Video\nexit\n");
            Host.abortWhen = NULL;
            EXPECT_EQ(1, PluginOutput(&Info));
        }
        EXPECT_TRUE(TempFiles().empty());
    }
    CloseHandle(SocketLayerGone);
    SocketLayerGone = NULL;
}

}  // namespace
