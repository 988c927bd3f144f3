// Save latency of the print queue store against the raw I/O floor measured in the same run.
//
// usage: queue_store_bench [folder on the disk to measure] [runs]
// The folder must not be a tmpfs (fsync would cost nothing there); the default is under /var/tmp.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "queue_store/queue_store.h"

namespace {

namespace fs = std::filesystem;
namespace qs = tovik::queue_store;
using tovik::json::Value;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void die(const std::string& what) {
  std::fprintf(stderr, "queue_store_bench: %s\n", what.c_str());
  std::exit(1);
}

// A job with the members the page usually sets.
Value typical_job(size_t i, size_t item_bytes) {
  Value j = Value::object();
  j["id"] = std::to_string(10000000 + i);
  j["buyer"] = "buyer_" + std::to_string(i);
  j["item"] = item_bytes ? std::string(item_bytes, 'x') : "Holo card #" + std::to_string(i) + " (near mint)";
  j["status"] = i % 3 ? "pending" : "submitted";
  j["createdAt"] = uint64_t{1700000000000} + i;
  j["receivedAt"] = uint64_t{1700000000500} + i;
  j["source"] = "real";
  j["simulated"] = false;
  j["reprint"] = false;
  j["printRequestId"] = "0b9c3f4e-1a2b-4c3d-8e9f-" + std::to_string(100000000000 + i);
  j["printer"] = "Label_Printer";
  j["submittedAt"] = uint64_t{1700000001000} + i;
  j["cupsJobId"] = Value();
  j["cupsStatus"] = Value();
  return j;
}

Value jobs_of(size_t n, size_t item_bytes = 0) {
  Value jobs = Value::array();
  for (size_t i = 0; i < n; ++i) jobs.push_back(typical_job(i, item_bytes));
  return jobs;
}

// 1000 jobs whose file text is as close to the size limit as whole bytes allow.
Value jobs_at_cap() {
  size_t base = qs::write_envelope(1, jobs_of(1000, 1))->size();
  size_t per_job = (qs::kMaxQueueBytes - base) / 1000 + 1;
  Value jobs = jobs_of(1000, per_job);
  size_t size = qs::write_envelope(99, jobs)->size();
  jobs[0]["item"] = std::string(per_job - (size - qs::kMaxQueueBytes), 'x');
  return jobs;
}

// The same bytes through the plainest durable sequence: create, write, fsync, close, rename,
// folder fsync; once for the backup and once for the primary, as a save does.
double raw_floor(const fs::path& dir, const std::string& backup_bytes, const std::string& text) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) die("cannot open " + dir.string());
  auto t0 = Clock::now();
  auto one = [&](const char* tmp, const char* name, const std::string& bytes) {
    int fd = ::openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) die("floor: create");
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) die("floor: write");
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) die("floor: fsync");
    ::close(fd);
    if (::renameat(dfd, tmp, dfd, name) != 0) die("floor: rename");
    if (::fsync(dfd) != 0) die("floor: folder fsync");
  };
  if (!backup_bytes.empty()) one("b.tmp", "b", backup_bytes);
  one("p.tmp", "p", text);
  double t = ms_since(t0);
  ::close(dfd);
  return t;
}

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double median() {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double p90() {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 9 / 10)];
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path base;
  if (argc > 1) {
    base = fs::path(argv[1]) / "queue-store-bench";
    fs::create_directories(base);
  } else {
    char tmpl[] = "/var/tmp/queue-store-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    base = tmpl;
  }
  const int runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 30;
  struct statfs sfs {};
  ::statfs(base.c_str(), &sfs);
  std::printf("queue save on %s%s; median (p90) of %d runs, times in ms\n", base.c_str(),
              sfs.f_type == 0x01021994 ? " (tmpfs: fsync is free here, figures are meaningless)" : "", runs);
  std::printf("%-10s %9s | %7s | %15s %8s | %8s %10s %9s %7s %8s | %7s\n", "jobs", "bytes", "floor", "save",
              "/floor", "validate", "revision", "serialize", "io", "io/floor", "load");

  struct Case {
    const char* name;
    Value jobs;
  };
  std::vector<Case> cases;
  cases.push_back({"0", jobs_of(0)});
  cases.push_back({"100", jobs_of(100)});
  cases.push_back({"1000", jobs_of(1000)});
  cases.push_back({"1000@8MiB", jobs_at_cap()});

  bool targets_met = true;
  for (auto& c : cases) {
    const fs::path data = base / c.name / "data";
    const fs::path floor_dir = base / c.name / "floor";
    fs::remove_all(base / c.name);
    fs::create_directories(floor_dir);
    tovik::platform::FixedFoldersAppHandle app(data, std::nullopt);
    const fs::path path = data / std::string(qs::kQueueFileName);

    uint64_t rev = 0;
    auto save = [&] {
      // The command's body; the dispatcher hands the parsed jobs over without a copy.
      auto r = qs::save_queue(app, c.jobs, rev);
      if (!r.ok()) die("save: " + r.message());
      rev = *r;
    };
    save();  // so that every measured save finds a primary and writes a backup

    Stats floor, total, validate, read, serialize, io, load;
    size_t bytes = 0;
    const int n = std::string(c.name).find("MiB") != std::string::npos ? std::max(3, runs / 3) : runs;
    for (int i = 0; i < n; ++i) {
      // The real command, end to end.
      auto t0 = Clock::now();
      save();
      total.add(ms_since(t0));

      // The same save, phase by phase.
      t0 = Clock::now();
      if (!qs::validate_queue_jobs(c.jobs).ok()) die("validate");
      validate.add(ms_since(t0));
      t0 = Clock::now();
      auto current = qs::read_queue_revision(tovik::platform::posix_files(), path);
      if (!current.ok() || !current->has_value()) die("read");
      read.add(ms_since(t0));
      const std::string previous = *std::optional<std::string>([&] {
        FILE* f = std::fopen(path.c_str(), "rb");
        std::string s(fs::file_size(path), '\0');
        if (!f || std::fread(s.data(), 1, s.size(), f) != s.size()) die("read previous");
        std::fclose(f);
        return s;
      }());
      t0 = Clock::now();
      auto text = qs::write_envelope(rev + 1, c.jobs);
      if (!text.ok()) die("serialize");
      serialize.add(ms_since(t0));
      bytes = text->size();
      if (bytes > qs::kMaxQueueBytes) die("case is over the size limit");
      t0 = Clock::now();
      if (auto b = qs::write_backup(tovik::platform::posix_files(), path); !b.ok()) die(b.message());
      if (auto r = qs::replace_queue_file(tovik::platform::posix_files(), path, *text); !r.ok())
        die(r.message());
      io.add(ms_since(t0));
      ++rev;

      // The floor for the same bytes.
      floor.add(raw_floor(floor_dir, previous, *text));
      fs::remove(floor_dir / "p");
      fs::remove(floor_dir / "b");

      t0 = Clock::now();
      if (!qs::native_queue_load(app).ok()) die("load");
      load.add(ms_since(t0));
    }

    const double fl = floor.median(), tot = total.median(), ser = serialize.median();
    std::printf("%-10s %9zu | %7.3f | %7.3f (%6.3f) %7.2fx | %8.3f %10.3f %9.3f %7.3f %7.2fx | %7.3f\n",
                c.name, bytes, fl, tot, total.p90(), tot / fl, validate.median(), read.median(), ser,
                io.median(), io.median() / fl, load.median());
    if (std::string(c.name) == "1000") {
      const bool within = tot <= 2 * fl + ser;
      const bool fast = ser < 1.5;
      targets_met = targets_met && within && fast;
      std::printf(
          "  1000 jobs: save %.3f ms vs 2 x floor + serialize = %.3f ms: %s; serialize %.3f ms vs 1.5 ms: "
          "%s\n",
          tot, 2 * fl + ser, within ? "met" : "MISSED", ser, fast ? "met" : "MISSED");
    }
  }
  if (argc <= 1) fs::remove_all(base);
  std::printf("targets %s\n", targets_met ? "met" : "MISSED");
  return 0;
}
