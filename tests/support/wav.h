// Reads a WAV file's header chunk by chunk, as a player would, so tests can
// check each field on its own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct WavHeader {
    std::string riffId;            // "RIFF" or "RF64"
    uint32_t riffSize;
    std::vector<std::string> chunks;   // chunk ids in file order, up to "data"
    // "fmt "
    uint32_t formatBytes;
    uint16_t formatTag, channels;
    uint32_t rate, byteRate;
    uint16_t blockAlign, bitsPerSample;
    uint16_t extensionBytes, validBits;    // WAVE_FORMAT_EXTENSIBLE only
    uint32_t channelMask;
    std::string subFormat;         // 16 bytes
    // "ds64" (RF64 only)
    uint64_t ds64RiffSize, ds64DataSize, ds64SampleCount;
    uint32_t ds64TableLength;
    // "data"
    uint32_t dataSize;             // the field as it stands
    size_t dataOffset;             // where the samples begin
};

// Answers "" when bytes begin with a header that ends in a data chunk, or
// what is wrong with it.
std::string ReadWavHeader(const std::string &bytes, WavHeader *header);
