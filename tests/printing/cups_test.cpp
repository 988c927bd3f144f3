// Label printing against the real scheduler that scripts/start-cups runs: the cups-pdf queue
// TestPDF, the Zebra ZPL queue TestZebra and its socket sink.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "platform/files.h"
#include "platform/spooler/spooler.h"
#include "printing/printing.h"

namespace tovik::printing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = TOVIK_SOURCE_DIR;
const fs::path kPdfOut = "/var/spool/tovik-test/cups-pdf";
const fs::path kZebraOut = "/var/spool/tovik-test/zebra";
const std::string kId = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// The result is the raw status of std::system, so callers compare it with 0, which means the shell
// ran and its last command succeeded. The redirection is appended to the text and so covers only
// the last command of a compound line.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The exit status is dropped and a failed popen yields an empty string, so a missing tool shows up
// as a failed match in the caller, not as an error here.
std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// All jobs of a queue that the scheduler knows, done or not.
int job_count(const char* queue) {
  cups_job_t* jobs = nullptr;
  // A null queue asks for every destination, and the 0 takes in jobs of all users, not just the
  // caller's. The array is allocated by CUPS and has to go back through cupsFreeJobs with the same
  // count.
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue, 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(n, jobs);
  return n;
}

// Standard error of `f`, as the program writes it (fd 2).
template <class F>
std::string capture_stderr(F&& f) {
  // Flushed before the swap so that text already buffered goes to the real stderr, and again after
  // `f` so that its own text lands in the temp file. Swapping the descriptor catches stdio output
  // and direct writes to fd 2 alike. `f` has to return normally, because the descriptor is put
  // back only after the call.
  fflush(stderr);
  const int saved = dup(2);
  FILE* tmp = tmpfile();
  dup2(fileno(tmp), 2);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  // The duplicated descriptor shares its offset with `tmp`, which therefore stands at the end of
  // what was written; reading without the rewind would find nothing.
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
  fclose(tmp);
  return text;
}

PrintRequest request(const std::string& printer) {
  PrintRequest q;
  q.printer = printer;
  q.pdf_bytes = testing::label_pdf();
  // A recognisable value that the cups-pdf test searches for in the captured log.
  q.access_token = "never-logged-token";
  q.request_id = kId;
  // Comes back in the log as the "Frontend preparation before native call: 3 ms" line.
  q.preparation_ms = 3;
  return q;
}

// The whole message has to match, so any change of wording gives 0, just like an error text.
// Callers test for an id above 0, which makes 0 a usable "no id".
int job_id_of(const std::string& result) {
  static const std::regex re(
      R"(^Linux native print request id is TovikLabel-(\d+) \(spooler accepted; physical output unverified\)$)");
  std::smatch m;
  return std::regex_match(result, m, re) ? std::stoi(m[1]) : 0;
}

// Polls the job's status as the page does; every answer on the way is kept.
std::vector<std::string> follow_job(const std::string& printer, int id, std::chrono::seconds limit = 30s) {
  // Only changes are kept: the answers queued, queued, printing, completed leave three entries.
  std::vector<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The loop ends on "completed", on an error or at the limit. Any other final state is polled
  // until time runs out, so callers have to check the last entry rather than rely on the return.
  while (std::chrono::steady_clock::now() < until) {
    auto s = get_print_job_status(printer, "TovikLabel-" + std::to_string(id));
    if (!s) break;
    if (seen.empty() || seen.back() != *s) seen.push_back(*s);
    if (*s == "completed") break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

// Lines without the timing prefix are dropped, and the prefix itself is 21 characters long.
// Measured times vary from run to run, so "Printer discovery: 12 ms" becomes "Printer discovery: N
// ms". The Frontend line keeps its number because that comes from the request and can be compared
// exactly.
std::vector<std::string> timing_lines(const std::string& err) {
  static const std::regex ms(R"(: \d+ ms)");
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[Tovik Label Timing] ", 0) == 0)
      out.push_back(line.find("Frontend") != std::string::npos
                        ? line.substr(21)
                        : std::regex_replace(line.substr(21), ms, ": N ms"));
  return out;
}

// A Unix socket bound in a fresh temp folder, standing in for a scheduler that misbehaves.
struct FakeSchedulerSocket {
  fs::path dir;
  std::string path;
  int fd = -1;
  // Kept as a flag because gtest's ASSERT macros cannot be used in a constructor; each test
  // asserts it before using the socket.
  bool bound = false;
  explicit FakeSchedulerSocket(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))),
        path((dir / "cups.sock").string()) {
    fs::create_directories(dir);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit in sun_path, 108 bytes on Linux, since snprintf cuts off anything
    // longer.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FakeSchedulerSocket() {
    close(fd);
    // Closing a Unix socket leaves its file behind, so the folder is removed with it.
    fs::remove_all(dir);
  }
};

