#include "server/src/storage/jbof/journal.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/src/crc32c.hpp"
#include "common/src/log.hpp"
#include "server/src/storage/jbof/le.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using namespace std::chrono_literals;
using Clock = Journal::Clock;

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Journal> make(std::uint64_t size) {
    path_ = dir_.image("j.img", size + 8192);
    auto j = Journal::create(*open_buffered(path_), 4096, size);
    if (!j) ADD_FAILURE() << j.error().text;
    return j ? std::move(*j) : nullptr;
  }
  std::unique_ptr<Journal> reopen() {
    auto j = Journal::open(*open_buffered(path_), 4096);
    if (!j) ADD_FAILURE() << j.error().text;
    return j ? std::move(*j) : nullptr;
  }
  static JournalRecord rec(std::uint64_t block, JournalOp op = JournalOp::ExtentWritten) {
    JournalRecord r;
    r.op = op;
    r.block_id = block;
    r.slot = static_cast<std::uint32_t>(block % 1000);
    r.len = 4096;
    r.data_crc = 0xC0FFEE;
    return r;
  }
  std::uint64_t slot_off(std::uint64_t cap, std::uint64_t pos) const { return 4096 + 4096 + (pos % cap) * 48; }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(JournalTest, CreateSizes) {
  struct Case {
    std::uint64_t size;
    std::string error;
    std::uint64_t capacity;
  };
  const Case cases[] = {{4096, "journal size 4096 too small (min 4144)", 0},
                        {4143, "journal too small for any entries", 0},
                        {4144, "", 1},
                        {65536, "", 1280}};
  for (const auto& c : cases) {
    std::string p = dir_.image("c.img", 1 << 20);
    auto j = Journal::create(*open_buffered(p), 4096, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(j) << j.error().text;
      EXPECT_EQ((*j)->capacity(), c.capacity);
      EXPECT_EQ((*j)->head(), 0u);
    } else {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().text, c.error);
    }
  }
}

TEST_F(JournalTest, FullRingFailsUrgentAppendAfterDeadlineAndWarnsOnce) {
  auto j = make(65536);
  ASSERT_EQ(j->capacity(), 1280u);
  for (std::uint64_t i = 0; i < 1280; ++i) ASSERT_TRUE(j->append(rec(i), 0, 0, std::nullopt));
  ASSERT_TRUE(j->sync(Clock::now() + 5s));
  EXPECT_EQ(j->head(), 1280u);

  auto sink = std::make_shared<log::CaptureSink>();
  log::replace_for_test(sink);
  std::uint64_t waits = 0;
  j->set_metrics({nullptr, [&] { ++waits; }});
  const auto t0 = Clock::now();
  auto r = j->append_urgent(rec(5000), 0, 0, Clock::now() + 50ms);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "journal full: 1 records waiting for space");
  EXPECT_EQ(r.error().kind, IoKind::StorageFull);
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(j->queued(), 0u);
  EXPECT_EQ(waits, 1u);
  auto recs = sink->records();
  std::size_t warns = 0;
  for (const auto& e : recs) {
    if (e.message != "journal still full after waiting for a checkpoint") continue;
    ++warns;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"needed", "1"}));
    EXPECT_EQ(e.fields[1], (std::pair<std::string, std::string>{"capacity", "1280"}));
  }
  EXPECT_EQ(warns, 1u);
  log::replace_for_test(nullptr);

  // With a checkpoint freeing space meanwhile, the same append succeeds.
  std::thread ckpt([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(j->checkpoint(100));
  });
  auto ok = j->append_urgent(rec(5001), 0, 0, Clock::now() + 3s);
  ckpt.join();
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(j->head(), 1281u);
  EXPECT_EQ(j->tail(), 100u);
}

