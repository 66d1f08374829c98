// What the router asks each vLLM server: health with model admission, and load reads; the
// passes over the whole pool (probes of one pass run together and are joined) and the load loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/src/http_client.hpp"
#include "router/src/kv_index.hpp"
#include "router/src/pool.hpp"

namespace vantu_router {

class EngineAdapter;

// vLLM's "/v1/models" body: the text ids of `data`, sorted and de-duplicated; none when absent.
std::optional<std::vector<std::string>> parse_models(std::string_view body);
// vLLM's "/metrics" text: (running, waiting) requests, none when neither metric is present.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_load(std::string_view text);

// One GET of `url` + `path`: the body of a 2xx answer, none otherwise.
boost::asio::awaitable<std::optional<std::string>> probe_get(http_client::Client& client, const std::string& url,
                                                             std::size_t limit);

// One health probe of the local server into `local_healthy`; nothing without a local URL.
boost::asio::awaitable<void> check_local_health(std::optional<std::string> local, std::shared_ptr<http_client::Client> client,
                                                std::shared_ptr<EngineAdapter> adapter,
                                                std::shared_ptr<std::atomic<bool>> local_healthy);

namespace pool {

boost::asio::awaitable<std::optional<std::vector<std::string>>> pool_health_check(ServerPtr server, std::shared_ptr<Pool> pool,
                                                                                  std::shared_ptr<http_client::Client> client);
boost::asio::awaitable<void> check_and_admit(std::shared_ptr<Pool> pool, std::shared_ptr<http_client::Client> client);
boost::asio::awaitable<void> scrape_load(ServerPtr server, std::shared_ptr<Pool> pool,
                                         std::shared_ptr<http_client::Client> client);
boost::asio::awaitable<void> probe_all_servers(std::shared_ptr<Pool> pool, std::shared_ptr<http_client::Client> client);
boost::asio::awaitable<void> pool_probe_loop(std::chrono::nanoseconds period, std::shared_ptr<Pool> pool,
                                             std::shared_ptr<http_client::Client> client);

// The sweep: KV index follow-up, expiry and removal, health and admission, local health.
struct LocalHealthInputs {
  std::optional<std::string> local;
  std::shared_ptr<http_client::Client> client;
  std::shared_ptr<EngineAdapter> adapter;
  std::shared_ptr<std::atomic<bool>> local_healthy;
};
boost::asio::awaitable<void> pool_expiry_sweep(std::chrono::nanoseconds period, std::shared_ptr<Pool> pool,
                                               std::shared_ptr<http_client::Client> client, LocalHealthInputs local,
                                               std::shared_ptr<kv_index::KvIndex> kv_index);
// Brings the KV index in line with the pool's servers and their health.
void retain_kv_servers(const Pool& pool, const std::shared_ptr<kv_index::KvIndex>& kv_index);

// Background tasks stopped (at their next wait) when the set is released.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  void spawn(std::function<boost::asio::awaitable<void>()> task);

 private:
  struct Task;
  boost::asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

// The time source of a Ticker: the steady clock and a timer, or a test's own.
struct TickerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};

// A periodic timer whose late tick fires once and whose next tick stays on the period's grid
// counted from the start: missed ticks are skipped. The first tick completes at once.
class Ticker {
 public:
  Ticker(boost::asio::any_io_executor ex, std::chrono::nanoseconds period);
  Ticker(TickerClock clock, std::chrono::nanoseconds period);
  boost::asio::awaitable<void> tick();

 private:
  std::unique_ptr<boost::asio::steady_timer> timer_;  // of the steady clock
  TickerClock clock_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t n_ = 0;
};

}  // namespace pool
}  // namespace vantu_router
