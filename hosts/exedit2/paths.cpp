// Paths between ExEdit2 and the core: the host speaks UTF-16, while the
// batch, the script and every tool read paths in the ANSI code page.
#include "hosts/exedit2/plugin.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

AnsiPathResult ConvertToAnsiPath(const wchar_t *wide, char *ansi)
{
    ansi[0] = '\0';
    // Under UTF-8 the best-fit flag and the used-default answer are not
    // allowed; a lone surrogate is what cannot be held there.
    bool utf8 = GetACP() == CP_UTF8;
    BOOL usedDefault = FALSE;
    int length = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, wide, -1,
                                     ansi, PathBufferSize, NULL, utf8 ? NULL : &usedDefault);
    if (length == 0) {
        DWORD error = GetLastError();
        ansi[0] = '\0';
        return error == ERROR_INSUFFICIENT_BUFFER ? AnsiPathTooLong : AnsiPathNotRepresentable;
    }
    if (usedDefault) {
        ansi[0] = '\0';
        return AnsiPathNotRepresentable;
    }
    return AnsiPathConverted;
}

// Any address inside this library names its module.
static void OwnAddress() {}

// The module's file name; length as the system answers it (PathBufferSize
// or more: cut short), 0 where the module cannot be had.
static DWORD ReadOwnPath(wchar_t *wide)
{
    wide[0] = L'\0';
    HMODULE self = NULL;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCWSTR)(void *)OwnAddress, &self))
        return 0;
    return GetModuleFileNameW(self, wide, PathBufferSize);
}

bool OwnPathWide(wchar_t *ownPath)
{
    DWORD length = ReadOwnPath(ownPath);
    if (length == 0 || length >= PathBufferSize) {
        ownPath[0] = L'\0';
        return false;
    }
    return true;
}

static const wchar_t OwnPathWhat[] = L"The plug-in's own path (framulcator.ini and the tools folder lie beside it)";

static void LogPathFailure(ExportLog *log, const wchar_t *what, const wchar_t *path, AnsiPathResult result);
static void LogNoRoomForProfileFile(ExportLog *log, const wchar_t *ownPath);

bool LocatePlugin(char *ownPath, char *profileFilePath, bool tell, ExportLog *log)
{
    ownPath[0] = '\0';
    profileFilePath[0] = '\0';
    wchar_t wide[PathBufferSize];
    DWORD length = ReadOwnPath(wide);
    AnsiPathResult result = length >= PathBufferSize ? AnsiPathTooLong
                            : length == 0           ? AnsiPathNotRepresentable
                                                    : ConvertToAnsiPath(wide, ownPath);
    if (result != AnsiPathConverted) {
        if (length == 0)
            LogLine(log, LogError, "the plug-in's own path cannot be had from the system");
        else if (tell)
            RefusePath(log, OwnPathWhat, length < PathBufferSize ? wide : L"(longer than the plug-in can take)",
                       result);
        ownPath[0] = '\0';
        return false;
    }
    if (ComputeProfileFilePath(ownPath, (int)strlen(ownPath), profileFilePath, PathBufferSize))
        return true;
    // It converts, but leaves no room for the profile file's name beside it.
    LogNoRoomForProfileFile(log, wide);
    return false;
}

// Appends text to a wide buffer of size characters, never past its end.
static void Append(wchar_t *buffer, size_t size, size_t *used, const wchar_t *text)
{
    while (*text && *used + 1 < size)
        buffer[(*used)++] = *text++;
    buffer[*used] = L'\0';
}

