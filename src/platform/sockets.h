#pragma once
// The socket facility: the few TCP calls the order bridge makes. Every descriptor is close-on-exec;
// sends never raise SIGPIPE; calls are retried on EINTR.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace tovik::platform {

class Sockets {
 public:
  virtual ~Sockets() = default;
  // A listener on the numeric `host` and `port` (0: any free port) with SO_REUSEADDR, which lets
  // a restart bind over TIME_WAIT entries but never shares the port with a live listener.
  virtual Result<Fd> listen_tcp(std::string_view host, uint16_t port, int backlog) = 0;
  // The port a listener is bound to.
  virtual Result<uint16_t> local_port(int fd) = 0;
  virtual Result<Fd> accept(int listen_fd) = 0;
  // Receive and send time-outs.
  virtual Result<void> set_timeouts(int fd, int ms) = 0;
  // One recv(2): 0 at the end of the stream; a time-out fails with EAGAIN.
  virtual Result<size_t> receive(int fd, void* buf, size_t size) = 0;
  // One send(2); may send less than asked.
  virtual Result<size_t> send(int fd, const void* data, size_t size) = 0;
};

Sockets& posix_sockets();

}  // namespace tovik::platform
