// bench_convert: one of the plug-in core's conversions on its own, the work
// a converting clip or stream adds to every frame it serves.
//
//   bench_convert --width W --height H --ms M [--warmup-ms U] [--format F]
//     Converts the stand-in host's picture (frame 0, what its --static-frame
//     hands out: tools/pattern_yc48.h's YC48, or tools/pattern.h's YUY2 for
//     y4m) with the core's own conversion of format F into a block sized by
//     the core's ComputeFrameSizes for that format:
//       clip16   ConvertYc48ToYuv444p16, the 16-bit clip of %AVS16% (default)
//       y4m      ConvertYuy2ToYuv420, the stream of %Y4M%
//       y4m10    ConvertYc48ToYuv420p10, the stream of %Y4M10%
//       y4m16    ConvertYc48ToYuv444p16, the stream of %Y4M16%
//     for U ms (default 150) not counted and then M ms,
//     and prints one line per pair of conversions that started after the
//     warm-up, "cold=US warm=US": cold after the caches were flushed by
//     writing through 64 MiB of other memory, as the frame's sends and the
//     client's receives churn them between two served frames; warm right
//     after, on the same buffers.
#include "bench/bench_common.h"
#include "tools/pattern.h"
#include "tools/pattern_yc48.h"

// Twice the largest last-level cache of the machines this runs on.
enum { FlushBytes = 64 << 20 };

// One write a cache line, so every line is read and left dirty, as the
// socket buffers and the client's frame buffer are.
static void FlushCaches(std::vector<uint8_t> &other)
{
    for (size_t i = 0; i < other.size(); i += 64)
        other[i]++;
}

// A conversion as the serving code calls it, with the format its block is
// sized by and the head that goes in front of the block.
struct Conversion {
    const char *name;
    const ClipFormat *format;
    int32_t headLength;
    bool fromYuy2;                 // else from YC48
    void (*convert)(const void *hostFrame, const FrameSizes &sizes, uint8_t *block);
};

static const Conversion Conversions[] = {
    {"clip16", &ClipYuv444p16, LongestFrameHeadLength, false, ConvertYc48ToYuv444p16},
    {"y4m", &StreamYuv420, StreamFrameLineLength, true, ConvertYuy2ToYuv420},
    {"y4m10", &StreamYuv420p10, StreamFrameLineLength, false, ConvertYc48ToYuv420p10},
    {"y4m16", &StreamYuv444p16, StreamFrameLineLength, false, ConvertYc48ToYuv444p16},
};

int main(int argc, char **argv)
{
    int width = 0, height = 0;
    double timedUs = 0, warmupUs = 150000;
    const Conversion *conversion = &Conversions[0];
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *name = argv[i], *value = argv[i + 1];
        if (!strcmp(name, "--width")) width = atoi(value);
        else if (!strcmp(name, "--height")) height = atoi(value);
        else if (!strcmp(name, "--ms")) timedUs = atof(value) * 1000;
        else if (!strcmp(name, "--warmup-ms")) warmupUs = atof(value) * 1000;
        else if (!strcmp(name, "--format")) {
            conversion = NULL;
            for (const Conversion &c : Conversions)
                if (!strcmp(value, c.name))
                    conversion = &c;
            if (!conversion) {
                fprintf(stderr, "bench_convert: --format clip16, y4m, y4m10 or y4m16\n");
                return 64;
            }
        } else {
            fprintf(stderr, "bench_convert: unknown option %s\n", name);
            return 64;
        }
    }
    FrameSizes sizes;
    if (width <= 0 || height <= 0 || timedUs <= 0 || warmupUs < 0 ||
        !ComputeFrameSizes(*conversion->format, width, height, conversion->headLength, &sizes)) {
        fprintf(stderr, "usage: bench_convert --width W --height H --ms M [--warmup-ms U] [--format F]\n");
        return 64;
    }
    // The host's frame as the stand-in host hands it out.
    std::vector<int16_t> yc48(conversion->fromYuy2 ? 0 : (size_t)3 * width * height);
    std::vector<uint8_t> yuy2(conversion->fromYuy2 ? (size_t)2 * width * height : 0);
    if (conversion->fromYuy2)
        FillPattern(yuy2.data(), width, height, 0);
    else
        FillPatternYc48(yc48.data(), width, height, 0, false);
    const void *frame = conversion->fromYuy2 ? (const void *)yuy2.data() : (const void *)yc48.data();
    std::vector<uint8_t> block((size_t)sizes.pixelBytes), other(FlushBytes);

    double begin = NowUs(), now = begin;
    unsigned pairs = 0;
    while (now - begin < warmupUs + timedUs) {
        FlushCaches(other);
        double start = NowUs();
        conversion->convert(frame, sizes, block.data());
        double cold = NowUs();
        conversion->convert(frame, sizes, block.data());
        now = NowUs();
        if (start - begin >= warmupUs) {
            printf("cold=%.1f warm=%.1f\n", cold - start, now - cold);
            pairs++;
        }
    }
    // Both buffers are read once, so no conversion or flush can be left out.
    unsigned sum = other[0];
    for (size_t i = 0; i < block.size(); i += 4096)
        sum += block[i];
    printf("pairs=%u check=%u\n", pairs, sum);
    return pairs > 0 ? 0 : 1;
}
