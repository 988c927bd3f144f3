/*
 * Stands between code and the real file system so that a test can fail, shorten or watch single
 * steps. A call is first logged and checked against the rules; if no rule answers it, the before
 * hook runs, then the real call, then the after hook. Successful opens record which path a
 * descriptor belongs to, and later descriptor calls look it up. One mutex guards the log, the
 * counters and that table, but it is released while hooks and real calls run.
 */
#pragma once
// The one fault-injecting file system of the tests: passes every call to the real one, except
// what its rules and hooks pick. Calls are matched by the file they touch (descriptor calls by the
// file the descriptor was opened on). Hooks may crash the process at any step.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/os_error.h"

namespace tovik::testfs {

namespace fs = std::filesystem;

class FaultFiles : public platform::ForwardingFileSystem {
 public:
  using Fd = platform::Fd;
  template <class T>
  using Result = tovik::Result<T>;

  // A new entry also needs a case in op_name, or the log shows it as a question mark.
  enum class Op {
    open_read,
    read,
    create_new,
    create_or_truncate,
    write,
    fsync,
    fchmod,
    stamp_mtime,
    rename,
    rename_no_replace,
    link,
    fsync_dir,
    mkdir,
    stat,
    fstat,
    remove
  };
  // A zero write reports success with no bytes taken. It has an effect on write alone; on another
  // operation such a rule lets the call through.
  enum class Kind { fail, zero_write };
  struct Rule {
    Op op;
    std::string name;  // file name (last path part) the call touches; empty matches any
    // With 2 the first matching call passes, the second fails and the third passes again.
    int nth = 1;       // the nth matching call fails; 0: every matching call
    int err = EIO;
    Kind kind = Kind::fail;
  };
  // One call about to be made (before) or just made (after). For reads and writes `size` points
  // at the byte count, which a `before` hook may lower.
  struct Call {
    Op op;
    const fs::path& path;
    // Null for calls other than reads and writes, so a hook must look at the operation before
    // using it.
    size_t* size;
  };
  using Hook = std::function<void(const Call&)>;

  // A maximum of 0 means no cap on writes. Rules are tried in the order given, and the first that
  // fires decides.
  explicit FaultFiles(std::vector<Rule> rules = {}, size_t max_write = 0,
                      platform::FileSystem& base = platform::posix_files())
      : ForwardingFileSystem(base), rules_(std::move(rules)), max_write_(max_write) {}

  // A log line per call: "op name" (renames "rename from > to"); repeated reads and writes of one
  // file are one line.
  std::vector<std::string> log;
  // Counts what successful reads returned, not what was asked for.
  size_t bytes_read = 0;
  // Hooks run on the calling thread and without the lock, so they may use this object themselves.
  // A call that a rule has answered reaches neither of them.
  Hook before;
  Hook after;

  Result<Fd> create_new(const fs::path& p, mode_t mode) override {
    return opened(Op::create_new, p, [&] { return base().create_new(p, mode); });
  }
  Result<Fd> create_or_truncate(const fs::path& p, mode_t mode) override {
    return opened(Op::create_or_truncate, p, [&] { return base().create_or_truncate(p, mode); });
  }
  Result<Fd> open_read(const fs::path& p) override {
    return opened(Op::open_read, p, [&] { return base().open_read(p); });
  }
  // A rule answers first, then the cap applies, then the hook may cut the size further. With a cap
  // of 10, a caller that keeps writing 25 bytes until done makes calls of 10, 10 and 5.
  Result<size_t> write(int fd, const void* data, size_t size) override {
    const fs::path p = name_of(fd);
    const Rule* r = nullptr;
    if (auto e = hit(Op::write, p, &r)) return *e;
    if (r && r->kind == Kind::zero_write) return size_t{0};
    if (max_write_ && size > max_write_) size = max_write_;
    // The hook may lower the size but must not raise it, as the real call would then read past the
    // caller's data.
    if (before) before(Call{Op::write, p, &size});
    auto n = base().write(fd, data, size);
    // The size shown here is what was asked of the real call, not what it wrote.
    if (after) after(Call{Op::write, p, &size});
    return n;
  }
  Result<size_t> read(int fd, void* data, size_t size) override {
    const fs::path p = name_of(fd);
    if (auto e = hit(Op::read, p)) return *e;
    if (before) before(Call{Op::read, p, &size});
    auto n = base().read(fd, data, size);
    if (n.ok()) {
      std::lock_guard g(mu_);
      bytes_read += *n;
    }
    if (after) after(Call{Op::read, p, &size});
    return n;
  }
  Result<void> fsync(int fd) override {
    return step(Op::fsync, name_of(fd), [&] { return base().fsync(fd); });
  }
  Result<void> fchmod(int fd, mode_t mode) override {
    return step(Op::fchmod, name_of(fd), [&] { return base().fchmod(fd, mode); });
  }
  Result<timespec> stamp_mtime(int fd) override {
    return step(Op::stamp_mtime, name_of(fd), [&] { return base().stamp_mtime(fd); });
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    // Rules match the source name; the target appears in the log line alone. To fail the
    // replacement of a file, a rule must therefore name its temporary sibling.
    return step(
        Op::rename, from, [&] { return base().rename(from, to); }, " > " + to.filename().string());
  }
  Result<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
    return step(
        Op::rename_no_replace, from, [&] { return base().rename_no_replace(from, to); },
        " > " + to.filename().string());
  }
  Result<void> link(const fs::path& from, const fs::path& to) override {
    return step(
        Op::link, from, [&] { return base().link(from, to); }, " > " + to.filename().string());
  }
  Result<void> fsync_dir(const fs::path& dir) override {
    return step(Op::fsync_dir, dir, [&] { return base().fsync_dir(dir); });
  }
  Result<void> mkdir(const fs::path& p, mode_t mode) override {
    return step(Op::mkdir, p, [&] { return base().mkdir(p, mode); });
  }
  // The word struct is needed because this method has the same name as the type and hides it.
  Result<struct stat> stat(const fs::path& p) override {
    return step(Op::stat, p, [&] { return base().stat(p); });
  }
  Result<struct stat> fstat(int fd) override {
    return step(Op::fstat, name_of(fd), [&] { return base().fstat(fd); });
  }
  Result<void> remove(const fs::path& p) override {
    return step(Op::remove, p, [&] { return base().remove(p); });
  }

