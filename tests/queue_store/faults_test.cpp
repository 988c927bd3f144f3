// Failures at every step of a save, a real full disk, and a process killed at every step.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace qs_test {
namespace {

using Op = FaultyFiles::Op;
using Rule = FaultyFiles::Rule;
using Kind = FaultyFiles::Kind;

// The fault rules and the expected logs refer to files by these last path components, so a change
// to a queue file name has to be made here too.
constexpr const char* kPrimary = "print-queue-v1.json";
constexpr const char* kBakTmp = "print-queue-v1.json.bak.tmp";
constexpr const char* kTmp = "print-queue-v1.json.tmp";
const std::string kOldJobs = "[" + job_text("old") + "]";
const std::string kNewJobs = "[" + job_text("new1") + "," + job_text("new2") + "]";
constexpr const char* kOldBackup = "an older backup";

// What a temporary file must hold afterwards.
enum class Left { absent, empty, head_of_rev1, rev1, head_of_new, new_text };
enum class Backup { old, rev1 };

// The defaults describe a save that stopped before changing anything: old backup, no temporary
// files. The table fills fields by position, so a case that needs a late field spells out those
// before it, as folder_mkdir does to reach `fresh`.
struct FaultCase {
  const char* name;
  std::vector<Rule> rules;
  std::string message;  // empty: the save succeeds
  Backup backup = Backup::old;
  Left bak_tmp = Left::absent;
  Left tmp = Left::absent;
  size_t max_write = 0;
  bool fresh = false;  // start without the folder
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Serves as both the cap on one write and the length of the expected remains: in backup_write the
// first write puts down 16 bytes, the second gets ENOSPC, and those 16 bytes stay.
constexpr size_t kHead = 16;

// The number after a file name picks the call that fails, counted over the whole save. The save
// loads the primary before copying it, so backup_open names the second open and backup_read the
// third read; a change in how the load reads shifts these numbers.
std::vector<FaultCase> fault_cases() {
  const std::string eio = "Input/output error (os error 5)";
  const std::string enospc = "No space left on device (os error 28)";
  // The copy that stands in for the link where the file system refuses links.
  const Rule kNoLinks{Op::link, kPrimary, 0, EPERM};
  // What is left depends on the step. A failed write or fsync leaves the temporary file behind,
  // whereas a failed rename removes it, and if that removal fails too, the rename's error is still
  // the one reported. The backup is finished before the primary's temporary file is created, so
  // the primary_* cases expect revision 1 in it. A link refused with EPERM or EXDEV turns into a
  // copy, while EIO ends the save.
  return {
      {"load_open", {{Op::open_read, kPrimary, 1}}, "Cannot read queue file: " + eio},
      {"load_read", {{Op::read, kPrimary, 1}}, "Cannot read queue file: " + eio},
      {"folder_stat",
       {{Op::stat, tovik::platform::kAppIdentifier, 1}},
       "Cannot create app data directory: " + eio},
      {"folder_mkdir",
       {{Op::mkdir, "", 1, EROFS}},
       "Cannot create app data directory: Read-only file system (os error 30)",
       Backup::old,
       Left::absent,
       Left::absent,
       0,
       true},
      {"backup_open",
       {kNoLinks, {Op::open_read, kPrimary, 2}},
       "Cannot read previous queue for backup: " + eio},
      {"backup_read", {kNoLinks, {Op::read, kPrimary, 3}}, "Cannot read previous queue for backup: " + eio},
      {"backup_create",
       {kNoLinks, {Op::create_new, kBakTmp, 1, ENOSPC}},
       "Cannot create temporary queue file: " + enospc},
      {"backup_write",
       {kNoLinks, {Op::write, kBakTmp, 2, ENOSPC}},
       "Cannot write temporary queue file: " + enospc,
       Backup::old,
       Left::head_of_rev1,
       Left::absent,
       kHead},
      {"backup_zero_write",
       {kNoLinks, {Op::write, kBakTmp, 1, 0, Kind::zero_write}},
       "Cannot write temporary queue file: failed to write whole buffer",
       Backup::old,
       Left::empty},
      {"backup_fsync",
       {kNoLinks, {Op::fsync, kBakTmp, 1}},
       "Cannot sync temporary queue file: " + eio,
       Backup::old,
       Left::rev1},
      {"backup_rename",
       {kNoLinks, {Op::rename, kBakTmp, 1}},
       "Cannot update queue backup; primary unchanged: " + eio},
      {"backup_rename_and_remove",
       {kNoLinks, {Op::rename, kBakTmp, 1}, {Op::remove, kBakTmp, 1}},
       "Cannot update queue backup; primary unchanged: " + eio,
       Backup::old,
       Left::rev1},
      {"link_fails", {{Op::link, kPrimary, 1}}, "Cannot create temporary queue file: " + eio},
      {"link_rename", {{Op::rename, kBakTmp, 1}}, "Cannot update queue backup; primary unchanged: " + eio},
      {"link_rename_and_remove",
       {{Op::rename, kBakTmp, 1}, {Op::remove, kBakTmp, 1}},
       "Cannot update queue backup; primary unchanged: " + eio,
       Backup::old,
       Left::rev1},
      {"links_refused_copy", {{Op::link, kPrimary, 1, EXDEV}}, "", Backup::rev1},
      {"primary_create",
       {{Op::create_new, kTmp, 1, ENOSPC}},
       "Cannot create temporary queue file: " + enospc,
       Backup::rev1},
      {"primary_write",
       {{Op::write, kTmp, 2, ENOSPC}},
       "Cannot write temporary queue file: " + enospc,
       Backup::rev1,
       Left::absent,
       Left::head_of_new,
       kHead},
      {"primary_zero_write",
       {{Op::write, kTmp, 1, 0, Kind::zero_write}},
       "Cannot write temporary queue file: failed to write whole buffer",
       Backup::rev1,
       Left::absent,
       Left::empty},
      {"primary_fsync",
       {{Op::fsync, kTmp, 1}},
       "Cannot sync temporary queue file: " + eio,
       Backup::rev1,
       Left::absent,
       Left::new_text},
      {"primary_rename", {{Op::rename, kTmp, 1}}, "Cannot replace queue file: " + eio, Backup::rev1},
      // Folder flushes are best effort: the new file is in place and the save reports success.
      {"folder_fsyncs_fail",
       {{Op::fsync_dir, "", 1}, {Op::fsync_dir, "", 2}, {Op::fsync_dir, "", 3}},
       "",
       Backup::rev1},
      {"short_writes", {}, "", Backup::rev1, Left::absent, Left::absent, 7},
  };
}

class SaveFaults : public QueueDir, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SaveFaults, MessageAndWhatIsLeft) {
  const FaultCase& c = GetParam();
  std::string rev1;
  // The first save makes revision 1 but no backup, as there is nothing to back up yet, so one with
  // known bytes is planted. The fresh case skips this so that the save has to create the folder.
  if (!c.fresh) {
    ASSERT_TRUE(save(kOldJobs, 0).ok());
    rev1 = *read_file(primary());
    write_file(backup(), kOldBackup);
    write_file(primary(), rev1);  // written by someone else now, so the save reads it again
  }
  const std::string new_text = *qs::write_envelope(c.fresh ? 1 : 2, parse_or_die(kNewJobs));

