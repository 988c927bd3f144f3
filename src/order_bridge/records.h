#pragma once
// The bridge's own records, their strict readers (with line and column in every error) and the
// compact writers of the inbox files, drain replies and bridge replies.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "order_bridge/order_bridge.h"

namespace tovik::order_bridge {

inline constexpr size_t kReadMaxDepth = 128;

// Expected-type names quoted by the reader's messages.
inline constexpr std::string_view expecting_test_order = "struct TestOrder";
inline constexpr std::string_view expecting_test_batch = "struct TestBatch";
inline constexpr std::string_view expecting_inbox = "struct Inbox";

struct Inbox {
  std::vector<TestOrder> pending;
  std::vector<std::string> acknowledged;
};

struct TestBatch {
  std::string format;
  std::vector<TestOrder> orders;
};

struct BridgeResponse {
  bool ok = false;
  std::string message;
  uint64_t accepted = 0;
};

// Appends `s` as a JSON string: `"` and `\` escaped, control characters as \b \t \n \f \r or
// \u00xx (lower case), everything else as its bytes.
void append_json_string(std::string& out, std::string_view s);
void serialize_order(std::string& out, const TestOrder& order);
// Appends the JSON array form of `orders`.
void serialize_orders(std::string& out, std::span<const TestOrder> orders);
// Appends `ids` as comma-separated JSON strings (the inside of an array).
void append_id_elements(std::string& out, std::span<const std::string> ids);

// The whole content of an inbox file; `acknowledged_elements` is the inside of its array.
std::string inbox_file_content(std::span<const TestOrder> pending, std::string_view acknowledged_elements);
// The same with `appended` written after `pending`.
std::string inbox_file_content(std::span<const TestOrder> pending, std::span<const TestOrder> appended,
                               std::string_view acknowledged_elements);
std::string inbox_file_content(const Inbox& inbox);

std::string serialize_response(const BridgeResponse& response);

// Whole-text reads: one value, then nothing but JSON white space.
Result<std::vector<TestOrder>> deserialize_orders(std::string_view text);
Result<Inbox> parse_inbox(std::string_view bytes);
Result<TestBatch> parse_test_batch(std::string_view bytes);

std::vector<TestOrder> clone_orders(std::span<const TestOrder> orders);

}  // namespace tovik::order_bridge
