// How the end-to-end tests start the tool, feed and read it, watch the
// processes it starts, and end whatever is left when a test is over.
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#if __has_include(<pty.h>)
#include <pty.h>
#elif __has_include(<util.h>)
#include <util.h>  // openpty on macOS and the BSDs
#else
// The macOS headers that Zig carries leave util.h out; libSystem has it.
#include <termios.h>
extern "C" int openpty(int* master, int* slave, char* name, struct termios* t, struct winsize* ws);
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "reference.h"

namespace e2e {

using testutil::createFile;
using testutil::fileContent;
using Clock = std::chrono::steady_clock;

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// When the running test's time is up, and whether it has been told so.
Clock::time_point testDeadline = Clock::time_point::max();
bool testOverrun = false;

// The processes this test started, each of a run's own: ended in TearDown
// with whatever of theirs is left.
std::vector<pid_t> startedThisTest;

// The sooner of now + `seconds` and the test's end; the test's end for 0.
Clock::time_point deadlineIn(int seconds) {
  return seconds == 0 ? testDeadline : std::min(Clock::now() + std::chrono::seconds(seconds), testDeadline);
}

// Says once per test that it ran out of time, naming the test in the log.
void noteOverrun() {
  if (testOverrun || Clock::now() < testDeadline) return;
  testOverrun = true;
  ADD_FAILURE() << "the test ran past its " << target().testSeconds << " s; the harness ended what it had started";
}

// The whole of a file under /proc, or "" once its process is gone: a read
// of a process that ends meanwhile fails with ESRCH, which an ifstream
// would throw as an exception.
std::string procFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The processes of session `sid` other than its leader, read from Linux's
// /proc (none where there is no /proc: a kill of the groups does there).
std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procFile((it->path() / "stat").string());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state, ppid, pgrp, session.
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    const pid_t pid = std::stoi(name);
    if (session == sid && pid != sid) members.push_back(pid);
  }
  return members;
}

// Polls, for at most a second, until `pids` have all ended and been
// collected by their parents.
void awaitEnd(const std::vector<pid_t>& pids) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end && !std::all_of(pids.begin(), pids.end(), [](pid_t p) { return processState(p) == 0; }))
    usleep(5000);
}

// Kills all that `pid` runs: in a session of its own, everything in that
// session (hz wherever it put itself, the job, then the shell), the deepest
// first so that each is collected by its parent rather than left to init;
// in a group of its own, that group; else the process alone (hz goes with
// the tool). `pid` itself is left for the caller to collect.
void killRun(pid_t pid, pid_t tool) {
  if (getsid(pid) == pid) {
    std::vector<pid_t> members = sessionMembers(pid);
    for (pid_t m : members)
      if (m != tool) kill(m, SIGKILL);
    awaitEnd(members);
    if (tool > 0 && tool != pid) kill(-tool, SIGKILL);
    // The shell ends as its job did; a tool that leads the session is it.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end && processState(pid) != 'Z' && processState(pid) != 0) usleep(5000);
    kill(-pid, SIGKILL);
  } else if (getpgid(pid) == pid) {
    kill(-pid, SIGKILL);
  } else {
    if (tool > 0 && tool != pid) kill(-tool, SIGKILL);
    kill(pid, SIGKILL);
  }
}

// Has the kernel end this child when the test program ends, killed by a
// time limit included, with `sig` (Linux only: elsewhere the harness's own
// time limit ends it).
void endWithTheTest([[maybe_unused]] int sig, [[maybe_unused]] pid_t test) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, sig);
  if (getppid() != test) raise(sig);
#endif
}

// The terminal session's leader for Stdout::TerminalJob, as an interactive
// shell: its job in a process group of its own in the terminal's
// foreground, a hangup passed on to that group, and its own end the job's.
pid_t shellJob = 0;

void onShellHangup(int) { kill(-shellJob, SIGHUP); }

// The test program is gone: the job goes too, and hz with the tool.
void onTestGone(int) {
  kill(-shellJob, SIGKILL);
  _exit(125);
}

