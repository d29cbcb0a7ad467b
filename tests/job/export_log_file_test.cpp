// framulcator.log's rotation on its own: OpenExportLog renames a log past
// 1 MiB to its path plus ".1" only where that name fits the path buffer, so
// no caller can make it write past it; a log whose path leaves no room grows on.
#include <gtest/gtest.h>

#include <string>

#include "job/job.h"
#include "support/support.h"

namespace {

std::wstring WideOf(const std::string &ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// The wide file calls: these paths are longer than the ANSI calls take.
bool WriteWide(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL) && written == bytes.size();
    return CloseHandle(file) && ok;
}

bool ReadWide(const std::wstring &path, std::string *bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bytes->clear();
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, NULL) && read > 0)
        bytes->append(buffer, read);
    CloseHandle(file);
    return true;
}

std::string OldLog()
{
    std::string text;
    while (text.size() <= LogRotateBytes)
        text += "2026-01-01 00:00:00 info  an older export\r\n";
    return text;
}

TEST(ExportLogRotation, TheOldLogsNameMustFitThePathBuffer)
{
    std::string root = MakeTempFolder("rotate");
    ASSERT_FALSE(root.empty());
    // A folder of about 1,900 characters, so that the names below bring the
    // log's path to each length asked.
    std::wstring folder = WideOf(root);
    std::vector<std::wstring> made;
    while (folder.size() < 1880) {
        folder += L"\\" + std::wstring(200 - folder.size() % 7, L'f');
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << folder.size();
        made.push_back(folder);
    }
    const struct {
        size_t length;             // of the log's path, in UTF-16 units
        bool rotates;
    } cases[] = {
        {PathBufferSize - 3, true},    // ".1" and the NUL just fit
        {PathBufferSize - 2, false},
        {PathBufferSize - 1, false},
    };
    const std::string old = OldLog();
    std::vector<std::wstring> files;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::wstring path = folder + L"\\" + std::wstring(c.length - folder.size() - 1, L'l');
        ASSERT_EQ(c.length, path.size());
        files.push_back(path);
        files.push_back(path + L".1");
        ASSERT_TRUE(WriteWide(path, old));

        ExportLog log;
        OpenExportLog(path.c_str(), NULL, NULL, &log);
        LogLine(&log, LogInfo, "the next export");
        CloseExportLog(&log);

        std::string now, rotated;
        ASSERT_TRUE(ReadWide(path, &now));
        EXPECT_EQ(c.rotates, ReadWide(path + L".1", &rotated));
        const std::string line = " info  the next export\r\n";
        ASSERT_GT(now.size(), line.size());
        EXPECT_EQ(line, now.substr(now.size() - line.size())) << "the line was written";
        if (c.rotates) {
            EXPECT_TRUE(rotated == old);
            EXPECT_EQ(19 + line.size(), now.size()) << "a new log with the line alone";
        } else {
            EXPECT_TRUE(now.compare(0, old.size() + 2, old + "\r\n") == 0) << "the log grows on";
        }
    }
    for (const std::wstring &file : files)
        DeleteFileW(file.c_str());
    for (auto d = made.rbegin(); d != made.rend(); ++d)
        RemoveDirectoryW(d->c_str());
    EXPECT_TRUE(RemoveTree(root));
}

}  // namespace
