// What the frame server's tests share: a fake host behind an OutputInfo, a
// recording stand-in for the socket table, and plain client-side sockets.
#pragma once

#include "hosts/aviutl/plugin.h"
#include "server/server.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// ---- Fake host ----

struct FakeHost {
    int abortCalls;
    // Answers abortRequested, given the number of the call (1 for the first).
    std::function<int(int call)> onAbort;
    bool abortLimitHit;            // a runaway loop was stopped by the safety limit
    std::vector<std::pair<int, int>> progress;   // showProgress arguments
    std::vector<int> framesAsked;                // getFrame frame numbers
    std::vector<uint32_t> fourccs;               // getFrame formats
    int framesSent;                              // notifyFrameSent calls
    bool nullFrames;                             // getFrame answers NULL
    int32_t frameBytes;                          // size of the generated frame
    int32_t yc48Bytes;                           // ... when asked for YC48: 6 * width * height
    std::vector<char> frame;
};

extern FakeHost Host;

// Resets the host and answers an OutputInfo whose functions are the fake
// host's. Frames are generated at 2 * width * height bytes when that is a
// sensible size, and at 6 * width * height when asked for YC48.
OutputInfo MakeHost(int32_t width, int32_t height, int32_t frameCount = 30,
                    int32_t flags = OutputHasVideo, int32_t rateNumerator = 30000,
                    int32_t rateDenominator = 1001);

// The frame server as the .auo drives it: the OutputInfo seen through the
// adapter's ExportSource, so every call reaches the host as AviUtl gets it.
inline ServeResult ServeRequest(ClientConnection *connection, const OutputInfo *info)
{
    ExportSource source;
    DescribeExport(info, &source);
    return ServeRequest(connection, &source);
}

// A client just accepted on a listener of the YUY2 clip, as the loop makes it.
inline ClientConnection StartYuy2Connection(SOCKET client)
{
    ClipSource yuy2 = {INVALID_SOCKET, NULL, &ClipYuy2, NULL, 0};
    return StartConnection(client, yuy2, 0);
}

// One request on a connection of its own, as just accepted.
inline ServeResult ServeRequest(SOCKET client, const OutputInfo *info)
{
    ClientConnection connection = StartYuy2Connection(client);
    return ServeRequest(&connection, info);
}

// The serving loop over one listener of the YUY2 clip, as a profile without
// %AVS16% has it.
inline ServeOutcome ServeUntilDone(SOCKET listener, const OutputInfo *info, HANDLE encoderProcess,
                                   SOCKET *client)
{
    ExportSource source;
    DescribeExport(info, &source);
    ClipSource yuy2 = {listener, NULL, &ClipYuy2, NULL, 0};
    return ServeClips(&yuy2, 1, &source, encoderProcess, client);
}

// The pixels the fake host hands out for a frame.
std::string FramePattern(int frameNumber, int32_t bytes);

// ---- Socket table stand-in ----

// Every call is counted; the calls that shape a connection's life are also
// logged in order ("listen", "accept", "closesocket", ...). fail, when set, is
// asked before each call with the call's name and socket (INVALID_SOCKET when
// there is none) and makes the call fail when it answers true.
struct SeamRecord {
    std::map<std::string, int> counts;
    std::vector<std::string> log;
    std::vector<SOCKET> created;                 // sockets that socket answered
    std::vector<SOCKET> closed;                  // sockets handed to closesocket
    std::vector<int> sendAsked;                  // lengths asked of each send
    WORD startupVersion;
    SOCKET accepted;                             // the last socket accept answered
    std::vector<std::pair<int, int>> options;    // setsockopt (level, name) on accepted sockets
    std::vector<int> optionValues;
    int recvCap;                                 // each recv gets at most this many bytes; 0: no cap
    int sendCap;                                 // each send takes at most this many bytes; 0: no cap
    // What the n-th send (1 for the first) does: takes at most that many
    // bytes when above 0, answers 0 for 0, fails for -1.
    std::map<int, int> sendTakes;
    bool zeroPort;                               // getsockname succeeds but reads back port 0
    std::function<bool(const char *call, SOCKET s)> fail;
    std::function<void(SOCKET listener)> afterListen;
};

extern SeamRecord Seam;

// Puts the recording functions into Sockets, with a fresh record.
void InstallSeam();
// Puts the Windows Sockets functions back.
void RemoveSeam();
int SeamCount(const char *call);

// ---- Client side, on the platform functions directly ----

// Starts the socket layer once for the whole test program, so the server's
// own start-up and clean-up are balanced on top of it.
void StartTestSockets();

std::string Le32(int32_t value);
std::string Request(int32_t length, uint8_t code, const std::string &payload = "");
// A request whose length field matches its payload.
std::string Message(uint8_t code, const std::string &payload = "");

// Connects to 127.0.0.1:port; INVALID_SOCKET when refused. Receives on the
// socket give up after a while, so a test that waits for bytes that never
// come fails instead of hanging.
SOCKET ConnectLoopback(uint16_t port);
// A connected pair on 127.0.0.1: server is the accepted end.
bool MakeConnectedPair(SOCKET *server, SOCKET *client);
bool SendBytes(SOCKET s, const std::string &bytes);
// Up to count bytes, fewer when the peer closes first.
std::string ReceiveBytes(SOCKET s, size_t count);
// Everything until the peer closes (or the receive gives up).
std::string ReceiveUntilClosed(SOCKET s);
// True when the platform reports s readable right now.
bool IsReadableNow(SOCKET s);

// ---- Processes for the encoder's handle ----

// A child that has already ended; its handle is signalled.
HANDLE StartEndedChild();
// A child that keeps running (about a minute) until ended by EndChild.
HANDLE StartRunningChild();
void EndChild(HANDLE process);
