/*
 * Builds label PDFs in memory, so tests need no sample files. A pixel pattern is computed from the
 * size, compressed to JPEG, and wrapped unchanged as the image of a one-page PDF whose
 * cross-reference offsets are counted while the bytes are appended. The same pattern also serves
 * as the expected picture when a printed page is turned back into pixels, so changing it affects
 * both sides of such a comparison. Nothing is shared between calls, and compression errors surface
 * as exceptions.
 */
#pragma once
// Label fixtures made in the test: a raster with a recognisable pattern, its JPEG (TurboJPEG) and
// the one-page label PDF in the page's byte layout.
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovik::printing::testing {

// Four coloured quarters with a black block in the top-left corner, so orientation shows.
inline std::vector<uint8_t> pattern_rgb(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      // For 600 x 300 the right half starts at x = 300 and the bottom half at y = 150. The black
      // block covers x below 100 and y below 100 and is painted last, over the white quarter.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      uint8_t r = 255, g = 255, b = 255;
      if (!right && !bottom) r = 255, g = 255, b = 255;  // white
      if (right && !bottom) r = 230, g = 20, b = 20;     // red
      if (!right && bottom) r = 20, g = 160, b = 20;     // green
      if (right && bottom) r = 20, g = 20, b = 230;      // blue
      if (x < w / 6 && y < h / 3) r = g = b = 0;         // black corner block
      p[0] = r, p[1] = g, p[2] = b;
    }
  }
  return px;
}

struct JpegOptions {
  int quality = 94;
  int subsamp = TJSAMP_420;
  int pixel_format = TJPF_RGB;
  int flags = 0;
};

inline std::vector<uint8_t> encode_jpeg(int w, int h, JpegOptions o = {}) {
  std::vector<uint8_t> src;
  if (o.pixel_format == TJPF_RGB) {
    src = pattern_rgb(w, h);
  } else if (o.pixel_format == TJPF_GRAY) {
    auto rgb = pattern_rgb(w, h);
    // Plain average of the three channels: the red quarter (230, 20, 20) becomes 90.
    for (size_t i = 0; i < rgb.size(); i += 3)
      src.push_back(static_cast<uint8_t>((rgb[i] + rgb[i + 1] + rgb[i + 2]) / 3));
  } else if (o.pixel_format == TJPF_CMYK) {
    src.assign(static_cast<size_t>(w) * h * 4, 0);
    // A flat colour with only the first channel set, so CMYK images do not carry the pattern.
    for (size_t i = 0; i < src.size(); i += 4) src[i] = 200;
  }
  tjhandle tj = tjInitCompress();
  // A null buffer makes TurboJPEG allocate the output, which therefore has to be released with
  // tjFree. The pitch of 0 in the call means rows without padding.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, src.data(), w, 0, h, o.pixel_format, &out, &size, o.subsamp, o.quality, o.flags);
  std::vector<uint8_t> jpeg;
  if (rc == 0) jpeg.assign(out, out + size);
  // Read while the handle still exists; the throw waits until buffer and handle are released.
  std::string err = tjGetErrorStr2(tj);
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("tjCompress2: " + err);
  return jpeg;
}

inline void append(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
}

// The page's label PDF: header, objects 1-4, the image object, xref, trailer.
inline std::vector<uint8_t> make_label_pdf(const std::vector<uint8_t>& jpeg, int w = 600, int h = 300,
                                           const std::string& pw = "144", const std::string& ph = "72") {
  std::vector<uint8_t> out;
  std::vector<size_t> offsets;
  append(out, "%PDF-1.4\n");
  // An image fills a unit square in PDF, so this matrix stretches it to the whole page of `pw` by
  // `ph` points. Both are inserted as text, unchecked.
  const std::string content = "q " + pw + " 0 0 " + ph + " 0 0 cm /Im0 Do Q\n";
  const std::string bodies[4] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + pw + " " + ph +
          "] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  for (int i = 0; i < 4; ++i) {
    // The offset is taken before the object is appended, since the table has to point at its first
    // byte. Object 1 starts at 9, right after the header line.
    offsets.push_back(out.size());
    append(out, std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n");
  }
  offsets.push_back(out.size());
  // `w` and `h` are written as given and not compared with the JPEG, so the caller has to keep
  // them in step.
  append(out, "5 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                  std::to_string(h) +
                  " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                  std::to_string(jpeg.size()) + " >>\nstream\n");
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  append(out, "\nendstream\nendobj\n");
  const size_t xref = out.size();
  append(out, "xref\n0 6\n0000000000 65535 f \n");
  for (size_t off : offsets) {
    char line[32];
    // Each table entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter, a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    append(out, line);
  }
  // Size 6 counts the five objects and the free entry 0.
  append(out, "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF");
  return out;
}

inline std::vector<uint8_t> label_pdf() { return make_label_pdf(encode_jpeg(600, 300)); }

}  // namespace tovik::printing::testing
