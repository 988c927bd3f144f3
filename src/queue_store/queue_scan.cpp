/*
 * Walks the queue text once with a single cursor, checking the JSON grammar while picking out the
 * schema version, the revision and a few facts about each job. The envelope may be an object or a
 * three-element array; both forms reach jobs(), which runs job() and keep() per element, while
 * values nobody needs go through value() and are dropped. The collected facts meet the job rules
 * only after the whole text has been consumed. A Scanner serves one run, as its cursor, level and
 * counters are not reset. The facts hold views, so the text and the scanner must both stay alive
 * until the rules have run.
 */
#include "queue_store/queue_scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "json/json.h"
#include "queue_store/job_rules.h"
#include "queue_store/queue_store.h"
#include "text/json_lexer.h"
#include "text/utf8.h"

namespace tovik::queue_store {

namespace {

// A strict RFC 8259 scanner. Any doubt makes it give up (ok_ = false); it never guesses.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<uint64_t> run() {
    skip_space();
    bool done = peek('{') ? envelope_object() : peek('[') ? envelope_array() : false;
    // Both are tested because envelope_object() can return false for a missing member without
    // clearing ok_.
    if (!done || !ok_) return std::nullopt;
    skip_space();
    // Only white space may follow the envelope, so a second value or stray bytes make the scan
    // give up.
    if (p_ != end_) return std::nullopt;
    if (schema_ != 1) return std::nullopt;
    if (!apply_job_rules(job_count_, facts_).ok()) return std::nullopt;
    return revision_;
  }

 private:
  bool peek(char c) const { return p_ < end_ && *p_ == c; }
  bool fail() {
    ok_ = false;
    return false;
  }
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool expect(char c) {
    skip_space();
    if (!peek(c)) return fail();
    ++p_;
    return true;
  }
  bool open_level() {
    // Pairs with the --level_ at each container's end; failing paths skip that, as the scan is
    // over by then. The envelope is level 1, the job array 2, a job 3. The limit also bounds how
    // deep value() recurses.
    if (++level_ > json::kMaxDepth) return fail();
    return true;
  }

  // A string token; its decoded text is a view into the file when it holds no escapes, else into
  // storage that lives as long as the scanner.
  bool string(std::string_view* decoded) {
    if (!peek('"')) return fail();
    const std::string_view all(begin_, static_cast<size_t>(end_ - begin_));
    const size_t start = static_cast<size_t>(++p_ - begin_);
    std::string buf;
    const auto token = text::lex_json_string(all, start, decoded ? &buf : nullptr);
    if (token.fault != text::StringFault::none) return fail();
    if (decoded) {
      // The lexer's end lies past the closing quote. For "id" with its opening quote at offset 10,
      // start is 11 and end is 14, so the view has 14 - 1 - 11 = 2 bytes.
      if (token.escaped) {
        *decoded = storage_.emplace_back(std::move(buf));
      } else {
        *decoded = all.substr(start, token.end - 1 - start);
      }
    }
    p_ = begin_ + token.end;
    return true;
  }

  // A number token. Numbers that would not read back as a finite double make the scan give up.
  struct Number {
    bool plain = false;  // no fraction or exponent
    bool negative = false;
    bool fits_u64 = false;  // plain, not negative (or -0), value in `value`
    uint64_t value = 0;
  };
  bool number(Number* out) {
    const char* start = p_;
    const std::string_view all(begin_, static_cast<size_t>(end_ - begin_));
    const auto token = text::lex_json_number(all, static_cast<size_t>(p_ - begin_));
    if (token.fault != text::NumberFault::none) return fail();
    // The cursor moves before the range checks because finite_double() takes p_ as the end of the
    // number.
    p_ = begin_ + token.end;
    Number num;
    num.negative = token.negative;
    num.plain = !token.is_float;
    const char* digits = begin_ + token.int_begin;
    const char* digits_end = begin_ + token.int_end;
    if (num.plain) {
      uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(digits, digits_end, v);
      bool fits = ec == std::errc() && ptr == digits_end;
      // The digits are read without their sign. 5 and -0 give a value; -5 is valid but leaves
      // fits_u64 false; -9223372036854775809 is past the signed range and must pass as a double
      // instead.
      if (fits && (!num.negative || v == 0)) {
        num.fits_u64 = true;
        num.value = v;
      } else if (!fits || (num.negative && v > uint64_t{1} << 63)) {
        // Held as a double by the reader; make sure that one is finite.
        if (!finite_double(start)) return fail();
      }
    } else if (!finite_double(start)) {
      return fail();
    }
    if (out) *out = num;
    return true;
  }

  bool finite_double(const char* start) const {
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    return ec == std::errc() && ptr == p_ && std::isfinite(d);
  }

  bool literal(std::string_view word) {
    // The length test comes first so that the comparison cannot read past the end. What follows
    // the word is left to the caller: in "truex" the x is neither a comma nor a closing bracket.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail();
    p_ += word.size();
    return true;
  }

