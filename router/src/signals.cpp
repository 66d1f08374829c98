/*
 * Keeps recent timestamped samples in a growing ring and answers quantile queries over a time
 * span. record appends at the tail and quantile drops expired samples from the head, both under
 * mu_. Expiry happens only in quantile, so size may still count old samples.
 */
#include "router/src/signals.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vantu_router::signals {

// Must run with mu_ held. Samples are copied oldest first, so the head restarts at 0.
void SignalWindow::grow() {
  std::size_t cap = ring_.empty() ? 64 : std::min(kCap, ring_.size() * 2);
  std::vector<Sample> bigger(cap);
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = at(i);
  ring_ = std::move(bigger);
  head_ = 0;
}

void SignalWindow::record(Clock::time_point now, double value) {
  std::lock_guard lock(mu_);
  if (size_ == ring_.size() && ring_.size() < kCap) grow();
  if (size_ == ring_.size()) {  // full at the cap: the oldest sample makes room
    ring_[head_] = Sample{now, value};
    head_ = (head_ + 1) % ring_.size();
    return;
  }
  at(size_) = Sample{now, value};
  ++size_;
}

std::size_t SignalWindow::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::optional<double> SignalWindow::quantile(Clock::time_point now, double q) {
  std::vector<double> values;
  {
    std::lock_guard lock(mu_);
    while (size_ > 0) {
      const Sample& front = ring_[head_];
      // A sample stamped later than now counts as age zero, not negative.
      auto age = front.at > now ? Clock::duration::zero() : now - front.at;
      if (age <= span_) break;
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
    if (size_ == 0) return std::nullopt;
    values.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) values.push_back(at(i).value);
  }
  // IEEE total order: -NaN, -inf .. -0, +0 .. +inf, NaN.
  auto key = [](double d) {
    // Flipping the lower 63 bits of negatives reverses their order, so integer comparison ranks -2
    // below -1 and handles NaN consistently.
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const double n = static_cast<double>(values.size());
  double r = std::ceil(q * n);
  std::size_t rank;
  // Also catches NaN, whose conversion to an integer would be undefined.
  if (!(r > 0)) rank = 0;
  else if (r >= 18446744073709551615.0) rank = SIZE_MAX;
  else rank = static_cast<std::size_t>(r);
  // Nearest rank: q 0.5 over 5 samples gives ceil(2.5) = 3, the third smallest.
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  // Only the ranked value is needed: a selection, not a full sort, on the request path.
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), nth, values.end(), [&](double a, double b) { return key(a) < key(b); });
  return *nth;
}

}  // namespace vantu_router::signals
