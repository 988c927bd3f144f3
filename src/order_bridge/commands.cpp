/*
 * Answers the page's requests against the shared bridge state: reading the pairing details,
 * copying out pending orders and acknowledging them. Draining removes nothing; an order leaves the
 * inbox when its id is acknowledged, and until then a repeated fetch returns it again. An
 * acknowledgement is written to disk before memory changes, all under the bridge mutex. The
 * connection status is separate from that state and comes from a file in the user's folder.
 */
#include <unordered_set>

#include "order_bridge/bridge_state.h"
#include "order_bridge/endpoint.h"
#include "order_bridge/startup.h"
#include "order_bridge/text.h"
#include "platform/folders.h"

namespace tovik::order_bridge {

namespace {

struct AckChannel {
  bool real;
  std::string_view invalid_message;
  std::string_view ledger_full_message;
};

// Drops the named orders from pending and adds their ids to the ledger, so intake skips them if
// they are posted again. The result counts pending orders removed, not ids given: with A and B
// pending, acknowledging B, C and C returns 1 and adds B and C to the ledger.
Result<uint64_t> acknowledge(const AckChannel& kind, const std::vector<std::string>& ids,
                             BridgeState& bridge) {
  // One malformed id refuses the whole call before the lock is taken.
  if (ids.size() > kMaxAcknowledgementIds) return make_error(std::string(kind.invalid_message));
  for (const auto& id : ids) {
    if (kind.real ? !is_real_order_id(id) : !is_simulated_order_id(id)) {
      return make_error(std::string(kind.invalid_message));
    }
  }

  std::lock_guard lock(bridge.mutex);
  Channel& channel = kind.real ? bridge.real_inbox : bridge.simulated_inbox;
  const fs::path& path = kind.real ? bridge.real_inbox_path : bridge.simulated_inbox_path;

  const std::unordered_set<std::string_view> named(ids.begin(), ids.end());
  std::vector<TestOrder> remaining;
  const auto& pending = channel.inbox().pending;
  remaining.reserve(pending.size());
  for (const auto& o : pending) {
    if (!named.contains(o.order_id)) remaining.push_back(o);
  }
  const uint64_t removed = pending.size() - remaining.size();

  std::vector<std::string> additions;
  std::unordered_set<std::string_view> added;
  for (const auto& id : ids) {
    if (channel.is_acknowledged(id) || added.contains(id)) continue;
    additions.push_back(id);
    // Views point into `ids`, which stays put; strings in `additions` may move when it grows.
    added.insert(id);
  }
  // Ids already in the ledger are not counted, so repeating an acknowledgement works even at the
  // limit of 20000.
  if (channel.inbox().acknowledged.size() + additions.size() > kMaxAcknowledged) {
    return make_error(std::string(kind.ledger_full_message));
  }

  std::string acknowledged = channel.acknowledged_elements();
  append_id_elements(acknowledged, additions);
  if (auto w = write_inbox_bytes(*bridge.env.files, path, inbox_file_content(remaining, acknowledged)); !w)
    return w.error();

  // `pending` refers to the list replaced here, so `removed` had to be computed earlier.
  channel.replace_pending(std::move(remaining));
  channel.append_acknowledged(additions);
  return removed;
}

}  // namespace

Result<std::string> get_pairing_key(BridgeState& bridge) {
  std::lock_guard lock(bridge.mutex);
  return bridge.pairing_key;
}

Result<bool> chrome_pairing_verified(BridgeState& bridge) {
  std::lock_guard lock(bridge.mutex);
  return bridge.pairing_verified;
}

Result<std::vector<TestOrder>> drain_real_orders(BridgeState& bridge) {
  std::lock_guard lock(bridge.mutex);
  return clone_orders(bridge.real_inbox.inbox().pending);
}

Result<std::vector<TestOrder>> drain_simulated_orders(BridgeState& bridge) {
  std::lock_guard lock(bridge.mutex);
  return clone_orders(bridge.simulated_inbox.inbox().pending);
}

Result<uint64_t> acknowledge_real_orders(std::vector<std::string> ids, BridgeState& bridge) {
  return acknowledge({true, "Invalid real order acknowledgement", "Real order ledger full"}, ids, bridge);
}

Result<uint64_t> acknowledge_simulated_orders(std::vector<std::string> ids, BridgeState& bridge) {
  return acknowledge({false, "Invalid acknowledgement", "Order ledger full; maintenance required"}, ids,
                     bridge);
}

Result<json::Value> get_whatnot_connection_status(platform::FileSystem& files) {
  const auto home = platform::home_dir();
  if (!home) return make_error("HOME directory unavailable");
  auto text = read_whole_file(files, *home / kUserFolderName / "whatnot-connection-status.json");
  if (!text) return make_error("Connection status unavailable: " + text.message());
  if (!is_valid_utf8(*text))
    return make_error("Connection status unavailable: stream did not contain valid UTF-8");
  auto value = json::parse(*text);
  if (!value) return make_error("Invalid connection status: " + value.message());
  return std::move(*value);
}

}  // namespace tovik::order_bridge
