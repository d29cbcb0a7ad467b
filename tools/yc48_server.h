// The picture side of the stand-in hosts in YC48: a buffer made when the
// plug-in first asks for that format, so an export in YUY2 costs what it
// always did, filled with tools/pattern_yc48.h's picture.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tools/pattern_yc48.h"

struct Yc48Server {
    int width, height;
    bool beyond;                   // the band of values past the nominal ranges
    bool staticFrame;              // frame 0, made once and handed out every time
    const char *name;              // the host's, for its messages
    int16_t *buffer;               // made at the first YC48 call
    bool refused;                  // that frame would be too large or had no memory
};

// The buffer, made at the first call; null when it cannot be had.
static inline int16_t *Yc48Buffer(Yc48Server *s)
{
    if (s->buffer || s->refused)
        return s->buffer;
    long long bytes = 6LL * (s->width > 0 ? s->width : 0) * (s->height > 0 ? s->height : 0);
    if (bytes > 512LL * 1024 * 1024) {
        fprintf(stderr, "%s: YC48 frame of %lld bytes is too large\n", s->name, bytes);
        s->refused = true;
        return NULL;
    }
    s->buffer = (int16_t *)calloc(1, (size_t)bytes + 16);
    if (!s->buffer) {
        fprintf(stderr, "%s: out of memory for the YC48 frame buffer\n", s->name);
        s->refused = true;
        return NULL;
    }
    if (s->staticFrame)
        FillPatternYc48(s->buffer, s->width, s->height, 0, s->beyond);
    return s->buffer;
}

// Frame frameNumber in YC48, in the buffer; null when it cannot be had.
static inline void *ServeYc48(Yc48Server *s, int frameNumber)
{
    int16_t *frame = Yc48Buffer(s);
    if (frame && !s->staticFrame)
        FillPatternYc48(frame, s->width, s->height, frameNumber, s->beyond);
    return frame;
}

static inline void ReleaseYc48(Yc48Server *s)
{
    free(s->buffer);
    s->buffer = NULL;
    s->refused = false;
}