// The scheduler is started once for the suite and shared by its tests, so a test that changes a
// queue or stops the scheduler has to put it back itself. The CUPS server name outlives a test, so
// TearDown returns it to the default even after a failed assertion has left the test early.
class PrintingCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(sh((kSource / "scripts/start-cups").string()), 0); }
  void TearDown() override { cupsSetServer(nullptr); }
};

TEST_F(PrintingCups, ListsTheQueues) {
  auto r = list_printers();
  ASSERT_TRUE(r) << r.message();
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
  // Only the presence of the two queues is checked, so further queues on the machine do no harm.
  EXPECT_NE(std::find(r->begin(), r->end(), "TestPDF"), r->end());
  EXPECT_NE(std::find(r->begin(), r->end(), "TestZebra"), r->end());
}

TEST_F(PrintingCups, PrintsOneLabelPageOnCupsPdf) {
  const int before = job_count("TestPDF");
  // Starts as an error so that `r` exists before the lambda assigns it, and a lambda that never
  // ran would fail the next assertion.
  Result<std::string> r = make_error("not run");
  const std::string err = capture_stderr([&] { r = submit_label_pdf(request("TestPDF")); });
  ASSERT_TRUE(r) << r.message();
  const int id = job_id_of(*r);
  ASSERT_GT(id, 0) << *r;
  EXPECT_EQ(job_count("TestPDF"), before + 1);
  // The order is part of the check: discovery, decoding, driver setup, then submission, with the
  // total last.
  EXPECT_EQ(timing_lines(err),
            (std::vector<std::string>{
                "Print request started", "Frontend preparation before native call: 3 ms",
                "Printer discovery: N ms", "Label decoding: N ms", "Printer driver setup: N ms",
                "Linux spooler submission: N ms", "Total Linux print submission: N ms; result: accepted"}));
  EXPECT_EQ(err.find("never-logged-token"), std::string::npos);

  auto seen = follow_job("TestPDF", id);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), "completed");

  fs::path out;
  for (auto& e : fs::directory_iterator(kPdfOut)) {
    const std::string name = e.path().filename().string();
    // The "-job_" in front of the number keeps ids apart: job 7 looks for "-job_7.pdf", which a
    // file ending in "-job_17.pdf" does not match.
    const std::string suffix = "-job_" + std::to_string(id) + ".pdf";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out = e.path();
  }
  ASSERT_FALSE(out.empty()) << "no cups-pdf output for job " << id;
  const std::string info = output_of("pdfinfo '" + out.string() + "'");
  // The leading newline ties the match to the start of a line. The 144 x 72 points below are 2 x 1
  // inches at 72 points per inch.
  EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +1\n"))) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("\nPage size: +144 x 72 pts\n"))) << info;

  // The page's pixels at 300 dpi are the label's.
  const fs::path ppm = fs::temp_directory_path() / ("tovik-label-" + std::to_string(id));
  ASSERT_EQ(sh("pdftoppm -r 300 -singlefile '" + out.string() + "' '" + ppm.string() + "'"), 0);
  std::ifstream in(ppm.string() + ".ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  in >> magic >> w >> h >> maxv;
  // Exactly one whitespace byte separates the header from the pixels. Skipping more would swallow
  // pixel bytes that happen to look like whitespace.
  in.get();
  ASSERT_EQ(magic, "P6");
  // 144 points are 2 inches, which at 300 dpi makes 600 pixels; 72 points make 300.
  ASSERT_EQ(w, 600);
  ASSERT_EQ(h, 300);
  std::vector<uint8_t> px(600 * 300 * 3);
  in.read(reinterpret_cast<char*>(px.data()), px.size());
  fs::remove(ppm.string() + ".ppm");
  const auto want = testing::pattern_rgb(600, 300);
  // The points lie inside the areas of the pattern, away from their edges: black block, white just
  // below it, white, red, green and blue. A turned or mirrored page would put another colour
  // there. The tolerance of 40 leaves room for JPEG loss and rendering.
  for (auto [x, y] : {std::pair{20, 20}, {75, 120}, {200, 50}, {450, 60}, {150, 250}, {500, 250}}) {
    for (int c = 0; c < 3; ++c) {
      const size_t i = (static_cast<size_t>(y) * 600 + x) * 3 + c;
      EXPECT_NEAR(px[i], want[i], 40) << "pixel " << x << "," << y << " channel " << c;
    }
  }
}

