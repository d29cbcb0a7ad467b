// One export, from the host's call to its answer. Every exit releases what
// the job holds at that point, in the order it was acquired backwards:
//
//   exit                          released, in this order                      result
//   width not a multiple of 4     nothing (the width message is shown)         Ended
//   SocketLayerUnavailable        nothing                                      SocketsUnavailable
//   NoSocket                      the socket layer (inside OpenListener)       SocketsUnavailable
//   BindFailed                    socket, socket layer (inside OpenListener)   Ended
//   temp folder or names too long listener                                     Ended
//   script not creatable          listener                                     Ended
//   profile missing, batch not    listener, script file                        Ended
//     creatable
//   sound not creatable, aborted  sound file (inside WriteSoundFile),          Ended
//     while the sound is written    listener, batch file, script file
//   command line too long,        listener, sound file, batch file,            Ended
//     encoder not started           script file
//   EncoderFinished, AbortedIdle, job object and process handle, listener,     Ended
//     ListenerFailed                sound file, batch file, script file
//   AbortedConnected              process tree, then what is left of the job   Ended
//                                   object; job object and process handle,
//                                   listener and client, sound file, batch
//                                   file, script file
//
// "listener" stands for CloseListener: the listening socket, the client if
// any, then the socket layer. The sound file exists only for a profile that
// names %WAV% (for any other, one an earlier job left is deleted when the
// batch has been written). A host is told success for Ended (the .auo
// answers 1) and failure for SocketsUnavailable (0).
#include "job/job.h"
#include "server/server.h"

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
static void DeleteSoundFile(const OutputJob &job, DWORD patienceMs)
{
    if (job.soundPath[0] == '\0')
        return;
    for (DWORD waited = 0; !DeleteFileA(job.soundPath); waited += SoundDeleteRetryMs) {
        DWORD error = GetLastError();
        if (waited >= patienceMs || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
            return;
        Sleep(SoundDeleteRetryMs);
    }
}

ExportResult RunExport(const ExportSource &source, const ExportPlaces &places,
                       const PluginSettings &settings)
{
    OutputJob job;

    if (source.width % 4 != 0) {
        MessageBoxA(NULL, WidthMessage, MessageCaption, MB_ICONERROR);
        return ExportEnded;
    }

    job.frameRate = (float)((double)source.rateNumerator / (double)source.rateDenominator);
    job.hostProcessId = GetCurrentProcessId();

    switch (OpenListener(&job.listener, &job.port)) {
    case ListenerOpened:
        break;
    case SocketLayerUnavailable:
    case NoSocket:
        return ExportSocketsUnavailable;
    case BindFailed:
        return ExportEnded;
    }

    if (TakeTempDir(places, job.tempDir) != TempDirRead
        || TempPaths(job.tempDir, job.hostProcessId, job.scriptPath, job.batchPath) != TempPathsComposed) {
        CloseListener(job.listener, INVALID_SOCKET);
        return ExportEnded;
    }

    if (WriteFrameSourceScript(job.scriptPath, job.port) != WriteOk) {
        CloseListener(job.listener, INVALID_SOCKET);
        return ExportEnded;
    }

    bool namesSound = false;
    if (WriteEncoderBatch(job.batchPath, places.profileFilePath, settings, &namesSound) != WriteOk) {
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.scriptPath);
        return ExportEnded;
    }

    // Only a profile that asks for the sound gets it, whole before the batch
    // starts; the host's sound is not read otherwise. Where it does not ask,
    // a sound file an earlier job of this host left behind (a tool held it
    // open through an abort) goes now.
    SoundPathOf(job.scriptPath, job.soundPath);
    if (!namesSound) {
        DeleteFileA(job.soundPath);
        job.soundPath[0] = '\0';
    } else if (WriteSoundFile(job.soundPath, source) != SoundWritten) {
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.batchPath);
        DeleteFileA(job.scriptPath);
        return ExportEnded;
    }

    // A command line that does not fit, or a batch that cannot be started,
    // ends the job like any other failed set-up step: nothing may run with
    // arguments cut short, and without a process there is nothing to serve.
    job.encoderStart = StampStart();
    if (ComposeCommandLine(job.batchPath, source.outputPath, places.toolsOwnerPath, job.scriptPath,
                           job.port, job.hostProcessId, job.frameRate, job.commandLine) != CommandLineComposed
        || StartEncoder(job.commandLine, &job.encoderProcess, &job.encoderProcessId, &job.encoderJob)
               != EncoderStarted) {
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteSoundFile(job, 0);
        DeleteFileA(job.batchPath);
        DeleteFileA(job.scriptPath);
        return ExportEnded;
    }

    ServeOutcome outcome = ServeUntilDone(job.listener, &source, job.encoderProcess, &job.client);

    // Only an abort while the encoder is connected ends its processes; after
    // any other outcome the batch goes on (or has ended) on its own. The walk
    // ends the tree top down; the job object then ends whatever it missed.
    if (outcome == AbortedConnected) {
        KillProcessTree(job.encoderProcessId, job.encoderStart.wall, ClockSetBack(job.encoderStart),
                        job.encoderJob);
        EndEncoderJob(job.encoderJob);
    } else {
        job.client = INVALID_SOCKET;
    }
    // Without KILL_ON_JOB_CLOSE, closing the job object ends nothing.
    if (job.encoderJob)
        CloseHandle(job.encoderJob);
    CloseHandle(job.encoderProcess);
    CloseListener(job.listener, job.client);
    DeleteSoundFile(job, outcome == AbortedConnected ? SoundDeletePatienceMs : SoundDeleteShortPatienceMs);
    DeleteFileA(job.batchPath);
    DeleteFileA(job.scriptPath);
    return ExportEnded;
}
