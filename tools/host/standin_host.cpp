// standin_host: plays AviUtl for the tests, the demo and the benchmark.
//
// It loads an output plug-in the way AviUtl does (LoadLibraryA, the plain
// export GetOutputPluginTable, cdecl entry points), calls initEntry, hands
// settings in and out, can open the plug-in's settings dialog, and runs
// outputEntry with an OutputInfo whose callbacks serve the generated test
// picture of tools/pattern.h for any frame number, as YUY2 or, asked for
// YC48, as tools/pattern_yc48.h widens it, and, with --sound, the tones of
// tools/tone.h. Everything it reports is key=value lines on stdout.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hosts/aviutl/plugin.h"
#include "tools/pattern.h"
#include "tools/yc48_server.h"
#include "tools/tone_server.h"

// Runs one plug-in through a whole session and reports what it answered. main parses the command
// line into the single global Host, loads the plug-in's table, then calls initEntry,
// configSetEntry, configEntry, outputEntry, configGetEntry and exitEntry in that order, as far as
// the options ask for them and the table has them. RunOutput must set up Host's frame buffer, tone
// and log before outputEntry, because the callbacks take no context argument and find everything
// in Host. The callbacks count their calls there, and RunOutput prints the counts once outputEntry
// returns.
typedef OutputPluginTable *(__stdcall *GetTableFunction)();

// When abortRequested starts to answer 1. The three counting policies compare abortLimit with
// getFrame calls, abortRequested calls and getAudio calls respectively, so AbortAfterSound counts
// calls and not sample frames. AbortNever is 0, which makes it the default after ParseOptions
// clears the options.
enum AbortPolicy { AbortNever, AbortAfterFrames, AbortAfterCalls, AbortAfterSound, AbortOnFile };

// The most --null-frame options one command line may carry; ParseOptions refuses the 65th.
enum { MaxNullFrames = 64 };

struct HostOptions {
    const char *pluginPath;        // NULL: framulcator.auo beside the host
    bool describe;
    bool config;
    bool noOwner;
    bool haveSettings;
    int32_t settingsIndex;
    int32_t settingsShutdown;
    bool runOutput;                // --run-output: output even with --describe/--config
    bool outputAsked;              // an option that only matters to an export was given
    bool noOutput;
    int width, height, frames;
    int rateNumerator, rateDenominator;
    int flags;
    const char *outputPath;        // NULL: out.mp4 beside the host
    bool staticFrame;
    bool yc48Beyond;               // YC48 frames carry the band past the nominal ranges
    int nullFrames[MaxNullFrames];
    int nullFrameCount;
    AbortPolicy abortPolicy;
    long long abortLimit;
    const char *abortFile;
    const char *logPath;
    bool logAborts;
    bool progress;
    bool noUnload;
    int exports;                   // outputEntry calls in a row, in this one process
    bool sound;                    // --sound: the export has sound
    int soundRate, soundChannels;
    int soundSamples;              // -1: as long as the video
    int soundCap;                  // 0: getAudio hands out all it is asked for
    int soundEnd;                  // -1: the sound runs to its end
    bool staticSound;              // getAudio hands out one prepared block every time
};

// What the callbacks share. The host calls them on outputEntry's thread only.
struct HostState {
    HostOptions options;
    uint8_t *frameBuffer;
    size_t frameSize;
    Yc48Server yc48;
    long long getFrameCalls;
    long long yc48Calls;
    long long badFourcc;
    // Includes the requests counted in badFourcc, so the nulls asked for with --null-frame are the
    // difference of the two.
    long long nullAnswers;
    long long showProgressCalls;
    long long notifyFrameSentCalls;
    ToneServer tone;
    LARGE_INTEGER soundStart;      // the first getAudio call
    // A QuadPart of 0 means not reached yet, and RunOutput then prints no sound.us line.
    LARGE_INTEGER soundDone;       // the progress call that reports the whole sound written
    long long abortCalls;
    long long abortOnes;
    long long firstAbortCall;      // 0: never answered 1
    // Once true it stays true, so after the first 1 every later abortRequested call answers 1 too.
    bool aborting;
    FILE *log;
    DWORD startTick;
    DWORD lastProgressTick;
};

// Static storage starts zeroed, which the counters, soundDone and the NULL log rely on: nothing
// else resets them before an export.
static HostState Host;

