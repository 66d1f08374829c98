#include "server/src/admin/history_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <thread>

#include "common/src/log.hpp"
#include "server/src/admin/admin_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vantu::main_linux::history;

class HistoryTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<vantu::log::CaptureSink>();
    vantu::log::replace_for_test(capture_);
    auto rt = vantu::runtime::Runtime::build(2);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    state_ = vantu::main_linux::admin::fixture::make_state();
    path_ = (fs::temp_directory_path() / ("vantu-history-tasks-" + std::to_string(::getpid()) + ".bin")).string();
    fs::remove(path_);
  }
  void TearDown() override {
    rt_->shutdown();
    rt_.reset();
    vantu::log::replace_for_test(nullptr);
    fs::remove(path_);
  }
  // Runs an awaitable on the runtime and waits for it (bounded).
  void await(boost::asio::awaitable<void> a) {
    auto f = boost::asio::co_spawn(rt_->executor(), std::move(a), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    f.get();
  }
  template <class Pred>
  static bool eventually(Pred p) {
    for (int i = 0; i < 1000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return p();
  }

  std::shared_ptr<vantu::log::CaptureSink> capture_;
  std::unique_ptr<vantu::runtime::Runtime> rt_;
  std::shared_ptr<vantu::main_linux::admin::AdminState> state_;
  std::string path_;
};

TEST_F(HistoryTasks, SamplerTicksAtOnceThenOnItsPeriodAndStops) {
  auto h = state_->history;
  auto sampler = spawn_history_sampler(*rt_, h, state_, 20ms);
  // The first tick is due at once.
  EXPECT_TRUE(eventually([&] { return h->minute.size() >= 1; }));
  EXPECT_TRUE(eventually([&] { return h->tick.load() >= 5; }));
  await(sampler->stop_and_wait());
  const auto ticks = h->tick.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(h->tick.load(), ticks);
  EXPECT_EQ(h->minute.size(), std::min<std::uint64_t>(ticks, 60));
}

// Start-up waits for the saver from its own thread while the task ends on the runtime's: the end
// must never slip in between the waiter's look at it and its going to sleep.
TEST_F(HistoryTasks, WaitersOnAnotherThreadAlwaysSeeTheEnd) {
  boost::asio::io_context main_ctx;
  auto guard = boost::asio::make_work_guard(main_ctx);
  std::thread main_thread([&] { main_ctx.run(); });
  // The thread ends once the last completion has let go of the context: the runtime's thread may
  // still hold it for a moment after the waiter resumed. A round that hung never lets go, so after
  // a failure the context is stopped instead.
  struct Join {
    boost::asio::io_context& ctx;
    decltype(guard)& work;
    std::thread& t;
    ~Join() {
      work.reset();
      if (::testing::Test::HasFailure()) ctx.stop();
      t.join();
    }
  } join{main_ctx, guard, main_thread};
  for (int i = 0; i < 3000; ++i) {
    auto task = spawn_history_sampler(*rt_, state_->history, state_, 1h);
    auto f = boost::asio::co_spawn(main_ctx, task->stop_and_wait(), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "round " << i;
    f.get();
  }
}

TEST_F(HistoryTasks, SaverWritesAtOnceAndShutdownSavesOnceMore) {
  auto h = state_->history;
  auto saver = spawn_history_save(*rt_, path_, h, 1h);
  ASSERT_NE(saver, nullptr);
  EXPECT_TRUE(eventually([&] { return fs::exists(path_) && fs::file_size(path_) == 37; }));
  h->hour.push({}, HistorySample{});
  // The shutdown notice ends the task without saving; start-up's own save follows.
  await(shutdown_history(*rt_, saver, path_, h));
  EXPECT_EQ(fs::file_size(path_), 37u + 256u);
  EXPECT_TRUE(capture_->records().empty());

  // No path: no task and nothing written.
  EXPECT_EQ(spawn_history_save(*rt_, history_path_option("none"), h), nullptr);
  EXPECT_EQ(history_path_option("None"), std::optional<std::string>("None"));
  fs::remove(path_);
  await(shutdown_history(*rt_, nullptr, std::nullopt, h));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(HistoryTasks, FailedSavesAreLoggedAndRetried) {
  auto h = state_->history;
  const std::string bad = "/nonexistent-dir-for-vantu/h.bin";
  auto saver = spawn_history_save(*rt_, bad, h, 20ms);
  EXPECT_TRUE(eventually([&] { return capture_->count("failed to persist metrics history") >= 2; }));
  await(shutdown_history(*rt_, saver, bad, h));
  EXPECT_EQ(capture_->count("failed to persist metrics history on shutdown"), 1u);
  const auto recs = capture_->records();
  EXPECT_EQ(recs.back().target, "vantu::main_linux");
  EXPECT_EQ(recs.back().fields.at(0).first, "error");
}

}  // namespace
