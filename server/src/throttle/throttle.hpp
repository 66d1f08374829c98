// One bandwidth cap over every bulk transfer of the server (TCP values and chunks, server-issued
// RDMA reads and writes). A schedule of finish times: each transfer reserves the next stretch of
// the line and sleeps only for the part that lies more than one burst window ahead.
//
// This folder, throttle/: the server's one bandwidth cap. It includes block/ (its clock) and
// metrics/ only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/src/block/clock.hpp"
#include "server/src/metrics/metrics.hpp"

namespace vantu::throttle {

class Throttle {
 public:
  // `metrics` receives vantu_throttle_bytes_total, vantu_throttle_waits_total and
  // vantu_throttle_delay_seconds_total; null records nothing.
  Throttle(std::uint64_t bytes_per_sec, std::uint64_t burst_window_ms, std::shared_ptr<metrics::Metrics> metrics,
           std::shared_ptr<block::Clock> clock = block::steady_clock());

  // Blocks for this transfer's slot and returns the time slept. wait(0) touches nothing.
  std::chrono::nanoseconds wait(std::uint64_t bytes);

  std::uint64_t rate() const { return rate_; }
  std::chrono::nanoseconds burst_window() const { return window_; }

  // ceil(bytes * 1e9 / rate) nanoseconds, saturated at 2^64 - 1.
  static std::uint64_t cost_ns(std::uint64_t bytes, std::uint64_t rate);

 private:
  const std::uint64_t rate_;
  const std::chrono::nanoseconds window_;
  const std::shared_ptr<metrics::Metrics> metrics_;
  const std::shared_ptr<block::Clock> clock_;
  std::mutex mu_;
  block::Instant next_free_;
};

}  // namespace vantu::throttle
