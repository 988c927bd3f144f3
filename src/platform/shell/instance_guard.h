#pragma once
// One running copy per user: an abstract Unix socket named from the identifier and the uid.
// A later copy hands over its working directory and arguments and always exits 0.
#include <functional>
#include <string>
#include <vector>

#include "platform/shell/instance_protocol.h"

namespace tovik::shell {

class InstanceGuard {
 public:
  // The abstract socket name (without the leading NUL).
  static std::string socket_name(const std::string& identifier, unsigned uid, const std::string& suffix);

  // Claims the name. When another copy holds it, hands `self` over (waiting at most about 2 s
  // for its acknowledgement) and ends this process with status 0; never returns then.
  // Returns false when the name could not be claimed for any other reason.
  bool claim_or_hand_over(const std::string& name, const Handover& self);

  // Starts taking hand-overs on the GLib main context (the UI thread). The peer's uid must be
  // ours; each frame is bounded and read with a deadline.
  void serve(std::function<void(Handover)> on_handover);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace tovik::shell
