// The whole tasks this tool asks of the operating system. One implementation
// file per platform (platform-posix.cc, platform-win32.cc); the build picks one.
// Paths and texts are UTF-8 on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

// An instant at the file system's full precision, counted from the Unix epoch.
struct FileTime {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 .. 999999999

  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

struct DirEntry {
  std::string name;
  bool isDir = false;  // false for a link, whatever it points to
};

struct FileInfo {
  bool isDir = false;  // false for a link, whatever it points to
  FileTime mtime;
};

// Prepares the process (standard handles, signals) and returns its arguments,
// program name first, as UTF-8.
std::vector<std::string> initProcess(int argc, char** argv);

// Writes `bytes` to standard output at once, unbuffered. Failures are ignored.
void writeStdout(std::string_view bytes);

// Finds `program` on the program search path, runs it with `args` (after its
// name) sharing this process's environment, directory, standard output and
// standard error, with input from the null device, and waits for it.
// Fails unless it ran and ended with exit code 0.
Status runProgram(const std::string& program, const std::vector<std::string>& args);

// Metadata of `path` itself, not of what a link points to.
Expected<FileInfo> fileInfo(const std::string& path);

// The entries of directory `path`, without "." and "..", in no set order.
Expected<std::vector<DirEntry>> listDir(const std::string& path);

// `dir` joined with `name` by the platform's separator, in clean form.
std::string joinPath(const std::string& dir, const std::string& name);

Expected<std::string> readFile(const std::string& path);

// Replaces the contents of the file at `path` (through a link) with `data`,
// keeping the file itself, or creates it with permission bits 0644.
Status writeFile(const std::string& path, std::string_view data);
