// The settings routes of the desktop window: the configuration read (never a secret in clear) and
// written as a whole after every value was checked, the cloud key test, the tablet mirror switch
// and the answer of the consent dialog for online recognition.
#pragma once

#include <functional>

#include "foundation/folders.h"
#include "service/context.h"
#include "service/http_service.h"

namespace mwk::service {

// Settings bodies are a handful of short fields; anything larger is refused unread.
inline constexpr std::size_t MAX_SETTINGS_BODY = 65536;

struct SettingsOperations {
  // Whether the recognizer wants the consent dialog shown, and clearing that wish.
  std::function<bool()> consent_wanted = [] { return false; };
  std::function<void()> clear_consent_wanted = [] {};
};

// The settings as the page sees them: keys only as `has_…` flags, the relay without its key.
nlohmann::json public_settings(ServiceContext& context);

// Whether the configured key of an engine is non-blank (environment keys count); engines without
// keys have none.
bool has_engine_key(const nlohmann::ordered_json& settings, const std::string& engine);

void register_settings_routes(HttpService& http, ServiceContext& context, SettingsOperations& operations,
                              EnvLookup env = process_env);

}  // namespace mwk::service
