#pragma once
// The clock facility.
#include <cstdint>

namespace tovik::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch (CLOCK_REALTIME); negative before it.
  virtual int64_t now_ms() = 0;
  // Monotonic milliseconds, for durations.
  virtual double monotonic_ms() = 0;
};

Clock& posix_clock();

}  // namespace tovik::platform
