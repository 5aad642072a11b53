// End-to-end tests: the built tagtrim, run as a user would in a scratch
// project, with the stand-in generator first on PATH as "hz".
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace fs = std::filesystem;
using testutil::fileContent;
using testutil::createFile;

namespace {

const std::string kStart = "正在执行 hz update ...\n";
const std::string kGenDone = "hz update 执行完成.\n";
const std::string kGenFailed = "hz update 执行失败: ";
const std::string kSearchFailed = "查找最新 .pb.go 文件失败: ";
const std::string kProcessing = "正在处理文件: ";
const std::string kRewriteFailed = "处理 pb.go 文件失败: ";
const std::string kDone = "最新 .pb.go 文件处理完成: ";
const std::string kNotFound = "exec: \"hz\": executable file not found in $PATH";
const std::string kRelative = "exec: \"hz\": cannot run executable found relative to current directory";

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Result {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out, err;
};

enum class Stdout { Pipe, Closed, PipeClosedByReader, DevFull };

struct Options {
  std::vector<std::string> args = {};  // after the program name
  std::vector<std::string> env = {};   // the whole environment
  Stdout stdoutMode = Stdout::Pipe;
  bool unprivileged = false;
};

// Runs `exe` in the current directory and collects both streams.
Result runTool(const std::string& exe, const Options& o) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  // Input that the generator must never see.
  (void)!write(in[1], "input meant for nobody\n", 23);
  close(in[1]);

  std::vector<std::string> argvStore = {"tagtrim"};
  argvStore.insert(argvStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = o.env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], out[0], out[1], err[0], err[1]}) close(fd);
    if (o.stdoutMode == Stdout::Closed) close(1);
    if (o.stdoutMode == Stdout::DevFull) {
      int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
      close(full);
    }
    // What the tool inherits must not reach the generator.
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (o.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(testutil::kNobody) != 0 || setuid(testutil::kNobody) != 0) _exit(126);
    }
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (o.stdoutMode == Stdout::PipeClosedByReader) close(out[0]);

  Result r;
  struct pollfd fds[2] = {{o.stdoutMode == Stdout::PipeClosedByReader ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = o.stdoutMode == Stdout::PipeClosedByReader ? 1 : 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class E2ETest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Copies, so that the unprivileged user can reach them.
    fs::create_directories("tool");
    fs::copy_file(envOr("TAGTRIM_EXE", DEFAULT_TAGTRIM_EXE), "tool/tagtrim");
    fs::create_directories("bin");
    fs::copy_file(envOr("FAKE_HZ_EXE", DEFAULT_FAKE_HZ_EXE), "bin/hz");
    fs::create_directories("project/idl");
    fs::create_directories("project/biz/model");
    fs::current_path("project");
    project_ = fs::current_path().string();
    bin_ = (dir_ / "bin").string();
    script_ = (dir_ / "script").string();
    createFile(script_, "");
  }

  void script(const std::string& text) { createFile(script_, text); }

  std::vector<std::string> env(const std::string& path) const {
    return {"PATH=" + path, "FAKE_HZ_SCRIPT=" + script_, "LANG=C.UTF-8"};
  }

  Result run(std::vector<std::string> args, Options o = {}) {
    o.args = std::move(args);
    if (o.env.empty()) o.env = env(bin_);
    return runTool((dir_ / "tool/tagtrim").string(), o);
  }

  // The generator's arguments as the stand-in recorded them.
  std::vector<std::string> recordedArgs() {
    std::vector<std::string> args;
    std::string all = fileContent(dir_.string() + "/argv"), cur;
    for (char c : all) {
      if (c == '\0') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return args;
  }

  std::string project_, bin_, script_;
};

TEST_F(E2ETest, SuccessfulRun) {
  createFile("biz/model/old/old.pb.go", "Old int `json:\"old,omitempty\"`\n");
  testutil::setMtime("biz/model/old/old.pb.go", 1000);
  createFile("biz/model/api/api.pb.go", "Api int `json:\"api,omitempty\"`\n");
  script("argv " + dir_.string() + "/argv\n"
         "out generating hello\n"
         "err a warning on stderr\n"
         "write biz/model/hello/hello.pb.go Name string `json:\"name,omitempty\" form:\"name,omitempty\"`\\r\\n\n"
         "write biz/model/api/api.pb.go Api int `json:\"api,omitempty\"`\\n\n");
  Result r = run({"idl/hello.proto"});
  EXPECT_EQ(r.out, kStart + "generating hello\n" + kGenDone + kProcessing + "biz/model/hello/hello.pb.go\n" + kDone +
                       "biz/model/hello/hello.pb.go\n");
  EXPECT_EQ(r.err, "a warning on stderr\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent("biz/model/hello/hello.pb.go"), "Name string `json:\"name\" form:\"name\"`\r\n");
  EXPECT_EQ(fileContent("biz/model/old/old.pb.go"), "Old int `json:\"old,omitempty\"`\n");
  EXPECT_EQ(fileContent("biz/model/api/api.pb.go"), "Api int `json:\"api,omitempty\"`\n");
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"update", "-I", "idl", "-idl", "idl/hello.proto"}));
}

