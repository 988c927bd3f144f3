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
  append_id_elements(acknowledged_json_, ids);
  for (const auto& id : ids) {
    inbox_.acknowledged.push_back(id);
    acknowledged_ids_.insert(id);
  }
}

Result<void> write_inbox_bytes(const fs::path& path, std::string_view content) {
  auto& f = platform::files();
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  auto fd = f.create_or_truncate(tmp, 0600);
  if (!fd) return fd.error();
  if (auto w = platform::write_all(fd->get(), content); !w) return w.error();
  if (auto s = f.fsync(fd->get()); !s) return s.error();
  if (auto r = f.rename(tmp, path); !r) return r.error();
  fd->reset();
  // Makes the rename itself survive a power loss; a failure here changes nothing we report.
  (void)f.fsync_dir(path.parent_path());
  return {};
}

Result<void> write_inbox_file(const fs::path& path, const Inbox& inbox) {
  return write_inbox_bytes(path, inbox_file_content(inbox));
}

Result<std::string> read_whole_file(const fs::path& path) {
  auto& f = platform::files();
  auto fd = f.open_read(path);
  if (!fd) return fd.error();
  std::string out;
  char buf[65536];
  while (true) {
    auto n = f.read(fd->get(), buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tovik::order_bridge
