// The export's own account of itself: framulcator.log beside the profile
// file, and the host's log window where the host has one. Nothing here may
// change an export: whatever cannot be written is left out.
#include "job/job.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const wchar_t LogFileName[] = L"framulcator.log";
static const wchar_t RotatedSuffix[] = L".1";

static bool ComposeBeside(const wchar_t *path, wchar_t *logPath)
{
    // No profile file's path (one too long to keep), no log: the current
    // folder is nobody's place for it.
    size_t length = wcslen(path);
    if (length == 0) {
        logPath[0] = L'\0';
        return false;
    }
    size_t folder = length;
    while (folder > 0 && path[folder - 1] != L'\\')
        folder--;
    size_t name = sizeof LogFileName / sizeof LogFileName[0];
    // Room for the rotated name too: ".1" behind it must still fit.
    if (folder + name + 2 > PathBufferSize) {
        logPath[0] = L'\0';
        return false;
    }
    memcpy(logPath, path, folder * sizeof(wchar_t));
    memcpy(logPath + folder, LogFileName, name * sizeof(wchar_t));
    return true;
}

bool LogPathBesideWide(const wchar_t *profileFilePath, wchar_t *logPath)
{
    return ComposeBeside(profileFilePath, logPath);
}

bool LogPathBeside(const char *profileFilePath, wchar_t *logPath)
{
    // In UTF-16 a trail byte 0x5C of a double-byte character is no backslash.
    wchar_t wide[PathBufferSize];
    if (!MultiByteToWideChar(CP_ACP, 0, profileFilePath, -1, wide, PathBufferSize)) {
        logPath[0] = L'\0';
        return false;
    }
    return ComposeBeside(wide, logPath);
}

static HANDLE OpenForAppending(const wchar_t *path)
{
    // Others may read it (an editor, tail) while an export writes; the size
    // is read through the same handle.
    return CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

void OpenExportLog(const wchar_t *logPath, HostLogFunction host, void *hostContext, ExportLog *log)
{
    log->file = INVALID_HANDLE_VALUE;
    log->host = host;
    log->hostContext = hostContext;
    if (!logPath || logPath[0] == L'\0')
        return;

    HANDLE file = OpenForAppending(logPath);
    if (file == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size))
        size.QuadPart = 0;
    // The old log's name has its own bound: a path that leaves no room for
    // ".1" keeps its log, which grows on.
    wchar_t rotated[PathBufferSize];
    size_t length = wcslen(logPath);
    const size_t suffixUnits = sizeof RotatedSuffix / sizeof RotatedSuffix[0];
    if (size.QuadPart > LogRotateBytes && length + suffixUnits <= PathBufferSize) {
        CloseHandle(file);
        memcpy(rotated, logPath, length * sizeof(wchar_t));
        memcpy(rotated + length, RotatedSuffix, sizeof RotatedSuffix);
        // Where the rename fails the old file simply grows on.
        MoveFileExW(logPath, rotated, MOVEFILE_REPLACE_EXISTING);
        file = OpenForAppending(logPath);
        if (file == INVALID_HANDLE_VALUE)
            return;
        if (!GetFileSizeEx(file, &size))
            size.QuadPart = 0;
    }
    log->file = file;
    // A blank line sets this export's block apart from the one before.
    if (size.QuadPart > 0) {
        DWORD written = 0;
        if (!WriteFile(file, "\r\n", 2, &written, NULL) || written != 2) {
            CloseHandle(file);
            log->file = INVALID_HANDLE_VALUE;
        }
    }
}

void CloseExportLog(ExportLog *log)
{
    if (log->file != INVALID_HANDLE_VALUE)
        CloseHandle(log->file);
    log->file = INVALID_HANDLE_VALUE;
    log->host = NULL;
}

static const char *LevelWord(LogLevel level)
{
    switch (level) {
    case LogWarn: return "warn ";
    case LogError: return "error";
    default: return "info ";
    }
}

