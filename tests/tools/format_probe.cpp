// format_probe: an output plug-in that only asks its host for frames, for
// the tests of the stand-in hosts. One build for each host (PROBE_EXEDIT2
// for ExEdit2's .auo2). Its export asks frame 0 in a format no host serves,
// then every frame in YUY2 and in YC48, and writes each answer into the
// export's output file: a line "N FOURCC data" and the frame's bytes, or
// "N FOURCC null".
#include <stdio.h>
#include <string.h>

#ifdef PROBE_EXEDIT2
#include "hosts/exedit2/plugin.h"
#else
#include "hosts/aviutl/plugin.h"
#endif

enum { FourccProbeI420 = 0x30323449, FourccProbeYuy2 = 0x32595559, FourccProbeYc48 = 0x38344359 };

static void Record(FILE *f, int frame, uint32_t fourcc, const void *pixels, size_t bytes)
{
    fprintf(f, "%d %08lx %s\n", frame, (unsigned long)fourcc, pixels ? "data" : "null");
    if (pixels)
        fwrite(pixels, 1, bytes, f);
}

// getFrame is the host's function, called with the frame and the format.
template <typename GetFrame>
static bool AskEveryFrame(FILE *f, GetFrame getFrame, int width, int height, int frames)
{
    if (!f)
        return false;
    const size_t pixels = (size_t)width * height;
    Record(f, 0, FourccProbeI420, getFrame(0, FourccProbeI420), 0);
    for (int n = 0; n < frames; n++) {
        Record(f, n, FourccProbeYuy2, getFrame(n, FourccProbeYuy2), 2 * pixels);
        Record(f, n, FourccProbeYc48, getFrame(n, FourccProbeYc48), 6 * pixels);
    }
    return fclose(f) == 0;
}

#ifdef PROBE_EXEDIT2

static bool ProbeOutput(Output2Info *info)
{
    return AskEveryFrame(_wfopen(info->saveFile, L"wb"), info->getVideo, info->w, info->h, info->n);
}

static Output2PluginTable Table = {0, L"format probe", L"All\0*.*\0\0", L"format probe", ProbeOutput,
                                   NULL, NULL, NULL, NULL};

extern "C" Output2PluginTable *GetOutputPluginTable()
{
    return &Table;
}

#else

static int ProbeOutput(OutputInfo *info)
{
    return AskEveryFrame(fopen(info->outputPath, "wb"), info->getFrame, info->width, info->height,
                         info->frameCount);
}

static OutputPluginTable Table = {0, "format probe", "All\0*.*\0\0", "format probe", NULL, NULL,
                                  ProbeOutput, NULL, NULL, NULL, {0}};

extern "C" OutputPluginTable *__stdcall GetOutputPluginTable()
{
    return &Table;
}

#endif
