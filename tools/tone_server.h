// The sound side of the stand-in hosts: the tones of tools/tone.h handed
// out as a host's audio function does, with the options both hosts take to
// show a plug-in's reading loop (answers capped below what was asked, sound
// that ends early) and a prepared block for the benchmark.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "tools/tone.h"

struct ToneServer {
    int32_t rate, channels;
    int32_t samples;               // sample frames in the export
    int32_t cap;                   // at most this many a call; 0: all asked
    int32_t end;                   // nothing from this frame on; -1: to the end
    bool prepared;                 // one block made up front, handed out every time
    int16_t *buffer;
    size_t capacity;               // in samples
    long long calls;
    long long frames;              // sample frames handed out
};

// The block a benchmark export hands out, made before the export starts and
// as large as any a plug-in asks for (it reads about 1 MiB at a time), so
// the tone costs the export nothing. False when it cannot be had.
static inline bool PrepareToneBlock(ToneServer *s)
{
    int32_t frames = s->samples < (1 << 20) ? s->samples : (1 << 20);
    s->capacity = (size_t)(frames > 0 ? frames : 1) * s->channels;
    s->buffer = (int16_t *)malloc(s->capacity * sizeof(int16_t));
    if (!s->buffer)
        return false;
    FillTone(s->buffer, 0, (int32_t)(s->capacity / s->channels), s->channels, s->rate);
    s->prepared = true;
    return true;
}

// How many sample frames a call for length frames from start gets.
static inline int32_t ToneFramesFor(const ToneServer &s, int32_t start, int32_t length)
{
    int32_t end = s.end >= 0 && s.end < s.samples ? s.end : s.samples;
    int32_t count = start >= 0 && length > 0 && start < end ? (length < end - start ? length : end - start) : 0;
    return count > 0 && s.cap > 0 && count > s.cap ? s.cap : count;
}

// The sound from sample frame start, count frames of it (from
// ToneFramesFor), valid until the next call; null for none or without memory.
static inline const int16_t *ServeTone(ToneServer *s, int32_t start, int32_t count)
{
    if (count <= 0)
        return NULL;
    size_t samples = (size_t)count * s->channels;
    bool fill = !s->prepared;
    if (samples > s->capacity) {
        int16_t *grown = (int16_t *)realloc(s->buffer, samples * sizeof(int16_t));
        if (!grown)
            return NULL;
        s->buffer = grown;
        s->capacity = samples;
        fill = true;
    }
    if (fill)
        FillTone(s->buffer, s->prepared ? 0 : start, count, s->channels, s->rate);
    s->frames += count;
    return s->buffer;
}

static inline void ReleaseTone(ToneServer *s)
{
    free(s->buffer);
    s->buffer = NULL;
    s->capacity = 0;
}
