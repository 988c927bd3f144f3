// The shell's GTK 3 + WebKitGTK 4.1 backend: windows, views, the scheme handler, the message
// handler, this end of the page channel (page_channel_extension.cpp is the other) and the
// UI-thread hand-off. What is allowed and what is answered comes from core.h.
#include "platform/shell/shell.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "json/json.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "platform/shell/core.h"
#include "platform/system.h"
#include "send_what_fits.h"

// Starts the program, shows its windows and carries messages between page and app. Builder::build
// claims the single instance, opens the display, makes the page key and prepares the web context;
// App::run then creates the windows, runs the setup step and enters the GTK loop. A page request
// arrives by the script message handler or by the socket, and both roads meet in the same gate and
// the same core::handle_message, each answering on the road it came by. Events go the other way,
// as scripts evaluated on the UI thread. App::Impl holds what these steps share, and signal
// handlers keep plain pointers to it.
extern "C" void tovik_register_resource(void);

namespace tovik::shell {

namespace {

// The script message handler's name. It is also the detail of the signal bind_message_handler
// connects to, so registration and connection must use the same text.
constexpr const char* kChannel = "tovik";
constexpr const char* kResourceRoot = "/tovik/";

// Owns one GObject reference.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  // Takes over the caller's reference without adding one, so it suits the result of a *_new
  // function; wrapping a borrowed pointer would release a reference that belongs to someone else.
  explicit GRef(T* adopt) : p(adopt) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

// Returns a reference the caller must release, or null when no such resource is registered. Works
// only once build has called tovik_register_resource.
GBytes* resource(const std::string& path) {
  return g_resources_lookup_data((std::string(kResourceRoot) + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                 nullptr);
}

std::string resource_text(const std::string& path) {
  GBytes* b = resource(path);
  // Used for files the program cannot run without, so a missing one ends in a panic, where the
  // scheme handler and the icon loop carry on with a null result.
  if (!b) platform::panic("panic: embedded resource missing: " + path);
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  std::string s(data, n);
  g_bytes_unref(b);
  return s;
}

// The switch exists only in a build with TOVIK_AUTOMATION defined, and there the environment
// variable must be exactly "1". In other builds the result is constantly false, so no environment
// setting can turn automation on.
bool automation_requested() {
#ifdef TOVIK_AUTOMATION
  const char* v = std::getenv("TOVIK_AUTOMATION");
  return v && std::strcmp(v, "1") == 0;
#else
  return false;
#endif
}

// The folder of the page channel's web process module: beside the program (build tree), else
// where it is installed. Without it the page's messages all go through the message handler.
std::optional<std::string> page_channel_dir() {
  // The link gives the running program's own path, so the search does not depend on the current
  // folder. For /usr/bin/app it tries /usr/bin/web-extension and then
  // /usr/bin/../lib/tovik-label/web-extension.
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return std::nullopt;
  char* bin = g_path_get_dirname(exe);
  g_free(exe);
  std::optional<std::string> found;
  for (const char* rel : {"web-extension", "../lib/tovik-label/web-extension"}) {
    char* dir = g_build_filename(bin, rel, nullptr);
    char* module = g_build_filename(dir, "libtovik-page-channel.so", nullptr);
    // The module itself is tested, not just its folder, so an empty web-extension folder does not
    // stop the search from reaching the installed place.
    if (g_file_test(module, G_FILE_TEST_IS_REGULAR)) found = std::string(dir);
    g_free(module);
    g_free(dir);
    if (found) break;
  }
  g_free(bin);
  return found;
}

// Keeps a null C string apart from an empty one: the gate takes nullopt as "no address", and
// building a std::string from null would be undefined.
std::optional<std::string> text_or_none(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// Names both the page's request for a socket and the reply that carries it. The extension in the
// web process uses the same text, so the two must change together.
constexpr const char* kChannelMessage = "tovik-channel";

// This process's end of the page channel for one view: reads requests, writes replies.
class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  using OnRequest = std::function<void(core::ChannelRequest, std::weak_ptr<PageChannel>)>;
  // Takes ownership of the descriptor, which must already be non-blocking: the read loop stops
  // only at EAGAIN and would otherwise hang the UI thread.
  PageChannel(int fd, OnRequest on_request) : fd_(fd), on_request_(std::move(on_request)) {}
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;
  ~PageChannel() { close_channel(); }

  // Reads nothing more and answers nothing more (its window is going).
  void close_channel() {
    // The watches go before the descriptor is closed. A source left behind would poll a closed
    // number, or one the system had since given to another file. Each field is reset, so a second
    // call, such as the destructor's after the window's, does nothing.
    if (read_watch_) g_source_remove(read_watch_);
    if (write_watch_) g_source_remove(write_watch_);
    read_watch_ = write_watch_ = 0;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    out_.clear();
  }

  // Separate from the constructor because on_readable calls shared_from_this, which needs a
  // shared_ptr to own the object already. The watch itself holds only a plain pointer; the
  // destructor removes it.
  void start() { read_watch_ = g_unix_fd_add(fd_, G_IO_IN, on_readable, this); }

  void reply(uint32_t id, std::string_view envelope) {
    // A deferred command may finish after the channel has closed; its reply is then dropped
    // without a word.
    if (fd_ < 0) return;
    // Text still queued means a write watch is already set, so the new frame only joins the end
    // and on_writable sends it in turn. Writing is tried at once only when the queue was empty,
    // which keeps the replies whole and in order and never adds a second watch.
    const bool idle = out_.empty();
    core::append_reply_frame(out_, id, envelope);
    if (!idle) return;
    if (!flush()) {
      close_channel();
      return;
    }
    // The socket took only part. With a 5 MB reply and room for 4 MB, the last 1 MB stays in out_
    // and leaves when the socket is writable again.
    if (!out_.empty()) write_watch_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
  }

 private:
  bool flush() { return channel::send_what_fits(fd_, out_); }

  static gboolean on_writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<PageChannel*>(data);
    if (!self->flush()) {
      // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first; otherwise
      // close_channel would remove the same source as well.
      self->write_watch_ = 0;
      self->close_channel();
      return G_SOURCE_REMOVE;
    }
    // The watch stays only while something is queued. An idle socket is nearly always writable, so
    // a watch left on would wake the loop over and over.
    if (!self->out_.empty()) return G_SOURCE_CONTINUE;
    self->write_watch_ = 0;
    return G_SOURCE_REMOVE;
  }

  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    // A request may close the window, which closes this channel: the rest are then not run.
    auto self = static_cast<PageChannel*>(data)->shared_from_this();
    // Requests are gathered first and run after the reading is done, so no command runs while the
    // decoder or chunk_ is in use.
    std::vector<core::ChannelRequest> requests;
    bool open = true;
    // Reads until the socket is empty. One request may span many chunks and one chunk may hold
    // many requests; the decoder keeps an unfinished one for the next call.
    for (;;) {
      ssize_t n = read(fd, self->chunk_, sizeof self->chunk_);
      if (n > 0) {
        if (!self->decoder_.feed(std::string_view(self->chunk_, static_cast<size_t>(n)), requests)) {
          platform::log_line("[Tovik Label] Closed the page channel: it sent a malformed request");
          open = false;
          break;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Only "nothing more for now" leaves the channel open. A read of 0 bytes means the other end
      // has closed, and any other error counts the same. Requests completed before that point are
      // still run below, and the channel is closed after them.
      open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
    // Handlers get a weak pointer, so a command that answers much later does not keep a closed
    // channel alive.
    std::weak_ptr<PageChannel> weak = self;
    for (auto& r : requests) {
      // Checked before each request, not once: the one just run may have closed the channel, and
      // the callback's window pointer is valid only while the channel is open.
      if (self->fd_ < 0) break;
      platform::guard_callback("page request", [&] { self->on_request_(std::move(r), weak); });
    }
    if (open && self->fd_ >= 0) return G_SOURCE_CONTINUE;
    // Cleared for the same reason as in on_writable: the return value removes this source. If a
    // request has already closed the channel, both lines change nothing.
    self->read_watch_ = 0;
    self->close_channel();
    return G_SOURCE_REMOVE;
  }

  // Owned by this object; -1 once closed, which is also the test for "closed" throughout the
  // class.
  int fd_;
  OnRequest on_request_;
  core::ChannelDecoder decoder_;
  // Reply bytes the socket has not taken yet. Between calls, while the channel is open, it is
  // non-empty exactly when write_watch_ is set.
  std::string out_;
  guint read_watch_ = 0;
  guint write_watch_ = 0;
  // Part of the object rather than a local, which keeps 256 KiB off the stack on each call of
  // on_readable.
  char chunk_[256 * 1024];
};

// Pairs a toplevel with its view and page channel. It owns neither widget: GTK destroys them, and
// the "destroy" handler then erases this object, so its pointers must not be used after that.
class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkWidget* widget, WebKitWebView* view) : widget_(widget), view_(view) {}
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;
  ~GtkShellWindow() override {
    // Closing is explicit because on_readable may hold another reference to the channel at this
    // moment. Dropping ours alone would leave it open, with a request callback that points at this
    // window.
    if (channel) channel->close_channel();
  }
  Result<void> unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(widget_));
    return {};
  }
  Result<void> show() override {
    gtk_widget_show(widget_);
    return {};
  }
  Result<void> set_focus(const std::string& startup_id) override {
    // The token has to be set before the window is presented, so that the desktop can match the
    // request to the user's action. An empty one leaves the window's own start-up id alone.
    if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(widget_), startup_id.c_str());
    gtk_window_present_with_time(GTK_WINDOW(widget_), GDK_CURRENT_TIME);
    // Keyboard input should reach the page, so the focus goes to the view and not just to its
    // toplevel.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return widget_; }
  // The page channel of the view's current web process, once it has asked for one.
  std::shared_ptr<PageChannel> channel;

