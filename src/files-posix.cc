// POSIX system calls for files (Linux, macOS, the BSDs): metadata, the
// listing, names, opening with the file lock, reading, writing, closing.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "cgroup.h"
#include "errors.h"
#include "files-impl.h"
#include "files.h"
#include "path.h"

namespace {

// A lock that the file system does not keep (network and shared folders
// often refuse them) is no lock, not a failure.
bool lockRefused(int err) {
  for (int e : kLockRefusals)
    if (err == e) return true;
  return false;
}

FileTime mtimeOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;  // the BSD name of POSIX's st_mtim
#else
  const struct timespec& t = st.st_mtim;
#endif
  return FileTime{static_cast<int64_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}

// strerror_r comes in two kinds: POSIX's fills the buffer and returns 0;
// glibc's, where _GNU_SOURCE is defined (as g++ does), returns the text,
// which may be a static string rather than the buffer.
[[maybe_unused]] const char* reasonIn(int ret, const char* buf) { return ret == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* reasonIn(const char* ret, const char*) { return ret; }

// The operation names in the texts ("open", "lstat", "readdirent", "lock", …)
// are printed as they stand, on Windows too (the README's "What it prints"
// shows them): keep them.
std::string errnoError(const char* op, const std::string& path, int err) { return sysError(op, path, errorReason(err)); }

int fdOf(const File& file) { return static_cast<int>(file.handle); }

}  // namespace

const unsigned long kOutOfMemory = ENOMEM;
constexpr int kLockRefusalList[] = {ENOLCK, EINVAL, EOPNOTSUPP, ENOTSUP, EBADF, ENOSYS};
const std::span<const int> kLockRefusals = kLockRefusalList;

// strerror_r rather than strerror, which POSIX does not promise is safe on
// the walk's threads.
std::string errorReason(unsigned long code) {
  char buf[256];
  return reasonIn(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
}

const char kPathSeparator = '/';

namespace {

FileInfo infoOf(const struct stat& st) {
  return FileInfo{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), mtimeOf(st), static_cast<uint64_t>(st.st_size),
                  FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
}

// An entry reached relative to its directory still needs a path that the
// system takes: the lines name the model by it and the rewrite opens it by
// it. Past the limit it fails as it did when every call went by path.
bool pathTooLong(const std::string& path) { return path.size() >= PATH_MAX; }

// What a listing says of an entry: some file systems leave the type out.
bool isDirEntry(int dirFd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Expected<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(errnoError("lstat", path, errno));
  return infoOf(st);
}

#ifdef __linux__
// A small file's contents, "" where it cannot be read.
std::string smallFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20);) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}
#endif

size_t usableCores() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
  // The cores this process may run on, as nproc counts them: a job started
  // by taskset or in a cpuset has fewer than the machine, which is all that
  // std::thread::hardware_concurrency counts. A container's CPU quota (a CI
  // runner's, docker --cpus) lets all the cores run but only for a share of
  // the time: more threads than that share only wait for their turn.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  const size_t quota = cgroupCpuQuota(smallFile);
  if (quota != 0) cores = std::min(cores, quota);
#endif
  return cores;
}

void Dir::close() {
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Expected<Dir> openDir(const Dir& parent, const std::string& name, const std::string& path, bool& outOfDescriptors) {
  outOfDescriptors = false;
  // O_DIRECTORY refuses a FIFO before its open could wait for a writer.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (!parent.isOpen()) {
    fd = open(path.c_str(), kFlags);
  } else if (pathTooLong(path)) {
    errno = ENAMETOOLONG;
  } else {
    fd = openat(static_cast<int>(parent.handle()), name.c_str(), kFlags);
  }
  if (fd < 0) {
    outOfDescriptors = errno == EMFILE || errno == ENFILE;
    return fail(errnoError("open", path, errno));
  }
  return Dir(fd);
}

