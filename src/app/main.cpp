// The program's life: the only running copy, window `main` on the embedded page, the order
// bridge, every command through the dispatcher; closing the window ends the process with 0.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "order_bridge/order_bridge.h"
#include "platform/shell/shell.h"
#include "platform/system.h"
#include "tovik_config.h"

namespace tovik::app {

namespace {

shell::Config app_config() {
  shell::Config c;
  c.identifier = config::kIdentifier;
  c.product_name = config::kProductName;
  c.version = config::kVersion;
  c.windows.push_back({config::kWindowLabel, config::kProductName, config::kWindowWidth,
                       config::kWindowHeight, "index.html"});
  return c;
}

}  // namespace

// A later start brings the window to the front; what it handed over is not read.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd) {
  (void)args;
  (void)cwd;
  shell::Window* window = app.get_window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_second_instance_entry(shell::App& app, std::vector<std::string> args, std::string cwd) {
  on_second_instance(app, std::move(args), std::move(cwd));
}

[[noreturn]] void run_app() {
  shell::Builder builder;
  builder.plugin_single_instance(on_second_instance_entry);
  builder.plugin_link_opener();
  builder.setup([](shell::App& app) { order_bridge::start_order_bridge(app); });
  builder.command_handler(dispatch_command_once);
  auto app = builder.build(app_config());
  if (!app) platform::panic("Building the application failed: " + app.message());
  int status = (*app)->run();
  std::fflush(nullptr);
  // Static destructors would race the bridge thread, which is never joined.
  _exit(status);
}

[[noreturn]] void program_entry() {
  platform::install_process_guards();
  run_app();
}

}  // namespace tovik::app

int main() { tovik::app::program_entry(); }
