// The test sound the stand-in hosts serve and the tests and the demo check:
// interleaved 16-bit PCM in which channel c carries a tone of ToneHz(c) Hz
// (440 Hz left, 660 Hz right, and so on up by 220 Hz), at a quarter of full
// scale. Each half wave is a parabola, close to a sine and computed in
// integers only, so every program that includes this header makes the same
// samples to the bit.
#pragma once

#include <stdint.h>

static inline int ToneHz(int channel)
{
    return 440 + 220 * channel;
}

// Sample frame n (n >= 0) of channel at rate sample frames per second.
static inline int16_t ToneSample(int channel, int64_t n, int32_t rate)
{
    // The phase in [0, 2^32): the fraction of a cycle, from whole cycles
    // dropped first so nothing overflows (n < 2^40, rate < 2^31).
    uint64_t cycles = (uint64_t)n * (uint64_t)ToneHz(channel);
    uint32_t phase = (uint32_t)(((cycles % (uint64_t)rate) << 32) / (uint64_t)rate);
    int64_t x = (phase & 0x7FFFFFFFu) >> 15;            // [0, 65536) across a half wave
    int64_t y = (x * (65536 - x)) >> 17;                // 0 .. 8192 at the half wave's middle
    return (int16_t)(phase & 0x80000000u ? -y : y);
}

// Fills frames sample frames from first into out (channels samples each).
static inline void FillTone(int16_t *out, int64_t first, int32_t frames, int channels, int32_t rate)
{
    for (int32_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            out[(int64_t)i * channels + c] = ToneSample(c, first + i, rate);
}
