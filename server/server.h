// The frame server: the loopback listener, the serving loop and the frame
// delivery protocol spoken with the script's TCPSource client.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "server/export.h"

// ---- Wire records. Integers are 32-bit two's complement, little-endian. ----

#pragma pack(push, 1)
struct MessageHeader {
    int32_t length;                // bytes after this field: the code plus the payload
    uint8_t code;
};
#pragma pack(pop)
static_assert(sizeof(MessageHeader) == 5, "header is five bytes on the wire");

enum RequestCode {
    CloseRequest = 4,
    AckRequest = 7,
    FrameRequest = 10,
    VideoDescriptionRequest = 22,
};

enum ReplyCode {
    AckReply = 6,
    VideoDescriptionReply = 30,
    FrameReply = 31,
};

struct VideoDescription {
    int32_t width;
    int32_t height;
    int32_t rateNumerator;
    int32_t rateDenominator;
    int32_t frameCount;
    int32_t pixelType;             // YUY2 pixels
    int32_t audioRate;             // no audio is served
    int32_t unused[5];
};
static_assert(sizeof(VideoDescription) == 48, "video description is 48 bytes");

enum {
    PixelTypeYuy2 = 0x60000004,
    // AviSynth+'s YUV444P16: three planes (Y, U, V) of 16-bit samples.
    PixelTypeYuv444p16 = (int32_t)0xA001030B,
};

// The frame description of protocol 3.x: plane 0's row size, rows and
// pitch, each followed by the field the U and V planes share (0 for a
// packed clip), then the block's sizes and, for a planar clip, each plane's.
struct FrameDescription {
    int32_t frameNumber;
    int32_t rowBytes;
    int32_t chromaRowBytes;
    int32_t rowCount;
    int32_t chromaRowCount;
    int32_t rowPitch;
    int32_t chromaRowPitch;
    int32_t pixelBytes;
    int32_t compression;           // 0: none, the only kind served
    int32_t frameBytes;
    int32_t planeBytes[3];         // 0 for a packed clip
    int32_t unused52[4];
};
static_assert(sizeof(FrameDescription) == 68, "frame description is 68 bytes");

// The frame description of protocol 4.1 (TCPDeliver 0.2): per plane row
// size, rows and pitch, then the block's sizes. YUY2 fills plane 0 only.
struct FrameDescription41 {
    int32_t frameNumber;
    int32_t rowBytes[4];
    int32_t rowCount[4];
    int32_t rowPitch[4];
    int32_t followingBytes;        // the pixel block after this description
    int32_t compression;           // 0: none, the only kind served
    int32_t uncompressedBytes;
    int32_t compressedBytes[4];
};
static_assert(sizeof(FrameDescription41) == 80, "4.1 frame description is 80 bytes");

enum { Protocol41Major = 4 };      // the version request's first word that asks for 4.1

// ---- Clips: what a listener or a stream serves ----

// The sizes of one frame's pixel block, each known to fit its 32-bit field.
// Planes 1 and 2, where a clip has them, are chromaPlaneBytes each.
struct FrameSizes {
    int32_t width;
    int32_t height;
    int32_t rowBytes;              // one row of plane 0
    int32_t planeBytes;            // rowBytes x height
    int32_t chromaWidth;           // samples in a row of planes 1 and 2
    int32_t chromaHeight;          // their rows
    int32_t chromaPlaneBytes;
    int32_t pixelBytes;            // the whole block: plane 0, then planes 1 and 2
};

// Everything a connection gets that depends on the clip: what is asked of
// the host, how the clip is described and laid out on the wire, and how the
// host's frame becomes the pixel block. A listener's clip has a pixel type
// and a frame description in each dialect; a YUV4MPEG2 stream has its
// header's tag instead. A new format is a new record; the serving loop, the
// protocol and the stream only read these.
struct ClipFormat {
    uint32_t hostFourcc;           // asked of the host's frame call
    int32_t pixelType;             // the video description's; 0 for a stream
    const char *streamTag;         // the stream header's colour space ("C420mpeg2"); null for a listener's clip
    int32_t planes;                // planes of the pixel block: 1, or 3 (Y, U, V)
    int32_t widthStep;             // a width must be a multiple of this
    int32_t rowBytesPerPixel;      // plane 0's bytes per pixel in a row
    int32_t chromaShift;           // planes 1 and 2: 0 full size, 1 half the width and height, rounded up
    int32_t chromaSampleBytes;     // their bytes per sample
    // The frame description's sizes in each dialect (the caller sets the
    // frame number); the rest of the description is zero. Null for a stream.
    void (*describeClassic)(const FrameSizes &sizes, FrameDescription *description);
    void (*describe41)(const FrameSizes &sizes, FrameDescription41 *description);
    // Turns the host's frame into the pixel block (sizes.pixelBytes bytes at
    // block); null where the host's frame goes out as it is.
    void (*convert)(const void *hostFrame, const FrameSizes &sizes, uint8_t *block);
};

