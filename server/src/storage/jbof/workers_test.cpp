#include <gtest/gtest.h>

#include <cerrno>
#include <fmt/format.h>
#include <thread>

#include "common/src/log.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/set_test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using testing::eventually;
using testing::kMiB;
using testing::TestDrives;

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CaptureSink>();
    log::replace_for_test(sink_);
    metrics_ = metrics::Metrics::create();
    seams_ = std::make_shared<JbofSeams>();
    // Timers stand still: passes happen only when asked for or when a count triggers them.
    seams_->now = [clock = clock_] { return clock->now(); };
  }
  void TearDown() override {
    set_.reset();
    log::replace_for_test(nullptr);
  }
  bool start(std::size_t n, bool loop, std::uint64_t size = 64 * kMiB, std::uint64_t block = 4 * kMiB) {
    drives_ = std::make_unique<TestDrives>(n, size, loop);
    if (!drives_->skip_reason().empty()) return false;
    auto m = JbofManager::create(drives_->open(), block, metrics_, 5, std::nullopt, seams_);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return false;
    set_ = std::move(*m);
    return true;
  }
  // Takes every slot of drive d, so that a release is the only way one becomes free.
  void allocate_all(std::uint64_t d) {
    FreeList& fl = *(*set_->freelists)[d];
    while (fl.allocate(d)) {
    }
    ASSERT_EQ(fl.free_count(), 0u);
  }
  void trim(std::uint64_t d, std::uint64_t slot) {
    ASSERT_TRUE(set_->trim_tx->send(TrimRequest::trim(d, slot, (*set_->trim_generations)[d].load())));
  }
  double counter(const std::shared_ptr<prometheus::CounterFamily>& f, std::uint64_t d) {
    return f->with_label_values({std::to_string(d)})->get();
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<log::CaptureSink> sink_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<JbofSeams> seams_;
  std::unique_ptr<TestDrives> drives_;
  std::unique_ptr<JbofManager> set_;
};

#define START_OR_SKIP(...)                                                                    \
  do {                                                                                        \
    if (!start(__VA_ARGS__)) {                                                                \
      if (drives_ && !drives_->skip_reason().empty()) GTEST_SKIP() << drives_->skip_reason(); \
      return;                                                                                 \
    }                                                                                         \
  } while (0)

struct Discard {
  std::uint64_t drive, offset, len;
  bool operator==(const Discard&) const = default;
};

TEST_F(WorkersTest, TrimMergesAdjacentSlotsIntoOneDiscardAndReleasesAfterThePass) {
  std::mutex mu;
  std::vector<Discard> seen;
  seams_->discard = [&](std::uint64_t d, std::uint64_t off, std::uint64_t len)
      -> std::optional<std::expected<void, DeviceError>> {
    std::lock_guard lk(mu);
    seen.push_back({d, off, len});
    return std::nullopt;  // the real discard runs
  };
  START_OR_SKIP(1, true);
  allocate_all(0);
  FreeList& fl = *(*set_->freelists)[0];
  for (std::uint64_t s : {7, 5, 6}) trim(0, s);
  trim(0, 6);  // the same slot twice: discarded and released once
  ASSERT_TRUE(eventually([&] { return metrics_->trim_pending->get() == 4.0; }));
  for (std::uint32_t s : {5u, 6u, 7u}) EXPECT_TRUE(fl.is_allocated(s)) << "slot " << s << " released before its discard";
  EXPECT_EQ(fl.free_count(), 0u);

  set_->flush_trims();
  const std::uint64_t data = set_->superblocks[0].data_offset;
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<Discard>{{0, data + 5 * 4 * kMiB, 12 * kMiB}}));
  }
  for (std::uint32_t s : {5u, 6u, 7u}) EXPECT_FALSE(fl.is_allocated(s));
  EXPECT_EQ(fl.free_count(), 3u);
  EXPECT_EQ(counter(metrics_->trim_extents_total, 0), 1.0);
  EXPECT_EQ(counter(metrics_->trim_bytes_total, 0), 12.0 * kMiB);
  EXPECT_EQ(metrics_->trim_latency_us->with_label_values({"0"})->snapshot().count, 1u);
  EXPECT_EQ(metrics_->trim_pending->get(), 0.0);
}

