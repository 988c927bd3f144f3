#include "queue_store/queue_store.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "queue_store/job_rules.h"
#include "queue_store/queue_scan.h"
#include "text/json_lexer.h"
#include "text/quote_index.h"
#include "text/utf8.h"

namespace tovik::queue_store {

namespace {

using json::Value;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0666;

// Serializes all work on the queue files. Never destroyed, so no thread can find it gone at exit.
std::mutex& queue_lock() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The queue file as this process last read or wrote it (under the queue lock). Its revision is
// reused while the file keeps its identity. File times have the granularity of the kernel's tick,
// so a rewrite in place within one tick of the last change could keep every field: a file read is
// remembered only when its times lay clearly in the past as it was looked at, and a file written
// here only when it bears the time stamped to the nanosecond at its writing, which no later
// write can leave.
struct KnownFile {
  fs::path path;
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  uint64_t revision;
};
constexpr int64_t kSettledMs = 50;

std::optional<KnownFile>& known_file() {
  static auto* known = new std::optional<KnownFile>;
  return *known;
}

int64_t ms_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000; }
bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What a look at the file before reading it found: its stat, when it had one, and the time before.
struct Look {
  std::optional<struct stat> st;
  int64_t before_ms = 0;
};

Look look_at(const platform::AppHandle& app, const fs::path& path) {
  Look l;
  l.before_ms = app.env().clock->now_ms();
  if (auto st = app.files().stat(path); st.ok() && S_ISREG(st->st_mode)) l.st = *st;
  return l;
}

std::optional<uint64_t> known_revision(const Look& l, const fs::path& path) {
  const auto& k = known_file();
  if (!l.st || !k || k->path != path) return std::nullopt;
  const struct stat& st = *l.st;
  if (st.st_dev != k->dev || st.st_ino != k->ino || st.st_size != k->size ||
      !same_time(st.st_mtim, k->mtime) || !same_time(st.st_ctim, k->ctime))
    return std::nullopt;
  return k->revision;
}

void remember_written(const fs::path& path, const struct stat& st, uint64_t revision) {
  known_file() = KnownFile{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, revision};
}

// Remembers the revision read from the file that `l` looked at just before the read.
void remember(const Look& l, const fs::path& path, uint64_t revision) {
  auto& k = known_file();
  if (known_revision(l, path) == revision) return;  // still the one known
  k.reset();
  if (!l.st) return;
  const struct stat& st = *l.st;
  if (ms_of(st.st_ctim) + kSettledMs >= l.before_ms || ms_of(st.st_mtim) + kSettledMs >= l.before_ms) return;
  k = KnownFile{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, revision};
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// ---------- reading ----------

bool is_envelope_key(std::string_view key) {
  return key == "schema_version" || key == "revision" || key == "jobs";
}

std::string position_text(std::string_view text, size_t byte_index) {
  auto lc = json::line_column(text, byte_index + 1);
  return " at line " + std::to_string(lc.line) + ", column " + std::to_string(lc.column);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// End of the string token that starts at t[i] == '"' (text the reader has accepted), and its
// decoded text when `decoded` is given.
size_t skip_string(std::string_view t, size_t i, std::string* decoded = nullptr) {
  std::string escaped;
  const auto token = text::lex_json_string(t, i + 1, decoded ? &escaped : nullptr);
  if (token.fault != text::StringFault::none) return t.size();
  if (decoded)
    *decoded = token.escaped ? std::move(escaped) : std::string(t.substr(i + 1, token.end - i - 2));
  return token.end;
}

size_t skip_value(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && !is_json_space(t[i])) ++i;
  return i;
}

// Where each member (object form) or element (array form) of the top-level value begins. Only
// used to place an error, on text the reader has already accepted.
struct TopEntry {
  std::string key;
  size_t offset;
};

std::vector<TopEntry> top_level_entries(std::string_view t) {
  std::vector<TopEntry> out;
  size_t i = skip_space(t, 0);
  if (i >= t.size() || (t[i] != '{' && t[i] != '[')) return out;
  bool object = t[i] == '{';
  i = skip_space(t, i + 1);
  while (i < t.size() && t[i] != '}' && t[i] != ']') {
    std::string key;
    if (object) {
      size_t end = skip_string(t, i, &key);
      i = skip_space(t, end);
      if (i < t.size() && t[i] == ':') ++i;
      i = skip_space(t, i);
    }
    out.push_back({std::move(key), i});
    i = skip_space(t, skip_value(t, i));
    if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
  }
  return out;
}

size_t last_byte_of_value(std::string_view t) {
  size_t end = t.size();
  while (end > 0 && is_json_space(t[end - 1])) --end;
  return end > 0 ? end - 1 : 0;
}

// An unsigned integer no larger than `max`; "-0" reads as 0.
Result<void> read_unsigned(const Value& v, uint64_t max, const char* type_name, uint64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= max) {
      out = n;
      return {};
    }
    return make_error("invalid value: " + json::describe(v) + ", expected " + type_name);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) {
      out = static_cast<uint64_t>(n);
      return {};
    }
    return make_error("invalid value: " + json::describe(v) + ", expected " + type_name);
  }
  return make_error("invalid type: " + json::describe(v) + ", expected " + type_name);
}

