/*
 * Checks how the process ends on a failure, and the random source and clocks. Panics end the
 * process, so they run in death tests: the statement executes in a child, and the parent matches
 * its exit code and error output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/system.h"

using namespace tovik::platform;

namespace {

TEST(Process, PanicWritesOneLineAndExitsWithFailure) {
  EXPECT_EXIT(panic("panic: something broke"), testing::ExitedWithCode(1), "^panic: something broke\n$");
}

TEST(Process, UncaughtExceptionsOnAnyThreadEndThroughPanic) {
  EXPECT_EXIT(
      {
        install_process_guards();
        std::thread([] { throw std::runtime_error("lost in a thread"); }).join();
      },
      testing::ExitedWithCode(1), "panic: uncaught exception: lost in a thread");
}

TEST(Process, ExceptionsNeverCrossACallback) {
  EXPECT_EXIT(guard_callback("a signal handler", []() -> int { throw std::logic_error("bad state"); }),
              testing::ExitedWithCode(1), "panic in a signal handler: bad state");
  EXPECT_EQ(guard_callback("plain", [] { return 7; }), 7);
}

TEST(Process, ClosedStandardDescriptorsAreReopened) {
  // The closing happens in the child, so the runner keeps its own output. dup returns the lowest
  // free descriptor, so a result above 2 shows that 0, 1 and 2 are all taken.
  EXPECT_EXIT(
      {
        close(2);
        close(1);
        install_process_guards();
        int fd = dup(0);  // the next free descriptor must not be 1 or 2
        _exit(fd > 2 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Process, RandomBytesAndClocks) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(posix_random().fill(a, sizeof a).ok());
  ASSERT_TRUE(posix_random().fill(b, sizeof b).ok());
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
  EXPECT_GT(posix_clock().now_ms(), 1'600'000'000'000);
  double t0 = posix_clock().monotonic_ms();
  double t1 = posix_clock().monotonic_ms();
  // Two reads may fall in the same tick, so equal values are allowed.
  EXPECT_LE(t0, t1);
}

}  // namespace
