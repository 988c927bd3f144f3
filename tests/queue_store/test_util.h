#pragma once
// Shared helpers for the queue store tests: a fresh data folder per test, file helpers and a
// file-system wrapper that fails chosen calls.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "platform/app_handle.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "queue_store/queue_store.h"

namespace qs_test {

namespace fs = std::filesystem;
namespace qs = tovik::queue_store;
using tovik::json::Value;

inline std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

inline bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline Value parse_or_die(std::string_view text) {
  auto v = tovik::json::parse(text);
  if (!v.ok()) ADD_FAILURE() << v.message() << " in " << text;
  return v.ok() ? *v : Value();
}

inline std::string envelope_text(uint64_t revision, std::string_view jobs = "[]") {
  return "{\"schema_version\":1,\"revision\":" + std::to_string(revision) + ",\"jobs\":" + std::string(jobs) +
         "}";
}

inline std::string job_text(const std::string& id, const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"buyer\":\"b\",\"status\":\"pending\"" + extra + "}";
}

// A data folder inside a fresh temp folder; the folder itself is not created.
class QueueDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/queue-store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data" / tovik::platform::kAppIdentifier;
    app_.emplace(data_, std::nullopt);
  }
  void TearDown() override {
    tovik::platform::set_files_for_testing(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path primary() const { return data_ / "print-queue-v1.json"; }
  fs::path backup() const { return data_ / "print-queue-v1.json.bak"; }
  fs::path temp() const { return data_ / "print-queue-v1.json.tmp"; }
  fs::path backup_temp() const { return data_ / "print-queue-v1.json.bak.tmp"; }

  bool any_sibling() const {
    return exists_no_follow(backup()) || exists_no_follow(temp()) || exists_no_follow(backup_temp());
  }

  tovik::Result<uint64_t> save(std::string_view jobs_json, uint64_t expected) {
    return qs::native_queue_save(*app_, parse_or_die(jobs_json), expected);
  }
  tovik::Result<qs::QueueSnapshot> load() { return qs::native_queue_load(*app_); }

  fs::path root_;
  fs::path data_;
  std::optional<tovik::platform::FixedFoldersAppHandle> app_;
};

// Passes every call through to the real file system, except the ones a rule picks. Calls are
// matched by the file they touch (writes and fsyncs by the file their descriptor was opened on).
class FaultyFiles : public tovik::platform::FileSystem {
 public:
  using Fd = tovik::platform::Fd;
  template <class T>
  using Result = tovik::Result<T>;

  enum class Op { open_read, read, create_new, write, fsync, rename, fsync_dir, mkdir, stat, remove };
  enum class Kind { fail, zero_write };
  struct Rule {
    Op op;
    std::string name;  // file name (last path part) the call touches; empty matches any
    int nth = 1;       // the nth matching call fails
    int err = EIO;
    Kind kind = Kind::fail;
  };

  explicit FaultyFiles(std::vector<Rule> rules = {}, size_t max_write = 0)
      : rules_(std::move(rules)), max_write_(max_write) {}

  // A log line per call: "op name" (renames "rename from>to").
  std::vector<std::string> log;
  size_t bytes_read = 0;

  Result<Fd> create_new(const fs::path& p, mode_t mode) override {
    if (auto e = hit(Op::create_new, p)) return *e;
    auto fd = FileSystem::create_new(p, mode);
    if (fd.ok()) names_[fd->get()] = p.filename();
    return fd;
  }
  Result<Fd> open_read(const fs::path& p) override {
    if (auto e = hit(Op::open_read, p)) return *e;
    auto fd = FileSystem::open_read(p);
    if (fd.ok()) names_[fd->get()] = p.filename();
    return fd;
  }
  Result<size_t> write(int fd, const void* data, size_t size) override {
    const Rule* r = nullptr;
    if (auto e = hit(Op::write, name_of(fd), &r)) return *e;
    if (r && r->kind == Kind::zero_write) return size_t{0};
    if (max_write_ && size > max_write_) size = max_write_;
    return FileSystem::write(fd, data, size);
  }
  Result<size_t> read(int fd, void* data, size_t size) override {
    if (auto e = hit(Op::read, name_of(fd))) return *e;
    auto n = FileSystem::read(fd, data, size);
    if (n.ok()) bytes_read += *n;
    return n;
  }
  Result<void> fsync(int fd) override {
    if (auto e = hit(Op::fsync, name_of(fd))) return *e;
    return FileSystem::fsync(fd);
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (auto e = hit(Op::rename, from, nullptr, " > " + to.filename().string())) return *e;
    return FileSystem::rename(from, to);
  }
  Result<void> fsync_dir(const fs::path& dir) override {
    if (auto e = hit(Op::fsync_dir, dir)) return *e;
    return FileSystem::fsync_dir(dir);
  }
  Result<void> mkdir(const fs::path& p, mode_t mode) override {
    if (auto e = hit(Op::mkdir, p)) return *e;
    return FileSystem::mkdir(p, mode);
  }
  Result<struct stat> stat(const fs::path& p) override {
    if (auto e = hit(Op::stat, p)) return *e;
    return FileSystem::stat(p);
  }
  Result<void> remove(const fs::path& p) override {
    if (auto e = hit(Op::remove, p)) return *e;
    return FileSystem::remove(p);
  }

  static const char* op_name(Op op) {
    switch (op) {
      case Op::open_read: return "open_read";
      case Op::read: return "read";
      case Op::create_new: return "create_new";
      case Op::write: return "write";
      case Op::fsync: return "fsync";
      case Op::rename: return "rename";
      case Op::fsync_dir: return "fsync_dir";
      case Op::mkdir: return "mkdir";
      case Op::stat: return "stat";
      case Op::remove: return "remove";
    }
    return "?";
  }

 private:
  fs::path name_of(int fd) {
    std::lock_guard g(mu_);
    auto it = names_.find(fd);
    return it == names_.end() ? fs::path() : it->second;
  }

  std::optional<tovik::Error> hit(Op op, const fs::path& p, const Rule** matched = nullptr,
                                  const std::string& suffix = "") {
    std::lock_guard g(mu_);
    std::string name = p.filename().string();
    if (log.empty() || log.back() != std::string(op_name(op)) + " " + name + suffix ||
        (op != Op::write && op != Op::read)) {
      log.push_back(std::string(op_name(op)) + " " + name + suffix);  // repeated reads and writes: one line
    }
    for (auto& r : rules_) {
      if (r.op != op || (!r.name.empty() && r.name != name)) continue;
      if (++counts_[&r] != r.nth) continue;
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
  std::map<const Rule*, int> counts_;
};

}  // namespace qs_test
