// The diagnostics package a teacher sends to support: the logs, the crash log's tail, the
// operating system's crash records, the settings with every secret masked and a summary of
// versions and paths, in one ZIP in the data folder. No key, token, relay room or device serial
// is ever written into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/context.h"
#include "service/http_service.h"

namespace mwk::service {

inline constexpr std::uintmax_t CRASH_LOG_TAIL = 2097152;

struct DiagnosticsFacts {
  // {connected, model, hint} of the USB link; the relay status record.
  std::function<nlohmann::json()> usb_status = [] {
    return nlohmann::json{{"connected", false}, {"model", ""}, {"hint", ""}};
  };
  std::function<nlohmann::json()> relay_status = [] {
    return nlohmann::json{{"state", "off"}, {"detail", "未配置中继地址"}, {"room_masked", ""}, {"since", 0}};
  };
  // Shows the written package in the file browser; failures only cost that.
  std::function<void(const std::filesystem::path& package)> reveal;
};

// Whether a settings field holds a secret (its value is then only said to be set or not).
bool is_secret_setting(const std::string& name);

// The settings as they go into the package: secrets as "<已设置>" or "", the relay address
// public and redacted.
nlohmann::ordered_json masked_settings(const nlohmann::ordered_json& settings);

// Writes the package and returns its path; throws the I/O failure when it cannot be written.
std::filesystem::path export_diagnostics(ServiceContext& context, const DiagnosticsFacts& facts);

void register_diag_routes(HttpService& http, ServiceContext& context, DiagnosticsFacts& facts);

}  // namespace mwk::service
