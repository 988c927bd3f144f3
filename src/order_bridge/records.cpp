/*
 * Converts the bridge's records to and from JSON text. The writers build up a string, and the
 * inbox writer accepts its acknowledged ids already serialised, so a long ledger is not encoded
 * again on each change. The readers share one cursor that moves forward over the text: a step
 * looks at the next byte, consumes what it recognises and otherwise records a failure. `run_read`
 * ties this together by running a reading step, insisting that nothing follows, and giving back
 * either the value or the first error.
 */
#include "order_bridge/records.h"

#include <charconv>
#include <optional>

#include "json/json.h"
#include "text/json_lexer.h"
#include "text/line_column.h"
#include "text/utf8.h"

namespace tovik::order_bridge {

// ---------------------------------------------------------------------------------------------
// Writer

void append_json_string(std::string& out, std::string_view s) { json::write_string(out, s); }

// createdAt is written as null when absent, so each order has the same five members, and the
// reader maps null back to absent.
void serialize_order(std::string& out, const TestOrder& order) {
  json::ObjectWriter w(out);
  w.key(json::Name("orderId")).string(order.order_id).key(json::Name("buyer")).string(order.buyer);
  w.key(json::Name("item")).string(order.item).key(json::Name("type")).string(order.type);
  w.key(json::Name("createdAt"));
  if (order.created_at) {
    w.u64(*order.created_at);
  } else {
    w.null();
  }
  w.close();
}

void serialize_orders(std::string& out, std::span<const TestOrder> orders) {
  out.push_back('[');
  for (size_t i = 0; i < orders.size(); ++i) {
    if (i) out.push_back(',');
    serialize_order(out, orders[i]);
  }
  out.push_back(']');
}

// Puts a comma before an element whenever `out` already holds text, so the caller can add to a
// previous result. Pass just the elements: an `out` of `[` would give `[,"A"`.
void append_id_elements(std::string& out, std::span<const std::string> ids) {
  for (const auto& id : ids) {
    if (!out.empty()) out.push_back(',');
    append_json_string(out, id);
  }
}

std::string inbox_file_content(std::span<const TestOrder> pending, std::string_view acknowledged_elements) {
  return inbox_file_content(pending, {}, acknowledged_elements);
}

// `appended` lets intake write the file with its new orders while the stored pending list is still
// unchanged; the file reads as if they had been appended already. `acknowledged_elements` goes in
// verbatim and must be the comma-separated inside of the array, or empty.
std::string inbox_file_content(std::span<const TestOrder> pending, std::span<const TestOrder> appended,
                               std::string_view acknowledged_elements) {
  std::string out;
  out.reserve(64 + (pending.size() + appended.size()) * 160 + acknowledged_elements.size());
  out += "{\"pending\":[";
  // Shared by both lists, so the comma falls between them too: one pending and one appended order
  // give `{...},{...}`, and an empty `pending` leaves no leading comma.
  bool first = true;
  for (const auto list : {pending, appended}) {
    for (const auto& o : list) {
      if (!first) out.push_back(',');
      first = false;
      serialize_order(out, o);
    }
  }
  out += "],\"acknowledged\":[";
  out += acknowledged_elements;
  out += "]}";
  return out;
}

std::string inbox_file_content(const Inbox& inbox) {
  std::string ids;
  append_id_elements(ids, inbox.acknowledged);
  return inbox_file_content(inbox.pending, ids);
}

std::string write_orders(const std::vector<TestOrder>& orders) {
  std::string out;
  serialize_orders(out, orders);
  return out;
}

std::string serialize_response(const BridgeResponse& response) {
  std::string out;
  json::ObjectWriter w(out);
  w.key("ok").boolean(response.ok).key("message").string(response.message);
  w.key("accepted").u64(response.accepted).close();
  return out;
}

std::vector<TestOrder> clone_orders(std::span<const TestOrder> orders) {
  return std::vector<TestOrder>(orders.begin(), orders.end());
}

// ---------------------------------------------------------------------------------------------
// Reader: a small recursive-descent reader for exactly the shapes the bridge reads, so every
// failure, structural or not, names the line and column where it was found.

namespace {

// The reader keeps the first failure and its place; once failed, every step returns at once and
// peek() reads as the end, so each loop ends at its next separator check.
class Reader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : t_(text) {}

