// End-to-end tests: the built tagtrim, run as a user would in a scratch
// project, with the stand-in generator first on the program search path as
// "hz". The same tests run tagtrim.exe under Wine when TAGTRIM_EMULATOR names
// the Wine loader (and TAGTRIM_EXE, FAKE_HZ_EXE the Windows programs), and
// the programs of another Linux machine when TAGTRIM_EXE, FAKE_HZ_EXE and
// FAULT_LIB name them (run through binfmt_misc and qemu-user).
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
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::createFile;
using testutil::fileContent;

namespace {

const std::string kStart = "正在执行 hz update ...\n";
const std::string kGenDone = "hz update 执行完成.\n";
const std::string kGenFailed = "hz update 执行失败: ";
const std::string kSearchFailed = "查找最新 .pb.go 文件失败: ";
const std::string kProcessing = "正在处理文件: ";
const std::string kRewriteFailed = "处理 pb.go 文件失败: ";
const std::string kDone = "最新 .pb.go 文件处理完成: ";
const std::string kRelative = "exec: \"hz\": cannot run executable found relative to current directory";

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// What differs between the binary under test on this system and tagtrim.exe
// under Wine.
struct Target {
  std::string exe, fakeHz, emulator;
  std::string faultLib;  // the interposer, built for the tool's machine
  bool underQemu;        // another machine's programs, under qemu-user
  bool windows;
  std::string exeSuffix;
  std::string notFound;
  std::string noSuchFile;  // the system's reason for a missing file
  std::string accessDenied;
  std::string fileTooLarge;  // a write past the file-size limit
  std::string locked;        // a file locked by another program

  // A path below biz/model as tagtrim prints it.
  std::string below(const std::string& rel) const {
    std::string p = "biz/model/" + rel;
    if (windows) {
      for (char& c : p)
        if (c == '/') c = '\\';
    }
    return p;
  }
  // A path of this machine as the program under test must be given it.
  std::string hostPath(const fs::path& p) const {
    std::string s = fs::absolute(p).string();
    if (!windows) return s;
    for (char& c : s)
      if (c == '/') c = '\\';
    return "Z:" + s;
  }
};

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
    return t;
  }();
  return t;
}

#define SKIP_ON_WINDOWS(why) \
  if (target().windows) GTEST_SKIP() << why

struct Result {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it
  std::string out, err;
};

// Terminal: standard output is a pseudo-terminal. TerminalJob: the tool runs
// as an interactive shell runs a command, as the foreground job of a
// terminal session whose leader acts as that shell.
enum class Stdout { Pipe, Closed, PipeClosedByReader, DevFull, Terminal, TerminalJob };

struct Options {
  std::vector<std::string> args = {};  // after the program name
  std::vector<std::string> env = {};   // the whole environment
  Stdout stdoutMode = Stdout::Pipe;
  bool unprivileged = false;
  std::vector<std::string> extraEnv = {};
  rlim_t fileSizeLimit = 0;     // bytes; 0 for none
  rlim_t addressSpaceLimit = 0;  // bytes; 0 for none
  // What the tool is started with; a shell gives neither.
  std::vector<int> ignored = {};
  std::vector<int> blocked = {};
  // Standard output is read only once standard error shows this text: until
  // then a pipe that the generator fills stays full.
  std::string readStdoutAfter = {};
  int timeoutSeconds = 120;  // then the tool is killed
  // The tool leads a process group of its own, for signals sent to a group.
  bool ownGroup = false;
  // A program that starts the tool, with its arguments before the tool's
  // path ("timeout", "5"); "" as the tool's program name then.
  std::vector<std::string> wrapper = {};
  // With Stdout::TerminalJob: the terminal's "stty tostop".
  bool tostop = false;
};

// A tool started by startTool, still to be collected by finishTool.
struct Running {
  pid_t pid = -1;   // what finishTool waits for
  pid_t tool = -1;  // the tool itself: `pid` but with Stdout::TerminalJob
  int outFd = -1, errFd = -1;
  Options o;
  std::string seen;  // of standard output, read by readOutputUntil
};

// The terminal session's leader for Stdout::TerminalJob, as an interactive
// shell: its job in a process group of its own in the terminal's
// foreground, a hangup passed on to that group, and its own end the job's.
pid_t shellJob = 0;

void onShellHangup(int) { kill(-shellJob, SIGHUP); }

[[noreturn]] void runAsShell(int tty, bool tostop, int report, const std::function<void()>& becomeTool) {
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
  sigprocmask(SIG_SETMASK, &old, nullptr);
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  signal(WTERMSIG(status), SIG_DFL);
  raise(WTERMSIG(status));
  _exit(126);
}

// Starts the binary under test in the current directory (with
// Stdout::Terminal, its standard output is a pseudo-terminal).
Running startTool(const std::string& exe, const Options& o) {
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
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGXFSZ, SIGUSR1, SIGTSTP, SIGTTIN, SIGTTOU})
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
      runAsShell(ptySlave, o.tostop, report[1], becomeTool);
    }
    becomeTool();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (ptySlave >= 0) close(ptySlave);
  if (o.stdoutMode == Stdout::PipeClosedByReader || ptyMaster >= 0) close(out[0]);
  if (o.ownGroup) setpgid(pid, pid);  // as the child does: whichever comes first
  pid_t tool = pid;
  if (job) {
    close(report[1]);
    if (read(report[0], &tool, sizeof tool) != static_cast<ssize_t>(sizeof tool)) tool = -1;
    close(report[0]);
  }
  const int outFd = ptyMaster >= 0 ? ptyMaster : o.stdoutMode == Stdout::PipeClosedByReader ? -1 : out[0];
  return Running{pid, tool, outFd, err[0], o, {}};
}

