// The keyring on the Secret Service through libsecret's asynchronous calls: nothing here waits,
// so a slow, locked or missing keyring never holds up the window.
#include <libsecret/secret.h>

#include <deque>
#include <utility>

#include "platform/keyring/keyring.h"
#include "platform/system.h"

namespace tovik::platform {

namespace {

class SecretServiceKeyring;

// One libsecret call in flight: what it needs until its callback has run.
struct Call {
  // Keeps the keyring alive until the reply, even if its owner has let go of it; `start` and the
  // next run_next depend on that.
  std::shared_ptr<SecretServiceKeyring> keyring;
  // The attribute table points at this string's characters, so it must stay unchanged while the
  // table is in use.
  std::string key;
  GHashTable* attributes = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = nullptr;
  // Set by on_timeout, so that keyring_error can tell our own cancellation from a failure of the
  // service.
  bool timed_out = false;
  std::function<void(Call&)> start;  // kept until the reply: it owns what libsecret was given
  std::function<void(GAsyncResult*, const Call&)> finish;

  // Destroying the source detaches it from its context, so on_timeout cannot run with a deleted
  // Call. When the timer has already fired, the destroy does nothing and only our reference is
  // left to drop.
  ~Call() {
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_object_unref(cancellable);
    if (attributes) g_hash_table_unref(attributes);
  }
};

struct Job {
  std::string key;
  std::function<void(Call&)> start;
  std::function<void(GAsyncResult*, const Call&)> finish;
};

// Takes over `error`, which must be set, and frees it after copying the message. A timeout wins
// over the error's own text, which would only speak of a cancelled operation.
Error keyring_error(GError* error, const Call& call) {
  std::string message = call.timed_out ? std::string("The system keyring did not answer in time.")
                                       : "No system keyring is available: " + std::string(error->message);
  g_error_free(error);
  return make_error(std::move(message));
}

class SecretServiceKeyring final : public Keyring, public std::enable_shared_from_this<SecretServiceKeyring> {
 public:
  SecretServiceKeyring(std::string application, std::chrono::milliseconds timeout)
      : application_(std::move(application)),
        timeout_(timeout),
        context_(g_main_context_ref_thread_default()),
        schema_(secret_schema_new((application_ + ".Secret").c_str(), SECRET_SCHEMA_NONE, "application",
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, "key", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                  nullptr)) {}

  // Cannot run while a call is in flight, because each Call holds a shared pointer to the keyring;
  // the schema therefore outlives its use by libsecret.
  ~SecretServiceKeyring() override {
    secret_schema_unref(schema_);
    g_main_context_unref(context_);
  }

  void lookup(std::string key, Done<std::optional<std::string>> done) override {
    enqueue({std::move(key),
             [this](Call& c) { secret_password_lookupv(schema_, c.attributes, c.cancellable, on_ready, &c); },
             [done = std::move(done)](GAsyncResult* result, const Call& c) {
               GError* error = nullptr;
               gchar* secret = secret_password_lookup_finish(result, &error);
               if (error) return done(keyring_error(error, c));
               // A null secret without an error means that nothing is stored under the key, which
               // counts as success.
               if (!secret) return done(std::optional<std::string>());
               std::string text(secret);
               // libsecret owns this memory and has its own function to release it, so the text is
               // copied out first.
               secret_password_free(secret);
               done(std::optional<std::string>(std::move(text)));
             }});
  }

  void store(std::string key, std::string label, std::string secret, Done<void> done) override {
    enqueue({std::move(key),
             [this, label = std::move(label), secret = std::move(secret)](Call& c) {
               secret_password_storev(schema_, c.attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                      secret.c_str(), c.cancellable, on_ready, &c);
             },
             [done = std::move(done)](GAsyncResult* result, const Call& c) {
               GError* error = nullptr;
               if (!secret_password_store_finish(result, &error) || error) {
                 if (!error) return done(make_error("The system keyring did not keep the secret."));
                 return done(keyring_error(error, c));
               }
               done(Result<void>());
             }});
  }

  void clear(std::string key, Done<void> done) override {
    enqueue({std::move(key),
             [this](Call& c) { secret_password_clearv(schema_, c.attributes, c.cancellable, on_ready, &c); },
             [done = std::move(done)](GAsyncResult* result, const Call& c) {
               GError* error = nullptr;
               secret_password_clear_finish(result, &error);  // false without an error: nothing was kept
               if (error) return done(keyring_error(error, c));
               done(Result<void>());
             }});
  }

 private:
  // One call at a time: the service's own steps (session, unlock, create, search, delete) would
  // otherwise interleave, and a clear could run before the store it follows.
  void enqueue(Job job) {
    queue_.push_back(std::move(job));
    // While a call is in flight the job just waits; on_ready starts it when its turn comes.
    if (!busy_) run_next();
  }

  // Starts the oldest job, or marks the keyring idle when none is left. It must only be entered
  // with no call in flight: from enqueue when idle, or from on_ready after a reply.
  void run_next() {
    if (queue_.empty()) {
      busy_ = false;
      return;
    }
    busy_ = true;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Ownership passes through libsecret as the callback's user data, and on_ready takes it back
    // into a unique_ptr.
    auto* call = new Call;
    call->keyring = shared_from_this();
    call->key = std::move(job.key);
    call->start = std::move(job.start);
    call->finish = std::move(job.finish);
    // The table has no free functions and copies nothing: its strings belong to application_ and
    // to call->key, which is why the key is moved into the Call first.
    call->attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(call->attributes, const_cast<char*>("application"),
                        const_cast<char*>(application_.c_str()));
    g_hash_table_insert(call->attributes, const_cast<char*>("key"), const_cast<char*>(call->key.c_str()));
    call->timer = g_timeout_source_new(static_cast<guint>(timeout_.count()));
    g_source_set_callback(call->timer, on_timeout, call, nullptr);
    // The clock starts when the call does, so time spent in the queue behind other calls does not
    // count against the timeout.
    g_source_attach(call->timer, context_);
    call->start(*call);
  }

  // Only asks for cancellation. The Call stays alive until libsecret reports back through
  // on_ready, which is the one place that deletes it.
  static gboolean on_timeout(gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->timed_out = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
  }

  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    guard_callback("keyring reply", [&] {
      std::unique_ptr<Call> call(static_cast<Call*>(data));
      // This copy keeps the keyring alive once the Call, perhaps its last owner, is gone.
      auto keyring = call->keyring;
      call->finish(result, *call);
      // The finished call goes before the next one starts, which also stops its timer.
      call.reset();
      keyring->run_next();
    });
  }

  std::string application_;
  std::chrono::milliseconds timeout_;
  GMainContext* context_;
  SecretSchema* schema_;
  std::deque<Job> queue_;
  bool busy_ = false;
};

}  // namespace

std::shared_ptr<Keyring> make_secret_service_keyring(std::string application,
                                                     std::chrono::milliseconds timeout) {
  // The object has to be owned by a shared_ptr, since run_next calls shared_from_this.
  return std::make_shared<SecretServiceKeyring>(std::move(application), timeout);
}

}  // namespace tovik::platform
