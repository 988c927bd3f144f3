// Saving: revisions, byte-exact output, backup and temporary files, limits.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "test_util.h"

namespace qs_test {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kJobs = "[" + job_text("a") + "]";

std::string conflict(uint64_t expected, uint64_t actual) {
  return "Queue changed since it was read: expected revision " + std::to_string(expected) + ", actual " +
         std::to_string(actual) + ". Nothing overwritten.";
}

struct RevisionCase {
  const char* name;
  std::optional<uint64_t> stored;  // revision of the file before the save; nullopt: no file
  uint64_t expected;
  std::string message;  // empty: the save succeeds with stored + 1
};
void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.name; }

class Revisions : public QueueDir, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(Revisions, CompareAndSet) {
  const RevisionCase& c = GetParam();
  std::optional<std::string> before;
  if (c.stored) {
    before = envelope_text(*c.stored);
    write_file(primary(), *before);
  }
  auto r = save(kJobs, c.expected);
  if (c.message.empty()) {
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.stored.value_or(0) + 1);
    EXPECT_EQ(read_file(primary()),
              envelope_text(*r, "[{\"buyer\":\"b\",\"id\":\"a\",\"status\":\"pending\"}]"));
    EXPECT_EQ(read_file(backup()), before);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(read_file(primary()), before);
    EXPECT_FALSE(any_sibling());
    if (!c.stored) {
      EXPECT_FALSE(fs::exists(data_)) << "a refused save created the folder";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Revisions,
    ::testing::Values(RevisionCase{"first_save", std::nullopt, 0, ""},
                      RevisionCase{"no_file_expected_4", std::nullopt, 4, conflict(4, 0)},
                      RevisionCase{"stored_3_expected_0", 3, 0, conflict(0, 3)},
                      RevisionCase{"stored_3_expected_3", 3, 3, ""},
                      RevisionCase{"stored_3_expected_4", 3, 4, conflict(4, 3)},
                      RevisionCase{"just_below_max", kMax - 1, kMax - 1, ""},
                      RevisionCase{"overflow", kMax, kMax, "Queue revision overflow"},
                      RevisionCase{"conflict_before_overflow", kMax, 7, conflict(7, kMax)},
                      RevisionCase{"conflict_at_max_expected", 2, kMax, conflict(kMax, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueDir, FirstSaveMakesPrivateFoldersAndKeepsAnOldBackup) {
  // Load never creates the folder; the first save makes it and its missing parent, both 0700.
  ASSERT_TRUE(load().ok());
  EXPECT_FALSE(fs::exists(data_.parent_path()));
  auto r = save(kJobs, 0);
  ASSERT_TRUE(r.ok()) << r.message();
  for (const fs::path& dir : {data_, data_.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(any_sibling());

  // A save that finds no primary writes no backup: one left from earlier stays as it is.
  write_file(backup(), "left from before");
  fs::remove(primary());
  r = save(kJobs, 0);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(read_file(backup()), "left from before");
}

TEST_F(QueueDir, SavesChainOnTheReturnedRevision) {
  auto first = save(kJobs, 0);
  ASSERT_TRUE(first.ok()) << first.message();
  auto second = save("[]", *first);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(*second, 2u);
  // A save built on the old revision loses and names the one that won.
  auto stale = save("[]", *first);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.message(), conflict(1, 2));
}

// Two threads save on the same revision at the same moment: exactly one wins, the other is told
// the winner's revision, and the file holds the winner's jobs.
TEST_F(QueueDir, RaceHasExactlyOneWinner) {
  ASSERT_TRUE(save("[]", 0).ok());
  for (uint64_t round = 1; round <= 25; ++round) {
    std::atomic<int> ready{0};
    tovik::Result<uint64_t> results[2] = {tovik::make_error(""), tovik::make_error("")};
    auto run = [&](int k) {
      Value jobs = parse_or_die("[" + job_text("t" + std::to_string(k)) + "]");
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      results[k] = qs::native_queue_save(*app_, std::move(jobs), round);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    int winners = results[0].ok() + results[1].ok();
    ASSERT_EQ(winners, 1) << "round " << round;
    int w = results[0].ok() ? 0 : 1;
    EXPECT_EQ(*results[w], round + 1);
    EXPECT_EQ(results[1 - w].message(), conflict(round, round + 1));
    auto snap = load();
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->revision, round + 1);
    EXPECT_EQ(snap->jobs[0]["id"], "t" + std::to_string(w));
  }
}

TEST_F(QueueDir, GoldenFileAndSnapshot) {
  const fs::path dir = TOVIK_QUEUE_STORE_TEST_DATA;
  auto input = read_file(dir / "golden_jobs.json");
  auto golden = read_file(dir / "golden_queue_file.json");
  ASSERT_TRUE(input && golden);

  auto r = save(*input, 0);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(primary()), *golden);

  auto snap = load();
  ASSERT_TRUE(snap.ok()) << snap.message();
  const size_t jobs_at = golden->find("\"jobs\":") + 7;
  const std::string jobs_text = golden->substr(jobs_at, golden->size() - 1 - jobs_at);
  EXPECT_EQ(qs::write_snapshot(*snap),
            "{\"exists\":true,\"revision\":1,\"jobs\":" + jobs_text + ",\"backupExists\":false}");

  // Saving what was loaded writes the same jobs again, and the backup is the golden file itself.
  r = qs::native_queue_save(*app_, snap->jobs, 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(backup()), *golden);
  std::string again = *golden;
  again.replace(again.find("\"revision\":1"), 12, "\"revision\":2");
  EXPECT_EQ(read_file(primary()), again);
}

// Random job lists go through save and load unchanged: same values, same number kinds, and the
// file is the writer's own text.
TEST_F(QueueDir, RoundTripOfRandomJobs) {
  std::mt19937_64 rng(20240607);
  auto pick = [&](uint64_t n) { return rng() % n; };
  std::function<std::string(int)> text_value = [&](int depth) -> std::string {
    switch (pick(depth > 4 ? 6 : 8)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return std::to_string(static_cast<int64_t>(rng()));
      case 3: return std::to_string(rng());
      case 4: {
        double d;
        do {
          uint64_t bits = rng();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        std::string s;
        tovik::json::write_double(s, d);
        return s;
      }
      case 5: {
        std::string s;
        size_t n = pick(12);
        for (size_t i = 0; i < n; ++i) {
          uint32_t cp;
          switch (pick(4)) {
            case 0: cp = static_cast<uint32_t>(pick(0x20)); break;
            case 1: cp = static_cast<uint32_t>(0x20 + pick(0x60)); break;
            case 2: cp = static_cast<uint32_t>(0xA0 + pick(0xD700 - 0xA0)); break;
            default: cp = static_cast<uint32_t>(0x10000 + pick(0x100000)); break;
          }
          char buf[16];
          if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          } else {
            uint32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
          }
          if (pick(2)) {
            s += buf;  // escaped
          } else {     // as the writer puts it
            std::string raw = tovik::json::to_string(parse_or_die("\"" + std::string(buf) + "\""));
            s += raw.substr(1, raw.size() - 2);
          }
        }
        return "\"" + s + "\"";
      }
      case 6: {
        std::string s = "[";
        for (size_t i = 0, n = pick(4); i < n; ++i) s += (i ? "," : "") + text_value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (size_t i = 0, n = pick(4); i < n; ++i) {
          s += (i ? "," : "") + std::string("\"k") + std::to_string(pick(6)) + "\":" + text_value(depth + 1);
        }
        return s + "}";
      }
    }
  };

  uint64_t revision = 0;
  for (int round = 0; round < 60; ++round) {
    std::string jobs = "[";
    for (size_t i = 0, n = pick(6); i < n; ++i) {
      jobs += (i ? "," : "") + std::string("{\"x\":") + text_value(1) + ",\"id\":\"r" + std::to_string(i) +
              "\",\"status\":\"failed\",\"buyer\":" + (pick(2) ? "\"\"" : "\"b\\u00e9\"") +
              ",\"extra\":" + text_value(1) + "}";
    }
    jobs += "]";
    Value sent = parse_or_die(jobs);
    auto r = qs::native_queue_save(*app_, sent, revision);
    ASSERT_TRUE(r.ok()) << r.message() << " for " << jobs;
    revision = *r;
    auto snap = load();
    ASSERT_TRUE(snap.ok()) << snap.message() << " for " << jobs;
    EXPECT_EQ(tovik::json::to_string(snap->jobs), tovik::json::to_string(sent)) << jobs;
    // Byte for byte what the shared writer makes of the same value.
    EXPECT_EQ(read_file(primary()), "{\"schema_version\":1,\"revision\":" + std::to_string(revision) +
                                        ",\"jobs\":" + tovik::json::to_string(sent) + "}");
  }
}

TEST_F(QueueDir, BackupIsThePreviousFileExactly) {
  // A hand-edited file: spaces, members in another order, an extra member, the array form.
  for (std::string edited : {std::string(" {\"extra\":[1, 2],\"jobs\":[" + job_text("z") +
                                         "],\n \"revision\":1,\"schema_version\":1}\r\n"),
                             std::string("[1,1,[]]")}) {
    write_file(primary(), edited);
    auto r = save("[{\"status\":\"tested\",\"id\":\"n\",\"buyer\":\"q\"}]", 1);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(read_file(backup()), edited);
    EXPECT_EQ(read_file(primary()),
              envelope_text(2, "[{\"buyer\":\"q\",\"id\":\"n\",\"status\":\"tested\"}]"));
    EXPECT_FALSE(exists_no_follow(temp()) || exists_no_follow(backup_temp()));
  }
}

TEST_F(QueueDir, LeftoverPrimaryTempBlocksSavesUntilRemoved) {
  ASSERT_TRUE(save(kJobs, 0).ok());
  const auto rev1 = read_file(primary());
  write_file(backup(), "stale backup");
  write_file(temp(), "half a queue");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = save("[]", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Cannot create temporary queue file: File exists (os error 17)");
    EXPECT_EQ(read_file(primary()), rev1);
    EXPECT_EQ(read_file(backup()), rev1);  // rewritten from the current primary each time
    EXPECT_EQ(read_file(temp()), "half a queue");
    EXPECT_FALSE(exists_no_follow(backup_temp()));
    write_file(backup(), "stale backup");
  }
  auto snap = load();
  ASSERT_TRUE(snap.ok()) << snap.message();  // loading ignores temp files
  EXPECT_EQ(snap->revision, 1u);
  fs::remove(temp());
  auto r = save("[]", 1);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, 2u);
}

TEST_F(QueueDir, LeftoverBackupTempBlocksAtTheBackupStep) {
  ASSERT_TRUE(save(kJobs, 0).ok());
  ASSERT_TRUE(save(kJobs, 1).ok());
  const auto primary_before = read_file(primary());
  const auto backup_before = read_file(backup());
  write_file(backup_temp(), "x");
  auto r = save("[]", 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot create temporary queue file: File exists (os error 17)");
  EXPECT_EQ(read_file(primary()), primary_before);
  EXPECT_EQ(read_file(backup()), backup_before);
  EXPECT_EQ(read_file(backup_temp()), "x");
  EXPECT_FALSE(exists_no_follow(temp()));
}

// A link at a temp name counts as existing and is never followed, dangling or not.
TEST_F(QueueDir, LinkAtTempNameIsNeverFollowed) {
  ASSERT_TRUE(save(kJobs, 0).ok());
  const fs::path victim = root_ / "victim";
  for (bool dangling : {true, false}) {
    if (!dangling) write_file(victim, "keep me");
    fs::create_symlink(victim, temp());
    auto r = save("[]", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Cannot create temporary queue file: File exists (os error 17)");
    EXPECT_EQ(read_file(victim), dangling ? std::nullopt : std::optional<std::string>("keep me"));
    fs::remove(temp());
  }
}

// The new text may be exactly the file limit; one byte more is refused before any file is touched.
TEST_F(QueueDir, NewTextSizeLimit) {
  auto jobs_with_item = [](size_t n) {
    return "[" + job_text("a", ",\"item\":\"" + std::string(n, 'x') + "\"") + "]";
  };
  const size_t overhead = qs::write_envelope(1, parse_or_die(jobs_with_item(0)))->size();
  const size_t fill = qs::kMaxQueueBytes - overhead;

  auto r = save(jobs_with_item(fill + 1), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Queue file is too large; nothing was saved");
  EXPECT_FALSE(fs::exists(data_));

  r = save(jobs_with_item(fill), 0);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(fs::file_size(primary()), qs::kMaxQueueBytes);
  auto snap = load();  // what a save writes, a load accepts
  ASSERT_TRUE(snap.ok()) << snap.message();
  EXPECT_EQ(snap->jobs[0]["item"].get<std::string>().size(), fill);
}

// Jobs that would not read back are refused before anything is written.
TEST_F(QueueDir, JobsThatCannotBeWrittenAreRefused) {
  Value deep = "leaf";
  for (int i = 0; i < 126; ++i) deep = Value::array({deep});  // jobs 2, job 3, then 126 arrays
  Value jobs = parse_or_die(kJobs);
  jobs[0]["deep"] = deep;
  auto r = qs::native_queue_save(*app_, jobs, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot serialize queue: recursion limit exceeded");
  jobs[0]["deep"] = deep[0];  // 128 levels: fine
  r = qs::native_queue_save(*app_, jobs, 0);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(load().ok());

  jobs[0]["deep"] = std::numeric_limits<double>::infinity();
  r = qs::native_queue_save(*app_, jobs, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot serialize queue: a number is not finite");
}

TEST_F(QueueDir, FolderErrors) {
  // A file where the folder should be.
  write_file(data_.parent_path() / "blocker", "");
  tovik::platform::FixedFoldersAppHandle blocked(data_.parent_path() / "blocker" / "id", std::nullopt);
  auto r = qs::native_queue_save(blocked, parse_or_die("[]"), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot read queue file: Not a directory (os error 20)");

  // A folder path without a parent.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  tovik::platform::FixedFoldersAppHandle bare(fs::path(""), std::nullopt);
  r = qs::native_queue_save(bare, parse_or_die("[]"), 0);
  fs::current_path(cwd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "App data directory unavailable");
}

}  // namespace
}  // namespace qs_test

namespace qs_test {
namespace {

// The revision read at a load is reused by the next save while the file is unchanged, and any
// change of the file, even one in place that keeps its size, is still caught.
TEST_F(QueueDir, RevisionReusedOnlyWhileTheFileIsUnchanged) {
  const std::string rev1 = envelope_text(1, "[" + job_text("a") + "]");
  const std::string rev2 = envelope_text(2, "[" + job_text("b") + "]");
  ASSERT_EQ(rev1.size(), rev2.size());
  auto settle = [] { ::usleep(120'000); };  // past the file times' granularity

  write_file(primary(), rev1);
  settle();
  ASSERT_TRUE(load().ok());
  FaultyFiles counting;
  use_files(counting);
  ASSERT_TRUE(save("[" + job_text("c") + "]", 1).ok());
  use_files(tovik::platform::posix_files());
  for (const auto& line : counting.log) EXPECT_NE(line, "open_read print-queue-v1.json") << "read again";

  // Another writer rewrites the file in place, same size, new content: at once and after a while.
  for (bool wait : {false, true}) {
    write_file(primary(), rev1);
    settle();
    ASSERT_TRUE(load().ok());
    {
      std::fstream f(primary(), std::ios::in | std::ios::out | std::ios::binary);
      f.write(rev2.data(), static_cast<std::streamsize>(rev2.size()));
    }
    if (wait) settle();
    auto r = save("[]", 1);
    ASSERT_FALSE(r.ok()) << "wait " << wait;
    EXPECT_EQ(r.message(),
              "Queue changed since it was read: expected revision 1, actual 2. Nothing overwritten.");
    EXPECT_EQ(read_file(primary()), rev2);
  }

  // A file this process has just written is known at once, and an in-place rewrite right after
  // it is still caught.
  write_file(primary(), rev1);
  settle();
  ASSERT_TRUE(load().ok());
  ASSERT_TRUE(save("[" + job_text("a") + "]", 1).ok());
  FaultyFiles again;
  use_files(again);
  ASSERT_TRUE(save("[" + job_text("b") + "]", 2).ok());
  use_files(tovik::platform::posix_files());
  for (const auto& line : again.log) EXPECT_NE(line, "open_read print-queue-v1.json") << "read again";
  const std::string outside = envelope_text(7, "[" + job_text("c") + "]");
  ASSERT_EQ(read_file(primary())->size(), outside.size());
  {
    std::fstream f(primary(), std::ios::in | std::ios::out | std::ios::binary);
    f.write(outside.data(), static_cast<std::streamsize>(outside.size()));
  }
  auto r = save("[]", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "Queue changed since it was read: expected revision 3, actual 7. Nothing overwritten.");

  // Where the time cannot be stamped, the next save reads the file again.
  write_file(primary(), rev1);
  settle();
  ASSERT_TRUE(load().ok());
  FaultyFiles no_stamp({{FaultyFiles::Op::stamp_mtime, "", 0, EPERM}});
  use_files(no_stamp);
  ASSERT_TRUE(save("[" + job_text("a") + "]", 1).ok());
  ASSERT_TRUE(save("[" + job_text("b") + "]", 2).ok());
  use_files(tovik::platform::posix_files());
  EXPECT_NE(std::find(no_stamp.log.begin(), no_stamp.log.end(), "open_read print-queue-v1.json"),
            no_stamp.log.end());
}

}  // namespace
}  // namespace qs_test
