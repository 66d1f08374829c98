// The registration endpoint: `POST` and `DELETE /v1/servers` with the shared token.
#pragma once

#include <set>
#include <string>
#include <variant>

#include "router/src/http.hpp"

namespace vantu_router {
struct RouterState;
// The registering server's URL in normal form, or the complete error response.
std::variant<std::string, http::Response> handle_server_registration(const RouterState& state, const http::Headers& headers,
                                                                     std::string_view body);
boost::asio::awaitable<http::Response> register_route(const RouterState& state, http::Request request);
boost::asio::awaitable<http::Response> deregister_route(const RouterState& state, http::Request request);
}  // namespace vantu_router
