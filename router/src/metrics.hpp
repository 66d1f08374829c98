// The router's own metric registry: 25 families and the three latency signal windows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/src/prometheus.hpp"
#include "router/src/signals.hpp"

namespace vantu_router::metrics {

namespace prom = vantu::prometheus;

// 0.001 * 2^k for k = 0..16.
std::vector<double> latency_buckets();
// 0.1 + 0.1 * k for k = 0..9, as 64-bit floats compute them (0.30000000000000004 included).
std::vector<double> fraction_buckets();

struct RouterMetrics {
  std::shared_ptr<prom::Registry> registry;
  std::shared_ptr<prom::IntCounterFamily> requests_total;        // decision, handoff
  std::shared_ptr<prom::Histogram> prefill_seconds;
  std::shared_ptr<prom::HistogramFamily> handoff_wait_seconds;   // handoff
  std::shared_ptr<prom::HistogramFamily> first_byte_seconds;     // decision
  std::shared_ptr<prom::HistogramFamily> request_seconds;        // decision
  std::shared_ptr<prom::IntCounterFamily> upstream_errors_total;  // role
  std::shared_ptr<prom::IntCounter> unavailable_total;
  std::shared_ptr<prom::IntGaugeFamily> server_inflight;      // server
  std::shared_ptr<prom::IntGaugeFamily> server_healthy;       // server
  std::shared_ptr<prom::IntGaugeFamily> server_load;          // server
  std::shared_ptr<prom::IntGaugeFamily> server_prefill_lean;  // server
  std::shared_ptr<prom::IntCounterFamily> lean_flips_total;   // server, to
  std::shared_ptr<prom::IntGauge> prefill_tokens_pending;
  std::shared_ptr<prom::IntGaugeFamily> servers;                  // source, state
  std::shared_ptr<prom::IntCounterFamily> join_rejections_total;  // server
  std::shared_ptr<prom::IntCounterFamily> registrations_total;    // result
  std::shared_ptr<prom::IntGaugeFamily> kv_indexed_blocks;        // server
  std::shared_ptr<prom::IntCounterFamily> kv_event_gaps_total;    // server
  std::shared_ptr<prom::GaugeFamily> kv_event_lag_seconds;        // server
  std::shared_ptr<prom::Histogram> kv_cached_fraction;
  std::shared_ptr<prom::IntGaugeFamily> pool;  // signal
  std::shared_ptr<prom::Gauge> pool_utilization;
  std::shared_ptr<prom::GaugeFamily> window_seconds;  // signal, quantile
  std::shared_ptr<prom::IntGauge> desired_servers;
  std::shared_ptr<prom::IntCounter> handoff_probe_failures_total;

  std::shared_ptr<signals::SignalWindow> first_byte;
  std::shared_ptr<signals::SignalWindow> chunk_gap;
  std::shared_ptr<signals::SignalWindow> handoff_wait;

  // The 25 families registered in table order and three windows spanning `signal_window`.
  static std::shared_ptr<RouterMetrics> build(std::chrono::nanoseconds signal_window);
};

// Unsigned amounts into a signed gauge: beyond the signed range they stay at its maximum.
inline std::int64_t clamp_to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}
inline void set_clamped(prom::IntGauge& g, std::uint64_t v) { g.set(clamp_to_i64(v)); }

}  // namespace vantu_router::metrics
