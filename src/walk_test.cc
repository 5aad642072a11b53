#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::createFile;

namespace {

// One walk's candidates, all slots together, sorted; and how it ended.
struct Outcome {
  std::vector<std::string> sorted;
  size_t slots = 0;
  Status status;
};

Outcome walkTree(size_t threads, std::string_view onlyName = "") {
  Outcome out;
  std::vector<std::vector<std::string>> slots;
  out.status = walk("biz/model", WalkRequest{onlyName, threads},
                    WalkSink{[&](size_t n) {
                               EXPECT_TRUE(slots.empty()) << "begun twice";
                               slots.assign(n, {});
                             },
                             [&](size_t slot, const std::string& path, std::string_view, const FileInfo&) {
                               slots.at(slot).push_back(path);
                             }});
  out.slots = slots.size();
  for (const auto& slot : slots) out.sorted.insert(out.sorted.end(), slot.begin(), slot.end());
  std::sort(out.sorted.begin(), out.sorted.end());
  return out;
}

// `dirs` directories below `base`, each with two candidates, a file that is
// none, and a folder of its own with one more.
void makeDirs(const std::string& base, int dirs) {
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = base + "/d" + std::to_string(d);
    createFile(dir + "/a.pb.go", "");
    createFile(dir + "/z.pb.go", "");
    createFile(dir + "/m.go", "");
    createFile(dir + "/sub/m.pb.go", "");
  }
}

// A path as the walk writes it: with '\\' on Windows.
std::string native(const std::string& path) { return fs::path(path).make_preferred().string(); }

class WalkTest : public testutil::TempDirTest {};

TEST_F(WalkTest, EveryCandidateOnceWhateverTheThreads) {
  // Trees wide at the root, one level down and two, and too small to share
  // out: every candidate comes once, in some slot, and the api directories'
  // never.
  struct Case {
    const char* what;
    std::string base;  // where the many directories are
    int dirs;
  } cases[] = {
      {"many at the root", "biz/model", 40},
      {"many one level down", "biz/model/svc", 30},
      {"many two levels down", "biz/model/a/b", 20},
      {"too few to share", "biz/model", 3},
  };
  for (const Case& c : cases) {
    fs::remove_all("biz");
    makeDirs(c.base, c.dirs);
    createFile("biz/model/0.pb.go", "");
    createFile("biz/model/zz.pb.go", "");
    createFile("biz/model/api/x.pb.go", "");
    createFile("biz/model/apiv2/x.pb.go", "");
    createFile(c.base + "/d1/deeper/still/m.pb.go", "");

    std::vector<std::string> want;
    for (int d = 0; d < c.dirs; ++d) {
      for (const char* f : {"/a.pb.go", "/z.pb.go", "/sub/m.pb.go"}) want.push_back(native(c.base + "/d" + std::to_string(d) + f));
    }
    for (const char* f : {"biz/model/0.pb.go", "biz/model/zz.pb.go"}) want.push_back(native(f));
    want.push_back(native(c.base + "/d1/deeper/still/m.pb.go"));
    std::sort(want.begin(), want.end());
    for (size_t threads : {1, 2, 4}) {
      const Outcome w = walkTree(threads);
      ASSERT_TRUE(w.status) << c.what << ": " << w.status.error();
      EXPECT_EQ(w.slots, threads) << c.what;
      EXPECT_EQ(w.sorted, want) << c.what << ", " << threads << " threads";
      const Outcome named = walkTree(threads, "m.pb.go");
      EXPECT_EQ(named.sorted.size(), static_cast<size_t>(c.dirs) + 1) << c.what << ", " << threads << " threads";
    }
  }
}

TEST_F(WalkTest, FirstFailureInWalkOrderWhateverThreadMetIt) {
  if (fs::path::preferred_separator == '\\') GTEST_SKIP() << "the path limit is POSIX's";
  // Directories too deep for a path to reach, early and late among many:
  // the earliest in walk order is the walk's failure, whichever thread met
  // it and whenever. "d1" comes before "d1-x" and "d1.x" element by element,
  // though '-' and '.' are below '/' as bytes.
  makeDirs("biz/model", 30);
  const std::string level(200, 'd');
  for (const char* dir : {"biz/model/d7", "biz/model/d1-x", "biz/model/d1.x", "biz/model/d1/sub", "biz/model/d20"})
    testutil::makeDeepFile(dir, 25, level, "x.pb.go");
  for (size_t threads : {1, 4}) {
    for (int again = 0; again < 5; ++again) {
      const Outcome w = walkTree(threads);
      ASSERT_FALSE(w.status);
      EXPECT_TRUE(w.status.error().starts_with("open biz/model/d1/sub/" + level)) << threads << ": " << w.status.error().substr(0, 40);
      EXPECT_TRUE(w.status.error().ends_with(std::string(": ") + strerror(ENAMETOOLONG)));
      // A walk that fails still hands over all it met (the note before hz
      // keeps them).
      EXPECT_EQ(w.sorted.size(), 90u);
    }
  }
}

