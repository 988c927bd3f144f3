/*
 * Exercises a JSON reader and writer by passing text through parse, to_string and back, and checks
 * values, exact output bytes and error messages. A parse result holds either a Value or a message,
 * so it can be dereferenced only after a successful read. ReadOptions changes a single call: it
 * can refuse chosen duplicate keys, decode chosen members straight to bytes, or switch the quick
 * reader off. The last test uses that switch to read the same randomly edited texts both ways.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using tovik::json::parse;
using tovik::json::to_string;
using tovik::json::Value;

namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonRead, RefusesWhatTheStrictReaderMust) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  // The text with a NUL needs its length, 10, because a plain literal would end there and hide the
  // bytes after it. ED A0 80 is an encoded surrogate and C0 AF an overlong slash. With 129
  // brackets the last opening one, column 129, passes the limit of 128; a million must stop at the
  // same limit instead of using up the stack.
  const Case cases[] = {
      {"", "at line 1"},
      {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1, column 1"},
      {std::string("{}\0garbage", 10), "trailing characters at line 1, column 3"},
      {"{} {}", "at line 1"},
      {"{\"a\":tru}", "invalid literal"},
      {"[1,]", "at line 1"},
      {"\"\\ud800\"", "surrogate"},
      {"\"\xED\xA0\x80\"", "ill-formed UTF-8"},
      {"\"\xC0\xAF\"", "ill-formed UTF-8"},
      {"1e400", "number overflow"},
      {"01", "at line 1"},
      {"NaN", "at line 1"},
      {"{\n\"a\":\n x}", "at line 3, column 2"},
      {nested(129), "recursion limit exceeded at line 1, column 129"},
      {std::string(1000000, '['), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_NE(r.message().find(c.message_part), std::string::npos) << r.message();
    EXPECT_EQ(r.message().find("[json.exception"), std::string::npos) << r.message();
  }
}

TEST(JsonRead, AcceptsDepthLimitAndKeepsNumberKinds) {
  EXPECT_TRUE(parse(nested(128)).ok());
  auto r = parse(R"([7,-1,-0,1.0,1e2,18446744073709551615,18446744073709551616,-9223372036854775809])");
  ASSERT_TRUE(r.ok()) << r.message();
  const Value& v = *r;
  EXPECT_TRUE(v[0].is_number_unsigned());
  // is_number_integer is true for unsigned numbers as well, so the second test is needed to show a
  // signed one. -0 also stays an integer.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_EQ(v[5].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // One above the u64 maximum and one below the i64 minimum fit no integer kind and become
  // doubles.
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_TRUE(v[7].is_number_float());
}

TEST(JsonRead, DuplicatesKeepLastUnlessRefused) {
  auto r = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_string(*r), R"({"a":2,"b":3})");

  tovik::json::ReadOptions strict;
  strict.duplicate_is_error = [](size_t depth, std::string_view key) { return depth == 1 && key == "jobs"; };
  auto refused = parse(R"({"jobs":[],"\u006aobs":[]})", strict);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("duplicate field `jobs` at line 1"), std::string::npos)
      << refused.message();
  EXPECT_TRUE(parse(R"({"x":{"jobs":1,"jobs":2}})", strict).ok());  // deeper duplicates keep the last
}

TEST(JsonWrite, CompactSortedEscapedAndRoundTrips) {
  // Keys come out in byte order: B, then a, then z, then é, whose first byte is C3. Slash and 0x7F
  // are written as they are, control characters are escaped, and 100.0 keeps its fraction so that
  // it reads back as a double.
  const std::string text =
      R"({"z":[1,-2,1.5,1e+23,100.0,-0.0,5e-324],"B":"\b\t\n\f\r\u0001\"\\/\u007f","a\u0000":null,"é":true})";
  auto r = parse(text);
  ASSERT_TRUE(r.ok()) << r.message();
  std::string out = to_string(*r);
  EXPECT_EQ(out,
            "{\"B\":\"\\b\\t\\n\\f\\r\\u0001\\\"\\\\/\x7f\",\"a\\u0000\":null,"
            "\"z\":[1,-2,1.5,1e+23,100.0,-0.0,5e-324],\"\xC3\xA9\":true}");
  auto again = parse(out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(to_string(*again), out);
}

TEST(JsonWrite, DoublesAreShortestAndMatchNlohmannLayout) {
  const double values[] = {
      1e23, 100.0, -0.0,   5e-324,  1e-7,  1e21, 123.456e-10,           0.1, 1.8446744073709552e19,
      1e15, 1e16,  0.0001, 0.00001, 2.5e3, -1.5, 1.7976931348623157e308};
  for (double d : values) {
    std::string ours;
    tovik::json::write_double(ours, d);
    EXPECT_EQ(std::strtod(ours.c_str(), nullptr), d) << ours;
    // Without a point or an exponent, the text would be read back as an integer.
    EXPECT_TRUE(ours.find_first_of(".e") != std::string::npos) << ours;
  }
  std::string s;
  tovik::json::write_double(s, 1e23);
  EXPECT_EQ(s, "1e+23");  // nlohmann's Grisu writes 9.999999999999999e+22
  for (double d : {100.0, -0.0, 1e-7, 1e21, 0.1, 1.8446744073709552e19, 1e15, 1e16, 0.0001, 2.5e3}) {
    std::string ours;
    tovik::json::write_double(ours, d);
    EXPECT_EQ(ours, Value(d).dump()) << d;
  }
}

TEST(JsonRead, ByteArrayMembersDecodeStraightToBytes) {
  tovik::json::ReadOptions options;
  options.byte_array_member = [](std::string_view k) { return k == "pdfBytes"; };
  auto ok = tovik::json::parse_document(R"({"pdfBytes":[0,1,255],"x":[300]})", options);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->byte_arrays.at("pdfBytes").bytes, (std::vector<uint8_t>{0, 1, 255}));
  EXPECT_FALSE(ok->byte_arrays.at("pdfBytes").bad_element);
  EXPECT_EQ(ok->value["x"][0], 300);
  auto bad = tovik::json::parse_document(R"({"pdfBytes":[1,[2,{"a":3}],-1]})", options);
  ASSERT_TRUE(bad.ok());
  // A bad element does not fail the read. The first one, [2,{"a":3}], is kept so the caller can
  // name its kind; the later -1 does not replace it.
  EXPECT_TRUE(bad->byte_arrays.at("pdfBytes").bad_element->is_array());
  // The object adds one level to the 128 brackets, making 129, so the byte reader must count depth
  // too.
  auto deep = tovik::json::parse_document("{\"pdfBytes\":" + nested(128) + "}", options);
  EXPECT_FALSE(deep.ok());
  auto nested_key = tovik::json::parse_document(R"({"a":{"pdfBytes":[1]}})", options);
  ASSERT_TRUE(nested_key.ok());
  EXPECT_TRUE(nested_key->byte_arrays.empty());
}

TEST(JsonWrite, ReplacesInvalidUtf8AndNeverThrows) {
  // The literal is split because b and c are hex digits and would join the escape before them. FF
  // becomes one replacement character, and ED A0 80 becomes three, one for each byte.
  Value v = std::string(
      "a\xFF"
      "b\xED\xA0\x80"
      "c");
  std::string out;
  EXPECT_NO_THROW(out = to_string(v));
  EXPECT_EQ(out,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\"");
  EXPECT_TRUE(parse(out).ok());
}

TEST(JsonWrite, DeclaredOrderRecords) {
  std::string out;
  // Writes members in call order into out, unlike a Value, which sorts them; close() adds the
  // final brace.
  tovik::json::ObjectWriter w(out);
  w.key("exists").boolean(true).key("revision").u64(18446744073709551615u).key("jobs").value(Value::array());
  w.key("backupExists").boolean(false).close();
  EXPECT_EQ(out, R"({"exists":true,"revision":18446744073709551615,"jobs":[],"backupExists":false})");
}

TEST(JsonDescribe, NamesKindsAndCutsLongStrings) {
  EXPECT_EQ(tovik::json::describe(Value(nullptr)), "null");
  EXPECT_EQ(tovik::json::describe(*parse("1.5")), "floating point `1.5`");
  EXPECT_EQ(tovik::json::describe(*parse("-1")), "integer `-1`");
  EXPECT_EQ(tovik::json::describe(*parse("\"7\"")), "string \"7\"");
  std::string huge = tovik::json::describe(Value(std::string(10000, 'x')));
  EXPECT_LT(huge.size(), 90u);
}

}  // namespace

// The quick reader in front of nlohmann's parser accepts exactly what the parser accepts, with
// the same values: random edits of valid texts, byte by byte, read both ways.
TEST(JsonRead, QuickReaderAgreesWithTheParser) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,-0,-12,1.5e3,0.25,18446744073709551615,18446744073709551616,-9223372036854775809],"b":{"c":null,"d":true,"e":false}})",
      R"(["\u00e9\ud83d\ude00\n\t\"\\\/","Zoë 😀 €",{"k":"v","k":"w"},[[],{}]])",
      " \r\n\t{ \"x\" : [ 1 , 2 ] , \"y\" : \"z\" } \n",
      "\"\xed\x9f\xbf\xf4\x8f\xbf\xbf\xc2\x80\"",
      "1e308",
      "-1E-2",
  };
  const std::string alphabet = std::string("{}[]\",:\\/-+.0123456789eEtrufalsn \t\r\nu", 39) +
                               std::string("\x00\x01\x1f\x7f\x80\xbf\xc0\xc1\xc2\xe0\xed\xef\xf0\xf4\xf5\xff", 16);
  // A fixed non-zero start gives the same xorshift sequence on each run; from zero, the generator
  // would stay at zero.
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  tovik::json::ReadOptions slow;
  slow.quick_reader = false;
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[next() % seeds.size()];
    for (int edits = 1 + next() % 3; edits > 0; --edits) {
      // The position may equal the size: that is a valid place to insert, while erase and replace
      // skip it.
      const size_t at = next() % (t.size() + 1);
      switch (next() % 3) {
        case 0: t.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 1:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          if (at < t.size()) t[at] = alphabet[next() % alphabet.size()];
      }
    }
    auto quick = tovik::json::parse(t);
    auto parser = tovik::json::parse(t, slow);
    ASSERT_EQ(quick.ok(), parser.ok()) << testing::PrintToString(t);
    if (quick.ok()) {
      ++accepted;
      // nlohmann's equality treats 1 and 1.0 as equal, so the text comparison on the next line is
      // what catches a difference in number kind.
      ASSERT_EQ(*quick, *parser) << testing::PrintToString(t);
      ASSERT_EQ(tovik::json::to_string(*quick), tovik::json::to_string(*parser)) << testing::PrintToString(t);
    } else {
      ASSERT_EQ(quick.message(), parser.message());
    }
  }
  // Guards against a run in which nearly every edit is rejected and the values are hardly
  // compared.
  EXPECT_GT(accepted, 100u);
  for (const auto& s : seeds) EXPECT_TRUE(tovik::json::parse(s).ok()) << s;
}
