#pragma once
// Strict JSON reading and compact writing shared by every module.
//
// Reader: nlohmann's SAX parser under our own handler. Refuses a BOM, any NUL byte, nesting
// deeper than `max_depth` containers, invalid UTF-8 and lone surrogates; errors name the line
// and column. Duplicate members keep the last value unless `duplicate_is_error` says otherwise.
// Numbers keep their lexical kind: unsigned / signed integer, or double (fraction, exponent, or
// out of the 64-bit ranges).
//
// Writer: compact, objects in byte order of their keys (nlohmann's map order), strings escaped as
// `"` `\` and U+0000-U+001F only (b t n f r, else \u00xx lower case), invalid UTF-8 replaced by
// U+FFFD, doubles in the shortest round-trip form. Never throws. Our own records (declared member
// order) are written with ObjectWriter.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "text/line_column.h"

namespace tovik::json {

using Value = nlohmann::json;

inline constexpr size_t kMaxDepth = 128;

// Takes the events of one array's contents in place of the DOM (see ReadOptions). Strings come
// decoded; numbers keep the reader's kinds. Member names seen twice are the sink's to resolve.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // The array starts (again, when its member comes twice: the last one counts).
  virtual void begin() = 0;
  // The array ends.
  virtual void end() = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(int64_t n) = 0;
  virtual void unsigned_integer(uint64_t n) = 0;
  virtual void floating(double d) = 0;
  virtual void string(std::string& s) = 0;
  virtual void start_object() = 0;
  virtual void key(std::string& k) = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
  // May read the array's contents straight from the text in place of the events, just after
  // begin(): `at` is just past its '[', and nesting may go `max_depth` containers deep inside it.
  // Returns where its ']' is, or nullopt to be given the events after all (its state as begin()
  // left it). Only text that the reader accepts may be taken, and with the events' outcome.
  virtual std::optional<size_t> read_text(std::string_view text, size_t at, size_t max_depth) {
    (void)text, (void)at, (void)max_depth;
    return std::nullopt;
  }
};

struct ReadOptions {
  size_t max_depth = kMaxDepth;
  // Called for a member name seen twice in one object, with the object's depth (1 = top level).
  // Return true to refuse the text with "duplicate field `{key}`".
  std::function<bool(size_t depth, std::string_view key)> duplicate_is_error;
  // Members of the top-level object whose array value is decoded straight into bytes (a 10 MB
  // byte array as a DOM costs hundreds of megabytes). Their DOM value is left an empty array.
  std::function<bool(std::string_view key)> byte_array_member;
  // Members of the top-level object whose array's contents go to the sink returned (null: into
  // the DOM as usual). Their DOM value is left an empty array.
  std::function<ValueSink*(std::string_view key)> streamed_array_member;
  // False: nlohmann's parser only, without the quick reader in front (tests compare the two).
  bool quick_reader = true;
};

// A byte array read through `byte_array_member`: the bytes, or the first element that is not an
// integer from 0 to 255.
struct ByteArray {
  std::vector<uint8_t> bytes;
  std::optional<Value> bad_element;
};

struct Document {
  Value value;
  std::map<std::string, ByteArray, std::less<>> byte_arrays;
};
Result<Document> parse_document(std::string_view text, const ReadOptions& options);

// Error message: "{what} at line L, column C".
Result<Value> parse(std::string_view text, const ReadOptions& options = {});

// 1-based line and column of a parser offset (the count of bytes read, the faulty one included).
using text::LineColumn;
LineColumn line_column(std::string_view text, size_t offset);

// --- writer ---
void write(std::string& out, const Value& value);
std::string to_string(const Value& value);
void write_string(std::string& out, std::string_view s);  // quoted and escaped
void write_double(std::string& out, double d);

// Describes a value for kind-refusal messages: null, boolean `true`, integer `-1`,
// floating point `1.5`, string "…" (cut to about 64 bytes), sequence, map.
std::string describe(const Value& value);

// A member name fixed in the code, made into its written form `"name":` at compile time. Only for
// names that need no escape (checked while compiling).
template <size_t N>
struct Name {
  char text[N + 2];
  consteval Name(const char (&k)[N]) : text{} {  // NOLINT: implicit on purpose
    text[0] = '"';
    for (size_t i = 0; i + 1 < N; ++i) {
      if (k[i] == '"' || k[i] == '\\' || static_cast<unsigned char>(k[i]) < 0x20)
        throw "a name that needs an escape";
      text[i + 1] = k[i];
    }
    text[N] = '"';
    text[N + 1] = ':';
  }
};

// Writes one object member by member in the order the caller gives.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, k);
    out_.push_back(':');
    return *this;
  }
  template <size_t N>
  ObjectWriter& key(const Name<N>& name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.append(name.text, N + 2);
    return *this;
  }
  ObjectWriter& value(const Value& v) {
    write(out_, v);
    return *this;
  }
  ObjectWriter& string(std::string_view s) {
    write_string(out_, s);
    return *this;
  }
  ObjectWriter& u64(uint64_t n) {
    out_ += std::to_string(n);
    return *this;
  }
  ObjectWriter& boolean(bool b) {
    out_ += b ? "true" : "false";
    return *this;
  }
  ObjectWriter& null() {
    out_ += "null";
    return *this;
  }
  ObjectWriter& raw(std::string_view json_text) {
    out_ += json_text;
    return *this;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace tovik::json
