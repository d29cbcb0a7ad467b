// The log's observer of the frame server: what each connection was asked and
// served, its line in the log when it ends, and the export's count of
// frames served and never asked for.
#include "job/job.h"

#include <stdio.h>
#include <string.h>

static bool HasBit(const uint8_t *bits, int32_t n)
{
    return (bits[n >> 3] >> (n & 7) & 1) != 0;
}

// Sets bit n; false where it was set already.
static bool TakeBit(uint8_t *bits, int32_t n)
{
    if (HasBit(bits, n))
        return false;
    bits[n >> 3] |= (uint8_t)(1u << (n & 7));
    return true;
}

static void TallyFrameAsked(void *context, const ClientConnection *, int32_t frameNumber)
{
    ServeTally *tally = (ServeTally *)context;
    tally->lastAsked = frameNumber;
    if (tally->everAsked && frameNumber >= 0 && frameNumber < tally->frameCount &&
        TakeBit(tally->everAsked, frameNumber))
        tally->askedDistinct++;
}

static void TallyFrameSent(void *context, const ClientConnection *, int32_t frameNumber)
{
    ServeTally *tally = (ServeTally *)context;
    if (!tally->everSent)
        return;
    if (frameNumber < 0 || frameNumber >= tally->frameCount) {
        tally->hereOutside++;
        return;
    }
    if (TakeBit(tally->sentHere, frameNumber))
        tally->hereDistinct++;
    if (TakeBit(tally->everSent, frameNumber))
        tally->everDistinct++;
}

static void DescribeDialect(const ClientConnection *c, char *out, int outSize)
{
    if (!c->versionAnnounced)
        snprintf(out, outSize, "no version check, served as TCPSource 3.x");
    else if (c->announcedMajor == Protocol41Major)
        snprintf(out, outSize, "TCPSource 4.1");
    else if (c->announcedMajor == 3)
        snprintf(out, outSize, "TCPSource 3.x");
    else
        snprintf(out, outSize, "version %ld, served as TCPSource 3.x", (long)c->announcedMajor);
}

static void DescribeEnd(const ClientConnection *c, char *out, int outSize)
{
    char reason[600];
    DescribeError((DWORD)c->endError, reason, sizeof reason);
    switch (c->end) {
    case EndStreamComplete: snprintf(out, outSize, "the stream ended after the last frame"); break;
    case EndToolClosedPipe:
        snprintf(out, outSize, "the tool closed the pipe after %ld frame%s", (long)c->framesSent,
                 c->framesSent == 1 ? "" : "s");
        break;
    case EndWriteFailed: snprintf(out, outSize, "a write failed (%s)", reason); break;
    case EndBatchEnded: snprintf(out, outSize, "given up: the batch ended while the tool read no more"); break;
    case EndCloseRequest: snprintf(out, outSize, "ended by the client's CloseRequest"); break;
    case EndClosedByClient: snprintf(out, outSize, "closed by the client"); break;
    case EndReceiveFailed: snprintf(out, outSize, "a receive failed (%s)", reason); break;
    case EndSendFailed: snprintf(out, outSize, "a send failed (%s)", reason); break;
    case EndMalformed:
        if (c->pipe) {
            snprintf(out, outSize, "ended: the export's frame does not fit the stream's block");
            break;
        }
        snprintf(out, outSize, "ended on a malformed request (a payload past %d bytes, or a frame too large to "
                 "describe)", RequestBufferSize);
        break;
    case EndNoFrame: snprintf(out, outSize, "ended: the host gave no frame"); break;
    case EndAborted: snprintf(out, outSize, "ended by the abort"); break;
    default: snprintf(out, outSize, "ended"); break;
    }
}

// A stream's line: what it had, the frames it was written and how it ended.
// It asks for nothing, so there are no frames asked again or refused.
static void LogStreamEnded(ServeTally *tally, const ClientConnection *c, const char *end, LogSeconds took,
                           uint64_t rate10, uint64_t mb10)
{
    LogLine(tally->log, LogInfo, "connection %ld (%s): %ld frame%s written, %lu.%lu MB in %lu.%lu s, %lu.%lu "
            "frames/s, %s", (long)c->number, ClipDescription(c->format), (long)c->framesSent,
            c->framesSent == 1 ? "" : "s", (unsigned long)(mb10 / 10), (unsigned long)(mb10 % 10), took.whole,
            took.tenths, (unsigned long)(rate10 / 10), (unsigned long)(rate10 % 10), end);
}

