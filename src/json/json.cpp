/*
 * Reads JSON text into a Value, or into an error with its place, and writes values back as compact
 * text. parse_document drives a DomBuilder with FastReader first; if that gives up, a fresh
 * DomBuilder runs under nlohmann's parser, which decides the outcome and the message. The builder
 * sends parser events to the DOM, to a byte array or to a ValueSink, depending on the member being
 * read. A sink belongs to the caller and outlives both passes, so it can get begin() a second time
 * after a half-finished first pass. The writers append to a string that the caller owns.
 */
#include "json/json.h"

#include "text/json_lexer.h"
#include "text/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

namespace tovik::json {

namespace {

// A pointer into the text that reports how far the lexer has read, so SAX events can be
// placed. nlohmann reads one byte ahead at most at the events we use.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // With a null `sink` the iterator moves without reporting, which suits an end marker.
  TrackingIterator(const char* p, const char** sink) : p_(p), sink_(sink) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    // Copies share the same sink, so the cursor shows where the last advanced copy stands.
    if (sink_) *sink_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** sink_ = nullptr;
};

std::string cut(std::string_view s, size_t limit = 64) {
  if (s.size() <= limit) return std::string(s);
  // s[n] is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so n steps back to that character's lead byte: a two-byte character at 63 and 64 is
  // dropped whole and 63 bytes stay.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // keep whole characters
  return std::string(s.substr(0, n)) + "…";
}

// Handler for both parsers. An event goes to sink_ if set, else to bytes_ if set, else into the
// DOM; the two pointers are never set together, because start_array leaves early when either is in
// use. A false return stops the parser.
class DomBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  DomBuilder(std::string_view text, const ReadOptions& options, const char** cursor)
      : text_(text), options_(options), cursor_(cursor) {}

  bool null() {
    // The sink's methods return nothing, so the comma operator supplies the true that lets the
    // parser go on.
    if (sink_) return sink_->null(), true;
    return bytes_ ? byte(Value(nullptr)) : put(Value(nullptr));
  }
  bool boolean(bool b) {
    if (sink_) return sink_->boolean(b), true;
    return bytes_ ? byte(Value(b)) : put(Value(b));
  }
  // Both parsers use this event for integers with a minus sign, so inside a byte array such a
  // number becomes the bad element.
  bool number_integer(number_integer_t n) {
    if (sink_) return sink_->integer(n), true;
    return bytes_ ? byte(Value(n)) : put(Value(n));
  }
  bool number_unsigned(number_unsigned_t n) {
    if (sink_) return sink_->unsigned_integer(n), true;
    if (bytes_) {
      // Bytes are stored only at the array's own level and only until the first bad element. For
      // [1,256,3] the bytes are {1}, the bad element is 256, and the 3 is dropped by byte().
      if (bytes_skip_ == 0 && n <= 255 && !bytes_->bad_element) {
        bytes_->bytes.push_back(static_cast<uint8_t>(n));
        return true;
      }
      return byte(Value(n));
    }
    return put(Value(n));
  }
  bool number_float(number_float_t d, const string_t&) {
    if (sink_) return sink_->floating(d), true;
    return bytes_ ? byte(Value(d)) : put(Value(d));
  }
  bool string(string_t& s) {
    if (sink_) return sink_->string(s), true;
    return bytes_ ? byte(Value(std::move(s))) : put(Value(std::move(s)));
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (sink_) {
      if (!sink_open()) return false;
      sink_->start_object();
      return true;
    }
    if (bytes_) return byte_open(Value::object());
    return open(Value::object());
  }
  bool start_array(std::size_t) {
    if (sink_) {
      if (!sink_open()) return false;
      sink_->start_array();
      return true;
    }
    if (bytes_) return byte_open(Value::array());
    // A stack of one object means this array is a direct member of the top-level object, and
    // keys_.back() is still its name. The streamed option is asked before the byte option, so it
    // wins if both claim the member.
    if (stack_.size() == 1 && stack_.back()->is_object() && options_.streamed_array_member) {
      if (ValueSink* sink = options_.streamed_array_member(keys_.back())) {
        // open() leaves an empty array in the DOM and checks the depth before the sink hears of
        // anything.
        if (!open(Value::array())) return false;
        sink_ = sink;
        sink_depth_ = 0;
        sink_->begin();
        return true;
      }
    }
    if (stack_.size() == 1 && stack_.back()->is_object() && options_.byte_array_member &&
        options_.byte_array_member(keys_.back())) {
      if (!open(Value::array())) return false;
      // open() has just pushed an empty name for the new array, so the member's name is now
      // keys_[0], not keys_.back(). The entry is then reset, so a repeated member starts empty
      // instead of adding to the earlier bytes.
      bytes_ = &byte_arrays_[keys_[0]];
      *bytes_ = ByteArray{};
      bytes_skip_ = 0;
      return true;
    }
    return open(Value::array());
  }
  bool end_object() {
    if (sink_) return --sink_depth_, sink_->end_object(), true;
    return bytes_ ? byte_close() : close();
  }
  bool end_array() {
    if (sink_) {
      // At depth 0 the bracket belongs to the streamed array itself: the sink is detached so that
      // later members reach the DOM, and close() pops what open() pushed.
      if (sink_depth_ == 0) {
        sink_->end();  // the streamed array itself ends
        sink_ = nullptr;
        return close();
      }
      --sink_depth_;
      sink_->end_array();
      return true;
    }
    // The byte array was pushed by open(), so its own end must go on to close() below; a nested
    // array was only counted and must not pop the stack.
    if (bytes_ && bytes_skip_ == 0)
      bytes_ = nullptr;  // the byte array itself ends
    else if (bytes_)
      return byte_close();
    return close();
  }