// Turns an accepted JSON value into an envelope, or names the first problem with its place.
Result<Envelope> envelope_from(std::string_view text, Value&& root) {
  static constexpr const char* kNames[3] = {"schema_version", "revision", "jobs"};
  Envelope env;
  uint64_t schema = 0;

  auto check_member = [&](int which, const Value& v) -> Result<void> {
    switch (which) {
      case 0: return read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", schema);
      case 1: return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64", env.revision);
      default:
        if (v.is_array()) return {};
        return make_error("invalid type: " + json::describe(v) + ", expected a sequence");
    }
  };

  if (root.is_object()) {
    auto& obj = root.get_ref<Value::object_t&>();
    std::optional<std::string> errors[3];
    bool any_error = false;
    for (int k = 0; k < 3; ++k) {
      auto it = obj.find(kNames[k]);
      if (it == obj.end()) continue;
      if (auto checked = check_member(k, it->second); !checked) {
        errors[k] = checked.message();
        any_error = true;
      }
    }
    if (any_error) {
      // Report the bad member that comes first in the text.
      std::string first;
      size_t first_at = std::numeric_limits<size_t>::max();
      for (const auto& entry : top_level_entries(text)) {
        for (int k = 0; k < 3; ++k) {
          if (errors[k] && entry.key == kNames[k] && entry.offset < first_at) {
            first_at = entry.offset;
            first = *errors[k] + position_text(text, entry.offset);
          }
        }
      }
      if (first.empty()) {
        for (auto& e : errors) {
          if (e) {
            first = *e;
            break;
          }
        }
      }
      return make_error(first);
    }
    for (int k = 0; k < 3; ++k) {
      if (!obj.contains(kNames[k])) {
        return make_error(std::string("missing field `") + kNames[k] + "`" +
                          position_text(text, last_byte_of_value(text)));
      }
    }
    env.jobs = std::move(obj.find("jobs")->second);
  } else if (root.is_array()) {
    auto& arr = root.get_ref<Value::array_t&>();
    std::vector<TopEntry> entries;
    for (size_t k = 0; k < arr.size() && k < 3; ++k) {
      if (auto checked = check_member(static_cast<int>(k), arr[k]); !checked) {
        std::string e = checked.message();
        if (entries.empty()) entries = top_level_entries(text);
        if (k < entries.size()) e += position_text(text, entries[k].offset);
        return make_error(e);
      }
    }
    if (arr.size() != 3) {
      return make_error("invalid length " + std::to_string(arr.size()) +
                        ", expected an envelope of 3 elements" +
                        position_text(text, last_byte_of_value(text)));
    }
    env.jobs = std::move(arr[2]);
  } else {
    return make_error("invalid type: " + json::describe(root) + ", expected an envelope" +
                      position_text(text, skip_space(text, 0)));
  }
  env.schema_version = static_cast<uint32_t>(schema);
  return env;
}

// The file's bytes, or nullopt when there is no file or it is larger than the limit.
Result<std::optional<std::string>> read_bounded(platform::FileSystem& files, const fs::path& path,
                                                bool& too_large) {
  too_large = false;
  auto bytes = platform::read_file_bounded(files, path, kMaxQueueBytes);
  if (!bytes.ok()) {
    if (bytes.error().os_error == ENOENT) return std::optional<std::string>{};
    return bytes.error();
  }
  too_large = !bytes->has_value();
  return bytes;
}

Result<std::optional<std::string>> read_queue_file(platform::FileSystem& files, const fs::path& path) {
  bool too_large = false;
  auto bytes = read_bounded(files, path, too_large);
  if (!bytes.ok()) return make_error("Cannot read queue file: " + bytes.message());
  if (too_large) return make_error("Queue file is unexpectedly large. Existing file was NOT modified.");
  return bytes;
}

// ---------- writing ----------

bool needs_no_escape(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++p;
      continue;
    }
    size_t n = text::utf8_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void put_string(std::string& out, std::string_view s) {
  if (needs_no_escape(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    json::write_string(out, s);
  }
}

// A string known to be UTF-8 (the reader has checked it): only quotes, backslashes and control
// characters make it need escapes.
void put_utf8_string(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i + 8 <= s.size() && !text::needs_escape8(s.data() + i)) i += 8;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') {
      json::write_string(out, s);
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

template <class T>
void put_integer(std::string& out, T n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The shared writer's output, refusing what it would write as something that does not read back
// (non-finite numbers as null) or could not be read back (nesting past the reader's limit).
Result<void> put_value(std::string& out, const Value& v, size_t level) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return {};
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Value::value_t::number_integer: put_integer(out, v.get<int64_t>()); return {};
    case Value::value_t::number_unsigned: put_integer(out, v.get<uint64_t>()); return {};
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return make_error("Cannot serialize queue: a number is not finite");
      json::write_double(out, d);
      return {};
    }
    case Value::value_t::string: put_string(out, v.get_ref<const std::string&>()); return {};
    case Value::value_t::array: {
      if (level > json::kMaxDepth) return make_error("Cannot serialize queue: recursion limit exceeded");
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = put_value(out, e, level + 1); !r.ok()) return r;
      }
      out.push_back(']');
      return {};
    }
    case Value::value_t::object: {
      if (level > json::kMaxDepth) return make_error("Cannot serialize queue: recursion limit exceeded");
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, k);
        out.push_back(':');
        if (auto r = put_value(out, e, level + 1); !r.ok()) return r;
      }
      out.push_back('}');
      return {};
    }
    default: return make_error("Cannot serialize queue: a value is not JSON");
  }
}

