// The settings dialog of the built plug-in: its template and manifest as the
// built framulcator.auo carries them, and the dialog itself, opened through
// the table's configEntry in a host that drives it from a second thread.
#include "hosts/aviutl/plugin.h"
#include "resources/resource.h"
#include "entry_text.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// ---- The template and the manifest, read from the built library ----

struct TemplateReader {
    const uint8_t *bytes;
    size_t size;
    size_t at;
    bool overrun;
};

uint16_t Word(TemplateReader *r)
{
    if (r->at + 2 > r->size) {
        r->overrun = true;
        return 0;
    }
    uint16_t v = (uint16_t)(r->bytes[r->at] | r->bytes[r->at + 1] << 8);
    r->at += 2;
    return v;
}

uint32_t Dword(TemplateReader *r)
{
    uint32_t low = Word(r);
    return low | (uint32_t)Word(r) << 16;
}

uint8_t Byte(TemplateReader *r)
{
    if (r->at + 1 > r->size) {
        r->overrun = true;
        return 0;
    }
    return r->bytes[r->at++];
}

// A NUL-terminated UTF-16 string of ASCII text.
std::string Text(TemplateReader *r)
{
    std::string s;
    for (uint16_t c = Word(r); c && !r->overrun; c = Word(r))
        s += c < 0x80 ? (char)c : '?';
    return s;
}

// A name-or-ordinal field: "" when empty, "#n" for an ordinal, else the text.
// The predefined control classes are written by name, whichever way the
// resource compiler stored them.
std::string NameOrOrdinal(TemplateReader *r, bool controlClass)
{
    size_t start = r->at;
    uint16_t first = Word(r);
    if (first == 0xFFFF) {
        uint16_t ordinal = Word(r);
        static const char *const classes[] = {"Button", "Edit", "Static", "ListBox", "ScrollBar", "ComboBox"};
        if (controlClass && ordinal >= 0x80 && ordinal <= 0x85)
            return classes[ordinal - 0x80];
        return "#" + std::to_string(ordinal);
    }
    r->at = start;
    return Text(r);
}

void AlignDword(TemplateReader *r)
{
    r->at = (r->at + 3) & ~(size_t)3;
}

struct ControlRow {
    const char *what;
    uint32_t id;
    const char *className;
    const char *text;
    uint32_t style;
    int16_t x, y, cx, cy;
};

const DWORD ChildVisible = WS_CHILD | WS_VISIBLE;

// Template order is tab order.
const ControlRow ExpectedControls[] = {
    {"OK button", IDOK, "Button", "OK", ChildVisible | BS_DEFPUSHBUTTON | WS_TABSTOP, 32, 38, 50, 14},
    {"Cancel button", IDCANCEL, "Button", "Cancel", ChildVisible | BS_PUSHBUTTON | WS_TABSTOP, 99, 38, 50, 14},
    {"profile list", IDC_PROFILE_LIST, "ComboBox", "", ChildVisible | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP,
     30, 8, 115, 119},
    {"Edit button", IDC_EDIT_BUTTON, "Button", "Edit", ChildVisible | BS_PUSHBUTTON | WS_TABSTOP, 147, 7, 50, 14},
    {"label", 0xFFFFFFFF, "Static", "Profile", ChildVisible | SS_LEFT | WS_GROUP, 7, 10, 21, 10},
    {"shut-down box", IDC_SHUTDOWN_CHECK, "Button", "Shut down after finish",
     ChildVisible | BS_AUTOCHECKBOX | WS_TABSTOP, 7, 23, 83, 15},
};

struct LanguageList {
    std::vector<WORD> languages;
};

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR context)
{
    ((LanguageList *)context)->languages.push_back(language);
    return TRUE;
}

