#pragma once
// Routes the page's named commands to their bodies.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/app_handle.h"

namespace tovik::app {

// Answers one request exactly once: with compact JSON text or with an error message.
class Responder {
 public:
  using Send = std::function<void(bool ok, std::string text)>;
  explicit Responder(Send send) : send_(std::move(send)) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&&) = default;
  void resolve(std::string compact_json) { answer(true, std::move(compact_json)); }
  void reject(std::string message) { answer(false, std::move(message)); }
  bool answered() const { return answered_; }

 private:
  void answer(bool ok, std::string text) {
    if (answered_) return;
    answered_ = true;
    if (send_) send_(ok, std::move(text));
  }
  Send send_;
  bool answered_ = false;
};

// The argument payload as the page sent it: the JSON text of one value, or raw bytes.
struct RawBytes {
  std::vector<uint8_t> bytes;
};
using Payload = std::variant<std::string, RawBytes>;

struct CommandRequest {
  std::string name;
  Payload payload;
  platform::AppHandle* app = nullptr;
  std::shared_ptr<Responder> reply;
};

// True: the name is a command and the request has been answered. False: not a command; the
// request was left unanswered for the shell to answer "Command {name} not found".
bool dispatch_command(CommandRequest request);
bool dispatch_command_once(CommandRequest request);

// The fixed closing sentence of the greeting.
std::string greet(const std::string& name);

}  // namespace tovik::app
