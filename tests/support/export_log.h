// Reading framulcator.log as a user would: the blocks of the exports, each a
// list of lines with their level and text, after checking the form of every
// line (time stamp, level, UTF-8, CR LF).
#pragma once

#include <string>
#include <vector>

struct LogEntry {
    std::string level;             // "info", "warn" or "error"
    std::string text;              // UTF-8, behind the level
};

struct ExportLogFile {
    bool found;
    std::vector<std::vector<LogEntry>> blocks;   // one per export, oldest first
    std::vector<std::string> faults;             // lines not in the log's form
};

ExportLogFile ReadExportLogFile(const std::string &path);

// The lines of the log's last block, after checking the form of every line
// of the file; none where it has no block.
std::vector<LogEntry> LastLogBlock(const std::string &path);

// The last block's lines, "level text" each, for a failure message.
std::string DescribeBlock(const std::vector<LogEntry> &block);

// The first entry of block whose text starts with prefix, or null.
const LogEntry *FindEntry(const std::vector<LogEntry> &block, const std::string &prefix);

// The streams' pipes the batch was given, as block's batch line names them.
std::vector<std::string> StreamPipesOf(const std::vector<LogEntry> &block);
