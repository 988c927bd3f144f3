// The random facility on getrandom(2).
#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/random.h"

namespace tovik::platform {
namespace {

class PosixRandom final : public Random {
 public:
  Result<void> fill(void* buf, size_t size) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
      // getrandom may be interrupted or return fewer bytes than asked for large requests, so the
      // loop moves on by what it got until the buffer is full.
      ssize_t n = getrandom(p, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }
};

}  // namespace

Random& posix_random() {
  static PosixRandom instance;
  return instance;
}

Result<std::string> random_hex(Random& random, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string bytes(size, '\0');
  // On failure the error is returned and no partial text gets out.
  if (auto r = random.fill(bytes.data(), size); !r) return r.error();
  std::string out;
  out.reserve(2 * size);
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xAF becomes
  // "af", high half first.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace tovik::platform
