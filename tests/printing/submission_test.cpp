// Discovery and spooler submission against a scripted spooler: order of checks, texts, timing
// lines, device-context release, abort tail, rotation and placement.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures.h"
#include "printing/submission.h"

namespace tovik::printing {
namespace {

using platform::DeviceCap;
using platform::DibHeader;
using platform::PaperResult;

// What the fake spooler answers. The defaults describe a working 2 x 1-inch printer, 600 / 300 by
// 300 / 300 dots, so a case states just what it changes.
struct Script {
  std::vector<std::string> names{"Label Printer", "Office"};
  std::optional<std::string> enum_error;
  std::optional<std::string> open_error;
  PaperResult paper = PaperResult::ok;
  std::optional<std::string> dc_error;
  // physical width, height, dpi x, dpi y, horz, vert
  int caps[6] = {600, 300, 300, 300, 600, 300};
  // Shows up in the accepted request id, TovikLabel-46, and in kTail; the three have to change
  // together.
  int job_id = 46;
  std::string fail_at;  // "start_doc", "start_page", "stretch", "end_page", "end_doc"
};

// Lives in the spooler and not in the device context, because the context is already destroyed
// when the assertions run.
struct Recorded {
  std::vector<std::string> calls;
  // The two counters answer different questions: alive must return to 0, and deleted shows that a
  // context existed and was released once.
  int dcs_alive = 0;
  int dcs_deleted = 0;
  DibHeader header;
  // A copy of the bitmap, since the caller's buffer is valid for the stretch call but need not
  // outlast it.
  std::vector<uint8_t> bits;
  int dest[4] = {};
};

// Keeps references to the spooler's script and record, so the spooler must outlive the context.
// The tests declare the spooler first, which makes it the last to be destroyed.
class FakeDc : public platform::PrinterDc {
 public:
  FakeDc(const Script& s, Recorded& r) : s_(s), r_(r) { ++r_.dcs_alive; }
  ~FakeDc() override {
    --r_.dcs_alive;
    ++r_.dcs_deleted;
  }
  // The enum value is used directly as an index, so the order of Script::caps must match the
  // numbering of DeviceCap.
  int caps(DeviceCap c) override { return s_.caps[static_cast<int>(c)]; }
  Result<int> start_doc(const std::string& name) override {
    // Recorded before the refusal is decided, so a refused call still appears in the list. The
    // other steps do the same.
    r_.calls.push_back("start_doc " + name);
    if (s_.fail_at == "start_doc") return make_error(kRefusal);
    return s_.job_id;
  }
  Result<void> start_page() override { return step("start_page"); }
  Result<void> stretch_dib(int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                           const uint8_t* bits, const DibHeader& h) override {
    // Builds text such as "stretch 4,0 600x300 from 0,0 600x300": destination offset and size,
    // then source offset and size. The tables compare this string literally, so its format is part
    // of the tests.
    r_.calls.push_back("stretch " + std::to_string(dx) + "," + std::to_string(dy) + " " + std::to_string(dw) +
                       "x" + std::to_string(dh) + " from " + std::to_string(sx) + "," + std::to_string(sy) +
                       " " + std::to_string(sw) + "x" + std::to_string(sh));
    r_.header = h;
    // The copied header would otherwise keep a pointer to data it does not own. jpeg_size is left
    // in place and tells whether a JPEG came along.
    r_.header.jpeg = nullptr;
    // Trusts size_image as the byte count, so a header that claimed more than the buffer holds
    // would make this read out of range.
    r_.bits.assign(bits, bits + h.size_image);
    if (s_.fail_at == "stretch") return make_error(kRefusal);
    return {};
  }
  Result<void> end_page() override { return step("end_page"); }
  Result<void> end_doc() override { return step("end_doc"); }
  // Succeeds whatever fail_at says, so the text a case sees comes from the step that failed before
  // it.
  Result<void> abort_doc() override {
    r_.calls.push_back("abort_doc");
    return {};
  }

