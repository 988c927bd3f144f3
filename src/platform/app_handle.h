#pragma once
// What commands and start-up steps get from the shell: the platform environment, folders, the
// event emitter and managed state (one shared object per type). Tests build one over temp folders
// with a recording emitter and their own file system.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/result.h"
#include "platform/env.h"

namespace tovik::platform {

namespace fs = std::filesystem;

// Sends one named event with a JSON payload (compact JSON text) to the page. Safe from any
// thread; failures reach `on_error` (possibly later, on the UI thread).
using Emitter = std::function<void(std::string_view event, std::string payload_json,
                                   std::function<void(std::string)> on_error)>;

class AppHandle {
 public:
  AppHandle();
  explicit AppHandle(Emitter emitter, const Env& env = posix_env());
  virtual ~AppHandle() = default;

  const Env& env() const { return env_; }
  FileSystem& files() const { return *env_.files; }

  // Error text "unknown path" when the folder cannot be resolved.
  virtual Result<fs::path> app_data_dir() const;
  virtual Result<fs::path> download_dir() const;

  // Any thread.
  void emit(std::string_view event, std::string payload_json,
            std::function<void(std::string)> on_error) const;
  // A copy of the emitter that another thread may keep.
  Emitter emitter() const { return emitter_; }

  // The first registration of a type wins; later ones return false.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 protected:
  // For the shell, once its UI thread can take events.
  void set_emitter(Emitter emitter) { emitter_ = std::move(emitter); }

 private:
  Emitter emitter_;
  Env env_;
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// An AppHandle whose folders are fixed paths (for tests).
class FixedFoldersAppHandle : public AppHandle {
 public:
  FixedFoldersAppHandle(std::optional<fs::path> app_data, std::optional<fs::path> downloads,
                        Emitter emitter = {}, const Env& env = posix_env())
      : AppHandle(std::move(emitter), env),
        app_data_(std::move(app_data)),
        downloads_(std::move(downloads)) {}
  Result<fs::path> app_data_dir() const override;
  Result<fs::path> download_dir() const override;

 private:
  std::optional<fs::path> app_data_;
  std::optional<fs::path> downloads_;
};

}  // namespace tovik::platform
