// Label PDF intake: input checks, the bounded file read and raster extraction, with exact texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../platform/fault_files.h"
#include "fixtures.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "printing/label_pdf.h"

namespace tovik::printing {
namespace {

namespace fs = std::filesystem;
using testing::encode_jpeg;
using testing::JpegOptions;
using testing::make_label_pdf;

// Copies character by character, so an escape such as \xFF arrives as the byte 0xFF. A literal
// passed here must hold no zero byte, because the conversion to std::string would end there.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Signature followed by spaces: enough for the input check, which looks at size and the first five
// bytes, but with no image entry to extract. n must be at least 5 or the memcpy runs past the
// vector.
std::vector<uint8_t> pdf_of_size(size_t n) {
  std::vector<uint8_t> v(n, ' ');
  std::memcpy(v.data(), "%PDF-", 5);
  return v;
}

// Header + image entry + digits + tail + marker + image bytes, nothing after.
std::vector<uint8_t> raw_pdf(const std::string& length, const std::vector<uint8_t>& image,
                             const std::string& between = " >>\n") {
  // The length is text, not a number, so a case can pass a sign, a space, leading zeros or a count
  // that disagrees with the image. Since the result ends on the last image byte, the bytes left
  // after the marker equal image.size(), which the boundary rows for length rely on.
  auto v = bytes("%PDF-1.4\n5 0 obj\n<< /Filter /DCTDecode /Length " + length + between + "stream\n");
  v.insert(v.end(), image.begin(), image.end());
  return v;
}

// Folds success and failure into one string, so that a table row needs a single expected text.
std::string message_of(const Result<LabelRaster>& r) { return r ? std::string("ok") : r.message(); }

TEST(PrintingLabelPdf, ValidateBytesInput) {
  // The size rows bracket both limits: 99 is refused and 100 accepted, 10,000,000 accepted and
  // 10,000,001 refused. Giving no input and giving two share one text.
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::vector<uint8_t>> data;
    const char* expected;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "Provide exactly one PDF input."},
      {"both", std::string("/tmp/a.pdf"), pdf_of_size(200), "Provide exactly one PDF input."},
      {"99 bytes", std::nullopt, pdf_of_size(99), "Invalid PDF or file larger than 10 MB"},
      {"100 bytes", std::nullopt, pdf_of_size(100), "ok"},
      {"10,000,000 bytes", std::nullopt, pdf_of_size(10'000'000), "ok"},
      {"10,000,001 bytes", std::nullopt, pdf_of_size(10'000'001), "Invalid PDF or file larger than 10 MB"},
      {"fifth byte not a hyphen", std::nullopt,
       [] {
         // 200 bytes is well inside the size limits, so the changed hyphen at index 4 is the sole
         // reason for the refusal.
         auto v = pdf_of_size(200);
         v[4] = '_';
         return v;
       }(),
       "Invalid PDF or file larger than 10 MB"},
      {"lower-case pdf", std::nullopt,
       [] {
         auto v = pdf_of_size(200);
         // The signature is compared with case, so lower-case letters are refused even though the
         // hyphen is right.
         std::memcpy(v.data(), "%pdf-", 5);
         return v;
       }(),
       "Invalid PDF or file larger than 10 MB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_pdf_input(platform::posix_files(), c.path, c.data);
    EXPECT_EQ(r ? std::string("ok") : r.message(), c.expected);
  }
}

TEST(PrintingLabelPdf, ExtractionTable) {
  const auto good = encode_jpeg(600, 300);
  const auto big = encode_jpeg(1200, 1800);
  // The true image size in decimal. Rows that pad it to 8 or 9 digits subtract L.size() from that
  // width, so the JPEG's size must stay within 8 digits or the unsigned subtraction wraps.
  const std::string L = std::to_string(good.size());
  auto with_tail = [](std::vector<uint8_t> v) {
    testing::append(v, "\nendstream\nendobj\n");
    return v;
  };
  // A 600 x 300 JPEG whose frame header claims 65000 x 65000.
  auto huge = good;
  // Looks for the baseline (C0) or progressive (C2) frame header. Counting from its 0xFF, height
  // sits at offsets 5 and 6 and width at 7 and 8, high byte first; 0xFDE8 is 253 * 256 + 232 =
  // 65000. The loop bound keeps offset 8 inside the data.
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
      huge[i + 5] = 0xFD, huge[i + 6] = 0xE8, huge[i + 7] = 0xFD, huge[i + 8] = 0xE8;
      break;
    }
  }
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2);
  // A JPEG closes with the two-byte end marker FF D9, so dropping two bytes removes just that and
  // leaves the scan data whole.
  auto no_eoi = std::vector<uint8_t>(good.begin(), good.end() - 2);
  auto corrupt = good;
  // Zeroes 400 bytes from the middle on, so the headers and the total size stay as they were. The
  // image must be at least 800 bytes long for the range to fit.
  std::fill(corrupt.begin() + corrupt.size() / 2, corrupt.begin() + corrupt.size() / 2 + 400, 0);
  auto first_of_two = raw_pdf(std::to_string(big.size()), big);
  {
    // Skipping 9 bytes drops the second document's "%PDF-1.4\n", which leaves one header followed
    // by two image entries. The valid label comes second, so an extractor that searched on for a
    // fitting image would wrongly succeed.
    auto second = raw_pdf(L, good);
    first_of_two.insert(first_of_two.end(), second.begin() + 9, second.end());
  }
  auto other_first = raw_pdf(L, good);
  {
    // The reverse order: the label comes first and undecodable bytes follow under a correct length
    // of 12. Success shows that extraction ends with the first entry.
    auto second = raw_pdf("12", bytes("not a jpeg!!"));
    other_first.insert(other_first.end(), second.begin() + 9, second.end());
  }

  // The rows follow the extraction stages: header, image entry, length digits, stream marker,
  // bytes available, then decoding and pixel size. An input is meant to fail at one stage, so its
  // text tells which check refused it.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    // The whole message, except that a row holding just the decoder prefix asks for that prefix
    // plus some further text. In the 9-digit row the value is still correct, so it is the digit
    // count that is refused; 8 digits with leading zeros pass.
    std::string expected;
  } cases[] = {
      {"page's layout", make_label_pdf(good), "ok"},
      {"CR before LF",
       [&] {
         // Offset 8 lies between "%PDF-1.4" and its line feed. The header has to be those nine
         // bytes exactly, which is also why the bare 8-byte input is refused.
         auto v = make_label_pdf(good);
         v.insert(v.begin() + 8, '\r');
         return v;
       }(),
       "Invalid or oversized Tovik Label PDF."},
      {"version 1.5",
       [&] {
         auto v = make_label_pdf(good);
         // Index 7 is the minor version digit of "%PDF-1.4".
         v[7] = '5';
         return v;
       }(),
       "Invalid or oversized Tovik Label PDF."},
      {"8 bytes", bytes("%PDF-1.4"), "Invalid or oversized Tovik Label PDF."},
      {"no image entry", bytes("%PDF-1.4\n<< /Filter /FlateDecode /Length 10 >>\nstream\n0123456789"),
       "PDF does not contain a Tovik Label raster image."},
      {"entry at the end", bytes("%PDF-1.4\n/Filter /DCTDecode /Length "), "Invalid label image length."},
      {"second space", raw_pdf(" " + L, good), "Invalid label image length."},
      {"sign", raw_pdf("+" + L, good), "Invalid label image length."},
      {"9 digits", raw_pdf(std::string(9 - L.size(), '0') + L, good), "Invalid label image length."},
      {"8 digits with leading zeros", with_tail(raw_pdf(std::string(8 - L.size(), '0') + L, good)), "ok"},
      {"no stream marker", bytes("%PDF-1.4\n/Filter /DCTDecode /Length 12 >>\nstream\r\nabcdefghijkl"),
       "PDF raster stream is missing."},
      {"length = bytes left", raw_pdf(L, good), "ok"},
      {"length = bytes left + 1", raw_pdf(std::to_string(good.size() + 1), good), "PDF raster is truncated."},
      {"length 0", raw_pdf("0", {}), "Cannot decode label raster: tjDecompressHeader3(): Invalid argument"},
      {"garbage", raw_pdf("12", bytes("\x03\nnot a jpeg")),
       "Cannot decode label raster: Not a JPEG file: starts with 0x03 0x0a"},
      {"4 x 6 label", make_label_pdf(big, 1200, 1800, "288", "432"),
       "Expected a 600 x 300-pixel 2 x 1 label; received 1200 x 1800."},
      {"first entry is another image", first_of_two,
       "Expected a 600 x 300-pixel 2 x 1 label; received 1200 x 1800."},
      {"later entries are not read", other_first, "ok"},
      {"huge declared size", make_label_pdf(huge),
       "Expected a 600 x 300-pixel 2 x 1 label; received 65000 x 65000."},
      {"truncated JPEG", make_label_pdf(truncated), "Cannot decode label raster: Premature end of JPEG file"},
      {"JPEG without end marker", make_label_pdf(no_eoi),
       "Cannot decode label raster: Premature end of JPEG file"},
      {"SOI only", make_label_pdf(bytes("\xFF\xD8")), "Cannot decode label raster: "},
      {"progressive",
       make_label_pdf(encode_jpeg(600, 300, JpegOptions{94, TJSAMP_420, TJPF_RGB, TJFLAG_PROGRESSIVE})),
       "ok"},
      {"4:4:4", make_label_pdf(encode_jpeg(600, 300, JpegOptions{94, TJSAMP_444})), "ok"},
      {"grayscale", make_label_pdf(encode_jpeg(600, 300, JpegOptions{94, TJSAMP_GRAY, TJPF_GRAY})), "ok"},
      {"CMYK", make_label_pdf(encode_jpeg(600, 300, JpegOptions{94, TJSAMP_444, TJPF_CMYK})),
       "Cannot decode label raster: Unsupported color conversion request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Timed per row because of the huge declared size: 65000 x 65000 RGB pixels would take about
    // 12.7 GB, so the dimensions have to be refused before a pixel buffer is allocated or filled.
    const auto started = std::chrono::steady_clock::now();
    auto r = extract_label_raster(c.data);
    // The prefix alone serves as a flag for the SOI row, where the decoder's own wording is left
    // open but must not be empty.
    if (c.expected == "Cannot decode label raster: ") {
      ASSERT_FALSE(r);
      // rfind with position 0 can match at the start alone, so this is a starts-with test.
      EXPECT_EQ(r.message().rfind(c.expected, 0), 0u) << r.message();
      EXPECT_GT(r.message().size(), c.expected.size());
    } else {
      EXPECT_EQ(message_of(r), c.expected);
    }
    if (r) {
      EXPECT_EQ(r->width, 600u);
      EXPECT_EQ(r->height, 300u);
      // 600 * 300 * 3 bytes: three channels and no row padding, whatever colour layout the JPEG
      // had.
      EXPECT_EQ(r->pixels.size(), 540'000u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  // Corrupt scan data is a decoder warning, which must fail rather than print a grey band.
  auto r = extract_label_raster(make_label_pdf(corrupt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message().rfind("Cannot decode label raster: ", 0), 0u) << r.message();
}

TEST(PrintingLabelPdf, DecodedPixelsAreTheLabel) {
  // Quality 100 without chroma subsampling keeps the JPEG loss small enough for the tolerance of 8
  // used below.
  auto r = extract_label_raster(make_label_pdf(encode_jpeg(600, 300, JpegOptions{100, TJSAMP_444})));
  ASSERT_TRUE(r) << r.message();
  const auto want = testing::pattern_rgb(600, 300);
  for (auto [x, y] : {std::pair{10, 10}, {200, 20}, {500, 50}, {100, 250}, {500, 250}}) {
    for (int c = 0; c < 3; ++c) {
      // Rows run top to bottom with three bytes a pixel: point (10, 10) starts at (10 * 600 + 10)
      // * 3 = 18030. A flipped image or swapped channels would read other values from the pattern.
      const size_t i = (static_cast<size_t>(y) * 600 + x) * 3 + c;
      EXPECT_NEAR(r->pixels[i], want[i], 8) << x << "," << y << " channel " << c;
    }
  }
  // Grayscale comes back as RGB with equal channels.
  auto g =
      extract_label_raster(make_label_pdf(encode_jpeg(600, 300, JpegOptions{94, TJSAMP_GRAY, TJPF_GRAY})));
  ASSERT_TRUE(g);
  // Compares red with blue at (500, 250), which starts at byte 451,500.
  EXPECT_EQ(g->pixels[(250 * 600 + 500) * 3], g->pixels[(250 * 600 + 500) * 3 + 2]);
}

TEST(PrintingLabelPdf, StreamMarker) {
  // The first "stream" at offset 2 ends in a carriage return and does not count. Those followed by
  // a line feed start at 9 and 16.
  auto d = bytes("xxstream\rstream\nstream\n");
  EXPECT_EQ(find_stream_marker(d, 0), 9u);
  // Starting one byte into the match at 9 must find the next one, not step back.
  EXPECT_EQ(find_stream_marker(d, 10), 16u);
  EXPECT_EQ(find_stream_marker(d, 17), std::nullopt);
  // A start beyond the end gives no match instead of reading out of range.
  EXPECT_EQ(find_stream_marker(d, d.size() + 5), std::nullopt);
}

// Gives a test its own directory, named by process id and test name, so parallel runs do not meet.
class PrintingLabelPdfPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovik-printing-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id may have left behind; mkfifo and
    // create_symlink would fail on an existing name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::vector<uint8_t>& data) {
    auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Callers
    // can truncate or check the file straight away.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }
  // Chains the check and the read as a caller would and returns the first error text, or the byte
  // count, which shows that the file was read to its end.
  std::string run(const fs::path& p) {
    auto input = validate_pdf_input(platform::posix_files(), p.string(), std::nullopt);
    if (!input) return input.message();
    auto data = read_label_pdf(platform::posix_files(), std::move(*input));
    if (!data) return data.message();
    return "read " + std::to_string(data->size());
  }
  fs::path dir_;
};

TEST_F(PrintingLabelPdfPath, Table) {
  const auto pdf = testing::label_pdf();
  const std::string read_all = "read " + std::to_string(pdf.size());
  write("upper.PDF", pdf);
  write(".pdf", pdf);
  write("noext", pdf);
  write("a.pdf.bak", pdf);
  write("empty.pdf", {});
  write("text.pdf", std::vector<uint8_t>(200, 'x'));
  fs::create_directory(dir_ / "folder.pdf");
  // write runs first and returns the target's path, so the link points at an existing file.
  fs::create_symlink(write("target.pdf", pdf), dir_ / "link.pdf");
  // Extends a 9-byte file to one byte over the limit without writing the data.
  ASSERT_EQ(truncate(write("sparse.pdf", bytes("%PDF-1.4\n")).c_str(), 10'000'001), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.pdf").c_str(), 0600), 0);

  // The wrong-extension rows name valid PDFs, so the name alone refuses them; ".pdf" counts as a
  // file name without an extension. text.pdf has an acceptable size and fails on its signature.
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"upper.PDF", read_all},
      {"target.pdf", read_all},
      {"link.pdf", read_all},
      {".pdf", "Only PDF labels are supported"},
      {"noext", "Only PDF labels are supported"},
      {"a.pdf.bak", "Only PDF labels are supported"},
      {"missing.pdf", "PDF not found: No such file or directory (os error 2)"},
      {"target.pdf/x.pdf", "PDF not found: Not a directory (os error 20)"},
      {"folder.pdf", "PDF must be a nonempty file under 10 MB"},
      {"empty.pdf", "PDF must be a nonempty file under 10 MB"},
      {"sparse.pdf", "PDF must be a nonempty file under 10 MB"},
      {"fifo.pdf", "PDF must be a nonempty file under 10 MB"},
      {"text.pdf", "Invalid PDF or file larger than 10 MB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(dir_ / c.name), c.expected);
  }
}

TEST_F(PrintingLabelPdfPath, FileSwappedAfterTheCheck) {
  // A FIFO put in place after the metadata test must neither hang nor be read.
  auto p = write("label.pdf", testing::label_pdf());
  // Runs while the path still names a regular file, so the swap below falls between check and
  // read.
  auto input = validate_pdf_input(platform::posix_files(), p.string(), std::nullopt);
  ASSERT_TRUE(input);
  fs::remove(p);
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The input is passed as a copy source and reassigned later for the second half.
  auto r = read_label_pdf(platform::posix_files(), *input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Invalid PDF or file larger than 10 MB");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // A file grown past the limit is read only up to it.
  fs::remove(p);
  write("label.pdf", testing::label_pdf());
  input = validate_pdf_input(platform::posix_files(), p.string(), std::nullopt);
  ASSERT_TRUE(input);
  // The size is above the signed 32-bit range of 2,147,483,647, so a narrowed length would show up
  // here too.
  ASSERT_EQ(truncate(p.c_str(), 3'000'000'000LL), 0);
  r = read_label_pdf(platform::posix_files(), *input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Invalid PDF or file larger than 10 MB");
}

TEST_F(PrintingLabelPdfPath, OpenFailure) {
  auto p = write("label.pdf", testing::label_pdf());
  // The check uses the real file functions and the read uses the failing ones, so the error can
  // come from the open alone.
  auto input = validate_pdf_input(platform::posix_files(), p.string(), std::nullopt);
  ASSERT_TRUE(input);
  using tovik::testfs::FaultFiles;
  // EACCES is 13 on Linux, which gives the number in the expected text.
  FaultFiles failing({{FaultFiles::Op::open_read, "", 0, EACCES}});
  auto r = read_label_pdf(failing, *input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Cannot open label PDF: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tovik::printing
