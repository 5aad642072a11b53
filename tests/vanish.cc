// LD_PRELOAD library for the end-to-end fault tests: makes a file vanish
// just before tagtrim looks at it, so that the race between the generator
// and the tool is played out the same way every time.
//   TAGTRIM_VANISH_ON_LSTAT=PATH   remove PATH right before it is lstat'ed
//   TAGTRIM_VANISH_ON_OPEN=PATH    remove PATH right before it is opened for reading
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void vanishIf(const char* var, const char* path) {
  const char* target = getenv(var);
  if (target && strcmp(target, path) == 0) unlink(path);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int openWith(const char* name, const char* path, int flags, va_list ap) {
  mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  if ((flags & O_ACCMODE) == O_RDONLY) vanishIf("TAGTRIM_VANISH_ON_OPEN", path);
  return next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

}  // namespace

extern "C" {

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int lstat(const char* path, struct stat* st) {
  vanishIf("TAGTRIM_VANISH_ON_LSTAT", path);
  return next<int (*)(const char*, struct stat*)>("lstat")(path, st);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int lstat64(const char* path, struct stat64* st) {
  vanishIf("TAGTRIM_VANISH_ON_LSTAT", path);
  return next<int (*)(const char*, struct stat64*)>("lstat64")(path, st);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openWith("open", path, flags, ap);
  va_end(ap);
  return fd;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openWith("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

}  // extern "C"
