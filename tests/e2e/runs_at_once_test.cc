// Runs at once and locks: runs in one project take turns, every run trims its own model whole, and locks
// held by others or refused by the file system.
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
#include "files-impl.h"
#include "reference.h"
#include "test_util.h"

namespace e2e {

using testutil::createFile;
using testutil::fileContent;

// make -j over several protos, one target a proto, as the README has it:
// each run's hz takes its time and writes its own model in pieces while
// the other runs go on. Every run trims its own model, and no two hz run
// at once. `unprivileged`: make and the runs as another user.
void E2ETest::parallelRunsTakeTurns(bool unprivileged) {
  const int runs = target().windows ? 4 : 8;
  const int rounds = target().windows ? 2 : 5;
  std::string makefile = "all:";
  for (int i = 0; i < runs; ++i) makefile += " m" + std::to_string(i);
  makefile += "\nm%:\n\t@$(TAGTRIM) idl/$@.proto >../out/$@ 2>&1; echo \"exit $$?\" >>../out/$@\n";
  createFile((dir_ / "Makefile").string(), makefile);
  const Options make{.unprivileged = unprivileged,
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

TEST_F(E2ETest, ConcurrentRunsNeverCorruptTheFile) {
  // As from make -j over several protos: every run rewrites the same newest
  // file, of 1 MiB: a rewrite torn by another would show in any of its
  // pages. Fewer runs under Wine, which starts a program slowly.
  const int runs = target().windows ? 3 : 6;
  const int rounds = target().windows ? 3 : 10;
  const std::string old = goCode(1u << 20);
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
    Result r = run({"idl/x.proto"});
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

TEST_F(WithInterposer, LocksThatTheFileSystemRefusesAreDoneWithout) {
  const std::string done = kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n";
  struct Case {
    int err;
    std::string out;
  };
  // Those the tool does without (EBADF among them, as NFS says for an
  // exclusive lock on a read-only descriptor), as it lists them.
  std::vector<Case> cases;
  for (int err : kLockRefusals) cases.push_back({err, done});
  // Any other failure of the file's lock is one; the project's lock is
  // only ever done without.
  cases.push_back({EIO, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "lock biz/model/x.pb.go: " +
                            strerror(EIO) + "\n"});
  for (const Case& c : cases) {
    createFile("biz/model/x.pb.go", "a,omitempty");
    Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FLOCK=" + std::to_string(c.err)})});
    EXPECT_EQ(r.out, c.out) << strerror(c.err);
    EXPECT_EQ(r.exitCode, c.out == done ? 0 : 1) << strerror(c.err);
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), c.out == done ? "a" : "a,omitempty") << strerror(c.err);
  }
}

}  // namespace e2e
