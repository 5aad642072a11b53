// Building a Windows command line. Kept apart from program-win32.cc so that
// it is tested (and fuzzed) natively too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Appends `arg` to `cmdline` so that the C runtime's argument parser gives it
// back unchanged: empty, with blanks, quotes or trailing backslashes alike.
void appendQuotedArg(std::string& cmdline, std::string_view arg);

// The whole command line for `args`, each quoted and separated by one space.
std::string buildCommandLine(const std::vector<std::string>& args);

// True if cmd.exe, which re-parses the command line of a batch file, would
// pass `arg` through as one plain argument: a non-empty run of letters,
// digits and -_.:\/+@#~ only. Nothing else is provably inert there.
bool isSafeBatchArg(std::string_view arg);
