#pragma once
// The system's secret store: one text secret per key name, filed under the program's identifier.
// Every call returns at once; `done` runs later, on the thread whose default main context was
// current when the keyring was made (the UI thread), never inside the call. Calls complete in
// the order they were made, so a store followed by a clear leaves nothing behind.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovik::platform {

class Keyring {
 public:
  template <class T>
  using Done = std::function<void(Result<T>)>;

  virtual ~Keyring() = default;
  // The secret kept under `key`, or no value when there is none.
  virtual void lookup(std::string key, Done<std::optional<std::string>> done) = 0;
  // Creates or replaces the secret under `key`.
  virtual void store(std::string key, std::string label, std::string secret, Done<void> done) = 0;
  // Removes the secret under `key`; removing nothing succeeds.
  virtual void clear(std::string key, Done<void> done) = 0;
};

// The Secret Service (gnome-keyring, KWallet …) through libsecret. Items carry the attributes
// `application` = `application` and `key` = the key name. A call that gets no answer within
// `timeout` (an unanswered unlock prompt, a hung service) is cancelled and fails.
std::shared_ptr<Keyring> make_secret_service_keyring(
    std::string application, std::chrono::milliseconds timeout = std::chrono::minutes(2));

}  // namespace tovik::platform