// Packed 4:2:2 as the host gives it, straight from its memory.
extern const ClipFormat ClipYuy2;
// AviSynth+'s YUV444P16 from the host's YC48: three planes of 16-bit
// samples, Y then U (cb) then V (cr), studio range.
extern const ClipFormat ClipYuv444p16;

// The sizes of a frame of width x height in format, where the block and a
// head of headLength bytes more (a reply's code and description, a stream's
// frame line) fit signed 32 bits; false where not, and for sizes that are
// not positive where the format converts.
bool ComputeFrameSizes(const ClipFormat &format, int32_t width, int32_t height, int32_t headLength,
                       FrameSizes *sizes);

// The longest head a frame reply has in any dialect: the code and the 4.1
// description. A frame whose reply fits with it fits in every dialect.
enum { LongestFrameHeadLength = 1 + (int32_t)sizeof(FrameDescription41) };

// YC48 to YUV444P16: y 0..4096 becomes 16 x 256..235 x 256, cb and cr
// -2048..2048 become 16 x 256..240 x 256; values beyond are clamped.
uint16_t LumaFromYc48(int16_t y);
uint16_t ChromaFromYc48(int16_t c);
void ConvertYc48ToYuv444p16(const void *yc48, const FrameSizes &sizes, uint8_t *block);

// Whether the conversions may use SSE2: always on a 64-bit processor, asked
// once on a 32-bit one. Each does with plain code what SSE2 cannot.
bool HaveSse2();

// ---- YUV4MPEG2 streams (server/stream_formats.cpp) ----

// 8-bit 4:2:0 from the host's YUY2 (MPEG-2 siting: the chroma of the even
// columns, two rows averaged).
extern const ClipFormat StreamYuv420;
// 10-bit 4:2:0 from YC48, little-endian 16-bit samples holding 10 bits.
extern const ClipFormat StreamYuv420p10;
// 16-bit 4:4:4 from YC48: the samples of ClipYuv444p16.
extern const ClipFormat StreamYuv444p16;

enum {
    StreamFrameLineLength = 6,     // "FRAME\n", in front of every frame's planes
    StreamHeaderCapacity = 96,
};

// YUY2 to 8-bit 4:2:0: Y the luma bytes; chroma row r the rounded mean
// (a + b + 1) >> 1 of rows 2r and 2r + 1, the last row alone where the
// height is odd. The width is even.
void ConvertYuy2ToYuv420(const void *yuy2, const FrameSizes &sizes, uint8_t *block);
// YC48 to 10-bit 4:2:0: Y10 = clamp(64 + ((219 y + 512) >> 10)); chroma
// sample (i, r) from s, the sum over rows 2r, 2r + 1 and columns 2i - 1,
// 2i, 2i + 1 weighted 1, 2, 1 (edges repeated), C10 = clamp(512 + ((7 s +
// 128) >> 8)); both clamped to 0..1023.
uint16_t Luma10FromYc48(int16_t y);
uint16_t Chroma10FromSum(int32_t sum);
void ConvertYc48ToYuv420p10(const void *yc48, const FrameSizes &sizes, uint8_t *block);

// The stream's header line, "YUV4MPEG2 W<w> H<h> F<rate>:<scale> Ip A1:1
// C<tag>\n" with rate and scale reduced by their greatest common divisor,
// into out (StreamHeaderCapacity bytes): its length, or -1 where rate or
// scale is not positive.
int ComposeStreamHeader(const ClipFormat &format, int32_t width, int32_t height, int32_t rate, int32_t scale,
                        char *out);

enum {
    RequestBufferSize = 1024,      // the largest payload a request may carry
    SendPieceSize = 65536,         // the largest piece one send is handed
    ListenBacklog = 5,
    IdlePauseMs = 100,
    ClientWaitUs = 10000,
};

// ---- The socket layer, reached through one table so tests can fail any call. ----