  // Moves the map out, so call it once, after reading has ended.
  std::map<std::string, ByteArray, std::less<>> take_byte_arrays() { return std::move(byte_arrays_); }

  // A streamed array just opened may be read by its sink from the text (see ValueSink::read_text).
  std::optional<size_t> read_text(std::string_view text, size_t at) {
    // The stack already counts the streamed array: with a limit of 128 and a stack of 2, the sink
    // may nest 126 deeper, the same bound as in sink_open(). The size test keeps the unsigned
    // subtraction from wrapping.
    if (!sink_ || sink_depth_ != 0 || stack_.size() > options_.max_depth) return std::nullopt;
    return sink_->read_text(text, at, options_.max_depth - stack_.size());
  }

  bool key(string_t& k) {
    if (sink_) return sink_->key(k), true;
    if (bytes_) return true;  // inside a bad element of a byte array
    Value& obj = *stack_.back();
    // Streamed and byte array members are found here too, since open() left an empty array under
    // their name. If the duplicate is allowed, put() or open() overwrites the earlier value.
    if (obj.contains(k) && options_.duplicate_is_error && options_.duplicate_is_error(stack_.size(), k)) {
      return fail("duplicate field `" + cut(k) + "`");
    }
    // The name waits here until the member's value arrives in put() or open().
    keys_.back() = std::move(k);
    return true;
  }

