#pragma once
#include <cstddef>

namespace tovik::queue_store {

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
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace tovik::queue_store
