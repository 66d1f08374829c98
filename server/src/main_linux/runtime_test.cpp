#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "common/src/event_loops.hpp"
#include "server/src/main_linux/runtime.hpp"

using namespace vantu::runtime;

namespace {
template <class T>
T run_on_main(boost::asio::awaitable<T> aw) {
  boost::asio::io_context main_ctx(1);
  std::optional<T> out;
  boost::asio::co_spawn(main_ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    ASSERT_FALSE(e);
    out = std::move(v);
  });
  main_ctx.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T{};
}
}  // namespace

TEST(Runtime, SpawnBlockingReturnsResultOnAnotherThread) {
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->worker_threads(), 2u);
  auto caller = std::this_thread::get_id();
  auto got = run_on_main([&]() -> boost::asio::awaitable<int> {
    auto r = co_await spawn_blocking(**rt, [caller] { return std::this_thread::get_id() != caller ? 42 : -1; });
    co_return r ? *r : -2;
  }());
  EXPECT_EQ(got, 42);
  auto status = run_on_main([&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await spawn_blocking(**rt, []() -> vantu::Status { return vantu::fail("boom"); });
    co_return r && !*r ? r->error().message() : std::string("wrong");
  }());
  EXPECT_EQ(status, "boom");
  (*rt)->shutdown();
}

TEST(Runtime, JobDroppedUnrunIsATaskFailure) {
  auto rt = Runtime::build(1);
  ASSERT_TRUE(rt);
  (*rt)->blocking().shutdown();  // the pool takes nothing more
  auto msg = run_on_main([&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await spawn_blocking(**rt, [] { return 1; });
    co_return r ? std::string("ran") : r.error().message;
  }());
  EXPECT_EQ(msg, "task was cancelled before it ran");
}

TEST(BlockingPool, GrowsOnDemandUpToItsCap) {
  BlockingPool pool(3);
  std::latch started(3);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> done{0};
  struct Work : BlockingWork {
    std::function<void()> f;
    explicit Work(std::function<void()> fn) : f(std::move(fn)) {}
    void run() noexcept override { f(); }
  };
  for (int i = 0; i < 5; ++i) {
    pool.submit(std::make_unique<Work>([&, gate] {
      started.count_down();
      gate.wait();
      ++done;
    }));
  }
  // Three run at once (a blocking body never waits for another); the other two queue.
  EXPECT_TRUE(started.try_wait() || (started.wait(), true));
  EXPECT_EQ(pool.threads(), 3u);
  release.set_value();
  for (int i = 0; i < 2000 && done.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 5);
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(Runtime, ThreadNamesAreCut) {
  std::thread([] {
    set_thread_name("a-very-long-thread-name-indeed");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    EXPECT_STREQ(buf, "a-very-long-thr");
  }).join();
}

// Connections go to the loops in turn; each loop is one thread of its own, named with its index
// (cut to 15 bytes), that knows its loop; only loop executors count as loops.
TEST(EventLoops, ConnectionsGoRoundTheLoopsEachRunByOneNamedThread) {
  auto rt = Runtime::build(1);
  ASSERT_TRUE(rt);
  EventLoops& loops = (*rt)->add_loops(3, "vantu-tcp");
  EventLoops& long_named = (*rt)->add_loops(1, "a-long-loop-name");
  ASSERT_EQ(loops.size(), 3u);
  struct Seen {
    std::thread::id thread;
    std::string name;
    bool knows_loop = false;
  };
  auto visit = [](const boost::asio::any_io_executor& ex) {
    std::promise<Seen> p;
    auto f = p.get_future();
    boost::asio::post(ex, [&p] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      p.set_value(Seen{std::this_thread::get_id(), buf, current_loop() != nullptr});
    });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  };
  std::vector<Seen> seen;
  for (int i = 0; i < 6; ++i) {
    auto ex = loops.next();
    ASSERT_TRUE(ex);
    EXPECT_TRUE(is_loop(*ex));
    seen.push_back(visit(*ex));
  }
  const std::vector<std::string> names = {"vantu-tcp-0", "vantu-tcp-1", "vantu-tcp-2"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].name, names[i % 3]);
    EXPECT_TRUE(seen[i].knows_loop);
    EXPECT_EQ(seen[i].thread, seen[(i + 3) % 6].thread);
    EXPECT_NE(seen[i].thread, seen[(i + 1) % 6].thread);
  }
  auto other = long_named.next();
  ASSERT_TRUE(other);
  EXPECT_EQ(visit(*other).name, "a-long-loop-nam");
  EXPECT_FALSE(is_loop((*rt)->executor()));
  EXPECT_FALSE(is_loop(boost::asio::make_strand(*other)));
  EXPECT_EQ(current_loop(), nullptr);
  (*rt)->shutdown();
}

// "A thread per CPU" counts the CPUs the process may use, not the machine's: under taskset or a
// cpuset the loops and workers would otherwise outnumber the CPUs they share.
TEST(EventLoops, UsableCpusFollowTheAffinityMask) {
  std::size_t seen = 0;
  std::thread t([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    seen = usable_cpus();
  });
  t.join();
  EXPECT_EQ(seen, 1u);
}
