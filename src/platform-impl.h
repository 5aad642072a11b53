// What each platform file gives platform.cc, which builds the shared rules on
// it. Not for the rest of the tool: it includes platform.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// "<op> <path>: <reason>", the form of every file-system error.
std::string sysError(std::string_view op, const std::string& path, std::string_view reason);

// The texts of failures that every system meets.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
std::string startFailure(const std::string& path, std::string_view reason);  // "fork/exec <path>: <reason>"
std::string waitFailure(std::string_view reason);                              // "wait: <reason>"

// The system's text for error `code` (errno, or GetLastError's value).
std::string errorReason(unsigned long code);
extern const unsigned long kOutOfMemory;

// The errors with which a file system refuses a lock that it does not keep:
// the file is then rewritten without one. Defined by the POSIX file alone.
extern const std::span<const int> kLockRefusals;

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

// One read or write of at most `size` bytes, retried after interruptions;
// errors carry the system's reason alone. A write moves at least one byte.
Expected<size_t> readSome(File& file, char* buf, size_t size);
Expected<size_t> writeSome(File& file, uint64_t offset, std::string_view data);

// Asks for `buf` to be backed by large pages where the system has them: a
// page fault for every 4 KiB is most of what reading a large file costs.
void adviseLargePages(char* buf, size_t size);

// The file's size as far as the system knows it, 0 where it does not.
uint64_t sizeHint(File& file);
