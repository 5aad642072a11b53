#include "proto.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(GoPackagePath, ReadsTheFileOption) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"a folder", "syntax = \"proto3\";\noption go_package = \"v2/user\";\n", "v2/user"},
      {"a module path", "option go_package = \"github.com/acme/shop/biz/model/v2/user\";", "github.com/acme/shop/biz/model/v2/user"},
      {"with ;name", "option go_package = \"v2/user;userv2\";", "v2/user"},
      {"single quotes, no spaces", "option go_package='v2/user';", "v2/user"},
      {"split across lines and literals", "option\n  go_package\n  =\n  \"v2/\" 'us' \"er\";", "v2/user"},
      {"escapes", R"(option go_package = "v2\x2fu\163\u0065r\\x";)", "v2/user\\x"},
      {"an escaped quote", R"(option go_package = "a\"b";)", "a\"b"},
      {"a comment before it", "// option go_package = \"old\";\noption go_package = \"new\";", "new"},
      {"a block comment between", "option /* go_package = \"x\"; */ go_package = \"y\";", "y"},
      {"in a line comment only", "syntax = \"proto3\";\n// option go_package = \"v2/user\";\n", ""},
      {"in a block comment only", "/*\noption go_package = \"v2/user\";\n*/\n", ""},
      {"in a string only", "option java_package = \"option go_package = 'x';\";", ""},
      {"a message's option is not the file's", "message M { option go_package = \"m\"; }\noption go_package = \"f\";", "f"},
      {"a custom option of that name", "option (go_package) = \"x\";", ""},
      {"absent", "syntax = \"proto3\";\npackage user;\n", ""},
      {"cut short", "option go_package = ", ""},
      {"an unclosed comment", "/* option go_package = \"x\";", ""},
      {"the first of two", "option go_package = \"a\";\noption go_package = \"b\";", "a"},
      {"CRLF line ends", "syntax = \"proto3\";\r\noption go_package = \"v2/user\";\r\n", "v2/user"},
  };
  for (const Case& c : cases) EXPECT_EQ(goPackagePath(c.text), c.want) << c.what;
}

class GoPackageOfTest : public testutil::TempDirTest {};

TEST_F(GoPackageOfTest, ReadsOnlyARegularFile) {
  testutil::createFile("idl/v2/用户.proto", "option go_package = \"v2/user\";\n");
  EXPECT_EQ(goPackageOf("idl/v2/用户.proto"), "v2/user");
  EXPECT_EQ(goPackageOf("idl/missing.proto"), "") << "no failure: the choice goes on without it";
  EXPECT_EQ(goPackageOf("idl/v2"), "") << "a directory";
  EXPECT_EQ(goPackageOf(""), "");
}

}  // namespace