// Collects both streams of a started tool and waits for it.
Result finishTool(Running& t) {
  const Options& o = t.o;
  const pid_t pid = t.pid;
  Result r;
  if (pid < 0) {
    r.err = "[the tool was never started]";
    return r;
  }
  r.out = t.seen;
  const int outFd = t.outFd;
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {t.errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = outFd < 0 ? 1 : 2;
  const time_t deadline = time(nullptr) + o.timeoutSeconds;
  while (open > 0) {
    if (time(nullptr) > deadline) {
      if (t.tool > 0 && t.tool != pid) kill(-t.tool, SIGKILL);  // the terminal's job
      kill(pid, SIGKILL);
      r.err += "[killed: timed out]";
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
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

// Reads standard output until it holds `text`, for at most `seconds`: the
// tool or hz has got as far as printing it.
bool readOutputUntil(Running& t, const std::string& text, int seconds = 30) {
  const time_t deadline = time(nullptr) + seconds;
  while (t.seen.find(text) == std::string::npos) {
    if (t.outFd < 0 || time(nullptr) > deadline) return false;
    struct pollfd p = {t.outFd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(t.outFd, buf, sizeof buf);
    if (n <= 0) return false;
    t.seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Types `keys` into the terminal of a run with Stdout::TerminalJob.
void type(const Running& t, const std::string& keys) { (void)!write(t.outFd, keys.data(), keys.size()); }

// The terminal goes away, as when its window is closed.
void hangUp(Running& t) {
  close(t.outFd);
  t.outFd = -1;
}

// Polls until `ready` holds, for at most `seconds`: for a state that another
// process reaches, never to order two events.
bool waitUntil(const std::function<bool()>& ready, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    usleep(5000);
  }
  return ready();
}

// A process's state letter ('S', 'T' for stopped, 'Z'), or 0 once it is gone.
char processState(pid_t pid) {
#ifdef __linux__
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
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

// Ended: gone, or a zombie that nobody has collected yet (init, here, may
// not).
bool gone(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z';
}

// The first process whose command line starts with `prefix`, or 0 (always,
// where there is no /proc: only the Windows tests under Wine ask).
pid_t processWithCommandLine(const std::string& prefix) {
  if (!fs::exists("/proc/self")) return 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.starts_with(prefix)) return std::stoi(name);
  }
  return 0;
}

// What a terminal shows of `out`: without carriage returns, and without the
// escape sequences that Wine's console adds (ESC [ ... letter).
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

struct FailureCase {
  std::string script, text;
};

class E2ETest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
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

  void script(const std::string& text) { createFile(script_, text); }

  // The environment of a run whose program search path is `path`.
  std::vector<std::string> env(const std::string& path) const {
    std::vector<std::string> e = {"FAKE_HZ_SCRIPT=" + target().hostPath(script_), "LANG=C.UTF-8"};
    if (!target().windows) {
      e.push_back("PATH=" + path);
      return e;
    }
    // Wine puts WINEPATH before its own PATH, and imports no Unix PATH.
    e.push_back("PATH=/usr/bin:/bin");
    e.push_back("WINEPATH=" + path);
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINESERVER", "HOME"}) {
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    }
    return e;
  }

  Result run(std::vector<std::string> args, Options o = {}) {
    Running t = start(std::move(args), std::move(o));
    return finishTool(t);
  }

  // A run to be collected with finishTool, for tests that act while it goes.
  Running start(std::vector<std::string> args, Options o = {}) {
    o.args = std::move(args);
    if (o.env.empty()) o.env = env(target().hostPath(bin_));
    o.env.insert(o.env.end(), o.extraEnv.begin(), o.extraEnv.end());
    return startTool(tool_, o);
  }

  // Script lines that have the stand-in record its arguments.
  std::string recordArgs() const { return "argv " + target().hostPath(dir_ / "argv") + "\n"; }

  // The generator's arguments as the stand-in recorded them.
  std::vector<std::string> recordedArgs() { return splitRecordedArgs(fileContent(dir_.string() + "/argv")); }

  // A run whose generator lookup was to give `failure` ("" where the
  // generator runs): refused lookups start nothing and touch no file.
  void expectLookup(const Result& r, const std::string& failure, const std::string& what) {
    if (failure.empty()) {
      EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.out;
      EXPECT_TRUE(fs::exists(dir_ / "argv")) << what;
    } else {
      EXPECT_EQ(r.out, kStart + kGenFailed + failure + "\n") << what;
      EXPECT_EQ(r.exitCode, 1) << what;
      EXPECT_FALSE(fs::exists(dir_ / "argv")) << what;  // never started
      EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty") << what;
    }
  }

  // Each case's script ends the generator badly: its output, the failure
  // line and exit 1, and the model file untouched.
  void expectGeneratorFailures(const std::vector<FailureCase>& cases) {
    createFile("biz/model/x.pb.go", "a,omitempty");
    for (const FailureCase& c : cases) {
      script("out partial output\nerr something broke\n" + c.script + "\n");
      Result r = run({"idl/x.proto"});
      EXPECT_EQ(r.out, kStart + "partial output\n" + kGenFailed + c.text + "\n");
      EXPECT_EQ(r.err, "something broke\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
    }
  }

  // make -j over several protos, one target a proto, as the README has it:
  // each run's hz takes its time and writes its own model in pieces while
  // the other runs go on. Every run trims its own model, and no two hz run
  // at once. `unprivileged`: make and the runs as another user.
  void parallelRunsTakeTurns(bool unprivileged) {
    const int runs = target().windows ? 4 : 8;
    const int rounds = target().windows ? 2 : 5;
    std::string makefile = "all:";
    for (int i = 0; i < runs; ++i) makefile += " m" + std::to_string(i);
    makefile += "\nm%:\n\t@$(TAGTRIM) idl/$@.proto >../out/$@ 2>&1; echo \"exit $$?\" >>../out/$@\n";
    createFile((dir_ / "Makefile").string(), makefile);
    const Options make{.unprivileged = unprivileged,
                       .timeoutSeconds = 300,
                       .wrapper = {"/bin/sh", "-c",
                                   "exec /usr/bin/make -s -j" + std::to_string(runs) + " -f ../Makefile TAGTRIM=\"$*\"", "sh"}};
    const std::string want = referenceRemoveOmitempty(goCode(64 << 10));
    const std::string busy = target().hostPath(dir_ / "out" / "busy");
    script("enter " + busy + "\ngenerate 65536\nleave " + busy + "\n");
    for (int round = 0; round < rounds; ++round) {
      fs::remove_all("biz/model");
      fs::create_directories("biz/model");
      fs::remove_all(dir_ / "out");
      fs::create_directories(dir_ / "out");
      if (unprivileged) {
        for (const fs::path& p : {fs::path("biz/model"), dir_ / "out"})
          ASSERT_EQ(chown(p.c_str(), testutil::kNobody, testutil::kNobody), 0);
      }
      Result r = run({}, make);
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(dir_ / "out" / "busy.overlap")) << "round " << round << ": two hz ran at once";
      for (int i = 0; i < runs; ++i) {
        const std::string name = "m" + std::to_string(i);
        const std::string file = target().below(name + "/" + name + ".pb.go");
        EXPECT_EQ(fileContent((dir_ / "out" / name).string()),
                  kStart + kGenDone + kProcessing + file + "\n" + kDone + file + "\nexit 0\n")
            << "round " << round;
        EXPECT_TRUE(fileContent("biz/model/" + name + "/" + name + ".pb.go") == want) << "round " << round << ", " << name;
      }
    }
  }

  std::string tool_, bin_, script_;
};

TEST_F(E2ETest, SuccessfulRun) {
  createFile("biz/model/old/old.pb.go", "Old int `json:\"old,omitempty\"`\n");
  testutil::setMtime("biz/model/old/old.pb.go", 1000);
  createFile("biz/model/api/api.pb.go", "Api int `json:\"api,omitempty\"`\n");
  script(recordArgs() +
         "out generating hello\n"
         "err a warning on stderr\n"
         "write biz/model/hello/hello.pb.go Name string `json:\"name,omitempty\" form:\"name,omitempty\"`\\r\\n\n"
         "write biz/model/api/api.pb.go Api int `json:\"api,omitempty\"`\\n\n");
  Result r = run({"idl/hello.proto"});
  const std::string file = target().below("hello/hello.pb.go");
  EXPECT_EQ(r.out, kStart + "generating hello\n" + kGenDone + kProcessing + file + "\n" + kDone + file + "\n");
  EXPECT_EQ(r.err, "a warning on stderr\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent("biz/model/hello/hello.pb.go"), "Name string `json:\"name\" form:\"name\"`\r\n");
  EXPECT_EQ(fileContent("biz/model/old/old.pb.go"), "Old int `json:\"old,omitempty\"`\n");
  EXPECT_EQ(fileContent("biz/model/api/api.pb.go"), "Api int `json:\"api,omitempty\"`\n");
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"update", "-I", "idl", "-idl", "idl/hello.proto"}));
}

TEST_F(E2ETest, TheModelOfTheProtoIsChosen) {
  // Of the models named after the proto (as the system compares names), the
  // newest that hz wrote (new, or changed since the run began), else the
  // newest; where none bears that name, the newest of all, the first met of
  // equal times.
  struct Model {
    std::string rel;  // below biz/model
    int64_t mtime;
  };
  const int64_t now = 1800000000;
  auto put = [](const std::string& rel, int64_t t) {
    const std::string p = "biz/model/" + rel;
    return "write " + p + " " + rel + ",omitempty\nmtime " + p + " " + std::to_string(t) + "\n";
  };
  struct Case {
    const char* what;
    std::string proto;
    std::vector<Model> before;
    std::string hz;
    std::string chosen;
    bool windowsOnly = false;  // names in other case: one file on Windows, two elsewhere
    std::string content = {};  // of the chosen file after the run, where it is not `chosen`
  };
  // The proto's model written in other case over an existing one: Windows
  // keeps the existing entry's name.
  const std::string future = put("zz/future.pb.go", now + int64_t{86400} * 365);
  const Case cases[] = {
      {"an imported model and the one asked for in one clock tick", "idl/user.proto", {},
       put("common/common.pb.go", now) + put("user/user.pb.go", now), "user/user.pb.go"},
      {"whole seconds: the last run's model has the time of this one's", "idl/b.proto", {{"a/a.pb.go", now}},
       put("b/b.pb.go", now), "b/b.pb.go"},
      {"a neighbour dated in the future", "idl/user.proto", {{"future/future.pb.go", now + int64_t{86400} * 365}},
       put("user/user.pb.go", now), "user/user.pb.go"},
      {"the proto's model older than an imported one", "idl/user.proto", {{"user/user.pb.go", now - 10}},
       put("user/user.pb.go", now - 5) + put("common/common.pb.go", now), "user/user.pb.go"},
      // Another program's copy in its place: same time, same size, another file.
      {"the proto's model replaced, time and size kept", "idl/user.proto", {{"user/user.pb.go", now - 10}},
       put("common/common.pb.go", now) + "write biz/model/user/tmp user/user.pb.go,omitempty\nmtime biz/model/user/tmp " +
           std::to_string(now - 10) + "\nrename biz/model/user/tmp biz/model/user/user.pb.go\n",
       "user/user.pb.go"},
      {"two of the proto's name: the first of equal times", "idl/user.proto", {},
       put("b/user.pb.go", now) + put("a/user.pb.go", now), "a/user.pb.go"},
      {"the proto's model rewritten with the same bytes in the same second", "idl/user.proto",
       {{"user/user.pb.go", now}}, put("base/base.pb.go", now) + put("common/common.pb.go", now) + put("user/user.pb.go", now),
       "user/user.pb.go"},
      {"the proto's model untouched beside a newer and a future-dated neighbour", "idl/user.proto",
       {{"user/user.pb.go", now - 10}, {"zz/future.pb.go", now + int64_t{86400} * 365}}, put("common/common.pb.go", now - 1),
       "user/user.pb.go"},
      {"USER.proto over user.pb.go", "idl/USER.proto", {{"user/user.pb.go", now - 10}},
       put("base/base.pb.go", now) + put("user/USER.pb.go", now) + future, "user/user.pb.go", true, "user/USER.pb.go"},
      {"user.proto over User.pb.go", "idl/user.proto", {{"user/User.pb.go", now - 10}},
       put("base/base.pb.go", now) + put("user/user.pb.go", now) + future, "user/User.pb.go", true, "user/user.pb.go"},
      {"USER.proto over an untouched user.pb.go", "idl\\USER.proto", {{"user/user.pb.go", now - 10}}, put("base/base.pb.go", now) + future,
       "user/user.pb.go", true},
      {"hz wrote only other names: the newest", "idl/x.proto", {{"old/old.pb.go", now - 100}},
       put("b/b.pb.go", now) + put("a/a.pb.go", now - 1), "b/b.pb.go"},
      {"hz wrote nothing: the newest, the first of equal times", "idl/x.proto", {{"b/b.pb.go", now}, {"a/a.pb.go", now}},
       "", "a/a.pb.go"},
      {"a proto path without .proto", "idl/user", {}, put("common/common.pb.go", now) + put("user/user.pb.go", now),
       "user/user.pb.go"},
  };
  for (const Case& c : cases) {
    if (c.windowsOnly && !target().windows) continue;
    fs::remove_all("biz/model");
    for (const Model& m : c.before) {
      createFile("biz/model/" + m.rel, m.rel + ",omitempty");
      testutil::setMtime("biz/model/" + m.rel, m.mtime);
    }
    script(c.hz);
    Result r = run({c.proto});
    const std::string chosen = target().below(c.chosen);
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + chosen + "\n" + kDone + chosen + "\n")
        << c.what << "\nexit " << r.exitCode << ", signal " << r.signal << ", stderr: " << r.err;
    EXPECT_EQ(fileContent("biz/model/" + c.chosen), c.content.empty() ? c.chosen : c.content) << c.what;
  }
}

