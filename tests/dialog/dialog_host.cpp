// A small host for the settings dialog tests. It loads framulcator.auo from
// its own folder as AviUtl does, hands in the settings, opens the dialog
// through configEntry and meanwhile drives the dialog from a second thread
// the way a user would: it reads what the dialog shows, picks entries,
// ticks the box and presses buttons and keys. Everything it sees is printed
// as key=value lines for the test to compare.
//
//   dialog_host.exe --settings I,S [--other-module] [--steps a,b,...]
//                   [--report FILE] [--ready FILE --done FILE] [--fonts FOLDER]
//
// --other-module hands configEntry this program's own instance, which has
// no dialog template. The steps are listed above DriveDialog.
//
// The profile file is the framulcator.ini beside this program, since the
// plug-in derives its path from the main module.
#include "hosts/aviutl/plugin.h"
#include "resources/resource.h"
#include "entry_text.h"

#include <tlhelp32.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

enum { DialogWaitMs = 20000, StepWaitMs = 10000, PollMs = 20, WatchdogMs = 90000 };

struct Driver {
    DWORD hostThread;
    std::vector<std::string> steps;
    std::string readyFile;
    std::string doneFile;
    std::string profileFile;
    std::string report;
};

static void Report(std::string *report, const std::string &key, const std::string &value)
{
    *report += key + "=" + value + "\n";
}

static void Report(std::string *report, const std::string &key, long value)
{
    Report(report, key, std::to_string(value));
}

struct Found {
    HWND window;
};

static BOOL CALLBACK FindOwnDialog(HWND window, LPARAM context)
{
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId())
        return TRUE;
    char className[64] = "";
    char caption[64] = "";
    GetClassNameA(window, className, sizeof className);
    GetWindowTextA(window, caption, sizeof caption);
    if (strcmp(className, "#32770") || strcmp(caption, "Framulcator"))
        return TRUE;
    ((Found *)context)->window = window;
    return FALSE;
}

static HWND OwnDialog()
{
    Found found = {NULL};
    EnumWindows(FindOwnDialog, (LPARAM)&found);
    return found.window;
}

static void ReadDialog(Driver *driver, HWND dialog, const std::string &tag)
{
    HWND list = GetDlgItem(dialog, IDC_PROFILE_LIST);
    LRESULT count = SendMessageA(list, CB_GETCOUNT, 0, 0);
    std::vector<std::string> entries;
    for (LRESULT i = 0; i < count; i++) {
        LRESULT length = SendMessageA(list, CB_GETLBTEXTLEN, i, 0);
        std::vector<char> text(length > 0 ? length + 1 : 1, '\0');
        LRESULT got = SendMessageA(list, CB_GETLBTEXT, i, (LPARAM)text.data());
        entries.push_back(std::string(text.data(), got > 0 ? got : 0));
    }
    Report(&driver->report, tag + ".count", (long)count);
    Report(&driver->report, tag + ".entries", JoinEntries(entries));
    Report(&driver->report, tag + ".selected", (long)SendMessageA(list, CB_GETCURSEL, 0, 0));
    Report(&driver->report, tag + ".checked", (long)IsDlgButtonChecked(dialog, IDC_SHUTDOWN_CHECK));

    // Where the dialog's client area sits against the owner's.
    POINT inside = {0, 0};
    ClientToScreen(dialog, &inside);
    POINT origin = {0, 0};
    HWND owner = GetWindow(dialog, GW_OWNER);
    if (owner)
        ClientToScreen(owner, &origin);
    Report(&driver->report, tag + ".offset",
           std::to_string(inside.x - origin.x) + "," + std::to_string(inside.y - origin.y));
}