static void Usage()
{
    fprintf(stderr,
            "usage: standin_host [options]\n"
            "  --plugin PATH          plug-in to load (default framulcator.auo beside this program)\n"
            "  --describe             print the plug-in table\n"
            "  --settings I,S         hand in profileIndex I and shutdownAfterFinish S first\n"
            "  --config               open the settings dialog (owner: a window of this host)\n"
            "  --no-owner             ... with no owner window\n"
            "  --run-output           run an export even with --describe or --config\n"
            "                         (so does any of the export's own options)\n"
            "  --no-output            do not run an export\n"
            "  --width W --height H --frames N --rate NUM/DEN --flags F --output PATH\n"
            "  --static-frame         getFrame answers one prepared buffer every time\n"
            "  --null-frame N         getFrame answers NULL for frame N (repeatable)\n"
            "  --yc48-beyond          YC48 frames carry a band of values past the nominal ranges\n"
            "  --sound RATE,CHANNELS  the export has sound: a tone per channel, as long as the video\n"
            "  --sound-samples N      ... N sample frames long instead\n"
            "  --sound-cap N          getAudio hands out at most N sample frames a call\n"
            "  --sound-end N          getAudio has nothing from sample frame N on\n"
            "  --static-sound         getAudio hands out one prepared block every time (benchmark)\n"
            "  --abort never|after-frames:N|after-calls:N|after-sound:N|file:PATH\n"
            "  --log-calls PATH       one line per callback; --log-aborts includes abortRequested\n"
            "  --progress             frames served and frames/s on stderr twice a second\n"
            "  --no-unload            do not FreeLibrary the plug-in at the end\n"
            "  --exports N            run the export N times in this process, reporting what the\n"
            "                         process holds after the first and after the last\n");
}

// Accepts text only when all of it is one number that fits an int; *out is left alone on failure.
// Base 0 lets strtoll read hexadecimal and octal as well, so "0x10" gives 16 and "010" gives 8.
static bool ParseInt(const char *text, int *out)
{
    if (!text || !*text)
        return false;
    char *end = NULL;
    long long v = strtoll(text, &end, 0);
    // A leftover character means trailing text such as "12x". strtoll clamps a number too large
    // for long long to its limits, so the range test refuses that case as well.
    if (*end || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int)v;
    return true;
}

// Splits at the first separator: "30000/1001" gives 30000 and 1001, while "30/1/2" fails because
// "1/2" is not a whole number. When only the second part is bad, *a has already been written.
static bool ParsePair(const char *text, char separator, int *a, int *b)
{
    const char *mark = text ? strchr(text, separator) : NULL;
    // The first part is copied to a 32-byte buffer, so 31 characters is the most that leaves room
    // for the final zero.
    if (!mark || mark - text >= 32)
        return false;
    char first[32];
    memcpy(first, text, mark - text);
    first[mark - text] = 0;
    return ParseInt(first, a) && ParseInt(mark + 1, b);
}

// Sets the policy and its limit or file together, and only when the whole text is good. A later
// --abort replaces the policy of an earlier one.
static bool ParseAbort(const char *text, HostOptions *o)
{
    int n = 0;
    if (!strcmp(text, "never")) {
        o->abortPolicy = AbortNever;
        return true;
    }
    // 13 is the length of the prefix, so the number starts at text + 13. A limit of 0 is allowed
    // and makes the first abortRequested call answer 1.
    if (!strncmp(text, "after-frames:", 13) && ParseInt(text + 13, &n) && n >= 0) {
        o->abortPolicy = AbortAfterFrames;
        o->abortLimit = n;
        return true;
    }
    if (!strncmp(text, "after-calls:", 12) && ParseInt(text + 12, &n) && n >= 0) {
        o->abortPolicy = AbortAfterCalls;
        o->abortLimit = n;
        return true;
    }
    if (!strncmp(text, "after-sound:", 12) && ParseInt(text + 12, &n) && n >= 0) {
        o->abortPolicy = AbortAfterSound;
        o->abortLimit = n;
        return true;
    }
    // An empty path is refused. The path is kept as a pointer into the argument, not copied.
    if (!strncmp(text, "file:", 5) && text[5]) {
        o->abortPolicy = AbortOnFile;
        o->abortFile = text + 5;
        return true;
    }
    return false;
}

