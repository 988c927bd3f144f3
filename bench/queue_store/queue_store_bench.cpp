// Latency of native_queue_save, from the page's argument text to the durable rename, against the raw
// I/O floor measured in the same run.
//
// usage: queue_store_bench [folder on the disk to measure] [runs]
// The folder must not be a tmpfs (fsync would cost nothing there); the default is under /var/tmp.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "queue_store/queue_store.h"

#include "../disk.h"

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

// The plainest durable sequence a save can be, on files that exist as the real ones do: link the
// current primary to the backup's temporary name and rename it over the backup, then create,
// write, fsync, close and rename the new bytes over the primary, and fsync the folder once.
double raw_floor(const fs::path& dir, const std::string& text) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) die("cannot open " + dir.string());
  auto t0 = Clock::now();
  if (::linkat(dfd, "p", dfd, "b.tmp", 0) != 0) die("floor: link");
  if (::renameat(dfd, "b.tmp", dfd, "b") != 0) die("floor: rename backup");
  int fd = ::openat(dfd, "p.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) die("floor: create");
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) die("floor: write");
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) die("floor: fsync");
  ::close(fd);
  if (::renameat(dfd, "p.tmp", dfd, "p") != 0) die("floor: rename");
  if (::fsync(dfd) != 0) die("floor: folder fsync");
  double t = ms_since(t0);
  ::close(dfd);
  return t;
}

// The page's argument text of native_queue_save.
std::string args_text(const Value& jobs, uint64_t revision) {
  return "{\"jobs\":" + tovik::json::to_string(jobs) + ",\"expectedRevision\":" + std::to_string(revision) +
         "}";
}

// What the dispatcher does with that text: one read with the jobs streamed to the store, then the
// save.
tovik::Result<uint64_t> command(const tovik::platform::AppHandle& app, const std::string& args) {
  qs::StreamedJobs jobs;
  tovik::json::ReadOptions options;
  options.byte_array_member = [](std::string_view k) { return k == "pdfBytes"; };
  options.streamed_array_member = [&](std::string_view k) -> tovik::json::ValueSink* {
    return k == "jobs" ? &jobs : nullptr;
  };
  auto doc = tovik::json::parse_document(args, options);
  if (!doc.ok()) return doc.error();
  const Value& expected = doc->value["expectedRevision"];
  if (!expected.is_number_unsigned()) return tovik::make_error("expectedRevision");
  return qs::save_queue(app, jobs, expected.get<uint64_t>());
}

