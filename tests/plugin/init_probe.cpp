// Plays the host for PluginInit: run from wherever a test has copied it, it
// reports the plug-in's state as hex bytes, so no code page stands between
// the bytes and the test.
//
//   plugin_init_probe.exe <report file> [<hex path>:<length> ...]
//
// Report lines: acp=, settings= (the block before anything was set), init=,
// host=, profile=, then case<i>= for each path given: the hex bytes that
// ComputeProfileFilePath makes of it, or "-" where it answers false.
#include "hosts/aviutl/plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void PrintHex(FILE *f, const char *key, const void *bytes, size_t count)
{
    fprintf(f, "%s=", key);
    for (size_t i = 0; i < count; i++)
        fprintf(f, "%02x", ((const unsigned char *)bytes)[i]);
    fprintf(f, "\n");
}

static int ParseHex(const char *hex, char *out, int outSize)
{
    int n = 0;
    while (hex[0] && hex[1] && hex[0] != ':' && n < outSize) {
        char pair[3] = {hex[0], hex[1], 0};
        out[n++] = (char)strtoul(pair, NULL, 16);
        hex += 2;
    }
    return n;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    FILE *report = fopen(argv[1], "wb");
    if (!report)
        return 3;
    fprintf(report, "acp=%u\n", GetACP());
    unsigned char block[8];
    memset(block, 0xAB, sizeof block);
    PluginConfigGet(block, sizeof block);
    PrintHex(report, "settings", block, sizeof block);
    fprintf(report, "init=%d\n", PluginInit());
    PrintHex(report, "host", HostExePath, strlen(HostExePath));
    PrintHex(report, "profile", ProfileFilePath, strlen(ProfileFilePath));
    for (int i = 2; i < argc; i++) {
        char path[PathBufferSize];
        memset(path, 0, sizeof path);
        ParseHex(argv[i], path, sizeof path - 1);
        const char *colon = strchr(argv[i], ':');
        int length = colon ? atoi(colon + 1) : (int)strlen(path);
        char out[PathBufferSize];
        char key[32];
        snprintf(key, sizeof key, "case%d", i - 2);
        if (ComputeProfileFilePath(path, length, out, sizeof out))
            PrintHex(report, key, out, strlen(out));
        else
            fprintf(report, "%s=-\n", key);
    }
    return fclose(report) == 0 ? 0 : 4;
}
