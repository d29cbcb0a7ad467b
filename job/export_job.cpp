// One export, from the host's call to its answer. Every exit releases what
// the job holds at that point, in the fixed order this table gives: the
// batch's process, then the sockets, then the files, each latest first:
//
//   exit                          released, in this order                      result
//   width not a multiple of 4     nothing (the width message is shown)         NotBegun
//   SocketLayerUnavailable        nothing                                      SocketsUnavailable
//   NoSocket                      the socket layer (inside OpenListener)       SocketsUnavailable
//   BindFailed                    socket, socket layer (inside OpenListener)   NotBegun
//   temp folder or names too long listener                                     NotBegun
//   script not creatable          listener                                     NotBegun
//   profile missing, batch not    listener, script file                        NotBegun
//     creatable, a character of
//     the profile the code page
//     cannot hold
//   16-bit clip: frame too large, what of the clip was taken (inside           NotBegun
//     its script's name too long,   SetUpClip16: its listener, then its
//     no memory for its block,      block), listener, batch file, script
//     its listener not bound, its   file
//     script not creatable
//   sound not creatable           sound file (inside WriteSoundFile), 16-bit   NotBegun
//                                   listener, listener, 16-bit script and
//                                   block, batch file, script file
//   aborted while the sound is    the same                                     Ended
//     written
//   command line too long,        16-bit listener, listener, sound file,       NotBegun
//     encoder not started           16-bit script and block, batch file,
//                                   script file
//   EncoderFinished, AbortedIdle, job object and process handle, 16-bit        Ended
//     ListenerFailed                listener, listener, sound file, 16-bit
//                                   script and block, batch file, script
//                                   file, tally
//   AbortedConnected              process tree, then what is left of the job   Ended
//                                   object; then as above, the client closed
//                                   with the listener
//
// "listener" stands for CloseListener: the listening socket, the client if
// any, then the socket layer. The 16-bit clip (its listener, script and
// block) exists only for a profile that names %AVS16%, the sound file only
// for one that names %WAV% (for any other, one an earlier job left is
// deleted when the batch has been written). The tally is the log's count of
// frames served, taken just before serving. The log itself belongs to the
// host's adapter, which opens it before and closes it after. The .auo
// answers 0 for SocketsUnavailable and 1 for everything else, as it always
// did; the .auo2 answers true for Ended alone.
#include "job/job.h"
#include "server/server.h"

#include <stdio.h>
#include <string.h>

static const char WidthMessage[] = "Width of video must be 4mod.";
static const char MessageCaption[] = "Framulcator";

enum {
    SoundDeleteRetryMs = 20,
    SoundDeletePatienceMs = 3000,  // for the ended tree's handles to close
    SoundDeleteShortPatienceMs = 1000, // the export is over and the host waits
};

// The adapter's TEMP folder, or the TEMP variable read now.
static TempDirResult TakeTempDir(const ExportPlaces &places, char *tempDir)
{
    if (!places.tempDir)
        return ReadTempDir(tempDir);
    size_t length = strlen(places.tempDir);
    if (length >= PathBufferSize)
        return TempDirTooLong;
    memcpy(tempDir, places.tempDir, length + 1);
    return TempDirRead;
}

// A process that has the sound file open keeps it from going: after an abort
// that ended the tree, the tree's tools let go once their end has gone
// through; after any other end, a tool that outlived the batch, an indexer or
// a virus scanner may be about to. So the delete is tried again for up to
// patienceMs; a file still held then stays, and a later job of this host
// removes it.
// Answers false where the file stays, with GetLastError telling why.
static bool DeleteSoundFile(const OutputJob &job, DWORD patienceMs)
{
    if (job.soundPath[0] == '\0')
        return true;
    for (DWORD waited = 0; !DeleteFileA(job.soundPath); waited += SoundDeleteRetryMs) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return true;
        if (waited >= patienceMs || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
            return false;
        Sleep(SoundDeleteRetryMs);
    }
    return true;
}

// ---- The export's log ----

// Milliseconds as seconds with one decimal, without the locale's say.
struct Seconds {
    unsigned long whole, tenths;
};

static Seconds SecondsOf(DWORD ms)
{
    return Seconds{(unsigned long)(ms / 1000), (unsigned long)(ms % 1000 / 100)};
}

static void LogFailure(ExportLog *log, const char *what, const char *path, DWORD code)
{
    char reason[600];
    DescribeError(code, reason, sizeof reason);
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
        LogLine(log, LogError, "%s %s: the disk is full (%s)", what, path, reason);
    else
        LogLine(log, LogError, "%s %s (%s)", what, path, reason);
}

