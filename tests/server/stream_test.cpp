// The serving loop with pipes among its sources: each opening of a pipe
// gets the whole stream, in the order the openings came, while a listener's
// clients wait; the sources take turns, so no client waits behind more than
// one client of each other source; an abort while a tool reads leaves its
// instance open for the job to end; a pipe that cannot be made leaves
// nothing; a closed pipe is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "server_fixture.h"
#include "tools/pattern_y4m.h"

namespace {

// The fake host as the .auo's adapter hands it to the core.
const ExportSource *ToSource(const OutputInfo &info)
{
    static ExportSource source;
    DescribeExport(&info, &source);
    return &source;
}

std::string NewPipeName(const char *suffix)
{
    char stem[PipeNameCapacity];
    char name[PipeNameCapacity];
    EXPECT_TRUE(DrawPipeNonce(GetCurrentProcessId(), stem, sizeof stem));
    EXPECT_TRUE(ComposePipeName(stem, suffix, name));
    return name;
}

// A pipe of the 8-bit stream of the fake host's export, and its block.
struct TestPipe {
    PipeServer pipe;
    std::vector<uint8_t> block;
    bool open;
};

bool OpenTestPipe(TestPipe *p, const std::string &name, const OutputInfo &info)
{
    DWORD error = 0;
    p->open = OpenPipeServer(name.c_str(), &p->pipe, &error) == PipeOpened;
    if (!p->open)
        return false;
    p->pipe.headerLength = ComposeStreamHeader(StreamYuv420, info.width, info.height, info.rateNumerator,
                                               info.rateDenominator, p->pipe.header);
    FrameSizes sizes;
    EXPECT_TRUE(ComputeFrameSizes(StreamYuv420, info.width, info.height, StreamFrameLineLength, &sizes));
    p->block.assign(StreamFrameLineLength + sizes.pixelBytes, 0);
    return p->pipe.headerLength > 0;
}

ClipSource SourceOf(TestPipe *p)
{
    return ClipSource{INVALID_SOCKET, &p->pipe, &StreamYuv420, p->block.data(), (int32_t)p->block.size()};
}

// The stream the fake host's frames make, frames 0 to count - 1.
std::string ExpectedStream(const OutputInfo &info, int count)
{
    std::string stream = Y4mHeader(info.width, info.height, info.rateNumerator, info.rateDenominator, 8);
    for (int n = 0; n < count; n++) {
        std::string yuy2 = FramePattern(n, 2 * info.width * info.height);
        stream += "FRAME\n" + Yuy2ToY4m420((const uint8_t *)yuy2.data(), info.width, info.height);
    }
    return stream;
}

HANDLE OpenPipeForReading(const std::string &name)
{
    return CreateFileA(name.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
}

// Everything until the end of the stream; pauseMs between reads.
std::string ReadToEnd(HANDLE h, int pauseMs = 0)
{
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, NULL) && got > 0) {
        bytes.append(buffer, got);
        if (pauseMs > 0)
            Sleep(pauseMs);
    }
    return bytes;
}

struct Seen {
    std::vector<int32_t> clips;    // each ended connection's source
    std::vector<ConnectionEnd> ends;
    std::vector<int32_t> frames;
};

void NoteEnded(void *context, const ClientConnection *connection)
{
    Seen *seen = (Seen *)context;
    seen->clips.push_back(connection->clip);
    seen->ends.push_back(connection->end);
    seen->frames.push_back(connection->framesSent);
}

class StreamLoopTest : public ::testing::Test {
protected:
    static HANDLE running;
    static void SetUpTestSuite()
    {
        StartTestSockets();
        running = CreateEventA(NULL, TRUE, FALSE, NULL);
    }
    static void TearDownTestSuite() { CloseHandle(running); }
};

HANDLE StreamLoopTest::running;

