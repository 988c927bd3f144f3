#pragma once
// The print queue file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "platform/app_handle.h"
#include "text/quote_index.h"

namespace tovik::queue_store {

namespace fs = std::filesystem;

// The reply of native_queue_load; written with its members in this order.
struct QueueSnapshot {
  bool exists = false;
  uint64_t revision = 0;
  json::Value jobs = json::Value::array();
  bool backup_exists = false;
};

std::string write_snapshot(const QueueSnapshot& snapshot);

Result<QueueSnapshot> native_queue_load(const platform::AppHandle& app);
// `jobs` is a JSON array.
Result<uint64_t> native_queue_save(const platform::AppHandle& app, json::Value jobs,
                                   uint64_t expected_revision);

// --- the pieces the two commands are made of ---

inline constexpr std::string_view kQueueFileName = "print-queue-v1.json";
inline constexpr size_t kMaxJobs = 1000;
inline constexpr size_t kMaxQueueBytes = 8'388'608;

// The top level of the queue file.
struct Envelope {
  uint32_t schema_version = 1;
  uint64_t revision = 0;
  json::Value jobs = json::Value::array();
};

// Siblings of the queue file, all in its folder.
fs::path backup_path(const fs::path& queue_file);       // print-queue-v1.json.bak
fs::path temp_path(const fs::path& queue_file);         // print-queue-v1.json.tmp
fs::path backup_temp_path(const fs::path& queue_file);  // print-queue-v1.json.bak.tmp

// The queue file's full path; neither creates nor tests anything.
Result<fs::path> queue_file_path(const platform::AppHandle& app);

// No file at `path` gives nullopt, which is not an error.
Result<std::optional<Envelope>> load_queue_file(platform::FileSystem& files, const fs::path& path);
// The reading rules on the text of the file.
Result<Envelope> parse_queue_text(std::string_view text);
// What a save needs of the current file: its revision (nullopt: no file), under the same rules
// and messages as load_queue_file, without building the jobs.
Result<std::optional<uint64_t>> read_queue_revision(platform::FileSystem& files, const fs::path& path);

// The job rules; the first broken rule of the lowest job wins.
Result<void> validate_queue_jobs(const json::Value& jobs);

// The file text of one envelope: compact, members in declared order, job keys sorted.
Result<std::string> write_envelope(uint64_t revision, const json::Value& jobs);

// Makes the backup hold the current queue file's exact bytes. The queue file is only ever
// replaced, never changed in place, so a second name for it will do: it is linked to the backup's
// temporary sibling and renamed over the backup (the folder is flushed by the primary's replace
// that follows). Where the file system refuses links it copies the bytes instead: the temporary
// file is created new (a leftover one fails the save), written, fsynced and renamed; a failed
// write or fsync leaves it behind, a failed rename removes it.
Result<void> write_backup(platform::FileSystem& files, const fs::path& queue_file);
// The copy on its own.
Result<void> copy_backup(platform::FileSystem& files, const fs::path& queue_file);

// Writes the new text through the temporary sibling and renames it over the queue file; with
// `stamped`, as platform::replace_file says.
Result<void> replace_queue_file(platform::FileSystem& files, const fs::path& queue_file,
                                std::string_view bytes, std::optional<struct stat>* stamped = nullptr);

// The body of native_queue_save (takes the queue lock).
Result<uint64_t> save_queue(const platform::AppHandle& app, const json::Value& jobs,
                            uint64_t expected_revision);

// The page's jobs read straight from the command's text (as the reader's sink of the `jobs`
// array): their file text, written as write_envelope writes a DOM of them, and the facts the
// job rules look at.
class StreamedJobs final : public json::ValueSink {
 public:
  StreamedJobs();  // an empty list until the reader begins one
  ~StreamedJobs() override;
  StreamedJobs(const StreamedJobs&) = delete;
  StreamedJobs& operator=(const StreamedJobs&) = delete;
  void begin() override;
  void end() override;
  void null() override;
  void boolean(bool b) override;
  void integer(int64_t n) override;
  void unsigned_integer(uint64_t n) override;
  void floating(double d) override;
  void string(std::string& s) override;
  void start_object() override;
  void key(std::string& k) override;
  void end_object() override;
  void start_array() override;
  void end_array() override;
  // The usual text is read in one pass: member values are copied as they stand wherever that is
  // how they would be written. Keys with escapes or beyond ASCII, members given twice and jobs
  // nested deeply take the events' way.
  std::optional<size_t> read_text(std::string_view text, size_t at, size_t max_depth) override;

  // The job rules, as validate_queue_jobs gives them.
  Result<void> validate() const;
  // The file text of the job array, or the error write_envelope gives.
  Result<std::string_view> text() const;
  // The file text of the envelope around them, as write_envelope writes it; made in place, so
  // it is good until the next read.
  Result<std::string_view> envelope(uint64_t revision);

 private:
  struct Member {
    std::string key;
    size_t begin;  // where its value's text starts in out_
    bool is_string = false;
    std::string decoded;  // a job's id or status
  };
  struct Frame {
    bool object;
    size_t start;        // where the container's text starts in out_
    size_t members = 0;  // objects: index of the first member in members_; arrays: element count
  };
  void value_begins();
  void string_value(std::string& s);
  void open(bool object);

  // The array's text, after room for the envelope's head.
  static constexpr size_t kHeadRoom = 64;
  std::string out_;
  bool closed_ = false;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string scratch_;
  std::vector<size_t> order_;
  struct Facts {
    bool is_object = false, id_is_string = false, buyer_is_string = false, status_is_string = false;
    std::string id, status;
  };
  std::vector<Facts> facts_;
  size_t count_ = 0;

  struct TextMember {
    std::string_view key;
    size_t begin, end;  // the member's text in out_ (flat objects: in the text read)
  };
  bool text_value(std::string_view t, size_t& p, size_t depth, size_t limit);
  bool text_object(std::string_view t, size_t& p, size_t depth, size_t limit, Facts* facts);
  bool flat_object(std::string_view t, size_t& p, Facts* facts);
  static constexpr size_t kFlatMost = 48;  // members; a larger job takes the general way
  template <bool kByQuotes>
  bool flat_members(std::string_view t, size_t ob, TextMember* m, size_t& n, size_t& end, bool& sorted);
  text::QuoteIndex index_;
  bool text_array(std::string_view t, size_t& p, size_t depth, size_t limit);
  bool text_string(std::string_view t, size_t& p, std::string* decoded);
  bool text_number(std::string_view t, size_t& p);
  static bool order_by_name(TextMember* m, size_t n);
  static void put_members(std::string& out, const char* src, const TextMember* m, size_t n);
  std::vector<TextMember> text_members_;
  std::string escaped_;
  std::optional<std::string> write_error_;
};

Result<uint64_t> save_queue(const platform::AppHandle& app, StreamedJobs& jobs, uint64_t expected_revision);

}  // namespace tovik::queue_store
