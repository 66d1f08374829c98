// The router application: the shared state every route handler is handed, the route table and
// the objects start-up builds for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "router/src/http.hpp"
#include "router/src/http_client.hpp"
#include "router/src/kv_index.hpp"
#include "router/src/discovery.hpp"
#include "router/src/metrics.hpp"
#include "router/src/pool.hpp"
#include "router/src/pool_drain.hpp"
#include "router/src/pool_probe.hpp"
#include "router/src/runtime_hooks.hpp"
#include "router/src/settings.hpp"

namespace vantu_router {

namespace handoff {
class HandoffWatcher;
}

// The KV event source settings the engine adapter carries when `kv_events` is on.
struct KvEventSettings {
  std::string topic;
  std::uint16_t port = 5557;
  std::uint16_t replay_port = 5558;
};

// The inference-engine adapter; vLLM is the only engine.
class EngineAdapter {
 public:
  explicit EngineAdapter(std::optional<KvEventSettings> kv) : kv_(std::move(kv)) {}
  std::string_view health_path() const { return "/health"; }
  std::string_view models_path() const { return "/v1/models"; }
  std::string_view metrics_path() const { return "/metrics"; }
  const std::optional<KvEventSettings>& kv_event_settings() const { return kv_; }

  // The prefill call: one token, not streamed, carrying the hand-off id when there is one.
  nlohmann::json rewrite_prefill_request(const nlohmann::json& request, std::optional<std::string_view> handoff_id) const;
  // The decode call: the client's request marked as the consumer of a hand-off.
  nlohmann::json rewrite_decode_request(const nlohmann::json& request) const;
  // "vantu-vllm/handoff/" followed by the id.
  std::string handoff_key(std::string_view handoff_id) const;
  // The path and body of the tokenize call, or none when the prompt cannot be tokenized that way.
  std::optional<std::pair<std::string, nlohmann::json>> build_tokenize_request(const nlohmann::json& request) const;
  std::optional<std::vector<std::uint32_t>> parse_tokenize(std::string_view body) const;

 private:
  std::optional<KvEventSettings> kv_;
};

// The store seen through the hand-off operations. Every call blocks its thread.
class HandoffStore {
 public:
  virtual ~HandoffStore() = default;
  // One flag per key, in order: whether the server owning the key holds it.
  virtual vantu::Result<std::vector<bool>> exists_many(const std::vector<std::string>& keys) = 0;
  // What one probe of many keys found: a flag per key and, when some server could not be asked,
  // the reason per key (empty for a key whose server answered). An empty list: all answered.
  struct Probe {
    std::vector<bool> flags;
    std::vector<std::string> errors;
  };
  virtual vantu::Result<Probe> probe(const std::vector<std::string>& keys) {
    auto flags = exists_many(keys);
    if (!flags) return std::unexpected(std::move(flags.error()));
    return Probe{std::move(*flags), {}};
  }
  virtual vantu::Result<std::optional<std::string>> get(const std::string& key) = 0;
  virtual vantu::Status del(const std::string& key) = 0;
};

// Host-name resolution: "host:port" to every socket address it names.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<vantu::Result<std::vector<vantu::yaml::SocketAddress>>> resolve(std::string host_port) = 0;
};
// getaddrinfo on the runtime's blocking threads.
std::shared_ptr<Resolver> system_resolver(RouterRuntime rt);

struct RouterState {
  Settings settings;
  std::shared_ptr<EngineAdapter> adapter;
  std::shared_ptr<metrics::RouterMetrics> metrics;
  std::shared_ptr<http_client::Client> client;          // decode, tokenize, /v1/models, drain load reads
  std::shared_ptr<http_client::Client> prefill_client;  // prefill calls
  std::shared_ptr<HandoffStore> store;                  // present exactly when `handoff` is on
  std::shared_ptr<handoff::HandoffWatcher> handoff_watcher;  // with `store`
  std::unique_ptr<pool::BackgroundTasks> handoff_tasks;      // its prober; stopped with the state
  std::shared_ptr<kv_index::KvIndex> kv_index;          // present exactly when `kv_events` is on
  std::shared_ptr<std::atomic<bool>> local_healthy = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> drain_started{false};
  std::shared_ptr<pool::Pool> pool;
  // The URLs under which the local server may appear in a DNS answer or a registration.
  std::set<std::string> local_urls;
  std::shared_ptr<Discovery> discovery;
  std::shared_ptr<DrainDone> drain_done = std::make_shared<DrainDone>();
  // The background tasks stop with the state.
  std::unique_ptr<pool::BackgroundTasks> tasks;
};

struct App {
  std::shared_ptr<const http::Routes> routes;
  std::shared_ptr<RouterState> state;
};

// Builds the application: metrics, the HTTP clients, the state and the route table.
boost::asio::awaitable<vantu::Result<App>> build_app(RouterRuntime rt, Settings settings, std::shared_ptr<Resolver> resolver,
                                                     std::shared_ptr<EngineAdapter> adapter,
                                                     std::shared_ptr<HandoffStore> store);

// The route table over `state`.
std::shared_ptr<const http::Routes> build_routes(std::shared_ptr<RouterState> state);

// GET /metrics: the registry as Prometheus text.
http::Response encode_metrics(const RouterState& state);

// Starts the drain of the local server and waits for it; returns at once without `local`.
boost::asio::awaitable<void> begin_drain(std::shared_ptr<RouterState> state);

}  // namespace vantu_router
