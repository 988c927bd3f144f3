/*
 * Checks UTF-8 and trims white space without copying: the trimmed result is a view into the
 * caller's bytes, which must outlive it.
 */
#include "order_bridge/text.h"

#include <cstdint>

#include "text/utf8.h"

namespace tovik::order_bridge {

bool is_valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    const size_t n = text::decode_utf8(s, start, cp);
    if (n == 0 || !text::is_white_space(cp)) break;
    start += n;
  }
  // Trailing: step back to the start of the last character each time.
  size_t end = s.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    const size_t n = text::decode_utf8(s, k, cp);
    // For "a" followed by U+00A0 (bytes C2 A0), `k` steps back to C2, `n` is 2 and `end` drops
    // from 3 to 1.
    if (n == 0 || k + n != end || !text::is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace tovik::order_bridge
