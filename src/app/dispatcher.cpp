/*
 * Routes a named page command to the printing, queue, order bridge or kept sign-in code and turns
 * the outcome into JSON text or an error on the responder. ArgReader parses the payload at the
 * first argument read and remembers the first failure, so a branch reads its arguments in a row
 * and checks failed() once before it dereferences them. A recognised name returns true even when
 * the command is rejected; an unknown one returns false with the reply untouched. Kept sign-in
 * commands pass the shared responder on, because their answer may come after the dispatcher has
 * returned.
 */
#include "app/dispatcher.h"

#include <optional>

#include "account/kept_session.h"
#include "json/json.h"
#include "order_bridge/order_bridge.h"
#include "platform/system.h"
#include "printing/printing.h"
#include "queue_store/queue_store.h"

namespace tovik::app {

namespace {

using json::Value;

// Reads one command's arguments in table order; the first failure stops the reading.
class ArgReader {
 public:
  // The name and payload are borrowed, not copied, so both must outlive the reader.
  ArgReader(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  bool failed() const { return error_.has_value(); }
  // Call only after failed() has returned true; before that the optional is empty.
  const std::string& error() const { return *error_; }

  std::optional<std::string> text(std::string_view key, bool required = true) {
    Value* v = member(key, required, "a string");
    if (!v) return std::nullopt;
    if (!v->is_string()) return refuse(key, "invalid type: " + json::describe(*v) + ", expected a string");
    return v->get<std::string>();
  }

  std::optional<uint64_t> u64(std::string_view key, bool required = true) {
    Value* v = member(key, required, "u64");
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    // Unsigned values have already returned, so an integer here is signed: -5 is refused as an
    // invalid value, while 1.5 or a string falls through to the invalid type message.
    if (v->is_number_integer()) {
      if (v->get<int64_t>() == 0) return uint64_t{0};  // "-0"
      return refuse(key, "invalid value: " + json::describe(*v) + ", expected u64");
    }
    return refuse(key, "invalid type: " + json::describe(*v) + ", expected u64");
  }

  std::optional<std::vector<uint8_t>> bytes(std::string_view key, bool required = true) {
    Value* v = member(key, required, "a sequence");
    if (!v) return std::nullopt;
    // The parser gathers pdfBytes straight into byte_arrays, and this takes that buffer. The
    // is_array test keeps a gathered buffer from being used when the member's value is of another
    // type. Since the buffer is moved out, a key can be read this way only once.
    if (auto it = doc_->byte_arrays.find(key); it != doc_->byte_arrays.end() && v->is_array()) {
      if (const auto& bad = it->second.bad_element) return refuse(key, byte_refusal(*bad));
      return std::move(it->second.bytes);
    }
    if (!v->is_array()) return refuse(key, "invalid type: " + json::describe(*v) + ", expected a sequence");
    std::vector<uint8_t> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      // 255 is accepted and 256 or -1 is not; one bad element refuses the whole argument, and the
      // bytes collected so far are dropped.
      if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return refuse(key, byte_refusal(e));
      out.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
    }
    return out;
  }

