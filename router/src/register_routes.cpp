#include "router/src/register_routes.hpp"

#include <nlohmann/json.hpp>

#include "router/src/app.hpp"
#include "router/src/proxy_helpers.hpp"

namespace vantu_router {

namespace asio = boost::asio;

namespace {

void count(const RouterState& state, std::string_view result) {
  state.metrics->registrations_total->with_label_values({result})->inc();
}

// Equal length and bytes; every byte is looked at whatever the earlier ones were.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::variant<std::string, http::Response> handle_server_registration(const RouterState& state, const http::Headers& headers,
                                                                     std::string_view body) {
  if (!state.settings.registration_token) {
    count(state, "disabled");
    return proxy::error_response(404, "registration is disabled on this router");
  }
  std::string_view presented;
  if (auto auth = http::find_header(headers, "authorization")) {
    bool clean = true;
    for (unsigned char c : *auth)
      if (c != '\t' && (c < 32 || c > 126)) clean = false;
    if (clean && auth->starts_with("Bearer ")) presented = auth->substr(7);
  }
  if (!tokens_equal(presented, *state.settings.registration_token)) {
    count(state, "unauthorized");
    return proxy::error_response(401, "invalid registration token");
  }
  auto invalid = [&] {
    count(state, "invalid");
    return proxy::error_response(400, R"(body must be {"url": "http://host:port"})");
  };
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return invalid();
  auto it = j.find("url");
  if (it == j.end() || !it->is_string()) return invalid();
  auto normal = check_server_url(it->get<std::string>());
  if (!normal) return invalid();
  return std::move(*normal);
}

asio::awaitable<http::Response> register_route(const RouterState& state, http::Request request) {
  auto r = handle_server_registration(state, request.headers, request.body);
  if (auto* err = std::get_if<http::Response>(&r)) co_return std::move(*err);
  const std::string& url = std::get<std::string>(r);
  bool local = state.local_urls.contains(url);
  state.pool->add_server(url, pool::ServerSource::Registered, local, pool::Clock::now());
  count(state, "registered");
  co_return http::Response::empty(204);
}

asio::awaitable<http::Response> deregister_route(const RouterState& state, http::Request request) {
  auto r = handle_server_registration(state, request.headers, request.body);
  if (auto* err = std::get_if<http::Response>(&r)) co_return std::move(*err);
  state.pool->withdraw(std::get<std::string>(r), pool::PresenceChange::ClearHeartbeat, pool::Clock::now());
  count(state, "deregistered");
  co_return http::Response::empty(204);
}

}  // namespace vantu_router
