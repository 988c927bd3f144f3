/*
 * Answers the label-printing calls with one fixed error from not_yet and reads none of their
 * arguments, so a caller gets a failed Result and nothing is printed or saved.
 */
#include "printing/printing.h"

namespace tovik::printing {

namespace {
Error not_yet() { return make_error("Label printing is not available yet in this build."); }
}  // namespace

Result<std::vector<std::string>> list_printers() { return not_yet(); }
Result<std::string> submit_label_pdf(PrintRequest) { return not_yet(); }
Result<std::string> save_label_pdf(const platform::AppHandle&, std::vector<uint8_t>, std::string,
                                   std::string) {
  return not_yet();
}
Result<std::string> get_print_job_status(std::string, std::string) { return not_yet(); }

}  // namespace tovik::printing