 private:
  // A detailed spooler text. Submission passes it on for start_doc, while the later steps replace
  // it with their own wording, as the expected results below show.
  static constexpr const char* kRefusal = "Destination \"Office\" is not accepting jobs. (IPP status 0x0506)";
  // Shared by the calls without a result value: the name is both what gets recorded and what
  // fail_at is compared with.
  Result<void> step(const std::string& name) {
    r_.calls.push_back(name);
    if (s_.fail_at == name) return make_error(kRefusal);
    return {};
  }
  const Script& s_;
  Recorded& r_;
};

class FakeSpooler : public platform::Spooler {
 public:
  // Public so that a test can set the answers before the call and read the record afterwards.
  Script s;
  Recorded r;
  Result<std::vector<std::string>> enum_printers() override {
    r.calls.push_back("enum");
    if (s.enum_error) return make_error(*s.enum_error);
    return s.names;
  }
  // Returns an empty handle on success; the fake paper and context calls ignore it.
  Result<std::unique_ptr<platform::PrinterHandle>> open_printer(const std::string& name) override {
    r.calls.push_back("open " + name);
    if (s.open_error) return make_error(*s.open_error);
    return std::make_unique<platform::PrinterHandle>();
  }
  PaperResult set_label_paper(platform::PrinterHandle&) override {
    r.calls.push_back("paper");
    return s.paper;
  }
  Result<std::unique_ptr<platform::PrinterDc>> create_dc(platform::PrinterHandle&) override {
    // Recorded before dc_error is looked at, so "create_dc" in the list does not yet prove that a
    // context was made.
    r.calls.push_back("create_dc");
    if (s.dc_error) return make_error(*s.dc_error);
    return std::unique_ptr<platform::PrinterDc>(std::make_unique<FakeDc>(s, r));
  }
  platform::JobState job_state(const std::string&, int) override { return platform::JobState::not_found; }
};

const std::string kId = "123e4567-e89b-12d3-a456-426614174000";

// A request that succeeds with the default script, as "Office" is among its names. It carries PDF
// bytes and no path, which satisfies the rule of exactly one input.
PrintRequest request(std::string printer = "Office") {
  PrintRequest q;
  q.printer = std::move(printer);
  q.pdf_bytes = testing::label_pdf();
  // A recognisable value that the timing lines are later searched for.
  q.access_token = "secret-token-value";
  q.request_id = kId;
  return q;
}

struct Run {
  std::string result;
  std::vector<std::string> lines;  // with the measured milliseconds replaced by N
};

// Runs one submission and makes its output comparable: elapsed times become N, and an error gets
// the prefix "error: " so it cannot be mistaken for an accepted job.
Run run(FakeSpooler& sp, PrintRequest q) {
  Run out;
  auto r = print_label_pdf(std::move(q), sp, platform::posix_env(), [&](std::string_view line) {
    static const std::regex ms(R"(: \d+ ms)");
    std::string l(line);
    // The two excluded lines report numbers taken from the request, so they are fixed and stay
    // visible. "Printer discovery: 3 ms" becomes "Printer discovery: N ms".
    if (l.find("Frontend") == std::string::npos && l.find("Label rendering") == std::string::npos)
      l = std::regex_replace(l, ms, ": N ms");
    out.lines.push_back(l);
  });
  out.result = r ? *r : "error: " + r.message();
  return out;
}

// The constants below are built from this one during start-up, in the order they are defined, so
// it has to stay ahead of them.
const std::string T = "[Tovik Label Timing] ";
const std::string kStart = T + "Print request started";
const std::string kDiscovery = T + "Printer discovery: N ms";
const std::string kDecoding = T + "Label decoding: N ms";
const std::string kDriver = T + "Printer driver setup: N ms";
const std::string kSpooler = T + "Linux spooler submission: N ms";
const std::string kTotalError = T + "Total Linux print submission: N ms; result: error";
const std::string kTotalOk = T + "Total Linux print submission: N ms; result: accepted";
// Belongs to failures after start_doc has returned a job number. A refused start_doc has no job to
// warn about, so its text lacks this tail.
const std::string kTail = " Spooler job 46 may have been submitted; inspect the printer before retrying.";

TEST(PrintingSubmission, EveryExitPoint) {
  // The rows go from the earliest exit to the latest, after the success row. The timing lines show
  // how far a run came: discovery and decoding appear once they succeed, driver setup once the
  // context exists, and the spooler line then appears even if submission fails. The start and
  // total lines are present in all rows.
  struct Case {
    const char* name;
    // Runs on a fresh script and a valid request, so a row changes just what causes its exit.
    std::function<void(Script&, PrintRequest&)> setup;
    std::string result;
    std::vector<std::string> lines;
    std::vector<std::string> dc_calls;  // calls after create_dc
  } cases[] = {
      {"success",
       [](Script&, PrintRequest&) {},
       "Linux native print request id is TovikLabel-46 (spooler accepted; physical output unverified)",
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalOk},
       {"start_doc Tovik Label 2 x 1", "stretch 0,0 600x300 from 0,0 600x300", "start_page", "end_page",
        "end_doc"}},
      {"invalid name and id: the name wins",
       [](Script&, PrintRequest& q) {
         // Name and id are both invalid here, so the text shows which is checked first.
         q.printer = "\t";
         q.request_id = "x";
       },
       "error: Invalid printer name.",
       {kStart, kTotalError},
       {}},
      {"invalid id",
       [](Script&, PrintRequest& q) { q.request_id = "{" + kId.substr(1, 34) + "}"; },
       "error: Invalid print request ID.",
       {kStart, kTotalError},
       {}},
      {"discovery fails",
       [](Script& s, PrintRequest&) { s.enum_error = "Cannot connect (os error 111)"; },
       "error: Linux printer discovery failed: Cannot connect (os error 111)",
       {kStart, kTotalError},
       {}},
      {"trailing space is another printer",
       [](Script&, PrintRequest& q) { q.printer = "Office "; },
       "error: Selected printer is not installed on Linux.",
       {kStart, kTotalError},
       {}},
      {"no printers",
       [](Script& s, PrintRequest&) { s.names.clear(); },
       "error: Selected printer is not installed on Linux.",
       {kStart, kTotalError},
       {}},
      {"discovery before raster",
       [](Script&, PrintRequest& q) {
         q.printer = "Gone";
         // With an unknown printer and no PDF input, the printer error must win: decoding is not
         // attempted for a printer that is not there.
         q.pdf_bytes.reset();
       },
       "error: Selected printer is not installed on Linux.",
       {kStart, kTotalError},
       {}},
      {"raster fails",
       [](Script&, PrintRequest& q) { q.pdf_bytes.reset(); },
       "error: Provide exactly one PDF input.",
       {kStart, kDiscovery, kTotalError},
       {}},
      {"open fails",
       [](Script& s, PrintRequest&) {
         // Passed on after the prefix "Cannot open Linux printer: ", unlike the paper results,
         // which have fixed texts.
         s.open_error = "The printer or class does not exist. (IPP status 0x0406)";
       },
       "error: Cannot open Linux printer: The printer or class does not exist. (IPP status 0x0406)",
       {kStart, kDiscovery, kDecoding, kTotalError},
       {}},
      {"no settings",
       [](Script& s, PrintRequest&) { s.paper = PaperResult::no_valid_settings; },
       "error: Printer driver did not provide valid print settings.",
       {kStart, kDiscovery, kDecoding, kTotalError},
       {}},
      {"settings unreadable",
       [](Script& s, PrintRequest&) { s.paper = PaperResult::read_failed; },
       "error: Could not read printer driver settings.",
       {kStart, kDiscovery, kDecoding, kTotalError},
       {}},
      {"paper rejected",
       [](Script& s, PrintRequest&) { s.paper = PaperResult::rejected; },
       "error: Printer driver rejected the 2 x 1-inch paper settings.",
       {kStart, kDiscovery, kDecoding, kTotalError},
       {}},
      {"context fails",
       [](Script& s, PrintRequest&) { s.dc_error = "out of memory"; },
       "error: Could not create Linux printer context: out of memory",
       {kStart, kDiscovery, kDecoding, kTotalError},
       {}},
      {"4 x 6 paper",
       [](Script& s, PrintRequest&) {
         // 1200 / 300 and 1800 / 300 give the 4.00 x 6.00 inches in the message. The size is known
         // after the context is made, so this row has the driver line but no document calls.
         int c[6] = {1200, 1800, 300, 300, 1200, 1800};
         std::copy(c, c + 6, s.caps);
       },
       "error: Printer driver reports 4.00 x 6.00 inches, not 2 x 1. Configure a 2 x 1-inch paper size in "
       "the Linux "
       "printer driver before testing.",
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalError},
       {}},
      {"no printable area",
       [](Script& s, PrintRequest&) { s.caps[4] = 0; },
       "error: Printer did not report a usable printable area.",
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalError},
       {}},
      {"job refused",
       [](Script& s, PrintRequest&) { s.fail_at = "start_doc"; },
       "error: Linux spooler rejected print job: Destination \"Office\" is not accepting jobs. (IPP status "
       "0x0506)",
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalError},
       {"start_doc Tovik Label 2 x 1"}},
      {"start page fails",
       [](Script& s, PrintRequest&) { s.fail_at = "start_page"; },
       "error: Linux could not start the label page." + kTail,
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalError},
       {"start_doc Tovik Label 2 x 1", "start_page", "abort_doc"}},
      {"raster refused",
       [](Script& s, PrintRequest&) { s.fail_at = "stretch"; },
       "error: Linux printer driver rejected the raster label." + kTail,
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalError},
       {"start_doc Tovik Label 2 x 1", "start_page", "stretch 0,0 600x300 from 0,0 600x300", "abort_doc"}},
      {"end page fails",
       [](Script& s, PrintRequest&) { s.fail_at = "end_page"; },
       "error: Linux could not finish the label page." + kTail,
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalError},
       {"start_doc Tovik Label 2 x 1", "start_page", "stretch 0,0 600x300 from 0,0 600x300", "end_page",
        "abort_doc"}},
      {"end doc fails",
       [](Script& s, PrintRequest&) { s.fail_at = "end_doc"; },
       "error: Linux could not finish the print job." + kTail,
       {kStart, kDiscovery, kDecoding, kDriver, kSpooler, kTotalError},
       {"start_doc Tovik Label 2 x 1", "start_page", "stretch 0,0 600x300 from 0,0 600x300", "end_page",
        "end_doc", "abort_doc"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so calls and counters start from nothing.
    FakeSpooler sp;
    auto q = request();
    c.setup(sp.s, q);
    auto out = run(sp, std::move(q));
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.lines, c.lines);
    // The context must be gone by the time the submission returns, on success and after a failure
    // at any of the scripted steps.
    EXPECT_EQ(sp.r.dcs_alive, 0);
    const auto created = std::find(sp.r.calls.begin(), sp.r.calls.end(), "create_dc");
    // A recorded create_dc with dc_error set was an attempt that produced no context, so nothing
    // is expected to be deleted.
    const bool made = created != sp.r.calls.end() && !sp.s.dc_error;
    EXPECT_EQ(sp.r.dcs_deleted, made ? 1 : 0);
    std::vector<std::string> after;
    // Starts one past create_dc. With no context the list stays empty, which matches the rows that
    // expect no calls.
    if (made) after.assign(created + 1, sp.r.calls.end());
    // Both lists are sorted, so the comparison covers which calls were made and how often; the
    // order in which a row writes them does not matter.
    std::sort(after.begin(), after.end());
    auto want = c.dc_calls;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(after, want);
  }
}

