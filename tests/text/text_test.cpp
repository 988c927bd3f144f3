#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/hex.h"
#include "text/json_lexer.h"
#include "text/line_column.h"
#include "text/quote_index.h"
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

// Checked in strides of 32 and 8 bytes: every length and place of a fault, and never a byte past
// the view (here a stray lead byte right after it).
TEST(Utf8, ValidityInEveryStride) {
  for (size_t n = 0; n <= 80; ++n) {
    const std::string text = std::string(n, 'a') + "\xC3";
    const std::string_view view(text.data(), n);
    EXPECT_TRUE(is_valid_utf8(view)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string bad(view);
      bad[at] = '\x80';
      EXPECT_FALSE(is_valid_utf8(bad)) << n << " " << at;
      bad.replace(at, 1, "\xE2\x82\xAC");
      EXPECT_TRUE(is_valid_utf8(bad)) << n << " " << at;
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

namespace tovik::text {
namespace {

TEST(JsonString, DecodesAndPlacesEachFault) {
  struct Case {
    std::string text;  // after the opening quote
    StringFault fault;
    size_t at;          // fault position, or the end for a good string
    std::string value;  // decoded
  };
  const std::vector<Case> cases = {
      {"abc\"", StringFault::none, 4, "abc"},
      {"a\\n\\u00e9\\ud83d\\ude00\\/\"", StringFault::none, 24, "a\n\xC3\xA9\xF0\x9F\x98\x80/"},
      {"\xC3\xA9\"", StringFault::none, 3, "\xC3\xA9"},
      {"abc", StringFault::eof, 3, ""},
      {"a\\", StringFault::eof, 2, ""},
      {"\\u12", StringFault::eof, 2, ""},
      {"a\x01\"", StringFault::control, 1, ""},
      {"\\x\"", StringFault::bad_escape, 1, ""},
      {"\\u12g4\"", StringFault::bad_escape, 5, ""},
      {"ab\\ude00\"", StringFault::lone_surrogate, 2, ""},
      {"\\ud83d\"", StringFault::lone_surrogate, 0, ""},
      {"\\ud83d\\u0041\"", StringFault::lone_surrogate, 0, ""},
      {"\\ud83d\\u00", StringFault::eof, 8, ""},
      {"a\xC0\xA0\"", StringFault::bad_utf8, 1, ""},
      {"a\xED\xA0\x80\"", StringFault::bad_utf8, 1, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    const auto token = lex_json_string(c.text, 0, &out);
    EXPECT_EQ(token.fault, c.fault) << c.text;
    if (c.fault == StringFault::none) {
      EXPECT_EQ(token.end, c.at) << c.text;
      EXPECT_EQ(token.escaped ? out : c.text.substr(0, token.end - 1), c.value) << c.text;
    } else {
      EXPECT_EQ(token.fault_at, c.at) << c.text;
    }
    EXPECT_EQ(lex_json_string(c.text, 0, nullptr).fault, c.fault) << c.text;
  }
}

}  // namespace
}  // namespace tovik::text

namespace tovik::text {
namespace {

TEST(JsonNumber, ShapesAndFaults) {
  struct Case {
    std::string text;
    NumberFault fault;
    size_t at;  // fault position, or the end
    bool is_float;
  };
  const std::vector<Case> cases = {
      {"0", NumberFault::none, 1, false},       {"-12,", NumberFault::none, 3, false},
      {"01", NumberFault::none, 1, false},      {"1.5e+3]", NumberFault::none, 6, true},
      {"2E9", NumberFault::none, 3, true},      {"-", NumberFault::eof, 1, false},
      {"-x", NumberFault::invalid, 1, false},   {"1.", NumberFault::invalid, 2, false},
      {"1.e3", NumberFault::invalid, 2, false}, {"1e", NumberFault::invalid, 2, false},
      {"1e+", NumberFault::invalid, 3, false},
  };
  for (const auto& c : cases) {
    const auto token = lex_json_number(c.text, 0);
    EXPECT_EQ(token.fault, c.fault) << c.text;
    EXPECT_EQ(token.fault == NumberFault::none ? token.end : token.fault_at, c.at) << c.text;
    if (c.fault == NumberFault::none) {
      EXPECT_EQ(token.is_float, c.is_float) << c.text;
    }
  }
}

// Every quote and every stop of a plain run, at every place in blocks of 64 and at the text's end.
TEST(QuoteIndex, FindsWhatAByteByByteSearchFinds) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab:,{}\"\"\"\\\n\x7f\x80\xc3\xa9 ";
  for (int round = 0; round < 300; ++round) {
    std::string t(rng() % 200, 'x');
    // Mostly plain text, as JSON is, with the odd stop.
    for (char& c : t) c = rng() % 4 ? 'x' : alphabet[rng() % alphabet.size()];
    auto naive = [&](size_t i, auto stops) {
      while (i < t.size() && !stops(static_cast<unsigned char>(t[i]))) ++i;
      return i < t.size() ? i : t.size();
    };
    QuoteIndex index(t);
    for (size_t i = 0; i <= t.size() + 1; ++i) {
      ASSERT_EQ(index.next_quote(i), naive(i, [](unsigned char c) { return c == '"'; })) << i << " in " << t;
    }
    // Asked with growing places, and after a step back.
    for (size_t i : {size_t{0}, t.size() / 3, t.size() / 2, t.size() / 4, t.size()}) {
      ASSERT_EQ(index.next_special(i),
                naive(i, [](unsigned char c) { return c < 0x20 || c >= 0x80 || c == '\\'; }))
          << i << " in " << t;
    }
  }
}

}  // namespace
}  // namespace tovik::text