static void Click(HWND dialog, int id)
{
    SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// A key as the keyboard would deliver it: to the focused control, where
// the dialog's message loop sees it first.
static void PressKey(Driver *driver, HWND dialog, WPARAM key)
{
    GUITHREADINFO gui;
    memset(&gui, 0, sizeof gui);
    gui.cbSize = sizeof gui;
    GetGUIThreadInfo(driver->hostThread, &gui);
    HWND target = gui.hwndFocus ? gui.hwndFocus : dialog;
    PostMessageA(target, WM_KEYDOWN, key, 1);
    PostMessageA(target, WM_KEYUP, key, 0xC0000001);
}

struct ChildProcess {
    DWORD id;
    DWORD parent;
    std::string exe;
};

static bool Listed(const std::vector<ChildProcess> &list, DWORD id)
{
    for (const ChildProcess &p : list)
        if (p.id == id)
            return true;
    return false;
}

// The processes below root: its children, their children, and so on.
static std::vector<ChildProcess> Descendants(DWORD root)
{
    std::vector<ChildProcess> all;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return all;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        all.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    CloseHandle(snapshot);

    std::vector<ChildProcess> found;
    std::vector<DWORD> parents = {root};
    for (size_t i = 0; i < parents.size(); i++) {
        for (const ChildProcess &p : all) {
            if (p.parent == parents[i] && p.id != root && !Listed(found, p.id)) {
                found.push_back(p);
                parents.push_back(p.id);
            }
        }
    }
    return found;
}

struct CaptionSearch {
    DWORD process;
    std::string caption;
};

static BOOL CALLBACK FindCaption(HWND window, LPARAM context)
{
    CaptionSearch *search = (CaptionSearch *)context;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search->process || !IsWindowVisible(window))
        return TRUE;
    char caption[512] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (!caption[0])
        return TRUE;
    search->caption = caption;
    return FALSE;
}

static bool NamesProfileFile(std::string caption)
{
    for (char &c : caption)
        c = (char)tolower((unsigned char)c);
    return caption.find("framulcator.ini") != std::string::npos;
}

// Whatever the shell started for "open" is this process's descendant. Note
// what it was and the caption of its window, then end exactly those
// processes so no editor outlives the test. An editor shows a caption
// before it has loaded the file (Notepad: "Untitled"), so the wait is for
// one that names the file.
static void EndEditor(Driver *driver)
{
    std::vector<ChildProcess> started;
    std::string caption;
    for (DWORD waited = 0; waited < StepWaitMs; waited += PollMs * 5) {
        started = Descendants(GetCurrentProcessId());
        for (const ChildProcess &p : started) {
            CaptionSearch search = {p.id, std::string()};
            EnumWindows(FindCaption, (LPARAM)&search);
            if (!search.caption.empty())
                caption = search.caption;
        }
        if (NamesProfileFile(caption))
            break;
        Sleep(PollMs * 5);
    }
    std::string names;
    for (const ChildProcess &p : started)
        names += (names.empty() ? "" : "|") + p.exe;
    Report(&driver->report, "edit.started", names);
    Report(&driver->report, "edit.caption", caption);
    int ended = 0;
    for (const ChildProcess &p : started) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.id);
        if (!process)
            continue;
        if (TerminateProcess(process, 1) && WaitForSingleObject(process, StepWaitMs) == WAIT_OBJECT_0)
            ended++;
        CloseHandle(process);
    }
    Report(&driver->report, "edit.ended", ended);
}