// The file's line: the time of day, the level and the text in UTF-8, CR LF.
// Each line goes out in one write, so a host that dies mid-export leaves
// every line before it; a write that fails ends the file's part.
static void WriteFileLine(ExportLog *log, LogLevel level, const wchar_t *text, int length)
{
    if (log->file == INVALID_HANDLE_VALUE)
        return;
    enum { StampBytes = 26 };
    char line[StampBytes + LogLineCapacity * 3 + 2];
    SYSTEMTIME now;
    GetLocalTime(&now);
    int used = snprintf(line, StampBytes + 1, "%04u-%02u-%02u %02u:%02u:%02u %s ", now.wYear, now.wMonth,
                        now.wDay, now.wHour, now.wMinute, now.wSecond, LevelWord(level));
    if (used < 0 || used > StampBytes)
        return;
    int bytes = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, text, length, line + used,
                                                 (int)sizeof line - used - 2, NULL, NULL)
                           : 0;
    used += bytes;
    line[used++] = '\r';
    line[used++] = '\n';
    DWORD written = 0;
    if (!WriteFile(log->file, line, (DWORD)used, &written, NULL) || written != (DWORD)used) {
        CloseHandle(log->file);
        log->file = INVALID_HANDLE_VALUE;
    }
}

// The host's line, cut to what its log takes, never inside a surrogate pair.
static void SendHostLine(ExportLog *log, LogLevel level, const wchar_t *text, int length)
{
    if (!log->host)
        return;
    wchar_t message[HostLogMessageCapacity];
    int kept = length < HostLogMessageCapacity - 1 ? length : HostLogMessageCapacity - 1;
    if (kept < length && kept > 0 && text[kept - 1] >= 0xD800 && text[kept - 1] <= 0xDBFF)
        kept--;
    memcpy(message, text, kept * sizeof(wchar_t));
    message[kept] = L'\0';
    log->host(log->hostContext, level, message);
}

static void EmitWide(ExportLog *log, LogLevel level, const wchar_t *text, int length)
{
    WriteFileLine(log, level, text, length);
    SendHostLine(log, level, text, length);
}

void LogWideLine(ExportLog *log, LogLevel level, const wchar_t *text)
{
    if (!log)
        return;
    size_t length = wcslen(text);
    EmitWide(log, level, text, length < LogLineCapacity ? (int)length : LogLineCapacity);
}

bool LogWanted(const ExportLog *log)
{
    return log && (log->file != INVALID_HANDLE_VALUE || log->host);
}

void LogLine(ExportLog *log, LogLevel level, const char *format, ...)
{
    if (!LogWanted(log))
        return;
    char text[LogLineCapacity];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    // A line longer than the buffer is cut: the log reports, it does not decide.
    if (length >= (int)sizeof text)
        length = (int)sizeof text - 1;
    wchar_t wide[LogLineCapacity];
    int units = length > 0 ? MultiByteToWideChar(CP_ACP, 0, text, length, wide, LogLineCapacity) : 0;
    EmitWide(log, level, wide, units);
}

void LogFailure(ExportLog *log, const char *what, const char *path, DWORD code)
{
    char reason[600];
    DescribeError(code, reason, sizeof reason);
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
        LogLine(log, LogError, "%s %s: the disk is full (%s)", what, path, reason);
    else
        LogLine(log, LogError, "%s %s (%s)", what, path, reason);
}

LogSeconds SecondsOf(DWORD ms)
{
    return LogSeconds{(unsigned long)(ms / 1000), (unsigned long)(ms % 1000 / 100)};
}

void DescribeError(DWORD code, char *out, int outSize)
{
    int used = snprintf(out, outSize, "code %lu", (unsigned long)code);
    if (used < 0 || used >= outSize - 3)
        return;
    char words[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, words,
                                  sizeof words, NULL);
    // The system ends its words with a line break; the log wants one line.
    while (length > 0 && (words[length - 1] == '\n' || words[length - 1] == '\r' || words[length - 1] == ' '))
        length--;
    words[length] = '\0';
    for (DWORD i = 0; i < length; i++) {
        if (words[i] == '\r' || words[i] == '\n')
            words[i] = ' ';
    }
    if (length > 0)
        snprintf(out + used, outSize - used, ": %s", words);
}
