// The loopback endpoint, byte for byte over real sockets.
#include <gtest/gtest.h>

#include <set>

#include "support.h"

using namespace obtest;

namespace {

// A well-formed extension origin: the scheme and 32 letters from a to p. Several refused origins
// in the request table change just one part of it.
const std::string kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// Joins the request line and headers and adds the blank line that ends the head. Each header
// passed in must bring its own line break; with none, the result is the request line and an empty
// line.
std::string head(std::string_view request_line, std::string_view headers) {
  return std::string(request_line) + "\r\n" + std::string(headers) + "\r\n";
}

// The expected replies are complete, with status line and headers, so a comparison covers every
// byte the server sends.
const std::string k401 =
    reply("401 Unauthorized", false, "Pairing required. Enter the desktop pairing key in the extension.");
const std::string k403 = reply("403 Forbidden", false, "Browser origin not allowed");
const std::string k404 = reply("404 Not Found", false, "Endpoint unavailable");
const std::string k411 = reply("411 Length Required", false, "Content-Length required");
const std::string k413 = reply("413 Payload Too Large", false, "Request too large");
const std::string kPreflight = reply("200 OK", true, "Preflight accepted");
const std::string kPaired = reply("200 OK", true, "Pairing verified");
const std::string kIncomplete = reply("400 Bad Request", false, "Incomplete request");
const std::string kInvalidJson = reply("400 Bad Request", false, "Invalid JSON");
const std::string kBadBatch = reply("400 Bad Request", false, "Simulation batches only (max 100)");
const std::string kBadRecord = reply("400 Bad Request", false, "Invalid simulated record");
const std::string kFull =
    reply("507 Insufficient Storage", false, "Pending order inbox full. No orders discarded.");

// Gives each test its own server on its own folder. The server is declared last and so destroyed
// first, while the folder and the event recorder it uses still exist.
class Endpoint : public ::testing::Test {
 protected:
  TempDir dir;
  RecordingEmitter events;
  std::unique_ptr<TestServer> server;
  void SetUp() override { server = std::make_unique<TestServer>(dir.path(), events.emitter()); }
  std::string send(std::string_view request) { return http_exchange(server->port(), request); }
};

TEST_F(Endpoint, FixedReplyBytes) {
  // The one reply spelled out in full: status line, seven headers in order, compact body, close.
  const std::string expected =
      "HTTP/1.1 401 Unauthorized\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 103\r\n"
      "Cache-Control: no-store\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-QVW-Pairing-Key\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{\"ok\":false,\"message\":\"Pairing required. Enter the desktop pairing key in the "
      "extension.\",\"accepted\":0}";
  // 281 bytes of head and 103 of body; the count catches a slip in the text above before it is
  // used.
  EXPECT_EQ(expected.size(), 384u);
  EXPECT_EQ(send(head("POST /pairing HTTP/1.1", "")), expected);
  // Ties the reply() helper to the text above, which the expected replies of the other tests
  // depend on.
  EXPECT_EQ(k401, expected);
}

struct WireCase {
  const char* name;
  std::string request;
  std::string expected;
};

// The rows also fix the order of the checks: header encoding before origin, origin before route,
// and key before length. A request that breaks two rules shows it: GET with a web origin gives
// 403, not 404, and a wrong key with a length of 999999 gives 401, not 413.
TEST_F(Endpoint, RequestTable) {
  const std::string key = "X-QVW-Pairing-Key: " + kKey + "\r\n";
  const std::string ok_body = real_batch({});
  const std::string cl_ok = "Content-Length: " + std::to_string(ok_body.size()) + "\r\n";
  // U+00A0 as UTF-8. Trimming an origin removes this space as well, not just ASCII blanks.
  const std::string nbsp = "\xC2\xA0";
  // Repeated headers follow two rules. For the origin and the key the first line counts, so a good
  // key after a bad one is still 401. For Content-Length, values that are not a u64 are skipped
  // and the first usable one counts: 18446744073709551615 fits and is too large (413), while one
  // more overflows and is skipped, leaving no length (411). A plus sign and leading zeros are
  // accepted.
  const std::vector<WireCase> cases = {
      // Origin
      {"no origin", head("OPTIONS /pairing HTTP/1.1", ""), kPreflight},
      {"extension origin", head("OPTIONS /pairing HTTP/1.1", "Origin: " + kOrigin + "\r\n"), kPreflight},
      {"origin in nbsp", head("OPTIONS /pairing HTTP/1.1", "Origin:" + nbsp + kOrigin + nbsp + "\r\n"),
       kPreflight},
      {"origin upper case",
       head("OPTIONS /pairing HTTP/1.1", "Origin: chrome-extension://Abcdefghijklmnopabcdefghijklmnop\r\n"),
       k403},
      {"origin 31 letters",
       head("OPTIONS /pairing HTTP/1.1", "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmno\r\n"),
       k403},
      {"origin slash", head("OPTIONS /pairing HTTP/1.1", "Origin: " + kOrigin + "/\r\n"), k403},
      {"origin letter q",
       head("OPTIONS /pairing HTTP/1.1", "Origin: chrome-extension://qbcdefghijklmnopabcdefghijklmnop\r\n"),
       k403},
      {"origin null", head("OPTIONS /pairing HTTP/1.1", "Origin: null\r\n"), k403},
      {"origin empty", head("OPTIONS /pairing HTTP/1.1", "Origin:\r\n"), k403},
      {"web origin", head("POST /real-orders HTTP/1.1", "Origin: http://localhost:3000\r\n" + key), k403},
      {"first origin line counts",
       head("OPTIONS /pairing HTTP/1.1", "origin: null\r\nOrigin: " + kOrigin + "\r\n"), k403},
      {"origin before route", head("GET /nothing HTTP/1.0", "Origin: https://example.com\r\n"), k403},
      {"utf8 before origin", head("GET / HTTP/1.1", "Origin: https://example.com\r\nX: \xFF\r\n"),
       reply("400 Bad Request", false, "Invalid headers")},
      {"overlong utf8", head("POST /pairing HTTP/1.1", "X: \xC0\xAF\r\n"),
       reply("400 Bad Request", false, "Invalid headers")},
      // Request line
      {"get", head("GET /pairing HTTP/1.1", key), k404},
      {"http 1.0", head("POST /pairing HTTP/1.0", key), k404},
      {"query", head("POST /real-orders?x=1 HTTP/1.1", key), k404},
      {"trailing space", head("POST /pairing HTTP/1.1 ", key), k404},
      {"lower case method", head("post /pairing HTTP/1.1", key), k404},
      {"empty first line", "\r\nPOST /pairing HTTP/1.1\r\n" + key + "\r\n", k404},
      {"stray carriage return", "POST /pairing HTTP/1.1\r\r\n" + key + "\r\n", k404},
      {"preflight each path", head("OPTIONS /simulated-orders HTTP/1.1", ""), kPreflight},
      {"preflight real", head("OPTIONS /real-orders HTTP/1.1", ""), kPreflight},
      // Pairing key
      {"key missing", head("POST /pairing HTTP/1.1", ""), k401},
      {"key mixed-case name and spaces",
       head("POST /pairing HTTP/1.1", "x-qvw-PAIRING-key:   " + kKey + " \t\r\n"), kPaired},
      {"key bare line feeds", "POST /pairing HTTP/1.1\nX-QVW-Pairing-Key: " + kKey + "\n\r\n\r\n", kPaired},
      {"key wrong case",
       head("POST /pairing HTTP/1.1",
            "X-QVW-Pairing-Key: 0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\r\n"),
       k401},
      {"key short", head("POST /pairing HTTP/1.1", "X-QVW-Pairing-Key: " + kKey.substr(1) + "\r\n"), k401},
      {"second key line ignored", head("POST /pairing HTTP/1.1", "X-QVW-Pairing-Key: nope\r\n" + key), k401},
      {"pairing ignores body", head("POST /pairing HTTP/1.1", key + "Content-Length: 5\r\n") + "hello",
       kPaired},
      {"bad key before length",
       head("POST /real-orders HTTP/1.1", "X-QVW-Pairing-Key: x\r\nContent-Length: 999999\r\n"), k401},
      // Content-Length
      {"no length", head("POST /real-orders HTTP/1.1", key), k411},
      {"chunked", head("POST /real-orders HTTP/1.1", key + "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n",
       k411},
      {"plus sign",
       head("POST /real-orders HTTP/1.1",
            key + "Content-Length: +" + std::to_string(ok_body.size()) + "\r\n") +
           ok_body,
       stored(0)},
      {"leading zeros",
       head("POST /real-orders HTTP/1.1",
            key + "Content-Length: +0" + std::to_string(ok_body.size()) + "\r\n") +
           ok_body,
       stored(0)},
      {"unusable values skipped",
       head("POST /real-orders HTTP/1.1",
            key +
                "Content-Length: -1\r\nContent-Length: 2 5\r\nContent-Length: "
                "2.5\r\nContent-Length:\r\nContent-Length: ++3\r\nContent-Length: abc\r\n" +
                cl_ok) +
           ok_body,
       stored(0)},
      {"only unusable values",
       head("POST /real-orders HTTP/1.1", key + "Content-Length: -1\r\nContent-Length: +\r\n"), k411},
      {"first usable wins",
       head("POST /real-orders HTTP/1.1", key + cl_ok + "Content-Length: 30\r\n") + ok_body, stored(0)},
      {"48001", head("POST /real-orders HTTP/1.1", key + "Content-Length: 48001\r\n"), k413},
      {"u64 max", head("POST /real-orders HTTP/1.1", key + "Content-Length: 18446744073709551615\r\n"), k413},
      {"u64 overflow skipped",
       head("POST /real-orders HTTP/1.1", key + "Content-Length: 18446744073709551616\r\n"), k411},
      {"zero length", head("POST /real-orders HTTP/1.1", key + "Content-Length: 0\r\n"), kInvalidJson},
      {"extra bytes after body ignored",
       head("POST /real-orders HTTP/1.1", key + cl_ok) + ok_body + "garbage", stored(0)},
      {"two requests in one write",
       head("OPTIONS /pairing HTTP/1.1", "") + head("POST /pairing HTTP/1.1", key), kPreflight},
  };
  // Each row uses a new connection to the same server, so a refused request must leave it ready
  // for the next.
  for (const auto& c : cases) EXPECT_EQ(send(c.request), c.expected) << c.name;
}

TEST_F(Endpoint, LengthLimitIsInclusive) {
  // A 48,000-byte body is read in full and reaches the intake.
  std::string body = real_batch({});
  // Spaces after the value are valid JSON, so padding reaches exactly 48,000 without changing the
  // batch. The table's 48001 row is the other side of the limit.
  body.append(48000 - body.size(), ' ');
  EXPECT_EQ(send(post("/real-orders", body)), stored(0));
}

// The flag needs a POST to /pairing with the right key; a valid key on another route is not
// enough.
TEST_F(Endpoint, PairingSetsFlag) {
  EXPECT_FALSE(*chrome_pairing_verified(server->state()));
  EXPECT_EQ(send(post("/real-orders", real_batch({}))), stored(0));
  EXPECT_FALSE(*chrome_pairing_verified(server->state())) << "posting orders is not pairing";
  EXPECT_EQ(send(head("POST /pairing HTTP/1.1", "X-QVW-Pairing-Key: " + kKey + "\r\n")), kPaired);
  EXPECT_TRUE(*chrome_pairing_verified(server->state()));
}

// --- framing -------------------------------------------------------------------------------

TEST_F(Endpoint, PiecewiseDelivery) {
  const std::string request = post("/real-orders", real_batch({order_json("12345678")}));
  const int fd = connect_to(server->port());
  // One byte at a time with a short pause, so the request reaches the server in many reads and
  // both head and body must be pieced together.
  for (const char c : request) {
    ASSERT_TRUE(send_all(fd, std::string_view(&c, 1)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(read_to_end(fd), stored(1));
  ::close(fd);

  // Split inside the terminator, with a pause so the server sees the pieces apart.
  const std::string again = head("POST /pairing HTTP/1.1", "X-QVW-Pairing-Key: " + kKey + "\r\n");
  const int fd2 = connect_to(server->port());
  // The head ends in CR LF CR LF. The pieces end after the first CR, then after the second CR, so
  // no single read holds the whole terminator and the search must look back into earlier bytes.
  send_all(fd2, again.substr(0, again.size() - 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_all(fd2, again.substr(again.size() - 3, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_all(fd2, again.substr(again.size() - 1));
  EXPECT_EQ(read_to_end(fd2), kPaired);
  ::close(fd2);
}

TEST_F(Endpoint, HeadSizeLimit) {
  const std::string prefix = "OPTIONS /pairing HTTP/1.1\r\nX: ";
  // Exactly 56,192 bytes with no end of head in sight.
  const std::string filler = prefix + std::string(56192 - prefix.size(), 'a');
  ASSERT_EQ(filler.size(), 56192u);
  // At the limit the server still waits for more.
  const int fd = connect_to(server->port());
  send_all(fd, filler);
  bool closed = false;
  EXPECT_EQ(read_to_end(fd, 300, &closed), "");
  EXPECT_FALSE(closed);
  // Byte 56,193 is the first one over the limit.
  send_all(fd, "a");
  EXPECT_EQ(read_to_end(fd), k413);
  ::close(fd);

  // A terminator arriving in the read that passes the limit is accepted.
  const int fd2 = connect_to(server->port());
  send_all(fd2, filler);
  // Lets the filler be read on its own, so the terminator arrives in a separate read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // These four bytes take the total to 56,196, yet the request is served, so the terminator is
  // looked for before the size is judged.
  send_all(fd2, "\r\n\r\n");
  EXPECT_EQ(read_to_end(fd2), kPreflight);
  ::close(fd2);
}

TEST_F(Endpoint, BodyPhaseLimitCountsExtraBytes) {
  // A 100-byte body behind a 56,000-byte head: bytes sent past the body in the same read count
  // toward the limit while the body is being read.
  std::string body = real_batch({});
  body.append(100 - body.size(), ' ');
  const std::string start =
      "POST /real-orders HTTP/1.1\r\nX-QVW-Pairing-Key: " + kKey + "\r\nContent-Length: 100\r\nX-Pad: ";
  // Four bytes are kept for the closing CR LF CR LF, which brings the head to 56,000.
  const std::string head_only = start + std::string(56000 - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head_only.size(), 56000u);
  // 56,000 + 100 + 93 = 56,193 is one over the limit of 56,192; with 92 extra bytes the total is
  // exactly at it and the batch is stored.
  for (const auto& [extra, expected] : {std::pair<size_t, std::string>{93, k413}, {92, stored(0)}}) {
    const int fd = connect_to(server->port());
    send_all(fd, head_only);
    // The pause makes the server read the head alone and enter the body phase before the rest
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_all(fd, body + std::string(extra, ' '));
    EXPECT_EQ(read_to_end(fd), expected) << extra;
    ::close(fd);
  }
}

TEST_F(Endpoint, ClientsThatHangUpDoNotStopTheServer) {
  // Connect and leave at once.
  ::close(connect_to(server->port()));
  // Half a head, then a reset.
  {
    const int fd = connect_to(server->port());
    send_all(fd, "POST /pairing HTTP/1.1\r\nX-QVW");
    // A linger time of zero makes close() send a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  // A full request whose reply is never read: the server's send must not raise SIGPIPE.
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to(server->port());
    send_all(fd, post("/real-orders", real_batch({})));
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  EXPECT_EQ(send(head("OPTIONS /pairing HTTP/1.1", "")), kPreflight);
}

// --- time-outs (real 3 s per call) ---------------------------------------------------------

TEST_F(Endpoint, StallInHeadClosesWithoutReply) {
  const int fd = connect_to(server->port());
  send_all(fd, "POST /pairing HTTP/1.1\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  // A client silent in the head gets nothing before the close, unlike one that stalls in the body.
  // Waiting up to 6 s leaves room for the 3 s time-out.
  EXPECT_EQ(read_to_end(fd, 6000, &closed), "");
  EXPECT_TRUE(closed);
  // Half a second below the time-out allows for timer slack, but an immediate close would fail
  // here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  ::close(fd);
}

TEST_F(Endpoint, StallInBodyGivesIncompleteAndHoldsNoLock) {
  const std::string request = post("/real-orders", real_batch({}));
  const int fd = connect_to(server->port());
  // The last three body bytes are held back, so Content-Length keeps the server waiting for them.
  send_all(fd, request.substr(0, request.size() - 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The page's commands still run while the bridge waits on this client.
  const auto t0 = std::chrono::steady_clock::now();
  // This needs the same state as the intake, so it would be stuck for about 3 s if the lock were
  // held during the receive.
  EXPECT_TRUE(drain_real_orders(server->state()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // Another client waits in the backlog until the first is done.
  const int other = connect_to(server->port());
  send_all(other, head("OPTIONS /pairing HTTP/1.1", ""));
  EXPECT_EQ(read_to_end(other, 1000), "");
  // The stalled client gets its 400 once the time-out passes, and then the waiting one is served.
  EXPECT_EQ(read_to_end(fd, 6000), kIncomplete);
  EXPECT_EQ(read_to_end(other), kPreflight);
  ::close(fd);
  ::close(other);
}

TEST_F(Endpoint, HalfCloseInBodyAnswersAtOnce) {
  const std::string request = post("/real-orders", real_batch({}));
  const int fd = connect_to(server->port());
  send_all(fd, request.substr(0, request.size() - 3));
  ::shutdown(fd, SHUT_WR);
  const auto t0 = std::chrono::steady_clock::now();
  // Shutting down the sending side makes the server's receive return end of stream, so no time-out
  // is needed; the client can still read the reply.
  EXPECT_EQ(read_to_end(fd), kIncomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  ::close(fd);
}

TEST_F(Endpoint, SlowClientWithinEachTimeoutIsServed) {
  const std::string request = head("POST /pairing HTTP/1.1", "X-QVW-Pairing-Key: " + kKey + "\r\n");
  const int fd = connect_to(server->port());
  // Four pieces 1.5 s apart: each receive is under the time-out, the whole request is not.
  const size_t step = request.size() / 4 + 1;
  // The rounded-up step gives four pieces and three pauses, 4.5 s in total against a 3 s time-out
  // that starts again with each receive.
  for (size_t off = 0; off < request.size(); off += step) {
    send_all(fd, request.substr(off, step));
    if (off + step < request.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(read_to_end(fd), kPaired);
  ::close(fd);
}

// --- batch intake -----------------------------------------------------------------------------

struct RecordCase {
  const char* name;
  std::string order;
  bool valid;
};

TEST_F(Endpoint, RealRecordRules) {
  const std::string b3 = "\xE2\x82\xAC";  // three bytes
  // Lengths are measured in bytes, not characters: 34 of these make 102 and are refused, although
  // 34 characters are well under 100; 33 and one a make exactly 100.
  std::string buyer34x3;
  for (int i = 0; i < 34; ++i) buyer34x3 += b3;
  std::string buyer33x3_1;
  for (int i = 0; i < 33; ++i) buyer33x3_1 += b3;
  buyer33x3_1 += "a";
  // Both edges of each range are here: ids of 8 to 20 digits, buyers of 1 to 100 bytes, items of 1
  // to 250, and creation times from 1600000000000 to 4100000000000 inclusive. The time may be null
  // or absent. In the array form the fields go by position.
  const std::vector<RecordCase> cases = {
      {"8 digits", order_json("12345678"), true},
      {"20 digits", order_json("12345678901234567890"), true},
      {"7 digits", order_json("1234567"), false},
      {"21 digits", order_json("123456789012345678901"), false},
      {"letter", order_json("1234567a"), false},
      {"leading zeros", order_json("00000001"), true},
      {"sim id on real route", order_json("SIM-12345"), false},
      {"buyer 100 bytes", order_json("10000001", std::string(100, 'b')), true},
      {"buyer 101 bytes", order_json("10000002", std::string(101, 'b')), false},
      {"buyer 34 x 3 bytes", order_json("10000003", buyer34x3), false},
      {"buyer 33 x 3 + 1 bytes", order_json("10000004", buyer33x3_1), true},
      {"buyer empty", order_json("10000005", ""), false},
      {"buyer spaces and controls", order_json("10000006", " \\u0001 "), true},
      {"item 250 bytes", order_json("10000007", "Ann", std::string(250, 'i')), true},
      {"item 251 bytes", order_json("10000008", "Ann", std::string(251, 'i')), false},
      {"item empty", order_json("10000009", "Ann", ""), false},
      {"giveaway", order_json("10000010", "Ann", "Mug", "giveaway"), true},
      {"Sale", order_json("10000011", "Ann", "Mug", "Sale"), false},
      {"created 1599999999999", order_json("10000012", "Ann", "Mug", "sale", "1599999999999"), false},
      {"created 1600000000000", order_json("10000013", "Ann", "Mug", "sale", "1600000000000"), true},
      {"created 4100000000000", order_json("10000014", "Ann", "Mug", "sale", "4100000000000"), true},
      {"created 4100000000001", order_json("10000015", "Ann", "Mug", "sale", "4100000000001"), false},
      {"created null", order_json("10000016", "Ann", "Mug", "sale", "null"), true},
      {"created absent", R"({"orderId":"10000017","buyer":"A","item":"B","type":"sale"})", true},
      {"array form", R"(["10000018","A","B","sale"])", true},
  };
  uint64_t expected_pending = 0;
  for (const auto& c : cases) {
    const std::string expected = c.valid ? stored(1) : kBadRecord;
    EXPECT_EQ(send(post("/real-orders", real_batch({c.order}))), expected) << c.name;
    // Valid rows have different ids; a repeat would be answered with stored(0) and upset the
    // count.
    if (c.valid) ++expected_pending;
  }
  EXPECT_EQ(drain_real_orders(server->state())->size(), expected_pending);
}

// The 30-byte limit covers the whole id: the prefix takes 4, so 26 digits fit and 27 do not. At
// least 4 digits are required.
TEST_F(Endpoint, SimulatedRecordRulesAndRouteTags) {
  const std::vector<RecordCase> cases = {
      {"SIM- + 4 digits", order_json("SIM-1234"), true},
      {"SIM- + 3 digits", order_json("SIM-123"), false},
      {"30 bytes", order_json("SIM-" + std::string(26, '1')), true},
      {"31 bytes", order_json("SIM-" + std::string(27, '1')), false},
      {"lower-case prefix", order_json("sim-12345"), false},
      {"digits only", order_json("12345678"), false},
      {"letter after prefix", order_json("SIM-1234a"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(post("/simulated-orders", sim_batch({c.order}))), c.valid ? stored(1) : kBadRecord)
        << c.name;
  }
  // Tags are per route; the texts are the same on both.
  EXPECT_EQ(send(post("/real-orders", sim_batch({}))), kBadBatch);
  // Both batches are empty, so the tag is the only thing that can be refused.
  EXPECT_EQ(send(post("/simulated-orders", real_batch({}))), kBadBatch);
  EXPECT_EQ(events.count.load(), 0) << "simulated orders raise no event";
}

TEST_F(Endpoint, BatchShapes) {
  std::vector<std::string> hundred_one;
  for (int i = 0; i < 101; ++i) hundred_one.push_back(order_json(std::to_string(20000000 + i)));
  // These 129 levels sit under the unknown member x, so the depth limit applies to ignored content
  // too.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // A text whose shape or types do not fit is Invalid JSON, including a repeated format or a
  // creation time written as 1.0 or 1e3. A well-shaped batch with the wrong tag or too many orders
  // gets the batch error instead. Unknown members are ignored, but the array form takes exactly
  // two elements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", kInvalidJson},
      {"[]", kInvalidJson},
      {R"({"format":"qvw-real-orders-v1"})", kInvalidJson},
      {R"({"format":"qvw-real-orders-v1","orders":[],"format":"qvw-real-orders-v1"})", kInvalidJson},
      {R"({"orders":[],"format":"qvw-real-orders-v1","extra":{"a":[1,2,{}]}})", stored(0)},
      {R"(["qvw-real-orders-v1",[]])", stored(0)},
      {R"(["qvw-real-orders-v1",[],1])", kInvalidJson},
      {real_batch({}) + " \r\n\t", stored(0)},
      {real_batch({}) + "x", kInvalidJson},
      {R"({"format":"qvw-real-orders-v1","orders":[],"x":)" + deep + "}", kInvalidJson},
      {R"({"format":"qvw-real-orders-v1","orders":[["12345678","A","B","sale",1.0]]})", kInvalidJson},
      {R"({"format":"qvw-real-orders-v1","orders":[["12345678","A","B","sale",1e3]]})", kInvalidJson},
      {R"({"format":"qvw-real-orders-v1","orders":[{"orderId":12345678,"buyer":"A","item":"B","type":"sale"}]})",
       kInvalidJson},
      {"{\"format\":\"qvw-real-orders-v1\",\"orders\":[" + order_json("12345678", "\xFF") + "]}",
       kInvalidJson},
      {real_batch(hundred_one), kBadBatch},
      {R"({"format":"qvw-real-orders-v1 ","orders":[]})", kBadBatch},
  };
  for (const auto& [body, expected] : cases)
    EXPECT_EQ(send(post("/real-orders", body)), expected) << body.substr(0, 80);
  // No batch here brought a new order, so none raised an event.
  EXPECT_EQ(events.count.load(), 0);
}

TEST_F(Endpoint, DeduplicationAgainstBatchPendingAndLedger) {
  const fs::path file = dir.path() / "real-inbox.json";
  EXPECT_EQ(send(post("/real-orders", real_batch({}))), stored(0))
      << "an empty batch still rewrites the file";
  EXPECT_EQ(read_file(file), kEmptyInbox);
  EXPECT_EQ(events.count.load(), 0);

  // Two with the same id in one batch: the first is kept.
  EXPECT_EQ(send(post("/real-orders",
                      real_batch({order_json("11111111", "First"), order_json("11111111", "Second")}))),
            stored(1));
  // The batch held two orders and stored one, and the page was told once.
  EXPECT_EQ(events.count.load(), 1);
  // Known again: nothing new, no event, but a known order is still validated.
  EXPECT_EQ(send(post("/real-orders", real_batch({order_json("11111111", "Other")}))), stored(0));
  // Records are validated before known ids are dropped; otherwise this empty buyer would pass as a
  // repeat with stored(0).
  EXPECT_EQ(send(post("/real-orders", real_batch({order_json("11111111", "")}))), kBadRecord);
  EXPECT_EQ(events.count.load(), 1);

  // Returns 1 because only the first id was pending; the second is still written to the ledger,
  // ready for the check below.
  ASSERT_EQ(*acknowledge_real_orders({"11111111", "22222222"}, server->state()), 1u);
  // Acknowledged ids, pending or not before, are never taken again.
  EXPECT_EQ(send(post("/real-orders", real_batch({order_json("11111111"), order_json("22222222")}))),
            stored(0));
  EXPECT_EQ(send(post("/real-orders", real_batch({order_json("22222222"), order_json("33333333")}))),
            stored(1));
  const auto drained = *drain_real_orders(server->state());
  // 11111111 left with the acknowledgement and 22222222 was never taken, so one order remains.
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].order_id, "33333333");
  EXPECT_EQ(
      read_file(file),
      R"({"pending":[{"orderId":"33333333","buyer":"Ann","item":"Mug","type":"sale","createdAt":1700000000000}],"acknowledged":["11111111","22222222"]})");
}

TEST(EndpointCapacity, FullInboxRefusesWholeBatch) {
  TempDir dir;
  Inbox prefilled;
  // 499 orders leave room for exactly one.
  for (int i = 0; i < 499; ++i)
    prefilled.pending.push_back({std::to_string(30000000 + i), "A", "B", "sale", {}});
  const fs::path file = dir.path() / "real-inbox.json";
  // The server is given its inbox in memory, so the matching file is written separately for the
  // later comparison.
  ASSERT_TRUE(write_inbox_file(tovik::platform::posix_files(), file, prefilled).ok());
  const std::string before = read_file(file);
  RecordingEmitter events;
  TestServer server(dir.path(), events.emitter(), prefilled);

  // 499 + 2 = 501 is over 500, so neither order is taken, not even the one that would fit.
  EXPECT_EQ(http_exchange(server.port(),
                          post("/real-orders", real_batch({order_json("40000001"), order_json("40000002")}))),
            kFull);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(drain_real_orders(server.state())->size(), 499u);
  // One new order plus known ones fits.
  EXPECT_EQ(http_exchange(server.port(),
                          post("/real-orders", real_batch({order_json("30000000"), order_json("40000001"),
                                                           order_json("30000001")}))),
            stored(1));
  // At 500, known orders only still succeed.
  EXPECT_EQ(http_exchange(server.port(), post("/real-orders", real_batch({order_json("30000005")}))),
            stored(0));
  // At 500 a single new order is refused; the batch before it passed because a known id needs no
  // room.
  EXPECT_EQ(http_exchange(server.port(), post("/real-orders", real_batch({order_json("40000003")}))), kFull);
  EXPECT_EQ(drain_real_orders(server.state())->size(), 500u);
  EXPECT_EQ(events.count.load(), 1);
}

// --- stored, then memory, then unlock, then event, then reply ---------------------------------

TEST(EndpointEvent, EventFollowsDurableStoreAndPrecedesReply) {
  TempDir dir;
  RecordingEmitter events;
  // checked tells the test that the hook has made its checks, and release lets the hook return;
  // between the two, the server is held inside the event.
  std::atomic<bool> release{false};
  std::atomic<bool> checked{false};
  // The hook needs the server and the server needs the emitter first, so the pointer is filled in
  // afterwards, before any request is sent.
  TestServer* server_ptr = nullptr;
  events.hook = [&](std::function<void(std::string)>&) {
    BridgeState& s = server_ptr->state();
    // The lock is free, the file and memory already hold the order.
    const bool unlocked = s.mutex.try_lock();
    // try_lock makes a held mutex fail the check instead of hanging the test, and the lock is
    // given back at once so the drain below can run.
    if (unlocked) s.mutex.unlock();
    EXPECT_TRUE(unlocked);
    auto on_disk = parse_inbox(read_file(s.real_inbox_path));
    EXPECT_TRUE(on_disk.ok() && on_disk->pending.size() == 1);
    EXPECT_EQ(drain_real_orders(s)->size(), 1u);
    checked = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  TestServer server(dir.path(), events.emitter());
  server_ptr = &server;

  const int fd = connect_to(server.port());
  send_all(fd, post("/real-orders", real_batch({order_json("12345678")})));
  // Waits at most 400 x 5 ms = 2 s for the hook.
  for (int i = 0; i < 400 && !checked.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(checked.load());
  // While the event is being emitted the extension has no reply yet.
  bool closed = false;
  // The connection is open and silent, so the reply comes after the event has been handed over.
  EXPECT_EQ(read_to_end(fd, 200, &closed), "");
  EXPECT_FALSE(closed);
  release = true;
  EXPECT_EQ(read_to_end(fd), stored(1));
  ::close(fd);
  EXPECT_EQ(events.count.load(), 1);
}

TEST(EndpointEvent, FailedNotificationStillAccepts) {
  TempDir dir;
  RecordingEmitter events;
  // Reports an error through the callback in place of delivering the event.
  events.hook = [](std::function<void(std::string)>& on_error) { on_error("window gone"); };
  TestServer server(dir.path(), events.emitter());
  ::testing::internal::CaptureStderr();
  const std::string got =
      http_exchange(server.port(), post("/real-orders", real_batch({order_json("12345678")})));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, stored(1));
  // The failure is only logged; the order was already stored, so the extension is still told 1.
  EXPECT_EQ(err, "Order notification failed; polling will recover: window gone\n");
}

// --- write failures ---------------------------------------------------------------------------

TEST(EndpointPersist, WriteFailureLeavesFileAndMemory) {
  TempDir dir;
  TestServer server(dir.path());
  // One stored order gives both the file and memory something to lose in the failures that follow.
  ASSERT_EQ(http_exchange(server.port(), post("/real-orders", real_batch({order_json("12345678")}))),
            stored(1));
  const fs::path file = dir.path() / "real-inbox.json";
  const std::string before = read_file(file);

  struct Case {
    const char* step;
    int error;
  };
  // One failure for each step of the write: creating the temporary file, writing, syncing and
  // renaming.
  for (const Case c :
       {Case{"create", ENOSPC}, Case{"write", ENOSPC}, Case{"fsync", EIO}, Case{"rename", EXDEV}}) {
    auto failing = failing_files(c.step, c.error);
    ScopedFiles scope(server.state(), failing);
    const std::string text = std::string(::strerror(c.error)) + " (os error " + std::to_string(c.error) + ")";
    EXPECT_EQ(http_exchange(server.port(), post("/real-orders", real_batch({order_json("87654321")}))),
              reply("507 Insufficient Storage", false, "Could not persist orders: " + text))
        << c.step;
    EXPECT_EQ(read_file(file), before) << c.step;
    // The same order is posted in each round, so if a failed write had left it in memory, the
    // count would be 2.
    EXPECT_EQ(drain_real_orders(server.state())->size(), 1u) << c.step;
  }

  // A real failure: a folder where the temporary file goes (the failed writes above left the
  // temporary file behind, as they should).
  EXPECT_TRUE(fs::remove(dir.path() / "real-inbox.tmp"));
  // A folder can't be opened for writing, which gives error 21 from the real file calls.
  fs::create_directory(dir.path() / "real-inbox.tmp");
  EXPECT_EQ(
      http_exchange(server.port(), post("/real-orders", real_batch({order_json("87654321")}))),
      reply("507 Insufficient Storage", false, "Could not persist orders: Is a directory (os error 21)"));
  EXPECT_EQ(read_file(file), before);
  fs::remove(dir.path() / "real-inbox.tmp");

  // A stale temporary file is simply overwritten by the next write.
  write_file(dir.path() / "real-inbox.tmp", "stale stale stale stale stale stale stale");
  EXPECT_EQ(http_exchange(server.port(), post("/real-orders", real_batch({order_json("87654321")}))),
            stored(1));
  EXPECT_EQ(parse_inbox(read_file(file))->pending.size(), 2u);
  // The rename moves the temporary file into place, so none is left after a success.
  EXPECT_FALSE(fs::exists(dir.path() / "real-inbox.tmp"));
}

TEST(EndpointPersist, FilesArePrivate) {
  TempDir dir;
  TestServer server(dir.path());
  ASSERT_EQ(http_exchange(server.port(), post("/simulated-orders", sim_batch({order_json("SIM-12345")}))),
            stored(1));
  // Only the permission bits are compared, and they must be exactly 0600.
  EXPECT_EQ(fs::status(dir.path() / "simulated-inbox.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Commands racing the bridge: every accepted order ends up pending or acknowledged, and memory
// matches the file.
TEST(EndpointConcurrency, DrainAndAcknowledgeWhileOrdersArrive) {
  TempDir dir;
  TestServer server(dir.path());
  std::atomic<bool> done{false};
  // Filled by the client thread and read only after join(), so it needs no lock.
  std::vector<std::string> accepted_ids;
  std::thread client([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string id = std::to_string(50000000 + i);
      if (http_exchange(server.port(), post("/real-orders", real_batch({order_json(id)}))) == stored(1)) {
        accepted_ids.push_back(id);
      }
    }
    done = true;
  });
  std::set<std::string> acked;
  while (!done.load()) {
    // A snapshot: orders that arrive after it stay pending, because only the ids it holds are
    // acknowledged.
    auto drained = *drain_real_orders(server.state());
    std::vector<std::string> ids;
    for (const auto& o : drained) ids.push_back(o.order_id);
    if (!ids.empty() && acknowledge_real_orders(ids, server.state()).ok())
      acked.insert(ids.begin(), ids.end());
  }
  client.join();
  EXPECT_EQ(accepted_ids.size(), 200u);
  // An accepted order must turn up in one of two places: acknowledged during the run or still
  // pending at the end.
  std::set<std::string> seen = acked;
  const auto left = *drain_real_orders(server.state());
  for (const auto& o : left) seen.insert(o.order_id);
  for (const auto& id : accepted_ids) EXPECT_TRUE(seen.contains(id)) << id;
  auto on_disk = parse_inbox(read_file(dir.path() / "real-inbox.json"));
  ASSERT_TRUE(on_disk.ok());
  // The client has finished, so memory is at rest and can be compared with the file byte for byte.
  EXPECT_EQ(inbox_file_content(*on_disk), inbox_file_content(server.state().real_inbox.inbox()));
}

}  // namespace
