#pragma once
// The bridge's shared state: both inboxes with their files, the pairing key and the pairing flag,
// all behind one mutex taken by the bridge thread and by the page's commands.
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "order_bridge/records.h"
#include "platform/env.h"

namespace tovik::order_bridge {

namespace fs = std::filesystem;

// One channel's inbox in memory, with hash indexes of its ids so deduplication and
// acknowledgement cost stays flat as the ledger grows. The indexes and the cached JSON of the
// acknowledged list change only together with the inbox, after its file was written.
class Channel {
 public:
  Channel() = default;
  explicit Channel(Inbox inbox);

  const Inbox& inbox() const { return inbox_; }
  bool is_pending(const std::string& id) const { return pending_ids_.contains(id); }
  bool is_acknowledged(const std::string& id) const { return acknowledged_ids_.contains(id); }
  // The inside of the written `acknowledged` array.
  const std::string& acknowledged_elements() const { return acknowledged_json_; }

  // Commits a change whose file write succeeded.
  void append_pending(std::span<const TestOrder> added);
  void replace_pending(std::vector<TestOrder> pending);
  void append_acknowledged(std::span<const std::string> ids);

 private:
  Inbox inbox_;
  std::unordered_set<std::string> pending_ids_;
  std::unordered_set<std::string> acknowledged_ids_;
  std::string acknowledged_json_;
};

struct BridgeState {
  // The facilities the bridge thread and the commands use; start-up hands in the program's.
  platform::Env env = platform::posix_env();
  std::mutex mutex;
  Channel simulated_inbox;
  std::string pairing_key;
  fs::path simulated_inbox_path;
  Channel real_inbox;
  fs::path real_inbox_path;
  bool pairing_verified = false;
};

// Writes `content` to the inbox file `path` through its ".tmp" sibling: create or truncate,
// write in full, fsync, rename over `path`, then fsync the folder (best effort). Returns the
// failing step's error; a left-over temporary file is overwritten by the next write.
Result<void> write_inbox_bytes(platform::FileSystem& files, const fs::path& path, std::string_view content);
Result<void> write_inbox_file(platform::FileSystem& files, const fs::path& path, const Inbox& inbox);

// No inbox within the pending and ledger limits comes near this; the key and the connection
// status are far smaller still.
inline constexpr size_t kMaxReadBytes = 16 * 1024 * 1024;

// Reads a whole file of at most kMaxReadBytes; a directory, a larger file or any read error fails.
Result<std::string> read_whole_file(platform::FileSystem& files, const fs::path& path);

}  // namespace tovik::order_bridge
