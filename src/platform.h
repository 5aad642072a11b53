// The whole tasks this tool asks of the operating system. What is the same on
// every system lives in platform.cc; the system calls in one file per
// platform (platform-posix.cc, platform-win32.cc), which the build picks.
// Paths and texts are UTF-8 on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// Which file an entry is, whatever its name: its volume and its number there.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;

  friend bool operator==(const FileId&, const FileId&) = default;
};

// What an entry is, of itself: a link is judged as the link, not by its target.
struct FileInfo {
  bool isDir = false;  // false for a link, whatever it points to
  bool isLink = false;
  FileTime mtime;
  uint64_t size = 0;
  FileId id;
};

// A file opened by openForRewrite: the system's handle and the path it was
// opened by, for error texts. It closes itself where nobody has, so that no
// way out of a rewrite, an exception included, leaves it open and locked;
// closeFile is the close whose failure counts.
struct File {
  intptr_t handle = -1;
  std::string path;

  File() = default;
  File(intptr_t h, std::string p) : handle(h), path(std::move(p)) {}
  File(File&& other) noexcept : handle(std::exchange(other.handle, -1)), path(std::move(other.path)) {}
  File& operator=(File&& other) noexcept {
    std::swap(handle, other.handle);
    std::swap(path, other.path);
    return *this;
  }
  ~File();
};

// Frees what readAll allocated.
struct BytesDelete {
  void operator()(char* p) const;
};

// A whole file's contents. Not a std::string, which would zero-fill a buffer
// that the read overwrites at once.
struct Bytes {
  std::unique_ptr<char[], BytesDelete> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Prepares the process (standard handles, signals) and returns its arguments,
// program name first, as UTF-8.
std::vector<std::string> initProcess(int argc, char** argv);

// Writes `bytes` to standard output at once, unbuffered, waiting while a pipe
// is full. Other failures are ignored.
void writeStdout(std::string_view bytes);

// Takes the lock that keeps whole runs in the current directory (the project
// root) apart, waiting without spinning while another run holds it, and
// holds it until the process ends. Where the system or the file system
// keeps no such lock, the run goes on without it.
void lockProject();

// Finds `program` on the program search path, runs it with `args` (after its
// name) sharing this process's environment, directory, standard output and
// standard error, with input from the null device, and waits for it.
// Fails unless it ran and ended with exit code 0. The program stays in this
// process's job (its process group, its console), so that what the user
// sends the whole run reaches it directly; a request to end this process
// meanwhile (Ctrl-C, a termination signal) is passed on to nobody, waits for
// the program to end, and then ends this process the same way. The program
// does not outlive this process where the system can see to that.
Status runProgram(const std::string& program, const std::vector<std::string>& args);

// Metadata of `path` itself, not of what a link points to.
Expected<FileInfo> fileInfo(const std::string& path);

// The entries of directory `path`, without "." and "..", in no set order.
Expected<std::vector<DirEntry>> listDir(const std::string& path);

// `dir` joined with `name` by the platform's separator, in clean form.
std::string joinPath(const std::string& dir, const std::string& name);

// Whether two names of one directory's entries are one name to the system's
// default file systems: byte for byte on Linux; on Windows and macOS without
// regard to letter case, where a program that writes `User.pb.go` writes
// over an existing `user.pb.go` and the entry keeps its old name.
bool sameEntryName(std::string_view a, std::string_view b);

// Opens the regular file at `path` for reading and writing, without
// blocking on a FIFO or a device, which it refuses, and takes an exclusive
// lock on it; a lock that another program holds is a failure at once, and
// one that the file system refuses is done without. A link at `path` is
// followed where `followLink`, and refused otherwise.
Expected<File> openForRewrite(const std::string& path, bool followLink);

// Everything from the current position to the end.
Expected<Bytes> readAll(File& file);

// Writes `data` at `offset`; `done` tells how much of it reached the file,
// also when the write fails part way.
Status writeAt(File& file, uint64_t offset, std::string_view data, size_t& done);

// Cuts the file to `size` bytes.
Status truncateFile(File& file, uint64_t size);

// Closes the file, which releases its lock.
Status closeFile(File& file);

// Between these two, every request that would end the process (Ctrl-C, any
// signal but a kill, a closing console) waits; once released it takes
// effect as it would have.
void holdTermination();
void releaseTermination();

// Holds every request to end the process for as long as it lives.
struct TerminationHold {
  TerminationHold() { holdTermination(); }
  ~TerminationHold() { releaseTermination(); }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};

// The system's text for running out of memory.
std::string outOfMemoryText();
