/*
 * Writes a label PDF under a fresh name in the downloads folder and reads job numbers back out of
 * print job ids. save_label_pdf_in tests the bytes, the folder, the name and the clock before it
 * creates anything, so a refusal at those steps leaves no file behind.
 */
#include "printing/export.h"

#include <sys/stat.h>

#include <climits>

#include "platform/files.h"
#include "printing/label_pdf.h"
#include "printing/submission.h"

namespace tovik::printing {

bool is_valid_file_stem(const std::string& stem) {
  if (stem.empty() || stem.size() > 100) return false;
  for (char c : stem) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> save_label_pdf_in(const platform::Env& env,
                                      const Result<std::filesystem::path>& downloads,
                                      const std::vector<uint8_t>& pdf_bytes,
                                      const std::string& suggested_name) {
  if (!looks_like_pdf(pdf_bytes)) return make_error("Invalid PDF or file larger than 10 MB");
  if (!downloads) return make_error("unknown path");
  auto st = env.files->stat(*downloads);
  if (!st || !S_ISDIR(st->st_mode)) return make_error("Downloads folder not found");

  std::string stem = kDefaultFileStem;
  const std::string ext = ".pdf";
  // The suffix match is case-sensitive: "box.pdf" gives the stem "box", while "box" or "box.PDF"
  // keeps the default stem. A bare ".pdf" gives an empty stem, which the next test refuses.
  if (suggested_name.size() >= ext.size() &&
      suggested_name.compare(suggested_name.size() - ext.size(), ext.size(), ext) == 0)
    stem = suggested_name.substr(0, suggested_name.size() - ext.size());
  if (!is_valid_file_stem(stem)) return make_error("Invalid PDF filename");

  const int64_t ms = env.clock->now_ms();
  if (ms < 0) return make_error("System time is before the Unix epoch.");

  const auto path = *downloads / (stem + "-" + std::to_string(ms) + ".pdf");
  // Never overwrite: an existing name (even from a save in the same millisecond) is a failure.
  auto fd = env.files->create_new(path, 0666);
  if (!fd) return make_error("Could not create PDF: " + fd.message());
  auto written = platform::write_all(
      *env.files, fd->get(),
      std::string_view(reinterpret_cast<const char*>(pdf_bytes.data()), pdf_bytes.size()));
  if (!written) return make_error("Could not save PDF: " + written.message());
  return valid_utf8(path.string());
}

int parse_print_job_id(const std::string& job_id) {
  const std::string prefix = "TovikLabel-";
  // At least one character must follow the prefix, so "TovikLabel-" alone gives 0.
  if (job_id.size() <= prefix.size() || job_id.compare(0, prefix.size(), prefix) != 0) return 0;
  long long n = 0;
  for (size_t i = prefix.size(); i < job_id.size(); ++i) {
    const char c = job_id[i];
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Testing after each digit keeps n far inside long long however long the text is.
    // "TovikLabel-42" gives 42; "TovikLabel-2147483648" passes INT_MAX and gives 0.
    if (n > INT_MAX) return 0;
  }
  return static_cast<int>(n);
}

}  // namespace tovik::printing
