// func_output: ExEdit2's OUTPUT_INFO turned into the core's ExportSource,
// with every path the job needs converted to the ANSI code page first. A
// path that does not convert ends the export before anything is written or
// started, with one message that names it.
#include "hosts/exedit2/plugin.h"
#include "job/job.h"

#include <string.h>

static const Output2Info *Info(void *host)
{
    return (const Output2Info *)host;
}

static bool AbortRequested(void *host)
{
    return Info(host)->isAbort();
}

static void ShowProgress(void *host, int32_t done, int32_t total)
{
    Info(host)->restTimeDisplay(done, total);
}

// The core asks in the FourCC of the clip it serves: YUY2, or YC48 for the
// 16-bit clip.
static const void *GetFrame(void *host, int32_t frameNumber, uint32_t fourcc)
{
    return Info(host)->getVideo(frameNumber, fourcc);
}

static const void *GetSound(void *host, int32_t start, int32_t length, int32_t *read)
{
    int got = 0;
    const void *samples = Info(host)->getAudio(start, length, &got, AudioFormatPcm16);
    *read = got;
    return samples;
}

// TEMP as the batch inherits it (the system's folder where it is not set),
// in ANSI; where the long form does not convert, its short (8.3) form.
static bool ReadTempDirAnsi(char *tempDir, ExportLog *log)
{
    static const wchar_t What[] = L"The TEMP folder";
    wchar_t wide[PathBufferSize];
    DWORD length = GetEnvironmentVariableW(L"TEMP", wide, PathBufferSize);
    if (length >= PathBufferSize) {
        RefusePath(log, What, L"(the TEMP variable)", AnsiPathTooLong);
        return false;
    }
    if (length == 0) {
        length = GetTempPathW(PathBufferSize, wide);
        if (length == 0 || length >= PathBufferSize) {
            RefusePath(log, What, L"(the system's temporary folder)", AnsiPathTooLong);
            return false;
        }
        // The names put their own backslash behind the folder.
        if (wide[length - 1] == L'\\')
            wide[length - 1] = L'\0';
    }
    AnsiPathResult result = ConvertToAnsiPath(wide, tempDir);
    if (result == AnsiPathConverted)
        return true;
    wchar_t shortForm[PathBufferSize];
    DWORD shortLength = GetShortPathNameW(wide, shortForm, PathBufferSize);
    if (shortLength > 0 && shortLength < PathBufferSize && ConvertToAnsiPath(shortForm, tempDir) == AnsiPathConverted)
        return true;
    RefusePath(log, What, wide, result);
    return false;
}

LogHandle2 *HostLogger = NULL;

extern "C" void InitializeLogger(LogHandle2 *logger)
{
    HostLogger = logger;
}

// One line of the export's log in ExEdit2's log window, at its level.
static void SendToHostLogger(void *context, LogLevel level, const wchar_t *message)
{
    LogHandle2 *logger = (LogHandle2 *)context;
    void (*call)(LogHandle2 *, const wchar_t *) = level == LogError  ? logger->error
                                                  : level == LogWarn ? logger->warn
                                                                     : logger->info;
    if (call)
        call(logger, message);
}

// framulcator.log beside the .auo2, opened by its UTF-16 path: a folder the
// ANSI code page cannot hold still gets the line that says so.
static void OpenLog(ExportLog *log)
{
    wchar_t ownPath[PathBufferSize];
    wchar_t logPath[PathBufferSize];
    bool beside = OwnPathWide(ownPath) && LogPathBesideWide(ownPath, logPath);
    OpenExportLog(beside ? logPath : NULL, HostLogger ? SendToHostLogger : NULL, HostLogger, log);
}

// A character of the chosen profile that the code page cannot hold: one
// message, as for a path, after the log's lines.
static void ShowUnconvertedMessage(const ProfileCharacter &unconverted, const char *profileFilePath)
{
    static const wchar_t Lead[] = L"Framulcator cannot export.\n\n";
    char text[LogLineCapacity];
    DescribeUnconvertedCharacter(unconverted, profileFilePath, text, sizeof text);
    // The log's line, as a sentence.
    if (text[0] >= 'a' && text[0] <= 'z')
        text[0] = (char)(text[0] - 'a' + 'A');
    enum { LeadLength = sizeof Lead / sizeof Lead[0] - 1 };
    wchar_t message[LeadLength + LogLineCapacity + 1];
    memcpy(message, Lead, sizeof Lead);
    int units = MultiByteToWideChar(CP_ACP, 0, text, -1, message + LeadLength, LogLineCapacity);
    if (units == 0)
        return;
    memcpy(message + LeadLength + units - 1, L".", 2 * sizeof(wchar_t));
    MessageBoxW(NULL, message, L"Framulcator", MB_ICONERROR);
}

// What cannot begin answers false, so that ExEdit2 reports the export as failed.
static bool NotBegun(ExportLog *log)
{
    LogLine(log, LogError, "not begun: nothing was started");
    CloseExportLog(log);
    return false;
}

bool Plugin2Output(Output2Info *info)
{
    char ownPath[PathBufferSize];
    char profileFilePath[PathBufferSize];
    char outputPath[PathBufferSize];
    char tempDir[PathBufferSize];
    ExportLog log;
    OpenLog(&log);

    if (!LocatePlugin(ownPath, profileFilePath, true, &log))
        return NotBegun(&log);
    const wchar_t *saveFile = info->saveFile ? info->saveFile : L"";
    AnsiPathResult result = ConvertToAnsiPath(saveFile, outputPath);
    if (result != AnsiPathConverted) {
        RefusePath(&log, L"The output file", saveFile, result);
        return NotBegun(&log);
    }
    if (!ReadTempDirAnsi(tempDir, &log))
        return NotBegun(&log);

    ExportSource source;
    source.flags = info->flag & (Output2HasVideo | Output2HasAudio);
    source.width = info->w;
    source.height = info->h;
    source.rateNumerator = info->rate;
    source.rateDenominator = info->scale;
    source.frameCount = info->n;
    source.soundRate = info->audioRate;
    source.soundChannels = info->audioChannels;
    source.soundSampleCount = info->audioSampleCount;
    source.outputPath = outputPath;
    source.host = info;
    source.abortRequested = AbortRequested;
    source.showProgress = ShowProgress;
    source.getFrame = GetFrame;
    source.getSound = GetSound;
    source.frameSent = NULL;       // this host has no frame-sent notice
    if (!info->getAudio)
        source.flags &= ~ExportHasSound;

    ExportPlaces places;
    places.profileFilePath = profileFilePath;
    places.toolsOwnerPath = ownPath;   // the tools folder lies beside the .auo2
    places.tempDir = tempDir;
    places.log = &log;
    ProfileCharacter unconverted;
    unconverted.line = 0;
    places.unconverted = &unconverted;
    // The settings as they stand at the start: the host may load another
    // project's, or show the dialog, while the export runs.
    PluginSettings settings = CurrentSettings;
    bool ran = RunExport(source, places, settings) == ExportEnded;
    if (unconverted.line > 0)
        ShowUnconvertedMessage(unconverted, profileFilePath);
    CloseExportLog(&log);
    return ran;
}
