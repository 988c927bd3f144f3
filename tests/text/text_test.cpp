#include <gtest/gtest.h>

#include <string>

#include "text/hex.h"
#include "text/line_column.h"
#include "text/utf8.h"

namespace tovik::text {
namespace {

TEST(Utf8, DecodesWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    size_t length;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xA0", 0, 0},          // overlong space
      {"\xE0\x80\xA0", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // lone continuation
      {"\xC3\x28", 0, 0},          // bad continuation
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.length) << c.bytes;
    if (c.length) {
      EXPECT_EQ(cp, c.cp) << c.bytes;
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length != 0) << c.bytes;
    if (c.length) {
      std::string out;
      append_utf8(out, c.cp);
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(Hex, DigitsOfBothCasesOnly) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : std::string("gG/:@`\0 ", 8)) EXPECT_FALSE(is_hex(c)) << int(c);
}

TEST(LineColumn, CountsLinesBeforeThePosition) {
  const std::string t = "ab\ncd\n";
  EXPECT_EQ(line_column(t, 0).line, 1u);
  EXPECT_EQ(line_column(t, 0).column, 1u);
  EXPECT_EQ(line_column(t, 2).column, 3u);  // the newline itself is on line 1
  EXPECT_EQ(line_column(t, 3).line, 2u);
  EXPECT_EQ(line_column(t, 3).column, 1u);
  EXPECT_EQ(line_column(t, 99).line, 3u);  // past the end: just after the last byte
  EXPECT_EQ(line_column(t, 99).column, 1u);
}

}  // namespace
}  // namespace tovik::text