  // Called by nlohmann's parser for its own errors. An error already kept by fail() stays, as the
  // first cause is the one to report.
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.x.N] " tag and put the place at the end, like ours.
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    if (what.rfind("parse error at line ", 0) == 0) {
      if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
    }
    // The last token can be as long as a whole string in the text, so it is shortened by cut().
    if (auto lr = what.find("; last read: '"); lr != std::string::npos) {
      what = what.substr(0, lr) + "; last read: '" + cut(last_token) + "'";
    }
    error_ = what;
    error_offset_ = position;
    return false;
  }

  // Call once, after the parser returns: the root is moved out. The kept error is checked before
  // `ok`, since it holds the more precise message.
  Result<Value> finish(bool ok) {
    if (!error_.empty()) {
      auto lc = line_column(text_, error_offset_);
      return make_error(error_ + " at line " + std::to_string(lc.line) + ", column " +
                        std::to_string(lc.column));
    }
    if (!ok) return make_error("invalid JSON");
    return std::move(root_);
  }

 private:
  // Only TrackingIterator moves the cursor. Under FastReader it stays at the start of the text,
  // which does no harm because errors of that pass are discarded.
  size_t offset() const { return static_cast<size_t>(*cursor_ - text_.data()); }

  // Keeps the first error only and returns false, so a handler method can return the call directly
  // to stop the parser.
  bool fail(std::string what) {
    if (error_.empty()) {
      error_ = std::move(what);
      error_offset_ = offset();
    }
    return false;
  }

  bool put(Value v) {
    // No open container means the whole document is a single scalar.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Value::array_t&>().push_back(std::move(v));
    } else {
      top.get_ref<Value::object_t&>()[keys_.back()] = std::move(v);  // last value wins
    }
    return true;
  }

  bool open(Value container) {
    // Tested before the push, so a limit of 128 admits 128 nested containers and refuses the
    // 129th.
    if (stack_.size() >= options_.max_depth) return fail("recursion limit exceeded");
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(container);
      slot = &root_;
    } else {
      Value& top = *stack_.back();
      if (top.is_array()) {
        auto& arr = top.get_ref<Value::array_t&>();
        arr.push_back(std::move(container));
        slot = &arr.back();
      } else {
        auto& obj = top.get_ref<Value::object_t&>();
        auto& ref = obj[keys_.back()];
        ref = std::move(container);
        slot = &ref;
      }
    }
    stack_.push_back(slot);
    // Keeps keys_ level with stack_: one pending name per open container, unused for arrays.
    keys_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  // Inside a byte array: elements go to bytes_, nested containers only count depth.
  bool byte(Value v) {
    // Only the first bad element is kept; values inside a nested container are ignored because
    // bytes_skip_ is then above zero.
    if (bytes_skip_ == 0 && !bytes_->bad_element) bytes_->bad_element = std::move(v);
    return true;
  }
  bool byte_open(Value container) {
    if (stack_.size() + bytes_skip_ >= options_.max_depth) return fail("recursion limit exceeded");
    // The container is recorded empty, which is enough to tell its kind; its contents are skipped.
    if (bytes_skip_ == 0 && !bytes_->bad_element) bytes_->bad_element = std::move(container);
    ++bytes_skip_;
    return true;
  }
  bool byte_close() {
    --bytes_skip_;
    return true;
  }

  bool sink_open() {
    // stack_ includes the streamed array, and sink_depth_ adds what is open inside it, so the
    // limit is the same as for DOM values.
    if (stack_.size() + sink_depth_ >= options_.max_depth) return fail("recursion limit exceeded");
    ++sink_depth_;
    return true;
  }

  ValueSink* sink_ = nullptr;
  size_t sink_depth_ = 0;
  ByteArray* bytes_ = nullptr;
  size_t bytes_skip_ = 0;
  std::map<std::string, ByteArray, std::less<>> byte_arrays_;
  std::string_view text_;
  // Held by reference, so the options must outlive the builder.
  const ReadOptions& options_;
  const char** cursor_;
  Value root_;
  // Open containers, outermost first. The pointers stay valid because an array grows only while it
  // is innermost, when no pointer to one of its elements is on the stack.
  std::vector<Value*> stack_;
  std::vector<std::string> keys_;
  std::string error_;
  size_t error_offset_ = 0;
};

// A reader of well-formed text that drives the same handler as nlohmann's parser, several times
// faster. It gives up (false) on anything it does not accept, and the text is then read again by
// nlohmann's parser, which decides and gives the message: so it may refuse more, never less.
template <class Handler>
class FastReader {
 public:
  FastReader(std::string_view t, Handler& h) : t_(t), h_(h) {}

  bool run() {
    skip_space();
    if (!value()) return false;
    skip_space();
    // Anything left after the value counts as a refusal.
    return p_ == t_.size();
  }

