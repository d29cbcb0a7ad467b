// y4m_reader: plays an encoder that reads a YUV4MPEG2 file by its path (x265,
// SvtAv1EncApp, ffmpeg), for the tests: it opens the path once as such a
// tool does, reads the stream to its end, can keep what it read, and can
// misbehave as tools do (close after the header or in the middle of a frame,
// read slowly, stop reading, open the path a second time while the first
// stream runs). Everything it reports is key=value lines on stdout.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct ReaderOptions {
    const char *path;
    const char *out;               // every byte read, in order
    const char *secondOut;
    const char *pidFile;
    bool closeAfterHeader;
    long long closeAfterBytes;     // -1: read to the end
    int frameDelayMs;
    bool stopReading;
    int secondOpeningAfter;        // frames; -1: no second opening
    bool reportDacl;
};

static void Usage()
{
    fprintf(stderr,
            "usage: y4m_reader PATH [options]\n"
            "  --out FILE                 write every byte read to FILE\n"
            "  --close-after-header       read the header line, then close\n"
            "  --close-after-bytes N      read N bytes of the stream, then close\n"
            "  --frame-delay-ms N         wait N ms after each frame\n"
            "  --stop-reading             read the header, then read nothing more, until ended\n"
            "  --second-opening-after N   open PATH again once N frames are read, read that stream\n"
            "                             after the first (--second-out FILE keeps it)\n"
            "  --pid-file FILE            write pid=N to FILE once the path is open\n"
            "  --report-dacl              report the entries of the DACL the handle hands back\n");
}

static bool ParseNumber(const char *text, long long *out)
{
    if (!text || !*text)
        return false;
    char *end = NULL;
    *out = strtoll(text, &end, 10);
    return *end == '\0' && *out >= 0;
}

static bool ParseOptions(int argc, char **argv, ReaderOptions *o)
{
    memset(o, 0, sizeof *o);
    o->closeAfterBytes = -1;
    o->secondOpeningAfter = -1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        long long n = 0;
        if (a[0] != '-' && !o->path) {
            o->path = a;
            continue;
        }
        if (!strcmp(a, "--close-after-header")) o->closeAfterHeader = true;
        else if (!strcmp(a, "--stop-reading")) o->stopReading = true;
        else if (!strcmp(a, "--report-dacl")) o->reportDacl = true;
        else if (!strcmp(a, "--out") && value) o->out = argv[++i];
        else if (!strcmp(a, "--second-out") && value) o->secondOut = argv[++i];
        else if (!strcmp(a, "--pid-file") && value) o->pidFile = argv[++i];
        else if (!strcmp(a, "--close-after-bytes") && ParseNumber(value, &n)) o->closeAfterBytes = n, i++;
        else if (!strcmp(a, "--frame-delay-ms") && ParseNumber(value, &n)) o->frameDelayMs = (int)n, i++;
        else if (!strcmp(a, "--second-opening-after") && ParseNumber(value, &n)) o->secondOpeningAfter = (int)n, i++;
        else {
            fprintf(stderr, "y4m_reader: bad or missing value for %s\n", a);
            return false;
        }
    }
    if (!o->path) {
        Usage();
        return false;
    }
    return true;
}

