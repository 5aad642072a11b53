#include "postprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "proto.h"
#include "reference.h"
#include "reference_walk.h"
#include "test_util.h"

#ifdef __linux__
#include <unistd.h>
#endif


namespace fs = std::filesystem;
using testutil::fileContent;
using testutil::setMtime;
using testutil::createFile;

namespace {

// The removal put together from its pieces, which must each be 1 to
// `chunk` bytes.
std::string removed(const std::string& s, size_t chunk = 4) {
  std::string out;
  Status st = removeOmitempty(s, chunk, [&](std::string_view piece) -> Status {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), chunk);
    out += piece;
    return {};
  });
  EXPECT_TRUE(st);
  return out;
}

TEST(RemoveOmitempty, Cases) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"no option here\n", "no option here\n"},
      {"`json:\"id,omitempty\" form:\"id,omitempty\"`", "`json:\"id\" form:\"id\"`"},
      {",omitempty", ""},
      {",omitempty,omitempty", ""},
      {",omitemptyX,omitempty", "X"},
      {",omit,omitemptyempty", ",omitempty"},  // one pass only
      {",OMITEMPTY omitempty ,omitempt", ",OMITEMPTY omitempty ,omitempt"},
      {"a,omitempty\r\nb,omitempty\r\n", "a\r\nb\r\n"},
      {"\0,omitempty\0\xff"s, "\0\0\xff"s},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {1, 3, 10, 64}) EXPECT_EQ(removed(c.in, chunk), c.want) << c.in << " in chunks of " << chunk;
  }
}

TEST(RemoveOmitempty, MatchesTheReferenceOnRandomText) {
  std::mt19937 rng(12345);
  const std::string pieces[] = {",omitempty", ",omit", "empty", ",", "o", "x", "\n", "json:\"name", "\""};
  std::string text;
  while (text.size() < (4u << 20)) text += pieces[rng() % std::size(pieces)];
  const std::string want = referenceRemoveOmitempty(text);
  for (size_t chunk : {7, 4096, 1 << 20}) EXPECT_EQ(removed(text, chunk), want) << chunk;
}

TEST(RemoveOmitempty, StopsAtTheFirstRefusedPiece) {
  int calls = 0;
  Status st = removeOmitempty("aaaa,omitemptybbbb", 2, [&](std::string_view) -> Status {
    return ++calls == 2 ? fail("full") : Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "full");
  EXPECT_EQ(calls, 2);
}

// A fixture tree: files, directories and links, each with a time.
struct Node {
  std::string path;  // below the current directory
  char kind;         // 'f' file, 'd' directory, 'l' link to `target`
  int64_t mtime = 0;
  std::string target = {};
};

void build(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.kind == 'd') fs::create_directories(n.path);
    if (n.kind == 'f') createFile(n.path, "package x\n");
    if (n.kind == 'l') {
      fs::create_directories(fs::path(n.path).parent_path());
      fs::create_symlink(n.target, n.path);
    }
  }
  // Times last: creating an entry changes its directory's time.
  for (const Node& n : nodes) {
    if (n.mtime != 0) setMtime(n.path, n.mtime, 0, n.kind == 'l');
  }
}

TEST(ModelFileName, IsTheProtosBaseNameWithTheSuffix) {
  const bool windows = fs::path::preferred_separator == '\\';
  struct Case {
    const char* proto;
    const char* want;
  } cases[] = {
      {"idl/user.proto", "user.pb.go"},
      {"user.proto", "user.pb.go"},
      {"idl/v1/order.item.proto", "order.item.pb.go"},
      // A backslash separates on Windows alone: elsewhere it is part of the name.
      {"idl\\user.proto", windows ? "user.pb.go" : "idl\\user.pb.go"},
      {"idl/x\\user.proto", windows ? "user.pb.go" : "x\\user.pb.go"},
      {"idl/user", "user.pb.go"},
      {"idl/user.PROTO", "user.PROTO.pb.go"},
      {"", ".pb.go"},
  };
  for (const Case& c : cases) EXPECT_EQ(modelFileName(c.proto), c.want) << c.proto;
}

std::string search() {
  Expected<ModelFile> r = findLatestPBGoFile("biz/model");
  return r ? r->path : "error: " + r.error();
}

