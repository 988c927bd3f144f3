// Accepted batches per second and latency of order posts, from a separate client process over
// loopback, against the same run's floor: one preflight round trip plus one create + write +
// fsync + rename of the same inbox bytes and the folder fsync that keeps it through a power loss.
// Refuses a folder on a memory file system, where fsync costs nothing.
//
//   order_bridge_bench [folder]     (default: a fresh folder under the system temp folder)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "order_bridge/bridge_state.h"
#include "order_bridge/endpoint.h"
#include "order_bridge/startup.h"
#include "platform/files.h"

#include "../disk.h"

using namespace tovik;
using namespace tovik::order_bridge;
using Clock = std::chrono::steady_clock;

namespace {

// The driver runs the bridge server on a thread of its own process and starts a second copy of the
// binary as the client. Commands go to the client over one pipe and a line of latencies comes back
// over another; the driver waits for that line before it replaces the inbox or reads the file
// timers. For each ledger and batch size it times the posts, then writes the same inbox contents
// itself to get the disk part of the floor. The acknowledgement at the end is called directly,
// with no client or network. This key goes both into the server's state and into each post.
const std::string kKey(64, 'a');

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Everything follows from n, so the driver can rebuild the orders the client posted without
// receiving them. For n = 7 the id is 10000000007 and the kind "giveaway"; for n = 8 it is "sale".
TestOrder make_order(uint64_t n) {
  return {std::to_string(10'000'000'000ULL + n), "Buyer number " + std::to_string(n % 997),
          "Vintage enamel mug, blue, lot " + std::to_string(n), n % 7 ? "sale" : "giveaway",
          1'700'000'000'000ULL + n};
}

// --- client process -----------------------------------------------------------------------------

// One request on a fresh connection; false on any failure or a time-out (5 s per wait).
bool round_trip(uint16_t port, const std::string& request, std::string& reply) {
  // A failed socket call needs no check of its own: connect then fails on the bad descriptor and
  // the function returns false.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Switches off the delay that gathers small segments, which could otherwise hold back the tail
  // of a request and show up as latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // send may take only part of the request, so the loop goes on from the offset reached.
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a signal
  // that would end the client.
  for (size_t off = 0; ok && off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      ok = false;
    else
      off += static_cast<size_t>(n);
  }
  reply.clear();
  char buf[8192];
  // The reply ends when the server closes the connection; its length header is not read. The
  // measured time therefore runs up to that close, and a server that kept the connection open
  // would cause a time-out.
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The body is finished first because Content-Length needs its exact size in bytes.
std::string post_request(size_t size, uint64_t first) {
  std::vector<TestOrder> orders;
  for (size_t i = 0; i < size; ++i) orders.push_back(make_order(first + i));
  std::string body = "{\"format\":\"qvw-real-orders-v1\",\"orders\":";
  serialize_orders(body, orders);
  body += "}";
  return "POST /real-orders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nX-QVW-Pairing-Key: " +
         kKey + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads commands from stdin ("preflight N" / "post SIZE COUNT FIRST"), answers one line of
// latencies in microseconds, or "error ..." for a reply that was not the expected one.
int run_client(uint16_t port) {
  std::string line;
  const std::string preflight = "OPTIONS /real-orders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The loop, and with it the client process, ends when the driver closes its end of the pipe.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    size_t size = 0, count = 0;
    uint64_t first = 0;
    in >> verb;
    if (verb == "preflight") {
      in >> count;
    } else {
      in >> size >> count >> first;
    }
    // Latencies are collected here and sent after the last request, so no write to the pipe falls
    // between two timed requests.
    std::ostringstream out;
    std::string reply;
    bool failed = false;
    for (size_t i = 0; i < count && !failed; ++i) {
      // The request is built before the clock starts. Each one takes the next block of ids: with
      // size 10 and first 2000, request i = 3 carries orders 2030 to 2039.
      const std::string req = verb == "preflight" ? preflight : post_request(size, first + i * size);
      const auto t0 = Clock::now();
      const bool ok = round_trip(port, req, reply);
      const double us = us_since(t0);
      // The closing brace pins the number: without it, a wanted count of 10 would also match a
      // reply of 100.
      const std::string want =
          verb == "preflight" ? "\"Preflight accepted\"" : "\"accepted\":" + std::to_string(size) + "}";
      if (!ok || reply.find(want) == std::string::npos) {
        // Latencies gathered so far are thrown away, so the line begins with "error", which is
        // what the driver looks for. The text after it is the reply up to its first carriage
        // return, normally the status line.
        out.str("");
        out << "error " << reply.substr(0, reply.find('\r'));
        failed = true;
      } else {
        out << us << ' ';
      }
    }
    // The flush matters: the driver is blocked reading this line, and the client would go on to
    // wait for a command that never comes.
    std::cout << out.str() << std::endl;
  }
  return 0;
}

// --- driver --------------------------------------------------------------------------------------

struct Stats {
  // The first three are in microseconds.
  double p50, p99, max, per_second;
};

// Needs at least one value, since the last element is read without a check.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double total = 0;
  for (double x : v) total += x;
  // Picks an element of the sorted list without interpolation: of 1000 values, 0.50 takes index
  // 500 and 0.99 index 990. The min keeps a q of 1 inside the list.
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  // Requests run one at a time, so the rate is the count over the summed latencies: 1000 posts
  // taking 2,000,000 us in all give 500 per second. Time spent building requests is left out.
  return {at(0.50), at(0.99), v.back(), 1e6 * static_cast<double>(v.size()) / total};
}

// Owns the client process and the driver's ends of both pipes. Only one command is under way at a
// time, because ask returns after the whole answer line.
class Client {
 public:
  // The child executes the running binary again with --client, which main hands to run_client.
  // Each side closes the pipe ends it does not use; a write end left open in the child would keep
  // it from ever seeing the end of its own input.
  explicit Client(uint16_t port) {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string p = std::to_string(port);
      ::execl("/proc/self/exe", "order_bridge_bench", "--client", p.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Client() {
    // Must come before the wait: closing this pipe is what ends the client's loop, and waiting
    // first would block forever.
    std::fclose(to_);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(from_);
  }
  // Any client failure ends the whole bench, so a partial set of latencies never reaches the
  // statistics.
  std::vector<double> ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    std::string line;
    // A line longer than the buffer arrives in pieces, which are joined until the newline.
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    // An empty line means the client ended without answering.
    if (line.rfind("error", 0) == 0 || line.empty()) {
      std::cerr << "client: " << line << "\n";
      std::exit(1);
    }
    std::vector<double> v;
    std::istringstream in(line);
    for (double x; in >> x;) v.push_back(x);
    return v;
  }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};


// create + write + fsync + rename of `content` and the folder fsync, as the floor of one accepted
// batch.
double durable_write_us(const fs::path& folder, const std::string& content) {
  auto& f = platform::posix_files();
  const fs::path tmp = folder / "floor.tmp";
  // The content is ready before the clock starts, so only file work is timed.
  const auto t0 = Clock::now();
  auto fd = f.create_or_truncate(tmp, 0600);
  if (!fd || !platform::write_all(f, fd->get(), content) || !f.fsync(fd->get()) ||
      !f.rename(tmp, folder / "floor.json")) {
    // Stops here because a failed write would give a floor that is too low and a ratio that is too
    // high.
    std::cerr << "floor write failed\n";
    std::exit(1);
  }
  fd->reset();
  (void)f.fsync_dir(folder);
  return us_since(t0);
}

// Times each step of the server's inbox writes.
class TimedFiles : public platform::ForwardingFileSystem {
 public:
  TimedFiles() : ForwardingFileSystem(platform::posix_files()) {}
  // Running sums in microseconds, never reset; the driver takes the difference between two
  // moments.
  double create = 0, write_us = 0, fsync_us = 0, rename_us = 0, dir = 0;
  int n = 0;
  // Runs the call once, adds its duration to the given sum and hands back its result unchanged.
  // Failed calls are counted as well.
  template <class F>
  auto timed(double& acc, F f) {
    const auto t0 = Clock::now();
    auto r = f();
    acc += us_since(t0);
    return r;
  }
  Result<platform::Fd> create_or_truncate(const fs::path& p, mode_t m) override {
    // Counts file creations, which later serve as the divisor for all the steps. A file written
    // with several write calls therefore still counts once, and the mean covers all of them.
    ++n;
    return timed(create, [&] { return base().create_or_truncate(p, m); });
  }
  Result<size_t> write(int fd, const void* d, size_t k) override {
    return timed(write_us, [&] { return base().write(fd, d, k); });
  }
  Result<void> fsync(int fd) override {
    return timed(fsync_us, [&] { return base().fsync(fd); });
  }
  Result<void> rename(const fs::path& a, const fs::path& b) override {
    return timed(rename_us, [&] { return base().rename(a, b); });
  }
  Result<void> fsync_dir(const fs::path& d) override {
    return timed(dir, [&] { return base().fsync_dir(d); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before any other work: the re-executed child enters main too, and without this branch it
  // would start a server and a client of its own.
  if (argc == 3 && std::string(argv[1]) == "--client")
    return run_client(static_cast<uint16_t>(std::atoi(argv[2])));

  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
    fs::create_directories(folder);
  } else {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the folder's real name.
    std::string tmpl = (fs::temp_directory_path() / "order-bridge-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    folder = tmpl;
  }

  if (bench::disk_of(folder) != bench::Disk::real) {
    std::fprintf(stderr, "order_bridge_bench: %s is on a memory file system (or cannot be examined): fsync "
                         "costs nothing there, so its figures would mean nothing\n", folder.c_str());
    return 1;
  }
  auto state = std::make_shared<BridgeState>();
  state->pairing_key = kKey;
  state->real_inbox_path = folder / "real-inbox.json";
  state->simulated_inbox_path = folder / "simulated-inbox.json";
  // Port 0 lets the system choose a free port, which is read back below for the client.
  auto listener = open_bridge_listener(platform::posix_sockets(), 0);
  if (!listener) return 1;
  const uint16_t port = *platform::posix_sockets().local_port(listener->get());

  // A fork copies only the calling thread, so a lock held by another thread at that moment would
  // stay locked in the child.
  Client client(port);  // forked before the server thread exists
  // Static because the detached server thread reaches it through a plain pointer and must not
  // outlive it when main's locals go. It is installed before that thread starts, so every server
  // write passes through it.
  static TimedFiles timed;
  state->env.files = &timed;
  // release hands the descriptor over, so the listener here no longer closes it. The copied shared
  // pointer keeps the state alive for as long as the thread uses it.
  std::thread([fd = listener->release(), state] {
    bridge_serve(fd, state, [](std::string_view, std::string, std::function<void(std::string)>) {});
  }).detach();

  client.ask("preflight 50");  // warm up
  const Stats preflight = stats(client.ask("preflight 1000"));

  std::printf("folder %s: %s\n", folder.c_str(), bench::mount_of(folder).c_str());
  std::printf("preflight round trip: p50 %.0f us, p99 %.0f us\n\n", preflight.p50, preflight.p99);
  std::printf("%-6s %-7s %6s %10s %9s %9s %9s %11s %10s\n", "orders", "ledger", "posts", "batches/s", "p50 us",
              "p99 us", "max us", "floor p50", "p50/floor");
  std::vector<std::string> lines;

  // Runs on through all rounds, sizes and ledgers, so no post repeats an id from an earlier one.
  uint64_t next_id = 0;
  for (const size_t ledger : {size_t{0}, size_t{20000}}) {
    Inbox base;
    // Ledger ids start at 90,000,000,000 and posted ones at 10,000,000,000, so no new order is
    // already acknowledged.
    for (size_t i = 0; i < ledger; ++i) base.acknowledged.push_back(std::to_string(90'000'000'000ULL + i));
    for (const size_t size : {size_t{1}, size_t{10}, size_t{100}}) {
      // Each round starts from an inbox with no pending orders and fills it towards the limit.
      const size_t per_round = std::min<size_t>(kMaxPending / size, 250);
      // Aims at about 1000 posts for each size, or 500 for batches of 100, and makes at least one
      // round. With 250 posts in a round, 1000 / 250 gives 4 rounds.
      const size_t rounds = std::max<size_t>(1, (size == 100 ? 500 : 1000) / per_round);
      std::vector<double> posts;
      std::vector<double> floors;
      TimedFiles server_side;
      for (size_t r = 0; r < rounds; ++r) {
        {
          // The server thread shares this state, so the inbox is replaced under its mutex. The
          // block ends before the client is asked, since a lock held across the posts could stall
          // the server.
          std::lock_guard lock(state->mutex);
          state->real_inbox = Channel(base);
        }
        const uint64_t first = next_id;
        // A copy of the sums before the posts; subtracting it afterwards leaves out the preflights
        // and all earlier rounds.
        const TimedFiles before = timed;
        auto lat = client.ask("post " + std::to_string(size) + " " + std::to_string(per_round) + " " +
                              std::to_string(first));
        server_side.n += timed.n - before.n;
        server_side.create += timed.create - before.create;
        server_side.write_us += timed.write_us - before.write_us;
        server_side.fsync_us += timed.fsync_us - before.fsync_us;
        server_side.rename_us += timed.rename_us - before.rename_us;
        server_side.dir += timed.dir - before.dir;
        next_id += size * per_round;
        posts.insert(posts.end(), lat.begin(), lat.end());
        // The floor writes exactly the bytes each post wrote.
        std::vector<TestOrder> pending;
        // The ledger does not change within a round, so its text is built once and reused for each
        // floor write.
        std::string acked;
        append_id_elements(acked, base.acknowledged);
        for (size_t i = 0; i < per_round; ++i) {
          // Orders pile up as they do in the server's inbox, where nothing is acknowledged during
          // the round: with size 10, the third write holds 30 orders.
          for (size_t k = 0; k < size; ++k) pending.push_back(make_order(first + i * size + k));
          const std::string content = inbox_file_content(pending, acked);
          floors.push_back(durable_write_us(folder, content));
        }
      }
      const Stats s = stats(posts);
      const Stats fl = stats(floors);
      // The two medians are added because the parts are measured separately. A preflight of 80 us
      // and a write of 400 us give 480 us, so a post of 600 us is 1.25 times the floor.
      const double floor = preflight.p50 + fl.p50;
      std::printf("%-6zu %-7zu %6zu %10.0f %9.0f %9.0f %9.0f %11.0f %9.2fx\n", size, ledger, posts.size(),
                  s.per_second, s.p50, s.p99, s.max, floor, s.p50 / floor);
      char line[200];
      std::snprintf(line, sizeof line, "order bridge: post of %zu orders, ledger %zu (ms)\t%.3f\t%.3f\t%.2f\t-",
                    size, ledger, floor / 1000, s.p50 / 1000, s.p50 / floor);
      // Kept back so that the machine-readable lines come out together after the tables.
      lines.push_back(line);
      // Avoids a division by zero when no file was created.
      const double k = server_side.n ? server_side.n : 1;
      std::printf(
          "       server write steps, mean us: create %.0f, write %.0f, fsync %.0f, rename %.0f, folder "
          "fsync %.0f\n",
          server_side.create / k, server_side.write_us / k, server_side.fsync_us / k,
          server_side.rename_us / k, server_side.dir / k);
    }
  }

  // The page's acknowledgement of 500 new ids against a ledger of 19,500 (on the UI thread).
  {
    Inbox base;
    for (size_t i = 0; i < 19500; ++i) base.acknowledged.push_back(std::to_string(80'000'000'000ULL + i));
    for (size_t i = 0; i < 500; ++i) base.pending.push_back(make_order(i));
    std::vector<double> acks;
    std::vector<double> floors;
    for (int r = 0; r < 20; ++r) {
      {
        // The full inbox is put back for each run; otherwise the later runs would acknowledge ids
        // that are no longer pending.
        std::lock_guard lock(state->mutex);
        state->real_inbox = Channel(base);
      }
      std::vector<std::string> ids;
      // The same numbers as the pending orders above, so each id matches one of them.
      for (size_t i = 0; i < 500; ++i) ids.push_back(make_order(i).order_id);
      const auto t0 = Clock::now();
      if (!acknowledge_real_orders(ids, *state)) return 1;
      acks.push_back(us_since(t0));
      // The file is read before the write function starts its clock, so the floor covers only
      // rewriting the bytes the acknowledgement has just left there.
      floors.push_back(
          durable_write_us(folder, read_whole_file(platform::posix_files(), state->real_inbox_path).value()));
    }
    const Stats s = stats(acks);
    const Stats fl = stats(floors);
    std::printf(
        "\nacknowledge 500 new ids, ledger 19,500: p50 %.0f us, max %.0f us; write floor p50 %.0f us "
        "(%.2fx)\n",
        s.p50, s.max, fl.p50, s.p50 / fl.p50);
    char line[200];
    std::snprintf(line, sizeof line, "order bridge: acknowledge 500 ids, ledger 19500 (ms)\t%.3f\t%.3f\t%.2f\t-",
                  fl.p50 / 1000, s.p50 / 1000, s.p50 / fl.p50);
    lines.push_back(line);
  }
  // Machine-readable: figure, floor, measured, ratio, target.
  std::printf("\n");
  for (const auto& l : lines) std::printf("%s\n", l.c_str());

  // Only a folder made by this run is removed; one named on the command line stays, with the files
  // in it.
  if (argc <= 1) fs::remove_all(folder);
  // _exit does not flush stdio, so the output must be pushed out first. It also skips destructors,
  // which would otherwise run while the server thread is still using the objects.
  std::fflush(stdout);
  ::_exit(0);
}
