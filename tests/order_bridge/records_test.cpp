// Order and inbox JSON forms, and the inbox file write.
#include <gtest/gtest.h>

#include "support.h"

using namespace obtest;

namespace {

// Pins the exact bytes written, then reads them back and writes them again. Comparing the second
// text with the first shows that nothing was lost, with no need for an equality operator on the
// order type.
TEST(Records, WrittenFormAndEscapes) {
  // The item is built in pieces because a C string literal would end at the zero byte: three
  // counted characters first, then one NUL, then DEL and a slash.
  const std::vector<TestOrder> orders = {
      {"12345678", "A\"\\\b\t\n\f\r", std::string("x\x01\x1f", 3) + std::string(1, '\0') + "\x7f/", "sale",
       1700000000000},
      {"SIM-1234", "Zoë 😀", "Mug", "giveaway", std::nullopt},
  };
  const std::string written = write_orders(orders);
  EXPECT_EQ(written,
            "[{\"orderId\":\"12345678\",\"buyer\":\"A\\\"\\\\\\b\\t\\n\\f\\r\",\"item\":"
            "\"x\\u0001\\u001f\\u0000\x7f/\","
            "\"type\":\"sale\",\"createdAt\":1700000000000},"
            "{\"orderId\":\"SIM-1234\",\"buyer\":\"Zoë "
            "😀\",\"item\":\"Mug\",\"type\":\"giveaway\",\"createdAt\":null}]");
  auto back = deserialize_orders(written);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(write_orders(*back), written);
  EXPECT_FALSE((*back)[1].created_at.has_value());
  EXPECT_EQ(write_orders({}), "[]");
}

struct ReadCase {
  const char* text;
  // A fragment that the message must contain, not the whole message.
  const char* error;  // nullptr: reads
};

// An order may come as an object or as an array of its values in field order. Both forms go
// through the same table of accepted and refused texts.
TEST(Records, OrderForms) {
  const std::vector<ReadCase> cases = {
      {R"([{"type":"sale","item":"B","buyer":"A","orderId":"1"}])", nullptr},
      {R"([{"\u006frderId":"1","buyer":"A","item":"B","type":"sale","createdAt":0}])", nullptr},
      {R"([{"orderId":"1","buyer":"A","item":"B","type":"sale","extra":[{"x":null}]}])", nullptr},
      {R"([["1","A","B","sale"]])", nullptr},
      {R"([["1","A","B","sale",null]])", nullptr},
      {R"([["1","A","B","sale",18446744073709551615]])", nullptr},
      {R"([["1","A","B"]])",
       "invalid length 3, expected struct TestOrder with 5 elements at line 1, column 15"},
      {R"([["1","A","B","sale",1,2]])", "invalid length 6, expected struct TestOrder with 5 elements"},
      {R"([{"orderId":"1","orderId":"2","buyer":"A","item":"B","type":"sale"}])",
       "duplicate field `orderId`"},
      {R"([{"orderId":"1","buyer":"A","item":"B"}])", "missing field `type`"},
      {R"([{"item":"B"}])", "missing field `orderId`"},
      {R"([{"orderId":1,"buyer":"A","item":"B","type":"sale"}])", "invalid type: number, expected a string"},
      {R"([{"orderId":"1","buyer":null,"item":"B","type":"sale"}])", "invalid type: null, expected a string"},
      {R"([["1","A","B","sale",-1]])", "invalid value: integer `-1`, expected u64"},
      {R"([["1","A","B","sale",1.5]])", "invalid type: floating point `1.5`, expected u64"},
      {R"([["1","A","B","sale",1e3]])", "invalid type: floating point `1e3`, expected u64"},
      {R"([["1","A","B","sale","5"]])", "invalid type: string, expected u64"},
      {R"([["1","A","B","sale",18446744073709551616]])", "out of range"},
      {R"(["x"])", "invalid type: string, expected struct TestOrder"},
      {R"({})", "invalid type: map, expected a sequence"},
      {"[[\"\\ud800\",\"A\",\"B\",\"sale\"]]", "surrogate"},
      {"[[\"\xED\xA0\x80\",\"A\",\"B\",\"sale\"]]", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_orders(c.text);
    if (!c.error) {
      // The message is asked for only when the read failed, as a successful result has no error to
      // describe.
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.message());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.message().find(c.error), std::string::npos) << c.text << " gave " << r.message();
      // Refusals of orders must also say where in the text they happened, whatever the cause.
      EXPECT_NE(r.message().find(" at line "), std::string::npos) << r.message();
    }
  }
}