TEST(PrintingSubmission, OptionalTimingValuesAndNoSecretInLines) {
  FakeSpooler sp;
  auto q = request();
  q.preparation_ms = 12;
  // The largest unsigned 64-bit value, which a signed or floating-point conversion on the way to
  // the text would alter.
  q.pdf_generation_ms = 18446744073709551615ull;
  // One byte over the name limit, so the run stops at the first check. The two lines from the
  // request must appear even then, between the start and the total.
  q.printer = std::string(257, 'a');
  auto out = run(sp, std::move(q));
  EXPECT_EQ(out.result, "error: Invalid printer name.");
  EXPECT_EQ(out.lines, (std::vector<std::string>{kStart, T + "Frontend preparation before native call: 12 ms",
                                                 T + "Label rendering and PDF save: 18446744073709551615 ms",
                                                 kTotalError}));
  FakeSpooler ok;
  // A successful run, so the lines of the later stages are searched as well. Binding the loop to a
  // member of the returned Run keeps the whole object alive until the loop ends.
  for (const auto& l : run(ok, request()).lines) EXPECT_EQ(l.find("secret-token-value"), std::string::npos);
}

TEST(PrintingSubmission, PrinterNameRules) {
  // The limit counts UTF-8 bytes, not characters: 254 letters and a two-byte letter make 256 and
  // pass, 255 and the same letter make 257 and fail. Names of nothing but white space are refused,
  // including the wide space U+3000, while a leading or trailing space in a real name is kept.
  struct Case {
    // Control characters are refused in both ranges: tab and 0x7F, and U+0080 to U+009F, tested at
    // U+0085 and U+009F. U+00A0 comes right after that range and is allowed. Bytes that are not
    // valid UTF-8 are refused.
    std::string name;
    bool valid;
  } cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {std::string(254, 'a') + "\xC3\xA9", true},   // 256 bytes
      {std::string(255, 'a') + "\xC3\xA9", false},  // 257 bytes
      {"Office ", true},
      {" ", false},
      {"", false},
      {"\xE3\x80\x80\xE3\x80\x80", false},  // U+3000 only
      {"\xC2\xA0Office", true},
      {"Off\tice", false},
      {"Off\xC2\x85ice", false},  // U+0085
      {"Off\x7F"
       "ice",
       false},
      {"Off\xC2\x9F"
       "ice",
       false},  // U+009F
      {"Off\xC2\xA0ice", true},
      {"\xFF", false},
      {"Zebra \xF0\x9F\x8F\xB7", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_printer_name(c.name), c.valid);
  }
}

