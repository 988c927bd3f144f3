#pragma once
// The random facility.
#include <cstddef>
#include <string>

#include "base/result.h"

namespace tovik::platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `buf` with bytes from the system's cryptographic generator.
  virtual Result<void> fill(void* buf, size_t size) = 0;
};

Random& posix_random();

// `size` random bytes as lowercase hexadecimal text (2 x size characters).
Result<std::string> random_hex(Random& random, size_t size);

}  // namespace tovik::platform
