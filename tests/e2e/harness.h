// The end-to-end harness: the built tagtrim, run as a user would in a
// scratch project, with the stand-in generator first on the program search
// path as "hz". The same tests run tagtrim.exe under Wine when
// TAGTRIM_EMULATOR names the Wine loader (and TAGTRIM_EXE, FAKE_HZ_EXE the
// Windows programs), and the programs of another Linux machine when
// TAGTRIM_EXE, FAKE_HZ_EXE and FAULT_LIB name them (run through binfmt_misc
// and qemu-user). The cases are in the files beside this one, one file a
// behaviour.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace e2e {

namespace fs = std::filesystem;

// The tool's lines, as the README's "What it prints" gives them.
inline const std::string kStart = "正在执行 hz update ...\n";
inline const std::string kGenDone = "hz update 执行完成.\n";
inline const std::string kGenFailed = "hz update 执行失败: ";
inline const std::string kSearchFailed = "查找最新 .pb.go 文件失败: ";
inline const std::string kProcessing = "正在处理文件: ";
inline const std::string kRewriteFailed = "处理 pb.go 文件失败: ";
inline const std::string kDone = "最新 .pb.go 文件处理完成: ";
inline const std::string kRelative = "exec: \"hz\": cannot run executable found relative to current directory";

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
  int testSeconds;           // what one test may take, its runs included

  // A path below biz/model as tagtrim prints it.
  std::string below(const std::string& rel) const;
  // A path of this machine as the program under test must be given it.
  std::string hostPath(const fs::path& p) const;
};

const Target& target();

#define SKIP_ON_WINDOWS(why) \
  if (::e2e::target().windows) GTEST_SKIP() << why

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
  // Then the tool is killed; 0, as every case has it, at the test's own
  // deadline (Target::testSeconds), which a loaded machine under the
  // sanitizers or Wine is given room within.
  int timeoutSeconds = 0;
  // The tool leads a process group of its own, for signals sent to a group.
  bool ownGroup = false;
  // A program that starts the tool, with its arguments before the tool's
  // path ("timeout", "5"); "" as the tool's program name then.
  std::vector<std::string> wrapper = {};
  // With Stdout::TerminalJob: the terminal's "stty tostop".
  bool tostop = false;
};

// A tool started by startTool, still to be collected by finishTool. One left
// uncollected (a failed assertion returned from the test) is ended with all
// it started when it goes out of scope, so that nothing outlives the test.
struct Running {
  pid_t pid = -1;   // what finishTool waits for
  pid_t tool = -1;  // the tool itself: `pid` but with Stdout::TerminalJob
  int outFd = -1, errFd = -1;
  Options o;
  std::string seen;  // of standard output, read by readOutputUntil
  bool collected = false;

  Running() = default;
  Running(pid_t pid, pid_t tool, int outFd, int errFd, Options o);
  Running(Running&& other) noexcept;
  Running& operator=(Running&& other) noexcept;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();
};

// Starts the binary under test in the current directory (with
// Stdout::Terminal, its standard output is a pseudo-terminal).
Running startTool(const std::string& exe, const Options& o);

// Collects both streams of a started tool and waits for it.
Result finishTool(Running& t);

// Reads standard output until it holds `text`, for at most `seconds` (0: to
// the test's deadline): the tool or hz has got as far as printing it.
bool readOutputUntil(Running& t, const std::string& text, int seconds = 0);

// Types `keys` into the terminal of a run with Stdout::TerminalJob.
void type(const Running& t, const std::string& keys);

// The terminal goes away, as when its window is closed.
void hangUp(Running& t);

// Polls until `ready` holds, for at most `seconds` (0: to the test's
// deadline): for a state that another process reaches, never to order two
// events.
bool waitUntil(const std::function<bool()>& ready, int seconds = 0);

// A process's state letter ('S', 'T' for stopped, 'Z'), or 0 once it is gone.
char processState(pid_t pid);

// Ended: gone, or a zombie that nobody has collected yet (init, here, may
// not).
bool gone(pid_t pid);

// The first process whose command line starts with `prefix` and whose
// environment holds `envEntry` ("NAME=value"): of all on the machine, the
// one this test started. 0 where there is none, and always where there is
// no /proc (only the Windows tests under Wine ask).
pid_t processWithCommandLine(const std::string& prefix, const std::string& envEntry);

// What a terminal shows of `out`: without carriage returns, and without the
// escape sequences that Wine's console adds (ESC [ ... letter).
std::string shownOnScreen(const std::string& out);

struct FailureCase {
  std::string script, text;
};

// A scratch project with biz/model and idl, the stand-in as "hz" first on
// the search path, and the tool run in it end to end. Every test has
// Target::testSeconds: past them the harness ends the runs it started and
// the test fails by name, and whatever a test started ends with it.
class E2ETest : public testutil::TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void script(const std::string& text);

  // The environment of a run whose program search path is `path`.
  std::vector<std::string> env(const std::string& path) const;

  // Runs the tool to its end. Under Wine, a run that failed only because
  // Wine could not start hz ("Internal error.") is run once more, and the
  // log says so.
  Result run(std::vector<std::string> args, Options o = {});
  bool wineFailedToStartHz(const Result& r) const;

  // A run to be collected with finishTool, for tests that act while it goes.
  Running start(std::vector<std::string> args, Options o = {});

  // Script lines that have the stand-in record its arguments.
  std::string recordArgs() const;

  // The generator's arguments as the stand-in recorded them.
  std::vector<std::string> recordedArgs();

  // A run whose generator lookup was to give `failure` ("" where the
  // generator runs): refused lookups start nothing and touch no file.
  // Beside its cases, in finding_hz_test.cc.
  void expectLookup(const Result& r, const std::string& failure, const std::string& what);

  // Each case's script ends the generator badly: its output, the failure
  // line and exit 1, and the model file untouched. In run_lines_test.cc.
  void expectGeneratorFailures(const std::vector<FailureCase>& cases);

  // make -j over several protos; see runs_at_once_test.cc.
  void parallelRunsTakeTurns(bool unprivileged);

  std::string tool_, bin_, script_;
};

// A POSIX system's processes, signals, terminals and file kinds: job
// control, process groups, fifos, links, limits and permission bits. Not
// run on macOS yet, where nothing here has been tried.
class OnPosix : public E2ETest {
 protected:
  void SetUp() override;
};

// The fault interposer preloaded into the tool (tests/fault.cc): races with
// the file system, failed writes, closes and locks, signals raised at a
// chosen call.
class WithInterposer : public OnPosix {
 protected:
  void SetUp() override;

  // The environment that has the fault interposer do what `settings` say
  // (see tests/fault.cc).
  static std::vector<std::string> faults(std::vector<std::string> settings);
  static std::vector<std::string> vanishing(const std::string& event, const std::string& path);
};

}  // namespace e2e
