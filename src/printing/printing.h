#pragma once
// The label-printing commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/app_handle.h"
#include "platform/spooler/spooler.h"

namespace tovik::printing {

// The seven arguments of submit_label_pdf, in the dispatcher's reading order.
struct PrintRequest {
  std::string printer;
  std::optional<std::string> pdf_path;
  std::optional<std::vector<uint8_t>> pdf_bytes;
  std::string access_token;  // required, never used or logged
  std::string request_id;
  std::optional<uint64_t> preparation_ms;
  std::optional<uint64_t> pdf_generation_ms;
};

// The program hands in its spooler (CUPS) and environment; the defaults are the same.
Result<std::vector<std::string>> list_printers(platform::Spooler& spooler = platform::spooler());
Result<std::string> submit_label_pdf(PrintRequest request, const platform::Env& env = platform::posix_env(),
                                     platform::Spooler& spooler = platform::spooler());
Result<std::string> save_label_pdf(const platform::AppHandle& app, std::vector<uint8_t> pdf_bytes,
                                   std::string suggested_name, std::string access_token);
Result<std::string> get_print_job_status(std::string printer, std::string job_id,
                                         platform::Spooler& spooler = platform::spooler());

}  // namespace tovik::printing
