// The clips an export serves beside the 8-bit clip of %AVS%, each only for a
// profile that names its variable: the 16-bit clip of %AVS16% (a listener of
// its own, its script and the block each frame is converted into) and the
// YUV4MPEG2 streams of %Y4M%, %Y4M10% and %Y4M16% (a pipe each, and a
// block). One list, set up in order and released latest first.
#include "job/job.h"

#include <stdio.h>
#include <string.h>

// One row per stream kind. The getters below index the table without a range check, so a kind must
// lie between 0 and StreamKinds - 1.
struct StreamKindInfo {
    const ClipFormat *format;
    // The streams of one export share a single drawn stem, so the suffix is what keeps their pipe
    // names apart.
    const char *suffix;            // of the pipe's name
};

// The row order is the kind number that also indexes asks.stream and the drawn pipe names, so
// moving a row here would pair a stream with another's variable and pipe.
static const StreamKindInfo Streams[StreamKinds] = {
    {&StreamYuv420, ""},
    {&StreamYuv420p10, "10"},
    {&StreamYuv444p16, "16"},
};

const ClipFormat *StreamFormat(int kind)
{
    return Streams[kind].format;
}

const char *StreamSuffix(int kind)
{
    return Streams[kind].suffix;
}

// Every clip an export may serve, as its tools name it and the log calls it.
static const struct {
    const ClipFormat *format;
    const char *variable;
    const char *description;
} ClipNames[] = {
    {&ClipYuy2, "%AVS%", "the 8-bit clip of %AVS%"},
    {&ClipYuv444p16, "%AVS16%", "the 16-bit clip of %AVS16%"},
    {&StreamYuv420, "%Y4M%", "the 8-bit 4:2:0 stream of %Y4M%"},
    {&StreamYuv420p10, "%Y4M10%", "the 10-bit 4:2:0 stream of %Y4M10%"},
    {&StreamYuv444p16, "%Y4M16%", "the 16-bit 4:4:4 stream of %Y4M16%"},
};

// Compares addresses, not contents: a copy of a ClipFormat would not match. A format outside the
// table falls back to row 0 and is named as the 8-bit clip.
static int ClipNameOf(const ClipFormat *format)
{
    for (size_t i = 0; i < sizeof ClipNames / sizeof ClipNames[0]; i++) {
        if (ClipNames[i].format == format)
            return (int)i;
    }
    return 0;
}

const char *ClipVariable(const ClipFormat *format)
{
    return ClipNames[ClipNameOf(format)].variable;
}

const char *ClipDescription(const ClipFormat *format)
{
    return ClipNames[ClipNameOf(format)].description;
}

// A record that holds nothing yet, counted at once, so that ReleaseClips
// gives back whatever it comes to hold.
static ExportClip *NewClip(OutputJob *job, const ClipFormat *format)
{
    ExportClip *clip = &job->clips.clip[job->clips.count++];
    clip->format = format;
    // These are the values ReleaseClips leaves behind as well. The pipe member is not cleared, so
    // it may be read only while pipeOpen is true.
    clip->listener = INVALID_SOCKET;
    clip->port = 0;
    clip->scriptPath[0] = '\0';
    clip->pipeOpen = false;
    clip->block = NULL;
    clip->blockBytes = 0;
    return clip;
}

// Allocated once for the export, never per frame.
static bool TakeBlock(ExportClip *clip, int32_t bytes, ExportLog *log)
{
    // Flags of 0 leave the memory unzeroed, so the block holds nothing meaningful until a frame
    // has been written into it.
    clip->block = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)bytes);
    if (!clip->block) {
        LogLine(log, LogError, "%s cannot be served: no memory for its frame of %ld bytes",
                ClipDescription(clip->format), (long)bytes);
        return false;
    }
    clip->blockBytes = bytes;
    return true;
}

// True means refused, with the reason already logged; a caller only has to return false. A zero or
// negative width or height is refused.
static bool RefuseNoPixels(const ExportSource &source, const ClipFormat *format, ExportLog *log)
{
    if (source.width > 0 && source.height > 0)
        return false;
    LogLine(log, LogError, "%s cannot be served: a %ldx%ld frame has no pixels to convert", ClipDescription(format),
            (long)source.width, (long)source.height);
    return true;
}

