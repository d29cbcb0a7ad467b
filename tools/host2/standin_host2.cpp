// standin_host2: plays AviUtl ExEdit2 for the tests, the demo and the
// benchmark of framulcator.auo2.
//
// It loads a 64-bit output plug-in the way ExEdit2 does (LoadLibraryW, the
// plain exports GetOutputPluginTable and the optional InitializePlugin and
// UninitializePlugin), checks the table, keeps the plug-in's settings in a
// project of its own (PROJECT_FILE, backed by a small text file; a second
// project can follow in the same process, as a user opens another), can open
// the settings dialog and ask for the settings text, and runs func_output
// with an OUTPUT_INFO whose functions serve the generated picture of
// tools/pattern.h as YUY2 or, asked for YC48, as tools/pattern_yc48.h widens
// it (any other format is answered NULL and counted as a fault) and the
// tones of tools/tone.h as 16-bit PCM. Paths come and go
// as UTF-16; everything it reports is key=value lines in UTF-8 on stdout.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "hosts/exedit2/plugin.h"
#include "tools/pattern.h"
#include "tools/yc48_server.h"
#include "tools/tone_server.h"

// Cdecl is spelled nowhere because 64-bit Windows has a single convention for plain functions like
// these. All four types are only used on addresses from GetProcAddress, so a wrong signature here
// compiles without complaint and fails at the call.
typedef Output2PluginTable *(*GetTableFunction)();
typedef bool (*InitializeFunction)(DWORD hostVersion);
typedef void (*UninitializeFunction)();
typedef void (*InitializeLoggerFunction)(LogHandle2 *logger);

// The version this stand-in gives InitializePlugin.
enum { HostVersion = 2000001 };

// AbortNever has to stay first: ParseOptions clears the options with memset, and the zero it
// leaves must mean that no abort was asked for.
enum AbortPolicy { AbortNever, AbortAfterFrames, AbortAfterSound, AbortOnFile };

// These limits size the in-memory project and the line buffer of ReadProject. MaxKeyBytes counts
// the NUL, so a key has at most 127 characters; MaxParamBytes does not, so ProjectParam adds a
// byte for it.
enum { MaxParams = 32, MaxParamBytes = 4096, MaxKeyBytes = 128 };

enum { MaxNullFrames = 64 };

// Filled once by ParseOptions. The path members point into the argument strings of wmain and are
// not copied, so nothing here is to be freed. wmain changes one member later: projectPath, when
// the second project is opened.
struct HostOptions {
    const wchar_t *pluginPath;     // NULL: framulcator.auo2 beside the host
    const wchar_t *projectPath;    // NULL: no project is loaded or saved
    const wchar_t *thenProjectPath;    // NULL: no second project is opened
    bool describe;
    bool config;
    bool noOwner;
    bool configText;
    bool runOutput;
    bool outputAsked;
    bool noOutput;
    int width, height, frames;
    // The frame rate as a fraction, rate over scale: the defaults 30000 and 1001 give about 29.97
    // frames a second.
    int rate, scale;
    // Passed on in the flag member of Output2Info; RunOutput adds Output2HasAudio to it when
    // --sound is given.
    int flags;
    const wchar_t *outputPath;     // NULL: out.mp4 beside the host
    bool staticFrame;
    bool yc48Beyond;               // YC48 frames carry the band past the nominal ranges
    int nullFrames[MaxNullFrames];
    int nullFrameCount;
    AbortPolicy abortPolicy;
    long long abortLimit;
    const wchar_t *abortFile;
    const wchar_t *logPath;
    const wchar_t *loggerPath;     // NULL: InitializeLogger is not called
    bool progress;
    bool sound;
    int soundRate, soundChannels;
    int soundSamples;              // -1: as long as the video
    // Stays 0 unless --sound-cap is given, and that option refuses values below 1.
    int soundCap;
    int soundEnd;                  // -1: the sound runs to its end
    bool staticSound;
};

// One stored project value: a binary block or a string, under a UTF-8 key.
struct ProjectParam {
    char key[MaxKeyBytes];
    bool binary;
    // Bytes in use in data. For a string the closing NUL is not counted, so "Hi" has size 2.
    int size;
    // The extra byte leaves room for the NUL behind a string of the full 4096 bytes.
    uint8_t data[MaxParamBytes + 1];
};

// The functions handed to the plug-in receive no context pointer, so they reach their options,
// buffers and counters through the one static instance. Being static it starts zeroed, which the
// counters and soundDone rely on for a first export.
struct HostState {
    HostOptions options;
    uint8_t *frameBuffer;
    Yc48Server yc48;
    long long getVideoCalls;
    // Also counted in getVideoCalls, so the difference is the calls for other formats.
    long long yc48Calls;
    long long badFormats;          // a format other than YUY2 or 16-bit PCM
    // Pictures answered with NULL: for a format not served, for a --null-frame number, or because
    // ServeYc48 gave none. Sound calls are not counted here.
    long long nullAnswers;
    long long progressCalls, abortCalls;
    // Once true it stays true until ForgetExport, so isAbort cannot take back an abort within one
    // export.
    bool aborting;
    ToneServer tone;
    FILE *log;
    DWORD startTick, lastProgressTick;
    // The first getAudio call, and the progress call that reports the whole sound. A soundDone of
    // 0 means that call has not come, and then no sound.us line is printed.
    LARGE_INTEGER soundStart, soundDone;
    ProjectParam params[MaxParams];
    int paramCount;
    long long projectFaults;       // calls the SDK does not allow
    long long projectCalls;
};

static HostState Host;