TEST_F(WorkersTest, RegularFileIsNeverDiscardedButItsTrimsCount) {
  std::atomic<int> discards{0};
  seams_->discard = [&](std::uint64_t, std::uint64_t, std::uint64_t) -> std::optional<std::expected<void, DeviceError>> {
    ++discards;
    return std::nullopt;
  };
  START_OR_SKIP(1, false);
  allocate_all(0);
  for (std::uint64_t s : {1, 2, 4}) trim(0, s);
  set_->flush_trims();
  EXPECT_EQ(discards.load(), 0);
  EXPECT_EQ((*set_->freelists)[0]->free_count(), 3u);
  EXPECT_EQ(counter(metrics_->trim_extents_total, 0), 2.0);
  EXPECT_EQ(counter(metrics_->trim_bytes_total, 0), 12.0 * kMiB);
}

TEST_F(WorkersTest, FailedDiscardKeepsTheSlotsAllocatedAndFailsTheDrive) {
  seams_->discard = [](std::uint64_t, std::uint64_t, std::uint64_t) -> std::optional<std::expected<void, DeviceError>> {
    return std::unexpected(DeviceError::make_io(OsError::from_errno(EIO)));
  };
  START_OR_SKIP(2, true);
  allocate_all(1);
  for (std::uint64_t s : {0, 3}) trim(1, s);
  set_->flush_trims();
  FreeList& fl = *(*set_->freelists)[1];
  EXPECT_EQ(fl.free_count(), 0u);
  EXPECT_TRUE(fl.is_allocated(0));
  EXPECT_TRUE(fl.is_allocated(3));
  EXPECT_TRUE((*set_->failed)[1].load());
  EXPECT_FALSE((*set_->failed)[0].load());
  EXPECT_EQ(counter(metrics_->trim_errors_total, 1), 1.0);
  EXPECT_EQ(sink_->count("TRIM failed on device 1: I/O error: "), 1u);
  EXPECT_EQ(sink_->count("Device 1 marked as failed (TRIM error)"), 1u);
  // A later pass does not bring the slots back.
  set_->flush_trims();
  EXPECT_EQ(fl.free_count(), 0u);
}

TEST_F(WorkersTest, TrimOfAnOlderGenerationIsIgnored) {
  START_OR_SKIP(1, false);
  allocate_all(0);
  ASSERT_TRUE(set_->trim_tx->send(TrimRequest::trim(0, 1, 0)));
  {
    std::lock_guard lk(*set_->trim_lock);
    (*set_->trim_generations)[0].store(1);
  }
  ASSERT_TRUE(set_->trim_tx->send(TrimRequest::trim(0, 2, 0)));
  ASSERT_TRUE(set_->trim_tx->send(TrimRequest::trim(0, 3, 1)));
  set_->flush_trims();
  FreeList& fl = *(*set_->freelists)[0];
  EXPECT_TRUE(fl.is_allocated(2));
  EXPECT_FALSE(fl.is_allocated(3));
}

TEST_F(WorkersTest, ThousandTwentyFourPendingSlotsTriggerAPassWithoutATimer) {
  START_OR_SKIP(1, false, 64 * kMiB, 4096);
  allocate_all(0);
  ASSERT_GE((*set_->freelists)[0]->total(), 1024u);
  for (std::uint64_t s = 0; s < 1023; ++s) trim(0, s);
  ASSERT_TRUE(eventually([&] { return metrics_->trim_pending->get() == 1023.0; }));
  EXPECT_EQ((*set_->freelists)[0]->free_count(), 0u);
  trim(0, 1023);
  ASSERT_TRUE(eventually([&] { return (*set_->freelists)[0]->free_count() == 1024u; }));
}

// ---- Checkpoint --------------------------------------------------------------------------

TEST_F(WorkersTest, DeleteQueuedAfterInsertFromAnotherThreadIsAppliedAfterIt) {
  START_OR_SKIP(1, false, 32 * kMiB, 1 * kMiB);
  BTree& tree = *(*set_->extent_trees)[0];
  const std::uint64_t key = *extent_key(9, 3);
  std::thread a([&] { (*set_->extent_inserts)[0].push(ExtentUpdate::insert(9, 12, 4, 4096, 0, 3, 0xC0FFEE)); });
  a.join();
  std::thread b([&] { (*set_->extent_inserts)[0].push(ExtentUpdate::remove(9, 3)); });
  b.join();
  (*set_->extent_inserts)[0].push(ExtentUpdate::insert(10, 10, 5, 4096, 0, 0, 1));
  set_->checkpoint_now();
  auto gone = tree.find(key);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto kept = tree.find(*extent_key(10, 0));
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->slot, 5u);
  EXPECT_EQ(set_->dirty_queue_depth(), 0u);
  EXPECT_EQ((*set_->bitmap_generations)[0].generation, 2u) << "the bitmap was written";
}

