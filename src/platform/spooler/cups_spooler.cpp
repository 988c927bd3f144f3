// The spooler layer on CUPS 2.4: printers and jobs through the local scheduler, the page drawn
// with cairo into a one-page PDF of the chosen media and sent as the job's only document.
#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/os_error.h"
#include "platform/spooler/label_page.h"
#include "platform/spooler/spooler.h"

namespace tovik::platform {
namespace {

// Every wait on the scheduler is bounded: the print command runs on the UI thread.
int g_connect_ms = 5000;
double g_io_seconds = 15.0;
int g_status_connect_ms = 2000;
double g_status_io_seconds = 5.0;

// 2 x 1 inch in hundredths of a millimetre, and the tolerance of the paper check (0.2 in).
constexpr int kLabelWidth = 5080;
constexpr int kLabelLength = 2540;
constexpr int kTolerance = 508;

struct HttpCloser {
  void operator()(http_t* h) const { httpClose(h); }
};
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;
struct DestFree {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;
struct InfoFree {
  void operator()(cups_dinfo_t* d) const { cupsFreeDestInfo(d); }
};
using InfoPtr = std::unique_ptr<cups_dinfo_t, InfoFree>;
struct IppFree {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppFree>;

bool ipp_ok(ipp_status_t s) { return s <= IPP_STATUS_OK_EVENTS_COMPLETE; }

// "{CUPS text} (IPP status 0x....)", read only after a call reported failure.
std::string cups_error_text() {
  const char* text = cupsLastErrorString();
  char code[32];
  std::snprintf(code, sizeof code, " (IPP status 0x%04x)", static_cast<unsigned>(cupsLastError()));
  return std::string(text && *text ? text : "Unknown CUPS error") + code;
}

// Why a connect to the scheduler's local socket fails (libcups keeps only the text).
int unix_connect_error(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? ECONNREFUSED : errno;
  ::close(fd);
  return err;
}

std::string scheduler_unreachable(const char* server, int err) {
  return std::string("Cannot connect to the CUPS scheduler at ") + server + ": " + os_error_text(err);
}

// Cuts a scheduler connection whose call runs past its bound. libcups waits up to 60 s for a
// reply, and its own timeout option makes it poll before every read, which triples the time of
// a large reply; shutting the socket down ends any wait at once.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm(int fd, double seconds) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    deadline_ =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    armed_ = true;
    fired_ = false;
    cv_.notify_all();
  }
  // Whether the bound was reached.
  bool disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
    return fired_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  void run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (!armed_) {
        cv_.wait(lock);
      } else if (Clock::now() >= deadline_) {
        ::shutdown(fd_, SHUT_RDWR);
        fired_ = true;
        armed_ = false;
      } else {
        cv_.wait_until(lock, deadline_);
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  Clock::time_point deadline_;
  bool armed_ = false, fired_ = false, quit_ = false;
  std::thread thread_;  // last: starts once the state above exists
};

// One connection to the scheduler whose every call is bounded.
class Connection {
 public:
  static Result<std::shared_ptr<Connection>> open(int connect_ms, double io_seconds) {
    const char* server = cupsServer();
    http_t* http =
        httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_ms, nullptr);
    if (!http) {
      // httpConnect2 closes its socket before returning, which overwrites errno; one bare
      // connect tells why the scheduler cannot be reached.
      int err = ECONNREFUSED;
      if (server[0] == '/') {
        err = unix_connect_error(server);
      } else if (http_addrlist_t* addrs =
                     httpAddrGetList(server, AF_UNSPEC, std::to_string(ippPort()).c_str())) {
        int sock = -1;
        errno = 0;
        if (httpAddrConnect2(addrs, &sock, connect_ms, nullptr))
          httpAddrClose(nullptr, sock);
        else if (errno != 0)
          err = errno;
        httpAddrFreeList(addrs);
      }
      return make_error(scheduler_unreachable(server, err));
    }
    HttpPtr owned(http);
    try {
      return std::shared_ptr<Connection>(new Connection(std::move(owned), server, io_seconds));
    } catch (const std::system_error& e) {
      return make_error(scheduler_unreachable(server, e.code().value()));
    } catch (const std::bad_alloc&) {
      return make_error(scheduler_unreachable(server, ENOMEM));
    }
  }

