#pragma once
// Where a benchmark's files live. On a memory file system fsync costs nothing, so disk figures taken
// there would mean nothing: each bench refuses such a folder and says where it ran.
#include <sys/vfs.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovik::bench {

// "type (device on mount point)" of the mount that holds `path`, from /proc/self/mounts.
inline std::string mount_of(const std::filesystem::path& path) {
  std::ifstream in("/proc/self/mounts");
  std::string best_dev, best_dir, best_type;
  const std::string p = path.string();
  for (std::string dev, dir, type, rest; in >> dev >> dir >> type && std::getline(in, rest);) {
    if (p.rfind(dir, 0) == 0 && dir.size() >= best_dir.size() &&
        (dir == "/" || p.size() == dir.size() || p[dir.size()] == '/'))
      best_dev = dev, best_dir = dir, best_type = type;
  }
  return best_type + " (" + best_dev + " on " + best_dir + ")";
}

enum class Disk { real, memory, unknown };

// tmpfs or ramfs is `memory`; a path that cannot be examined is `unknown`.
inline Disk disk_of(const std::filesystem::path& path) {
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) return Disk::unknown;
  const auto type = static_cast<unsigned long>(sfs.f_type);
  return type == 0x01021994UL || type == 0x858458f6UL ? Disk::memory : Disk::real;
}

}  // namespace tovik::bench