static void LogPathFailure(ExportLog *log, const wchar_t *what, const wchar_t *path, AnsiPathResult result)
{
    wchar_t text[LogLineCapacity];
    wchar_t number[16];
    _itow(result == AnsiPathTooLong ? PathBufferSize - 1 : (int)GetACP(), number, 10);
    size_t used = 0;
    text[0] = L'\0';
    Append(text, LogLineCapacity, &used, what);
    Append(text, LogLineCapacity, &used, L" cannot be used: ");
    Append(text, LogLineCapacity, &used, path);
    if (result == AnsiPathTooLong) {
        Append(text, LogLineCapacity, &used, L" is longer than ");
        Append(text, LogLineCapacity, &used, number);
        Append(text, LogLineCapacity, &used, L" bytes");
    } else {
        Append(text, LogLineCapacity, &used, L" holds a character that the system's code page (");
        Append(text, LogLineCapacity, &used, number);
        Append(text, LogLineCapacity, &used, L") cannot represent; use a name without it");
    }
    LogWideLine(log, LogError, text);
}

// The plug-in's own path converted; the profile file's beside it would not
// fit. Its name is shorter than framulcator.auo2, so only a plug-in renamed
// to something shorter than "framulcator.ini" gets here. The reason comes
// before the path, which the log window may cut.
static void LogNoRoomForProfileFile(ExportLog *log, const wchar_t *ownPath)
{
    static const wchar_t ProfileFileName[] = L"framulcator.ini";
    size_t folder = wcslen(ownPath);
    while (folder > 0 && ownPath[folder - 1] != L'\\')
        folder--;
    int folderBytes = folder > 0 ? WideCharToMultiByte(CP_ACP, 0, ownPath, (int)folder, NULL, 0, NULL, NULL) : 0;
    wchar_t needed[16], most[16];
    _itow(folderBytes + (int)(sizeof ProfileFileName / sizeof ProfileFileName[0]) - 1, needed, 10);
    _itow(PathBufferSize - 1, most, 10);
    wchar_t text[LogLineCapacity];
    size_t used = 0;
    text[0] = L'\0';
    Append(text, LogLineCapacity, &used, L"The profile file beside the plug-in cannot be used: its path would take ");
    Append(text, LogLineCapacity, &used, needed);
    Append(text, LogLineCapacity, &used, L" bytes in the system's code page, more than ");
    Append(text, LogLineCapacity, &used, most);
    Append(text, LogLineCapacity, &used, L" (move the plug-in to a shorter folder): ");
    for (size_t i = 0; i < folder && used + 1 < LogLineCapacity; i++)
        text[used++] = ownPath[i];
    text[used] = L'\0';
    Append(text, LogLineCapacity, &used, ProfileFileName);
    LogWideLine(log, LogError, text);
}

static void ShowPathMessage(const wchar_t *what, const wchar_t *path, AnsiPathResult result)
{
    wchar_t number[16];
    _itow(result == AnsiPathTooLong ? PathBufferSize - 1 : (int)GetACP(), number, 10);
    // The path is shown whole, however long; the box wraps it.
    size_t size = wcslen(what) + wcslen(path) + 512;
    wchar_t *text = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, size * sizeof(wchar_t));
    if (!text)
        return;
    size_t used = 0;
    text[0] = L'\0';
    Append(text, size, &used, L"Framulcator cannot export.\n\n");
    Append(text, size, &used, what);
    Append(text, size, &used, L":\n");
    Append(text, size, &used, path);
    if (result == AnsiPathTooLong) {
        Append(text, size, &used, L"\n\nThe path is too long: the batch and the encoders take paths of at most ");
        Append(text, size, &used, number);
        Append(text, size, &used, L" bytes.");
    } else {
        Append(text, size, &used, L"\n\nThe path holds a character that the system's code page (");
        Append(text, size, &used, number);
        Append(text, size, &used, L") cannot represent, and cmd.exe and the encoders read every path in "
                                  L"that code page. Use a name without that character.");
    }
    MessageBoxW(NULL, text, L"Framulcator", MB_ICONERROR);
    HeapFree(GetProcessHeap(), 0, text);
}

void RefusePath(ExportLog *log, const wchar_t *what, const wchar_t *path, AnsiPathResult result)
{
    // The line first: it stands even if the host goes while the box is up.
    LogPathFailure(log, what, path, result);
    ShowPathMessage(what, path, result);
}