  // Any value, checked and dropped.
  bool value() {
    skip_space();
    if (p_ >= end_) return fail();
    switch (*p_) {
      case '{': {
        if (!open_level()) return false;
        ++p_;
        skip_space();
        if (peek('}')) {
          ++p_;
        } else {
          // The loop condition steps over a comma and then demands another member, so {"a":1,}
          // fails when string() meets the brace.
          do {
            skip_space();
            if (!string(nullptr) || !expect(':') || !value()) return fail();
            skip_space();
          } while (peek(',') && ++p_);
          if (!expect('}')) return false;
        }
        --level_;
        return true;
      }
      case '[': {
        if (!open_level()) return false;
        ++p_;
        skip_space();
        if (peek(']')) {
          ++p_;
        } else {
          do {
            if (!value()) return fail();
            skip_space();
          } while (peek(',') && ++p_);
          if (!expect(']')) return false;
        }
        --level_;
        return true;
      }
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // One element of `jobs`: the facts the rules need, the rest checked and dropped. A member given
  // twice counts with its last value, as the reader keeps it.
  bool job() {
    skip_space();
    JobFacts facts;
    if (!peek('{')) {
      // An element that is no object still has to be valid JSON. It is kept with is_object false,
      // which makes the job rules refuse the list.
      if (!value()) return false;
      return keep(facts);
    }
    facts.is_object = true;
    if (!open_level()) return false;
    ++p_;
    skip_space();
    if (peek('}')) {
      ++p_;
    } else {
      do {
        skip_space();
        std::string_view key;
        // Keys are compared in decoded form, so a name spelled with escapes still counts as the
        // member it denotes.
        if (!string(&key) || !expect(':')) return fail();
        skip_space();
        bool is_id = key == "id", is_buyer = key == "buyer", is_status = key == "status";
        if ((is_id || is_buyer || is_status) && peek('"')) {
          std::string_view text;
          if (!string(&text)) return false;
          if (is_id) {
            facts.id_is_string = true;
            facts.id = text;
          } else if (is_buyer) {
            facts.buyer_is_string = true;
          } else {
            facts.status_is_string = true;
            facts.status = text;
          }
        } else {
          if (!value()) return false;
          // A later value of another type takes back an earlier string: {"id":"a","id":5} ends
          // with id_is_string false. The old text may remain in facts.id, but the rules test the
          // flag first.
          if (is_id) facts.id_is_string = false;
          if (is_buyer) facts.buyer_is_string = false;
          if (is_status) facts.status_is_string = false;
        }
        skip_space();
      } while (peek(',') && ++p_);
      if (!expect('}')) return false;
    }
    --level_;
    return keep(facts);
  }

  bool keep(const JobFacts& facts) {
    // Exactly kMaxJobs jobs pass; the next one ends the scan before it is stored, so job_count_
    // equals facts_.size() when the rules run.
    if (++job_count_ > kMaxJobs) return fail();  // the full reader names this one
    facts_.push_back(facts);
    return true;
  }

  bool jobs() {
    skip_space();
    if (!peek('[')) return fail();
    if (!open_level()) return false;
    ++p_;
    facts_.reserve(64);
    skip_space();
    if (peek(']')) {
      ++p_;
    } else {
      do {
        if (!job()) return fail();
        skip_space();
      } while (peek(',') && ++p_);
      if (!expect(']')) return false;
    }
    --level_;
    return true;
  }

  bool unsigned_member(uint64_t max, uint64_t* out) {
    skip_space();
    Number num;
    // Refuses 1.0 and 1e0 as well as negatives other than -0. A schema version of 2 passes here
    // and is turned down in run().
    if (!number(&num) || !num.plain || !num.fits_u64 || num.value > max) return fail();
    *out = num.value;
    return true;
  }

  bool envelope_object() {
    if (!open_level()) return false;
    ++p_;
    bool seen[3] = {false, false, false};
    skip_space();
    if (peek('}')) return fail();  // members missing
    do {
      skip_space();
      std::string_view key;
      if (!string(&key) || !expect(':')) return fail();
      int which = key == "schema_version" ? 0 : key == "revision" ? 1 : key == "jobs" ? 2 : -1;
      if (which >= 0) {
        // A repeated envelope member is refused, as parse_queue_text does, whereas inside a job
        // the last one wins. Unknown members may repeat.
        if (seen[which]) return fail();
        seen[which] = true;
      }
      bool ok = which == 0   ? unsigned_member(UINT32_MAX, &schema_)
                : which == 1 ? unsigned_member(UINT64_MAX, &revision_)
                : which == 2 ? jobs()
                             : value();
      if (!ok) return fail();
      skip_space();
    } while (peek(',') && ++p_);
    if (!expect('}')) return false;
    --level_;
    return seen[0] && seen[1] && seen[2];
  }

  bool envelope_array() {
    if (!open_level()) return false;
    ++p_;
    // The chain stops at the first failure and fixes the order: schema version, revision, jobs. A
    // fourth element fails at the closing bracket.
    if (!unsigned_member(UINT32_MAX, &schema_) || !expect(',') || !unsigned_member(UINT64_MAX, &revision_) ||
        !expect(',') || !jobs() || !expect(']')) {
      return fail();
    }
    --level_;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t level_ = 0;
  bool ok_ = true;
  uint64_t schema_ = 0;
  uint64_t revision_ = 0;
  size_t job_count_ = 0;
  std::vector<JobFacts> facts_;
  // A deque because the facts point into these strings: short ones can keep their bytes inside the
  // string object, so a vector that moved them while growing would leave views dangling.
  std::deque<std::string> storage_;  // decoded strings that had escapes; stable addresses
};

}  // namespace

// The temporary scanner may die here, since the result is a plain number and no view leaves it.
std::optional<uint64_t> scan_queue_text(std::string_view text) { return Scanner(text).run(); }

}  // namespace tovik::queue_store
