#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/os_error.h"

namespace fs = std::filesystem;
using namespace tovik::platform;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tovik-files-" + std::to_string(getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Writes at most `cap` bytes a call, or nothing at all.
class ShortWrites : public FileSystem {
 public:
  explicit ShortWrites(size_t cap) : cap_(cap) {}
  tovik::Result<size_t> write(int fd, const void* data, size_t size) override {
    return FileSystem::write(fd, data, std::min(size, cap_));
  }

 private:
  size_t cap_;
};

TEST(Files, CreateNewRefusesAnythingAtThePath) {
  TempDir t;
  auto first = files().create_new(t.path / "a", 0600);
  ASSERT_TRUE(first.ok()) << first.message();
  auto again = files().create_new(t.path / "a", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_error, EEXIST);
  EXPECT_EQ(again.message(), "File exists (os error 17)");
  fs::create_symlink(t.path / "missing-target", t.path / "link");
  EXPECT_FALSE(files().create_new(t.path / "link", 0600).ok());  // never follows a link
  EXPECT_FALSE(fs::exists(t.path / "missing-target"));
}

TEST(Files, WriteAllCopesWithShortWritesAndReportsNoProgress) {
  TempDir t;
  ShortWrites three(3);
  set_files_for_testing(&three);
  {
    auto fd = files().create_or_truncate(t.path / "f", 0600);
    ASSERT_TRUE(fd.ok());
    EXPECT_TRUE(write_all(fd->get(), "hello world").ok());
  }
  ShortWrites none(0);
  set_files_for_testing(&none);
  {
    auto fd = files().create_or_truncate(t.path / "g", 0600);
    auto r = write_all(fd->get(), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "failed to write whole buffer");
  }
  set_files_for_testing(nullptr);
  auto fd = files().open_read(t.path / "f");
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(*read_up_to(fd->get(), 100), "hello world");
  auto limited = files().open_read(t.path / "f");
  EXPECT_EQ(*read_up_to(limited->get(), 5), "hello");
}

TEST(Files, CreateDirsMakesMissingLevelsWithTheMode) {
  TempDir t;
  umask(022);
  auto made = create_dirs(t.path / "a" / "b" / "c", 0700);
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_TRUE(*made);
  for (auto p : {t.path / "a", t.path / "a" / "b", t.path / "a" / "b" / "c"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_FALSE(*create_dirs(t.path / "a" / "b" / "c", 0700));
  { auto f = files().create_new(t.path / "file", 0600); }
  auto blocked = create_dirs(t.path / "file" / "x", 0700);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().os_error, ENOTDIR);
}

TEST(Files, ReadOfAFifoDoesNotBlockTheOpen) {
  TempDir t;
  ASSERT_EQ(mkfifo((t.path / "fifo").c_str(), 0600), 0);
  auto fd = files().open_read(t.path / "fifo");
  ASSERT_TRUE(fd.ok()) << fd.message();
  auto st = files().fstat(fd->get());
  EXPECT_TRUE(S_ISFIFO(st->st_mode));
}

}  // namespace