  http_t* get() const { return http_.get(); }
  const std::string& server() const { return server_; }
  bool timed_out() const { return timed_out_; }

  // Idle, and not closed or written to by the scheduler since the last answer.
  bool reusable() const {
    if (timed_out_ || httpGetState(http_.get()) != HTTP_STATE_WAITING) return false;
    pollfd p{httpGetFd(http_.get()), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Runs one libcups call on this connection within the bound.
  template <class F>
  auto bounded(F&& f) {
    watchdog_.arm(httpGetFd(http_.get()), io_seconds_);
    auto result = f(http_.get());
    timed_out_ = watchdog_.disarm();
    return result;
  }

  // The last call's failure: the scheduler's own text, or that it did not answer in time.
  std::string error_text() const {
    if (timed_out_)
      return "The CUPS scheduler at " + server_ + " did not answer: " + os_error_text(ETIMEDOUT);
    return cups_error_text();
  }

 private:
  Connection(HttpPtr http, std::string server, double io_seconds)
      : http_(std::move(http)), server_(std::move(server)), io_seconds_(io_seconds) {}
  HttpPtr http_;
  std::string server_;
  double io_seconds_;
  bool timed_out_ = false;
  Watchdog watchdog_;  // destroyed first, before the connection closes
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The paper the job will use, in hundredths of a millimetre.
struct Media {
  std::string name;
  int width = 0, length = 0;
  int left = 0, right = 0, top = 0, bottom = 0;
};

struct Resolution {
  int x = 300, y = 300;
};

using SharedDest = std::shared_ptr<cups_dest_t>;
using SharedInfo = std::shared_ptr<cups_dinfo_t>;

// What a printer's attributes decided, kept between prints while its configuration holds.
struct PrinterSetup {
  SharedDest dest;
  SharedInfo info;
  Media media;
  Resolution resolution;
  long config_time = 0;
};

class CupsPrinter final : public PrinterHandle {
 public:
  std::string name;
  ConnectionPtr conn;
  SharedDest dest;
  SharedInfo info;
  std::optional<Media> media;
  Resolution resolution;
  bool from_cache = false;
};

// One print on this thread: its connection, and the configuration times its discovery read.
struct PrintScope {
  bool active = false;
  ConnectionPtr conn;
  std::optional<Error> connect_error;
  // The discovery request went out as the print began; its answer is read by discovery.
  bool discovery_sent = false;
  bool reused = false;  // kept from an earlier print
  time_t asked_at = 0;
  std::map<std::string, long> config_times;
  time_t discovered_at = 0;
};

ipp_t* printers_request() {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const wanted[] = {"printer-name", "printer-config-change-time"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
  return request;
}

// Writes a request without waiting for any answer (cupsSendRequest waits for the scheduler's
// "100 Continue"); cupsGetResponse reads the answer later.
bool send_request(http_t* http, ipp_t* request, const char* resource) {
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  httpSetLength(http, ippLength(request));
  if (httpPost(http, resource) != 0) return false;
  ippSetState(request, IPP_STATE_IDLE);
  for (;;) {
    const ipp_state_t st = ippWrite(http, request);
    if (st == IPP_STATE_DATA) return true;
    if (st == IPP_STATE_ERROR) return false;
  }
}
thread_local PrintScope t_print;

// The last print's connection, kept for the next print on this thread while it stays idle and
// the scheduler is the same.
struct KeptConnection {
  ConnectionPtr conn;
};
thread_local KeptConnection t_kept;

int int_value(ipp_t* col, const char* name, int fallback) {
  ipp_attribute_t* a = ippFindAttribute(col, name, IPP_TAG_INTEGER);
  return a ? ippGetInteger(a, 0) : fallback;
}

bool range_holds(ipp_attribute_t* a, int v) {
  if (!a) return false;
  if (ippGetValueTag(a) == IPP_TAG_RANGE) {
    int upper = 0;
    int lower = ippGetRange(a, 0, &upper);
    return lower <= v && v <= upper;
  }
  return false;
}

int min_supported(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, const char* option) {
  ipp_attribute_t* a = cupsFindDestSupported(http, dest, info, option);
  if (!a || ippGetValueTag(a) != IPP_TAG_INTEGER) return 0;
  int best = ippGetInteger(a, 0);
  for (int i = 1; i < ippGetCount(a); ++i) best = std::min(best, ippGetInteger(a, i));
  return std::max(best, 0);
}

// CUPS names its zero-margin entries "..._borderless"; the scheduler knows them without it.
std::string media_option_name(const cups_size_t& s) {
  if (s.width == kLabelWidth && s.length == kLabelLength) return "custom_2x1in_2x1in";
  std::string name = s.media;
  const std::string suffix = "_borderless";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

// A listed size closest to w x l within the tolerance, if any.
std::optional<Media> listed_near(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, int count, int w,
                                 int l) {
  std::optional<Media> best;
  int best_diff = 0;
  for (int i = 0; i < count; ++i) {
    cups_size_t s{};
    if (!cupsGetDestMediaByIndex(http, dest, info, i, CUPS_MEDIA_FLAGS_DEFAULT, &s)) continue;
    int dw = std::abs(s.width - w), dl = std::abs(s.length - l);
    if (dw >= kTolerance || dl >= kTolerance) continue;
    if (!best || dw + dl < best_diff) {
      best = Media{media_option_name(s), s.width, s.length, s.left, s.right, s.top, s.bottom};
      best_diff = dw + dl;
    }
  }
  return best;
}

// The printer's own custom-size range holding 2 x 1 inch, if it has one.
std::optional<Media> custom_range(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  ipp_attribute_t* sizes = cupsFindDestSupported(http, dest, info, "media-size");
  if (!sizes || ippGetValueTag(sizes) != IPP_TAG_BEGIN_COLLECTION) return std::nullopt;
  for (int i = 0; i < ippGetCount(sizes); ++i) {
    ipp_t* col = ippGetCollection(sizes, i);
    if (range_holds(ippFindAttribute(col, "x-dimension", IPP_TAG_ZERO), kLabelWidth) &&
        range_holds(ippFindAttribute(col, "y-dimension", IPP_TAG_ZERO), kLabelLength)) {
      return Media{"custom_2x1in_2x1in",
                   kLabelWidth,
                   kLabelLength,
                   min_supported(http, dest, info, "media-left-margin"),
                   min_supported(http, dest, info, "media-right-margin"),
                   min_supported(http, dest, info, "media-top-margin"),
                   min_supported(http, dest, info, "media-bottom-margin")};
    }
  }
  return std::nullopt;
}

std::optional<Media> default_media(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  ipp_attribute_t* a = cupsFindDestDefault(http, dest, info, "media-col");
  if (!a || ippGetValueTag(a) != IPP_TAG_BEGIN_COLLECTION) return std::nullopt;
  ipp_t* col = ippGetCollection(a, 0);
  ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
  if (!size) return std::nullopt;
  ipp_t* dims = ippGetCollection(size, 0);
  Media m;
  m.width = int_value(dims, "x-dimension", 0);
  m.length = int_value(dims, "y-dimension", 0);
  if (m.width <= 0 || m.length <= 0) return std::nullopt;
  m.left = int_value(col, "media-left-margin", 0);
  m.right = int_value(col, "media-right-margin", 0);
  m.top = int_value(col, "media-top-margin", 0);
  m.bottom = int_value(col, "media-bottom-margin", 0);
  ipp_attribute_t* name = cupsFindDestDefault(http, dest, info, "media");
  if (name && ippGetString(name, 0, nullptr)) m.name = ippGetString(name, 0, nullptr);
  return m;
}

Resolution default_resolution(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  Resolution r;
  ipp_attribute_t* a = cupsFindDestDefault(http, dest, info, "printer-resolution");
  if (!a || ippGetValueTag(a) != IPP_TAG_RESOLUTION) return r;
  int y = 0;
  ipp_res_t units = IPP_RES_PER_INCH;
  int x = ippGetResolution(a, 0, &y, &units);
  if (units == IPP_RES_PER_CM) {
    x = static_cast<int>(std::lround(x * 2.54));
    y = static_cast<int>(std::lround(y * 2.54));
  }
  if (x > 0 && y > 0) r = Resolution{x, y};
  return r;
}

int to_pixels(int hundredths_mm, int dpi) {
  return static_cast<int>(std::lround(static_cast<double>(hundredths_mm) * dpi / 2540.0));
}

class CupsDc final : public PrinterDc {
 public:
  // `forget` drops the printer's kept settings: called on any failure the printer answers.
  CupsDc(ConnectionPtr conn, SharedDest dest, SharedInfo info, Media media, Resolution res,
         std::function<void()> forget)
      : conn_(std::move(conn)),
        dest_(std::move(dest)),
        info_(std::move(info)),
        media_(std::move(media)),
        res_(res),
        forget_(std::move(forget)) {}
  ~CupsDc() override {
    page_.reset();
    if (job_id_ > 0 && !finished_)
      conn_->bounded([&](http_t* http) { return cupsCancelDestJob(http, dest_.get(), job_id_); });
  }

  int caps(DeviceCap cap) override {
    switch (cap) {
      case DeviceCap::physical_width: return to_pixels(media_.width, res_.x);
      case DeviceCap::physical_height: return to_pixels(media_.length, res_.y);
      case DeviceCap::log_pixels_x: return res_.x;
      case DeviceCap::log_pixels_y: return res_.y;
      case DeviceCap::horz_res: return to_pixels(media_.width - media_.left - media_.right, res_.x);
      case DeviceCap::vert_res: return to_pixels(media_.length - media_.top - media_.bottom, res_.y);
    }
    return 0;
  }

  Result<int> start_doc(const std::string& doc_name) override {
    if (job_id_ > 0) return fail("A document is already started.");
    doc_name_ = doc_name;
    cups_option_t* options = nullptr;
    int n = 0;
    n = cupsAddOption("media", media_.name.c_str(), n, &options);
    // Our page is already the label size; the filters must not fit it to anything else.
    n = cupsAddOption("print-scaling", "none", n, &options);
    int job_id = 0;
    ipp_status_t st = conn_->bounded([&](http_t* http) {
      return cupsCreateDestJob(http, dest_.get(), info_.get(), &job_id, doc_name.c_str(), n, options);
    });
    cupsFreeOptions(n, options);
    if (!ipp_ok(st) || job_id <= 0) {
      forget_();
      return make_error(conn_->error_text());
    }
    job_id_ = job_id;
    return job_id;
  }

  Result<void> start_page() override {
    if (job_id_ <= 0 || page_) return fail("No document is started.");
    page_ = std::make_unique<CairoPdfPage>();
    direct_.reset();
    return {};
  }

  Result<void> stretch_dib(int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                           const uint8_t* bits, const DibHeader& hd) override {
    if (!page_ || page_done_) return fail("No page is started.");
    if (!bits || hd.bit_count != 24 || hd.compression != 0 || hd.planes != 1 || hd.width <= 0 ||
        hd.height >= 0 || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || sx < 0 || sy < 0 ||
        sx + sw > hd.width || sy + sh > -hd.height)
      return fail("Invalid bitmap.");
    const size_t stride = (static_cast<size_t>(hd.width) * 3 + 3) & ~size_t{3};
    if (hd.size_image < stride * static_cast<size_t>(-hd.height)) return fail("Invalid bitmap.");

    // Device pixels to points; the origin is the printable area's top-left corner.
    const double px = 72.0 / res_.x, py = 72.0 / res_.y;
    const ImagePlacement at{media_.left * 72.0 / 2540.0 + dx * px, media_.top * 72.0 / 2540.0 + dy * py,
                            dw * px / sw, dh * py / sh};
    const bool whole = sx == 0 && sy == 0 && sw == hd.width && sh == -hd.height;
    const bool with_jpeg = hd.jpeg && hd.jpeg_size > 0 && whole;
    // A page that is only the label's own JPEG is written directly, as cairo would write it.
    if (with_jpeg && !page_->started() && !direct_ && is_direct_page_jpeg(hd.jpeg, hd.jpeg_size, sw, sh)) {
      direct_ = DirectImage{std::vector<uint8_t>(hd.jpeg, hd.jpeg + hd.jpeg_size), sw, sh, at};
      return {};
    }
    if (auto drawn = cairo_page(); !drawn) return drawn.error();
    return page_->paint(bits + static_cast<size_t>(sy) * stride + static_cast<size_t>(sx) * 3, stride, sw, sh,
                        at, with_jpeg ? hd.jpeg : nullptr, with_jpeg ? hd.jpeg_size : 0);
  }

  Result<void> end_page() override {
    if (!page_ || page_done_) return fail("No page is started.");
    if (!direct_) {
      if (auto drawn = cairo_page(); !drawn) return drawn.error();
      if (auto shown = page_->show_page(); !shown) return shown.error();
    }
    page_done_ = true;
    return {};
  }

  Result<void> end_doc() override {
    if (job_id_ <= 0 || finished_ || !page_done_) return fail("The page is not finished.");
    std::vector<unsigned char> pdf;
    if (direct_) {
      auto written =
          jpeg_page_pdf(page_width_pt(), page_height_pt(), direct_->jpeg.data(), direct_->jpeg.size(),
                        direct_->w, direct_->h, direct_->at, std::time(nullptr));
      if (!written) return fail("Invalid bitmap.");
      pdf = std::move(*written);
    } else {
      auto finished = page_->finish();
      if (!finished) return finished.error();
      pdf = std::move(*finished);
    }
    page_.reset();
    direct_.reset();

    // Nothing reaches the scheduler's document before this point, so an abort before it is clean.
    const bool sent = conn_->bounded([&](http_t* http) {
      if (cupsStartDestDocument(http, dest_.get(), info_.get(), job_id_, doc_name_.c_str(), CUPS_FORMAT_PDF,
                                0, nullptr, 1) != HTTP_STATUS_CONTINUE)
        return false;
      if (cupsWriteRequestData(http, reinterpret_cast<const char*>(pdf.data()), pdf.size()) !=
          HTTP_STATUS_CONTINUE) {
        cupsFinishDestDocument(http, dest_.get(), info_.get());
        return false;
      }
      return ipp_ok(cupsFinishDestDocument(http, dest_.get(), info_.get()));
    });
    if (!sent) {
      forget_();
      return make_error(conn_->error_text());
    }
    finished_ = true;
    return {};
  }

  Result<void> abort_doc() override {
    page_.reset();
    direct_.reset();
    if (job_id_ <= 0 || finished_) return fail("No document is started.");
    finished_ = true;
    if (!ipp_ok(
            conn_->bounded([&](http_t* http) { return cupsCancelDestJob(http, dest_.get(), job_id_); }))) {
      forget_();
      return make_error(conn_->error_text());
    }
    return {};
  }

 private:
  static Error fail(std::string text) { return make_error(std::move(text)); }

  double page_width_pt() const { return media_.width * 72.0 / 2540.0; }
  double page_height_pt() const { return media_.length * 72.0 / 2540.0; }

  // The page as cairo draws it, begun on first use; a JPEG page held for the direct form is
  // drawn into it first.
  Result<void> cairo_page() {
    if (page_->started()) return {};
    if (auto begun = page_->begin(page_width_pt(), page_height_pt()); !begun) return begun.error();
    if (direct_) {
      auto d = std::move(*direct_);
      direct_.reset();
      return page_->paint(nullptr, 0, d.w, d.h, d.at, d.jpeg.data(), d.jpeg.size());
    }
    return {};
  }

  ConnectionPtr conn_;
  SharedDest dest_;
  SharedInfo info_;
  Media media_;
  Resolution res_;
  std::function<void()> forget_;
  std::string doc_name_;
  int job_id_ = 0;
  bool page_done_ = false;
  bool finished_ = false;
  std::unique_ptr<CairoPdfPage> page_;
  struct DirectImage {
    std::vector<uint8_t> jpeg;
    int w = 0, h = 0;
    ImagePlacement at;
  };
  std::optional<DirectImage> direct_;
};

std::string percent_decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The queue as a destination, read over our own bounded connection (cupsGetNamedDest falls
// back to a connection of its own, without any bound, when the first request fails).
Result<DestPtr> named_dest(Connection& conn, const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", name.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const wanted[] = {"printer-uri-supported", "printer-type",
                                       "printer-name",          "device-uri",
                                       "printer-state",         "printer-is-accepting-jobs",
                                       "printer-info",          "printer-location",
                                       "printer-make-and-model"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof wanted / sizeof wanted[0]), nullptr, wanted);
  IppPtr response(conn.bounded([&](http_t* http) { return cupsDoRequest(http, request, "/"); }));
  if (!response || !ipp_ok(cupsLastError())) return make_error(conn.error_text());
  cups_dest_t* dests = nullptr;
  if (cupsAddDest(name.c_str(), nullptr, 0, &dests) != 1 || !dests) return make_error(os_error_text(ENOMEM));
  DestPtr dest(dests);
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    if (!ippGetName(a) || ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    char value[2048];
    ippAttributeString(a, value, sizeof value);
    dest->num_options = cupsAddOption(ippGetName(a), value, dest->num_options, &dest->options);
  }
  if (!cupsGetOption("printer-uri-supported", dest->num_options, dest->options))
    return make_error("The printer or class does not exist. (IPP status 0x0406)");
  return dest;
}

class CupsSpooler final : public Spooler {
 public:
  // The print's connection opens and its discovery request goes out at once, so the scheduler
  // answers while the label is decoded.
  void begin_print() override {
    t_print = PrintScope{};
    t_print.active = true;
    ConnectionPtr kept = std::move(t_kept.conn);
    if (kept && kept->server() == cupsServer() && kept->reusable()) {
      t_print.conn = std::move(kept);
      t_print.reused = true;
    } else {
      kept.reset();
      auto opened = Connection::open(g_connect_ms, g_io_seconds);
      if (!opened) {
        t_print.connect_error = opened.error();
        return;
      }
      t_print.conn = std::move(*opened);
    }
    t_print.asked_at = std::time(nullptr);
    IppPtr request(printers_request());
    t_print.discovery_sent =
        t_print.conn->bounded([&](http_t* http) { return send_request(http, request.get(), "/"); });
  }
  void end_print() override {
    if (t_print.conn && t_print.conn->reusable()) t_kept.conn = std::move(t_print.conn);
    t_print = PrintScope{};
  }

  Result<std::vector<std::string>> enum_printers() override {
    // In a print the connection stays open for the calls that follow.
    ConnectionPtr conn;
    time_t asked_at = 0;
    IppPtr response;
    if (t_print.active && t_print.connect_error) {
      forget_all();
      Error failed = std::move(*t_print.connect_error);
      t_print.connect_error.reset();
      return failed;
    }
    if (t_print.active && t_print.conn) {
      conn = t_print.conn;
      asked_at = t_print.asked_at;
    } else {
      auto opened = Connection::open(g_connect_ms, g_io_seconds);
      if (!opened) {
        forget_all();
        return opened.error();
      }
      conn = std::move(*opened);
      if (t_print.active) t_print.conn = conn;
    }
    const bool sent = t_print.active && t_print.discovery_sent;
    t_print.discovery_sent = false;
    if (sent) response.reset(conn->bounded([&](http_t* http) { return cupsGetResponse(http, "/"); }));
    if (t_print.active && t_print.reused && !response && !conn->timed_out()) {
      // The kept connection went stale (the scheduler closed it): ask once more on a new one.
      t_print.reused = false;
      t_print.conn.reset();
      auto opened = Connection::open(g_connect_ms, g_io_seconds);
      if (!opened) {
        forget_all();
        return opened.error();
      }
      conn = t_print.conn = std::move(*opened);
      asked_at = std::time(nullptr);
      response.reset(
          conn->bounded([&](http_t* http) { return cupsDoRequest(http, printers_request(), "/"); }));
    } else if (!sent) {
      asked_at = std::time(nullptr);
      response.reset(
          conn->bounded([&](http_t* http) { return cupsDoRequest(http, printers_request(), "/"); }));
    }
    if (!response || !ipp_ok(cupsLastError())) {
      forget_all();
      // The scheduler answers "not found" when it has no queues at all.
      if (response && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<std::string>{};
      return make_error(conn->error_text());
    }
    std::vector<std::string> names;
    std::map<std::string, long> times;
    std::optional<std::string> name;
    long changed = -1;
    auto end_of_printer = [&] {
      if (name) times[*name] = changed;
      name.reset();
      changed = -1;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
      const char* n = ippGetName(a);
      if (!n || ippGetGroupTag(a) != IPP_TAG_PRINTER) {
        end_of_printer();
        continue;
      }
      if (std::strcmp(n, "printer-name") == 0 && ippGetValueTag(a) == IPP_TAG_NAME) {
        if (const char* v = ippGetString(a, 0, nullptr)) {
          names.emplace_back(v);
          name = v;
        }
      } else if (std::strcmp(n, "printer-config-change-time") == 0 && ippGetValueTag(a) == IPP_TAG_INTEGER) {
        changed = ippGetInteger(a, 0);
      }
    }
    end_of_printer();
    {
      // Settings of a printer that is gone or whose configuration changed no longer hold.
      std::lock_guard lock(cache_mu_);
      for (auto it = cache_.begin(); it != cache_.end();) {
        auto t = times.find(it->first);
        if (t == times.end() || t->second != it->second.config_time)
          it = cache_.erase(it);
        else
          ++it;
      }
    }
    if (t_print.active) {
      t_print.config_times = std::move(times);
      t_print.discovered_at = asked_at;
    }
    return names;
  }

  Result<std::unique_ptr<PrinterHandle>> open_printer(const std::string& name) override {
    auto printer = std::make_unique<CupsPrinter>();
    printer->name = name;
    if (t_print.active && t_print.conn) {
      printer->conn = t_print.conn;
    } else {
      auto conn = Connection::open(g_connect_ms, g_io_seconds);
      if (!conn) return conn.error();
      printer->conn = std::move(*conn);
    }
    if (auto kept = kept_setup(name)) {
      printer->dest = kept->dest;
      printer->info = kept->info;
      printer->media = kept->media;
      printer->resolution = kept->resolution;
      printer->from_cache = true;
      return std::unique_ptr<PrinterHandle>(std::move(printer));
    }
    auto dest = named_dest(*printer->conn, name);
    if (!dest) {
      forget(name);
      return dest.error();
    }
    printer->dest = SharedDest(dest->release(), DestFree{});
    return std::unique_ptr<PrinterHandle>(std::move(printer));
  }

  PaperResult set_label_paper(PrinterHandle& handle) override {
    auto& p = static_cast<CupsPrinter&>(handle);
    if (p.from_cache) return PaperResult::ok;
    http_t* http = p.conn->get();
    cups_dest_t* dest = p.dest.get();
    p.info.reset(p.conn->bounded([&](http_t* h) { return cupsCopyDestInfo(h, dest); }), InfoFree{});
    if (!p.info) return PaperResult::read_failed;
    cups_dinfo_t* info = p.info.get();
    const int count = cupsGetDestMediaCount(http, dest, info, CUPS_MEDIA_FLAGS_DEFAULT);
    ipp_attribute_t* sizes = cupsFindDestSupported(http, dest, info, "media-size");
    if (count <= 0 && !sizes) return PaperResult::no_valid_settings;
    p.resolution = default_resolution(http, dest, info);
    // Our own choice: cupsGetDestMediaBySize answers wrong sizes in CUPS 2.4.2.
    p.media = listed_near(http, dest, info, count, kLabelWidth, kLabelLength);
    if (!p.media) p.media = custom_range(http, dest, info);
    if (!p.media) p.media = listed_near(http, dest, info, count, kLabelLength, kLabelWidth);
    // No label paper: the queue keeps its default size, which the paper check then names.
    if (!p.media) p.media = default_media(http, dest, info);
    if (!p.media) return PaperResult::rejected;
    keep_setup(p);
    return PaperResult::ok;
  }

  Result<std::unique_ptr<PrinterDc>> create_dc(PrinterHandle& handle) override {
    auto& p = static_cast<CupsPrinter&>(handle);
    if (!p.conn || !p.dest || !p.info || !p.media)
      return make_error("The printer's paper settings were not read.");
    return std::unique_ptr<PrinterDc>(std::make_unique<CupsDc>(std::move(p.conn), std::move(p.dest),
                                                               std::move(p.info), *p.media, p.resolution,
                                                               [this, name = p.name] { forget(name); }));
  }

  JobState job_state(const std::string& printer, int job_id) override {
    if (job_id <= 0) return JobState::not_found;
    auto conn = Connection::open(g_status_connect_ms, g_status_io_seconds);
    if (!conn) return JobState::not_found;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[64];
    std::snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    const char* wanted[] = {"job-state", "job-printer-uri"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    IppPtr response((*conn)->bounded([&](http_t* http) { return cupsDoRequest(http, request, "/"); }));
    if (!response || !ipp_ok(cupsLastError())) return JobState::not_found;
    ipp_attribute_t* puri = ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI);
    ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (!puri || !state) return JobState::not_found;
    std::string u = ippGetString(puri, 0, nullptr) ? ippGetString(puri, 0, nullptr) : "";
    size_t slash = u.rfind('/');
    if (slash == std::string::npos || percent_decoded(u.substr(slash + 1)) != printer)
      return JobState::not_found;
    switch (ippGetInteger(state, 0)) {
      case IPP_JSTATE_PENDING:
      case IPP_JSTATE_HELD: return JobState::queued;
      case IPP_JSTATE_PROCESSING: return JobState::printing;
      case IPP_JSTATE_STOPPED: return JobState::offline;
      case IPP_JSTATE_COMPLETED: return JobState::completed;
      default: return JobState::other;
    }
  }

 private:
  // The kept settings of `name`, when this print's discovery vouched that they still hold.
  std::optional<PrinterSetup> kept_setup(const std::string& name) {
    if (!t_print.active) return std::nullopt;
    auto t = t_print.config_times.find(name);
    if (t == t_print.config_times.end()) return std::nullopt;
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(name);
    if (it == cache_.end() || it->second.config_time != t->second) return std::nullopt;
    return it->second;
  }

  // Kept only when a later change must show: the time has whole seconds, so a configuration
  // changed in the second of this print's discovery could change again unseen.
  void keep_setup(const CupsPrinter& p) {
    if (!t_print.active) return;
    auto t = t_print.config_times.find(p.name);
    if (t == t_print.config_times.end() || t->second < 0 || t->second >= t_print.discovered_at) return;
    std::lock_guard lock(cache_mu_);
    cache_[p.name] = PrinterSetup{p.dest, p.info, *p.media, p.resolution, t->second};
  }

  void forget(const std::string& name) {
    std::lock_guard lock(cache_mu_);
    cache_.erase(name);
  }
  void forget_all() {
    std::lock_guard lock(cache_mu_);
    cache_.clear();
  }

  std::mutex cache_mu_;
  std::map<std::string, PrinterSetup> cache_;
};

}  // namespace

Spooler& spooler() {
  static CupsSpooler cups;
  return cups;
}

void set_cups_timeouts_for_testing(int connect_ms, double io_seconds) {
  g_connect_ms = g_status_connect_ms = connect_ms;
  g_io_seconds = g_status_io_seconds = io_seconds;
}

}  // namespace tovik::platform
