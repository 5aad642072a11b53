// Files as the tool asks the system for them: metadata, the directory walk's
// listing, names, and opening (with the file lock), reading, writing and
// closing the file it rewrites. What is the same on every system lives in
// files.cc; the system calls in files-posix.cc and files-win32.cc, which the
// build picks. Paths are UTF-8 on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "expected.h"

// An instant at the file system's full precision, counted from the Unix epoch.
struct FileTime {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 .. 999999999

  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// Which file an entry is, whatever its name: its volume and its number there.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;

  friend bool operator==(const FileId&, const FileId&) = default;
};

// The metadata of an entry itself: a link is described as a link, not by
// its target, so `isDir` is false for one.
struct FileInfo {
  bool isDir = false;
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

// Metadata of `path` itself, not of what a link points to.
Expected<FileInfo> fileInfo(const std::string& path);

// A directory held open while a walk is in it, so that its entries are
// listed and looked at relative to it (openat, fstatat) rather than by a
// path from the root each time. One that holds nothing (closed, or on
// Windows, which keeps no such handle for it) makes openDir and entryInfo
// go by the path instead.
class Dir {
 public:
  Dir() = default;
  explicit Dir(intptr_t handle) : handle_(handle) {}
  Dir(Dir&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Dir& operator=(Dir&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { close(); }

  bool isOpen() const { return handle_ != -1; }
  intptr_t handle() const { return handle_; }
  // Closes the file descriptor; the calls go by path from then on.
  void close();

 private:
  intptr_t handle_ = -1;
};

// How many cores the walk may use of the machine: those the process may
// run on (its CPU affinity, and on Linux its cgroup's CPU quota).
size_t usableCores();

// Opens directory `name` of `parent`, whose path is `path` (by that path
// where `parent` holds nothing). A link there is refused, not followed.
// Fails as "open <path>: reason"; `outOfDescriptors` tells EMFILE or
// ENFILE, which closing other directories would cure.
Expected<Dir> openDir(const Dir& parent, const std::string& name, const std::string& path, bool& outOfDescriptors);

// Hands `onEntry` every entry of `dir` (as openDir gave it; `path` is its
// path) but "." and "..", in no set order, read in large batches. `isDir`
// is as in FileInfo; `name` lasts until `onEntry` returns. Fails as
// "open <path>: reason" (with `outOfDescriptors` as for openDir, and then
// before any entry) or "readdirent <path>: reason".
Status readDir(const Dir& dir, const std::string& path, bool& outOfDescriptors,
               const std::function<void(std::string_view name, bool isDir)>& onEntry);

// Metadata of entry `name` of `dir` itself, not of what a link points to;
// `path` is the entry's path. Fails as "lstat <path>: reason".
Expected<FileInfo> entryInfo(const Dir& dir, const std::string& name, const std::string& path);

// The separator that joinPath writes: '/' on POSIX; '\\' on Windows, where
// '/' separates names too.
extern const char kPathSeparator;

// `dir` joined with `name` by the platform's separator, in clean form.
std::string joinPath(const std::string& dir, const std::string& name);

// Joins as joinPath does, for a `dir` already in clean form and a `name`
// from its listing, without cleaning the whole again: the walk joins one
// for every candidate.
std::string joinName(const std::string& dir, std::string_view name);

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
