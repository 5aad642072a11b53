// The form of the failure texts that every concern makes, and the system's
// reasons in them. The texts are what the README's "What it prints" table
// shows and what scripts match: keep their words as they are.
#pragma once

#include <string>
#include <string_view>

// "<op> <path>: <reason>", the form of every file-system error.
std::string sysError(std::string_view op, const std::string& path, std::string_view reason);

// The system's text for error `code` (errno, or GetLastError's value), and
// the code of running out of memory; defined in files-posix.cc and
// files-win32.cc.
std::string errorReason(unsigned long code);
extern const unsigned long kOutOfMemory;

// The system's text for running out of memory.
std::string outOfMemoryText();