// A path below biz/model as the search writes it: with '\\' on Windows.
std::string below(const std::string& rel) {
  std::string p = "biz/model/" + rel;
  if (fs::path::preferred_separator == '\\') std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

class SearchTest : public testutil::TempDirTest {};

TEST_F(SearchTest, ChoosesTheNewestInWalkOrder) {
  struct Case {
    const char* what;
    std::vector<Node> tree;
    std::string want;  // relative to biz/model
  } cases[] = {
      {"newest wins", {{"biz/model/a/x.pb.go", 'f', 100}, {"biz/model/b/y.pb.go", 'f', 200}}, "b/y.pb.go"},
      {"a tie keeps the first met", {{"biz/model/a/x.pb.go", 'f', 100}, {"biz/model/b/y.pb.go", 'f', 100}}, "a/x.pb.go"},
      {"file before a later directory",
       {{"biz/model/l.pb.go", 'f', 100}, {"biz/model/m/z.pb.go", 'f', 100}, {"biz/model/n.pb.go", 'f', 100}},
       "l.pb.go"},
      {"directory walked whole before a later file", {{"biz/model/m/z.pb.go", 'f', 100}, {"biz/model/n.pb.go", 'f', 100}}, "m/z.pb.go"},
      {"bytes order names: upper case first", {{"biz/model/b.pb.go", 'f', 100}, {"biz/model/C.pb.go", 'f', 100}}, "C.pb.go"},
      {"Chinese sorts after ASCII", {{"biz/model/中.pb.go", 'f', 100}, {"biz/model/z.pb.go", 'f', 100}}, "z.pb.go"},
      {"api, apiv2 and api_gen are left out",
       {{"biz/model/api/new.pb.go", 'f', 300},
        {"biz/model/apiv2/new.pb.go", 'f', 300},
        {"biz/model/api_gen/new.pb.go", 'f', 300},
        {"biz/model/old.pb.go", 'f', 100}},
       "old.pb.go"},
      {"a file api.pb.go is a candidate", {{"biz/model/api.pb.go", 'f', 300}, {"biz/model/old.pb.go", 'f', 100}}, "api.pb.go"},
      {"sub/api is walked", {{"biz/model/sub/api/x.pb.go", 'f', 300}, {"biz/model/old.pb.go", 'f', 100}}, "sub/api/x.pb.go"},
      {"API is walked", {{"biz/model/API/x.pb.go", 'f', 300}, {"biz/model/old.pb.go", 'f', 100}}, "API/x.pb.go"},
      {"names that do not match",
       {{"biz/model/X.PB.GO", 'f', 300},
        {"biz/model/x.pb.go.orig", 'f', 300},
        {"biz/model/y.pb.go/z.pb.go", 'f', 150},
        {"biz/model/y.pb.go", 'd', 400},
        {"biz/model/w.pb.go", 'f', 100}},
       "y.pb.go/z.pb.go"},
      {"a name of exactly .pb.go matches", {{"biz/model/.pb.go", 'f', 300}, {"biz/model/w.pb.go", 'f', 100}}, ".pb.go"},
      {"hidden entries are walked", {{"biz/model/.hidden/x.pb.go", 'f', 300}, {"biz/model/w.pb.go", 'f', 100}}, ".hidden/x.pb.go"},
  };
  for (const Case& c : cases) {
    fs::remove_all("biz");
    build(c.tree);
    EXPECT_EQ(search(), below(c.want)) << c.what;
  }
}

TEST_F(SearchTest, NamesAndLinksOfPosixSystems) {
  // Links, and names that are not UTF-8, exist on POSIX systems only.
  if (!testutil::canTestLinks()) GTEST_SKIP() << "links and names that are not UTF-8 cannot be made here";
  build({{"biz/model/\xff/x.pb.go", 'f', 100}, {"biz/model/z/y.pb.go", 'f', 100}});
  EXPECT_EQ(search(), "biz/model/z/y.pb.go") << "not valid UTF-8 sorts after ASCII";
  fs::remove_all("biz");
  build({{"outside/new.pb.go", 'f', 300}, {"biz/model/w.pb.go", 'f', 100}, {"biz/model/linked", 'l', 0, "../../outside"}});
  EXPECT_EQ(search(), "biz/model/w.pb.go") << "a link to a directory is not entered";
}

TEST_F(SearchTest, FullPrecisionTimes) {
  createFile("biz/model/a.pb.go", "");
  createFile("biz/model/b.pb.go", "");
  // Steps of 100 ns, the finest that every platform keeps.
  setMtime("biz/model/a.pb.go", 100, 500);
  setMtime("biz/model/b.pb.go", 100, 600);
  EXPECT_EQ(search(), below("b.pb.go"));
  setMtime("biz/model/b.pb.go", 100, 400);
  EXPECT_EQ(search(), below("a.pb.go"));
  // Before 1970 is still a time.
  setMtime("biz/model/a.pb.go", -1000);
  setMtime("biz/model/b.pb.go", -2000);
  EXPECT_EQ(search(), below("a.pb.go"));
}

TEST_F(SearchTest, LinksAreCandidatesWithTheirOwnTime) {
  if (!testutil::canTestLinks()) GTEST_SKIP() << "links cannot be made here";
  build({{"old.pb.go", 'f', 100},
         {"biz/model/a.pb.go", 'f', 200},
         {"biz/model/link.pb.go", 'l', 300, "../../old.pb.go"},
         {"biz/model/dangling.pb.go", 'l', 150, "nowhere"}});
  EXPECT_EQ(search(), below("link.pb.go"));
  setMtime("biz/model/link.pb.go", 50, 0, true);
  EXPECT_EQ(search(), below("a.pb.go"));
  setMtime("biz/model/dangling.pb.go", 400, 0, true);
  EXPECT_EQ(search(), below("dangling.pb.go"));
}

TEST_F(SearchTest, RootThatIsNoDirectory) {
  fs::create_directories("biz");
  EXPECT_EQ(search(), "error: lstat biz/model: " + testutil::reasonText(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */));

  fs::create_directories("biz/model");
  EXPECT_EQ(search(), "error: 未找到 .pb.go 文件");

  fs::remove("biz/model");
  createFile("biz/model", "not a directory");
  EXPECT_EQ(search(), "error: 未找到 .pb.go 文件");
}

TEST_F(SearchTest, RootThatIsALink) {
  if (!testutil::canTestLinks()) GTEST_SKIP() << "links cannot be made here";
  fs::create_directories("biz");
  createFile("real/x.pb.go", "");
  fs::create_directory_symlink("../real", "biz/model");
  EXPECT_EQ(search(), "error: 未找到 .pb.go 文件");
}

TEST_F(SearchTest, DeepTree) {
  // 2,000 levels: as deep as a path of POSIX's 4,096 bytes allows. Past
  // MAX_PATH on Windows, but fewer: Wine takes minutes over 2,000.
  const int levels = fs::path::preferred_separator == '\\' ? 300 : 2000;
  const std::string deep = testutil::makeDeepFile("biz/model", levels, "d", "deep.pb.go");
  EXPECT_EQ(search(), below(deep.substr(strlen("biz/model/"))));
}

TEST_F(SearchTest, DeepTreeWithFewDescriptors) {
  // A walk that held a descriptor for each of 300 levels would run out of
  // them under a low limit: past what it may hold, or where the system says
  // no sooner, it lets go of the shallowest and walks the rest of those by
  // path. A file in a directory met after the deep one shows that the walk
  // went on rightly.
  const std::string deep = testutil::makeDeepFile("biz/model", 300, "d", "m.pb.go");
  createFile("biz/model/z/m.pb.go", "");
  setMtime(deep, 200);
  auto expectBoth = [&](const char* limit) {
    setMtime("biz/model/z/m.pb.go", 300);
    EXPECT_EQ(search(), below("z/m.pb.go")) << limit;
    setMtime("biz/model/z/m.pb.go", 100);
    EXPECT_EQ(search(), below(deep.substr(strlen("biz/model/")))) << limit;
    const ModelNote note = noteModels("biz/model", "m.pb.go");
    EXPECT_EQ(note.size(), 2u) << limit;
    EXPECT_EQ(note.count(below(deep.substr(strlen("biz/model/")))), 1u) << limit;
    EXPECT_EQ(note.count(below("z/m.pb.go")), 1u) << limit;
  };
  expectBoth("the usual limit");
  if (!testutil::withDescriptorLimit(16, [&] { expectBoth("16 descriptors"); }))
    GTEST_SKIP() << "no limit of open descriptors to lower here";
}

TEST_F(SearchTest, FileSystemThatListsNoTypes) {
#ifndef __linux__
  GTEST_SKIP() << "made as a loop-mounted ext4 image, on Linux only";
#else
  // ext4 without its filetype feature lists every entry as of unknown type:
  // the walk looks at each to tell directories from files, and links still
  // from both.
  if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
  if (std::system("truncate -s 16M fs.img && mkfs.ext4 -q -F -O ^filetype fs.img >/dev/null 2>&1 && mkdir mnt && "
                  "mount -o loop fs.img mnt 2>/dev/null") != 0)
    GTEST_SKIP() << "no loop-mounted ext4 image here (mkfs.ext4 or a loop device missing)";
  struct Unmount {
    fs::path dir;
    ~Unmount() {
      fs::current_path(dir);
      (void)!std::system("umount mnt");
    }
  } unmount{dir_};
  fs::current_path("mnt");
  build({{"biz/model/a/b/x.pb.go", 'f', 200},
         {"biz/model/api/new.pb.go", 'f', 300},
         {"biz/model/c.pb.go", 'f', 100},
         {"outside/new.pb.go", 'f', 400},
         {"biz/model/linked", 'l', 0, "../../outside"}});
  EXPECT_EQ(search(), below("a/b/x.pb.go"));
  const ModelNote note = noteModels("biz/model", "x.pb.go");
  EXPECT_EQ(note.size(), 1u);
  EXPECT_EQ(note.count(below("a/b/x.pb.go")), 1u);
#endif
}

TEST_F(SearchTest, UnlistableDirectories) {
  if (!testutil::canTestPermissions()) GTEST_SKIP() << "permission bits do not refuse a listing here";
  build({{"biz/model/a.pb.go", 'f', 100}, {"biz/model/api/locked", 'd'}, {"biz/model/apiv2/locked", 'd'}});
  fs::permissions("biz/model/api/locked", fs::perms::none);
  fs::permissions("biz/model/apiv2/locked", fs::perms::none);
  // Left out before it is listed, so no error.
  EXPECT_EQ(testutil::runUnprivileged(search), below("a.pb.go"));

  fs::create_directories("biz/model/b");
  fs::permissions("biz/model/b", fs::perms::none);
  // The error ends the search, even with a file found before it.
  EXPECT_EQ(testutil::runUnprivileged(search), "error: open " + below("b") + ": Permission denied");
}

// The choice of the proto's model: the tree before hz, noted; the changes
// that hz makes; then the search with that note.
TEST_F(SearchTest, ChoosesTheModelOfTheProto) {
  // A file written with `content` at time `t`, in place (the identity kept).
  auto write = [](const std::string& rel, const std::string& content, int64_t t) {
    createFile("biz/model/" + rel, content);
    setMtime("biz/model/" + rel, t);
  };
  // hz writing user.pb.go into folder `first` at time `t1`, then into `second` at `t2`.
  auto both = [&](const std::string& first, int64_t t1, const std::string& second, int64_t t2) -> std::function<void()> {
    return [=] {
      write(first + "/user.pb.go", "package x\n", t1);
      write(second + "/user.pb.go", "package x\n", t2);
    };
  };
  // Two user.pb.go of one time before hz, in folders `a` and `b`.
  auto twoOld = [](const std::string& a, const std::string& b) {
    return std::vector<Node>{{"biz/model/" + a + "/user.pb.go", 'f', 100}, {"biz/model/" + b + "/user.pb.go", 'f', 100}};
  };
  // hz writing the model in `changed` anew (the last run had trimmed it),
  // then the one in `same` with the same bytes at the same time.
  auto sameBytes = [&](const std::string& changed, const std::string& same) -> std::function<void()> {
    return [=] {
      write(changed + "/user.pb.go", "package x // untrimmed\n", 100);
      write(same + "/user.pb.go", "package x\n", 100);
    };
  };
  struct Case {
    const char* what;
    std::vector<Node> before;
    std::function<void()> hz;
    std::string want;              // relative to biz/model
    std::string goPackage = {};    // the proto's
    std::string package = {};      // the proto's
  } cases[] = {
      {"a new file in the model's place, with its time and size", {{"biz/model/a/user.pb.go", 'f', 100}, {"biz/model/b/user.pb.go", 'f', 200}},
       [&] {
         write("a/tmp", "package x\n", 100);
         fs::rename("biz/model/a/tmp", "biz/model/a/user.pb.go");
       },
       "a/user.pb.go"},
      {"the model written at its old time with another size", {{"biz/model/b/user.pb.go", 'f', 200}, {"biz/model/c/user.pb.go", 'f', 100}},
       [&] { write("c/user.pb.go", "package x // longer\n", 100); }, "c/user.pb.go"},
      {"an untouched model of the proto's name beats newer and future-dated others",
       {{"biz/model/user/user.pb.go", 'f', 100}, {"biz/model/future/future.pb.go", 'f', 4000000000}},
       [&] { write("common/common.pb.go", "package x\n", 300); }, "user/user.pb.go"},
      {"the same bytes in the same second look untouched, and still win",
       {{"biz/model/user/user.pb.go", 'f', 100}},
       [&] {
         write("common/common.pb.go", "package x\n", 100);
         write("user/user.pb.go", "package x\n", 100);
       },
       "user/user.pb.go"},
      {"of two untouched of that name, the newest", {{"biz/model/a/user.pb.go", 'f', 100}, {"biz/model/b/user.pb.go", 'f', 200}},
       [] {}, "b/user.pb.go"},
      {"two of that name written at one time: the first met", {},
       [&] {
         write("b/user.pb.go", "package x\n", 200);
         write("a/user.pb.go", "package x\n", 200);
       },
       "a/user.pb.go"},
      {"none of that name: the newest of all", {{"biz/model/x/x.pb.go", 'f', 100}},
       [&] { write("y/y.pb.go", "package x\n", 200); }, "y/y.pb.go"},
      {"none of that name, nothing written: the newest of all, the first met",
       {{"biz/model/b/b.pb.go", 'f', 100}, {"biz/model/a/a.pb.go", 'f', 100}}, [] {}, "a/a.pb.go"},
      // Versioned protos of one file name: hz writes both models in one run.
      {"versioned, in one tick, the import first: go_package's folder", {}, both("user", 200, "v2/user", 200),
       "v2/user/user.pb.go", "v2/user"},
      {"versioned, in one tick, its own first", {}, both("v2/user", 200, "user", 200), "v2/user/user.pb.go", "v2/user"},
      {"versioned, go_package a module path", {}, both("user", 200, "v2/user", 200), "v2/user/user.pb.go",
       "github.com/acme/shop/biz/model/v2/user"},
      {"the older version's own run: its folder beats a newer namesake", {}, both("user", 200, "v2/user", 300),
       "user/user.pb.go", "user"},
      {"two untouched of that name: go_package's folder", {{"biz/model/user/user.pb.go", 'f', 100}, {"biz/model/v2/user/user.pb.go", 'f', 100}},
       [] {}, "v2/user/user.pb.go", "v2/user"},
      // Its own model rewritten with the same bytes in the same second, while
      // the import's changed (hz writes it anew, untrimmed).
      {"its own the same bytes, the import's changed: go_package's folder", twoOld("user", "v2/user"),
       sameBytes("user", "v2/user"), "v2/user/user.pb.go", "v2/user"},
      {"the older one's the same bytes, the newer's changed: its own folder", twoOld("user", "v2/user"),
       sameBytes("v2/user", "user"), "user/user.pb.go", "user"},
      {"its own the same bytes, the import's changed: the package's folder", twoOld("user", "user.v2"),
       sameBytes("user", "user.v2"), "user.v2/user.pb.go", "", "user.v2"},
      {"go_package naming no folder there: as without it", {}, both("user", 200, "v2/user", 200), "user/user.pb.go", "v3/user"},
      {"a folder that only ends like go_package's is no match", {}, both("x/user", 200, "v2/user", 100),
       "v2/user/user.pb.go", "v2/user"},
      // Without go_package, hz takes the package for it, dots kept.
      {"versioned by package, in one tick, the import first", {}, both("user", 200, "user.v2", 200), "user.v2/user.pb.go", "",
       "user.v2"},
      {"versioned by package, in one tick, its own first", {}, both("user.v2", 200, "user", 200), "user.v2/user.pb.go", "",
       "user.v2"},
      {"versioned by a dotted package, beside a folder it begins", {}, both("acme/user", 200, "acme.user.v2", 200),
       "acme.user.v2/user.pb.go", "", "acme.user.v2"},
      {"the older version's own run by its package", {}, both("user", 200, "user.v2", 300), "user/user.pb.go", "", "user"},
      {"a package's dots name no folders", {}, both("user.v2", 100, "user/v2", 200), "user.v2/user.pb.go", "", "user.v2"},
      {"go_package wins over the package", {}, both("user.v2", 200, "v2/user", 200), "v2/user/user.pb.go", "v2/user", "user.v2"},
      {"go_package wins over the package, its folder written first", {}, both("v2/user", 200, "user.v2", 300),
       "v2/user/user.pb.go", "v2/user", "user.v2"},
      {"a package naming no folder there: as without it", {}, both("user", 200, "user.v2", 200), "user/user.pb.go", "", "user.v3"},
  };
  // Alone, and among a crowd of older folders, enough for the walk to share
  // the tree out between threads: the choice is the same.
  for (bool crowded : {false, true}) {
    for (const Case& c : cases) {
      fs::remove_all("biz");
      fs::create_directories("biz/model");
      build(c.before);
      for (int i = 0; crowded && i < 40; ++i) {
        createFile("biz/model/p" + std::to_string(i) + "/q.pb.go", "");
        setMtime("biz/model/p" + std::to_string(i) + "/q.pb.go", 50);
      }
      const ModelNote note = noteModels("biz/model", "user.pb.go");
      c.hz();
      const std::string importPath = ProtoPackages{c.goPackage, c.package}.importPath();
      Expected<ModelFile> got = findLatestPBGoFile("biz/model", Generated{&note, "user.pb.go", importPath});
      EXPECT_EQ(got ? got->path : "error: " + got.error(), below(c.want)) << c.what << (crowded ? ", in a crowd" : "");
    }
  }
}

TEST(GoPackageMatch, CountsWholeTrailingFolderNames) {
  struct Case {
    std::string folder;  // relative to biz/model
    std::string goPackage;
    size_t want;
  } cases[] = {
      {"v2/user", "v2/user", 2},
      {"v2/user", "github.com/acme/shop/biz/model/v2/user", 2},
      {"user", "github.com/acme/shop/biz/model/v2/user", 1},
      {"user", "user", 1},
      {"v2/user", "user", 0},
      {"x/user", "v2/user", 0},
      {"ser", "v2/user", 0},
      {"v2/user", "v2/user/", 2},
      {"v2/user", "./v2//user", 2},
      {"user", "", 0},
      {"", "user", 0},  // biz/model itself
      {"", "x/..", 0},
      {"x", "x/..", 0},
      {"user", "v2/../user", 1},
  };
  for (const Case& c : cases) {
    const std::string folder = c.folder.empty() ? "biz/model" : below(c.folder);
    EXPECT_EQ(goPackageMatch("biz/model", folder, c.goPackage), c.want) << c.folder << " for " << c.goPackage;
  }
  // Folder names compared as the system compares them.
  EXPECT_EQ(goPackageMatch("biz/model", below("V2/User"), "v2/user"), sameEntryName("V2", "v2") ? 2u : 0u);
}

TEST_F(SearchTest, TiesInALargeTreeGoToTheFirstInWalkOrder) {
  // Among a crowd of folders, enough for the walk's threads to share: of
  // equal times the first in walk order, also where both are in one folder
  // and where plain string order of the paths would say otherwise.
  struct Case {
    const char* what;
    std::vector<Node> tree;
    std::string want;  // relative to biz/model
    std::string modelName = {};
  } cases[] = {
      {"inside one folder", {{"biz/model/p17/b.pb.go", 'f', 300}, {"biz/model/p17/c.pb.go", 'f', 300}, {"biz/model/p17/a.pb.go", 'f', 300}},
       "p17/a.pb.go"},
      {"a folder before a name it begins", {{"biz/model/p2-x/a.pb.go", 'f', 300}, {"biz/model/p2/z.pb.go", 'f', 300}}, "p2/z.pb.go"},
      {"a folder's files before a later file beside it",
       {{"biz/model/p3/n.pb.go", 'f', 300}, {"biz/model/p3/m/z.pb.go", 'f', 300}, {"biz/model/p3/l/x/y.pb.go", 'f', 200}},
       "p3/m/z.pb.go"},
      {"of the model's name", {{"biz/model/p5-b/user.pb.go", 'f', 300}, {"biz/model/p5/user.pb.go", 'f', 300}, {"biz/model/p4/x.pb.go", 'f', 400}},
       "p5/user.pb.go", "user.pb.go"},
  };
  for (const Case& c : cases) {
    fs::remove_all("biz");
    for (int i = 0; i < 40; ++i) {
      createFile("biz/model/p" + std::to_string(i) + "/q.pb.go", "");
      createFile("biz/model/p" + std::to_string(i) + "/sub/q.pb.go", "");
      setMtime("biz/model/p" + std::to_string(i) + "/q.pb.go", 50);
      setMtime("biz/model/p" + std::to_string(i) + "/sub/q.pb.go", 50);
    }
    build(c.tree);
    for (size_t threads : {1, 4}) {
      Expected<ModelFile> got = findLatestPBGoFile("biz/model", Generated{nullptr, c.modelName}, threads);
      EXPECT_EQ(got ? got->path : "error: " + got.error(), below(c.want)) << c.what << ", " << threads << " threads";
    }
  }
}

// A name made of bytes, as a path for std::filesystem.
fs::path u8path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

TEST_F(SearchTest, MatchesAPlainWalkOnRandomTrees) {
  // Random trees, wide and deep enough for the threads to share them, with
  // names that sort apart as bytes and as strings, the api rule's near
  // misses, and many exact ties; the note, then what hz writes, then the
  // choice, against a plain walk in order on one thread (reference_walk.h), on
  // one thread and on four, with plenty of file descriptors and with few left.
  const bool windows = fs::path::preferred_separator == '\\';
  std::vector<std::string> dirNames = {"a", "a-b", "a.b", "a b", "api", "apix", "Api", "b", "B", "\xe4\xb8\xad", "\xc3\xa9", "user.pb.go", "x"};
  if (!windows) dirNames.push_back("\xff");
  // Names of dirNames' that a package can have, and one that none has.
  const std::vector<std::string> packageNames = {"a", "a.b", "Api", "b", "B", "user.pb.go", "x", "acme.a.b"};
  const std::vector<std::string> fileNames = {"user.pb.go", "User.pb.go", "x.pb.go", "a.pb.go", "api.pb.go", "\xe4\xb8\xad.pb.go", "m.go", "X.PB.GO"};
  const std::string modelName = "user.pb.go";
  const std::string root = below("").substr(0, below("").size() - 1);
  std::mt19937 rng(36);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto time = [&] { return static_cast<int64_t>(100 * (1 + rng() % 3)); };
  // Fewer under Wine, where every file call is slow.
  const int trees = windows ? 15 : 200;
  for (int t = 0; t < trees; ++t) {
    fs::remove_all("biz");
    std::vector<std::string> dirs = {"biz/model"};
    for (int d = 20 + static_cast<int>(rng() % 30); d > 0; --d) {
      std::string parent = pick(dirs);
      if (std::count(parent.begin(), parent.end(), '/') > 5) parent = "biz/model";
      dirs.push_back(parent + "/" + pick(dirNames));
      fs::create_directories(u8path(dirs.back()));
    }
    std::vector<std::string> files;
    for (const std::string& dir : dirs) {
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        const std::string f = dir + "/" + pick(fileNames);
        if (fs::is_directory(u8path(f))) continue;
        createFile(f, "package x\n");
        files.push_back(f);
      }
    }
    for (const std::string& f : files) setMtime(f, time());

    auto referenceFiles = [&] {
      std::vector<ReferenceFile> out;
      referenceWalk(root, below("api"), out);
      return out;
    };
    std::map<std::string, FileInfo> referenceNote;
    for (const ReferenceFile& f : referenceFiles())
      if (sameEntryName(f.name, modelName)) referenceNote.emplace(f.path, f.info);
    const ModelNote note = noteModels("biz/model", modelName, 1);
    EXPECT_EQ(note.size(), referenceNote.size()) << "tree " << t;
    for (const auto& [path, info] : referenceNote) EXPECT_EQ(note.count(path), 1u) << "tree " << t << ": " << path;
    EXPECT_EQ(noteModels("biz/model", modelName, 4).size(), note.size()) << "tree " << t;

    // The proto's go_package: none, or one that ends in a folder of the
    // tree; its package: none, or a name that the tree's folders may have,
    // dots and all. Read by the tool from the proto's text.
    const std::string folder = pick(dirs);
    const std::string goPackage = rng() % 2 == 0 || folder == "biz/model" ? "" : "acme.com/shop" + folder.substr(9);
    const std::string package = rng() % 4 == 0 ? "" : pick(packageNames);
    std::string proto = "syntax = \"proto3\";\n";
    if (!package.empty()) proto += "package " + package + ";\n";
    if (!goPackage.empty()) proto.insert(rng() % 2 ? proto.size() : 0, "option go_package = \"" + goPackage + "\";\n");
    const std::string importPath = protoPackages(proto).importPath();
    // hz: a few files written again, some of the model's name, some new;
    // now and then the proto's own model, in the folder its package names.
    const fs::path packageFolder = u8path("biz/model/" + package);
    const std::string own = "biz/model/" + package + "/" + modelName;
    if (goPackage.empty() && !package.empty() && rng() % 2 && (fs::is_directory(packageFolder) || !fs::exists(packageFolder)) &&
        !fs::is_directory(u8path(own))) {
      createFile(own, "package x // its own\n");
      setMtime(own, time());
    }
    for (int k = static_cast<int>(rng() % 4); k > 0 && !files.empty(); --k) {
      const std::string f = k == 1 ? pick(dirs) + "/" + modelName : pick(files);
      if (fs::is_directory(u8path(f))) continue;
      createFile(f, "package x // again\n");
      setMtime(f, time());
    }
    const std::vector<ReferenceFile> after = referenceFiles();
    // Of the model's name, and where no file bears the proto's name.
    for (const std::string& name : {modelName, std::string()}) {
      const std::optional<std::string> want = referenceChoice(after, name, referenceNote, root, goPackage, package);
      const std::string wanted = want ? *want : "error: 未找到 .pb.go 文件";
      auto chosen = [&](size_t threads) {
        Expected<ModelFile> got = findLatestPBGoFile("biz/model", Generated{&note, name, importPath}, threads);
        return got ? got->path : "error: " + got.error();
      };
      EXPECT_EQ(chosen(1), wanted) << "tree " << t << ", one thread, model " << name << ", go_package " << goPackage
                                   << ", package " << package;
      EXPECT_EQ(chosen(4), wanted) << "tree " << t << ", four threads, model " << name;
      if (!name.empty()) {
        for (unsigned left : {2, 4, 24}) {
          testutil::withDescriptorsLeft(256, left, [&] {
            EXPECT_EQ(chosen(1), wanted) << "tree " << t << ", one thread, " << left << " descriptors left";
            EXPECT_EQ(chosen(4), wanted) << "tree " << t << ", four threads, " << left << " descriptors left";
          });
        }
      }
    }
  }
}

