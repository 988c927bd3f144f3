#include "queue_store/job_rules.h"

#include <cstdint>
#include <string>
#include <unordered_set>

#include "json/utf8.h"
#include "queue_store/queue_store.h"

namespace tovik::queue_store {

namespace {

// True when the text is empty or white space only. Bytes that are not UTF-8 count as text.
bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!json::is_white_space(c)) return false;
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!json::is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

bool is_known_status(std::string_view s) {
  return s == "pending" || s == "printing" || s == "submitted" || s == "uncertain" || s == "tested" ||
         s == "failed";
}

Error job_error(size_t i, const char* what) { return make_error("Job " + std::to_string(i) + what); }

}  // namespace

Result<void> apply_job_rules(size_t count, const std::vector<JobFacts>& jobs) {
  if (count > kMaxJobs) {
    return make_error("Queue limit exceeded (" + std::to_string(kMaxJobs) + " jobs)");
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const JobFacts& job = jobs[i];
    if (!job.is_object || !job.id_is_string) return job_error(i, " is missing string id");
    if (is_blank(job.id) || !seen.insert(job.id).second) {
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