TEST_F(WorkersTest, HalfFullJournalTriggersACheckpoint) {
  START_OR_SKIP(1, false, 32 * kMiB, 1 * kMiB);
  Journal& j = *(*set_->journals)[0];
  const std::uint64_t half = (j.capacity() + 1) / 2;
  for (std::uint64_t i = 0; i < half; ++i) {
    JournalRecord r;
    r.op = JournalOp::ExtentAlloc;
    r.block_id = i + 1;
    r.slot = 0;
    r.len = 4096;
    ASSERT_TRUE(j.append(r, 0, 0, std::nullopt));
  }
  ASSERT_TRUE(j.sync(std::nullopt));
  ASSERT_GE(j.head() * 2, j.capacity());
  // The 30 s period cannot elapse: the injected clock stands still.
  ASSERT_TRUE(eventually([&] { return j.tail() == j.head(); }));
}

TEST_F(WorkersTest, ErrorOnOneDriveLeavesItFailedAndTheOthersCheckpointed) {
  seams_->fsync_result = [](std::uint64_t d, std::int32_t) -> std::optional<std::int32_t> {
    if (d == 1) return -EIO;
    return std::nullopt;
  };
  START_OR_SKIP(3, false, 32 * kMiB, 1 * kMiB);
  for (std::uint32_t d = 0; d < 3; ++d) (*set_->extent_inserts)[d].push(ExtentUpdate::insert(100 + d, 100 + d, 1, 4096, d, 0, 7));
  set_->checkpoint_now();
  EXPECT_TRUE((*set_->failed)[1].load());
  EXPECT_FALSE((*set_->failed)[0].load());
  EXPECT_FALSE((*set_->failed)[2].load());
  EXPECT_EQ(sink_->count("Checkpoint datasync failed on device 1: "), 1u);
  for (std::uint32_t d : {0u, 2u}) {
    auto e = (*set_->extent_trees)[d]->find(*extent_key(100 + d, 0));
    ASSERT_TRUE(e && e->has_value()) << "drive " << d;
  }
  EXPECT_EQ((*set_->bitmap_generations)[2].generation, 2u);
  ASSERT_TRUE(eventually([&] { return sink_->count("Device 1 failure recorded to registry") == 1; }));
  // The failed drive is skipped from now on.
  (*set_->extent_inserts)[1].push(ExtentUpdate::insert(200, 200, 2, 4096, 1, 0, 7));
  set_->checkpoint_now();
  EXPECT_EQ((*set_->extent_inserts)[1].size(), 1u);
}

TEST_F(WorkersTest, CheckpointTouchesNothingWhenIdleOrAfterAFailedFlush) {
  START_OR_SKIP(1, false, 32 * kMiB, 1 * kMiB);
  set_->checkpoint_now();
  EXPECT_EQ((*set_->bitmap_generations)[0].generation, 1u) << "no queued update, no journal record: no write";
  set_->metadata_flush_failed->store(true);
  (*set_->extent_inserts)[0].push(ExtentUpdate::insert(1, 1, 1, 4096, 0, 0, 7));
  set_->checkpoint_now();
  EXPECT_EQ((*set_->extent_inserts)[0].size(), 1u);
  // Out-of-range deletes are dropped without failing the drive.
  set_->metadata_flush_failed->store(false);
  (*set_->extent_inserts)[0].push(ExtentUpdate::remove(1ull << 48, 0));
  (*set_->extent_inserts)[0].push(ExtentUpdate::remove(1, 65536u));
  set_->checkpoint_now();
  EXPECT_FALSE((*set_->failed)[0].load());
  EXPECT_EQ((*set_->extent_inserts)[0].size(), 0u);
}

