/*
 * Runs the file layer against a real temporary directory and checks each outcome twice where it
 * matters: in the returned result and on the disk through std::filesystem. Each test owns a
 * TempDir, whose tree goes away when the test ends, even after a failed assertion. The POSIX
 * implementation does the plain work, and FaultFiles takes its place where a test needs short
 * writes, a write of zero bytes or a count of bytes read. Errors are compared by errno value or
 * message text.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fault_files.h"
#include "platform/os_error.h"

namespace fs = std::filesystem;
using namespace tovik::platform;
using tovik::testfs::FaultFiles;

FileSystem& files() { return posix_files(); }

namespace {

struct TempDir {
  // The process id keeps parallel test runs apart, and the object's address keeps apart two
  // TempDir objects alive in one process.
  fs::path path = fs::temp_directory_path() / ("tovik-files-" + std::to_string(getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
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
  FaultFiles three({}, 3);  // at most three bytes a call
  {
    auto fd = three.create_or_truncate(t.path / "f", 0600);
    ASSERT_TRUE(fd.ok());
    // Eleven bytes at three a call take at least four writes (3+3+3+2), so write_all has to loop
    // and advance; the read back below shows that nothing was lost or repeated.
    EXPECT_TRUE(write_all(three, fd->get(), "hello world").ok());
  }
  // A write of zero bytes makes no progress, so write_all must report it; retrying could go on
  // forever.
  FaultFiles none({{FaultFiles::Op::write, "", 0, 0, FaultFiles::Kind::zero_write}});
  {
    auto fd = none.create_or_truncate(t.path / "g", 0600);
    auto r = write_all(none, fd->get(), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "failed to write whole buffer");
  }
  auto fd = files().open_read(t.path / "f");
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(*read_up_to(files(), fd->get(), 100), "hello world");
  auto limited = files().open_read(t.path / "f");
  EXPECT_EQ(*read_up_to(files(), limited->get(), 5), "hello");
}

TEST(Files, CreateDirsMakesMissingLevelsWithTheMode) {
  TempDir t;
  // 022 takes no bit away from 0700, so the mode asked for is the mode expected, whatever umask
  // the runner started with.
  umask(022);
  auto made = create_dirs(files(), t.path / "a" / "b" / "c", 0700);
  ASSERT_TRUE(made.ok()) << made.message();
  // The value tells whether anything was created: the same call below succeeds too, but gives
  // false.
  EXPECT_TRUE(*made);
  for (auto p : {t.path / "a", t.path / "a" / "b", t.path / "a" / "b" / "c"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_FALSE(*create_dirs(files(), t.path / "a" / "b" / "c", 0700));
  { auto f = files().create_new(t.path / "file", 0600); }
  auto blocked = create_dirs(files(), t.path / "file" / "x", 0700);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().os_error, ENOTDIR);
}

TEST(Files, ReadOfAFifoDoesNotBlockTheOpen) {
  TempDir t;
  ASSERT_EQ(mkfifo((t.path / "fifo").c_str(), 0600), 0);
  // By POSIX rules a blocking open for reading waits for a writer, and there is none here, so a
  // blocking open_read would hang the test.
  auto fd = files().open_read(t.path / "fifo");
  ASSERT_TRUE(fd.ok()) << fd.message();
  auto st = files().fstat(fd->get());
  EXPECT_TRUE(S_ISFIFO(st->st_mode));
}

}  // namespace

namespace {

TEST(Files, BoundedReadTakesUpToTheLimitAndNeverReadsABiggerFile) {
  TempDir t;
  std::ofstream(t.path / "f") << "12345";
  auto exact = read_file_bounded(files(), t.path / "f", 5);
  ASSERT_TRUE(exact.ok()) << exact.message();
  EXPECT_EQ(exact->value_or("?"), "12345");
  FaultFiles spy;
  fs::resize_file(t.path / "f", 1ull << 32);  // sparse
  auto big = read_file_bounded(spy, t.path / "f", 5);
  // Too big is not an error: the result is ok and holds an empty optional, unlike the absent file
  // below, which fails with ENOENT.
  ASSERT_TRUE(big.ok());
  EXPECT_FALSE(big->has_value());
  EXPECT_EQ(spy.bytes_read, 0u);
  auto missing = read_file_bounded(files(), t.path / "none", 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error, ENOENT);
  fs::create_directory(t.path / "dir");
  auto dir = read_file_bounded(files(), t.path / "dir", 5);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().os_error, EISDIR);
}

TEST(Files, ReplaceFollowsEachCallersLeftoverRules) {
  TempDir t;
  const fs::path target = t.path / "t", tmp = t.path / "t.tmp";
  std::ofstream(tmp) << "leftover";
  ReplaceStep step{};
  // A leftover blocks a caller that wants to see it first.
  auto refused = replace_file(files(), tmp, target, "new", ReplaceRules{.truncate_leftover = false}, &step);
  ASSERT_FALSE(refused.ok());
  // The step tells where replace_file stopped: at create here, before any data was written, and at
  // rename further down.
  EXPECT_EQ(step, ReplaceStep::create);
  EXPECT_EQ(refused.error().os_error, EEXIST);
  EXPECT_FALSE(fs::exists(target));
  // Another caller overwrites it.
  ASSERT_TRUE(replace_file(files(), tmp, target, "one", ReplaceRules{}).ok());
  EXPECT_FALSE(fs::exists(tmp));
  // An existing target is kept when it must not be replaced, and the temporary file goes.
  auto kept =
      replace_file(files(), tmp, target, "two",
                   ReplaceRules{.remove_temp_after_failed_rename = true, .replace_existing = false}, &step);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(step, ReplaceStep::rename);
  EXPECT_EQ(kept.message(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(tmp));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "one");
}

}  // namespace
