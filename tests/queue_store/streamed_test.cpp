// The jobs read straight from the command's text give the bytes and the rule messages that the
// DOM of the same jobs gives.
#include <algorithm>
#include <functional>
#include <random>

#include "test_util.h"

namespace qs_test {
namespace {

// The results of three readings of the same jobs: events with the quick reader switched off,
// streamed with it on, and dom from the fully parsed value. The texts start as errors, so a
// reading that never ran cannot pass for an empty text.
struct Both {
  tovik::Result<std::string> events_text = tovik::make_error("unset");
  tovik::Result<void> events_rules;
  tovik::Result<std::string> dom_text = tovik::make_error("unset");
  tovik::Result<void> dom_rules;
  tovik::Result<std::string> streamed_text = tovik::make_error("unset");
  tovik::Result<void> streamed_rules;
};

// Needs an object with a "jobs" member. The function returns a value, so it cannot use the fatal
// ASSERT macros; it records a failure with EXPECT and returns early. The fields not yet filled
// then keep their starting values.
Both read_both(const std::string& args) {
  Both b;
  auto dom = tovik::json::parse(args);
  EXPECT_TRUE(dom.ok()) << dom.message();
  if (!dom.ok()) return b;
  const Value& jobs = (*dom)["jobs"];
  // Rules and text are taken independently, so jobs that break a rule still have their written
  // bytes compared.
  b.dom_rules = qs::validate_queue_jobs(jobs);
  b.dom_text = qs::write_envelope(7, jobs);

  // Read straight from the text where the quick reader takes it, and through the events.
  for (bool quick : {true, false}) {
    // Each pass gets its own sink, so nothing gathered by the quick pass can reach the second one.
    // The options refer to it by reference, so it has to outlive the parse.
    qs::StreamedJobs streamed;
    tovik::json::ReadOptions options;
    options.quick_reader = quick;
    // Returning a sink diverts that member's value into it; a null pointer leaves the member to
    // the ordinary document.
    options.streamed_array_member = [&](std::string_view k) -> tovik::json::ValueSink* {
      return k == "jobs" ? &streamed : nullptr;
    };
    auto doc = tovik::json::parse_document(args, options);
    EXPECT_TRUE(doc.ok()) << doc.message();
    if (!doc.ok()) return b;
    // The diverted member stays in the document as an empty array, which shows that the jobs went
    // to the sink and were not also built as values.
    EXPECT_EQ(doc->value["jobs"], Value::array());
    (quick ? b.streamed_rules : b.events_rules) = streamed.validate();
    auto array = streamed.text();
    // The revision must be the same 7 that was given to write_envelope above, or the texts would
    // differ in their header alone.
    auto envelope = streamed.envelope(7);
    auto& text = quick ? b.streamed_text : b.events_text;
    if (envelope.ok()) {
      EXPECT_TRUE(array.ok());
      text = std::string(*envelope);
      // The envelope must be exactly the header, the array text and a closing brace, so the two
      // outputs of the sink cannot drift apart.
      EXPECT_EQ(*text, "{\"schema_version\":1,\"revision\":7,\"jobs\":" + std::string(*array) + "}");
    } else {
      // Keeps the error itself, so that expect_same can compare its message with the other
      // readings.
      text = envelope.error();
    }
  }
  return b;
}

// Compares the events with the quick pass first and the quick pass with the DOM after that. Each
// pair must agree on success before a text or a message is taken from it, which is why those
// checks are fatal.
void expect_same(const std::string& args) {
  const Both b = read_both(args);
  ASSERT_EQ(b.events_text.ok(), b.streamed_text.ok()) << args;
  EXPECT_EQ(b.events_text.ok() ? *b.events_text : b.events_text.message(),
            b.streamed_text.ok() ? *b.streamed_text : b.streamed_text.message())
      << args;
  ASSERT_EQ(b.events_rules.ok(), b.streamed_rules.ok()) << args;
  ASSERT_EQ(b.dom_text.ok(), b.streamed_text.ok()) << args;
  if (b.dom_text.ok()) {
    EXPECT_EQ(*b.streamed_text, *b.dom_text) << args;
  } else {
    EXPECT_EQ(b.streamed_text.message(), b.dom_text.message()) << args;
  }
  ASSERT_EQ(b.streamed_rules.ok(), b.dom_rules.ok()) << args;
  if (!b.dom_rules.ok()) {
    EXPECT_EQ(b.streamed_rules.message(), b.dom_rules.message()) << args;
  }
}

// Gives ids j0, j1 and so on, so no two jobs clash and only the count or the extra members can
// matter. The extra text is pasted in and must begin with a comma.
std::string many(size_t n, const std::string& extra = "") {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + job_text("j" + std::to_string(i), extra);
  return s + "]";
}

TEST(StreamedJobs, SameBytesAndMessagesAsTheDom) {
  // Member names are out of alphabetical order on more than one level, so ordering only the job's
  // own members would not be enough to match the DOM.
  const std::string nested =
      R"({"z":{"b":[1,{"y":2,"x":[]}],"a":{}},"id":"n","buyer":"b","status":"failed"})";
  for (
      const std::string& jobs : std::vector<std::string>{
          "[]",
          many(3),
          // members out of order, repeated (the last counts, in the place of its name), nested
          R"([{"status":"pending","id":"a","buyer":"b","id":"c","k":1,"k":[2]}])",
          "[" + nested + "]",
          // numbers of every kind, escapes, non-ASCII text, names that need escapes
          R"([{"id":"a","buyer":"b","status":"tested","n":[-0,0,-12,18446744073709551615,1.5,1e2,-1E-3,0.1]}])",
          R"([{"id":"a\u00e9\n","buyer":"Zo\u00eb \ud83d\ude00","status":"pending","q\"k":"tab\there \\ \u0001","\u00ff":true,"e":null}])",
          // the rules: each message comes from the same job
          R"([{"id":"a","buyer":"b","status":"pending"},{"id":"a","buyer":"b","status":"pending"}])",
          R"([{"id":" ","buyer":"b","status":"pending"}])",
          R"([{"id":"a","status":"pending"}])",
          R"([{"id":"a","buyer":1,"status":"pending"}])",
          R"([{"id":"a","buyer":"b","status":"lost"}])",
          R"([{"id":"a","buyer":"b","status":"pending","status":3}])",
          R"([{"id":{"x":"a"},"buyer":"b","status":"pending"}])",
          R"([{"id":"a","buyer":"b","status":"pending"},[],"x",null])",
          // as deep as the reader goes, and deeper than the one pass reads
          std::string(127, '[') + std::string(127, ']'),
          "[" + std::string(20, '[') + "{\"b\":1,\"a\":[" + std::string(20, '[') + "{}" +
              std::string(20, ']') + "]}" + std::string(20, ']') + "]",
          // space anywhere, values the writer writes otherwise
          " [ { \"status\" : \"pending\" ,\"id\":\"a\"\n,\t\"buyer\":\"b\", \"x\" : [ 1 , { } , [ ] ] } , 2 "
          "] ",
          R"([{"id":"a\/b","buyer":"\u0041","status":"pending","big":123456789012345678901234567890,"neg":-9223372036854775809}])",
          many(1000),
          many(1001),
      }) {
    // The wrapping object adds one level, so the case with 127 nested arrays stands at 128.
    expect_same("{\"expectedRevision\":1,\"jobs\":" + jobs + "}");
  }
  // A member given twice: the last one is the one read.
  expect_same("{\"jobs\":" + many(2) + ",\"jobs\":" + many(1) + "}");
  // The golden jobs of the file tests.
  auto golden = read_file(fs::path(TOVIK_QUEUE_STORE_TEST_DATA) / "golden_jobs.json");
  ASSERT_TRUE(golden.has_value());
  expect_same("{\"jobs\":" + *golden + "}");
}