// Puts a new profile in front of the others, as a user editing the file
// while the dialog is open might.
static void PrependProfile(Driver *driver)
{
    std::string bytes = "!Added\r\n";
    FILE *f = fopen(driver->profileFile.c_str(), "rb");
    if (f) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.append(buffer, n);
        fclose(f);
    }
    f = fopen(driver->profileFile.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

static bool FileThere(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// For a picture: tells the waiting script where the dialog is, then keeps
// it open until the script is done (or gives up after a minute).
static void Hold(Driver *driver, HWND dialog)
{
    RECT frame;
    GetWindowRect(dialog, &frame);
    std::string temp = driver->readyFile + ".part";
    FILE *f = fopen(temp.c_str(), "wb");
    if (f) {
        fprintf(f, "%ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
                frame.bottom - frame.top);
        fclose(f);
        MoveFileA(temp.c_str(), driver->readyFile.c_str());
    }
    for (DWORD waited = 0; waited < 60000 && !FileThere(driver->doneFile); waited += PollMs * 5)
        Sleep(PollMs * 5);
}

// The user's steps, after the dialog has been read as it opened ("open"):
//   ok, cancel, tick, edit   click OK, Cancel, the shut-down box, Edit
//   enter, escape            press the key in the focused control
//   close                    the window's close box
//   select:N                 choose entry N in the list
//   read:TAG                 report what the dialog shows under TAG
//   prepend                  put a new profile at the front of the file
//   hold                     keep the dialog up for a picture
static DWORD WINAPI DriveDialog(void *context)
{
    Driver *driver = (Driver *)context;
    HWND dialog = NULL;
    // The dialog becomes visible only after WM_INITDIALOG has filled it.
    for (DWORD waited = 0; waited < DialogWaitMs; waited += PollMs) {
        dialog = OwnDialog();
        if (dialog && IsWindowVisible(dialog))
            break;
        dialog = NULL;
        Sleep(PollMs);
    }
    Report(&driver->report, "dialog.found", dialog ? 1 : 0);
    if (!dialog)
        return 0;
    ReadDialog(driver, dialog, "open");

    for (const std::string &step : driver->steps) {
        if (!IsWindow(dialog))
            break;
        if (step == "ok")
            Click(dialog, IDOK);
        else if (step == "cancel")
            Click(dialog, IDCANCEL);
        else if (step == "tick")
            Click(dialog, IDC_SHUTDOWN_CHECK);
        else if (step == "close")
            PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        else if (step == "enter")
            PressKey(driver, dialog, VK_RETURN);
        else if (step == "escape")
            PressKey(driver, dialog, VK_ESCAPE);
        else if (step == "edit") {
            Click(dialog, IDC_EDIT_BUTTON);
            EndEditor(driver);
        } else if (step == "prepend")
            PrependProfile(driver);
        else if (step == "hold")
            Hold(driver, dialog);
        else if (step.compare(0, 5, "read:") == 0)
            ReadDialog(driver, dialog, step.substr(5));
        else if (step.compare(0, 7, "select:") == 0) {
            HWND list = GetDlgItem(dialog, IDC_PROFILE_LIST);
            SendMessageA(list, CB_SETCURSEL, atoi(step.c_str() + 7), 0);
            SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_PROFILE_LIST, CBN_SELCHANGE), (LPARAM)list);
        } else {
            Report(&driver->report, "unknown.step", step);
        }
    }

    // The steps should have ended the dialog; if they did not, say so and
    // end it, so the host's call returns.
    bool closed = false;
    for (DWORD waited = 0; waited < StepWaitMs; waited += PollMs) {
        if (!IsWindow(dialog)) {
            closed = true;
            break;
        }
        Sleep(PollMs);
    }
    Report(&driver->report, "dialog.closed", closed ? 1 : 0);
    if (!closed)
        PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    return 0;
}

static LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

// A plain top-level window standing in for the host's main window. It has
// no caption: under Wine without a window manager, a dialog owned by a
// captioned window is never painted, which spoils the picture. It stands
// low enough that the system need not move the dialog's frame onto the
// screen, so the dialog keeps its place at the owner's client origin.
static HWND MakeOwner()
{
    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = OwnerProc;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = "DialogTestHost";
    windowClass.hbrBackground = (HBRUSH)(COLOR_APPWORKSPACE + 1);
    RegisterClassA(&windowClass);
    return CreateWindowA("DialogTestHost", "Host", WS_POPUP | WS_BORDER | WS_VISIBLE, 40, 60, 420, 200,
                         NULL, NULL, windowClass.hInstance, NULL);
}

static std::vector<std::string> SplitSteps(const char *text)
{
    std::vector<std::string> steps;
    std::string current;
    for (const char *p = text; *p; p++) {
        if (*p == ',') {
            steps.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty())
        steps.push_back(current);
    return steps;
}

// The report goes to a file: under "explorer /desktop" the host has no
// standard output of the test's.
static void WriteReport(const std::string &path, const std::string &report)
{
    fputs(report.c_str(), stdout);
    fflush(stdout);
    if (path.empty())
        return;
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fputs(report.c_str(), f);
        fclose(f);
    }
}

