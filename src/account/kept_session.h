#pragma once
// The kept sign-in: the page's refresh-token record, kept in the system keyring instead of the
// web view's storage. Each command marks its request deferred and answers it later, on the UI
// thread, when the keyring has replied.
#include <memory>
#include <string>

#include "platform/app_handle.h"
#include "platform/command_request.h"

namespace tovik::account {

inline constexpr const char* kKeptSessionKey = "tovik-label-desktop-session-v1";
inline constexpr const char* kKeptSessionLabel = "Tovik Label sign-in";

// Answers the kept text (a JSON string) or null.
void kept_session_load(platform::AppHandle& app, std::shared_ptr<platform::Responder> reply);
// Creates or replaces the kept text; answers null.
void kept_session_store(platform::AppHandle& app, std::string value,
                        std::shared_ptr<platform::Responder> reply);
// Removes the kept text (nothing kept is no failure); answers null.
void kept_session_clear(platform::AppHandle& app, std::shared_ptr<platform::Responder> reply);

}  // namespace tovik::account
