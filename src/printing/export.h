#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace tovik::printing {

inline constexpr const char* kDefaultFileStem = "quorvane-label";

// 1 to 100 bytes, each an ASCII letter or digit, '-' or '_'.
bool is_valid_file_stem(const std::string& stem);

// Saves the PDF as a new "{stem}-{milliseconds}.pdf" in `downloads` (resolved by the caller).
Result<std::string> save_label_pdf_in(const platform::Env& env,
                                      const Result<std::filesystem::path>& downloads,
                                      const std::vector<uint8_t>& pdf_bytes,
                                      const std::string& suggested_name);

// "TovikLabel-{n}" to n; 0 when the text is not such an id.
int parse_print_job_id(const std::string& job_id);

}  // namespace tovik::printing