static void Usage()
{
    fprintf(stderr,
            "usage: standin_host2 [options]\n"
            "  --plugin PATH          plug-in to load (default framulcator.auo2 beside this program)\n"
            "  --describe             print the exports and the plug-in table\n"
            "  --project PATH         load the plug-in's settings from this project file first and save\n"
            "                         them into it at the end (created when missing)\n"
            "  --then-project PATH    then open this project in the same process, as a user opens\n"
            "                         another: after a line then.project=PATH, load it, export and\n"
            "                         print the settings text again as asked, and save into it\n"
            "  --config               open the settings dialog (owner: a window of this host)\n"
            "  --no-owner             ... with no owner window\n"
            "  --config-text          print the plug-in's settings text\n"
            "  --no-output            do not run an export\n"
            "  --width W --height H --frames N --rate NUM/DEN --flags F --output PATH\n"
            "  --static-frame         func_get_video answers one prepared buffer every time\n"
            "  --null-frame N         func_get_video answers NULL for frame N (repeatable)\n"
            "  --yc48-beyond          YC48 frames carry a band of values past the nominal ranges\n"
            "  --abort never|after-frames:N|after-sound:N|file:PATH\n"
            "  --log-calls PATH       one line per call of the plug-in into the host\n"
            "  --logger PATH          give the plug-in a log window (InitializeLogger): each message as a\n"
            "                         line LEVEL<TAB>TEXT in UTF-8 into PATH\n"
            "  --progress             frames served and frames/s on stderr twice a second\n"
            "  --sound RATE,CHANNELS  the export has sound: a tone per channel, as long as the video\n"
            "  --sound-samples N      ... N sample frames long instead\n"
            "  --sound-cap N          func_get_audio hands out at most N sample frames a call\n"
            "  --sound-end N          func_get_audio has nothing from sample frame N on\n"
            "  --static-sound         func_get_audio hands out one prepared block every time\n");
}

// ---- Text ----

static void PrintUtf8(const char *key, const wchar_t *text)
{
    if (!text) {
        printf("%s=(null)\n", key);
        return;
    }
    // With a length of -1 the NUL is converted too, so bytes is at least 1 for good text, even
    // empty text, and 0 only signals failure.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = (char *)malloc(bytes > 0 ? bytes : 1);
    if (!utf8 || bytes <= 0) {
        printf("%s=(unconvertible)\n", key);
        free(utf8);
        return;
    }
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, NULL, NULL);
    printf("%s=%s\n", key, utf8);
    free(utf8);
}

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal: "0x10" gives 16 and "010" gives 8.
// Missing or empty text, trailing characters as in "12a" and values outside 32 bits answer false
// and leave *out alone. wcstoll clamps a number too long even for 64 bits, so the range test
// catches that as well.
static bool ParseInt(const wchar_t *text, int *out)
{
    if (!text || !*text)
        return false;
    wchar_t *end = NULL;
    long long v = wcstoll(text, &end, 0);
    if (*end || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int)v;
    return true;
}

// Splits at the first separator: "30000/1001" gives 30000 and 1001. The first part is copied out
// because ParseInt wants text that ends after the number; at most 31 characters fit beside the
// NUL. *a may already be set when the second part turns out bad, which does no harm since the
// caller then gives up.
static bool ParsePair(const wchar_t *text, wchar_t separator, int *a, int *b)
{
    const wchar_t *mark = text ? wcschr(text, separator) : NULL;
    if (!mark || mark - text >= 32)
        return false;
    wchar_t first[32];
    wmemcpy(first, text, mark - text);
    first[mark - text] = 0;
    return ParseInt(first, a) && ParseInt(mark + 1, b);
}

static bool ParseAbort(const wchar_t *text, HostOptions *o)
{
    int n = 0;
    if (!wcscmp(text, L"never")) {
        o->abortPolicy = AbortNever;
        return true;
    }
    // 13 is the length of the prefix, so text + 13 is where the number starts; the 12 and 5 below
    // work the same way. A prefix with a bad number falls through every test and ends as false.
    if (!wcsncmp(text, L"after-frames:", 13) && ParseInt(text + 13, &n) && n >= 0) {
        o->abortPolicy = AbortAfterFrames;
        o->abortLimit = n;
        return true;
    }
    if (!wcsncmp(text, L"after-sound:", 12) && ParseInt(text + 12, &n) && n >= 0) {
        o->abortPolicy = AbortAfterSound;
        o->abortLimit = n;
        return true;
    }
    // The path must not be empty. It points into the argument itself, which outlives the export.
    if (!wcsncmp(text, L"file:", 5) && text[5]) {
        o->abortPolicy = AbortOnFile;
        o->abortFile = text + 5;
        return true;
    }
    return false;
}

