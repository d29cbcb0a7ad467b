// Runs this test program again as a child that a Unix shell starts through
// Wine's own loader. Two things need that route: a file-size limit on the
// child (ulimit), and a locale taken from LC_ALL, which Wine reads from the
// Unix environment a process starts with; a Windows child created with
// CreateProcess keeps its parent's code page whatever its environment says.
#pragma once

#include <string>

// True when running under Wine with a Unix shell at hand.
bool UnixChildAvailable();

// Runs "<setup>; <variables> wine <this program> --gtest_filter=<filter>" in
// /bin/sh, with the shell's work files in folder, and answers the child's
// output followed by a line "exit=<code>", or an explanation when it did not
// run. A SIGXFSZ is ignored, so a file-size limit makes writes fail instead
// of ending the child.
std::string RunUnixChild(const std::string &folder, const std::string &setup, const std::string &variables,
                         const std::string &filter);
