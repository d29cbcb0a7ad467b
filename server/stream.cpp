// The YUV4MPEG2 stream: the second transport beside the request and reply
// protocol. Every tool that opens a stream's pipe gets all of it, from its
// header through the last frame, then the end of the file; it asks for
// nothing, so the export's frames go out in order, each fetched from the
// host once for that tool.
#include "server/server.h"

#include <string.h>

// What a write that waits checks between its slices.
struct StreamWait {
    ClientConnection *connection;
    const ExportSource *source;
    bool (*keepWaiting)(void *context);
    void *context;
    bool aborted;
};

static bool StillWanted(void *context)
{
    StreamWait *wait = (StreamWait *)context;
    if (wait->source->abortRequested(wait->source->host)) {
        wait->aborted = true;
        return false;
    }
    return wait->keepWaiting(wait->context);
}

// Where a write did not go: the connection's end, true when it was the abort.
static bool EndOnWrite(ClientConnection *connection, PipeWriteResult result, const StreamWait &wait)
{
    switch (result) {
    case PipeClosedByTool:
        connection->end = EndToolClosedPipe;
        break;
    case PipeWriteGivenUp:
        connection->end = wait.aborted ? EndAborted : EndBatchEnded;
        break;
    default:
        connection->end = EndWriteFailed;
        connection->endError = (int)connection->pipe->error;
        break;
    }
    return connection->end == EndAborted;
}

bool ServeStream(ClientConnection *connection, const ExportSource *source,
                 bool (*keepWaiting)(void *context), void *context)
{
    PipeServer *pipe = connection->pipe;
    const ClipFormat &format = *connection->format;
    StreamWait wait = {connection, source, keepWaiting, context, false};

    FrameSizes sizes;
    // The job sized the block for this export; a frame that does not fit it
    // is never written there, and the tool gets nothing of a stream that
    // could not go on.
    if (!ComputeFrameSizes(format, source->width, source->height, StreamFrameLineLength, &sizes) ||
        !connection->block || StreamFrameLineLength + sizes.pixelBytes > connection->blockCapacity) {
        connection->end = EndMalformed;
        return false;
    }
    PipeWriteResult written =
        WriteToServedInstance(pipe, pipe->header, (DWORD)pipe->headerLength, StillWanted, &wait);
    if (written != PipeWritten)
        return EndOnWrite(connection, written, wait);
    connection->bytesSent += pipe->headerLength;
    const DWORD frameBytes = (DWORD)(StreamFrameLineLength + sizes.pixelBytes);
    memcpy(connection->block, "FRAME\n", StreamFrameLineLength);
    for (int32_t n = 0; n < source->frameCount; n++) {
        if (source->abortRequested(source->host)) {
            connection->end = EndAborted;
            return true;
        }
        // The other sources are looked after between frames too; a tool that
        // reads on after the batch has ended is served on, as over a socket.
        keepWaiting(context);
        connection->frameRequests++;
        if (connection->observer && connection->observer->frameAsked)
            connection->observer->frameAsked(connection->observer->context, connection, n);
        if (connection->lowestFrame < 0)
            connection->lowestFrame = n;
        connection->highestFrame = n;
        source->showProgress(source->host, n, source->frameCount);
        const void *frame = source->getFrame(source->host, n, format.hostFourcc);
        if (!frame) {
            connection->end = EndNoFrame;
            return false;
        }
        format.convert(frame, sizes, connection->block + StreamFrameLineLength);
        written = WriteToServedInstance(pipe, connection->block, frameBytes, StillWanted, &wait);
        if (written != PipeWritten)
            return EndOnWrite(connection, written, wait);
        if (source->frameSent)
            source->frameSent(source->host);
        connection->framesSent++;
        connection->bytesSent += frameBytes;
        if (connection->observer && connection->observer->frameSent)
            connection->observer->frameSent(connection->observer->context, connection, n);
    }
    connection->end = EndStreamComplete;
    return false;
}
