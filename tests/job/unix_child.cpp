/*
 * Starts a Unix shell from a Windows process under Wine and hands back what the child printed. The
 * script is written through the folder's Windows path, while the shell is given the Unix path of
 * the same file. The script collects its output under a side name and renames it last, and that
 * rename is the only sign of the end the polling loop has.
 */
#include "unix_child.h"

#include <windows.h>

#include <string.h>

#include <vector>

#include "support/support.h"

namespace {

typedef char *(__cdecl *UnixFileNameFn)(const wchar_t *);

std::string UnixPath(const std::string &windowsPath)
{
    // Looked up at run time because only Wine's kernel32 exports it; elsewhere the lookup gives
    // null and the path comes back empty.
    UnixFileNameFn unixFileName =
        (UnixFileNameFn)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
    if (!unixFileName)
        return std::string();
    wchar_t wide[MAX_PATH * 2];
    if (!MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, wide, MAX_PATH * 2))
        return std::string();
    char *unix = unixFileName(wide);
    if (!unix)
        return std::string();
    std::string result = unix;
    // The string lives on the process heap, so it is freed there once copied.
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

std::string ThisProgram()
{
    char path[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    return std::string(path, n);
}

}  // namespace

bool UnixChildAvailable()
{
    return !UnixPath("C:\\").empty() && FileExists("Z:\\bin\\sh");
}

std::string RunUnixChild(const std::string &folder, const std::string &setup, const std::string &variables,
                         const std::string &filter)
{
    std::string shell = UnixPath(folder + "\\child.sh");
    std::string log = UnixPath(folder + "\\child.log");
    if (shell.empty() || log.empty())
        return "no Unix path for " + folder;
    // A log from an earlier run would otherwise be taken for this one's.
    DeleteFileA((folder + "\\child.log").c_str());
    // The setup runs inside the parentheses, so a limit set there binds the child but not the cat
    // that writes the log.
    std::string script = "trap '' XFSZ\n"
                         "(" + setup + "\n " + variables + " wine '" + ThisProgram() + "' --gtest_filter=" + filter +
                         "\n echo \"exit=$?\") 2>&1 | cat > '" + log + ".part'\n"
                         "mv '" + log + ".part' '" + log + "'\n";
    if (!WriteBinaryFile(folder + "\\child.sh", script))
        return "cannot write " + folder + "\\child.sh";

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::string line = "Z:\\bin\\sh " + shell;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    if (!CreateProcessA(NULL, buffer.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info))
        return "cannot start the shell";
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // Wine hands out no waitable handle for a Unix process; the log appears
    // under its final name once the child has ended.
    std::string report;
    // 900 rounds of 100 ms make the 90 s named below.
    for (int i = 0; i < 900; i++) {
        if (ReadBinaryFile(folder + "\\child.log", &report))
            return report;
        Sleep(100);
    }
    return "the child did not end within 90 s";
}
