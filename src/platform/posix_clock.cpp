// The clock facility on clock_gettime(2).
#include <ctime>

#include "platform/clock.h"

namespace tovik::platform {
namespace {

class PosixClock final : public Clock {
 public:
  // Wall-clock time, which can jump when the system clock is set. Whole milliseconds only: 5 s and
  // 1999999 ns give 5001.
  int64_t now_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
  }
  // Unaffected by clock setting, so it suits measuring spans. The fraction is kept: 2 s and 500000
  // ns give 2000.5.
  double monotonic_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
};

}  // namespace

Clock& posix_clock() {
  static PosixClock instance;
  return instance;
}

}  // namespace tovik::platform
