// Stands in for AviSynth under the real ffmpeg.exe: installed as
// tools\ffmpeg.exe beside the real one (tools\ffmpeg-real.exe), it takes the
// sample profile's command line as cmd.exe hands it over, replaces the input
// `-i "SCRIPT.avs"` by `-f yuv4mpegpipe -i -` and runs the stand-in client on
// that script with --pipe-to the real ffmpeg and the rest of the line
// unchanged. A line that reads no script (the sound's own step) goes to the
// real ffmpeg as it stands. So every option of the sample, the sound's
// included, reaches the real ffmpeg as written. Appends "exit=N" and the
// command it ran to the file named by FRAMULCATOR_RECORD and ends with the
// exit code, which carries ffmpeg's failure.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>

static bool Record(const std::string &line)
{
    char record[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA("FRAMULCATOR_RECORD", record, sizeof record);
    if (n == 0 || n >= sizeof record)
        return false;
    FILE *f = fopen(record, "ab");
    if (!f)
        return false;
    fputs(line.c_str(), f);
    fputc('\n', f);
    return fclose(f) == 0;
}

int main(int argc, char **argv)
{
    char self[MAX_PATH * 2];
    DWORD length = GetModuleFileNameA(NULL, self, sizeof self);
    if (length == 0 || length >= sizeof self)
        return 90;
    std::string folder(self, strrchr(self, '\\') - self);

    // The script is the argument after -i that ends in .avs; %AVS% brings
    // its own quotes, so it stands quoted on the raw line.
    std::string script;
    for (int i = 1; i + 1 < argc && script.empty(); i++) {
        size_t n = strlen(argv[i + 1]);
        if (!strcmp(argv[i], "-i") && n > 4 && !_stricmp(argv[i + 1] + n - 4, ".avs"))
            script = argv[i + 1];
    }
    std::string line = GetCommandLineA();
    size_t rest = line[0] == '"' ? line.find('"', 1) + 1 : line.find(' ');
    rest = rest == std::string::npos ? line.size() : rest;
    std::string options = line.substr(rest);
    std::string command = "\"" + folder + "\\ffmpeg-real.exe\"" + options;
    if (!script.empty()) {
        const std::string input = "-i \"" + script + "\"";
        size_t at = options.find(input);
        if (at == std::string::npos) {
            Record("exit=91 the script is not given as -i \"SCRIPT.avs\" in: " + line);
            return 91;
        }
        options.replace(at, input.size(), "-f yuv4mpegpipe -i -");
        command = "\"" + folder + "\\tcpsource_client.exe\" \"" + script + "\" --verify --pipe-to \"" + folder +
                  "\\ffmpeg-real.exe\"" + options;
    }
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::string buffer = command;
    if (!CreateProcessA(NULL, &buffer[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info)) {
        Record("exit=92 cannot start: " + command);
        return 92;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    Record("exit=" + std::to_string(code) + "\t" + command);
    return (int)code;
}