TEST_F(E2ETest, PathsArePrintedAsTheyAre) {
  // Bytes that are not UTF-8 where names are bytes; Chinese everywhere.
  std::vector<std::string> names = {"中文/x.pb.go"};
  if (!target().windows) names.push_back("\xff\xfe/x.pb.go");
  for (const std::string& name : names) {
    fs::remove_all("biz/model");
    script("write biz/model/" + name + " a,omitempty\n");
    Result r = run({"idl/x.proto"});
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + target().below(name) + "\n" + kDone + target().below(name) + "\n");
    EXPECT_EQ(fileContent("biz/model/" + name), "a");
  }
}

TEST_F(E2ETest, ProtoPathReachesTheGeneratorAsOneArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"idl/with space.proto"}, "idl/with space.proto"},
      {{""}, ""},
      {{"$(touch pwned); `touch pwned` | & > pwned < * ? ' \" \\ %PATH%"},
       "$(touch pwned); `touch pwned` | & > pwned < * ? ' \" \\ %PATH%"},
      {{"trailing\\"}, "trailing\\"},
      {{"-h"}, "-h"},
      {{"idl/中文.proto", "second", "third"}, "idl/中文.proto"},
  };
  createFile("biz/model/x.pb.go", "");
  script(recordArgs());
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"update", "-I", "idl", "-idl", c.want}));
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(E2ETest, NoArgumentPrintsUsage) {
  createFile("biz/model/x.pb.go", "a,omitempty");
  script(recordArgs());
  Result r = run({});
  EXPECT_EQ(r.out, "用法: tagtrim.exe <proto文件路径>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
}

TEST_F(E2ETest, GeneratorLookup) {
  SKIP_ON_WINDOWS("the Windows search has its own table below");
  fs::create_directories("bin");
  fs::copy_file(bin_ + "/hz", "bin/hz");
  fs::copy_file(bin_ + "/hz", "hz");
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "dirbin/hz");
  createFile((dir_ / "plain/hz").string(), "#!/bin/sh\n");  // not executable
  const std::string empty = (dir_ / "empty").string();
  const std::string dirbin = (dir_ / "dirbin").string();
  const std::string plain = (dir_ / "plain").string();
  struct Case {
    std::string path;
    std::string failure;  // empty where the generator runs
  } cases[] = {
      {bin_, ""},
      {empty + ":" + dirbin + ":" + plain + ":" + bin_, ""},  // a directory or a plain file never matches
      {empty, target().notFound},
      {"", target().notFound},
      {"bin", kRelative},
      {"./bin", kRelative},
      {".", kRelative},
      {empty + ":", kRelative},         // a trailing empty entry is the current directory
      {empty + "::" + bin_, kRelative},  // so is one in the middle
      {bin_ + ":.", ""},                 // the first hit wins
  };
  script(recordArgs());
  for (const Case& c : cases) {
    fs::remove(dir_ / "argv");
    createFile("biz/model/x.pb.go", "a,omitempty");
    expectLookup(run({"idl/x.proto"}, Options{.env = env(c.path)}), c.failure, c.path);
  }
  Result r = run({"idl/x.proto"}, Options{.env = {"FAKE_HZ_SCRIPT=" + script_}});
  EXPECT_EQ(r.out, kStart + kGenFailed + target().notFound + "\n") << "PATH unset";
}

TEST_F(E2ETest, WindowsGeneratorLookup) {
  if (!target().windows) GTEST_SKIP() << "for tagtrim.exe";
  fs::create_directories(dir_ / "empty");
  struct Case {
    const char* what;
    std::string winePath;
    bool inCurrentDir, noCurrentDir;
    std::string failure;  // empty where the generator runs
  } cases[] = {
      {"on PATH", target().hostPath(bin_), false, false, ""},
      {"nowhere", target().hostPath(dir_ / "empty"), false, false, target().notFound},
      {"relative entry", "..\\bin", false, false, kRelative},
      {"in the current directory", target().hostPath(bin_), true, false, kRelative},
      {"current directory left out", target().hostPath(bin_), true, true, ""},
  };
  script(recordArgs());
  for (const Case& c : cases) {
    fs::remove(dir_ / "argv");
    createFile("biz/model/x.pb.go", "a,omitempty");
    fs::remove("hz.exe");
    if (c.inCurrentDir) fs::copy_file(bin_ + "/hz.exe", "hz.exe");
    Options o{.env = env(c.winePath)};
    if (c.noCurrentDir) o.env.push_back("NoDefaultCurrentDirectoryInExePath=1");
    expectLookup(run({"idl/x.proto"}, o), c.failure, c.what);
  }
}