const Value* member(const Value::object_t& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

// Temporary siblings: a leftover blocks saves until someone looks at it; a failed rename removes
// its temporary file.
constexpr platform::ReplaceRules kQueueReplace{
    .mode = kFileMode, .truncate_leftover = false, .remove_temp_after_failed_rename = true};

Result<void> replace_through(platform::FileSystem& files, const fs::path& tmp, const fs::path& target,
                             std::string_view bytes, std::string_view rename_failure,
                             std::optional<struct stat>* stamped = nullptr) {
  platform::ReplaceStep step{};
  auto r = platform::replace_file(files, tmp, target, bytes, kQueueReplace, &step, stamped);
  if (r.ok()) return r;
  switch (step) {
    case platform::ReplaceStep::create:
      return make_error("Cannot create temporary queue file: " + r.message());
    case platform::ReplaceStep::write: return make_error("Cannot write temporary queue file: " + r.message());
    case platform::ReplaceStep::sync: return make_error("Cannot sync temporary queue file: " + r.message());
    case platform::ReplaceStep::rename: break;
  }
  return make_error(std::string(rename_failure) + r.message());
}

}  // namespace

// ---------- paths ----------

fs::path backup_path(const fs::path& queue_file) { return with_suffix(queue_file, ".bak"); }
fs::path temp_path(const fs::path& queue_file) { return with_suffix(queue_file, ".tmp"); }
fs::path backup_temp_path(const fs::path& queue_file) { return with_suffix(backup_path(queue_file), ".tmp"); }

Result<fs::path> queue_file_path(const platform::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return make_error("Cannot find app data directory: " + dir.message());
  return *dir / std::string(kQueueFileName);
}

// ---------- reading ----------

Result<Envelope> parse_queue_text(std::string_view text) {
  json::ReadOptions options;
  options.duplicate_is_error = [](size_t depth, std::string_view key) {
    return depth == 1 && is_envelope_key(key);
  };
  auto root = json::parse(text, options);
  if (!root.ok()) return make_error("Queue data is invalid; it was NOT replaced: " + root.message());
  auto env = envelope_from(text, std::move(*root));
  if (!env.ok()) return make_error("Queue data is invalid; it was NOT replaced: " + env.message());
  if (env->schema_version != 1) {
    return make_error("Unsupported queue format " + std::to_string(env->schema_version) +
                      "; existing data was NOT modified");
  }
  if (auto rules = validate_queue_jobs(env->jobs); !rules.ok()) return rules.error();
  return env;
}

Result<std::optional<Envelope>> load_queue_file(platform::FileSystem& files, const fs::path& path) {
  auto bytes = read_queue_file(files, path);
  if (!bytes.ok()) return bytes.error();
  if (!bytes->has_value()) return std::optional<Envelope>{};
  auto env = parse_queue_text(**bytes);
  if (!env.ok()) return env.error();
  return std::optional<Envelope>(std::move(*env));
}

Result<std::optional<uint64_t>> read_queue_revision(platform::FileSystem& files, const fs::path& path) {
  auto bytes = read_queue_file(files, path);
  if (!bytes.ok()) return bytes.error();
  if (!bytes->has_value()) return std::optional<uint64_t>{};
  // The quick scan settles the usual case; anything it does not accept goes to the full reader,
  // which decides and gives the message.
  if (auto revision = scan_queue_text(**bytes)) return std::optional<uint64_t>(*revision);
  auto env = parse_queue_text(**bytes);
  if (!env.ok()) return env.error();
  return std::optional<uint64_t>(env->revision);
}

Result<void> validate_queue_jobs(const json::Value& jobs) {
  if (!jobs.is_array()) return make_error("Job list is not an array");
  const auto& list = jobs.get_ref<const Value::array_t&>();
  std::vector<JobFacts> facts;
  if (list.size() <= kMaxJobs) {
    facts.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) continue;
      JobFacts& f = facts[i];
      f.is_object = true;
      const auto& obj = list[i].get_ref<const Value::object_t&>();
      if (const Value* id = member(obj, "id"); id && id->is_string()) {
        f.id_is_string = true;
        f.id = id->get_ref<const std::string&>();
      }
      if (const Value* buyer = member(obj, "buyer"); buyer && buyer->is_string()) f.buyer_is_string = true;
      if (const Value* status = member(obj, "status"); status && status->is_string()) {
        f.status_is_string = true;
        f.status = status->get_ref<const std::string&>();
      }
    }
  }
  return apply_job_rules(list.size(), facts);
}

// ---------- writing ----------

Result<std::string> write_envelope(uint64_t revision, const json::Value& jobs) {
  if (!jobs.is_array()) return make_error("Cannot serialize queue: jobs is not an array");
  std::string out;
  out.reserve(4096);
  out += "{\"schema_version\":1,\"revision\":";
  put_integer(out, revision);
  out += ",\"jobs\":";
  if (auto r = put_value(out, jobs, 2); !r.ok()) return r.error();  // the envelope is level 1
  out.push_back('}');
  return out;
}

