// The frame delivery protocol: one request read, at most one reply sent.
#include "server/server.h"

#include <string.h>

// A frame reply's header and description leave in one send: the same bytes
// on the wire as two sends, one socket call fewer per frame, in either dialect.
#pragma pack(push, 1)
struct FrameReplyHead {
    MessageHeader header;
    FrameDescription description;
};
struct FrameReplyHead41 {
    MessageHeader header;
    FrameDescription41 description;
};
#pragma pack(pop)
static_assert(sizeof(FrameReplyHead) == 73, "frame reply head is 73 bytes on the wire");
static_assert(sizeof(FrameReplyHead41) == 85, "4.1 frame reply head is 85 bytes on the wire");

// The code plus the description, per dialect.
enum {
    FrameReplyHeadLength = 69,
    FrameReplyHeadLength41 = 81,
};
static_assert((int)FrameReplyHeadLength41 == (int)LongestFrameHeadLength, "4.1's head is the longest");

static int32_t ReadInt32Le(const unsigned char *bytes)
{
    return (int32_t)((uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
                     (uint32_t)bytes[3] << 24);
}

// A blocking recv answers whatever has arrived, so a header or payload may
// come in pieces: gather exactly count bytes. False when the client closed or
// the receive failed; the connection's record says which.
static bool ReceiveAll(ClientConnection *connection, char *bytes, int count)
{
    int received = 0;
    while (received < count) {
        int n = Sockets.recv(connection->socket, bytes + received, count - received, 0);
        if (n == 0) {
            connection->end = EndClosedByClient;
            return false;
        }
        if (n < 0 || n > count - received) {
            connection->end = EndReceiveFailed;
            connection->endError = n < 0 ? Sockets.lastError() : 0;
            return false;
        }
        received += n;
    }
    return true;
}

// A send is done only when every byte has gone; a short one leaves the
// client with a broken reply.
static bool SendWhole(SOCKET s, const char *bytes, int32_t count)
{
    int32_t sent = SendAll(s, bytes, count);
    return sent >= 1 && sent == count;
}

int32_t SendAll(SOCKET s, const char *bytes, int32_t count)
{
    int32_t sent = 0;
    while (sent < count) {
        int32_t piece = count - sent < SendPieceSize ? count - sent : SendPieceSize;
        int n = Sockets.send(s, bytes + sent, piece, 0);
        if (n <= 0 || n > piece)
            break;
        sent += n;
    }
    return sent;
}

static ServeResult SendAck(SOCKET client)
{
    MessageHeader header = {1, AckReply};
    return SendWhole(client, (const char *)&header, sizeof header) ? Continue : CloseConnection;
}

static ServeResult SendVideoDescription(const ClientConnection *connection, const ExportSource *source)
{
    MessageHeader header = {1 + (int32_t)sizeof(VideoDescription), VideoDescriptionReply};
    if (!SendWhole(connection->socket, (const char *)&header, sizeof header))
        return CloseConnection;

    VideoDescription description = {};
    if (source->flags & ExportHasVideo) {
        description.width = source->width;
        description.height = source->height;
        description.rateNumerator = source->rateNumerator;
        description.rateDenominator = source->rateDenominator;
        description.frameCount = source->frameCount;
        description.pixelType = connection->format->pixelType;
        description.audioRate = 0;
    }
    return SendWhole(connection->socket, (const char *)&description, sizeof description) ? Continue
                                                                                         : CloseConnection;
}

// The export's range only: the pre-request past the last frame is no frame.
static void NoteFrameAsked(ClientConnection *connection, const ExportSource *source, int32_t frameNumber)
{
    connection->frameRequests++;
    if (connection->observer && connection->observer->frameAsked)
        connection->observer->frameAsked(connection->observer->context, connection, frameNumber);
    if (frameNumber < 0 || frameNumber >= source->frameCount)
        return;
    if (connection->lowestFrame < 0 || frameNumber < connection->lowestFrame)
        connection->lowestFrame = frameNumber;
    if (frameNumber > connection->highestFrame)
        connection->highestFrame = frameNumber;
}

static ServeResult SendFrame(ClientConnection *connection, const ExportSource *source,
                             int32_t frameNumber)
{
    SOCKET client = connection->socket;
    const ClipFormat &format = *connection->format;
    const bool is41 = connection->dialect == Dialect41;
    const int32_t headLength = is41 ? FrameReplyHeadLength41 : FrameReplyHeadLength;
    FrameSizes sizes;
    if (!ComputeFrameSizes(format, source->width, source->height, headLength, &sizes)) {
        connection->end = EndMalformed;
        return CloseConnection;
    }
    const int32_t length = sizes.pixelBytes + headLength;
    NoteFrameAsked(connection, source, frameNumber);

    source->showProgress(source->host, frameNumber, source->frameCount);
    const char *pixels = (const char *)source->getFrame(source->host, frameNumber, format.hostFourcc);

    // Only the connection's dialect is built: this runs for every frame.
    bool headSent;
    if (is41) {
        FrameReplyHead41 head = {};
        head.header.length = length;
        head.header.code = FrameReply;
        head.description.frameNumber = frameNumber;
        format.describe41(sizes, &head.description);
        headSent = SendWhole(client, (const char *)&head, sizeof head);
    } else {
        FrameReplyHead head = {};
        head.header.length = length;
        head.header.code = FrameReply;
        head.description.frameNumber = frameNumber;
        format.describeClassic(sizes, &head.description);
        headSent = SendWhole(client, (const char *)&head, sizeof head);
    }
    if (!headSent)
        return CloseConnection;
    if (pixels == NULL) {
        connection->end = EndNoFrame;
        return CloseConnection;
    }
    if (format.convert && sizes.pixelBytes > 0) {
        // The block was sized for this export's frames; a frame that does
        // not fit it is never written there.
        if (!connection->block || sizes.pixelBytes > connection->blockCapacity) {
            connection->end = EndNoFrame;
            return CloseConnection;
        }
        format.convert(pixels, sizes, connection->block);
        pixels = (const char *)connection->block;
    }
    if (!SendWhole(client, pixels, sizes.pixelBytes))
        return CloseConnection;

    if (source->frameSent)
        source->frameSent(source->host);
    connection->framesSent++;
    connection->bytesSent += (int64_t)length + 4;
    if (connection->observer && connection->observer->frameSent)
        connection->observer->frameSent(connection->observer->context, connection, frameNumber);
    return Continue;
}

ClientConnection StartConnection(SOCKET client, const ClipSource &source, int32_t clip)
{
    ClientConnection connection;
    connection.socket = client;
    connection.pipe = source.pipe;
    connection.format = source.format;
    connection.block = source.block;
    connection.blockCapacity = source.blockCapacity;
    connection.clip = clip;
    connection.dialect = DialectClassic;
    connection.versionAnnounced = false;
    connection.announcedMajor = 0;
    connection.number = 0;
    connection.openedTick = GetTickCount();
    connection.frameRequests = 0;
    connection.requests = 0;
    connection.framesSent = 0;
    connection.bytesSent = 0;
    connection.lowestFrame = -1;
    connection.highestFrame = -1;
    connection.end = ConnectionOpen;
    connection.endError = 0;
    connection.observer = NULL;
    return connection;
}

// Every version request chooses anew: major 4 is TCPDeliver 0.2's 4.1, and
// anything else (major 3, a major this server does not know, a payload too
// short to hold one) keeps the classic bytes. Each is acknowledged alike.
static void ChooseDialect(ClientConnection *connection, const unsigned char *payload,
                          int32_t payloadSize)
{
    connection->versionAnnounced = true;
    connection->announcedMajor = payloadSize >= 4 ? ReadInt32Le(payload) : 0;
    connection->dialect =
        connection->announcedMajor == Protocol41Major ? Dialect41 : DialectClassic;
}

ServeResult ServeRequest(ClientConnection *connection, const ExportSource *source)
{
    SOCKET client = connection->socket;
    unsigned char header[sizeof(MessageHeader)] = {};
    if (!ReceiveAll(connection, (char *)header, sizeof header))
        return CloseConnection;
    connection->requests++;
    int32_t length = ReadInt32Le(header);
    uint8_t code = header[4];

    // length counts the code too; 1 or less (INT32_MIN included) means no payload.
    int32_t payloadSize = length > 1 ? length - 1 : 0;
    // More than the buffer holds is no request this server can take.
    if (payloadSize > RequestBufferSize) {
        connection->end = EndMalformed;
        return CloseConnection;
    }

    // The argument is the payload's first word; bytes the payload did not
    // carry read as zero.
    unsigned char payload[RequestBufferSize];
    memset(payload, 0, 4);
    if (payloadSize > 0 && !ReceiveAll(connection, (char *)payload, payloadSize))
        return CloseConnection;
    const int32_t argument = ReadInt32Le(payload);

    ServeResult result = Continue;
    switch (code) {
    case CloseRequest:
        connection->end = EndCloseRequest;
        return CloseConnection;
    case AckRequest:
        ChooseDialect(connection, payload, payloadSize);
        result = SendAck(client);
        connection->bytesSent += result == Continue ? sizeof(MessageHeader) : 0;
        break;
    case VideoDescriptionRequest:
        result = SendVideoDescription(connection, source);
        connection->bytesSent += result == Continue ? sizeof(MessageHeader) + sizeof(VideoDescription) : 0;
        break;
    case FrameRequest:
        result = SendFrame(connection, source, argument);
        break;
    default:
        break;
    }
    // Every other way a reply ends the connection is a send that failed.
    if (result == CloseConnection && connection->end == ConnectionOpen) {
        connection->end = EndSendFailed;
        connection->endError = Sockets.lastError();
    }
    return result;
}
