/*
 * Serves small HTTP/1.1 requests one connection at a time, with at most one reply before the
 * close. A request is read up to the blank line, then checked in turn for encoding, origin, route
 * and pairing key; the first check that fails decides the reply. Pairing sets a flag in the shared
 * state, while order posts go on to read their body and hand it to the intake, which sends the
 * reply itself. The shared mutex is held here just to copy the key and set the flag, so a slow
 * sender does not block the page's commands.
 */
#include "order_bridge/endpoint.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "order_bridge/text.h"
#include "platform/system.h"

namespace tovik::order_bridge {

namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kUnauthorized = "401 Unauthorized";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kLengthRequired = "411 Length Required";
constexpr std::string_view kTooLarge = "413 Payload Too Large";

enum class Route { preflight, pairing, real_orders, simulated_orders };

// Compares the whole request line byte for byte, so a query string, another version or a
// lower-case method finds no route.
std::optional<Route> route_of(std::string_view request_line) {
  if (request_line == "OPTIONS /pairing HTTP/1.1" || request_line == "OPTIONS /real-orders HTTP/1.1" ||
      request_line == "OPTIONS /simulated-orders HTTP/1.1") {
    return Route::preflight;
  }
  if (request_line == "POST /pairing HTTP/1.1") return Route::pairing;
  if (request_line == "POST /real-orders HTTP/1.1") return Route::real_orders;
  if (request_line == "POST /simulated-orders HTTP/1.1") return Route::simulated_orders;
  return std::nullopt;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The head split at line feeds, one carriage return before each removed.
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = head.find('\n', start);
    std::string_view line =
        head.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A head of `A\r\n\r\n` gives `A` and two empty lines. The result has at least one line, so
    // `front()` is valid for the caller.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Calls `f(value)` for every header line named `name`, in order, until it returns true.
template <class F>
void for_each_header(const std::vector<std::string_view>& lines, std::string_view name, F f) {
  for (const auto line : lines) {
    const size_t colon = line.find(':');
    // The request line is scanned too; the accepted ones hold no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequals(trim_unicode_space(line.substr(0, colon)), name)) continue;
    if (f(trim_unicode_space(line.substr(colon + 1)))) return;
  }
}

std::optional<std::string_view> first_header(const std::vector<std::string_view>& lines,
                                             std::string_view name) {
  std::optional<std::string_view> found;
  for_each_header(lines, name, [&](std::string_view v) {
    found = v;
    return true;
  });
  return found;
}

bool allowed_origin(std::string_view origin) {
  constexpr std::string_view prefix = "chrome-extension://";
  // 19 prefix bytes and 32 id letters make 51 bytes; the exact length rules out a trailing slash
  // or path.
  if (origin.size() != prefix.size() + 32 || !origin.starts_with(prefix)) return false;
  for (const char c : origin.substr(prefix.size())) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// An optional single '+' then decimal digits that fit in 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. With n = 1844674407370955161 a next
    // digit 5 gives the 64-bit maximum and passes; a 6 makes the bound 1844674407370955160, so it
    // is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// One receive of at most the receive area; < 0 on failure or time-out, 0 at the end of the stream.
ssize_t receive(platform::Sockets& sockets, int fd, char* area) {
  auto n = sockets.receive(fd, area, kReceiveArea);
  return n ? static_cast<ssize_t>(*n) : -1;
}

void refuse(platform::Sockets& sockets, platform::Fd& conn, std::string_view status,
            std::string_view message) {
  bridge_send_response(sockets, conn, status, bridge_error_response(message));
}

void serve_connection(platform::Fd& conn, BridgeState& state, const platform::Emitter& emitter) {
  platform::Sockets& sockets = *state.env.sockets;
  (void)sockets.set_timeouts(conn.get(), kSocketTimeoutMs);
  std::string buf;
  char area[kReceiveArea];

  // Head: up to and including the first CR LF CR LF.
  size_t head_end = 0;
  while (true) {
    const ssize_t n = receive(sockets, conn.get(), area);
    if (n <= 0) return;  // silent close
    const size_t old = buf.size();
    buf.append(area, static_cast<size_t>(n));
    if (buf.size() >= 4) {
      // The terminator may straddle two receives, so the search backs up three bytes. If 10 bytes
      // were held, ending in CR LF CR, and LF arrives, it starts at 7 and finds the match there.
      const size_t pos = buf.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
      if (pos != std::string::npos) {
        head_end = pos + 4;
        break;
      }
    }
    // Reached only while no terminator has been found. The cap is the largest allowed body plus
    // one receive area, 48000 + 8192.
    if (buf.size() > kMaxBuffered) return refuse(sockets, conn, kTooLarge, "Request too large");
  }

  const std::string_view head(buf.data(), head_end);
  if (!is_valid_utf8(head)) return refuse(sockets, conn, kBadRequest, "Invalid headers");
  // These views point into `buf`. Appending the body may move it, so header values must be read
  // before that loop.
  const auto lines = split_lines(head);

  // A request without Origin goes on; when the header is repeated, the first one counts.
  if (const auto origin = first_header(lines, "Origin"); origin && !allowed_origin(*origin)) {
    return refuse(sockets, conn, kForbidden, "Browser origin not allowed");
  }

  const auto route = route_of(lines.front());
  if (!route) return refuse(sockets, conn, kNotFound, "Endpoint unavailable");
  // Answered ahead of the key check because browsers send preflights without the custom header
  // itself.
  if (*route == Route::preflight) {
    return bridge_send_response(sockets, conn, kOk, BridgeResponse{true, "Preflight accepted", 0});
  }

  const auto presented = first_header(lines, "X-QVW-Pairing-Key");
  // Copied so that the comparison runs without the lock.
  std::string key;
  {
    std::lock_guard lock(state.mutex);
    key = state.pairing_key;
  }
  if (!presented || !platform::equal_constant_time(*presented, key)) {
    return refuse(sockets, conn, kUnauthorized,
                  "Pairing required. Enter the desktop pairing key in the extension.");
  }

  if (*route == Route::pairing) {
    {
      std::lock_guard lock(state.mutex);
      state.pairing_verified = true;
    }
    return bridge_send_response(sockets, conn, kOk, BridgeResponse{true, "Pairing verified", 0});
  }

  std::optional<uint64_t> length;
  // An unparsable value does not end the search: `abc` followed by `12` yields 12.
  for_each_header(lines, "Content-Length", [&](std::string_view v) {
    length = parse_content_length(v);
    return length.has_value();
  });
  if (!length) return refuse(sockets, conn, kLengthRequired, "Content-Length required");
  if (*length > kMaxContentLength) return refuse(sockets, conn, kTooLarge, "Request too large");

  // Body bytes may have arrived with the head. With `head_end` 200, 300 bytes held and a length of
  // 150, 50 more are awaited.
  while (buf.size() - head_end < *length) {
    const ssize_t n = receive(sockets, conn.get(), area);
    if (n <= 0) return refuse(sockets, conn, kBadRequest, "Incomplete request");
    buf.append(area, static_cast<size_t>(n));
    if (buf.size() > kMaxBuffered) return refuse(sockets, conn, kTooLarge, "Request too large");
  }

  // Created after the last append, so it stays valid through intake. Bytes past the declared
  // length are left out.
  const std::string_view body(buf.data() + head_end, *length);
  intake_order_batch(conn, *route == Route::real_orders ? OrderRoute::real : OrderRoute::simulated, body,
                     state, emitter);
}

}  // namespace

BridgeResponse bridge_error_response(std::string_view message) {
  return BridgeResponse{false, std::string(message), 0};
}

std::string build_reply(std::string_view status, const BridgeResponse& response) {
  const std::string body = serialize_response(response);
  std::string out;
  out.reserve(320 + body.size());
  out += "HTTP/1.1 ";
  out += status;
  out +=
      "\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: ";
  out += std::to_string(body.size());
  out +=
      "\r\n"
      "Cache-Control: no-store\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-QVW-Pairing-Key\r\n"
      "Connection: close\r\n"
      "\r\n";
  out += body;
  return out;
}

void bridge_send_response(platform::Sockets& sockets, platform::Fd& conn, std::string_view status,
                          const BridgeResponse& response) {
  const std::string reply = build_reply(status, response);
  size_t off = 0;
  while (off < reply.size()) {
    // A send may take part of the reply; `off` resumes after it. On failure the rest is dropped
    // and the connection is still closed.
    const auto n = sockets.send(conn.get(), reply.data() + off, reply.size() - off);
    if (!n || *n == 0) break;
    off += *n;
  }
  conn.reset();
}

bool serve_next_connection(int listen_fd, BridgeState& state, const platform::Emitter& emitter) {
  auto conn = state.env.sockets->accept(listen_fd);
  if (!conn) return false;
  serve_connection(*conn, state, emitter);
  return true;
}

// Taking the shared pointer by value keeps the state alive for as long as the loop runs.
void bridge_serve(int listen_fd, std::shared_ptr<BridgeState> state, platform::Emitter emitter) {
  while (true) serve_next_connection(listen_fd, *state, emitter);
}

}  // namespace tovik::order_bridge