// The command's reading of its argument text alone.
double read_args_ms(const std::string& args) {
  qs::StreamedJobs jobs;
  tovik::json::ReadOptions options;
  options.streamed_array_member = [&](std::string_view k) -> tovik::json::ValueSink* {
    return k == "jobs" ? &jobs : nullptr;
  };
  auto t0 = Clock::now();
  auto doc = tovik::json::parse_document(args, options);
  const double t = ms_since(t0);
  if (!doc.ok() || !jobs.text().ok()) die("read args");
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
  const tovik::bench::Disk disk = tovik::bench::disk_of(base);
  if (disk == tovik::bench::Disk::unknown) die("statfs " + base.string());
  if (disk == tovik::bench::Disk::memory) {
    die(base.string() +
        " is on a memory file system: fsync costs nothing there, so its figures would "
        "mean nothing");
  }
  std::printf("queue save on %s: %s; median (p90) of %d runs, times in ms\n", base.c_str(),
              tovik::bench::mount_of(base).c_str(), runs);
  std::printf("%-10s %9s | %7s | %15s %8s | %9s | %8s | %8s %10s %9s %7s %8s | %7s\n", "jobs", "bytes",
              "floor", "command", "/floor", "read args", "store", "validate", "revision", "serialize", "io",
              "io/floor", "load");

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
  std::vector<std::string> lines;
  for (auto& c : cases) {
    const fs::path data = base / c.name / "data";
    const fs::path floor_dir = base / c.name / "floor";
    fs::remove_all(base / c.name);
    fs::create_directories(floor_dir);
    tovik::platform::FixedFoldersAppHandle app(data, std::nullopt);
    const fs::path path = data / std::string(qs::kQueueFileName);

    uint64_t rev = 0;
    auto save = [&] {
      auto r = qs::save_queue(app, c.jobs, rev);
      if (!r.ok()) die("save: " + r.message());
      rev = *r;
    };
    save();  // so that every measured save finds a primary and a backup
    save();
    // The phases run on a copy, so that the measured command follows this process's own saves and
    // loads as in the program, where nothing else writes the queue.
    const fs::path phase = base / c.name / "phase" / std::string(qs::kQueueFileName);
    fs::create_directories(phase.parent_path());
    fs::copy_file(path, phase);
    {
      // The floor's files exist from the start, as the real ones do.
      auto text = qs::write_envelope(rev, c.jobs);
      for (const char* name : {"p", "b"}) {
        FILE* f = std::fopen((floor_dir / name).c_str(), "wb");
        if (!f || std::fwrite(text->data(), 1, text->size(), f) != text->size()) die("floor setup");
        std::fclose(f);
      }
    }

    Stats floor, total, args_read, store, validate, read, serialize, io, load;
    size_t bytes = 0;
    const int n = std::string(c.name).find("MiB") != std::string::npos ? std::max(3, runs / 3) : runs;
    for (int i = 0; i < n; ++i) {
      // The whole command, from the page's argument text to the durable rename.
      const std::string args = args_text(c.jobs, rev);
      auto t0 = Clock::now();
      auto r = command(app, args);
      total.add(ms_since(t0));
      if (!r.ok()) die("command: " + r.message());
      rev = *r;

      // The store alone, from a DOM of the jobs.
      t0 = Clock::now();
      save();
      store.add(ms_since(t0));

      // The same save, phase by phase.
      t0 = Clock::now();
      if (!qs::validate_queue_jobs(c.jobs).ok()) die("validate");
      validate.add(ms_since(t0));
      t0 = Clock::now();
      auto current = qs::read_queue_revision(tovik::platform::posix_files(), phase);
      if (!current.ok() || !current->has_value()) die("read");
      read.add(ms_since(t0));
      t0 = Clock::now();
      auto text = qs::write_envelope(rev, c.jobs);
      if (!text.ok()) die("serialize");
      serialize.add(ms_since(t0));
      bytes = text->size();
      if (bytes > qs::kMaxQueueBytes) die("case is over the size limit");
      t0 = Clock::now();
      if (auto b = qs::write_backup(tovik::platform::posix_files(), phase); !b.ok()) die(b.message());
      if (auto w = qs::replace_queue_file(tovik::platform::posix_files(), phase, *text); !w.ok())
        die(w.message());
      io.add(ms_since(t0));

      // The floor for the same bytes. Its I/O, like the command's, starts right after an argument
      // text is made and read: the disk takes a write more slowly after a pause than straight after
      // another one (here the phases' writes just before), so a floor run back to back would be too fast.
      args_read.add(read_args_ms(args_text(c.jobs, rev)));
      floor.add(raw_floor(floor_dir, *text));

      t0 = Clock::now();
      if (!qs::native_queue_load(app).ok()) die("load");
      load.add(ms_since(t0));
    }

    const double fl = floor.median(), tot = total.median();
    std::printf(
        "%-10s %9zu | %7.3f | %7.3f (%6.3f) %7.2fx | %9.3f | %8.3f | %8.3f %10.3f %9.3f %7.3f %7.2fx | "
        "%7.3f\n",
        c.name, bytes, fl, tot, total.p90(), tot / fl, args_read.median(), store.median(), validate.median(),
        read.median(), serialize.median(), io.median(), io.median() / fl, load.median());
    if (std::string(c.name) != "0") {
      targets_met = targets_met && tot <= 1.5 * fl;
      char line[256];
      std::snprintf(line, sizeof line,
                    "queue save: native_queue_save command, %s jobs\t%.3f\t%.3f\t%.2f\t1.5x", c.name, fl, tot,
                    tot / fl);
      lines.push_back(line);
    }
  }
  std::printf(
      "floor: link + rename of the backup, create + write + fsync + rename of the same bytes over the\n"
      "existing primary, one folder fsync, run right after an argument text is made and read, as the\n"
      "command's I/O is; command: argument text read with the jobs streamed, then the save; read args:\n"
      "the command's reading of the text alone (jobs streamed into their file text); store: the save from\n"
      "a DOM of the jobs; revision: reading the current file for it, which a save does only where the\n"
      "file is not the one this process last loaded or wrote\n");
  // Machine-readable: figure, floor, measured, ratio, target.
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  if (argc <= 1) fs::remove_all(base);
  std::printf("targets %s\n", targets_met ? "met" : "MISSED");
  return 0;
}