TEST_F(E2ETest, WindowsNamesAreReachedAsListed) {
  if (!target().windows) GTEST_SKIP() << "names that Windows path parsing would change";
  // Names that plain Windows paths lose trailing dots and spaces of, or
  // take for devices; made from this side, as an archive or WSL makes them.
  const char* names[] = {"sub./y.pb.go", "sub../y.pb.go", "sub /y.pb.go", "nul.pb.go",  "con.pb.go",
                         "aux.pb.go",    "com1.pb.go",    "lpt1.pb.go",   "conin$.pb.go"};
  const std::string plain = "sub/x.pb.go";  // what "sub." and "sub " would become
  script("");
  for (const char* name : names) {
    const std::string odd = std::string("biz/model/") + name;
    for (bool oddIsNewest : {true, false}) {
      fs::remove_all("biz/model");
      createFile("biz/model/" + plain, "plain,omitempty");
      createFile(odd, "odd,omitempty");
      testutil::setMtime(odd, oddIsNewest ? 2000 : 1000);
      testutil::setMtime("biz/model/" + plain, oddIsNewest ? 1000 : 2000);
      Result r = run({"idl/x.proto"});
      const std::string chosen = target().below(oddIsNewest ? name : plain);
      EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + chosen + "\n" + kDone + chosen + "\n") << name;
      EXPECT_EQ(r.exitCode, 0) << name;
      EXPECT_EQ(fileContent(odd), oddIsNewest ? "odd" : "odd,omitempty") << name;
      EXPECT_EQ(fileContent("biz/model/" + plain), oddIsNewest ? "plain,omitempty" : "plain") << name;
    }
  }
}

TEST_F(E2ETest, GeneratorThatIsNoProgram) {
  if (!target().windows) GTEST_SKIP() << "the text with a place for the path is Windows'";
  fs::create_directories(dir_ / "junk");
  createFile((dir_ / "junk/hz.exe").string(), "not a program\n");
  createFile("biz/model/x.pb.go", "a,omitempty");
  Result r = run({"idl/x.proto"}, Options{.env = env(target().hostPath(dir_ / "junk"))});
  const std::string hz = target().hostPath(dir_ / "junk/hz.exe");
  EXPECT_EQ(r.out, kStart + kGenFailed + "fork/exec " + hz + ": Bad EXE format for " + hz + ".\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(E2ETest, GeneratorFailures) {
  expectGeneratorFailures({{"exit 2", "exit status 2"}, {"exit 255", "exit status 255"}});
}

TEST_F(E2ETest, GeneratorEndedBySignal) {
  SKIP_ON_WINDOWS("signals exist on POSIX systems only");
  expectGeneratorFailures({{"kill 9", "signal: killed"}, {"kill 15", "signal: terminated"}});
}

TEST_F(E2ETest, GeneratorLargeExitCodes) {
  if (!target().windows) GTEST_SKIP() << "exit codes past 255 exist on Windows only";
  expectGeneratorFailures({{"exit 70000", "exit status 0x11170"}, {"exit 3221225477", "exit status 0xc0000005"}});
}

TEST_F(E2ETest, GeneratorGetsNullInput) {
  createFile("biz/model/x.pb.go", "");
  script("stdin " + target().hostPath(dir_ / "stdin") + "\n");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent(dir_.string() + "/stdin"), "");
}

TEST_F(E2ETest, GeneratorGetsTheSignalsTheToolWasStartedWith) {
  SKIP_ON_WINDOWS("signal dispositions and masks exist on POSIX systems only");
  struct Case {
    const char* what;
    std::vector<int> ignored, blocked;
    std::string want;
  } cases[] = {
      {"from a shell", {}, {}, "ignored:; blocked:"},
      {"under nohup, SIGUSR1 blocked", {SIGHUP}, {SIGUSR1}, "ignored: SIGHUP; blocked: SIGUSR1"},
      {"from a parent that ignores SIGPIPE, SIGXFSZ and SIGCHLD",
       {SIGPIPE, SIGXFSZ, SIGCHLD},
       {},
       "ignored: SIGPIPE SIGXFSZ; blocked:"},
  };
  createFile("biz/model/x.pb.go", "a,omitempty");
  script("signals " + target().hostPath(dir_ / "signals") + "\n");
  for (const Case& c : cases) {
    if (target().underQemu && c.ignored == std::vector<int>{SIGHUP}) {
      // qemu-user keeps a signal ignored at start as ignored for the program
      // it runs, not for the system, so the next exec loses it.
      std::cout << "[  SKIPPED ] " << c.what << ": qemu-user does not pass on a signal ignored at start\n";
      continue;
    }
    Result r = run({"idl/x.proto"}, Options{.ignored = c.ignored, .blocked = c.blocked});
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n") << c.what;
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(fileContent(dir_.string() + "/signals"), c.want) << c.what;
  }
}

TEST_F(E2ETest, SearchFailures) {
  script("");
  fs::remove("biz/model");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kSearchFailed + "lstat biz/model: " + target().noSuchFile + "\n");
  EXPECT_EQ(r.exitCode, 1);

  fs::create_directories("biz/model/api");
  createFile("biz/model/api/x.pb.go", "");
  r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kSearchFailed + "未找到 .pb.go 文件\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(E2ETest, OutputThatCannotBeWrittenDoesNotStopTheRun) {
  // SIGPIPE is at its default, as a shell leaves it: the tool must guard
  // itself against a reader that went away.
  for (Stdout mode : {Stdout::Closed, Stdout::PipeClosedByReader, Stdout::DevFull}) {
    createFile("biz/model/x.pb.go", "a,omitempty");
    script("err still running\n");
    Result r = run({"idl/x.proto"}, Options{.stdoutMode = mode});
    EXPECT_EQ(r.exitCode, 0) << static_cast<int>(mode);
    EXPECT_EQ(r.err, "still running\n");
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a");
  }
  // The same truth on failure.
  fs::remove("biz/model/x.pb.go");
  Result r = run({"idl/x.proto"}, Options{.stdoutMode = Stdout::Closed});
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(E2ETest, ClosedStdoutIsNotHandedOnToTheGenerator) {
  SKIP_ON_WINDOWS("a closed standard handle is a POSIX descriptor matter");
  // A generator given no stdout would have its first opened file become it,
  // and what it prints next would land in that file.
  script("write biz/model/x.pb.go a,omitempty\nhold biz/model/x.pb.go\nout printed to stdout\n");
  Result r = run({"idl/x.proto"}, Options{.stdoutMode = Stdout::Closed});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a");
}

TEST_F(E2ETest, LinesWaitForAFullPipe) {
  SKIP_ON_WINDOWS("a non-blocking pipe is a POSIX matter");
#ifdef __APPLE__
  GTEST_SKIP() << "the fault interposer is an LD_PRELOAD library; macOS would need DYLD_INSERT_LIBRARIES and an interpose section";
#endif
  // The generator leaves the shared pipe non-blocking and full; the harness
  // starts reading only once the tool has met the full pipe.
  createFile("biz/model/x.pb.go", "a,omitempty");
  script("fill\n");
  Options o{.extraEnv = {"LD_PRELOAD=" + target().faultLib, "ASAN_OPTIONS=verify_asan_link_order=0",
                         "TAGTRIM_FAULT_EAGAIN_NOTE=1"},
            .readStdoutAfter = "EAGAIN"};
  Result r = run({"idl/x.proto"}, o);
  ASSERT_NE(r.err.find("EAGAIN"), std::string::npos) << "the tool never met a full pipe: " << r.err;
  ASSERT_TRUE(r.err.starts_with("filled ")) << r.err;
  const size_t filled = std::stoul(r.err.substr(7));
  EXPECT_TRUE(r.err.ends_with("\nEAGAIN\n")) << r.err;
  EXPECT_EQ(r.out, kStart + std::string(filled, 'x') + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone +
                       "biz/model/x.pb.go\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a");
}

TEST_F(E2ETest, ConcurrentRunsNeverCorruptTheFile) {
  // As from make -j over several protos: every run rewrites the same newest
  // file. Smaller under Wine, which starts a program slowly.
  const int runs = target().windows ? 3 : 6;
  const int rounds = target().windows ? 3 : 10;
  const std::string old = goCode(target().windows ? 1u << 20 : 4u << 20);
  const std::string want = referenceRemoveOmitempty(old);
  const std::string file = target().below("x.pb.go");
  const std::string lines = kStart + kGenDone + kProcessing + file + "\n" + kDone + file + "\n";
  script("");
  for (int round = 0; round < rounds; ++round) {
    createFile("biz/model/x.pb.go", old);
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        Result r = run({"idl/x.proto"});
        _exit(r.exitCode == 0 && r.out == lines ? 0 : 1);
      }
      pids.push_back(pid);
    }
    int ok = 0;
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(ok, runs) << "round " << round;
    ASSERT_TRUE(fileContent("biz/model/x.pb.go") == want) << "round " << round;
  }
}

