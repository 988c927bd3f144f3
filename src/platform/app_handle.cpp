/*
 * Implements the handle's folder lookups and event sending. The base class asks the platform for
 * its folders, FixedFoldersAppHandle answers from stored paths, and both report a missing folder
 * with the same error.
 */
#include "platform/app_handle.h"

#include "platform/folders.h"

namespace tovik::platform {

AppHandle::AppHandle() : env_(posix_env()) {}
AppHandle::AppHandle(Emitter emitter, const Env& env) : emitter_(std::move(emitter)), env_(env) {}

Result<fs::path> AppHandle::app_data_dir() const {
  auto p = platform::app_data_dir();
  if (!p) return make_error("unknown path");
  return *p;
}

Result<fs::path> AppHandle::download_dir() const {
  auto p = platform::download_dir();
  if (!p) return make_error("unknown path");
  return *p;
}

void AppHandle::emit(std::string_view event, std::string payload_json,
                     std::function<void(std::string)> on_error) const {
  // A handle built without an emitter reports the failure at once, on the calling thread.
  if (!emitter_) {
    if (on_error) on_error("no window to notify");
    return;
  }
  emitter_(event, std::move(payload_json), std::move(on_error));
}

Result<fs::path> FixedFoldersAppHandle::app_data_dir() const {
  if (!app_data_) return make_error("unknown path");
  return *app_data_;
}

Result<fs::path> FixedFoldersAppHandle::download_dir() const {
  if (!downloads_) return make_error("unknown path");
  return *downloads_;
}

}  // namespace tovik::platform