static HANDLE OpenStream(const char *path)
{
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

// What one opening read.
struct Stream {
    HANDLE handle;
    FILE *out;
    long long bytes;
    long long frameBytes;          // from the header; 0 until it is read
    long long frames;              // whole frames read
    bool ended;                    // the end of the file came
    DWORD endError;                // the error that ended it
    char header[256];
};

// Reads up to count bytes; false at the end of the stream.
static bool ReadSome(Stream *s, uint8_t *buffer, DWORD count, DWORD *got)
{
    *got = 0;
    if (!ReadFile(s->handle, buffer, count, got, NULL) || *got == 0) {
        s->ended = true;
        s->endError = GetLastError();
        return false;
    }
    if (s->out)
        fwrite(buffer, 1, *got, s->out);
    s->bytes += *got;
    return true;
}

// The header line byte by byte, as a parser reads it; the frame size from
// its W, H and C.
static bool ReadHeader(Stream *s)
{
    size_t length = 0;
    for (;;) {
        uint8_t c;
        DWORD got;
        if (!ReadSome(s, &c, 1, &got))
            return false;
        if (length + 1 < sizeof s->header)
            s->header[length++] = (char)c;
        if (c == '\n')
            break;
    }
    s->header[length] = '\0';
    long long width = 0, height = 0;
    const char *w = strstr(s->header, " W"), *h = strstr(s->header, " H");
    if (w)
        width = atoll(w + 2);
    if (h)
        height = atoll(h + 2);
    long long cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (strstr(s->header, " C420mpeg2"))
        s->frameBytes = width * height + 2 * cw * ch;
    else if (strstr(s->header, " C420p10"))
        s->frameBytes = 2 * (width * height + 2 * cw * ch);
    else if (strstr(s->header, " C444p16"))
        s->frameBytes = 6 * width * height;
    s->frameBytes += 6;
    return true;
}

// The frames, one frame's bytes at a time, until the end, a byte limit or
// a second opening is due (second: then opened there).
static void ReadFrames(Stream *s, const ReaderOptions &o, long long limit, Stream *second)
{
    if (s->frameBytes <= 6)
        return;
    uint8_t *buffer = (uint8_t *)malloc((size_t)s->frameBytes);
    if (!buffer)
        return;
    for (;;) {
        long long done = 0;
        while (done < s->frameBytes) {
            long long want = s->frameBytes - done;
            if (limit >= 0 && s->bytes + want > limit)
                want = limit - s->bytes;
            if (want <= 0) {
                free(buffer);
                return;
            }
            DWORD got;
            if (!ReadSome(s, buffer + done, (DWORD)want, &got)) {
                free(buffer);
                return;
            }
            done += got;
        }
        s->frames++;
        if (second && second->handle == INVALID_HANDLE_VALUE && s->frames == o.secondOpeningAfter) {
            second->handle = OpenStream(o.path);
            printf("second.opened=%d\n", second->handle != INVALID_HANDLE_VALUE ? 1 : 0);
            if (second->handle == INVALID_HANDLE_VALUE)
                printf("second.openError=%lu\n", GetLastError());
            fflush(stdout);
        }
        if (o.frameDelayMs > 0)
            Sleep(o.frameDelayMs);
    }
}

static void ReportDacl(HANDLE handle)
{
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    DWORD result = GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                                   &descriptor);
    printf("dacl.result=%lu\n", result);
    if (result == ERROR_SUCCESS && dacl) {
        printf("dacl.entries=%u\n", (unsigned)dacl->AceCount);
        for (WORD i = 0; i < dacl->AceCount; i++) {
            ACCESS_ALLOWED_ACE *ace = NULL;
            if (!GetAce(dacl, i, (void **)&ace))
                continue;
            char *sid = NULL;
            ConvertSidToStringSidA((PSID)&ace->SidStart, &sid);
            printf("dacl.%u=%s %s 0x%08lX\n", (unsigned)i, ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "other",
                   sid ? sid : "?", (unsigned long)ace->Mask);
            if (sid)
                LocalFree(sid);
        }
    } else if (result == ERROR_SUCCESS) {
        printf("dacl.entries=none\n");
    }
    if (descriptor)
        LocalFree(descriptor);
    // The user this process runs as, to compare with.
    HANDLE token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        uint8_t buffer[256];
        DWORD needed = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed)) {
            char *sid = NULL;
            ConvertSidToStringSidA(((TOKEN_USER *)buffer)->User.Sid, &sid);
            printf("user.sid=%s\n", sid ? sid : "?");
            if (sid)
                LocalFree(sid);
        }
        CloseHandle(token);
    }
}

static void Report(const char *prefix, const Stream &s)
{
    printf("%sbytes=%lld\n", prefix, s.bytes);
    printf("%sframes=%lld\n", prefix, s.frames);
    printf("%sended=%d\n", prefix, s.ended ? 1 : 0);
    if (s.ended)
        printf("%sendError=%lu\n", prefix, s.endError);
}

int main(int argc, char **argv)
{
    ReaderOptions o;
    if (!ParseOptions(argc, argv, &o))
        return 2;
    Stream first = {};
    first.handle = OpenStream(o.path);
    if (first.handle == INVALID_HANDLE_VALUE) {
        printf("opened=0\nopen.error=%lu\n", GetLastError());
        return 3;
    }
    printf("opened=1\n");
    fflush(stdout);
    if (o.pidFile) {
        FILE *pid = fopen(o.pidFile, "w");
        if (pid) {
            fprintf(pid, "pid=%lu\n", GetCurrentProcessId());
            fclose(pid);
        }
    }
    if (o.reportDacl)
        ReportDacl(first.handle);
    if (o.out)
        first.out = fopen(o.out, "wb");
    Stream second = {};
    second.handle = INVALID_HANDLE_VALUE;

    bool headed = ReadHeader(&first);
    if (headed) {
        // The header line as read, without its line feed.
        first.header[strcspn(first.header, "\n")] = '\0';
        printf("header=%s\n", first.header);
        fflush(stdout);
    }
    if (headed && o.stopReading)
        for (;;)
            Sleep(1000);
    if (headed && !o.closeAfterHeader)
        ReadFrames(&first, o, o.closeAfterBytes, o.secondOpeningAfter >= 0 ? &second : NULL);
    CloseHandle(first.handle);
    if (first.out)
        fclose(first.out);
    Report("", first);

    if (second.handle != INVALID_HANDLE_VALUE) {
        if (o.secondOut)
            second.out = fopen(o.secondOut, "wb");
        if (ReadHeader(&second))
            ReadFrames(&second, o, -1, NULL);
        CloseHandle(second.handle);
        if (second.out)
            fclose(second.out);
        Report("second.", second);
    }
    fflush(stdout);
    return 0;
}
