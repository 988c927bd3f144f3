#pragma once
// Where the quotes of a JSON text are, found 64 bytes at a time, and where the next byte is that
// stops a plain string other than a quote (a backslash, a control byte, a byte beyond ASCII).
// Between two quotes with no such byte lies a plain string, so a reader moving forward through
// a text of plain strings finds each string's end with one bit scan.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovik::text {

class QuoteIndex {
 public:
  QuoteIndex() = default;
  explicit QuoteIndex(std::string_view t) { reset(t); }

  void reset(std::string_view t) {
    t_ = t;
    block_ = kNone;
    quotes_ = 0;
    special_from_ = kNone;
    special_ = 0;
  }

  // The first '"' at or after i, or the text's size.
  [[gnu::always_inline]] size_t next_quote(size_t i) {
    if (i >= t_.size()) return t_.size();
    size_t block = i / 64;
    if (block != block_) load(block);
    uint64_t bits = quotes_ & (~uint64_t{0} << (i % 64));
    while (bits == 0) {
      if ((block_ + 1) * 64 >= t_.size()) return t_.size();
      load(block_ + 1);
      bits = quotes_;
    }
    const size_t at = block_ * 64 + static_cast<size_t>(std::countr_zero(bits));
    return at < t_.size() ? at : t_.size();
  }

  // The first backslash, control byte or byte beyond ASCII at or after i, or the text's size.
  // Asked with growing i, the text is read once.
  size_t next_special(size_t i) {
    if (special_from_ <= i && i <= special_) return special_;
    special_from_ = i;
    special_ = scan_special(i);
    return special_;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  void load(size_t block) {
    block_ = block;
    const size_t at = block * 64;
    if (t_.size() - at >= 64) {
      quotes_ = quote_mask(t_.data() + at);
    } else {
      char tail[64] = {};
      std::memcpy(tail, t_.data() + at, t_.size() - at);
      quotes_ = quote_mask(tail);
    }
  }

  // Bit k set where p[k] is a quote.
  static uint64_t quote_mask(const char* p) {
#if defined(__SSE2__)
    const __m128i q = _mm_set1_epi8('"');
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, q)))) << (16 * k);
    }
    return m;
#else
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) {
      uint64_t x;
      std::memcpy(&x, p + 8 * k, 8);
      if constexpr (std::endian::native == std::endian::big) x = byteswap(x);
      const uint64_t y = x ^ 0x2222222222222222ull;
      // High bit set in each byte of y that is zero, with no false flags.
      const uint64_t zero = ~(((y & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | y) & 0x8080808080808080ull;
      m |= (((zero >> 7) * 0x0102040810204080ull) >> 56) << (8 * k);
    }
    return m;
#endif
  }

  static uint64_t byteswap(uint64_t x) {
    uint64_t r = 0;
    for (int k = 0; k < 8; ++k) r = (r << 8) | ((x >> (8 * k)) & 0xFF);
    return r;
  }

  size_t scan_special(size_t i) const {
    const char* d = t_.data();
    const size_t n = t_.size();
#if defined(__SSE2__)
    // Signed, bytes beyond ASCII are below 0x20 too.
    const __m128i low = _mm_set1_epi8(0x20);
    const __m128i slash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(x, low), _mm_cmpeq_epi8(x, slash)));
      if (hits != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hits)));
      i += 16;
    }
#endif
    while (i < n) {
      const auto c = static_cast<unsigned char>(d[i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return i;
      ++i;
    }
    return n;
  }

  std::string_view t_;
  size_t block_ = kNone;  // the block whose quotes are in quotes_
  uint64_t quotes_ = 0;
  size_t special_from_ = kNone;  // special_ is the first special at or after this
  size_t special_ = 0;
};

}  // namespace tovik::text
