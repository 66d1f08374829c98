/*
 * Turns settings, an engine adapter and an optional hand-off store into a running router: shared
 * state, background loops and the HTTP route table. build_app is one coroutine whose steps depend
 * on their order: it builds metrics, pool and clients, moves its arguments into the state, awaits
 * a first round of name resolution and health checks, and only then starts the periodic loops and
 * hands out the routes. Handlers and loops meet in the shared state and the pool, so a request
 * sees what the loops last wrote there. The getaddrinfo resolver supplies the addresses for
 * discovery and for recognising the local server.
 */
#include "router/src/app.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "router/src/handoff.hpp"
#include "router/src/pool_rebalance.hpp"
#include "router/src/proxy.hpp"
#include "router/src/pool_routes.hpp"
#include "router/src/proxy_helpers.hpp"
#include "router/src/register_routes.hpp"
#include "router/src/vllm_events.hpp"

namespace vantu_router {

namespace asio = boost::asio;

namespace {

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(RouterRuntime rt) : rt_(std::move(rt)) {}

  asio::awaitable<vantu::Result<std::vector<vantu::yaml::SocketAddress>>> resolve(std::string host_port) override {
    // The text travels by pointer: see spawn_blocking's callers in run.cpp.
    auto hp = std::make_shared<const std::string>(std::move(host_port));
    // The job captures the shared text and not `this`, and lookup is static, so a lookup still
    // running on its thread touches neither the resolver nor the coroutine frame, even if both are
    // gone.
    auto job = [hp] { return lookup(*hp); };
    auto r = co_await spawn_blocking(rt_, std::move(job));
    if (!r) co_return vantu::fail(fmt::format("name resolution failed: {}", r.error().message));
    co_return std::move(*r);
  }

 private:
  static vantu::Result<std::vector<vantu::yaml::SocketAddress>> lookup(const std::string& hp) {
    // Splitting at the last colon leaves the colons of an IPv6 literal in the host: "[::1]:8000"
    // splits at index 5 into "[::1]" and "8000", and the brackets are stripped below to give
    // "::1". An IPv6 literal therefore has to come in brackets and with a port.
    std::size_t colon = hp.rfind(':');
    if (colon == std::string::npos) return vantu::fail(fmt::format("{} has no port", hp));
    std::string host = hp.substr(0, colon);
    std::string port = hp.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    // With the socket type left open, getaddrinfo may list the same address once per type; asking
    // for streams avoids those duplicates.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    // On failure there is no list to free, so leaving before freeaddrinfo is right.
    if (rc != 0) return vantu::fail(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
    std::vector<vantu::yaml::SocketAddress> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &a->sin_addr, 4);
        out.push_back(vantu::yaml::SocketAddress::v4(ip, ntohs(a->sin_port)));
      } else if (p->ai_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
        std::array<std::uint8_t, 16> ip;
        std::memcpy(ip.data(), &a->sin6_addr, 16);
        // A link-local address is reachable only through its interface: the scope stays.
        out.push_back(vantu::yaml::SocketAddress::v6(ip, ntohs(a->sin6_port)).with_scope_id(a->sin6_scope_id));
      }
    }
    ::freeaddrinfo(res);
    // Addresses keep getaddrinfo's order. Entries of other families are skipped, so a successful
    // result can in principle be empty.
    return out;
  }
  RouterRuntime rt_;
};

// A completion route: the request travels boxed (see Client::send_boxed).
http::Handler completion_route(std::shared_ptr<RouterState> state, std::string_view path) {
  // `path` is a view, so it must point at text that outlives the route; both callers pass
  // literals. The captures live in the closure and not in the coroutine frame, so the handler
  // object must outlive each response it is producing.
  return [state, path](http::Request req) -> asio::awaitable<http::Response> {
    auto boxed = std::make_unique<http::Request>(std::move(req));
    co_return co_await proxy::handle_completion(state, path, std::move(boxed));
  };
}

}  // namespace

std::shared_ptr<Resolver> system_resolver(RouterRuntime rt) { return std::make_shared<SystemResolver>(std::move(rt)); }

