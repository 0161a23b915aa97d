// The page routes and the service information that clients use to discover capabilities.
#pragma once

#include "service/context.h"
#include "service/http_service.h"

namespace mwk::service {

void register_pairing_routes(HttpService& http, ServiceContext& context);

// "http://{LAN address}:{port}", or empty without a LAN address.
std::string lan_base_url(ServiceContext& context);

}  // namespace mwk::service