static bool ParseOptions(int argc, wchar_t **argv, HostOptions *o)
{
    // Zero is the default of every member not set below: no paths, no sound, no abort.
    memset(o, 0, sizeof *o);
    o->width = 64;
    o->height = 36;
    o->frames = 30;
    o->rate = 30000;
    o->scale = 1001;
    o->flags = Output2HasVideo;
    o->soundSamples = -1;
    o->soundEnd = -1;
    for (int i = 1; i < argc; i++) {
        const wchar_t *a = argv[i];
        // NULL when the option is the last argument. ParseInt and ParsePair refuse NULL
        // themselves; the path options and --abort test for it here.
        const wchar_t *value = i + 1 < argc ? argv[i + 1] : NULL;
        bool used = true;
        bool ok = true;
        // Starts true, so a new option makes an export run unless its branch sets this to false.
        bool output = true;        // the option only matters to an export
        // The commas keep each branch a single statement, so the chain of else needs no braces.
        if (!wcscmp(a, L"--plugin")) o->pluginPath = value, ok = value != NULL, output = false;
        else if (!wcscmp(a, L"--project")) o->projectPath = value, ok = value != NULL, output = false;
        else if (!wcscmp(a, L"--then-project")) o->thenProjectPath = value, ok = value != NULL, output = false;
        else if (!wcscmp(a, L"--output")) o->outputPath = value, ok = value != NULL;
        else if (!wcscmp(a, L"--log-calls")) o->logPath = value, ok = value != NULL;
        else if (!wcscmp(a, L"--logger")) o->loggerPath = value, ok = value != NULL, output = false;
        else if (!wcscmp(a, L"--width")) ok = ParseInt(value, &o->width);
        else if (!wcscmp(a, L"--height")) ok = ParseInt(value, &o->height);
        else if (!wcscmp(a, L"--frames")) ok = ParseInt(value, &o->frames);
        else if (!wcscmp(a, L"--flags")) ok = ParseInt(value, &o->flags);
        else if (!wcscmp(a, L"--rate")) ok = ParsePair(value, L'/', &o->rate, &o->scale);
        else if (!wcscmp(a, L"--abort")) ok = value && ParseAbort(value, o);
        else if (!wcscmp(a, L"--null-frame")) {
            // The count is tested first, so a 65th --null-frame is refused before anything is
            // written past the array. Counting up after a failure does not matter, as the test of
            // ok below ends the parsing.
            ok = o->nullFrameCount < MaxNullFrames && ParseInt(value, &o->nullFrames[o->nullFrameCount]);
            o->nullFrameCount++;
        }
        else if (!wcscmp(a, L"--sound")) {
            // ParsePair has to succeed before the ranges are looked at: at least 1 sample frame a
            // second and 1 to 64 channels.
            ok = ParsePair(value, L',', &o->soundRate, &o->soundChannels) && o->soundRate > 0 &&
                 o->soundChannels > 0 && o->soundChannels <= 64;
            o->sound = true;
        } else if (!wcscmp(a, L"--sound-samples")) ok = ParseInt(value, &o->soundSamples) && o->soundSamples >= 0;
        else if (!wcscmp(a, L"--sound-cap")) ok = ParseInt(value, &o->soundCap) && o->soundCap > 0;
        else if (!wcscmp(a, L"--sound-end")) ok = ParseInt(value, &o->soundEnd) && o->soundEnd >= 0;
        else {
            // What is left are options without a value; used goes false so that the loop does not
            // skip the next argument.
            used = false;
            if (!wcscmp(a, L"--describe")) o->describe = true, output = false;
            else if (!wcscmp(a, L"--config")) o->config = true, output = false;
            else if (!wcscmp(a, L"--no-owner")) o->noOwner = true, output = false;
            else if (!wcscmp(a, L"--config-text")) o->configText = true, output = false;
            else if (!wcscmp(a, L"--no-output")) o->noOutput = true, output = false;
            else if (!wcscmp(a, L"--static-frame")) o->staticFrame = true;
            else if (!wcscmp(a, L"--yc48-beyond")) o->yc48Beyond = true;
            else if (!wcscmp(a, L"--static-sound")) o->staticSound = true;
            else if (!wcscmp(a, L"--progress")) o->progress = true;
            else if (!wcscmp(a, L"--help") || !wcscmp(a, L"-h")) {
                Usage();
                return false;
            } else {
                fprintf(stderr, "standin_host2: unknown option %ls\n", a);
                Usage();
                return false;
            }
        }
        if (!ok) {
            fprintf(stderr, "standin_host2: bad or missing value for %ls\n", a);
            return false;
        }
        o->outputAsked = o->outputAsked || output;
        if (used)
            i++;
    }
    // Checked after the loop so that the two options may come in either order.
    if (o->thenProjectPath && !o->projectPath) {
        fprintf(stderr, "standin_host2: --then-project needs --project\n");
        return false;
    }
    // --no-output beats everything. Otherwise "--describe" alone runs no export, "--describe
    // --frames 10" does, and so does an empty command line.
    if (o->noOutput)
        o->runOutput = false;
    else
        o->runOutput = o->outputAsked || (!o->describe && !o->config && !o->configText);
    // Without --sound-samples the sound lasts as long as the video: 30 frames at 30000/1001 with
    // 48000 Hz give 30 * 1001 * 48000 / 30000 = 48048 sample frames. The sum is done in double
    // because the product soon passes 32 bits, and it is capped before the cast because converting
    // a double too large for int is undefined. A rate or length that is not positive gives 0.
    if (o->sound && o->soundSamples < 0) {
        double samples = o->rate > 0 && o->scale > 0 && o->frames > 0
                             ? (double)o->frames * o->scale * o->soundRate / o->rate
                             : 0;
        o->soundSamples = samples >= INT32_MAX ? INT32_MAX : (int)samples;
    }
    return true;
}

// Gives the folder of this executable with its final backslash, or an empty string on failure.
// With the empty string the default plug-in and output names become bare file names. size counts
// characters, not bytes.
static void HostFolder(wchar_t *out, size_t size)
{
    DWORD n = GetModuleFileNameW(NULL, out, (DWORD)size);
    // GetModuleFileNameW answers the buffer size itself when the path was cut short, so n >= size
    // means an incomplete path.
    if (n == 0 || n >= size) {
        out[0] = 0;
        return;
    }
    wchar_t *slash = wcsrchr(out, L'\\');
    if (slash)
        slash[1] = 0;
    else
        out[0] = 0;
}

// parts says how many of the three numbers are printed; the callers pass 0 for the rest. Without
// --log-calls Host.log is NULL and nothing happens.
static void LogLine(const char *what, long long a, long long b, long long c, int parts)
{
    if (!Host.log)
        return;
    if (parts == 1)
        fprintf(Host.log, "%s %lld\n", what, a);
    else if (parts == 2)
        fprintf(Host.log, "%s %lld %lld\n", what, a, b);
    else
        fprintf(Host.log, "%s %lld %lld %lld\n", what, a, b, c);
    // Each line reaches the file at once, so the log can be read during the export and is complete
    // up to the last call if the plug-in brings the process down.
    fflush(Host.log);
}

