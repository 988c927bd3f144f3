/*
 * Turns a hand-over into length-prefixed bytes and back, and judges how much of a frame has
 * arrived. A receiver asks frame_state as bytes come in, then passes decode_handover the body
 * without its leading length. The read helpers share a cursor that must never pass the end of the
 * input.
 */
#include "platform/shell/instance_protocol.h"

namespace tovik::shell {

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Least significant byte first: 258 travels as 02 01 00 00. On failure neither pos nor v changes.
bool get_u32(const std::string& in, size_t& pos, uint32_t& v) {
  if (in.size() - pos < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

void put_bytes(std::string& out, const std::string& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

bool get_bytes(const std::string& in, size_t& pos, std::string& s) {
  uint32_t n;
  // Comparing with the bytes left, rather than adding n to pos, cannot overflow.
  if (!get_u32(in, pos, n) || in.size() - pos < n) return false;
  s.assign(in, pos, n);
  pos += n;
  return true;
}

}  // namespace

std::string instance_socket_name(const std::string& identifier, unsigned uid, const std::string& suffix) {
  std::string name = identifier + ".instance." + std::to_string(uid);
  if (!suffix.empty()) name += "." + suffix;
  return name;
}

std::string encode_handover(const Handover& h) {
  std::string body;
  put_bytes(body, h.cwd);
  put_bytes(body, h.startup_id);
  put_u32(body, static_cast<uint32_t>(h.args.size()));
  for (const auto& a : h.args) put_bytes(body, a);
  std::string frame;
  put_u32(frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

// On false, `out` may be partly filled.
bool decode_handover(const std::string& frame, Handover& out) {
  size_t pos = 0;
  uint32_t count;
  if (!get_bytes(frame, pos, out.cwd) || !get_bytes(frame, pos, out.startup_id) ||
      !get_u32(frame, pos, count)) {
    return false;
  }
  if (count > kMaxHandoverFrame) return false;
  out.args.clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!get_bytes(frame, pos, a)) return false;
    out.args.push_back(std::move(a));
  }
  // Trailing bytes make the body invalid.
  return pos == frame.size();
}

FrameState frame_state(const std::string& received, uint32_t& body_length) {
  if (received.size() > kMaxHandoverFrame + 4) return FrameState::too_large;
  size_t pos = 0;
  if (!get_u32(received, pos, body_length)) return FrameState::need_more;
  if (body_length > kMaxHandoverFrame) return FrameState::too_large;
  // The limit check above keeps this 32-bit sum from wrapping. Bytes beyond the body still count
  // as complete.
  if (received.size() < 4 + body_length) return FrameState::need_more;
  return FrameState::complete;
}

}  // namespace tovik::shell