 private:
  GtkWidget* widget_;
  WebKitWebView* view_;
};

std::string js_string(JSCValue* v) {
  // Non-strings are turned away before the conversion, since jsc_value_to_string would otherwise
  // turn a number or an object into text, for an object by running the page's own toString.
  if (!v || !jsc_value_is_string(v)) return {};
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

// Everything the callbacks share for the life of the app. App owns it through a shared pointer;
// the event emitter has a weak one, so events arriving after the app has gone find nothing to act
// on.
struct App::Impl {
  Config config;
  std::vector<int> plugin_order;
  bool link_opener = false;
  SecondInstanceCallback second_instance;
  std::function<void(App&)> setup;
  platform::CommandHandler handler;
  InstanceGuard guard;
  bool guard_active = false;
  std::string page_key;
  bool automation = false;
  WebKitWebContext* context = nullptr;
  // Keyed by label. An entry is added by create_window and erased by its toplevel's "destroy"
  // handler; an empty map is what ends the loop.
  std::map<std::string, std::unique_ptr<GtkShellWindow>> windows;
  App* app = nullptr;
  std::vector<GdkPixbuf*> icons;

  Result<void> build_context();
  void create_window(const WindowConfig& wc);
  WebKitUserContentManager* content_manager();
  WebKitWebView* create_view(WebKitUserContentManager* ucm);
  GtkWidget* create_toplevel(const WindowConfig& wc, GtkWidget* content);
  void bind_message_handler(WebKitUserContentManager* ucm, GtkShellWindow* window);
  void connect_view_rules(WebKitWebView* view, GtkWidget* toplevel);
  void connect_destroy(GtkWidget* toplevel, const std::string& label);
  void on_message(GtkShellWindow* window, JSCValue* value, WebKitScriptMessageReply* reply);
  bool on_user_message(GtkShellWindow* window, WebKitUserMessage* message);
  void on_channel_request(GtkShellWindow* window, core::ChannelRequest request,
                          std::weak_ptr<PageChannel> channel);
  core::MessageContext message_context();
  void open_link(const std::string& url);
  void emit_on_ui(const std::string& event, const std::string& payload,
                  std::function<void(std::string)> on_error);
};

App::App() = default;

// Null for an unknown label or a window already closed. The pointer is borrowed and lasts only
// until that window is destroyed, so callers should look it up each time.
Window* App::get_window(const std::string& label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

// --- serving the embedded files ---

static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  platform::guard_callback("scheme handler", [&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Either value may be null from the toolkit, and such a request is treated like an unknown
    // file: a 404 with an empty body.
    const auto file = uri && path ? core::embedded_file(uri, path) : std::nullopt;
    const char* type = file ? file->type : nullptr;
    GBytes* bytes = file ? resource(file->resource) : nullptr;
    if (!bytes) bytes = g_bytes_new_static("", 0);
    // The stream takes its own reference to the bytes, which is why ours can be released at the
    // end even though WebKit reads the stream later.
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    if (type) {
      webkit_uri_scheme_response_set_content_type(response.get(), type);
      // Pages read the type from the headers too (fetch); no policy header is ever sent.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", type);
      // The response takes over the headers, so they are not released here.
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    } else {
      webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    g_bytes_unref(bytes);
  });
}

Result<void> App::Impl::build_context() {
  // The profile and cache folders must exist before the data manager is given them. They are
  // created with mode 0700, for the user alone, since they hold what the web view stores.
  auto data = platform::web_data_dir();
  auto cache = platform::web_cache_dir();
  if (!data || !cache) return make_error("no home folder for the web view profile");
  for (const auto& dir : {*data, *cache}) {
    auto made = platform::create_dirs(platform::posix_files(), dir, 0700);
    if (!made) return make_error("cannot create " + dir.string() + ": " + made.message());
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The scheme and the extensions folder are set on the context before a view exists, because the
  // first web process needs both when it starts to load a page.
  webkit_web_context_register_uri_scheme(context, "tovik", on_scheme_request, nullptr, nullptr);
  if (auto dir = page_channel_dir()) webkit_web_context_set_web_extensions_directory(context, dir->c_str());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat the app's pages as a secure context; otherwise web features limited to such
  // contexts would be missing from them.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tovik");

#ifdef TOVIK_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<App::Impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->config.product_name.c_str());
                       const auto v = core::version_numbers(self->config.version);
                       webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(
                           session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             auto* s = static_cast<App::Impl*>(d);
                             auto it = s->windows.find("main");
                             // The driver is given the window that already exists rather than a
                             // new one, and null if "main" is not open.
                             return it == s->windows.end() ? nullptr : it->second->view();
                           }),
                           self);
                     }),
                     this);
  }