TEST_F(SearchTest, NoteHoldsOnlyTheModelsName) {
  build({{"biz/model/user/user.pb.go", 'f', 100},
         {"biz/model/v2/user.pb.go", 'f', 100},
         {"biz/model/common/common.pb.go", 'f', 100},
         {"biz/model/api/user.pb.go", 'f', 100},
         {"biz/model/user/user.pb.go.orig", 'f', 100}});
  ModelNote note = noteModels("biz/model", "user.pb.go");
  EXPECT_EQ(note.size(), 2u);
  EXPECT_TRUE(note.count(below("user/user.pb.go")));
  EXPECT_TRUE(note.count(below("v2/user.pb.go")));
  EXPECT_EQ(note[below("user/user.pb.go")].mtime, (FileTime{100, 0}));
  EXPECT_TRUE(noteModels("missing", "user.pb.go").empty()) << "noting never fails";
}

class HandleFileTest : public testutil::TempDirTest {};

TEST_F(HandleFileTest, RewritesInPlace) {
  createFile("x.pb.go", "A `json:\"a,omitempty\"`\r\nB `json:\"b,omitempty\" form:\"b,omitempty\"`\r\n");
  fs::create_hard_link("x.pb.go", "hard.pb.go");
  fs::permissions("x.pb.go", fs::perms(0600));
  ASSERT_TRUE(handleFile("x.pb.go"));
  const std::string want = "A `json:\"a\"`\r\nB `json:\"b\" form:\"b\"`\r\n";
  EXPECT_EQ(fileContent("x.pb.go"), want);
  EXPECT_EQ(fileContent("hard.pb.go"), want);  // same file, not a new one
  if (testutil::canTestPermissions()) {
    EXPECT_EQ(fs::status("x.pb.go").permissions() & fs::perms::all, fs::perms(0600));
  }
}

