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

// ---- Clips: what a listener serves ----

// The sizes of one frame's pixel block, each known to fit its 32-bit field.
struct FrameSizes {
    int32_t height;
    int32_t rowBytes;              // one row of plane 0
    int32_t planeBytes;            // rowBytes x height
    int32_t pixelBytes;            // the whole block: planeBytes x planes
};

// Everything a listener's connections get that depends on the clip: what
// is asked of the host, how the clip is described and laid out on the wire,
// and how the host's frame becomes the pixel block. A new format is a new
// record; the serving loop and the protocol only read these.
struct ClipFormat {
    uint32_t hostFourcc;           // asked of the host's frame call
    int32_t pixelType;             // the video description's
    int32_t planes;                // planes of the pixel block, each height rows
    int32_t rowBytesPerPixel;      // bytes per pixel in a row of a plane
    // The frame description's sizes in each dialect (the caller sets the
    // frame number); the rest of the description is zero.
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
// reply of headLength bytes more (the code plus the description) fit signed
// 32 bits; false where not.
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

// ---- Serving loop ----

enum ServeOutcome {
    EncoderFinished,               // the encoder's process ended while no client was connected
    AbortedIdle,                   // the host asked to stop while no client was connected
    ListenerFailed,                // listen or accept failed
    AbortedConnected,              // the host asked to stop while a client was connected
};

struct ServeObserver;

// A listening socket and the clip its connections get.
struct ClipListener {
    SOCKET socket;
    const ClipFormat *format;
    // Where format->convert writes each frame, blockCapacity bytes, allocated
    // once per export; null for a format that converts nothing.
    uint8_t *block;
    int32_t blockCapacity;
};

// Listens on each listener (at most MaxClipListeners), each serving its own
// clip, accepts one client at a time and serves its requests until the
// encoder's process ends or the host aborts: a connection is accepted from
// whichever listener has one pending, the first in order when several have.
// With AbortedConnected the client socket is handed back open in *client;
// otherwise *client is INVALID_SOCKET. observer, where given, hears of every
// connection and frame.
enum { MaxClipListeners = 2 };
ServeOutcome ServeClips(const ClipListener *listeners, int count, const ExportSource *source,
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
};

struct ServeObserver;

// What the server keeps of one accepted client, from accept to close.
struct ClientConnection {
    SOCKET socket;
    // The clip it is served: the listener's format and conversion block.
    const ClipFormat *format;
    uint8_t *block;
    int32_t blockCapacity;
    int32_t clip;                  // the position of its listener in ServeClips's list
    ProtocolDialect dialect;       // chosen by the latest version request; Classic until one says major 4
    bool versionAnnounced;         // a version request has been seen on this connection
    int32_t announcedMajor;        // its first word, where it had 4 bytes; else 0
    // The connection's account, for the export's log.
    int32_t number;                // 1 for the export's first client
    DWORD openedTick;              // GetTickCount at accept
    int32_t frameRequests;
    int32_t requests;              // requests whose header arrived, refused ones too
    int32_t framesSent;            // frame replies that went out whole
    int64_t bytesSent;             // the bytes of every reply that went out whole
    int32_t lowestFrame;           // frames asked within the export's range; -1: none
    int32_t highestFrame;
    ConnectionEnd end;
    int endError;                  // the socket error behind EndReceiveFailed and EndSendFailed, or 0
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

// The record of a client just accepted on listener, the clip-th of the
// export's: classic bytes until it asks otherwise.
ClientConnection StartConnection(SOCKET client, const ClipListener &listener, int32_t clip);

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