  bool failed() const { return failed_; }
  // Call after a failure. Line and column are worked out here from the stored offset, so reading
  // itself counts no lines.
  Error error() const {
    const auto lc = text::line_column(t_, fail_pos_);
    return make_error(fail_what_ + " at line " + std::to_string(lc.line) + ", column " +
                      std::to_string(lc.column));
  }

  [[gnu::cold, gnu::noinline]] void fail(std::string what) { fail_at(std::move(what), p_); }
  [[gnu::cold, gnu::noinline]] void fail_at(std::string what, size_t pos) {
    // Later failures are consequences of the first, which alone is kept; callers may therefore go
    // on calling `fail` without checking.
    if (failed_) return;
    failed_ = true;
    fail_what_ = std::move(what);
    fail_pos_ = pos;
  }

  void ws() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }

  // Next significant byte, or 0 at the end (and after a failure).
  char peek() {
    if (failed_) [[unlikely]]
      return '\0';
    // White space is consumed for good, so after a non-zero result `p_` is at the byte returned
    // and callers step over it with `++p_`.
    ws();
    return p_ < t_.size() ? t_[p_] : '\0';
  }
  bool at_end() {
    ws();
    return p_ >= t_.size();
  }

  void finish() {
    if (!failed_ && !at_end()) fail("trailing characters");
  }

  // False (and failed) past the depth limit.
  bool enter(size_t& depth) {
    // `depth` counts the containers around this point. Methods take it by value and raise their
    // own copy, so siblings do not add up: in a batch, each order object enters at depth 3 (batch,
    // list, order).
    if (++depth > kReadMaxDepth) fail("recursion limit exceeded");
    return !failed_;
  }

  // Describes the value that starts here, for "invalid type" messages.
  std::string kind_here() {
    switch (peek()) {
      case '"': return "string";
      case '{': return "map";
      case '[': return "sequence";
      case 't':
      case 'f': return "boolean";
      case 'n': return "null";
      case '\0': return "end of input";
      default: {
        const char c = t_[p_];
        if (c == '-' || (c >= '0' && c <= '9')) return "number";
        return "an invalid value";
      }
    }
  }

  // Three cases share this call: at the end it reports EOF, at a byte that starts no JSON value a
  // syntax error, and otherwise the mismatch. For an expected string, `x` gives "expected value"
  // and `12` gives "invalid type: number, expected a string".
  void invalid_type(std::string_view expected) {
    if (failed_) return;
    if (at_end()) return fail("EOF while parsing a value");
    const std::string kind = kind_here();
    if (kind == "an invalid value") return fail("expected value");
    fail("invalid type: " + kind + ", expected " + std::string(expected));
  }

  // Expects `c` after white space.
  void expect(char c, const char* what) {
    if (failed_) return;
    if (peek() != c) {
      if (at_end()) return fail("EOF while parsing " + std::string(what));
      return fail(std::string("expected `") + c + "` while parsing " + what);
    }
    ++p_;
  }

  std::string read_string() {
    if (peek() != '"') {
      invalid_type("a string");
      return {};
    }
    ++p_;
    // Most strings are plain bytes up to the quote; the lexer takes the rest.
    if (const size_t e = text::skip_plain(t_, p_); e < t_.size() && t_[e] == '"') {
      std::string plain(t_.data() + p_, e - p_);
      p_ = e + 1;
      return plain;
    }
    std::string out;
    const auto token = text::lex_json_string(t_, p_, &out);
    if (token.fault != text::StringFault::none) [[unlikely]] {
      string_fault(token);
      return {};
    }
    // Without escapes the text is copied straight from the input. `token.end` is just past the
    // closing quote, so for `"ab"` at offset 0 the length is 4 - 1 - 1 = 2.
    if (!token.escaped) out.assign(t_.data() + p_, token.end - 1 - p_);
    p_ = token.end;
    return out;
  }

