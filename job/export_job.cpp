// One export, from the host's call to its answer. Every exit releases what
// the job holds at that point, in the order it was acquired backwards:
//
//   exit                          released, in this order                      host told
//   width not a multiple of 4     nothing (the width message is shown)         1
//   SocketLayerUnavailable        nothing                                      0
//   NoSocket                      the socket layer (inside OpenListener)       0
//   BindFailed                    socket, socket layer (inside OpenListener)   1
//   temp folder or names too long listener                                     1
//   script not creatable          listener                                     1
//   profile missing, batch not    listener, script file                        1
//     creatable
//   command line too long,        listener, batch file, script file            1
//     encoder not started
//   EncoderFinished, AbortedIdle, process handle, listener, batch file,         1
//     ListenerFailed                script file
//   AbortedConnected              process tree, process handle, listener and   1
//                                   client, batch file, script file
//
// "listener" stands for CloseListener: the listening socket, the client if
// any, then the socket layer.
#include "job/job.h"
#include "server/server.h"

#include <string.h>

static const char WidthMessage[] = "Width of video must be 4mod.";
static const char MessageCaption[] = "Framulcator";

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

    if (WriteEncoderBatch(job.batchPath, places.profileFilePath, settings) != WriteOk) {
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.scriptPath);
        return ExportEnded;
    }

    // A command line that does not fit, or a batch that cannot be started,
    // ends the job like any other failed set-up step: nothing may run with
    // arguments cut short, and without a process there is nothing to serve.
    GetSystemTimeAsFileTime(&job.encoderStartTime);
    if (ComposeCommandLine(job.batchPath, source.outputPath, places.toolsOwnerPath, job.scriptPath,
                           job.port, job.hostProcessId, job.frameRate, job.commandLine) != CommandLineComposed
        || StartEncoder(job.commandLine, &job.encoderProcess, &job.encoderProcessId) != EncoderStarted) {
        CloseListener(job.listener, INVALID_SOCKET);
        DeleteFileA(job.batchPath);
        DeleteFileA(job.scriptPath);
        return ExportEnded;
    }

    ServeOutcome outcome = ServeUntilDone(job.listener, &source, job.encoderProcess, &job.client);

    // Only an abort while the encoder is connected ends its processes; after
    // any other outcome the batch goes on (or has ended) on its own.
    if (outcome == AbortedConnected)
        KillProcessTree(job.encoderProcessId, job.encoderStartTime);
    else
        job.client = INVALID_SOCKET;
    CloseHandle(job.encoderProcess);
    CloseListener(job.listener, job.client);
    DeleteFileA(job.batchPath);
    DeleteFileA(job.scriptPath);
    return ExportEnded;
}
