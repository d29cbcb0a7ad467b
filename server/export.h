// What one export offers the core, whichever host runs it. Each host's
// adapter fills an ExportSource from its own records and hands it to
// RunExport (job/job.h); the frame server and the sound file read it and
// call back through it. Nothing here knows a host's structures.
#pragma once

#include <stdint.h>

// Bits of ExportSource.flags; both hosts use these values in their records.
enum {
    ExportHasVideo = 1,
    ExportHasSound = 2,
};

// The frame formats a host's frame call takes, as both hosts number them:
// the bytes "YUY2" or "YC48" read as a little-endian word.
enum {
    FourccYuy2 = 0x32595559,       // packed 4:2:2, 2 bytes a pixel
    // AviUtl's own picture: per pixel three int16, y (0..4096 black to white),
    // cb and cr (-2048..2048), rows top down. ExEdit2's SDK calls it a DIB and
    // says no more; it is taken to be laid out the same.
    FourccYc48 = 0x38344359,
};

struct ExportSource {
    int32_t flags;                 // ExportHasVideo, ExportHasSound
    int32_t width;                 // frame size in pixels
    int32_t height;
    int32_t rateNumerator;         // frames per second = rateNumerator / rateDenominator
    int32_t rateDenominator;
    int32_t frameCount;
    int32_t soundRate;             // sample frames per second
    int32_t soundChannels;
    int32_t soundSampleCount;      // sample frames in the export
    const char *outputPath;        // the file to produce, in the ANSI code page

    // Every call gets host back; the adapter keeps its own record there.
    void *host;
    // True once the user has asked to stop the export.
    bool (*abortRequested)(void *host);
    // The host's progress display: done out of total.
    void (*showProgress)(void *host, int32_t done, int32_t total);
    // A frame in the format fourcc names (a ClipFormat's hostFourcc: YUY2,
    // 2 x width x height bytes in rows of 2 x width; or YC48, 6 x width x
    // height bytes in rows of 6 x width), valid until the next call to the
    // host; null when the host has none.
    const void *(*getFrame)(void *host, int32_t frameNumber, uint32_t fourcc);
    // *read sample frames of interleaved 16-bit little-endian PCM from
    // sample frame start (at most length), valid until the next call to the
    // host; null or *read 0 when there is no more.
    const void *(*getSound)(void *host, int32_t start, int32_t length, int32_t *read);
    // Called after a frame's reply has gone out; null where the host has no
    // such notice.
    void (*frameSent)(void *host);
};