static bool IsNullFrame(int frame)
{
    for (int i = 0; i < Host.options.nullFrameCount && i < MaxNullFrames; i++)
        if (Host.options.nullFrames[i] == frame)
            return true;
    return false;
}

// Called from both getVideo and isAbort, so the line keeps coming while the plug-in only polls for
// an abort. final skips the half-second wait, for the closing line of an export.
static void ReportProgress(bool final)
{
    if (!Host.options.progress)
        return;
    DWORD now = GetTickCount();
    // Both values are unsigned, so the difference stays right when the tick count wraps to 0.
    if (!final && now - Host.lastProgressTick < 500)
        return;
    Host.lastProgressTick = now;
    double seconds = (now - Host.startTick) / 1000.0;
    // The rate is an average since the start of the export, 120 calls after 2 seconds giving 60.0.
    // It counts every getVideo call, those answered NULL included. The test avoids dividing by 0
    // within the first tick.
    fprintf(stderr, "standin_host2: served %lld of %d frames, %.1f frames/s\n", Host.getVideoCalls,
            Host.options.frames, seconds > 0 ? Host.getVideoCalls / seconds : 0);
}

// ---- The project: PROJECT_FILE over a text file of "key=x:hex" lines ----

static ProjectParam *FindParam(const char *key)
{
    for (int i = 0; i < Host.paramCount; i++)
        if (!strcmp(Host.params[i].key, key))
            return &Host.params[i];
    return NULL;
}

// Finds the value of a key or adds an empty one. A key already there is found even when the table
// is full; NULL is answered only for a new key with no slot left or with a name that is too long.
static ProjectParam *TakeParam(const char *key)
{
    ProjectParam *p = FindParam(key);
    if (p)
        return p;
    if (Host.paramCount >= MaxParams || strlen(key) >= MaxKeyBytes)
        return NULL;
    p = &Host.params[Host.paramCount++];
    // The slot may still hold a value from before ProjectClear or from the previous project, since
    // both only reset the count.
    memset(p, 0, sizeof *p);
    strcpy(p->key, key);
    return p;
}

// Every function that takes a key passes through here first, so this is where those calls are
// counted. "=" and line ends are refused because they would break the "key=x:hex" lines of the
// project file.
static bool GoodKey(const char *key)
{
    Host.projectCalls++;
    if (key && *key && strlen(key) < MaxKeyBytes && !strpbrk(key, "=\r\n"))
        return true;
    Host.projectFaults++;
    return false;
}

// The pointer leads into Host.params, so the text is only good until the key is set again or its
// slot is reused. A key that is missing or holds binary data answers NULL without counting as a
// fault.
static const char *ProjectGetString(const char *key)
{
    if (!GoodKey(key))
        return NULL;
    ProjectParam *p = FindParam(key);
    return p && !p->binary ? (const char *)p->data : NULL;
}

static void ProjectSetString(const char *key, const char *value)
{
    if (!GoodKey(key))
        return;
    // Exactly 4096 bytes are still accepted, as data has one byte more for the NUL.
    if (!value || strlen(value) > MaxParamBytes) {
        Host.projectFaults++;
        return;
    }
    ProjectParam *p = TakeParam(key);
    if (!p)
        return;
    // Setting replaces the kind as well as the value, so a key that held a binary block becomes a
    // string.
    p->binary = false;
    p->size = (int)strlen(value);
    // One byte more than size, to take the NUL along; ProjectGetString hands data out as it
    // stands.
    memcpy(p->data, value, p->size + 1);
}

static bool ProjectGetBinary(const char *key, void *data, int size)
{
    if (!GoodKey(key))
        return false;
    if (!data || size <= 0) {
        Host.projectFaults++;
        return false;
    }
    ProjectParam *p = FindParam(key);
    // The size must match exactly: a block stored with 8 bytes is not given to a caller asking for
    // 4 or 16. That is an ordinary miss, not a fault, and leaves the caller's data untouched.
    if (!p || !p->binary || p->size != size)
        return false;
    memcpy(data, p->data, size);
    return true;
}

static void ProjectSetBinary(const char *key, void *data, int size)
{
    if (!GoodKey(key))
        return;
    if (!data || size <= 0 || size > MaxParamBytes) {
        Host.projectFaults++;
        return;
    }
    ProjectParam *p = TakeParam(key);
    if (!p)
        return;
    p->binary = true;
    p->size = size;
    memcpy(p->data, data, size);
}

static void ProjectClear()
{
    Host.projectCalls++;
    // Only the count is reset. The bytes stay until TakeParam clears the slot for a new key.
    Host.paramCount = 0;
}

// Read from the options at each call, so it answers the second project's path once wmain has
// switched to it.
static const wchar_t *ProjectPath()
{
    Host.projectCalls++;
    return Host.options.projectPath;
}

// The entries are matched by position, so their order must be that of the members of ProjectFile.
static ProjectFile Project = {ProjectGetString, ProjectSetString, ProjectGetBinary, ProjectSetBinary, ProjectClear,
                              ProjectPath};