struct SocketCalls {
    int (PASCAL *startup)(WORD version, LPWSADATA data);
    int (PASCAL *cleanup)();
    SOCKET (PASCAL *socket)(int family, int type, int protocol);
    int (PASCAL *bind)(SOCKET s, const struct sockaddr *address, int length);
    int (PASCAL *getsockname)(SOCKET s, struct sockaddr *address, int *length);
    int (PASCAL *listen)(SOCKET s, int backlog);
    int (PASCAL *select)(int nfds, fd_set *read, fd_set *write, fd_set *except,
                         struct timeval *timeout);
    SOCKET (PASCAL *accept)(SOCKET s, struct sockaddr *address, int *length);
    int (PASCAL *setsockopt)(SOCKET s, int level, int name, const char *value, int length);
    int (PASCAL *recv)(SOCKET s, char *buffer, int length, int flags);
    int (PASCAL *send)(SOCKET s, const char *buffer, int length, int flags);
    int (PASCAL *closesocket)(SOCKET s);
    int (PASCAL *lastError)();
};

// The live table; it starts out holding the Windows Sockets functions.
extern SocketCalls Sockets;
// The Windows Sockets functions themselves, for restoring the table.
extern const SocketCalls PlatformSockets;

// ---- Listener ----

enum OpenListenerResult {
    ListenerOpened,
    SocketLayerUnavailable,        // WSAStartup failed
    NoSocket,                      // socket() failed; the socket layer is released
    BindFailed,                    // bind or reading back the port failed; all released
};

// Starts the socket layer and binds a stream socket to 127.0.0.1 on a port the
// system chooses. The socket is bound, not yet listening. On failure
// everything acquired is already released, and *error (where given) holds
// the socket layer's error code.
OpenListenerResult OpenListener(SOCKET *listener, uint16_t *port, int *error = NULL);

// One more listener like OpenListener's, inside the socket layer that
// OpenListener started: NoSocket or BindFailed, with nothing left, or
// ListenerOpened. Close it with CloseSecondListener before CloseListener.
OpenListenerResult OpenSecondListener(SOCKET *listener, uint16_t *port, int *error = NULL);
void CloseSecondListener(SOCKET listener);

// Closes the listener, then the client if one is given (not INVALID_SOCKET),
// then releases the socket layer.
void CloseListener(SOCKET listener, SOCKET client);

// ---- Named pipes, for the YUV4MPEG2 streams (server/pipes.cpp) ----

