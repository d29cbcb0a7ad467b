// The listener and the serving loop: every outcome, with real clients on
// 127.0.0.1, real process handles, and socket calls failed through the table.
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Tests compare the recorded socket calls as whole lists, so a missing call, an extra one or a
// changed order all fail.
typedef std::vector<std::string> Calls;

// The length 5 has to be given: read as a C string, the literal would stop at its first zero byte
// and leave 1 byte instead of 5.
const std::string AckBytes("\x01\x00\x00\x00\x06", 5);

// The payload is 12 bytes, the frame number and two zero words, which is the form a 3.x client
// sends.
std::string FrameAsk(int32_t n)
{
    return Message(FrameRequest, Le32(n) + Le32(0) + Le32(0));
}

// The length field counts the code byte and 17 description words, 1 + 68 = 69, plus the pixels,
// but not its own 4 bytes. For 8 x 2 it holds 32 + 69 = 101, and the whole reply is 105 bytes.
std::string FrameReplyBytes(int32_t n, int32_t w, int32_t h)
{
    std::string bytes = Le32(2 * w * h + 69) + "\x1f";
    // Ten values are listed; the language sets the other seven words to 0, and the loop below
    // writes them out as well.
    const int32_t words[17] = {n, 2 * w, 0, h, 0, 2 * w, 0, 2 * w * h, 0, 2 * w * h};
    for (int32_t word : words)
        bytes += Le32(word);
    return bytes + FramePattern(n, 2 * w * h);
}

// The calls of the log from the given position on.
Calls LogFrom(size_t first)
{
    // A position at or past the end gives an empty list, so no iterator is ever formed beyond the
    // log.
    return first < Seam.log.size() ? Calls(Seam.log.begin() + first, Seam.log.end()) : Calls();
}

// The two child processes are shared by the whole suite because the tests need only their handles;
// the call table is installed anew for each test. A test that ends its encoder itself must start
// its own child.
class ServingLoopTest : public ::testing::Test {
protected:
    static HANDLE ended;           // a child that has exited
    static HANDLE running;         // a child that runs for the whole program

    static void SetUpTestSuite()
    {
        StartTestSockets();
        ended = StartEndedChild();
        running = StartRunningChild();
    }
    static void TearDownTestSuite()
    {
        EndChild(ended);
        EndChild(running);
    }
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no loop is run on a null process handle.
        // TearDown still runs.
        ASSERT_TRUE(ended != NULL && running != NULL) << "no child process";
        InstallSeam();
    }
    void TearDown() override
    {
        // This is checked after every test of the fixture, so a loop that had to be stopped fails
        // the test even when its own expectations held.
        EXPECT_FALSE(Host.abortLimitHit) << "the loop had to be stopped";
        RemoveSeam();
    }

    // Opens the listener through the table.
    static bool Open(SOCKET *listener, uint16_t *port)
    {
        // The port is looked at only after OpenListener has filled it in, and a port of 0 counts
        // as a failure because no client could connect to it.
        return OpenListener(listener, port) == ListenerOpened && *port != 0;
    }
};

// Static handles start as null, which is what lets SetUp tell that a child was never started.
HANDLE ServingLoopTest::ended;
HANDLE ServingLoopTest::running;

// ---- OpenListener and CloseListener ----

