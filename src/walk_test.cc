#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace fs = std::filesystem;
using testutil::createFile;

namespace {

// One walk's candidates, part by part.
struct Walked {
  std::vector<std::vector<std::string>> parts;
  Status status;

  std::vector<std::string> inOrder() const {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }
  std::vector<std::string> sorted() const {
    std::vector<std::string> all = inOrder();
    std::sort(all.begin(), all.end());
    return all;
  }
};

Walked walkTree(size_t threads, bool noting = false, std::string_view onlyName = "") {
  Walked w;
  w.status = walk("biz/model", WalkRequest{noting, onlyName, threads},
                  WalkSink{[&](size_t n) { w.parts.resize(n); }, [&](size_t part) { w.parts[part].clear(); },
                           [&](size_t part, const std::string& path, std::string_view, const FileInfo&) {
                             w.parts[part].push_back(path);
                           }});
  return w;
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

TEST_F(WalkTest, PartsInOrderAreTheWalkInOrder) {
  // Trees cut at the root, one level down and two: the candidates of the
  // parts, taken in the parts' order, are those of one walk by one thread.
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
    // Candidates beside the directories, before, between and after them in
    // byte order, and the api directories that are left out.
    createFile("biz/model/0.pb.go", "");
    createFile("biz/model/d1x.pb.go", "");
    createFile("biz/model/zz.pb.go", "");
    createFile("biz/model/api/x.pb.go", "");
    createFile("biz/model/apiv2/x.pb.go", "");
    createFile(c.base + "/d10/deeper/still/m.pb.go", "");

    const Walked one = walkTree(1);
    ASSERT_TRUE(one.status) << c.what << ": " << one.status.error();
    EXPECT_EQ(one.inOrder().size(), static_cast<size_t>(c.dirs) * 3 + 4) << c.what;
    EXPECT_EQ(one.inOrder().front(), native("biz/model/0.pb.go")) << c.what;
    EXPECT_EQ(one.inOrder().back(), native("biz/model/zz.pb.go")) << c.what;
    for (size_t threads : {2, 4}) {
      const Walked many = walkTree(threads);
      ASSERT_TRUE(many.status) << c.what;
      EXPECT_EQ(many.inOrder(), one.inOrder()) << c.what << ", " << threads << " threads";
      if (c.dirs >= 16) {
        EXPECT_GT(many.parts.size(), 16u) << c.what << ": not cut";
      }
      // The note needs no order, only every file of the name.
      const Walked noted = walkTree(threads, true, "m.pb.go");
      EXPECT_EQ(noted.sorted(), walkTree(1, true, "m.pb.go").sorted()) << c.what;
      EXPECT_EQ(noted.sorted().size(), static_cast<size_t>(c.dirs) + 1) << c.what;
    }
  }
}

TEST_F(WalkTest, FirstFailureInWalkOrderWhateverThreadMetIt) {
  if (fs::path::preferred_separator == '\\') GTEST_SKIP() << "the path limit is POSIX's";
  // Two directories too deep for a path to reach, early and late among many:
  // the early one's failure is the walk's, as it is walked alone.
  makeDirs("biz/model", 30);
  const std::string level(200, 'd');
  testutil::makeDeepFile("biz/model/d7", 25, level, "x.pb.go");
  testutil::makeDeepFile("biz/model/d1", 25, level, "x.pb.go");
  const Walked one = walkTree(1);
  ASSERT_FALSE(one.status);
  EXPECT_TRUE(one.status.error().starts_with("open biz/model/d1/" + level)) << one.status.error().substr(0, 40);
  EXPECT_TRUE(one.status.error().ends_with(std::string(": ") + strerror(ENAMETOOLONG)));
  for (int again = 0; again < 5; ++again) {
    const Walked many = walkTree(4);
    ASSERT_FALSE(many.status);
    EXPECT_EQ(many.status.error(), one.status.error());
  }
  // Before hz, the same directories are passed over.
  const Walked noted = walkTree(4, true, "m.pb.go");
  EXPECT_TRUE(noted.status);
  EXPECT_EQ(noted.sorted().size(), 30u);
}

TEST_F(WalkTest, ThreadsShortOfDescriptorsWalkAgainAlone) {
  // Descriptors nearly all taken: a thread that cannot open a directory and
  // holds none of its own to let go walks its part again once the others
  // are done. The outcome is the one that plenty of descriptors give.
  makeDirs("biz/model", 40);
  for (int d = 0; d < 40; d += 3) testutil::makeDeepFile("biz/model/d" + std::to_string(d), 8, "x", "deep.pb.go");
  const std::vector<std::string> want = walkTree(4).inOrder();
  const std::vector<std::string> wantNote = walkTree(4, true, "deep.pb.go").sorted();
  ASSERT_EQ(wantNote.size(), 14u);
  const bool limited = testutil::withDescriptorsLeft(300, 6, [&] {
    const Walked search = walkTree(4);
    const Walked note = walkTree(4, true, "deep.pb.go");
    EXPECT_TRUE(search.status) << search.status.error();
    EXPECT_EQ(search.inOrder(), want);
    EXPECT_EQ(note.sorted(), wantNote);
  });
  if (!limited) GTEST_SKIP() << "no limit of open descriptors to lower here";
}

}  // namespace