#endif
  return {};
}

void App::Impl::open_link(const std::string& url) {
  // Only the four schemes, checked again here whatever the page sent; never through a shell.
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  // A link that does not parse or whose scheme is refused is dropped silently. Parsing first means
  // the scheme is judged as GLib reads it, not by comparing the start of the text.
  if (!parsed) return;
  std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
  g_uri_unref(parsed);
  if (!core::is_allowed_link_scheme(scheme)) return;
  // Launching is asynchronous, so a slow desktop service does not hold up the UI thread. A failure
  // shows up only in the log.
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          platform::log_line(std::string("[Tovik Label] Could not open a link: ") +
                             (error ? error->message : "unknown error"));
          if (error) g_error_free(error);
        }
      },
      nullptr);
}

namespace {

// Holds one script message reply until its envelope is sent.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // WebKit lends both objects for the length of the signal call only. Taking a reference on each
  // lets a deferred command answer after the handler has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void send(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The message's parts: an array of at most eight strings (anything else reads as empty text).
std::vector<std::string> message_parts(JSCValue* value) {
  std::vector<std::string> parts;
  if (value && jsc_value_is_array(value)) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    // The page controls this value: a negative length gives no parts, and an array of 12 gives the
    // first 8. Non-strings keep their place as empty text, so later parts do not shift.
    int32_t n = length ? jsc_value_to_int32(length) : 0;
    if (length) g_object_unref(length);
    for (int32_t i = 0; i < n && i < 8; ++i) {
      JSCValue* e = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
      parts.push_back(js_string(e));
      if (e) g_object_unref(e);
    }
  }
  return parts;
}

}  // namespace

