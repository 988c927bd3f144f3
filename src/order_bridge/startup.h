#pragma once
// Start-up pieces, reachable by the test host.
#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/app_handle.h"
#include "platform/files.h"

namespace tovik::order_bridge {

inline constexpr uint16_t kBridgePort = 17841;
inline constexpr const char* kUserFolderName = ".quorvane-software";

// start_order_bridge on another port (0: any free one); returns the port bound.
uint16_t start_order_bridge_on(platform::AppHandle& app, uint16_t port);

// A listening TCP socket on 127.0.0.1:`port` (close-on-exec, SO_REUSEADDR, backlog 128), or
// the last bind/listen error as "{text} (os error N)".
Result<platform::Fd> open_bridge_listener(platform::Sockets& sockets, uint16_t port);

}  // namespace tovik::order_bridge
