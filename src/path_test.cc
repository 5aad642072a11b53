#include "path.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"

TEST(CleanPath, FoldsSeparatorsDotsAndDotDots) {
  struct Case {
    const char* in;
    char sep;
    size_t volumeLen;
    const char* want;
  } cases[] = {
      {"biz/model/api", '/', 0, "biz/model/api"},
      {"biz//model///x.pb.go", '/', 0, "biz/model/x.pb.go"},
      {"biz/model/", '/', 0, "biz/model"},
      {"./biz/./model/.", '/', 0, "biz/model"},
      {"biz/x/../model", '/', 0, "biz/model"},
      {"../a/../../b", '/', 0, "../../b"},
      {"/../a", '/', 0, "/a"},
      {"/", '/', 0, "/"},
      {"", '/', 0, "."},
      {"a/..", '/', 0, "."},
      {"a\\b", '/', 0, "a\\b"},  // a backslash is a name byte on POSIX
      {"biz/model/api", '\\', 0, "biz\\model\\api"},
      {"biz/model\\svc//x.pb.go", '\\', 0, "biz\\model\\svc\\x.pb.go"},
      {"C:/a/../b/", '\\', 2, "C:\\b"},
      {"C:", '\\', 2, "C:."},
      {"//host/share/x", '\\', 12, "\\\\host\\share\\x"},
      {"//host/share", '\\', 12, "\\\\host\\share"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in, c.sep, c.volumeLen), c.want) << c.in;
}

TEST(JoinPath, JoinsTheRootWithAName) {
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  struct Case {
    const char* dir;
    const char* name;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"biz/model", "api", "biz/model/api", "biz\\model\\api"},
      {"biz/model/", "x.pb.go", "biz/model/x.pb.go", "biz\\model\\x.pb.go"},
      {"./biz/model", "x.pb.go", "biz/model/x.pb.go", "biz\\model\\x.pb.go"},
      {"biz\\model", "x", "biz\\model/x", "biz\\model\\x"},
      {"C:/proj", "x", "C:/proj/x", "C:\\proj\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), windows ? c.windows : c.posix) << c.dir;
}

TEST(JoinName, IsJoinPathForACleanDirectory) {
  // The walk's join for every candidate, which skips the cleaning: the forms
  // that a plain join would leave unclean still come out as joinPath's.
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  const std::vector<std::string> dirs =
      windows ? std::vector<std::string>{"biz\\model", ".", "..", "C:\\", "C:.", "C:x", "\\", "\\\\host\\share", "\\\\?\\C:\\p", "x."}
              : std::vector<std::string>{"biz/model", ".", "..", "../..", "/", "/a", "a\\b", "x."};
  for (const std::string& dir : dirs) {
    for (const char* name : {"x.pb.go", "...", ".pb.go", "中.pb.go"}) EXPECT_EQ(joinName(dir, name), joinPath(dir, name)) << dir << " " << name;
  }
}

TEST(BaseName, TheLastElementAfterThisSystemsSeparators) {
  struct Case {
    const char* path;
    char sep;
    const char* want;
  } cases[] = {
      {"idl/user.proto", '/', "user.proto"},
      {"user.proto", '/', "user.proto"},
      {"biz/model/", '/', "model"},
      {"/", '/', ""},
      {"", '/', ""},
      {"idl/x\\user.proto", '/', "x\\user.proto"},  // a backslash is a name byte on POSIX
      {"idl/x\\user.proto", '\\', "user.proto"},
      {"idl\\v1/user.proto\\", '\\', "user.proto"},
  };
  for (const Case& c : cases) EXPECT_EQ(baseName(c.path, c.sep), c.want) << c.path << " with " << c.sep;
}

TEST(WalkOrderLess, ElementByElementInBytes) {
  // Each pair in walk order: what a walk depth first, with names in byte
  // order, meets first.
  struct Case {
    const char* first;
    const char* second;
    char sep;
  } cases[] = {
      {"a/x", "a-b/x", '/'},        // '-' is below '/', but "a" ends first
      {"a/x", "a.b", '/'},
      {"a/z/z", "a0", '/'},
      {"a", "a/x", '/'},            // a directory before what is in it
      {"B/x", "a/x", '/'},          // upper-case ASCII before lower-case
      {"z.pb.go", "\xe4\xb8\xad.pb.go", '/'},  // bytes as unsigned: UTF-8 after ASCII
      {"a/x", "a b/x", '/'},        // so does a space
      {"m/z.pb.go", "n.pb.go", '/'},
      {"l.pb.go", "m/a.pb.go", '/'},
      {"a-b", "a\\x", '/'},         // a backslash is a name byte on POSIX, above '-'
      {"a\\x", "a-b", '\\'},        // and ends the element "a" on Windows
      {"a\\x", "a-b\\x", '\\'},
      {"biz/model\\a\\x", "biz/model\\a-b", '\\'},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(walkOrderLess(c.first, c.second, c.sep)) << c.first << " before " << c.second;
    EXPECT_FALSE(walkOrderLess(c.second, c.first, c.sep)) << c.second << " after " << c.first;
    EXPECT_FALSE(walkOrderLess(c.first, c.first, c.sep)) << c.first;
  }
}
