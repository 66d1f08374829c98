#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/src/log.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/set_test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using testing::eventually;
using testing::kMiB;
using testing::TestDrives;

constexpr auto kReplyLimit = std::chrono::seconds(20);

struct Pending {
  WriteReply::Rx rx;
  std::optional<WriteResult> get() {
    bool timed_out = false;
    auto r = rx.wait_until(std::chrono::steady_clock::now() + kReplyLimit, &timed_out);
    if (timed_out) ADD_FAILURE() << "no reply within the limit";
    return r;
  }
};

Pending send(JbofManager& set, std::uint64_t drive, std::uint64_t writer, std::uint32_t slot, std::uint64_t slot_offset,
             std::uint64_t len, std::uint64_t key, std::uint8_t fill = 0xAB) {
  AlignedBuffer buf(static_cast<std::size_t>(len));
  std::memset(buf.data(), fill, buf.size());
  auto [tx, rx] = WriteReply::make();
  EXPECT_TRUE(set.writers[drive * 4 + writer].tx.send(
      DriveWrite::with_owned(std::move(buf), len, key, slot, slot_offset, std::move(tx))));
  return Pending{std::move(rx)};
}

bool is_write_failed(const std::optional<WriteResult>& r, std::uint64_t key) {
  return r && !*r && r->error().kind == JbofError::Kind::WriteFailed && r->error().a == key &&
         r->error().message() == "write failed for block " + std::to_string(key);
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CaptureSink>();
    log::replace_for_test(sink_);
    metrics_ = metrics::Metrics::create();
    seams_ = std::make_shared<JbofSeams>();
  }
  void TearDown() override {
    set_.reset();
    log::replace_for_test(nullptr);
  }
  bool start(std::size_t n, std::uint64_t size = 64 * kMiB, std::uint64_t block = 1 * kMiB) {
    drives_ = std::make_unique<TestDrives>(n, size, true);
    if (!drives_->skip_reason().empty()) return false;
    auto m = JbofManager::create(drives_->open(), block, metrics_, 5, std::nullopt, seams_);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return false;
    set_ = std::move(*m);
    return true;
  }
  WriterStats& stats(std::uint64_t d, std::uint64_t n) { return *set_->writers[d * 4 + n].stats; }
  prometheus::HistogramSnapshot batch_sizes() { return metrics_->iouring_fsync_batch_size->snapshot(); }

  std::shared_ptr<log::CaptureSink> sink_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<JbofSeams> seams_;
  std::unique_ptr<TestDrives> drives_;
  std::unique_ptr<JbofManager> set_;
};

#define START_OR_SKIP(...)                                                   \
  do {                                                                       \
    if (!start(__VA_ARGS__)) {                                               \
      if (drives_ && !drives_->skip_reason().empty()) GTEST_SKIP() << drives_->skip_reason(); \
      return;                                                                \
    }                                                                        \
  } while (0)

TEST_F(WriterTest, OneRequestIsOneWriteAndOneFsyncAndReachesTheDrive) {
  START_OR_SKIP(1);
  auto p = send(*set_, 0, 2, 3, 8192, 4096, 42, 0x5C);
  auto r = p.get();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(stats(0, 2).writes.load(), 1u);
  EXPECT_EQ(stats(0, 2).fsyncs.load(), 1u);
  const auto h = batch_sizes();
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(h.sum, 1.0);
  EXPECT_EQ(metrics_->iouring_write_us->snapshot().count, 1u);
  EXPECT_EQ(metrics_->iouring_fsync_us->snapshot().count, 1u);
  for (std::uint64_t n : {0, 1, 3}) EXPECT_EQ(stats(0, n).writes.load(), 0u) << "only the addressed writer";

  const Superblock& sb = set_->superblocks[0];
  AlignedBuffer back(4096);
  ASSERT_TRUE(read_aligned((*set_->devices)[0], sb.data_offset + 3 * sb.block_size + 8192, back.data(), 4096));
  EXPECT_EQ(back.data()[0], 0x5C);
  EXPECT_EQ(back.data()[4095], 0x5C);
}

TEST_F(WriterTest, BurstOf600NeverHasMoreThan512InFlight) {
  START_OR_SKIP(1);
  std::vector<Pending> ps;
  for (std::uint64_t i = 0; i < 600; ++i)
    ps.push_back(send(*set_, 0, 0, static_cast<std::uint32_t>(i % 8), (i / 8) * 4096, 4096, 1000 + i));
  for (auto& p : ps) {
    auto r = p.get();
    ASSERT_TRUE(r && *r);
  }
  EXPECT_LE(stats(0, 0).max_in_flight.load(), 512u);
  EXPECT_GT(stats(0, 0).max_in_flight.load(), 1u) << "requests arriving together are gathered";
  EXPECT_EQ(stats(0, 0).writes.load(), 600u);
  EXPECT_EQ(stats(0, 0).fsync_covered.load(), 600u);
  EXPECT_EQ(batch_sizes().sum, 600.0);
}

