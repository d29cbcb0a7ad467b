// outputEntry: the host's OutputInfo turned into the core's ExportSource. The
// calls below only forward to the host's own functions, with the host's
// argument forms (int answers).
#include "hosts/aviutl/plugin.h"
#include "job/job.h"

static const OutputInfo *Info(void *host)
{
    return (const OutputInfo *)host;
}

static bool AbortRequested(void *host)
{
    return Info(host)->abortRequested() != 0;
}

static void ShowProgress(void *host, int32_t done, int32_t total)
{
    Info(host)->showProgress(done, total);
}

// The core asks in the FourCC of the clip it serves (YUY2 or YC48), which
// is what AviUtl's extended frame call takes.
static const void *GetFrame(void *host, int32_t frameNumber, uint32_t fourcc)
{
    return Info(host)->getFrame(frameNumber, fourcc);
}

static const void *GetSound(void *host, int32_t start, int32_t length, int32_t *read)
{
    int got = 0;
    const void *samples = Info(host)->getAudio(start, length, &got);
    *read = got;
    return samples;
}

static void FrameSent(void *host)
{
    Info(host)->notifyFrameSent();
}

void DescribeExport(const OutputInfo *info, ExportSource *out)
{
    ExportSource &source = *out;
    source.flags = info->flags & (OutputHasVideo | OutputHasAudio);
    source.width = info->width;
    source.height = info->height;
    source.rateNumerator = info->rateNumerator;
    source.rateDenominator = info->rateDenominator;
    source.frameCount = info->frameCount;
    source.soundRate = info->audioRate;
    source.soundChannels = info->audioChannels;
    source.soundSampleCount = info->audioSampleCount;
    source.outputPath = info->outputPath;
    source.host = (void *)info;   // only its functions are called
    source.abortRequested = AbortRequested;
    source.showProgress = ShowProgress;
    source.getFrame = GetFrame;
    source.getSound = GetSound;
    source.frameSent = FrameSent;
    // A host that sets the sound flag without a function has no sound to give.
    if (!info->getAudio)
        source.flags &= ~ExportHasSound;
}

int PluginOutput(OutputInfo *info)
{
    ExportSource source;
    DescribeExport(info, &source);
    // framulcator.log beside framulcator.ini; AviUtl has no log of its own.
    wchar_t logPath[PathBufferSize];
    ExportLog log;
    OpenExportLog(LogPathBeside(ProfileFilePath, logPath) ? logPath : NULL, NULL, NULL, &log);
    ExportPlaces places;
    places.profileFilePath = ProfileFilePath;
    places.toolsOwnerPath = HostExePath;
    places.tempDir = NULL;   // read from TEMP once the listener is open, as always
    places.log = &log;
    places.unconverted = NULL;   // AviUtl 1.x users get the log's line alone
    // A set-up that failed is still success to AviUtl, as it always was.
    int answer = RunExport(source, places, CurrentSettings) == ExportSocketsUnavailable ? 0 : 1;
    CloseExportLog(&log);
    return answer;
}