http::Response encode_metrics(const RouterState& state) {
  // This content type names version 0.0.4 of the Prometheus text format, which scrapers use to
  // choose a parser.
  http::Response r = http::Response::text(200, state.metrics->registry->encode(), "text/plain; version=0.0.4");
  return r;
}

std::shared_ptr<const http::Routes> build_routes(std::shared_ptr<RouterState> state) {
  auto routes = std::make_shared<http::Routes>();
  routes->add("POST", "/v1/completions", completion_route(state, "/v1/completions"));
  routes->add("POST", "/v1/chat/completions", completion_route(state, "/v1/chat/completions"));
  routes->add("GET", "/v1/models", [state](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await models(*state, std::move(req));
  });
  // Answers without looking at the state, so it stays 200 while /ready may say otherwise.
  routes->add("GET", "/health", [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response::text(200, "ok\n");
  });
  routes->add("GET", "/ready", [state](http::Request) -> asio::awaitable<http::Response> { co_return co_await ready(*state); });
  // Both drain methods share one handler. It receives the shared pointer, not a reference as the
  // models and ready handlers do, so it can keep the state alive beyond the request.
  routes->add("POST", "/drain", [state](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await drain_route(state, std::move(req));
  });
  routes->add("GET", "/drain", [state](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await drain_route(state, std::move(req));
  });
  routes->add("GET", "/metrics", [state](http::Request) -> asio::awaitable<http::Response> { co_return encode_metrics(*state); });
  routes->add("POST", "/v1/servers", [state](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await register_route(*state, std::move(req));
  });
  routes->add("DELETE", "/v1/servers", [state](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await deregister_route(*state, std::move(req));
  });
  return routes;
}