// Answers false after printing why, on a bad command line.
static bool ParseOptions(int argc, char **argv, HostOptions *o)
{
    memset(o, 0, sizeof *o);
    o->width = 64;
    o->height = 36;
    o->frames = 30;
    o->rateNumerator = 30000;
    o->rateDenominator = 1001;
    o->flags = 1;
    o->soundSamples = -1;
    o->soundEnd = -1;
    o->exports = 1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        bool used = true;          // the option takes the next argument
        bool ok = true;
        if (!strcmp(a, "--plugin")) o->pluginPath = value, ok = value != NULL;
        else if (!strcmp(a, "--output")) o->outputPath = value, ok = value != NULL;
        else if (!strcmp(a, "--log-calls")) o->logPath = value, ok = value != NULL;
        else if (!strcmp(a, "--width")) ok = ParseInt(value, &o->width);
        else if (!strcmp(a, "--height")) ok = ParseInt(value, &o->height);
        else if (!strcmp(a, "--frames")) ok = ParseInt(value, &o->frames);
        else if (!strcmp(a, "--flags")) ok = ParseInt(value, &o->flags);
        else if (!strcmp(a, "--rate"))
            ok = ParsePair(value, '/', &o->rateNumerator, &o->rateDenominator);
        else if (!strcmp(a, "--settings")) {
            ok = ParsePair(value, ',', &o->settingsIndex, &o->settingsShutdown);
            o->haveSettings = true;
        } else if (!strcmp(a, "--null-frame")) {
            ok = o->nullFrameCount < MaxNullFrames &&
                 ParseInt(value, &o->nullFrames[o->nullFrameCount]);
            o->nullFrameCount++;
        } else if (!strcmp(a, "--abort")) ok = value && ParseAbort(value, o);
        else if (!strcmp(a, "--sound")) {
            ok = ParsePair(value, ',', &o->soundRate, &o->soundChannels) && o->soundRate > 0 &&
                 o->soundChannels > 0 && o->soundChannels <= 64;
            o->sound = true;
        } else if (!strcmp(a, "--sound-samples")) ok = ParseInt(value, &o->soundSamples) && o->soundSamples >= 0;
        else if (!strcmp(a, "--sound-cap")) ok = ParseInt(value, &o->soundCap) && o->soundCap > 0;
        else if (!strcmp(a, "--sound-end")) ok = ParseInt(value, &o->soundEnd) && o->soundEnd >= 0;
        else if (!strcmp(a, "--exports")) ok = ParseInt(value, &o->exports) && o->exports >= 1;
        else {
            used = false;
            if (!strcmp(a, "--describe")) o->describe = true;
            else if (!strcmp(a, "--config")) o->config = true;
            else if (!strcmp(a, "--no-owner")) o->noOwner = true;
            else if (!strcmp(a, "--run-output")) o->runOutput = true;
            else if (!strcmp(a, "--no-output")) o->noOutput = true;
            else if (!strcmp(a, "--static-frame")) o->staticFrame = true;
            else if (!strcmp(a, "--yc48-beyond")) o->yc48Beyond = true;
            else if (!strcmp(a, "--static-sound")) o->staticSound = true;
            else if (!strcmp(a, "--log-aborts")) o->logAborts = true;
            else if (!strcmp(a, "--progress")) o->progress = true;
            else if (!strcmp(a, "--no-unload")) o->noUnload = true;
            else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
                Usage();
                return false;
            } else {
                fprintf(stderr, "standin_host: unknown option %s\n", a);
                Usage();
                return false;
            }
        }
        if (!ok) {
            fprintf(stderr, "standin_host: bad or missing value for %s\n", a);
            return false;
        }
        static const char *const outputOptions[] = {
            "--width", "--height", "--frames", "--rate", "--flags", "--output", "--static-frame",
            "--null-frame", "--abort", "--log-calls", "--log-aborts", "--progress", "--sound",
            "--sound-samples", "--sound-cap", "--sound-end", "--static-sound", "--yc48-beyond", "--exports"};
        for (size_t k = 0; k < sizeof outputOptions / sizeof outputOptions[0]; k++)
            if (!strcmp(a, outputOptions[k]))
                o->outputAsked = true;
        if (used)
            i++;
    }
    // An export runs unless the command line asks only to describe the
    // table or open the dialog.
    if (o->noOutput)
        o->runOutput = false;
    else if (o->outputAsked || (!o->describe && !o->config))
        o->runOutput = true;
    return true;
}

