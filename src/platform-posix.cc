// POSIX implementation of platform.h: system calls and their error texts.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "path.h"

extern char** environ;

namespace {

std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + strerror(err);
}

FileTime mtimeOf(const struct stat& st) {
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)};
}

// Writes all of `data`, going on after short writes and signals.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The PATH search. A hit through a relative entry ("", ".", "bin") is refused
// rather than run: it would start whatever the current project holds.
Expected<std::string> lookPath(const std::string& program) {
  const std::string prefix = "exec: \"" + program + "\": ";
  const char* env = getenv("PATH");
  if (env && *env) {
    std::string_view list = env;
    for (size_t start = 0;; ) {
      size_t colon = list.find(':', start);
      std::string dir(list.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + program;
      if (isExecutableFile(candidate)) {
        if (dir[0] != '/') return fail(prefix + "cannot run executable found relative to current directory");
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return fail(prefix + "executable file not found in $PATH");
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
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

}  // namespace

std::vector<std::string> initProcess(int argc, char** argv) {
  // A closed standard handle would be handed to the next file we open, and
  // our lines would land in the user's file; point it at the null device.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nul >= 0 && nul != fd) {
        dup2(nul, fd);
        close(nul);
      }
    }
  }
  // A reader that went away must not kill the run: the write just fails.
  signal(SIGPIPE, SIG_IGN);
  return std::vector<std::string>(argv, argv + argc);
}

void writeStdout(std::string_view bytes) { (void)writeAll(STDOUT_FILENO, bytes); }

Status runProgram(const std::string& program, const std::vector<std::string>& args) {
  Expected<std::string> path = lookPath(program);
  if (!path) return fail(path.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked, not
  // with our ignored SIGPIPE.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int err = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail("fork/exec " + *path + ": " + strerror(err));

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(waitStatusText(status));
}

Expected<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
  return FileInfo{S_ISDIR(st.st_mode), mtimeOf(st)};
}

Expected<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return fail(sysError("open", path, errno));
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
  if (err != 0) return fail(sysError("readdirent", path, err));
  return entries;
}

std::string joinPath(const std::string& dir, const std::string& name) { return cleanPath(dir + "/" + name, '/'); }

Expected<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  struct stat st;
  size_t capacity = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than the size we were told, so that the end shows at once.
  std::string content(capacity + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t n = read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  content.resize(used);
  return content;
}

Status writeFile(const std::string& path, std::string_view data) {
  // Over the old bytes first, then cut to the new length: the same file in
  // the end as truncating at open, but the page cache keeps its pages, and
  // ext4 does not force a flush on close as it does after a truncation to
  // zero. That is most of the time a rewrite takes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("open", path, errno));
  if (!writeAll(fd, data)) {
    int err = errno;
    close(fd);
    return fail(sysError("write", path, err));
  }
  if (ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    int err = errno;
    close(fd);
    return fail(sysError("truncate", path, err));
  }
  if (close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}
