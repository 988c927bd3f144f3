/*
 * Carries a print request from its checks to a spooler job number. print_label_pdf validates the
 * names, decodes the label, confirms that the printer is installed, opens a context set to label
 * paper and hands the pixels to print_label_raster, logging the time of the stages as it goes.
 * Discovery returns a sorted list, and the later lookup depends on that order. Spooler calls for
 * one print sit between begin_print and end_print, and the printer context is released before
 * end_print.
 */
#include "printing/submission.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "text/hex.h"
#include "text/utf8.h"

namespace tovik::printing {
namespace {

using platform::DeviceCap;
using platform::kPlatformName;

constexpr size_t kMaxNameUnits = 1024;

// Decodes one UTF-8 sequence at `i`; invalid bytes give U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, size_t& i) {
  char32_t cp;
  const size_t n = text::decode_utf8(s, i, cp);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

// At most 1024 UTF-16 code units; a pair cut in half leaves a lone surrogate, which is U+FFFD.
std::string printer_name_from_spooler(std::string_view raw) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < raw.size() && units < kMaxNameUnits;) {
    char32_t cp = next_code_point(raw, i);
    // A NUL ends the name, as in a C string; valid_utf8 below keeps NULs instead.
    if (cp == 0) break;
    if (cp >= 0x10000) {
      // A code point from U+10000 up needs two units. With 1023 already used, the total would be
      // 1025, so U+FFFD takes the last unit and the name ends.
      if (units + 2 > kMaxNameUnits) {
        text::append_utf8(out, 0xFFFD);
        break;
      }
      units += 2;
    } else {
      units += 1;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

// Baseline or progressive Huffman JPEG (what every PDF reader decodes); arithmetic-coded and
// lossless ones are left to the pixels.
bool pdf_friendly_jpeg(const std::vector<uint8_t>& j) {
  // A JPEG opens with FF D8; the segments are walked from the byte after it.
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 4 <= j.size()) {
    if (j[i] != 0xFF) return false;
    const uint8_t m = j[i + 1];
    // Extra FF bytes may pad the space before a marker, so step over one and look again.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) return true;
    // C4, C8 and CC lie in the frame range but are not frame headers, so they are skipped like
    // other segments. Reaching the scan (DA) or the end of the image (D9) first means no accepted
    // frame was found.
    if ((m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xDA || m == 0xD9)
      return false;
    // The big-endian length counts its own two bytes but not the marker's, hence the extra 2: a
    // length of 00 10 moves on by 18. Even a length of 0 advances, so the walk always ends.
    i += 2 + ((size_t{j[i + 2]} << 8) | j[i + 3]);
  }
  return false;
}

// RGB pixels to BGR, four at a time as three 32-bit words (the compiler vectorises this).
void to_bgr(const uint8_t* s, uint8_t* d, size_t pixels) {
  size_t i = 0;
  for (; i + 4 <= pixels; i += 4, s += 12, d += 12) {
    uint32_t w0, w1, w2;  // bytes R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3, low byte first
    // memcpy lets the words be read and written at addresses that are not 4-byte aligned.
    std::memcpy(&w0, s, 4);
    std::memcpy(&w1, s + 4, 4);
    std::memcpy(&w2, s + 8, 4);
    // The outgoing bytes are B0 G0 R0 B1 | G1 R1 B2 G2 | R2 B3 G3 R3. Pixels 1 and 2 straddle two
    // words, which is why each result draws on a neighbouring word.
    const uint32_t o0 = ((w0 >> 16) & 0xFF) | (w0 & 0xFF00) | ((w0 & 0xFF) << 16) | ((w1 & 0xFF00) << 16);
    const uint32_t o1 = (w1 & 0xFF) | ((w0 >> 24) << 8) | ((w2 & 0xFF) << 16) | (w1 & 0xFF000000u);
    const uint32_t o2 =
        ((w1 >> 16) & 0xFF) | ((w2 >> 24) << 8) | (w2 & 0xFF0000) | (((w2 >> 8) & 0xFF) << 24);
    std::memcpy(d, &o0, 4);
    std::memcpy(d + 4, &o1, 4);
    std::memcpy(d + 8, &o2, 4);
  }
  // Handles the last one to three pixels when the count is not a multiple of four.
  for (; i < pixels; ++i, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
}

std::string timing(std::string_view what) { return "[Tovik Label Timing] " + std::string(what); }

std::string platform_words(const char* before, const char* after) {
  return std::string(before) + kPlatformName + after;
}

}  // namespace

// Copies well-formed text unchanged and puts U+FFFD in place of each byte that does not decode, so
// the result may be longer than the input.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\0') {
      out += '\0';
      ++i;
      continue;
    }
    text::append_utf8(out, next_code_point(bytes, i));
  }
  return out;
}