TEST_F(HandleFileTest, WritesEvenWithoutAnOccurrence) {
  for (const std::string content : {"package x\n", ""}) {
    createFile("x.pb.go", content);
    setMtime("x.pb.go", 100);
    ASSERT_TRUE(handleFile("x.pb.go"));
    EXPECT_EQ(fileContent("x.pb.go"), content);
    Expected<FileInfo> info = fileInfo("x.pb.go");
    ASSERT_TRUE(info);
    EXPECT_GT(info->mtime.sec, 100);
  }
}

TEST_F(HandleFileTest, WritesThroughALink) {
  if (!testutil::canTestLinks()) GTEST_SKIP() << "links cannot be made here";
  createFile("target.go", "a,omitempty");
  fs::create_symlink("target.go", "link.pb.go");
  ASSERT_TRUE(handleFile("link.pb.go"));
  EXPECT_TRUE(fs::is_symlink("link.pb.go"));
  EXPECT_EQ(fileContent("target.go"), "a");
}

TEST_F(HandleFileTest, Failures) {
  Status st = handleFile("missing.pb.go");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "open missing.pb.go: " + testutil::reasonText(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */));
  EXPECT_FALSE(fs::exists("missing.pb.go"));

  // A directory cannot be opened for writing.
  fs::create_directory("dir.pb.go");
  st = handleFile("dir.pb.go");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "open dir.pb.go: " + testutil::reasonText(EISDIR, 5 /* ERROR_ACCESS_DENIED */));
}