 private:
  void skip_space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    // Near the end of the text substr gives a shorter piece, which then compares unequal. In
    // "truex" the word matches, and the x is refused by whoever reads what follows.
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The string whose opening quote is at p_, decoded into str_.
  bool string_token() {
    // The handler may have moved the previous string out, so the buffer is cleared before reuse.
    str_.clear();
    const auto token = text::lex_json_string(t_, p_ + 1, &str_);
    if (token.fault != text::StringFault::none) return false;
    // Without escapes the raw bytes are the value. token.end is just past the closing quote: for
    // "ab" at p_ 0 it is 4, and 4 - 0 - 2 gives the length 2.
    if (!token.escaped) str_.assign(t_.data() + p_ + 1, token.end - p_ - 2);
    p_ = token.end;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const size_t b = p_;
    const bool negative = t_[p_] == '-';
    if (negative) ++p_;
    if (p_ >= t_.size()) return false;
    // A leading zero stands alone, so in 01 the 1 is left over and refused by the caller.
    if (t_[p_] == '0') {
      ++p_;
    } else if (digit(t_[p_])) {
      while (p_ < t_.size() && digit(t_[p_])) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < t_.size() && t_[p_] == '.') {
      integer = false;
      if (++p_ >= t_.size() || !digit(t_[p_])) return false;
      while (p_ < t_.size() && digit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integer = false;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size() || !digit(t_[p_])) return false;
      while (p_ < t_.size() && digit(t_[p_])) ++p_;
    }
    const char* first = t_.data() + b;
    const char* last = t_.data() + p_;
    // An integer that does not fit 64 bits falls through to the double below: 18446744073709551616
    // is one past the unsigned range and becomes a floating-point number.
    if (integer) {
      if (negative) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && end == last) return h_.number_integer(n);
      } else {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && end == last) return h_.number_unsigned(n);
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    // A number outside the range of double, such as 1e400, is left to nlohmann's parser to judge.
    if (ec != std::errc() || end != last || !std::isfinite(d)) return false;
    return h_.number_float(d, empty_);
  }

  // Expects the space before the value to be skipped already. It recurses through object() and
  // array(), and the depth is bounded because the handler's start events fail at max_depth.
  bool value() {
    if (p_ >= t_.size()) return false;
    switch (t_[p_]) {
      case '{': return object();
      case '[': return array();
      case '"': return string_token() && h_.string(str_);
      case 't': return literal("true") && h_.boolean(true);
      case 'f': return literal("false") && h_.boolean(false);
      case 'n': return literal("null") && h_.null();
      default: return number();
    }
  }

  bool object() {
    ++p_;
    // The largest size_t is nlohmann's way of saying that the element count is unknown.
    if (!h_.start_object(static_cast<size_t>(-1))) return false;
    skip_space();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return h_.end_object();
    }
    while (true) {
      // A name must follow each comma, so {"a":1,} fails here on the closing brace.
      if (p_ >= t_.size() || t_[p_] != '"' || !string_token() || !h_.key(str_)) return false;
      skip_space();
      if (p_ >= t_.size() || t_[p_] != ':') return false;
      ++p_;
      skip_space();
      if (!value()) return false;
      switch (after_element('}')) {
        case After::more: continue;
        case After::closed: return h_.end_object();
        case After::bad: return false;
      }
    }
  }

  enum class After { more, closed, bad };
  // What follows an element of a container: a comma (taken, with the space after it) or the
  // container's `close` (taken).
  After after_element(char close) {
    skip_space();
    if (p_ >= t_.size()) return After::bad;
    if (t_[p_] == ',') {
      ++p_;
      skip_space();
      return After::more;
    }
    if (t_[p_] != close) return After::bad;
    ++p_;
    return After::closed;
  }

  bool array() {
    ++p_;
    if (!h_.start_array(static_cast<size_t>(-1))) return false;
    // Yields a position only for a streamed array whose sink read the text itself; p_ then jumps
    // past the ']' and end_array() ends the sink. Otherwise p_ has not moved and the elements are
    // sent as events.
    if (auto close = h_.read_text(t_, p_)) {
      p_ = *close + 1;
      return h_.end_array();
    }
    skip_space();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return h_.end_array();
    }
    while (true) {
      // After a comma this must find a value, so [1,] fails when number() meets the bracket.
      if (!value()) return false;
      switch (after_element(']')) {
        case After::more: continue;
        case After::closed: return h_.end_array();
        case After::bad: return false;
      }
    }
  }

  std::string_view t_;
  Handler& h_;
  size_t p_ = 0;
  std::string str_;
  const std::string empty_;
};

}  // namespace

LineColumn line_column(std::string_view text, size_t offset) {
  // `offset` counts the bytes read up to and including the one at fault.
  if (offset > text.size()) offset = text.size();
  // The count becomes a zero-based index: offset 4 names the byte at index 3, while 0 and 1 both
  // name the first byte.
  return text::line_column(text, offset == 0 ? 0 : offset - 1);
}