void App::Impl::on_message(GtkShellWindow* window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The address is read afresh for each message, so it is the page now in the view that is judged,
  // not the one first loaded.
  const auto uri = text_or_none(webkit_web_view_get_uri(window->view()));
  std::vector<std::string> parts = message_parts(value);
  if (!core::passes_gate(parts, page_key, uri)) {
    // No answer: the sender learns nothing.
    platform::log_line(core::dropped_message_line(uri));
    return;
  }
  // Shared because std::function copies its target: all copies then use one pair of references,
  // released when the last copy goes.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  core::handle_message(message_context(), std::move(parts),
                       [pending](std::string envelope) { pending->send(envelope); });
}

// Built anew for each message. It points into this Impl rather than copying the handler, so the
// Impl must outlive the handling of the message.
core::MessageContext App::Impl::message_context() {
  core::MessageContext context;
  context.link_opener = link_opener;
  context.open_link = [this](const std::string& url) { open_link(url); };
  context.handler = &handler;
  context.app = app;
  return context;
}

// The page's web process asks for its end of a new page channel; any earlier one is closed.
bool App::Impl::on_user_message(GtkShellWindow* window, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  // False leaves any other message to WebKit's default handling.
  if (!name || std::strcmp(name, kChannelMessage) != 0) return false;
  // A new request means a new page end, so the old socket has no use. Late replies to it are
  // dropped, not sent on the new one.
  if (window->channel) window->channel->close_channel();
  window->channel.reset();
  int fds[2];
  // Both ends are made non-blocking, as both sides read and write from an event loop, and
  // close-on-exec, so programs started from here do not inherit them. On failure the page gets no
  // descriptor and its held messages go by the script handler.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    platform::log_line(std::string("[Tovik Label] No page channel: ") + std::strerror(errno));
    return false;
  }
  // Room for a whole queue's text in one write where the system allows it.
  for (int fd : fds) {
    int size = 4 << 20;
    // The result is ignored: the system may grant less, and the write watches then send the rest
    // in pieces.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes fds[1]
  // Once sent, fds[1] belongs to the list and the message, and must not be closed here; fds[0]
  // goes to the PageChannel below.
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new_with_fd_list(kChannelMessage, nullptr, list));
  g_object_unref(list);
  // The callback holds a plain window pointer. That holds good because the window's destructor
  // closes the channel, after which no request is run.
  window->channel = std::make_shared<PageChannel>(
      fds[0], [this, window](core::ChannelRequest request, std::weak_ptr<PageChannel> channel) {
        on_channel_request(window, std::move(request), std::move(channel));
      });
  window->channel->start();
  if (automation) platform::log_line("[Tovik Label] Page channel open");
  return true;
}

