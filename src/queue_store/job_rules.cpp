#include "queue_store/job_rules.h"

#include <cstdint>
#include <string>
#include <unordered_set>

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