  std::optional<std::vector<std::string>> texts(std::string_view key, bool required = true) {
    Value* v = member(key, required, "a sequence");
    if (!v) return std::nullopt;
    if (!v->is_array()) return refuse(key, "invalid type: " + json::describe(*v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
      if (!e.is_string()) return refuse(key, "invalid type: " + json::describe(e) + ", expected a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // Before anything is read: the array of member `key` goes to `sink` instead of the DOM.
  void stream_into(std::string_view key, json::ValueSink& sink) {
    // The key's characters and the sink are borrowed and must live until the first argument read,
    // which runs the parse. The sink is looked at only during that parse, so setting it afterwards
    // has no effect.
    streamed_key_ = key;
    sink_ = &sink;
  }

  // The member streamed into the sink (true: the sink holds its contents), checked as values().
  bool streamed(std::string_view key, bool required = true) {
    Value* v = member(key, required, "a sequence");
    if (!v) return false;
    if (!v->is_array()) {
      refuse(key, "invalid type: " + json::describe(*v) + ", expected a sequence");
      return false;
    }
    return true;
  }

  std::optional<Value> values(std::string_view key, bool required = true) {
    Value* v = member(key, required, "a sequence");
    if (!v) return std::nullopt;
    if (!v->is_array()) return refuse(key, "invalid type: " + json::describe(*v) + ", expected a sequence");
    return std::move(*v);
  }

 private:
  // Separates a whole number out of range from a wrong type: 256 gives "invalid value", 1.5 or a
  // string gives "invalid type".
  static std::string byte_refusal(const Value& e) {
    if (e.is_number_integer()) return "invalid value: " + json::describe(e) + ", expected u8";
    return "invalid type: " + json::describe(e) + ", expected u8";
  }

  // Returning nullopt lets a reader of any optional type record the error and leave in one
  // statement.
  std::nullopt_t refuse(std::string_view key, std::string detail) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + detail;
    return std::nullopt;
  }

  // The member's value, or null when it gives no value (optional and absent or null) or failed.
  Value* member(std::string_view key, bool required, std::string_view expected) {
    // After a failure no later read does anything, so the error reported belongs to the earliest
    // bad argument in the branch's reading order.
    if (failed()) return nullptr;
    // A raw bytes payload has no named members, so even an optional argument is refused here.
    // Commands that read no arguments never get this far and accept such a payload.
    if (std::holds_alternative<RawBytes>(payload_)) {
      refuse(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
      return nullptr;
    }
    if (!parsed_) {
      // Set before the outcome is known, so the text is parsed at most once. A failed parse sets
      // error_, which stops later calls above; past this block doc_ therefore always holds a
      // document.
      parsed_ = true;
      json::ReadOptions options;
      options.byte_array_member = [](std::string_view k) { return k == "pdfBytes"; };
      if (sink_) {
        options.streamed_array_member = [this](std::string_view k) -> json::ValueSink* {
          return k == streamed_key_ ? sink_ : nullptr;
        };
      }
      auto doc = json::parse_document(std::get<std::string>(payload_), options);
      if (!doc) {
        refuse(key, "invalid IPC payload: " + doc.message());
        return nullptr;
      }
      doc_ = std::move(*doc);
    }
    Value* found = nullptr;
    // A document that is not an object, such as [1], is treated as having no members: required
    // keys are reported missing and optional ones count as absent.
    if (doc_->value.is_object()) {
      auto it = doc_->value.find(key);
      if (it != doc_->value.end()) found = &*it;
    }
    if (!found) {
      if (required) {
        refuse(key, "command " + std::string(command_) + " missing required key " + std::string(key));
      }
      return nullptr;
    }
    // For an optional key null means the same as absent, so "preparationMs": null gives no value
    // and no error; for a required key it is a type error.
    if (found->is_null()) {
      if (required) refuse(key, "invalid type: null, expected " + std::string(expected));
      return nullptr;
    }
    return found;
  }

  std::string_view command_;
  const Payload& payload_;
  bool parsed_ = false;
  std::optional<json::Document> doc_;
  std::optional<std::string> error_;
  std::string_view streamed_key_;
  json::ValueSink* sink_ = nullptr;
};

}  // namespace

std::string greet(const std::string& name) {
  return "Hello, " + name + "! Greetings from the Tovik Label desktop app.";
}

namespace {

std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// An empty list gives [], and two entries give ["a","b"], each escaped by the JSON writer.
std::string json_strings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, list[i]);
  }
  out.push_back(']');
  return out;
}

// Settles the reply once, in either direction. The writer runs only on success and must return
// finished JSON text, as its result goes out as it is.
template <class T, class Write>
void answer(Responder& reply, Result<T> result, Write write) {
  if (result) {
    reply.resolve(write(*result));
  } else {
    reply.reject(result.message());
  }
}

order_bridge::BridgeState& bridge_of(const CommandRequest& r) {
  // A missing application handle and an unregistered bridge both end in the panic below, not in a
  // rejection the page could handle.
  auto state = r.app ? order_bridge::registered_bridge_state(*r.app) : nullptr;
  if (!state) platform::panic("panic: a bridge command ran before the order bridge started");
  return *state;
}

platform::AppHandle& app_of(const CommandRequest& r) {
  if (!r.app) platform::panic("panic: a command ran without an application handle");
  return *r.app;
}

}  // namespace

// Taking the request by value keeps the name, payload and responder alive for the references made
// below, so r must not be moved from while args or reply is in use.
bool dispatch_command(CommandRequest r) {
  const std::string& name = r.name;
  Responder& reply = *r.reply;
  ArgReader args(name, r.payload);
  // Returns true because a command with bad arguments was still recognised.
  auto fail = [&] {
    reply.reject(args.error());
    return true;
  };

  if (name == "greet") {
    auto n = args.text("name");
    if (args.failed()) return fail();
    reply.resolve(json_string(greet(*n)));
    return true;
  }
  if (name == "list_printers") {
    answer(reply, printing::list_printers(platform::spooler()), json_strings);
    return true;
  }
  if (name == "save_label_pdf") {
    auto& app = app_of(r);
    auto bytes = args.bytes("pdfBytes");
    auto suggested = args.text("suggestedName");
    auto token = args.text("accessToken");
    if (args.failed()) return fail();
    answer(reply, printing::save_label_pdf(app, std::move(*bytes), std::move(*suggested), std::move(*token)),
           json_string);
    return true;
  }
  if (name == "get_pairing_key") {
    answer(reply, order_bridge::get_pairing_key(bridge_of(r)), json_string);
    return true;
  }
  if (name == "submit_label_pdf") {
    printing::PrintRequest p;
    auto printer = args.text("printer");
    // Optional arguments go straight into p, where nullopt simply means absent. Required ones wait
    // in locals until failed() has shown that they hold values.
    p.pdf_path = args.text("pdfPath", false);
    p.pdf_bytes = args.bytes("pdfBytes", false);
    auto token = args.text("accessToken");
    auto request_id = args.text("requestId");
    p.preparation_ms = args.u64("preparationMs", false);
    p.pdf_generation_ms = args.u64("pdfGenerationMs", false);
    if (args.failed()) return fail();
    p.printer = std::move(*printer);
    p.access_token = std::move(*token);
    p.request_id = std::move(*request_id);
    answer(reply, printing::submit_label_pdf(std::move(p), app_of(r).env(), platform::spooler()),
           json_string);
    return true;
  }
  if (name == "native_queue_load") {
    answer(reply, queue_store::native_queue_load(app_of(r)), queue_store::write_snapshot);
    return true;
  }
  if (name == "native_queue_save") {
    auto& app = app_of(r);
    queue_store::StreamedJobs jobs;
    args.stream_into("jobs", jobs);
    // This first read runs the parse, which fills the sink with the jobs, so stream_into must come
    // before it. Its result can be ignored because a failure is also recorded in args and stops
    // the branch below, before save_queue sees a partly filled sink.
    args.streamed("jobs");
    auto expected = args.u64("expectedRevision");
    if (args.failed()) return fail();
    answer(reply, queue_store::save_queue(app, jobs, *expected),
           [](uint64_t rev) { return std::to_string(rev); });
    return true;
  }
  if (name == "drain_real_orders") {
    answer(reply, order_bridge::drain_real_orders(bridge_of(r)), order_bridge::write_orders);
    return true;
  }
  if (name == "get_print_job_status") {
    auto printer = args.text("printer");
    auto job = args.text("jobId");
    if (args.failed()) return fail();
    answer(reply, printing::get_print_job_status(std::move(*printer), std::move(*job), platform::spooler()),
           json_string);
    return true;
  }
  if (name == "drain_simulated_orders") {
    answer(reply, order_bridge::drain_simulated_orders(bridge_of(r)), order_bridge::write_orders);
    return true;
  }
  if (name == "chrome_pairing_verified") {
    answer(reply, order_bridge::chrome_pairing_verified(bridge_of(r)),
           [](bool b) { return std::string(b ? "true" : "false"); });
    return true;
  }
  if (name == "acknowledge_real_orders" || name == "acknowledge_simulated_orders") {
    auto ids = args.texts("ids");
    if (args.failed()) return fail();
    auto& bridge = bridge_of(r);
    auto result = name == "acknowledge_real_orders"
                      ? order_bridge::acknowledge_real_orders(std::move(*ids), bridge)
                      : order_bridge::acknowledge_simulated_orders(std::move(*ids), bridge);
    answer(reply, std::move(result), [](uint64_t n) { return std::to_string(n); });
    return true;
  }
  if (name == "kept_session_load") {
    // Passes the shared pointer, not the reference, so that the keyring's callback can keep the
    // responder alive. True here means the command was taken on, not that it has been answered.
    account::kept_session_load(app_of(r), r.reply);
    return true;
  }
  if (name == "kept_session_store") {
    auto& app = app_of(r);
    auto value = args.text("value");
    if (args.failed()) return fail();
    account::kept_session_store(app, std::move(*value), r.reply);
    return true;
  }
  if (name == "kept_session_clear") {
    account::kept_session_clear(app_of(r), r.reply);
    return true;
  }
  if (name == "get_whatnot_connection_status") {
    answer(reply, order_bridge::get_whatnot_connection_status(app_of(r).files()),
           [](const json::Value& v) { return json::to_string(v); });
    return true;
  }
  return false;
}

bool dispatch_command_once(CommandRequest request) { return dispatch_command(std::move(request)); }

}  // namespace tovik::app
