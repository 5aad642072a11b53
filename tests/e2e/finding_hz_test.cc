// Finding hz: the program search, what it refuses, and the texts of a failed lookup.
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

// Judges one run by whether the generator left its argv record. That holds only if the caller has
// scripted recordArgs(), removed the previous run's record and written the model afresh; a
// leftover argv would pass for a start that never happened.
void E2ETest::expectLookup(const Result& r, const std::string& failure, const std::string& what) {
  if (failure.empty()) {
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.out;
    EXPECT_TRUE(fs::exists(dir_ / "argv")) << what;
  } else {
    // The whole output is compared, so a failed lookup must end the run before any search or
    // processing line is printed.
    EXPECT_EQ(r.out, kStart + kGenFailed + failure + "\n") << what;
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_FALSE(fs::exists(dir_ / "argv")) << what;  // never started
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty") << what;
  }
}

TEST_F(E2ETest, GeneratorLookup) {
  SKIP_ON_WINDOWS("the Windows search has its own table below");
  fs::create_directories("bin");
  // SetUp made project the working directory, so these copies lie in project/bin and project
  // itself, apart from bin_. With them the relative entries do lead to a runnable hz, and a
  // failure there is a refusal, not a miss.
  fs::copy_file(bin_ + "/hz", "bin/hz");
  fs::copy_file(bin_ + "/hz", "hz");
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "dirbin/hz");
  createFile((dir_ / "plain/hz").string(), "#!/bin/sh\n");  // not executable
  const std::string empty = (dir_ / "empty").string();
  const std::string dirbin = (dir_ / "dirbin").string();
  const std::string plain = (dir_ / "plain").string();
  // A relative hit ends the search: with empty + "::" + bin_, the copy in the working directory is
  // met before bin_ and refused, though bin_ holds a usable hz.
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
  // The environment must not be empty here, or start() would put in the default one, PATH
  // included.
  Result r = run({"idl/x.proto"}, Options{.env = {"FAKE_HZ_SCRIPT=" + script_}});
  EXPECT_EQ(r.out, kStart + kGenFailed + target().notFound + "\n") << "PATH unset";
}

TEST_F(E2ETest, WindowsGeneratorLookup) {
  if (!target().windows) GTEST_SKIP() << "for tagtrim.exe";
  fs::create_directories(dir_ / "empty");
  struct Case {
    const char* what;
    // Reaches the tool as WINEPATH through env(). Seen from project, ..\bin is the same folder as
    // bin_, so only the relative spelling makes that case fail.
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
    // Two cases in a row copy hz.exe here, and copy_file fails on an existing target.
    fs::remove("hz.exe");
    if (c.inCurrentDir) fs::copy_file(bin_ + "/hz.exe", "hz.exe");
    Options o{.env = env(c.winePath)};
    if (c.noCurrentDir) o.env.push_back("NoDefaultCurrentDirectoryInExePath=1");
    expectLookup(run({"idl/x.proto"}, o), c.failure, c.what);
  }
}

// The search accepts hz.exe by its name, so the failure comes from starting it: the text begins
// with fork/exec, not with the lookup's exec. Its ending differs from the one
// wineFailedToStartHz() looks for, so run() does not repeat it.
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

}  // namespace e2e
