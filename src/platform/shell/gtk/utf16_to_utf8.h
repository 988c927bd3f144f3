#pragma once
// The page's strings are UTF-16 code units; the page channel carries them as UTF-8, made in the
// web process, so that the socket carries half the bytes of a JSON text and the program takes
// the text as it comes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "frame_words.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tovik::shell::channel {

// Appends the UTF-8 of `count` code units (host order, any alignment); a lone surrogate half
// becomes U+FFFD. `out` keeps its room between calls, which spares a fresh buffer's page faults.
inline void append_utf8_of_utf16(std::string& out, const void* data, size_t count) {
  const char* units = static_cast<const char*>(data);
  auto unit = [units](size_t k) {
    char16_t u;
    std::memcpy(&u, units + k * 2, sizeof u);
    return u;
  };
  const size_t start = out.size();
  out.resize(start + count);
  char* o = out.data() + start;
  size_t i = 0;
  for (;;) {
    // Runs of ASCII sixteen, then four units at a time: most of a JSON text.
#ifdef __SSE2__
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (i + 16 <= count) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i * 2));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i * 2 + 16));
      const __m128i wide = _mm_and_si128(_mm_or_si128(a, b), high);
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(wide, _mm_setzero_si128())) != 0xFFFF) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
      o += 16;
      i += 16;
    }
#endif
    while (i + 4 <= count) {
      uint64_t four;
      std::memcpy(&four, units + i * 2, sizeof four);
      if (four & 0xFF80FF80FF80FF80ull) break;
      o[0] = static_cast<char>(unit(i));
      o[1] = static_cast<char>(unit(i + 1));
      o[2] = static_cast<char>(unit(i + 2));
      o[3] = static_cast<char>(unit(i + 3));
      o += 4;
      i += 4;
    }
    while (i < count && unit(i) < 0x80) *o++ = static_cast<char>(unit(i++));
    if (i == count) break;
    // Wider text: room for three bytes per remaining unit (a pair, two units, takes four).
    const size_t at = static_cast<size_t>(o - out.data());
    if (out.size() < at + (count - i) * 3) {
      out.resize(at + (count - i) * 3);
      o = out.data() + at;
    }
    while (i < count && unit(i) >= 0x80) {
      uint32_t c = unit(i++);
      if (c >= 0xD800 && c <= 0xDBFF && i < count && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i++) - 0xDC00u);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
      } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      }
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

// One part of a request frame: its UTF-8 byte count (32-bit, host order), then its UTF-8.
inline void append_utf8_part(std::string& out, const void* units, size_t count) {
  const size_t at = out.size();
  append_u32(out, 0);
  if (count) append_utf8_of_utf16(out, units, count);
  put_u32(out, at, static_cast<uint32_t>(out.size() - at - sizeof(uint32_t)));
}

// The same for the bytes of code units; an odd last byte is ignored.
inline std::string utf16_to_utf8(std::string_view bytes) {
  std::string out;
  append_utf8_of_utf16(out, bytes.data(), bytes.size() / 2);
  return out;
}

}  // namespace tovik::shell::channel