// Replaces all values in memory by those of the file. A file that cannot be opened leaves an empty
// project, which is how a new one starts. Values go in through TakeParam directly, so they do not
// count as calls of the plug-in.
static void ReadProject(const wchar_t *path)
{
    Host.paramCount = 0;
    FILE *f = _wfopen(path, L"rb");
    if (!f)
        return;
    // Room for the longest line WriteProject makes: 127 characters of key, 3 of "=x:", 8192 hex
    // digits, the line end and the NUL, 8324 in all of 8336.
    char line[MaxKeyBytes + 2 * MaxParamBytes + 16];
    while (fgets(line, sizeof line, f) && Host.paramCount < MaxParams) {
        line[strcspn(line, "\r\n")] = 0;
        char *eq = strchr(line, '=');
        // Lines without this shape are skipped. eq[1] is tested first so that eq[2] is not read
        // behind the end of a line that stops at "=".
        if (!eq || eq[1] == 0 || eq[2] != ':')
            continue;
        *eq = 0;
        // Cutting the line at "=" has made its start the key. If a key appears twice, the later
        // line wins.
        ProjectParam *p = TakeParam(line);
        if (!p)
            continue;
        const char *hex = eq + 3;
        p->binary = eq[1] == 'b';
        p->size = 0;
        // Two digits make a byte, so "4869" becomes "Hi". A single digit left at the end is
        // dropped, and bytes past MaxParamBytes are ignored.
        while (hex[0] && hex[1] && p->size < MaxParamBytes) {
            char pair[3] = {hex[0], hex[1], 0};
            p->data[p->size++] = (uint8_t)strtoul(pair, NULL, 16);
            hex += 2;
        }
        // Ends a string value; for a binary block the byte lies outside size and is not read.
        p->data[p->size] = 0;
    }
    fclose(f);
}

// Writes one line per value, such as "name=s:4869" for the string "Hi". Hex keeps line ends and
// arbitrary bytes inside a value from breaking the format, and an empty string is simply
// "name=s:".
static bool WriteProject(const wchar_t *path)
{
    FILE *f = _wfopen(path, L"wb");
    if (!f)
        return false;
    for (int i = 0; i < Host.paramCount; i++) {
        const ProjectParam &p = Host.params[i];
        fprintf(f, "%s=%c:", p.key, p.binary ? 'b' : 's');
        for (int b = 0; b < p.size; b++)
            fprintf(f, "%02x", p.data[b]);
        fprintf(f, "\n");
    }
    // Output still buffered is written by fclose, so a full disk may show only here.
    return fclose(f) == 0;
}

// ---- The host functions handed to the plug-in ----

static void *HostGetVideo(int frame, DWORD format)
{
    Host.getVideoCalls++;
    LogLine("getVideo", frame, format, 0, 2);
    ReportProgress(false);
    const bool yc48 = format == FourccYc48;
    if (yc48)
        Host.yc48Calls++;
    if (format != FourccYuy2 && !yc48) {
        Host.badFormats++;
        Host.nullAnswers++;
        return NULL;
    }
    if (IsNullFrame(frame)) {
        Host.nullAnswers++;
        return NULL;
    }
    const HostOptions &o = Host.options;
    if (yc48) {
        void *picture = ServeYc48(&Host.yc48, frame);
        if (!picture)
            Host.nullAnswers++;
        return picture;
    }
    // Every YUY2 request draws into the one shared buffer, so an earlier pointer shows the new
    // picture afterwards. With --static-frame the buffer keeps frame 0, drawn by RunOutput, and no
    // time goes into drawing.
    if (!o.staticFrame)
        FillPattern(Host.frameBuffer, o.width, o.height, frame);
    return Host.frameBuffer;
}

static void *HostGetAudio(int start, int length, int *read, DWORD format)
{
    // The test sees the count from before this call, so the clock is read on the first call only,
    // whatever its format.
    if (Host.tone.calls++ == 0)
        QueryPerformanceCounter(&Host.soundStart);
    *read = 0;
    // The call still counts in tone.calls and so towards after-sound. The -1 in the log tells a
    // refused format from a call that got 0 sample frames.
    if (format != AudioFormatPcm16) {
        Host.badFormats++;
        LogLine("getAudio", start, length, -1, 3);
        return NULL;
    }
    // ToneFramesFor settles how many sample frames this call gets, which may be fewer than length;
    // the plug-in learns the number through *read. If ServeTone gives no buffer, *read stays 0
    // although the log shows the count.
    int count = ToneFramesFor(Host.tone, start, length);
    LogLine("getAudio", start, length, count, 3);
    const int16_t *samples = ServeTone(&Host.tone, start, count);
    *read = samples ? count : 0;
    return (void *)samples;
}

// The limits compare with calls already made: with after-frames:10 the first poll after the tenth
// getVideo call answers true, and with a limit of 0 the very first poll does.
static bool HostIsAbort()
{
    Host.abortCalls++;
    const HostOptions &o = Host.options;
    if (!Host.aborting) {
        switch (o.abortPolicy) {
        case AbortNever:
            break;
        case AbortAfterFrames:
            Host.aborting = Host.getVideoCalls >= o.abortLimit;
            break;
        case AbortAfterSound:
            Host.aborting = Host.tone.calls >= o.abortLimit;
            break;
        case AbortOnFile:
            // The file only has to exist, so a test can create it at any moment to abort a running
            // export. It is looked up at every poll until it is found.
            Host.aborting = GetFileAttributesW(o.abortFile) != INVALID_FILE_ATTRIBUTES;
            break;
        }
    }
    ReportProgress(false);
    return Host.aborting;
}

static void HostRestTimeDisplay(int now, int total)
{
    const HostOptions &o = Host.options;
    // Only the first report with both numbers equal to the sound's length stops the sound clock,
    // and only after sound was asked for; otherwise soundStart would not be set.
    if (o.sound && Host.tone.calls > 0 && Host.soundDone.QuadPart == 0 && now == o.soundSamples &&
        total == o.soundSamples)
        QueryPerformanceCounter(&Host.soundDone);
    Host.progressCalls++;
    LogLine("progress", now, total, 0, 2);
}

static void HostSetBufferSize(int videoSize, int audioSize)
{
    LogLine("setBufferSize", videoSize, audioSize, 0, 2);
}

