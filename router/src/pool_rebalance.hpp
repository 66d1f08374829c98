// Lean rebalancing by demand within each server's dwell time, the pool totals, the latency
// window gauges and the advisory server count.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "router/src/pool.hpp"

namespace vantu_router::pool {

struct RebalanceInputs {
  std::optional<double> target_ttft_s;
  std::uint64_t server_slots = 256;
  double target_utilization = 0.7;
  std::uint64_t min_servers = 1;
  std::chrono::nanoseconds cooldown = std::chrono::seconds(300);
};

class Rebalancer {
 public:
  Rebalancer(std::shared_ptr<Pool> pool, std::shared_ptr<metrics::RouterMetrics> metrics, RebalanceInputs in)
      : pool_(std::move(pool)), metrics_(std::move(metrics)), in_(in) {}
  // One pass at `now`; returns the published advisory server count.
  std::uint64_t pass(Instant now);

 private:
  void rebalance(Instant now);
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<metrics::RouterMetrics> metrics_;
  RebalanceInputs in_;
  std::deque<std::pair<Instant, std::uint64_t>> history_;
};

boost::asio::awaitable<void> pool_metrics_updater(std::chrono::nanoseconds period, std::shared_ptr<Rebalancer> rebalancer);

}  // namespace vantu_router::pool
