#pragma once
// The file facility: one small interface, implemented on POSIX in posix_file_system.cpp and handed
// to the code that uses it. Tests wrap it (ForwardingFileSystem) to fail or crash any call.
// Errors carry "{strerror} (os error N)" texts.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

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
  virtual Result<Fd> create_new(const fs::path& path, mode_t mode) = 0;
  // O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC.
  virtual Result<Fd> create_or_truncate(const fs::path& path, mode_t mode) = 0;
  // O_RDONLY|O_CLOEXEC (|O_NONBLOCK, so a FIFO cannot hang the open).
  virtual Result<Fd> open_read(const fs::path& path) = 0;
  // One write(2) call (retried on EINTR); may write less than asked.
  virtual Result<size_t> write(int fd, const void* data, size_t size) = 0;
  // One read(2) call (retried on EINTR).
  virtual Result<size_t> read(int fd, void* data, size_t size) = 0;
  virtual Result<void> fsync(int fd) = 0;
  // fchmod(2): sets the mode whatever the umask took away at creation.
  virtual Result<void> fchmod(int fd, mode_t mode) = 0;
  // futimens(2): sets the modification time to the current time to the nanosecond and returns it.
  virtual Result<timespec> stamp_mtime(int fd) = 0;
  // rename(2): replaces the target in one step.
  virtual Result<void> rename(const fs::path& from, const fs::path& to) = 0;
  // renameat2(RENAME_NOREPLACE): fails with EEXIST when anything is at `to`.
  virtual Result<void> rename_no_replace(const fs::path& from, const fs::path& to) = 0;
  // link(2): a second name for the file at `from`; fails with EEXIST when anything is at `to`,
  // and with EPERM, EXDEV, EMLINK or EOPNOTSUPP where the file system refuses the link.
  virtual Result<void> link(const fs::path& from, const fs::path& to) = 0;
  // Opens the folder and fsyncs it, so a rename or a new entry in it survives a power loss.
  virtual Result<void> fsync_dir(const fs::path& dir) = 0;
  // mkdir(2) of one level with `mode`; EEXIST is reported as an error.
  virtual Result<void> mkdir(const fs::path& path, mode_t mode) = 0;
  // stat(2); errors carry errno (ENOENT for "does not exist").
  virtual Result<struct stat> stat(const fs::path& path) = 0;
  virtual Result<struct stat> fstat(int fd) = 0;
  // unlink(2).
  virtual Result<void> remove(const fs::path& path) = 0;
};

// The real file system.
FileSystem& posix_files();

// Passes every call to `base`; tests override the calls they fail.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& base) : base_(base) {}
  Result<Fd> create_new(const fs::path& p, mode_t m) override { return base_.create_new(p, m); }
  Result<Fd> create_or_truncate(const fs::path& p, mode_t m) override {
    return base_.create_or_truncate(p, m);
  }
  Result<Fd> open_read(const fs::path& p) override { return base_.open_read(p); }
  Result<size_t> write(int fd, const void* d, size_t n) override { return base_.write(fd, d, n); }
  Result<size_t> read(int fd, void* d, size_t n) override { return base_.read(fd, d, n); }
  Result<void> fsync(int fd) override { return base_.fsync(fd); }
  Result<void> fchmod(int fd, mode_t m) override { return base_.fchmod(fd, m); }
  Result<timespec> stamp_mtime(int fd) override { return base_.stamp_mtime(fd); }
  Result<void> rename(const fs::path& a, const fs::path& b) override { return base_.rename(a, b); }
  Result<void> rename_no_replace(const fs::path& a, const fs::path& b) override {
    return base_.rename_no_replace(a, b);
  }
  Result<void> link(const fs::path& a, const fs::path& b) override { return base_.link(a, b); }
  Result<void> fsync_dir(const fs::path& d) override { return base_.fsync_dir(d); }
  Result<void> mkdir(const fs::path& p, mode_t m) override { return base_.mkdir(p, m); }
  Result<struct stat> stat(const fs::path& p) override { return base_.stat(p); }
  Result<struct stat> fstat(int fd) override { return base_.fstat(fd); }
  Result<void> remove(const fs::path& p) override { return base_.remove(p); }

 protected:
  FileSystem& base() { return base_; }

 private:
  FileSystem& base_;
};

}  // namespace tovik::platform
