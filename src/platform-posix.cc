// POSIX system calls behind platform.h and platform-impl.h; no rule or text that Windows shares.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "path.h"
#include "platform-impl.h"
#include "platform.h"

extern char** environ;

namespace {

// What the process was started with: the generator gets the same, not the
// changes this tool makes for itself.
sigset_t startMask;
sigset_t startIgnored;

// The signals that ask a process to end, held while a file is rewritten.
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}
sigset_t maskBeforeHold;

FileTime mtimeOf(const struct stat& st) {
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)};
}

std::string errnoError(const char* op, const std::string& path, int err) { return sysError(op, path, strerror(err)); }

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return exitStatusText(static_cast<uint32_t>(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: ";
    const char* desc = strsignal(WTERMSIG(status));
    for (const char* p = desc; p && *p; ++p) text += (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return text;
  }
  return "wait status " + std::to_string(status);
}

int fdOf(const File& file) { return static_cast<int>(file.handle); }

}  // namespace

const unsigned long kOutOfMemory = ENOMEM;
const char* const kSearchPathName = "$PATH";

std::string errorReason(unsigned long code) { return strerror(static_cast<int>(code)); }

std::vector<std::string> initProcess(int argc, char** argv) {
  // A closed standard handle would be handed to the next file opened, here
  // or in the generator, and lines would land in the user's file; point it
  // at the null device.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nul >= 0 && nul != fd) {
        dup2(nul, fd);
        close(nul);
      }
    }
  }
  sigprocmask(SIG_SETMASK, nullptr, &startMask);
  sigemptyset(&startIgnored);
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction sa;
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) sigaddset(&startIgnored, s);
  }
  // A reader that went away, or a write past the file-size limit, must not
  // kill the run: the write fails and the failure gets its line. A parent
  // that ignored SIGCHLD would leave us no child to wait for.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  return std::vector<std::string>(argv, argv + argc);
}

void writeStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The generator may leave a shared pipe non-blocking: wait for room.
      struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    } else if (errno != EINTR) {
      return;
    }
  }
}

std::vector<std::string> searchPathDirs() {
  std::vector<std::string> dirs;
  const char* env = getenv("PATH");
  if (!env || !*env) return dirs;
  std::string_view list = env;
  for (;;) {
    size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    dirs.push_back(dir.empty() ? "." : dir);  // an empty entry is the current directory
    if (colon == std::string_view::npos) return dirs;
    list.remove_prefix(colon + 1);
  }
}

std::optional<std::string> findProgramIn(const std::string& dir, const std::string& program) {
  std::string path = dir + "/" + program;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0)
    return path;
  return std::nullopt;
}

std::optional<std::string> programInCurrentDir(const std::string&) { return std::nullopt; }

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status spawnAndWait(const std::string& path, const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The generator gets the mask and the ignored signals that we were started
  // with (nohup's SIGHUP, say) and none of our own changes. SIGCHLD is ours,
  // at its default, whatever we were given.
  sigset_t toDefault;
  sigfillset(&toDefault);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGCHLD && sigismember(&startIgnored, s) == 1) sigdelset(&toDefault, s);
  }
  posix_spawnattr_setsigdefault(&attr, &toDefault);
  posix_spawnattr_setsigmask(&attr, &startMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(startFailure(path, strerror(err)));

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(waitFailure(strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(waitStatusText(status));
}

Expected<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(errnoError("lstat", path, errno));
  return FileInfo{S_ISDIR(st.st_mode), mtimeOf(st)};
}

Expected<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return fail(errnoError("open", path, errno));
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (!d) {
      err = errno;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), d->d_type == DT_DIR};
    if (d->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      struct stat st;
      e.isDir = fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(e));
  }
  closedir(dir);
  if (err != 0) return fail(errnoError("readdirent", path, err));
  return entries;
}

std::string joinPath(const std::string& dir, const std::string& name) { return cleanPath(dir + "/" + name, '/'); }

Expected<File> openForRewrite(const std::string& path) {
  auto special = [](mode_t m) { return S_ISFIFO(m) || S_ISSOCK(m) || S_ISCHR(m) || S_ISBLK(m); };
  struct stat st;
  // A socket cannot be opened at all, and a device should not be: look first.
  if (stat(path.c_str(), &st) == 0 && special(st.st_mode)) return fail(sysError("open", path, kNotRegularFile));
  // Non-blocking, in case a FIFO took the file's place since: its open would
  // wait for a writer for ever.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  File file{fd, path};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(sysError("open", path, kNotRegularFile));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // flock locks the open file itself, which a second run reaching it through
  // another name or a link also meets; it waits without spinning.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    return fail(errnoError("lock", path, err));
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
    if (errno != EINTR) return fail(strerror(errno));
  }
}

Expected<size_t> writeSome(File& file, uint64_t offset, std::string_view data) {
  for (;;) {
    ssize_t n = pwrite(fdOf(file), data.data(), data.size(), static_cast<off_t>(offset));
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return fail(strerror(EIO));
    if (errno != EINTR) return fail(strerror(errno));
  }
}

Status truncateFile(File& file, uint64_t size) {
  while (ftruncate(fdOf(file), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail(errnoError("truncate", file.path, errno));
  }
  return {};
}

Status closeFile(File& file) {
  int fd = fdOf(file);
  file.handle = -1;
  // The descriptor is gone even when close reports an error: never retried.
  if (close(fd) != 0) return fail(errnoError("close", file.path, errno));
  return {};
}

void holdTermination() {
  sigset_t set = terminationSignals();
  sigprocmask(SIG_BLOCK, &set, &maskBeforeHold);
}

void releaseTermination() {
  // A signal that came meanwhile is delivered here and ends the process as
  // it would have then.
  sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}