TEST_F(E2ETest, PathsArePrintedAsTheyAre) {
  // Not valid UTF-8: the bytes come out as they went in.
  const std::string file = "biz/model/\xff\xfe/x.pb.go";
  script("write " + file + " a,omitempty\n");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + file + "\n" + kDone + file + "\n");
  EXPECT_EQ(fileContent(file), "a");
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
      {{"-h"}, "-h"},
      {{"idl/中文.proto", "second", "third"}, "idl/中文.proto"},
  };
  createFile("biz/model/x.pb.go", "");
  script("argv " + dir_.string() + "/argv\n");
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"update", "-I", "idl", "-idl", c.want}));
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(E2ETest, NoArgumentPrintsUsage) {
  createFile("biz/model/x.pb.go", "a,omitempty");
  script("argv " + dir_.string() + "/argv\n");
  Result r = run({});
  EXPECT_EQ(r.out, "用法: tagtrim.exe <proto文件路径>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
}

TEST_F(E2ETest, GeneratorLookup) {
  createFile("biz/model/x.pb.go", "a,omitempty");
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
      {empty, kNotFound},
      {"", kNotFound},
      {"bin", kRelative},
      {"./bin", kRelative},
      {".", kRelative},
      {empty + ":", kRelative},         // a trailing empty entry is the current directory
      {empty + "::" + bin_, kRelative},  // so is one in the middle
      {bin_ + ":.", ""},                 // the first hit wins
  };
  script("argv " + dir_.string() + "/argv\n");
  for (const Case& c : cases) {
    fs::remove(dir_ / "argv");
    createFile("biz/model/x.pb.go", "a,omitempty");
    Result r = run({"idl/x.proto"}, Options{.env = env(c.path)});
    if (c.failure.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.path << "\n" << r.out;
      EXPECT_TRUE(fs::exists(dir_ / "argv")) << c.path;
    } else {
      EXPECT_EQ(r.out, kStart + kGenFailed + c.failure + "\n") << c.path;
      EXPECT_EQ(r.exitCode, 1) << c.path;
      EXPECT_FALSE(fs::exists(dir_ / "argv")) << c.path;  // never started
      EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
    }
  }
  Result r = run({"idl/x.proto"}, Options{.env = {"FAKE_HZ_SCRIPT=" + script_}});
  EXPECT_EQ(r.out, kStart + kGenFailed + kNotFound + "\n") << "PATH unset";
}

TEST_F(E2ETest, GeneratorFailures) {
  createFile("biz/model/x.pb.go", "a,omitempty");
  struct Case {
    std::string script, text;
  } cases[] = {
      {"exit 2", "exit status 2"},
      {"exit 255", "exit status 255"},
      {"kill 9", "signal: killed"},
      {"kill 15", "signal: terminated"},
  };
  for (const Case& c : cases) {
    script("out partial output\nerr something broke\n" + c.script + "\n");
    Result r = run({"idl/x.proto"});
    EXPECT_EQ(r.out, kStart + "partial output\n" + kGenFailed + c.text + "\n");
    EXPECT_EQ(r.err, "something broke\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
  }
}

TEST_F(E2ETest, GeneratorGetsNullInputAndDefaultSignals) {
  createFile("biz/model/x.pb.go", "");
  script("stdin " + dir_.string() + "/stdin\nsignals " + dir_.string() + "/signals\n");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent(dir_.string() + "/stdin"), "");
  EXPECT_EQ(fileContent(dir_.string() + "/signals"), "SIGPIPE default, none blocked");
}

TEST_F(E2ETest, SearchFailures) {
  script("");
  fs::remove("biz/model");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kSearchFailed + "lstat biz/model: No such file or directory\n");
  EXPECT_EQ(r.exitCode, 1);

  fs::create_directories("biz/model/api");
  createFile("biz/model/api/x.pb.go", "");
  r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kSearchFailed + "未找到 .pb.go 文件\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(E2ETest, OutputThatCannotBeWrittenDoesNotStopTheRun) {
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

TEST_F(E2ETest, ReadOnlyGeneratedFile) {
  createFile("biz/model/ro.pb.go", "a,omitempty");
  fs::permissions("biz/model/ro.pb.go", fs::perms(0444));
  script("out nothing to generate\n");
  Result r = run({"idl/x.proto"}, Options{.unprivileged = true});
  EXPECT_EQ(r.out, kStart + "nothing to generate\n" + kGenDone + kProcessing + "biz/model/ro.pb.go\n" + kRewriteFailed +
                       "open biz/model/ro.pb.go: Permission denied\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(fileContent("biz/model/ro.pb.go"), "a,omitempty");
}

}  // namespace
