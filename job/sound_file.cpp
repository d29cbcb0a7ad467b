// The WAV file a profile asks for with %WAV%: the export's sound, written
// whole before the batch starts.
#include "job/job.h"

#include <stdio.h>
#include <string.h>

static uint8_t *PutBytes(uint8_t *at, const char *bytes, int count)
{
    memcpy(at, bytes, count);
    return at + count;
}

static uint8_t *Put16(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    return at + 2;
}

static uint8_t *Put32(uint8_t *at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = (uint8_t)(value >> (8 * i));
    return at + 4;
}

static uint8_t *Put64(uint8_t *at, uint64_t value)
{
    return Put32(Put32(at, (uint32_t)value), (uint32_t)(value >> 32));
}

enum {
    FormatPcm = 1,
    FormatExtensible = 0xFFFE,
    Ds64ChunkBytes = 28,           // riff size, data size, sample count, table length
};

// The speaker masks Windows gives these channel counts (KSAUDIO_SPEAKER_*);
// other counts name no positions.
static uint32_t ChannelMask(int32_t channels)
{
    switch (channels) {
    case 3: return 0x7;            // front left, right, centre
    case 4: return 0x33;           // quad
    case 5: return 0x37;
    case 6: return 0x3F;           // 5.1
    case 7: return 0x13F;          // 5.1 and back centre
    case 8: return 0x63F;          // 7.1 surround
    default: return 0;
    }
}

// RIFF's size without a ds64 chunk: "WAVE", the fmt chunk and the data
// chunk. Samples are two bytes, so the data never needs a pad byte.
static uint64_t PlainRiffBytes(const SoundFormat &format, uint64_t sampleFrames, uint32_t formatBytes)
{
    return 4 + (8 + formatBytes) + 8 + sampleFrames * ((uint32_t)format.channels * 2);
}

static uint32_t FormatChunkBytes(const SoundFormat &format)
{
    return format.channels > 2 ? 40 : 16;
}

static bool NeedsRf64(const SoundFormat &format, uint64_t sampleFrames)
{
    return PlainRiffBytes(format, sampleFrames, FormatChunkBytes(format)) > 0xFFFFFFFFu;
}

int ComposeSoundHeader(const SoundFormat &format, uint64_t sampleFrames, bool roomForRf64, uint8_t *out)
{
    bool extensible = format.channels > 2;
    uint32_t formatBytes = FormatChunkBytes(format);
    uint32_t blockAlign = (uint32_t)format.channels * 2;
    uint64_t dataBytes = sampleFrames * blockAlign;
    uint64_t riffBytes = PlainRiffBytes(format, sampleFrames, formatBytes);
    bool rf64 = riffBytes + (roomForRf64 ? 8 + Ds64ChunkBytes : 0) > 0xFFFFFFFFu;
    bool ds64Room = rf64 || roomForRf64;
    if (ds64Room)
        riffBytes += 8 + Ds64ChunkBytes;

    uint8_t *at = out;
    at = PutBytes(at, rf64 ? "RF64" : "RIFF", 4);
    at = Put32(at, rf64 ? 0xFFFFFFFFu : (uint32_t)riffBytes);
    at = PutBytes(at, "WAVE", 4);
    if (ds64Room) {
        at = PutBytes(at, rf64 ? "ds64" : "JUNK", 4);
        at = Put32(at, Ds64ChunkBytes);
        if (rf64) {
            at = Put64(at, riffBytes);
            at = Put64(at, dataBytes);
            at = Put64(at, sampleFrames);
            at = Put32(at, 0);     // no table of further chunk sizes
        } else {
            memset(at, 0, Ds64ChunkBytes);
            at += Ds64ChunkBytes;
        }
    }
    at = PutBytes(at, "fmt ", 4);
    at = Put32(at, formatBytes);
    at = Put16(at, extensible ? FormatExtensible : FormatPcm);
    at = Put16(at, (uint32_t)format.channels);
    at = Put32(at, (uint32_t)format.rate);
    at = Put32(at, (uint32_t)format.rate * blockAlign);
    at = Put16(at, blockAlign);
    at = Put16(at, 16);
    if (extensible) {
        static const uint8_t PcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        at = Put16(at, 22);        // the extension's size
        at = Put16(at, 16);        // valid bits of a sample
        at = Put32(at, ChannelMask(format.channels));
        at = PutBytes(at, (const char *)PcmSubFormat, sizeof PcmSubFormat);
    }
    at = PutBytes(at, "data", 4);
    at = Put32(at, rf64 ? 0xFFFFFFFFu : (uint32_t)dataBytes);
    return (int)(at - out);
}

// A format whose every field a WAV header can hold.
static bool Describable(const SoundFormat &format)
{
    if (format.rate <= 0 || format.channels <= 0 || format.channels > 0xFFFF / 2)
        return false;
    return (uint64_t)format.rate * ((uint32_t)format.channels * 2) <= 0xFFFFFFFFu;
}

