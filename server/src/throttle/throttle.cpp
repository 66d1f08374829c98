#include "server/src/throttle/throttle.hpp"

#include <algorithm>
#include <limits>

namespace vantu::throttle {

namespace {

using Rep = std::chrono::nanoseconds::rep;
constexpr Rep kMaxRep = std::numeric_limits<Rep>::max();

// Instant + d without wrapping; on overflow the instant saturates at the clock's end of time. The
// settings and callers cannot reach it (a 2^64 ns cost is 584 years), but a wrapped instant would
// grant every later transfer a free pass.
block::Instant saturating_add(block::Instant t, std::uint64_t d) {
  const Rep base = t.time_since_epoch().count();
  if (d > static_cast<std::uint64_t>(kMaxRep) || base > kMaxRep - static_cast<Rep>(d))
    return block::Instant(std::chrono::nanoseconds(kMaxRep));
  return t + std::chrono::nanoseconds(static_cast<Rep>(d));
}

}  // namespace

Throttle::Throttle(std::uint64_t bytes_per_sec, std::uint64_t burst_window_ms,
                   std::shared_ptr<metrics::Metrics> metrics, std::shared_ptr<block::Clock> clock)
    : rate_(std::max<std::uint64_t>(bytes_per_sec, 1)),
      window_(std::chrono::milliseconds(
          static_cast<Rep>(std::min<std::uint64_t>(burst_window_ms, static_cast<std::uint64_t>(kMaxRep) / 1'000'000)))),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)),
      next_free_(clock_->now()) {}

std::uint64_t Throttle::cost_ns(std::uint64_t bytes, std::uint64_t rate) {
  const unsigned __int128 num = static_cast<unsigned __int128>(bytes) * 1'000'000'000u;
  const unsigned __int128 r = std::max<std::uint64_t>(rate, 1);
  const unsigned __int128 q = (num + r - 1) / r;
  return q > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(q);
}

std::chrono::nanoseconds Throttle::wait(std::uint64_t bytes) {
  if (bytes == 0) return std::chrono::nanoseconds::zero();
  const std::uint64_t cost = cost_ns(bytes, rate_);
  std::chrono::nanoseconds sleep{0};
  {
    std::lock_guard lk(mu_);
    // The clock is read under the lock so that reservations follow the lock's order.
    const block::Instant now = clock_->now();
    const block::Instant base = std::max(now, next_free_);
    next_free_ = saturating_add(base, cost);
    block::Instant allowed = now;
    if (now.time_since_epoch().count() <= kMaxRep - window_.count()) allowed = now + window_;
    if (next_free_ > allowed) sleep = next_free_ - allowed;
  }
  if (metrics_) {
    metrics_->throttle_bytes_total->inc_by(static_cast<double>(bytes));
    if (sleep.count() > 0) {
      const auto secs = sleep.count() / 1'000'000'000;
      const auto nanos = sleep.count() % 1'000'000'000;
      metrics_->throttle_waits_total->inc();
      metrics_->throttle_delay_seconds_total->inc_by(static_cast<double>(secs) + static_cast<double>(nanos) / 1e9);
    }
  }
  if (sleep.count() > 0) clock_->sleep_for(sleep);
  return sleep;
}

}  // namespace vantu::throttle
