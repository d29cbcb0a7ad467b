#include "job/job.h"

#include <stdio.h>
#include <string.h>

#include "profiles/profiles.h"

// Every value that comes from outside the batch is set in the quoted form, so
// "&", "^", "|", "<", ">" or ")" in a path reach the variable unchanged. AVS is
// the exception: %3 brings its own quotes, and those must stay in the value
// (and keep the path's specials inside them).
static const char Prologue[] =
    "@echo off\n"
    "set \"OUT=%~dpn1\"\n"
    "set \"EXT=%~x1\"\n"
    "set \"PATH=%~dp2tools;%PATH%\"\n"
    "set AVS=%3\n"
    "set \"PORT=%4\"\n"
    "set \"TMPF=tmp%5__\"\n"
    "set \"PID=%5\"\n"
    "set \"FPS=%6\"\n"
    "%~d1\n"
    "cd \"%~p1\"\n";

// For a profile that names %WAV%: the sound file lies beside the script under
// the script's name, so its path comes from %3 rather than being written in.
// A TEMP path written into the batch would lose a "^" and have its "%" pairs
// expanded by cmd.exe.
static const char SoundLine[] = "set \"WAV=%~dpn3.wav\"\n";

// For a profile that names %AVS16%: the 16-bit clip's script lies beside the
// script under its name with "16" added, made from %3 in the same way. Like
// AVS it keeps its double quotes.
static const char Clip16Line[] = "set AVS16=\"%~dpn316.avs\"\n";

// For a profile that names a stream: its pipe's name, written as it stands;
// it holds no character cmd.exe treats specially and no folder of the
// machine.
static const char *const StreamLineStart[StreamKinds] = {"set Y4M=", "set Y4M10=", "set Y4M16="};

static const char ShutdownLine[] = "\nshutdown /s";

// What the batch looks for in the profile's lines, in one reading: the
// variables whose lines it writes, the ways a line can reach the 8-bit script
// (the variable, cmd.exe's substring and replacement forms of it, its delayed
// form, or the script's own name), and the same forms of the 16-bit script,
// which get nothing: only the plain %AVS16% gets the 16-bit clip its line.
enum {
    MentionWav,
    MentionAvs16,
    MentionAvs16Substring,
    MentionAvs16Delayed,
    MentionAvs16Name,
    FirstStreamMention,            // %Y4M%, %Y4M10%, %Y4M16%, by StreamKind
    FirstScript8Mention = FirstStreamMention + StreamKinds,
};
static const char *const BatchMentions[] = {
    "%WAV%", "%AVS16%", "%AVS16:", "!AVS16!", "tavrine16.avs", "%Y4M%", "%Y4M10%", "%Y4M16%",
    "%AVS%", "%AVS:", "!AVS!", "tavrine.avs",
};
enum { BatchMentionCount = sizeof BatchMentions / sizeof BatchMentions[0] };

TempDirResult ReadTempDir(char *tempDir)
{
    DWORD length = GetEnvironmentVariableA("TEMP", tempDir, PathBufferSize);
    if (length >= PathBufferSize) {
        // The answer is the size the value would need; the buffer holds nothing usable.
        tempDir[0] = '\0';
        return TempDirTooLong;
    }
    // 0: not set (ERROR_ENVVAR_NOT_FOUND) or set to nothing. An empty TEMP
    // names no folder (the names would land in the drive's root), so both
    // take the system's folder.
    if (length > 0)
        return TempDirRead;

    length = GetTempPathA(PathBufferSize, tempDir);
    if (length == 0 || length >= PathBufferSize) {
        // Not even the system's folder can be had whole.
        tempDir[0] = '\0';
        return TempDirTooLong;
    }
    // The names put their own backslash behind the folder.
    if (tempDir[length - 1] == '\\')
        tempDir[length - 1] = '\0';
    return TempDirRead;
}

// snprintf answers the length it wanted; anything that did not fit is
// refused rather than used cut short.
static bool Fits(int printed, int size)
{
    return printed >= 0 && printed < size;
}

TempPathsResult TempPaths(const char *tempDir, uint32_t hostProcessId, char *scriptPath,
                          char *batchPath)
{
    int script = snprintf(scriptPath, PathBufferSize, "%s\\tmp%u__tavrine.avs", tempDir, hostProcessId);
    int batch = snprintf(batchPath, PathBufferSize, "%s\\tmp%u__tavrine.bat", tempDir, hostProcessId);
    if (!Fits(script, PathBufferSize) || !Fits(batch, PathBufferSize)) {
        scriptPath[0] = '\0';
        batchPath[0] = '\0';
        return TempPathsTooLong;
    }
    return TempPathsComposed;
}

bool Clip16ScriptPathOf(const char *scriptPath, char *clip16ScriptPath)
{
    size_t length = strlen(scriptPath);
    // "16" goes in front of ".avs"; the rest must still fit the buffer.
    if (length < 4 || length + 2 >= PathBufferSize) {
        clip16ScriptPath[0] = '\0';
        return false;
    }
    memcpy(clip16ScriptPath, scriptPath, length - 4);
    memcpy(clip16ScriptPath + length - 4, "16", 2);
    memcpy(clip16ScriptPath + length - 2, scriptPath + length - 4, 5);
    return true;
}

