/*
 * Works out the user's folders from environment variables, with the home folder as the base for
 * fallbacks. The data, state, cache and config folders go through xdg_base, which takes an
 * absolute variable or else joins a default to home_dir; download_dir then also looks into
 * user-dirs.dirs. Paths are only computed, not created or tested for existence, and nullopt means
 * that no home folder was found.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tovik::platform {

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> xdg_base(const char* env, const char* fallback_under_home) {
  // Home is looked up only when the variable gives nothing, so an absolute value works even
  // without a home folder.
  if (auto p = absolute_env(env)) return p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback_under_home;
}

// One value of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads" (quoted; $HOME/ or absolute).
std::optional<fs::path> user_dirs_value(const fs::path& file, std::string_view key, const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  // A later valid line replaces an earlier one; a file that cannot be opened yields no lines and
  // so nullopt.
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(i);
    if (rest.substr(0, key.size()) != key) continue;
    rest.remove_prefix(key.size());
    // The equals sign must follow at once, so a longer name that begins with the key does not
    // match.
    if (rest.empty() || rest[0] != '=') continue;
    rest.remove_prefix(1);
    if (rest.size() < 2 || rest[0] != '"') continue;
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string value;
    for (size_t k = 1; k < close; ++k) {
      if (rest[k] == '\\' && k + 1 < close) ++k;
      value.push_back(rest[k]);
    }
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      // Leading slashes are dropped because joining an absolute path would replace home instead of
      // extending it.
      std::string tail = value.substr(5);
      while (!tail.empty() && tail[0] == '/') tail.erase(0, 1);
      found = tail.empty() ? home : home / tail;
    } else if (!value.empty() && value[0] == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed size, hence the fallback. The strings in pw point into
  // this buffer, so it must outlive their use.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir || !*out->pw_dir) {
    return std::nullopt;
  }
  return fs::path(out->pw_dir);
}

std::optional<fs::path> app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<fs::path> web_data_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<fs::path> web_cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<fs::path> download_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (config) {
    if (auto p = user_dirs_value(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return p;
  }
  return *home / "Downloads";
}

}  // namespace tovik::platform
