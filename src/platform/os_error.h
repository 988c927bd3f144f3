#pragma once
#include <string>

#include "base/result.h"

namespace tovik {

// "{system text} (os error N)": the form every system failure takes in our messages.
std::string os_error_text(int err);
inline Error os_error(int err) { return Error{os_error_text(err), err}; }

}  // namespace tovik