// Its block, listener and script, in that order.
static bool SetUpClip16(OutputJob *job, const ExportSource &source, ExportLog *log)
{
    ExportClip *clip = NewClip(job, &ClipYuv444p16);
    if (RefuseNoPixels(source, clip->format, log))
        return false;
    FrameSizes sizes;
    // This format takes 6 bytes a pixel, three planes of 2 bytes each: 1920x1080 gives 12441600.
    // The logged product starts from a long long, so it does not wrap at the sizes refused here.
    if (!ComputeFrameSizes(ClipYuv444p16, source.width, source.height, LongestFrameHeadLength, &sizes)) {
        LogLine(log, LogError, "the 16-bit clip of %%AVS16%% cannot be served: a %ldx%ld frame is %lld bytes in it, "
                "more than a frame reply's 32-bit length can carry", (long)source.width, (long)source.height,
                (long long)6 * source.width * source.height);
        return false;
    }
    // Composed in a local buffer, because ReleaseClips deletes whatever path the record holds.
    // Were it stored now, a later failure would delete a file this set-up had not written.
    char scriptPath[PathBufferSize];
    if (!Clip16ScriptPathOf(job->scriptPath, scriptPath)) {
        LogLine(log, LogError, "the TEMP folder %s cannot be used: the 16-bit clip's script path would be longer "
                "than %d characters", job->tempDir, PathBufferSize - 1);
        return false;
    }
    if (!TakeBlock(clip, sizes.pixelBytes, log))
        return false;
    int error = 0;
    // The listener has to be open before the script is written, since the script carries the port
    // that is only known from here on.
    switch (OpenSecondListener(&clip->listener, &clip->port, &error)) {
    case ListenerOpened:
        break;
    case NoSocket:
        LogFailure(log, "no socket could be had for", "the 16-bit clip's frame server", (DWORD)error);
        return false;
    default:
        LogFailure(log, "the 16-bit clip's frame server could not be bound to", "127.0.0.1", (DWORD)error);
        return false;
    }
    // A script cut short is deleted by its writer; only a whole one is kept.
    if (WriteClip16Script(scriptPath, clip->port) != WriteOk) {
        LogFailure(log, "the 16-bit clip's script could not be written:", scriptPath, GetLastError());
        return false;
    }
    // From here the record owns the script file, and ReleaseClips will delete it.
    memcpy(clip->scriptPath, scriptPath, sizeof scriptPath);
    return true;
}

// Its header and frame size, checked before anything is taken; then its
// block and its pipe.
static bool SetUpStream(OutputJob *job, const ExportSource &source, int kind, const char *name, ExportLog *log)
{
    ExportClip *clip = NewClip(job, StreamFormat(kind));
    const char *what = ClipDescription(clip->format);
    // The name was drawn before the batch was written, and other calls have run since. The reason
    // therefore comes from the error saved in the job, not from GetLastError.
    if (name[0] == '\0') {
        char reason[600];
        DescribeError(job->streamNameError, reason, sizeof reason);
        LogLine(log, LogError, "%s cannot be served: the system's random source gave no name for its pipe (%s)", what,
                reason);
        return false;
    }
    if (RefuseNoPixels(source, clip->format, log))
        return false;
    char header[StreamHeaderCapacity];
    // Composed into a local buffer first, so that a bad frame rate is refused before any memory or
    // pipe is taken. A negative length is the refusal.
    int headerLength = ComposeStreamHeader(*clip->format, source.width, source.height, source.rateNumerator,
                                           source.rateDenominator, header);
    if (headerLength < 0) {
        LogLine(log, LogError, "%s cannot be served: its header takes a frame rate of whole positive numbers, not "
                "%ld/%ld", what, (long)source.rateNumerator, (long)source.rateDenominator);
        return false;
    }
    FrameSizes sizes;
    if (!ComputeFrameSizes(*clip->format, source.width, source.height, StreamFrameLineLength, &sizes)) {
        LogLine(log, LogError, "%s cannot be served: a %ldx%ld frame is more bytes than 32 bits can count", what,
                (long)source.width, (long)source.height);
        return false;
    }
    // One block holds the line that opens each frame and the pixels after it, hence the sum; the
    // 16-bit clip's block is for pixels alone.
    if (!TakeBlock(clip, StreamFrameLineLength + sizes.pixelBytes, log))
        return false;
    DWORD error = 0;
    switch (OpenPipeServer(name, &clip->pipe, &error)) {
    case PipeOpened:
        break;
    case PipeNameTaken: {
        char reason[600];
        DescribeError(error, reason, sizeof reason);
        LogLine(log, LogError, "the pipe %s for %s could not be created: the name exists, so another program made "
                "it first (%s); export again, which draws a new name", name, ClipVariable(clip->format), reason);
        return false;
    }
    case PipeNotSecured:
        LogFailure(log, "the pipe could not be made private to this user (its security descriptor):", name, error);
        return false;
    default:
        LogFailure(log, "the pipe could not be created:", name, error);
        return false;
    }
    // Set only once the pipe exists, since this flag alone makes ReleaseClips close it and
    // ClipSourcesOf hand it out.
    clip->pipeOpen = true;
    // The extra byte copies the terminating zero, which headerLength does not count.
    memcpy(clip->pipe.header, header, (size_t)headerLength + 1);
    clip->pipe.headerLength = headerLength;
    return true;
}

