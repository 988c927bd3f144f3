#pragma once
// The JSON lexer of our own readers (the order records' reader and the queue file's quick
// scan): strings with their escapes, surrogate pairs and strict UTF-8, and the shape of numbers,
// each with the kind and place of a fault so that each reader keeps its own messages.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/hex.h"
#include "text/utf8.h"

namespace tovik::text {

enum class StringFault {
  none,
  eof,             // the text ends inside the string (or inside an escape)
  control,         // an unescaped U+0000-U+001F
  bad_escape,      // an unknown escape letter or a bad hex digit
  lone_surrogate,  // a \u escape of half a surrogate pair
  bad_utf8,        // bytes that are not UTF-8
};

struct StringToken {
  StringFault fault = StringFault::none;
  size_t fault_at = 0;   // where the reader reports the fault
  size_t end = 0;        // just past the closing quote
  bool escaped = false;  // the string holds an escape
};

namespace detail {

// Bytes that stand for themselves inside a string: printable ASCII but the quote and the backslash.
inline constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Four hex digits at t[p]; on a fault `p` is where it is reported.
inline StringFault hex4(std::string_view t, size_t& p, uint32_t& v) {
  if (t.size() - p < 4) return StringFault::eof;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_value(t[p++]);
    if (d < 0) return StringFault::bad_escape;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return StringFault::none;
}

}  // namespace detail

namespace detail {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// Nonzero when one of the eight bytes of `x` is `b`.
inline uint64_t has_byte(uint64_t x, uint8_t b) {
  const uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHighs;
}

// Nonzero when one of the eight bytes of `x` is below `n` (n <= 128).
inline uint64_t has_below(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }

}  // namespace detail

// True when one of the eight bytes at `p` is a quote, a backslash or a control character.
inline bool needs_escape8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return (detail::has_below(x, 0x20) | detail::has_byte(x, '"') | detail::has_byte(x, '\\')) != 0;
}

// The end of the run of plain bytes (printable ASCII but '"' and '\\') that starts at t[i]: a
// string whose run ends at its closing quote needs no more work. Eight bytes at a time.
inline size_t skip_plain(std::string_view t, size_t i) {
  const char* d = t.data();
  while (i + 8 <= t.size()) {
    uint64_t x;
    std::memcpy(&x, d + i, 8);
    const uint64_t hits = (x & detail::kHighs) | detail::has_below(x, 0x20) | detail::has_byte(x, '"') |
                          detail::has_byte(x, '\\');
    if (hits != 0) {
      // The lowest flagged byte is always a true one (false flags only sit above a true one).
      if constexpr (std::endian::native == std::endian::little) return i + (std::countr_zero(hits) >> 3);
      break;
    }
    i += 8;
  }
  while (i < t.size() && detail::kPlainByte[static_cast<unsigned char>(t[i])]) ++i;
  return i;
}

// Lexes the string whose opening quote is just before `i`. With `out`, the decoded text is
// appended to it once the first escape is met; a string without escapes appends nothing (its
// text is then t.substr(i, end - 1 - i)).
inline StringToken lex_json_string(std::string_view t, size_t i, std::string* out) {
  StringToken r;
  size_t p = i;
  // The usual string: plain bytes up to the closing quote.
  p = skip_plain(t, p);
  if (p < t.size() && t[p] == '"') {
    r.end = p + 1;
    return r;
  }
  size_t run = i;  // start of the bytes not yet appended
  auto fault = [&](StringFault f, size_t at) {
    r.fault = f;
    r.fault_at = at;
    return r;
  };
  while (true) {
    if (p >= t.size()) return fault(StringFault::eof, p);
    const auto c = static_cast<unsigned char>(t[p]);
    if (c == '"') {
      if (out && r.escaped) out->append(t.data() + run, p - run);
      r.end = p + 1;
      return r;
    }
    if (c < 0x20) return fault(StringFault::control, p);
    if (c == '\\') {
      if (out) out->append(t.data() + run, p - run);
      r.escaped = true;
      if (++p >= t.size()) return fault(StringFault::eof, p);
      const char e = t[p++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          const size_t at = p - 2;
          uint32_t cp;
          if (auto f = detail::hex4(t, p, cp); f != StringFault::none) return fault(f, p);
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fault(StringFault::lone_surrogate, at);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t.substr(p, 2) != "\\u") return fault(StringFault::lone_surrogate, at);
            p += 2;
            uint32_t low;
            if (auto f = detail::hex4(t, p, low); f != StringFault::none) return fault(f, p);
            if (low < 0xDC00 || low > 0xDFFF) return fault(StringFault::lone_surrogate, at);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          break;
        }
        default: return fault(StringFault::bad_escape, p - 1);
      }
      if (plain && out) out->push_back(plain);
      run = p;
      continue;
    }
    if (c < 0x80) {
      p = skip_plain(t, p + 1);
      continue;
    }
    const size_t n = utf8_length(t.data() + p, t.data() + t.size());
    if (n == 0) return fault(StringFault::bad_utf8, p);
    p += n;
  }
}

}  // namespace tovik::text

namespace tovik::text {

enum class NumberFault { none, eof, invalid };

// The shape of one JSON number: where its integer digits are and whether it has a fraction or
// an exponent. The value is left to the reader.
struct NumberToken {
  NumberFault fault = NumberFault::none;
  size_t fault_at = 0;
  size_t end = 0;
  bool negative = false;
  bool is_float = false;
  size_t int_begin = 0, int_end = 0;
};

// Lexes the number that starts at t[i] ('-' or a digit). A sign at the very end is `eof`; a
// missing digit anywhere else is `invalid`, placed at the byte where the digit should be.
inline NumberToken lex_json_number(std::string_view t, size_t i) {
  NumberToken r;
  size_t p = i;
  auto digit = [&t](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  auto fault = [&](NumberFault f, size_t at) {
    r.fault = f;
    r.fault_at = at;
    return r;
  };
  if (p < t.size() && t[p] == '-') {
    r.negative = true;
    ++p;
  }
  if (p >= t.size()) return fault(NumberFault::eof, p);
  r.int_begin = p;
  if (t[p] == '0') {
    ++p;
  } else if (digit(p)) {
    while (digit(p)) ++p;
  } else {
    return fault(NumberFault::invalid, p);
  }
  r.int_end = p;
  if (p < t.size() && t[p] == '.') {
    r.is_float = true;
    ++p;
    if (!digit(p)) return fault(NumberFault::invalid, p);
    while (digit(p)) ++p;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    r.is_float = true;
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (!digit(p)) return fault(NumberFault::invalid, p);
    while (digit(p)) ++p;
  }
  r.end = p;
  return r;
}

}  // namespace tovik::text