// The pipe calls a test must be able to fail, through one table as the
// socket layer's; it starts out holding the kernel's functions.
struct PipeCalls {
    HANDLE (WINAPI *createNamedPipe)(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD instances,
                                     DWORD outBytes, DWORD inBytes, DWORD timeoutMs,
                                     LPSECURITY_ATTRIBUTES security);
    BOOL (WINAPI *connectNamedPipe)(HANDLE pipe, LPOVERLAPPED overlapped);
    BOOL (WINAPI *writeFile)(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
    // count bytes from the system's random source; false where it has none
    // to give (the system's error then tells why).
    bool (*drawRandom)(void *bytes, ULONG count);
};
extern PipeCalls Pipes;
extern const PipeCalls PlatformPipes;

enum {
    PipeNameCapacity = 80,         // "\\.\pipe\tmp<pid>_<nonce>__tavrine16.y4m" and its NUL
    PipeNonceDigits = 16,          // hexadecimal digits of the name's nonce
    PipeOpenedCapacity = 6,        // openings that wait for their turn, beyond which none is taken
    PipeOutBufferBytes = 1 << 20,
    PipeSecurityBytes = 256,       // a descriptor with two entries: the user's and SYSTEM's
};

// A pipe's instances. One instance always waits for a tool to open it, so a
// tool that comes while another is served gets in and waits in its first
// read; the instances tools have opened wait in the order they were seen.
// Not to be copied once opened: the security descriptor points into it.
struct PipeServer {
    char name[PipeNameCapacity];
    // The stream's header line, written first on every opening.
    char header[StreamHeaderCapacity];
    int32_t headerLength;
    HANDLE waiting;                // INVALID_HANDLE_VALUE: none
    OVERLAPPED connecting;         // waiting's ConnectNamedPipe; its event is the pipe's own
    bool waitingOpened;            // a tool has opened waiting
    HANDLE opened[PipeOpenedCapacity];
    int32_t openedCount;
    HANDLE served;                 // the instance being served; INVALID_HANDLE_VALUE: none
    OVERLAPPED writing;            // the pending write on served, if any; its event is the pipe's own
    bool writePending;
    DWORD error;                   // why the latest instance could not be made, or 0
    // The absolute descriptor every instance is made with, and the list and
    // SIDs it points to.
    SECURITY_DESCRIPTOR descriptor;
    uint8_t acl[PipeSecurityBytes];
};

// "<pid>_<nonce>": the name's middle, a nonce new for every export so that
// no other program can guess the name or make it first. Answers false where
// the system's random source gives nothing.
bool DrawPipeNonce(uint32_t hostProcessId, char *stem, int stemSize);

// "\\.\pipe\tmp<stem>__tavrine<suffix>.y4m" into name (PipeNameCapacity
// bytes); false where it does not fit.
bool ComposePipeName(const char *stem, const char *suffix, char *name);

enum OpenPipeResult {
    PipeOpened,
    PipeNameTaken,                 // another pipe of that name exists
    PipeNotCreated,                // the system refused the pipe; *error tells why
    PipeNotSecured,                // no descriptor for this user could be made; *error tells why
};

// Creates the pipe name (the first instance, outbound, byte mode, local
// clients only, open to the user who runs the host and SYSTEM alone) and
// has it wait for a tool. On failure nothing is left.
OpenPipeResult OpenPipeServer(const char *name, PipeServer *pipe, DWORD *error);
// Ends every instance, whatever it is doing; harmless twice.
void ClosePipeServer(PipeServer *pipe);

// Takes note of a tool that has opened the waiting instance, queues it and
// makes the next instance wait. Answers whether an opening waits to be served.
bool PollPipeServer(PipeServer *pipe);
// The event that a tool's opening of the waiting instance signals, or null
// where none waits; for the serving loop's idle wait.
HANDLE PipeWaitEvent(const PipeServer *pipe);
// Makes the first queued opening the served instance; false where none is.
bool TakeOpenedInstance(PipeServer *pipe);
// Ends the served instance: its handle is closed, which gives the tool the
// end of the stream once it has read what was written.
void EndServedInstance(PipeServer *pipe);

enum PipeWriteResult {
    PipeWritten,                   // every byte went into the pipe
    PipeClosedByTool,              // the tool closed its end
    PipeWriteFailed,               // pipe->error tells why
    PipeWriteGivenUp,              // keepWaiting answered false; the write is cancelled
};

// Writes count bytes to the served instance. While the write waits (the
// tool has not read what came before), keepWaiting is asked every
// PipeWaitSliceMs; nothing is left pending when this returns.
enum { PipeWaitSliceMs = 10 };
PipeWriteResult WriteToServedInstance(PipeServer *pipe, const void *bytes, DWORD count,
                                      bool (*keepWaiting)(void *context), void *context);

// ---- Serving loop ----

enum ServeOutcome {
    EncoderFinished,               // the encoder's process ended while no client was connected
    AbortedIdle,                   // the host asked to stop while no client was connected
    ListenerFailed,                // listen or accept failed
    AbortedConnected,              // the host asked to stop while a client was connected
};

struct ServeObserver;

// Where clients come from, and the clip they get: a listening socket whose
// clients speak TCPSource's protocol, or a pipe whose every opening gets the
// whole YUV4MPEG2 stream.
struct ClipSource {
    SOCKET socket;                 // a listener; INVALID_SOCKET for a pipe
    PipeServer *pipe;              // a pipe; null for a listener
    const ClipFormat *format;
    // Where format->convert writes each frame, blockCapacity bytes, allocated
    // once per export; null for a format that converts nothing. A stream's
    // block starts with room for the frame line.
    uint8_t *block;
    int32_t blockCapacity;
};

// Listens on each listener and waits on each pipe (at most MaxClipSources
// sources), serves one client at a time until the encoder's process ends or
// the host aborts. The sources take turns: the search for a waiting client
// starts after the source served last, so a client that waits is overtaken
// by at most one client of each other source. A pipe's openings are served
// in the order they came. With AbortedConnected a listener's client socket
// is handed back open in *client (a pipe's instance stays with its pipe);
// otherwise *client is INVALID_SOCKET. observer, where given, hears of every
// connection and frame.
enum { MaxClipSources = 5 };
ServeOutcome ServeClips(const ClipSource *sources, int count, const ExportSource *source,
                        HANDLE encoderProcess, SOCKET *client, const ServeObserver *observer = NULL);

// ---- Frame delivery protocol ----

// The bytes of a frame reply. Every other reply is the same in both.
enum ProtocolDialect {
    DialectClassic,                // 3.x: the 68-byte FrameDescription
    Dialect41,                     // TCPDeliver 0.2: the 80-byte FrameDescription41
};

// How a connection ended.
enum ConnectionEnd {
    ConnectionOpen,                // still being served
    EndCloseRequest,               // the client sent CloseRequest
    EndClosedByClient,             // the client closed its end
    EndReceiveFailed,              // a receive or the readiness test failed
    EndSendFailed,                 // a reply did not go out whole
    EndMalformed,                  // a request the server cannot take: a payload past the buffer, a frame too large
    EndNoFrame,                    // the host had no frame to give
    EndAborted,                    // the host asked to stop
    // A stream's ends.
    EndStreamComplete,             // every frame went out and the stream was closed
    EndToolClosedPipe,             // the tool closed its end before the last frame
    EndWriteFailed,                // a write failed otherwise (endError)
    EndBatchEnded,                 // the batch ended while the tool was not reading
};

struct ServeObserver;

// What the server keeps of one accepted client, from accept to close.
struct ClientConnection {
    SOCKET socket;                 // INVALID_SOCKET for a stream
    PipeServer *pipe;              // a stream's pipe (its instance is pipe->served); null for a socket
    // The clip it is served: the source's format and conversion block.
    const ClipFormat *format;
    uint8_t *block;
    int32_t blockCapacity;
    int32_t clip;                  // the position of its source in ServeClips's list
    ProtocolDialect dialect;       // chosen by the latest version request; Classic until one says major 4
    bool versionAnnounced;         // a version request has been seen on this connection
    int32_t announcedMajor;        // its first word, where it had 4 bytes; else 0
    // The connection's account, for the export's log.
    int32_t number;                // 1 for the export's first client
    DWORD openedTick;              // GetTickCount at accept
    int32_t frameRequests;
    int32_t requests;              // requests whose header arrived, refused ones too
    int32_t framesSent;            // frame replies (or stream frames) that went out whole
    int64_t bytesSent;             // the bytes of every reply that went out whole; a stream's, all it wrote
    int32_t lowestFrame;           // frames asked within the export's range; -1: none
    int32_t highestFrame;
    ConnectionEnd end;
    int endError;                  // the system's error behind EndReceiveFailed, EndSendFailed and EndWriteFailed, or 0
    const ServeObserver *observer; // null: nobody watches
};

// Who watches the serving, for the export's log; every slot may be null.
// Called on the serving thread, between socket calls.
struct ServeObserver {
    void *context;
    // A frame reply of the export went out whole.
    void (*frameSent)(void *context, const ClientConnection *connection, int32_t frameNumber);
    // The connection has ended (end says how); the socket is still open.
    void (*connectionEnded)(void *context, const ClientConnection *connection);
    // listen or accept failed with this socket error; ServeClips answers ListenerFailed.
    void (*listenerFailed)(void *context, int error);
    // A frame was asked for (any number, as received), before the host is.
    void (*frameAsked)(void *context, const ClientConnection *connection, int32_t frameNumber);
};

// The record of a client just accepted on source, the clip-th of the
// export's: classic bytes until it asks otherwise. A stream's has no socket.
ClientConnection StartConnection(SOCKET client, const ClipSource &source, int32_t clip);

// Writes the whole stream to a tool that opened pipe (pipe->served): the
// header, then every frame of the export; the caller ends the instance,
// which gives the tool the end of the file. Between
// frames and while a write waits it asks the host for an abort and calls
// keepWaiting, which looks after the other sources and answers false once
// the batch has ended: a write that waits is then given up, since its tool
// no longer reads. Answers true on an abort, with the instance still open.
bool ServeStream(ClientConnection *connection, const ExportSource *source,
                 bool (*keepWaiting)(void *context), void *context);

enum ServeResult {
    Continue,
    CloseConnection,
};

// Reads exactly one request from a readable client socket and answers it in
// the connection's dialect. Never closes the socket.
ServeResult ServeRequest(ClientConnection *connection, const ExportSource *source);

// Sends count bytes in pieces of at most SendPieceSize; stops at the first
// send that takes nothing. Answers the bytes sent (0 for count <= 0).
int32_t SendAll(SOCKET s, const char *bytes, int32_t count);
