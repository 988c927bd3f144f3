/*
 * Builds the real environment once, on first use, from the POSIX facilities.
 */
#include "platform/env.h"

namespace tovik::platform {

const Env& posix_env() {
  static const Env env{&posix_files(), &posix_clock(), &posix_random(), &posix_threads(), &posix_sockets()};
  return env;
}

}  // namespace tovik::platform
