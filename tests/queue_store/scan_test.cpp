// The save's quick scan of the current file must never accept what the full reader refuses, and
// must agree with it on the facts the job rules look at.
#include <random>

#include "queue_store/queue_scan.h"
#include "test_util.h"

namespace qs_test {
namespace {

using tovik::queue_store::scan_queue_text;

// Checks the one direction that matters for correctness: an accepted text is one the full reader
// accepts, with the same revision.
void expect_never_wider(const std::string& text) {
  // The comparison runs one way. When the scan refuses a text the function returns without
  // consulting the reader, because a refusal claims nothing about the text. Only an accepted text
  // is put to the full reader, which must accept it and give the same revision.
  auto fast = scan_queue_text(text);
  if (!fast) return;
  auto full = qs::parse_queue_text(text);
  ASSERT_TRUE(full.ok()) << "scan accepted what the reader refuses (" << full.message() << "): " << text;
  EXPECT_EQ(*fast, full->revision) << text;
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold just letters, digits and underscores.
struct Agreement {
  const char* name;
  std::string text;
};
// Failure reports show the row's name instead of its text, which may hold NUL or control bytes or
// run to a thousand jobs.
void PrintTo(const Agreement& c, std::ostream* os) { *os << c.name; }

// Unlike expect_never_wider, this suite demands equality in both directions, so a text that the
// scan refuses and the reader accepts also fails. Rows belong here only if the scan decides them
// itself.
class ScanAgrees : public ::testing::TestWithParam<Agreement> {};

// Cases the scan handles itself: its verdict equals the reader's.
TEST_P(ScanAgrees, SameVerdictAsTheReader) {
  const auto& c = GetParam();
  auto fast = scan_queue_text(c.text);
  auto full = qs::parse_queue_text(c.text);
  EXPECT_EQ(fast.has_value(), full.ok()) << (full.ok() ? "" : full.message());
  // Revisions can be compared only when both sides accepted; a split verdict has already been
  // reported above.
  if (fast && full.ok()) {
    EXPECT_EQ(*fast, full->revision);
  }
}

// Depth counts every open container: the envelope is level 1, the jobs array 2 and the job 3, so
// 125 more arrays reach 128 and 126 reach 129. The duplicate rows put a value of another kind
// first, so judging the first one instead of the last would change the verdict.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanAgrees,
    ::testing::Values(
        Agreement{"plain", envelope_text(4, "[" + job_text("a") + "," + job_text("b") + "]")},
        Agreement{"array_form", "[1,9,[" + job_text("a") + "]]"},
        Agreement{"minus_zero_revision", "{\"schema_version\":1,\"revision\":-0,\"jobs\":[]}"},
        Agreement{"extra_members", "{\"x\":[{\"y\":\"\\u00e9\"}],\"jobs\":[],\"revision\":2,\"schema_version\":1,\"x\":1}"},
        Agreement{"duplicate_id_last_wins", envelope_text(1, "[{\"id\":\" \",\"id\":\"a\",\"buyer\":\"b\",\"status\":\"tested\"}]")},
        Agreement{"duplicate_id_last_not_text", envelope_text(1, "[{\"id\":\"a\",\"id\":5,\"buyer\":\"b\",\"status\":\"tested\"}]")},
        Agreement{"duplicate_status_last_wins", envelope_text(1, "[{\"id\":\"a\",\"buyer\":\"b\",\"status\":\"tested\",\"status\":\"x\"}]")},
        Agreement{"duplicate_buyer_last_null", envelope_text(1, "[{\"id\":\"a\",\"buyer\":\"b\",\"buyer\":null,\"status\":\"tested\"}]")},
        Agreement{"escaped_member_names", envelope_text(1, "[{\"\\u0069d\":\"a\",\"bu\\u0079er\":\"b\",\"st\\u0061tus\":\"pe\\u006eding\"}]")},
        Agreement{"escaped_duplicate_ids", envelope_text(1, "[" + job_text("x") + "," + job_text("\\u0078") + "]")},
        Agreement{"blank_escaped_id", envelope_text(1, "[" + job_text("\\u2028\\t") + "]")},
        Agreement{"surrogate_pair_id", envelope_text(1, "[" + job_text("\\ud83d\\ude00") + "," + job_text("\xF0\x9F\x98\x80") + "]")},
        Agreement{"id_not_text", envelope_text(1, "[{\"id\":[\"a\"],\"buyer\":\"b\",\"status\":\"pending\"}]")},
        Agreement{"job_not_object", envelope_text(1, "[[\"id\"]]")},
        Agreement{"thousand_and_one", [] {
                    std::string s = "[";
                    // The ids run from 0 to 1000 and are all distinct, so a repeated id cannot
                    // decide the verdict in place of the count.
                    for (int i = 0; i < 1001; ++i) s += (i ? "," : "") + job_text(std::to_string(i));
                    return envelope_text(1, s + "]");
                  }()},
        Agreement{"schema_2", "{\"schema_version\":2,\"revision\":1,\"jobs\":[]}"},
        Agreement{"numbers", envelope_text(1, "[" + job_text("a", ",\"n\":[0,-0,-1,1.5e3,-2.0E-2,18446744073709551615,-9223372036854775808,1e308]") + "]")},
        Agreement{"number_overflow", envelope_text(1, "[" + job_text("a", ",\"n\":1e400") + "]")},
        Agreement{"long_integer_overflow", envelope_text(1, "[" + job_text("a", ",\"n\":" + std::string(400, '9')) + "]")},
        Agreement{"bad_numbers", envelope_text(1, "[" + job_text("a", ",\"n\":[01]") + "]")},
        Agreement{"depth_128", envelope_text(1, "[" + job_text("a", ",\"d\":" + std::string(125, '[') + std::string(125, ']')) + "]")},
        Agreement{"depth_129", envelope_text(1, "[" + job_text("a", ",\"d\":" + std::string(126, '[') + std::string(126, ']')) + "]")},
        Agreement{"trailing_nul", envelope_text(1) + std::string(1, '\0')},
        Agreement{"byte_order_mark", "\xEF\xBB\xBF" + envelope_text(1)},
        Agreement{"raw_control_in_string", envelope_text(1, "[" + job_text("a\x01") + "]")},
        Agreement{"delete_char_in_string", envelope_text(1, "[" + job_text("a\x7F") + "]")},
        Agreement{"overlong_utf8", envelope_text(1, "[" + job_text("a\xC0\xAF") + "]")},
        Agreement{"lone_low_surrogate", envelope_text(1, "[" + job_text("\\udc00") + "]")},
        Agreement{"high_surrogate_then_text", envelope_text(1, "[" + job_text("\\ud800x") + "]")},
        Agreement{"trailing_comma", envelope_text(1, "[" + job_text("a") + ",]")},
        Agreement{"duplicate_revision", "{\"schema_version\":1,\"revision\":1,\"revision\":1,\"jobs\":[]}"},
        Agreement{"missing_jobs", "{\"schema_version\":1,\"revision\":1}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random damage to valid files: whatever the scan accepts, the reader accepts too.
TEST(QueueScan, MutantsAreNeverAcceptedWrongly) {
  // Together the seeds cover the object and the array form, escapes, multi-byte characters, spaces
  // between tokens and nesting, so that small edits land in many different parts of the grammar.
  const std::vector<std::string> seeds = {
      envelope_text(7, "[" + job_text("a", ",\"n\":[1,-2,3.5e-1],\"o\":{\"k\":\"v\\n\\u00e9\"}") + "," +
                           job_text("b\\u0020c") + "]"),
      "[1,3,[{\"status\":\"failed\",\"buyer\":\"\\\"q\\\"\",\"id\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\","
      "\"x\":null}]]",
      " {\"jobs\" : [ ] , \"revision\" : 0 , \"schema_version\" : 1 } ",
      envelope_text(2, "[" + job_text("q", ",\"deep\":[[[[{\"a\":[true,false]}]]]]") + "]"),
  };
  // The second piece starts with a NUL byte, so its length must be given; without the 12 it would
  // end up empty. Change the count together with the bytes.
  const std::string interesting = std::string("\"\\{}[],:0-+.eE u\t\n") +
                                  std::string("\0\x1F\x7F\x80\xBF\xC0\xC2\xE0\xED\xF0\xF4\xFF", 12);
  // The fixed seed and the plain remainders give the same mutants on every run, so a failure can
  // be repeated.
  std::mt19937 rng(7);
  size_t accepted = 0;
  // An unchanged seed must pass the scan; otherwise its mutants would mostly be refused and check
  // nothing.
  for (const auto& seed : seeds) ASSERT_TRUE(scan_queue_text(seed).has_value()) << seed;
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    // Each mutant gets one to three edits. Truncation at position 0 can empty the text, and the
    // loop must then stop, since the next remainder would divide by zero.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n && !t.empty(); ++k) {
      size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = interesting[rng() % interesting.size()]; break;
        // Up to three bytes go; near the end erase takes only what is left.
        case 1: t.erase(at, 1 + rng() % 3); break;
        case 2: t.insert(at, 1, interesting[rng() % interesting.size()]); break;
        default: t.resize(at); break;
      }
    }
    expect_never_wider(t);
    if (scan_queue_text(t)) ++accepted;
    // A fatal check inside the helper leaves only the helper, so the loop has to look for the
    // failure itself and stop at the first bad mutant.
    if (HasFailure()) return;
  }
  EXPECT_GT(accepted, 100u);  // the mutants are not all trivially broken
}

}  // namespace
}  // namespace qs_test