// Jobs that stop a reading by quotes alone, at every place in a block of 64 bytes and at the end
// of the text.
TEST(StreamedJobs, EveryPlaceInABlock) {
  const std::vector<std::string> jobs = {
      R"({"buyer":"Zo\u00eb","id":"a","status":"pending"})",
      "{\"buyer\":\"Zo\u00eb\",\"id\":\"a\",\"status\":\"pending\"}",
      R"({"buyer":"q\"t","id":"a\\","status":"pending","x":"\",\"y\":1"})",
      R"({"z":1,"buyer":"b","id":"a","status":"pending","n":12345678901234567,"m":-0,"f":1.0})",
      R"({"id":"a","buyer":"b","status":"pending","id":"c"})",
  };
  for (const std::string& job : jobs) {
    // Seventy paddings shift the text through all 64 offsets and a few beyond, so each quote and
    // backslash meets both edges of a block.
    for (size_t pad = 0; pad < 70; ++pad) {
      const std::string head = std::string(pad, ' ') + "{\"expectedRevision\":1,\"jobs\":[";
      // Here the job follows a plain one; the next call puts it first and varies the spaces near
      // the end of the text.
      expect_same(head + R"({"buyer":"b","id":"p","status":"pending"},)" + job + "]}");
      expect_same(head + job + "]" + std::string(pad % 3, ' ') + "}");
      if (::testing::Test::HasFailure()) return;
    }
  }
  // A raw control byte: the reader's own message.
  for (size_t pad = 0; pad < 70; ++pad) {
    // This literal is not raw, so \t is a real tab byte inside the string, which JSON forbids
    // unescaped.
    const std::string args = std::string(pad, ' ') +
                             "{\"jobs\":[{\"buyer\":\"b\",\"id\":\"a\",\"status\":\"pend\ting\"}]}";
    qs::StreamedJobs streamed;
    tovik::json::ReadOptions options;
    options.streamed_array_member = [&](std::string_view) -> tovik::json::ValueSink* { return &streamed; };
    auto doc = tovik::json::parse_document(args, options);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.message(), tovik::json::parse(args).message());
  }
}

