// A bridge process killed at each step of an inbox write: the next start finds the old inbox or
// the new one, never a torn one, and every order the extension was told is stored is there.
#include <gtest/gtest.h>

#include "process.h"
#include "support.h"

using namespace obtest;

namespace {

// step is passed to the host process in ORDER_BRIDGE_HOST_CRASH and names the point at which it is
// killed.
struct CrashCase {
  const char* step;
  bool new_inbox_survives;  // the rename happened before the kill
};

class Durability : public ::testing::TestWithParam<CrashCase> {};

// Runs three hosts in turn over one home folder: the first stores an order, the second dies while
// storing two more, the third starts from whatever is left.
TEST_P(Durability, KilledDuringInboxWrite) {
  const CrashCase c = GetParam();
  TempDir home;
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()}};
  const fs::path file = home.path() / ".quorvane-software" / "real-inbox.json";

  std::string key;
  std::string before;
  {
    Host host({"0"}, env);
    const uint16_t port = host.ready();
    ASSERT_NE(port, 0) << host.err();
    key = host.command("key");
    // The reply is awaited before the kill, so this order was reported as stored and has to
    // survive.
    ASSERT_EQ(http_exchange(port, post("/real-orders", real_batch({order_json("11111111")}), key)),
              stored(1));
    before = read_file(file);
    host.kill();
  }

  const std::string second =
      post("/real-orders", real_batch({order_json("22222222"), order_json("33333333")}), key);
  {
    // Works on a copy, so the last host starts without the crash setting.
    auto crash_env = env;
    crash_env["ORDER_BRIDGE_HOST_CRASH"] = c.step;
    Host host({"0"}, crash_env);
    const uint16_t port = host.ready();
    ASSERT_NE(port, 0) << host.err();
    const std::string got = http_exchange(port, second);
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << "no success reply before the kill: " << got;
    const int status = host.wait();
    // Any other ending would mean the chosen step was not reached and the case proved nothing.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  const std::string after = read_file(file);
  auto parsed = parse_inbox(after);
  ASSERT_TRUE(parsed.ok()) << "torn inbox: " << after;
  // Once renamed, the file holds 1 + 2 = 3 orders; before that, it must match the old one byte for
  // byte.
  if (c.new_inbox_survives) {
    EXPECT_EQ(parsed->pending.size(), 3u);
  } else {
    EXPECT_EQ(after, before);
  }

  Host host({"0"}, env);
  const uint16_t port = host.ready();
  ASSERT_NE(port, 0) << host.err();
  const std::string drained = host.command("drain real");
  EXPECT_NE(drained.find("11111111"), std::string::npos) << drained;
  // The extension retries what it was not told is stored; nothing is taken twice.
  EXPECT_EQ(http_exchange(port, second), stored(c.new_inbox_survives ? 0 : 2));
  // Both paths end at three: either the two were already on disk and the retry added 0, or one
  // order was there and it added 2.
  EXPECT_EQ(parse_inbox(read_file(file))->pending.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Steps, Durability,
                         ::testing::Values(CrashCase{"create", false}, CrashCase{"write-half", false},
                                           CrashCase{"fsync", false}, CrashCase{"rename", false},
                                           CrashCase{"renamed", true}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so write-half becomes write_half.
                           std::string n = info.param.step;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

TEST(DurabilityAck, KilledDuringAcknowledgementKeepsOrders) {
  TempDir home;
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()}};
  const fs::path file = home.path() / ".quorvane-software" / "real-inbox.json";
  {
    Host host({"0"}, env);
    const uint16_t port = host.ready();
    ASSERT_NE(port, 0);
    const std::string key = host.command("key");
    ASSERT_EQ(http_exchange(port, post("/real-orders", real_batch({order_json("11111111")}), key)),
              stored(1));
    host.kill();
  }
  const std::string before = read_file(file);
  {
    // Dies at the fsync of the acknowledgement's write, before the new file takes the old one's
    // place.
    Host host({"0"}, {{"HOME", home.path().string()}, {"ORDER_BRIDGE_HOST_CRASH", "fsync"}});
    ASSERT_NE(host.ready(), 0);
    // The caller gets no count and can't tell what happened; the checks below show that the order
    // is still pending and that a second try removes it.
    EXPECT_EQ(host.command("ack real 11111111"), "<no answer>");
    host.wait();
  }
  EXPECT_EQ(read_file(file), before);
  Host host({"0"}, env);
  ASSERT_NE(host.ready(), 0);
  EXPECT_NE(host.command("drain real").find("11111111"), std::string::npos);
  EXPECT_EQ(host.command("ack real 11111111"), "1");
}

}  // namespace
