#include "queue_store/job_rules.h"

#include <cstdint>
#include <string>

#include "queue_store/queue_store.h"
#include "text/utf8.h"

namespace tovik::queue_store {

namespace {

// True when the text is empty or white space only. Bytes that are not UTF-8 count as text.
bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!text::is_white_space(c)) return false;
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = text::decode_utf8(s, i, cp);
    if (n == 0) return false;
    if (!text::is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

bool is_known_status(std::string_view s) {
  return s == "pending" || s == "printing" || s == "submitted" || s == "uncertain" || s == "tested" ||
         s == "failed";
}

Error job_error(size_t i, const char* what) { return make_error("Job " + std::to_string(i) + what); }

// The ids seen so far: open addressing in one block, as a save checks up to a thousand of them.
class IdSet {
 public:
  explicit IdSet(size_t most) {
    size_t size = 16;
    while (size < most * 2) size *= 2;
    slots_.resize(size);
    taken_.resize(size);
  }
  // False when the id was there already.
  bool insert(std::string_view id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      if (!taken_[i]) {
        taken_[i] = true;
        slots_[i] = id;
        return true;
      }
      if (slots_[i] == id) return false;
    }
  }

 private:
  static size_t hash(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  std::vector<std::string_view> slots_;
  std::vector<char> taken_;
};

}  // namespace

Result<void> apply_job_rules(size_t count, const std::vector<JobFacts>& jobs) {
  if (count > kMaxJobs) {
    return make_error("Queue limit exceeded (" + std::to_string(kMaxJobs) + " jobs)");
  }
  IdSet seen(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const JobFacts& job = jobs[i];
    if (!job.is_object || !job.id_is_string) return job_error(i, " is missing string id");
    if (is_blank(job.id) || !seen.insert(job.id)) {
      return job_error(i, " has an empty or duplicate id");
    }
    if (!job.buyer_is_string) return job_error(i, " is missing buyer");
    if (!job.status_is_string || !is_known_status(job.status)) {
      return job_error(i, " has an unrecognized status");
    }
  }
  return {};
}

}  // namespace tovik::queue_store
