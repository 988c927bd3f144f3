#pragma once
// The one-page PDF that goes to the print system: drawn with cairo, or, for a page that shows
// nothing but one JPEG, written directly with the same bytes cairo would write.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovik::platform {

// Where an image of w x h pixels lands on the page: page point = s * pixel + t, with the
// origin at the page's top-left corner and y growing down.
struct ImagePlacement {
  double tx = 0, ty = 0, sx = 1, sy = 1;
};

// A page of `width_pt` x `height_pt` points drawn with cairo.
class CairoPdfPage {
 public:
  CairoPdfPage();
  ~CairoPdfPage();
  CairoPdfPage(const CairoPdfPage&) = delete;
  CairoPdfPage& operator=(const CairoPdfPage&) = delete;

  Result<void> begin(double width_pt, double height_pt);
  // 24-bit blue-green-red rows (`stride` bytes each) of w x h pixels. With `jpeg` set, the
  // page embeds those bytes as the image (they must decode to the same pixels).
  Result<void> paint(const uint8_t* bgr, size_t stride, int w, int h, const ImagePlacement& at,
                     const uint8_t* jpeg = nullptr, size_t jpeg_size = 0);
  Result<void> show_page();
  // Ends the document: its bytes.
  Result<std::vector<unsigned char>> finish();
  bool started() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The bytes CairoPdfPage makes for a page whose only drawing is `jpeg` (w x h pixels) painted
// at `at`, created at `now`; nothing when the JPEG is not one cairo embeds that way (8-bit gray
// or colour, baseline or progressive Huffman).
std::optional<std::vector<unsigned char>> jpeg_page_pdf(double width_pt, double height_pt,
                                                        const uint8_t* jpeg, size_t jpeg_size, int w, int h,
                                                        const ImagePlacement& at, std::time_t now);

// Whether jpeg_page_pdf writes a page for this JPEG of w x h pixels.
bool is_direct_page_jpeg(const uint8_t* jpeg, size_t jpeg_size, int w, int h);

// A number as cairo writes it into a PDF.
std::string pdf_number(double d);

}  // namespace tovik::platform