// Answers whether the chosen profile was found, with its name (ListPieceSize
// bytes at name); false where the file has no such profile or there is no log.
static bool LogFacts(ExportLog *log, const ExportSource &source, const ExportPlaces &places,
                     const PluginSettings &settings, char *name)
{
    name[0] = '\0';
    if (!log)
        return false;
    char sound[96];
    if ((source.flags & ExportHasSound) && source.soundSampleCount > 0)
        snprintf(sound, sizeof sound, "sound %ld Hz %ld ch, %ld sample frames", (long)source.soundRate,
                 (long)source.soundChannels, (long)source.soundSampleCount);
    else
        snprintf(sound, sizeof sound, "no sound");
    LogLine(log, LogInfo, "export: %ldx%ld at %ld/%ld, %ld frames%s, %s, to %s", (long)source.width,
            (long)source.height, (long)source.rateNumerator, (long)source.rateDenominator,
            (long)source.frameCount, source.flags & ExportHasVideo ? "" : " (marked as without video)", sound,
            source.outputPath);

    int32_t count = 0;
    bool found = true;
    bool utf8 = false;
    switch (FindProfileName(places.profileFilePath, settings.profileIndex, name, &count, &utf8)) {
    case ProfileFound:
        LogLine(log, LogInfo, "profile %ld \"%s\" of %s%s", (long)settings.profileIndex, name, places.profileFilePath,
                utf8 ? " (read as UTF-8)" : "");
        break;
    case ProfileNotFound:
        found = false;
        if (settings.profileIndex < 0)
            LogLine(log, LogWarn, "no profile is chosen (%s has %ld): the batch runs only its first lines; "
                    "choose one in the settings", places.profileFilePath, (long)count);
        else
            LogLine(log, LogWarn, "profile %ld does not exist in %s (it has %ld, numbered from 0): the batch "
                    "runs only its first lines; choose one in the settings", (long)settings.profileIndex,
                    places.profileFilePath, (long)count);
        break;
    case ProfileFileUnreadable:
        found = false;
        break;                     // the batch step says why
    }
    if (settings.shutdownAfterFinish != 0)
        LogLine(log, LogInfo, "shut down after finish: the batch ends with \"shutdown /s\"");
    return found;
}

static void LogNotBegun(ExportLog *log)
{
    LogLine(log, LogError, "not begun: nothing was started");
}

static void LogSound(ExportLog *log, const char *soundPath, const SoundReport &report, DWORD ms)
{
    Seconds took = SecondsOf(ms);
    if (report.silence)
        LogLine(log, LogInfo, "sound: the export has none; %ld sample frames of silence (%ld Hz, %ld ch) written "
                "to %s in %lu.%lu s", (long)report.written, (long)report.format.rate, (long)report.format.channels,
                soundPath, took.whole, took.tenths);
    else if (report.written < report.asked)
        LogLine(log, LogWarn, "sound: %ld of %ld sample frames written to %s in %lu.%lu s: the host had no more",
                (long)report.written, (long)report.asked, soundPath, took.whole, took.tenths);
    else
        LogLine(log, LogInfo, "sound: %ld sample frames written to %s in %lu.%lu s", (long)report.written, soundPath,
                took.whole, took.tenths);
}

// ---- What was served, for the log ----

// A frame of the export is counted once per connection and once over the
// export, in bit sets of frameCount bits; past this many frames (an hour at
// 60 frames/s is 216,000) they are not kept and the counts are left out.
enum { TallyMostFrames = 1 << 26 };

struct ServeTally {
    ExportLog *log;
    int32_t frameCount;
    uint8_t *everSent;             // null: frames are not told apart
    uint8_t *sentHere;
    uint8_t *everAsked;
    int32_t everDistinct;          // frames sent whole at least once
    int32_t hereDistinct;          // ... on the connection being served
    int32_t hereOutside;           // sent for numbers outside the export
    int32_t askedDistinct;         // frames asked for at least once
    int32_t lastAsked;             // the frame number of the latest request, as received
    int32_t noFrameAt;             // the first frame the host had none for; -1: none
    int32_t connections;
    int32_t listenerError;         // why listen or accept failed, for ListenerFailed
    bool twoClips;                 // the 16-bit clip is served too: each line says which clip it had
};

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
    case EndCloseRequest: snprintf(out, outSize, "ended by the client's CloseRequest"); break;
    case EndClosedByClient: snprintf(out, outSize, "closed by the client"); break;
    case EndReceiveFailed: snprintf(out, outSize, "a receive failed (%s)", reason); break;
    case EndSendFailed: snprintf(out, outSize, "a send failed (%s)", reason); break;
    case EndMalformed:
        snprintf(out, outSize, "ended on a malformed request (a payload past %d bytes, or a frame too large to "
                 "describe)", RequestBufferSize);
        break;
    case EndNoFrame: snprintf(out, outSize, "ended: the host gave no frame"); break;
    case EndAborted: snprintf(out, outSize, "ended by the abort"); break;
    default: snprintf(out, outSize, "ended"); break;
    }
}

