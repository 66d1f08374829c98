#include "router/src/body_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>

namespace vantu_router::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Grow = BodyBudget::Grow;

// No reserve: every share counts alike.
BodyBudget::Options small(std::size_t limit, std::chrono::milliseconds grace = 50ms) {
  BodyBudget::Options o;
  o.limit = limit;
  o.stall_grace = grace;
  o.progress_bytes = 100;
  o.large = limit;
  o.reserve = 0;
  return o;
}

BodyBudget::Clock::time_point in(std::chrono::milliseconds d) { return BodyBudget::Clock::now() + d; }

// Runs `body` on a fresh loop to its end (every wait in it is bounded).
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(20s);
  ASSERT_TRUE(done);
}

TEST(BodyBudget, SharesTakeRoomAndGiveItBack) {
  auto budget = BodyBudget::create(small(1000));
  run([&]() -> asio::awaitable<void> {
    auto a = budget->open(nullptr);
    auto b = budget->open(nullptr);
    EXPECT_EQ(co_await a->grow(600, in(1s)), Grow::Ok);
    EXPECT_EQ(co_await a->grow(400, in(1s)), Grow::Ok);  // a share never shrinks by growing
    EXPECT_EQ(a->held(), 600u);
    EXPECT_EQ(co_await b->grow(1001, in(1s)), Grow::TooLarge);
    EXPECT_EQ(co_await b->grow(400, in(1s)), Grow::Ok);
    EXPECT_EQ(budget->held(), 1000u);
    // A holder that cannot grow while nothing is released gives way at once, long before its
    // deadline: two such holders would otherwise wait for each other.
    EXPECT_EQ(co_await b->grow(500, in(1h)), Grow::Busy);
    a.reset();
    EXPECT_EQ(budget->held(), 400u);
    EXPECT_EQ(co_await b->grow(900, in(1s)), Grow::Ok);
    b.reset();
    EXPECT_EQ(budget->held(), 0u);
  });
}

TEST(BodyBudget, AWaiterGetsRoomWhenAShareEndsOrTimesOut) {
  auto budget = BodyBudget::create(small(1000));
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto holder = budget->open(nullptr);
    EXPECT_EQ(co_await holder->grow(800, in(1s)), Grow::Ok);
    // Nothing is reading, so nothing is cut: the waiter times out.
    auto late = budget->open(nullptr);
    EXPECT_EQ(co_await late->grow(500, in(50ms)), Grow::TimedOut);
    EXPECT_EQ(budget->waiting(), 0u);
    // The holder ends while the waiter waits: the waiter gets its room.
    asio::steady_timer t(ex, 20ms);
    t.async_wait([&](boost::system::error_code) { holder.reset(); });
    EXPECT_EQ(co_await late->grow(500, in(10s)), Grow::Ok);
    EXPECT_EQ(budget->held(), 500u);
  });
}

TEST(BodyBudget, StalledReadersAreCutOnlyWhenOthersNeedRoom) {
  auto budget = BodyBudget::create(small(1000, 30ms));
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<BodyBudget::Share> stalled, moving, answering;
    std::atomic<int> stalled_cuts{0}, moving_cuts{0}, answering_cuts{0};
    stalled = budget->open([&] {
      ++stalled_cuts;
      // The cut request ends, and with it its share, on its own executor.
      asio::post(ex, [&] { stalled.reset(); });
    });
    moving = budget->open([&] { ++moving_cuts; });
    answering = budget->open([&] { ++answering_cuts; });
    EXPECT_EQ(co_await stalled->grow(400, in(1s)), Grow::Ok);
    EXPECT_EQ(co_await moving->grow(300, in(1s)), Grow::Ok);
    EXPECT_EQ(co_await answering->grow(300, in(1s)), Grow::Ok);
    stalled->reading(true);
    moving->reading(true);
    // `answering` has its body and is being answered: it is not reading, so never stalled.

    // A body that keeps arriving is not stalled, however long it takes.
    asio::steady_timer feed(ex);
    bool feeding = true;
    std::function<void()> tick = [&] {
      if (!feeding) return;
      moving->received(100);
      feed.expires_after(5ms);
      feed.async_wait([&](boost::system::error_code ec) {
        if (!ec) tick();
      });
    };
    tick();

    auto needy = budget->open(nullptr);
    EXPECT_EQ(co_await needy->grow(350, in(10s)), Grow::Ok);
    feeding = false;
    feed.cancel();
    EXPECT_EQ(stalled_cuts.load(), 1);
    EXPECT_EQ(moving_cuts.load(), 0);
    EXPECT_EQ(answering_cuts.load(), 0);
    EXPECT_FALSE(stalled);
    EXPECT_EQ(budget->held(), 950u);
  });
}

// Large shares leave the reserve to small ones: a small request finds room at once while large
// ones hold all they may, and a large one that needs the room of a stalled small one waits.
TEST(BodyBudget, LargeSharesLeaveTheReserveToSmallOnes) {
  BodyBudget::Options o = BodyBudget::Options::for_limit(6400);  // large: above 100; reserve 800
  o.stall_grace = 30ms;
  auto budget = BodyBudget::create(o);
  run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<BodyBudget::Share>> large;
    for (int i = 0; i < 5; ++i) {
      large.push_back(budget->open(nullptr));
      EXPECT_EQ(co_await large.back()->grow(1100, in(1s)), Grow::Ok);
    }
    // 5500 of the 5600 large shares may hold: a sixth waits (nothing is reading) and times out.
    auto sixth = budget->open(nullptr);
    EXPECT_EQ(co_await sixth->grow(1100, in(40ms)), Grow::TimedOut);
    EXPECT_EQ(co_await sixth->grow(5601, in(1s)), Grow::TooLarge);  // more than large shares may ever hold
    // Small ones fill the rest at once.
    std::vector<std::unique_ptr<BodyBudget::Share>> small_ones;
    for (int i = 0; i < 9; ++i) {
      small_ones.push_back(budget->open(nullptr));
      EXPECT_EQ(co_await small_ones.back()->grow(100, in(1s)), Grow::Ok);
    }
    EXPECT_EQ(budget->held(), 6400u);
    // A small share that grows past the threshold counts as large from then on.
    large.pop_back();
    EXPECT_EQ(co_await small_ones.front()->grow(1100, in(1s)), Grow::Ok);
    EXPECT_EQ(co_await sixth->grow(1100, in(40ms)), Grow::TimedOut);
  });
}

}  // namespace
}  // namespace vantu_router::http