// What a connection leaves the export's count: where the host had no
// frame, and a clean count for the next connection.
static void EndConnectionTally(ServeTally *tally, const ClientConnection *c)
{
    if (c->end == EndNoFrame && tally->noFrameAt < 0)
        tally->noFrameAt = tally->lastAsked;
    if (tally->sentHere)
        memset(tally->sentHere, 0, ((size_t)tally->frameCount + 7) / 8);
    tally->hereDistinct = 0;
    tally->hereOutside = 0;
}

static void TallyConnectionEnded(void *context, const ClientConnection *c)
{
    ServeTally *tally = (ServeTally *)context;
    ExportLog *log = tally->log;
    tally->connections++;
    if (c->clip >= 0 && c->clip < MaxClipSources)
        tally->connectionsOf[c->clip]++;
    char dialect[128], end[700], frames[160];
    DescribeEnd(c, end, sizeof end);
    DWORD ms = GetTickCount() - c->openedTick;
    LogSeconds took = SecondsOf(ms);
    uint64_t rate10 = ms > 0 ? (uint64_t)c->framesSent * 10000 / ms : 0;
    uint64_t mb10 = (uint64_t)c->bytesSent / 100000;
    if (c->pipe) {
        LogStreamEnded(tally, c, end, took, rate10, mb10);
        EndConnectionTally(tally, c);
        return;
    }
    DescribeDialect(c, dialect, sizeof dialect);
    if (tally->namesClips) {
        size_t used = strlen(dialect);
        snprintf(dialect + used, sizeof dialect - used, ", %s", ClipDescription(c->format));
    }

    if (c->lowestFrame < 0)
        snprintf(frames, sizeof frames, "no frame asked");
    else if (tally->everSent)
        snprintf(frames, sizeof frames, "frames %ld-%ld, %ld served, %ld asked again", (long)c->lowestFrame,
                 (long)c->highestFrame, (long)tally->hereDistinct,
                 (long)(c->framesSent - tally->hereDistinct - tally->hereOutside));
    else
        snprintf(frames, sizeof frames, "frames %ld-%ld, %ld replies", (long)c->lowestFrame, (long)c->highestFrame,
                 (long)c->framesSent);
    LogLine(log, LogInfo, "connection %ld (%s): %s, %lu.%lu MB in %lu.%lu s, %lu.%lu frames/s, %s", (long)c->number,
            dialect, frames, (unsigned long)(mb10 / 10), (unsigned long)(mb10 % 10), took.whole, took.tenths,
            (unsigned long)(rate10 / 10), (unsigned long)(rate10 % 10), end);

    // A request refused is still a request: such a tool did not merely look.
    if (c->frameRequests == 0 && c->end == EndMalformed && c->requests <= 1)
        LogLine(log, LogWarn, "connection %ld: the tool's one request was refused as malformed, so it was served "
                "nothing: a program that does not speak TCPSource's protocol, or a TCPSource of another version; "
                "see its messages in the console", (long)c->number);
    else if (c->frameRequests == 0 && c->end == EndMalformed)
        LogLine(log, LogWarn, "connection %ld: the tool's request %ld was refused as malformed before it was served "
                "a frame: a TCPSource of another version, or a program that does not speak its protocol; see its "
                "messages in the console", (long)c->number, (long)c->requests);
    else if (c->frameRequests == 0)
        LogLine(log, LogWarn, "connection %ld: the tool connected but never asked for a frame: a TCPSource of "
                "another version, or a tool that only looked at the script; see its messages in the console",
                (long)c->number);

    EndConnectionTally(tally, c);
}

static void TallyListenerFailed(void *context, int error)
{
    ((ServeTally *)context)->listenerError = error;
}

void StartTally(ServeTally *tally, ExportLog *log, int32_t frameCount)
{
    memset(tally, 0, sizeof *tally);
    tally->log = log;
    tally->frameCount = frameCount;
    tally->noFrameAt = -1;
    if (!log || frameCount <= 0 || frameCount > TallyMostFrames)
        return;
    size_t bytes = ((size_t)frameCount + 7) / 8;
    uint8_t *bits = (uint8_t *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 3 * bytes);
    if (!bits)
        return;
    tally->everSent = bits;
    tally->sentHere = bits + bytes;
    tally->everAsked = bits + 2 * bytes;
}

void EndTally(ServeTally *tally)
{
    if (tally->everSent)
        HeapFree(GetProcessHeap(), 0, tally->everSent);
    tally->everSent = NULL;
    tally->sentHere = NULL;
    tally->everAsked = NULL;
}