std::string write_snapshot(const QueueSnapshot& s) {
  std::string out;
  json::ObjectWriter w(out);
  w.key("exists").boolean(s.exists).key("revision").u64(s.revision).key("jobs").value(s.jobs);
  w.key("backupExists").boolean(s.backup_exists).close();
  return out;
}

Result<void> copy_backup(platform::FileSystem& files, const fs::path& queue_file) {
  bool too_large = false;
  auto bytes = read_bounded(files, queue_file, too_large);
  if (!bytes.ok()) return make_error("Cannot read previous queue for backup: " + bytes.message());
  if (too_large) {
    return make_error("Cannot read previous queue for backup: the file grew past " +
                      std::to_string(kMaxQueueBytes) + " bytes");
  }
  if (!bytes->has_value()) {
    return make_error("Cannot read previous queue for backup: the file is gone");
  }
  return replace_through(files, backup_temp_path(queue_file), backup_path(queue_file), **bytes,
                         "Cannot update queue backup; primary unchanged: ");
}

Result<void> write_backup(platform::FileSystem& files, const fs::path& queue_file) {
  const fs::path backup = backup_path(queue_file);
  // Already the same file (a save stopped between the backup's rename and the primary's): a
  // rename between two names of one file would do nothing and leave the temporary name behind.
  if (auto p = files.stat(queue_file); p.ok()) {
    if (auto b = files.stat(backup); b.ok() && b->st_dev == p->st_dev && b->st_ino == p->st_ino) return {};
  }
  const fs::path tmp = backup_temp_path(queue_file);
  if (auto linked = files.link(queue_file, tmp); !linked.ok()) {
    switch (linked.error().os_error) {
      case EPERM:
      case EXDEV:
      case EMLINK:
      case EOPNOTSUPP:
      case ENOSYS: return copy_backup(files, queue_file);
      case ENOENT: return make_error("Cannot read previous queue for backup: the file is gone");
      default: return make_error("Cannot create temporary queue file: " + linked.message());
    }
  }
  if (auto r = files.rename(tmp, backup); !r.ok()) {
    (void)files.remove(tmp);
    return make_error("Cannot update queue backup; primary unchanged: " + r.message());
  }
  return {};
}

Result<void> replace_queue_file(platform::FileSystem& files, const fs::path& queue_file,
                                std::string_view bytes, std::optional<struct stat>* stamped) {
  return replace_through(files, temp_path(queue_file), queue_file, bytes,
                         "Cannot replace queue file: ", stamped);
}

// ---------- jobs read as a stream ----------

namespace {

// The file text's buffer, kept on this thread from one save to the next: a fresh buffer of a
// queue's size costs more in page faults than writing the text into it.
std::string& spare_text() {
  thread_local std::string spare;
  return spare;
}

}  // namespace

StreamedJobs::StreamedJobs() {
  out_.swap(spare_text());
  begin();
  end();
}

StreamedJobs::~StreamedJobs() {
  if (out_.capacity() > spare_text().capacity() && out_.capacity() <= 2 * kMaxQueueBytes) out_.swap(spare_text());
}

void StreamedJobs::begin() {
  out_.assign(kHeadRoom, ' ');
  closed_ = false;
  frames_.clear();
  members_.clear();
  facts_.clear();
  count_ = 0;
  write_error_.reset();
  text_members_.clear();
  text_members_.reserve(64);
  frames_.push_back({false, 0, 0});
  out_.push_back('[');
}

void StreamedJobs::end() {
  out_.push_back(']');
  frames_.clear();
}

// A value starts in the innermost container: arrays take their comma now; objects place their
// members when they close.
void StreamedJobs::value_begins() {
  Frame& f = frames_.back();
  if (f.object) return;
  if (f.members++ > 0) out_.push_back(',');
  if (frames_.size() == 1) {
    ++count_;
    if (facts_.size() <= kMaxJobs) facts_.emplace_back();
  }
}

void StreamedJobs::null() {
  value_begins();
  out_ += "null";
}
void StreamedJobs::boolean(bool b) {
  value_begins();
  out_ += b ? "true" : "false";
}
void StreamedJobs::integer(int64_t n) {
  value_begins();
  put_integer(out_, n);
}
void StreamedJobs::unsigned_integer(uint64_t n) {
  value_begins();
  put_integer(out_, n);
}
void StreamedJobs::floating(double d) {
  value_begins();
  if (!std::isfinite(d)) {
    if (!write_error_) write_error_ = "Cannot serialize queue: a number is not finite";
    out_ += "null";
    return;
  }
  json::write_double(out_, d);
}
void StreamedJobs::string(std::string& s) {
  value_begins();
  string_value(s);
}
void StreamedJobs::string_value(std::string& s) {
  if (frames_.size() == 2 && frames_.back().object && !members_.empty()) {
    Member& m = members_.back();
    m.is_string = true;
    if (m.key == "id" || m.key == "status") {
      put_utf8_string(out_, s);
      m.decoded = std::move(s);
      return;
    }
  }
  put_utf8_string(out_, s);
}

