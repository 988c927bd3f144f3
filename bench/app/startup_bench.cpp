// Cold start to the page's first paint, the time until the page's printer list holds the
// installed printers, and the proportional set size (PSS) of the whole process tree once it has
// settled, for the program and for the floor, alternating runs in fresh home folders. Prints
// medians and the program's ratios to the floor. Run with the CUPS test queues (scripts/start-cups),
// in a network namespace of its own (the program binds the bridge port).
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../disk.h"

namespace fs = std::filesystem;

namespace {

// Each run forks a binary into an empty home folder, watches its stderr through a pipe and stamps
// the time at which each marker line arrives. It then walks /proc to find the child's descendants,
// adds up their memory, kills them and deletes the folder. A round takes the plain floor, the
// floor with the policy and the program one after another, so slow drift of the machine falls on
// all three. A marker that does not arrive leaves -1 in its sample, and main then stops with an
// error rather than let it into a median.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    // Names that are not numbers, such as "self" or "meminfo", give 0 and are skipped.
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or ')', so the parse
    // starts after the last one: "42 (a) b) S 7" gives state S and parent 7. A process that ended
    // since the listing gives no text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(d);
  return out;
}

// Passes repeat until one adds nothing, because the map is ordered by pid and a child can have a
// lower pid than its parent. With root 100, 300 under 100 and 200 under 300, the first pass adds
// 300 and the second adds 200.
std::set<pid_t> tree(pid_t root) {
  auto p = parents();
  std::set<pid_t> out{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, ppid] : p) {
      if (out.count(ppid) && !out.count(pid)) {
        out.insert(pid);
        grew = true;
      }
    }
  }
  return out;
}

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value >> unit;
      return value;
    }
    // Drops the rest of the line, so that the next word read is the label of the following line.
    std::getline(in, unit);
  }
  // A process that has gone or cannot be read adds nothing to the sum.
  return 0;
}

struct Sample {
  double paint_ms = -1;
  double printers_ms = -1;
  long pss_kib = 0;
};

// wait_for_printers is for the program alone: the floor never writes "printers-listed" and would
// sit out the whole 30 s limit.
Sample run(const char* binary, bool policy_never = false, bool wait_for_printers = false) {
  Sample s;
  fs::path home =
      fs::temp_directory_path() / ("tovik-bench-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
  fs::create_directories(home);
  int pipefd[2];
  if (pipe(pipefd) != 0) return s;
  // Taken before the fork, so process creation and exec count as part of the start.
  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      unsetenv(v);
    setenv("TOVIK_AUTOMATION", "0", 1);
    setenv("TOVIK_BENCH_FIRST_PAINT", "1", 1);
    setenv("FLOOR_POLICY_NEVER", policy_never ? "1" : "0", 1);
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this end left open here, the read would never see end of file after the child's death.
  close(pipefd[1]);
  // Text is gathered across reads because a marker may arrive split, as "first-pa" and then
  // "int\n".
  std::string seen;
  char buf[4096];
  while (true) {
    // Never blocks past the run's time limit, even when the program goes quiet.
    pollfd ready{pipefd[0], POLLIN, 0};
    int wait_ms = static_cast<int>(30000 - (now_ms() - start));
    if (wait_ms <= 0 || poll(&ready, 1, wait_ms) <= 0) break;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (s.paint_ms < 0 && seen.find("first-paint\n") != std::string::npos) s.paint_ms = now_ms() - start;
    if (s.printers_ms < 0 && seen.find("printers-listed\n") != std::string::npos)
      s.printers_ms = now_ms() - start;
    if (s.paint_ms >= 0 && (!wait_for_printers || s.printers_ms >= 0)) break;
  }
  usleep(1500 * 1000);  // let the tree settle
  // PSS divides each shared page among the processes that map it, so adding up the tree does not
  // count such a page twice.
  for (pid_t p : tree(child)) s.pss_kib += pss_kib(p);
  killpg(child, SIGKILL);
  for (pid_t p : tree(child)) kill(p, SIGKILL);
  waitpid(child, nullptr, 0);
  // Closed only after the kill: a program still writing to stderr while it settles would otherwise
  // get SIGPIPE.
  close(pipefd[0]);
  fs::remove_all(home);
  usleep(300 * 1000);
  return s;
}

// An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  if (!getenv("DISPLAY")) {
    fprintf(stderr, "run under xvfb-run -a (needs a display)\n");
    return 2;
  }
  {
    // The fresh home folders go here; on a memory file system start-up would skip the disk.
    const fs::path where = fs::temp_directory_path();
    if (tovik::bench::disk_of(where) != tovik::bench::Disk::real) {
      fprintf(stderr, "startup_bench: %s is on a memory file system (or cannot be examined); its figures "
                      "would mean nothing\n", where.c_str());
      return 1;
    }
    printf("home folders under %s: %s\n", where.c_str(), tovik::bench::mount_of(where).c_str());
  }
  std::vector<double> app_paint, floor_paint, strict_paint, app_pss, floor_pss, strict_pss, app_printers,
      after_paint;
  run(FLOOR_BINARY);  // warm the file cache for both
  run(TOVIK_BINARY);
  for (int i = 0; i < rounds; ++i) {
    Sample f = run(FLOOR_BINARY);
    Sample n = run(FLOOR_BINARY, true);
    Sample a = run(TOVIK_BINARY, false, true);
    if (f.paint_ms < 0 || n.paint_ms < 0 || a.paint_ms < 0) {
      fprintf(stderr, "round %d: no first paint seen\n", i);
      return 1;
    }
    if (a.printers_ms < 0) {
      fprintf(stderr, "round %d: the printer list was never filled (are the CUPS test queues there?)\n", i);
      return 1;
    }
    app_printers.push_back(a.printers_ms);
    // The difference is taken within one run, before the median. It is negative when the list
    // fills before the first paint, hence the sign in the printed figure.
    after_paint.push_back(a.printers_ms - a.paint_ms);
    floor_paint.push_back(f.paint_ms);
    strict_paint.push_back(n.paint_ms);
    app_paint.push_back(a.paint_ms);
    floor_pss.push_back(f.pss_kib / 1024.0);
    strict_pss.push_back(n.pss_kib / 1024.0);
    app_pss.push_back(a.pss_kib / 1024.0);
  }
  double fp = median(floor_paint), sp = median(strict_paint), ap = median(app_paint);
  double fm = median(floor_pss), sm = median(strict_pss), am = median(app_pss);
  printf("rounds: %d, medians; floor = minimal GTK + WebKitGTK window on an empty page\n", rounds);
  printf("first paint: floor %.0f ms, program %.0f ms, ratio %.2f (target <= 1.20)\n", fp, ap, ap / fp);
  printf("printer list filled: %.0f ms after start, %+.0f ms from first paint (target <= 50)\n",
         median(app_printers), median(after_paint));
  printf("process tree PSS: floor %.1f MiB, program %.1f MiB, ratio %.2f (target <= 1.20)\n", fm, am,
         am / fm);
  printf(
      "against a floor with the program's acceleration policy (never): first paint %.0f ms, ratio %.2f;"
      " PSS %.1f MiB, ratio %.2f\n",
      sp, ap / sp, sm, am / sm);
  // Machine-readable: figure, floor, measured, ratio, target.
  printf("app: cold start to first paint (ms)\t%.1f\t%.1f\t%.2f\t1.2x\n", fp, ap, ap / fp);
  printf("app: process tree PSS (MiB)\t%.1f\t%.1f\t%.2f\t1.2x\n", fm, am, am / fm);
  return 0;
}
