// The page's bridge commands on a state over a temp folder.
#include <gtest/gtest.h>

#include "support.h"

using namespace obtest;

namespace {

TestOrder order(std::string id) { return {std::move(id), "Ann", "Mug", "sale", std::nullopt}; }

// A bridge state over a fresh folder, with both inboxes given in memory only. No file exists until
// a command writes one, which lets the tests use a file's absence as proof that nothing was
// written.
struct Fixture {
  TempDir dir;
  BridgeState state;
  explicit Fixture(Inbox real = {}, Inbox simulated = {}) {
    state.simulated_inbox = Channel(std::move(simulated));
    state.pairing_key = kKey;
    state.simulated_inbox_path = dir.path() / "simulated-inbox.json";
    state.real_inbox = Channel(std::move(real));
    state.real_inbox_path = dir.path() / "real-inbox.json";
  }
  std::string real_file() { return read_file(state.real_inbox_path); }
};

TEST(Commands, KeyFlagAndDrains) {
  Fixture f(Inbox{{order("12345678"), {"87654321", "A", "B", "giveaway", 1700000000000}}, {}});
  EXPECT_EQ(*get_pairing_key(f.state), kKey);
  EXPECT_FALSE(*chrome_pairing_verified(f.state));
  // Draining twice gives the same orders, because a drain copies what is pending and leaves
  // removal to the acknowledgement.
  const auto first = *drain_real_orders(f.state);
  const auto second = *drain_real_orders(f.state);
  EXPECT_EQ(write_orders(first), write_orders(second));
  EXPECT_EQ(write_orders(first),
            R"([{"orderId":"12345678","buyer":"Ann","item":"Mug","type":"sale","createdAt":null},)"
            R"({"orderId":"87654321","buyer":"A","item":"B","type":"giveaway","createdAt":1700000000000}])");
  EXPECT_EQ(write_orders(*drain_simulated_orders(f.state)), "[]");
  EXPECT_FALSE(fs::exists(f.state.real_inbox_path)) << "drains write nothing";
}

TEST(Commands, AcknowledgementRules) {
  std::vector<std::string> too_many;
  // The ids are well formed and distinct, so the count alone can be the reason for refusal.
  for (int i = 0; i < 501; ++i) too_many.push_back(std::to_string(10000000 + i));
  struct Case {
    const char* name;
    bool real;
    std::vector<std::string> ids;
  };
  const std::vector<Case> refused = {
      {"501 ids", true, too_many},
      {"7 digits", true, {"1234567"}},
      {"21 digits", true, {"123456789012345678901"}},
      {"letter", true, {"1234567a"}},
      {"sim id on real", true, {"SIM-12345"}},
      {"lower-case prefix", false, {"sim-12345"}},
      {"3 digits", false, {"SIM-123"}},
      {"digits on simulated", false, {"12345678"}},
  };
  Fixture f(Inbox{{order("12345678")}, {}}, Inbox{{order("SIM-1234")}, {}});
  for (const auto& c : refused) {
    // The route decides both the id rule and the error text: digits alone for real orders, SIM-
    // and digits for simulated ones.
    auto r = c.real ? acknowledge_real_orders(c.ids, f.state) : acknowledge_simulated_orders(c.ids, f.state);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.real ? "Invalid real order acknowledgement" : "Invalid acknowledgement")
        << c.name;
  }
  // Refusal comes before any change: no file is written and the order stays pending.
  EXPECT_FALSE(fs::exists(f.state.real_inbox_path));
  EXPECT_EQ(drain_real_orders(f.state)->size(), 1u);

  // The same pending id twice: removed once, recorded once; ids never pending are recorded too.
  EXPECT_EQ(*acknowledge_real_orders({"12345678", "12345678", "99999999"}, f.state), 1u);
  // Two different counts: the call returned 1, the orders removed from pending, while the ledger
  // gained two ids.
  EXPECT_EQ(f.real_file(), R"({"pending":[],"acknowledged":["12345678","99999999"]})");
  // Known ids add nothing; an empty list still rewrites the file.
  fs::remove(f.state.real_inbox_path);
  // The file was deleted first, so its return proves that a call with nothing new still writes.
  EXPECT_EQ(*acknowledge_real_orders({"99999999"}, f.state), 0u);
  EXPECT_EQ(f.real_file(), R"({"pending":[],"acknowledged":["12345678","99999999"]})");
  fs::remove(f.state.real_inbox_path);
  EXPECT_EQ(*acknowledge_real_orders({}, f.state), 0u);
  EXPECT_EQ(f.real_file(), R"({"pending":[],"acknowledged":["12345678","99999999"]})");

