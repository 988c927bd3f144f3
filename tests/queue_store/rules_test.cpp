// The job rules, on their own and at the front of a save.
#include "test_util.h"

namespace qs_test {
namespace {

// Joins the texts as they are, without checking them, so an element need not be an object: "3"
// gives [3], which is how the job_is_* cases are made.
std::string jobs_of(std::initializer_list<std::string> jobs) {
  std::string s = "[";
  bool first = true;
  for (const auto& j : jobs) {
    s += (first ? "" : ",") + j;
    first = false;
  }
  return s + "]";
}

// The callback receives the position, so a caller can build distinct ids from it or ignore it, as
// thousand_and_one_invalid does.
std::string repeated(size_t n, const std::function<std::string(size_t)>& job) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + job(i);
  return s + "]";
}

struct RuleCase {
  const char* name;
  std::string jobs;
  std::string message;  // empty: the jobs pass
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// The table serves two tests: JobRules runs all cases on the validator, and
// SaveTestsJobsBeforeTheFile sends the failing ones through a save. A new failing case must
// therefore give the same message on both ways.
std::vector<RuleCase> rule_cases() {
  const std::string ok = job_text("ok");
  auto id_only = [](const std::string& id) { return job_text(id); };
  return {
      {"none", "[]", ""},
      {"usual_job",
       "[{\"status\":\"submitted\",\"id\":\"123\",\"buyer\":\"\",\"item\":null,\"createdAt\":null}]", ""},
      {"all_statuses",
       jobs_of({"{\"id\":\"1\",\"buyer\":\"b\",\"status\":\"pending\"}",
                "{\"id\":\"2\",\"buyer\":\"b\",\"status\":\"tested\"}",
                "{\"id\":\"3\",\"buyer\":\"b\",\"status\":\"printing\"}",
                "{\"id\":\"4\",\"buyer\":\"b\",\"status\":\"submitted\"}",
                "{\"id\":\"5\",\"buyer\":\"b\",\"status\":\"failed\"}",
                "{\"id\":\"6\",\"buyer\":\"b\",\"status\":\"uncertain\"}"}),
       ""},
      {"thousand", repeated(1000, [](size_t i) { return job_text("j" + std::to_string(i)); }), ""},
      {"thousand_and_one_invalid", repeated(1001, [](size_t) { return std::string("7"); }),
       "Queue limit exceeded (1000 jobs)"},
      {"job_is_text", jobs_of({ok, "\"x\""}), "Job 1 is missing string id"},
      {"job_is_number", jobs_of({"3"}), "Job 0 is missing string id"},
      {"job_is_array", jobs_of({"[\"id\",\"b\"]"}), "Job 0 is missing string id"},
      {"id_missing", jobs_of({"{\"buyer\":\"b\",\"status\":\"pending\"}"}), "Job 0 is missing string id"},
      {"id_number", jobs_of({"{\"id\":1,\"buyer\":\"b\",\"status\":\"pending\"}"}),
       "Job 0 is missing string id"},
      {"id_empty", jobs_of({id_only("")}), "Job 0 has an empty or duplicate id"},
      // Unicode white space only.
      {"id_space", jobs_of({id_only(" ")}), "Job 0 has an empty or duplicate id"},
      {"id_tab_newline", jobs_of({id_only("\\t\\n\\u000b\\f\\r")}), "Job 0 has an empty or duplicate id"},
      {"id_no_break_space", jobs_of({id_only("\\u00a0")}), "Job 0 has an empty or duplicate id"},
      {"id_ideographic_space", jobs_of({id_only("\\u3000")}), "Job 0 has an empty or duplicate id"},
      {"id_next_line", jobs_of({id_only("\\u0085")}), "Job 0 has an empty or duplicate id"},
      {"id_line_separator", jobs_of({id_only("\\u2028\\u2029")}), "Job 0 has an empty or duplicate id"},
      {"id_ogham_and_ranges", jobs_of({id_only("\\u1680\\u2000\\u200a\\u202f\\u205f")}),
       "Job 0 has an empty or duplicate id"},
      // Not white space: they make an id.
      {"id_zero_width_space", jobs_of({id_only("\\u200b")}), ""},
      {"id_byte_order_mark", jobs_of({id_only("\\ufeff")}), ""},
      {"id_mongolian_vowel_separator", jobs_of({id_only("\\u180e")}), ""},
      {"id_nul", jobs_of({id_only("\\u0000")}), ""},
      {"ids_differ_by_space_case_normalization",
       jobs_of({id_only("A"), id_only("A "), id_only(" A"), id_only("a"), id_only("\\u00e9"),
                id_only("e\\u0301")}),
       ""},
      {"duplicate_names_later_index", jobs_of({ok, id_only("x"), id_only("y"), id_only("x")}),
       "Job 3 has an empty or duplicate id"},
      {"duplicate_escaped_spelling", jobs_of({id_only("x"), id_only("\\u0078")}),
       "Job 1 has an empty or duplicate id"},
      {"buyer_missing", jobs_of({"{\"id\":\"a\",\"status\":\"pending\"}"}), "Job 0 is missing buyer"},
      {"buyer_null", jobs_of({"{\"id\":\"a\",\"buyer\":null,\"status\":\"pending\"}"}),
       "Job 0 is missing buyer"},
      {"buyer_number", jobs_of({"{\"id\":\"a\",\"buyer\":5,\"status\":\"pending\"}"}),
       "Job 0 is missing buyer"},
      {"status_capitalized", jobs_of({"{\"id\":\"a\",\"buyer\":\"b\",\"status\":\"Pending\"}"}),
       "Job 0 has an unrecognized status"},
      {"status_completed", jobs_of({"{\"id\":\"a\",\"buyer\":\"b\",\"status\":\"completed\"}"}),
       "Job 0 has an unrecognized status"},
      {"status_queued", jobs_of({"{\"id\":\"a\",\"buyer\":\"b\",\"status\":\"queued\"}"}),
       "Job 0 has an unrecognized status"},
      {"status_padded", jobs_of({"{\"id\":\"a\",\"buyer\":\"b\",\"status\":\"pending \"}"}),
       "Job 0 has an unrecognized status"},
      {"status_missing", jobs_of({"{\"id\":\"a\",\"buyer\":\"b\"}"}), "Job 0 has an unrecognized status"},
      {"status_number", jobs_of({"{\"id\":\"a\",\"buyer\":\"b\",\"status\":1}"}),
       "Job 0 has an unrecognized status"},
      // Within one job the tests run id, blank, duplicate, buyer, status.
      {"blank_id_before_buyer", jobs_of({"{\"id\":\" \",\"status\":0}"}),
       "Job 0 has an empty or duplicate id"},
      {"duplicate_before_buyer", jobs_of({ok, "{\"id\":\"ok\"}"}), "Job 1 has an empty or duplicate id"},
      {"buyer_before_status", jobs_of({"{\"id\":\"a\",\"status\":\"nope\"}"}), "Job 0 is missing buyer"},
      // Of several failing jobs the lowest position wins.
      {"lowest_index_wins", jobs_of({ok, "{\"id\":\"a\",\"buyer\":\"b\",\"status\":\"x\"}", "1"}),
       "Job 1 has an unrecognized status"},
  };
}

// The validator works on a parsed value alone, so this fixture needs no folder and does not build
// on QueueDir.
class JobRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(JobRules, FirstBrokenRule) {
  const RuleCase& c = GetParam();
  auto r = qs::validate_queue_jobs(parse_or_die(c.jobs));
  // parse_or_die has already accepted the text as JSON, so a message here comes from a job rule
  // and not from the parser.
  if (c.message.empty()) {
    EXPECT_TRUE(r.ok()) << r.message();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, JobRules, ::testing::ValuesIn(rule_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The page's jobs are tested before the stored file is looked at: with a refused file the save
// still reports the job rule, and nothing is read or written.
TEST_F(QueueDir, SaveTestsJobsBeforeTheFile) {
  // Index 18 is the digit after `{"schema_version":`, so this is an envelope of format 2 at
  // revision 3. The saves below also expect revision 3, which leaves the format as the one thing
  // wrong with the file.
  const std::string refused = envelope_text(3).replace(18, 1, "2");
  write_file(primary(), refused);
  FaultyFiles spy;
  use_files(spy);
  for (const auto& c : rule_cases()) {
    // Jobs that pass the rules would go on to the stored file and fill the spy's log, so they are
    // left out.
    if (c.message.empty()) continue;
    auto r = save(c.jobs, 3);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  use_files(tovik::platform::posix_files());
  // The streamed part is evaluated only when the check fails, that is when the log has an entry,
  // so front() is not called on an empty log.
  EXPECT_TRUE(spy.log.empty()) << spy.log.front();
  EXPECT_EQ(read_file(primary()), refused);
  EXPECT_FALSE(any_sibling());

  // Valid jobs get the file's own message.
  auto r = save("[]", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Unsupported queue format 2; existing data was NOT modified");
}

}  // namespace
}  // namespace qs_test
