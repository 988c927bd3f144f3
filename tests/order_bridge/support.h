/*
 * Runs the bridge inside the test process and talks to it as a client would. TestServer builds a
 * state over a folder, listens on a port chosen by the system and serves connections one after
 * another on its own thread. Tests send it text from post and the JSON builders through
 * http_exchange and compare the answer with reply or stored. RecordingEmitter watches the events,
 * and ScopedFiles swaps the file system under the state's mutex to make writes fail. Folder,
 * emitter and replacement file system must outlive their use by the server.
 */
#pragma once
// Shared pieces of the bridge tests: temp folders, loopback clients, an in-process server on an
// ephemeral port, and the reply bytes the extension must see.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "order_bridge/bridge_state.h"
#include "order_bridge/endpoint.h"
#include "order_bridge/startup.h"

#include "../platform/fault_files.h"

namespace obtest {

namespace fs = std::filesystem;
using namespace tovik::order_bridge;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer of its own,
    // which afterwards holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "order-bridge-XXXXXX").string();
    // A constructor cannot return a failure and the test macros do not work in one, so the run
    // stops here.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // With an error code the removal reports a failure instead of throwing, which a destructor
    // must not do. A folder left behind does not fail the test.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened gives an empty string, so a test that cares whether the file exists
// has to ask separately.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// TestServer installs this as its pairing key and post sends it by default, so requests are paired
// unless a test passes another key.
inline const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kEmptyInbox = R"({"pending":[],"acknowledged":[]})";

// The reply as the extension must receive it, spelled out independently of the server code.
inline std::string reply(std::string_view status, bool ok, std::string_view message, uint64_t accepted = 0) {
  // The message goes in as it is, so a caller must pass it already escaped for JSON.
  std::string body = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"message\":\"" +
                     std::string(message) + "\",\"accepted\":" + std::to_string(accepted) + "}";
  // The length counts bytes, not letters. For an accepted message of one letter x and a count of 0
  // the body has 38 bytes.
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: "
         "POST, "
         "OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, X-QVW-Pairing-Key\r\nConnection: "
         "close\r\n\r\n" +
         body;
}

// Hands back a connected descriptor that the caller must close, or -1 once the failed socket has
// been closed here.
inline int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Lets small pieces leave at once, so a request sent in several parts does not wait for earlier
  // parts to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // One call may take just part of the data, hence the loop. If the server has already closed,
    // the flag turns the signal that would end the test process into an ordinary error.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the server closes (or `limit_ms` passes); `closed` tells which.
inline std::string read_to_end(int fd, int limit_ms = 10000, bool* closed = nullptr) {
  std::string out;
  // The deadline is fixed once for the whole read, so a server that trickles bytes cannot stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  if (closed) *closed = false;
  char buf[16384];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // On a timeout the bytes received so far are returned and closed stays false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as a close just as an orderly end does, since in both cases nothing more will
    // come.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// One request on a fresh connection; the whole reply up to the server's close.
inline std::string http_exchange(uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  // The result is ignored because a server may answer and close before it has taken the whole
  // request; its reply is still worth reading.
  send_all(fd, request);
  bool closed = false;
  std::string out = read_to_end(fd, 10000, &closed);
  ::close(fd);
  // The marker makes a comparison with the expected reply fail even when all the reply's bytes
  // arrived but the connection stayed open.
  if (!closed) out += "<not closed>";
  return out;
}

inline std::string post(std::string_view path, std::string_view body, std::string_view key = kKey,
                        std::string_view extra_headers = "") {
  // Extra headers are placed between complete lines, so each one passed in must bring its own line
  // ending.
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1:17841\r\nContent-Type: application/json\r\n" +
         "X-QVW-Pairing-Key: " + std::string(key) + "\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string order_json(std::string_view id, std::string_view buyer = "Ann",
                              std::string_view item = "Mug", std::string_view type = "sale",
                              std::string_view created_at = "1700000000000") {
  // Nothing is escaped or quoted beyond the fixed marks. The timestamp stands bare, so a test can
  // pass null or a malformed number there.
  return "{\"orderId\":\"" + std::string(id) + "\",\"buyer\":\"" + std::string(buyer) + "\",\"item\":\"" +
         std::string(item) + "\",\"type\":\"" + std::string(type) +
         "\",\"createdAt\":" + std::string(created_at) + "}";
}

inline std::string batch_json(std::string_view format, const std::vector<std::string>& orders) {
  std::string s = "{\"format\":\"" + std::string(format) + "\",\"orders\":[";
  // The orders are finished JSON texts and are joined with commas: a and b become [a,b], and no
  // orders give an empty array.
  for (size_t i = 0; i < orders.size(); ++i) s += (i ? "," : "") + orders[i];
  return s + "]}";
}

inline std::string real_batch(const std::vector<std::string>& orders) {
  return batch_json("qvw-real-orders-v1", orders);
}
inline std::string sim_batch(const std::vector<std::string>& orders) {
  return batch_json("qvw-simulated-orders-v1", orders);
}

inline std::string stored(uint64_t accepted) {
  return reply("200 OK", true, "Orders durably accepted; awaiting desktop acknowledgement", accepted);
}

// Records events; an optional hook runs on the emitting (bridge) thread.
struct RecordingEmitter {
  // Atomic because the bridge thread counts while the test thread reads.
  std::atomic<int> count{0};
  std::function<void(std::function<void(std::string)>&)> hook;
  tovik::platform::Emitter emitter() {
    // The function keeps a pointer to this recorder, so the recorder must outlive the server that
    // was given it.
    return [this](std::string_view event, std::string payload, std::function<void(std::string)> on_error) {
      if (event == kRealOrdersReadyEvent && payload == "null") ++count;
      // The error callback is passed by reference, so a hook can call it at once or move it out
      // for later.
      if (hook) hook(on_error);
    };
  }
};

// A bridge state over a temp folder, served on an ephemeral loopback port by a thread of its own.
class TestServer {
 public:
  // The state is filled in before the thread starts, so this needs no lock. Note that the real
  // inbox comes before the simulated one in the arguments.
  explicit TestServer(const fs::path& folder, tovik::platform::Emitter emitter = quiet(), Inbox real = {},
                      Inbox simulated = {})
      : state_(std::make_shared<BridgeState>()) {
    state_->simulated_inbox = Channel(std::move(simulated));
    state_->pairing_key = kKey;
    state_->simulated_inbox_path = folder / "simulated-inbox.json";
    state_->real_inbox = Channel(std::move(real));
    state_->real_inbox_path = folder / "real-inbox.json";
    // Port 0 lets the system pick a free one, so servers in different tests do not collide. The
    // number is then read back from the socket.
    auto l = open_bridge_listener(tovik::platform::posix_sockets(), 0);
    if (!l) std::abort();
    listener_ = std::move(*l);
    port_ = *tovik::platform::posix_sockets().local_port(listener_.get());
    thread_ = std::thread([this, emitter = std::move(emitter)] {
      while (!stop_.load()) serve_next_connection(listener_.get(), *state_, emitter);
    });
  }
  ~TestServer() {
    // The flag is set before the shutdown wakes the waiting thread. In the other order the thread
    // could wake, find the flag still clear and go round again. The join then keeps the members
    // alive until the thread has left them.
    stop_.store(true);
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  static tovik::platform::Emitter quiet() {
    return [](std::string_view, std::string, std::function<void(std::string)>) {};
  }
  uint16_t port() const { return port_; }
  // The serving thread works on the same object, so tests should hold its mutex when they touch it
  // during requests.
  BridgeState& state() { return *state_; }

 private:
  std::shared_ptr<BridgeState> state_;
  tovik::platform::Fd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fails every call of one step of an inbox write ("create", "write", "fsync", "rename") with an errno.
inline tovik::testfs::FaultFiles failing_files(std::string_view step, int error) {
  using Op = tovik::testfs::FaultFiles::Op;
  // Any name other than the first three selects the rename, so a misspelt step silently tests that
  // one.
  const Op op = step == "create"  ? Op::create_or_truncate
                : step == "write" ? Op::write
                : step == "fsync" ? Op::fsync
                                  : Op::rename;
  // The empty name matches any file and the zero matches every call. The object holds a mutex and
  // cannot be moved, so it is built directly in the caller's variable.
  return tovik::testfs::FaultFiles({{op, "", 0, error}});
}

// Hands a bridge state another file system for one scope.
class ScopedFiles {
 public:
  ScopedFiles(BridgeState& state, tovik::platform::FileSystem& files) : state_(state) {
    // The server may be handling a request, so the pointer is swapped under the same mutex. It is
    // borrowed: the replacement must outlive this scope.
    std::lock_guard lock(state_.mutex);
    saved_ = state_.env.files;
    state_.env.files = &files;
  }
  ~ScopedFiles() {
    std::lock_guard lock(state_.mutex);
    // Puts back what was found at the start, so nested scopes unwind in the right order.
    state_.env.files = saved_;
  }

 private:
  BridgeState& state_;
  tovik::platform::FileSystem* saved_;
};

}  // namespace obtest