// ---- The log window (LOG_HANDLE) ----

// The most a message may hold, its NUL included.
enum { LoggerMessageCapacity = 1024 };

// Kept apart from HostState because the log window is handed over before the table is fetched and
// covers the whole run, so ForgetExport leaves it alone.
struct LoggerState {
    // NULL when the file could not be opened; calls, faults and longest are still counted then.
    FILE *file;
    long long calls;
    long long faults;              // a null message or one past the capacity
    long long longest;             // characters of the longest message
};

static LoggerState Logger;

static void LoggerWrite(const char *level, const wchar_t *message)
{
    Logger.calls++;
    if (!message) {
        Logger.faults++;
        return;
    }
    // The search for the NUL stops at 65536 characters, so an unended message is not followed
    // further and longest never exceeds that.
    size_t length = wcsnlen(message, 65536);
    // 1023 characters and the NUL just fit; 1024 characters are a fault. The message is written
    // all the same, so that the file shows it.
    if (length + 1 > LoggerMessageCapacity)
        Logger.faults++;
    if ((long long)length > Logger.longest)
        Logger.longest = (long long)length;
    if (!Logger.file)
        return;
    // The length is given, so no NUL is converted and the line below prints by count. An empty
    // message converts to 0 bytes and leaves a line with only the level and the tab.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, message, (int)length, NULL, 0, NULL, NULL);
    char *utf8 = (char *)malloc((size_t)bytes + 1);
    if (!utf8)
        return;
    WideCharToMultiByte(CP_UTF8, 0, message, (int)length, utf8, bytes, NULL, NULL);
    fprintf(Logger.file, "%s\t%.*s\n", level, bytes, utf8);
    fflush(Logger.file);
    free(utf8);
}

static void LoggerLog(LogHandle2 *, const wchar_t *message) { LoggerWrite("log", message); }
static void LoggerInfo(LogHandle2 *, const wchar_t *message) { LoggerWrite("info", message); }
static void LoggerWarn(LogHandle2 *, const wchar_t *message) { LoggerWrite("warn", message); }
static void LoggerError(LogHandle2 *, const wchar_t *message) { LoggerWrite("error", message); }
static void LoggerVerbose(LogHandle2 *, const wchar_t *message) { LoggerWrite("verbose", message); }

// Matched by position with the members of LogHandle2. It is static so that a plug-in may keep the
// pointer for as long as it is loaded.
static LogHandle2 LoggerHandle = {LoggerLog, LoggerInfo, LoggerWarn, LoggerError, LoggerVerbose};

// ---- Steps ----

static bool ExportPresent(HMODULE plugin, const char *name, bool print)
{
    bool present = GetProcAddress(plugin, name) != NULL;
    if (print)
        printf("export.%s=%d\n", name, present ? 1 : 0);
    return present;
}

static void Describe(Output2PluginTable *table, bool sameAddress)
{
    printf("table.sameAddress=%d\n", sameAddress ? 1 : 0);
    printf("table.flag=%d\n", table->flag);
    PrintUtf8("table.name", table->name);
    // Strings one after another, ended by an empty one; cut off if broken.
    printf("table.fileFilter=");
    if (!table->fileFilter) {
        printf("(null)");
    } else {
        const wchar_t *p = table->fileFilter;
        // At most 32 strings are printed, joined by "|".
        for (int n = 0; *p && n < 32; n++) {
            size_t len = wcsnlen(p, 1024);
            // wcsnlen does not count or promise a NUL, so the piece is copied and ended here. In
            // UTF-8 its 1024 units take at most 3 bytes each, 3072 and a NUL, which fits the 4100
            // bytes below.
            wchar_t piece[1025];
            wmemcpy(piece, p, len);
            piece[len] = 0;
            char utf8[4100];
            WideCharToMultiByte(CP_UTF8, 0, piece, -1, utf8, sizeof utf8, NULL, NULL);
            printf("%s%s", n ? "|" : "", utf8);
            p += len + 1;
        }
    }
    printf("\n");
    PrintUtf8("table.information", table->information);
    printf("table.output=%d\n", table->output != NULL);
    printf("table.config=%d\n", table->config != NULL);
    printf("table.getConfigText=%d\n", table->getConfigText != NULL);
    printf("table.loadProjectConfig=%d\n", table->loadProjectConfig != NULL);
    printf("table.saveProjectConfig=%d\n", table->saveProjectConfig != NULL);
    fflush(stdout);
}

static LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM w, LPARAM l)
{
    return DefWindowProcW(window, message, w, l);
}

static HWND CreateOwnerWindow()
{
    WNDCLASSW wc;
    // RegisterClassW reads every member, so those not set below have to be zero.
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = OwnerProc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    // Windows takes a system colour as a class brush only as the colour's number plus one.
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = L"StandinHost2Window";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Stand-in ExEdit2", WS_OVERLAPPEDWINDOW, 40, 40, 480, 320,
                                  NULL, NULL, wc.hInstance, NULL);
    if (window) {
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
    }
    return window;
}

static void RunConfig(Output2PluginTable *table, HMODULE plugin)
{
    if (!table->config) {
        printf("config.answer=none\n");
        fflush(stdout);
        return;
    }
    HWND owner = Host.options.noOwner ? NULL : CreateOwnerWindow();
    // The dialog holds this thread until it is closed, so the lines so far are sent out first for
    // whoever reads them through a pipe.
    fflush(stdout);
    bool answer = table->config(owner, (HINSTANCE)plugin);
    printf("config.answer=%d\n", answer ? 1 : 0);
    fflush(stdout);
    if (owner)
        DestroyWindow(owner);
}

