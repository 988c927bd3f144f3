/*
 * Turns a label PDF, given as bytes or as a path, into RGB pixels. The steps run in order:
 * validate_pdf_input picks the one source, read_label_pdf brings it into memory, and
 * extract_label_raster finds the JPEG by text search, without parsing PDF objects, and passes it
 * to decode_label_jpeg. Each step returns an error instead of a partial result, and the PDF size
 * limits are tested again on the bytes actually read.
 */
#include "printing/label_pdf.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "platform/os_error.h"

namespace tovik::printing {
namespace {

namespace fs = std::filesystem;

const char* const kInvalidPdf = "Invalid PDF or file larger than 10 MB";

// Prefers the text for the system error number; an error that carries none (0) keeps its own
// message.
std::string system_text(const Error& e) { return e.os_error ? os_error_text(e.os_error) : e.message; }

// ".pdf" in any ASCII case as the file name's last extension (".pdf" alone has none).
bool has_pdf_extension(const std::string& path) {
  const std::string ext = fs::path(path).filename().extension().string();
  if (ext.size() != 4) return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = ext[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "pdf"[i]) return false;
  }
  return true;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjFree>;

}  // namespace

// The size test comes first, so memcmp has its five bytes even when the vector is empty.
bool looks_like_pdf(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= kMinPdfBytes && bytes.size() <= kMaxPdfBytes &&
         std::memcmp(bytes.data(), "%PDF-", 5) == 0;
}

Error raster_decode_error(const std::string& decoder_text) {
  return make_error("Cannot decode label raster: " + decoder_text);
}

Error pdf_not_found_error(int err) { return make_error("PDF not found: " + os_error_text(err)); }

Result<LabelPdfInput> validate_pdf_input(platform::FileSystem& files, std::optional<std::string> pdf_path,
                                         std::optional<std::vector<uint8_t>> pdf_bytes) {
  // The two flags are equal when both inputs are given or neither is, and both cases are refused.
  if (pdf_path.has_value() == pdf_bytes.has_value()) return make_error("Provide exactly one PDF input.");
  if (pdf_bytes) {
    if (!looks_like_pdf(*pdf_bytes)) return make_error(kInvalidPdf);
    return LabelPdfInput{std::move(*pdf_bytes)};
  }
  if (!has_pdf_extension(*pdf_path)) return make_error("Only PDF labels are supported");
  auto st = files.stat(*pdf_path);
  if (!st)
    return st.error().os_error ? pdf_not_found_error(st.error().os_error)
                               : make_error("PDF not found: " + st.message());
  // This looks at metadata only, to refuse early with a clear message. The file can still change
  // before it is opened, so read_label_pdf checks type and size again.
  if (!S_ISREG(st->st_mode) || st->st_size < static_cast<off_t>(kMinPdfBytes) ||
      st->st_size > static_cast<off_t>(kMaxPdfBytes))
    return make_error("PDF must be a nonempty file under 10 MB");
  return LabelPdfInput{std::move(*pdf_path)};
}

Result<std::vector<uint8_t>> read_label_pdf(platform::FileSystem& files, LabelPdfInput input) {
  std::vector<uint8_t> data;
  if (auto* bytes = std::get_if<std::vector<uint8_t>>(&input.source)) {
    data = std::move(*bytes);
  } else {
    const auto& path = std::get<std::string>(input.source);
    // One open; what it names is checked on the descriptor, so a file swapped for a FIFO or a
    // device after the metadata test can neither hang the window nor be read without end.
    auto fd = files.open_read(path);
    if (!fd) return make_error("Cannot open label PDF: " + system_text(fd.error()));
    auto st = files.fstat(fd->get());
    if (!st) return make_error("Cannot open label PDF: " + system_text(st.error()));
    if (!S_ISREG(st->st_mode)) return make_error(kInvalidPdf);
    // One byte above the limit is requested so that an oversized file shows itself: 10,000,001
    // bytes fail looks_like_pdf below, whereas a read capped at the limit would pass off a cut
    // file as whole.
    auto text = platform::read_up_to(files, fd->get(), kMaxPdfBytes + 1);
    if (!text) return make_error("Cannot open label PDF: " + system_text(text.error()));
    data.assign(text->begin(), text->end());
  }
  if (!looks_like_pdf(data)) return make_error(kInvalidPdf);
  return data;
}

std::optional<size_t> find_stream_marker(const std::vector<uint8_t>& data, size_t start) {
  static constexpr std::string_view kMarker = "stream\n";
  if (start > data.size()) return std::nullopt;
  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  size_t at = view.find(kMarker, start);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Takes the first "/Filter /DCTDecode /Length " entry, reads the decimal length right behind it,
// then takes that many bytes after the next "stream\n". The entry must match byte for byte, so a
// PDF that orders or spaces these keys differently is refused.
Result<LabelRaster> extract_label_raster(const std::vector<uint8_t>& data) {
  static constexpr std::string_view kHeader = "%PDF-1.4\n";
  static constexpr std::string_view kEntry = "/Filter /DCTDecode /Length ";
  if (data.size() < kHeader.size() || data.size() > kMaxPdfBytes ||
      std::memcmp(data.data(), kHeader.data(), kHeader.size()) != 0)
    return make_error("Invalid or oversized Tovik Label PDF.");

  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  size_t entry = view.find(kEntry);
  if (entry == std::string_view::npos) return make_error("PDF does not contain a Tovik Label raster image.");

  size_t pos = entry + kEntry.size();
  size_t digits_end = pos;
  while (digits_end < data.size() && data[digits_end] >= '0' && data[digits_end] <= '9') ++digits_end;
  const size_t digits = digits_end - pos;
  // Eight digits cap the length at 99,999,999, so the sum below cannot overflow.
  if (digits < 1 || digits > 8) return make_error("Invalid label image length.");
  size_t length = 0;
  for (size_t i = pos; i < digits_end; ++i) length = length * 10 + (data[i] - '0');

  auto marker = find_stream_marker(data, digits_end);
  if (!marker) return make_error("PDF raster stream is missing.");
  // 7 is the length of "stream\n"; the JPEG begins right after it.
  const size_t start = *marker + 7;
  // The marker was found whole, so start is at most data.size() and the subtraction cannot wrap.
  // With 5000 bytes and start 400, a length of 4600 passes and 4601 is refused.
  if (length > data.size() - start) return make_error("PDF raster is truncated.");
  return decode_label_jpeg(data.data() + start, length);
}

Result<LabelRaster> decode_label_jpeg(const uint8_t* jpeg, size_t size) {
  TjPtr tj(tjInitDecompress());
  // There is no handle to ask here, so the null argument fetches the library's general error text.
  if (!tj) return raster_decode_error(tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  // TurboJPEG takes an unsigned long size and a non-const buffer in this API generation.
  auto* buf = const_cast<unsigned char*>(jpeg);
  if (tjDecompressHeader3(tj.get(), buf, static_cast<unsigned long>(size), &width, &height, &subsamp,
                          &colorspace) != 0)
    return raster_decode_error(tjGetErrorStr2(tj.get()));
  // The size comes from the header before anything is allocated: a crafted header must not cost
  // gigabytes. A header without a frame (0 x 0) is left to the decoder to refuse.
  if (width != 0 && height != 0 &&
      (width != static_cast<int>(kLabelWidthPx) || height != static_cast<int>(kLabelHeightPx)))
    return make_error("Expected a 600 x 300-pixel 2 x 1 label; received " + std::to_string(width) + " x " +
                      std::to_string(height) + ".");

  LabelRaster raster{kLabelWidthPx, kLabelHeightPx, {}};
  // Three bytes per pixel: 600 x 300 x 3 is 540,000 bytes. The pitch of 0 passed below means
  // tightly packed rows, which matches this size.
  raster.pixels.resize(size_t{kLabelWidthPx} * kLabelHeightPx * 3);
  // A warning (truncated or corrupt data) is a failure: the label would print with a grey band.
  if (tjDecompress2(tj.get(), buf, static_cast<unsigned long>(size), raster.pixels.data(),
                    static_cast<int>(kLabelWidthPx), 0, static_cast<int>(kLabelHeightPx), TJPF_RGB,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
    return raster_decode_error(tjGetErrorStr2(tj.get()));
  // Catches an empty frame that the decoder let through, since the size test above skips it and
  // the pixels would hold nothing but their initial zeros.
  if (width == 0 || height == 0) return raster_decode_error("JPEG datastream contains no image");
  // Keeps a copy of the compressed bytes beside the pixels, so print_label_raster can offer the
  // JPEG itself to the printer context.
  raster.jpeg.assign(jpeg, jpeg + size);
  return raster;
}

}  // namespace tovik::printing
