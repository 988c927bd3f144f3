#pragma once
// Label PDF intake: check the input, bring the PDF into memory, take out its JPEG raster.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"

namespace tovik::printing {

inline constexpr size_t kMinPdfBytes = 100;
inline constexpr size_t kMaxPdfBytes = 10'000'000;
inline constexpr uint32_t kLabelWidthPx = 600;
inline constexpr uint32_t kLabelHeightPx = 300;

// The validated input: the PDF's bytes, or the path of a PDF file (not opened yet).
struct LabelPdfInput {
  std::variant<std::vector<uint8_t>, std::string> source;
};

// 8-bit RGB, rows top to bottom, no fill between rows.
struct LabelRaster {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> jpeg;  // the JPEG the pixels were decoded from, if any
};

Result<LabelPdfInput> validate_pdf_input(platform::FileSystem& files, std::optional<std::string> pdf_path,
                                         std::optional<std::vector<uint8_t>> pdf_bytes);
Result<std::vector<uint8_t>> read_label_pdf(platform::FileSystem& files, LabelPdfInput input);
Result<LabelRaster> extract_label_raster(const std::vector<uint8_t>& data);

// Position of the first "stream\n" at or after `start`.
std::optional<size_t> find_stream_marker(const std::vector<uint8_t>& data, size_t start);
Error raster_decode_error(const std::string& decoder_text);
Error pdf_not_found_error(int err);

// Size and "%PDF-" test shared by intake and export.
bool looks_like_pdf(const std::vector<uint8_t>& bytes);

// The JPEG of a label PDF decoded to RGB; the size is checked on the header before anything
// is allocated, and decoder warnings count as failures.
Result<LabelRaster> decode_label_jpeg(const uint8_t* data, size_t size);

}  // namespace tovik::printing
