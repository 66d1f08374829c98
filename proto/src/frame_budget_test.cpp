#include "proto/src/frame_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace vantu_proto::tcp {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A take fits or it takes nothing; the edges of the limit, and lengths a peer may announce that
// would wrap a sum.
TEST(FrameBudget, TakesOnlyWhatFits) {
  struct Case {
    std::uint64_t limit, held, take;
    bool fits;
  };
  const Case cases[] = {
      {100, 0, 100, true},   {100, 0, 101, false},  {100, 40, 60, true},   {100, 40, 61, false},
      {100, 100, 0, true},   {100, 100, 1, false},  {100, 0, kMax, false}, {100, 1, kMax, false},
      {kMax, 0, kMax, true}, {kMax, 1, kMax, false}, {kMax, kMax, 1, false}, {0, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " held " << c.held << " take " << c.take);
    FrameBudget b(c.limit);
    ASSERT_TRUE(b.try_take(c.held));
    EXPECT_EQ(b.try_take(c.take), c.fits);
    EXPECT_EQ(b.used(), c.fits ? c.held + c.take : c.held);
    EXPECT_EQ(b.limit(), c.limit);
    b.give(b.used());
    EXPECT_EQ(b.used(), 0u);
  }
}

// Readers racing for the budget never hold more than it together, and every take is given back.
TEST(FrameBudget, RacingReadersStayWithinTheLimit) {
  constexpr std::uint64_t kTake = 3, kLimit = 10;  // at most three holders at once
  FrameBudget b(kLimit);
  std::atomic<std::uint64_t> holders{0}, most{0}, taken{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (!b.try_take(kTake)) continue;
        const std::uint64_t now = holders.fetch_add(1) + 1;
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        taken.fetch_add(1);
        holders.fetch_sub(1);
        b.give(kTake);
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_LE(most.load() * kTake, kLimit);
  EXPECT_GT(taken.load(), 0u);
  EXPECT_EQ(b.used(), 0u);
}

// One budget per side of the process, each of kFrameBudget bytes, the same one at every call.
TEST(FrameBudget, EachSideOfTheProcessHasItsOwn) {
  EXPECT_EQ(kFrameBudget, 256ull << 20);
  auto& client = process_frame_budget(FrameReceiver::Client);
  auto& server = process_frame_budget(FrameReceiver::Server);
  ASSERT_TRUE(client && server);
  EXPECT_NE(client.get(), server.get());
  EXPECT_EQ(client.get(), process_frame_budget(FrameReceiver::Client).get());
  EXPECT_EQ(server.get(), process_frame_budget(FrameReceiver::Server).get());
  EXPECT_EQ(client->limit(), kFrameBudget);
  EXPECT_EQ(server->limit(), kFrameBudget);

  // What one side holds leaves the other its whole budget.
  ASSERT_TRUE(client->try_take(kFrameBudget));
  EXPECT_FALSE(client->try_take(1));
  EXPECT_TRUE(server->try_take(kFrameBudget));
  server->give(kFrameBudget);
  client->give(kFrameBudget);
  EXPECT_EQ(client->used(), 0u);
  EXPECT_EQ(server->used(), 0u);
}

}  // namespace
}  // namespace vantu_proto::tcp
