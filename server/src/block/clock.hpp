// Monotonic time as the block manager, the evictor and the throttle see it. Tests swap in a
// `ManualClock` so that grace periods, idle times and throttle sleeps are exact and instant.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <time.h>

namespace vantu::block {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Sleeps the calling thread; an interrupted sleep resumes for the time that remains.
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    if (d <= std::chrono::nanoseconds::zero()) return;
    // An absolute deadline makes EINTR resumption exact: the retry sleeps only what is left.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total = static_cast<std::int64_t>(deadline.tv_nsec) + (d.count() % 1'000'000'000);
    deadline.tv_sec += static_cast<time_t>(d.count() / 1'000'000'000 + total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }
};

inline std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

// A clock that moves only when told to. `sleep_for` advances it and records the total slept, so a
// throttle test sees its sleeps without waiting for them.
class ManualClock final : public Clock {
 public:
  ManualClock() : ns_(1'000'000'000'000) {}
  Instant now() const override {
    return Instant(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
  }
  void sleep_for(std::chrono::nanoseconds d) const override {
    slept_.fetch_add(d.count(), std::memory_order_relaxed);
    ns_.fetch_add(d.count(), std::memory_order_acq_rel);
  }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_.load()); }

 private:
  mutable std::atomic<std::int64_t> ns_;
  mutable std::atomic<std::int64_t> slept_{0};
};

// Nanoseconds from `from` to `to`, 0 when `to` is earlier.
inline std::uint64_t elapsed_ns(Instant from, Instant to) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

}  // namespace vantu::block
