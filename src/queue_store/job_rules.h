#pragma once
// The job rules over the few facts they look at, so that the DOM walk and the quick file scan
// share one implementation.
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::queue_store {

struct JobFacts {
  bool is_object = false;
  bool id_is_string = false;
  std::string_view id;  // decoded
  bool buyer_is_string = false;
  bool status_is_string = false;
  std::string_view status;  // decoded
};

// `count` is the number of jobs; `jobs` holds the facts of the first min(count, limit) of them.
Result<void> apply_job_rules(size_t count, const std::vector<JobFacts>& jobs);

}  // namespace tovik::queue_store
