#pragma once
// Both ends of the page channel write to a non-blocking socket and keep what it does not take yet.
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace tovik::shell::channel {

// Sends as much of `out` as the socket takes now and drops what went; false on a failed socket.
inline bool send_what_fits(int fd, std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  out.erase(0, done);
  return true;
}

}  // namespace tovik::shell::channel