void SoundPathOf(const char *scriptPath, char *soundPath)
{
    size_t length = strlen(scriptPath);
    memcpy(soundPath, scriptPath, length + 1);
    if (length >= 4)
        memcpy(soundPath + length - 4, ".wav", 4);
}

// The explicit flush matters: Wine's fclose reports success even when the
// final flush of its buffer fails.
bool CloseWrittenFile(FILE *file)
{
    bool whole = fflush(file) == 0 && !ferror(file);
    DWORD error = GetLastError();
    if (fclose(file) != 0)
        whole = false;
    if (!whole)
        SetLastError(WriteFailureCode(error));
    return whole;
}

DWORD WriteFailureCode(DWORD error)
{
    // A write that the system took only in part leaves no reason of its own:
    // msvcrt calls that a full disk (ENOSPC), and so does this. Under Wine a
    // file-size limit ends a write the same way.
    if (error == ERROR_SUCCESS)
        return ERROR_DISK_FULL;
    return error;
}

void DiscardWrittenFile(const char *path)
{
    DWORD error = GetLastError();
    DeleteFileA(path);
    SetLastError(error);
}

void CloseKeepingError(FILE *file)
{
    DWORD error = GetLastError();
    fclose(file);
    SetLastError(error);
}

// The three lines AviSynth runs: the clip from the port, turned into 4:2:0
// by conversion.
static WriteResult WriteScript(const char *scriptPath, uint16_t port, const char *conversion)
{
    FILE *script = fopen(scriptPath, "wt");
    if (!script)
        return ScriptNotCreatable;
    // Opening a file that exists leaves "already exists" behind; a write cut
    // short later must not be blamed on that.
    SetLastError(ERROR_SUCCESS);
    fprintf(script, "TCPSource(\"127.0.0.1\",%u)\n", (unsigned)port);
    fputs(conversion, script);
    fputs("return last\n", script);
    if (!CloseWrittenFile(script)) {
        // A script cut short (a full TEMP drive) must never reach AviSynth.
        DiscardWrittenFile(scriptPath);
        return ScriptNotCreatable;
    }
    return WriteOk;
}

WriteResult WriteFrameSourceScript(const char *scriptPath, uint16_t port)
{
    return WriteScript(scriptPath, port, "ConvertToYV12()\n");
}

WriteResult WriteClip16Script(const char *scriptPath, uint16_t port)
{
    // AviSynth+'s ConvertToYV12 would cut the samples to 8 bits;
    // ConvertToYUV420 keeps their depth.
    return WriteScript(scriptPath, port, "ConvertToYUV420()\n");
}

WriteResult WriteEncoderBatch(const char *batchPath, const char *profileFilePath,
                              const PluginSettings &settings, const StreamNames *streams, ProfileAsks *asks,
                              ProfileCharacter *unconverted)
{
    ProfileAsks found = {};
    if (asks)
        *asks = found;
    ProfileStream stream;
    ProfileStream *profile = &stream;
    if (!OpenProfileStream(profileFilePath, profile))
        return ProfileFileMissing;
    // A character the code page cannot hold would reach cmd.exe as '?':
    // refused before a batch exists.
    ProfileCharacter character;
    if (FindUnconvertedCharacter(profile, settings.profileIndex, &character)) {
        CloseProfileStream(profile);
        if (unconverted)
            *unconverted = character;
        return ProfileNotConvertible;
    }
    RewindProfileStream(profile);
    FILE *batch = fopen(batchPath, "wt");
    if (!batch) {
        CloseProfileStream(profile);
        return BatchNotCreatable;
    }
    SetLastError(ERROR_SUCCESS);
    // The profile is read twice through the one stream: the lines that set
    // the variables must stand in front of the lines that use them.
    bool mentioned[BatchMentionCount];
    ProfileMentions(profile, settings.profileIndex, BatchMentions, BatchMentionCount, mentioned);
    RewindProfileStream(profile);
    found.sound = mentioned[MentionWav];
    found.clip16 = mentioned[MentionAvs16];
    found.clip16Substring = mentioned[MentionAvs16Substring];
    found.clip16Delayed = mentioned[MentionAvs16Delayed];
    found.clip16Name = mentioned[MentionAvs16Name];
    for (int kind = 0; kind < StreamKinds; kind++)
        found.stream[kind] = mentioned[FirstStreamMention + kind];
    for (int t = FirstScript8Mention; t < BatchMentionCount; t++)
        found.script8 = found.script8 || mentioned[t];
    fwrite(Prologue, 1, sizeof Prologue - 1, batch);
    if (found.sound)
        fputs(SoundLine, batch);
    if (found.clip16)
        fputs(Clip16Line, batch);
    for (int kind = 0; kind < StreamKinds; kind++) {
        if (found.stream[kind] && streams && streams->name[kind][0] != '\0') {
            fputs(StreamLineStart[kind], batch);
            fputs(streams->name[kind], batch);
            fputc('\n', batch);
        }
    }
    CopyProfile(profile, settings.profileIndex, batch);
    if (settings.shutdownAfterFinish != 0)
        fputs(ShutdownLine, batch);
    bool whole = CloseWrittenFile(batch);
    CloseProfileStream(profile);
    if (!whole) {
        // A batch cut in the middle of a command must never run.
        DiscardWrittenFile(batchPath);
        return BatchNotCreatable;
    }
    if (asks)
        *asks = found;
    return WriteOk;
}