[[noreturn]] void runAsShell(int tty, bool tostop, int report, pid_t test, const std::function<void()>& becomeTool) {
  setsid();
  ioctl(tty, TIOCSCTTY, 0);
  if (tostop) {
    struct termios t;
    tcgetattr(tty, &t);
    t.c_lflag |= TOSTOP;
    tcsetattr(tty, TCSANOW, &t);
  }
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  signal(SIGTTOU, SIG_IGN);  // for tcsetpgrp, as a shell does
  sigset_t hup, old;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigaddset(&hup, SIGUSR2);
  sigprocmask(SIG_BLOCK, &hup, &old);
  const pid_t job = fork();
  if (job == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    setpgid(0, 0);
    tcsetpgrp(tty, getpid());  // as the shell does: whichever runs first
    becomeTool();
  }
  setpgid(job, job);
  tcsetpgrp(tty, job);
  (void)!write(report, &job, sizeof job);
  close(report);
  shellJob = job;
  signal(SIGHUP, onShellHangup);
  signal(SIGUSR2, onTestGone);
  endWithTheTest(SIGUSR2, test);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  signal(WTERMSIG(status), SIG_DFL);
  raise(WTERMSIG(status));
  _exit(126);
}

// Ends a run that was not collected: it and all it started, then its pipes.
void endRun(Running& t) {
  if (t.pid <= 0 || t.collected) return;
  killRun(t.pid, t.tool);
  for (int fd : {t.outFd, t.errFd})
    if (fd >= 0) close(fd);
  t.outFd = t.errFd = -1;
  while (waitpid(t.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  t.collected = true;
}

}  // namespace

std::string Target::below(const std::string& rel) const {
  std::string p = "biz/model/" + rel;
  if (windows) {
    for (char& c : p)
      if (c == '/') c = '\\';
  }
  return p;
}

std::string Target::hostPath(const fs::path& p) const {
  std::string s = fs::absolute(p).string();
  if (!windows) return s;
  for (char& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

const Target& target() {
  static const Target t = [] {
    Target t;
    t.exe = envOr("TAGTRIM_EXE", DEFAULT_TAGTRIM_EXE);
    t.fakeHz = envOr("FAKE_HZ_EXE", DEFAULT_FAKE_HZ_EXE);
    t.emulator = envOr("TAGTRIM_EMULATOR", "");
    t.faultLib = envOr("FAULT_LIB", DEFAULT_FAULT_LIB);
    t.underQemu = !envOr("TAGTRIM_UNDER_QEMU", "").empty();
    t.windows = !t.emulator.empty();
    t.exeSuffix = t.windows ? ".exe" : "";
    // Under Wine the reasons are Wine's own texts.
    t.notFound = std::string("exec: \"hz\": executable file not found in ") + (t.windows ? "%PATH%" : "$PATH");
    t.noSuchFile = t.windows ? "File not found." : strerror(ENOENT);
    t.accessDenied = t.windows ? "Access denied." : strerror(EACCES);
    t.fileTooLarge = t.windows ? "General failure." : strerror(EFBIG);
    t.locked = t.windows ? "Lock violation." : strerror(EWOULDBLOCK);
    // Under an emulator a program's start costs a second or so and the
    // larger tests take minutes. Here the slowest takes seconds alone, but
    // 47 s on a machine at a load of 60 (ConcurrentRunsNeverCorruptTheFile,
    // four cores): a deadline is a guard against a hang, so five minutes,
    // within CTest's six, which a sanitized build's TAGTRIM_TIME_SCALE
    // stretches as it does this. TAGTRIM_TEST_SECONDS for a slower machine.
    t.testSeconds = std::stoi(envOr("TAGTRIM_TEST_SECONDS", t.windows || t.underQemu ? "600" : "300")) * TAGTRIM_TIME_SCALE;
    return t;
  }();
  return t;
}

Running::Running(pid_t pid, pid_t tool, int outFd, int errFd, Options o)
    : pid(pid), tool(tool), outFd(outFd), errFd(errFd), o(std::move(o)) {}

Running::Running(Running&& other) noexcept
    : pid(other.pid),
      tool(other.tool),
      outFd(other.outFd),
      errFd(other.errFd),
      o(std::move(other.o)),
      seen(std::move(other.seen)),
      collected(other.collected) {
  other.pid = -1;
  other.outFd = other.errFd = -1;
}

Running& Running::operator=(Running&& other) noexcept {
  if (this == &other) return *this;
  endRun(*this);
  pid = std::exchange(other.pid, -1);
  tool = other.tool;
  outFd = std::exchange(other.outFd, -1);
  errFd = std::exchange(other.errFd, -1);
  o = std::move(other.o);
  seen = std::move(other.seen);
  collected = other.collected;
  return *this;
}

Running::~Running() { endRun(*this); }

Running startTool(const std::string& exe, const Options& o) {
  if (Clock::now() >= testDeadline) {
    noteOverrun();
    return {};
  }
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  // Input that the generator must never see.
  (void)!write(in[1], "input meant for nobody\n", 23);
  close(in[1]);
  int ptyMaster = -1, ptySlave = -1;
  const bool job = o.stdoutMode == Stdout::TerminalJob;
  int report[2] = {-1, -1};
  if (job && pipe(report) != 0) return {};
  if (o.stdoutMode == Stdout::Terminal || job) {
    struct winsize ws = {50, 200, 0, 0};
    if (openpty(&ptyMaster, &ptySlave, nullptr, nullptr, &ws) != 0) return {};
  }

  std::vector<std::string> argvStore = o.wrapper;
  if (!target().emulator.empty()) argvStore.push_back(target().emulator);
  argvStore.push_back(target().emulator.empty() && o.wrapper.empty() ? "tagtrim" : exe);
  argvStore.insert(argvStore.end(), o.args.begin(), o.args.end());
  const std::string program = !o.wrapper.empty()            ? o.wrapper[0]
                              : target().emulator.empty() ? exe
                                                          : target().emulator;
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = o.env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t test = getpid();
  auto becomeTool = [&] {
    dup2(in[0], 0);
    dup2(ptySlave >= 0 ? ptySlave : out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], out[0], out[1], err[0], err[1], ptyMaster, ptySlave, report[0], report[1]})
      if (fd >= 0) close(fd);
    if (o.stdoutMode == Stdout::Terminal) setsid();
    if (o.ownGroup) setpgid(0, 0);
    if (o.stdoutMode == Stdout::Closed) close(1);
    if (o.stdoutMode == Stdout::DevFull) {
      int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
      close(full);
    }
    // As a shell starts a program, whatever the test runner gave us.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGXFSZ, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU})
      signal(sig, SIG_DFL);
    for (int sig : o.ignored) signal(sig, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    for (int sig : o.blocked) sigaddset(&block, sig);
    sigprocmask(SIG_SETMASK, &block, nullptr);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (o.fileSizeLimit) {
      struct rlimit fsize = {o.fileSizeLimit, o.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &fsize);
    }
    if (o.addressSpaceLimit) {
      struct rlimit as = {o.addressSpaceLimit, o.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &as);
    }
    if (o.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(testutil::kNobody) != 0 || setuid(testutil::kNobody) != 0) _exit(126);
    }
    // After the change of user, which clears the setting.
    endWithTheTest(SIGKILL, job ? getppid() : test);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  };
  pid_t pid;
  // A machine short of processes for a moment (a build beside the tests)
  // says EAGAIN: try again rather than report a run that never happened.
  for (int tries = 0; (pid = fork()) < 0 && errno == EAGAIN && tries < 100; ++tries) usleep(10000);
  if (pid == 0) {
    if (job) {
      close(ptyMaster);
      close(report[0]);
      runAsShell(ptySlave, o.tostop, report[1], test, becomeTool);
    }
    becomeTool();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (ptySlave >= 0) close(ptySlave);
  if (o.stdoutMode == Stdout::PipeClosedByReader || ptyMaster >= 0) close(out[0]);
  if (pid < 0) {
    if (ptyMaster >= 0) close(ptyMaster);
    if (report[0] >= 0) close(report[0]);
    if (report[1] >= 0) close(report[1]);
    if (o.stdoutMode != Stdout::PipeClosedByReader && ptyMaster < 0) close(out[0]);
    close(err[0]);
    return {};
  }
  startedThisTest.push_back(pid);
  if (o.ownGroup) setpgid(pid, pid);  // as the child does: whichever comes first
  pid_t tool = pid;
  if (job) {
    close(report[1]);
    if (read(report[0], &tool, sizeof tool) != static_cast<ssize_t>(sizeof tool)) tool = -1;
    close(report[0]);
  }
  const int outFd = ptyMaster >= 0 ? ptyMaster : o.stdoutMode == Stdout::PipeClosedByReader ? -1 : out[0];
  return Running(pid, tool, outFd, err[0], o);
}

Result finishTool(Running& t) {
  const Options& o = t.o;
  const pid_t pid = t.pid;
  Result r;
  if (pid < 0 || t.collected) {
    r.err = "[the tool was never started]";
    return r;
  }
  r.out = t.seen;
  const int outFd = t.outFd;
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {t.errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = outFd < 0 ? 1 : 2;
  const Clock::time_point deadline = deadlineIn(o.timeoutSeconds);
  while (open > 0) {
    if (Clock::now() > deadline) {
      // The run and all it started, wherever hz has gone.
      killRun(pid, t.tool);
      r.err += "[killed: timed out]";
      noteOverrun();
      break;
    }
    // Standard output waits, where asked, for its word on standard error.
    const bool holdOut = !o.readStdoutAfter.empty() && r.err.find(o.readStdoutAfter) == std::string::npos;
    struct pollfd now[2] = {{holdOut ? -1 : fds[0].fd, POLLIN, 0}, fds[1]};
    if (poll(now, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) fds[i].revents = now[i].revents;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || now[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // A terminal's reader sees EIO once the last writer has gone.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (int fd : {fds[0].fd, fds[1].fd})
    if (fd >= 0) close(fd);
  t.outFd = t.errFd = -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  t.collected = true;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

bool readOutputUntil(Running& t, const std::string& text, int seconds) {
  const Clock::time_point deadline = deadlineIn(seconds);
  while (t.seen.find(text) == std::string::npos) {
    if (t.outFd < 0 || Clock::now() > deadline) {
      noteOverrun();
      return false;
    }
    struct pollfd p = {t.outFd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(t.outFd, buf, sizeof buf);
    if (n <= 0) return false;
    t.seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void type(const Running& t, const std::string& keys) { (void)!write(t.outFd, keys.data(), keys.size()); }

void hangUp(Running& t) {
  close(t.outFd);
  t.outFd = -1;
}

bool waitUntil(const std::function<bool()>& ready, int seconds) {
  const Clock::time_point end = deadlineIn(seconds);
  while (Clock::now() < end) {
    if (ready()) return true;
    usleep(5000);
  }
  noteOverrun();
  return ready();
}

char processState(pid_t pid) {
#ifdef __linux__
  const std::string stat = procFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
#else
  // No /proc: ps tells the same letter.
  FILE* ps = popen(("ps -o stat= -p " + std::to_string(pid) + " 2>/dev/null").c_str(), "r");
  if (!ps) return 0;
  int c = ' ';
  while (c == ' ' || c == '\t') c = fgetc(ps);
  pclose(ps);
  return c == EOF || c == '\n' ? 0 : static_cast<char>(c);
#endif
}

bool gone(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z';
}

pid_t processWithCommandLine(const std::string& prefix, const std::string& envEntry) {
  if (!fs::exists("/proc/self")) return 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!procFile((it->path() / "cmdline").string()).starts_with(prefix)) continue;
    // Of the environment, NUL-separated, one whole entry.
    const std::string environ = std::string(1, '\0') + procFile((it->path() / "environ").string());
    if (environ.find(std::string(1, '\0') + envEntry + std::string(1, '\0')) != std::string::npos) return std::stoi(name);
  }
  return 0;
}

std::string shownOnScreen(const std::string& out) {
  std::string shown;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && !std::isalpha(static_cast<unsigned char>(out[i]))) ++i;
    } else if (out[i] != '\r') {
      shown += out[i];
    }
  }
  return shown;
}

void E2ETest::SetUp() {
  testDeadline = Clock::now() + std::chrono::seconds(target().testSeconds);
  testOverrun = false;
  startedThisTest.clear();
  TempDirTest::SetUp();
  // Copies, so that the unprivileged user can reach them.
  fs::create_directories("tool");
  tool_ = (dir_ / ("tool/tagtrim" + target().exeSuffix)).string();
  fs::copy_file(target().exe, tool_);
  fs::create_directories("bin");
  bin_ = (dir_ / "bin").string();
  fs::copy_file(target().fakeHz, bin_ + "/hz" + target().exeSuffix);
  fs::create_directories("project/idl");
  fs::create_directories("project/biz/model");
  fs::current_path("project");
  script_ = (dir_ / "script").string();
  createFile(script_, "");
}

void E2ETest::TearDown() {
  // Runs still going were ended as they went out of scope; what they left
  // in their sessions (hz in a group of its own, say) goes now.
  for (pid_t pid : startedThisTest) {
    for (pid_t m : sessionMembers(pid)) kill(m, SIGKILL);
  }
  startedThisTest.clear();
  testDeadline = Clock::time_point::max();
  TempDirTest::TearDown();
}

void E2ETest::script(const std::string& text) { createFile(script_, text); }

std::vector<std::string> E2ETest::env(const std::string& path) const {
  std::vector<std::string> e = {"FAKE_HZ_SCRIPT=" + target().hostPath(script_), "LANG=C.UTF-8"};
  if (!target().windows) {
    e.push_back("PATH=" + path);
    return e;
  }
  // Wine puts WINEPATH before its own PATH, and imports no Unix PATH.
  e.push_back("PATH=/usr/bin:/bin");
  e.push_back("WINEPATH=" + path);
  // TMPDIR too: Debian's Wine keeps a prefix's server socket in a folder
  // $TMPDIR/wine-XXXXXX and writes only the folder's name into the prefix.
  // A client with another TMPDIR finds no server there and starts a second
  // one for the same prefix, beside the first: two servers at work on one
  // registry, and a folder left in /tmp.
  for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINESERVER", "HOME", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
  }
  return e;
}

Result E2ETest::run(std::vector<std::string> args, Options o) {
  Running t = start(args, o);
  Result r = finishTool(t);
  if (!wineFailedToStartHz(r)) return r;
  // Wine's own failure to start a process, and nothing else of the run's
  // doing: the tool failed before the search, having changed nothing, and
  // the generator never ran. The same run once more, and said.
  const std::string line = r.out.substr(r.out.find(kGenFailed), r.out.size() - r.out.find(kGenFailed) - 1);
  std::printf("[ note ] Wine could not start hz (\"%s\"); the run once more\n", line.c_str());
  // What Wine printed of it, if anything: a new process's Unix standard
  // error is its parent's, whatever handle it was given.
  for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
    end = std::min(r.err.find('\n', at), r.err.size());
    std::printf("[ note ]   %s\n", r.err.substr(at, end - at).c_str());
  }
  std::fflush(stdout);
  t = start(std::move(args), std::move(o));
  return finishTool(t);
}

bool E2ETest::wineFailedToStartHz(const Result& r) const {
  // Wine's text for ERROR_INTERNAL_ERROR, which CreateProcess gives when the
  // new process died before its start was through.
  // Two lines, the start and that failure: nothing of the generator ran.
  return target().windows && r.exitCode == 1 && r.out.starts_with(kStart + kGenFailed + "fork/exec ") &&
         r.out.ends_with("hz.exe: Internal error.\n") && std::count(r.out.begin(), r.out.end(), '\n') == 2;
}

Running E2ETest::start(std::vector<std::string> args, Options o) {
  o.args = std::move(args);
  if (o.env.empty()) o.env = env(target().hostPath(bin_));
  o.env.insert(o.env.end(), o.extraEnv.begin(), o.extraEnv.end());
  return startTool(tool_, o);
}

std::string E2ETest::recordArgs() const { return "argv " + target().hostPath(dir_ / "argv") + "\n"; }

std::vector<std::string> E2ETest::recordedArgs() { return splitRecordedArgs(fileContent(dir_.string() + "/argv")); }

void OnPosix::SetUp() {
  if (target().windows) GTEST_SKIP() << "for POSIX systems";
#ifdef __APPLE__
  GTEST_SKIP() << "not yet run on macOS, where the process, terminal and file-kind cases have not been tried";
#endif
  E2ETest::SetUp();
}

void WithInterposer::SetUp() {
#ifdef __APPLE__
  GTEST_SKIP() << "the fault interposer is an LD_PRELOAD library; macOS would need DYLD_INSERT_LIBRARIES and an "
                  "interpose section";
#endif
  if (target().windows) GTEST_SKIP() << "these faults are injected on POSIX systems only";
  OnPosix::SetUp();
}

std::vector<std::string> WithInterposer::faults(std::vector<std::string> settings) {
  // An ASan build wants its runtime first; the interposer comes before it.
  settings.insert(settings.begin(), {"LD_PRELOAD=" + target().faultLib, "ASAN_OPTIONS=verify_asan_link_order=0"});
  return settings;
}

std::vector<std::string> WithInterposer::vanishing(const std::string& event, const std::string& path) {
  return faults({"TAGTRIM_VANISH_ON_" + event + "=" + path});
}

}  // namespace e2e
