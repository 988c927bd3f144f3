// Loaded by WebKit into the page's web process: the page's end of the page channel. It asks the
// view for its socket when the page is created, and gives the app's top frame one function,
// __tovikChannel(parts, callback, fallback), which the bridge script takes and hides before any
// page script runs. The function sends the parts (strings, as UTF-8) as one request and calls the
// callback with the reply envelope. Requests made before the socket has come are held, so that
// they all keep their order; should it never come, each held request's fallback is called, in
// order, and the bridge posts those messages as before. Once the channel has failed or closed
// the function returns false and the bridge posts at once. What passes is decided in the app's
// process.
#include <JavaScriptCore/JavaScript.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "frame_words.h"
#include "send_what_fits.h"
#include "utf16_to_utf8.h"

namespace {

namespace channel = tovik::shell::channel;

constexpr const char* kChannelMessage = "tovik-channel";
constexpr const char* kOriginPrefix = "tovik://app/";
constexpr size_t kMaxParts = 8;

using channel::append_u32;
using channel::read_u32;

struct Pending {
  JSGlobalContextRef context;
  JSObjectRef callback;
  JSObjectRef fallback;

  void release() {
    JSValueUnprotect(context, callback);
    JSValueUnprotect(context, fallback);
    JSGlobalContextRelease(context);
  }
};

// One page's channel: waiting for its socket, open, or closed for good.
struct Channel {
  enum class State { waiting, open, closed };
  State state = State::waiting;
  int fd = -1;
  guint read_watch = 0;
  guint write_watch = 0;
  std::string out;
  std::string in;
  uint32_t next_id = 1;
  std::map<uint32_t, Pending> pending;

  ~Channel() { close_channel(); }

  // Requests in flight get no answer, as when the app's side drops them: they may have run.
  void close_channel() {
    state = State::closed;
    if (read_watch) g_source_remove(read_watch);
    if (write_watch) g_source_remove(write_watch);
    read_watch = write_watch = 0;
    if (fd >= 0) ::close(fd);
    fd = -1;
    out.clear();
    in.clear();
    for (auto& [id, p] : pending) p.release();
    pending.clear();
  }

  bool flush() { return channel::send_what_fits(fd, out); }
};

void on_channel_broken(Channel* c) { c->close_channel(); }

// No socket came: the held requests were never sent, and go the other way, in order.
void fall_back(Channel* c) {
  auto held = std::move(c->pending);
  c->pending.clear();
  c->close_channel();
  for (auto& [id, p] : held) {
    JSValueRef exception = nullptr;
    JSObjectCallAsFunction(p.context, p.fallback, nullptr, 0, nullptr, &exception);
    p.release();
  }
}

gboolean on_writable(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Channel*>(data);
  if (!c->flush()) {
    c->write_watch = 0;
    on_channel_broken(c);
    return G_SOURCE_REMOVE;
  }
  if (!c->out.empty()) return G_SOURCE_CONTINUE;
  c->write_watch = 0;
  return G_SOURCE_REMOVE;
}

// The reply's text is made into a page string before any page script runs.
void deliver(Channel* c, uint32_t id, const char* units, size_t count) {
  auto it = c->pending.find(id);
  if (it == c->pending.end()) return;
  Pending p = it->second;
  c->pending.erase(it);
  JSStringRef s = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units), count);
  JSValueRef arg = JSValueMakeString(p.context, s);
  JSStringRelease(s);
  JSValueRef exception = nullptr;
  JSObjectCallAsFunction(p.context, p.callback, nullptr, 1, &arg, &exception);
  p.release();
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Channel*>(data);
  char chunk[65536];
  bool broken = false;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      c->in.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken = true;
    break;
  }
  // The frames are read from a batch of their own: a callback may run page script.
  std::string batch;
  batch.swap(c->in);
  size_t at = 0;
  while (batch.size() - at >= 8) {
    const uint32_t length = read_u32(batch.data() + at);
    if (length < 4 || length % 2 != 0) {
      broken = true;
      break;
    }
    if (batch.size() - at - 4 < length) break;
    const uint32_t id = read_u32(batch.data() + at + 4);
    const char* units = batch.data() + at + 8;
    at += 4 + length;
    deliver(c, id, units, (length - 4) / 2);
    if (c->state == Channel::State::closed) return G_SOURCE_REMOVE;
  }
  if (broken) {
    c->read_watch = 0;
    on_channel_broken(c);
    return G_SOURCE_REMOVE;
  }
  // What is left of a frame goes before anything read meanwhile; the buffer's room is kept.
  batch.erase(0, at);
  batch += c->in;
  c->in.swap(batch);
  return G_SOURCE_CONTINUE;
}