HMODULE LoadBuiltLibrary()
{
    return LoadLibraryExA(BinPath("framulcator.auo").c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
}

std::string ResourceBytes(HMODULE module, LPCSTR type, LPCSTR name, WORD language)
{
    HRSRC found = FindResourceExA(module, type, name, language);
    if (!found)
        return std::string();
    HGLOBAL loaded = LoadResource(module, found);
    const char *data = loaded ? (const char *)LockResource(loaded) : NULL;
    return data ? std::string(data, SizeofResource(module, found)) : std::string();
}

TEST(DialogTemplate, IsTemplate101InEnglishUsAsTheDialogIsSpecified)
{
    HMODULE module = LoadBuiltLibrary();
    ASSERT_TRUE(module != NULL) << "framulcator.auo not loaded from " << BinPath("framulcator.auo");

    LanguageList list;
    EnumResourceLanguagesA(module, (LPCSTR)RT_DIALOG, MAKEINTRESOURCEA(IDD_SETTINGS), CollectLanguage,
                           (LONG_PTR)&list);
    ASSERT_EQ(std::vector<WORD>{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, list.languages)
        << "template 101 in exactly one language, English (United States)";

    std::string bytes = ResourceBytes(module, (LPCSTR)RT_DIALOG, MAKEINTRESOURCEA(IDD_SETTINGS),
                                      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_FALSE(bytes.empty());
    TemplateReader r = {(const uint8_t *)bytes.data(), bytes.size(), 0, false};

    EXPECT_EQ(1, Word(&r)) << "extended template version";
    EXPECT_EQ(0xFFFF, Word(&r)) << "extended template signature";
    EXPECT_EQ(0u, Dword(&r)) << "help id";
    EXPECT_EQ(0u, Dword(&r)) << "no extended style";
    EXPECT_EQ((uint32_t)(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS), Dword(&r))
        << "window styles, nothing more (no centring)";
    uint16_t controls = Word(&r);
    EXPECT_EQ(0, (int16_t)Word(&r)) << "x";
    EXPECT_EQ(0, (int16_t)Word(&r)) << "y";
    EXPECT_EQ(204, (int16_t)Word(&r)) << "width";
    EXPECT_EQ(59, (int16_t)Word(&r)) << "height";
    EXPECT_EQ("", NameOrOrdinal(&r, false)) << "no menu";
    EXPECT_EQ("", NameOrOrdinal(&r, false)) << "the standard dialog class";
    EXPECT_EQ("Framulcator", Text(&r)) << "caption";
    EXPECT_EQ(8, Word(&r)) << "font size in points";
    EXPECT_EQ(400, Word(&r)) << "font weight";
    EXPECT_EQ(0, Byte(&r)) << "not italic";
    EXPECT_EQ(1, Byte(&r)) << "character set 1, the default set";
    EXPECT_EQ("MS Shell Dlg", Text(&r)) << "typeface";

    const size_t expected = sizeof ExpectedControls / sizeof ExpectedControls[0];
    ASSERT_EQ(expected, controls) << "number of controls";
    for (const ControlRow &row : ExpectedControls) {
        SCOPED_TRACE(row.what);
        AlignDword(&r);
        EXPECT_EQ(0u, Dword(&r)) << "help id";
        EXPECT_EQ(0u, Dword(&r)) << "extended style";
        EXPECT_EQ(row.style, Dword(&r)) << "styles (no sort style on the list)";
        EXPECT_EQ(row.x, (int16_t)Word(&r)) << "x";
        EXPECT_EQ(row.y, (int16_t)Word(&r)) << "y";
        EXPECT_EQ(row.cx, (int16_t)Word(&r)) << "width";
        EXPECT_EQ(row.cy, (int16_t)Word(&r)) << "height";
        EXPECT_EQ(row.id, Dword(&r)) << "control id";
        std::string className = NameOrOrdinal(&r, true);
        EXPECT_EQ(0, _stricmp(row.className, className.c_str())) << "class " << className
                                                                  << " (class names ignore case)";
        EXPECT_EQ(row.text, NameOrOrdinal(&r, false)) << "text";
        uint16_t extra = Word(&r);
        EXPECT_EQ(0, extra) << "creation data";
        r.at += extra;
    }
    EXPECT_FALSE(r.overrun) << "the template ends early";
}

TEST(DialogTemplate, ManifestTwoHoldsAnEmptyAssembly)
{
    HMODULE module = LoadBuiltLibrary();
    ASSERT_TRUE(module != NULL);
    LanguageList list;
    EnumResourceLanguagesA(module, (LPCSTR)RT_MANIFEST, MAKEINTRESOURCEA(2), CollectLanguage,
                           (LONG_PTR)&list);
    ASSERT_EQ(1u, list.languages.size()) << "one manifest resource with id 2";
    std::string xml = ResourceBytes(module, (LPCSTR)RT_MANIFEST, MAKEINTRESOURCEA(2), list.languages[0]);

    // The loader builds an activation context from it: it must be a well-formed
    // assembly of the manifest schema, and it declares nothing.
    size_t open = xml.find("<assembly ");
    ASSERT_NE(std::string::npos, open) << xml;
    size_t openEnd = xml.find('>', open);
    ASSERT_NE(std::string::npos, openEnd);
    std::string openTag = xml.substr(open, openEnd + 1 - open);
    EXPECT_NE(std::string::npos, openTag.find("xmlns=\"urn:schemas-microsoft-com:asm.v1\"")) << openTag;
    EXPECT_NE(std::string::npos, openTag.find("manifestVersion=\"1.0\"")) << openTag;
    std::string body;
    if (openTag.compare(openTag.size() - 2, 2, "/>") != 0) {
        size_t close = xml.find("</assembly>", openEnd);
        ASSERT_NE(std::string::npos, close) << xml;
        body = xml.substr(openEnd + 1, close - openEnd - 1);
        EXPECT_EQ(std::string::npos, xml.find_first_not_of(" \t\r\n", close + 11)) << "nothing after the assembly";
    }
    EXPECT_EQ(std::string::npos, body.find_first_not_of(" \t\r\n")) << "assembly not empty: " << body;
    EXPECT_EQ(std::string::npos, xml.find("dependency")) << xml;
}

// ---- The dialog, driven in a host ----

// A temporary folder holding the dialog host and the plug-in, and the
// profile file when there is one: the plug-in looks for the file beside
// the main module. RemoveTree takes it away.
std::string MakeHostFolder(const char *profileFile)
{
    std::string path = MakeTempFolder("dialog");
    CopyFileA(BinPath("dialog_host.exe").c_str(), (path + "\\dialog_host.exe").c_str(), FALSE);
    CopyFileA(BinPath("framulcator.auo").c_str(), (path + "\\framulcator.auo").c_str(), FALSE);
    if (profileFile)
        WriteBinaryFile(path + "\\framulcator.ini", profileFile);
    return path;
}

// Runs the host in a desktop of its own: the dialog is then drawn by Wine
// itself, is safe from other windows on the display, and opens and closes
// without waiting for a window manager that Xvfb does not have.
std::string RunHost(const std::string &folder, const std::string &settings, const std::string &arguments)
{
    std::string report = folder + "\\report.txt";
    std::string desktop = folder.substr(folder.find_last_of('\\') + 1);
    std::string command = "explorer.exe /desktop=" + desktop + ",640x400 \"" + folder +
                          "\\dialog_host.exe\" --settings " + settings + " --report \"" + report + "\" " + arguments;
    ProcessRun run = RunProcess(command, {}, 120000);
    std::string text;
    if (!run.started || !ReadBinaryFile(report, &text))
        return "host did not report; " + command + "\n" + run.output;
    return text;
}

const char ThreeProfiles[] =
    "rem made by hand\r\n"
    "!common\r\n"
    "set Q=1\r\n"
    "!Fast\r\n"
    "#one pass\r\n"
    "enc.exe %AVS% %OUT%.tmp\r\n"
    "!Slow\r\n"
    "enc.exe -slow %AVS% %OUT%.tmp\r\n"
    "!Third\r\n"
    "exit\r\n";

const std::vector<std::string> ThreeNames = {"Fast", "Slow", "Third"};

// Headers at the edges of the dialog's 256-byte line buffer and of what
// counts as a header, with LF line breaks.
const std::string OddProfiles = std::string("\xEF\xBB\xBF!Bom\n") +   // 0: the mark is skipped
                                "!\n"                                  // 1: empty name
                                "!  two blanks \n"                     // 2
                                "!common \n"                           // 3: not the shared header
                                "!common\n"                            // shared header
                                "!Common\n"                            // 4
                                "!" + std::string(253, 'b') + "\n"     // 5: fills the buffer with its LF
                                "!" + std::string(254, 'a') + "\n"     // 6: cut before its LF
                                "!common";                             // 7: last line without a line break

const std::vector<std::string> OddNames = {
    "Bom", "", "  two blanks ", "common ", "Common", std::string(253, 'b'), std::string(254, 'a'), "common"};

// Saved as UTF-8 without the mark: the names in the code page (1252 here),
// "?" for the characters it cannot hold (動画).
const char Utf8Profiles[] = "!Caf\xC3\xA9 \xE2\x82\xAC\n"
                            "exit\n"
                            "!\xE5\x8B\x95\xE7\x94\xBB x\n"
                            "exit\n";

const std::vector<std::string> Utf8Names = {"Caf\xE9 \x80", "?? x"};

const char NoHeaders[] = "rem nothing to choose\r\nenc.exe %AVS%\r\n";

struct DialogCase {
    const char *what;                       // printed when the row fails
    const char *profileFile;                // null: no profile file
    const char *settingsIn;                 // profileIndex,shutdownAfterFinish handed in
    const char *steps;                      // what the user does
    std::vector<std::string> entries;       // the list as the dialog opens
    int selected;                           // its selected position, -1 none
    int checked;                            // the shut-down box as it opens
    const char *settingsOut;                // what the host takes back afterwards
};

const DialogCase DialogCases[] = {
    {"profileIndex 0 selects the first profile; OK stores it", ThreeProfiles, "0,0", "ok", ThreeNames, 0, 0, "0,0"},
    {"profileIndex -1 selects none; OK stores -1 and the ticked box", ThreeProfiles, "-1,1", "ok", ThreeNames, -1, 1,
     "-1,1"},
    {"profileIndex past the end selects none; OK stores -1", ThreeProfiles, "3,0", "ok", ThreeNames, -1, 0, "-1,0"},
    {"a choice and a tick are stored on OK", ThreeProfiles, "0,0", "select:2,tick,ok", ThreeNames, 0, 0, "2,1"},
    {"clearing the box is stored on OK", ThreeProfiles, "1,1", "tick,ok", ThreeNames, 1, 1, "1,0"},
    {"Enter is OK", ThreeProfiles, "1,0", "select:0,tick,enter", ThreeNames, 1, 0, "0,1"},
    {"Cancel keeps the settings", ThreeProfiles, "1,1", "select:2,tick,cancel", ThreeNames, 1, 1, "1,1"},
    {"the close box keeps the settings", ThreeProfiles, "1,0", "select:0,tick,close", ThreeNames, 1, 0, "1,0"},
    {"Escape keeps the settings", ThreeProfiles, "2,0", "select:0,tick,escape", ThreeNames, 2, 0, "2,0"},
    {"missing file: empty list and a clear box whatever is stored; OK stores -1,0", NULL, "2,1", "ok", {}, -1, 0,
     "-1,0"},
    {"missing file: Cancel keeps the settings", NULL, "2,1", "tick,cancel", {}, -1, 0, "2,1"},
    {"no headers: empty list, the box as stored; OK stores -1", NoHeaders, "0,1", "ok", {}, -1, 1, "-1,1"},
    {"names shown without their line break; positions are profile numbers", OddProfiles.c_str(), "5,0",
     "select:4,ok", OddNames, 5, 0, "4,0"},
    {"a file saved as UTF-8", Utf8Profiles, "1,0", "select:0,ok", Utf8Names, 1, 0, "0,0"},
};

// Each row is a host process of its own; a few run side by side, since
// most of a row's time is Wine starting the programs.
struct RowRun {
    const DialogCase *row;
    std::string folder;
    std::string report;
};

struct RowQueue {
    std::vector<RowRun> *runs;
    volatile LONG next;
};

DWORD WINAPI RunRows(void *context)
{
    RowQueue *queue = (RowQueue *)context;
    for (LONG i; (i = InterlockedIncrement(&queue->next) - 1) < (LONG)queue->runs->size();) {
        RowRun &run = (*queue->runs)[i];
        run.report = RunHost(run.folder, run.row->settingsIn, std::string("--steps ") + run.row->steps);
    }
    return 0;
}

TEST(SettingsDialog, ShowsAndStoresWhatTheUserChose)
{
    std::vector<RowRun> runs;
    for (const DialogCase &c : DialogCases)
        runs.push_back({&c, MakeHostFolder(c.profileFile), std::string()});
    RowQueue queue = {&runs, 0};
    HANDLE workers[4];
    for (HANDLE &worker : workers)
        worker = CreateThread(NULL, 0, RunRows, &queue, 0, NULL);
    for (HANDLE worker : workers) {
        WaitForSingleObject(worker, INFINITE);   // every host run has its own deadline
        CloseHandle(worker);
    }
    for (const RowRun &run : runs)
        RemoveTree(run.folder);

    for (const RowRun &run : runs) {
        const DialogCase &c = *run.row;
        const std::string &report = run.report;
        SCOPED_TRACE(c.what);
        if (c.profileFile == Utf8Profiles)
            ASSERT_EQ(1252u, GetACP()) << "the row's names are those of code page 1252";
        EXPECT_EQ("1", ReportValue(report, "dialog.found")) << report;
        EXPECT_EQ(std::to_string(c.entries.size()), ReportValue(report, "open.count")) << report;
        EXPECT_EQ(JoinEntries(c.entries), ReportValue(report, "open.entries"));
        EXPECT_EQ(std::to_string(c.selected), ReportValue(report, "open.selected"));
        EXPECT_EQ(std::to_string(c.checked), ReportValue(report, "open.checked"));
        EXPECT_EQ("0,0", ReportValue(report, "open.offset")) << "the dialog sits at the owner's client origin";
        EXPECT_EQ("1", ReportValue(report, "dialog.closed")) << "the user's steps ended the dialog";
        EXPECT_EQ("1", ReportValue(report, "config.answer"));
        EXPECT_EQ(c.settingsOut, ReportValue(report, "settings"));
    }
}

// Edit hands the file to the shell and the dialog carries on with the list
// it read when it opened, even after the file has changed.
TEST(SettingsDialog, EditOpensTheProfileFileAndLeavesTheDialogWorking)
{
    std::string folder = MakeHostFolder(ThreeProfiles);
    std::string report = RunHost(folder, "2,1", "--steps edit,prepend,read:after,select:1,ok");
    std::string onDisk;
    bool read = ReadBinaryFile(folder + "\\framulcator.ini", &onDisk);
    RemoveTree(folder);
    ASSERT_EQ("1", ReportValue(report, "dialog.found")) << report;

    // Under Wine the shell opens .ini files in Notepad; the host ends it.
    EXPECT_NE("", ReportValue(report, "edit.started")) << "the shell started nothing\n" << report;
    EXPECT_NE(std::string::npos, ReportValue(report, "edit.caption").find("framulcator.ini")) << report;
    std::string started = ReportValue(report, "edit.started");
    EXPECT_EQ(std::to_string(1 + std::count(started.begin(), started.end(), '|')), ReportValue(report, "edit.ended"))
        << "every process the shell started was ended";

    ASSERT_TRUE(read);
    EXPECT_EQ(0u, onDisk.find("!Added\r\n")) << "the file changed while the dialog was open";
    EXPECT_EQ(JoinEntries(ThreeNames), ReportValue(report, "after.entries")) << "the list is not read again";
    EXPECT_EQ("2", ReportValue(report, "after.selected"));
    EXPECT_EQ("1", ReportValue(report, "after.checked"));
    EXPECT_EQ("1", ReportValue(report, "dialog.closed"));
    EXPECT_EQ("1", ReportValue(report, "config.answer"));
    EXPECT_EQ("1,1", ReportValue(report, "settings")) << "the position in the list as it was shown";
}

// ---- The same dialog in the project's stand-in for AviUtl ----

struct StandinRun {
    std::string command;
    std::string folder;
    ProcessRun run;
};

DWORD WINAPI RunStandin(void *context)
{
    StandinRun *s = (StandinRun *)context;
    s->run = RunProcess(s->command, {}, 120000, s->folder);
    return 0;
}

struct DialogOf {
    std::string exe;
    HWND window;
};

BOOL CALLBACK FindDialogOf(HWND window, LPARAM context)
{
    DialogOf *search = (DialogOf *)context;
    char className[64] = "";
    char caption[64] = "";
    GetClassNameA(window, className, sizeof className);
    GetWindowTextA(window, caption, sizeof caption);
    if (strcmp(className, "#32770") || strcmp(caption, "Framulcator") || !IsWindowVisible(window))
        return TRUE;
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process)
        return TRUE;
    char path[MAX_PATH * 2];
    DWORD size = sizeof path;
    bool ours = QueryFullProcessImageNameA(process, 0, path, &size) && !_stricmp(path, search->exe.c_str());
    CloseHandle(process);
    if (!ours)
        return TRUE;
    search->window = window;
    return FALSE;
}

// The stand-in host opens the dialog the way AviUtl does; this test plays
// the user from its own process.
TEST(SettingsDialog, OpensAndStoresInTheStandinHost)
{
    std::string folder = MakeHostFolder(ThreeProfiles);
    RemovedAtEnd cleanup = {folder};
    std::string exe = folder + "\\standin_host.exe";
    CopyFileA(BinPath("standin_host.exe").c_str(), exe.c_str(), FALSE);
    StandinRun standin = {"\"" + exe + "\" --config --settings 1,0", folder, ProcessRun()};
    HANDLE thread = CreateThread(NULL, 0, RunStandin, &standin, 0, NULL);
    ASSERT_TRUE(thread != NULL);

    // The wait ends when the dialog is up or the host has ended; RunProcess
    // ends the host at its deadline, so the wait is bounded by that.
    DialogOf dialog = {exe, NULL};
    bool hostEnded = false;
    while (!dialog.window && !hostEnded) {
        hostEnded = WaitForSingleObject(thread, 50) == WAIT_OBJECT_0;
        EnumWindows(FindDialogOf, (LPARAM)&dialog);
    }
    std::vector<std::string> shown;
    LRESULT selected = -2;
    UINT checked = 2;
    if (dialog.window) {
        HWND list = GetDlgItem(dialog.window, IDC_PROFILE_LIST);
        // Across processes Wine hands back only the first byte of an ANSI
        // entry, so the text is read in UTF-16 (the names here are ASCII).
        for (LRESULT i = 0, n = SendMessageW(list, CB_GETCOUNT, 0, 0); i < n; i++) {
            WCHAR text[512] = L"";
            if (SendMessageW(list, CB_GETLBTEXTLEN, i, 0) < (LRESULT)(sizeof text / sizeof text[0]))
                SendMessageW(list, CB_GETLBTEXT, i, (LPARAM)text);
            std::string narrow;
            for (const WCHAR *c = text; *c; c++)
                narrow += *c < 0x80 ? (char)*c : '?';
            shown.push_back(narrow);
        }
        selected = SendMessageA(list, CB_GETCURSEL, 0, 0);
        checked = IsDlgButtonChecked(dialog.window, IDC_SHUTDOWN_CHECK);
        SendMessageA(list, CB_SETCURSEL, 2, 0);
        SendMessageA(GetDlgItem(dialog.window, IDC_SHUTDOWN_CHECK), BM_CLICK, 0, 0);
        SendMessageA(GetDlgItem(dialog.window, IDOK), BM_CLICK, 0, 0);
    }
    WaitForSingleObject(thread, INFINITE);   // RunProcess ends the host at its deadline
    CloseHandle(thread);

    ASSERT_TRUE(dialog.window != NULL)
        << (standin.run.timedOut ? "no dialog of the stand-in host came up before its 120 s deadline\n"
                                 : "the stand-in host ended without showing its dialog\n")
        << standin.run.output;
    EXPECT_EQ(JoinEntries(ThreeNames), JoinEntries(shown));
    EXPECT_EQ(1, selected);
    EXPECT_EQ(0u, checked);
    EXPECT_EQ("1", ReportValue(standin.run.output, "config.answer")) << standin.run.output;
    EXPECT_EQ("2,1", ReportValue(standin.run.output, "settings"));
}

TEST(SettingsDialog, ConfigAnswersOneWhenTheTemplateIsNotInTheGivenModule)
{
    std::string folder = MakeHostFolder(ThreeProfiles);
    std::string report = RunHost(folder, "2,1", "--other-module");
    RemoveTree(folder);
    EXPECT_EQ("1", ReportValue(report, "config.answer")) << report;
    EXPECT_EQ("0", ReportValue(report, "dialog.left")) << "no dialog came up";
    EXPECT_EQ("2,1", ReportValue(report, "settings"));
}

}   // namespace
