// The socket facility on POSIX sockets.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "platform/sockets.h"

namespace tovik::platform {
namespace {

class PosixSockets final : public Sockets {
 public:
  // Tries the resolved addresses in turn and returns the first socket that both binds and listens;
  // if none does, the error of the last attempt is returned.
  Result<Fd> listen_tcp(std::string_view host, uint16_t port, int backlog) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Host and port must be numeric, so no name lookup takes place and a name such as "localhost"
    // is refused.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string node(host);
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &list); rc != 0) {
      // Only this code means that the reason is in errno; the others have their own texts.
      if (rc == EAI_SYSTEM) return os_error(errno);
      return make_error(::gai_strerror(rc));
    }
    Error last = make_error("no address to bind");
    for (addrinfo* a = list; a; a = a->ai_next) {
      // Owned by the loop body, so a socket that fails to bind or listen is closed before the next
      // address is tried.
      Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd.valid()) {
        last = os_error(errno);
        continue;
      }
      const int one = 1;
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), backlog) != 0) {
        last = os_error(errno);
        continue;
      }
      ::freeaddrinfo(list);
      return fd;
    }
    ::freeaddrinfo(list);
    return last;
  }

  // Tells which port the kernel chose when the socket was bound to port 0. The address family
  // decides where the port is stored, and ntohs puts it into host byte order.
  Result<uint16_t> local_port(int fd) override {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return os_error(errno);
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return make_error("not an internet socket");
  }

  Result<Fd> accept(int listen_fd) override {
    // Setting close-on-exec within the accept leaves no gap for another thread's fork and exec to
    // inherit the socket.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return Fd(fd);
  }

  Result<void> set_timeouts(int fd, int ms) override {
    timeval tv{};
    // Split into whole seconds and microseconds: 1500 ms become 1 s and 500000 us. Zero means no
    // timeout at all.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    if (!ok) return os_error(errno);
    return {};
  }

  Result<size_t> receive(int fd, void* buf, size_t size) override {
    while (true) {
      const ssize_t n = ::recv(fd, buf, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      // For a stream socket, 0 here means that the peer has finished sending, not an error.
      return static_cast<size_t>(n);
    }
  }

  Result<size_t> send(int fd, const void* data, size_t size) override {
    while (true) {
      // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
      // process by default; this way it fails with EPIPE. The count sent may be less than `size`.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      return static_cast<size_t>(n);
    }
  }
};

}  // namespace

Sockets& posix_sockets() {
  static PosixSockets instance;
  return instance;
}

}  // namespace tovik::platform
