/*
 * Walks the chunks of a WAV image held in memory from offset 12 and copies header fields out until
 * the data chunk, where it stops with an empty string. A failure returns its message at once and
 * leaves in the header whatever was read before it. Le and Le64 do no bounds checks, so
 * ReadWavHeader tests sizes before calling them.
 */
#include "support/wav.h"

#include <string.h>

static uint32_t Le(const std::string &b, size_t at, int bytes)
{
    uint32_t v = 0;
    // Starts at the highest byte: 10 00 gives 0x00 first, then 0x0010, which is 16.
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (uint8_t)b[at + i];
    return v;
}

static uint64_t Le64(const std::string &b, size_t at)
{
    return (uint64_t)Le(b, at + 4, 4) << 32 | Le(b, at, 4);
}

std::string ReadWavHeader(const std::string &bytes, WavHeader *h)
{
    *h = WavHeader();
    if (bytes.size() < 12)
        return "shorter than the RIFF header";
    h->riffId = bytes.substr(0, 4);
    h->riffSize = Le(bytes, 4, 4);
    if (h->riffId != "RIFF" && h->riffId != "RF64")
        return "begins with " + h->riffId;
    if (bytes.substr(8, 4) != "WAVE")
        return "no WAVE form";
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::string id = bytes.substr(at, 4);
        uint32_t size = Le(bytes, at + 4, 4);
        h->chunks.push_back(id);
        size_t body = at + 8;
        // Handled before the bounds check below, so a data chunk may claim more bytes than were
        // passed in.
        if (id == "data") {
            h->dataSize = size;
            h->dataOffset = body;
            return "";
        }
        if (body + size > bytes.size())
            return "chunk " + id + " runs past the end";
        if (id == "fmt ") {
            if (size < 16)
                return "fmt chunk of " + std::to_string(size) + " bytes";
            h->formatBytes = size;
            h->formatTag = (uint16_t)Le(bytes, body, 2);
            h->channels = (uint16_t)Le(bytes, body + 2, 2);
            h->rate = Le(bytes, body + 4, 4);
            h->byteRate = Le(bytes, body + 8, 4);
            h->blockAlign = (uint16_t)Le(bytes, body + 12, 2);
            h->bitsPerSample = (uint16_t)Le(bytes, body + 14, 2);
            // The sub-format ends 24 + 16 = 40 bytes into the chunk.
            if (size >= 40) {
                h->extensionBytes = (uint16_t)Le(bytes, body + 16, 2);
                h->validBits = (uint16_t)Le(bytes, body + 18, 2);
                h->channelMask = Le(bytes, body + 20, 4);
                h->subFormat = bytes.substr(body + 24, 16);
            }
        } else if (id == "ds64") {
            if (size < 28)
                return "ds64 chunk of " + std::to_string(size) + " bytes";
            h->ds64RiffSize = Le64(bytes, body);
            h->ds64DataSize = Le64(bytes, body + 8);
            h->ds64SampleCount = Le64(bytes, body + 16);
            h->ds64TableLength = Le(bytes, body + 24, 4);
        }
        // Chunks are padded to an even length: size 5 at body 20 puts the next header at 26.
        at = body + size + (size & 1);
    }
    return "no data chunk";
}
