#pragma once
// A command request as the shell hands it to the command handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/app_handle.h"

namespace tovik::platform {

// Answers one request exactly once: with compact JSON text or with an error message.
class Responder {
 public:
  using Send = std::function<void(bool ok, std::string text)>;
  explicit Responder(Send send) : send_(std::move(send)) {}
  void resolve(std::string compact_json) { answer(true, std::move(compact_json)); }
  void reject(std::string message) { answer(false, std::move(message)); }
  bool answered() const { return answered_; }
  // For a body that answers later (from a callback on the UI thread): the shell leaves the
  // request open instead of answering it as unanswered.
  void defer() { deferred_ = true; }
  bool deferred() const { return deferred_; }

 private:
  void answer(bool ok, std::string text) {
    if (answered_) return;
    answered_ = true;
    if (send_) send_(ok, std::move(text));
  }
  Send send_;
  bool answered_ = false;
  bool deferred_ = false;
};

// The argument payload as the page sent it: the JSON text of one value, or raw bytes.
struct RawBytes {
  std::vector<uint8_t> bytes;
};
using Payload = std::variant<std::string, RawBytes>;

struct CommandRequest {
  std::string name;
  Payload payload;
  AppHandle* app = nullptr;  // the calling window's application
  std::shared_ptr<Responder> reply;
};

// True: the request was a command and has been answered. False: not a command.
using CommandHandler = std::function<bool(CommandRequest)>;

}  // namespace tovik::platform
