// Label PDF export into the Downloads folder, and job ids the status command can read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>

#include "../platform/fault_files.h"
#include "fixtures.h"
#include "platform/app_handle.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/system.h"
#include "printing/export.h"
#include "printing/printing.h"

namespace tovik::printing {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that PDF bytes compare exactly; a file that cannot be opened reads as an
// empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test works in its own folder, named by process id and test name, so parallel runs stay
// apart. It is cleared before use as well as after, in case a run with the same name was cut
// short.
class PrintingExport : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tovik-export-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    downloads_ = root_ / "Downloads";
    fs::create_directories(downloads_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::vector<fs::path> files_in_downloads() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(downloads_)) out.push_back(e.path());
    return out;
  }
  fs::path root_, downloads_;
};

TEST_F(PrintingExport, FileNames) {
  const auto pdf = testing::label_pdf();
  const std::string stem100(100, 's');
  // A name without a lower-case ".pdf" ending is replaced by the default stem, which is why
  // "label.PDF" and "pdf" succeed. With that ending the stem itself is checked: 1 to 100
  // characters, while dots, spaces, slashes and non-ASCII letters are refused. So 100 letters
  // pass, 101 do not, and ".pdf" fails for its empty stem.
  struct Case {
    std::string suggested;
    std::string stem;  // empty: refused with "Invalid PDF filename"
  } cases[] = {
      {"quorvane-label-2x1in-test.pdf", "quorvane-label-2x1in-test"},
      {"quorvane-label-2.25x1.25in-test.pdf", ""},
      {"label.PDF", "quorvane-label"},
      {"label.txt", "quorvane-label"},
      {"", "quorvane-label"},
      {"pdf", "quorvane-label"},
      {stem100 + ".pdf", stem100},
      {stem100 + "s.pdf", ""},
      {".pdf", ""},
      {"a b.pdf", ""},
      {"../escape.pdf", ""},
      {"sub/name.pdf", ""},
      {"\xC3\xA9tiquette.pdf", ""},
      {"Label_2x1-A.pdf", "Label_2x1-A"},
  };
  platform::FixedFoldersAppHandle app(root_ / "data", downloads_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    // Taken on both sides of the save, because the file name carries the time in milliseconds and
    // has to lie between the two.
    const uint64_t before = static_cast<uint64_t>(platform::posix_clock().now_ms());
    auto r = save_label_pdf(app, pdf, c.suggested, "token");
    const uint64_t after = static_cast<uint64_t>(platform::posix_clock().now_ms());
    if (c.stem.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.message(), "Invalid PDF filename");
      continue;
    }
    ASSERT_TRUE(r) << r.message();
    const fs::path p = *r;
    EXPECT_EQ(p.parent_path(), downloads_);
    const std::string name = p.filename().string();
    const std::string prefix = c.stem + "-";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    ASSERT_EQ(name.substr(name.size() - 4), ".pdf");
    // What remains between "stem-" and ".pdf": for "label-1234.pdf" with stem "label" that is
    // "1234".
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    const uint64_t ms = std::stoull(digits);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(read_file(p), std::string(pdf.begin(), pdf.end()));
    // Each saved file is removed at once, so the empty folder at the end shows that refused names
    // left nothing in it.
    fs::remove(p);
  }
  EXPECT_TRUE(files_in_downloads().empty());
}

