// Native time of one label print (discovery with the decode under it, driver setup, submission,
// split at the timing lines) against the floor measured in the same run: a bare TurboJPEG decode of the same
// JPEG plus a bare Create-Job + Send-Document of the same PDF bytes on a connection that is
// already open (a bare Print-Job is reported beside it). The first print after start and the
// first after each change of the printer's configuration are reported apart from the warm ones.
// Runs on a queue of its own that is stopped, so no filter runs; every job is cancelled at once
// and the queue removed at the end. The scheduler spools each job to its spool folder, so the
// bench refuses to run when that folder is on a memory file system.
//
//   printing_bench [warm-runs]
//   printing_bench --floor PDF-FILE QUEUE [runs]   only the floor, for the page bench: the bare decode
//     and the bare Create-Job + Send-Document of that file's bytes on an existing queue (each job
//     cancelled at once), printed as medians on "floor\t…" lines
#include <cups/cups.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/printing/fixtures.h"
#include "platform/spooler/spooler.h"
#include "printing/submission.h"

#include "../disk.h"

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

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The scheduler's spool folder (RequestRoot), where every job's document is written.
std::string spool_folder() {
  std::ifstream in("/etc/cups/cups-files.conf");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RequestRoot ", 0) == 0) return line.substr(12);
  return "/var/spool/cups";
}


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

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s failed: %s\n", what, cupsLastErrorString());
  std::exit(1);
}

// The job attributes the real path sends, on a request for the bench queue.
ipp_t* job_request(ipp_op_t op, const std::string& uri) {
  ipp_t* req = ippNewRequest(op);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Tovik Label 2 x 1");
  if (op == IPP_OP_PRINT_JOB)
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_PDF);
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, "custom_2x1in_2x1in");
  ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-scaling", nullptr, "none");
  return req;
}

int job_id_in(ipp_t* response) {
  ipp_attribute_t* a = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  return a ? ippGetInteger(a, 0) : 0;
}

struct BareJobs {
  http_t* http;
  std::string queue, uri, resource;
  std::vector<int> made;