void StreamedJobs::open(bool object) {
  value_begins();
  // The envelope is level 1 and the job array level 2, as write_envelope counts.
  if (frames_.size() + 2 > json::kMaxDepth && !write_error_) {
    write_error_ = "Cannot serialize queue: recursion limit exceeded";
  }
  frames_.push_back({object, out_.size(), object ? members_.size() : 0});
  if (!object) out_.push_back('[');
}
void StreamedJobs::start_object() { open(true); }
void StreamedJobs::start_array() { open(false); }

void StreamedJobs::key(std::string& k) { members_.push_back({std::move(k), out_.size()}); }

void StreamedJobs::end_array() {
  out_.push_back(']');
  frames_.pop_back();
}

void StreamedJobs::end_object() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const size_t first = f.members, n = members_.size() - first;
  auto value_of = [&](size_t i) {
    const size_t b = members_[first + i].begin;
    const size_t e = i + 1 < n ? members_[first + i + 1].begin : out_.size();
    return std::string_view(out_).substr(b, e - b);
  };
  // Members in byte order of their names, the last of equal names kept, as the DOM holds them.
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [&](size_t a, size_t b) { return members_[first + a].key < members_[first + b].key; });
  scratch_.clear();
  scratch_.push_back('{');
  bool any = false;
  Facts* facts =
      frames_.size() == 1 && !facts_.empty() && facts_.size() <= kMaxJobs ? &facts_.back() : nullptr;
  if (facts) facts->is_object = true;
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && members_[first + order_[k]].key == members_[first + order_[k + 1]].key) continue;
    Member& m = members_[first + order_[k]];
    if (any) scratch_.push_back(',');
    any = true;
    put_utf8_string(scratch_, m.key);
    scratch_.push_back(':');
    scratch_.append(value_of(order_[k]));
    if (facts) {
      if (m.key == "id") {
        facts->id_is_string = m.is_string;
        facts->id = std::move(m.decoded);
      } else if (m.key == "buyer") {
        facts->buyer_is_string = m.is_string;
      } else if (m.key == "status") {
        facts->status_is_string = m.is_string;
        facts->status = std::move(m.decoded);
      }
    }
  }
  scratch_.push_back('}');
  members_.resize(first);
  out_.resize(f.start);
  out_.append(scratch_);
}

// ---------- jobs read straight from the text ----------

namespace {
// Deeper jobs are read through the events, which hold the depth rules.
constexpr size_t kTextDepth = 16;
}  // namespace

std::optional<size_t> StreamedJobs::read_text(std::string_view t, size_t at, size_t max_depth) {
  const size_t limit = std::min(max_depth, kTextDepth);
  index_.reset(t);
  // A job takes well over 64 bytes of text.
  facts_.reserve(std::min(kMaxJobs + 1, (t.size() - at) / 64 + 1));
  out_.reserve(kHeadRoom + t.size() - at + 2);
  size_t p = skip_space(t, at);
  const bool ok = [&] {
    if (p < t.size() && t[p] == ']') return true;
    while (true) {
      if (count_++ > 0) out_.push_back(',');
      Facts* facts = facts_.size() <= kMaxJobs ? &facts_.emplace_back() : nullptr;
      if (p < t.size() && t[p] == '{') {
        if (!text_object(t, p, 1, limit, facts)) return false;
      } else if (!text_value(t, p, 1, limit)) {
        return false;
      }
      p = skip_space(t, p);
      if (p >= t.size()) return false;
      if (t[p] == ']') return true;
      if (t[p] != ',') return false;
      p = skip_space(t, p + 1);
    }
  }();
  if (!ok) {
    begin();
    return std::nullopt;
  }
  return p;
}

