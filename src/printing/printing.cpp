/*
 * Connects the label-printing commands to the code that does the work: discovery and printing go
 * to the submission functions, saving goes to the export function with the app's environment and
 * download folder. Only the job status is worked out here, from the id's number and the spooler's
 * answer.
 */
#include "printing/printing.h"

#include "platform/spooler/spooler.h"
#include "platform/system.h"
#include "printing/export.h"
#include "printing/submission.h"

namespace tovik::printing {

Result<std::vector<std::string>> list_printers(platform::Spooler& spooler) {
  return discover_printers(spooler);
}

Result<std::string> submit_label_pdf(PrintRequest request, const platform::Env& env,
                                     platform::Spooler& spooler) {
  // Timing lines go to standard error through log_line.
  return print_label_pdf(std::move(request), spooler, env,
                         [](std::string_view line) { platform::log_line(line); });
}

Result<std::string> save_label_pdf(const platform::AppHandle& app, std::vector<uint8_t> pdf_bytes,
                                   std::string suggested_name, std::string /*access_token: never used*/) {
  return save_label_pdf_in(app.env(), app.download_dir(), pdf_bytes, suggested_name);
}

Result<std::string> get_print_job_status(std::string printer, std::string job_id,
                                         platform::Spooler& spooler) {
  const int id = parse_print_job_id(job_id);
  // The parser gives 0 for text that is not a job id; the answer is then "unknown" without asking
  // the spooler.
  if (id <= 0) return std::string("unknown");
  switch (spooler.job_state(printer, id)) {
    case platform::JobState::queued: return std::string("queued");
    case platform::JobState::printing: return std::string("printing");
    case platform::JobState::offline: return std::string("offline");
    case platform::JobState::completed: return std::string("completed");
    // A job the spooler cannot find and one in an unlisted state both read as "unknown", not as an
    // error.
    case platform::JobState::other:
    case platform::JobState::not_found: break;
  }
  return std::string("unknown");
}

}  // namespace tovik::printing