  static const char* op_name(Op op) {
    switch (op) {
      case Op::open_read: return "open_read";
      case Op::read: return "read";
      case Op::create_new: return "create_new";
      case Op::create_or_truncate: return "create_or_truncate";
      case Op::write: return "write";
      case Op::fsync: return "fsync";
      case Op::fchmod: return "fchmod";
      case Op::stamp_mtime: return "stamp_mtime";
      case Op::rename: return "rename";
      case Op::rename_no_replace: return "rename_no_replace";
      case Op::link: return "link";
      case Op::fsync_dir: return "fsync_dir";
      case Op::mkdir: return "mkdir";
      case Op::stat: return "stat";
      case Op::fstat: return "fstat";
      case Op::remove: return "remove";
    }
    return "?";
  }

 private:
  template <class F>
  auto step(Op op, const fs::path& p, F call, const std::string& suffix = "") -> decltype(call()) {
    // The error converts to whatever result type the real call has, so one template serves results
    // with and without a value.
    if (auto e = hit(op, p, nullptr, suffix)) return *e;
    if (before) before(Call{op, p, nullptr});
    auto r = call();
    // Runs even if the real call failed, and is not told the outcome.
    if (after) after(Call{op, p, nullptr});
    return r;
  }

  template <class F>
  Result<Fd> opened(Op op, const fs::path& p, F call) {
    auto fd = step(op, p, call);
    if (fd.ok()) {
      std::lock_guard g(mu_);
      // Closing is not seen here, and the system reuses descriptor numbers, so a new open
      // overwrites the old entry for its number.
      names_[fd->get()] = p;
    }
    return fd;
  }

  fs::path name_of(int fd) {
    std::lock_guard g(mu_);
    auto it = names_.find(fd);
    // An unknown descriptor gives an empty path, which just the rules without a name can match.
    // The path is copied because the lock ends with this method.
    return it == names_.end() ? fs::path() : it->second;
  }

  // Logs the call, then looks for a rule. An error means that the call must fail; nothing means
  // that it goes ahead, unless the matched rule handed back asks for a zero write.
  std::optional<tovik::Error> hit(Op op, const fs::path& p, const Rule** matched = nullptr,
                                  const std::string& suffix = "") {
    std::lock_guard g(mu_);
    const std::string name = p.filename().string();
    const std::string line = std::string(op_name(op)) + " " + name + suffix;
    // Two writes to a followed by a sync give two lines, "write a" and "fsync a". Other operations
    // get a line every time, and one of them in between starts a new line for the writes. Failed
    // calls are logged as well.
    if (log.empty() || log.back() != line || (op != Op::write && op != Op::read)) log.push_back(line);
    for (auto& r : rules_) {
      if (r.op != op || (!r.name.empty() && r.name != name)) continue;
      // The count rises just for calls that reach this rule: one answered by an earlier rule is
      // not counted. Past its number the rule is passed over and the search goes on.
      if (r.nth != 0 && ++counts_[&r] != r.nth) continue;
      if (r.kind == Kind::zero_write) {
        if (matched) *matched = &r;
        return std::nullopt;
      }
      return tovik::os_error(r.err);
    }
    return std::nullopt;
  }

  std::vector<Rule> rules_;
  size_t max_write_;
  std::mutex mu_;
  std::map<int, fs::path> names_;
  // Keyed by the address of the rule, which holds because the rule list does not change after
  // construction.
  std::map<const Rule*, int> counts_;
};

}  // namespace tovik::testfs
