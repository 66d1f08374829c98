#include "server/src/throttle/throttle.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantu::throttle {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  explicit Fixture(std::uint64_t rate, std::uint64_t window_ms)
      : clock(std::make_shared<block::ManualClock>()),
        metrics(metrics::Metrics::create()),
        throttle(rate, window_ms, metrics, clock) {}
  double bytes() const { return metrics->throttle_bytes_total->get(); }
  double waits() const { return metrics->throttle_waits_total->get(); }
  double seconds() const { return metrics->throttle_delay_seconds_total->get(); }
  std::shared_ptr<block::ManualClock> clock;
  std::shared_ptr<metrics::Metrics> metrics;
  Throttle throttle;
};

TEST(Throttle, CostArithmetic) {
  struct Case {
    std::uint64_t bytes, rate, cost;
  };
  for (auto c : {Case{16'777'216, 25'000'000'000, 671'089}, Case{1, 1, 1'000'000'000}, Case{3, 2, 1'500'000'000},
                 Case{1, 3, 333'333'334}, Case{~0ull, 1, ~0ull}, Case{~0ull, ~0ull, 1'000'000'000}}) {
    EXPECT_EQ(Throttle::cost_ns(c.bytes, c.rate), c.cost) << c.bytes << " at " << c.rate;
  }
}

TEST(Throttle, RateFromBitsRoundsDownAtLeastOne) {
  for (std::uint64_t bits : {8, 15}) {
    Throttle t(bits / 8, 100, nullptr, std::make_shared<block::ManualClock>());
    EXPECT_EQ(t.rate(), 1u);
  }
  EXPECT_EQ(Throttle(0, 100, nullptr, std::make_shared<block::ManualClock>()).rate(), 1u);
}

TEST(Throttle, OneByteAtOneBytePerSecondSleepsNineHundredMs) {
  Fixture f(1, 100);
  EXPECT_EQ(f.throttle.wait(1), 900ms);
  EXPECT_EQ(f.clock->slept(), 900ms);
  EXPECT_EQ(f.bytes(), 1);
  EXPECT_EQ(f.waits(), 1);
  EXPECT_DOUBLE_EQ(f.seconds(), 0.9);
}

TEST(Throttle, ZeroBytesTouchesNothing) {
  Fixture f(1, 0);
  EXPECT_EQ(f.throttle.wait(0), 0ns);
  EXPECT_EQ(f.bytes(), 0);
  // The schedule is untouched: the next byte costs exactly one second from now.
  EXPECT_EQ(f.throttle.wait(1), 1s);
}

TEST(Throttle, BurstWindowAndIdleCredit) {
  Fixture f(25'000'000'000, 100);  // 200 Gbps
  // 2.5 GB fits the 100 ms window after an idle period.
  EXPECT_EQ(f.throttle.wait(2'500'000'000), 0ns);
  EXPECT_EQ(f.bytes(), 2.5e9);
  EXPECT_EQ(f.waits(), 0);
  // The window is used up: the next transfer waits its whole cost.
  EXPECT_EQ(f.throttle.wait(25'000'000), 1ms);
  // After a long idle no credit beyond one window piles up.
  f.clock->advance(10s);
  EXPECT_EQ(f.throttle.wait(2'500'000'000), 0ns);
  EXPECT_EQ(f.throttle.wait(2'500'000'000), 100ms);
}

TEST(Throttle, ZeroWindowGivesConsecutiveSlots) {
  // A clock that stands still in sleep_for: both calls reserve at the same instant.
  struct Still final : block::Clock {
    block::Instant now() const override { return c.now(); }
    void sleep_for(std::chrono::nanoseconds) const override {}
    block::ManualClock c;
  };
  Throttle t(1000, 0, nullptr, std::make_shared<Still>());
  EXPECT_EQ(t.wait(100), 100ms);
  EXPECT_EQ(t.wait(100), 200ms);
}

TEST(Throttle, ConcurrentWaitersAreHeldToTheRate) {
  // 8 threads x 5 transfers of 1 ms each at a 0 ms window: together they cannot finish in under
  // 40 ms of real time, however the sleeps interleave.
  Throttle t(1'000'000, 0, nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) t.wait(1000);
    });
  for (auto& th : ts) th.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 39ms);
}

}  // namespace
}  // namespace vantu::throttle