TEST_F(HandleFileTest, LargeFileAcrossManyWrites) {
  // Several megabytes, so that the new text goes out in several writes and
  // occurrences meet their edges.
  std::mt19937 rng(4);
  const std::string pieces[] = {",omitempty", ",omit", "empty", "json:\"name", "\n", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
  std::string text;
  while (text.size() < (5u << 20) + 123) text += pieces[rng() % std::size(pieces)];
  createFile("big.pb.go", text);
  ASSERT_TRUE(handleFile("big.pb.go"));
  EXPECT_EQ(fileContent("big.pb.go"), referenceRemoveOmitempty(text));
}

TEST_F(HandleFileTest, ReadOnlyFileStaysAsItWas) {
  // Mode 0444 on POSIX systems (refused to the unprivileged user only); the
  // read-only attribute on Windows.
  if (!testutil::canTestReadOnlyFiles()) GTEST_SKIP() << "read-only files are written all the same here (Wine as root)";
  createFile("ro.pb.go", "a,omitempty");
  fs::permissions("ro.pb.go", fs::perms(0444));
  std::string got = testutil::runUnprivileged([] {
    Status st = handleFile("ro.pb.go");
    return st ? std::string("ok") : st.error();
  });
  // The opening line went to our stdout as well; only the result is checked.
  EXPECT_NE(got.find("open ro.pb.go: " + testutil::reasonText(EACCES, 5 /* ERROR_ACCESS_DENIED */)), std::string::npos)
      << got;
  EXPECT_EQ(fileContent("ro.pb.go"), "a,omitempty");
  fs::permissions("ro.pb.go", fs::perms(0644));
}

}  // namespace
