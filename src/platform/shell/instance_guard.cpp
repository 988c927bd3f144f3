/*
 * The first process to bind a socket name keeps listening on it; a later one with the same name
 * sends its encoded handover there and exits. The listener then accepts connections on the GLib
 * main loop, gathers each frame in a heap-allocated peer and passes the decoded handover to one
 * shared callback. The claim must have returned true before serving starts, since that is what
 * sets the listening descriptor. Both ends check that the other runs under the same user.
 */
#include "platform/shell/instance_guard.h"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/system.h"

namespace tovik::shell {

namespace {

// Bounds both sides: the sender's whole attempt, retries and acknowledgement included, and the
// life of each accepted connection.
constexpr int kHandoverTimeoutMs = 2000;

// Builds a Linux abstract address: the leading NUL keeps the name off the file system, so no stale
// socket file can block a later start. The length must be exact, as every counted byte belongs to
// the name: 10 characters give 2 + 1 + 10 = 13. With a 108-byte path field, names are cut at 107
// bytes.
sockaddr_un address_of(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

int64_t now_ms_mono() { return static_cast<int64_t>(platform::posix_clock().monotonic_ms()); }

// Sends all of `data` before `deadline`.
bool send_all(int fd, const std::string& data, int64_t deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Recomputed each turn, so partial sends share one deadline: after 1500 of 2000 ms, poll may
    // wait only 500.
    int64_t left = deadline - now_ms_mono();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without MSG_NOSIGNAL, a receiver that has closed would kill this process with SIGPIPE
    // instead of failing the call.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One connection of a later copy, read without blocking the UI thread.
struct Peer {
  // Owned by the peer and closed with it, while the callback is only borrowed. A source id of 0
  // means there is nothing to remove.
  int fd;
  std::string buffer;
  guint io_source = 0;
  guint timeout_source = 0;
  std::function<void(Handover)>* on_handover;
};

// A handler running from one of these sources must zero its own id first, because its
// G_SOURCE_REMOVE return already removes that source.
void close_peer(Peer* peer) {
  if (peer->io_source) g_source_remove(peer->io_source);
  if (peer->timeout_source) g_source_remove(peer->timeout_source);
  close(peer->fd);
  delete peer;
}

gboolean on_peer_timeout(gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  peer->timeout_source = 0;
  close_peer(peer);
  return G_SOURCE_REMOVE;
}

gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
  return platform::guard_callback("instance guard", [&]() -> gboolean {
    auto* peer = static_cast<Peer*>(data);
    char buf[4096];
    for (;;) {
      // Reads until the socket is drained; a 5000-byte frame may arrive as 4096 and then 904, with
      // the buffer keeping the first part between calls.
      ssize_t n = recv(peer->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n <= 0) break;  // closed before a whole frame: drop it
      peer->buffer.append(buf, static_cast<size_t>(n));
      uint32_t len = 0;
      const FrameState state = frame_state(peer->buffer, len);
      if (state == FrameState::too_large) break;
      if (state == FrameState::need_more) continue;
      Handover h;
      // The body starts after the 4-byte length. The acknowledgement goes out even if decoding
      // fails, so the sender need not wait for its timeout.
      bool ok = decode_handover(peer->buffer.substr(4, len), h);
      char ack = 1;
      (void)send(peer->fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Copied out because close_peer deletes the peer before the callback runs.
      auto* callback = peer->on_handover;
      peer->io_source = 0;
      close_peer(peer);
      if (ok) (*callback)(std::move(h));
      return G_SOURCE_REMOVE;
    }
    peer->io_source = 0;
    close_peer(peer);
    return G_SOURCE_REMOVE;
  });
}

}  // namespace

std::string InstanceGuard::socket_name(const std::string& identifier, unsigned uid,
                                       const std::string& suffix) {
  return instance_socket_name(identifier, uid, suffix);
}

// Returns true once listening and false if no socket could be set up; when the name is taken it
// does not return.
bool InstanceGuard::claim_or_hand_over(const std::string& name, const Handover& self) {
  socklen_t len;
  sockaddr_un addr = address_of(name, len);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (listen(fd, 16) != 0) {
      close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  // Saved before close, which may overwrite errno.
  int bind_err = errno;
  close(fd);
  if (bind_err != EADDRINUSE) return false;

  // Another copy holds the name: hand over and leave, whatever happens.
  int64_t deadline = now_ms_mono() + kHandoverTimeoutMs;
  std::string frame = encode_handover(self);
  for (;;) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) break;
    int r = connect(c, reinterpret_cast<sockaddr*>(&addr), len);
    if (r != 0 && errno == EAGAIN) {  // backlog full: the running copy is busy
      close(c);
      if (now_ms_mono() >= deadline) break;
      usleep(50 * 1000);
      continue;
    }
    if (r != 0 && errno == ECONNREFUSED) {  // bound but not yet listening
      close(c);
      if (now_ms_mono() >= deadline) break;
      usleep(50 * 1000);
      continue;
    }
    if (r == 0) {
      ucred cred{};
      socklen_t cl = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.uid == getuid() &&
          send_all(c, frame, deadline)) {
        // Waits for the acknowledgement, but its value is unused: a byte, a closed connection or
        // the deadline all end the wait.
        for (;;) {
          int64_t left = deadline - now_ms_mono();
          if (left <= 0) break;
          pollfd p{c, POLLIN, 0};
          int pr = poll(&p, 1, static_cast<int>(left));
          if (pr < 0 && errno == EINTR) continue;
          if (pr > 0) {
            char ack;
            (void)recv(c, &ack, 1, MSG_DONTWAIT);
          }
          break;
        }
      }
    }
    close(c);
    break;
  }
  // Reached after a failed handover too; skips atexit handlers and static destructors.
  _exit(0);
}

void InstanceGuard::serve(std::function<void(Handover)> on_handover) {
  auto* callback = new std::function<void(Handover)>(std::move(on_handover));  // lives as long as the process
  g_unix_fd_add(
      fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        return platform::guard_callback("instance guard", [&]() -> gboolean {
          // Takes one connection per dispatch; others still queued keep the descriptor readable
          // and trigger it again.
          int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) return G_SOURCE_CONTINUE;
          ucred cred{};
          socklen_t cl = sizeof cred;
          if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != getuid()) {
            close(c);
            return G_SOURCE_CONTINUE;
          }
          auto* peer = new Peer{c, {}, 0, 0, static_cast<std::function<void(Handover)>*>(data)};
          peer->io_source = g_unix_fd_add(c, G_IO_IN, on_peer_readable, peer);
          // Not restarted when bytes arrive, so a slow sender cannot hold a peer open.
          peer->timeout_source = g_timeout_add(kHandoverTimeoutMs, on_peer_timeout, peer);
          return G_SOURCE_CONTINUE;
        });
      },
      callback);
}

}  // namespace tovik::shell
