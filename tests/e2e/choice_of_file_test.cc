// The choice of file: which model below biz/model is rewritten, and the search through trees that are
// large, odd, unreadable or changing.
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
    std::string protoText = {};  // the proto file's, where the case needs one
  };
  auto goPackage = [](const std::string& path) { return "syntax = \"proto3\";\noption go_package = \"" + path + "\";\n"; };
  auto package = [](const std::string& name) { return "syntax = \"proto3\";\npackage " + name + ";\n"; };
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
      // Versioned protos of one file name, v2 importing v1: both models in one tick.
      {"versioned: the import written first", "idl/v2/user/user.proto", {},
       put("user/user.pb.go", now) + put("v2/user/user.pb.go", now), "v2/user/user.pb.go", false, {}, goPackage("v2/user")},
      {"versioned: its own written first", "idl/v2/user/user.proto", {},
       put("v2/user/user.pb.go", now) + put("user/user.pb.go", now), "v2/user/user.pb.go", false, {}, goPackage("v2/user")},
      {"versioned: go_package a module path, with ;name", "idl/v2/user/user.proto", {},
       put("user/user.pb.go", now) + put("v2/user/user.pb.go", now), "v2/user/user.pb.go", false, {},
       goPackage("github.com/acme/shop/biz/model/v2/user;userv2")},
      {"versioned: the older one's own run", "idl/user/user.proto", {},
       put("user/user.pb.go", now) + put("v2/user/user.pb.go", now + 1), "user/user.pb.go", false, {}, goPackage("user")},
      // Its own model the same bytes in the same second (trimmed by no run
      // yet), the import's written anew over a trimmed one.
      {"versioned: its own the same bytes, the import's changed", "idl/v2/user/user.proto",
       {{"user/user.pb.go", now}, {"v2/user/user.pb.go", now}},
       "write biz/model/user/user.pb.go user/user.pb.go,omitempty,omitempty\nmtime biz/model/user/user.pb.go " + std::to_string(now) +
           "\n" + put("v2/user/user.pb.go", now),
       "v2/user/user.pb.go", false, {}, goPackage("v2/user")},
      // The last run (v3's, which imports both) wrote the import's model in
      // one second and this one's in the next; this run writes both again in
      // that next second: only the import's time changes.
      {"versioned: the last run's writes on either side of a second", "idl/v2/user/user.proto",
       {{"user/user.pb.go", now - 1}, {"v2/user/user.pb.go", now}}, put("user/user.pb.go", now) + put("v2/user/user.pb.go", now),
       "v2/user/user.pb.go", false, {}, goPackage("v2/user")},
      {"versioned: go_package in a comment only", "idl/v2/user/user.proto", {},
       put("user/user.pb.go", now) + put("v2/user/user.pb.go", now), "user/user.pb.go", false, {},
       "syntax = \"proto3\";\n// option go_package = \"v2/user\";\n"},
      {"versioned: no go_package", "idl/v2/user/user.proto", {},
       put("user/user.pb.go", now) + put("v2/user/user.pb.go", now), "user/user.pb.go", false, {}, "syntax = \"proto3\";\n"},
      // Without go_package hz takes the package for it, dots kept.
      {"versioned by package: the import written first", "idl/v2/user/user.proto", {},
       put("user/user.pb.go", now) + put("user.v2/user.pb.go", now), "user.v2/user.pb.go", false, {}, package("user.v2")},
      {"versioned by package: its own written first", "idl/v2/user/user.proto", {},
       put("user.v2/user.pb.go", now) + put("user/user.pb.go", now), "user.v2/user.pb.go", false, {}, package("user.v2")},
      {"versioned by a dotted package, beside a folder it begins", "idl/v2/user/user.proto", {},
       put("acme/user/user.pb.go", now) + put("acme.user.v2/user.pb.go", now), "acme.user.v2/user.pb.go", false, {},
       package("acme.user.v2")},
      {"versioned by package: the older one's own run", "idl/user/user.proto", {},
       put("user/user.pb.go", now) + put("user.v2/user.pb.go", now + 1), "user/user.pb.go", false, {}, package("user")},
      {"versioned by package: dots apart, comments between, CRLF", "idl/v2/user/user.proto", {},
       put("user/user.pb.go", now) + put("user.v2/user.pb.go", now), "user.v2/user.pb.go", false, {},
       "syntax = \"proto3\";\r\n// package user;\r\npackage user /* v2 */ .\r\n  v2;\r\n"},
      {"versioned by package: go_package wins", "idl/v2/user/user.proto", {},
       put("user.v2/user.pb.go", now) + put("v2/user/user.pb.go", now), "v2/user/user.pb.go", false, {},
       package("user.v2") + "option go_package = \"v2/user\";\n"},
      {"versioned by package: a package inside a message only", "idl/v2/user/user.proto", {},
       put("user/user.pb.go", now) + put("user.v2/user.pb.go", now), "user/user.pb.go", false, {},
       "syntax = \"proto3\";\nmessage M {\n  package user.v2;\n}\n"},
      // One model name on Windows, two elsewhere: the same file either way.
      {"v2/User.proto beside user.proto", "idl/v2/User.proto", {},
       put("user/user.pb.go", now) + put("v2/User.pb.go", now), "v2/User.pb.go", false, {}, goPackage("v2")},
  };
  // Alone, and among a crowd of older folders, enough for the walks to share
  // the tree out between threads.
  for (bool crowded : {false, true}) {
    for (const Case& c : cases) {
      if (c.windowsOnly && !target().windows) continue;
      fs::remove_all("biz/model");
      fs::remove_all("idl");
      if (!c.protoText.empty()) createFile(c.proto, c.protoText);
      for (const Model& m : c.before) {
        createFile("biz/model/" + m.rel, m.rel + ",omitempty");
        testutil::setMtime("biz/model/" + m.rel, m.mtime);
      }
      for (int i = 0; crowded && i < 40; ++i) {
        const std::string p = "biz/model/p" + std::to_string(i) + "/q" + std::to_string(i) + ".pb.go";
        createFile(p, "q,omitempty");
        testutil::setMtime(p, now - 1000);
      }
      script(c.hz);
      Result r = run({c.proto});
      const std::string chosen = target().below(c.chosen);
      const std::string what = std::string(c.what) + (crowded ? ", in a crowd" : "");
      EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + chosen + "\n" + kDone + chosen + "\n")
          << what << "\nexit " << r.exitCode << ", signal " << r.signal << ", stderr: " << r.err;
      EXPECT_EQ(fileContent("biz/model/" + c.chosen), c.content.empty() ? c.chosen : c.content) << what;
    }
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
      // A proto whose model is none of these: the newest of all is chosen.
      Result r = run({"idl/w.proto"});
      const std::string chosen = target().below(oddIsNewest ? name : plain);
      EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + chosen + "\n" + kDone + chosen + "\n") << name;
      EXPECT_EQ(r.exitCode, 0) << name;
      EXPECT_EQ(fileContent(odd), oddIsNewest ? "odd" : "odd,omitempty") << name;
      EXPECT_EQ(fileContent("biz/model/" + plain), oddIsNewest ? "plain,omitempty" : "plain") << name;
    }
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

