// One export, from the host's call to its answer. Every exit releases what
// the job holds at that point, in the fixed order this table gives: the
// batch's process, then the sockets and pipes, then the files, each latest
// first:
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
//   a clip not set up (its frame  the clips (inside SetUpClips), listener,     NotBegun
//     too large, no memory for      batch file, script file
//     its block, no name for its
//     pipe, its listener, script
//     or pipe not made)
//   sound not creatable           sound file (inside WriteSoundFile), the      NotBegun
//                                   clips, listener, batch file, script file
//   aborted while the sound is    the same                                     Ended
//     written
//   command line too long,        the clips, listener, sound file, batch       NotBegun
//     encoder not started           file, script file
//   EncoderFinished, AbortedIdle, job object and process handle, the clips,    Ended
//     ListenerFailed                listener, sound file, batch file, script
//                                   file, tally
//   AbortedConnected              process tree, then what is left of the job   Ended
//                                   object; then as above, a listener's client
//                                   closed with the listener, a stream's with
//                                   its pipe among the clips
//
// "listener" stands for CloseListener: the listening socket, the client if
// any, then the socket layer. "the clips" stands for ReleaseClips: latest
// first, each clip's listener or pipe, its script and its block; there is a
// clip only for a profile that names %AVS16% (the 16-bit clip) or a stream
// (%Y4M%, %Y4M10%, %Y4M16%), and the sound file only for one that names %WAV%
// (for any other, one an earlier job left is deleted when the batch has been
// written). The tally is the log's count of frames served, taken just before
// serving. The log itself belongs to the host's adapter, which opens it
// before and closes it after. The .auo answers 0 for SocketsUnavailable and 1
// for everything else, as it always did; the .auo2 answers true for Ended
// alone.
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

static bool NamesAStream(const ProfileAsks &asks)
{
    for (int kind = 0; kind < StreamKinds; kind++) {
        if (asks.stream[kind])
            return true;
    }
    return false;
}

// "%Y4M%", "%Y4M% and %Y4M10%", "%Y4M%, %Y4M10% and %Y4M16%": the streams
// the profile names.
static void NameTheStreams(const ProfileAsks &asks, char *out, int outSize)
{
    const char *named[StreamKinds];
    int count = 0;
    for (int kind = 0; kind < StreamKinds; kind++) {
        if (asks.stream[kind])
            named[count++] = ClipVariable(StreamFormat(kind));
    }
    int used = 0;
    out[0] = '\0';
    for (int i = 0; i < count && used >= 0 && used < outSize; i++)
        used += snprintf(out + used, outSize - used, "%s%s", i == 0 ? "" : i == count - 1 ? " and " : ", ", named[i]);
}

// The usual mistakes in naming the scripts. A line may call a batch of its
// own that reads a variable, so the export runs all the same. Answers whether
// the profile takes only the sound: it names %WAV% and no form of a script.
static bool LogWhatTheProfileNames(ExportLog *log, const PluginSettings &settings, const char *name,
                                   const ProfileAsks &asks)
{
    const bool clip16Form = asks.clip16Substring || asks.clip16Delayed || asks.clip16Name;
    if (clip16Form && !asks.clip16) {
        const char *forms[3];
        int count = 0;
        if (asks.clip16Substring)
            forms[count++] = "%AVS16:...%";
        if (asks.clip16Delayed)
            forms[count++] = "!AVS16!";
        if (asks.clip16Name)
            forms[count++] = "tavrine16.avs (its name written out)";
        char named[96];
        snprintf(named, sizeof named, "%s%s%s%s%s", forms[0], count == 2 ? " and " : count == 3 ? ", " : "",
                 count > 1 ? forms[1] : "", count == 3 ? " and " : "", count == 3 ? forms[2] : "");
        LogLine(log, LogWarn, "profile %ld \"%s\" names the 16-bit script only as %s: only the plain %%AVS16%% gets "
                "the 16-bit clip (its line in the batch and its script), so %s nothing; write %%AVS16%% itself",
                (long)settings.profileIndex, name, named, count > 1 ? "those forms receive" : "that form receives");
        return false;
    }
    if (asks.script8 || asks.clip16 || NamesAStream(asks))
        return false;
    if (asks.sound) {
        LogLine(log, LogInfo, "profile %ld \"%s\" takes only the sound (%%WAV%%) and names no script, so no frame "
                "is served", (long)settings.profileIndex, name);
        return true;
    }
    LogLine(log, LogWarn, "profile %ld \"%s\" names no script variable, neither %%AVS%% nor %%AVS16%%: unless a "
            "batch it calls reads one, no tool will open the script; check the spelling (a typo such as %%AV%% is "
            "the usual cause)", (long)settings.profileIndex, name);
    return false;
}

static void LogNotBegun(ExportLog *log)
{
    LogLine(log, LogError, "not begun: nothing was started");
}