TEST_F(PrintingExport, ChecksInOrder) {
  auto small = testing::label_pdf();
  // Still begins like a PDF, so only its length can be the reason for the refusal.
  small.resize(99);
  std::vector<uint8_t> not_pdf(200, 'x');
  std::vector<uint8_t> max(10'000'000, ' ');
  // Just the five header bytes make this acceptable: the save looks at the start and the size, not
  // at the structure. Its size is exactly the largest allowed.
  std::memcpy(max.data(), "%PDF-", 5);
  std::ofstream(root_ / "file") << "x";
  // Several cases are wrong in two ways at once, and the message tells which check came first. The
  // order is the bytes, then resolving the folder, then its existence, then the name. An empty
  // `downloads` stands for a folder that the app cannot resolve.
  struct Case {
    const char* name;
    std::optional<fs::path> downloads;
    std::vector<uint8_t> bytes;
    std::string suggested;
    std::string expected;
  } cases[] = {
      {"99 bytes before the folder", std::nullopt, small, "a.pdf", "Invalid PDF or file larger than 10 MB"},
      {"not a PDF", downloads_, not_pdf, "a.pdf", "Invalid PDF or file larger than 10 MB"},
      {"folder unresolved before the name", std::nullopt, testing::label_pdf(), "a b.pdf", "unknown path"},
      {"folder missing", root_ / "nowhere", testing::label_pdf(), "a.pdf", "Downloads folder not found"},
      {"folder is a file", root_ / "file", testing::label_pdf(), "a.pdf", "Downloads folder not found"},
      {"name after the folder", downloads_, testing::label_pdf(), "a b.pdf", "Invalid PDF filename"},
      {"10,000,000 bytes", downloads_, max, "big.pdf", "ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FixedFoldersAppHandle app(root_ / "data", c.downloads);
    auto r = save_label_pdf(app, c.bytes, c.suggested, "token");
    EXPECT_EQ(r ? std::string("ok") : r.message(), c.expected);
    if (r) {
      EXPECT_EQ(fs::file_size(*r), c.bytes.size());
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));  // never created
}

// Puts a file at the name just before the save creates it, as a save in the same millisecond would.
struct CollidingFiles : tovik::testfs::FaultFiles {
  CollidingFiles() {
    // The hook captures `this`, so the object has to stay where it was built while its hook is in
    // use.
    before = [this](const Call& c) {
      if (c.op != Op::create_new) return;
      std::ofstream(c.path) << "earlier label";
      taken = c.path;
    };
  }
  fs::path taken;
};

// Takes 50 bytes, then the disk is full.
tovik::testfs::FaultFiles full_disk() {
  using F = tovik::testfs::FaultFiles;
  return F({{F::Op::write, "", 2, ENOSPC}}, 50);
}

TEST_F(PrintingExport, ExistingFileIsNeverTouched) {
  // Declared before the app that is given it, so it is destroyed after the app.
  CollidingFiles colliding;
  platform::FixedFoldersAppHandle app(root_ / "data", downloads_, {}, platform::env_with_files(colliding));
  auto r = save_label_pdf(app, testing::label_pdf(), "label.pdf", "token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Could not create PDF: File exists (os error 17)");
  EXPECT_EQ(read_file(colliding.taken), "earlier label");
  // One file means the save gave up on the collision and did not try another name.
  EXPECT_EQ(files_in_downloads().size(), 1u);
}

TEST_F(PrintingExport, FailedWriteKeepsThePartialFile) {
  auto full = full_disk();
  platform::FixedFoldersAppHandle app(root_ / "data", downloads_, {}, platform::env_with_files(full));
  auto r = save_label_pdf(app, testing::label_pdf(), "label.pdf", "token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Could not save PDF: No space left on device (os error 28)");
  auto left = files_in_downloads();
  ASSERT_EQ(left.size(), 1u);
  // The 50 bytes written before the failure stay on disk; the save reports the error but does not
  // delete the file.
  EXPECT_EQ(fs::file_size(left[0]), 50u);
}

TEST(PrintingJobStatus, OnlyTovikLabelIdsAreAsked) {
  EXPECT_EQ(parse_print_job_id("TovikLabel-46"), 46);
  // The largest 32-bit signed value is still an id, while one more is refused rather than wrapped.
  // Refusal is reported as 0, so "TovikLabel-0" cannot be told apart from malformed text.
  EXPECT_EQ(parse_print_job_id("TovikLabel-2147483647"), 2147483647);
  for (const char* bad : {"TovikLabel-2147483648", "TovikLabel-", "TovikLabel-4 6", "TovikLabel--4",
                          "tovikLabel-4", "46", "", "TovikLabel-0"})
    EXPECT_EQ(parse_print_job_id(bad), 0) << bad;
}

}  // namespace
}  // namespace tovik::printing