TEST_F(WorkersTest, OpenSpanningWriteHoldsTheJournalTail) {
  START_OR_SKIP(3, false, 32 * kMiB, 1 * kMiB);
  for (std::uint64_t d = 0; d < 3; ++d) {
    Journal& j = *(*set_->journals)[d];
    for (int i = 0; i < 10; ++i) {
      JournalRecord r;
      r.op = JournalOp::ExtentAlloc;
      r.block_id = static_cast<std::uint64_t>(i) + 1;
      r.len = 4096;
      ASSERT_TRUE(j.append(r, 0, 0, std::nullopt));
    }
    ASSERT_TRUE(j.sync(std::nullopt));
  }
  {
    std::lock_guard lk(set_->transactions->mu);
    set_->transactions->open[1] = {~0ull, ~0ull, 4};
  }
  set_->checkpoint_now();
  EXPECT_EQ((*set_->journals)[0]->tail(), 10u);
  EXPECT_EQ((*set_->journals)[1]->tail(), 10u);
  EXPECT_EQ((*set_->journals)[2]->tail(), 4u);
}

// ---- Failure worker ---------------------------------------------------------------------

TEST_F(WorkersTest, FifthFailureWithThresholdFiveBlacklists) {
  START_OR_SKIP(3, false, 32 * kMiB, 1 * kMiB);
  auto entry = [&]() -> std::optional<FailedDevice> {
    std::lock_guard lk(set_->failure_registry->mu);
    const FailedDevice* e = set_->failure_registry->registry.find(2);
    return e ? std::optional(*e) : std::nullopt;
  };
  for (std::uint32_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(set_->failure_tx.send(2));
    ASSERT_TRUE(eventually([&] { return sink_->count("Device 2 failure recorded") == n; }));
    auto e = entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->failure_count, n);
    EXPECT_EQ(e->blacklisted, n == 5) << "after failure " << n;
  }
  for (const std::string& img : drives_->images()) {
    auto sb = testing::read_superblock(img);
    ASSERT_TRUE(sb);
    const FailureRegistry reg = FailureRegistry::decode(sb->registry);
    const FailedDevice* e = reg.find(2);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->blacklisted);
    EXPECT_EQ(e->failure_count, 5u);
  }
}

// One event per failure, whatever the superblock writes achieved; the counts are its fields.
TEST_F(WorkersTest, EachFailureIsLoggedOnceWithTheDrivesThatTookTheRegistry) {
  START_OR_SKIP(3, false, 32 * kMiB, 1 * kMiB);
  auto event = [&](std::size_t n) -> std::optional<log::CaptureSink::Record> {
    std::vector<log::CaptureSink::Record> seen;
    for (auto& r : sink_->records())
      if (r.message.find("failure recorded") != std::string::npos) seen.push_back(r);
    if (seen.size() != n) return std::nullopt;
    return seen.back();
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::size_t> failed;  // drives marked failed before the report
    std::uint64_t reported;
    Fields fields;
  };
  const Case cases[] = {
      {{}, 2, {{"persisted_on", "3"}, {"healthy", "3"}}},
      {{0}, 0, {{"persisted_on", "2"}, {"healthy", "2"}}},
      {{0, 1, 2}, 1, {{"persisted_on", "0"}, {"healthy", "0"}}},  // kept in memory only
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    for (std::size_t d : c.failed) (*set_->failed)[d].store(true);
    ASSERT_TRUE(set_->failure_tx.send(c.reported));
    ++n;
    ASSERT_TRUE(eventually([&] { return event(n).has_value(); }));
    const auto e = *event(n);
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "vantu::storage::jbof");
    EXPECT_EQ(e.message, fmt::format("Device {} failure recorded to registry and persisted", c.reported));
    EXPECT_EQ(e.fields, c.fields);
    std::lock_guard lk(set_->failure_registry->mu);
    EXPECT_NE(set_->failure_registry->registry.find(static_cast<std::uint32_t>(c.reported)), nullptr);
  }
}

TEST_F(WorkersTest, DropStopsEveryWorker) {
  START_OR_SKIP(2, false, 32 * kMiB, 1 * kMiB);
  EXPECT_EQ(testing::jbof_thread_count(), 11u);
  set_.reset();
  EXPECT_EQ(testing::jbof_thread_count(), 0u);
}

}  // namespace
}  // namespace vantu::storage::jbof
