// Stands in for an encoder that reads its input from standard input, for the
// stand-in client's --pipe-to: copies what it reads to the file OUTPUT and
// writes OUTPUT.info with the kind of handle its standard input is and its
// own command line as Windows gave it. --stop-after N reads only N bytes and
// then quits, like an encoder that fails half-way; --exit N is the exit code.
//
//   stdin_recorder OUTPUT [--stop-after N] [--exit N]
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *HandleKind(HANDLE h)
{
    switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    default: return "unknown";
    }
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    long long stopAfter = -1;
    int exitCode = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--stop-after"))
            stopAfter = atoll(argv[i + 1]);
        else if (!strcmp(argv[i], "--exit"))
            exitCode = atoi(argv[i + 1]);
        else
            return 2;
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char infoPath[MAX_PATH * 2];
    snprintf(infoPath, sizeof infoPath, "%s.info", argv[1]);
    FILE *info = fopen(infoPath, "wb");
    FILE *out = fopen(argv[1], "wb");
    if (!info || !out)
        return 2;
    fprintf(info, "stdin=%s\ncommandLine=%s\n", HandleKind(in), GetCommandLineA());
    fclose(info);

    static char buffer[65536];
    long long total = 0;
    for (;;) {
        DWORD want = sizeof buffer;
        if (stopAfter >= 0 && stopAfter - total < (long long)want)
            want = (DWORD)(stopAfter - total);
        DWORD got = 0;
        if (want == 0 || !ReadFile(in, buffer, want, &got, NULL) || got == 0)
            break;
        if (fwrite(buffer, 1, got, out) != got)
            return 2;
        total += got;
    }
    return fclose(out) == 0 ? exitCode : 2;
}
