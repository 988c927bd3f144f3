// The kept sign-in commands through the dispatcher, on a real Secret Service (gnome-keyring in a
// private session bus, see run_with_keyring.sh) and with no session bus at all.
#include <gio/gio.h>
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
#include "platform/keyring/keyring.h"

namespace {

using tovik::app::CommandRequest;
using tovik::app::Responder;

// `dispatched` is the dispatcher's own return value; the other fields are set by the responder, so
// after a timeout `answered` is still false and `text` empty.
struct Answer {
  bool dispatched = false;
  bool answered = false;
  bool ok = false;
  std::string text;
};

// Dispatches one command and runs the main loop until it is answered (or 20 s pass).
Answer run(tovik::platform::AppHandle& app, const std::string& name, const std::string& json) {
  // Shared with the responder, so a reply that comes after the deadline still writes to a live
  // object.
  auto a = std::make_shared<Answer>();
  auto reply = std::make_shared<Responder>([a](bool ok, std::string text) {
    a->answered = true;
    a->ok = ok;
    a->text = std::move(text);
  });
  // A refusal may be answered inside this call, as for bad arguments, so the check below rejects
  // only an early success.
  a->dispatched = tovik::app::dispatch_command_once(CommandRequest{name, json, &app, reply});
  // The keyring answers from the main loop, never inside the call.
  EXPECT_FALSE(a->answered && a->ok) << name << " answered before the keyring replied";
  // The loop polls without blocking, so the deadline is looked at even when no event arrives.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!a->answered && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return *a;
}

// One handle, built on first use and kept for the whole process, so a test cannot count on a fresh
// one.
tovik::platform::FixedFoldersAppHandle& app() {
  static tovik::platform::FixedFoldersAppHandle handle(std::nullopt, std::nullopt);
  return handle;
}

// What another program on the session sees, through secret-tool.
std::string secret_tool_search() {
  std::string out;
  // Stderr is merged into the pipe, so the tool's own error message shows up in the text that a
  // failed expectation prints.
  FILE* p = popen(
      "secret-tool search application vad.orovadozarezavid.ovivero key tovik-label-desktop-session-v1 2>&1",
      "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status is dropped: a failed search shows only through the text it left.
  pclose(p);
  return out;
}

class KeptSessionKeyring : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so no test of this fixture
  // touches a keyring without the variable.
  void SetUp() override {
    if (!std::getenv("TOVIK_TEST_KEYRING"))
      GTEST_SKIP() << "needs the unlocked test keyring (run_with_keyring.sh)";
  }
};

TEST_F(KeptSessionKeyring, StoreLoadOverwriteClear) {
  auto& a = app();
  // Clears what an earlier test or run may have left, so that the load below has to find nothing.
  // A missing item is a success with the JSON text `null`, not an error.
  EXPECT_EQ(run(a, "kept_session_clear", "{}").text, "null");
  Answer empty = run(a, "kept_session_load", "{}");
  EXPECT_TRUE(empty.dispatched && empty.ok);
  EXPECT_EQ(empty.text, "null");

  // The value is a JSON string that itself holds JSON. Reading the arguments takes off one level
  // of escapes, so the keyring gets {"refresh_token":"rt-1"}, and the load puts that level back
  // on.
  Answer stored = run(a, "kept_session_store", R"({"value":"{\"refresh_token\":\"rt-1\"}"})");
  EXPECT_TRUE(stored.ok) << stored.text;
  EXPECT_EQ(stored.text, "null");
  EXPECT_EQ(run(a, "kept_session_load", "[]").text, R"("{\"refresh_token\":\"rt-1\"}")");
  // Looks at the item from another process, which proves the label, the attributes and the
  // unescaped secret independently of our own load.
  std::string seen = secret_tool_search();
  EXPECT_NE(seen.find("label = Tovik Label sign-in\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("secret = {\"refresh_token\":\"rt-1\"}\n"), std::string::npos) << seen;

  // Overwrite keeps one item with the new text; non-ASCII text survives the round trip.
  EXPECT_TRUE(run(a, "kept_session_store", R"({"value":"{\"refresh_token\":\"rt-2 é\"}"})").ok);
  EXPECT_EQ(run(a, "kept_session_load", "{}").text, R"("{\"refresh_token\":\"rt-2 é\"}")");

  // An argument the command does not know is ignored.
  EXPECT_TRUE(run(a, "kept_session_clear", R"({"extra":1})").ok);
  EXPECT_EQ(run(a, "kept_session_load", "{}").text, "null");
  // Clearing nothing is no failure.
  EXPECT_TRUE(run(a, "kept_session_clear", "{}").ok);
}

// A store followed at once by a clear (sign-in, then sign-out before the keyring replied) leaves
// nothing behind, and the answers come in call order.
TEST_F(KeptSessionKeyring, CallsCompleteInOrder) {
  auto& a = app();
  // Replies are appended as they arrive, so the sequence here is the order of completion.
  std::vector<std::string> order;
  auto make = [&](std::string tag) {
    return std::make_shared<Responder>(
        [&order, tag](bool ok, std::string text) { order.push_back(tag + (ok ? ":" : ":error:") + text); });
  };
  using tovik::app::dispatch_command_once;
  // The five calls go out back to back with no main loop turn between them. `run` would wait for
  // each answer and so could not show the queueing.
  dispatch_command_once(
      CommandRequest{"kept_session_store", std::string(R"({"value":"one"})"), &a, make("store1")});
  dispatch_command_once(CommandRequest{"kept_session_load", std::string("{}"), &a, make("load1")});
  dispatch_command_once(
      CommandRequest{"kept_session_store", std::string(R"({"value":"two"})"), &a, make("store2")});
  dispatch_command_once(CommandRequest{"kept_session_clear", std::string("{}"), &a, make("clear")});
  dispatch_command_once(CommandRequest{"kept_session_load", std::string("{}"), &a, make("load2")});
  EXPECT_TRUE(order.empty());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (order.size() < 5 && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  // load1 must see "one" although the second store was already queued, and load2 must see the
  // clear that follows that store.
  EXPECT_EQ(order, (std::vector<std::string>{"store1:null", "load1:\"one\"", "store2:null", "clear:null",
                                             "load2:null"}));
}

// There is no environment guard here, since each request is refused for its arguments whether or
// not a keyring exists.
TEST(KeptSessionArguments, ValueMustBeText) {
  auto& a = app();
  Answer missing = run(a, "kept_session_store", "{}");
  EXPECT_EQ(missing.text,
            "invalid args `value` for command `kept_session_store`: command kept_session_store missing "
            "required key value");
  Answer number = run(a, "kept_session_store", R"({"value":7})");
  EXPECT_FALSE(number.ok);
  // `rfind` from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(number.text.rfind("invalid args `value` for command `kept_session_store`: invalid type: ", 0), 0u)
      << number.text;
  Answer null_value = run(a, "kept_session_store", R"({"value":null})");
  EXPECT_FALSE(null_value.ok);
  // The escape is valid JSON and decodes to a real NUL, so the refusal comes from a later check
  // with its own message, without the "invalid args" prefix.
  Answer nul = run(a, "kept_session_store", R"({"value":"a\u0000b"})");
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.text, "The kept sign-in cannot hold a NUL character.");
  // `run` takes only JSON text, so the bytes payload is dispatched by hand. No main loop runs
  // before the check, so the refusal must be answered inside the call.
  Answer bytes;
  auto reply = std::make_shared<Responder>([&bytes](bool ok, std::string text) {
    bytes.answered = true;
    bytes.ok = ok;
    bytes.text = std::move(text);
  });
  tovik::app::dispatch_command_once(
      CommandRequest{"kept_session_store", tovik::platform::RawBytes{{1, 2}}, &a, reply});
  EXPECT_EQ(bytes.text,
            "invalid args `value` for command `kept_session_store`: command kept_session_store expected a "
            "value for "
            "key value but the IPC call used a bytes payload");
}

// With no session bus every command fails at once with a message naming the missing keyring.
TEST(KeptSessionNoKeyring, ClearErrorNoHang) {
  if (!std::getenv("TOVIK_TEST_NO_BUS")) GTEST_SKIP() << "run with no session bus (CTest does)";
  auto& a = app();
  // All three get the same arguments; only the store needs `value`.
  for (const char* command : {"kept_session_load", "kept_session_store", "kept_session_clear"}) {
    auto start = std::chrono::steady_clock::now();
    Answer r = run(a, command, R"({"value":"{\"refresh_token\":\"rt\"}"})");
    auto took = std::chrono::steady_clock::now() - start;
    // `ok` is false after a timeout too, so `answered` is what tells a real failure from silence.
    EXPECT_TRUE(r.dispatched && r.answered) << command;
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.text.rfind("No system keyring is available: ", 0), 0u) << command << ": " << r.text;
    // The error must not repeat the secret. The search is for the bare letters, so a message with
    // them inside another word fails as well.
    EXPECT_EQ(r.text.find("rt"), std::string::npos) << r.text;
    EXPECT_LT(took, std::chrono::seconds(5)) << command;
  }
}

// A Secret Service that takes every call and never answers (a hung service, or an unlock prompt
// nobody answers): each call fails after the timeout, and the calls queued behind it still run.
TEST(KeptSessionHungKeyring, FailsInTimeAndTheQueueMovesOn) {
  if (!std::getenv("TOVIK_TEST_HUNG_BUS"))
    GTEST_SKIP() << "run in a private bus without a keyring (CTest does)";
  // GDBus itself answers a method not declared here with an error, so only the declared ones can
  // hang.
  static const char kXml[] =
      "<node><interface name='org.freedesktop.Secret.Service'>"
      "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
      "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
      "<arg type='ao' direction='out'/></method>"
      "</interface></node>";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << (error ? error->message : "");
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  ASSERT_TRUE(node);
  // Keeping the invocations without replying is what leaves the callers waiting. The vector is
  // static because the handler must be a plain function pointer and cannot capture.
  static std::vector<GDBusMethodInvocation*> held;
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) { held.push_back(invocation); },
      nullptr,
      nullptr,
      {}};
  ASSERT_NE(g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0], &vtable,
                                              nullptr, nullptr, &error),
            0u);
  // The name is requested after the object is registered, so a caller that finds the name also
  // finds the object.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_TRUE(owned) << (error ? error->message : "");
  g_variant_unref(owned);

