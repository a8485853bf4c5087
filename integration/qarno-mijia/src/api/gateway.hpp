#pragma once
// The gateway routes of /api/mijia: adding a gateway and its OAuth address,
// the OAuth callbacks, listing, deleting, importing, restarting, stopping,
// renewing the token and the MQTT certificate, changing how a gateway
// connects, and scanning for central gateways.

#include "integration/qarno-mijia/src/api/routes.hpp"
#include "integration/qarno-mijia/src/cloud/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qarno::mijia::api::gateway {

using core::http::RequestContext;
using core::http::Response;
using HandlerResult = boost::asio::awaitable<Response>;

// The address of Xiaomi's OAuth page for one gateway: plain concatenation,
// nothing percent-encoded (the vendor's registration expects the redirect URI
// as it is):
// https://<authorize host>/oauth2/authorize?client_id=<id>&redirect_uri=<uri>
//   &response_type=code&state=<state>&device_id=<device id>
std::string authorize_url(const cloud::types::CloudConfig& config, std::string_view state, std::string_view device_id);

HandlerResult auth(const ApiContext& api, const RequestContext& request);
HandlerResult auth_by_url(const ApiContext& api, const RequestContext& request);
HandlerResult add_gateway(const ApiContext& api, const RequestContext& request);
HandlerResult delete_gateway(const ApiContext& api, const RequestContext& request);
HandlerResult list_gateway(const ApiContext& api, const RequestContext& request);
HandlerResult load_device(const ApiContext& api, const RequestContext& request);
HandlerResult scan(const ApiContext& api, const RequestContext& request);
HandlerResult restart(const ApiContext& api, const RequestContext& request);
HandlerResult refresh_token(const ApiContext& api, const RequestContext& request);
HandlerResult refresh_mqtt_cert(const ApiContext& api, const RequestContext& request);
HandlerResult stop(const ApiContext& api, const RequestContext& request);
HandlerResult update_gateway_connect(const ApiContext& api, const RequestContext& request);
HandlerResult get_auth_url_by_device_id(const ApiContext& api, const RequestContext& request);

}  // namespace qarno::mijia::api::gateway
