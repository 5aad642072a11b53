// What each system's files file (files-posix.cc, files-win32.cc) gives
// files.cc, which builds the shared rules on it. Not for the rest of the
// tool: it includes files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "files.h"

// The text of a failure that every system meets.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The errors with which a file system refuses a lock that it does not keep:
// the file is then rewritten without one. Defined by the POSIX file alone.
extern const std::span<const int> kLockRefusals;

// One read or write of at most `size` bytes, retried after interruptions;
// errors carry the system's reason alone. A write moves at least one byte.
Expected<size_t> readSome(File& file, char* buf, size_t size);
Expected<size_t> writeSome(File& file, uint64_t offset, std::string_view data);

// Asks for `buf` to be backed by large pages where the system has them: a
// page fault for every 4 KiB is most of what reading a large file costs.
void adviseLargePages(char* buf, size_t size);

// The file's size as far as the system knows it, 0 where it does not.
uint64_t sizeHint(File& file);