static void TallyConnectionEnded(void *context, const ClientConnection *c)
{
    ServeTally *tally = (ServeTally *)context;
    ExportLog *log = tally->log;
    tally->connections++;
    char dialect[128], end[700], frames[160];
    DescribeDialect(c, dialect, sizeof dialect);
    if (tally->twoClips) {
        size_t used = strlen(dialect);
        snprintf(dialect + used, sizeof dialect - used, c->clip == 0 ? ", the 8-bit clip of %%AVS%%"
                                                                     : ", the 16-bit clip of %%AVS16%%");
    }
    DescribeEnd(c, end, sizeof end);
    DWORD ms = GetTickCount() - c->openedTick;
    Seconds took = SecondsOf(ms);
    uint64_t rate10 = ms > 0 ? (uint64_t)c->framesSent * 10000 / ms : 0;
    uint64_t mb10 = (uint64_t)c->bytesSent / 100000;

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

    if (c->end == EndNoFrame && tally->noFrameAt < 0)
        tally->noFrameAt = tally->lastAsked;
    if (tally->sentHere)
        memset(tally->sentHere, 0, ((size_t)tally->frameCount + 7) / 8);
    tally->hereDistinct = 0;
    tally->hereOutside = 0;
}

static void TallyListenerFailed(void *context, int error)
{
    ((ServeTally *)context)->listenerError = error;
}

// The bit sets in one block; without it the counts are left out, never the export.
static void StartTally(ServeTally *tally, ExportLog *log, int32_t frameCount)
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

static void EndTally(ServeTally *tally)
{
    if (tally->everSent)
        HeapFree(GetProcessHeap(), 0, tally->everSent);
    tally->everSent = NULL;
    tally->sentHere = NULL;
    tally->everAsked = NULL;
}

static void LogServed(ExportLog *log, LogLevel level, const char *lead, const ServeTally &tally)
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
static void LogNeverAsked(ExportLog *log, const ServeTally &tally)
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

// What the batch and the user did; the closing line comes after the clean-up.
static void LogOutcome(ExportLog *log, ServeOutcome outcome, const OutputJob &job, const ServeTally &tally,
                       DWORD startTick)
{
    Seconds ran = SecondsOf(GetTickCount() - startTick);
    switch (outcome) {
    case EncoderFinished: {
        DWORD code = 0;
        if (GetExitCodeProcess(job.encoderProcess, &code))
            LogLine(log, LogInfo, "batch ended after %lu.%lu s with exit code %lu", ran.whole, ran.tenths,
                    (unsigned long)code);
        else
            LogLine(log, LogInfo, "batch ended after %lu.%lu s", ran.whole, ran.tenths);
        if (tally.connections == 0)
            LogLine(log, LogWarn, "no tool opened the script: check the profile's command lines and that the "
                    "encoder reads AviSynth scripts");
        LogNeverAsked(log, tally);
        break;
    }
    case AbortedIdle:
        LogLine(log, LogWarn, "aborted by the user while no tool was connected: the batch (process %lu) goes on with "
                "the step it runs and stops when it finds its file gone", (unsigned long)job.encoderProcessId);
        break;
    case AbortedConnected:
        break;                     // said when the tree was ended
    case ListenerFailed: {
        char reason[600];
        DescribeError((DWORD)tally.listenerError, reason, sizeof reason);
        LogLine(log, LogError, "the frame server stopped listening (%s); the batch (process %lu) goes on without "
                "it", reason, (unsigned long)job.encoderProcessId);
        LogNeverAsked(log, tally);
        break;
    }
    }
}

