#include "support/export_log.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include "support/support.h"

// "2026-12-25 23:10:04 " with digits where digits belong.
static bool StampAt(const std::string &line)
{
    // Each d stands for any digit and every other character for itself. Only the shape counts, so
    // a month of 99 passes.
    static const char Form[] = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < sizeof Form - 1)
        return false;
    for (size_t i = 0; i < sizeof Form - 1; i++) {
        char c = line[i];
        if (Form[i] == 'd' ? !isdigit((unsigned char)c) : c != Form[i])
            return false;
    }
    return true;
}

static bool ValidUtf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // The number of continuation bytes that the lead byte announces: 0xC3 gives 1, 0xE3 gives
        // 2, 0xF0 gives 3. A continuation byte in the lead position gives -1.
        int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (more < 0 || i + more >= s.size() + 1)
            return false;
        for (int k = 1; k <= more; k++) {
            // A sequence cut off by exactly one byte gets as far as the string's terminating NUL,
            // which is no continuation byte and so fails here.
            if (((unsigned char)s[i + k] >> 6) != 2)
                return false;
        }
        i += more + 1;
    }
    return true;
}

ExportLogFile ReadExportLogFile(const std::string &path)
{
    ExportLogFile file;
    std::string bytes;
    file.found = ReadBinaryFile(path, &bytes);
    if (!file.found)
        return file;
    // The mark also shifts the first line, so that line is then reported by the stamp check as
    // well.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        file.faults.push_back("a byte-order mark");
    bool startBlock = true;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            file.faults.push_back("a line without CR LF: " + bytes.substr(at));
            break;
        }
        std::string line = bytes.substr(at, end - at);
        at = end + 2;
        if (line.empty()) {
            startBlock = true;
            continue;
        }
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
            file.faults.push_back("a bare line break in: " + line);
        if (!ValidUtf8(line))
            file.faults.push_back("not UTF-8: " + line);
        // The stamp fills columns 0 to 19, the level 20 to 24 and a space column 25, with the text
        // from 26 on. The size is tested first so that line[25] exists; an empty text is allowed.
        if (!StampAt(line) || line.size() < 26 || line[25] != ' ') {
            file.faults.push_back("not \"date time level text\": " + line);
            continue;
        }
        std::string level = line.substr(20, 5);
        // Shorter levels are padded to five columns, so "warn " becomes "warn".
        while (!level.empty() && level.back() == ' ')
            level.pop_back();
        if (level != "info" && level != "warn" && level != "error")
            file.faults.push_back("an unknown level: " + line);
        // A block is opened only by a usable line. Several blank lines in a row, or a block of
        // nothing but misshapen lines, therefore leave no empty block behind.
        if (startBlock)
            file.blocks.emplace_back();
        startBlock = false;
        file.blocks.back().push_back(LogEntry{level, line.substr(26)});
    }
    return file;
}

std::vector<LogEntry> LastLogBlock(const std::string &path)
{
    ExportLogFile file = ReadExportLogFile(path);
    EXPECT_TRUE(file.faults.empty());
    return file.blocks.empty() ? std::vector<LogEntry>() : file.blocks.back();
}

std::string DescribeBlock(const std::vector<LogEntry> &block)
{
    std::string text;
    for (const LogEntry &e : block)
        text += e.level + " " + e.text + "\n";
    return text;
}

// The pointer leads into block, so it holds only while that vector lives unchanged; do not call
// this on a temporary one. An empty prefix matches the first entry.
const LogEntry *FindEntry(const std::vector<LogEntry> &block, const std::string &prefix)
{
    for (const LogEntry &e : block) {
        if (e.text.compare(0, prefix.size(), prefix) == 0)
            return &e;
    }
    return nullptr;
}

std::vector<std::string> StreamPipesOf(const std::vector<LogEntry> &block)
{
    std::vector<std::string> pipes;
    const LogEntry *started = FindEntry(block, "batch started (process ");
    if (!started)
        return pipes;
    for (size_t at = started->text.find("\\\\.\\pipe\\"); at != std::string::npos;
         at = started->text.find("\\\\.\\pipe\\", at + 1))
        pipes.push_back(started->text.substr(at, started->text.find(' ', at) - at));
    return pipes;
}
