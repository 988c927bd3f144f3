#include "platform/shell/core.h"

#include <memory>

#include "json/json.h"
#include "platform/system.h"

namespace tovik::shell::core {

bool on_app_origin(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

bool is_local_navigation(std::string_view uri) {
  return on_app_origin(uri) || uri.starts_with("about:") || uri.starts_with("data:") ||
         uri.starts_with("blob:tovik://app/");
}

bool is_allowed_link_scheme(std::string_view scheme) {
  std::string s(scheme);
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

bool passes_gate(const std::vector<std::string>& parts, std::string_view page_key,
                 const std::optional<std::string>& uri) {
  return !parts.empty() && platform::equal_constant_time(parts[0], page_key) && uri && on_app_origin(*uri);
}

std::string dropped_message_line(const std::optional<std::string>& uri) {
  std::string from = uri ? *uri : "(no page)";
  if (auto q = from.find_first_of("?#"); q != std::string::npos) from.resize(q);
  if (from.size() > 200) from.resize(200);
  return "[Tovik Label] Dropped a page request without the page key (from " + from + ")";
}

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
  std::string script = "window.__tovikNativeEmit && window.__tovikNativeEmit(";
  json::write_string(script, event);
  script += ",";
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
    out.reserve(text.size() / 2);
    while (true) {
      // A JSON integer without sign, fraction or exponent, and no leading zero.
      if (p == end || *p < '0' || *p > '9') return std::nullopt;
      unsigned v = static_cast<unsigned>(*p++ - '0');
      if (v != 0) {
        while (p < end && *p >= '0' && *p <= '9') {
          v = v * 10 + static_cast<unsigned>(*p++ - '0');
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
  auto replace = [&script](std::string_view marker, const std::string& value) {
    auto pos = script.find(marker);
    if (pos != std::string::npos) script.replace(pos, marker.size(), value);
  };
  std::string key_json;
  json::write_string(key_json, page_key);
  replace("__TOVIK_PAGE_KEY__", key_json);
  std::string info;
  json::ObjectWriter w(info);
  w.key("name").string(product_name).key("version").string(version);
  w.key("identifier").string(identifier).close();
  replace("__TOVIK_APP_INFO__", info);
  return script;
}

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

void handle_message(const MessageContext& context, std::vector<std::string> parts,
                    std::function<void(std::string envelope)> send) {
  const std::string op = parts.size() > 1 ? parts[1] : std::string();
  if (op == "open" && parts.size() >= 3) {
    if (context.link_opener && context.open_link) context.open_link(parts[2]);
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
    auto responder = std::make_shared<platform::Responder>(
        [send](bool ok, std::string text) { send(reply_envelope(ok, text)); });
    const bool known =
        context.handler && *context.handler &&
        (*context.handler)(platform::CommandRequest{name, std::move(payload), context.app, responder});
    if (!responder->answered() && !responder->deferred()) {
      responder->reject(known ? "Command " + name + " did not answer" : "Command " + name + " not found");
    }
    return;
  }
  send(reply_envelope(false, "The shell does not allow this operation"));
}

}  // namespace tovik::shell::core