#ifdef __linux__
// getdents64 straight into a buffer of our own: no allocation and no fstat
// per directory, as readdir's would cost.
Status readDir(const Dir& dir, const std::string& path, bool& outOfDescriptors,
               const std::function<void(std::string_view name, bool isDir)>& onEntry) {
  outOfDescriptors = false;
  const int fd = static_cast<int>(dir.handle());
  // Room for a few thousand entries a call: a directory of the usual size is
  // read in one, and the call that finds its end.
  alignas(struct dirent64) char buf[64 << 10];
  for (;;) {
    const ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("readdirent", path, errno));
    }
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      const std::string_view entry = d->d_name;
      if (entry == "." || entry == "..") continue;
      onEntry(entry, isDirEntry(fd, d->d_name, d->d_type));
    }
  }
}
#else
// readdir over a copy of the file descriptor: closedir closes the one it
// was given, and the walk still looks at the entries relative to ours.
Status readDir(const Dir& dir, const std::string& path, bool& outOfDescriptors,
               const std::function<void(std::string_view name, bool isDir)>& onEntry) {
  outOfDescriptors = false;
  const int fd = fcntl(static_cast<int>(dir.handle()), F_DUPFD_CLOEXEC, 0);
  DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
  if (!stream) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    outOfDescriptors = err == EMFILE || err == ENFILE;
    return fail(errnoError("open", path, err));
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* d = readdir(stream);
    if (!d) {
      err = errno;
      break;
    }
    const std::string_view entry = d->d_name;
    if (entry == "." || entry == "..") continue;
    onEntry(entry, isDirEntry(fd, d->d_name, d->d_type));
  }
  closedir(stream);
  if (err != 0) return fail(errnoError("readdirent", path, err));
  return {};
}
#endif

Expected<FileInfo> entryInfo(const Dir& dir, const std::string& name, const std::string& path) {
  struct stat st;
  int looked = -1;
  if (!dir.isOpen()) {
    looked = lstat(path.c_str(), &st);
  } else if (pathTooLong(path)) {
    errno = ENAMETOOLONG;
  } else {
    looked = fstatat(static_cast<int>(dir.handle()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  if (looked != 0) return fail(errnoError("lstat", path, errno));
  return infoOf(st);
}

std::string joinPath(const std::string& dir, const std::string& name) { return cleanPath(dir + "/" + name, '/'); }

std::string joinName(const std::string& dir, std::string_view name) {
  // "." and "/" are the clean forms that a plain join would not keep clean.
  if (dir.empty() || dir == "." || dir.back() == '/') return joinPath(dir, std::string(name));
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  path += '/';
  path += name;
  return path;
}

bool sameEntryName(std::string_view a, std::string_view b) {
#ifdef __APPLE__
  // APFS and HFS+ as formatted by default fold case. Only ASCII letters are
  // folded here: model names outside ASCII are compared byte for byte.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
#else
  return a == b;
#endif
}

Expected<File> openForRewrite(const std::string& path, bool followLink) {
  auto special = [](mode_t m) { return S_ISFIFO(m) || S_ISSOCK(m) || S_ISCHR(m) || S_ISBLK(m); };
  struct stat st;
  // A socket cannot be opened at all, and a device should not be: look first.
  const int looked = followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (looked == 0 && special(st.st_mode)) return fail(sysError("open", path, kNotRegularFile));
  // Non-blocking, in case a FIFO took the file's place since: its open would
  // wait for a writer for ever.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return fail(errnoError("open", path, errno));
  File file{fd, path};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(sysError("open", path, kNotRegularFile));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // flock locks the open file itself, which another run reaching it through
  // another name or a link meets too. Held by another program, it fails at
  // once: runs in one project already take turns, so waiting here would
  // only wait for a program that may never let go.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (lockRefused(errno)) break;
    return fail(errnoError("lock", path, errno));
  }
  return file;
}

void adviseLargePages(char* buf, size_t size) {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the buffer can be given; the rest stays small.
  const uintptr_t kLarge = 2 << 20;
  uintptr_t start = (reinterpret_cast<uintptr_t>(buf) + kLarge - 1) & ~(kLarge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(buf) + size) & ~(kLarge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
#else
  // Linux's advice alone: macOS and the BSDs promote pages by themselves, or not at all.
  (void)buf;
  (void)size;
#endif
}

uint64_t sizeHint(File& file) {
  struct stat st;
  return fstat(fdOf(file), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Expected<size_t> readSome(File& file, char* buf, size_t size) {
  for (;;) {
    ssize_t n = read(fdOf(file), buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(errorReason(errno));
  }
}

Expected<size_t> writeSome(File& file, uint64_t offset, std::string_view data) {
  for (;;) {
    ssize_t n = pwrite(fdOf(file), data.data(), data.size(), static_cast<off_t>(offset));
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return fail(errorReason(EIO));
    if (errno != EINTR) return fail(errorReason(errno));
  }
}

Status truncateFile(File& file, uint64_t size) {
  while (ftruncate(fdOf(file), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail(errnoError("truncate", file.path, errno));
  }
  return {};
}

File::~File() {
  if (handle != -1) close(fdOf(*this));
}

Status closeFile(File& file) {
  int fd = fdOf(file);
  file.handle = -1;
  // The descriptor is gone even when close reports an error: never retried.
  if (close(fd) != 0) return fail(errnoError("close", file.path, errno));
  return {};
}
