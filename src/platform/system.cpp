/*
 * Makes a failing process end with a line on standard error. install_process_guards prepares the
 * descriptors, the signal and the terminate handler; after that an uncaught exception reaches
 * on_terminate, which words it for panic, and panic writes through log_line and exits.
 * equal_constant_time stands apart and shares no state with the rest.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/os_error.h"

namespace tovik::platform {

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from leaving the loop at the first difference. diff gathers the
  // XOR of each byte pair, so one unequal pair leaves it nonzero.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void log_line(std::string_view line) noexcept {
  // One write per line so lines from two threads never interleave.
  std::string s;
  try {
    s.reserve(line.size() + 1);
    s.append(line);
    s.push_back('\n');
  } catch (...) {
    return;
  }
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void panic(std::string_view message) noexcept {
  log_line(message);
  _exit(EXIT_FAILURE);
}

namespace {

[[noreturn]] void on_terminate() noexcept {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      panic(std::string("panic: uncaught exception: ") + ex.what());
    } catch (...) {
    }
    panic("panic: uncaught exception of unknown type");
  }
  panic("panic: terminate called");
}

}  // namespace

void install_process_guards() {
  // Closed standard descriptors would be handed to the next open(), and a timing line could
  // then land in a queue file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // open() takes the lowest free number, so n is normally fd itself and must stay open; only a
      // different n is copied onto fd and closed.
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        ::close(n);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
}

}  // namespace tovik::platform
