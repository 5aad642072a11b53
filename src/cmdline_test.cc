/*
 * Checks the quoting in two ways: exact text for chosen arguments, and a round trip in which
 * parseCommandLine must give back what buildCommandLine was given. The batch check is tested apart
 * from both, with accepted and refused arguments.
 */
#include "cmdline.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crt_parser.h"
#include "hostile_args.h"

namespace {

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"idl/hello.proto", "idl/hello.proto"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\\b\\", "a\\b\\"},
      {"a b\\", "\"a b\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"%PATH%&calc", "%PATH%&calc"},
  };
  for (const Case& c : cases) {
    std::string cmdline;
    appendQuotedArg(cmdline, c.arg);
    EXPECT_EQ(cmdline, c.want) << c.arg;
  }
}

// Each list starts with a plain program name, so the arguments under test come after it.
TEST(CommandLine, RoundTripsThroughTheParser) {
  std::vector<std::vector<std::string>> cases = {
      {"hz", "update", "-I", "idl", "-idl", "idl/hello.proto"},
      {"hz", "", "", "a"},
      {"hz", "new\nline", "a\"b\"c", "\"quoted\"", "two\\\\"},
  };
  for (const std::string& a : kHostileArgs) cases.push_back({"hz", a});
  // All of them in one line as well, where a quote left open by one argument would swallow the
  // next.
  std::vector<std::string> all = {"hz"};
  all.insert(all.end(), kHostileArgs.begin(), kHostileArgs.end());
  cases.push_back(all);
  // The fixed seed makes a failing case repeat on the next run.
  std::mt19937 rng(7);
  const char alphabet[] = {'a', ' ', '\t', '"', '\\', 'x'};
  for (int n = 0; n < 2000; ++n) {
    std::vector<std::string> args = {"hz"};
    // Counts down to 0 inclusive, giving 1 to 4 arguments of 0 to 7 characters, drawn mostly from
    // those that affect quoting or splitting.
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) {
      std::string a;
      for (int len = static_cast<int>(rng() % 8); len > 0; --len) a += alphabet[rng() % sizeof alphabet];
      args.push_back(a);
    }
    cases.push_back(args);
  }
  for (const auto& args : cases) {
    std::string cmdline = buildCommandLine(args);
    EXPECT_EQ(parseCommandLine(cmdline), args) << cmdline;
  }
}

TEST(CommandLine, BatchArgumentSafety) {
  for (const char* ok : {"update", "-I", "idl", "-idl", "idl/hello.proto", "C:\\proj\\idl\\a_b-c.proto", "a+b@c#d~e"})
    EXPECT_TRUE(isSafeBatchArg(ok)) << ok;
  for (const char* bad : {"", "a b", "a\"&calc&\".proto", "%PATH%", "!x!", "a^b", "a&b", "a|b", "a<b", "a>b", "(a)",
                          "a,b", "a;b", "a=b", "a\tb", "a\nb", "a*b", "a?b", "a'b", "a`b", "idl/中文.proto"})
    EXPECT_FALSE(isSafeBatchArg(bad)) << bad;
}

}  // namespace