bool StreamedJobs::text_value(std::string_view t, size_t& p, size_t depth, size_t limit) {
  if (p >= t.size()) return false;
  auto literal = [&](std::string_view word) {
    if (t.substr(p, word.size()) != word) return false;
    out_.append(word);
    p += word.size();
    return true;
  };
  switch (t[p]) {
    case '{': return text_object(t, p, depth, limit, nullptr);
    case '[': return text_array(t, p, depth, limit);
    case '"': return text_string(t, p, nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return text_number(t, p);
  }
}

// A string is copied as it stands unless it holds an escape, which is written again as the
// writer writes it.
bool StreamedJobs::text_string(std::string_view t, size_t& p, std::string* decoded) {
  const size_t b = p;
  const size_t q = text::skip_plain(t, b + 1);
  size_t end;
  if (q < t.size() && t[q] == '"') {
    end = q + 1;
  } else {
    escaped_.clear();
    const auto token = text::lex_json_string(t, b + 1, &escaped_);
    if (token.fault != text::StringFault::none) return false;
    end = token.end;
    if (token.escaped) {
      put_utf8_string(out_, escaped_);
      if (decoded) *decoded = escaped_;
      p = end;
      return true;
    }
  }
  out_.append(t.data() + b, end - b);
  if (decoded) decoded->assign(t.data() + b + 1, end - b - 2);
  p = end;
  return true;
}

// The reader's number kinds, written as the writer writes them: integers stand as they are
// ("-0" reads as 0), everything else goes through a double.
bool StreamedJobs::text_number(std::string_view t, size_t& p) {
  const auto token = text::lex_json_number(t, p);
  if (token.fault != text::NumberFault::none) return false;
  const char* first = t.data() + p;
  const char* last = t.data() + token.end;
  if (!token.is_float) {
    bool fits;
    int64_t n = 0;
    uint64_t u = 0;
    if (token.negative) {
      auto [e, ec] = std::from_chars(first, last, n);
      fits = ec == std::errc() && e == last;
    } else {
      auto [e, ec] = std::from_chars(first, last, u);
      fits = ec == std::errc() && e == last;
    }
    if (fits) {
      if (token.negative && n == 0)
        out_.push_back('0');
      else
        out_.append(first, last);
      p = token.end;
      return true;
    }
  }
  double d = 0;
  auto [e, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || e != last || !std::isfinite(d)) return false;
  json::write_double(out_, d);
  p = token.end;
  return true;
}

bool StreamedJobs::text_array(std::string_view t, size_t& p, size_t depth, size_t limit) {
  if (depth > limit) return false;
  out_.push_back('[');
  p = skip_space(t, p + 1);
  if (p < t.size() && t[p] == ']') {
    out_.push_back(']');
    ++p;
    return true;
  }
  while (true) {
    if (!text_value(t, p, depth + 1, limit)) return false;
    p = skip_space(t, p);
    if (p >= t.size()) return false;
    if (t[p] == ']') {
      out_.push_back(']');
      ++p;
      return true;
    }
    if (t[p] != ',') return false;
    out_.push_back(',');
    p = skip_space(t, p + 1);
  }
}

namespace {

// Byte order of two short names, without a call.
bool name_less(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

// Members in byte order of their names (insertion sort: the page's are nearly in order); false
// when a name comes twice.
bool StreamedJobs::order_by_name(TextMember* m, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const TextMember x = m[i];
    size_t j = i;
    for (; j > 0 && name_less(x.key, m[j - 1].key); --j) m[j] = m[j - 1];
    m[j] = x;
  }
  for (size_t i = 1; i < n; ++i) {
    if (!name_less(m[i - 1].key, m[i].key)) return false;
  }
  return true;
}

// Appends the object of the members in their order, each one's text taken from `src`.
void StreamedJobs::put_members(std::string& out, const char* src, const TextMember* m, size_t n) {
  size_t size = n ? n + 1 : 2;
  for (size_t i = 0; i < n; ++i) size += m[i].end - m[i].begin;
  const size_t at = out.size();
  out.resize(at + size);
  char* w = out.data() + at;
  *w++ = '{';
  for (size_t i = 0; i < n; ++i) {
    if (i) *w++ = ',';
    std::memcpy(w, src + m[i].begin, m[i].end - m[i].begin);
    w += m[i].end - m[i].begin;
  }
  *w = '}';
}

namespace {

// The end of the run of ASCII digits at t[i], eight bytes at a time.
size_t end_of_digits(std::string_view t, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
    while (i + 8 <= t.size()) {
      uint64_t x;
      std::memcpy(&x, t.data() + i, 8);
      // Per byte, without carries: bit 7 of y + 0x50 is b >= '0', of y + 0x46 is b > '9'.
      const uint64_t y = x & kLow7;
      const uint64_t digit = (y + 0x5050505050505050ull) & ~(y + 0x4646464646464646ull) & ~x & kHigh;
      const uint64_t other = ~digit & kHigh;
      if (other != 0) return i + (std::countr_zero(other) >> 3);
      i += 8;
    }
  }
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  return i;
}

// The end of a literal or of an integer other than "-0" that stands at t[p] just as the writer
// would write it; 0 where there is none such.
[[gnu::always_inline]] inline size_t end_of_plain_scalar(std::string_view t, size_t p) {
  const char c = t[p];
  if (c == 't') return t.substr(p, 4) == "true" ? p + 4 : 0;
  if (c == 'f') return t.substr(p, 5) == "false" ? p + 5 : 0;
  if (c == 'n') return t.substr(p, 4) == "null" ? p + 4 : 0;
  // Up to 18 digits always fit the reader's integers.
  size_t q = p;
  if (c == '-') ++q;
  const size_t digits = q;
  if (q >= t.size() || t[q] < '0' || t[q] > '9' || (t[q] == '0' && c == '-')) return 0;
  if (t[q] == '0') {
    ++q;
  } else {
    q = end_of_digits(t, q + 1);
  }
  if (q - digits > 18 || (q < t.size() && (t[q] == '.' || t[q] == 'e' || t[q] == 'E'))) return 0;
  return q;
}

// The same for any value without a container: a string without escapes too.
size_t end_of_plain_value(std::string_view t, size_t p) {
  if (t[p] != '"') return end_of_plain_scalar(t, p);
  const size_t q = text::skip_plain(t, p + 1);
  if (q < t.size() && t[q] == '"') return q + 1;
  if (q < t.size() && static_cast<unsigned char>(t[q]) >= 0x80) {
    const auto token = text::lex_json_string(t, p + 1, nullptr);
    if (token.fault == text::StringFault::none && !token.escaped) return token.end;
  }
  return 0;
}

}  // namespace

// The members of the flat object at t[ob] (more than none). By the quotes alone, each string
// ends at the next quote: right where no string holds a backslash, a control byte or a byte
// beyond ASCII, which the caller checks over [ob, end). Else byte by byte, which also takes
// strings beyond ASCII.
template <bool kByQuotes>
bool StreamedJobs::flat_members(std::string_view t, size_t ob, TextMember* m, size_t& n, size_t& end,
                                bool& sorted) {
  size_t q = ob + 1;
  n = 0;
  sorted = true;
  while (true) {
    if (q >= t.size() || t[q] != '"') return false;
    const size_t kb = q;
    const size_t ke = kByQuotes ? index_.next_quote(kb + 1) : text::skip_plain(t, kb + 1);
    if (ke + 2 >= t.size() || t[ke] != '"' || t[ke + 1] != ':') return false;
    const std::string_view key(t.data() + kb + 1, ke - kb - 1);
    const size_t vb = ke + 2;
    size_t ve;
    if (!kByQuotes) {
      ve = end_of_plain_value(t, vb);
    } else {
      ve = t[vb] == '"' ? index_.next_quote(vb + 1) + 1 : end_of_plain_scalar(t, vb);
    }
    if (ve == 0 || ve >= t.size() || n == kFlatMost) return false;
    if (n > 0 && !name_less(m[n - 1].key, key)) sorted = false;
    m[n++] = {key, kb, ve};
    q = ve + 1;
    if (t[ve] == '}') break;
    if (t[ve] != ',') return false;
  }
  end = q;
  return true;
}

// The usual job: names without escapes, plain values, no space. Its members are copied from the
// text as they stand, in the order of their names. False (with nothing written) for any other.
bool StreamedJobs::flat_object(std::string_view t, size_t& p, Facts* facts) {
  const size_t ob = p;
  if (ob + 1 < t.size() && t[ob + 1] == '}') {
    out_.append("{}");
    p = ob + 2;
    if (facts) facts->is_object = true;
    return true;
  }
  // Left uninitialised: only the first n are ever read.
  union Slots {
    Slots() {}
    TextMember m[kFlatMost];
  } slots;
  TextMember* m = slots.m;
  size_t n = 0, end = 0;
  bool sorted = true;
  if (!(flat_members<true>(t, ob, m, n, end, sorted) && index_.next_special(ob) >= end) &&
      !flat_members<false>(t, ob, m, n, end, sorted)) {
    return false;
  }
  if (sorted) {
    out_.append(t.data() + ob, end - ob);
  } else {
    if (!order_by_name(m, n)) return false;
    put_members(out_, t.data(), m, n);
  }
  if (facts) {
    facts->is_object = true;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view key = m[i].key;
      // The value's text: past the quoted name and its colon.
      const size_t vb = m[i].begin + key.size() + 3;
      const bool is_string = t[vb] == '"';
      auto value = [&] { return std::string_view(t.data() + vb + 1, m[i].end - vb - 2); };
      if (key.size() == 2 && key == "id") {
        facts->id_is_string = is_string;
        if (is_string) facts->id = value();
      } else if (key.size() == 5 && key == "buyer") {
        facts->buyer_is_string = is_string;
      } else if (key.size() == 6 && key == "status") {
        facts->status_is_string = is_string;
        if (is_string) facts->status = value();
      }
    }
  }
  p = end;
  return true;
}