TEST_F(StreamLoopTest, EachOpeningOfAPipeGetsTheWholeStreamInTheOrderItCame)
{
    SOCKET listener;
    uint16_t port;
    ASSERT_EQ(ListenerOpened, OpenListener(&listener, &port));
    OutputInfo info = MakeHost(16, 4, 5);
    TestPipe p;
    std::string name = NewPipeName("");
    ASSERT_TRUE(OpenTestPipe(&p, name, info));
    std::atomic<int> done(0);
    Host.onAbort = [&](int) { return done.load(); };

    std::string first, second;
    bool secondOpened = false;
    std::thread tools([&] {
        HANDLE a = OpenPipeForReading(name);
        // The second opening comes while the first is served, slowly, and
        // gets in rather than finding the pipe busy.
        char byte;
        DWORD got = 0;
        ReadFile(a, &byte, 1, &got, NULL);
        first.assign(&byte, got);
        HANDLE b = OpenPipeForReading(name);
        secondOpened = b != INVALID_HANDLE_VALUE;
        first += ReadToEnd(a, 5);
        CloseHandle(a);
        if (secondOpened) {
            second = ReadToEnd(b);
            CloseHandle(b);
        }
        done = 1;
    });
    Seen seen;
    ServeObserver observer = {&seen, NULL, NoteEnded, NULL, NULL};
    ClipSource sources[2] = {{listener, NULL, &ClipYuy2, NULL, 0}, SourceOf(&p)};
    SOCKET client;
    ServeOutcome outcome = ServeClips(sources, 2, ToSource(info), running, &client, &observer);
    tools.join();

    EXPECT_EQ(AbortedIdle, outcome);
    EXPECT_TRUE(secondOpened);
    const std::string whole = ExpectedStream(info, 5);
    EXPECT_TRUE(whole == first) << "the first opening's stream differs";
    EXPECT_TRUE(whole == second) << "the second opening's stream differs";
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}), Host.framesAsked);
    EXPECT_EQ((std::vector<int32_t>{1, 1}), seen.clips);
    EXPECT_EQ((std::vector<ConnectionEnd>{EndStreamComplete, EndStreamComplete}), seen.ends);
    EXPECT_EQ(10, Host.framesSent) << "the host hears of every frame written";
    ClosePipeServer(&p.pipe);
    CloseListener(listener, client);
    HANDLE gone = OpenPipeForReading(name);
    EXPECT_EQ(INVALID_HANDLE_VALUE, gone);
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
}

// While one client is served, a client of a second listener, a tool of the
// pipe and several clients of the first listener come. The second
// listener's client and the pipe's tool are served before the first
// listener's later clients, not after all of them.
TEST_F(StreamLoopTest, TheSourcesTakeTurnsSoNoClientWaitsBehindAnotherSourcesQueue)
{
    SOCKET first, second;
    uint16_t port8, port16;
    ASSERT_EQ(ListenerOpened, OpenListener(&first, &port8));
    ASSERT_EQ(ListenerOpened, OpenSecondListener(&second, &port16));
    OutputInfo info = MakeHost(8, 2, 3);
    TestPipe p;
    std::string name = NewPipeName("");
    ASSERT_TRUE(OpenTestPipe(&p, name, info));
    std::vector<uint8_t> block16(6 * 8 * 2, 0);
    std::atomic<int> done(0);
    Host.onAbort = [&](int) { return done.load(); };

    const int later = 4;
    std::thread clients([&] {
        SOCKET a = INVALID_SOCKET;
        for (int i = 0; i < 300 && a == INVALID_SOCKET; i++) {
            a = ConnectLoopback(port8);
            if (a == INVALID_SOCKET)
                Sleep(20);
        }
        // A is being served (its acknowledgement came) while the others come.
        SendBytes(a, Message(AckRequest));
        ReceiveBytes(a, 5);
        SOCKET x = ConnectLoopback(port16);
        SendBytes(x, Message(CloseRequest));
        HANDLE tool = OpenPipeForReading(name);
        std::vector<SOCKET> b;
        for (int i = 0; i < later; i++) {
            b.push_back(ConnectLoopback(port8));
            SendBytes(b.back(), Message(CloseRequest));
        }
        SendBytes(a, Message(CloseRequest));
        ReceiveUntilClosed(a);
        ReceiveUntilClosed(x);
        ReadToEnd(tool);
        CloseHandle(tool);
        for (SOCKET s : b) {
            ReceiveUntilClosed(s);
            closesocket(s);
        }
        closesocket(a);
        closesocket(x);
        done = 1;
    });
    Seen seen;
    ServeObserver observer = {&seen, NULL, NoteEnded, NULL, NULL};
    ClipSource sources[3] = {{first, NULL, &ClipYuy2, NULL, 0},
                             {second, NULL, &ClipYuv444p16, block16.data(), (int32_t)block16.size()},
                             SourceOf(&p)};
    SOCKET client;
    ServeOutcome outcome = ServeClips(sources, 3, ToSource(info), running, &client, &observer);
    clients.join();

    EXPECT_EQ(AbortedIdle, outcome);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 0, 0, 0, 0}), seen.clips)
        << "after the first listener's client, the others' before its later ones";
    ClosePipeServer(&p.pipe);
    CloseSecondListener(second);
    CloseListener(first, client);
}

