#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os_error.h"

namespace tovik::platform {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}
Fd::~Fd() { reset(); }
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

Result<Fd> open_fd(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

FileSystem& posix() {
  static FileSystem instance;
  return instance;
}

std::atomic<FileSystem*> current{nullptr};

}  // namespace

Result<Fd> FileSystem::create_new(const fs::path& path, mode_t mode) {
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}
Result<Fd> FileSystem::create_or_truncate(const fs::path& path, mode_t mode) {
  return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
Result<Fd> FileSystem::open_read(const fs::path& path) { return open_fd(path, O_RDONLY | O_NONBLOCK, 0); }

Result<size_t> FileSystem::write(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error(errno);
  return static_cast<size_t>(n);
}

Result<void> FileSystem::fsync(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

Result<void> FileSystem::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

Result<void> FileSystem::fsync_dir(const fs::path& dir) {
  auto fd = open_fd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) return os_error(errno);
  return {};
}

Result<void> FileSystem::mkdir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return os_error(errno);
  return {};
}

Result<struct stat> FileSystem::stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return st;
}

Result<struct stat> FileSystem::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  return st;
}

Result<size_t> FileSystem::read(int fd, void* data, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error(errno);
  return static_cast<size_t>(n);
}

Result<void> FileSystem::remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return {};
}

FileSystem& files() {
  FileSystem* f = current.load(std::memory_order_acquire);
  return f ? *f : posix();
}

void set_files_for_testing(FileSystem* fs) { current.store(fs, std::memory_order_release); }

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = files().write(fd, data.data(), data.size());
    if (!n) return n.error();
    if (*n == 0) return make_error("failed to write whole buffer");
    data.remove_prefix(*n);
  }
  return {};
}

Result<std::string> read_up_to(int fd, size_t limit) {
  std::string out;
  size_t chunk = 64 * 1024;
  while (out.size() < limit) {
    size_t want = std::min(chunk, limit - out.size());
    size_t old = out.size();
    out.resize(old + want);
    auto n = files().read(fd, out.data() + old, want);
    if (!n) return n.error();
    out.resize(old + *n);
    if (*n == 0) break;
    if (chunk < (1u << 20)) chunk *= 2;
  }
  return out;
}

Result<bool> create_dirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return false;
  auto st = files().stat(path);
  if (st) {
    if (!S_ISDIR(st->st_mode)) return os_error(ENOTDIR);
    return false;
  }
  if (st.error().os_error != ENOENT) return st.error();
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    auto up = create_dirs(parent, mode);
    if (!up) return up.error();
  }
  auto made = files().mkdir(path, mode);
  if (!made) {
    if (made.error().os_error == EEXIST) return false;  // raced with another creator
    return made.error();
  }
  (void)files().fsync_dir(parent.empty() ? fs::path(".") : parent);  // best effort
  return true;
}

}  // namespace tovik::platform
