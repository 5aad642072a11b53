// LD_PRELOAD library for the end-to-end fault tests: makes a fault strike the
// tool at a chosen point, so that a race or a failure plays out the same way
// every time.
//   TAGTRIM_VANISH_ON_LSTAT=PATH   remove PATH right before its metadata is
//                                  read (lstat, or fstatat relative to its
//                                  directory)
//   TAGTRIM_VANISH_ON_OPEN=PATH    remove PATH right before it is opened
//   TAGTRIM_LINK_ON_OPEN=PATH      put a link to TAGTRIM_LINK_TARGET in PATH's
//                                  place right before it is opened
// These act on the descriptor that TAGTRIM_FAULT_FILE=PATH was opened as:
//   TAGTRIM_FAULT_SHORT=N          reads and writes move at most N bytes a call
//   TAGTRIM_FAULT_WRITE_LIMIT=N    no byte goes past offset N: ENOSPC there
//   TAGTRIM_FAULT_WRITE_CALLS=N    writes after the first N fail with EIO
//   TAGTRIM_FAULT_TRUNCATE=1       ftruncate fails with EIO
//   TAGTRIM_FAULT_RAISE=SIG        raise SIG in the first write, before it is done
//   TAGTRIM_FAULT_CLOSE=1          close closes it, then fails with EIO
// And on every descriptor:
//   TAGTRIM_FAULT_FLOCK=ERRNO      flock fails with that error number
// And on standard output:
//   TAGTRIM_FAULT_EAGAIN_NOTE=1    the tool's first write that meets a full
//                                  pipe says "EAGAIN" on standard error
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int faultFd = -1;
long writeCalls = 0;
bool raised = false;
bool eagainNoted = false;

long envNumber(const char* name) {
  const char* v = getenv(name);
  return v ? strtol(v, nullptr, 10) : 0;
}

void vanishIf(const char* var, const char* path) {
  const char* target = getenv(var);
  if (target && strcmp(target, path) == 0) unlink(path);
}

// The same for an entry `name` of the directory open as `dirFd`: the two
// compare by the directory's absolute path and the entry's name.
void vanishAtIf(int dirFd, const char* name) {
  const char* target = getenv("TAGTRIM_VANISH_ON_LSTAT");
  if (!target) return;
  if (dirFd == AT_FDCWD || name[0] == '/') return vanishIf("TAGTRIM_VANISH_ON_LSTAT", name);
  const char* slash = strrchr(target, '/');
  if (!slash || strcmp(slash + 1, name) != 0) return;
  char dir[PATH_MAX];
  char fdLink[64];
  snprintf(fdLink, sizeof fdLink, "/proc/self/fd/%d", dirFd);
  const ssize_t n = readlink(fdLink, dir, sizeof dir - 1);
  if (n < 0) return;
  dir[n] = '\0';
  const std::string targetDir(target, slash);
  char* real = realpath(targetDir.c_str(), nullptr);
  if (real && strcmp(real, dir) == 0) unlink(target);
  free(real);
}