TEST_F(WithInterposer, FileVanishesBeforeItsMetadataIsRead) {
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

TEST_F(OnPosix, UnlistableDirectories) {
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

TEST_F(OnPosix, LinksAreNotFollowed) {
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

TEST_F(OnPosix, LargeAndOddTrees) {
  // A directory of 10,000 entries: read in several calls (getdents64 into
  // 64 KiB takes about 2,000 of these names a call).
  fs::create_directories("biz/model/big");
  for (int i = 0; i < 10000; ++i) createFile("biz/model/big/f" + std::to_string(i) + (i % 5 ? ".go" : ".pb.go"), "");
  // Names with a space, a line feed and a byte that is not UTF-8.
  const std::string odd = "biz/model/odd dir\n\xff/we ird\n\xfe.pb.go";
  createFile(odd, "odd,omitempty");
  testutil::setMtime(odd, 4000000000);
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + odd + "\n" + kDone + odd + "\n");
  EXPECT_EQ(fileContent(odd), "odd");
}

TEST_F(OnPosix, FewDescriptorsLeft) {
  // A parent that leaks file descriptors (`exec 3</dev/null` and on) leaves
  // the run three, under the limits that shells and macOS set: a small tree
  // with a chain of folders 2, 10 and 40 deep, alone and among a crowd of
  // folders that the walk's threads share out. A thread that runs out of
  // descriptors lets go of the folder it holds, and where that is not
  // enough hands its folder back and stops; the model is trimmed all the
  // same.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' check of a virtual call (std::thread's start) reads the
  // object through a pipe, and reports a fault where no two descriptors are
  // free for it.
  const int left = 12;
#else
  const int left = target().underQemu ? 10 : 3;  // qemu-user holds a few of its own
#endif
  script("");
  for (bool crowded : {false, true}) {
    for (int depth : {2, 10, 40}) {
      fs::remove_all("biz/model");
      for (int i = 0; crowded && i < 40; ++i) {
        const std::string p = "biz/model/p" + std::to_string(i) + "/sub/q.pb.go";
        createFile(p, "q,omitempty");
        testutil::setMtime(p, 1000);
      }
      testutil::setMtime(testutil::makeDeepFile("biz/model/a", depth, "b", "old.pb.go"), 1000);
      for (int limit : {16, 64, 256}) {
        createFile("biz/model/user.pb.go", "x `json:\"a,omitempty\"`\n");
        // Every descriptor below the limit but the three standard ones is
        // the leak's or closed: what the test's own parents left open (a
        // jobserver's pipe, say) would leave the run fewer than it says.
        const std::string shell = "ulimit -n " + std::to_string(limit) + "; for ((i = 3; i < " + std::to_string(limit) +
                                  "; i++)); do if ((i < " + std::to_string(limit - left) +
                                  ")); then eval \"exec $i</dev/null\"; else eval \"exec $i<&-\"; fi; done; exec \"$@\"";
        Result r = run({"idl/user.proto"}, Options{.wrapper = {"/bin/bash", "-c", shell, "bash"}});
        const std::string what = std::to_string(depth) + " deep, limit " + std::to_string(limit) + (crowded ? ", in a crowd" : "");
        EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/user.pb.go\n" + kDone + "biz/model/user.pb.go\n")
            << what << ", stderr: " << r.err;
        EXPECT_EQ(r.exitCode, 0) << what;
        EXPECT_EQ(fileContent("biz/model/user.pb.go"), "x `json:\"a\"`\n") << what;
      }
    }
  }
}

TEST_F(OnPosix, TreeDeeperThanThePathLimit) {
  const std::string level(200, 'd');
  createFile("biz/model/a.pb.go", "");
  testutil::makeDeepFile("biz/model", 25, level, "bottom.pb.go");
  Result r = run({"idl/x.proto"});
  ASSERT_TRUE(r.out.starts_with(kStart + kGenDone + kSearchFailed + "open biz/model/" + level)) << r.out;
  EXPECT_TRUE(r.out.ends_with(std::string(": ") + strerror(ENAMETOOLONG) + "\n")) << r.out;
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace e2e