static void LogClosing(ExportLog *log, ServeOutcome outcome, const ServeTally &tally)
{
    switch (outcome) {
    case EncoderFinished:
        if (tally.connections == 0)
            LogLine(log, LogWarn, "done: no frame was served");
        else
            LogServed(log, !tally.everSent || tally.everDistinct == tally.frameCount ? LogInfo : LogWarn, "done: ",
                      tally);
        break;
    case AbortedIdle:
    case AbortedConnected:
        LogServed(log, LogInfo, "done: aborted by the user; ", tally);
        break;
    case ListenerFailed:
        LogServed(log, LogError, "failed: the frame server stopped; ", tally);
        break;
    }
}

// ---- The 16-bit clip ----

// Before CloseListener, which ends the socket layer.
static void CloseClip16Listener(OutputJob *job)
{
    CloseSecondListener(job->listener16);
    job->listener16 = INVALID_SOCKET;
}

// Its script and its block, once no socket serves it.
static void ReleaseClip16(OutputJob *job)
{
    if (job->script16Path[0] != '\0')
        DeleteFileA(job->script16Path);
    job->script16Path[0] = '\0';
    if (job->block16)
        HeapFree(GetProcessHeap(), 0, job->block16);
    job->block16 = NULL;
    job->block16Bytes = 0;
}

// Its block, listener and script, in that order, for a profile that names
// %AVS16%. On failure what was taken is released again and the log says why.
static bool SetUpClip16(OutputJob *job, const ExportSource &source, ExportLog *log)
{
    FrameSizes sizes;
    if (!ComputeFrameSizes(ClipYuv444p16, source.width, source.height, LongestFrameHeadLength, &sizes)) {
        LogLine(log, LogError, "the 16-bit clip of %%AVS16%% cannot be served: a %ldx%ld frame is %lld bytes in it, "
                "more than a frame reply's 32-bit length can carry", (long)source.width, (long)source.height,
                (long long)6 * source.width * source.height);
        return false;
    }
    if (!Clip16ScriptPathOf(job->scriptPath, job->script16Path)) {
        LogLine(log, LogError, "the TEMP folder %s cannot be used: the 16-bit clip's script path would be longer "
                "than %d characters", job->tempDir, PathBufferSize - 1);
        return false;
    }
    // Allocated once for the export, never per frame; an empty frame needs none.
    if (sizes.pixelBytes > 0) {
        job->block16 = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)sizes.pixelBytes);
        if (!job->block16) {
            LogLine(log, LogError, "the 16-bit clip of %%AVS16%% cannot be served: no memory for its frame of %ld "
                    "bytes", (long)sizes.pixelBytes);
            job->script16Path[0] = '\0';
            return false;
        }
        job->block16Bytes = sizes.pixelBytes;
    }
    int error = 0;
    if (OpenSecondListener(&job->listener16, &job->port16, &error) != ListenerOpened) {
        LogFailure(log, "the 16-bit clip's frame server could not be bound to", "127.0.0.1", (DWORD)error);
        ReleaseClip16(job);
        return false;
    }
    if (WriteClip16Script(job->script16Path, job->port16) != WriteOk) {
        LogFailure(log, "the 16-bit clip's script could not be written:", job->script16Path, GetLastError());
        CloseClip16Listener(job);
        ReleaseClip16(job);
        return false;
    }
    return true;
}

// ---- The export ----

