// The dispatcher's argument rules, checked through commands whose bodies cannot be reached
// (an argument failure stops before the body) or whose bodies are harmless here.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "order_bridge/order_bridge.h"
#include "platform/app_handle.h"

namespace {

using tovik::app::CommandRequest;
using tovik::app::Payload;
using tovik::app::RawBytes;
using tovik::app::Responder;

// What one dispatch did. dispatched is the dispatcher's return value; the other three change only
// when the responder is called, so a claimed command that gave no reply looks different from a
// name that was refused.
struct Answer {
  bool dispatched = false;
  bool answered = false;
  bool ok = false;
  std::string text;
};

// Sends one request and returns its outcome. The responder writes into the local Answer by
// reference, so a command run through here has to reply before dispatch_command_once returns.
Answer run(const std::string& name, Payload payload) {
  // Built on the first call and shared by all later ones, so the pointer put in each request stays
  // valid for the whole test process.
  static tovik::platform::FixedFoldersAppHandle app(std::nullopt, std::nullopt);
  Answer a;
  auto reply = std::make_shared<Responder>([&a](bool ok, std::string text) {
    a.answered = true;
    a.ok = ok;
    a.text = std::move(text);
  });
  a.dispatched = tovik::app::dispatch_command_once(CommandRequest{name, std::move(payload), &app, reply});
  return a;
}

Answer run(const std::string& name, const char* json_text) {
  return run(name, Payload{std::string(json_text)});
}

// Puts together the expected failure text. The key comes first and the command second, the reverse
// of the order in which the table rows name them.
std::string invalid(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

TEST(Dispatcher, UnknownNamesAreLeftForTheShell) {
  // Near misses of real names: case, a space on either side, a missing or added last character, a
  // newline, and the empty name. The arguments would satisfy greet, so a loose match would show up
  // as an answered greeting.
  for (const char* name : {"Greet", "greet ", " greet", "gree", "greet\n", "", "list_printers2"}) {
    Answer a = run(name, "{\"name\":\"x\"}");
    EXPECT_FALSE(a.dispatched) << name;
    EXPECT_FALSE(a.answered) << name;
  }
}

TEST(Dispatcher, Greet) {
  // The name is decoded to Ann "B" and the reply is itself a JSON string, so the quotes come back
  // escaped. The unknown member extra is ignored.
  Answer a = run("greet", R"({"name":"Ann \"B\"","extra":1})");
  ASSERT_TRUE(a.dispatched && a.answered && a.ok);
  EXPECT_EQ(a.text, R"("Hello, Ann \"B\"! Greetings from the Tovik Label desktop app.")");
  // An empty string is a present value and passes; an absent key is what counts as missing.
  Answer empty = run("greet", R"({"name":""})");
  EXPECT_EQ(empty.text, R"("Hello, ! Greetings from the Tovik Label desktop app.")");
}

// Arguments are checked one at a time and the first failure ends the check. {"pdfBytes":[-1]} also
// lacks suggestedName and accessToken, yet the answer names pdfBytes; with both jobs and
// expectedRevision wrong, jobs is reported.
TEST(Dispatcher, ArgumentFailuresInTableOrder) {
  struct Case {
    const char* command;
    Payload payload;
    // Empty for the one row whose wording comes from the JSON reader; that row is checked by its
    // beginning.
    std::string expected;
  };
  const std::string ten_mb_ish(200, 'y');
  // An integer outside the range is an invalid value (256 or -1 for u8), while another kind of
  // JSON value is an invalid type. 18446744073709551616 is one above the u64 maximum, is read as a
  // double and so fails as a floating point type; 1e2 fails the same way, shown as 100.0. A JSON
  // array payload has no keys, so it reads as a missing key, but RawBytes gets its own text.
  const Case cases[] = {
      {"greet", Payload{std::string("{\"name\":7}")},
       invalid("name", "greet", "invalid type: integer `7`, expected a string")},
      {"greet", Payload{std::string("{\"name\":null}")},
       invalid("name", "greet", "invalid type: null, expected a string")},
      {"greet", Payload{std::string("{\"Name\":\"x\"}")},
       invalid("name", "greet", "command greet missing required key name")},
      {"greet", Payload{std::string("[\"x\"]")},
       invalid("name", "greet", "command greet missing required key name")},
      {"greet", Payload{RawBytes{{1, 2}}},
       invalid("name", "greet",
               "command greet expected a value for key name but the IPC call used a bytes payload")},
      {"save_label_pdf", Payload{std::string(R"({"pdf_bytes":[1],"suggestedName":"a","accessToken":"t"})")},
       invalid("pdfBytes", "save_label_pdf", "command save_label_pdf missing required key pdfBytes")},
      {"save_label_pdf",
       Payload{std::string(R"({"pdfBytes":[0,255,256],"suggestedName":"a","accessToken":"t"})")},
       invalid("pdfBytes", "save_label_pdf", "invalid value: integer `256`, expected u8")},
      {"save_label_pdf", Payload{std::string(R"({"pdfBytes":[-1]})")},
       invalid("pdfBytes", "save_label_pdf", "invalid value: integer `-1`, expected u8")},
      {"save_label_pdf", Payload{std::string(R"({"pdfBytes":[1.5]})")},
       invalid("pdfBytes", "save_label_pdf", "invalid type: floating point `1.5`, expected u8")},
      {"save_label_pdf", Payload{std::string(R"({"pdfBytes":[1,"1"]})")},
       invalid("pdfBytes", "save_label_pdf", "invalid type: string \"1\", expected u8")},
      {"save_label_pdf", Payload{std::string(R"({"pdfBytes":[[0]]})")},
       invalid("pdfBytes", "save_label_pdf", "invalid type: sequence, expected u8")},
      {"save_label_pdf", Payload{std::string(R"({"pdfBytes":"AAE="})")},
       invalid("pdfBytes", "save_label_pdf", "invalid type: string \"AAE=\", expected a sequence")},
      {"save_label_pdf", Payload{std::string(R"({"pdfBytes":[1],"suggestedName":"a","accessToken":null})")},
       invalid("accessToken", "save_label_pdf", "invalid type: null, expected a string")},
      {"submit_label_pdf", Payload{std::string(R"({"printer":"p"})")},
       invalid("accessToken", "submit_label_pdf",
               "command submit_label_pdf missing required key accessToken")},
      {"submit_label_pdf", Payload{RawBytes{{}}},
       invalid("printer", "submit_label_pdf",
               "command submit_label_pdf expected a value for key printer but the IPC call used a bytes "
               "payload")},
      {"submit_label_pdf",
       Payload{std::string(R"({"printer":"p","pdfBytes":[300],"accessToken":"t","requestId":"r"})")},
       invalid("pdfBytes", "submit_label_pdf", "invalid value: integer `300`, expected u8")},
      {"submit_label_pdf",
       Payload{std::string(R"({"printer":"p","accessToken":"t","requestId":"r","preparationMs":1.0})")},
       invalid("preparationMs", "submit_label_pdf", "invalid type: floating point `1.0`, expected u64")},
      {"submit_label_pdf", Payload{std::string("{\"printer\":\"" + ten_mb_ish + "\",\"pdfPath\":5}")},
       invalid("pdfPath", "submit_label_pdf", "invalid type: integer `5`, expected a string")},
      {"native_queue_save", Payload{std::string(R"({"jobs":{},"expectedRevision":-1})")},
       invalid("jobs", "native_queue_save", "invalid type: map, expected a sequence")},
      {"native_queue_save", Payload{std::string(R"({"jobs":[],"expectedRevision":-1})")},
       invalid("expectedRevision", "native_queue_save", "invalid value: integer `-1`, expected u64")},
      {"native_queue_save", Payload{std::string(R"({"jobs":[],"expectedRevision":1.5})")},
       invalid("expectedRevision", "native_queue_save", "invalid type: floating point `1.5`, expected u64")},
      {"native_queue_save", Payload{std::string(R"({"jobs":[],"expectedRevision":"7"})")},
       invalid("expectedRevision", "native_queue_save", "invalid type: string \"7\", expected u64")},
      {"native_queue_save", Payload{std::string(R"({"jobs":[],"expectedRevision":1e2})")},
       invalid("expectedRevision", "native_queue_save",
               "invalid type: floating point `100.0`, expected u64")},
      {"native_queue_save", Payload{std::string(R"({"jobs":[],"expectedRevision":18446744073709551616})")},
       invalid("expectedRevision", "native_queue_save",
               "invalid type: floating point `1.8446744073709552e+19`, expected u64")},
      {"get_print_job_status", Payload{std::string(R"({"jobId":"1"})")},
       invalid("printer", "get_print_job_status",
               "command get_print_job_status missing required key printer")},
      {"acknowledge_real_orders", Payload{std::string(R"({"ids":["1",2]})")},
       invalid("ids", "acknowledge_real_orders", "invalid type: integer `2`, expected a string")},
      {"acknowledge_simulated_orders", Payload{RawBytes{{7}}},
       invalid("ids", "acknowledge_simulated_orders",
               "command acknowledge_simulated_orders expected a value for key ids but the IPC call used a "
               "bytes payload")},
      {"greet", Payload{std::string("{\"name\":\"\\ud800\"}")}, ""},  // refused by the reader; checked below
  };
  for (const auto& c : cases) {
    Answer a = run(c.command, c.payload);
    // A bad argument is still a dispatched command with an answer; the failure shows in ok, not as
    // an unknown name.
    ASSERT_TRUE(a.dispatched && a.answered) << c.command;
    EXPECT_FALSE(a.ok) << c.command;
    if (c.expected.empty()) {
      // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
      // reader's own wording free.
      EXPECT_EQ(a.text.rfind("invalid args `name` for command `greet`: invalid IPC payload: ", 0), 0u)
          << a.text;
    } else {
      EXPECT_EQ(a.text, c.expected);
    }
  }
}

TEST(Dispatcher, LongStringsAreCutInDetails) {
  std::string token(100000, 'z');
  Answer a = run("greet", Payload{std::string("{\"name\":[\"" + token + "\"]}")});
  EXPECT_EQ(a.text, invalid("name", "greet", "invalid type: sequence, expected a string"));
  // Here the long string is the wrong value itself and would be quoted in the detail, so it has to
  // be cut: 100,000 characters in, fewer than 200 bytes out for the whole message.
  Answer b =
      run("native_queue_save", Payload{std::string("{\"jobs\":[],\"expectedRevision\":\"" + token + "\"}")});
  EXPECT_LT(b.text.size(), 200u) << b.text.substr(0, 300);
}

TEST(Dispatcher, NoArgumentCommandsAcceptAnyPayload) {
  // With the bridge not started these bodies would panic, so only the commands that need no
  // context state are run here; the bridge ones are covered end to end.
  for (const char* name : {"list_printers", "get_whatnot_connection_status"}) {
    for (Payload p : {Payload{RawBytes{{1}}}, Payload{std::string("[1,2]")},
                      Payload{std::string("{\"x\":1}")}, Payload{std::string("not json")}}) {
      Answer a = run(name, p);
      EXPECT_TRUE(a.dispatched && a.answered) << name;
      // Success depends on the machine's printers and status file, so ok is not checked, only that
      // the arguments were not the reason for a failure.
      EXPECT_EQ(a.text.find("invalid args"), std::string::npos) << name << ": " << a.text;
    }
  }
}

}  // namespace