// The folder of this executable, with its final backslash.
static void HostFolder(char *out, size_t size)
{
    // A result equal to size means the path was cut off. An empty folder is answered then, and the
    // default names built from it become plain relative ones such as "out.mp4".
    DWORD n = GetModuleFileNameA(NULL, out, (DWORD)size);
    if (n == 0 || n >= size) {
        out[0] = 0;
        return;
    }
    // The character after the last backslash is cleared, so "C:\demo\host.exe" becomes "C:\demo\"
    // and a file name can be appended directly.
    char *slash = strrchr(out, '\\');
    if (slash)
        slash[1] = 0;
    else
        out[0] = 0;
}

// suffix, where given, ends the line after the numbers.
static void LogLine(const char *format, long long a, long long b, int parts, long long c = 0,
                    const char *suffix = "")
{
    if (!Host.log)
        return;
    if (parts == 0)
        fprintf(Host.log, "%s%s\n", format, suffix);
    else if (parts == 1)
        fprintf(Host.log, "%s %lld%s\n", format, a, suffix);
    else if (parts == 2)
        fprintf(Host.log, "%s %lld %lld%s\n", format, a, b, suffix);
    else
        fprintf(Host.log, "%s %lld %lld %lld%s\n", format, a, b, c, suffix);
    // Tests may read the log while the export runs.
    fflush(Host.log);
}

// Called from getFrame and abortRequested, so lines keep coming while the plug-in polls without
// fetching frames. The final call skips the half-second limit and gives the closing totals.
static void ReportProgress(bool final)
{
    if (!Host.options.progress)
        return;
    DWORD now = GetTickCount();
    // The unsigned subtraction stays right when GetTickCount wraps around to 0.
    if (!final && now - Host.lastProgressTick < 500)
        return;
    Host.lastProgressTick = now;
    double seconds = (now - Host.startTick) / 1000.0;
    // Guards the division when the first report falls in the same tick as the start.
    double fps = seconds > 0 ? Host.getFrameCalls / seconds : 0;
    fprintf(stderr, "standin_host: served %lld of %d frames, %.1f frames/s\n", Host.getFrameCalls,
            Host.options.frames, fps);
}

// A linear search, run for each getFrame call with the right fourcc; at most 64 entries.
static bool IsNullFrame(int frameNumber)
{
    for (int i = 0; i < Host.options.nullFrameCount && i < MaxNullFrames; i++)
        if (Host.options.nullFrames[i] == frameNumber)
            return true;
    return false;
}

// ---- The host functions handed to the plug-in (cdecl, as AviUtl's SDK) ----

static void *HostGetFrame(int frameNumber, uint32_t fourcc)
{
    Host.getFrameCalls++;
    const bool yc48 = fourcc == FourccYc48;
    if (yc48) {
        Host.yc48Calls++;
        LogLine("getFrame", frameNumber, 0, 1, 0, " YC48");
    } else {
        LogLine("getFrame", frameNumber, 0, 1);
    }
    ReportProgress(false);
    if (fourcc != FourccYuy2 && !yc48) {
        Host.badFourcc++;
        Host.nullAnswers++;
        return NULL;
    }
    if (IsNullFrame(frameNumber)) {
        Host.nullAnswers++;
        return NULL;
    }
    const HostOptions &o = Host.options;
    if (yc48) {
        void *frame = ServeYc48(&Host.yc48, frameNumber);
        if (!frame)
            Host.nullAnswers++;
        return frame;
    }
    if (!o.staticFrame)
        FillPattern(Host.frameBuffer, o.width, o.height, frameNumber);
    return Host.frameBuffer;
}

// The sound of the export as OutputInfo describes it: the tone from sample
// frame start, at most length frames (fewer with --sound-cap, none from
// --sound-end on), in a buffer that stays valid until the next call.
static void *HostGetAudio(int start, int length, int *read)
{
    // Only the first call takes the start time; calls also feeds the after-sound policy.
    if (Host.tone.calls++ == 0)
        QueryPerformanceCounter(&Host.soundStart);
    int count = ToneFramesFor(Host.tone, start, length);
    LogLine("getAudio", start, length, 3, count);
    // Without samples the plug-in is told 0 sample frames were read, although the log line already
    // shows the planned count.
    const int16_t *samples = ServeTone(&Host.tone, start, count);
    *read = samples ? count : 0;
    // The callback's type wants a plain void pointer, so the const is cast away.
    return (void *)samples;
}