void App::Impl::on_channel_request(GtkShellWindow* window, core::ChannelRequest request,
                                   std::weak_ptr<PageChannel> channel) {
  const auto uri = text_or_none(webkit_web_view_get_uri(window->view()));
  if (!core::passes_gate(request.parts, page_key, uri)) {
    platform::log_line(core::dropped_message_line(uri));
    return;
  }
  // The reply goes back through the channel that carried the request, found by weak pointer. The
  // id alone would not do: each page counts its ids from 1, so a later page's request could bear
  // the same number.
  core::handle_message(message_context(), std::move(request.parts),
                       [channel = std::move(channel), id = request.id](std::string envelope) {
                         if (auto c = channel.lock()) c->reply(id, envelope);
                       });
}

// Must run on the UI thread, as it touches the window map and the view. Events go to "main" only,
// and on_error is called on failure alone; success is not reported.
void App::Impl::emit_on_ui(const std::string& event, const std::string& payload,
                           std::function<void(std::string)> on_error) {
  auto it = windows.find("main");
  if (it == windows.end()) {
    if (on_error) on_error("no window to notify");
    return;
  }
  const std::string script = core::event_script(event, payload);
  // The callback moves to the heap because evaluation ends after this function has returned. The
  // completion handler takes it into a unique_ptr, which frees it on success and failure alike,
  // and uses nothing of this Impl.
  auto* cb = new std::function<void(std::string)>(std::move(on_error));
  webkit_web_view_evaluate_javascript(
      it->second->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> on_err(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) g_object_unref(v);
        if (error) {
          std::string msg = error->message;
          g_error_free(error);
          // The caller may have passed no error callback, and calling an empty std::function would
          // throw.
          if (*on_err) platform::guard_callback("event callback", [&] { (*on_err)(msg); });
        }
      },
      cb);
}

