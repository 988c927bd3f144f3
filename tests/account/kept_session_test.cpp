// The kept sign-in commands through the dispatcher, on a real Secret Service (gnome-keyring in a
// private session bus, see run_with_keyring.sh) and with no session bus at all.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "platform/app_handle.h"

namespace {

using tovik::app::CommandRequest;
using tovik::app::Responder;

struct Answer {
  bool dispatched = false;
  bool answered = false;
  bool ok = false;
  std::string text;
};

// Dispatches one command and runs the main loop until it is answered (or 20 s pass).
Answer run(tovik::platform::AppHandle& app, const std::string& name, const std::string& json) {
  auto a = std::make_shared<Answer>();
  auto reply = std::make_shared<Responder>([a](bool ok, std::string text) {
    a->answered = true;
    a->ok = ok;
    a->text = std::move(text);
  });
  a->dispatched = tovik::app::dispatch_command_once(CommandRequest{name, json, &app, reply});
  // The keyring answers from the main loop, never inside the call.
  EXPECT_FALSE(a->answered && a->ok) << name << " answered before the keyring replied";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!a->answered && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return *a;
}

tovik::platform::FixedFoldersAppHandle& app() {
  static tovik::platform::FixedFoldersAppHandle handle(std::nullopt, std::nullopt);
  return handle;
}

// What another program on the session sees, through secret-tool.
std::string secret_tool_search() {
  std::string out;
  FILE* p =
      popen("secret-tool search application vad.orovadozarezavid.ovivero key tovik-label-desktop-session-v1 2>&1", "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class KeptSessionKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVIK_TEST_KEYRING")) GTEST_SKIP() << "needs the unlocked test keyring (run_with_keyring.sh)";
  }
};

TEST_F(KeptSessionKeyring, StoreLoadOverwriteClear) {
  auto& a = app();
  EXPECT_EQ(run(a, "kept_session_clear", "{}").text, "null");
  Answer empty = run(a, "kept_session_load", "{}");
  EXPECT_TRUE(empty.dispatched && empty.ok);
  EXPECT_EQ(empty.text, "null");

  Answer stored = run(a, "kept_session_store", R"({"value":"{\"refresh_token\":\"rt-1\"}"})");
  EXPECT_TRUE(stored.ok) << stored.text;
  EXPECT_EQ(stored.text, "null");
  EXPECT_EQ(run(a, "kept_session_load", "[]").text, R"("{\"refresh_token\":\"rt-1\"}")");
  std::string seen = secret_tool_search();
  EXPECT_NE(seen.find("label = Tovik Label sign-in\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("secret = {\"refresh_token\":\"rt-1\"}\n"), std::string::npos) << seen;

  // Overwrite keeps one item with the new text; non-ASCII text survives the round trip.
  EXPECT_TRUE(run(a, "kept_session_store", R"({"value":"{\"refresh_token\":\"rt-2 é\"}"})").ok);
  EXPECT_EQ(run(a, "kept_session_load", "{}").text, R"("{\"refresh_token\":\"rt-2 é\"}")");

  EXPECT_TRUE(run(a, "kept_session_clear", R"({"extra":1})").ok);
  EXPECT_EQ(run(a, "kept_session_load", "{}").text, "null");
  // Clearing nothing is no failure.
  EXPECT_TRUE(run(a, "kept_session_clear", "{}").ok);
}

// A store followed at once by a clear (sign-in, then sign-out before the keyring replied) leaves
// nothing behind, and the answers come in call order.
TEST_F(KeptSessionKeyring, CallsCompleteInOrder) {
  auto& a = app();
  std::vector<std::string> order;
  auto make = [&](std::string tag) {
    return std::make_shared<Responder>(
        [&order, tag](bool ok, std::string text) { order.push_back(tag + (ok ? ":" : ":error:") + text); });
  };
  using tovik::app::dispatch_command_once;
  dispatch_command_once(CommandRequest{"kept_session_store", std::string(R"({"value":"one"})"), &a, make("store1")});
  dispatch_command_once(CommandRequest{"kept_session_load", std::string("{}"), &a, make("load1")});
  dispatch_command_once(CommandRequest{"kept_session_store", std::string(R"({"value":"two"})"), &a, make("store2")});
  dispatch_command_once(CommandRequest{"kept_session_clear", std::string("{}"), &a, make("clear")});
  dispatch_command_once(CommandRequest{"kept_session_load", std::string("{}"), &a, make("load2")});
  EXPECT_TRUE(order.empty());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (order.size() < 5 && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(order,
            (std::vector<std::string>{"store1:null", "load1:\"one\"", "store2:null", "clear:null", "load2:null"}));
}

TEST(KeptSessionArguments, ValueMustBeText) {
  auto& a = app();
  Answer missing = run(a, "kept_session_store", "{}");
  EXPECT_EQ(
      missing.text,
      "invalid args `value` for command `kept_session_store`: command kept_session_store missing required key value");
  Answer number = run(a, "kept_session_store", R"({"value":7})");
  EXPECT_FALSE(number.ok);
  EXPECT_EQ(number.text.rfind("invalid args `value` for command `kept_session_store`: invalid type: ", 0), 0u)
      << number.text;
  Answer null_value = run(a, "kept_session_store", R"({"value":null})");
  EXPECT_FALSE(null_value.ok);
  Answer nul = run(a, "kept_session_store", R"({"value":"a\u0000b"})");
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.text, "The kept sign-in cannot hold a NUL character.");
  Answer bytes;
  auto reply = std::make_shared<Responder>([&bytes](bool ok, std::string text) {
    bytes.answered = true;
    bytes.ok = ok;
    bytes.text = std::move(text);
  });
  tovik::app::dispatch_command_once(CommandRequest{"kept_session_store", tovik::platform::RawBytes{{1, 2}}, &a, reply});
  EXPECT_EQ(bytes.text,
            "invalid args `value` for command `kept_session_store`: command kept_session_store expected a value for "
            "key value but the IPC call used a bytes payload");
}

// With no session bus every command fails at once with a message naming the missing keyring.
TEST(KeptSessionNoKeyring, ClearErrorNoHang) {
  if (!std::getenv("TOVIK_TEST_NO_BUS")) GTEST_SKIP() << "run with no session bus (CTest does)";
  auto& a = app();
  for (const char* command : {"kept_session_load", "kept_session_store", "kept_session_clear"}) {
    auto start = std::chrono::steady_clock::now();
    Answer r = run(a, command, R"({"value":"{\"refresh_token\":\"rt\"}"})");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.dispatched && r.answered) << command;
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.text.rfind("No system keyring is available: ", 0), 0u) << command << ": " << r.text;
    EXPECT_EQ(r.text.find("rt"), std::string::npos) << r.text;
    EXPECT_LT(took, std::chrono::seconds(5)) << command;
  }
}

}  // namespace
