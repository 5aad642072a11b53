// POSIX system calls behind platform.h and platform-impl.h (Linux, macOS, the BSDs); no rule or text that Windows shares.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "path.h"
#include "platform-impl.h"
#include "platform.h"

extern char** environ;

namespace {

// What the process was started with: the generator gets the same, not the
// changes this tool makes for itself.
sigset_t startMask;
sigset_t startIgnored;

// Held while a file is rewritten: every signal but those that cannot be
// held (KILL, STOP) and the faults that the code itself raises, which a held
// mask would turn into a hang or a silent death.
sigset_t heldWhileWriting() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, s);
  return set;
}
sigset_t maskBeforeHold;

// Held by the wait for hz rather than acted on: the requests to end, less
// those ignored or blocked at start (nohup's SIGHUP stays ignored, for hz
// too), and SIGCHLD, which says that hz has ended. The stop signals stay at
// their defaults, so that Ctrl-Z stops us with hz, as one job.
sigset_t heldWhileWaiting() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (sigismember(&startIgnored, s) != 1 && sigismember(&startMask, s) != 1) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  return set;
}

// A lock that the file system does not keep (network and shared folders
// often refuse them) is no lock, not a failure.
bool lockRefused(int err) {
  for (int e : kLockRefusals)
    if (err == e) return true;
  return false;
}

// The project lock's descriptor: open, unused, until the process ends.
int projectLock = -1;

FileTime mtimeOf(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;  // the BSD name of POSIX's st_mtim
#else
  const struct timespec& t = st.st_mtim;
#endif
  return FileTime{static_cast<int64_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}

std::string errnoError(const char* op, const std::string& path, int err) { return sysError(op, path, strerror(err)); }

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return exitStatusText(static_cast<uint32_t>(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    // The system's name with its first letter in lower case, as Go's tables
    // have them on each system: "interrupt", but "CPU time limit exceeded"
    // and "I/O possible" as they stand.
    std::string text = "signal: ";
    const char* desc = strsignal(WTERMSIG(status));
    std::string name = desc ? desc : "";
    if (name.size() > 1 && name[0] >= 'A' && name[0] <= 'Z' && name[1] >= 'a' && name[1] <= 'z')
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    text += name;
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
constexpr int kLockRefusalList[] = {ENOLCK, EINVAL, EOPNOTSUPP, ENOTSUP, EBADF, ENOSYS};
const std::span<const int> kLockRefusals = kLockRefusalList;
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

namespace {

// Starts hz in our own process group, as a shell starts a command of a
// script: the terminal's keys, job control and a kill of the group reach hz
// and all it starts, and hz may use the terminal whenever we may. Input
// from the null device, and the signal settings we were started with.
// fork rather than posix_spawn: only a child of our own can ask to die with
// us.
Expected<pid_t> startChild(const std::string& path, char* const* argv) {
  // The child reports a failed exec through this pipe; a successful one
  // closes it. Close-on-exec is set at once rather than by pipe2, which
  // macOS lacks: nothing else starts a program meanwhile.
  int report[2];
  if (pipe(report) != 0) return fail(startFailure(path, strerror(errno)));
  for (int fd : report) fcntl(fd, F_SETFD, FD_CLOEXEC);
  [[maybe_unused]] const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return fail(startFailure(path, strerror(err)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    close(report[0]);
#ifdef __linux__
    // Killed outright, we take hz with us rather than leave it writing.
    // macOS and the BSDs have no such setting: there hz outlives a tagtrim
    // killed with SIGKILL alone (a kill of the group takes both).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
#endif
    int nul = open("/dev/null", O_RDONLY);
    if (nul > 0) {
      dup2(nul, STDIN_FILENO);
      close(nul);
    }
    // The mask and the ignored signals we were started with (nohup's SIGHUP,
    // say), none of our own changes; SIGCHLD at its default whatever we got.
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP && (s == SIGCHLD || sigismember(&startIgnored, s) != 1)) signal(s, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &startMask, nullptr);
    execve(path.c_str(), argv, environ);
    int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(startFailure(path, strerror(err)));
  }
  return pid;
}

// Waits for hz with `held` blocked, and returns the first request to end
// that came meanwhile in `ending`. Nothing is passed on: what is meant for
// the whole run (the terminal's keys, a kill of the group, timeout) has
// reached hz already, and one sent to us alone cannot be told from it, so a
// copy would be a second request that nobody made. As a shell does, we wait
// for hz whatever it does with its own, then end the same way.
Status waitHolding(pid_t pid, const sigset_t& held, int& status, int& ending) {
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return {};
    if (r < 0 && errno != EINTR) return fail(waitFailure(strerror(errno)));
    int sig = 0;
    if (sigwait(&held, &sig) != 0 || sig == SIGCHLD) continue;
    if (ending == 0) ending = sig;
  }
}

}  // namespace

Status spawnAndWait(const std::string& path, const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Blocked from before the start, so that none is lost between the start
  // and the wait.
  const sigset_t held = heldWhileWaiting();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &held, &before);
  Expected<pid_t> pid = startChild(path, argv.data());
  int status = 0, ending = 0;
  Status waited = pid ? waitHolding(*pid, held, status, ending) : Status(fail(pid.error()));
  if (ending != 0) {
    // Asked to end while hz ran: now that it has, end the same way, as a
    // shell does, without searching or rewriting anything.
    raise(ending);
    sigdelset(&before, ending);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (!waited) return waited;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(waitStatusText(status));
}

void lockProject() {
  // flock wants a descriptor, and it locks the directory itself, which a run
  // that reaches it by another path or a link meets too. A project that may
  // be entered but not listed (mode 711) cannot be opened for reading: then
  // the project's own idl or biz, which every run in it reaches alike.
  // (Linux's O_PATH descriptors take no flock.)
  for (const char* dir : {".", "idl", "biz"}) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      close(fd);
      return;
    }
    projectLock = fd;
    return;
  }
}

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

void Dir::close() {
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Expected<Dir> openDir(const Dir& parent, const std::string& name, const std::string& path, bool& outOfHandles) {
  outOfHandles = false;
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
    outOfHandles = errno == EMFILE || errno == ENFILE;
    return fail(errnoError("open", path, errno));
  }
  return Dir(fd);
}

#ifdef __linux__
// getdents64 straight into a buffer of our own: no allocation and no fstat
// per directory, as readdir's would cost.
Status readDir(const Dir& dir, const std::string& path,
               const std::function<void(std::string_view name, bool isDir)>& onEntry) {
  Dir own;
  if (!dir.isOpen()) {
    bool outOfHandles = false;
    Expected<Dir> opened = openDir(Dir(), "", path, outOfHandles);
    if (!opened) return fail(opened.error());
    own = std::move(*opened);
  }
  const int fd = static_cast<int>((dir.isOpen() ? dir : own).handle());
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
// readdir over a copy of the descriptor: closedir closes the one it was given.
Status readDir(const Dir& dir, const std::string& path,
               const std::function<void(std::string_view name, bool isDir)>& onEntry) {
  int fd = -1;
  if (dir.isOpen()) {
    fd = fcntl(static_cast<int>(dir.handle()), F_DUPFD_CLOEXEC, 0);
  } else {
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
  if (!stream) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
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

void holdTermination() {
  sigset_t set = heldWhileWriting();
  sigprocmask(SIG_BLOCK, &set, &maskBeforeHold);
}

void releaseTermination() {
  // A signal that came meanwhile is delivered here and ends the process as
  // it would have then.
  sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}
