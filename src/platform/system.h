#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovik::platform {

// Fills `buf` from getrandom(2).
Result<void> random_bytes(void* buf, size_t size);
// `size` random bytes as lowercase hexadecimal text (2 x size characters).
Result<std::string> random_hex(size_t size);
// True when `a` and `b` hold the same bytes; the time taken depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);
// Milliseconds since the Unix epoch (CLOCK_REALTIME).
uint64_t now_ms();
// Monotonic milliseconds, for timing lines.
double monotonic_ms();

// One line to fd 2, then _exit(EXIT_FAILURE): nothing is unwound, no other thread runs on.
[[noreturn]] void panic(std::string_view message) noexcept;
// std::terminate and uncaught exceptions go through panic; descriptors 0-2 are reopened on
// /dev/null when closed; SIGPIPE is ignored.
void install_process_guards();
// Writes one diagnostic line to standard error in a single write.
void log_line(std::string_view line) noexcept;

// Wraps the body of a C callback: no exception ever unwinds through C frames.
template <class F>
auto guard_callback(const char* where, F&& f) noexcept -> decltype(f());

}  // namespace tovik::platform

#include "platform/system_inl.h"
