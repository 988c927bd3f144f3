#pragma once
// Printer discovery and spooler submission, written against the spooler layer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/spooler/spooler.h"
#include "printing/label_pdf.h"
#include "printing/printing.h"

namespace tovik::printing {

// Where the timing lines go (standard error in the program).
using LineSink = std::function<void(std::string_view)>;

inline constexpr const char* kDocumentName = "Tovik Label 2 x 1";

// Sorted by bytes, without duplicates; each name cut to 1024 UTF-16 code units.
Result<std::vector<std::string>> discover_printers(platform::Spooler& spooler);

bool is_valid_printer_name(const std::string& name);
bool is_valid_request_id(const std::string& id);

Result<std::string> print_label_pdf(PrintRequest request, platform::Spooler& spooler,
                                    const platform::Env& env, const LineSink& log);
Result<std::unique_ptr<platform::PrinterDc>> open_label_printer_dc(platform::Spooler& spooler,
                                                                   const std::string& name);
// The spooler's job id.
Result<int> print_label_raster(platform::PrinterDc& dc, const LabelRaster& raster);

// The raster turned 90 degrees clockwise (W x H becomes H x W).
LabelRaster rotate_clockwise(const LabelRaster& raster);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace tovik::printing
