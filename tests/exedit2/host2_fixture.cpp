/*
 * Lays out a throw-away installation in a temp folder, runs the host there and reads back its log,
 * its calls and its message boxes. LayOutInstallation2 comes first, as it fills in the paths that
 * the profile, run and log functions use. StartMessageWatch and StopMessageWatch go in pairs,
 * sharing one heap-allocated WatchState with the watcher thread between them.
 */
#include "host2_fixture.h"

#include <string.h>

// A path over 2079 bytes, or one that needed the default character, gives a placeholder that
// cannot name a real file, since Windows forbids < and > there.
std::string Narrow(const std::wstring &wide)
{
    char buffer[MAX_PATH * 8];
    BOOL lost = FALSE;
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, buffer, sizeof buffer, NULL, &lost);
    return n > 0 && !lost ? std::string(buffer) : std::string("<no ANSI form>");
}

std::wstring Wide(const std::string &narrow)
{
    wchar_t buffer[MAX_PATH * 8];
    int n = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, buffer, MAX_PATH * 8);
    return n > 0 ? std::wstring(buffer) : std::wstring();
}

// Works depth first, since RemoveDirectoryW takes only empty folders. A child that cannot be
// deleted keeps its parents, so the last check reports it; a missing path answers true.
bool RemoveTreeW(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!wcscmp(found.cFileName, L".") || !wcscmp(found.cFileName, L".."))
                continue;
            std::wstring child = path + L"\\" + found.cFileName;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTreeW(child);
            } else {
                // DeleteFileW refuses a read-only file.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &found));
        // An open search could keep the folder from being removed below.
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// A folder that cannot be searched looks the same as an empty one.
std::vector<std::wstring> ListFolderW(const std::wstring &folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (wcscmp(found.cFileName, L".") && wcscmp(found.cFileName, L".."))
            names.push_back(found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

bool LayOutInstallation2(const char *tag, Installation2 *dir, const std::wstring &pluginFolderName)
{
    std::string root = MakeTempFolder(tag);
    if (root.empty())
        return false;
    dir->root = Wide(root);
    dir->exe = dir->root + L"\\aviutl2";
    dir->plugin = dir->exe + L"\\data\\" + pluginFolderName;
    dir->temp = dir->root + L"\\Temp";
    dir->out = dir->root + L"\\Out";
    dir->work = dir->root + L"\\Work";
    // Parents come before children, as CreateDirectoryW makes one level at a time and fails on a
    // folder that exists.
    for (const std::wstring &d : {dir->exe, dir->exe + L"\\data", dir->plugin, dir->plugin + L"\\tools", dir->temp,
                                  dir->out, dir->work})
        if (!CreateDirectoryW(d.c_str(), NULL))
            return false;
    struct Copy {
        const char *from;
        std::wstring to;
    } copies[] = {
        {"standin_host2.exe", dir->exe + L"\\standin_host2.exe"},
        {"framulcator.auo2", dir->plugin + L"\\framulcator.auo2"},
        {"tcpsource_client.exe", dir->plugin + L"\\tools\\tcpsource_client.exe"},
        {"y4m_reader.exe", dir->plugin + L"\\tools\\y4m_reader.exe"},
    };
    for (const Copy &c : copies)
        if (!CopyFileW(Wide(BinPath(c.from)).c_str(), c.to.c_str(), FALSE))
            return false;
    return true;
}

bool WriteProfileFile2(const Installation2 &dir, const std::string &text)
{
    FILE *f = _wfopen((dir.plugin + L"\\framulcator.ini").c_str(), L"wb");
    if (!f)
        return false;
    size_t written = fwrite(text.data(), 1, text.size(), f);
    // fclose runs first, so the file is closed even after a short write; its result counts because
    // buffered bytes may fail only then.
    return fclose(f) == 0 && written == text.size();
}

ProcessRun RunHost2(const Installation2 &dir, const std::wstring &arguments,
                    const std::vector<std::wstring> &environment, DWORD timeoutMs)
{
    std::vector<std::wstring> env = {L"TEMP=" + dir.temp};
    env.insert(env.end(), environment.begin(), environment.end());
    return RunProcessWide(L"\"" + dir.exe + L"\\standin_host2.exe\" --plugin \"" + dir.plugin +
                              L"\\framulcator.auo2\" " + arguments,
                          env, timeoutMs, dir.work);
}

ExportLogFile ReadPluginLog(const Installation2 &dir)
{
    std::wstring copy = dir.root + L"\\framulcator.log.read";
    // Otherwise an earlier copy could pass for the log when there is none to copy.
    DeleteFileW(copy.c_str());
    CopyFileW((dir.plugin + L"\\framulcator.log").c_str(), copy.c_str(), FALSE);
    ExportLogFile file = ReadExportLogFile(Narrow(copy));
    DeleteFileW(copy.c_str());
    return file;
}

std::string CheckNotBegun(const std::vector<LogEntry> &block, const std::string &errorStart)
{
    size_t n = block.size();
    // The size test comes first because n - 1 and n - 2 would wrap on a shorter block. With n = 3,
    // entries 2 and 1 must be the errors and the loop below checks entry 0.
    if (n < 2 || block[n - 1].level != "error" || block[n - 1].text != "not begun: nothing was started")
        return "no closing \"not begun\" line:\n" + DescribeBlock(block);
    if (block[n - 2].level != "error" || block[n - 2].text.compare(0, errorStart.size(), errorStart) != 0)
        return "no error line \"" + errorStart + "...\" before it:\n" + DescribeBlock(block);
    for (size_t i = 0; i + 2 < n; i++)
        if (block[i].level != "info")
            return "another warn or error line:\n" + DescribeBlock(block);
    return "";
}

// A top-level dialog of a child of this process, captioned "Framulcator".
// Messages to another process's windows wait at most a second, so a window
// that hangs cannot hold the watcher.
struct Search {
    HWND found;
};

// Sends WM_GETTEXT because GetWindowTextW cannot read a control in another process. A timeout
// answers 0, like an empty text.
static LRESULT TextOf(HWND window, wchar_t *text, int size)
{
    DWORD_PTR length = 0;
    text[0] = L'\0';
    if (!SendMessageTimeoutW(window, WM_GETTEXT, size, (LPARAM)text, SMTO_ABORTIFHUNG, 1000, &length))
        return 0;
    return (LRESULT)length;
}

// Returning FALSE ends the enumeration at the first match. The class is tested first so that only
// dialogs are sent a message.
static BOOL CALLBACK FindBox(HWND window, LPARAM context)
{
    wchar_t cls[64], caption[256];
    GetClassNameW(window, cls, 64);
    if (wcscmp(cls, L"#32770"))
        return TRUE;
    TextOf(window, caption, 256);
    if (wcscmp(caption, L"Framulcator"))
        return TRUE;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (ParentOf(owner) != GetCurrentProcessId())
        return TRUE;
    ((Search *)context)->found = window;
    return FALSE;
}

// Has no lock: only the watcher writes text and seen, and StopMessageWatch reads them after that
// thread has ended.
struct WatchState {
    volatile LONG stop;
    std::wstring text;
    int seen;
};

// The last Static with text wins; empty ones leave the text alone.
static BOOL CALLBACK ReadStatic(HWND child, LPARAM context)
{
    wchar_t cls[64];
    GetClassNameW(child, cls, 64);
    if (_wcsicmp(cls, L"Static"))
        return TRUE;
    wchar_t text[4096];
    if (TextOf(child, text, 4096) > 0)
        ((WatchState *)context)->text = text;
    return TRUE;
}

static DWORD WINAPI WatchMessages(void *context)
{
    WatchState *state = (WatchState *)context;
    HWND last = NULL;
    while (!state->stop) {
        Search search = {NULL};
        EnumWindows(FindBox, (LPARAM)&search);
        // A message box has a Static with the text and an OK button; the
        // settings dialog, with its combo box, is somebody else's business.
        if (search.found && !FindWindowExW(search.found, NULL, L"ComboBox", NULL)) {
            // A box may outlast a pass: found three times in a row, it gets three IDOKs but is
            // read and counted once, before the first IDOK can close it.
            if (search.found != last) {
                EnumChildWindows(search.found, ReadStatic, (LPARAM)state);
                state->seen++;
                last = search.found;
            }
            PostMessageW(search.found, WM_COMMAND, IDOK, 0);
        }
        Sleep(20);
    }
    return 0;
}

void StartMessageWatch(MessageWatch *watch)
{
    // On the heap, since the thread may outlive the caller's watch.
    watch->state = new WatchState();
    watch->text.clear();
    watch->seen = 0;
    watch->thread = CreateThread(NULL, 0, WatchMessages, watch->state, 0, NULL);
}

int StopMessageWatch(MessageWatch *watch)
{
    InterlockedExchange(&watch->state->stop, 1);
    bool stopped = WaitForSingleObject(watch->thread, 30000) == WAIT_OBJECT_0;
    CloseHandle(watch->thread);
    // Freeing the state here would pull it from under a running thread. watch->text and
    // watch->seen stay empty and 0.
    if (!stopped)
        return -1;   // its state stays with it
    watch->text = watch->state->text;
    watch->seen = watch->state->seen;
    delete watch->state;
    watch->state = NULL;
    return watch->seen;
}

std::vector<std::string> VideoFormatsAsked(const std::string &callsPath)
{
    std::vector<std::string> formats;
    for (const std::string &line : Lines(ReadOrMissing(callsPath))) {
        // The format is what follows the last space: "getVideo 5 844715353" would give
        // "844715353". Repeats are kept.
        if (line.rfind("getVideo ", 0) == 0)
            formats.push_back(line.substr(line.rfind(' ') + 1));
    }
    return formats;
}

// A FourCC has its first letter in the lowest byte: 0x59, 0x55, 0x59, 0x32 spell YUY2, 844715353
// in decimal. The header's extern is what lets other files link to these constants.
const std::string Yuy2Asked = std::to_string(0x32595559), Yc48Asked = std::to_string(0x38344359);
