/*
 * Checks the pool through its public functions: sizing from the drive count, the no-pool case, a
 * real batch on four workers, batches started from several threads and from within workers, and a
 * failed thread start. Log output is part of what is checked, so those tests install a capture
 * sink before building the pool. The batch tests count how often items ran, because which thread
 * takes which item varies from run to run.
 */
#include "server/src/handler/persist_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/src/log.hpp"

namespace vantu::handler {
namespace {

// Must be constructed before the pool is built, since the records of interest are written during
// the build.
struct Capture {
  Capture() : sink(std::make_shared<log::CaptureSink>()) { log::replace_for_test(sink); }
  ~Capture() { log::replace_for_test(nullptr); }
  std::shared_ptr<log::CaptureSink> sink;
};

struct Context {
  // A value unrelated to the pool, used to show that build_persist_pool hands back the context it
  // was given.
  int other = 7;
  std::shared_ptr<PersistPool> persist_pool;
};

TEST(PersistPool, SizedFromDrives) {
  EXPECT_EQ(persist_concurrency(0), 1u);
  EXPECT_EQ(persist_concurrency(1), 4u);
  EXPECT_EQ(persist_concurrency(3), 12u);
}

TEST(PersistPool, NoPoolForOneThreadAndNothingLogged) {
  Capture c;
  Context ctx = build_persist_pool(Context{}, 1);
  EXPECT_EQ(ctx.persist_pool, nullptr);
  EXPECT_EQ(ctx.other, 7);
  // A concurrency of 1 returns before either log call.
  EXPECT_TRUE(c.sink->records().empty());
}

TEST(PersistPool, FourNamedWorkersRunABatch) {
  Capture c;
  Context ctx = build_persist_pool(Context{}, 4);
  ASSERT_NE(ctx.persist_pool, nullptr);
  EXPECT_EQ(ctx.persist_pool->concurrency(), 4u);
  auto recs = c.sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "Persist thread pool sized for batch persist queue depth");
  EXPECT_EQ(recs[0].fields, (std::vector<std::pair<std::string, std::string>>{{"concurrency", "4"}}));

  std::mutex mu;
  std::set<std::string> names;
  // One counter per item, so an index that was skipped or run twice shows up as a value other than
  // 1.
  std::vector<std::atomic<int>> ran(64);
  ctx.persist_pool->for_each(ran.size(), [&](std::size_t i) {
    ran[i].fetch_add(1);
    // Linux limits a thread name to 16 bytes with its terminator, and "vantu-persist-0" has 15
    // characters, so it just fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Makes each item slow enough for workers to wake and join; otherwise the caller could run all
    // 64 alone and the last check would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lk(mu);
    names.insert(name);
  });
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);
  // Workers carry their index; the calling thread helps with its own batch.
  const std::set<std::string> allowed = {"vantu-persist-0", "vantu-persist-1", "vantu-persist-2", "vantu-persist-3"};
  for (const auto& n : names) {
    if (n.starts_with("vantu-persist-")) {
      EXPECT_TRUE(allowed.count(n)) << n;
    }
  }
  // Only one worker is required, as the scheduler decides how many get a share.
  EXPECT_GE(std::count_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("vantu-persist-"); }), 1);
}

TEST(PersistPool, NestedAndConcurrentBatchesFinish) {
  auto pool = *PersistPool::create(2);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  // Four callers on two workers put more batches in the queue than there are workers, so callers
  // have to carry their own work.
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      pool->for_each(8, [&](std::size_t) {
        // A worker that starts a batch of its own runs it in place instead of waiting on itself.
        pool->for_each(3, [&](std::size_t) { total.fetch_add(1); });
      });
    });
  for (auto& t : callers) t.join();
  // 4 callers times 8 items times 3 nested items makes 96.
  EXPECT_EQ(total.load(), 4 * 8 * 3);
}

TEST(PersistPool, ThreadStartFailureFallsBackToSequential) {
  Capture c;
  // Captured by reference, so the count is shared by the copies std::function makes. The third
  // start fails after two workers are running, which also exercises joining them; a hang here
  // points to shutdown.
  int started = 0;
  auto starter = [&](std::function<void()> body) -> Result<std::thread> {
    if (++started == 3) return fail("failed to spawn thread: Resource temporarily unavailable");
    return PersistPool::start_thread(std::move(body));
  };
  EXPECT_EQ(make_persist_pool(4, starter), nullptr);
  auto recs = c.sink->records();
  // The warning is the sole record: the sizing line is not logged on this path.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  EXPECT_EQ(recs[0].message, "Failed to build persist thread pool; falling back to sequential");
  EXPECT_EQ(recs[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                {"concurrency", "4"}, {"error", "failed to spawn thread: Resource temporarily unavailable"}}));
}

}  // namespace
}  // namespace vantu::handler
