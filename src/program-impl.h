// What each system's program file (program-posix.cc, program-win32.cc) gives
// program.cc, which builds the shared rules on it. Not for the rest of the
// tool: it includes program.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program.h"

// The texts of failures that every system meets.
std::string startFailure(const std::string& path, std::string_view reason);  // "fork/exec <path>: <reason>"
std::string waitFailure(std::string_view reason);                              // "wait: <reason>"

// How the search path is named in the not-found text.
extern const char* const kSearchPathName;

// The directories of the program search path, in order, as the system reads
// the variable ("." for the current directory where it means that).
std::vector<std::string> searchPathDirs();

// `program` in `dir`, with an executable extension where the system has
// them, if it is there and can be run.
std::optional<std::string> findProgramIn(const std::string& dir, const std::string& program);

// `program` in the current directory, where the system looks there before
// the search path (Windows); nothing elsewhere.
std::optional<std::string> programInCurrentDir(const std::string& program);

bool isAbsolutePath(const std::string& path);
bool sameFile(const std::string& a, const std::string& b);

// Starts the program at `path` as runProgram says, waits for it, and returns
// how it ended.
Status spawnAndWait(const std::string& path, const std::string& program, const std::vector<std::string>& args);

// "exit status N": decimal below 65536, lower-case hexadecimal from there.
std::string exitStatusText(uint32_t code);
