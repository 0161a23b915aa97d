// Development experiments behind POST /wpsbridge/dev/<name> (only when MWK_DEV=1): a named
// function run with the JSON body as its arguments on the office-call worker. Loopback only.
//
// Built in: "read" with {app, path: [member, ...]} reads a member chain from the application
// object (an index is a number in the path) and answers the final value (objects as their
// description).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "office/com_worker.h"

namespace mwk::service {
class HttpService;
}

namespace mwk::wps_bridge {

class Bridge;

using DevExperiment = std::function<nlohmann::json(const nlohmann::json& args)>;

std::map<std::string, DevExperiment> builtin_dev_experiments(Bridge& bridge);

// Adds the route; experiments run on `worker`; unknown names answer 404.
void register_dev_route(service::HttpService& http, std::map<std::string, DevExperiment> experiments,
                        office::ComWorker& worker);

// The add-in folder that ships beside the program ("addin"), else the one in the source tree.
std::filesystem::path find_addin_dir(const std::filesystem::path& resource_dir);

}  // namespace mwk::wps_bridge
