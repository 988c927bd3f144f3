#pragma once
// The thread facility.
#include <functional>

#include "base/result.h"

namespace tovik::platform {

class Threads {
 public:
  virtual ~Threads() = default;
  // Runs `body` on a new thread that is never joined.
  virtual Result<void> start_detached(std::function<void()> body) = 0;
};

Threads& posix_threads();

}  // namespace tovik::platform
