#pragma once
// The order bridge: start-up and the commands the page calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "platform/app_handle.h"

namespace tovik::order_bridge {

struct TestOrder {
  std::string order_id;
  std::string buyer;
  std::string item;
  std::string type;  // "sale" or "giveaway"
  std::optional<uint64_t> created_at;
};

// Written as a JSON array of order objects, members in declared order.
std::string write_orders(const std::vector<TestOrder>& orders);

struct BridgeState;  // defined by the bridge; registered with the app handle at start-up

// Every failure ends the process with its message on standard error.
void start_order_bridge(platform::AppHandle& app);
// The state that start_order_bridge registered with `app`, or null before it ran.
std::shared_ptr<BridgeState> registered_bridge_state(const platform::AppHandle& app);

Result<std::string> get_pairing_key(BridgeState& bridge);
Result<std::vector<TestOrder>> drain_real_orders(BridgeState& bridge);
Result<std::vector<TestOrder>> drain_simulated_orders(BridgeState& bridge);
Result<bool> chrome_pairing_verified(BridgeState& bridge);
Result<uint64_t> acknowledge_real_orders(std::vector<std::string> ids, BridgeState& bridge);
Result<uint64_t> acknowledge_simulated_orders(std::vector<std::string> ids, BridgeState& bridge);
Result<json::Value> get_whatnot_connection_status(platform::FileSystem& files);

}  // namespace tovik::order_bridge