TEST_F(ServingLoopTest, ListenerIsBoundToLoopbackAndRefusesClientsUntilServing)
{
    SOCKET listener;
    uint16_t port;
    ASSERT_TRUE(Open(&listener, &port));
    EXPECT_EQ(Seam.startupVersion, 0x0002) << "version 2.0 is asked for";
    // There is no listen in this list: listening is left to ServeUntilDone.
    EXPECT_EQ(Seam.log, (Calls{"startup", "socket", "bind", "getsockname"}));

    // The address is asked from the platform, so the port handed out is compared with what the
    // socket is really bound to.
    sockaddr_in bound = {};
    int length = sizeof bound;
    ASSERT_EQ(getsockname(listener, (sockaddr *)&bound, &length), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    // INADDR_LOOPBACK is in host byte order and the address in network order, hence the
    // conversion; the port needs the same.
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), (u_long)INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), port);

    // Bound, not listening: a client that comes too early is turned away.
    EXPECT_EQ(ConnectLoopback(port), INVALID_SOCKET);

    OutputInfo info = MakeHost(8, 2);
    // A value other than INVALID_SOCKET is put in first, so the check below proves that the loop
    // wrote the result.
    SOCKET client = (SOCKET)1;
    EXPECT_EQ(ServeUntilDone(listener, &info, ended, &client), EncoderFinished);
    EXPECT_EQ(client, INVALID_SOCKET);
    EXPECT_EQ(SeamCount("accept"), 0);
    EXPECT_FALSE(IsReadableNow(listener)) << "the early client left nothing pending";

    // The position is taken just before closing, so the comparison covers the calls of
    // CloseListener alone.
    size_t mark = Seam.log.size();
    CloseListener(listener, client);
    // With INVALID_SOCKET as the client there is a single closesocket, for the listener, and the
    // clean-up comes last.
    EXPECT_EQ(LogFrom(mark), (Calls{"closesocket", "cleanup"}));
    EXPECT_EQ(Seam.closed, std::vector<SOCKET>{listener});
}