Result<std::vector<std::string>> discover_printers(platform::Spooler& spooler) {
  auto raw = spooler.enum_printers();
  if (!raw) return make_error(platform_words("", " printer discovery failed: ") + raw.message());
  std::vector<std::string> names;
  names.reserve(raw->size());
  for (const auto& r : *raw) {
    std::string name = printer_name_from_spooler(r);
    if (!name.empty()) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  // unique drops only neighbouring duplicates, so it needs the sort above; print_label_pdf's
  // binary search needs it too.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The limit is 256 bytes, not characters. An empty name never clears `blank`, so it is refused
// along with one made only of white space.
bool is_valid_printer_name(const std::string& name) {
  if (name.size() > 256) return false;
  bool blank = true;
  for (size_t i = 0; i < name.size();) {
    const size_t at = i;
    char32_t cp = next_code_point(name, i);
    // next_code_point returns U+FFFD both for a bad byte and for a genuine U+FFFD in the text.
    // Comparing the three source bytes tells them apart, and only the bad byte is refused.
    if (cp == 0xFFFD && name.compare(at, 3, "\xEF\xBF\xBD") != 0) return false;  // not UTF-8
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (!text::is_white_space(cp)) blank = false;
  }
  return !blank;
}

// Accepts the 8-4-4-4-12 layout of a UUID, such as 01234567-89ab-cdef-0123-456789abcdef; version
// and variant digits are not checked.
bool is_valid_request_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!text::is_hex(id[i])) {
      return false;
    }
  }
  return true;
}

LabelRaster rotate_clockwise(const LabelRaster& src) {
  const uint32_t W = src.width, H = src.height;
  LabelRaster out{H, W, std::vector<uint8_t>(src.pixels.size())};
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const uint8_t* s = &src.pixels[(size_t{y} * W + x) * 3];
      // Source row y becomes column H - 1 - y, and source column x becomes row x. For a 600 x 300
      // label, the top left pixel (0, 0) lands at (299, 0), the top right corner of the 300 x 600
      // result.
      uint8_t* d = &out.pixels[(size_t{x} * H + (H - 1 - y)) * 3];
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
  }
  return out;
}

Result<std::unique_ptr<platform::PrinterDc>> open_label_printer_dc(platform::Spooler& spooler,
                                                                   const std::string& name) {
  auto printer = spooler.open_printer(name);
  if (!printer) return make_error(platform_words("Cannot open ", " printer: ") + printer.message());
  // The paper is set before create_dc, and anything but ok stops here, so no context is created
  // for a printer that did not take the label size.
  switch (spooler.set_label_paper(**printer)) {
    case platform::PaperResult::ok: break;
    case platform::PaperResult::no_valid_settings:
      return make_error("Printer driver did not provide valid print settings.");
    case platform::PaperResult::read_failed: return make_error("Could not read printer driver settings.");
    case platform::PaperResult::rejected:
      return make_error("Printer driver rejected the 2 x 1-inch paper settings.");
  }
  auto dc = spooler.create_dc(**printer);
  if (!dc) return make_error(platform_words("Could not create ", " printer context: ") + dc.message());
  return std::move(*dc);
}