bool is_function(JSContextRef ctx, JSValueRef v) {
  if (!JSValueIsObject(ctx, v)) return false;
  JSObjectRef o = JSValueToObject(ctx, v, nullptr);
  return o && JSObjectIsFunction(ctx, o);
}

// __tovikChannel(parts, callback, fallback) → true when sent or held.
JSValueRef channel_call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                        const JSValueRef argv[], JSValueRef*) {
  auto* c = static_cast<Channel*>(JSObjectGetPrivate(function));
  if (!c || c->state == Channel::State::closed || argc < 3 || !JSValueIsArray(ctx, argv[0]) ||
      !is_function(ctx, argv[1]) || !is_function(ctx, argv[2])) {
    return JSValueMakeBoolean(ctx, false);
  }
  JSObjectRef callback = JSValueToObject(ctx, argv[1], nullptr);
  JSObjectRef fallback = JSValueToObject(ctx, argv[2], nullptr);
  JSObjectRef parts = JSValueToObject(ctx, argv[0], nullptr);
  JSStringRef length_name = JSStringCreateWithUTF8CString("length");
  const double length = JSValueToNumber(ctx, JSObjectGetProperty(ctx, parts, length_name, nullptr), nullptr);
  JSStringRelease(length_name);
  const uint32_t count = length > 0 ? static_cast<uint32_t>(length < kMaxParts ? length : kMaxParts) : 0;

  // Written straight after what is still queued; the frame's length is filled in at the end.
  const bool idle = c->out.empty();
  const size_t frame = c->out.size();
  const uint32_t id = c->next_id++;
  append_u32(c->out, 0);
  append_u32(c->out, id);
  append_u32(c->out, count);
  for (uint32_t i = 0; i < count; ++i) {
    JSValueRef v = JSObjectGetPropertyAtIndex(ctx, parts, i, nullptr);
    // Anything but a string reads as empty text, as the message handler reads it.
    if (!v || !JSValueIsString(ctx, v)) {
      append_u32(c->out, 0);
      continue;
    }
    JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
    const size_t units = s ? JSStringGetLength(s) : 0;
    channel::append_utf8_part(c->out, units ? JSStringGetCharactersPtr(s) : nullptr, units);
    if (s) JSStringRelease(s);
  }
  channel::put_u32(c->out, frame, static_cast<uint32_t>(c->out.size() - frame - 4));
  JSGlobalContextRef global = JSGlobalContextRetain(JSContextGetGlobalContext(ctx));
  JSValueProtect(global, callback);
  JSValueProtect(global, fallback);
  c->pending[id] = Pending{global, callback, fallback};
  if (c->state == Channel::State::open && idle) {
    if (!c->flush()) {
      // It may have been sent in part: its answer, like the others in flight, will not come.
      on_channel_broken(c);
      return JSValueMakeBoolean(ctx, true);
    }
    if (!c->out.empty() && !c->write_watch) c->write_watch = g_unix_fd_add(c->fd, G_IO_OUT, on_writable, c);
  }
  return JSValueMakeBoolean(ctx, true);
}

JSClassRef channel_class() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "TovikChannel";
    def.callAsFunction = channel_call;
    return JSClassCreate(&def);
  }();
  return cls;
}

Channel* channel_of(WebKitWebPage* page) {
  return static_cast<Channel*>(g_object_get_data(G_OBJECT(page), kChannelMessage));
}

void on_channel_reply(GObject* source, GAsyncResult* result, gpointer) {
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  Channel* c = channel_of(page);
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  if (c && c->state == Channel::State::waiting) {
    if (fds && g_unix_fd_list_get_length(fds) == 1) {
      gint n = 0;
      gint* stolen = g_unix_fd_list_steal_fds(fds, &n);
      c->fd = stolen[0];
      g_free(stolen);
      fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
      c->state = Channel::State::open;
      c->read_watch = g_unix_fd_add(c->fd, G_IO_IN, on_readable, c);
      // What was held goes first.
      if (!c->flush()) {
        on_channel_broken(c);
      } else if (!c->out.empty()) {
        c->write_watch = g_unix_fd_add(c->fd, G_IO_OUT, on_writable, c);
      }
    } else {
      fall_back(c);
    }
  }
  if (reply) g_object_unref(reply);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(
      G_OBJECT(page), kChannelMessage, new Channel, +[](gpointer p) { delete static_cast<Channel*>(p); });
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kChannelMessage, nullptr), nullptr,
                                       on_channel_reply, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || std::strncmp(uri, kOriginPrefix, std::strlen(kOriginPrefix)) != 0) return;
  Channel* c = channel_of(page);
  if (!c) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSObjectRef function = JSObjectMake(ctx, channel_class(), c);
  JSStringRef name = JSStringCreateWithUTF8CString("__tovikChannel");
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name, function, kJSPropertyAttributeDontEnum,
                      nullptr);
  JSStringRelease(name);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