static int HostShowProgress(int frameNumber, int frameCount)
{
    const HostOptions &o = Host.options;
    // Takes the time once, at the first report where both numbers equal the sound's length. At
    // least one getAudio call must have come before, since otherwise soundStart would be 0 and
    // sound.us meaningless.
    if (o.sound && Host.tone.calls > 0 && Host.soundDone.QuadPart == 0 && frameNumber == o.soundSamples &&
        frameCount == o.soundSamples)
        QueryPerformanceCounter(&Host.soundDone);
    Host.showProgressCalls++;
    LogLine("showProgress", frameNumber, frameCount, 2);
    return 0;
}

static int HostNotifyFrameSent()
{
    Host.notifyFrameSentCalls++;
    LogLine("notifyFrameSent", 0, 0, 0);
    return 1;
}

static int HostAbortRequested()
{
    // Counted before the test, so the current call is included: with after-calls:3 the third call
    // is the first to answer 1, and firstAbortCall is 3.
    Host.abortCalls++;
    if (!Host.aborting) {
        switch (Host.options.abortPolicy) {
        case AbortNever:
            break;
        case AbortAfterFrames:
            // The answer changes at the first poll after the limit is reached, not inside getFrame
            // itself, so more frames than the limit may be served.
            Host.aborting = Host.getFrameCalls >= Host.options.abortLimit;
            break;
        case AbortAfterCalls:
            Host.aborting = Host.abortCalls >= Host.options.abortLimit;
            break;
        case AbortAfterSound:
            Host.aborting = Host.tone.calls >= Host.options.abortLimit;
            break;
        case AbortOnFile:
            // Looks at the disk on every call until the file exists. Deleting it afterwards
            // changes nothing, because aborting stays set.
            Host.aborting = GetFileAttributesA(Host.options.abortFile) != INVALID_FILE_ATTRIBUTES;
            break;
        }
        if (Host.aborting)
            Host.firstAbortCall = Host.abortCalls;
    }
    int answer = Host.aborting ? 1 : 0;
    if (answer)
        Host.abortOnes++;
    if (Host.options.logAborts)
        LogLine("abortRequested", answer, 0, 1);
    ReportProgress(false);
    return answer;
}

// ---- What the process holds, for --exports ----

// Committed private memory: the heap's large blocks are mappings of their
// own, so a block an export keeps shows here whole.
static unsigned long long CommittedPrivateBytes()
{
    unsigned long long total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char *at = NULL;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += region.RegionSize;
        const char *next = (const char *)region.BaseAddress + region.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    return total;
}

// The handles this process holds, asked of each handle value in turn: Wine's
// GetProcessHandleCount answers 0, and its server can fall over answering the
// system-wide handle table while another process is still starting, taking
// every running test with it. Handle values are multiples of four and are reused
// lowest first, so a long run of values that are not handles marks the end.
static long OpenHandleCount()
{
    long open = 0;
    uintptr_t lastOpen = 0;
    for (uintptr_t value = 4; value < 0x100000 && value - lastOpen <= 4 * 1024; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation((HANDLE)value, &flags)) {
            open++;
            lastOpen = value;
        }
    }
    return open;
}

// ---- Steps ----

static void PrintText(const char *key, const char *text)
{
    printf("%s=%s\n", key, text ? text : "(null)");
}