asio::awaitable<vantu::Result<App>> build_app(RouterRuntime rt, Settings settings, std::shared_ptr<Resolver> resolver,
                                              std::shared_ptr<EngineAdapter> adapter, std::shared_ptr<HandoffStore> store) {
  if (settings.handoff && !store) co_return vantu::fail("the hand-off needs a Vantu client");
  // From here on a non-null `store` means the hand-off is on, and the test below needs only the
  // pointer.
  if (!settings.handoff) store.reset();
  auto metrics = metrics::RouterMetrics::build(seconds_to_duration(settings.signal_window_s));
  std::shared_ptr<handoff::HandoffWatcher> watcher;
  std::unique_ptr<pool::BackgroundTasks> handoff_tasks;
  if (store) {
    watcher = std::make_shared<handoff::HandoffWatcher>(rt, store, std::chrono::milliseconds(settings.handoff_poll_ms),
                                                        metrics->handoff_probe_failures_total);
    // Held in a local until the state exists: if a client below cannot be created, the early
    // return destroys the tasks too.
    handoff_tasks = std::make_unique<pool::BackgroundTasks>(rt.executor);
    handoff_tasks->spawn([watcher]() { return handoff::probe_handoff_markers(watcher); });
  }

  // Pool and metrics read `settings` here, before it is moved into the state; later code must go
  // through state->settings.
  auto pool = pool::Pool::create(settings, adapter, metrics, pool::Clock::now());

  http_client::Options call;
  call.connect_timeout = std::chrono::seconds(5);
  call.read_timeout = seconds_to_duration(settings.decode_idle_timeout_s);
  call.max_idle_per_host = 1024;
  call.tcp_nodelay = true;
  auto client = http_client::Client::create(rt.executor, call);
  if (!client) co_return vantu::fail(std::move(client.error()));

  // Unlike the client above, this one sets no read timeout of its own and keeps the default of
  // Options.
  http_client::Options prefill;
  prefill.connect_timeout = std::chrono::seconds(5);
  prefill.max_idle_per_host = 1024;
  prefill.tcp_nodelay = true;
  auto prefill_client = http_client::Client::create(rt.executor, prefill);
  if (!prefill_client) co_return vantu::fail(std::move(prefill_client.error()));

  http_client::Options probe;
  probe.connect_timeout = std::chrono::seconds(2);
  // Bounds the whole probe call, not just the connect, so a server that accepts and then hangs
  // cannot hold up a probe for long.
  probe.total_timeout = std::chrono::seconds(2);
  auto probe_client = http_client::Client::create(rt.executor, probe);
  if (!probe_client) co_return vantu::fail(std::move(probe_client.error()));

  auto state = std::make_shared<RouterState>();
  state->settings = std::move(settings);
  state->adapter = std::move(adapter);
  state->metrics = std::move(metrics);
  state->client = std::move(*client);
  state->prefill_client = std::move(*prefill_client);
  state->store = std::move(store);
  state->handoff_watcher = std::move(watcher);
  state->handoff_tasks = std::move(handoff_tasks);
  if (state->adapter && state->adapter->kv_event_settings())
    state->kv_index = kv_index::KvIndex::create(vllm_events::VllmKvEvents::create(*state->adapter->kv_event_settings()),
                                                state->metrics, state->settings.kv_max_blocks);
  state->pool = pool;
  // Must finish before `discovery` is filled, which takes over both this result and the resolver.
  state->local_urls = co_await resolve_local_urls(state->settings.local, resolver);
  auto discovery = std::make_shared<Discovery>();
  discovery->targets = state->settings.discover;
  discovery->resolver = std::move(resolver);
  discovery->pool = pool;
  discovery->local_urls = state->local_urls;
  state->discovery = discovery;
  // The local server is a fixed server unless discovery or registration bring it.
  if (state->settings.local && state->settings.discover.empty() && !state->settings.registration_token)
    pool->add_server(*state->settings.local, pool::ServerSource::Static, true, pool::Clock::now());
  co_await refresh_dns(discovery);
  // Shares the state's `local_healthy` flag, so the first check here and the later sweep update
  // the same value the state exposes.
  pool::LocalHealthInputs local{state->settings.local, *probe_client, state->adapter, state->local_healthy};
  co_await check_local_health(local.local, local.client, local.adapter, local.local_healthy);
  co_await pool::check_and_admit(pool, *probe_client);
  co_await pool::probe_all_servers(pool, *probe_client);
  // `kv_index` is null when the adapter carries no KV event settings, and is passed on all the
  // same.
  pool::retain_kv_servers(*pool, state->kv_index);
  state->tasks = std::make_unique<pool::BackgroundTasks>(rt.executor);
  {
    // These locals keep `state` out of the lambdas: naming state->kv_index inside a [=] lambda
    // would capture `state` itself. The state owns the tasks, so a loop holding it would keep it
    // alive and its destruction would never come to stop them.
    auto probe = *probe_client;
    auto kv = state->kv_index;
    auto health_period = seconds_to_duration(state->settings.health_interval_s);
    auto scrape_period = seconds_to_duration(state->settings.scrape_interval_s);
    auto discover_period = seconds_to_duration(state->settings.discover_interval_s);
    state->tasks->spawn([=]() { return discovery_loop(discover_period, discovery); });
    state->tasks->spawn([=]() { return pool::pool_expiry_sweep(health_period, pool, probe, local, kv); });
    state->tasks->spawn([=]() { return pool::pool_probe_loop(scrape_period, pool, probe); });
    pool::RebalanceInputs rin;
    rin.target_ttft_s = state->settings.target_ttft_s;
    rin.server_slots = state->settings.server_slots;
    rin.target_utilization = state->settings.target_utilization;
    rin.min_servers = state->settings.min_servers;
    rin.cooldown = seconds_to_duration(state->settings.scale_down_cooldown_s);
    // Created once, outside the lambda, so that the updater works on one rebalancer for as long as
    // it runs.
    auto rebalancer = std::make_shared<pool::Rebalancer>(pool, state->metrics, rin);
    auto rebalance_period = seconds_to_duration(state->settings.rebalance_interval_s);
    state->tasks->spawn([=]() { return pool::pool_metrics_updater(rebalance_period, rebalancer); });
  }
  App app;
  // The routes copy the pointer, so they are built before it is moved. The state, and the loops
  // with it, lives until both the route table and `app.state` are released.
  app.routes = build_routes(state);
  app.state = std::move(state);
  co_return app;
}

// Takes the pointer by value, so the caller may drop its own while the drain is awaited.
asio::awaitable<void> begin_drain(std::shared_ptr<RouterState> state) {
  co_await start_local_drain(std::move(state));
}

}  // namespace vantu_router
