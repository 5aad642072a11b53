#include "utf16.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf16, CodePointsAsWrittenOutByHand) {
  // An oracle that owes nothing to either encoder: each form at the edges of
  // its length, surrogates alone (as WTF-8 keeps them), and U+FFFD itself.
  struct Case {
    uint32_t cp;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {0x0000, std::string(1, '\0'), std::u16string(1, u'\0')},
      {0x0041, "\x41", {0x0041}},
      {0x007F, "\x7F", {0x007F}},
      {0x0080, "\xC2\x80", {0x0080}},
      {0x00E9, "\xC3\xA9", {0x00E9}},
      {0x07FF, "\xDF\xBF", {0x07FF}},
      {0x0800, "\xE0\xA0\x80", {0x0800}},
      {0x4E2D, "\xE4\xB8\xAD", {0x4E2D}},
      {0xD7FF, "\xED\x9F\xBF", {0xD7FF}},
      {0xD800, "\xED\xA0\x80", {0xD800}},
      {0xDBFF, "\xED\xAF\xBF", {0xDBFF}},
      {0xDC00, "\xED\xB0\x80", {0xDC00}},
      {0xDFFF, "\xED\xBF\xBF", {0xDFFF}},
      {0xE000, "\xEE\x80\x80", {0xE000}},
      {0xFFFD, "\xEF\xBF\xBD", {0xFFFD}},
      {0xFFFF, "\xEF\xBF\xBF", {0xFFFF}},
      {0x10000, "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
      {0x1F600, "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUtf16(c.utf8), c.utf16) << std::hex << c.cp;
    EXPECT_EQ(fromUtf16(c.utf16), c.utf8) << std::hex << c.cp;
  }
  // What is no UTF-8 becomes U+FFFD, which comes back as its own three bytes.
  EXPECT_EQ(fromUtf16(toUtf16("\xFF")), "\xEF\xBF\xBD");
}

TEST(Utf16, EveryCodePointRoundTrips) {
  // From each code point's UTF-16 units (itself, or its surrogate pair, lone
  // surrogates included) to bytes and back, with no encoder of the test's
  // own: the table above pins the bytes. Here each is as long as its range
  // asks, and the bytes sort as the code points do, as UTF-8's do.
  std::string previous;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::u16string units = cp < 0x10000 ? std::u16string(1, static_cast<char16_t>(cp))
                                              : std::u16string{static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                                                               static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
    const std::string bytes = fromUtf16(units);
    ASSERT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u) << std::hex << cp;
    ASSERT_EQ(toUtf16(bytes), units) << std::hex << cp;
    if (cp > 0) {
      ASSERT_LT(previous, bytes) << std::hex << cp;
    }
    previous = bytes;
  }
}

TEST(Utf16, LoneSurrogatesAreKept) {
  const std::u16string cases[] = {u"\xD800", u"a\xDC00z", std::u16string(u"\xDBFF\xDBFF"), u"\xDFFF\xD800"};
  for (const std::u16string& w : cases) EXPECT_EQ(toUtf16(fromUtf16(w)), w);
  EXPECT_EQ(fromUtf16(u"\xD800"), "\xED\xA0\x80");
  // A pair written as two three-byte halves is not WTF-8; its halves make
  // the pair, which comes back as one four-byte code point.
  EXPECT_EQ(toUtf16("\xED\xA0\x80\xED\xB0\x80"), u"\xD800\xDC00");
  EXPECT_EQ(fromUtf16(u"\xD800\xDC00"), "\xF0\x90\x80\x80");
}

TEST(Utf16, RandomUnitsRoundTrip) {
  std::mt19937 rng(99);
  const char16_t pick[] = {u'a', u'\x7F', u'\x80', u'\x7FF', u'\x800', u'\xFFFF', u'\xD800', u'\xDBFF', u'\xDC00', u'\xDFFF', u'中'};
  for (int n = 0; n < 20000; ++n) {
    std::u16string w;
    for (int len = static_cast<int>(rng() % 8); len > 0; --len) w += pick[rng() % std::size(pick)];
    ASSERT_EQ(toUtf16(fromUtf16(w)), w);
  }
}

TEST(Utf16, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"\xFF", u"\xFFFD"},
      {"a\x80z", u"a\xFFFDz"},
      {"\xC0\xAF", u"\xFFFD\xFFFD"},              // overlong '/'
      {"\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},    // overlong, three bytes
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // past U+10FFFF
      {"\xE4\xB8", u"\xFFFD\xFFFD"},              // cut short
      {"\xE4\xB8" "a", u"\xFFFD\xFFFD" "a"},
      {"\xF8\x88\x80\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(toUtf16(c.in), c.want);
}

}  // namespace
