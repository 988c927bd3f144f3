// Reading the queue file: what loads, what is refused, and that a refused file is never touched.
#include <sys/stat.h>

#include "test_util.h"

namespace qs_test {
namespace {

// Cases with this prefix also give a `contains` text, because the parser's detail and position
// follow it.
constexpr const char* kInvalid = "Queue data is invalid; it was NOT replaced: ";
const std::string kValid = envelope_text(1, "[" + job_text("a") + "]");

// Nested arrays inside a valid job, so that the whole file has `levels` levels of nesting.
std::string nested_file(size_t levels) {
  // envelope (1), jobs (2), job object (3), then the arrays.
  size_t arrays = levels - 3;
  // The envelope, the jobs array and the job object use three levels, so 128 levels means 125
  // nested arrays and 129 means 126. `levels` must be at least 3, or the unsigned subtraction
  // wraps.
  std::string deep = std::string(arrays, '[') + std::string(arrays, ']');
  return envelope_text(1, "[" + job_text("a", ",\"deep\":" + deep) + "]");
}

// Trailing spaces are legal JSON, so the file stays valid and its size alone decides: 8388608
// bytes load and one more is refused. `total` must not be below the length of kValid, or the
// subtraction wraps.
std::string padded(size_t total) {
  std::string s = kValid;
  s.append(total - s.size(), ' ');
  return s;
}

// The ids j0, j1 and so on are distinct, so at 1001 jobs the count is the one rule that can fail.
std::string many_jobs(size_t n) {
  std::string jobs = "[";
  for (size_t i = 0; i < n; ++i) jobs += (i ? "," : "") + job_text("j" + std::to_string(i));
  return jobs + "]";
}

struct Refused {
  const char* name;
  std::string bytes;
  std::string message;  // exact, or a prefix when `contains` is set
  std::string contains = {};
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

// Several cases differ from a valid file in one spot. In schema_2, `{"schema_version":` takes 18
// characters, so index 18 is the version digit that gets replaced. The strings with a NUL pass
// their length explicitly, because a plain literal would end at the NUL and the trailing bytes
// would be lost.
std::vector<Refused> refused_cases() {
  // Not all refusals carry the "invalid" prefix: another format number, the size limit and the job
  // rules have messages of their own. Among bad members the first in the text is reported, so
  // first_bad_member_in_text_order names `jobs` at column 9 although `revision` and its -1 follow.
  return {
      {"empty", "", kInvalid, "at line 1"},
      {"white_space_only", " \n\t\r ", kInvalid, "at line 2"},
      {"byte_order_mark", "\xEF\xBB\xBF" + kValid, kInvalid, "byte-order mark"},
      {"trailing_letter", kValid + "x", kInvalid, "at line 1"},
      {"trailing_after_nul", kValid + std::string("\0garbage", 8), kInvalid, "trailing characters"},
      {"trailing_nul_only", kValid + std::string(1, '\0'), kInvalid, "trailing characters"},
      {"trailing_form_feed", kValid + "\f", kInvalid, "at line 1"},
      {"two_values", kValid + " " + kValid, kInvalid, "at line 1"},
      {"array_form_two", "[1,5]", kInvalid, "invalid length 2"},
      {"array_form_four", "[1,5,[],0]", kInvalid, "invalid length 4"},
      {"missing_revision", "{\"schema_version\":1,\"jobs\":[]}", kInvalid,
       "missing field `revision` at line 1, column 30"},
      {"missing_all", "{}", kInvalid, "missing field `schema_version`"},
      {"duplicate_jobs", "{\"schema_version\":1,\"revision\":1,\"jobs\":[],\"jobs\":[]}", kInvalid,
       "duplicate field `jobs`"},
      {"duplicate_jobs_escaped", "{\"schema_version\":1,\"revision\":1,\"jobs\":[],\"\\u006aobs\":[]}",
       kInvalid, "duplicate field `jobs`"},
      {"schema_2", envelope_text(1).replace(18, 1, "2"),
       "Unsupported queue format 2; existing data was NOT modified"},
      {"schema_u32_max", "{\"schema_version\":4294967295,\"revision\":1,\"jobs\":[]}",
       "Unsupported queue format 4294967295; existing data was NOT modified"},
      {"schema_negative", "{\"schema_version\":-1,\"revision\":1,\"jobs\":[]}", kInvalid,
       "invalid value: integer `-1`, expected u32 at line 1, column 19"},
      {"schema_fraction", "{\"schema_version\":1.5,\"revision\":1,\"jobs\":[]}", kInvalid,
       "floating point `1.5`, expected u32"},
      {"schema_too_big", "{\"schema_version\":4294967296,\"revision\":1,\"jobs\":[]}", kInvalid,
       "expected u32"},
      {"schema_text", "{\"schema_version\":\"1\",\"revision\":1,\"jobs\":[]}", kInvalid,
       "invalid type: string \"1\", expected u32"},
      {"revision_negative", "{\"schema_version\":1,\"revision\":-1,\"jobs\":[]}", kInvalid, "expected u64"},
      {"revision_fraction", "{\"schema_version\":1,\"revision\":1.5,\"jobs\":[]}", kInvalid, "expected u64"},
      {"revision_2_pow_64", "{\"schema_version\":1,\"revision\":18446744073709551616,\"jobs\":[]}", kInvalid,
       "expected u64"},
      {"first_bad_member_in_text_order", "{\"jobs\":{},\"revision\":-1,\"schema_version\":1}", kInvalid,
       "expected a sequence at line 1, column 9"},
      {"jobs_object", "{\"schema_version\":1,\"revision\":1,\"jobs\":{}}", kInvalid,
       "invalid type: map, expected a sequence"},
      {"top_level_string", "\"queue\"", kInvalid, "expected an envelope"},
      {"top_level_number", "1", kInvalid, "expected an envelope"},
      {"nesting_129", nested_file(129), kInvalid, "recursion limit exceeded"},
      {"invalid_utf8", envelope_text(1, "[" + job_text("a\xFF") + "]"), kInvalid, "at line 1"},
      {"utf8_encoded_surrogate", envelope_text(1, "[" + job_text("a\xED\xA0\x80") + "]"), kInvalid,
       "at line 1"},
      {"lone_surrogate", envelope_text(1, "[" + job_text("a\\ud800") + "]"), kInvalid, "at line 1"},
      {"size_limit_plus_one", padded(8'388'609),
       "Queue file is unexpectedly large. Existing file was NOT modified."},
      {"job_rule", envelope_text(1, "[" + job_text("\\u3000") + "]"), "Job 0 has an empty or duplicate id"},
      {"job_limit", envelope_text(1, many_jobs(1001)), "Queue limit exceeded (1000 jobs)"},
  };
}

// The modification time is kept to the nanosecond beside the bytes, since a rewrite with the same
// content would not show in the bytes.
struct FileState {
  std::optional<std::string> bytes;
  struct timespec mtime {};
};

FileState state_of(const fs::path& p) {
  FileState s{read_file(p)};
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) s.mtime = st.st_mtim;
  return s;
}

class RefusedFile : public QueueDir, public ::testing::WithParamInterface<Refused> {};

// Load and every save attempt fail with the same message; the file stays byte for byte as it was
// and no sibling appears.
TEST_P(RefusedFile, LoadAndSaveRefuseAndLeaveItUntouched) {
  const Refused& c = GetParam();
  write_file(primary(), c.bytes);
  const FileState before = state_of(primary());

  // Calling rfind with position 0 tests for a prefix without searching further on. The detail may
  // then stand at any place in the message.
  auto check = [&](const std::string& got) {
    if (c.contains.empty()) {
      EXPECT_EQ(got, c.message);
    } else {
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
      EXPECT_NE(got.find(c.contains), std::string::npos) << got;
    }
  };
  auto loaded = load();
  ASSERT_FALSE(loaded.ok());
  check(loaded.message());
  // Many of these files carry revision 1, so the list has both a matching number and wrong ones.
  // The file's own message must come back for each, which means the refusal comes before any
  // comparison of revisions. The job sent is valid and cannot be the cause.
  for (uint64_t expected : {uint64_t{0}, uint64_t{1}, uint64_t{5}}) {
    auto saved = save("[" + job_text("new") + "]", expected);
    ASSERT_FALSE(saved.ok());
    check(saved.message());
  }

  const FileState after = state_of(primary());
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_FALSE(any_sibling());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedFile, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// `jobs` is the text after parsing and writing again, with member names in alphabetical order, so
// it can differ from the order in `bytes`.
struct Accepted {
  const char* name;
  std::string bytes;
  uint64_t revision;
  std::string jobs;  // as written back
};
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class AcceptedFile : public QueueDir, public ::testing::WithParamInterface<Accepted> {};

// Nothing but the primary is written, so a true `backup_exists` here would mean that the load made
// a file or looked at the wrong path.
TEST_P(AcceptedFile, Loads) {
  const Accepted& c = GetParam();
  write_file(primary(), c.bytes);
  auto snap = load();
  ASSERT_TRUE(snap.ok()) << snap.message();
  EXPECT_TRUE(snap->exists);
  EXPECT_EQ(snap->revision, c.revision);
  EXPECT_EQ(tovik::json::to_string(snap->jobs), c.jobs);
  EXPECT_FALSE(snap->backup_exists);
}

// Several cases sit on the last accepted value of a limit refused in the table above: 128 levels,
// 8388608 bytes, 1000 jobs, revision 2^64 - 1. The array form is positional: format, revision,
// jobs. In duplicate_extra_member, substr(1) drops the opening brace so that two `x` members can
// be put in front; repeats are refused for known members but not for unknown ones.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedFile,
    ::testing::Values(
        Accepted{"array_form", "[1,5,[" + job_text("a") + "]]", 5,
                 "[{\"buyer\":\"b\",\"id\":\"a\",\"status\":\"pending\"}]"},
        Accepted{"members_reordered_with_space_and_extra",
                 " \r\n{\"jobs\" : [], \"other\":{\"x\":[1,{}]},\t\"revision\":7,\"schema_version\":1}\n ", 7,
                 "[]"},
        Accepted{"minus_zero_revision", "{\"schema_version\":1,\"revision\":-0,\"jobs\":[]}", 0, "[]"},
        Accepted{"u64_max_revision", envelope_text(18446744073709551615ull), 18446744073709551615ull, "[]"},
        Accepted{"duplicate_extra_member", "{\"x\":1,\"x\":2," + envelope_text(2).substr(1), 2, "[]"},
        Accepted{"nesting_128", nested_file(128), 1,
                 "[{\"buyer\":\"b\",\"deep\":" + std::string(125, '[') + std::string(125, ']') +
                     ",\"id\":\"a\",\"status\":\"pending\"}]"},
        Accepted{"exactly_size_limit", padded(8'388'608), 1,
                 "[{\"buyer\":\"b\",\"id\":\"a\",\"status\":\"pending\"}]"},
        Accepted{"thousand_jobs", envelope_text(3, many_jobs(1000)), 3,
                 tovik::json::to_string(parse_or_die(many_jobs(1000)))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueDir, NoFileLoadsEmptyAndCreatesNothing) {
  auto snap = load();
  ASSERT_TRUE(snap.ok()) << snap.message();
  EXPECT_EQ(qs::write_snapshot(*snap),
            "{\"exists\":false,\"revision\":0,\"jobs\":[],\"backupExists\":false}");
  // A load must stay free of side effects, down to not creating the data folder.
  EXPECT_FALSE(fs::exists(data_));

  // backupExists looks at the backup path alone, whatever is there.
  fs::create_directories(backup());
  snap = load();
  ASSERT_TRUE(snap.ok()) << snap.message();
  EXPECT_EQ(qs::write_snapshot(*snap), "{\"exists\":false,\"revision\":0,\"jobs\":[],\"backupExists\":true}");
}

// Linux lets a folder be opened for reading and fails the read with EISDIR, number 21. The save
// loads the primary first, so it stops with the same message before it makes a backup or a
// temporary file.
TEST_F(QueueDir, PrimaryThatIsAFolderCannotBeRead) {
  fs::create_directories(primary());
  auto snap = load();
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.message(), "Cannot read queue file: Is a directory (os error 21)");
  auto saved = save("[]", 0);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), snap.message());
  EXPECT_FALSE(any_sibling());
}

TEST_F(QueueDir, UnresolvedFolderIsReported) {
  // Neither folder is given to this handle, so both calls have to fail while looking up the path,
  // before any file is touched.
  tovik::platform::FixedFoldersAppHandle nowhere(std::nullopt, std::nullopt);
  auto snap = qs::native_queue_load(nowhere);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.message(), "Cannot find app data directory: unknown path");
  auto saved = qs::native_queue_save(nowhere, parse_or_die("[]"), 0);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "Cannot find app data directory: unknown path");
  // The page's jobs are tested before the folder is looked for.
  saved = qs::native_queue_save(nowhere, parse_or_die("[1]"), 0);
  EXPECT_EQ(saved.message(), "Job 0 is missing string id");
}

// A huge file is refused from its size; its content is never read.
TEST_F(QueueDir, HugeFileIsNotRead) {
  write_file(primary(), kValid);
  // 1 << 34 bytes is 16 GiB, far over the limit, yet the added range takes up no disk blocks. The
  // start is still a valid envelope, so it is the size that gets the file refused.
  fs::resize_file(primary(), 1ull << 34);  // sparse
  FaultyFiles spy;
  use_files(spy);
  auto snap = load();
  use_files(tovik::platform::posix_files());
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.message(), "Queue file is unexpectedly large. Existing file was NOT modified.");
  // The message alone would also fit code that reads up to the limit and then gives up; the count
  // of zero bytes rules that out.
  EXPECT_EQ(spy.bytes_read, 0u);
}

}  // namespace
}  // namespace qs_test