Result<int> print_label_raster(platform::PrinterDc& dc, const LabelRaster& raster) {
  const int pw = dc.caps(DeviceCap::physical_width), ph = dc.caps(DeviceCap::physical_height);
  const int lx = dc.caps(DeviceCap::log_pixels_x), ly = dc.caps(DeviceCap::log_pixels_y);
  const int hr = dc.caps(DeviceCap::horz_res), vr = dc.caps(DeviceCap::vert_res);
  // Besides refusing useless answers, this keeps zero out of the divisions below.
  if (pw <= 0 || ph <= 0 || lx <= 0 || ly <= 0 || hr <= 0 || vr <= 0)
    return make_error("Printer did not report a usable printable area.");

  // Dots divided by dots per inch give inches: 406 x 203 dots at 203 per inch is 2.00 x 1.00.
  const double w = static_cast<double>(pw) / lx, h = static_cast<double>(ph) / ly;
  auto near = [](double v, double target) { return std::fabs(v - target) < 0.2; };
  LabelRaster turned;
  const LabelRaster* page = &raster;
  // Nothing to do in this case: `page` already points at the unturned raster.
  if (near(w, 2) && near(h, 1)) {
  } else if (near(w, 1) && near(h, 2)) {
    // The paper is reported as 1 x 2, so the label is turned to fit. `turned` is declared outside
    // the branch because `page` points into it until the end.
    turned = rotate_clockwise(raster);
    page = &turned;
  } else {
    char text[256];
    std::snprintf(
        text, sizeof text,
        "Printer driver reports %.2f x %.2f inches, not 2 x 1. Configure a 2 x 1-inch paper size in "
        "the %s printer driver before testing.",
        w, h, kPlatformName);
    return make_error(text);
  }

  // The bitmap: top row first, blue-green-red, rows padded to 4 bytes with 0xFF.
  const int W = static_cast<int>(page->width), H = static_cast<int>(page->height);
  // Rounds the row length up to a multiple of 4: a width of 301 needs 903 bytes and gets 904.
  // Widths of 600 and 300 give 1800 and 900, which need no padding.
  const size_t stride = (static_cast<size_t>(W) * 3 + 3) & ~size_t{3};
  std::unique_ptr<uint8_t[]> bits(new uint8_t[stride * H]);
  for (int y = 0; y < H; ++y) {
    const uint8_t* s = &page->pixels[static_cast<size_t>(y) * W * 3];
    uint8_t* d = &bits[static_cast<size_t>(y) * stride];
    to_bgr(s, d, static_cast<size_t>(W));
    std::memset(d + static_cast<size_t>(W) * 3, 0xFF, stride - static_cast<size_t>(W) * 3);
  }
  platform::DibHeader header;
  header.width = W;
  // A negative height marks the rows as running top to bottom; a positive one would mean bottom-up
  // and flip the label.
  header.height = -H;
  header.planes = 1;
  header.bit_count = 24;
  header.compression = 0;
  header.size_image = static_cast<uint32_t>(stride * H);
  // The JPEG is still in its original orientation, so it can stand in for the bitmap only when the
  // page was not turned. The header borrows the pointer, so `raster` must outlive the stretch_dib
  // call.
  if (page == &raster && pdf_friendly_jpeg(raster.jpeg)) {
    header.jpeg = raster.jpeg.data();
    header.jpeg_size = raster.jpeg.size();
  }

  // The smaller ratio fits the whole label without distortion. A printable area of 1300 x 600 for
  // a 600 x 300 page gives min(2.17, 2) = 2, so the target is 1200 x 600 with left 50 and top 0.
  const double s = std::min(static_cast<double>(hr) / W, static_cast<double>(vr) / H);
  auto clamp_int = [](double v) {
    v = std::floor(v);
    // Converting a double outside int's range is undefined, so the value is clamped before the
    // cast.
    return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
  };
  const int tw = clamp_int(W * s), th = clamp_int(H * s);
  const int left = static_cast<int>((static_cast<long long>(hr) - tw) / 2);
  const int top = static_cast<int>((static_cast<long long>(vr) - th) / 2);

  const auto started = dc.start_doc(kDocumentName);
  // There is no job yet, so this returns without abort_doc and without the warning about a
  // possible submission.
  if (!started) return make_error(platform_words("", " spooler rejected print job: ") + started.message());
  const int job = *started;

  // The chain stops at the first call that fails, and later calls are not made. Each text holds
  // one %s for the platform name, filled in below.
  const char* failed = nullptr;
  if (!dc.start_page())
    failed = "%s could not start the label page.";
  else if (!dc.stretch_dib(left, top, tw, th, 0, 0, W, H, bits.get(), header))
    failed = "%s printer driver rejected the raster label.";
  else if (!dc.end_page())
    failed = "%s could not finish the label page.";
  else if (!dc.end_doc())
    failed = "%s could not finish the print job.";
  // The result of the abort is ignored because the job may have gone out either way; the message
  // gives the job number so that the user can look before printing a duplicate.
  if (failed) {
    (void)dc.abort_doc();
    char text[256];
    std::snprintf(text, sizeof text, failed, kPlatformName);
    return make_error(std::string(text) + " Spooler job " + std::to_string(job) +
                      " may have been submitted; inspect the printer before retrying.");
  }
  return job;
}

