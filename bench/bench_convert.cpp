// bench_convert: the plug-in core's YC48 to YUV444P16 conversion on its own,
// the work the 16-bit clip adds to every frame it serves.
//
//   bench_convert --width W --height H --ms M [--warmup-ms U]
//     Converts the stand-in host's picture (tools/pattern_yc48.h, frame 0,
//     what its --static-frame hands out) with the core's own
//     ConvertYc48ToYuv444p16 into a block sized by the core's
//     ComputeFrameSizes, for U ms (default 150) not counted and then M ms,
//     and prints one line per pair of conversions that started after the
//     warm-up, "cold=US warm=US": cold after the caches were flushed by
//     writing through 64 MiB of other memory, as the frame's sends and the
//     client's receives churn them between two served frames; warm right
//     after, on the same buffers.
#include "bench/bench_common.h"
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

int main(int argc, char **argv)
{
    int width = 0, height = 0;
    double timedUs = 0, warmupUs = 150000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *name = argv[i], *value = argv[i + 1];
        if (!strcmp(name, "--width")) width = atoi(value);
        else if (!strcmp(name, "--height")) height = atoi(value);
        else if (!strcmp(name, "--ms")) timedUs = atof(value) * 1000;
        else if (!strcmp(name, "--warmup-ms")) warmupUs = atof(value) * 1000;
        else {
            fprintf(stderr, "bench_convert: unknown option %s\n", name);
            return 64;
        }
    }
    FrameSizes sizes;
    if (width <= 0 || height <= 0 || timedUs <= 0 || warmupUs < 0 ||
        !ComputeFrameSizes(ClipYuv444p16, width, height, LongestFrameHeadLength, &sizes)) {
        fprintf(stderr, "usage: bench_convert --width W --height H --ms M [--warmup-ms U]\n");
        return 64;
    }
    std::vector<int16_t> yc48((size_t)3 * width * height);
    FillPatternYc48(yc48.data(), width, height, 0, false);
    std::vector<uint8_t> block((size_t)sizes.pixelBytes), other(FlushBytes);

    double begin = NowUs(), now = begin;
    unsigned pairs = 0;
    while (now - begin < warmupUs + timedUs) {
        FlushCaches(other);
        double start = NowUs();
        ConvertYc48ToYuv444p16(yc48.data(), sizes, block.data());
        double cold = NowUs();
        ConvertYc48ToYuv444p16(yc48.data(), sizes, block.data());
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