TEST_F(WriterTest, WriteCompletingDuringAnFsyncWaitsForTheNextOne) {
  std::optional<Pending> second;
  std::atomic<int> waits{0};
  std::atomic<bool> sent{false};
  seams_->after_wait = [&](std::uint64_t, std::uint64_t) {
    // Right after the first write's completion: the second request is then gathered together
    // with the fsync that covers only the first.
    if (waits.fetch_add(1) == 0) {
      second = send(*set_, 0, 0, 1, 0, 4096, 2);
      sent = true;
    }
  };
  START_OR_SKIP(1);
  auto first = send(*set_, 0, 0, 0, 0, 4096, 1);
  auto r1 = first.get();
  ASSERT_TRUE(r1 && *r1);
  ASSERT_TRUE(eventually([&] { return sent.load(); }));
  auto r2 = second->get();
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(stats(0, 0).fsyncs.load(), 2u);
  const auto h = batch_sizes();
  EXPECT_EQ(h.count, 2u);
  EXPECT_EQ(h.cumulative[0], 2u) << "both fsyncs covered exactly one write";
}

TEST_F(WriterTest, OffsetOverflowFailsOnlyThatRequest) {
  START_OR_SKIP(1);
  auto bad = send(*set_, 0, 1, 0xFFFFFFFFu, ~0ull - 4095, 4096, 77);
  EXPECT_TRUE(is_write_failed(bad.get(), 77));
  EXPECT_EQ(sink_->count("JBOF 0: offset overflow for block 77"), 1u);
  auto good = send(*set_, 0, 1, 1, 0, 4096, 78);
  auto r = good.get();
  EXPECT_TRUE(r && *r);
  EXPECT_FALSE((*set_->failed)[0].load());
}

struct FailureCase {
  const char* name;
  bool inject_eio;  // else a write straddling the end of the device
  const char* log;
};

class WriterFailureTest : public WriterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriterFailureTest, FailsTheDriveAndRecordsItOnTheHealthyDrives) {
  const FailureCase& c = GetParam();
  constexpr std::uint64_t kKey = 555;
  if (c.inject_eio)
    seams_->write_result = [](std::uint64_t drive, std::uint64_t, std::uint32_t, std::int32_t) -> std::optional<std::int32_t> {
      if (drive == 1) return -EIO;
      return std::nullopt;
    };
  START_OR_SKIP(3);
  const Superblock& sb = set_->superblocks[1];
  const std::uint64_t size = (*set_->devices)[1].size_bytes;
  std::uint32_t slot = 0;
  std::uint64_t slot_offset = 0;
  if (!c.inject_eio) slot_offset = size - 4096 - sb.data_offset;  // 8 KiB from 4 KiB before the end

  auto p = send(*set_, 1, 0, slot, slot_offset, 8192, kKey);
  EXPECT_TRUE(is_write_failed(p.get(), kKey));
  EXPECT_TRUE((*set_->failed)[1].load());
  EXPECT_EQ(sink_->count(c.log), 1u) << c.log;
  EXPECT_EQ(sink_->count("Device 1 marked as failed (write I/O error)"), 1u);

  // Requests behind the failure are refused at once, on every writer of the drive.
  auto later = send(*set_, 1, 0, 2, 0, 4096, kKey + 1);
  EXPECT_TRUE(is_write_failed(later.get(), kKey + 1));

  ASSERT_TRUE(eventually([&] { return sink_->count("Device 1 failure recorded to registry and persisted") == 1; }));
  for (std::size_t d : {0, 2}) {
    auto got = testing::read_superblock(drives_->images()[d]);
    ASSERT_TRUE(got) << got.error().message();
    FailureRegistry reg = FailureRegistry::decode(got->registry);
    const FailedDevice* e = reg.find(1);
    ASSERT_NE(e, nullptr) << "drive " << d;
    EXPECT_EQ(e->failure_count, 1u);
    EXPECT_FALSE(e->blacklisted);
    EXPECT_EQ(reg.flap_threshold, 5);
  }
  EXPECT_FALSE((*set_->failed)[0].load());
  EXPECT_FALSE((*set_->failed)[2].load());