  [[gnu::cold, gnu::noinline]] void string_fault(const text::StringToken& token) {
    switch (token.fault) {
      case text::StringFault::none: return;
      case text::StringFault::eof: return fail_at("EOF while parsing a string", token.fault_at);
      case text::StringFault::control:
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string", token.fault_at);
      case text::StringFault::bad_escape: return fail_at("invalid escape", token.fault_at);
      case text::StringFault::lone_surrogate: return fail_at("lone surrogate in hex escape", token.fault_at);
      case text::StringFault::bad_utf8: return fail_at("invalid unicode code point", token.fault_at);
    }
  }

  // Used for members the records do not know. The value is dropped but still checked in full, so
  // broken JSON in an unknown member fails the read. Recursion is bounded by `enter`.
  void skip_value(size_t depth) {
    const char c = peek();
    switch (c) {
      case '"': {
        read_string();
        return;
      }
      case '{': {
        if (!enter(depth)) return;
        ++p_;
        if (peek() == '}') {
          ++p_;
          return;
        }
        while (true) {
          // Also reached after a comma, so `{"a":1,}` fails here for its trailing comma.
          if (peek() != '"') return fail("key must be a string");
          read_string();
          expect(':', "an object");
          skip_value(depth);
          const char n = peek();
          if (n == ',') {
            ++p_;
            continue;
          }
          if (n == '}') {
            ++p_;
            return;
          }
          return expect('}', "an object");
        }
      }
      case '[': {
        if (!enter(depth)) return;
        ++p_;
        if (peek() == ']') {
          ++p_;
          return;
        }
        while (true) {
          // In `[1,]` the call after the comma meets `]` and fails with "expected value".
          skip_value(depth);
          const char n = peek();
          if (n == ',') {
            ++p_;
            continue;
          }
          if (n == ']') {
            ++p_;
            return;
          }
          return expect(']', "a list");
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (failed_) return;
        if (c == '-' || (c >= '0' && c <= '9')) {
          scan_number();
          return;
        }
        if (at_end()) return fail("EOF while parsing a value");
        fail("expected value");
    }
  }

  // null (absent) or a non-negative integer written without fraction or exponent.
  std::optional<uint64_t> read_created_at() {
    const char c = peek();
    if (c == 'n') {
      literal("null");
      return std::nullopt;
    }
    // A minus sign is let through so that a negative number is scanned and quoted in its own
    // message.
    if (c != '-' && !(c >= '0' && c <= '9')) {
      invalid_type("u64");
      return std::nullopt;
    }
    const size_t start = p_;
    const auto n = scan_number();
    if (failed_) return std::nullopt;
    const auto digits = t_.substr(start, p_ - start);
    if (n.is_float) {
      // `scan_number` has moved `p_` past the number, so errors use `start`. Both `1.0` and `1e3`
      // end here, although they are whole numbers.
      fail_at("invalid type: floating point `" + std::string(digits) + "`, expected u64", start);
      return std::nullopt;
    }
    if (n.negative) {
      fail_at("invalid value: integer `" + std::string(digits) + "`, expected u64", start);
      return std::nullopt;
    }
    uint64_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // 18446744073709551615 still fits; one more is reported as out of range.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
      fail_at("invalid value: integer `" + std::string(digits) + "` out of range, expected u64", start);
      return std::nullopt;
    }
    return v;
  }

  // Accepts an object, in which unknown members are skipped, or an array of 4 or 5 values in the
  // order of `kNames`. On failure the order comes back partly filled, and `run_read` discards it.
  TestOrder read_order(size_t depth) {
    const char c = peek();
    TestOrder o;
    if (c == '{') {
      if (!enter(depth)) return o;
      ++p_;
      bool seen[5] = {false, false, false, false, false};
      // The index ties `seen`, these names and the switch below together; reordering one means
      // reordering all. createdAt is last because the check for missing members stops before it.
      static constexpr std::string_view kNames[5] = {"orderId", "buyer", "item", "type", "createdAt"};
      if (peek() != '}') {
        while (true) {
          if (peek() != '"') {
            fail("key must be a string");
            return o;
          }
          const size_t key_pos = p_;
          const std::string key = read_string();
          expect(':', "an object");
          if (failed_) return o;
          // Stays -1 for an unknown name, which is skipped and may be repeated.
          int field = -1;
          for (int k = 0; k < 5; ++k) {
            if (key == kNames[k]) field = k;
          }
          if (field >= 0) {
            if (seen[field]) {
              fail_at("duplicate field `" + key + "`", key_pos);
              return o;
            }
            seen[field] = true;
          }
          switch (field) {
            case 0: o.order_id = read_string(); break;
            case 1: o.buyer = read_string(); break;
            case 2: o.item = read_string(); break;
            case 3: o.type = read_string(); break;
            case 4: o.created_at = read_created_at(); break;
            default: skip_value(depth); break;
          }
          const char n = peek();
          if (n == ',') {
            ++p_;
            continue;
          }
          expect('}', "an object");
          break;
        }
      } else {
        ++p_;
      }
      // Several may be missing, but the first in name order is reported.
      for (int k = 0; k < 4; ++k) {
        if (!seen[k]) fail("missing field `" + std::string(kNames[k]) + "`");
      }
      return o;
    }
    if (c == '[') {
      if (!enter(depth)) return o;
      ++p_;
      size_t count = 0;
      const std::string expected = std::string(expecting_test_order) + " with 5 elements";
      if (peek() != ']') {
        while (true) {
          switch (count) {
            case 0: o.order_id = read_string(); break;
            case 1: o.buyer = read_string(); break;
            case 2: o.item = read_string(); break;
            case 3: o.type = read_string(); break;
            case 4: o.created_at = read_created_at(); break;
            // `count` values are complete and one more follows: at the sixth, `count` is 5 and the
            // message says 6.
            default: fail("invalid length " + std::to_string(count + 1) + ", expected " + expected); return o;
          }
          ++count;
          const char n = peek();
          if (n == ',') {
            ++p_;
            continue;
          }
          expect(']', "a list");
          break;
        }
      } else {
        ++p_;
      }
      // createdAt may be left out, so four values are enough.
      if (count < 4) fail("invalid length " + std::to_string(count) + ", expected " + expected);
      return o;
    }
    invalid_type(expecting_test_order);
    return o;
  }

  std::vector<TestOrder> read_orders(size_t depth) {
    std::vector<TestOrder> out;
    if (peek() != '[') {
      invalid_type("a sequence");
      return out;
    }
    if (!enter(depth)) return out;
    ++p_;
    if (peek() == ']') {
      ++p_;
      return out;
    }
    while (true) {
      // A failed order is pushed as well; the next `peek` then gives 0, `expect` does nothing and
      // the loop returns.
      out.push_back(read_order(depth));
      const char n = peek();
      if (n == ',') {
        ++p_;
        continue;
      }
      expect(']', "a list");
      return out;
    }
  }

  // Same walk as `read_orders`, for plain strings; ids are not checked for form or duplicates.
  std::vector<std::string> read_strings(size_t depth) {
    std::vector<std::string> out;
    if (peek() != '[') {
      invalid_type("a sequence");
      return out;
    }
    if (!enter(depth)) return out;
    ++p_;
    if (peek() == ']') {
      ++p_;
      return out;
    }
    while (true) {
      out.push_back(read_string());
      const char n = peek();
      if (n == ',') {
        ++p_;
        continue;
      }
      expect(']', "a list");
      return out;
    }
  }

  // A two-member record read as an object (named members, any order) or a two-element array.
  // `read_first` / `read_second` consume the member values.
  template <class First, class Second>
  void read_pair(std::string_view first_name, std::string_view second_name, std::string_view expected,
                 First read_first, Second read_second) {
    // Starts at 0 as this record is outermost; the callbacks receive the raised depth and count
    // their lists from it.
    size_t depth = 0;
    const char c = peek();
    if (c == '{') {
      if (!enter(depth)) return;
      ++p_;
      bool seen_first = false;
      bool seen_second = false;
      if (peek() != '}') {
        while (true) {
          if (peek() != '"') return fail("key must be a string");
          const size_t key_pos = p_;
          const std::string key = read_string();
          expect(':', "an object");
          if (failed_) return;
          if (key == first_name) {
            if (seen_first) return fail_at("duplicate field `" + key + "`", key_pos);
            seen_first = true;
            read_first(depth);
          } else if (key == second_name) {
            if (seen_second) return fail_at("duplicate field `" + key + "`", key_pos);
            seen_second = true;
            read_second(depth);
          } else {
            skip_value(depth);
          }
          const char n = peek();
          if (n == ',') {
            ++p_;
            continue;
          }
          expect('}', "an object");
          break;
        }
      } else {
        ++p_;
      }
      // Checked after the closing brace, so the error position is the end of the object.
      if (!seen_first) return fail("missing field `" + std::string(first_name) + "`");
      if (!seen_second) return fail("missing field `" + std::string(second_name) + "`");
      return;
    }
    if (c == '[') {
      if (!enter(depth)) return;
      ++p_;
      const std::string with = std::string(expected) + " with 2 elements";
      if (peek() == ']') return fail("invalid length 0, expected " + with);
      read_first(depth);
      if (failed_) return;
      if (peek() != ',') {
        // If `]` is there, it is consumed and the length error is recorded; any other byte fails
        // in `expect`, and that earlier error is kept.
        expect(']', "a list");
        return fail("invalid length 1, expected " + with);
      }
      ++p_;
      read_second(depth);
      // The third value is not read, so the message says 3 however many follow.
      if (peek() == ',') return fail("invalid length 3, expected " + with);
      expect(']', "a list");
      return;
    }
    invalid_type(expected);
  }

 private:
  struct NumberShape {
    bool negative = false;
    bool is_float = false;
  };

  // Leaves `p_` where it was on failure and returns a default shape, so callers check `failed_`
  // before using the result.
  NumberShape scan_number() {
    const auto token = text::lex_json_number(t_, p_);
    if (token.fault == text::NumberFault::eof) fail_at("EOF while parsing a value", token.fault_at);
    if (token.fault == text::NumberFault::invalid) fail_at("invalid number", token.fault_at);
    if (token.fault != text::NumberFault::none) return {};
    p_ = token.end;
    return NumberShape{token.negative, token.is_float};
  }

  void literal(std::string_view word) {
    if (failed_) return;
    // `nullx` passes here and leaves the x for the next separator check to refuse.
    if (t_.substr(p_, word.size()) != word) return fail("expected value");
    p_ += word.size();
  }

  std::string_view t_;
  size_t p_ = 0;
  bool failed_ = false;
  std::string fail_what_;
  size_t fail_pos_ = 0;
};

template <class T, class F>
Result<T> run_read(std::string_view text, F body) {
  Reader r(text);
  T value = body(r);
  r.finish();
  // After a failure `value` may be partly filled, so it is dropped and the error returned instead.
  if (r.failed()) return r.error();
  return value;
}

}  // namespace

Result<std::vector<TestOrder>> deserialize_orders(std::string_view text) {
  return run_read<std::vector<TestOrder>>(text, [](Reader& r) { return r.read_orders(0); });
}

// Both members must be present, even when their lists are empty.
Result<Inbox> parse_inbox(std::string_view bytes) {
  return run_read<Inbox>(bytes, [](Reader& r) {
    Inbox inbox;
    r.read_pair(
        "pending", "acknowledged", expecting_inbox,
        [&](size_t depth) { inbox.pending = r.read_orders(depth); },
        [&](size_t depth) { inbox.acknowledged = r.read_strings(depth); });
    return inbox;
  });
}

// Takes any `format` string; intake compares it with the tag of the route.
Result<TestBatch> parse_test_batch(std::string_view bytes) {
  return run_read<TestBatch>(bytes, [](Reader& r) {
    TestBatch batch;
    r.read_pair(
        "format", "orders", expecting_test_batch, [&](size_t) { batch.format = r.read_string(); },
        [&](size_t depth) { batch.orders = r.read_orders(depth); });
    return batch;
  });
}

}  // namespace tovik::order_bridge