TEST_F(JournalTest, CrashImageHoleIsZeroedBeforeTheNextBatch) {
  auto j = make(65536);
  for (std::uint64_t i = 0; i < 13; ++i) ASSERT_TRUE(j->append(rec(i), 0, 0, std::nullopt));
  ASSERT_TRUE(j->sync(Clock::now() + 5s));
  j.reset();
  // Position 10 never reached the drive; 11 and 12 did.
  std::array<std::uint8_t, 48> zero{};
  testing::write_file_bytes(path_, slot_off(1280, 10), zero.data(), zero.size());

  j = reopen();
  EXPECT_EQ(j->head(), 10u);
  EXPECT_EQ(j->hole_count(), 2u);
  auto live = j->records();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 10u);
  EXPECT_EQ(live->back().seq, 10u);

  ASSERT_TRUE(j->append_urgent(rec(100), 0, 0, Clock::now() + 5s));
  EXPECT_EQ(j->hole_count(), 0u);
  EXPECT_EQ(testing::read_file_bytes(path_, slot_off(1280, 11), 48), std::vector<std::uint8_t>(48, 0));
  EXPECT_EQ(testing::read_file_bytes(path_, slot_off(1280, 12), 48), std::vector<std::uint8_t>(48, 0));
  ASSERT_TRUE(j->append_urgent(rec(101), 0, 0, Clock::now() + 5s));
  j.reset();

  j = reopen();
  EXPECT_EQ(j->head(), 12u);
  EXPECT_EQ(j->hole_count(), 0u);
  auto after = j->records();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 12u);
  EXPECT_EQ((*after)[10].block_id, 100u);
  EXPECT_EQ((*after)[11].block_id, 101u);
  EXPECT_EQ((*after)[11].seq, 12u);
}

TEST_F(JournalTest, GroupCommitBatchesConcurrentAppends) {
  auto j = make(1 << 20);
  constexpr int kThreads = 64, kPer = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i)
        if (!j->append_urgent(rec(static_cast<std::uint64_t>(t) * 1000 + i), 0, 0, Clock::now() + 20s)) ++failures;
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(failures.load(), 0);
  const std::uint64_t syncs = j->fsync_count() - 2;  // minus creation's two
  EXPECT_LT(syncs, static_cast<std::uint64_t>(kThreads * kPer) / 4) << syncs;
  j.reset();

  j = reopen();
  auto live = j->records();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), static_cast<std::size_t>(kThreads * kPer));
  std::vector<int> next(kThreads, 0);
  for (const auto& r : *live) {
    int t = static_cast<int>(r.block_id / 1000), i = static_cast<int>(r.block_id % 1000);
    EXPECT_EQ(i, next[t]++) << "per-thread order";
  }
}

// A small ring wrapped many times while a checkpointer frees space: every append is acknowledged
// and none overwrites a live record.
TEST_F(JournalTest, AppendsAndCheckpointsOnAWrappingRing) {
  auto j = make(4096 + 48 * 64);
  ASSERT_EQ(j->capacity(), 64u);
  std::atomic<bool> stop{false};
  std::thread ckpt([&] {
    while (!stop.load()) {
      EXPECT_TRUE(j->checkpoint(j->head()));
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kThreads = 8, kPer = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i)
        if (!j->append_urgent(rec(static_cast<std::uint64_t>(t) * 1000 + i), 0, 0, Clock::now() + 10s)) ++failures;
    });
  for (auto& t : ts) t.join();
  stop = true;
  ckpt.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(j->head(), static_cast<std::uint64_t>(kThreads * kPer));
  const std::uint64_t tail = j->tail();
  j.reset();
  j = reopen();
  EXPECT_EQ(j->head(), static_cast<std::uint64_t>(kThreads * kPer));
  EXPECT_EQ(j->tail(), tail);
  auto live = j->records();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), kThreads * kPer - tail);
}

TEST_F(JournalTest, WrappingBatchAndCheckpointBounds) {
  auto j = make(4096 + 48 * 8);
  ASSERT_EQ(j->capacity(), 8u);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(j->append(rec(i), 0, 0, std::nullopt));
  ASSERT_TRUE(j->sync(std::nullopt));
  auto t = j->checkpoint(7);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 7u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(j->append(rec(70 + i, JournalOp::Free), 5, 3, std::nullopt));
  const auto before = j->fsync_count();
  ASSERT_TRUE(j->sync(Clock::now() + 5s));
  EXPECT_EQ(j->fsync_count() - before, 1u);  // one batch, two writes, one fdatasync
  EXPECT_EQ(j->head(), 10u);
  auto last = testing::read_file_bytes(path_, slot_off(8, 7), 48);
  EXPECT_EQ(le::get64(last.data()), 8u);
  auto first = testing::read_file_bytes(path_, slot_off(8, 0), 48);
  EXPECT_EQ(le::get64(first.data()), 9u);

  // Checkpoint targets are clamped: never below the tail, never past head.
  EXPECT_EQ(*j->checkpoint(2), 7u);
  EXPECT_EQ(*j->checkpoint(500), 10u);
  j.reset();
  j = reopen();
  EXPECT_EQ(j->tail(), 10u);
  EXPECT_EQ(j->head(), 10u);
}

