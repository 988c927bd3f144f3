#include "order_bridge/startup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "order_bridge/bridge_state.h"
#include "order_bridge/endpoint.h"
#include "order_bridge/text.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "text/hex.h"

namespace tovik::order_bridge {

namespace {

bool is_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!text::is_hex(c)) return false;
  }
  return true;
}

Result<std::string> create_pairing_key(const fs::path& key_path) {
  auto random = platform::random_hex(32);
  if (!random) return make_error("unexpected situation");
  const std::string& key = *random;
  auto& f = platform::files();
  auto fd = f.create_new(key_path, 0600);
  if (!fd) return fd.error();
  // The umask may have taken bits away; the file is the user's alone either way.
  (void)::fchmod(fd->get(), 0600);
  if (auto w = platform::write_all(fd->get(), key); !w) return w.error();
  // An empty or short key file after a crash would stop every later start.
  if (auto s = f.fsync(fd->get()); !s) return s.error();
  fd->reset();
  (void)f.fsync_dir(key_path.parent_path());
  return key;
}

Result<std::string> load_pairing_key() {
  const auto home = platform::home_dir();
  if (!home) return make_error("HOME unavailable");
  const fs::path folder = *home / kUserFolderName;
  if (auto made = platform::create_dirs(folder, 0700); !made) return made.error();
  const fs::path key_path = folder / "pairing-key";
  if (auto text = read_whole_file(key_path); text && is_valid_utf8(*text)) {
    const std::string_view key = trim_unicode_space(*text);
    if (!is_hex_key(key)) return make_error("Existing pairing key is invalid");
    return std::string(key);
  }
  return create_pairing_key(key_path);
}

// An absent file is an empty inbox; any other failure stops start-up so no stored order is lost.
Inbox load_inbox(const fs::path& path, std::string_view read_failure, std::string_view parse_failure) {
  auto st = platform::files().stat(path);
  if (!st) {
    if (st.error().os_error == ENOENT) return Inbox{};
    platform::panic(std::string(read_failure) + ": " + st.message());
  }
  auto bytes = read_whole_file(path);
  if (!bytes) platform::panic(std::string(read_failure) + ": " + bytes.message());
  auto inbox = parse_inbox(*bytes);
  if (!inbox) platform::panic(std::string(parse_failure) + ": " + inbox.message());
  return std::move(*inbox);
}

}  // namespace

Result<platform::Fd> open_bridge_listener(uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &list); rc != 0) {
    if (rc == EAI_SYSTEM) return os_error(errno);
    return make_error(::gai_strerror(rc));
  }
  Error last = make_error("no address to bind");
  for (addrinfo* a = list; a; a = a->ai_next) {
    platform::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last = os_error(errno);
      continue;
    }
    // Lets a restart bind over the TIME_WAIT entries of connections we closed; a live listener
    // still refuses the bind (SO_REUSEPORT, which would share the port, is never set).
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      last = os_error(errno);
      continue;
    }
    ::freeaddrinfo(list);
    return fd;
  }
  ::freeaddrinfo(list);
  return last;
}

uint16_t start_order_bridge_on(platform::AppHandle& app, uint16_t port) {
  auto key = load_pairing_key();
  if (!key) platform::panic("Could not load secure desktop pairing key: " + key.message());

  const auto home = platform::home_dir();
  if (!home) platform::panic("Home directory unavailable");
  const fs::path folder = *home / kUserFolderName;
  const fs::path simulated_path = folder / "simulated-inbox.json";
  const fs::path real_path = folder / "real-inbox.json";
  Inbox simulated = load_inbox(simulated_path, "Could not read saved inbox",
                               "Saved inbox is invalid; refusing to lose orders");
  Inbox real =
      load_inbox(real_path, "Could not read real inbox", "Real inbox invalid; refusing to lose orders");

  auto state = std::make_shared<BridgeState>();
  state->simulated_inbox = Channel(std::move(simulated));
  state->pairing_key = std::move(*key);
  state->simulated_inbox_path = simulated_path;
  state->real_inbox = Channel(std::move(real));
  state->real_inbox_path = real_path;
  state->pairing_verified = false;

  auto listener = open_bridge_listener(port);
  if (!listener) {
    platform::panic("Tovik Label order bridge could not start on 127.0.0.1:" + std::to_string(port) + ": " +
                    listener.message() + ". Refusing to run without order delivery.");
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  uint16_t bound_port = port;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    bound_port = ntohs(bound.sin_port);

  try {
    // The thread owns the listener, its share of the state and the emitter until the process ends.
    std::thread([fd = listener->release(), state, emitter = app.emitter()]() mutable {
      bridge_serve(fd, std::move(state), std::move(emitter));
    }).detach();
  } catch (const std::system_error& e) {
    platform::panic("failed to spawn thread: " + os_error_text(e.code().value()));
  }

  app.manage(state);
  return bound_port;
}

void start_order_bridge(platform::AppHandle& app) { (void)start_order_bridge_on(app, kBridgePort); }

std::shared_ptr<BridgeState> registered_bridge_state(const platform::AppHandle& app) {
  return app.state<BridgeState>();
}

}  // namespace tovik::order_bridge