TEST_F(E2ETest, ParallelRunsInOneProjectTakeTurns) {
  parallelRunsTakeTurns(false);
}

TEST_F(E2ETest, RunWaitsForTheProjectFromItsFirstLine) {
  SKIP_ON_WINDOWS("the lock is a POSIX flock; the parallel runs show the Windows one");
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "a waiter is seen in Linux's /proc/locks; the parallel runs show the rest";
  // Another run holds the project, reached here through a link to it.
  fs::create_directory_symlink(fs::current_path(), dir_ / "link");
  createFile("biz/model/x.pb.go", "a,omitempty");
  script(recordArgs());
  for (bool interrupt : {true, false}) {
    const int held = open((dir_ / "link").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Running t = start({"idl/x.proto"});
    // Waiting for it: /proc/locks lists a waiter as "-> FLOCK ... <pid> ...".
    const std::string waiter = " " + std::to_string(t.pid) + " ";
    EXPECT_TRUE(waitUntil([&] {
      std::ifstream in("/proc/locks");
      for (std::string line; std::getline(in, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(waiter) != std::string::npos) return true;
      return false;
    })) << "the run never waited for the project";
    EXPECT_FALSE(fs::exists(dir_ / "argv")) << "hz ran while another run held the project";
    if (interrupt) kill(t.pid, SIGINT);  // Ctrl-C ends the wait at once
    close(held);
    Result r = finishTool(t);
    if (interrupt) {
      EXPECT_EQ(r.signal, SIGINT);
      EXPECT_EQ(r.out, kStart);
      EXPECT_FALSE(fs::exists(dir_ / "argv"));
      EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
    } else {
      EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n");
      EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a");
    }
  }
}

TEST_F(E2ETest, RunsTakeTurnsInAProjectThatCannotBeListed) {
  SKIP_ON_WINDOWS("permission bits are a POSIX matter");
  // Mode 711: the runs, as another user, may enter the project but not read
  // it, so they cannot lock the directory itself.
  fs::permissions(".", fs::perms(0711));
  parallelRunsTakeTurns(true);
}

TEST_F(E2ETest, FileLockedByAnotherProgramFailsAtOnce) {
  // Another program holds the file for the whole run: on Windows the
  // stand-in, locked with LockFileEx or opened without sharing; elsewhere
  // this test itself, with flock, or with lockf, which is not seen.
  const std::string file = target().below("x.pb.go");
  const std::string failed = kStart + kGenDone + kProcessing + file + "\n" + kRewriteFailed;
  struct Case {
    const char* what;
    std::string hold;  // the holder's script command, on Windows
    int posixLock;     // LOCK_EX for flock, F_LOCK for lockf, on POSIX
    std::string out;
  };
  std::vector<Case> cases;
  if (target().windows) {
    cases = {{"LockFileEx", "lock biz\\model\\x.pb.go", 0, failed + "lock " + file + ": " + target().locked + "\n"},
             {"opened without sharing", "open-exclusive biz\\model\\x.pb.go", 0,
              failed + "open " + file + ": Sharing violation.\n"}};
  } else {
    cases = {{"flock", "", LOCK_EX, failed + "lock " + file + ": " + target().locked + "\n"},
             {"lockf, not seen", "", F_LOCK, kStart + kGenDone + kProcessing + file + "\n" + kDone + file + "\n"}};
  }
  script("");
  for (const Case& c : cases) {
    createFile("biz/model/x.pb.go", "a,omitempty");
    fs::remove(dir_ / "locked");
    fs::remove(dir_ / "release");
    Running holder;
    int held = -1;
    if (target().windows) {
      const std::string holderScript = (dir_ / "holder-script").string();
      createFile(holderScript, c.hold + "\nwrite " + target().hostPath(dir_ / "locked") + " \nawait " +
                                   target().hostPath(dir_ / "release") + "\n");
      Options o{.env = env(target().hostPath(bin_))};
      o.env[0] = "FAKE_HZ_SCRIPT=" + target().hostPath(holderScript);
      holder = startTool(bin_ + "/hz.exe", o);
      ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_ / "locked"); })) << c.what << ": the holder never took the file";
    } else {
      held = open("biz/model/x.pb.go", O_RDWR | O_CLOEXEC);
      ASSERT_EQ(c.posixLock == LOCK_EX ? flock(held, LOCK_EX) : lockf(held, F_LOCK, 0), 0) << c.what;
    }
    Result r = run({"idl/x.proto"}, Options{.timeoutSeconds = 20});
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.exitCode, c.out.ends_with(kDone + file + "\n") ? 0 : 1) << c.what;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), c.out.ends_with(kDone + file + "\n") ? "a" : "a,omitempty") << c.what;
    if (held >= 0) close(held);
    if (target().windows) {
      createFile((dir_ / "release").string(), "");
      EXPECT_EQ(finishTool(holder).exitCode, 0) << c.what;
    }
  }
}

TEST_F(E2ETest, TerminatedToolTakesHzWithIt) {
  if (!target().windows) GTEST_SKIP() << "for tagtrim.exe; FaultTest.HzStopsAndEndsWithTheTool is the POSIX side";
  createFile("biz/model/x.pb.go", "x,omitempty");
  script("write " + target().hostPath(dir_ / "started") + " \nawait " + target().hostPath(dir_ / "release") +
         "\nwrite biz/model/x.pb.go hz outlived the tool\n");
  Running t = start({"idl/x.proto"}, Options{.timeoutSeconds = 30});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_ / "started"); }));
  // Each Windows process is a process of this system under Wine, named by
  // its Windows command line.
  const pid_t hz = processWithCommandLine(std::string("hz\0update", 9));
  ASSERT_GT(hz, 0) << "hz.exe not found among the processes";
  kill(t.pid, SIGKILL);  // as taskkill /F, the Task Manager or a CI time limit end it
  Result r = finishTool(t);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return gone(hz); })) << "hz left running";
  createFile((dir_ / "release").string(), "");  // lets an hz that was left behind end
  // The killed run held the project: its mutex, abandoned, is the next run's.
  script("");
  r = run({"idl/x.proto"}, Options{.timeoutSeconds = 30});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + target().below("x.pb.go") + "\n" + kDone + target().below("x.pb.go") + "\n");
}

TEST_F(E2ETest, WritePastTheFileSizeLimitIsUndone) {
  const std::string old = goCode(3u << 20);
  createFile("biz/model/x.pb.go", old);
  script("");
  // SIGXFSZ at its default, as a shell leaves it; Wine's loader is no
  // program of ours and gets it ignored.
  Options o{.fileSizeLimit = 16384};
  if (target().windows) o.ignored = {SIGXFSZ};
  Result r = run({"idl/x.proto"}, o);
  const std::string file = target().below("x.pb.go");
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + file + "\n" + kRewriteFailed + "write " + file + ": " +
                       target().fileTooLarge + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(fileContent("biz/model/x.pb.go") == old);
}

TEST_F(E2ETest, LinesShowOnATerminal) {
  // Under Wine a terminal is a Windows console: this is the console path.
  script("write biz/model/x.pb.go a,omitempty\n");
  Result r = run({"idl/x.proto"}, Options{.stdoutMode = Stdout::Terminal});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(shownOnScreen(r.out), kStart + kGenDone + kProcessing + target().below("x.pb.go") + "\n" + kDone +
                       target().below("x.pb.go") + "\n");
}