  // Create-Job, then Send-Document with the bytes.
  double create_and_send(const std::vector<uint8_t>& pdf) {
    auto t0 = Clock::now();
    ipp_t* resp = cupsDoRequest(http, job_request(IPP_OP_CREATE_JOB, uri), resource.c_str());
    const int id = job_id_in(resp);
    ippDelete(resp);
    if (id <= 0 ||
        cupsStartDocument(http, queue.c_str(), id, "bench", CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http, reinterpret_cast<const char*>(pdf.data()), pdf.size()) !=
            HTTP_STATUS_CONTINUE ||
        cupsFinishDocument(http, queue.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
      die("bare Create-Job + Send-Document");
    const double ms = ms_between(t0, Clock::now());
    made.push_back(id);
    return ms;
  }

  // One Print-Job carrying the bytes.
  double print_job(const std::vector<uint8_t>& pdf) {
    auto t0 = Clock::now();
    ipp_t* req = job_request(IPP_OP_PRINT_JOB, uri);
    if (cupsSendRequest(http, req, resource.c_str(), CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http, reinterpret_cast<const char*>(pdf.data()), pdf.size()) !=
            HTTP_STATUS_CONTINUE)
      die("bare Print-Job");
    ipp_t* resp = cupsGetResponse(http, resource.c_str());
    ippDelete(req);
    const int id = job_id_in(resp);
    ippDelete(resp);
    if (id <= 0 || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) die("bare Print-Job");
    const double ms = ms_between(t0, Clock::now());
    made.push_back(id);
    return ms;
  }

  // Cancels what was made so far (the scheduler keeps a bounded number of jobs).
  void cancel_all() {
    for (int id : made) cupsCancelJob2(http, queue.c_str(), id, 0);
    made.clear();
  }
};

// Opens the one connection the bare jobs share, for `queue`.
void connect_bare(BareJobs& bare, const std::string& queue) {
  bare.queue = queue;
  bare.http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
  if (!bare.http) die("connect");
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  bare.uri = uri;
  bare.resource = "/printers/" + queue;
}

bool refuses_spool_folder() {
  const std::string spool = spool_folder();
  const tovik::bench::Disk disk = tovik::bench::disk_of(spool);
  if (disk == tovik::bench::Disk::unknown) {
    std::perror(spool.c_str());
    return true;
  }
  if (disk == tovik::bench::Disk::memory) {
    std::fprintf(stderr,
                 "printing bench: the spool folder %s is on a memory file system; its figures would "
                 "mean nothing\n",
                 spool.c_str());
    return true;
  }
  return false;
}

// The floor alone for the bytes of `file` on `queue`, which must exist; the caller times the rest.
int floor_only(const char* file, const std::string& queue, int n) {
  if (refuses_spool_folder()) return 1;
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::perror(file);
    return 1;
  }
  if (std::string(pdf.begin(), pdf.end()).find("/Filter /DCTDecode /Length ") == std::string::npos) {
    std::fprintf(stderr, "%s is not a label PDF with one JPEG\n", file);
    return 1;
  }
  const auto jpeg = jpeg_of(pdf);
  std::vector<uint8_t> pixels(600 * 300 * 3);
  BareJobs bare;
  connect_bare(bare, queue);
  std::vector<double> decode, job;
  for (int i = -5; i < n; ++i) {
    const double d = bare_decode(jpeg, pixels);
    const double j = bare.create_and_send(pdf);
    bare.cancel_all();
    if (i < 0) continue;  // warm-up
    decode.push_back(d);
    job.push_back(j);
  }
  httpClose(bare.http);
  std::printf("bare floor on %s, %zu bytes, %d runs, medians (ms); spool folder %s: %s\n", queue.c_str(),
              pdf.size(), n, spool_folder().c_str(), tovik::bench::mount_of(spool_folder()).c_str());
  std::printf("floor\tCreate-Job + Send-Document\t%.3f\n", median(job));
  std::printf("floor\tdecode\t%.3f\n", median(decode));
  return 0;
}

int job_id_of(const std::string& result) {
  const std::string key = "TovikLabel-";
  size_t at = result.find(key);
  return at == std::string::npos ? 0 : std::atoi(result.c_str() + at + key.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--floor") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: printing_bench --floor PDF-FILE QUEUE [runs]\n");
      return 2;
    }
    return floor_only(argv[2], argv[3], argc > 4 ? std::max(5, std::atoi(argv[4])) : 30);
  }
  const int n = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  const int changes = 5;
  const std::string spool = spool_folder();
  if (refuses_spool_folder()) return 1;
  if (run(TOVIK_SOURCE_DIR "/scripts/start-cups >/dev/null") != 0) return 1;
  if (run("lpadmin -p TovikBench -E -v cups-pdf:/tovik -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null && "
          "cupsdisable TovikBench") != 0)
    return 1;

  const auto pdf = tovik::printing::testing::label_pdf();
  const auto jpeg = jpeg_of(pdf);
  std::vector<uint8_t> pixels(600 * 300 * 3);

  BareJobs bare;
  connect_bare(bare, kQueue);

  struct Stages {
    std::vector<double> total, discovery, driver, submission;
  } warm, changed, first;
  std::vector<double> floor_decode, floor_job, floor_print_job;
  auto print_once = [&](Stages& into) {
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
      std::exit(1);
    }
    bare.made.push_back(job_id_of(*r));
    // marks: started, discovery, decoding, driver setup, spooler submission, total
    into.total.push_back(ms_between(start, end));
    into.discovery.push_back(ms_between(marks[0], marks[2]));
    into.driver.push_back(ms_between(marks[2], marks[3]));
    into.submission.push_back(ms_between(marks[3], marks[4]));
  };

  // The configuration time has whole seconds: wait past the second of the last change, so the
  // next print sees a new time and the warm ones after it are not taken for changed ones, and
  // past the scheduler's own deferred write of its configuration (about a second).
  auto change_printer = [&](int k) {
    run("lpadmin -p TovikBench -L 'bench change " + std::to_string(k) + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  };

  print_once(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = -5; i < n; ++i) {
    if (i >= 0 && i % std::max(1, n / changes) == 0) {
      change_printer(i);
      print_once(changed);
    }
    Stages scratch;
    print_once(i < 0 ? scratch : warm);
    const double d1 = bare_decode(jpeg, pixels);
    const double d2 = bare.create_and_send(pdf);
    const double d3 = bare.print_job(pdf);
    bare.cancel_all();
    if (i < 0) continue;  // warm-up
    floor_decode.push_back(d1);
    floor_job.push_back(d2);
    floor_print_job.push_back(d3);
  }
  bare.cancel_all();
  httpClose(bare.http);
  run("cancel -a TovikBench 2>/dev/null; lpadmin -x TovikBench");

  std::vector<double> floor;
  for (size_t i = 0; i < floor_decode.size(); ++i) floor.push_back(floor_decode[i] + floor_job[i]);
  const double f = median(floor);
  std::printf("label print on %s, %d warm runs, medians (ms)\n", kQueue, n);
  std::printf("  spool folder %s: %s\n", spool.c_str(), tovik::bench::mount_of(spool).c_str());
  auto report = [&](const char* title, const Stages& s) {
    std::printf("  %s (%zu)\n", title, s.total.size());
    // The label is decoded while the scheduler answers discovery: one figure for both.
    std::printf("    discovery + decoding   %8.3f   (bare decode %.3f)\n", median(s.discovery),
                median(floor_decode));
    std::printf("    printer driver setup   %8.3f\n", median(s.driver));
    std::printf("    spooler submission     %8.3f   (bare Create-Job + Send-Document %.3f)\n",
                median(s.submission), median(floor_job));
    std::printf("    native total           %8.3f   (%.2fx the floor)\n", median(s.total),
                median(s.total) / f);
  };
  report("warm", warm);
  report("first print after start", first);
  report("first print after a printer change", changed);
  std::printf(
      "  floor: bare decode %.3f + bare Create-Job + Send-Document %.3f = %.3f (bare Print-Job %.3f)\n",
      median(floor_decode), median(floor_job), f, median(floor_print_job));
  std::printf("  ratio warm total / floor %8.2fx  (target 1.5x)\n", median(warm.total) / f);
  // Machine-readable: figure, floor, measured, ratio, target.
  auto line = [&](const char* figure, double measured, const char* target) {
    std::printf("%s\t%.3f\t%.3f\t%.2f\t%s\n", figure, f, measured, measured / f, target);
  };
  line("printing: warm submit_label_pdf", median(warm.total), "1.5x");
  line("printing: first submit_label_pdf after start", median(first.total), "-");
  line("printing: first submit_label_pdf after a printer change", median(changed.total), "-");
  return 0;
}