static void LogSound(ExportLog *log, const char *soundPath, const SoundReport &report, DWORD ms)
{
    LogSeconds took = SecondsOf(ms);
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

// A stream no tool opened while other clips were served: the frames count as
// served, so without this the log would not show that the stream's tool
// never ran or was given the wrong path.
static void LogUnopenedStreams(ExportLog *log, const OutputJob &job, const ServeTally &tally)
{
    for (int32_t i = 0; i < job.clips.count && 1 + i < MaxClipSources; i++) {
        const ExportClip &clip = job.clips.clip[i];
        if (clip.pipeOpen && tally.connectionsOf[1 + i] == 0)
            LogLine(log, LogWarn, "no tool opened %s's pipe: check the profile's command lines and that the tool "
                    "is given the pipe's path as its input file", ClipVariable(clip.format));
    }
}

// What the batch and the user did; the closing line comes after the clean-up.
static void LogOutcome(ExportLog *log, ServeOutcome outcome, const OutputJob &job, const ServeTally &tally,
                       DWORD startTick)
{
    LogSeconds ran = SecondsOf(GetTickCount() - startTick);
    switch (outcome) {
    case EncoderFinished: {
        DWORD code = 0;
        if (GetExitCodeProcess(job.encoderProcess, &code))
            LogLine(log, LogInfo, "batch ended after %lu.%lu s with exit code %lu", ran.whole, ran.tenths,
                    (unsigned long)code);
        else
            LogLine(log, LogInfo, "batch ended after %lu.%lu s", ran.whole, ran.tenths);
        if (tally.connections == 0 && !tally.soundOnly && NamesAStream(job.asks)) {
            char streams[64];
            NameTheStreams(job.asks, streams, sizeof streams);
            LogLine(log, LogWarn, "no tool opened %s%s's pipe: check the profile's command lines and that the tool "
                    "is given the pipe's path as its input file", job.asks.script8 || job.asks.clip16 ?
                    "the script, nor " : "", streams);
        } else if (tally.connections == 0 && !tally.soundOnly) {
            LogLine(log, LogWarn, "no tool opened the script: check the profile's command lines and that the "
                    "encoder reads AviSynth scripts");
        } else {
            LogUnopenedStreams(log, job, tally);
        }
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
        if (tally.connections == 0 && tally.soundOnly)
            LogLine(log, LogInfo, "done: no frame was served, as the profile takes only the sound");
        else if (tally.connections == 0)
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

// ---- The export ----

// The streams' pipe names for the batch, drawn before it is written: the
// batch's lines give them to the tools. Where the random source fails they
// stay empty, and only a profile that names a stream fails for it.
static void NameStreamPipes(OutputJob *job, StreamNames *names)
{
    memset(names, 0, sizeof *names);
    job->streamNameError = 0;
    char stem[PipeNameCapacity];
    if (!DrawPipeNonce(job->hostProcessId, stem, sizeof stem)) {
        job->streamNameError = GetLastError();
        return;
    }
    for (int kind = 0; kind < StreamKinds; kind++)
        ComposePipeName(stem, StreamSuffix(kind), names->name[kind]);
}

// "batch started (process N); frames served on 127.0.0.1:P", then the
// 16-bit clip's port and each stream's pipe, where the profile has them.
static void LogBatchStarted(ExportLog *log, const OutputJob &job)
{
    if (!log)
        return;
    char served[1024];
    int used = snprintf(served, sizeof served, "127.0.0.1:%u", (unsigned)job.port);
    int streams = 0;
    for (int32_t i = 0; i < job.clips.count && used >= 0 && used < (int)sizeof served; i++) {
        const ExportClip &clip = job.clips.clip[i];
        int room = (int)sizeof served - used;
        if (!clip.pipeOpen)
            used += snprintf(served + used, room, " (the 8-bit clip of %%AVS%%) and 127.0.0.1:%u (%s)",
                             (unsigned)clip.port, ClipDescription(clip.format));
        else
            used += snprintf(served + used, room, "%s %s (%s)", streams++ == 0 ? ", and as YUV4MPEG2 on" : " and",
                             clip.pipe.name, ClipVariable(clip.format));
    }
    LogLine(log, LogInfo, "batch started (process %lu); frames served on %s", (unsigned long)job.encoderProcessId,
            served);
}

ExportResult RunExport(const ExportSource &source, const ExportPlaces &places,
                       const PluginSettings &settings)
{
    OutputJob job;
    job.clips.count = 0;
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

    StreamNames streams;
    NameStreamPipes(&job, &streams);
    ProfileCharacter unconverted;
    switch (WriteEncoderBatch(job.batchPath, places.profileFilePath, settings, &streams, &job.asks, &unconverted)) {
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
    const bool soundOnly = profileFound && LogWhatTheProfileNames(log, settings, profileName, job.asks);

    // The 16-bit clip and the streams the profile names, beside the 8-bit clip.
    if (!SetUpClips(&job, source, job.asks, streams, log)) {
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
    if (!job.asks.sound) {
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
            ReleaseClips(&job);
            CloseListener(job.listener, INVALID_SOCKET);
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
        ReleaseClips(&job);
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteSoundFile(job, 0);
        DeleteFileA(job.batchPath);
        DeleteFileA(job.scriptPath);
        LogNotBegun(log);
        return ExportNotBegun;
    }
    LogBatchStarted(log, job);

    DWORD startTick = GetTickCount();
    ServeTally tally;
    StartTally(&tally, log, source.frameCount);
    ClipSource sources[MaxClipSources];
    int sourceCount = ClipSourcesOf(&job, sources);
    for (int i = 1; i < sourceCount; i++)
        tally.namesClips = tally.namesClips || !sources[i].pipe;
    tally.soundOnly = soundOnly;
    ServeObserver observer = TallyObserver(&tally);
    ServeOutcome outcome = ServeClips(sources, sourceCount, &source, job.encoderProcess, &job.client,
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
    ReleaseClips(&job);
    CloseListener(job.listener, job.client);
    if (!DeleteSoundFile(job, outcome == AbortedConnected ? SoundDeletePatienceMs : SoundDeleteShortPatienceMs)) {
        char reason[600];
        DescribeError(GetLastError(), reason, sizeof reason);
        LogLine(log, LogWarn, "the sound file %s stays in TEMP: a program still has it open (%s); the next export "
                "removes it, or delete it once that program has ended", job.soundPath, reason);
    }
    DeleteFileA(job.batchPath);
    DeleteFileA(job.scriptPath);
    LogClosing(log, outcome, tally);
    EndTally(&tally);
    return ExportEnded;
}
