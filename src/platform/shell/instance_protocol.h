#pragma once
// The single-instance hand-over, free of sockets and toolkit: the name both copies meet at and
// the frame a later copy sends. The guard (instance_guard.cpp) moves these bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovik::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
  std::string startup_id;  // DESKTOP_STARTUP_ID / XDG_ACTIVATION_TOKEN of the later copy
};

inline constexpr size_t kMaxHandoverFrame = 64 * 1024;

// The abstract socket name (without the leading NUL): identifier, uid and an optional suffix.
std::string instance_socket_name(const std::string& identifier, unsigned uid, const std::string& suffix);

// The frame a later copy sends: a length, then length-prefixed byte strings (never JSON:
// arguments and folder names need not be UTF-8).
std::string encode_handover(const Handover& h);
bool decode_handover(const std::string& frame, Handover& out);

// Where the bytes received so far stand: more to come, too large (drop the peer), or one whole
// frame whose body is `body_length` bytes after the 4-byte length.
enum class FrameState { need_more, too_large, complete };
FrameState frame_state(const std::string& received, uint32_t& body_length);

}  // namespace tovik::shell