  FaultyFiles faulty(c.rules, c.max_write);
  use_files(faulty);
  auto r = save(kNewJobs, c.fresh ? 0 : 1);
  // The real files go back before the first check, because a failed ASSERT returns from the test
  // at once and the reads and the load below must not meet the faults.
  use_files(tovik::platform::posix_files());

  // A missing file compares as an empty optional and a file without bytes as an empty string,
  // which keeps Left::absent and Left::empty apart.
  auto expect_left = [&](const fs::path& p, Left left) {
    std::optional<std::string> want;
    switch (left) {
      case Left::absent: break;
      case Left::empty: want = ""; break;
      case Left::head_of_rev1: want = rev1.substr(0, kHead); break;
      case Left::rev1: want = rev1; break;
      case Left::head_of_new: want = new_text.substr(0, kHead); break;
      case Left::new_text: want = new_text; break;
    }
    EXPECT_EQ(read_file(p), want) << p.filename();
  };
  expect_left(backup_temp(), c.bak_tmp);
  expect_left(temp(), c.tmp);

  if (c.fresh) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
    EXPECT_FALSE(fs::exists(data_));
    return;
  }
  EXPECT_EQ(read_file(backup()), c.backup == Backup::old ? kOldBackup : rev1);
  auto snap = load();
  ASSERT_TRUE(snap.ok()) << snap.message();
  if (c.message.empty()) {
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(read_file(primary()), new_text);
    EXPECT_EQ(snap->revision, 2u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(read_file(primary()), rev1);
    EXPECT_EQ(snap->revision, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SaveFaults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each temporary file is flushed before its rename, and the folder after each rename, so that a
// power loss cannot bring back the old queue once the save was reported done.
TEST_F(QueueDir, OrderOfDurableSteps) {
  // Keeps the logged calls that change or flush something and drops reads and the like. The space
  // after each name matters: without it "fsync" would also match "fsync_dir" lines and add them
  // twice.
  auto durable = [](const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log) {
      for (const char* op : {"create_new ", "write ", "fsync ", "rename ", "link ", "fsync_dir ", "mkdir "}) {
        if (line.rfind(op, 0) == 0) out.push_back(line);
      }
    }
    return out;
  };
  const std::string id = tovik::platform::kAppIdentifier;
  const std::string root = root_.filename();

  FaultyFiles first;
  use_files(first);
  ASSERT_TRUE(save(kOldJobs, 0).ok());
  use_files(tovik::platform::posix_files());
  // Each new folder is followed by a flush of its parent, which makes the new entry itself
  // durable. No backup step appears, since there was no primary before.
  EXPECT_EQ(durable(first.log),
            (std::vector<std::string>{"mkdir data", "fsync_dir " + root, "mkdir " + id, "fsync_dir data",
                                      "create_new " + std::string(kTmp), "write " + std::string(kTmp),
                                      "fsync " + std::string(kTmp),
                                      "rename " + std::string(kTmp) + " > " + kPrimary, "fsync_dir " + id}));

  FaultyFiles second;
  use_files(second);
  ASSERT_TRUE(save(kNewJobs, 1).ok());
  use_files(tovik::platform::posix_files());
  // The backup is a second link to the old primary, whose content was flushed when it was first
  // saved, so it needs no write or fsync. One folder flush after the last rename covers both
  // renames, as both names are in that folder.
  EXPECT_EQ(durable(second.log),
            (std::vector<std::string>{"link " + std::string(kPrimary) + " > " + kBakTmp,
                                      "rename " + std::string(kBakTmp) + " > print-queue-v1.json.bak",
                                      "create_new " + std::string(kTmp), "write " + std::string(kTmp),
                                      "fsync " + std::string(kTmp),
                                      "rename " + std::string(kTmp) + " > " + kPrimary, "fsync_dir " + id}));
}

// A real full disk: a 64 KiB tmpfs.
class FullDisk : public QueueDir {
 protected:
  // If the mount is refused, the skip leaves the test body out but TearDown still runs, and
  // `mounted_` tells it that there is nothing to unmount.
  void SetUp() override {
    QueueDir::SetUp();
    mount_ = root_ / "small";
    fs::create_directories(mount_);
    if (::mount("tovik-test", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << tovik::os_error_text(errno);
    }
    mounted_ = true;
    // Pointing the app handle and data_ into the mount puts the queue files on the small disk; the
    // first save creates the "id" folder there.
    app_.emplace(mount_ / "id", std::nullopt);
    data_ = mount_ / "id";
  }
  void TearDown() override {
    // Unmounting comes before the base class cleans up, while the mount point is still there.
    // MNT_DETACH takes the mount out of the tree even if it is still in use.
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    QueueDir::TearDown();
  }
  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(FullDisk, FailedWriteKeepsTheQueue) {
  ASSERT_TRUE(save(kOldJobs, 0).ok());
  const auto rev1 = read_file(primary());
  // The 100 KiB item cannot fit in 64 KiB, while the backup's copy of the small revision 1 can, so
  // this save gets past the backup and runs out of room in the primary's temporary file.
  std::string big = "[" + job_text("big", ",\"item\":\"" + std::string(100 * 1024, 'x') + "\"") + "]";
  // The copy that stands in for the link needs room on the disk too.
  FaultyFiles no_links({{Op::link, "", 0, EPERM}});
  use_files(no_links);
  auto r = save(big, 1);
  use_files(tovik::platform::posix_files());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot write temporary queue file: No space left on device (os error 28)");
  EXPECT_EQ(read_file(primary()), rev1);
  EXPECT_EQ(read_file(backup()), rev1);
  EXPECT_TRUE(exists_no_follow(temp()));  // the partial file stays and blocks later saves
  auto snap = load();
  ASSERT_TRUE(snap.ok()) << snap.message();
  EXPECT_EQ(snap->revision, 1u);

  // The partial file still fills the disk, so where links are refused the next save already
  // fails at the backup's copy.
  use_files(no_links);
  r = save(kNewJobs, 1);
  use_files(tovik::platform::posix_files());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot write temporary queue file: No space left on device (os error 28)");
  // The message is the same as for the first failure; this file is what shows that the save now
  // stopped one step earlier, at the backup.
  EXPECT_TRUE(exists_no_follow(backup_temp()));
  EXPECT_EQ(read_file(primary()), rev1);
  EXPECT_EQ(read_file(backup()), rev1);
  // With links the backup needs no room, and the leftover temporary file blocks the save.
  r = save(kNewJobs, 1);
  // Both temporary names are taken at this point and the message does not say which one stopped
  // the save, so both are removed before the last attempt.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot create temporary queue file: File exists (os error 17)");
  EXPECT_EQ(read_file(primary()), rev1);

  fs::remove(temp());
  fs::remove(backup_temp());
  r = save(kNewJobs, 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, 2u);
}

// Kills the process just before the nth call into the file system. Writes go in thirds so that
// there are kill points inside each file.
class KillAt : public FaultyFiles {
 public:
  explicit KillAt(int n) : n_(n) {
    before = [this](const Call& c) {
      // The caller sees a short write and comes back with the rest: 900 bytes go as 300, then 200
      // of the remaining 600, and so on. Sizes up to 3 pass whole, so no write shrinks to zero,
      // which a save reports as an error.
      if (c.op == Op::write && *c.size > 3) *c.size /= 3;
      // SIGKILL cannot be caught, so no cleanup code runs. Bytes already written stay with the
      // kernel, which makes this a test of a dead process and not of lost power.
      if (++calls_ == n_) ::kill(::getpid(), SIGKILL);
    };
  }

 private:
  int n_;
  int calls_ = 0;
};

// After a crash at any step the queue loads whole, at the old or the new revision; a leftover
// temporary file blocks the next save with a clear message until it is removed.
TEST_F(QueueDir, CrashAtEveryStep) {
  const std::string jobs = [] {
    std::string s = "[";
    for (int i = 0; i < 40; ++i)
      s += (i ? "," : "") + job_text("c" + std::to_string(i), ",\"item\":\"thing\"");
    return s + "]";
  }();
  ASSERT_TRUE(save(kOldJobs, 0).ok());
  const std::string rev1 = *read_file(primary());
  const std::string rev2 = *qs::write_envelope(2, parse_or_die(jobs));
  const Value sent = parse_or_die(jobs);

  bool saw_old = false, saw_new = false, saw_leftover = false, finished = false;
  // Each round kills one call later, until n exceeds the number of calls and the child finishes by
  // itself. The 500 only stops a loop that would not end.
  for (int n = 1; n < 500 && !finished; ++n) {
    fs::remove_all(data_);
    write_file(primary(), rev1);
    write_file(backup(), kOldBackup);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The replaced files exist in the child's memory alone, so the parent keeps the real ones. The
    // child leaves through _exit, which skips the test framework's teardown and exit handlers that
    // belong to the parent.
    if (pid == 0) {
      KillAt killer(n);
      use_files(killer);
      auto r = qs::native_queue_save(*app_, sent, 1);
      ::_exit(r.ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the save failed without a fault at step " << n;
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    auto snap = load();
    ASSERT_TRUE(snap.ok()) << "step " << n << ": " << snap.message();
    const auto primary_bytes = read_file(primary());
    if (snap->revision == 1) {
      EXPECT_EQ(primary_bytes, rev1) << "step " << n;
      saw_old = true;
    } else {
      ASSERT_EQ(snap->revision, 2u) << "step " << n;
      EXPECT_EQ(primary_bytes, rev2) << "step " << n;
      // The round that finishes also ends at revision 2, but without a crash, so it must not count
      // as proof that a crash after the primary's rename was tried.
      saw_new = !finished || saw_new;
    }
    const auto backup_bytes = read_file(backup());
    // The backup is replaced before the primary, so revision 2 implies a backup of revision 1. At
    // revision 1 the crash may have come on either side of the backup's rename.
    if (snap->revision == 2) {
      EXPECT_EQ(backup_bytes, rev1) << "step " << n;
    } else {
      EXPECT_TRUE(backup_bytes == kOldBackup || backup_bytes == rev1) << "step " << n;
    }

    const bool leftover = exists_no_follow(temp()) || exists_no_follow(backup_temp());
    if (leftover) {
      saw_leftover = true;
      auto blocked = save("[]", snap->revision);
      ASSERT_FALSE(blocked.ok()) << "step " << n;
      EXPECT_EQ(blocked.message(), "Cannot create temporary queue file: File exists (os error 17)");
      fs::remove(temp());
      fs::remove(backup_temp());
    }
    const auto before_next = read_file(primary());
    // A crash between the two renames can leave backup and primary as links to one file. A POSIX
    // rename between two links to the same file does nothing and keeps both names, so this save
    // must also get rid of its temporary link itself.
    auto next = save("[]", snap->revision);
    ASSERT_TRUE(next.ok()) << "step " << n << ": " << next.message();
    EXPECT_EQ(*next, snap->revision + 1);
    // The save after the crash leaves no temporary name behind and backs up what it replaced.
    EXPECT_FALSE(exists_no_follow(temp()) || exists_no_follow(backup_temp())) << "step " << n;
    EXPECT_EQ(read_file(backup()), before_next) << "step " << n;
  }
  // These flags keep the loop from passing without having met the states it is about.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new) << "no crash fell after the primary rename";
  EXPECT_TRUE(saw_leftover);
}

}  // namespace
}  // namespace qs_test
