#pragma once
// The loopback HTTP endpoint the browser extension speaks to, and the batch intake behind it.
#include <memory>
#include <string>
#include <string_view>

#include "order_bridge/bridge_state.h"
#include "platform/app_handle.h"
#include "platform/files.h"

namespace tovik::order_bridge {

inline constexpr size_t kReceiveArea = 8192;
inline constexpr size_t kMaxBuffered = 56192;
inline constexpr uint64_t kMaxContentLength = 48000;
inline constexpr int kSocketTimeoutMs = 3000;
inline constexpr size_t kMaxBatchOrders = 100;
inline constexpr size_t kMaxPending = 500;
inline constexpr size_t kMaxAcknowledged = 20000;
inline constexpr size_t kMaxAcknowledgementIds = 500;

inline constexpr std::string_view kRealOrdersReadyEvent = "tovik-label-real-orders-ready";

enum class OrderRoute { real, simulated };

// Serves connections on `listen_fd` one at a time, for ever.
[[noreturn]] void bridge_serve(int listen_fd, std::shared_ptr<BridgeState> state, platform::Emitter emitter);
// Accepts one connection and serves it to the end; false when the accept failed.
bool serve_next_connection(int listen_fd, BridgeState& state, const platform::Emitter& emitter);

// The whole reply: status line, the fixed headers and the JSON body.
std::string build_reply(std::string_view status, const BridgeResponse& response);
// Sends the reply (failures dropped) and closes the connection.
void bridge_send_response(platform::Sockets& sockets, platform::Fd& conn, std::string_view status,
                          const BridgeResponse& response);
BridgeResponse bridge_error_response(std::string_view message);

// True as soon as one order breaks a record rule.
bool validate_order_batch(std::span<const TestOrder> orders, bool real);
bool is_real_order_id(std::string_view id);
bool is_simulated_order_id(std::string_view id);

// Validates and stores one posted batch, then replies on `conn`.
void intake_order_batch(platform::Fd& conn, OrderRoute route, std::string_view body, BridgeState& state,
                        const platform::Emitter& emitter);
void notify_real_orders_ready(const platform::Emitter& emitter);

}  // namespace tovik::order_bridge
