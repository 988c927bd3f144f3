/*
 * Holds the in-memory side of an inbox and the file access under it. A change to a list also
 * updates its id set and, for acknowledged ids, the cached JSON text, so id lookups need no scan
 * and the ledger need not be serialised again for the next write. Callers write the file first and
 * apply the change here afterwards, under the bridge mutex.
 */
#include "order_bridge/bridge_state.h"

#include "platform/files.h"

namespace tovik::order_bridge {

Channel::Channel(Inbox inbox) : inbox_(std::move(inbox)) {
  for (const auto& o : inbox_.pending) pending_ids_.insert(o.order_id);
  acknowledged_ids_.reserve(inbox_.acknowledged.size());
  for (const auto& id : inbox_.acknowledged) acknowledged_ids_.insert(id);
  append_id_elements(acknowledged_json_, inbox_.acknowledged);
}

void Channel::append_pending(std::span<const TestOrder> added) {
  for (const auto& o : added) {
    inbox_.pending.push_back(o);
    pending_ids_.insert(o.order_id);
  }
}

void Channel::replace_pending(std::vector<TestOrder> pending) {
  inbox_.pending = std::move(pending);
  pending_ids_.clear();
  for (const auto& o : inbox_.pending) pending_ids_.insert(o.order_id);
}

void Channel::append_acknowledged(std::span<const std::string> ids) {
  // Separators come from the text already there: with `"A"` cached, adding B gives `"A","B"`.
  append_id_elements(acknowledged_json_, ids);
  for (const auto& id : ids) {
    inbox_.acknowledged.push_back(id);
    acknowledged_ids_.insert(id);
  }
}

Result<void> write_inbox_bytes(platform::FileSystem& files, const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  // The extension is swapped, not added: `inbox.json` goes through `inbox.tmp`, so two inboxes in
  // one folder need different stems.
  tmp.replace_extension("tmp");
  return platform::replace_file(files, tmp, path, content, platform::ReplaceRules{.mode = 0600});
}

Result<void> write_inbox_file(platform::FileSystem& files, const fs::path& path, const Inbox& inbox) {
  return write_inbox_bytes(files, path, inbox_file_content(inbox));
}

Result<std::string> read_whole_file(platform::FileSystem& files, const fs::path& path) {
  auto bytes = platform::read_file_bounded(files, path, kMaxReadBytes);
  if (!bytes) return bytes.error();
  if (!bytes->has_value())
    return make_error("the file is larger than " + std::to_string(kMaxReadBytes) + " bytes");
  return std::move(**bytes);
}

}  // namespace tovik::order_bridge