// Unlike an order's timestamp, both lists of an inbox are required. White space after the closing
// brace is accepted, but a second value, a stray letter or a leading byte order mark is not.
TEST(Records, InboxForms) {
  const std::vector<ReadCase> cases = {
      {R"({"pending":[],"acknowledged":[]})", nullptr},
      {R"({"acknowledged":["1"],"x":{"y":[1.5e9]},"pending":[]} )"
       "\r\n\t",
       nullptr},
      {R"([[],["1","2"]])", nullptr},
      {R"({"pending":[]})", "missing field `acknowledged`"},
      {R"({"pending":[],"acknowledged":[],"pending":[]})", "duplicate field `pending`"},
      {R"([[]])", "invalid length 1, expected struct Inbox with 2 elements"},
      {R"([[],[],[]])", "invalid length 3, expected struct Inbox with 2 elements"},
      {R"({"pending":[],"acknowledged":[1]})", "invalid type: number, expected a string"},
      {R"({"pending":[],"acknowledged":[]}x)", "trailing characters"},
      {R"({"pending":[],"acknowledged":[]}{})", "trailing characters"},
      {"\xEF\xBB\xBF{\"pending\":[],\"acknowledged\":[]}", "expected value"},
      {"", "EOF while parsing a value at line 1, column 1"},
      {"\"x\"", "invalid type: string, expected struct Inbox"},
      {"{\"pending\":[],\n \"acknowledged\":[],\n \"pending\":[]}",
       "duplicate field `pending` at line 3, column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_inbox(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.message());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.message().find(c.error), std::string::npos) << c.text << " gave " << r.message();
    }
  }
  // Deep nesting is refused, also inside skipped members.
  const std::string deep =
      R"({"pending":[],"acknowledged":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The text has 200 opening and 200 closing brackets, so it is well formed and its depth is the
  // sole ground for refusing it.
  auto r = parse_inbox(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("recursion limit"), std::string::npos);
}

// Follows one file through three writes: an empty inbox, a large loaded one, and an attempt that
// fails before the target is touched.
TEST(Records, InboxFileWrite) {
  TempDir dir;
  const fs::path file = dir.path() / "real-inbox.json";
  ASSERT_TRUE(write_inbox_file(tovik::platform::posix_files(), file, Inbox{}).ok());
  EXPECT_EQ(read_file(file), kEmptyInbox);
  // The 32 bytes are the bare JSON text, with no line break at the end.
  EXPECT_EQ(read_file(file).size(), 32u);

  // Extra members and the array form are gone after the next write; the load keeps every order,
  // even beyond the intake limits.
  std::string many = R"({"extra":true,"acknowledged":["9","9"],"pending":[)";
  // The separator is left out before the first order. All 600 carry the same id, so this also
  // shows that loading does not merge duplicates.
  for (int i = 0; i < 600; ++i) many += (i ? "," : "") + std::string(R"(["1","A","B","sale"])");
  many += "]}";
  auto loaded = parse_inbox(many);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->pending.size(), 600u);
  // The repeated acknowledged id stays as two entries, and the write below puts out both.
  EXPECT_EQ(loaded->acknowledged.size(), 2u);
  ASSERT_TRUE(write_inbox_file(tovik::platform::posix_files(), file, *loaded).ok());
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Orders read as four-element arrays come out as objects with named fields, the absent timestamp
  // now spelled as null.
  EXPECT_TRUE(text.starts_with(
      R"({"pending":[{"orderId":"1","buyer":"A","item":"B","type":"sale","createdAt":null},)"));
  EXPECT_TRUE(text.ends_with(R"(],"acknowledged":["9","9"]})"));
  // The mask drops bits outside the ordinary permissions. What is left must be exactly read and
  // write for the owner, since the file holds buyers' orders.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A temporary sibling that cannot be created: the target stays as it was.
  fs::create_directory(dir.path() / "real-inbox.tmp");
  // The folder occupies the temporary name, in which .tmp replaces .json instead of following it.
  // Opening a folder for writing fails with error 21, so the step that would replace the target is
  // not reached.
  auto failed = write_inbox_file(tovik::platform::posix_files(), file, Inbox{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "Is a directory (os error 21)");
  // The attempted inbox was empty, so any write that had got through would show here as a much
  // shorter text.
  EXPECT_EQ(read_file(file), text);
}

TEST(Records, ResponseBody) {
  // Fixes the member order and shows that quotes in the message are escaped while other letters
  // stay as they are.
  EXPECT_EQ(serialize_response({true, "Zoë \"q\"", 3}), R"({"ok":true,"message":"Zoë \"q\"","accepted":3})");
}

}  // namespace
