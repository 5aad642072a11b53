// The console: the process's start (standard handles, arguments as UTF-8)
// and the tool's own lines on standard output. The system calls are in
// console-posix.cc and console-win32.cc, which the build picks; the lines
// themselves, the same everywhere, in console.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Prepares the process (standard handles, signals) and returns its arguments,
// program name first, as UTF-8.
std::vector<std::string> initProcess(int argc, char** argv);

// Writes `bytes` to standard output at once, unbuffered, waiting while a pipe
// is full. Other failures are ignored.
void writeStdout(std::string_view bytes);

// The tool's own lines: a fixed text and at most one value, joined by one
// space, each written whole so that it keeps its place among the generator's.
void printLine(std::string_view text);
void printLine(std::string_view text, std::string_view value);