void LogServed(ExportLog *log, LogLevel level, const char *lead, const ServeTally &tally)
{
    if (tally.frameCount <= 0)
        LogLine(log, level, "%sthe export has no frames", lead);
    else if (!tally.everSent)
        LogLine(log, level, "%sthe frames served were not counted", lead);
    else if (tally.everDistinct == tally.frameCount)
        LogLine(log, level, "%severy frame was served", lead);
    else if (tally.everDistinct == 0)
        LogLine(log, level, "%sno frame was served", lead);
    else
        LogLine(log, level, "%s%ld of %ld frames were served", lead, (long)tally.everDistinct,
                (long)tally.frameCount);
}

// "frame n" or "frames a-b".
static void NameFrames(char *out, int outSize, int32_t first, int32_t last)
{
    if (first == last)
        snprintf(out, outSize, "frame %ld", (long)first);
    else
        snprintf(out, outSize, "frames %ld-%ld", (long)first, (long)last);
}

// Frames no connection asked for, once the batch is over, where some were,
// named where they lie. Decided over the whole export, so that a tool that
// only looked at the first frames before the encoder read them all is no
// fault. Only frames missing at the end after a start that was read have a
// cause to name: the host that gave no frame, where it did, else the last
// tool, which stopped early. Frames missing at the start are what a profile
// that trims the clip leaves, or a tool that failed.
void LogNeverAsked(ExportLog *log, const ServeTally &tally)
{
    // Nothing asked at all is said of each connection already.
    if (!tally.everAsked || tally.askedDistinct == 0 || tally.askedDistinct >= tally.frameCount)
        return;
    const uint8_t *asked = tally.everAsked;
    const int32_t count = tally.frameCount;
    int32_t firstAsked = 0;
    while (!HasBit(asked, firstAsked))
        firstAsked++;
    int32_t lastAsked = count - 1;
    while (!HasBit(asked, lastAsked))
        lastAsked--;
    const int32_t missing = count - tally.askedDistinct;
    const int32_t atEnd = count - 1 - lastAsked;
    const int32_t between = missing - firstAsked - atEnd;
    // The first run missing between frames that were asked for.
    int32_t gapFirst = firstAsked;
    while (gapFirst < lastAsked && HasBit(asked, gapFirst))
        gapFirst++;
    int32_t gapLast = gapFirst;
    while (gapLast + 1 < lastAsked && !HasBit(asked, gapLast + 1))
        gapLast++;

    char start[64], end[64], gap[64], more[96];
    NameFrames(start, sizeof start, 0, firstAsked - 1);
    NameFrames(end, sizeof end, lastAsked + 1, count - 1);
    NameFrames(gap, sizeof gap, gapFirst, gapLast);
    if (between > 0)
        snprintf(more, sizeof more, ", and %ld more between frames that were, the first of them frame %ld",
                 (long)between, (long)gapFirst);
    else
        more[0] = '\0';
    if (firstAsked == 0 && atEnd > 0 && tally.noFrameAt >= 0 && tally.noFrameAt <= lastAsked) {
        LogLine(log, LogWarn, "the host gave no frame %ld, so that connection ended there: %s %s never asked for%s",
                (long)tally.noFrameAt, end, atEnd == 1 ? "was" : "were", more);
    } else if (firstAsked == 0 && atEnd > 0) {
        LogLine(log, LogWarn, "a tool stopped before the last frame: %s %s never asked for%s; see its messages in "
                "the console", end, atEnd == 1 ? "was" : "were", more);
    } else if (firstAsked > 0) {
        char where[160];
        if (atEnd > 0)
            snprintf(where, sizeof where, "%s, at the start, and %s, at the end, were", start, end);
        else
            snprintf(where, sizeof where, "%s, at the start, %s", start, firstAsked == 1 ? "was" : "were");
        LogLine(log, LogWarn, "%s never asked for%s; unless the profile trims %s, see the tools' messages in the "
                "console", where, more, missing == 1 ? "it" : "them");
    } else {
        int32_t others = between - (gapLast - gapFirst + 1);
        if (others > 0)
            snprintf(more, sizeof more, ", and %ld more", (long)others);
        else
            more[0] = '\0';
        LogLine(log, LogWarn, "%s, between frames that were, %s never asked for%s; see the tools' messages in the "
                "console", gap, gapFirst == gapLast ? "was" : "were", more);
    }
}

ServeObserver TallyObserver(ServeTally *tally)
{
    ServeObserver observer = {tally, TallyFrameSent, TallyConnectionEnded, TallyListenerFailed, TallyFrameAsked};
    return observer;
}
