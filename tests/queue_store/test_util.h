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

#include "../platform/fault_files.h"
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

// A new file at `p`: the queue's files are only ever replaced, and after a save the backup may
// be a second name of the queue file, so writing into it in place would change both.
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  fs::remove(p);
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
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Later calls through app_ use `files`.
  void use_files(tovik::platform::FileSystem& files) {
    app_.emplace(data_, std::nullopt, tovik::platform::Emitter{}, tovik::platform::env_with_files(files));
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

// The shared fault-injecting file system.
using FaultyFiles = tovik::testfs::FaultFiles;

}  // namespace qs_test