TEST_F(JournalTest, ReopenSeesWrappedRecordsAndFields) {
  auto j = make(4096 + 48 * 8);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(j->append(rec(i), 0, 0, std::nullopt));
  ASSERT_TRUE(j->checkpoint(0));  // a checkpoint writes what was left lazily staged
  EXPECT_EQ(j->head(), 6u);
  ASSERT_TRUE(j->checkpoint(5));
  JournalRecord r = rec(99, JournalOp::TxnBegin);
  r.chunk_idx = 3;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(j->append_urgent(r, 42, 7, Clock::now() + 5s));
  j.reset();
  j = reopen();
  EXPECT_EQ(j->tail(), 5u);
  EXPECT_EQ(j->head(), 10u);
  auto live = j->records();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 5u);
  EXPECT_EQ((*live)[0].seq, 6u);
  EXPECT_EQ((*live)[4].seq, 10u);
  EXPECT_EQ((*live)[4].txn_id, 42u);
  EXPECT_EQ((*live)[4].chunk_count, 7u);
  EXPECT_EQ((*live)[4].chunk_idx, 3u);
  EXPECT_EQ((*live)[4].op, JournalOp::TxnBegin);
}

TEST_F(JournalTest, HeaderErrors) {
  auto j = make(65536);
  ASSERT_TRUE(j->append_urgent(rec(1), 0, 0, std::nullopt));
  j.reset();
  auto header = testing::read_file_bytes(path_, 4096, 4096);
  struct Case {
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::string text;
    bool recreatable;
  };
  auto reseal = [](std::vector<std::uint8_t>& h) {
    le::put32(h.data() + 0x28, 0);
    le::put32(h.data() + 0x28, crc32c(0, h.data(), h.size()));
  };
  const Case cases[] = {
      {[](auto& h) { h[0] = 0; }, "journal header is corrupt", true},
      {[](auto& h) { h[100] ^= 1; }, "journal header is corrupt", true},
      {[](auto& h) { h[4] = 2; }, "journal version 2 is not supported (this build uses 3)", true},
      {[](auto& h) { h[4] = 4; }, "journal version 4 is not supported (this build uses 3)", false},
      {[&](auto& h) { le::put64(h.data() + 8, 0); reseal(h); }, "journal capacity 0 outside 1..=384307168202282325", false},
      {[&](auto& h) { le::put64(h.data() + 0x18, ~0ull - 5); reseal(h); },
       "journal tail 18446744073709551610 overflows the scan range", false},
  };
  for (const auto& c : cases) {
    auto h = header;
    c.edit(h);
    testing::write_file_bytes(path_, 4096, h.data(), h.size());
    auto o = Journal::open(*open_buffered(path_), 4096);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text, c.text);
    EXPECT_EQ(Journal::is_recreatable(o.error()), c.recreatable) << c.text;
  }
  // A valid record with an op this build does not know.
  testing::write_file_bytes(path_, 4096, header.data(), header.size());
  std::array<std::uint8_t, 48> b{};
  JournalRecord r = rec(1);
  r.seq = 1;
  encode_record(r, b.data());
  b[8] = 9;
  le::put32(b.data() + 0x28, 0);
  {
    std::uint32_t c = crc32c(0, b.data(), 0x28);
    le::put32(b.data() + 0x28, crc32c(c, b.data() + 0x2C, 4));
  }
  testing::write_file_bytes(path_, slot_off(1280, 0), b.data(), b.size());
  auto o = Journal::open(*open_buffered(path_), 4096);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text, "journal record 1 has unknown op 9; written by a newer release");
}

}  // namespace
}  // namespace vantu::storage::jbof
