/*
 * Moves a single string between page commands and the keyring under one fixed key, and turns the
 * keyring's callbacks into replies. Each request is deferred before the keyring is called, and the
 * callback holds its own shared reference to the responder, so it can still answer after the
 * command function has returned.
 */
#include "account/kept_session.h"

#include "json/json.h"
#include "platform/keyring/keyring.h"
#include "tovik_config.h"

namespace tovik::account {

namespace {

// The shell's keyring, or the Secret Service one, made on first use (on the UI thread, so that
// its replies come back there). Tests register their own beforehand.
platform::Keyring& keyring_of(platform::AppHandle& app) {
  if (auto k = app.state<platform::Keyring>()) return *k;
  app.manage<platform::Keyring>(platform::make_secret_service_keyring(config::kIdentifier));
  return *app.state<platform::Keyring>();
}

platform::Keyring::Done<void> answer_null(std::shared_ptr<platform::Responder> reply) {
  reply->defer();
  return [reply](Result<void> r) {
    if (r) {
      reply->resolve("null");
    } else {
      reply->reject(r.message());
    }
  };
}

}  // namespace

void kept_session_load(platform::AppHandle& app, std::shared_ptr<platform::Responder> reply) {
  auto& keyring = keyring_of(app);
  reply->defer();
  keyring.lookup(kKeptSessionKey, [reply](Result<std::optional<std::string>> r) {
    if (!r) return reply->reject(r.message());
    // Two layers are unwrapped here: a failed Result is a keyring error and rejects, while an
    // empty optional inside a good Result means nothing is kept and answers null.
    if (!*r) return reply->resolve("null");
    std::string out;
    json::write_string(out, **r);
    reply->resolve(std::move(out));
  });
}

void kept_session_store(platform::AppHandle& app, std::string value,
                        std::shared_ptr<platform::Responder> reply) {
  // Checked before the reply is deferred and before the keyring is touched, so a refused value
  // leaves what was kept as it is.
  if (value.find('\0') != std::string::npos) {
    reply->reject("The kept sign-in cannot hold a NUL character.");
    return;
  }
  auto& keyring = keyring_of(app);
  keyring.store(kKeptSessionKey, kKeptSessionLabel, std::move(value), answer_null(std::move(reply)));
}

void kept_session_clear(platform::AppHandle& app, std::shared_ptr<platform::Responder> reply) {
  auto& keyring = keyring_of(app);
  keyring.clear(kKeptSessionKey, answer_null(std::move(reply)));
}

}  // namespace tovik::account