// The user script (the page's bridge object) and the message channel, for one view.
WebKitUserContentManager* App::Impl::content_manager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The key is written into the bridge script and nowhere else here, and build must have made it
  // before this runs. The script is injected at document start, so the bridge is in place before
  // any page script.
  const std::string script = core::user_script(resource_text("shell/bridge.js"), page_key,
                                               config.product_name, config.version, config.identifier);
  std::string allow = std::string(kOrigin) + "/*";
  // Limits the script, and so the page key in it, to pages matching the app's origin; the
  // top-frame setting keeps it out of embedded frames too.
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
  return ucm;
}

#ifdef TOVIK_AUTOMATION
// The start-up benchmark's probe: one stderr line once the page has painted its first frame, and
// one once the printer list holds the installed printers.
static void add_first_paint_probe(WebKitUserContentManager* ucm) {
  // Off unless the variable is exactly "1", so an automation build does not gain the extra handler
  // and script by default.
  const char* probe = std::getenv("TOVIK_BENCH_FIRST_PAINT");
  if (!probe || std::strcmp(probe, "1") != 0) return;
  webkit_user_content_manager_register_script_message_handler(ucm, "tovikBench");
  g_signal_connect(ucm, "script-message-received::tovikBench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     platform::log_line(jsc_value_to_int32(value) == 1 ? "printers-listed" : "first-paint");
                   }),
                   nullptr);
  // The first animation callback runs before the frame is painted and the second before the next
  // one, so by then one frame has been drawn. The page posts 0 for that and 1 once the list is
  // enabled with a chosen value, at once or after a change.
  WebKitUserScript* bench = webkit_user_script_new(
      "addEventListener('DOMContentLoaded', () => {"
      " requestAnimationFrame(() => requestAnimationFrame(() => "
      "webkit.messageHandlers.tovikBench.postMessage(0)));"
      " const list = document.getElementById('printer-select'); if (!list) return;"
      " const listed = () => !list.disabled && list.value !== '';"
      " const tell = () => webkit.messageHandlers.tovikBench.postMessage(1);"
      " if (listed()) { tell(); return; }"
      " new MutationObserver((_, o) => { if (listed()) { o.disconnect(); tell(); } })"
      ".observe(list, { attributes: true, childList: true }); });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bench);
  webkit_user_script_unref(bench);
}
#endif

WebKitWebView* App::Impl::create_view(WebKitUserContentManager* ucm) {
  // The context, content manager and automation flag can only be given at construction, hence
  // g_object_new with properties. The view is returned with a floating reference, which the
  // toplevel takes when the view is added to it.
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef TOVIK_AUTOMATION
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  add_first_paint_probe(ucm);
#endif
  return view;
}

GtkWidget* App::Impl::create_toplevel(const WindowConfig& wc, GtkWidget* content) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(widget), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(widget), wc.width, wc.height);
  if (!icons.empty()) {
    // The window takes its own references to the icons, so only the list's nodes are freed and the
    // same icons serve each further window.
    GList* list = nullptr;
    for (GdkPixbuf* p : icons) list = g_list_append(list, p);
    gtk_window_set_icon_list(GTK_WINDOW(widget), list);
    g_list_free(list);
  }
  gtk_container_add(GTK_CONTAINER(widget), content);
  return widget;
}

void App::Impl::bind_message_handler(WebKitUserContentManager* ucm, GtkShellWindow* window) {
  struct MessageTarget {
    App::Impl* impl;
    GtkShellWindow* window;
  };
  auto* target = new MessageTarget{this, window};  // lives as long as the window
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* t = static_cast<MessageTarget*>(data);
                     platform::guard_callback("page request",
                                              [&] { t->impl->on_message(t->window, value, reply); });
                     // TRUE tells WebKit that the message is dealt with here, even when the answer
                     // comes later or the gate has dropped it.
                     return TRUE;
                   }),
                   target);
  // The web process asks for its socket as soon as its page is created, so create_window makes
  // this connection before it loads anything.
  g_signal_connect(window->view(), "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     auto* t = static_cast<MessageTarget*>(data);
                     return platform::guard_callback("page channel", [&]() -> gboolean {
                       return t->impl->on_user_message(t->window, message) ? TRUE : FALSE;
                     });
                   }),
                   target);
}

