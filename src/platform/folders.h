#pragma once
// Per-user folders, resolved by our own rules (GLib accepts relative XDG values and an empty HOME).
#include <filesystem>
#include <optional>

#include "tovik_config.h"

namespace tovik::platform {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = config::kIdentifier;

// HOME when set and not empty, else the passwd entry of the uid.
std::optional<fs::path> home_dir();
// $XDG_DATA_HOME/<id> (absolute values only), else ~/.local/share/<id>.
std::optional<fs::path> app_data_dir();
// The web view's persistent profile: $XDG_STATE_HOME/<id> and $XDG_CACHE_HOME/<id>.
std::optional<fs::path> web_data_dir();
std::optional<fs::path> web_cache_dir();
// XDG_DOWNLOAD_DIR from user-dirs.dirs ($XDG_CONFIG_HOME or ~/.config), else ~/Downloads.
std::optional<fs::path> download_dir();

}  // namespace tovik::platform
