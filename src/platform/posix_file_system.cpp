// The file facility on POSIX calls.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/os_error.h"

namespace tovik::platform {

Fd& Fd::operator=(Fd&& o) noexcept {
  // release() takes the descriptor away from the source, so just one Fd closes it; reset closes
  // the one held here before.
  if (this != &o) reset(o.release());
  return *this;
}
Fd::~Fd() { reset(); }
// A negative number means that no descriptor is held, so closing is skipped.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Close-on-exec is set as part of the open, leaving no moment in which a child process could
// inherit the descriptor. `mode` matters only when a file is created, and the umask still applies
// to it.
Result<Fd> open_fd(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

// Turns a 0 or -1 return into a Result. The system call must be made right in the argument, so
// that errno is still its own.
Result<void> done(int rc) {
  if (rc != 0) return os_error(errno);
  return {};
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<Fd> create_new(const fs::path& path, mode_t mode) override {
    // O_EXCL makes an existing name fail with EEXIST, even when it is a symbolic link.
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  }
  Result<Fd> create_or_truncate(const fs::path& path, mode_t mode) override {
    return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  Result<Fd> open_read(const fs::path& path) override { return open_fd(path, O_RDONLY | O_NONBLOCK, 0); }
  Result<size_t> write(int fd, const void* data, size_t size) override {
    ssize_t n;
    do {
      n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return os_error(errno);
    // The count may be smaller than `size`; write_all is the caller that loops.
    return static_cast<size_t>(n);
  }
  Result<size_t> read(int fd, void* data, size_t size) override {
    ssize_t n;
    do {
      n = ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return os_error(errno);
    return static_cast<size_t>(n);
  }
  Result<void> fsync(int fd) override { return done(::fsync(fd)); }
  Result<void> fchmod(int fd, mode_t mode) override { return done(::fchmod(fd, mode)); }
  Result<timespec> stamp_mtime(int fd) override {
    // The access time is left alone; only the second entry, the modification time, is set.
    timespec times[2] = {{0, UTIME_OMIT}, {}};
    if (::clock_gettime(CLOCK_REALTIME, &times[1]) != 0 || ::futimens(fd, times) != 0) return os_error(errno);
    return times[1];
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    return done(::rename(from.c_str(), to.c_str()));
  }
  Result<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
    // The test for an existing target and the rename are one atomic step, so no file can appear in
    // between.
    return done(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
  }
  Result<void> link(const fs::path& from, const fs::path& to) override {
    return done(::link(from.c_str(), to.c_str()));
  }
  Result<void> fsync_dir(const fs::path& dir) override {
    // An empty path is what parent_path gives for a bare file name, and it stands for the current
    // folder.
    auto fd = open_fd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
    if (!fd) return fd.error();
    return done(::fsync(fd->get()));
  }
  Result<void> mkdir(const fs::path& path, mode_t mode) override { return done(::mkdir(path.c_str(), mode)); }
  Result<struct stat> stat(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    return st;
  }
  Result<struct stat> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    return st;
  }
  Result<void> remove(const fs::path& path) override { return done(::unlink(path.c_str())); }
};

}  // namespace

FileSystem& posix_files() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace tovik::platform