bool StreamedJobs::text_object(std::string_view t, size_t& p, size_t depth, size_t limit, Facts* facts) {
  if (depth > limit) return false;
  if (flat_object(t, p, facts)) return true;
  const size_t start = out_.size();
  const size_t first = text_members_.size();
  bool sorted = true;
  out_.push_back('{');
  p = skip_space(t, p + 1);
  if (p < t.size() && t[p] == '}') {
    ++p;
  } else {
    while (true) {
      if (p >= t.size() || t[p] != '"') return false;
      const size_t kb = p;
      const size_t q = text::skip_plain(t, kb + 1);
      if (q >= t.size() || t[q] != '"') return false;
      const std::string_view key = t.substr(kb + 1, q - kb - 1);
      p = skip_space(t, q + 1);
      if (p >= t.size() || t[p] != ':') return false;
      p = skip_space(t, p + 1);
      if (text_members_.size() > first) {
        out_.push_back(',');
        if (key <= text_members_.back().key) sorted = false;
      }
      const size_t mb = out_.size();
      out_.append(t.data() + kb, q + 1 - kb);
      out_.push_back(':');
      const bool is_string = p < t.size() && t[p] == '"';
      std::string* decoded = nullptr;
      if (facts) {
        if (key == "id") {
          facts->id_is_string = is_string;
          decoded = &facts->id;
        } else if (key == "status") {
          facts->status_is_string = is_string;
          decoded = &facts->status;
        } else if (key == "buyer") {
          facts->buyer_is_string = is_string;
        }
      }
      if (!(is_string ? text_string(t, p, decoded) : text_value(t, p, depth + 1, limit))) return false;
      text_members_.push_back({key, mb, out_.size()});
      p = skip_space(t, p);
      if (p >= t.size()) return false;
      if (t[p] == '}') {
        ++p;
        break;
      }
      if (t[p] != ',') return false;
      p = skip_space(t, p + 1);
    }
  }
  if (sorted) {
    out_.push_back('}');
  } else {
    TextMember* m = text_members_.data() + first;
    const size_t n = text_members_.size() - first;
    if (!order_by_name(m, n)) return false;  // a member given twice: the events decide
    scratch_.clear();
    put_members(scratch_, out_.data(), m, n);
    out_.resize(start);
    out_.append(scratch_);
  }
  if (facts) facts->is_object = true;
  text_members_.resize(first);
  return true;
}

