// hz in the user's job and the terminal: the signals hz starts with, requests to end while it runs, the
// terminal's keys, job control and a hangup, and nothing left running after the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"
#include "test_util.h"

namespace e2e {

using testutil::createFile;
using testutil::fileContent;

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

TEST_F(E2ETest, TerminatedToolTakesHzWithIt) {
  if (!target().windows) GTEST_SKIP() << "for tagtrim.exe; OnPosix.NothingOutlivesTheRun is the POSIX side";
  createFile("biz/model/x.pb.go", "x,omitempty");
  script("write " + target().hostPath(dir_ / "started") + " \nawait " + target().hostPath(dir_ / "release") +
         "\nwrite biz/model/x.pb.go hz outlived the tool\n");
  Running t = start({"idl/x.proto"});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_ / "started"); }));
  // Each Windows process is a process of this system under Wine, named by
  // its Windows command line; of those, this test's hz has its script.
  const pid_t hz = processWithCommandLine(std::string("hz\0update", 9), "FAKE_HZ_SCRIPT=" + target().hostPath(script_));
  ASSERT_GT(hz, 0) << "hz.exe not found among the processes";
  kill(t.pid, SIGKILL);  // as taskkill /F, the Task Manager or a CI time limit end it
  Result r = finishTool(t);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return gone(hz); })) << "hz left running";
  createFile((dir_ / "release").string(), "");  // lets an hz that was left behind end
  // The killed run held the project: its mutex, abandoned, is the next run's.
  script("");
  r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + target().below("x.pb.go") + "\n" + kDone + target().below("x.pb.go") + "\n");
}

TEST_F(E2ETest, CtrlCInTheConsoleWhileHzRunsWaitsForIt) {
  if (!target().windows) GTEST_SKIP() << "a Windows console; OnPosix.TerminalKeysAndHangupReachHzOnce is the POSIX side";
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

TEST_F(OnPosix, RequestToEndWhileHzRunsWaitsForItAndIsNotPassedOn) {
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
    std::function<void(pid_t)> send;  // the request, to the process started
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
      // timeout's time runs out once hz runs. Its timer is a SIGALRM to
      // itself (coreutils' timer_create or alarm), which is what makes it
      // time out, so the test sends that rather than give it a duration that
      // a loaded machine can reach before hz has started; its own hour is
      // past the test's deadline. It signals tagtrim and then its whole
      // group, and exits 128+15.
      {"SIGTERM from timeout", "await-signal\n", [](pid_t p) { kill(p, SIGALRM); },
       {"/usr/bin/timeout", "--preserve-status", "3600"}, "15\n", 128 + SIGTERM, 0},
      // As `tagtrim ... & kill $!` in a script, or a supervisor.
      {"SIGTERM to tagtrim alone", "await " + release + "\n", alone(SIGTERM), {}, "", -1, SIGTERM},
      {"SIGQUIT to tagtrim alone", "await " + release + "\n", alone(SIGQUIT), {}, "", -1, SIGQUIT},
  };
  for (const Case& c : cases) {
    for (const std::string& f : {signals, hzPid, release}) fs::remove(f);
    fs::remove("biz/model/x.pb.go");
    script(head + c.hz + model);
    Running t = start({"idl/x.proto"}, Options{.ownGroup = true, .wrapper = c.wrapper});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(hzPid); })) << c.what;
    const pid_t hz = std::stoi(fileContent(hzPid));
    c.send(t.pid);
    Result r = finishTool(t);
    EXPECT_EQ(fileContent(signals), c.got) << c.what;
    EXPECT_EQ(r.out, kStart) << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.signal, c.signal) << c.what;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x,omitempty") << c.what;
    EXPECT_TRUE(waitUntil([&] { return gone(hz); })) << c.what << ": hz left running";
  }
}

TEST_F(OnPosix, HzUsesTheTerminalAsTheToolCould) {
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
    Running t = start({"idl/x.proto"}, Options{.stdoutMode = Stdout::TerminalJob, .tostop = c.tostop});
    ASSERT_TRUE(readOutputUntil(t, "Password:")) << c.what;
    type(t, c.typed);
    Result r = finishTool(t);
    EXPECT_EQ(shownOnScreen(r.out), c.screen) << c.what;
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(fileContent(answer), c.answer) << c.what;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "x") << c.what;
  }
}

TEST_F(OnPosix, TerminalKeysAndHangupReachHzOnce) {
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
    Running t = start({"idl/x.proto"}, Options{.stdoutMode = Stdout::TerminalJob});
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

TEST_F(OnPosix, CtrlZStopsHzWithTheTool) {
  const std::string hzPid = (dir_ / "hz.pid").string(), release = (dir_ / "release").string();
  script("pid " + hzPid + "\nawait " + release + "\nwrite biz/model/x.pb.go x,omitempty\n");
  Running t = start({"idl/x.proto"}, Options{.stdoutMode = Stdout::TerminalJob});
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

TEST_F(OnPosix, NothingOutlivesTheRun) {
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
    Running t = start({"idl/x.proto"}, Options{.wrapper = c.wrapper});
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
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n");
}

TEST_F(OnPosix, RequestsIgnoredOrBlockedAtStartStayThat) {
  // As nohup leaves SIGHUP, and a parent that blocks SIGTERM: sent to tagtrim
  // while hz runs, neither ends the run, nor keeps a later request that is
  // neither from ending it once hz is done.
  const std::string hzPid = (dir_ / "hz.pid").string(), release = (dir_ / "release").string();
  const std::string done = kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n";
  struct Case {
    const char* what;
    std::vector<int> sent;
    std::string out, model;
    int signal;
  } cases[] = {
      {"a blocked SIGTERM, then nohup's SIGHUP", {SIGTERM, SIGHUP}, done, "x", 0},
      {"nohup's SIGHUP, then SIGINT", {SIGHUP, SIGINT}, kStart, "x,omitempty", SIGINT},
  };
  for (const Case& c : cases) {
    for (const std::string& f : {hzPid, release}) fs::remove(f);
    script("pid " + hzPid + "\nawait " + release + "\nwrite biz/model/x.pb.go x,omitempty\n");
    Running t = start({"idl/x.proto"}, Options{.ignored = {SIGHUP}, .blocked = {SIGTERM}});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(hzPid); })) << c.what;
    for (int sig : c.sent) kill(t.pid, sig);  // each dealt with or pending in tagtrim once kill returns
    createFile(release, "");
    Result r = finishTool(t);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.exitCode, c.signal ? -1 : 0) << c.what;
    EXPECT_EQ(r.signal, c.signal) << c.what;
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), c.model) << c.what;
  }
}

}  // namespace e2e