// Prints the table before initEntry has run, so the values are those the plug-in has right after
// loading.
static void Describe(OutputPluginTable *table, bool sameAddress)
{
    printf("table.address=0x%08lX\n", (unsigned long)(uintptr_t)table);
    printf("table.sameAddress=%d\n", sameAddress ? 1 : 0);
    printf("table.flags=%ld\n", (long)table->flags);
    PrintText("table.displayName", table->displayName);
    // The filter is strings one after another, ended by an empty one; a
    // broken list is cut off rather than read without end.
    printf("table.fileFilter=");
    if (!table->fileFilter) {
        printf("(null)");
    } else {
        // A filter of "MP4", "*.mp4" and an empty string prints as "MP4|*.mp4". At most 32 strings
        // are read.
        const char *p = table->fileFilter;
        for (int n = 0; *p && n < 32; n++) {
            size_t len = strnlen(p, 1024);
            printf("%s%.*s", n ? "|" : "", (int)len, p);
            p += len + 1;
        }
    }
    printf("\n");
    PrintText("table.aboutText", table->aboutText);
    printf("table.initEntry=%d\n", table->initEntry != NULL);
    printf("table.exitEntry=%d\n", table->exitEntry != NULL);
    printf("table.outputEntry=%d\n", table->outputEntry != NULL);
    printf("table.configEntry=%d\n", table->configEntry != NULL);
    printf("table.configGetEntry=%d\n", table->configGetEntry != NULL);
    printf("table.configSetEntry=%d\n", table->configSetEntry != NULL);
    bool zero = true;
    for (int i = 0; i < 16; i++)
        zero = zero && table->reserved[i] == 0;
    printf("table.reservedZero=%d\n", zero ? 1 : 0);
    fflush(stdout);
}

static LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM w, LPARAM l)
{
    return DefWindowProcA(window, message, w, l);
}

// A visible top-level window to own the dialog, as AviUtl's main window does.
static HWND CreateOwnerWindow()
{
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = OwnerProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    // Windows takes a system colour number plus 1 in place of a brush here.
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = "StandinHostWindow";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, wc.lpszClassName, "Stand-in host", WS_OVERLAPPEDWINDOW,
                                  40, 40, 480, 320, NULL, NULL, wc.hInstance, NULL);
    if (window) {
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
    }
    return window;
}

// The owner window lives only for this call. Without a configEntry the answer is printed as
// "none", so a reader gets a config.answer line either way.
static void RunConfig(OutputPluginTable *table, HMODULE plugin)
{
    if (!table->configEntry) {
        printf("config.answer=none\n");
        fflush(stdout);
        return;
    }
    HWND owner = Host.options.noOwner ? NULL : CreateOwnerWindow();
    if (owner)
        printf("config.owner=0x%08lX\n", (unsigned long)(uintptr_t)owner);
    // A program reading the output can learn the owner's handle while the dialog is still open, as
    // configEntry may not return until it closes.
    fflush(stdout);
    int answer = table->configEntry(owner, (HINSTANCE)plugin);
    printf("config.answer=%d\n", answer);
    fflush(stdout);
    if (owner)
        DestroyWindow(owner);
}

