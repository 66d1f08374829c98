// The routes that answer from the pool: readiness and the model list of one healthy server.
#pragma once

#include "router/src/http.hpp"

namespace vantu_router {
struct RouterState;
boost::asio::awaitable<http::Response> ready(const RouterState& state);
boost::asio::awaitable<http::Response> models(const RouterState& state, http::Request request);
}  // namespace vantu_router
