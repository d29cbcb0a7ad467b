// How the dialog host writes combo box entries into its report, shared with
// the test that compares them: entries joined by '|', with control bytes,
// '|', '\\' and bytes above 0x7e written as \xHH, so a stray LF or CR shows.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

inline std::string EscapeEntry(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e || c == '|' || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

inline std::string JoinEntries(const std::vector<std::string> &entries)
{
    std::string out;
    for (size_t i = 0; i < entries.size(); i++)
        out += (i ? "|" : "") + EscapeEntry(entries[i]);
    return out;
}
