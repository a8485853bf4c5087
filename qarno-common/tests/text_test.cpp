#include "qarno-common/src/utils/text.hpp"

#include <gtest/gtest.h>

namespace qarno::common::utils {
namespace {

TEST(Utf8, ValidatesStrictly) {
  for (std::string_view ok : {"", "abc", "é", "名字", "\U0001F600", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  for (std::string_view bad : {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC3", "\xE5\x90", "a\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  EXPECT_EQ(lossy_utf8("a\xFF\xC3"), "a\uFFFD\uFFFD");
}

TEST(TrimWhiteSpace, RemovesAllTwentyFiveWhiteSpaceCodePoints) {
  const std::string all =
      "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
      "\u2028\u2029\u202F\u205F\u3000";
  EXPECT_EQ(trim_white_space(all), "");
  EXPECT_EQ(trim_white_space(all + "x y" + all), "x y");
  // Not white space: zero-width space, BOM.
  EXPECT_EQ(trim_white_space("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  // A malformed tail stops the trim instead of cutting into it.
  EXPECT_EQ(trim_white_space(" x\xE3\x80"), "x\xE3\x80");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(debug_quoted("Desk \"Lamp\" \\"), R"("Desk \"Lamp\" \\")");
  EXPECT_EQ(debug_quoted(std::string("\t\r\n\0\x01\x1f\x7f", 7)), R"("\t\r\n\0\u{1}\u{1f}\u{7f}")");
  // C1 controls are escaped; other non-ASCII text (no-break space, Chinese)
  // stays as it is.
  EXPECT_EQ(debug_quoted("a\u0085b\u009f\u00a0台灯"), "\"a\\u{85}b\\u{9f}\u00a0台灯\"");
  EXPECT_EQ(debug_quoted("\xC2"), "\"\xC2\"");  // a lone lead byte passes through
}

}  // namespace
}  // namespace qarno::common::utils
