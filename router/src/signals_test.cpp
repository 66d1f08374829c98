#include "router/src/signals.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vantu_router::signals {
namespace {

using namespace std::chrono_literals;
using Clock = SignalWindow::Clock;

TEST(SignalWindow, CapKeepsTheLatest100000) {
  SignalWindow w(3600s);
  const auto t = Clock::now();
  for (int i = 0; i < 100001; ++i) w.record(t, static_cast<double>(i));
  EXPECT_EQ(w.size(), 100000u);
  // The first sample recorded (0) is gone: the smallest left is 1.
  EXPECT_EQ(*w.quantile(t, 0.000001), 1.0);
  EXPECT_EQ(*w.quantile(t, 1.0), 100000.0);
}

TEST(SignalWindow, ExpiryFromTheFront) {
  SignalWindow w(60s);
  const auto t = Clock::now();
  w.record(t, 1.0);
  w.record(t + 30s, 2.0);
  EXPECT_EQ(*w.quantile(t + 60s, 0.5), 1.0);  // exactly one span old stays
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(*w.quantile(t + 61s, 0.5), 2.0);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_FALSE(w.quantile(t + 91s, 0.5));
  EXPECT_EQ(w.size(), 0u);
  w.record(t + 100s, 5.0);  // later than the `now` below: age zero
  EXPECT_EQ(*w.quantile(t, 0.9), 5.0);
}

TEST(SignalWindow, NearestRank) {
  SignalWindow w(60s);
  const auto t = Clock::now();
  for (double v : {4.0, 1.0, 3.0, 2.0}) w.record(t, v);
  EXPECT_EQ(*w.quantile(t, 0.5), 2.0);
  EXPECT_EQ(*w.quantile(t, 0.9), 4.0);
  SignalWindow ten(60s);
  for (int i = 1; i <= 10; ++i) ten.record(t, i / 10.0);
  EXPECT_EQ(*ten.quantile(t, 0.5), 0.5);
  EXPECT_EQ(*ten.quantile(t, 0.9), 0.9);
  SignalWindow two(60s);
  two.record(t, 7);
  two.record(t, 3);
  EXPECT_EQ(*two.quantile(t, 0.5), 3.0);
  SignalWindow odd(60s);
  odd.record(t, -1.5);
  odd.record(t, 2);
  odd.record(t, NAN);
  EXPECT_EQ(*odd.quantile(t, 0.1), -1.5);  // negatives sort first and can be the answer
  EXPECT_TRUE(std::isnan(*odd.quantile(t, 1.0)));  // NaN sorts last
}

TEST(SignalWindow, GrowsPastItsFirstRingAndKeepsOrder) {
  SignalWindow w(60s);
  const auto t = Clock::now();
  for (int i = 0; i < 1000; ++i) w.record(t + std::chrono::milliseconds(i), i);
  // Samples older than the span expire in recording order.
  EXPECT_EQ(*w.quantile(t + 60s + 499ms, 0.0001), 499.0);
  EXPECT_EQ(w.size(), 501u);
}

}  // namespace
}  // namespace vantu_router::signals