ExportResult RunExport(const ExportSource &source, const ExportPlaces &places,
                       const PluginSettings &settings)
{
    OutputJob job;
    job.listener16 = INVALID_SOCKET;
    job.port16 = 0;
    job.script16Path[0] = '\0';
    job.block16 = NULL;
    job.block16Bytes = 0;
    // A log that goes nowhere is none: no profile name looked up, no frames counted.
    ExportLog *log = LogWanted(places.log) ? places.log : NULL;

    char profileName[ListPieceSize];
    bool profileFound = LogFacts(log, source, places, settings, profileName);

    if (source.width % 4 != 0) {
        int32_t below = source.width - source.width % 4;
        LogLine(log, LogError, "the frame width %ld is not a multiple of 4 (\"%s\"): resize or crop to %ld or %ld",
                (long)source.width, WidthMessage, (long)below, (long)(below + 4));
        MessageBoxA(NULL, WidthMessage, MessageCaption, MB_ICONERROR);
        LogNotBegun(log);
        return ExportNotBegun;
    }

    job.frameRate = (float)((double)source.rateNumerator / (double)source.rateDenominator);
    job.hostProcessId = GetCurrentProcessId();

    int socketError = 0;
    switch (OpenListener(&job.listener, &job.port, &socketError)) {
    case ListenerOpened:
        break;
    case SocketLayerUnavailable:
        LogFailure(log, "the socket layer (Windows Sockets 2.0) could not be started for", "the frame server",
                   (DWORD)socketError);
        LogNotBegun(log);
        return ExportSocketsUnavailable;
    case NoSocket:
        LogFailure(log, "no socket could be had for", "the frame server", (DWORD)socketError);
        LogNotBegun(log);
        return ExportSocketsUnavailable;
    case BindFailed:
        LogFailure(log, "the frame server could not be bound to", "127.0.0.1", (DWORD)socketError);
        LogNotBegun(log);
        return ExportNotBegun;
    }

    if (TakeTempDir(places, job.tempDir) != TempDirRead) {
        LogLine(log, LogError, "the TEMP folder cannot be used: its path is longer than %d characters",
                PathBufferSize - 1);
        CloseListener(job.listener, INVALID_SOCKET);
        LogNotBegun(log);
        return ExportNotBegun;
    }
    if (TempPaths(job.tempDir, job.hostProcessId, job.scriptPath, job.batchPath) != TempPathsComposed) {
        LogLine(log, LogError, "the TEMP folder %s cannot be used: the script's path would be longer than %d "
                "characters", job.tempDir, PathBufferSize - 1);
        CloseListener(job.listener, INVALID_SOCKET);
        LogNotBegun(log);
        return ExportNotBegun;
    }

    if (WriteFrameSourceScript(job.scriptPath, job.port) != WriteOk) {
        LogFailure(log, "the script could not be written:", job.scriptPath, GetLastError());
        CloseListener(job.listener, INVALID_SOCKET);
        LogNotBegun(log);
        return ExportNotBegun;
    }

    ProfileAsks asks;
    ProfileCharacter unconverted;
    switch (WriteEncoderBatch(job.batchPath, places.profileFilePath, settings, &asks, &unconverted)) {
    case WriteOk:
        break;
    case ProfileFileMissing:
        LogFailure(log, "no profile file could be read at", places.profileFilePath, GetLastError());
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.scriptPath);
        LogNotBegun(log);
        return ExportNotBegun;
    case ProfileNotConvertible: {
        char text[LogLineCapacity];
        DescribeUnconvertedCharacter(unconverted, places.profileFilePath, text, sizeof text);
        LogLine(log, LogError, "%s", text);
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.scriptPath);
        LogNotBegun(log);
        if (places.unconverted)
            *places.unconverted = unconverted;
        return ExportNotBegun;
    }
    default:
        LogFailure(log, "the batch file could not be written:", job.batchPath, GetLastError());
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.scriptPath);
        LogNotBegun(log);
        return ExportNotBegun;
    }
    // A line may call a batch of its own that reads the variable, so the
    // export runs all the same.
    if (profileFound && !asks.script8 && !asks.clip16)
        LogLine(log, LogWarn, "profile %ld \"%s\" names no script variable, neither %%AVS%% nor %%AVS16%%: unless "
                "a batch it calls reads one, no tool will open the script; check the spelling (a typo such as "
                "%%AV%% is the usual cause)", (long)settings.profileIndex, profileName);

    // A profile that names %AVS16% gets the 16-bit clip beside the 8-bit
    // one: its block, its listener and its script, in that order.
    if (asks.clip16 && !SetUpClip16(&job, source, log)) {
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.batchPath);
        DeleteFileA(job.scriptPath);
        LogNotBegun(log);
        return ExportNotBegun;
    }

    // Only a profile that asks for the sound gets it, whole before the batch
    // starts; the host's sound is not read otherwise. Where it does not ask,
    // a sound file an earlier job of this host left behind (a tool held it
    // open through an abort) goes now.
    SoundPathOf(job.scriptPath, job.soundPath);
    if (!asks.sound) {
        DeleteFileA(job.soundPath);
        job.soundPath[0] = '\0';
    } else {
        SoundReport report;
        DWORD soundStart = GetTickCount();
        SoundResult written = WriteSoundFile(job.soundPath, source, &report);
        if (written != SoundWritten) {
            if (written == SoundAborted)
                LogLine(log, LogInfo, "aborted by the user while the sound was written: nothing was started");
            else
                LogFailure(log, "the sound file could not be written:", job.soundPath, GetLastError());
            CloseClip16Listener(&job);
            CloseListener(job.listener, INVALID_SOCKET);
            ReleaseClip16(&job);
            DeleteFileA(job.batchPath);
            DeleteFileA(job.scriptPath);
            if (written == SoundAborted)
                return ExportEnded;
            LogNotBegun(log);
            return ExportNotBegun;
        }
        LogSound(log, job.soundPath, report, GetTickCount() - soundStart);
    }

    // A command line that does not fit, or a batch that cannot be started,
    // ends the job like any other failed set-up step: nothing may run with
    // arguments cut short, and without a process there is nothing to serve.
    job.encoderStart = StampStart();
    bool started = false;
    if (ComposeCommandLine(job.batchPath, source.outputPath, places.toolsOwnerPath, job.scriptPath, job.port,
                           job.hostProcessId, job.frameRate, job.commandLine) != CommandLineComposed)
        LogLine(log, LogError, "the batch's command line would be longer than %d characters: shorten the output "
                "path or the TEMP folder's", PathBufferSize - 1);
    else if (StartEncoder(job.commandLine, &job.encoderProcess, &job.encoderProcessId, &job.encoderJob)
             != EncoderStarted)
        LogFailure(log, "the batch could not be started:", job.batchPath, GetLastError());
    else
        started = true;
    if (!started) {
        CloseClip16Listener(&job);
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteSoundFile(job, 0);
        ReleaseClip16(&job);
        DeleteFileA(job.batchPath);
        DeleteFileA(job.scriptPath);
        LogNotBegun(log);
        return ExportNotBegun;
    }
    if (job.listener16 == INVALID_SOCKET)
        LogLine(log, LogInfo, "batch started (process %lu); frames served on 127.0.0.1:%u",
                (unsigned long)job.encoderProcessId, (unsigned)job.port);
    else
        LogLine(log, LogInfo, "batch started (process %lu); frames served on 127.0.0.1:%u (the 8-bit clip of "
                "%%AVS%%) and 127.0.0.1:%u (the 16-bit clip of %%AVS16%%)", (unsigned long)job.encoderProcessId,
                (unsigned)job.port, (unsigned)job.port16);

    DWORD startTick = GetTickCount();
    ServeTally tally;
    StartTally(&tally, log, source.frameCount);
    tally.twoClips = job.listener16 != INVALID_SOCKET;
    ServeObserver observer = {&tally, TallyFrameSent, TallyConnectionEnded, TallyListenerFailed, TallyFrameAsked};
    ClipListener clips[MaxClipListeners] = {
        {job.listener, &ClipYuy2, NULL, 0},
        {job.listener16, &ClipYuv444p16, job.block16, job.block16Bytes},
    };
    ServeOutcome outcome = ServeClips(clips, tally.twoClips ? 2 : 1, &source, job.encoderProcess, &job.client,
                                      log ? &observer : NULL);

    // Only an abort while the encoder is connected ends its processes; after
    // any other outcome the batch goes on (or has ended) on its own. The walk
    // ends the tree top down; the job object then ends whatever it missed.
    if (outcome == AbortedConnected) {
        // The walk counts what it ended, the job object what was in it: one
        // may hold what the other missed, so the larger is the lower bound.
        int members = CountJobMembers(job.encoderJob);
        int ended = KillProcessTree(job.encoderProcessId, job.encoderStart.wall, ClockSetBack(job.encoderStart),
                                    job.encoderJob);
        EndEncoderJob(job.encoderJob);
        LogLine(log, LogInfo, "aborted by the user while a tool was connected: the batch and what it started "
                "were ended (%d processes)", ended > members ? ended : members);
    } else {
        job.client = INVALID_SOCKET;
    }
    LogOutcome(log, outcome, job, tally, startTick);
    // Without KILL_ON_JOB_CLOSE, closing the job object ends nothing.
    if (job.encoderJob)
        CloseHandle(job.encoderJob);
    CloseHandle(job.encoderProcess);
    CloseClip16Listener(&job);
    CloseListener(job.listener, job.client);
    if (!DeleteSoundFile(job, outcome == AbortedConnected ? SoundDeletePatienceMs : SoundDeleteShortPatienceMs)) {
        char reason[600];
        DescribeError(GetLastError(), reason, sizeof reason);
        LogLine(log, LogWarn, "the sound file %s stays in TEMP: a program still has it open (%s); the next export "
                "removes it, or delete it once that program has ended", job.soundPath, reason);
    }
    ReleaseClip16(&job);
    DeleteFileA(job.batchPath);
    DeleteFileA(job.scriptPath);
    LogClosing(log, outcome, tally);
    EndTally(&tally);
    return ExportEnded;
}