TEST_F(WalkTest, FirstUnreadableFolderAmongMany) {
  if (!testutil::canTestPermissions()) GTEST_SKIP() << "permission bits do not refuse a listing here";
  // Folders that cannot be listed, among many that can: the first in walk
  // order is the failure, as one thread in order would have met it.
  makeDirs("biz/model", 40);
  const char* locked[] = {"biz/model/d3-x", "biz/model/d3/sub/in", "biz/model/d30", "biz/model/d9/sub", "biz/model/e"};
  for (const char* dir : locked) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::none);
  }
  for (size_t threads : {1, 4}) {
    const std::string got = testutil::runUnprivileged([&] {
      std::string texts;
      for (int again = 0; again < 5; ++again) {
        const Outcome w = walkTree(threads);
        texts += (w.status ? std::string("no failure") : w.status.error()) + "\n";
      }
      return texts;
    });
    std::string want;
    for (int again = 0; again < 5; ++again) want += "open " + native("biz/model/d3/sub/in") + ": Permission denied\n";
    EXPECT_EQ(got, want) << threads << " threads";
  }
  for (const char* dir : locked) fs::permissions(dir, fs::perms::owner_all);
}

TEST_F(WalkTest, FewDescriptorsLeft) {
  // A parent that leaves the process few file descriptors, under the limits
  // that shells and macOS set: the threads that run out of them let go of
  // the one they hold, and where that is not enough hand their folder back
  // and stop; the outcome is what plenty give, for trees shallow and deep.
  makeDirs("biz/model", 40);
  for (int depth : {2, 10, 40}) {
    fs::remove_all("biz/model/chain");
    testutil::makeDeepFile("biz/model/chain", depth, "c", "deep.pb.go");
    const std::vector<std::string> want = walkTree(4).sorted;
    const std::vector<std::string> wantNamed = walkTree(4, "deep.pb.go").sorted;
    ASSERT_EQ(want.size(), 121u);
    ASSERT_EQ(wantNamed.size(), 1u);
    for (unsigned limit : {16, 64, 256}) {
      for (unsigned left : {2, 4, 24}) {
        const std::string what = std::to_string(depth) + " deep, limit " + std::to_string(limit) + ", " + std::to_string(left) + " left";
        const bool limited = testutil::withDescriptorsLeft(limit, left, [&] {
          for (size_t threads : {1, 4}) {
            const Outcome search = walkTree(threads);
            EXPECT_TRUE(search.status) << what << ", " << threads << " threads: " << search.status.error();
            EXPECT_EQ(search.sorted, want) << what << ", " << threads << " threads";
            EXPECT_EQ(walkTree(threads, "deep.pb.go").sorted, wantNamed) << what << ", " << threads << " threads";
          }
        });
        if (!limited) GTEST_SKIP() << "no limit of open descriptors to lower here";
      }
    }
  }
}

TEST_F(WalkTest, NoDescriptorLeft) {
  // Where not even the last thread can open a folder, that is the walk's
  // failure, as any other: here the first, the root's.
  makeDirs("biz/model", 20);
  for (size_t threads : {1, 4}) {
    // UndefinedBehaviorSanitizer checks a dynamic type through a pipe the
    // first time it meets it, and reports a fault where it can open none;
    // a walk first, with descriptors to spare, has it meet them all.
    ASSERT_TRUE(walkTree(threads).status);
    const bool limited = testutil::withDescriptorsLeft(64, 0, [&] {
      const Outcome w = walkTree(threads);
      EXPECT_EQ(w.status ? "no failure" : w.status.error(), "open biz/model: " + std::string(strerror(EMFILE))) << threads << " threads";
    });
    if (!limited) GTEST_SKIP() << "no limit of open descriptors to lower here";
  }
}

}  // namespace