Result<std::string> print_label_pdf(PrintRequest request, platform::Spooler& spooler,
                                    const platform::Env& env, const LineSink& log) {
  platform::FileSystem& files = *env.files;
  platform::Clock& steady = *env.clock;
  // Whole milliseconds since `since`, cut toward zero.
  auto elapsed_ms = [&steady](double since) { return static_cast<uint64_t>(steady.monotonic_ms() - since); };
  const double total_start = steady.monotonic_ms();
  log(timing("Print request started"));
  if (request.preparation_ms)
    log(timing("Frontend preparation before native call: " + std::to_string(*request.preparation_ms) +
               " ms"));
  if (request.pdf_generation_ms)
    log(timing("Label rendering and PDF save: " + std::to_string(*request.pdf_generation_ms) + " ms"));

  // The work sits in a lambda so that its early returns all come back to the closing log line with
  // the total time and the outcome.
  auto run = [&]() -> Result<std::string> {
    if (!is_valid_printer_name(request.printer)) return make_error("Invalid printer name.");
    if (!is_valid_request_id(request.request_id)) return make_error("Invalid print request ID.");

    // Discovery, driver setup and submission share what the spooler keeps for one print.
    struct PrintBracket {
      platform::Spooler& spooler;
      explicit PrintBracket(platform::Spooler& s) : spooler(s) { spooler.begin_print(); }
      ~PrintBracket() { spooler.end_print(); }
    };
    // The discovery time is counted from here, so it also takes in begin_print and the decoding.
    double clock = steady.monotonic_ms();
    PrintBracket bracket(spooler);

    // The label is decoded while the spooler answers discovery; discovery's answer still
    // decides first.
    const double decode_start = steady.monotonic_ms();
    // Runs at once, but an error is only held in `raster` until discovery has been judged: if the
    // printer is missing and the PDF is bad, the printer error is returned. The inputs are moved
    // out of the request, so this can run only once.
    auto raster = [&]() -> Result<LabelRaster> {
      auto input = validate_pdf_input(files, std::move(request.pdf_path), std::move(request.pdf_bytes));
      if (!input) return input.error();
      auto data = read_label_pdf(files, std::move(*input));
      if (!data) return data.error();
      return extract_label_raster(*data);
    }();
    const uint64_t decode_ms = elapsed_ms(decode_start);

    auto printers = discover_printers(spooler);
    if (!printers) return printers.error();
    // The list holds cleaned names in std::string order, so the requested name must equal a
    // cleaned name byte for byte.
    if (!std::binary_search(printers->begin(), printers->end(), request.printer))
      return make_error(platform_words("Selected printer is not installed on ", "."));
    log(timing("Printer discovery: " + std::to_string(elapsed_ms(clock)) + " ms"));

    if (!raster) return raster.error();
    log(timing("Label decoding: " + std::to_string(decode_ms) + " ms"));

    clock = steady.monotonic_ms();
    auto dc = open_label_printer_dc(spooler, request.printer);
    if (!dc) return dc.error();
    log(timing("Printer driver setup: " + std::to_string(elapsed_ms(clock)) + " ms"));

    clock = steady.monotonic_ms();
    auto job = print_label_raster(**dc, *raster);
    // Logged before the result is tested, so a failed submission is timed as well.
    log(timing(platform_words("", " spooler submission: ") + std::to_string(elapsed_ms(clock)) + " ms"));
    dc->reset();  // the device context goes on success and failure alike
    if (!job) return job.error();
    // The number after "TovikLabel-" is the spooler's job number, the form that parse_print_job_id
    // turns back into an integer.
    return platform_words("", " native print request id is TovikLabel-") + std::to_string(*job) +
           " (spooler accepted; physical output unverified)";
  };

  auto result = run();
  log(timing(platform_words("Total ", " print submission: ") + std::to_string(elapsed_ms(total_start)) +
             " ms; result: " + (result ? "accepted" : "error")));
  return result;
}

}  // namespace tovik::printing
