// A headless bridge host: the real start-up, with the page's commands read from standard input
// one per line. With no argument it binds the production port; with one, that port (0: any).
// ORDER_BRIDGE_HOST_CRASH=<step> kills the process at that step of the first inbox write:
// create, write-half, fsync, rename (each before the call) or renamed (after the rename).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "../platform/fault_files.h"
#include "order_bridge/bridge_state.h"
#include "order_bridge/startup.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

using namespace tovik;
using namespace tovik::order_bridge;

// Kills the process at one step of the next inbox writes, once armed.
class CrashingFiles : public testfs::FaultFiles {
 public:
  explicit CrashingFiles(std::string step) : step_(std::move(step)) {
    before = [this](const Call& c) {
      if (!armed) return;
      if (c.op == Op::create_or_truncate && step_ == "create") die();
      if (c.op == Op::write && c.path == tmp_ && step_ == "write-half") *c.size /= 2;
      if (c.op == Op::fsync && c.path == tmp_ && step_ == "fsync") die();
      if (c.op == Op::rename && step_ == "rename") die();
    };
    after = [this](const Call& c) {
      if (!armed) return;
      if (c.op == Op::create_or_truncate) tmp_ = c.path;
      if (c.op == Op::write && c.path == tmp_ && step_ == "write-half") die();
      if (c.op == Op::rename && step_ == "renamed") die();
    };
  }
  bool armed = false;

 private:
  [[noreturn]] static void die() {
    ::raise(SIGKILL);
    ::_exit(99);
  }
  std::string step_;
  fs::path tmp_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::install_process_guards();
  const char* step = std::getenv("ORDER_BRIDGE_HOST_CRASH");
  static CrashingFiles crashing(step ? step : "");
  platform::AppHandle app(
      [](std::string_view event, std::string payload, std::function<void(std::string)>) {
        platform::log_line("event " + std::string(event) + " " + payload);
      },
      platform::env_with_files(crashing));
  uint16_t port = kBridgePort;
  if (argc > 1) {
    port = static_cast<uint16_t>(std::atoi(argv[1]));
    port = start_order_bridge_on(app, port);
  } else {
    start_order_bridge(app);
  }
  crashing.armed = step != nullptr;
  std::cout << "ready " << port << std::endl;

  auto state = registered_bridge_state(app);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, channel;
    in >> verb >> channel;
    std::string out;
    if (verb == "drain") {
      auto r = channel == "real" ? drain_real_orders(*state) : drain_simulated_orders(*state);
      out = write_orders(*r);
    } else if (verb == "ack") {
      std::vector<std::string> ids;
      for (std::string id; in >> id;) ids.push_back(id);
      auto r = channel == "real" ? acknowledge_real_orders(ids, *state)
                                 : acknowledge_simulated_orders(ids, *state);
      out = r ? std::to_string(*r) : "error " + r.message();
    } else if (verb == "key") {
      out = *get_pairing_key(*state);
    } else if (verb == "verified") {
      out = *chrome_pairing_verified(*state) ? "true" : "false";
    } else {
      out = "unknown";
    }
    std::cout << out << std::endl;
  }
  std::cout.flush();
  ::_exit(0);
}
