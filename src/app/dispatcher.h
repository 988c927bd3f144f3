#pragma once
// Routes the page's named commands to their bodies.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/command_request.h"

namespace tovik::app {

using platform::CommandRequest;
using platform::Payload;
using platform::RawBytes;
using platform::Responder;

// True: the name is a command and the request has been answered. False: not a command; the
// request was left unanswered for the shell to answer "Command {name} not found".
bool dispatch_command(CommandRequest request);
bool dispatch_command_once(CommandRequest request);

// The fixed closing sentence of the greeting.
std::string greet(const std::string& name);

}  // namespace tovik::app
