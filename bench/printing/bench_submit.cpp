// Native time of one label print (decode + page + submit, split at the timing lines) against the
// floor measured in the same run: a bare TurboJPEG decode of the same JPEG plus one bare CUPS job
// of the same PDF bytes. Runs on a queue of its own that is stopped, so no filter runs; its jobs
// are cancelled and the queue removed at the end.
#include <cups/cups.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../tests/printing/fixtures.h"
#include "platform/spooler/spooler.h"
#include "printing/submission.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kQueue = "TovikBench";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run(const char* cmd) { return std::system(cmd); }

// The JPEG inside the label PDF, as the reader finds it.
std::vector<uint8_t> jpeg_of(const std::vector<uint8_t>& pdf) {
  std::string s(pdf.begin(), pdf.end());
  size_t at = s.find("/Filter /DCTDecode /Length ") + 27;
  size_t len = std::stoul(s.substr(at));
  size_t start = s.find("stream\n", at) + 7;
  return {pdf.begin() + static_cast<long>(start), pdf.begin() + static_cast<long>(start + len)};
}

double bare_decode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& out) {
  auto t0 = Clock::now();
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  auto* buf = const_cast<unsigned char*>(jpeg.data());
  tjDecompressHeader3(tj, buf, jpeg.size(), &w, &h, &ss, &cs);
  tjDecompress2(tj, buf, jpeg.size(), out.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  return ms_between(t0, Clock::now());
}

double bare_job(const std::vector<uint8_t>& pdf) {
  auto t0 = Clock::now();
  http_t* http =
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
  int id = cupsCreateJob(http, kQueue, "bench", 0, nullptr);
  if (id <= 0 || cupsStartDocument(http, kQueue, id, "bench", CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE ||
      cupsWriteRequestData(http, reinterpret_cast<const char*>(pdf.data()), pdf.size()) !=
          HTTP_STATUS_CONTINUE ||
      cupsFinishDocument(http, kQueue) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    std::fprintf(stderr, "bare job failed: %s\n", cupsLastErrorString());
    std::exit(1);
  }
  httpClose(http);
  return ms_between(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  if (run(TOVIK_SOURCE_DIR "/scripts/start-cups >/dev/null") != 0) return 1;
  if (run("lpadmin -p TovikBench -E -v cups-pdf:/tovik -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null && "
          "cupsdisable TovikBench") != 0)
    return 1;

  const auto pdf = tovik::printing::testing::label_pdf();
  const auto jpeg = jpeg_of(pdf);
  std::vector<uint8_t> pixels(600 * 300 * 3);

  std::vector<double> total, discovery, decoding, driver, submission, floor_decode, floor_job;
  for (int i = -5; i < n; ++i) {
    tovik::printing::PrintRequest q;
    q.printer = kQueue;
    q.pdf_bytes = pdf;
    q.request_id = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
    std::vector<Clock::time_point> marks;
    const auto start = Clock::now();
    auto r = tovik::printing::print_label_pdf(std::move(q), tovik::platform::spooler(),
                                              tovik::platform::posix_env(),
                                              [&](std::string_view) { marks.push_back(Clock::now()); });
    const auto end = Clock::now();
    if (!r || marks.size() != 6) {
      std::fprintf(stderr, "print failed: %s\n", r ? "unexpected timing lines" : r.message().c_str());
      return 1;
    }
    const double d1 = bare_decode(jpeg, pixels);
    const double d2 = bare_job(pdf);
    if (i < 0) continue;  // warm-up
    // marks: started, discovery, decoding, driver setup, spooler submission, total
    total.push_back(ms_between(start, end));
    discovery.push_back(ms_between(marks[0], marks[1]));
    decoding.push_back(ms_between(marks[1], marks[2]));
    driver.push_back(ms_between(marks[2], marks[3]));
    submission.push_back(ms_between(marks[3], marks[4]));
    floor_decode.push_back(d1);
    floor_job.push_back(d2);
  }

  run("cancel -a TovikBench 2>/dev/null; lpadmin -x TovikBench");

  std::vector<double> floor;
  for (size_t i = 0; i < total.size(); ++i) floor.push_back(floor_decode[i] + floor_job[i]);
  const double f = median(floor), t = median(total);
  std::printf("label print, %d runs, medians (ms)\n", n);
  std::printf("  printer discovery      %8.3f\n", median(discovery));
  std::printf("  label decoding         %8.3f   (bare decode %.3f: %.2fx)\n", median(decoding),
              median(floor_decode), median(decoding) / median(floor_decode));
  std::printf("  printer driver setup   %8.3f\n", median(driver));
  std::printf("  spooler submission     %8.3f   (bare CUPS job %.3f)\n", median(submission),
              median(floor_job));
  std::printf("  native total           %8.3f\n", t);
  std::printf("  floor (decode + job)   %8.3f\n", f);
  std::printf("  ratio total / floor    %8.2fx  (target 1.5x)\n", t / f);
  return 0;
}