  EXPECT_EQ(*acknowledge_simulated_orders({"SIM-1234"}, f.state), 1u);
  EXPECT_EQ(read_file(f.state.simulated_inbox_path), R"({"pending":[],"acknowledged":["SIM-1234"]})");
}

TEST(Commands, LedgerLimit) {
  Inbox real;
  // 19,999 ids, 10000000 to 10019998, leave room for one more.
  for (int i = 0; i < 19999; ++i) real.acknowledged.push_back(std::to_string(10000000 + i));
  real.pending = {order("20000001"), order("20000002")};
  Fixture f(real);
  EXPECT_EQ(*acknowledge_real_orders({"20000001"}, f.state), 1u);  // 20,000 exactly
  const std::string at_limit = f.real_file();
  // 20000002 would be the 20,001st id. Naming the known 10000000 beside it does not help: the
  // whole call is refused, and file and memory stay as they were.
  auto full = acknowledge_real_orders({"20000002", "10000000"}, f.state);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.message(), "Real order ledger full");
  EXPECT_EQ(f.real_file(), at_limit);
  EXPECT_EQ(drain_real_orders(f.state)->size(), 1u) << "the named order stays pending";
  EXPECT_EQ(*acknowledge_real_orders({"10000000", "20000001"}, f.state), 0u) << "known ids still succeed";

  Inbox sim;
  for (int i = 0; i < 20000; ++i) sim.acknowledged.push_back("SIM-" + std::to_string(10000 + i));
  Fixture g({}, sim);
  // The id was never pending, yet it needs a ledger entry, so the full ledger refuses it.
  auto sim_full = acknowledge_simulated_orders({"SIM-99999999"}, g.state);
  ASSERT_FALSE(sim_full.ok());
  EXPECT_EQ(sim_full.message(), "Order ledger full; maintenance required");
}

TEST(Commands, WriteFailureKeepsOrdersPending) {
  Fixture f(Inbox{{order("12345678")}, {}});
  // An empty acknowledgement creates the file, so there is a content to compare with after the
  // failure.
  ASSERT_EQ(*acknowledge_real_orders({}, f.state), 0u);
  const std::string before = f.real_file();
  // Declared outside the block so that it outlives the ScopedFiles that uses it.
  auto failing = failing_files("fsync", ENOSPC);
  {
    ScopedFiles scope(f.state, failing);
    auto r = acknowledge_real_orders({"12345678"}, f.state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "No space left on device (os error 28)");
  }
  EXPECT_EQ(f.real_file(), before);
  // The order leaves memory only after the file is written, so a failed write loses nothing and
  // the same call can be repeated.
  EXPECT_EQ(drain_real_orders(f.state)->size(), 1u);
  EXPECT_EQ(*acknowledge_real_orders({"12345678"}, f.state), 1u) << "the next try succeeds";
}

// Points HOME at a temporary folder, because the command finds its file from there. The variable
// belongs to the whole process, so TearDown puts the earlier value back for later tests.
class ConnectionStatus : public ::testing::Test {
 protected:
  TempDir home;
  std::string saved;
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", home.path().c_str(), 1);
    fs::create_directory(home.path() / ".quorvane-software");
  }
  void TearDown() override { ::setenv("HOME", saved.c_str(), 1); }
  fs::path file() { return home.path() / ".quorvane-software" / "whatnot-connection-status.json"; }
};

TEST_F(ConnectionStatus, Table) {
  auto missing = get_whatnot_connection_status(tovik::platform::posix_files());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Connection status unavailable: No such file or directory (os error 2)");

  // A value of any kind is accepted, even a bare 42. The output has its keys sorted at each depth,
  // and of two equal keys the last is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"lastCheck":5,"connected":true,"lastSuccess":4})",
       R"({"connected":true,"lastCheck":5,"lastSuccess":4})"},
      {R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":1,"a":2})", R"({"a":2,"b":{"a":[{"x":2,"y":1}],"z":1}})"},
      {" 42 \n", "42"},
  };
  for (const auto& [text, expected] : cases) {
    write_file(file(), text);
    auto r = get_whatnot_connection_status(tovik::platform::posix_files());
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(tovik::json::to_string(*r), expected);
  }
  // Text that was read but is not JSON has its own prefix and gives the position.
  for (const std::string bad : {"", "{\"a\":1} x"}) {
    write_file(file(), bad);
    auto r = get_whatnot_connection_status(tovik::platform::posix_files());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.message().starts_with("Invalid connection status: ")) << r.message();
    EXPECT_NE(r.message().find("line 1"), std::string::npos) << r.message();
  }
  // Bytes that are not UTF-8 count as a failed read, so the prefix is the one used for a missing
  // file.
  write_file(file(), "\"\xFF\"");
  auto r = get_whatnot_connection_status(tovik::platform::posix_files());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("Connection status unavailable: ")) << r.message();
}

}  // namespace
