#include "path.h"

#include <gtest/gtest.h>

#include "platform.h"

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
  const std::string joined = joinPath("biz/model", "api");
  EXPECT_TRUE(joined == "biz/model/api" || joined == "biz\\model\\api") << joined;
  EXPECT_EQ(joinPath("biz/model/", "x.pb.go"), joinPath("biz/model", "x.pb.go"));
  EXPECT_EQ(joinPath("./biz/model", "x.pb.go"), joinPath("biz/model", "x.pb.go"));
}
