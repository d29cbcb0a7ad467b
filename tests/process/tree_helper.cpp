// Plays an encoder and the tools it starts, for the process tree tests.
//
//   process_tree_helper.exe <folder> <name> [<name>...]
//
// Writes its own process id in decimal into <folder>\<name>.pid, starts
// itself for the remaining names, so each name is one level deeper, and then
// sleeps. It ends by itself after a minute so that a failed test leaves
// nothing behind for long.
#include <windows.h>

#include <stdio.h>
#include <string.h>

static bool WritePidFile(const char *folder, const char *name)
{
    char temporary[MAX_PATH], final[MAX_PATH];
    snprintf(temporary, sizeof temporary, "%s\\%s.tmp", folder, name);
    snprintf(final, sizeof final, "%s\\%s.pid", folder, name);
    FILE *f = fopen(temporary, "wb");
    if (!f)
        return false;
    fprintf(f, "%lu", GetCurrentProcessId());
    if (fclose(f) != 0)
        return false;
    // Renamed whole, so the test never reads half a number.
    return MoveFileExA(temporary, final, MOVEFILE_REPLACE_EXISTING) != 0;
}

static bool StartNextLevel(int argc, char **argv)
{
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    if (n == 0 || n >= sizeof self)
        return false;
    char line[4096];
    int used = snprintf(line, sizeof line, "\"%s\" \"%s\"", self, argv[1]);
    for (int i = 3; i < argc && used > 0 && used < (int)sizeof line; i++)
        used += snprintf(line + used, sizeof line - used, " %s", argv[i]);
    if (used <= 0 || used >= (int)sizeof line)
        return false;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created;
    if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &created))
        return false;
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return true;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (!WritePidFile(argv[1], argv[2]))
        return 3;
    if (argc > 3 && !StartNextLevel(argc, argv))
        return 4;
    Sleep(60000);
    return 0;
}