  // A reset clears the flag: the writer builds a new ring and serves again.
  (*set_->failed)[1].store(false);
  ASSERT_TRUE(eventually([&] { return stats(1, 0).rings.load() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriterFailureTest,
    ::testing::Values(FailureCase{"eio", true, "JBOF 1: write failed for block 555 at offset "},
                      FailureCase{"short", false, "JBOF 1: short write for block 555 at offset "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, ReusesARingAfterAReset) {
  std::atomic<bool> fail{true};
  seams_->write_result = [&](std::uint64_t, std::uint64_t, std::uint32_t, std::int32_t) -> std::optional<std::int32_t> {
    if (fail.load()) return -EIO;
    return std::nullopt;
  };
  START_OR_SKIP(1);
  auto p = send(*set_, 0, 3, 0, 0, 4096, 9);
  EXPECT_TRUE(is_write_failed(p.get(), 9));
  fail = false;
  (*set_->failed)[0].store(false);
  ASSERT_TRUE(eventually([&] { return stats(0, 3).rings.load() == 2; }));
  auto q = send(*set_, 0, 3, 0, 0, 4096, 10);
  auto r = q.get();
  EXPECT_TRUE(r && *r);
}

struct WatchdogCase {
  const char* name;
  std::chrono::nanoseconds age;
  bool trips;
};

class WatchdogTest : public WriterTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, AgesTheOperationsByTheInjectedClock) {
  const WatchdogCase& c = GetParam();
  auto clock = std::make_shared<testing::FakeClock>();
  seams_->now = [clock] { return clock->now(); };
  std::atomic<int> waits{0};
  seams_->after_wait = [&, clock](std::uint64_t, std::uint64_t) {
    // The first return of the wait sees the write as `age` old.
    if (waits.fetch_add(1) == 0) clock->offset_ns.store(c.age.count());
  };
  START_OR_SKIP(1);
  auto p = send(*set_, 0, 0, 0, 0, 4096, 31);
  auto r = p.get();
  if (c.trips) {
    EXPECT_TRUE(is_write_failed(r, 31));
    EXPECT_TRUE((*set_->failed)[0].load());
    EXPECT_EQ(sink_->count("Device 0 marked as failed (I/O watchdog timeout)"), 1u);
  } else {
    EXPECT_TRUE(r && *r);
    EXPECT_FALSE((*set_->failed)[0].load());
    EXPECT_EQ(sink_->count("watchdog"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, WatchdogTest,
                         ::testing::Values(WatchdogCase{"exactly_10s", std::chrono::seconds(10), false},
                                           WatchdogCase{"10s_and_1ns", std::chrono::seconds(10) + std::chrono::nanoseconds(1), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, FsyncErrorFailsTheWritesItCovered) {
  seams_->fsync_result = [](std::uint64_t, std::int32_t) -> std::optional<std::int32_t> { return -EIO; };
  START_OR_SKIP(1);
  auto p = send(*set_, 0, 0, 0, 0, 4096, 12);
  EXPECT_TRUE(is_write_failed(p.get(), 12));
  // The covered writes are answered first; the drive is marked right after.
  EXPECT_TRUE(eventually([&] { return sink_->count("Device 0 marked as failed (fsync error)") == 1; }));
  EXPECT_TRUE((*set_->failed)[0].load());
}

TEST_F(WriterTest, ClosingTheChannelStillAnswersEverythingOutstanding) {
  START_OR_SKIP(1);
  std::vector<Pending> ps;
  for (std::uint64_t i = 0; i < 64; ++i) ps.push_back(send(*set_, 0, i % 4, static_cast<std::uint32_t>(i % 8), 0, 4096, i));
  set_.reset();
  for (auto& p : ps) {
    ASSERT_TRUE(p.rx.ready()) << "drop joined the writer before it answered";
    auto r = p.get();
    EXPECT_TRUE(r && *r);
  }
  EXPECT_EQ(testing::jbof_thread_count(), 0u);
}

TEST(DeviceOffset, OverflowOfAnyStepIsRefused) {
  EXPECT_EQ(device_offset(2, 4096, 100, 8), std::optional<std::uint64_t>(8300));
  EXPECT_FALSE(device_offset(1ull << 40, 1ull << 30, 0, 0));
  EXPECT_FALSE(device_offset(1, ~0ull, 1, 0));
  EXPECT_FALSE(device_offset(0, 4096, ~0ull, 1));
}

}  // namespace
}  // namespace vantu::storage::jbof
