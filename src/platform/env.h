#pragma once
// Every facility of the operating system the program's modules use, handed to them in one piece.
// The program runs on posix_env(); tests hand in wrappers that fail or record calls.
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/random.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace tovik::platform {

struct Env {
  FileSystem* files;
  Clock* clock;
  Random* random;
  Threads* threads;
  Sockets* sockets;
};

// The real facilities.
const Env& posix_env();

// posix_env() with another file system.
inline Env env_with_files(FileSystem& files) {
  Env env = posix_env();
  env.files = &files;
  return env;
}

}  // namespace tovik::platform
