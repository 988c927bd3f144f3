#pragma once
// The shell's rules, free of any toolkit: which page messages pass, what the page gets back,
// the event script, the links it may open, the navigation it may make, the embedded files and
// the user script. A backend (gtk/) reads the toolkit's values, calls these and applies the result.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_request.h"

namespace tovik::shell::core {

inline constexpr std::string_view kOrigin = "tovik://app";

// True for a URI on the app's own origin ("tovik://app/...").
bool on_app_origin(std::string_view uri);
// Where the page may go in its own view: its origin, about:, data: and its own blob: URLs.
bool is_local_navigation(std::string_view uri);
// The link schemes the opener hands to the desktop (`scheme` as parsed, any case).
bool is_allowed_link_scheme(std::string_view scheme);

// A message passes with the page key first and from a page on the app's origin. `uri` is the
// view's current address (nullopt: none).
bool passes_gate(const std::vector<std::string>& parts, std::string_view page_key,
                 const std::optional<std::string>& uri);
// The log line for a message that did not pass: never the key nor what was sent, and the
// address without its query or fragment, cut to 200 bytes.
std::string dropped_message_line(const std::optional<std::string>& uri);

// The reply the page's wrapper reads: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply_envelope(bool ok, std::string_view text);

// The script that delivers one event to the page; the payload is re-encoded from its JSON
// (null when it does not parse), so the script is built only from JSON values.
std::string event_script(std::string_view event, std::string_view payload_json);

// The JSON text of a byte list ("[1,2,255]") read straight into bytes, with no document built;
// nullopt unless it is one array of integers from 0 to 255 (JSON white space allowed).
std::optional<std::vector<uint8_t>> parse_byte_list(std::string_view text);

// An embedded file the scheme handler serves: its resource name and content type.
struct EmbeddedFile {
  const char* resource;
  const char* type;
};
// The file for a request (its full URI and path), or nullopt for a 404.
std::optional<EmbeddedFile> embedded_file(std::string_view uri, std::string_view path);

// The user script with its page key and app info filled in.
std::string user_script(std::string script, std::string_view page_key, std::string_view product_name,
                        std::string_view version, std::string_view identifier);

// "major.minor.patch" as three numbers (missing or unreadable parts are 0).
struct VersionNumbers {
  unsigned major = 0, minor = 0, patch = 0;
};
VersionNumbers version_numbers(std::string_view version);

// One page message that passed the gate: parts are [key, op, …]. "open" opens a link (when the
// opener is on) and answers null; "call" / "call-bytes" run a command; anything else is refused.
// `send` gets the reply envelope exactly once, now or later (deferred commands).
struct MessageContext {
  bool link_opener = false;
  std::function<void(const std::string& url)> open_link;
  const platform::CommandHandler* handler = nullptr;
  platform::AppHandle* app = nullptr;
};
void handle_message(const MessageContext& context, std::vector<std::string> parts,
                    std::function<void(std::string envelope)> send);

// The page channel: a private socket between the page's web process and this one, carrying the
// same messages as the script message handler without the toolkit's copies and conversions.
// All numbers are 32-bit in host order (both ends are on this machine).
//   request: length of the rest, id, part count, then per part its UTF-8 byte count and bytes
//   reply:   length of the rest, id, the reply envelope's UTF-16 code units
// The web process writes the page's strings as UTF-8 (half the bytes of a JSON text's code
// units, and the text this side reads) and makes the page's strings from code units.
inline constexpr size_t kChannelFrameLimit = size_t{512} << 20;
inline constexpr size_t kChannelMaxParts = 8;

// UTF-8 text as the bytes of its UTF-16 code units (host order); each ill-formed sequence
// (its longest valid start, or one byte) becomes U+FFFD.
std::string utf8_to_utf16(std::string_view text);

struct ChannelRequest {
  uint32_t id = 0;
  std::vector<std::string> parts;  // at most kChannelMaxParts, the rest ignored
};

// Reads requests from the bytes as they arrive, in any pieces.
class ChannelDecoder {
 public:
  // Appends the complete requests to `out`; false once the bytes break the framing (a frame
  // over the limit, parts that overrun their frame, a part that is not UTF-8): the channel must
  // then be closed.
  bool feed(std::string_view bytes, std::vector<ChannelRequest>& out);

 private:
  std::string buffer_;
  size_t start_ = 0;
};

// Appends the reply frame to what is still to be written.
void append_reply_frame(std::string& out, uint32_t id, std::string_view envelope);

}  // namespace tovik::shell::core
