/*
 * Turns a posted body into stored orders: parse, check the batch as a whole, drop ids already
 * known, write the new file content, then update memory and reply. A failure replies and leaves
 * the inbox in memory as it was, so new orders are added together or not at all. The mutex covers
 * everything from the duplicate check to the memory update, because acknowledgements rewrite the
 * same file and lists.
 */
#include <unordered_set>

#include "order_bridge/endpoint.h"
#include "platform/system.h"

namespace tovik::order_bridge {

namespace {

constexpr uint64_t kEarliestCreatedAt = 1'600'000'000'000ULL;
constexpr uint64_t kLatestCreatedAt = 4'100'000'000'000ULL;

// True for an empty string; both id checks require a length first.
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool invalid_order(const TestOrder& o, bool real) {
  if (real ? !is_real_order_id(o.order_id) : !is_simulated_order_id(o.order_id)) return true;
  // Lengths are bytes, so UTF-8 text outside ASCII reaches the limit with fewer characters.
  if (o.buyer.empty() || o.buyer.size() > 100) return true;
  if (o.item.empty() || o.item.size() > 250) return true;
  if (o.type != "sale" && o.type != "giveaway") return true;
  if (o.created_at && (*o.created_at < kEarliestCreatedAt || *o.created_at > kLatestCreatedAt)) return true;
  return false;
}

}  // namespace

bool is_real_order_id(std::string_view id) { return id.size() >= 8 && id.size() <= 20 && all_digits(id); }

bool is_simulated_order_id(std::string_view id) {
  // The length includes the prefix, leaving 4 to 26 digits.
  return id.size() >= 8 && id.size() <= 30 && id.starts_with("SIM-") && all_digits(id.substr(4));
}

bool validate_order_batch(std::span<const TestOrder> orders, bool real) {
  for (const auto& o : orders) {
    if (invalid_order(o, real)) return true;
  }
  return false;
}

void notify_real_orders_ready(const platform::Emitter& emitter) {
  auto on_error = [](std::string error) {
    platform::log_line("Order notification failed; polling will recover: " + error);
  };
  if (!emitter) {
    on_error("no window to notify");
    return;
  }
  emitter(kRealOrdersReadyEvent, "null", on_error);
}

void intake_order_batch(platform::Fd& conn, OrderRoute route, std::string_view body, BridgeState& state,
                        const platform::Emitter& emitter) {
  constexpr std::string_view kBadRequest = "400 Bad Request";
  constexpr std::string_view kInsufficient = "507 Insufficient Storage";
  const bool real = route == OrderRoute::real;

  auto batch = parse_test_batch(body);
  if (!batch)
    return bridge_send_response(*state.env.sockets, conn, kBadRequest, bridge_error_response("Invalid JSON"));
  const std::string_view tag = real ? "qvw-real-orders-v1" : "qvw-simulated-orders-v1";
  if (batch->format != tag || batch->orders.size() > kMaxBatchOrders) {
    return bridge_send_response(*state.env.sockets, conn, kBadRequest,
                                bridge_error_response("Simulation batches only (max 100)"));
  }
  if (validate_order_batch(batch->orders, real)) {
    return bridge_send_response(*state.env.sockets, conn, kBadRequest,
                                bridge_error_response("Invalid simulated record"));
  }

  size_t added_count = 0;
  {
    std::unique_lock lock(state.mutex);
    Channel& channel = real ? state.real_inbox : state.simulated_inbox;
    const fs::path& path = real ? state.real_inbox_path : state.simulated_inbox_path;
    const size_t pending = channel.inbox().pending.size();
    // Clamped at 0: should the inbox already hold more than the limit, the unsigned subtraction
    // would wrap.
    const size_t room = pending >= kMaxPending ? 0 : kMaxPending - pending;

    // Orders of this batch that are new, in batch order; the pending and acknowledged lists
    // themselves only change below, once the file holds them.
    std::vector<TestOrder> added;
    // Views into `batch->orders`, which is not changed while they are used.
    std::unordered_set<std::string_view> added_ids;
    for (const auto& o : batch->orders) {
      // Known ids are skipped before the room check, so a resent batch still succeeds with 0
      // accepted when the inbox is full.
      if (channel.is_pending(o.order_id) || added_ids.contains(o.order_id)) continue;
      if (channel.is_acknowledged(o.order_id)) continue;
      // With 498 pending, a third new order ends the request, and the first two are not stored
      // either.
      if (added.size() == room) {
        return bridge_send_response(*state.env.sockets, conn, kInsufficient,
                                    bridge_error_response("Pending order inbox full. No orders discarded."));
      }
      added.push_back(o);
      added_ids.insert(o.order_id);
    }

    const std::string content =
        inbox_file_content(channel.inbox().pending, added, channel.acknowledged_elements());
    if (auto w = write_inbox_bytes(*state.env.files, path, content); !w) {
      return bridge_send_response(*state.env.sockets, conn, kInsufficient,
                                  bridge_error_response("Could not persist orders: " + w.message()));
    }
    channel.append_pending(added);
    added_count = added.size();
  }

  // Runs after the mutex is released, since the commands that fetch the orders lock it too. A
  // batch of duplicates raises no event.
  if (real && added_count > 0) notify_real_orders_ready(emitter);
  bridge_send_response(
      *state.env.sockets, conn, "200 OK",
      BridgeResponse{true, "Orders durably accepted; awaiting desktop acknowledgement", added_count});
}

}  // namespace tovik::order_bridge