TEST_F(PrintingCups, PrintsOneTwoByOneLabelOnTheZebraDriver) {
  // The output folder can hold labels of earlier runs, so this job's file is found by comparing
  // with what was there before.
  std::set<fs::path> before;
  for (auto& e : fs::directory_iterator(kZebraOut)) before.insert(e.path());
  auto r = submit_label_pdf(request("TestZebra"));
  ASSERT_TRUE(r) << r.message();
  const int id = job_id_of(*r);
  ASSERT_GT(id, 0) << *r;
  auto seen = follow_job("TestZebra", id);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back(), "completed");

  std::vector<fs::path> added;
  // A completed job does not mean the sink has finished its file, so the folder is looked at for
  // up to 100 x 50 ms, about 5 seconds. The search ends with the first scan that finds something
  // new.
  for (int i = 0; i < 100 && added.empty(); ++i) {
    for (auto& e : fs::directory_iterator(kZebraOut))
      if (!before.count(e.path()) && e.path().extension() == ".zpl") added.push_back(e.path());
    if (added.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(added.size(), 1u);
  std::ifstream in(added[0], std::ios::binary);
  const std::string zpl((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One graphic of 51 bytes (406 dots) per row and 203 rows: 2 x 1 inch at 203 dpi.
  EXPECT_NE(zpl.find("~DGR:CUPS.GRF,10353,51,"), std::string::npos) << zpl.substr(0, 200);
  EXPECT_NE(zpl.find("^PW406\n"), std::string::npos);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = zpl.find(what); at != std::string::npos; at = zpl.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("~DGR:"), 1u);
  EXPECT_EQ(count("^XGR:CUPS.GRF,1,1"), 1u);  // printed once
}

TEST_F(PrintingCups, UnknownPrinterSendsNothing) {
  // Counted over all queues, so a job that went to some other printer instead would show as well.
  const int before = job_count(nullptr);
  auto r = submit_label_pdf(request("NoSuchQueue"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Selected printer is not installed on Linux.");
  EXPECT_EQ(job_count(nullptr), before);
}

TEST_F(PrintingCups, SchedulerNotAnswering) {
  // A socket nobody accepts on is what a client sees of a scheduler that is not running.
  FakeSchedulerSocket sock("tovik-dead-cups");
  // The socket is bound but never listened on, so connecting is refused at once with ECONNREFUSED,
  // the 111 in the expected text.
  ASSERT_TRUE(sock.bound);
  const std::string& path = sock.path;
  // A server name that starts with a slash is taken by CUPS as the path of a domain socket.
  cupsSetServer(path.c_str());
  const std::string want = "Linux printer discovery failed: Cannot connect to the CUPS scheduler at " + path +
                           ": Connection refused (os error 111)";
  auto list = list_printers();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.message(), want);
  auto r = submit_label_pdf(request("TestPDF"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), want);
  auto st = get_print_job_status("TestPDF", "TovikLabel-1");
  // Unlike listing and printing, the status call turns a failed connection into the ordinary
  // answer "unknown".
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "unknown");
}

TEST_F(PrintingCups, HungSchedulerIsGivenUp) {
  // Accepts and reads, never answers.
  FakeSchedulerSocket sock("tovik-hung-cups");
  ASSERT_TRUE(sock.bound);
  const std::string& path = sock.path;
  const int fd = sock.fd;
  ASSERT_EQ(listen(fd, 8), 0);
  std::atomic<bool> stop{false};
  // Connections are accepted and kept open, so the client meets silence rather than a closed
  // socket. Incoming bytes are drained without blocking, so its writes do not stall, and the 50 ms
  // poll lets the thread notice `stop` soon.
  std::thread server([&] {
    std::vector<int> conns;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) conns.push_back(accept(fd, nullptr, nullptr));
      char buf[4096];
      for (int c : conns) (void)!recv(c, buf, sizeof buf, MSG_DONTWAIT);
    }
    for (int c : conns) close(c);
  });
  // Short limits let three calls against the silent socket finish within the 5 seconds checked at
  // the end. They apply beyond this test and are therefore set back below.
  platform::set_cups_timeouts_for_testing(500, 0.5);
  cupsSetServer(path.c_str());
  const auto started = std::chrono::steady_clock::now();
  auto list = list_printers();
  auto r = submit_label_pdf(request("TestPDF"));
  auto st = get_print_job_status("TestPDF", "TovikLabel-1");
  const auto took = std::chrono::steady_clock::now() - started;
  cupsSetServer(nullptr);
  platform::set_cups_timeouts_for_testing(5000, 15.0);
  // The results are only stored until here, and the assertions come after the join. An assertion
  // that returned earlier would destroy a joinable std::thread, which ends the process, and would
  // leave the short limits in force.
  stop = true;
  server.join();
  const std::string want = "Linux printer discovery failed: The CUPS scheduler at " + path +
                           " did not answer: Connection timed out (os error 110)";
  ASSERT_FALSE(list);
  EXPECT_EQ(list.message(), want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), want);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "unknown");
  EXPECT_LT(took, 5s);
}

