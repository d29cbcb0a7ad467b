// Stands in for an encoder or muxer of a sample profile: appends one line to
// the file named by FRAMULCATOR_RECORD, holding the program's own file name
// and then every argument as the C runtime parsed it, separated by tabs.
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    char record[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA("FRAMULCATOR_RECORD", record, sizeof record);
    if (n == 0 || n >= sizeof record)
        return 2;
    char self[MAX_PATH * 2];
    DWORD length = GetModuleFileNameA(NULL, self, sizeof self);
    if (length == 0 || length >= sizeof self)
        return 2;
    const char *name = strrchr(self, '\\');
    name = name ? name + 1 : self;
    FILE *f = fopen(record, "ab");
    if (!f)
        return 2;
    fputs(name, f);
    for (int i = 1; i < argc; i++) {
        fputc('\t', f);
        fputs(argv[i], f);
    }
    fputc('\n', f);
    return fclose(f) == 0 ? 0 : 2;
}