TEST(PrintingSubmission, RequestIdRules) {
  // An id has 36 characters: hyphens at indexes 8, 13, 18 and 23, and hexadecimal digits of either
  // case elsewhere. The brace row has 36 characters with its hyphens in place, so it fails on the
  // braces and not on length; the underscore row fails at index 23.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {kId, true},
      {"123E4567-E89B-12D3-A456-426614174ABC", true},
      {"{23e4567-e89b-12d3-a456-42661417400}", false},
      {"123e4567e89b12d3a456426614174000", false},
      {kId.substr(0, 35), false},
      {kId + "0", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_valid_request_id(c.id), c.valid);
  }
}

std::array<uint8_t, 3> pixel(const LabelRaster& r, uint32_t x, uint32_t y) {
  // Widens y before multiplying so the offset is computed as size_t. There is no range check, so x
  // and y must lie inside the raster.
  const uint8_t* p = &r.pixels[(size_t{y} * r.width + x) * 3];
  return {p[0], p[1], p[2]};
}

TEST(PrintingSubmission, PortraitPaperTurnsTheRasterClockwise) {
  LabelRaster src{600, 300, std::vector<uint8_t>(540'000)};
  // One row is 1800 bytes, so i / 1800 adds the row number. Without it rows would repeat every 32,
  // since 1800 * 7 leaves 56 modulo 256; with it the step is 57 and they repeat after 256. A turn
  // in the wrong direction therefore gives different pixels.
  for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = static_cast<uint8_t>(i * 7 + i / 1800);
  FakeSpooler sp;
  // 300 x 600 dots at 300 dpi is 1 x 2 inches: the label on its side, which is accepted and makes
  // the raster turn.
  int c[6] = {300, 600, 300, 300, 300, 600};
  std::copy(c, c + 6, sp.s.caps);
  // The temporary handle is gone after this statement, which is fine here because the fake context
  // keeps no reference to it.
  auto dc = sp.create_dc(*std::make_unique<platform::PrinterHandle>());
  ASSERT_TRUE(dc);
  auto job = print_label_raster(**dc, src);
  ASSERT_TRUE(job) << job.message();
  EXPECT_EQ(sp.r.header.width, 300);
  // A negative height marks a bitmap stored from the top row down. A positive one would make the
  // consumer read the rows upside down.
  EXPECT_EQ(sp.r.header.height, -600);
  EXPECT_EQ(sp.r.header.bit_count, 24);
  // A row takes 300 * 3 = 900 bytes. That is already a multiple of 4, as bitmap rows need, so
  // there is no padding.
  EXPECT_EQ(sp.r.header.size_image, 900u * 600u);
  auto turned = rotate_clockwise(src);
  // Turning clockwise moves source (x, y) to (299 - y, x): the top left corner goes to the top
  // right, and (20, 10) goes to (289, 20).
  EXPECT_EQ(pixel(turned, 299, 0), pixel(src, 0, 0));
  EXPECT_EQ(pixel(turned, 0, 599), pixel(src, 599, 299));
  EXPECT_EQ(pixel(turned, 299 - 10, 20), pixel(src, 20, 10));
  // The bitmap holds the turned raster in blue-green-red order.
  for (auto [x, y] : {std::pair{0u, 0u}, {299u, 0u}, {17u, 431u}}) {
    // Point (17, 431) starts at 431 * 900 + 51 = 387,951.
    const uint8_t* b = &sp.r.bits[y * 900 + x * 3];
    auto p = pixel(turned, x, y);
    EXPECT_EQ((std::array<uint8_t, 3>{b[2], b[1], b[0]}), p);
  }
}

TEST(PrintingSubmission, ScaleAndPlacement) {
  // The raster is scaled by the smaller of the two ratios and centred, with half dots dropped. For
  // a printable area of 657 x 243 the ratio is min(1.095, 0.81), which gives 486 x 243 and a left
  // margin of 171 / 2 = 85.
  struct Case {
    // The physical size decides whether the paper is accepted and the printable area decides the
    // placement, so 5100 x 3300 printable dots pass on a 600 x 300 page. A width of 2.19 inches is
    // accepted and 2.20 refused. A resolution of 0 must give the error text instead of a division
    // by zero.
    int caps[6];
    const char* stretch;  // or the error text
  } cases[] = {
      {{600, 300, 300, 300, 609, 300}, "stretch 4,0 600x300 from 0,0 600x300"},
      {{406, 203, 203, 203, 406, 203}, "stretch 0,0 406x203 from 0,0 600x300"},
      {{1200, 600, 600, 600, 1200, 600}, "stretch 0,0 1200x600 from 0,0 600x300"},
      {{600, 300, 300, 300, 5100, 3300}, "stretch 0,375 5100x2550 from 0,0 600x300"},
      {{657, 243, 300, 300, 657, 243}, "stretch 85,0 486x243 from 0,0 600x300"},  // 2.19 x 0.81
      {{660, 300, 300, 300, 660, 300},
       "Printer driver reports 2.20 x 1.00 inches, not 2 x 1. Configure a 2 x 1-inch paper size in the Linux "
       "printer "
       "driver before testing."},
      {{600, 300, 300, 0, 600, 300}, "Printer did not report a usable printable area."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stretch);
    FakeSpooler sp;
    std::copy(c.caps, c.caps + 6, sp.s.caps);
    auto dc = sp.create_dc(*std::make_unique<platform::PrinterHandle>());
    LabelRaster raster{600, 300, std::vector<uint8_t>(540'000, 200)};
    auto job = print_label_raster(**dc, raster);
    std::string got = job ? "" : job.message();
    // On success the message is empty and the recorded stretch call takes its place, so one column
    // can hold either outcome.
    for (auto& call : sp.r.calls)
      if (call.rfind("stretch", 0) == 0) got = call;
    EXPECT_EQ(got, c.stretch);
    if (!job) {
      // Bad measurements have to be refused before start_doc, or an empty job would be left in the
      // spooler.
      EXPECT_EQ(sp.r.calls, (std::vector<std::string>{"create_dc"}));  // nothing sent
    }
  }
}

TEST(PrintingDiscovery, SortedUniqueAndCut) {
  FakeSpooler sp;
  std::string long_name;
  // 1023 units leave room for one more before the cut at 1024 UTF-16 units. With "xyz" added, just
  // the x survives. The clef needs two units, so the cut splits it and the remaining half becomes
  // U+FFFD, the bytes EF BF BD.
  for (int i = 0; i < 1023; ++i) long_name += 'n';
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, two UTF-16 units
  // Eleven names become eight: two repeats of "Office" and the empty name are dropped. The stray
  // byte 0xFF is replaced by U+FFFD instead of costing the printer its place in the list.
  sp.s.names = {"office",
                "Office",
                "Zebra",
                "Office",
                "",
                "Zeb",
                long_name + "xyz",
                long_name + clef,
                "Label " + clef,
                "Bad\xFF"
                "Name",
                "Office"};
  auto r = discover_printers(sp);
  ASSERT_TRUE(r);
  // Sorted by byte value, so upper case comes before lower case and "Office" and "office" remain
  // two printers. "Zeb" precedes "Zebra" as its prefix.
  std::vector<std::string> want = {
      "Bad\xEF\xBF\xBDName",      "Label " + clef, "Office", "Zeb", "Zebra", long_name + "x",
      long_name + "\xEF\xBF\xBD", "office"};
  EXPECT_EQ(*r, want);

  sp.s.names.clear();
  r = discover_printers(sp);
  ASSERT_TRUE(r);
  // A system without printers is a successful, empty answer; an error is kept for a spooler that
  // could not be asked.
  EXPECT_TRUE(r->empty());

  // The spooler's text must come through unchanged behind the discovery prefix.
  sp.s.enum_error = "Cannot connect to the CUPS scheduler at /x: Connection refused (os error 111)";
  r = discover_printers(sp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(),
            "Linux printer discovery failed: Cannot connect to the CUPS scheduler at /x: Connection refused "
            "(os error "
            "111)");
}

}  // namespace
}  // namespace tovik::printing

namespace tovik::printing {
namespace {

TEST(PrintingSubmission, LabelJpegGoesAlongOnlyWithTheUnturnedBitmap) {
  // Goes through extraction because the hand-built rasters in the other tests carry no JPEG bytes,
  // which would make both rows report 0.
  auto raster = extract_label_raster(testing::label_pdf());
  ASSERT_TRUE(raster) << raster.message();
  ASSERT_FALSE(raster->jpeg.empty());
  // The first paper matches the raster's orientation. The second is 1 x 2 inches and forces a
  // turn, after which the original JPEG no longer shows the same picture as the bitmap and must
  // not be offered.
  struct Case {
    int caps[6];
    bool with_jpeg;
  } cases[] = {{{600, 300, 300, 300, 600, 300}, true}, {{300, 600, 300, 300, 300, 600}, false}};
  for (auto& c : cases) {
    FakeSpooler sp;
    std::copy(c.caps, c.caps + 6, sp.s.caps);
    auto dc = sp.create_dc(*std::make_unique<platform::PrinterHandle>());
    ASSERT_TRUE(print_label_raster(**dc, *raster));
    // Checks the size because the fake clears the pointer when it records the header.
    EXPECT_EQ(sp.r.header.jpeg_size, c.with_jpeg ? raster->jpeg.size() : 0u);
  }
}

}  // namespace
}  // namespace tovik::printing