TEST_F(E2ETest, CtrlCInTheConsoleWhileHzRunsWaitsForIt) {
  if (!target().windows) GTEST_SKIP() << "a Windows console; FaultTest.TerminalKeysAndHangupReachHzOnce is the POSIX side";
  // Under Wine a terminal is a console. In the first row the stand-in, in
  // it, ignores Ctrl-C, sends it to the whole console, and goes on for a
  // while: had the tool ended at once, its job would have ended hz before
  // its last line. In the second hz ends as a program that Ctrl-C ended
  // does, before the tool's own handler need have run. Either way the run
  // ends as interrupted, with no search and no rewrite.
  struct Case {
    const char* what;
    std::string hz, screen, model;
  } cases[] = {
      {"Ctrl-C sent to the console", "out before\nctrl-c\nsleep 300\nwrite biz/model/x.pb.go hz,omitempty\nout after\n",
       kStart + "before\nafter\n", "hz,omitempty"},
      {"hz ended by Ctrl-C", "out before\nexit 3221225786\n", kStart + "before\n", "x,omitempty"},
  };
  for (const Case& c : cases) {
    createFile("biz/model/x.pb.go", "x,omitempty");
    script(c.hz);
    Result r = run({"idl/x.proto"}, Options{.stdoutMode = Stdout::Terminal});
    EXPECT_EQ(shownOnScreen(r.out), c.screen) << c.what;
    // STATUS_CONTROL_C_EXIT, 0xC000013A, of which Wine's process shows the
    // low byte.
    EXPECT_EQ(r.exitCode, 0x3A) << c.what;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), c.model) << c.what;
  }
}

TEST_F(E2ETest, ReadOnlyGeneratedFile) {
  SKIP_ON_WINDOWS("Wine, run by root, writes read-only files all the same");
  createFile("biz/model/ro.pb.go", "a,omitempty");
  fs::permissions("biz/model/ro.pb.go", fs::perms(0444));
  script("out nothing to generate\n");
  Result r = run({"idl/x.proto"}, Options{.unprivileged = true});
  EXPECT_EQ(r.out, kStart + "nothing to generate\n" + kGenDone + kProcessing + target().below("ro.pb.go") + "\n" +
                       kRewriteFailed + "open biz/model/ro.pb.go: " + target().accessDenied + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(fileContent("biz/model/ro.pb.go"), "a,omitempty");
}

// Faults injected on POSIX systems: races with the file system, limits,
// trees that the tool cannot or should not follow.
class FaultTest : public E2ETest {
 protected:
  void SetUp() override {
    if (target().windows) GTEST_SKIP() << "these faults are injected on POSIX systems only";
#ifdef __APPLE__
    GTEST_SKIP() << "the fault interposer is an LD_PRELOAD library; macOS would need DYLD_INSERT_LIBRARIES and an "
                    "interpose section, and processes are watched through Linux's /proc";
#endif
    E2ETest::SetUp();
  }

  // The environment that has the fault interposer do what `settings` say
  // (see tests/fault.cc).
  static std::vector<std::string> faults(std::vector<std::string> settings) {
    // An ASan build wants its runtime first; the interposer comes before it.
    settings.insert(settings.begin(), {"LD_PRELOAD=" + target().faultLib, "ASAN_OPTIONS=verify_asan_link_order=0"});
    return settings;
  }
  static std::vector<std::string> vanishing(const std::string& event, const std::string& path) {
    return faults({"TAGTRIM_VANISH_ON_" + event + "=" + path});
  }
};

TEST_F(FaultTest, FileVanishesBeforeItsMetadataIsRead) {
  // Its first lstat: in the search after hz for a file that hz wrote, a
  // failure; in the note taken before hz (of the proto's own model), passed
  // over.
  struct Case {
    const char* what;
    std::string file;
    bool writtenByHz;
    std::string out, a;
  } cases[] = {
      {"in the search", "b.pb.go", true,
       kStart + kGenDone + kSearchFailed + "lstat biz/model/b.pb.go: " + target().noSuchFile + "\n", "a,omitempty"},
      {"before hz", "x.pb.go", false, kStart + kGenDone + kProcessing + "biz/model/a.pb.go\n" + kDone + "biz/model/a.pb.go\n",
       "a"},
  };
  for (const Case& c : cases) {
    const std::string file = "biz/model/" + c.file;
    createFile("biz/model/a.pb.go", "a,omitempty");
    if (!c.writtenByHz) createFile(file, "gone,omitempty");
    script(c.writtenByHz ? "write " + file + " written,omitempty\n" : "");
    Result r = run({"idl/x.proto"}, Options{.extraEnv = vanishing("LSTAT", file)});
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.exitCode, c.writtenByHz ? 1 : 0) << c.what;
    EXPECT_EQ(fileContent("biz/model/a.pb.go"), c.a) << c.what;
    fs::remove(file);
  }
}

TEST_F(FaultTest, FileVanishesBeforeTheRewrite) {
  createFile("biz/model/x.pb.go", "x,omitempty");
  Result r = run({"idl/x.proto"}, Options{.extraEnv = vanishing("OPEN", "biz/model/x.pb.go")});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "open biz/model/x.pb.go: " +
                       target().noSuchFile + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists("biz/model/x.pb.go"));  // not made again
}

TEST_F(FaultTest, ShortReadsAndWrites) {
  // As on FUSE and network file systems: a few bytes a call.
  const std::string old = goCode(100000);
  createFile("biz/model/x.pb.go", old);
  Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go", "TAGTRIM_FAULT_SHORT=7"})});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n");
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), referenceRemoveOmitempty(old));
}

TEST_F(FaultTest, FailedRewriteLeavesTheFileAsItWas) {
  // 3 MiB: several writes of the new text.
  const std::string old = goCode(3 << 20);
  const std::string fault = "TAGTRIM_FAULT_FILE=biz/model/x.pb.go";
  const std::string line = kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed;
  struct Case {
    const char* what;
    Options options;
    std::string failure;
  } cases[] = {
      {"the disk fills part way", Options{.extraEnv = faults({fault, "TAGTRIM_FAULT_WRITE_LIMIT=1500000"})},
       "write biz/model/x.pb.go: " + std::string(strerror(ENOSPC))},
      {"the final cut fails", Options{.extraEnv = faults({fault, "TAGTRIM_FAULT_TRUNCATE=1"})},
       "truncate biz/model/x.pb.go: " + std::string(strerror(EIO))},
  };
  for (Case& c : cases) {
    createFile("biz/model/x.pb.go", old);
    Result r = run({"idl/x.proto"}, c.options);
    EXPECT_EQ(r.out, line + c.failure + "\n") << c.what;
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_TRUE(fileContent("biz/model/x.pb.go") == old) << c.what;
  }
}

TEST_F(FaultTest, FailedRestoreIsReportedToo) {
  // The second write fails, and so does every one after it: the restoring
  // write as well.
  createFile("biz/model/x.pb.go", goCode(3 << 20));
  Result r = run({"idl/x.proto"},
                 Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go", "TAGTRIM_FAULT_WRITE_CALLS=1"})});
  const std::string eio = strerror(EIO);
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "write biz/model/x.pb.go: " +
                       eio + "; write biz/model/x.pb.go: " + eio + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(FaultTest, TerminationWaitsUntilTheFileIsWhole) {
  const std::string old = goCode(3 << 20);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU}) {
    createFile("biz/model/x.pb.go", old);
    // Raised from inside the first write of the new text.
    Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go",
                                                                 "TAGTRIM_FAULT_RAISE=" + std::to_string(sig)})});
    EXPECT_EQ(r.signal, sig) << strsignal(sig);
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n") << strsignal(sig);
    EXPECT_TRUE(fileContent("biz/model/x.pb.go") == referenceRemoveOmitempty(old)) << strsignal(sig);
  }
}

TEST_F(FaultTest, FailedCloseIsReported) {
  createFile("biz/model/x.pb.go", "a,omitempty");
  Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go", "TAGTRIM_FAULT_CLOSE=1"})});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "close biz/model/x.pb.go: " +
                       strerror(EIO) + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(FaultTest, LocksThatTheFileSystemRefusesAreDoneWithout) {
  const std::string done = kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n";
  struct Case {
    int err;
    std::string out;
  } cases[] = {
      {ENOLCK, done},
      {EINVAL, done},
      {EOPNOTSUPP, done},
      {EBADF, done},  // as NFS says for an exclusive lock on a read-only descriptor
      // Any other failure of the file's lock is one; the project's lock is
      // only ever done without.
      {EIO, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "lock biz/model/x.pb.go: " +
                strerror(EIO) + "\n"},
  };
  for (const Case& c : cases) {
    createFile("biz/model/x.pb.go", "a,omitempty");
    Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FLOCK=" + std::to_string(c.err)})});
    EXPECT_EQ(r.out, c.out) << strerror(c.err);
    EXPECT_EQ(r.exitCode, c.out == done ? 0 : 1) << strerror(c.err);
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), c.out == done ? "a" : "a,omitempty") << strerror(c.err);
  }
}

