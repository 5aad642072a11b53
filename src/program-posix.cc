// POSIX system calls for running hz (files.h's are in files-posix.cc): the
// search, the start, the wait with its signals, the project lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "program-impl.h"
#include "program.h"
#include "termination-posix.h"

extern char** environ;

namespace {

// Held by the wait for hz rather than acted on: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT, less those ignored or blocked at start (nohup's SIGHUP stays ignored, for hz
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

// The project lock's descriptor: open, unused, until the process ends.
int projectLock = -1;

// How hz ended, as the line prints it ("exit status N", "signal: killed"):
// the README's "What it prints" shows them, so keep the words.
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

}  // namespace

const char* const kSearchPathName = "$PATH";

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

// Waits for hz with `held` blocked, and returns in `ending` the first of
// those signals that came meanwhile. Nothing is passed on: what is meant for
// the whole run (the terminal's keys, a kill of the group, timeout) has
// reached hz already, and one sent to us alone cannot be told from it, so a
// copy would be a second signal that nobody sent. As a shell does, we wait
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