  auto keyring = tovik::platform::make_secret_service_keyring("test.hung", std::chrono::milliseconds(300));
  std::vector<std::string> answers;
  auto start = std::chrono::steady_clock::now();
  // The three calls are queued before the main loop turns, so the last two wait behind a lookup
  // that gets no reply.
  keyring->lookup(
      "k", [&](tovik::Result<std::optional<std::string>> r) { answers.push_back(r ? "ok" : r.message()); });
  keyring->store("k", "label", "secret",
                 [&](tovik::Result<void> r) { answers.push_back(r ? "ok" : r.message()); });
  keyring->clear("k", [&](tovik::Result<void> r) { answers.push_back(r ? "ok" : r.message()); });
  auto end = start + std::chrono::seconds(10);
  while (answers.size() < 3 && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  auto took = std::chrono::steady_clock::now() - start;
  const std::string late = "The system keyring did not answer in time.";
  EXPECT_EQ(answers, (std::vector<std::string>{late, late, late}));
  // The timeouts run one after another: 3 x 300 ms = 900 ms. Calls timed side by side would all
  // end near 300 ms and fail here.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Shows that a call really reached the silent service, so the failures are timeouts and not a
  // missing service.
  EXPECT_FALSE(held.empty());
  g_dbus_node_info_unref(node);
}

}  // namespace
