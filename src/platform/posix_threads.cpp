// The thread facility on std::thread (pthreads).
#include <system_error>
#include <thread>

#include "platform/os_error.h"
#include "platform/threads.h"

namespace tovik::platform {
namespace {

class PosixThreads final : public Threads {
 public:
  // std::thread reports a failed start by throwing; here it becomes an Error with the same code.
  // An exception that escapes `body` would end the process, so `body` must handle its own.
  Result<void> start_detached(std::function<void()> body) override {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      return Error{os_error_text(e.code().value()), e.code().value()};
    }
    return {};
  }
};

}  // namespace

Threads& posix_threads() {
  static PosixThreads instance;
  return instance;
}

}  // namespace tovik::platform
