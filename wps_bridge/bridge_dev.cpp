#include "wps_bridge/bridge_dev.h"

#include <filesystem>

#include <httplib.h>

#include "foundation/errors.h"
#include "wps_bridge/bridge_channel.h"
#include "office/com_worker.h"
#include "service/guard.h"
#include "service/http_service.h"
#include "service/replies.h"

namespace mwk::wps_bridge {
namespace {

nlohmann::json shown(const HostValue& value) {
  if (value.is_object() || value.is_method()) return value.describe();
  return value.to_plain();
}

// Host-call failures are answered with their text, so a developer sees what the add-in said.
template <class F>
nlohmann::json host_errors_as_text(F&& body) {
  try {
    return {{"value", body()}};
  } catch (const HostCallError& e) {
    return {{"error", e.strerror()}};
  }
}

HostValue follow(HostValue value, const nlohmann::json& path) {
  for (const auto& step : path) {
    if (step.is_number_integer()) {
      value = value(step.get<int>());
    } else if (step.is_string()) {
      value = value[step.get<std::string>()];
    } else {
      throw BadInput("path 只能是成员名或序号");
    }
  }
  return value;
}

}  // namespace

std::map<std::string, DevExperiment> builtin_dev_experiments(Bridge& bridge) {
  std::map<std::string, DevExperiment> experiments;
  // {app, path: [member | index, ...]}: the value at the end of the chain.
  experiments["read"] = [&bridge](const nlohmann::json& args) {
    HostValue app = bridge.application(args.value("app", "powerpoint"));
    return host_errors_as_text([&] { return shown(follow(app, args.value("path", nlohmann::json::array()))); });
  };
  // {app, path, name, args}: the add-in's batch function `name` on the object at `path`.
  experiments["fn"] = [&bridge](const nlohmann::json& args) {
    HostValue app = bridge.application(args.value("app", "word"));
    return host_errors_as_text([&] {
      HostList extra;
      for (const auto& arg : args.value("args", nlohmann::json::array())) extra.push_back(HostValue::from_plain(arg));
      auto object = follow(app, args.value("path", nlohmann::json::array()));
      return call_fn(object, args.value("name", std::string()), extra, 60.0).to_plain();
    });
  };
  // {file}: opens a package without a window, copies its first slide's first shape and pastes it
  // into the slide the teacher sees, then closes the package: the paste path by hand.
  experiments["paste_first_shape"] = [&bridge](const nlohmann::json& args) {
    HostValue app = bridge.application("powerpoint");
    return host_errors_as_text([&] {
      HostValue package = app["Presentations"]["Open"].invoke(
          {args.value("file", std::string())}, {{"ReadOnly", -1}, {"Untitled", 0}, {"WithWindow", 0}});
      HostValue view = app["ActiveWindow"]["View"];
      package["Slides"](1)["Shapes"](1)["Copy"]();
      view["Paste"]();
      package["Close"]();
      return nlohmann::json(view["Slide"]["Shapes"]["Count"].as_int());
    });
  };
  return experiments;
}

void register_dev_route(service::HttpService& http, std::map<std::string, DevExperiment> experiments,
                        office::ComWorker& worker) {
  http.post("/wpsbridge/dev/<name>", [experiments = std::move(experiments), &worker](const httplib::Request& request,
                                                                                     httplib::Response& response) {
    if (!service::is_loopback_peer(request.remote_addr)) {
      response.status = 403;
      return;
    }
    auto it = experiments.find(std::string(request.matches[1]));
    if (it == experiments.end()) throw service::HttpLayerError(404);
    auto args = nlohmann::json::parse(request.body, nullptr, false);
    if (!args.is_object()) args = nlohmann::json::object();
    auto experiment = it->second;
    auto result = worker.call("dev:" + it->first, [experiment, args] { return experiment(args); });
    service::send_json(response, service::ok_reply({{"result", result}}));
  });
}

std::filesystem::path find_addin_dir(const std::filesystem::path& resource_dir) {
  std::error_code ec;
  for (const auto& candidate : {resource_dir / "addin", resource_dir / "wps_bridge" / "addin"}) {
    if (std::filesystem::is_regular_file(candidate / "index.html", ec)) return candidate;
  }
  return resource_dir / "addin";
}

}  // namespace mwk::wps_bridge
