/*
 * Holds the message logic between the page and the native side, without touching widgets. Bytes
 * from the channel become requests in ChannelDecoder; passes_gate tests a request's key and
 * origin, handle_message runs it, and reply_envelope and append_reply_frame shape the answer.
 * Other functions decide which addresses count as local, prepare the script put into the page and
 * build event calls. The decoder keeps unread bytes between calls; the free functions keep no
 * state of their own.
 */
#include "platform/shell/core.h"

#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/json.h"
#include "platform/shell/gtk/frame_words.h"
#include "platform/system.h"
#include "text/utf8.h"

namespace tovik::shell::core {

bool on_app_origin(std::string_view uri) {
  // The slash right after the origin is required, so a longer host that merely starts with the
  // same text does not pass, nor does the bare origin.
  return uri.size() > kOrigin.size() && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

bool is_local_navigation(std::string_view uri) {
  return on_app_origin(uri) || uri.starts_with("about:") || uri.starts_with("data:") ||
         uri.starts_with("blob:tovik://app/");
}

bool is_allowed_link_scheme(std::string_view scheme) {
  // Expects the scheme without its colon. Letter case is ignored for ASCII only, so "HTTPS"
  // matches.
  std::string s(scheme);
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

bool passes_gate(const std::vector<std::string>& parts, std::string_view page_key,
                 const std::optional<std::string>& uri) {
  // The order matters: `parts` must be known to have a first entry, and `uri` a value, before
  // either is read. The key comparison takes the same time wherever the texts differ.
  return !parts.empty() && platform::equal_constant_time(parts[0], page_key) && uri && on_app_origin(*uri);
}

std::string dropped_message_line(const std::optional<std::string>& uri) {
  std::string from = uri ? *uri : "(no page)";
  // Query and fragment are cut off so that whatever they carry stays out of the log.
  if (auto q = from.find_first_of("?#"); q != std::string::npos) from.resize(q);
  if (from.size() > 200) from.resize(200);
  return "[Tovik Label] Dropped a page request without the page key (from " + from + ")";
}

// On success `text` must already be JSON, since it is inserted as it stands; on failure it is
// plain text and gets quoted and escaped.
std::string reply_envelope(bool ok, std::string_view text) {
  std::string envelope;
  envelope.reserve(text.size() + 24);
  if (ok) {
    envelope = "{\"ok\":true,\"value\":";
    envelope += text;
  } else {
    envelope = "{\"ok\":false,\"error\":";
    json::write_string(envelope, text);
  }
  envelope.push_back('}');
  return envelope;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The && makes the script do nothing while the page has not defined the function.
  std::string script = "window.__tovikNativeEmit && window.__tovikNativeEmit(";
  json::write_string(script, event);
  script += ",";
  // Parsing and writing the payload again means that only well-formed JSON reaches the script;
  // anything else becomes null.
  auto parsed = json::parse(payload_json);
  script += parsed ? json::to_string(*parsed) : "null";
  script += ")";
  return script;
}

std::optional<std::vector<uint8_t>> parse_byte_list(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  std::vector<uint8_t> out;
  skip_space();
  if (p == end || *p != '[') return std::nullopt;
  ++p;
  skip_space();
  if (p < end && *p == ']') {
    ++p;
  } else {
    // Each number takes at least two characters with its comma or bracket, so half the length is
    // enough: "[1,2]" has 5 characters and reserves 2.
    out.reserve(text.size() / 2);
    while (true) {
      // A JSON integer without sign, fraction or exponent, and no leading zero.
      if (p == end || *p < '0' || *p > '9') return std::nullopt;
      unsigned v = static_cast<unsigned>(*p++ - '0');
      // After a leading 0 no further digit is read, so "01" fails at the test below while "0"
      // passes.
      if (v != 0) {
        while (p < end && *p >= '0' && *p <= '9') {
          v = v * 10 + static_cast<unsigned>(*p++ - '0');
          // Tested after every digit, so v never goes past 2559 and cannot overflow.
          if (v > 255) return std::nullopt;
        }
      }
      if (p < end && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) return std::nullopt;
      out.push_back(static_cast<uint8_t>(v));
      skip_space();
      if (p == end) return std::nullopt;
      if (*p == ']') {
        ++p;
        break;
      }
      if (*p != ',') return std::nullopt;
      ++p;
      // The loop then demands a digit, which is why "[1,]" is refused.
      skip_space();
    }
  }
  skip_space();
  if (p != end) return std::nullopt;
  return out;
}

std::optional<EmbeddedFile> embedded_file(std::string_view uri, std::string_view path) {
  if (!on_app_origin(uri)) return std::nullopt;
  if (path == "/index.html") return EmbeddedFile{"app/index.html", "text/html; charset=utf-8"};
  if (path == "/tovik-label-header.png") return EmbeddedFile{"app/tovik-label-header.png", "image/png"};
  return std::nullopt;
}

std::string user_script(std::string script, std::string_view page_key, std::string_view product_name,
                        std::string_view version, std::string_view identifier) {
  // Replaces the first occurrence only; a script without the marker is left as it is.
  auto replace = [&script](std::string_view marker, const std::string& value) {
    auto pos = script.find(marker);
    if (pos != std::string::npos) script.replace(pos, marker.size(), value);
  };
  std::string key_json;
  // Written as a JSON string with its quotes, so the marker must stand in the script as a bare
  // expression.
  json::write_string(key_json, page_key);
  replace("__TOVIK_PAGE_KEY__", key_json);
  std::string info;
  json::ObjectWriter w(info);
  w.key("name").string(product_name).key("version").string(version);
  w.key("identifier").string(identifier).close();
  replace("__TOVIK_APP_INFO__", info);
  return script;
}

// Missing parts stay 0 and reading stops at the first part not followed by a dot: "1.12.3-beta"
// gives 1, 12, 3 and "2" gives 2, 0, 0.
VersionNumbers version_numbers(std::string_view version) {
  unsigned parts[3] = {0, 0, 0};
  size_t at = 0;
  for (unsigned& part : parts) {
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') {
      part = part * 10 + static_cast<unsigned>(version[at++] - '0');
    }
    if (at >= version.size() || version[at] != '.') break;
    ++at;
  }
  return {parts[0], parts[1], parts[2]};
}

// Runs one request and answers through `send`. The operation is in parts[1] and its arguments
// follow; parts[0] is the key that passes_gate compares, so that test belongs before this call.
void handle_message(const MessageContext& context, std::vector<std::string> parts,
                    std::function<void(std::string envelope)> send) {
  const std::string op = parts.size() > 1 ? parts[1] : std::string();
  if (op == "open" && parts.size() >= 3) {
    if (context.link_opener && context.open_link) context.open_link(parts[2]);
    // The page gets success whether or not a link was opened.
    send(reply_envelope(true, "null"));
    return;
  }
  if ((op == "call" || op == "call-bytes") && parts.size() >= 4) {
    std::string name = parts[2];
    platform::Payload payload;
    if (op == "call") {
      payload = std::move(parts[3]);
    } else {
      auto bytes = parse_byte_list(parts[3]);
      if (!bytes) {
        send(reply_envelope(false, "Invalid bytes payload"));
        return;
      }
      payload = platform::RawBytes{std::move(*bytes)};
    }
    // Shared, so that a handler can keep it and answer after this function has returned.
    auto responder = std::make_shared<platform::Responder>(
        [send](bool ok, std::string text) { send(reply_envelope(ok, text)); });
    const bool known =
        context.handler && *context.handler &&
        (*context.handler)(platform::CommandRequest{name, std::move(payload), context.app, responder});
    // A handler that neither answered nor deferred will not do so later, so the call is rejected
    // here rather than leaving the page waiting.
    if (!responder->answered() && !responder->deferred()) {
      responder->reject(known ? "Command " + name + " did not answer" : "Command " + name + " not found");
    }
    return;
  }
  send(reply_envelope(false, "The shell does not allow this operation"));
}

namespace {

// Appends to `out`, whose room is kept between frames: a fresh buffer of a queue's size costs
// more in page faults than the conversion itself.
void append_utf16(std::string& out, std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // At most one unit per byte (four bytes make two units).
  const size_t start = out.size();
  out.resize(start + n * 2);
  char* o = out.data() + start;
  auto put = [&o](uint32_t unit) {
    // Copied with memcpy because `o` points into a char buffer that need not be aligned for
    // char16_t.
    const char16_t u = static_cast<char16_t>(unit);
    std::memcpy(o, &u, sizeof u);
    o += sizeof u;
  };
  size_t i = 0;
  while (i < n) {
#ifdef __SSE2__
    while (i + 16 <= n) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      // A set high bit marks a byte outside ASCII, and the block is then left to the slower path
      // below. Otherwise each byte is paired with a zero byte: 0x41 becomes 41 00.
      if (_mm_movemask_epi8(b) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(b, _mm_setzero_si128()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(b, _mm_setzero_si128()));
      o += 32;
      i += 16;
    }
#endif
    while (i < n && in[i] < 0x80) put(in[i++]);
    if (i == n) break;
    const unsigned char lead = in[i];
    size_t need;
    uint32_t c;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      c = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      c = lead & 0x0Fu;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      c = lead & 0x07u;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      put(0xFFFD);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const unsigned char b = in[i + k];
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
      c = (c << 6) | (b & 0x3Fu);
    }
    // The sequence broke off, so the bytes accepted so far become one U+FFFD and the offending
    // byte is looked at afresh: E2 82 41 gives U+FFFD and then "A".
    if (k <= need) {
      put(0xFFFD);
      i += k;
      continue;
    }
    i += need + 1;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace

std::string utf8_to_utf16(std::string_view text) {
  std::string out;
  append_utf16(out, text);
  return out;
}

using channel::append_u32;
using channel::read_u32;

// Takes bytes in pieces of any size and appends each complete request to `out`. A frame is a
// length, an id, a part count and then each part with its own length. False means a malformed
// frame; requests decoded before it remain in `out`.
bool ChannelDecoder::feed(std::string_view bytes, std::vector<ChannelRequest>& out) {
  buffer_.append(bytes);
  for (;;) {
    const size_t have = buffer_.size() - start_;
    if (have < 4) break;
    const char* frame = buffer_.data() + start_;
    const size_t length = read_u32(frame);
    // Tested before waiting for the body, so an oversized frame is refused at its header. The
    // length leaves out its own 4 bytes but covers id and count, hence at least 8; a single part
    // "hi" makes it 14.
    if (length > kChannelFrameLimit || length < 8) return false;
    if (have < 4 + length) break;
    const char* p = frame + 4;
    const char* end = p + length;
    ChannelRequest request;
    request.id = read_u32(p);
    const uint32_t count = read_u32(p + 4);
    p += 8;
    for (uint32_t k = 0; k < count; ++k) {
      if (end - p < 4) return false;
      const size_t bytes = read_u32(p);
      p += 4;
      // Comparing with the bytes left, rather than adding to p first, keeps a huge length from
      // pushing the pointer out of range.
      if (static_cast<size_t>(end - p) < bytes) return false;
      const std::string_view part(p, bytes);
      if (!text::is_valid_utf8(part)) return false;
      // Parts beyond the maximum are still measured and checked so that the frame's end can be
      // found, but they are not kept.
      if (k < kChannelMaxParts) request.parts.emplace_back(part);
      p += bytes;
    }
    // The parts must fill the frame exactly; leftover bytes mean that the lengths disagree.
    if (p != end) return false;
    out.push_back(std::move(request));
    start_ += 4 + length;
  }
  // Keep the buffer's room for the next frame; drop what has been read.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > (buffer_.size() >> 1)) {
    // Waiting until more than half has been read means that fewer bytes are moved than were
    // consumed.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return true;
}

void append_reply_frame(std::string& out, uint32_t id, std::string_view envelope) {
  const size_t frame = out.size();
  // A placeholder, since the UTF-16 size is known only after conversion. An envelope of 20 ASCII
  // characters then gives 44: 4 for the id and 40 for the text.
  append_u32(out, 0);
  append_u32(out, id);
  append_utf16(out, envelope);
  channel::put_u32(out, frame, static_cast<uint32_t>(out.size() - frame - 4));
}

}  // namespace tovik::shell::core