// A tool that stops reading holds a write the host's abort ends: the loop
// answers AbortedConnected with the tool's instance still open, for the job
// to end the batch's processes first. Closing the pipe then ends the stream
// and removes the name.
TEST_F(StreamLoopTest, AnAbortWhileAToolHoldsAWriteLeavesItsInstanceOpenUntilThePipeIsClosed)
{
    SOCKET listener;
    uint16_t port;
    ASSERT_EQ(ListenerOpened, OpenListener(&listener, &port));
    // Three times the pipe's buffer a frame, so a write waits for the tool.
    OutputInfo info = MakeHost(2048, 1024, 10);
    TestPipe p;
    std::string name = NewPipeName("");
    ASSERT_TRUE(OpenTestPipe(&p, name, info));
    std::atomic<int> opened(0);
    Host.onAbort = [&](int call) { return opened.load() && call >= 30 ? 1 : 0; };

    HANDLE tool = INVALID_HANDLE_VALUE;
    std::thread opener([&] {
        tool = OpenPipeForReading(name);
        opened = 1;
    });
    Seen seen;
    ServeObserver observer = {&seen, NULL, NoteEnded, NULL, NULL};
    ClipSource sources[2] = {{listener, NULL, &ClipYuy2, NULL, 0}, SourceOf(&p)};
    SOCKET client;
    ServeOutcome outcome = ServeClips(sources, 2, ToSource(info), running, &client, &observer);
    opener.join();

    EXPECT_EQ(AbortedConnected, outcome);
    EXPECT_EQ(INVALID_SOCKET, client) << "a stream's instance is no socket";
    EXPECT_EQ((std::vector<ConnectionEnd>{EndAborted}), seen.ends);
    EXPECT_EQ((std::vector<int32_t>{0}), seen.frames);
    EXPECT_NE(INVALID_HANDLE_VALUE, p.pipe.served) << "the instance stays open until the job closes the pipe";
    EXPECT_FALSE(p.pipe.writePending) << "no write is left waiting";
    ClosePipeServer(&p.pipe);
    ASSERT_NE(INVALID_HANDLE_VALUE, tool);
    std::string read = ReadToEnd(tool);
    CloseHandle(tool);
    EXPECT_EQ(Y4mHeader(2048, 1024, 30000, 1001, 8), read.substr(0, read.find('\n') + 1));
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPipeForReading(name));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    CloseListener(listener, INVALID_SOCKET);
}

// The pipe calls fail as the system may fail them; nothing is left.
DWORD CreateError;
HANDLE WINAPI RefuseToCreate(LPCSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES)
{
    SetLastError(CreateError);
    return INVALID_HANDLE_VALUE;
}

bool NoRandom(void *, ULONG)
{
    SetLastError(ERROR_GEN_FAILURE);
    return false;
}

TEST(PipeServerTest, APipeThatCannotBeHadSaysWhyAndLeavesNothing)
{
    struct Case {
        const char *what;
        DWORD error;
        OpenPipeResult result;
    } cases[] = {
        {"the name exists (Windows refuses the first instance)", ERROR_ACCESS_DENIED, PipeNameTaken},
        {"the name exists with every instance taken", ERROR_PIPE_BUSY, PipeNameTaken},
        {"another refusal", ERROR_NOT_ENOUGH_MEMORY, PipeNotCreated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CreateError = c.error;
        Pipes.createNamedPipe = RefuseToCreate;
        PipeServer pipe;
        DWORD error = 0;
        std::string name = NewPipeName("10");
        EXPECT_EQ(c.result, OpenPipeServer(name.c_str(), &pipe, &error));
        Pipes = PlatformPipes;
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(INVALID_HANDLE_VALUE, pipe.waiting);
        EXPECT_EQ(INVALID_HANDLE_VALUE, pipe.served);
        EXPECT_EQ(NULL, pipe.connecting.hEvent);
        EXPECT_EQ(NULL, pipe.writing.hEvent);
        ClosePipeServer(&pipe);    // harmless after a failure
    }

    // No name without the random source; a name past its room is refused.
    Pipes.drawRandom = NoRandom;
    char stem[PipeNameCapacity] = "x";
    EXPECT_FALSE(DrawPipeNonce(1234, stem, sizeof stem));
    EXPECT_STREQ("", stem);
    Pipes = PlatformPipes;
    ASSERT_TRUE(DrawPipeNonce(4294967295u, stem, sizeof stem));
    EXPECT_EQ(std::string("4294967295_").size() + 16, strlen(stem));
    char name[PipeNameCapacity];
    EXPECT_TRUE(ComposePipeName(stem, "16", name)) << "the longest name fits";
    EXPECT_FALSE(ComposePipeName(std::string(PipeNameCapacity, 'x').c_str(), "", name));
    EXPECT_STREQ("", name);
}

} // namespace