// Drops the byte arrays: a member taken by `byte_array_member` shows up here only as an empty
// array, so use parse_document when the bytes are needed.
Result<Value> parse(std::string_view text, const ReadOptions& options) {
  auto doc = parse_document(text, options);
  if (!doc) return doc.error();
  return std::move(doc->value);
}

Result<Document> parse_document(std::string_view text, const ReadOptions& options) {
  // nlohmann's parser skips a leading byte-order mark by itself, so it has to be refused before
  // parsing.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return make_error("byte-order mark is not allowed at line 1, column 1");
  }
  const char* cursor = text.data();
  // Text with a NUL byte goes straight to nlohmann's parser and the NUL check after it.
  if (options.quick_reader && text.find('\0') == std::string_view::npos) {
    DomBuilder fast(text, options, &cursor);
    if (FastReader<DomBuilder>(text, fast).run()) {
      auto result = fast.finish(true);
      if (result.ok()) return Document{std::move(*result), fast.take_byte_arrays()};
    }
  }
  // A new builder, because the first may hold half a document. Callbacks in the options are asked
  // again in this pass.
  DomBuilder builder(text, options, &cursor);
  TrackingIterator first(text.data(), &cursor), last(text.data() + text.size(), nullptr);
  // The two flags make the parser require the end of the input after the value and refuse
  // comments.
  bool ok = Value::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  auto result = builder.finish(ok);
  if (!result.ok()) return result.error();
  // nlohmann stops at a NUL byte as if the text ended there; a raw NUL is never valid JSON.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    // line_column expects a count of bytes that includes the faulty one, hence the 1 added to the
    // index.
    auto lc = line_column(text, nul + 1);
    return make_error("trailing characters at line " + std::to_string(lc.line) + ", column " +
                      std::to_string(lc.column));
  }
  return Document{std::move(*result), builder.take_byte_arrays()};
}

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // bytes that go out as they are, copied in one piece
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      // A length of 0 marks bytes that are not valid UTF-8. Only the current byte is then
      // replaced, and the scan resumes at the next one.
      size_t n = c < 0x80 ? 1 : text::utf8_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
    }
    // Flushes the plain bytes before the one being escaped. For a, newline, b this writes a, then
    // the escape, and a new run starts at b.
    out.append(run, static_cast<size_t>(p - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          text::append_utf8(out, 0xFFFD);  // not UTF-8
        }
    }
    run = ++p;
  }
  out.append(run, static_cast<size_t>(p - run));
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, laid out as 0.d1d2... x 10^n: fixed notation for -4 < n <= 15,
  // else d.ddde+XX (the layout nlohmann uses, so both writers agree wherever both are shortest).
  char buf[64];
  // 64 bytes are ample: the shortest form needs at most 17 digits plus sign, point and exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));
  int n = exp10 + 1;
  int k = static_cast<int>(digits.size());
  // Whole numbers: 1500 has digits 15 and n = 4, so two zeros and ".0" follow, giving 1500.0. The
  // ".0" makes the reader return a double again. Zero has n = 1 and comes out as 0.0.
  if (k <= n && n <= 15) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    out += digits.substr(0, static_cast<size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(n));
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // Very large or small values: 1e15 has n = 16 and is written 1e+15, and 0.00001 has n = -4 and
    // is written 1e-05. The exponent is padded to two digits.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    int e = n - 1;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    std::string ed = std::to_string(e < 0 ? -e : e);
    if (ed.size() < 2) out.push_back('0');
    out += ed;
  }
}

// Recurses once per nesting level, so the stack it needs follows the depth of the value.
void write(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Value::value_t::number_float: write_double(out, v.get<double>()); break;
    case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write(out, e);
      }
      out.push_back('}');
      break;
    }
    // Neither kind has a JSON form; null keeps the output well formed.
    case Value::value_t::binary:
    case Value::value_t::discarded: out += "null"; break;
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_float: {
      std::string s;
      write_double(s, v.get<double>());
      return "floating point `" + s + "`";
    }
    case Value::value_t::string: {
      std::string s;
      // Cut before escaping, so an escape sequence is never split; the escaped text may therefore
      // be longer than the limit.
      write_string(s, cut(v.get_ref<const std::string&>()));
      return "string " + s;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace tovik::json