TEST_F(FaultTest, RequestToEndWhileHzRunsWaitsForItAndIsNotPassedOn) {
  // hz is in the run's process group: what is sent to the group reaches it
  // directly, each time; what is sent to tagtrim alone does not reach it at
  // all. Either way tagtrim waits for hz to write its model, then ends by the
  // signal, leaving the model as hz wrote it.
  const std::string signals = (dir_ / "signals").string(), hzPid = (dir_ / "hz.pid").string();
  const std::string release = (dir_ / "release").string();
  const std::string model = "write biz/model/x.pb.go x,omitempty\n";
  const std::string head = "trap " + signals + "\npid " + hzPid + "\n";
  auto group = [](int sig) { return [sig](pid_t p) { kill(-p, sig); }; };
  auto alone = [&](int sig) {
    return [&, sig](pid_t p) {
      kill(p, sig);  // pending in tagtrim once kill returns
      createFile(release, "");
    };
  };
  struct Case {
    const char* what;
    std::string hz;                   // what the stand-in does after `head`
    std::function<void(pid_t)> send;  // nothing where a wrapper sends it
    std::vector<std::string> wrapper;
    std::string got;  // what hz got
    int exitCode, signal;
  } cases[] = {
      {"SIGINT to the group, as Ctrl-C", "await-signal\n", group(SIGINT), {}, "2\n", -1, SIGINT},
      {"SIGHUP to the group", "await-signal\n", group(SIGHUP), {}, "1\n", -1, SIGHUP},
      // A generator that goes on after the first request gets the second.
      {"SIGTERM twice to the group",
       "await-signal 2\n",
       [&](pid_t p) {
         kill(-p, SIGTERM);
         waitUntil([&] { return !fileContent(signals).empty(); });
         kill(-p, SIGTERM);
       },
       {},
       "15\n15\n",
       -1,
       SIGTERM},
      // timeout signals tagtrim and then its whole group, and exits 128+15.
      {"SIGTERM from timeout", "await-signal\n", nullptr, {"/usr/bin/timeout", "--preserve-status", "1"}, "15\n",
       128 + SIGTERM, 0},
      // As `tagtrim ... & kill $!` in a script, or a supervisor.
      {"SIGTERM to tagtrim alone", "await " + release + "\n", alone(SIGTERM), {}, "", -1, SIGTERM},
      {"SIGQUIT to tagtrim alone", "await " + release + "\n", alone(SIGQUIT), {}, "", -1, SIGQUIT},
  };
  for (const Case& c : cases) {
    for (const std::string& f : {signals, hzPid, release}) fs::remove(f);
    fs::remove("biz/model/x.pb.go");
    script(head + c.hz + model);
    Running t = start({"idl/x.proto"}, Options{.timeoutSeconds = 30, .ownGroup = true, .wrapper = c.wrapper});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(hzPid); })) << c.what;
    const pid_t hz = std::stoi(fileContent(hzPid));
    if (c.send) c.send(t.pid);
    Result r = finishTool(t);
    EXPECT_EQ(fileContent(signals), c.got) << c.what;
    EXPECT_EQ(r.out, kStart) << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.signal, c.signal) << c.what;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x,omitempty") << c.what;
    EXPECT_TRUE(waitUntil([&] { return gone(hz); })) << c.what << ": hz left running";
  }
}

TEST_F(FaultTest, HzUsesTheTerminalAsTheToolCould) {
  // In the terminal's foreground job with tagtrim, hz may read it (a
  // credential prompt) and write to it under "stty tostop"; in a group of
  // its own it would be stopped for good.
  const std::string answer = (dir_ / "answer").string();
  const std::string done = kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n";
  struct Case {
    const char* what;
    std::string hz;
    bool tostop;
    std::string typed;  // once hz has asked
    std::string screen, answer;
  } cases[] = {
      {"hz reads a line from /dev/tty", "out Password:\ntty-read " + answer + "\n", false, "secret\n",
       kStart + "Password:\nsecret\n" + done, "secret"},
      {"hz prints under stty tostop", "out Password:\nout generated under tostop\n", true, "",
       kStart + "Password:\ngenerated under tostop\n" + done, ""},
  };
  for (const Case& c : cases) {
    fs::remove(answer);
    script(c.hz + "write biz/model/x.pb.go x,omitempty\n");
    Running t = start({"idl/x.proto"}, Options{.stdoutMode = Stdout::TerminalJob, .timeoutSeconds = 30, .tostop = c.tostop});
    ASSERT_TRUE(readOutputUntil(t, "Password:")) << c.what;
    type(t, c.typed);
    Result r = finishTool(t);
    EXPECT_EQ(shownOnScreen(r.out), c.screen) << c.what;
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(fileContent(answer), c.answer) << c.what;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x") << c.what;
  }
}

TEST_F(FaultTest, TerminalKeysAndHangupReachHzOnce) {
  // Typed into the terminal, a key reaches the foreground job, hz and
  // tagtrim alike, once; closing the terminal hangs up the shell, which
  // passes the hangup on to the job.
  const std::string signals = (dir_ / "signals").string(), hzPid = (dir_ / "hz.pid").string();
  script("trap " + signals + "\npid " + hzPid + "\nawait-signal\nwrite biz/model/x.pb.go x,omitempty\n");
  struct Case {
    const char* what;
    std::string keys;  // "" for a hangup
    int sig;
  } cases[] = {{"Ctrl-C", "\x03", SIGINT}, {"Ctrl-\\", "\x1c", SIGQUIT}, {"the terminal closed", "", SIGHUP}};
  for (const Case& c : cases) {
    fs::remove(signals);
    fs::remove(hzPid);
    fs::remove("biz/model/x.pb.go");
    Running t = start({"idl/x.proto"}, Options{.stdoutMode = Stdout::TerminalJob, .timeoutSeconds = 30});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(hzPid); })) << c.what;
    const pid_t hz = std::stoi(fileContent(hzPid));
    ASSERT_TRUE(readOutputUntil(t, "hz update ...")) << c.what;
    if (c.keys.empty()) {
      hangUp(t);
    } else {
      type(t, c.keys);
    }
    Result r = finishTool(t);
    EXPECT_EQ(fileContent(signals), std::to_string(c.sig) + "\n") << c.what;
    EXPECT_EQ(r.signal, c.sig) << c.what;
    EXPECT_TRUE(shownOnScreen(r.out).starts_with(kStart)) << c.what << ": " << r.out;
    EXPECT_EQ(shownOnScreen(r.out).find(kGenDone), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x,omitempty") << c.what;
    EXPECT_TRUE(waitUntil([&] { return gone(hz) && gone(t.tool); })) << c.what;
  }
}

TEST_F(FaultTest, CtrlZStopsHzWithTheTool) {
  const std::string hzPid = (dir_ / "hz.pid").string(), release = (dir_ / "release").string();
  script("pid " + hzPid + "\nawait " + release + "\nwrite biz/model/x.pb.go x,omitempty\n");
  Running t = start({"idl/x.proto"}, Options{.stdoutMode = Stdout::TerminalJob, .timeoutSeconds = 30});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(hzPid); }));
  const pid_t hz = std::stoi(fileContent(hzPid));
  type(t, "\x1a");
  EXPECT_TRUE(waitUntil([&] { return processState(t.tool) == 'T' && processState(hz) == 'T'; })) << "not both stopped";
  kill(-t.tool, SIGCONT);  // fg
  EXPECT_TRUE(waitUntil([&] { return processState(t.tool) != 'T' && processState(hz) != 'T'; })) << "not both going on";
  createFile(release, "");
  Result r = finishTool(t);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x");
}

