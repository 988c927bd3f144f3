#pragma once
// Our desktop shell: one window per configured label, each showing a web view on the embedded
// page under the fixed origin tovik://app, with the page's command bridge, the event path and
// the link opener. The rules live in core.h; the toolkit backend (gtk/) builds the windows.
// Everything here runs on the UI thread except AppHandle::emit.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/command_request.h"
#include "platform/shell/instance_guard.h"

namespace tovik::shell {

inline constexpr const char* kOrigin = "tovik://app";  // core::kOrigin

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  std::string page;  // path of the embedded page, e.g. "index.html"
};

struct Config {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
};

// One top-level window; the backend implements it.
class Window {
 public:
  virtual ~Window() = default;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus(const std::string& startup_id = {}) = 0;
};

class App : public platform::AppHandle {
 public:
  App();
  // The window with this label, or null (UI thread).
  Window* get_window(const std::string& label);
  // Creates every configured window, runs the start-up step, then the event loop; returns the
  // loop's exit status when the last window has closed.
  int run();

 private:
  friend class Builder;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

using SecondInstanceCallback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

class Builder {
 public:
  // Plugins are initialised in the order in which they are added.
  Builder& plugin_single_instance(SecondInstanceCallback callback);
  Builder& plugin_link_opener();
  Builder& setup(std::function<void(App&)> step);
  Builder& command_handler(platform::CommandHandler handler);
  // A later copy never returns from here (it hands over and exits 0).
  Result<std::unique_ptr<App>> build(const Config& config);

 private:
  enum class PluginKind { single_instance, link_opener };
  std::vector<PluginKind> plugins_;
  SecondInstanceCallback second_instance_;
  std::function<void(App&)> setup_;
  platform::CommandHandler handler_;
};

}  // namespace tovik::shell
