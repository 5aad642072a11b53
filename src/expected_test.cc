/*
 * Covers both states of Expected, with a value and as Status, and the assertion that stops a read
 * of a failure's value.
 */
#include "expected.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// Returns the result of fail directly, so the implicit conversion from Unexpected is exercised
// too.
Expected<std::string> failed() { return fail("no value"); }

TEST(Expected, CarriesAValueOrAnError) {
  Expected<std::string> ok = std::string("value");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "value");
  EXPECT_EQ(ok->size(), 5u);
  Expected<std::string> bad = failed();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no value");
  Status done;
  EXPECT_TRUE(done);
  Status refused = fail("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
}

TEST(ExpectedDeathTest, ReadingTheValueOfAFailureIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug and sanitizer builds only";
#else
  if (std::filesystem::path::preferred_separator == '\\') GTEST_SKIP() << "death tests are not run under Wine";
  Expected<std::string> bad = failed();
  // The pattern matches the asserted expression in the message, so renaming that member breaks
  // this test.
  EXPECT_DEATH((void)*bad, "failed_");
  EXPECT_DEATH((void)bad->size(), "failed_");
#endif
}

}  // namespace
