#include "platform/os_error.h"

#include <system_error>

namespace tovik {

// Joins the system's message for an errno value with its number.
std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tovik
