#pragma once
// The file seam. Every write path goes through FileSystem so tests can wrap it and fail any step
// (the way LevelDB's fault-injection Env does). Errors carry "{strerror} (os error N)" texts.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tovik::platform {

namespace fs = std::filesystem;

// Owns one descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC: fails with EEXIST when anything is at `path`.
  virtual Result<Fd> create_new(const fs::path& path, mode_t mode);
  // O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC.
  virtual Result<Fd> create_or_truncate(const fs::path& path, mode_t mode);
  // O_RDONLY|O_CLOEXEC (|O_NONBLOCK, so a FIFO cannot hang the open).
  virtual Result<Fd> open_read(const fs::path& path);
  // One write(2) call (retried on EINTR); may write less than asked.
  virtual Result<size_t> write(int fd, const void* data, size_t size);
  virtual Result<void> fsync(int fd);
  // rename(2): replaces the target in one step.
  virtual Result<void> rename(const fs::path& from, const fs::path& to);
  // Opens the folder and fsyncs it, so a rename or a new entry in it survives a power loss.
  virtual Result<void> fsync_dir(const fs::path& dir);
  // mkdir(2) of one level with `mode`; EEXIST is reported as an error.
  virtual Result<void> mkdir(const fs::path& path, mode_t mode);
  // stat(2); errors carry errno (ENOENT for "does not exist").
  virtual Result<struct stat> stat(const fs::path& path);
  virtual Result<struct stat> fstat(int fd);
  // One read(2) call (retried on EINTR).
  virtual Result<size_t> read(int fd, void* data, size_t size);
  virtual Result<void> remove(const fs::path& path);
};

// The process-wide file system; tests may swap in a wrapper (restore with nullptr).
FileSystem& files();
void set_files_for_testing(FileSystem* fs);

// --- helpers built on the seam ---

// Writes all of `data`; a write that makes no progress fails with "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view data);
// Reads at most `limit` bytes from `fd` (to EOF or the limit).
Result<std::string> read_up_to(int fd, size_t limit);
// Creates every missing folder of `path` with `mode` (existing ones are left as they are), and
// fsyncs the parent of each folder it created. Returns whether it created any.
Result<bool> create_dirs(const fs::path& path, mode_t mode);

}  // namespace tovik::platform