// The page opens no windows, does not leave the app's origin and is granted no permission.
void App::Impl::connect_view_rules(WebKitWebView* view, GtkWidget* toplevel) {
  g_signal_connect(
      view, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     return platform::guard_callback("navigation policy", [&]() -> gboolean {
                       // Links aimed at a new window arrive as this type, and are refused whatever
                       // their address, even one on the app's own origin.
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         auto* nav = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri =
                             webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
                         if (!core::is_local_navigation(uri ? uri : "")) {
                           webkit_policy_decision_ignore(decision);
                           return TRUE;
                         }
                       }
                       // FALSE hands the decision to WebKit's default, which covers local
                       // navigation and the decisions about responses.
                       return FALSE;
                     });
                   }),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     // The request must be answered as well as claimed; TRUE alone would leave it
                     // pending.
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     platform::log_line(std::string("[Tovik Label] The web view's process ended (") +
                                        (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated") +
                                        ")");
                   }),
                   nullptr);
  if (automation) {
    // The driver ends its session by asking the view to close.
    g_signal_connect(view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                     toplevel);
  }
}

// The last window closed ends the loop.
void App::Impl::connect_destroy(GtkWidget* toplevel, const std::string& label) {
  struct DestroyContext {
    App::Impl* impl;
    std::string label;
  };
  g_signal_connect_data(
      toplevel, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* d = static_cast<DestroyContext*>(data);
        // Erasing the entry destroys the GtkShellWindow, which closes its page channel while the
        // toplevel is still being torn down.
        d->impl->windows.erase(d->label);
        if (d->impl->windows.empty()) gtk_main_quit();
      }),
      new DestroyContext{this, label},
      +[](gpointer data, GClosure*) { delete static_cast<DestroyContext*>(data); }, G_CONNECT_DEFAULT);
}

// The order matters: the message handlers are connected and the window is in the map before the
// page loads, so the first request finds everything ready. Labels must be unique, as a second
// window with the same label would replace the first one's object.
void App::Impl::create_window(const WindowConfig& wc) {
  WebKitUserContentManager* ucm = content_manager();
  WebKitWebView* view = create_view(ucm);
  GtkWidget* toplevel = create_toplevel(wc, GTK_WIDGET(view));
  auto window = std::make_unique<GtkShellWindow>(toplevel, view);
  bind_message_handler(ucm, window.get());
  // The view holds its own reference to the content manager, so the one from content_manager() is
  // released here.
  g_object_unref(ucm);
  windows[wc.label] = std::move(window);
  connect_view_rules(view, toplevel);
  connect_destroy(toplevel, wc.label);
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + wc.page).c_str());
  gtk_widget_show_all(toplevel);
  gtk_window_present(GTK_WINDOW(toplevel));
}

int App::run() {
  // Loading starts here, but the page's requests are not dispatched until gtk_main runs, so the
  // setup step can already find the windows through get_window.
  for (const auto& wc : impl_->config.windows) impl_->create_window(wc);
  // The start-up step runs on this thread before the loop dispatches anything, so no command
  // can reach the dispatcher before it has returned.
  if (impl_->setup) impl_->setup(*this);
  if (impl_->guard_active) {
    // A plain pointer, because the guard is a member of the Impl: a shared one kept inside it
    // would form a cycle.
    impl_->guard.serve([impl = impl_.get()](Handover h) {
      if (impl->second_instance) impl->second_instance(*impl->app, std::move(h.args), std::move(h.cwd));
      // Bring the window up with the later copy's activation token, when it had one.
      if (!h.startup_id.empty()) {
        if (Window* w = impl->app->get_window("main")) (void)w->set_focus(h.startup_id);
      }
    });
  }
  // Returns once the last window's "destroy" handler has called gtk_main_quit.
  gtk_main();
  return 0;
}

