// The page's PDF: cairo for any drawing, and the direct form of a page that is one JPEG.
#include "platform/spooler/label_page.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovik::platform {
namespace {

// Cairo objects are reference counted, so this gives up one reference; a surface that a context
// still holds lives on until that context goes too.
struct CairoSurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceFree>;
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoFree>;

// The closure is the page's `pdf` vector. An exception must not unwind through cairo's C frames,
// so a failed insert becomes a status, which later shows up in the surface's status.
cairo_status_t append_to_vector(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<unsigned char>*>(closure);
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

Error cairo_failure(cairo_status_t s) { return make_error(cairo_status_to_string(s)); }

struct JpegInfo {
  int width = 0, height = 0, components = 0, precision = 0;
};

// The frame header of a baseline, extended or progressive Huffman JPEG.
std::optional<JpegInfo> jpeg_info(const uint8_t* j, size_t n) {
  if (n < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i + 4 <= n) {
    if (j[i] != 0xFF) return std::nullopt;
    const uint8_t m = j[i + 1];
    // Extra 0xFF bytes may pad a marker; stepping by one keeps the last of them as the marker's
    // prefix.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    // The big-endian length counts its own two bytes but not the marker, hence the step of 2 + len
    // below.
    const size_t len = (size_t{j[i + 2]} << 8) | j[i + 3];
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      // Eight covers the two length bytes and the six bytes read through `f`.
      if (len < 8 || i + 2 + len > n) return std::nullopt;
      const uint8_t* f = j + i + 4;
      // Height comes before width: 08 00 CB 01 96 03 gives 8 bits, height 203, width 406 and 3
      // components.
      return JpegInfo{(f[3] << 8) | f[4], (f[1] << 8) | f[2], f[5], f[0]};
    }
    // C4, C8 and CC are not frame headers and are skipped like other segments. Any other frame
    // type, or scan data or the end of the image before a frame, ends the search.
    if ((m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xDA || m == 0xD9)
      return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

void put(std::vector<unsigned char>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// "D:YYYYMMDDHHmmSS" and the zone, in local time.
std::string pdf_date(std::time_t now) {
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S", &local);
  std::string out = text;
  // mktime reads both as local time, so with equal daylight flags their difference is the zone's
  // offset: 14:00 local against 12:00 UTC gives 120 minutes.
  utc.tm_isdst = local.tm_isdst;
  const long offset = std::lround(std::difftime(std::mktime(&local), std::mktime(&utc)) / 60.0);
  if (offset == 0) {
    out += 'Z';
  } else {
    // The hours carry the sign and the minutes are taken without it: -210 becomes -03'30.
    std::snprintf(text, sizeof text, "%+03ld'%02ld", offset / 60, std::labs(offset) % 60);
    out += text;
  }
  return out;
}

}  // namespace

std::string pdf_number(double d) {
  if (d == 0.0) d = 0.0;  // no sign on negative zero
  char buf[128];
  if (std::fabs(d) >= 0.1) {
    std::snprintf(buf, sizeof buf, "%f", d);
  } else {
    // Small values keep six significant digits after the leading zeros.
    std::snprintf(buf, sizeof buf, "%.18f", d);
    const char* p = buf;
    if (*p == '+' || *p == '-') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') ++p;
    int zeros = 0;
    while (*p++ == '0') ++zeros;
    // For 0.00123456789 there are two zeros after the point, so eight decimals are printed:
    // 0.00123457. From twelve zeros on, the 18-decimal text stays as it is.
    const int digits = zeros + 6;
    if (digits < 18) std::snprintf(buf, sizeof buf, "%.*f", digits, d);
  }
  std::string s = buf;
  // Trailing zeros go, and the point too if nothing follows it: 2.500000 becomes 2.5 and
  // 144.000000 becomes 144.
  if (const size_t dot = s.find('.'); dot != std::string::npos) {
    size_t end = s.size();
    while (end > dot + 1 && s[end - 1] == '0') --end;
    if (end == dot + 1) end = dot;
    s.resize(end);
  }
  return s;
}

struct CairoPdfPage::State {
  // The surface writes here through a raw pointer, so the vector must outlive it; being declared
  // first, it is destroyed last.
  std::vector<unsigned char> pdf;
  SurfacePtr surface;
  CairoPtr cr;
};

CairoPdfPage::CairoPdfPage() : s_(std::make_unique<State>()) {}
CairoPdfPage::~CairoPdfPage() {
  s_->cr.reset();
  s_->surface.reset();
}
bool CairoPdfPage::started() const { return s_->cr != nullptr; }

Result<void> CairoPdfPage::begin(double width_pt, double height_pt) {
  s_->cr.reset();
  s_->surface.reset();
  // Destroying an unfinished surface can still append its output, so the vector is cleared only
  // after both resets.
  s_->pdf.clear();
  s_->surface.reset(cairo_pdf_surface_create_for_stream(append_to_vector, &s_->pdf, width_pt, height_pt));
  if (cairo_surface_status(s_->surface.get()) != CAIRO_STATUS_SUCCESS)
    return cairo_failure(cairo_surface_status(s_->surface.get()));
  s_->cr.reset(cairo_create(s_->surface.get()));
  if (cairo_status(s_->cr.get()) != CAIRO_STATUS_SUCCESS) return cairo_failure(cairo_status(s_->cr.get()));
  return {};
}

Result<void> CairoPdfPage::paint(const uint8_t* bgr, size_t stride, int w, int h, const ImagePlacement& at,
                                 const uint8_t* jpeg, size_t jpeg_size) {
  if (!s_->cr) return make_error("No page is started.");
  // Each pixel takes 32 bits, and the surface starts zeroed, so a null `bgr` leaves it black.
  SurfacePtr img(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS)
    return cairo_failure(cairo_surface_status(img.get()));
  cairo_surface_flush(img.get());
  unsigned char* data = cairo_image_surface_get_data(img.get());
  const int out_stride = cairo_image_surface_get_stride(img.get());
  if (bgr) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = bgr + static_cast<size_t>(y) * stride;
      auto* dst = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * out_stride);
      // Bytes 10 20 30 (blue, green, red) become the native word 0xFF302010.
      for (int x = 0; x < w; ++x, src += 3)
        dst[x] = 0xFF000000u | (uint32_t{src[2]} << 16) | (uint32_t{src[1]} << 8) | src[0];
    }
  }
  cairo_surface_mark_dirty(img.get());
  // The label's own JPEG goes into the page as it is: no second compression of the pixels.
  if (jpeg && jpeg_size > 0) {
    // Cairo may read the JPEG after this call returns, so it gets its own copy, released with
    // std::free. If attaching fails, ownership stays here and the copy is freed below.
    auto* copy = static_cast<unsigned char*>(std::malloc(jpeg_size));
    if (copy) {
      std::memcpy(copy, jpeg, jpeg_size);
      if (cairo_surface_set_mime_data(img.get(), CAIRO_MIME_TYPE_JPEG, copy, jpeg_size, std::free, copy) !=
          CAIRO_STATUS_SUCCESS)
        std::free(copy);
    }
  }
  cairo_t* cr = s_->cr.get();
  cairo_save(cr);
  // Translating before scaling keeps tx and ty in page points: with sx 0.36 and tx 10, pixel 100
  // lands at 46.
  cairo_translate(cr, at.tx, at.ty);
  cairo_scale(cr, at.sx, at.sy);
  cairo_set_source_surface(cr, img.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  // A cairo context keeps its first error, so one check covers all the drawing calls above.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return cairo_failure(cairo_status(cr));
  return {};
}

Result<void> CairoPdfPage::show_page() {
  if (!s_->cr) return make_error("No page is started.");
  cairo_show_page(s_->cr.get());
  if (cairo_status(s_->cr.get()) != CAIRO_STATUS_SUCCESS) return cairo_failure(cairo_status(s_->cr.get()));
  return {};
}

Result<std::vector<unsigned char>> CairoPdfPage::finish() {
  if (!s_->surface) return make_error("No page is started.");
  // The context goes first because it refers to the surface. Finishing then flushes the remaining
  // bytes into `pdf`, and the status must be read before the surface is released. Afterwards
  // another begin() is needed.
  s_->cr.reset();
  cairo_surface_finish(s_->surface.get());
  const cairo_status_t cs = cairo_surface_status(s_->surface.get());
  s_->surface.reset();
  if (cs != CAIRO_STATUS_SUCCESS) return cairo_failure(cs);
  return std::move(s_->pdf);
}

// Only the header is examined, not the image data. Four-component JPEGs are refused, as is a size
// that differs from w x h.
bool is_direct_page_jpeg(const uint8_t* jpeg, size_t jpeg_size, int w, int h) {
  const auto info = jpeg ? jpeg_info(jpeg, jpeg_size) : std::nullopt;
  return info && info->width == w && info->height == h && info->precision == 8 &&
         (info->components == 1 || info->components == 3);
}

std::optional<std::vector<unsigned char>> jpeg_page_pdf(double width_pt, double height_pt,
                                                        const uint8_t* jpeg, size_t jpeg_size, int w, int h,
                                                        const ImagePlacement& at, std::time_t now) {
  // A zero scale would divide by zero below. Passing this test also means that parsing the same
  // bytes again yields a value.
  if (!is_direct_page_jpeg(jpeg, jpeg_size, w, h) || at.sx == 0 || at.sy == 0) return std::nullopt;
  const auto info = jpeg_info(jpeg, jpeg_size);

  // The image matrix as cairo derives it: the pattern matrix inverted twice, then the image's
  // unit square flipped and scaled to its pixels.
  const double ix = 1.0 / at.sx, iy = 1.0 / at.sy;
  // The double reciprocal may differ from at.sx in its last bits, so simplifying it could change
  // the digits written.
  const double X = 1.0 / ix, Y = 1.0 / iy;
  const double E = (at.tx * ix) * X, F = (at.ty * iy) * Y;
  // PDF's unit square has y growing up, while the page is flipped to grow down. For 406 x 203
  // pixels at scale 0.5 and no offset this gives 203 0 0 -101.5 0 101.5, putting the image's top
  // edge at 0.
  double m[6] = {w * X, 0, 0, -(h * Y), E, h * Y + F};
  double biggest = 0;
  // Only the four scale terms set the threshold; the offsets are then cleaned against it as well.
  for (int i = 0; i < 4; ++i) biggest = std::max(biggest, std::fabs(m[i]));
  for (double& v : m)
    if (std::fabs(v) < biggest * 1e-12) v = 0;
  std::string content = "1 0 0 -1 0 " + pdf_number(height_pt) + " cm\nq\nq\n";
  for (double v : m) content += pdf_number(v) + " ";
  content += "cm\n/a0 gs /x6 Do\nQ\nQ\n";

  // compressBound gives the worst case; compress2 replaces it with the real size, to which the
  // buffer is cut.
  uLongf packed_size = compressBound(content.size());
  std::vector<unsigned char> packed(packed_size);
  if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(content.data()), content.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return std::nullopt;
  packed.resize(packed_size);

  std::vector<unsigned char> out;
  out.reserve(jpeg_size + 1400);
  // Indexed by object number, since the objects are written out of numeric order; slot 0 stays
  // unused.
  size_t offsets[10] = {};
  auto object = [&](int n) {
    offsets[n] = out.size();
    put(out, std::to_string(n) + " 0 obj\n");
  };
  put(out, "%PDF-1.5\n%\xb5\xed\xae\xfb\n");
  // The 15-byte header puts this object at offset 15, which the table lists as 0000000015.
  object(4);
  put(out, "<< /Length 5 0 R\n   /Filter /FlateDecode\n>>\nstream\n");
  out.insert(out.end(), packed.begin(), packed.end());
  put(out, "\nendstream\nendobj\n");
  object(5);
  // The length leaves out the newline put before endstream.
  put(out, "   " + std::to_string(packed.size()) + "\nendobj\n");
  object(3);
  put(out,
      "<<\n   /ExtGState <<\n      /a0 << /CA 1 /ca 1 >>\n   >>\n   /XObject << /x6 6 0 R >>\n>>\nendobj\n");
  object(2);
  put(out, "<< /Type /Page % 1\n   /Parent 1 0 R\n   /MediaBox [ 0 0 " + pdf_number(width_pt) + " " +
               pdf_number(height_pt) +
               " ]\n   /Contents 4 0 R\n   /Group <<\n      /Type /Group\n      /S /Transparency\n      /I "
               "true\n      /CS /DeviceRGB\n   >>\n   /Resources 3 0 R\n>>\nendobj\n");
  object(6);
  put(out, "<< /Length 7 0 R\n   /Type /XObject\n   /Subtype /Image\n   /Width " + std::to_string(w) +
               "\n   /Height " + std::to_string(h) + "\n   /ColorSpace " +
               (info->components == 1 ? "/DeviceGray" : "/DeviceRGB") +
               "\n   /Interpolate true\n   /BitsPerComponent 8\n   /Filter /DCTDecode\n>>\nstream\n");
  // The file's bytes go in unchanged, and the DCTDecode filter named above makes the reader decode
  // them.
  out.insert(out.end(), jpeg, jpeg + jpeg_size);
  put(out, "\nendstream\nendobj\n");
  object(7);
  put(out, "   " + std::to_string(jpeg_size) + "\nendobj\n");
  object(1);
  put(out, "<< /Type /Pages\n   /Kids [ 2 0 R ]\n   /Count 1\n>>\nendobj\n");
  object(8);
  // The version is asked of the cairo library in use at run time, so this line follows it.
  put(out, std::string("<< /Producer (cairo ") + cairo_version_string() +
               " (https://cairographics.org))\n   /CreationDate (" + pdf_date(now) + ")\n>>\nendobj\n");
  object(9);
  put(out, "<< /Type /Catalog\n   /Pages 1 0 R\n>>\nendobj\n");
  const size_t xref = out.size();
  put(out, "xref\n0 10\n0000000000 65535 f \n");
  for (int i = 1; i < 10; ++i) {
    char line[32];
    // A table entry must be exactly 20 bytes, including the space before the newline, because
    // readers find entries by position.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
    put(out, line);
  }
  put(out, "trailer\n<< /Size 10\n   /Root 9 0 R\n   /Info 8 0 R\n>>\nstartxref\n" + std::to_string(xref) +
               "\n%%EOF\n");
  return out;
}

}  // namespace tovik::platform
