#pragma once
// The one UTF-8 implementation: strict decoding (no overlong forms, no surrogates, nothing above
// U+10FFFF), encoding, and the Unicode White_Space property.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tovik::text {

inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence that starts at p (p < end), 0 when there is none.
inline size_t utf8_length(const char* p, const char* end) {
  auto b = [&](ptrdiff_t k) { return static_cast<unsigned char>(p[k]); };
  auto cont = [&](ptrdiff_t k) { return (b(k) & 0xC0) == 0x80; };
  const ptrdiff_t n = end - p;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Decodes the well-formed sequence at s[i] (i < s.size()) into `cp`; returns its length, 0 when
// the bytes there are not UTF-8 (`cp` is then unspecified).
inline size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const char* p = s.data() + i;
  const size_t n = utf8_length(p, s.data() + s.size());
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    case 4: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    default: break;
  }
  return n;
}

inline bool is_valid_utf8(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (p < end) {
    // ASCII 32, then eight bytes at a time.
    uint64_t w[4];
    while (end - p >= 32 && (std::memcpy(w, p, 32), ((w[0] | w[1] | w[2] | w[3]) & kHigh) == 0)) p += 32;
    if (p == end) break;
    if (end - p >= 8 && (std::memcpy(w, p, 8), (w[0] & kHigh) == 0)) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Unicode White_Space.
inline bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace tovik::text