Result<void> StreamedJobs::validate() const {
  std::vector<JobFacts> facts;
  if (count_ <= kMaxJobs) {
    facts.resize(count_);
    for (size_t i = 0; i < count_; ++i) {
      const Facts& f = facts_[i];
      facts[i] = {f.is_object, f.id_is_string, f.id, f.buyer_is_string, f.status_is_string, f.status};
    }
  }
  return apply_job_rules(count_, facts);
}

Result<std::string_view> StreamedJobs::text() const {
  if (write_error_) return make_error(*write_error_);
  return std::string_view(out_).substr(kHeadRoom, out_.size() - kHeadRoom - (closed_ ? 1 : 0));
}

Result<std::string_view> StreamedJobs::envelope(uint64_t revision) {
  if (write_error_) return make_error(*write_error_);
  std::string head = "{\"schema_version\":1,\"revision\":";
  put_integer(head, revision);
  head += ",\"jobs\":";
  std::memcpy(out_.data() + kHeadRoom - head.size(), head.data(), head.size());
  if (!closed_) out_.push_back('}');
  closed_ = true;
  return std::string_view(out_).substr(kHeadRoom - head.size());
}

// ---------- commands ----------

namespace {

// What a save does after its jobs were checked; `write` gives the envelope's text.
template <class Write>
Result<uint64_t> save_checked(const platform::AppHandle& app, uint64_t expected_revision, Write write);

}  // namespace

Result<uint64_t> save_queue(const platform::AppHandle& app, const json::Value& jobs,
                            uint64_t expected_revision) {
  std::lock_guard lock(queue_lock());
  if (auto rules = validate_queue_jobs(jobs); !rules.ok()) return rules.error();
  return save_checked(app, expected_revision, [&](uint64_t next) { return write_envelope(next, jobs); });
}

Result<uint64_t> save_queue(const platform::AppHandle& app, StreamedJobs& jobs, uint64_t expected_revision) {
  std::lock_guard lock(queue_lock());
  if (auto rules = jobs.validate(); !rules.ok()) return rules.error();
  return save_checked(app, expected_revision, [&](uint64_t next) { return jobs.envelope(next); });
}

namespace {

template <class Write>
Result<uint64_t> save_checked(const platform::AppHandle& app, uint64_t expected_revision, Write write) {
  auto path = queue_file_path(app);
  if (!path.ok()) return path.error();
  platform::FileSystem& files = app.files();

  const Look look = look_at(app, *path);
  Result<std::optional<uint64_t>> current = std::optional<uint64_t>{};
  if (auto known = known_revision(look, *path)) {
    current = std::optional<uint64_t>(*known);
  } else {
    current = read_queue_revision(files, *path);
    if (!current.ok()) return current.error();
    if (current->has_value()) remember(look, *path, **current);
  }
  const bool found = current->has_value();
  const uint64_t revision = found ? **current : 0;

  if (revision != expected_revision) {
    return make_error("Queue changed since it was read: expected revision " +
                      std::to_string(expected_revision) + ", actual " + std::to_string(revision) +
                      ". Nothing overwritten.");
  }
  if (revision == std::numeric_limits<uint64_t>::max()) return make_error("Queue revision overflow");
  const uint64_t next = revision + 1;

  auto text = write(next);
  if (!text.ok()) return text.error();
  if (text->size() > kMaxQueueBytes) return make_error("Queue file is too large; nothing was saved");

  const fs::path folder = path->parent_path();
  if (folder.empty()) return make_error("App data directory unavailable");
  // Also fsyncs the parent of every folder it makes, so the new folder survives a power loss.
  if (auto made = platform::create_dirs(files, folder, kFolderMode); !made.ok()) {
    return make_error("Cannot create app data directory: " + made.message());
  }

  if (found) {
    if (auto b = write_backup(files, *path); !b.ok()) return b.error();
  }
  known_file().reset();
  std::optional<struct stat> written;
  if (auto r = replace_queue_file(files, *path, *text, &written); !r.ok()) return r.error();
  if (written) remember_written(*path, *written, next);
  return next;
}

}  // namespace

Result<QueueSnapshot> native_queue_load(const platform::AppHandle& app) {
  QueueSnapshot snap;
  {
    std::lock_guard lock(queue_lock());
    auto path = queue_file_path(app);
    if (!path.ok()) return path.error();
    snap.backup_exists = app.files().stat(backup_path(*path)).ok();
    const Look look = look_at(app, *path);
    auto env = load_queue_file(app.files(), *path);
    if (!env.ok()) return env.error();
    if (!env->has_value()) known_file().reset();
    if (env->has_value()) {
      remember(look, *path, (*env)->revision);
      snap.exists = true;
      snap.revision = (*env)->revision;
      snap.jobs = std::move((*env)->jobs);
    }
  }
  return snap;
}

Result<uint64_t> native_queue_save(const platform::AppHandle& app, json::Value jobs,
                                   uint64_t expected_revision) {
  return save_queue(app, jobs, expected_revision);
}

}  // namespace tovik::queue_store