// For the picture: Wine's own Tahoma (behind "MS Shell Dlg") and Marlett
// (the caption buttons) for this process alone, where a prefix has not
// installed them and would draw stand-ins.
static void AddWineFonts(const char *folder)
{
    static const char *const files[] = {"tahoma.ttf", "tahomabd.ttf", "marlett.ttf"};
    for (const char *file : files)
        AddFontResourceExA((std::string(folder) + "\\" + file).c_str(), FR_PRIVATE, NULL);
}

// Whatever goes wrong, the host does not outlive the test.
static DWORD WINAPI Watchdog(void *)
{
    Sleep(WatchdogMs);
    ExitProcess(9);
}

int main(int argc, char **argv)
{
    int32_t settingsIn[2] = {0, 0};
    bool otherModule = false;
    bool haveSteps = false;
    std::string reportFile;
    Driver driver;
    driver.hostThread = GetCurrentThreadId();
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--settings") && i + 1 < argc) {
            sscanf(argv[++i], "%d,%d", &settingsIn[0], &settingsIn[1]);
        } else if (!strcmp(argv[i], "--other-module")) {
            otherModule = true;
        } else if (!strcmp(argv[i], "--steps") && i + 1 < argc) {
            driver.steps = SplitSteps(argv[++i]);
            haveSteps = true;
        } else if (!strcmp(argv[i], "--report") && i + 1 < argc) {
            reportFile = argv[++i];
        } else if (!strcmp(argv[i], "--ready") && i + 1 < argc) {
            driver.readyFile = argv[++i];
        } else if (!strcmp(argv[i], "--done") && i + 1 < argc) {
            driver.doneFile = argv[++i];
        } else if (!strcmp(argv[i], "--fonts") && i + 1 < argc) {
            AddWineFonts(argv[++i]);
        } else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    CloseHandle(CreateThread(NULL, 0, Watchdog, NULL, 0, NULL));

    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    std::string folder(self, n);
    folder.erase(folder.find_last_of('\\') + 1);
    driver.profileFile = folder + "framulcator.ini";

    HMODULE plugin = LoadLibraryA((folder + "framulcator.auo").c_str());
    typedef OutputPluginTable *(__stdcall * GetTable)();
    GetTable getTable = plugin ? (GetTable)(void *)GetProcAddress(plugin, "GetOutputPluginTable") : NULL;
    if (!getTable) {
        WriteReport(reportFile, plugin ? "export=0\n" : "load=0\n");
        if (plugin)
            FreeLibrary(plugin);
        return 3;
    }
    OutputPluginTable *table = getTable();
    table->initEntry();
    table->configSetEntry(settingsIn, sizeof settingsIn);

    HWND owner = MakeOwner();
    HANDLE thread = haveSteps ? CreateThread(NULL, 0, DriveDialog, &driver, 0, NULL) : NULL;
    int answer = table->configEntry(owner, otherModule ? GetModuleHandleA(NULL) : plugin);
    HWND left = OwnDialog();
    bool driverDone = !thread || WaitForSingleObject(thread, 3 * DialogWaitMs) == WAIT_OBJECT_0;

    int32_t settingsOut[2] = {0, 0};
    table->configGetEntry(settingsOut, sizeof settingsOut);
    // A driver still running owns its report; print only what is settled.
    std::string report = driverDone ? driver.report : std::string();
    Report(&report, "config.answer", answer);
    Report(&report, "dialog.left", left ? 1 : 0);
    Report(&report, "driver.done", driverDone ? 1 : 0);
    Report(&report, "settings", std::to_string(settingsOut[0]) + "," + std::to_string(settingsOut[1]));
    WriteReport(reportFile, report);

    if (thread)
        CloseHandle(thread);
    DestroyWindow(owner);
    FreeLibrary(plugin);
    return 0;
}