TEST_F(FaultTest, NothingOutlivesTheRun) {
  // hz has a child of its own (a compiler, a plugin) that would go on
  // writing models. Each way of ending the run outright takes both.
  const std::string hzPid = (dir_ / "hz.pid").string(), childPid = (dir_ / "child.pid").string();
  const std::string release = (dir_ / "release").string();
  script("child " + childPid + " " + release + "\npid " + hzPid + "\nawait " + release + "\n");
  struct Case {
    const char* what;
    std::vector<std::string> wrapper;
    bool group;  // the kill goes to the whole process group
  } cases[] = {
      {"setsid tagtrim, then a kill of its group", {"/usr/bin/setsid"}, true},
      // hz is taken down with it; its own children go with the group only.
      {"tagtrim killed alone", {}, false},
  };
  for (const Case& c : cases) {
    for (const std::string& f : {hzPid, childPid, release}) fs::remove(f);
    Running t = start({"idl/x.proto"}, Options{.timeoutSeconds = 30, .wrapper = c.wrapper});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(hzPid) && fs::exists(childPid); })) << c.what;
    const pid_t hz = std::stoi(fileContent(hzPid)), child = std::stoi(fileContent(childPid));
    kill(c.group ? -t.pid : t.pid, SIGKILL);
    if (!c.group) {
      EXPECT_TRUE(waitUntil([&] { return gone(hz); })) << c.what << ": hz left running";
      kill(child, SIGKILL);  // it holds the output pipes
    }
    Result r = finishTool(t);
    EXPECT_EQ(r.signal, SIGKILL) << c.what;
    EXPECT_TRUE(waitUntil([&] { return gone(hz) && gone(child); })) << c.what << ": left running";
  }
  // The killed runs held the project; the next one is not kept waiting.
  createFile("biz/model/x.pb.go", "x,omitempty");
  script("");
  Result r = run({"idl/x.proto"}, Options{.timeoutSeconds = 30});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n");
}

TEST_F(FaultTest, RequestsIgnoredOrBlockedAtStartStayThat) {
  // As nohup leaves SIGHUP, and a parent that blocks SIGTERM: sent while hz
  // runs, neither ends the run nor reaches hz.
  const std::string hzPid = (dir_ / "hz.pid").string();
  script("pid " + hzPid + "\nsleep 300\nwrite biz/model/x.pb.go x,omitempty\n");
  Running t = start({"idl/x.proto"}, Options{.ignored = {SIGHUP}, .blocked = {SIGTERM}});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(hzPid); }));
  kill(t.pid, SIGHUP);
  kill(t.pid, SIGTERM);
  Result r = finishTool(t);
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x");
}

TEST_F(FaultTest, OnlyRegularFilesAreRewritten) {
  fs::create_directories(dir_ / "dir");
  ASSERT_EQ(mkfifo("biz/model/fifo.pb.go", 0644), 0);
  {
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "biz/model/sock.pb.go");
    int bound = bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    close(sock);
    ASSERT_EQ(bound, 0);
  }
  fs::create_symlink("/dev/zero", "biz/model/zero.pb.go");
  fs::create_symlink("/dev/null", "biz/model/null.pb.go");
  fs::create_symlink(dir_ / "dir", "biz/model/dir.pb.go");
  // A regular file when the search meets it, a link out of the project by
  // the time it is opened.
  createFile("biz/model/swapped.pb.go", "swapped,omitempty");
  createFile((dir_ / "outside").string(), "outside,omitempty");
  const std::vector<std::string> swap =
      faults({"TAGTRIM_LINK_ON_OPEN=biz/model/swapped.pb.go", "TAGTRIM_LINK_TARGET=" + (dir_ / "outside").string()});
  struct Case {
    const char* name;
    std::string reason;
    std::vector<std::string> env = {};
  } cases[] = {
      {"fifo.pb.go", "not a regular file"},
      {"sock.pb.go", "not a regular file"},
      {"zero.pb.go", "not a regular file"},
      {"null.pb.go", "not a regular file"},
      {"dir.pb.go", strerror(EISDIR)},
      {"swapped.pb.go", strerror(ELOOP), swap},
  };
  for (const Case& c : cases) testutil::setMtime(std::string("biz/model/") + c.name, 500, 0, true);
  int64_t t = 1000;
  for (const Case& c : cases) {
    // The newest each time.
    testutil::setMtime(std::string("biz/model/") + c.name, ++t, 0, true);
    Result r = run({"idl/x.proto"}, Options{.extraEnv = c.env, .timeoutSeconds = 10});
    const std::string path = std::string("biz/model/") + c.name;
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + path + "\n" + kRewriteFailed + "open " + path + ": " + c.reason + "\n")
        << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "dir"));
  EXPECT_EQ(fileContent((dir_ / "outside").string()), "outside,omitempty");
}

TEST_F(FaultTest, FileLargerThanTheMemoryAllowed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  // Sparse: a gigabyte that takes no room on the disk.
  createFile("biz/model/x.pb.go", "");
  fs::resize_file("biz/model/x.pb.go", 1 << 30);
  Result r = run({"idl/x.proto"}, Options{.addressSpaceLimit = 512 << 20});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "read biz/model/x.pb.go: " +
                       strerror(ENOMEM) + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(fs::file_size("biz/model/x.pb.go"), 1u << 30);
}

TEST_F(FaultTest, UnlistableDirectories) {
  createFile("biz/model/a.pb.go", "a,omitempty");
  if (geteuid() == 0) {
    ASSERT_EQ(chown("biz/model/a.pb.go", testutil::kNobody, testutil::kNobody), 0);
  }
  fs::create_directories("biz/model/api/locked");
  fs::create_directories("biz/model/api_v2/locked");
  fs::permissions("biz/model/api/locked", fs::perms::none);
  fs::permissions("biz/model/api_v2/locked", fs::perms::none);
  Result r = run({"idl/x.proto"}, Options{.unprivileged = true});
  // Left out before they are listed.
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(fileContent("biz/model/a.pb.go"), "a");

  fs::create_directories("biz/model/b/locked");
  fs::permissions("biz/model/b/locked", fs::perms::none);
  r = run({"idl/x.proto"}, Options{.unprivileged = true});
  EXPECT_EQ(r.out, kStart + kGenDone + kSearchFailed + "open biz/model/b/locked: " + target().accessDenied + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(FaultTest, LinksAreNotFollowed) {
  createFile("biz/model/x.pb.go", "x,omitempty");
  fs::create_directory_symlink(".", "biz/model/self");
  fs::create_symlink("loop2.pb.go", "biz/model/loop1.pb.go");
  fs::create_symlink("loop1.pb.go", "biz/model/loop2.pb.go");
  testutil::setMtime("biz/model/loop1.pb.go", 100, 0, true);
  testutil::setMtime("biz/model/loop2.pb.go", 100, 0, true);
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n");
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x");
}

TEST_F(FaultTest, LargeAndOddTrees) {
  // A directory of 100,000 entries.
  fs::create_directories("biz/model/big");
  for (int i = 0; i < 100000; ++i) createFile("biz/model/big/f" + std::to_string(i) + (i % 5 ? ".go" : ".pb.go"), "");
  // Names with a space, a line feed and a byte that is not UTF-8.
  const std::string odd = "biz/model/odd dir\n\xff/we ird\n\xfe.pb.go";
  createFile(odd, "odd,omitempty");
  testutil::setMtime(odd, 4000000000);
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + odd + "\n" + kDone + odd + "\n");
  EXPECT_EQ(fileContent(odd), "odd");
}

TEST_F(FaultTest, TreeDeeperThanThePathLimit) {
  const std::string level(200, 'd');
  createFile("biz/model/a.pb.go", "");
  testutil::makeDeepFile("biz/model", 25, level, "bottom.pb.go");
  Result r = run({"idl/x.proto"});
  ASSERT_TRUE(r.out.starts_with(kStart + kGenDone + kSearchFailed + "open biz/model/" + level)) << r.out;
  EXPECT_TRUE(r.out.ends_with(std::string(": ") + strerror(ENAMETOOLONG) + "\n")) << r.out;
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(FaultTest, GeneratorWritesMegabytes) {
  createFile("biz/model/x.pb.go", "");
  script("bulk 4000000\n");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kStart + std::string(4000000, 'x') + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone +
                       "biz/model/x.pb.go\n");
  EXPECT_EQ(r.err, std::string(4000000, 'x'));
}

}  // namespace