// Sets up the buffers, runs one export and prints the counters. False means the export could not
// be started; a plug-in that reports failure still gives true here and shows as result=0.
// Everything taken is given back, so it can run again for the second project.
static bool RunOutput(Output2PluginTable *table, const wchar_t *hostFolder)
{
    const HostOptions &o = Host.options;
    wchar_t defaultOutput[MAX_PATH * 2];
    swprintf(defaultOutput, MAX_PATH * 2, L"%lsout.mp4", hostFolder);

    // Two bytes a pixel, so the default 64 x 36 makes 4608. Starting with 2LL keeps the product in
    // 64 bits, where even two sizes of INT32_MAX fit. Negative sizes count as 0 here but still
    // reach the plug-in unchanged in info.
    long long bytes = 2LL * (o.width > 0 ? o.width : 0) * (o.height > 0 ? o.height : 0);
    if (bytes > 512LL * 1024 * 1024) {
        fprintf(stderr, "standin_host2: frame of %lld bytes is too large\n", bytes);
        return false;
    }
    // The 16 bytes more mean that a size of 0 still gets a buffer to hand out.
    Host.frameBuffer = (uint8_t *)calloc(1, (size_t)bytes + 16);
    if (!Host.frameBuffer) {
        fprintf(stderr, "standin_host2: out of memory for the frame buffer\n");
        return false;
    }
    if (o.staticFrame)
        FillPattern(Host.frameBuffer, o.width, o.height, 0);
    Host.yc48.width = o.width;
    Host.yc48.height = o.height;
    Host.yc48.beyond = o.yc48Beyond;
    Host.yc48.staticFrame = o.staticFrame;
    Host.yc48.name = "standin_host2";
    Host.tone.rate = o.soundRate;
    Host.tone.channels = o.soundChannels;
    Host.tone.samples = o.soundSamples;
    Host.tone.cap = o.soundCap;
    Host.tone.end = o.soundEnd;
    // From here on, every early return has to give back what was taken before it.
    if (o.sound && o.staticSound && !PrepareToneBlock(&Host.tone)) {
        fprintf(stderr, "standin_host2: out of memory for the sound block\n");
        free(Host.frameBuffer);
        Host.frameBuffer = NULL;
        return false;
    }
    if (o.logPath) {
        Host.log = _wfopen(o.logPath, L"w");
        if (!Host.log) {
            fprintf(stderr, "standin_host2: cannot write %ls\n", o.logPath);
            ReleaseTone(&Host.tone);
            free(Host.frameBuffer);
            Host.frameBuffer = NULL;
            return false;
        }
    }

    Output2Info info;
    // Without --sound the audio members keep the zeros from here.
    memset(&info, 0, sizeof info);
    info.flag = o.flags | (o.sound ? Output2HasAudio : 0);
    info.w = o.width;
    info.h = o.height;
    info.rate = o.rate;
    info.scale = o.scale;
    info.n = o.frames;
    if (o.sound) {
        info.audioRate = o.soundRate;
        info.audioChannels = o.soundChannels;
        info.audioSampleCount = o.soundSamples;
    }
    // defaultOutput lives in this function's frame, which lasts longer than the call that uses the
    // path.
    info.saveFile = o.outputPath ? o.outputPath : defaultOutput;
    info.getVideo = HostGetVideo;
    info.getAudio = HostGetAudio;
    info.isAbort = HostIsAbort;
    info.restTimeDisplay = HostRestTimeDisplay;
    info.setBufferSize = HostSetBufferSize;

    PrintUtf8("output.path", info.saveFile);
    if (o.sound)
        printf("sound.samples=%d\n", o.soundSamples);
    fflush(stdout);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    // Set just before the call, as ReportProgress measures from startTick.
    Host.startTick = Host.lastProgressTick = GetTickCount();
    // 1 and 0 are the plug-in's own answer; -1 means its table has no output function.
    int result = table->output ? (table->output(&info) ? 1 : 0) : -1;
    // Read before the final progress line, so that writing to the console is not part of the
    // measured time.
    QueryPerformanceCounter(&end);
    ReportProgress(true);

    printf("result=%d\n", result);
    printf("getVideo.calls=%lld\n", Host.getVideoCalls);
    printf("getVideo.yc48Calls=%lld\n", Host.yc48Calls);
    printf("getAudio.calls=%lld\n", Host.tone.calls);
    printf("getAudio.frames=%lld\n", Host.tone.frames);
    printf("badFormats=%lld\n", Host.badFormats);
    printf("nullAnswers=%lld\n", Host.nullAnswers);
    printf("progress.calls=%lld\n", Host.progressCalls);
    printf("isAbort.calls=%lld\n", Host.abortCalls);
    // Multiplying before dividing keeps the milliseconds: 25000000 ticks at 10000000 a second give
    // 2500.
    printf("elapsed.ms=%lld\n", (end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
    if (Host.soundDone.QuadPart != 0)
        printf("sound.us=%lld\n", (Host.soundDone.QuadPart - Host.soundStart.QuadPart) * 1000000 / frequency.QuadPart);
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

// The project of options.projectPath: its values read, then handed to the
// plug-in; its settings taken back, then the values written.
static void LoadProject(Output2PluginTable *table)
{
    ReadProject(Host.options.projectPath);
    // A table without loadProjectConfig prints 0, just like one whose function answers false.
    bool loaded = table->loadProjectConfig && table->loadProjectConfig(&Project);
    printf("project.load=%d\n", loaded ? 1 : 0);
    fflush(stdout);
}

static void SaveProject(Output2PluginTable *table)
{
    bool saved = table->saveProjectConfig && table->saveProjectConfig(&Project);
    printf("project.save=%d\n", saved ? 1 : 0);
    // The file is written whatever the plug-in answered, with the values as they then stand in
    // memory.
    printf("project.written=%d\n", WriteProject(Host.options.projectPath) ? 1 : 0);
    // Not reset between projects, so the second project's line includes the faults of the first.
    printf("project.faults=%lld\n", Host.projectFaults);
    fflush(stdout);
}

// A second export counts its own calls.
static void ForgetExport()
{
    // Must run before the second RunOutput: a left-over aborting would stop that export at its
    // first poll, and a left-over soundDone would keep its sound from being timed.
    Host.getVideoCalls = Host.yc48Calls = Host.badFormats = Host.nullAnswers = 0;
    Host.progressCalls = Host.abortCalls = 0;
    Host.aborting = false;
    Host.tone.calls = Host.tone.frames = 0;
    Host.soundStart.QuadPart = Host.soundDone.QuadPart = 0;
}

int wmain(int argc, wchar_t **argv)
{
    // Exit codes: 64 for a bad command line or --help, 2 when the plug-in or its table cannot be
    // had, 1 when an export could not be started, otherwise 0.
    if (!ParseOptions(argc, argv, &Host.options))
        return 64;
    const HostOptions &o = Host.options;

    wchar_t folder[MAX_PATH * 2];
    HostFolder(folder, MAX_PATH * 2);
    wchar_t defaultPlugin[MAX_PATH * 2];
    swprintf(defaultPlugin, MAX_PATH * 2, L"%lsframulcator.auo2", folder);
    const wchar_t *pluginPath = o.pluginPath ? o.pluginPath : defaultPlugin;
    printf("host.pid=%lu\n", GetCurrentProcessId());
    PrintUtf8("plugin.path", pluginPath);
    fflush(stdout);

    HMODULE plugin = LoadLibraryW(pluginPath);
    if (!plugin) {
        fprintf(stderr, "standin_host2: LoadLibrary failed, error %lu\n", GetLastError());
        printf("loaded=0\n");
        fflush(stdout);
        return 2;
    }
    // Going through void * avoids compiler warnings about casting between unlike function types.
    GetTableFunction getTable = (GetTableFunction)(void *)GetProcAddress(plugin, "GetOutputPluginTable");
    InitializeFunction initialize = (InitializeFunction)(void *)GetProcAddress(plugin, "InitializePlugin");
    UninitializeFunction uninitialize = (UninitializeFunction)(void *)GetProcAddress(plugin, "UninitializePlugin");
    InitializeLoggerFunction initializeLogger =
        (InitializeLoggerFunction)(void *)GetProcAddress(plugin, "InitializeLogger");
    if (o.describe) {
        ExportPresent(plugin, "GetOutputPluginTable", true);
        ExportPresent(plugin, "InitializePlugin", true);
        ExportPresent(plugin, "UninitializePlugin", true);
        ExportPresent(plugin, "InitializeLogger", true);
    }
    // ExEdit2 hands a plug-in its logger before anything else.
    if (o.loggerPath) {
        Logger.file = _wfopen(o.loggerPath, L"wb");   // LF, as the usage says
        // A file that cannot be written is only reported; the plug-in still gets the logger and
        // its messages are counted.
        if (!Logger.file)
            fprintf(stderr, "standin_host2: cannot write %ls\n", o.loggerPath);
        if (initializeLogger)
            initializeLogger(&LoggerHandle);
        printf("logger.given=%d\n", initializeLogger ? 1 : 0);
        fflush(stdout);
    }
    // ExEdit2 initialises a plug-in before it asks for its table.
    if (initialize) {
        printf("init.answer=%d\n", initialize(HostVersion) ? 1 : 0);
        fflush(stdout);
    }
    Output2PluginTable *table = getTable ? getTable() : NULL;
    if (!table) {
        fprintf(stderr, "standin_host2: %s\n",
                getTable ? "GetOutputPluginTable answered NULL" : "no export GetOutputPluginTable");
        printf("loaded=0\n");
        fflush(stdout);
        FreeLibrary(plugin);
        return 2;
    }
    // Asks a second time to see whether the plug-in answers with one fixed table; only --describe
    // prints the outcome.
    bool sameAddress = getTable() == table;
    printf("loaded=1\n");
    fflush(stdout);
    if (o.describe)
        Describe(table, sameAddress);

    // Before the dialog and the export, so that both see the project's settings.
    if (o.projectPath)
        LoadProject(table);
    if (o.config)
        RunConfig(table, plugin);

    int status = 0;
    if (o.runOutput && !RunOutput(table, folder))
        status = 1;

    if (o.configText && table->getConfigText)
        PrintUtf8("configText", table->getConfigText());
    // After the dialog, so that changes made there reach the project file, and also after an
    // export that could not start.
    if (o.projectPath)
        SaveProject(table);

    // The plug-in stays loaded while the user opens the next project.
    if (o.thenProjectPath) {
        PrintUtf8("then.project", o.thenProjectPath);
        // The first project is already saved. LoadProject, SaveProject and ProjectPath all read
        // this member, so changing it moves all three to the new file.
        Host.options.projectPath = o.thenProjectPath;
        LoadProject(table);
        ForgetExport();
        if (o.runOutput && !RunOutput(table, folder))
            status = 1;
        if (o.configText && table->getConfigText)
            PrintUtf8("configText", table->getConfigText());
        SaveProject(table);
    }
    // Before the logger's totals are printed and its file closed, so messages sent while
    // uninitialising are still written and counted.
    if (uninitialize)
        uninitialize();
    if (o.loggerPath) {
        printf("logger.calls=%lld\n", Logger.calls);
        printf("logger.faults=%lld\n", Logger.faults);
        printf("logger.longest=%lld\n", Logger.longest);
        if (Logger.file)
            fclose(Logger.file);
        // Cleared so that a message sent while the library is being freed finds no file instead of
        // a closed one.
        Logger.file = NULL;
    }
    fflush(stdout);
    FreeLibrary(plugin);
    return status;
}
