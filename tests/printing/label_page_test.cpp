// The page PDF written directly for a JPEG-only page is the one cairo makes for the same page,
// byte for byte.
#include "platform/spooler/label_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fixtures.h"

namespace tovik::platform {
namespace {

using printing::testing::encode_jpeg;
using printing::testing::JpegOptions;
using printing::testing::pattern_rgb;

// Produces the reference bytes. `created` is handed back because the PDF contains its creation
// date, and the direct writer needs the same second to match.
std::vector<unsigned char> cairo_page(double w_pt, double h_pt, const std::vector<uint8_t>& jpeg,
                                      const ImagePlacement& at, std::time_t& created) {
  const auto rgb = pattern_rgb(600, 300);
  std::vector<uint8_t> bgr(rgb.size());
  // The page is painted from blue-green-red pixels, so the first and third channel change places.
  // The row length passed below is 600 x 3 = 1800 bytes.
  for (size_t i = 0; i < rgb.size(); i += 3)
    bgr[i] = rgb[i + 2], bgr[i + 1] = rgb[i + 1], bgr[i + 2] = rgb[i];
  for (int attempt = 0;; ++attempt) {
    created = std::time(nullptr);
    CairoPdfPage page;
    EXPECT_TRUE(page.begin(w_pt, h_pt));
    // If the second changed while the page began, the recorded time may differ from the one in the
    // PDF. A fresh page is then started, at most three times.
    if (std::time(nullptr) != created && attempt < 3) continue;  // the date is read as the page begins
    EXPECT_TRUE(page.paint(bgr.data(), 1800, 600, 300, at, jpeg.data(), jpeg.size()));
    EXPECT_TRUE(page.show_page());
    auto pdf = page.finish();
    EXPECT_TRUE(pdf) << pdf.message();
    return pdf ? *pdf : std::vector<unsigned char>{};
  }
}

TEST(PrintingLabelPage, DirectJpegPageIsTheCairoPage) {
  const auto rgb420 = encode_jpeg(600, 300);
  const auto gray = encode_jpeg(600, 300, JpegOptions{94, TJSAMP_GRAY, TJPF_GRAY, 0});
  const auto progressive = encode_jpeg(600, 300, JpegOptions{94, TJSAMP_444, TJPF_RGB, TJFLAG_PROGRESSIVE});
  // Points per dot: 0.24 at 300 dpi. Placements are given in points, and a scale is the placed
  // width or height divided by the image's pixels. At 203 dpi, 406 dots are 144 points, again 0.24
  // per pixel of 600.
  const double at300 = 72.0 / 300, at203 = 72.0 / 203;
  struct Case {
    const char* name;
    double w_pt, h_pt;
    const std::vector<uint8_t>* jpeg;
    ImagePlacement at;
    // The creation date is written in local time with its offset, so the zones cover zero, a
    // negative offset and one with a half hour.
    const char* tz;
  } cases[] = {
      {"2x1 at 300 dpi", 144, 72, &rgb420, {0, 0, 600 * at300 / 600, 300 * at300 / 300}, "UTC"},
      {"203 dpi with margins",
       144,
       72,
       &rgb420,
       {10 * 72.0 / 2540, 20 * 72.0 / 2540, 406 * at203 / 600, 203 * at203 / 300},
       "UTC"},
      {"small offset, placed 4 dots in",
       144,
       72,
       &rgb420,
       {1 * 72.0 / 2540 + 4 * at300, 0.5 * at300, 592 * at300 / 600, 296 * at300 / 300},
       "America/New_York"},
      {"listed size near 2x1",
       5000 * 72.0 / 2540,
       2500 * 72.0 / 2540,
       &rgb420,
       {0, 3 * at300, 590 * at300 / 600, 295 * at300 / 300},
       "Asia/Kolkata"},
      {"gray", 144, 72, &gray, {0, 0, 0.24, 0.24}, "UTC"},
      {"progressive 4:4:4", 144, 72, &progressive, {0, 0, 0.24, 0.24}, "UTC"},
  };
  const char* old_tz = std::getenv("TZ");
  // Copied, because setenv in the loop may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::time_t created = 0;
    const auto want = cairo_page(c.w_pt, c.h_pt, *c.jpeg, c.at, created);
    // Gets the same placement and the second recorded by the reference, so any remaining
    // difference lies in how the page is written.
    const auto got = jpeg_page_pdf(c.w_pt, c.h_pt, c.jpeg->data(), c.jpeg->size(), 600, 300, c.at, created);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(std::string(got->begin(), got->end()), std::string(want.begin(), want.end())) << c.name;
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(PrintingLabelPage, OtherJpegsAreLeftToCairo) {
  const auto rgb = encode_jpeg(600, 300);
  EXPECT_TRUE(is_direct_page_jpeg(rgb.data(), rgb.size(), 600, 300));
  EXPECT_FALSE(is_direct_page_jpeg(rgb.data(), rgb.size(), 300, 600));  // not the bitmap's size
  // Four colour components instead of one or three.
  const auto cmyk = encode_jpeg(600, 300, JpegOptions{94, TJSAMP_444, TJPF_CMYK, 0});
  EXPECT_FALSE(is_direct_page_jpeg(cmyk.data(), cmyk.size(), 600, 300));
  std::vector<uint8_t> arithmetic = rgb;  // the frame marker of an arithmetic-coded JPEG
  // Starts after the two-byte start marker and changes only the first baseline frame marker, from
  // C0 to C9. Size and components stay valid, so the coding type alone causes the refusal.
  for (size_t i = 2; i + 1 < arithmetic.size(); ++i)
    if (arithmetic[i] == 0xFF && arithmetic[i + 1] == 0xC0) {
      arithmetic[i + 1] = 0xC9;
      break;
    }
  EXPECT_FALSE(is_direct_page_jpeg(arithmetic.data(), arithmetic.size(), 600, 300));
  // The writer refuses by itself too, even when the caller has not asked is_direct_page_jpeg
  // first.
  EXPECT_FALSE(jpeg_page_pdf(144, 72, arithmetic.data(), arithmetic.size(), 600, 300, {0, 0, 0.24, 0.24}, 0));
}

}  // namespace
}  // namespace tovik::platform
