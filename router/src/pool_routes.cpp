#include "router/src/pool_routes.hpp"

#include "common/src/log.hpp"
#include "router/src/app.hpp"
#include "router/src/proxy_helpers.hpp"

namespace vantu_router {

namespace asio = boost::asio;

asio::awaitable<http::Response> ready(const RouterState& state) {
  if (state.settings.local) {
    if (!state.local_healthy->load(std::memory_order_acquire) || state.pool->local_draining())
      co_return http::Response::text(503, "the local vLLM server is not healthy or is draining\n");
    co_return http::Response::text(200, "ready\n");
  }
  if (state.pool->candidates().empty()) co_return http::Response::text(503, "no healthy servers\n");
  co_return http::Response::text(200, "ready\n");
}

asio::awaitable<http::Response> models(const RouterState& state, http::Request request) {
  auto server = state.pool->pick_least_loaded();
  if (!server) {
    state.metrics->unavailable_total->inc();
    co_return proxy::error_response(503, "no healthy servers");
  }
  auto req = std::make_unique<http_client::Request>();
  req->url = (*server)->url + std::string(state.adapter->models_path());
  req->headers = proxy::forward_headers(request.headers);
  auto resp = co_await state.client->send(std::move(*req));
  if (!resp) {
    state.metrics->upstream_errors_total->with_label_values({"models"})->inc();
    vantu::log::warn("vantu_router::proxy", "models call failed",
                     {{"server", (*server)->url}, {"error", resp.error().one_line()}});
    co_return proxy::error_response(502, "upstream request failed");
  }
  auto body = co_await resp->read_all(64u << 20);
  if (!body) co_return proxy::error_response(502, "upstream response failed");
  http::Response out;
  out.status = resp->status();
  for (const auto& [name, value] : resp->headers()) {
    // Framing is the router's own; the body is relayed whole.
    if (http::iequals(name, "content-length") || http::iequals(name, "transfer-encoding") || http::iequals(name, "connection") ||
        http::iequals(name, "keep-alive"))
      continue;
    out.headers.emplace_back(name, value);
  }
  out.body = std::move(*body);
  co_return out;
}

}  // namespace vantu_router