void linkIf(const char* path) {
  const char* target = getenv("TAGTRIM_LINK_ON_OPEN");
  const char* to = getenv("TAGTRIM_LINK_TARGET");
  if (target && to && strcmp(target, path) == 0 && unlink(path) == 0) (void)!symlink(to, path);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int openWith(const char* name, const char* path, int flags, va_list ap) {
  mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  vanishIf("TAGTRIM_VANISH_ON_OPEN", path);
  linkIf(path);
  int fd = next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
  const char* target = getenv("TAGTRIM_FAULT_FILE");
  if (fd >= 0 && target && strcmp(target, path) == 0) faultFd = fd;
  return fd;
}

size_t shortened(int fd, size_t count) {
  long limit = envNumber("TAGTRIM_FAULT_SHORT");
  return fd == faultFd && limit > 0 && count > static_cast<size_t>(limit) ? static_cast<size_t>(limit) : count;
}

// -1 with errno set where the write is to fail; else how much may go.
ssize_t admitWrite(int fd, off_t offset, size_t count) {
  if (fd != faultFd) return static_cast<ssize_t>(count);
  if (long sig = envNumber("TAGTRIM_FAULT_RAISE"); sig > 0 && !raised) {
    raised = true;
    raise(static_cast<int>(sig));
  }
  long calls = envNumber("TAGTRIM_FAULT_WRITE_CALLS");
  if (calls > 0 && ++writeCalls > calls) {
    errno = EIO;
    return -1;
  }
  if (long limit = envNumber("TAGTRIM_FAULT_WRITE_LIMIT"); limit > 0) {
    if (offset >= limit) {
      errno = ENOSPC;
      return -1;
    }
    if (offset + static_cast<off_t>(count) > limit) count = static_cast<size_t>(limit - offset);
  }
  return static_cast<ssize_t>(shortened(fd, count));
}

// pwrite and ftruncate, and their 64-bit names, with the faults asked for.
ssize_t faultyPwrite(const char* name, int fd, const void* buf, size_t count, off_t offset) {
  ssize_t n = admitWrite(fd, offset, count);
  if (n < 0) return -1;
  return next<ssize_t (*)(int, const void*, size_t, off_t)>(name)(fd, buf, static_cast<size_t>(n), offset);
}

int faultyTruncate(const char* name, int fd, off_t length) {
  if (fd == faultFd && getenv("TAGTRIM_FAULT_TRUNCATE")) {
    errno = EIO;
    return -1;
  }
  return next<int (*)(int, off_t)>(name)(fd, length);
}

// The running program's own name, less its directory.
const char* programName() {
#ifdef __GLIBC__
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

}  // namespace

// The system headers name the parameters otherwise.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int lstat(const char* path, struct stat* st) {
  vanishIf("TAGTRIM_VANISH_ON_LSTAT", path);
  return next<int (*)(const char*, struct stat*)>("lstat")(path, st);
}

int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  vanishAtIf(dirFd, path);
  return next<int (*)(int, const char*, struct stat*, int)>("fstatat")(dirFd, path, st, flags);
}

#ifdef __GLIBC__
// glibc's 64-bit twins, which a program built for large files calls.
int fstatat64(int dirFd, const char* path, struct stat64* st, int flags) {
  vanishAtIf(dirFd, path);
  return next<int (*)(int, const char*, struct stat64*, int)>("fstatat64")(dirFd, path, st, flags);
}

int lstat64(const char* path, struct stat64* st) {
  vanishIf("TAGTRIM_VANISH_ON_LSTAT", path);
  return next<int (*)(const char*, struct stat64*)>("lstat64")(path, st);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openWith("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  return faultyPwrite("pwrite64", fd, buf, count, offset);
}

int ftruncate64(int fd, off_t length) { return faultyTruncate("ftruncate64", fd, length); }
#endif

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openWith("open", path, flags, ap);
  va_end(ap);
  return fd;
}

int close(int fd) {
  const bool target = fd == faultFd;
  if (target) faultFd = -1;
  int r = next<int (*)(int)>("close")(fd);
  if (r == 0 && target && getenv("TAGTRIM_FAULT_CLOSE")) {
    errno = EIO;
    return -1;
  }
  return r;
}

int flock(int fd, int op) {
  if (long err = envNumber("TAGTRIM_FAULT_FLOCK"); err > 0) {
    errno = static_cast<int>(err);
    return -1;
  }
  return next<int (*)(int, int)>("flock")(fd, op);
}

ssize_t read(int fd, void* buf, size_t count) { return next<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, shortened(fd, count)); }

ssize_t write(int fd, const void* buf, size_t count) {
  ssize_t n = admitWrite(fd, fd == faultFd ? lseek(fd, 0, SEEK_CUR) : 0, count);
  if (n < 0) return -1;
  n = next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, static_cast<size_t>(n));
  // The generator inherits the interposer too; only the tool takes notes.
  if (n < 0 && errno == EAGAIN && fd == STDOUT_FILENO && getenv("TAGTRIM_FAULT_EAGAIN_NOTE") && !eagainNoted &&
      strncmp(programName(), "tagtrim", 7) == 0) {
    eagainNoted = true;
    next<ssize_t (*)(int, const void*, size_t)>("write")(STDERR_FILENO, "EAGAIN\n", 7);
    errno = EAGAIN;
  }
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return faultyPwrite("pwrite", fd, buf, count, offset); }

int ftruncate(int fd, off_t length) { return faultyTruncate("ftruncate", fd, length); }

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