// Writes the decimal digits of value (below 10^digits) with leading zeros
// into out, most significant first.
static void WriteDigits(uint64_t value, int digits, char *out)
{
    for (int i = digits - 1; i >= 0; i--) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
}

int FormatFrameRate(float value, char *out, int outSize)
{
    // Worst case: a sign, the 39 integer digits of FLT_MAX, the point, six
    // decimals and the NUL.
    char text[64];
    int length = 0;

    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    bool negative = (bits >> 31) != 0;
    int32_t biased = (int32_t)((bits >> 23) & 0xFF);
    uint32_t fraction = bits & 0x7FFFFF;

    if (biased == 0xFF) {
        // Not a rate at all (a zero denominator); a plain word, safe on a
        // command line, in place of msvcrt's "1.#INF00".
        const char *word = fraction != 0 ? "nan" : negative ? "-inf" : "inf";
        length = (int)strlen(word);
        memcpy(text, word, length + 1);
    } else {
        // |value| = mantissa * 2^exponent exactly.
        uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000);
        int exponent = (biased == 0 ? 1 : biased) - 127 - 23;
        if (negative)
            text[length++] = '-';
        if (exponent < 0) {
            // Below 2^24: |value| * 10^6 rounded to the nearest integer, a
            // tie away from zero as msvcrt's printf rounds it. The product
            // stays below 2^44, so the addition cannot overflow, and from a
            // shift of 64 on the result is 0.
            uint64_t scaled = mantissa * 1000000u;
            int shift = -exponent;
            uint64_t micros = shift >= 64 ? 0 : (scaled + ((uint64_t)1 << (shift - 1))) >> shift;
            uint64_t whole = micros / 1000000u;
            char digits[20];
            int count = 0;
            do {
                digits[count++] = (char)('0' + whole % 10);
                whole /= 10;
            } while (whole != 0);
            while (count > 0)
                text[length++] = digits[--count];
            text[length++] = '.';
            WriteDigits(micros % 1000000u, 6, text + length);
            length += 6;
        } else {
            // An integer, up to 2^128: doubled in base-10^9 limbs, least
            // significant first. Five limbs hold 45 digits.
            uint32_t limbs[5] = {(uint32_t)mantissa, 0, 0, 0, 0};
            int used = 1;
            for (int i = 0; i < exponent; i++) {
                uint32_t carry = 0;
                for (int j = 0; j < used; j++) {
                    uint32_t doubled = limbs[j] * 2 + carry;
                    carry = doubled >= 1000000000u;
                    limbs[j] = doubled - carry * 1000000000u;
                }
                if (carry)
                    limbs[used++] = carry;
            }
            char top[10];
            int count = 0;
            uint32_t head = limbs[used - 1];
            do {
                top[count++] = (char)('0' + head % 10);
                head /= 10;
            } while (head != 0);
            while (count > 0)
                text[length++] = top[--count];
            for (int j = used - 2; j >= 0; j--) {
                WriteDigits(limbs[j], 9, text + length);
                length += 9;
            }
            memcpy(text + length, ".000000", 7);
            length += 7;
        }
        text[length] = '\0';
    }

    if (length >= outSize) {
        if (outSize > 0)
            out[0] = '\0';
        return -1;
    }
    memcpy(out, text, length + 1);
    return length;
}

CommandLineResult ComposeCommandLine(const char *batchPath, const char *outputPath,
                                     const char *hostExePath, const char *scriptPath,
                                     uint16_t port, uint32_t hostProcessId, float frameRate,
                                     char *commandLine)
{
    // Printed apart from the locale: a host or another plug-in may have
    // called setlocale, and msvcrt's "%f" would then write a comma.
    char rate[64];
    FormatFrameRate(frameRate, rate, sizeof rate);
    int printed = snprintf(commandLine, PathBufferSize, "\"%s\" \"%s\" \"%s\" \"%s\" %u %u %s",
                           batchPath, outputPath, hostExePath, scriptPath, (unsigned)port,
                           hostProcessId, rate);
    if (!Fits(printed, PathBufferSize)) {
        // A command line cut short would start the batch with wrong arguments.
        commandLine[0] = '\0';
        return CommandLineTooLong;
    }
    return CommandLineComposed;
}
