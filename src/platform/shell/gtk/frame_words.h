#pragma once
// The page channel's frames carry their lengths, ids and counts as 32-bit words in host order (both
// ends run on one machine), at any alignment.
#include <cstdint>
#include <cstring>
#include <string>

namespace tovik::shell::channel {

inline void append_u32(std::string& out, uint32_t v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

inline uint32_t read_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes `v` over the word at `at`: a length known only once what it counts has been appended.
inline void put_u32(std::string& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, sizeof v); }

}  // namespace tovik::shell::channel