// Silence as long as the video: frameCount x rateDenominator / rateNumerator
// seconds, rounded to whole sample frames, at most INT32_MAX of them.
static int32_t SilenceLength(const ExportSource &source)
{
    if (source.frameCount <= 0 || source.rateNumerator <= 0 || source.rateDenominator <= 0)
        return 0;
    // span / rateNumerator is the length in seconds; split so nothing overflows.
    int64_t span = (int64_t)source.frameCount * source.rateDenominator;
    int64_t seconds = span / source.rateNumerator;
    int64_t rest = span % source.rateNumerator;
    if (seconds >= INT32_MAX / SilenceRate)
        return INT32_MAX;
    int64_t frames = seconds * SilenceRate + (rest * SilenceRate + source.rateNumerator / 2) / source.rateNumerator;
    return frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
}

// Where the sample frames come from: the host, or a block of zeros.
struct SoundReader {
    const ExportSource *source;
    bool silence;
};

// Never written: in .bss it costs the plug-in's file nothing.
static uint8_t Zeros[64 * 1024];

static const void *ReadBlock(const SoundReader &reader, int32_t start, int32_t length, int32_t blockAlign,
                             int32_t *read)
{
    if (reader.silence) {
        int32_t most = (int32_t)(sizeof Zeros / blockAlign);
        *read = length < most ? length : most;
        return Zeros;
    }
    *read = 0;
    return reader.source->getSound(reader.source->host, start, length, read);
}

// Writes the header for sampleFrames at the file's start.
static bool WriteHeader(FILE *file, const SoundFormat &format, uint64_t sampleFrames, bool roomForRf64)
{
    uint8_t header[SoundHeaderCapacity];
    int length = ComposeSoundHeader(format, sampleFrames, roomForRf64, header);
    return fseek(file, 0, SEEK_SET) == 0 && fwrite(header, 1, length, file) == (size_t)length;
}

// Ends a file that failed or was given up: nothing of it may stay behind.
static SoundResult Discard(FILE *file, const char *soundPath, SoundResult result)
{
    SetLastError(WriteFailureCode(GetLastError()));
    CloseKeepingError(file);
    DiscardWrittenFile(soundPath);
    return result;
}

SoundResult WriteSoundFile(const char *soundPath, const ExportSource &source, SoundReport *report)
{
    SoundFormat format = {source.soundRate, source.soundChannels};
    int32_t total = source.soundSampleCount;
    SoundReader reader = {&source, false};
    bool hasSound = (source.flags & ExportHasSound) && total > 0 && source.getSound;
    if (!hasSound || !Describable(format)) {
        format.rate = SilenceRate;
        format.channels = SilenceChannels;
        total = SilenceLength(source);
        reader.silence = true;
    }
    int32_t blockAlign = format.channels * 2;
    int32_t blockFrames = SoundBlockBytes / blockAlign > 0 ? SoundBlockBytes / blockAlign : 1;

    FILE *file = fopen(soundPath, "wb");
    if (!file)
        return SoundNotCreatable;
    // A WAV an earlier export left is overwritten: its "already exists" is
    // no reason for a later failed write.
    SetLastError(ERROR_SUCCESS);
    // The layout follows the whole length asked for; a sound that ends early
    // keeps it, with sizes that say what came.
    bool roomForRf64 = NeedsRf64(format, (uint64_t)total);
    if (!WriteHeader(file, format, (uint64_t)total, roomForRf64))
        return Discard(file, soundPath, SoundNotCreatable);

    int32_t written = 0;
    while (written < total) {
        if (source.abortRequested(source.host))
            return Discard(file, soundPath, SoundAborted);
        int32_t ask = total - written < blockFrames ? total - written : blockFrames;
        int32_t read = 0;
        const void *samples = ReadBlock(reader, written, ask, blockAlign, &read);
        if (!samples || read <= 0)
            break;
        // More than was asked would run past the length the header gives.
        if (read > ask)
            read = ask;
        size_t bytes = (size_t)read * (size_t)blockAlign;
        if (fwrite(samples, 1, bytes, file) != bytes)
            return Discard(file, soundPath, SoundNotCreatable);
        written += read;
        source.showProgress(source.host, written, total);
    }

    if (written != total && !WriteHeader(file, format, (uint64_t)written, roomForRf64))
        return Discard(file, soundPath, SoundNotCreatable);
    if (!CloseWrittenFile(file)) {
        DiscardWrittenFile(soundPath);
        return SoundNotCreatable;
    }
    if (report) {
        report->written = written;
        report->asked = total;
        report->silence = reader.silence;
        report->format = format;
    }
    return SoundWritten;
}