TEST_F(PrintingCups, SchedulerStopped) {
  // A print before keeps its connection for the next one; the scheduler's going away shows.
  auto before = submit_label_pdf(request("TestPDF"));
  ASSERT_EQ(sh((kSource / "scripts/stop-cups").string()), 0);
  auto list = list_printers();
  auto r = submit_label_pdf(request("TestPDF"));
  ASSERT_EQ(sh((kSource / "scripts/start-cups").string()), 0);
  auto after = submit_label_pdf(request("TestPDF"));
  // Restarted between two prints: the kept connection is stale and a new one is made.
  const bool restarted =
      sh((kSource / "scripts/stop-cups").string()) == 0 && sh((kSource / "scripts/start-cups").string()) == 0;
  auto after_restart = submit_label_pdf(request("TestPDF"));
  ASSERT_TRUE(before) << before.message();
  EXPECT_TRUE(after) << after.message();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(after_restart) << after_restart.message();
  ASSERT_FALSE(list);
  // Only the start of the message and the presence of an errno are checked, as the default server
  // address and the exact error are not fixed by this test.
  EXPECT_EQ(
      list.message().rfind("Linux printer discovery failed: Cannot connect to the CUPS scheduler at ", 0), 0u)
      << list.message();
  EXPECT_NE(list.message().find(" (os error "), std::string::npos) << list.message();
  ASSERT_FALSE(r);
  // Printing stops at the discovery step, so it reports the same text as listing the printers.
  EXPECT_EQ(r.message(), list.message());
  // No queues is not an error: the answer is then an empty list (checked on the scripted spooler).
}

TEST_F(PrintingCups, QueueWithoutLabelPaperSendsNothing) {
  ASSERT_EQ(sh("lpadmin -p TestLetter -E -v socket://127.0.0.1:9 -m drv:///sample.drv/laserjet.ppd"), 0);
  const int before = job_count("TestLetter");
  auto r = submit_label_pdf(request("TestLetter"));
  const int after = job_count("TestLetter");
  // Removed before the assertions, so a failure does not leave the queue for later tests.
  sh("lpadmin -x TestLetter");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.message(),
      "Printer driver reports 8.50 x 11.00 inches, not 2 x 1. Configure a 2 x 1-inch paper size in the Linux "
      "printer driver before testing.");
  EXPECT_EQ(after, before);
}