// The names must be the ones already written into the batch, or the tools would open other pipes.
// After false, no clip is left, and the caller releases only its own listener and files.
bool SetUpClips(OutputJob *job, const ExportSource &source, const ProfileAsks &asks, const StreamNames &streams,
                ExportLog *log)
{
    job->clips.count = 0;
    // A profile that does not name the 16-bit clip counts as ready without any set-up. The first
    // failure stops the loop below. With %AVS16% and %Y4M10% asked for, clip[0] is the 16-bit clip
    // and clip[1] the 10-bit stream.
    bool ready = !asks.clip16 || SetUpClip16(job, source, log);
    for (int kind = 0; ready && kind < StreamKinds; kind++) {
        if (asks.stream[kind])
            ready = SetUpStream(job, source, kind, streams.name[kind], log);
    }
    if (!ready)
        ReleaseClips(job);
    return ready;
}

// Works on half-built records, since each resource is tested or reset on its own. A second call
// finds a count of 0 and does nothing.
void ReleaseClips(OutputJob *job)
{
    for (int32_t i = job->clips.count - 1; i >= 0; i--) {
        ExportClip *clip = &job->clips.clip[i];
        if (clip->pipeOpen)
            ClosePipeServer(&clip->pipe);
        clip->pipeOpen = false;
        // Reached for streams too, whose listener is still INVALID_SOCKET.
        CloseSecondListener(clip->listener);
        clip->listener = INVALID_SOCKET;
        if (clip->scriptPath[0] != '\0')
            DeleteFileA(clip->scriptPath);
        clip->scriptPath[0] = '\0';
        if (clip->block)
            HeapFree(GetProcessHeap(), 0, clip->block);
        clip->block = NULL;
        clip->blockBytes = 0;
    }
    job->clips.count = 0;
}

// The array needs room for one more entry than there are clips. The entries point into the job's
// pipes and blocks, so serving must be over before ReleaseClips runs.
int ClipSourcesOf(OutputJob *job, ClipSource *sources)
{
    // The 8-bit clip takes slot 0 with the job's own listener and no block, so clip i is source 1
    // + i; the log's per-source connection counts rely on that shift.
    sources[0] = ClipSource{job->listener, NULL, &ClipYuy2, NULL, 0};
    for (int32_t i = 0; i < job->clips.count; i++) {
        ExportClip &clip = job->clips.clip[i];
        // A NULL pipe marks a clip served through its listener, which is how RunExport tells the
        // 16-bit clip from a stream.
        sources[1 + i] = ClipSource{clip.listener, clip.pipeOpen ? &clip.pipe : NULL, clip.format, clip.block,
                                    clip.blockBytes};
    }
    return 1 + job->clips.count;
}
