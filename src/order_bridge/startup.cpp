/*
 * Brings the order bridge up: loads or creates the pairing key, reads both saved inboxes, gathers
 * them in one shared BridgeState, binds the loopback listener and hands it to a detached thread
 * that serves it. The state is complete before that thread starts, so it never meets a half-filled
 * one. Errors returned by the key, listener and thread steps become a panic in
 * start_order_bridge_on, while load_inbox panics by itself, so a failed step ends start-up instead
 * of leaving a bridge without its orders.
 */
#include "order_bridge/startup.h"

#include <cerrno>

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
  // 64 digits are the hex form of the 32 random bytes create_pairing_key asks for.
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!text::is_hex(c)) return false;
  }
  return true;
}

// Written through a temporary sibling, so a crash never leaves an empty or short key that would
// stop every later start; an existing key file is never replaced.
Result<std::string> create_pairing_key(const platform::Env& env, const fs::path& key_path) {
  auto random = platform::random_hex(*env.random, 32);
  if (!random) return make_error("unexpected situation");
  fs::path tmp = key_path;
  tmp += ".tmp";
  // A leftover of a crashed start goes first; the new one is created new, never through a link.
  (void)env.files->remove(tmp);
  constexpr platform::ReplaceRules kKeyRules{.mode = 0600,
                                             .truncate_leftover = false,
                                             .remove_temp_after_failed_rename = true,
                                             .exact_mode = true,
                                             .replace_existing = false};
  if (auto r = platform::replace_file(*env.files, tmp, key_path, *random, kKeyRules); !r) return r.error();
  return std::move(*random);
}

Result<std::string> load_pairing_key(const platform::Env& env) {
  const auto home = platform::home_dir();
  if (!home) return make_error("HOME unavailable");
  const fs::path folder = *home / kUserFolderName;
  // The folder must exist before the key's temporary file can be created in it.
  if (auto made = platform::create_dirs(*env.files, folder, 0700); !made) return made.error();
  const fs::path key_path = folder / "pairing-key";
  // UTF-8 is checked first because the trimming requires it. A file that fails here falls through
  // to creation, which cannot overwrite it.
  if (auto text = read_whole_file(*env.files, key_path); text && is_valid_utf8(*text)) {
    // Trimming lets a key saved with a final newline pass: 65 bytes become 64.
    const std::string_view key = trim_unicode_space(*text);
    if (!is_hex_key(key)) return make_error("Existing pairing key is invalid");
    // `key` is a view into `text`, which dies with this block, hence the copy.
    return std::string(key);
  }
  return create_pairing_key(env, key_path);
}

// An absent file is an empty inbox; any other failure stops start-up so no stored order is lost.
Inbox load_inbox(platform::FileSystem& files, const fs::path& path, std::string_view read_failure,
                 std::string_view parse_failure) {
  auto st = files.stat(path);
  if (!st) {
    if (st.error().os_error == ENOENT) return Inbox{};
    platform::panic(std::string(read_failure) + ": " + st.message());
  }
  // The file was there a moment ago, so here even a "does not exist" error panics rather than
  // counting as an empty inbox.
  auto bytes = read_whole_file(files, path);
  if (!bytes) platform::panic(std::string(read_failure) + ": " + bytes.message());
  auto inbox = parse_inbox(*bytes);
  if (!inbox) platform::panic(std::string(parse_failure) + ": " + inbox.message());
  return std::move(*inbox);
}

}  // namespace

Result<platform::Fd> open_bridge_listener(platform::Sockets& sockets, uint16_t port) {
  return sockets.listen_tcp("127.0.0.1", port, 128);
}

uint16_t start_order_bridge_on(platform::AppHandle& app, uint16_t port) {
  const platform::Env& env = app.env();
  auto key = load_pairing_key(env);
  if (!key) platform::panic("Could not load secure desktop pairing key: " + key.message());

  const auto home = platform::home_dir();
  if (!home) platform::panic("Home directory unavailable");
  const fs::path folder = *home / kUserFolderName;
  const fs::path simulated_path = folder / "simulated-inbox.json";
  const fs::path real_path = folder / "real-inbox.json";
  Inbox simulated = load_inbox(*env.files, simulated_path, "Could not read saved inbox",
                               "Saved inbox is invalid; refusing to lose orders");
  Inbox real = load_inbox(*env.files, real_path, "Could not read real inbox",
                          "Real inbox invalid; refusing to lose orders");

  auto state = std::make_shared<BridgeState>();
  state->env = env;
  state->simulated_inbox = Channel(std::move(simulated));
  state->pairing_key = std::move(*key);
  state->simulated_inbox_path = simulated_path;
  state->real_inbox = Channel(std::move(real));
  state->real_inbox_path = real_path;
  state->pairing_verified = false;

  // Bound on the calling thread, so a port already in use stops start-up before any thread exists.
  auto listener = open_bridge_listener(*env.sockets, port);
  if (!listener) {
    platform::panic("Tovik Label order bridge could not start on 127.0.0.1:" + std::to_string(port) + ": " +
                    listener.message() + ". Refusing to run without order delivery.");
  }
  // With port 0 the system picks a free port, so the number must be read back from the socket.
  const auto local = env.sockets->local_port(listener->get());
  const uint16_t bound_port = local ? *local : port;

  // The thread owns the listener, its share of the state and the emitter until the process ends.
  auto started =
      env.threads->start_detached([fd = listener->release(), state, emitter = app.emitter()]() mutable {
        // release() emptied `listener`, so its destructor closes nothing when start-up returns and
        // the descriptor stays open for the thread.
        bridge_serve(fd, std::move(state), std::move(emitter));
      });
  if (!started) platform::panic("failed to spawn thread: " + started.message());

  // Shares the very object the thread uses; until this runs, registered_bridge_state finds nothing
  // and returns null.
  app.manage(state);
  return bound_port;
}

void start_order_bridge(platform::AppHandle& app) { (void)start_order_bridge_on(app, kBridgePort); }

std::shared_ptr<BridgeState> registered_bridge_state(const platform::AppHandle& app) {
  return app.state<BridgeState>();
}

}  // namespace tovik::order_bridge