TEST_F(PrintingCups, PrinterChangedBetweenPrintsGetsTheNewPaper) {
  // A queue of its own, stopped so nothing reaches the device; its paper settings are kept
  // between prints only while its configuration time stays the same.
  ASSERT_EQ(sh("lpadmin -p TestMedia -E -v socket://127.0.0.1:9 -m drv:///sample.drv/zebra.ppd && "
               "cupsdisable TestMedia"),
            0);
  // The creation and the change to the laserjet driver have to fall in different seconds.
  // Otherwise the configuration time would look unchanged and the label paper kept from the first
  // print would still count as current.
  std::this_thread::sleep_for(1100ms);  // the time has whole seconds
  auto label1 = submit_label_pdf(request("TestMedia"));
  // Second print with nothing changed, the case where the kept paper settings can be used.
  auto label2 = submit_label_pdf(request("TestMedia"));
  const bool changed = sh("lpadmin -p TestMedia -m drv:///sample.drv/laserjet.ppd") == 0;
  auto letter = submit_label_pdf(request("TestMedia"));
  // Same reason as above, now for the change back: the letter paper just read must carry an older
  // second than the next configuration.
  std::this_thread::sleep_for(1100ms);
  auto letter_again = submit_label_pdf(request("TestMedia"));
  const bool changed_back = sh("lpadmin -p TestMedia -m drv:///sample.drv/zebra.ppd") == 0;
  auto label3 = submit_label_pdf(request("TestMedia"));
  // The label jobs are still held in the disabled queue, so they are cancelled before it is
  // removed.
  sh("cancel -a TestMedia; lpadmin -x TestMedia");
  ASSERT_TRUE(changed && changed_back);
  EXPECT_TRUE(label1) << label1.message();
  EXPECT_TRUE(label2) << label2.message();
  const std::string letter_text =
      "Printer driver reports 8.50 x 11.00 inches, not 2 x 1. Configure a 2 x 1-inch paper size in the Linux "
      "printer driver before testing.";
  ASSERT_FALSE(letter);
  EXPECT_EQ(letter.message(), letter_text);
  ASSERT_FALSE(letter_again);
  EXPECT_EQ(letter_again.message(), letter_text);
  EXPECT_TRUE(label3) << label3.message();
}

TEST_F(PrintingCups, RefusedJob) {
  // The queue stays installed and is still found, so the failure comes from the submission itself,
  // with the scheduler's own text and IPP status.
  ASSERT_EQ(sh("cupsreject TestPDF"), 0);
  const int before = job_count("TestPDF");
  auto r = submit_label_pdf(request("TestPDF"));
  const int after = job_count("TestPDF");
  // Accepting again comes before the assertions, because later tests print on this queue too.
  sh("cupsaccept TestPDF");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.message(),
      "Linux spooler rejected print job: Destination \"TestPDF\" is not accepting jobs. (IPP status 0x0506)");
  EXPECT_EQ(after, before);
}

TEST_F(PrintingCups, JobStatusFollowsAJobFromQueuedToCompleted) {
  // With the queue disabled the job cannot move on, which makes "queued" a certain answer rather
  // than a race with the printer.
  ASSERT_EQ(sh("cupsdisable TestPDF"), 0);
  auto r = submit_label_pdf(request("TestPDF"));
  // A failed submission gives id 0 here, so the queue is enabled again before the failure is
  // asserted.
  const int id = r ? job_id_of(*r) : 0;
  auto held = get_print_job_status("TestPDF", "TovikLabel-" + std::to_string(id));
  // The job exists but belongs to TestPDF; asked for under another printer it has to be unknown.
  auto other_printer = get_print_job_status("TestZebra", "TovikLabel-" + std::to_string(id));
  ASSERT_EQ(sh("cupsenable TestPDF"), 0);
  ASSERT_TRUE(r) << r.message();
  ASSERT_GT(id, 0);
  EXPECT_EQ(*held, "queued");
  EXPECT_EQ(*other_printer, "unknown");

  auto seen = follow_job("TestPDF", id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "completed");
  // Polling every 50 ms can miss a short state, so each answer is checked against the allowed set
  // instead of demanding the full sequence.
  for (auto& s : seen) EXPECT_TRUE(s == "queued" || s == "printing" || s == "completed") << s;

  // The first is well formed but names no job, and the last is too large for a 32-bit id. The
  // others lack the prefix, the digits or a clean end. All of them are answered with "unknown",
  // not with an error.
  for (const char* bad :
       {"TovikLabel-99999999", "TovikLabel-", "TovikLabel-1x", "42", "", "TovikLabel-99999999999"}) {
    auto s = get_print_job_status("TestPDF", bad);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "unknown") << bad;
  }
}

}  // namespace
}  // namespace tovik::printing