// Random jobs of every shape: the one pass, the events and the DOM agree.
TEST(StreamedJobs, RandomJobsAgree) {
  // The fixed seed repeats the same jobs for one build. Another standard library may shuffle
  // differently, so a failing round number need not carry over; the printed text does.
  std::mt19937 rng(20261228);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // These are JSON source pieces, pasted in without escaping: the names get their quotes later,
  // the strings below bring their own. The names of the ruled members are included so that they
  // can turn up again as duplicates.
  const std::vector<std::string> keys = {"id", "buyer", "status",  "item",    "createdAt",
                                         "a",  "Z",     "printer", "x\\u00e9"};
  const std::vector<std::string> strings = {"\"pending\"",    "\"submitted\"",      "\"\"",
                                            "\" \"",          "\"Zo\u00eb\"",       "\"q\\\"t\"",
                                            "\"\\u00e9\\n\"", "\"\\ud83d\\ude00\"", "\"a\\/b\""};
  const std::vector<std::string> scalars = {"0",   "-0",   "17",    "-3",   "1.25",
                                            "1e3", "true", "false", "null", "18446744073709551616"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Beyond depth 3 only strings and scalars are picked, which ends the recursion: value(1) can
    // open containers at depths 1, 2 and 3, and depth 4 is a leaf.
    const int kind = depth > 3 ? pick(2) : pick(4);
    if (kind == 0) return strings[pick(static_cast<int>(strings.size()))];
    if (kind == 1) return scalars[pick(static_cast<int>(scalars.size()))];
    std::string out(1, kind == 2 ? '[' : '{');
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) out += pick(4) ? "," : " , ";
      if (kind == 3) out += "\"" + keys[pick(static_cast<int>(keys.size()))] + "\":";
      out += value(depth + 1);
    }
    return out + (kind == 2 ? ']' : '}');
  };
  for (int round = 0; round < 1500; ++round) {
    std::string jobs = "[";
    const int n = pick(5);
    for (int j = 0; j < n; ++j) {
      if (j) jobs += ",";
      // About one entry in six is an arbitrary value, often not an object at all, to reach the
      // rules for malformed jobs.
      if (pick(6) == 0) {
        jobs += value(1);
        continue;
      }
      // Each ruled member has a valid value four times in five, so whole lists pass often enough
      // while the others break a rule in varied places.
      std::vector<std::string> members = {"\"id\":" + (pick(5) ? "\"j" + std::to_string(j) + "\"" : value(2)),
                                          "\"buyer\":" + (pick(5) ? std::string("\"b\"") : value(2)),
                                          "\"status\":" + (pick(5) ? std::string("\"pending\"") : value(2))};
      for (int k = pick(4); k > 0; --k)
        members.push_back("\"" + keys[pick(static_cast<int>(keys.size()))] + "\":" + value(2));
      // Extra members may repeat id, buyer or status, so the shuffle also decides which of the
      // duplicates comes last and counts.
      std::shuffle(members.begin(), members.end(), rng);
      jobs += "{";
      for (size_t k = 0; k < members.size(); ++k) jobs += (k ? "," : "") + members[k];
      jobs += "}";
    }
    jobs += "]";
    expect_same("{\"jobs\":" + jobs + ",\"expectedRevision\":0}");
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(StreamedJobs, ReaderLimitsStillHold) {
  qs::StreamedJobs streamed;
  tovik::json::ReadOptions options;
  options.streamed_array_member = [&](std::string_view) -> tovik::json::ValueSink* { return &streamed; };
  // 128 arrays inside the object make 129 levels, one more than the deepest case that is read
  // above. Diverting the jobs must not loosen the limit or change its message.
  std::string deep = "{\"jobs\":" + std::string(128, '[') + std::string(128, ']') + "}";
  auto doc = tovik::json::parse_document(deep, options);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.message(), tovik::json::parse(deep).message());
  // The escape is the first half of a surrogate pair with no second half, so the string is refused
  // even though it goes to the sink.
  auto bad = tovik::json::parse_document(R"({"jobs":[{"id":"\ud800"}]})", options);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), tovik::json::parse(R"({"jobs":[{"id":"\ud800"}]})").message());
}

}  // namespace
}  // namespace qs_test
