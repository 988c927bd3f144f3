#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::platform {

// True when `a` and `b` hold the same bytes; the time taken depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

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