TEST_F(ServingLoopTest, OpenListenerFailuresReleaseWhatWasAcquired)
{
    // Each case names the call that fails and the full log expected. Clean-up follows once
    // start-up has succeeded, and closesocket comes before it once a socket exists. A port read
    // back as 0 is handled like a failed bind although every call succeeded.
    const struct {
        const char *what;
        const char *failing;
        bool zeroPort;
        OpenListenerResult result;
        Calls log;
    } cases[] = {
        {"start-up fails", "startup", false, SocketLayerUnavailable, {"startup"}},
        {"socket fails", "socket", false, NoSocket, {"startup", "socket", "cleanup"}},
        {"bind fails", "bind", false, BindFailed,
         {"startup", "socket", "bind", "closesocket", "cleanup"}},
        {"port read-back fails", "getsockname", false, BindFailed,
         {"startup", "socket", "bind", "getsockname", "closesocket", "cleanup"}},
        {"port read back as 0", nullptr, true, BindFailed,
         {"startup", "socket", "bind", "getsockname", "closesocket", "cleanup"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty log, because the whole log is compared.
        InstallSeam();
        const char *failing = c.failing;
        // The null test must come first: the last case names no failing call, and a std::string
        // must not be compared with a null pointer.
        Seam.fail = [failing](const char *call, SOCKET) {
            return failing && std::string(call) == failing;
        };
        Seam.zeroPort = c.zeroPort;
        // Both outputs start with values that differ from the failure values, so the test sees
        // them being reset.
        SOCKET listener = (SOCKET)1;
        uint16_t port = 1;
        EXPECT_EQ(OpenListener(&listener, &port), c.result);
        EXPECT_EQ(listener, INVALID_SOCKET);
        EXPECT_EQ(port, 0);
        EXPECT_EQ(Seam.log, c.log);
        // This holds for the early failures too, where both lists are empty.
        EXPECT_EQ(Seam.closed, Seam.created) << "the socket made is the socket closed";
    }
}

// ---- Outcomes ----

TEST_F(ServingLoopTest, EndedEncoderWithAConnectionPending)
{
    // In one pass the abort is asked first, then the encoder is looked at, then a connection is
    // taken. With abort 0 the ended encoder decides; with abort 1 the encoder's state no longer
    // matters.
    const struct {
        const char *what;
        int abort;
        ServeOutcome outcome;
    } cases[] = {
        {"the pending connection is never accepted", 0, EncoderFinished},
        {"an abort at the same pass comes first", 1, AbortedIdle},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSeam();
        SOCKET listener;
        uint16_t port;
        ASSERT_TRUE(Open(&listener, &port));
        SOCKET early = INVALID_SOCKET;
        // The connect runs inside the hook, before the loop goes on, so the connection is already
        // waiting in the first pass. It needs no accept to complete: TCP finishes the handshake
        // for a listening socket.
        Seam.afterListen = [&](SOCKET) { early = ConnectLoopback(port); };
        OutputInfo info = MakeHost(8, 2);
        int abort = c.abort;
        Host.onAbort = [abort](int) { return abort; };

        SOCKET client;
        EXPECT_EQ(ServeUntilDone(listener, &info, ended, &client), c.outcome);
        EXPECT_EQ(client, INVALID_SOCKET);
        // Without this check a failed connect could be mistaken for a connection the loop left
        // alone.
        EXPECT_NE(early, INVALID_SOCKET);
        EXPECT_TRUE(IsReadableNow(listener)) << "the connection is still pending";
        EXPECT_EQ(SeamCount("accept"), 0);
        // One call in both cases shows that the loop ended in its very first pass.
        EXPECT_EQ(Host.abortCalls, 1);

        closesocket(early);
        CloseListener(listener, client);
    }
}

TEST_F(ServingLoopTest, AbortWhileConnectedHandsBackTheOpenClient)
{
    SOCKET listener;
    uint16_t port;
    ASSERT_TRUE(Open(&listener, &port));
    SOCKET peer = INVALID_SOCKET;
    Seam.afterListen = [&](SOCKET) {
        // The hook runs after each listen; the guard keeps it to one client.
        if (peer == INVALID_SOCKET)
            peer = ConnectLoopback(port);
    };
    OutputInfo info = MakeHost(8, 2);
    // The first call is in the idle pass that accepts; the client then stays
    // silent for a few waits.
    Host.onAbort = [](int call) { return call >= 5 ? 1 : 0; };

    SOCKET client;
    // Call 1 falls in the idle pass that accepts, calls 2 to 5 while the client is connected, and
    // the fifth answers 1. The outcome therefore has to be AbortedConnected, with the socket
    // handed to the caller, who now has to close it.
    ASSERT_EQ(ServeUntilDone(listener, &info, running, &client), AbortedConnected);
    ASSERT_NE(client, INVALID_SOCKET);
    EXPECT_EQ(client, Seam.accepted);
    // No closesocket appears, so the abort left both sockets open.
    EXPECT_EQ(Seam.log, (Calls{"startup", "socket", "bind", "getsockname", "listen", "accept"}));
    EXPECT_EQ(Host.abortCalls, 5);

    // Replies are not held back for the client's acknowledgements.
    BOOL noDelay = FALSE;
    // The option starts as FALSE and must be turned on by what getsockopt reads.
    int length = sizeof noDelay;
    EXPECT_EQ(getsockopt(client, IPPROTO_TCP, TCP_NODELAY, (char *)&noDelay, &length), 0);
    EXPECT_TRUE(noDelay);

    // Still open and still served.
    ASSERT_TRUE(SendBytes(peer, Message(AckRequest)));
    // The request is served straight on the socket, outside the loop, to show that the connection
    // still works after the abort.
    EXPECT_EQ(ServeRequest(client, &info), Continue);
    EXPECT_EQ(ReceiveBytes(peer, 5), AckBytes);

    size_t mark = Seam.log.size();
    CloseListener(listener, client);
    EXPECT_EQ(LogFrom(mark), (Calls{"closesocket", "closesocket", "cleanup"}));
    // The listener is closed first and then the client.
    EXPECT_EQ(Seam.closed, (std::vector<SOCKET>{listener, client}));
    EXPECT_EQ(ReceiveUntilClosed(peer), "");
    closesocket(peer);
}

TEST_F(ServingLoopTest, ListensAgainAndServesTheNextClient)
{
    SOCKET listener;
    uint16_t port;
    ASSERT_TRUE(Open(&listener, &port));
    // This is a manual-reset event: once set it stays set, so later listens do no harm. Clients
    // wait for it because a connect before the first listen is refused.
    HANDLE listening = CreateEventA(NULL, TRUE, FALSE, NULL);
    Seam.afterListen = [&](SOCKET) { SetEvent(listening); };
    // The client thread writes this while the loop's thread reads it, so it has to be atomic.
    std::atomic<int> done(0);
    OutputInfo info = MakeHost(8, 2);
    Host.onAbort = [&](int) { return done.load(); };

    std::string first, second, firstEnd, secondEnd;
    std::thread clients([&] {
        // The wait is bounded, so a listener that never listens cannot hold the thread here for
        // good.
        WaitForSingleObject(listening, 30000);
        SOCKET a = ConnectLoopback(port);
        SendBytes(a, FrameAsk(1));
        // 73 bytes of header and description and 32 of pixels (2 * 8 * 2). Waiting for the whole
        // reply proves that this client was accepted before the second one connects, which fixes
        // their order.
        first = ReceiveBytes(a, 73 + 32);
        // The second client queues while the first is served.
        SOCKET b = ConnectLoopback(port);
        SendBytes(b, FrameAsk(5));
        // Three requests go out together, so the server has to take each one from the stream at
        // its exact length.
        SendBytes(a, Message(AckRequest) + FrameAsk(2) + Message(CloseRequest));
        first += ReceiveBytes(a, 5 + 73 + 32);
        firstEnd = ReceiveUntilClosed(a);
        second = ReceiveBytes(b, 73 + 32);
        // A plain close, without a close request, as the real client often ends.
        shutdown(b, SD_SEND);
        // Only the sending side of the second client is closed, so it can still read and notice
        // the server closing.
        secondEnd = ReceiveUntilClosed(b);
        closesocket(a);
        closesocket(b);
        // This is set after both connections have ended. Set earlier, the loop could stop while
        // connected and give AbortedConnected.
        done = 1;
    });
    SOCKET client;
    ServeOutcome outcome = ServeUntilDone(listener, &info, running, &client);
    // The strings are written by the client thread and may be read only after the join.
    clients.join();

    EXPECT_EQ(outcome, AbortedIdle);
    EXPECT_EQ(first, FrameReplyBytes(1, 8, 2) + AckBytes + FrameReplyBytes(2, 8, 2));
    EXPECT_EQ(second, FrameReplyBytes(5, 8, 2));
    EXPECT_EQ(firstEnd, "");
    EXPECT_EQ(secondEnd, "");
    // Frame 5 was asked for before frame 2 but is served after it, since the first connection is
    // finished first.
    EXPECT_EQ(Host.framesAsked, (std::vector<int>{1, 2, 5})) << "the second client waited";
    // The first four entries belong to OpenListener, so the comparison starts at listen. Each
    // closed client is followed by a new listen.
    EXPECT_EQ(LogFrom(4), (Calls{"listen", "accept", "closesocket", "listen", "accept",
                                 "closesocket", "listen"}));
    // setsockopt is counted but not part of the log above: one call for each accepted client.
    EXPECT_EQ(SeamCount("setsockopt"), 2);
    CloseListener(listener, client);
    CloseHandle(listening);
}

// The 4.1 frame reply of TCPDeliver 0.2: per plane row size, rows and pitch,
// then the block's sizes; YUY2 fills plane 0.
std::string FrameReply41Bytes(int32_t n, int32_t w, int32_t h)
{
    // The length field counts the code and 20 words, 1 + 80 = 81. For 8 x 2 it holds 32 + 81 =
    // 113, which makes 117 bytes on the wire.
    const int32_t pixels = 2 * w * h;
    std::string bytes = Le32(pixels + 81) + "\x1f";
    // 17 values are listed and the last three words are 0.
    const int32_t words[20] = {n, 2 * w, 0, 0, 0, h, 0, 0, 0, 2 * w, 0, 0, 0, pixels, 0, pixels, pixels};
    for (int32_t word : words)
        bytes += Le32(word);
    return bytes + FramePattern(n, pixels);
}

// The dialect belongs to the connection that asked for it: a client that
// sends no version request, after one that asked for 4.1, is a 3.x client
// and gets the 3.x bytes (105 bytes for this frame, not 4.1's 117).
TEST_F(ServingLoopTest, AConnectionWithoutAVersionRequestIsServedClassicAfterA41One)
{
    SOCKET listener;
    uint16_t port;
    ASSERT_TRUE(Open(&listener, &port));
    HANDLE listening = CreateEventA(NULL, TRUE, FALSE, NULL);
    Seam.afterListen = [&](SOCKET) { SetEvent(listening); };
    std::atomic<int> done(0);
    OutputInfo info = MakeHost(8, 2);
    Host.onAbort = [&](int) { return done.load(); };

    std::string first, second;
    std::thread clients([&] {
        WaitForSingleObject(listening, 30000);
        SOCKET a = ConnectLoopback(port);
        // The first word, 4, is what selects the 4.1 reply. The frame request that follows carries
        // the number alone, 4 bytes.
        SendBytes(a, Message(AckRequest, Le32(4) + Le32(1) + Le32(7)) + Message(FrameRequest, Le32(1)) +
                         Message(CloseRequest));
        // The second client connects only after the first connection is closed, so a dialect kept
        // beyond one connection would show in its reply.
        first = ReceiveUntilClosed(a);
        SOCKET b = ConnectLoopback(port);
        SendBytes(b, FrameAsk(1) + Message(CloseRequest));
        second = ReceiveUntilClosed(b);
        closesocket(a);
        closesocket(b);
        done = 1;
    });
    SOCKET client;
    ServeOutcome outcome = ServeUntilDone(listener, &info, running, &client);
    clients.join();

    EXPECT_EQ(outcome, AbortedIdle);
    EXPECT_EQ(first, AckBytes + FrameReply41Bytes(1, 8, 2));
    // The size is checked apart from the bytes, so a wrong dialect is seen at once as 117 instead
    // of 105.
    EXPECT_EQ(second.size(), 105u);
    EXPECT_EQ(second, FrameReplyBytes(1, 8, 2)) << "the second client got the first one's dialect";
    EXPECT_EQ(Host.framesAsked, (std::vector<int>{1, 1}));
    CloseListener(listener, client);
    CloseHandle(listening);
}

TEST_F(ServingLoopTest, EncoderEndIsSeenOnceTheConnectionEnds)
{
    SOCKET listener;
    uint16_t port;
    ASSERT_TRUE(Open(&listener, &port));
    // This test ends its encoder, so it cannot use the shared running child that the other tests
    // need alive.
    HANDLE encoder = StartRunningChild();
    // The assertion below leaves the test at once, so the listener has to be closed before it.
    if (!encoder)
        CloseListener(listener, INVALID_SOCKET);
    ASSERT_TRUE(encoder != NULL);
    HANDLE listening = CreateEventA(NULL, TRUE, FALSE, NULL);
    Seam.afterListen = [&](SOCKET) { SetEvent(listening); };
    OutputInfo info = MakeHost(8, 2);

    std::string replies, end;
    std::thread peer([&] {
        WaitForSingleObject(listening, 30000);
        SOCKET a = ConnectLoopback(port);
        SendBytes(a, Message(AckRequest));
        // Once the reply is here the connection is surely being served. Were the encoder ended
        // earlier, the loop could finish without accepting at all.
        replies = ReceiveBytes(a, 5);
        TerminateProcess(encoder, 0);
        // TerminateProcess returns before the process is gone. Waiting on the handle makes sure
        // that the next request is served with the encoder already ended.
        WaitForSingleObject(encoder, 30000);
        SendBytes(a, FrameAsk(0));
        replies += ReceiveBytes(a, 73 + 32);
        SendBytes(a, Message(CloseRequest));
        end = ReceiveUntilClosed(a);
        closesocket(a);
    });
    SOCKET client;
    ServeOutcome outcome = ServeUntilDone(listener, &info, encoder, &client);
    peer.join();

    EXPECT_EQ(outcome, EncoderFinished);
    EXPECT_EQ(client, INVALID_SOCKET);
    EXPECT_EQ(replies, AckBytes + FrameReplyBytes(0, 8, 2)) << "served on after the encoder ended";
    EXPECT_EQ(end, "");
    // The loop closes the client and listens again before it reports the end, so the encoder is
    // looked at in the next idle pass.
    EXPECT_EQ(LogFrom(4), (Calls{"listen", "accept", "closesocket", "listen"}));
    CloseListener(listener, client);
    CloseHandle(listening);
    EndChild(encoder);
}

// ---- Failures of the socket layer while serving ----

TEST_F(ServingLoopTest, SocketFailuresWhileServing)
{
    // Each value picks the one kind of call that the table makes fail.
    enum Failing { FirstListen, Accept, Relisten, ListenerSelect, ClientSelect };
    // The abort counts follow the passes. When testing the client fails, call 1 is in the pass
    // that accepts and call 2 while connected; the failed test then closes the client, the loop
    // listens again, and call 3 aborts it while idle.
    const struct {
        const char *what;
        Failing failing;
        std::string clientSends;   // sent right after the client connects
        int abortAt;               // abortRequested answers 1 from this call on; 0: never
        ServeOutcome outcome;
        Calls log;                 // after OpenListener's calls
        bool clientClosed;         // the server closed the client's connection
        int abortCalls;
    } cases[] = {
        {"the first listen fails", FirstListen, "", 0, ListenerFailed, {"listen"}, false, 0},
        {"accept fails", Accept, "", 0, ListenerFailed, {"listen", "accept"}, false, 1},
        {"listening again fails", Relisten, Message(CloseRequest), 0, ListenerFailed,
         {"listen", "accept", "closesocket", "listen"}, true, 2},
        // The failed test leaves the socket in the set; a pending connection
        // must still not be taken.
        {"testing the listener fails", ListenerSelect, "", 4, AbortedIdle, {"listen"}, false, 4},
        // The request waiting on the connection is never served.
        {"testing the client fails", ClientSelect, Message(AckRequest), 3, AbortedIdle,
         {"listen", "accept", "closesocket", "listen"}, true, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSeam();
        SOCKET listener;
        uint16_t port;
        ASSERT_TRUE(Open(&listener, &port));
        SOCKET peer = INVALID_SOCKET;
        std::string sends = c.clientSends;
        Seam.afterListen = [&](SOCKET) {
            // In the case that listens again the hook may run twice; the peer must stay the first
            // client.
            if (peer == INVALID_SOCKET) {
                peer = ConnectLoopback(port);
                SendBytes(peer, sends);
            }
        };
        Failing failing = c.failing;
        // The count already includes the call being decided, so 1 means the first listen and 2 the
        // one after a client. For select, the socket tells whether the listener or the client is
        // being tested.
        Seam.fail = [failing, listener](const char *call, SOCKET s) {
            std::string name = call;
            switch (failing) {
            case FirstListen: return name == "listen" && SeamCount("listen") == 1;
            case Accept: return name == "accept";
            case Relisten: return name == "listen" && SeamCount("listen") == 2;
            case ListenerSelect: return name == "select" && s == listener;
            case ClientSelect: return name == "select" && s != listener;
            }
            return false;
        };
        OutputInfo info = MakeHost(8, 2);
        int abortAt = c.abortAt;
        // An abortAt of 0 ends the expression early, so the abort never comes.
        Host.onAbort = [abortAt](int call) { return abortAt && call >= abortAt ? 1 : 0; };

        SOCKET client = (SOCKET)1;
        EXPECT_EQ(ServeUntilDone(listener, &info, running, &client), c.outcome);
        EXPECT_EQ(client, INVALID_SOCKET);
        EXPECT_EQ(LogFrom(4), c.log);
        EXPECT_EQ(Host.abortCalls, c.abortCalls);
        // None of these failures may reach the host for a frame.
        EXPECT_TRUE(Host.progress.empty() && Host.framesAsked.empty());
        if (c.clientClosed) {
            // The accepted socket is the only one closed; the listener stays the caller's to
            // close, even after ListenerFailed.
            EXPECT_EQ(Seam.closed, std::vector<SOCKET>{Seam.accepted});
            EXPECT_EQ(ReceiveUntilClosed(peer), "") << "closed without a reply";
        } else {
            EXPECT_TRUE(Seam.closed.empty());
        }
        // The peer is still unset if the hook never ran.
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        // With the table removed first, closing is done by the platform's calls, whatever failure
        // the case had set up.
        RemoveSeam();
        CloseListener(listener, client);
    }
}

} // namespace