Builder& Builder::plugin_single_instance(SecondInstanceCallback callback) {
  // Plugins are recorded in the order of the calls, and build goes through them in that order.
  plugins_.push_back(PluginKind::single_instance);
  second_instance_ = std::move(callback);
  return *this;
}

Builder& Builder::plugin_link_opener() {
  plugins_.push_back(PluginKind::link_opener);
  return *this;
}

Builder& Builder::setup(std::function<void(App&)> step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::command_handler(platform::CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(const Config& config) {
  auto impl = std::make_shared<App::Impl>();
  impl->config = config;
  // The callbacks are moved out, so a Builder is good for one build; a second would get empty
  // ones.
  impl->second_instance = std::move(second_instance_);
  impl->setup = std::move(setup_);
  impl->handler = std::move(handler_);
  impl->automation = automation_requested();

  for (PluginKind kind : plugins_) {
    if (kind == PluginKind::single_instance) {
      // Before any display connection: a later copy never shows anything.
      Handover self;
      char* cwd = g_get_current_dir();
      self.cwd = cwd ? cwd : "";
      g_free(cwd);
      // The first variable that is set and not empty wins. They are read before GTK starts, which
      // clears DESKTOP_STARTUP_ID from the environment.
      for (const char* var : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        if (const char* v = std::getenv(var); v && *v) {
          self.startup_id = v;
          break;
        }
      }
      std::string suffix;
#ifdef TOVIK_AUTOMATION
      if (const char* s = std::getenv("TOVIK_INSTANCE_SUFFIX")) suffix = s;
#endif
      // The name is built from the identifier and the user id, so different users can each run a
      // copy.
      if (!impl->guard.claim_or_hand_over(InstanceGuard::socket_name(config.identifier, getuid(), suffix),
                                          self)) {
        return make_error("the single-instance guard could not claim its name");
      }
      impl->guard_active = true;
    } else {
      impl->link_opener = true;
    }
  }

  // Has to come before the icons here and the bridge script in content_manager, which are both
  // looked up among these resources.
  tovik_register_resource();
  // Set before GTK starts, because GTK takes the name by which the desktop matches windows to
  // their launcher from it.
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  // No argv: the program has no command line, and GTK must not parse options from it.
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");

  // A fresh key for each run. Without one the gate could not tell the app's page from another
  // sender, so a failure ends the start-up.
  auto key = platform::random_hex(platform::posix_random(), 16);
  if (!key) return make_error("no random source for the page key: " + key.message());
  impl->page_key = std::move(*key);

  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    GdkPixbuf* p = gdk_pixbuf_new_from_resource(
        (std::string(kResourceRoot) + "icons/" + std::to_string(size) + ".png").c_str(), nullptr);
    // A size that is missing or unreadable is left out, and with none at all the window keeps its
    // default icon.
    if (p) impl->icons.push_back(p);
  }
  if (auto built = impl->build_context(); !built) return built.error();

  auto app = std::unique_ptr<App>(new App());
  app->impl_ = impl;
  impl->app = app.get();
  // May be called from a command's thread. The weak pointer avoids a cycle, since App holds both
  // the emitter and the Impl; an event that comes after the Impl has gone is dropped without
  // calling on_error.
  app->set_emitter([weak = std::weak_ptr<App::Impl>(impl)](std::string_view event, std::string payload,
                                                           std::function<void(std::string)> on_error) {
    struct Job {
      std::weak_ptr<App::Impl> impl;
      std::string event, payload;
      std::function<void(std::string)> on_error;
    };
    // The event name is copied out of its string_view, since the caller's text may be gone by the
    // time the job runs.
    auto* job = new Job{weak, std::string(event), std::move(payload), std::move(on_error)};
    // While the loop runs, a call from another thread is queued on it, and one from the UI thread
    // runs at once. The last argument frees the job even if it never gets to run.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          platform::guard_callback("event", [&] {
            if (auto impl = j->impl.lock()) impl->emit_on_ui(j->event, j->payload, std::move(j->on_error));
          });
          return G_SOURCE_REMOVE;
        },
        job, +[](gpointer data) { delete static_cast<Job*>(data); });
  });
  return app;
}

}  // namespace tovik::shell
