/*
 * Runs a callback body and hands back its result; a throw becomes a panic naming `where`, which
 * ends the process.
 */
#pragma once
#include <exception>
#include <string>

namespace tovik::platform {

template <class F>
auto guard_callback(const char* where, F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    panic(std::string("panic in ") + where + ": " + e.what());
  } catch (...) {
    panic(std::string("panic in ") + where + ": unknown exception");
  }
}

}  // namespace tovik::platform