// Answers false when the frame buffer cannot be had.
static bool RunOutput(OutputPluginTable *table, const char *hostFolder)
{
    const HostOptions &o = Host.options;
    char defaultOutput[MAX_PATH * 2];
    snprintf(defaultOutput, sizeof defaultOutput, "%sout.mp4", hostFolder);

    // Whatever the plug-in makes of odd sizes, the buffer always holds
    // 2 x width x height bytes (at least a few, so a size of 0 still has an
    // address to hand out).
    long long bytes = 2LL * (o.width > 0 ? o.width : 0) * (o.height > 0 ? o.height : 0);
    if (bytes > 512LL * 1024 * 1024) {
        fprintf(stderr, "standin_host: frame of %lld bytes is too large\n", bytes);
        return false;
    }
    Host.frameSize = (size_t)bytes;
    Host.frameBuffer = (uint8_t *)calloc(1, Host.frameSize + 16);
    if (!Host.frameBuffer) {
        fprintf(stderr, "standin_host: out of memory for the frame buffer\n");
        return false;
    }
    if (o.staticFrame)
        FillPattern(Host.frameBuffer, o.width, o.height, 0);
    Host.yc48.width = o.width;
    Host.yc48.height = o.height;
    Host.yc48.beyond = o.yc48Beyond;
    Host.yc48.staticFrame = o.staticFrame;
    Host.yc48.name = "standin_host";
    Host.tone.rate = o.soundRate;
    Host.tone.channels = o.soundChannels;
    Host.tone.samples = o.soundSamples;
    Host.tone.cap = o.soundCap;
    Host.tone.end = o.soundEnd;
    if (o.sound && o.staticSound && !PrepareToneBlock(&Host.tone)) {
        fprintf(stderr, "standin_host: out of memory for the sound block\n");
        free(Host.frameBuffer);
        Host.frameBuffer = NULL;
        return false;
    }
    if (o.logPath) {
        Host.log = fopen(o.logPath, "w");
        if (!Host.log) {
            fprintf(stderr, "standin_host: cannot write %s\n", o.logPath);
            ReleaseTone(&Host.tone);
            free(Host.frameBuffer);
            Host.frameBuffer = NULL;
            return false;
        }
    }

    OutputInfo info;
    memset(&info, 0, sizeof info);
    info.flags = o.flags;
    info.width = o.width;
    info.height = o.height;
    info.rateNumerator = o.rateNumerator;
    info.rateDenominator = o.rateDenominator;
    info.frameCount = o.frames;
    info.outputPath = o.outputPath ? o.outputPath : defaultOutput;
    info.abortRequested = HostAbortRequested;
    info.showProgress = HostShowProgress;
    info.notifyFrameSent = HostNotifyFrameSent;
    info.getFrame = HostGetFrame;
    if (o.sound) {
        info.flags |= OutputHasAudio;
        info.audioRate = o.soundRate;
        info.audioChannels = o.soundChannels;
        info.audioSampleBytes = 2 * o.soundChannels;
        info.audioSampleCount = o.soundSamples;
        info.getAudio = HostGetAudio;
    }

    printf("output.path=%s\n", info.outputPath);
    if (o.sound)
        printf("sound.samples=%d\n", o.soundSamples);
    fflush(stdout);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    Host.startTick = Host.lastProgressTick = GetTickCount();
    // A host runs many exports in one process; what each takes it must give
    // back, so the second export on starts from what the first left.
    int result = -1;
    unsigned long long committedFirst = 0;
    long handlesFirst = 0;
    for (int n = 0; n < o.exports && table->outputEntry; n++) {
        result = table->outputEntry(&info);
        if (o.exports > 1)
            printf("exports.%d.result=%d\n", n + 1, result);
        if (n == 0) {
            committedFirst = CommittedPrivateBytes();
            handlesFirst = OpenHandleCount();
        }
    }
    QueryPerformanceCounter(&end);
    if (o.exports > 1) {
        printf("exports=%d\n", o.exports);
        printf("exports.committedAfterFirst=%llu\n", committedFirst);
        printf("exports.committedAfterLast=%llu\n", CommittedPrivateBytes());
        printf("exports.handlesAfterFirst=%ld\n", handlesFirst);
        printf("exports.handlesAfterLast=%ld\n", OpenHandleCount());
    }
    ReportProgress(true);
    long long elapsedMs = (end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;

    printf("result=%d\n", result);
    printf("getFrame.calls=%lld\n", Host.getFrameCalls);
    printf("getFrame.badFourcc=%lld\n", Host.badFourcc);
    printf("getFrame.yc48Calls=%lld\n", Host.yc48Calls);
    printf("getFrame.nullAnswers=%lld\n", Host.nullAnswers);
    printf("showProgress.calls=%lld\n", Host.showProgressCalls);
    printf("notifyFrameSent.calls=%lld\n", Host.notifyFrameSentCalls);
    printf("getAudio.calls=%lld\n", Host.tone.calls);
    printf("getAudio.frames=%lld\n", Host.tone.frames);
    if (Host.soundDone.QuadPart != 0) {
        long long us = (Host.soundDone.QuadPart - Host.soundStart.QuadPart) * 1000000 / frequency.QuadPart;
        printf("sound.us=%lld\n", us);
    }
    printf("abortRequested.calls=%lld\n", Host.abortCalls);
    printf("abortRequested.ones=%lld\n", Host.abortOnes);
    printf("abortRequested.firstOne=%lld\n", Host.firstAbortCall);
    printf("elapsed.ms=%lld\n", elapsedMs);
    printf("host.pid=%lu\n", GetCurrentProcessId());
    fflush(stdout);

    if (Host.log) {
        fclose(Host.log);
        Host.log = NULL;
    }
    ReleaseYc48(&Host.yc48);
    free(Host.frameBuffer);
    Host.frameBuffer = NULL;
    ReleaseTone(&Host.tone);
    return true;
}

// Exits with 64 for a bad command line or help, 2 when the plug-in or its table cannot be had, 1
// when the export could not be set up, else 0.
int main(int argc, char **argv)
{
    if (!ParseOptions(argc, argv, &Host.options))
        return 64;
    const HostOptions &o = Host.options;
    // Without --sound-samples the sound lasts as long as the video.
    if (o.sound && o.soundSamples < 0) {
        // Frames divided by frame rate, times the sound rate: 30 frames at 30000/1001 and 48000 Hz
        // give 30 x 1001 x 48000 / 30000 = 48048 sample frames. A rate or frame count that is not
        // positive gives 0.
        double samples = o.rateNumerator > 0 && o.rateDenominator > 0 && o.frames > 0
                             ? (double)o.frames * o.rateDenominator * o.soundRate / o.rateNumerator
                             : 0;
        // The limit is applied before the cast, since converting a double beyond int's range is
        // undefined. Written through Host.options because o is const; o refers to the same object
        // and sees the new value.
        Host.options.soundSamples = samples >= INT32_MAX ? INT32_MAX : (int)samples;
    }

    char folder[MAX_PATH * 2];
    HostFolder(folder, sizeof folder);
    char defaultPlugin[MAX_PATH * 2];
    snprintf(defaultPlugin, sizeof defaultPlugin, "%sframulcator.auo", folder);
    const char *pluginPath = o.pluginPath ? o.pluginPath : defaultPlugin;
    printf("host.pid=%lu\n", GetCurrentProcessId());
    printf("plugin.path=%s\n", pluginPath);
    fflush(stdout);

    HMODULE plugin = LoadLibraryA(pluginPath);
    if (!plugin) {
        fprintf(stderr, "standin_host: LoadLibrary(%s) failed, error %lu\n", pluginPath,
                GetLastError());
        printf("loaded=0\n");
        fflush(stdout);
        return 2;
    }
    GetTableFunction getTable = (GetTableFunction)(void *)GetProcAddress(plugin, "GetOutputPluginTable");
    OutputPluginTable *table = getTable ? getTable() : NULL;
    if (!table) {
        fprintf(stderr, "standin_host: %s\n",
                getTable ? "GetOutputPluginTable answered NULL" : "no export GetOutputPluginTable");
        printf("loaded=0\n");
        fflush(stdout);
        FreeLibrary(plugin);
        return 2;
    }
    // Asks a second time to learn whether the plug-in hands out one fixed table; only Describe
    // prints the answer.
    bool sameAddress = getTable() == table;
    printf("loaded=1\n");
    fflush(stdout);

    if (o.describe)
        Describe(table, sameAddress);

    // AviUtl calls initEntry right after loading.
    if (table->initEntry) {
        printf("init.answer=%d\n", table->initEntry());
        fflush(stdout);
    }

    if (o.haveSettings) {
        // Handed in after initEntry but before the dialog and the export, so both run with these
        // settings in place. -1 means the table has no configSetEntry.
        int32_t block[2] = {o.settingsIndex, o.settingsShutdown};
        int answer = table->configSetEntry ? table->configSetEntry(block, 8) : -1;
        printf("configSet.answer=%d\n", answer);
        fflush(stdout);
    }

    if (o.config)
        RunConfig(table, plugin);

    int status = 0;
    // A failed setup does not end the session: the settings are still read back and exitEntry
    // still runs.
    if (o.runOutput && !RunOutput(table, folder))
        status = 1;

    if (table->configGetEntry) {
        // Tries the call without a buffer first and prints the answer as it comes.
        printf("configGet.nullAnswer=%d\n", table->configGetEntry(NULL, 0));
        // A guard word behind the block shows a write past 8 bytes.
        int32_t block[3] = {0x55555555, 0x55555555, 0x55555555};
        // Only 8 of the 12 bytes are offered. If the plug-in writes nothing, both settings print
        // as 1431655765, the fill value.
        int answer = table->configGetEntry(block, 8);
        printf("configGet.answer=%d\n", answer);
        printf("settings=%ld,%ld\n", (long)block[0], (long)block[1]);
        printf("configGet.guardIntact=%d\n", block[2] == 0x55555555 ? 1 : 0);
    }
    // Has to come before FreeLibrary, which may unmap the plug-in's code and the table with it.
    if (table->exitEntry)
        printf("exit.answer=%d\n", table->exitEntry());
    fflush(stdout);
    if (!o.noUnload)
        FreeLibrary(plugin);
    return status;
}
