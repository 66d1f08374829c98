// Recent samples of one latency signal, for its median and 90th percentile over a sliding span.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace vantu_router::signals {

class SignalWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCap = 100000;

  explicit SignalWindow(std::chrono::nanoseconds span) : span_(span) {}

  // Appends a sample; beyond kCap samples the oldest goes. Constant work once the ring has grown.
  void record(Clock::time_point now, double value);
  // Nearest-rank quantile over the samples at most one span old (expiring older ones from the
  // front), or none when no sample is left.
  std::optional<double> quantile(Clock::time_point now, double q);
  std::size_t size() const;

 private:
  struct Sample {
    Clock::time_point at;
    double value;
  };
  Sample& at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  void grow();

  std::chrono::nanoseconds span_;
  mutable std::mutex mu_;
  // A ring buffer that doubles up to kCap: oldest at head_, `size_` samples.
  std::vector<Sample> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vantu_router::signals
