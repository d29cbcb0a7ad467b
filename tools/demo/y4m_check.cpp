// y4m_check: reads the demo's YUV4MPEG2 file back as a player would and
// compares every frame with the generated pattern, independently of the
// client that wrote it. The file must be exactly the stream header, then per
// frame "FRAME\n" and the 4:2:2 planes (Y, U, V) of that frame's pattern.
// With --write it writes that file itself to standard output instead: the
// reference an encoded file's decoded frames are measured against. --write16
// writes the 16-bit clip's reference the same way: the YC48 pattern
// (tools/pattern_yc48.h, nominal ranges) put through the reference
// conversion, as C444p16 frames, the three planes exactly as the plug-in
// serves them.
//
//   y4m_check PATH WIDTH HEIGHT RATE_NUM RATE_DEN FRAMES
//   y4m_check --write WIDTH HEIGHT RATE_NUM RATE_DEN FRAMES [FIRST]
//   y4m_check --write16 WIDTH HEIGHT RATE_NUM RATE_DEN FRAMES [FIRST]
//
// Prints key=value lines; exits 0 when every frame matched. FIRST (default
// 0) is the pattern's frame number that --write and --write16 start with.
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/pattern.h"
#include "tools/pattern_yc48.h"

// The pattern's YUY2 frame as the three planes of Y4M 4:2:2.
static void ToPlanes(const uint8_t *yuy2, int w, int h, uint8_t *planes)
{
    uint8_t *y = planes;
    uint8_t *u = y + (size_t)w * h;
    uint8_t *v = u + (size_t)(w / 2) * h;
    for (int r = 0; r < h; r++) {
        const uint8_t *row = yuy2 + (size_t)r * 2 * w;
        for (int x = 0; x < w / 2; x++) {
            *y++ = row[4 * x];
            *u++ = row[4 * x + 1];
            *y++ = row[4 * x + 2];
            *v++ = row[4 * x + 3];
        }
    }
}

static int Check(FILE *f, int w, int h, int num, int den, int frames, uint8_t *pattern,
                 uint8_t *expected, uint8_t *got)
{
    const size_t bytes = (size_t)2 * w * h;
    char header[128], line[128];
    snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C422\n", w, h, num, den);
    if (!fgets(line, sizeof line, f) || strcmp(line, header)) {
        printf("fault=stream header is not %.*s\n", (int)strlen(header) - 1, header);
        return 1;
    }
    for (int n = 0; n < frames; n++) {
        if (!fgets(line, sizeof line, f) || strcmp(line, "FRAME\n")) {
            printf("fault=frame %d has no FRAME line\n", n);
            return 1;
        }
        if (fread(got, 1, bytes, f) != bytes) {
            printf("fault=frame %d is cut short\n", n);
            return 1;
        }
        FillPattern(pattern, w, h, n);
        ToPlanes(pattern, w, h, expected);
        if (memcmp(got, expected, bytes)) {
            size_t at = 0;
            while (got[at] == expected[at])
                at++;
            printf("fault=frame %d differs from the pattern at plane byte %lu\n", n, (unsigned long)at);
            return 1;
        }
    }
    if (fgetc(f) != EOF) {
        printf("fault=bytes follow frame %d\n", frames - 1);
        return 1;
    }
    printf("matched=%d\n", frames);
    return 0;
}

// The pattern's frames first .. first + frames - 1 as a Y4M stream.
static int Write(FILE *out, int w, int h, int num, int den, int frames, int first, uint8_t *pattern,
                 uint8_t *planes)
{
    const size_t bytes = (size_t)2 * w * h;
    if (fprintf(out, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C422\n", w, h, num, den) < 0)
        return 1;
    for (int n = 0; n < frames; n++) {
        FillPattern(pattern, w, h, first + n);
        ToPlanes(pattern, w, h, planes);
        if (fputs("FRAME\n", out) < 0 || fwrite(planes, 1, bytes, out) != bytes)
            return 1;    // the reader went away
    }
    return fflush(out) == 0 ? 0 : 1;
}

// The 16-bit clip's frames first .. first + frames - 1 as a C444p16 stream.
static int Write16(FILE *out, int w, int h, int num, int den, int frames, int first, int16_t *yc48,
                   uint8_t *block)
{
    const size_t bytes = (size_t)6 * w * h;
    if (fprintf(out, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C444p16\n", w, h, num, den) < 0)
        return 1;
    for (int n = 0; n < frames; n++) {
        FillPatternYc48(yc48, w, h, first + n, false);
        Yc48ToYuv444p16(yc48, w, h, block);
        if (fputs("FRAME\n", out) < 0 || fwrite(block, 1, bytes, out) != bytes)
            return 1;    // the reader went away
    }
    return fflush(out) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    const bool write16 = argc >= 2 && !strcmp(argv[1], "--write16");
    const bool write = write16 || (argc >= 2 && !strcmp(argv[1], "--write"));
    if (write ? argc != 7 && argc != 8 : argc != 7) {
        fprintf(stderr, "usage: y4m_check PATH WIDTH HEIGHT RATE_NUM RATE_DEN FRAMES\n"
                        "       y4m_check --write WIDTH HEIGHT RATE_NUM RATE_DEN FRAMES [FIRST]\n"
                        "       y4m_check --write16 WIDTH HEIGHT RATE_NUM RATE_DEN FRAMES [FIRST]\n");
        return 2;
    }
    int w = atoi(argv[2]), h = atoi(argv[3]), num = atoi(argv[4]), den = atoi(argv[5]),
        frames = atoi(argv[6]), first = argc == 8 ? atoi(argv[7]) : 0;
    if (w <= 0 || w % 2 || h <= 0 || w > 16384 || h > 16384 || frames < 0) {
        fprintf(stderr, "y4m_check: bad size or frame count\n");
        return 2;
    }
    const size_t bytes = (size_t)2 * w * h;
    if (write16) {
        // Both the YC48 frame and the served block take 6 bytes a pixel.
        int16_t *yc48 = (int16_t *)malloc(3 * bytes);
        uint8_t *block = (uint8_t *)malloc(3 * bytes);
        int status = 2;
        _setmode(_fileno(stdout), _O_BINARY);
        setvbuf(stdout, NULL, _IOFBF, 1 << 20);
        if (yc48 && block)
            status = Write16(stdout, w, h, num, den, frames, first, yc48, block);
        else
            fprintf(stderr, "y4m_check: out of memory\n");
        free(block);
        free(yc48);
        return status;
    }
    if (write) {
        uint8_t *pattern = (uint8_t *)malloc(bytes);
        uint8_t *planes = (uint8_t *)malloc(bytes);
        int status = 2;
        _setmode(_fileno(stdout), _O_BINARY);
        setvbuf(stdout, NULL, _IOFBF, 1 << 20);
        if (pattern && planes)
            status = Write(stdout, w, h, num, den, frames, first, pattern, planes);
        else
            fprintf(stderr, "y4m_check: out of memory\n");
        free(planes);
        free(pattern);
        return status;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        printf("fault=cannot open %s\n", argv[1]);
        return 1;
    }
    uint8_t *pattern = (uint8_t *)malloc(bytes);
    uint8_t *expected = (uint8_t *)malloc(bytes);
    uint8_t *got = (uint8_t *)malloc(bytes);
    int status = 2;
    if (pattern && expected && got)
        status = Check(f, w, h, num, den, frames, pattern, expected, got);
    else
        fprintf(stderr, "y4m_check: out of memory\n");
    free(got);
    free(expected);
    free(pattern);
    fclose(f);
    return status;
}
