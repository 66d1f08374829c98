/*
 * Tests the memory store through its public calls: the exact bytes it charges, its error texts,
 * its zero filling, its fixed answers, its behaviour under racing threads and its reuse of
 * buffers. Each test builds its own store, mostly with a tiny budget so that the sums can be
 * checked by hand. Steps within a test build on each other, so changing one size shifts the
 * numbers expected further down.
 */
#include "server/src/storage/mem_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

namespace vantu::storage::memstore {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(MemStore, BudgetTextsAndRewriteAccounting) {
  MemStore s(100, 4096);
  ASSERT_TRUE(s.write(1, bytes(60, 1)));
  auto r = s.write(2, bytes(50, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no space: need 50 bytes, have 40 available");
  // A refused first put must not leave an empty entry behind.
  EXPECT_FALSE(s.contains(2));
  EXPECT_EQ(s.capacity(), (Capacity{60, 100}));

  // A rewrite needs only the growth.
  ASSERT_TRUE(s.write(1, bytes(90, 3)));
  EXPECT_EQ(s.capacity(), (Capacity{90, 100}));
  // The block already holds 90 of the 100 bytes, so 120 needs 30 more while 10 are free.
  auto grow = s.write(1, bytes(120, 3));
  ASSERT_FALSE(grow);
  EXPECT_EQ(grow.error(), "no space: need 30 bytes, have 10 available");
  EXPECT_EQ(s.read(1, 0)->size(), 90u) << "a refused rewrite leaves the old value";

  // A shorter rewrite gives the difference back; so does free.
  ASSERT_TRUE(s.write(1, bytes(25, 4)));
  EXPECT_EQ(s.used_bytes(), 25u);
  ASSERT_TRUE(s.write_at(3, 0, bytes(10, 5)));
  auto part = s.write_at(3, 70, bytes(10, 5));  // grows 10 -> 80: needs 70, has 65
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error(), "no space: need 70 bytes, have 65 available");
  EXPECT_EQ(s.free(1), true);
  EXPECT_EQ(s.free(1), false);
  // Only block 3's 10 bytes remain: the refused growth booked nothing, and the second free gave
  // nothing back.
  EXPECT_EQ(s.used_bytes(), 10u);
}

TEST(MemStore, OverBudgetCounterReportsZeroAvailable) {
  // A zero budget leaves 0 available, so one byte is refused, while a need of 0 does not exceed it
  // and passes.
  MemStore s(0, 0);
  auto r = s.write(1, bytes(1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no space: need 1 bytes, have 0 available");
  EXPECT_TRUE(s.write(1, {})) << "an empty value costs nothing";
}

TEST(MemStore, PartialPutsCreateGrowAndNeverShrink) {
  MemStore s(1000, 0);
  // The block does not exist yet, so the write creates it with 10 zero bytes in front, and all 15
  // are charged.
  ASSERT_TRUE(s.write_at(7, 10, bytes(5, 9)));
  auto v = s.read(7, 0).value();
  std::vector<std::uint8_t> want(15, 0);
  std::fill(want.begin() + 10, want.end(), 9);
  EXPECT_EQ(v, want);
  EXPECT_EQ(s.used_bytes(), 15u);

  // The second argument has no effect on the write. Bytes 2 to 4 change, within the 15 already
  // there.
  ASSERT_TRUE(s.write_at_with_hint(7, 12345, 2, bytes(3, 4)));  // inside: no growth
  EXPECT_EQ(s.used_bytes(), 15u);
  // Ends at 22, so the value grows by 7; bytes 15 to 19 lie in the gap and read as zero.
  ASSERT_TRUE(s.write_at(7, 20, bytes(2, 6)));
  v = s.read(7, 1).value();  // the whole value, whatever length is asked
  ASSERT_EQ(v.size(), 22u);
  EXPECT_EQ(v[2], 4);
  EXPECT_EQ(v[15], 0);
  EXPECT_EQ(v[21], 6);
  EXPECT_EQ(s.used_bytes(), 22u);

  // The sum would wrap to 2, which looks like a write inside the 22-byte value, so the overflow
  // has to be caught before any size is compared.
  auto huge = s.write_at(7, UINT64_MAX - 1, bytes(4, 1));
  EXPECT_FALSE(huge) << "an end past 2^64 is refused, not wrapped";
}

TEST(MemStore, ReadsCopyWhatExistsAndZeroTheRest) {
  MemStore s(1000, 0);
  ASSERT_TRUE(s.write(1, std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  // Prefilled with 0xEE so that an untouched byte can be told from a zeroed one.
  std::vector<std::uint8_t> into(8, 0xEE);
  ASSERT_TRUE(s.read_into(1, into));
  EXPECT_EQ(into, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE})) << "the tail is left untouched";

  struct Case {
    std::uint64_t offset;
    std::size_t len;
    std::vector<std::uint8_t> want;
  };
  // In order: the whole value, a range crossing the end, one starting exactly at the end, and one
  // far beyond it.
  for (const Case& c : std::vector<Case>{{0, 5, {1, 2, 3, 4, 5}},
                                         {3, 4, {4, 5, 0, 0}},
                                         {5, 3, {0, 0, 0}},
                                         {1000, 2, {0, 0}}}) {
    std::vector<std::uint8_t> buf(c.len, 0xEE);
    ASSERT_TRUE(s.read_at(1, c.offset, buf)) << c.offset;
    EXPECT_EQ(buf, c.want) << "offset " << c.offset;
  }

  std::vector<std::uint8_t> buf(2);
  EXPECT_EQ(s.read(9, 1).error(), "block not found: 9");
  EXPECT_EQ(s.read_into(9, buf).error(), "block not found: 9");
  EXPECT_EQ(s.read_at(9, 0, buf).error(), "block not found: 9");
}

TEST(MemStore, PersistWithRunsFillOnceOnZeroedBuffer) {
  MemStore s(100, 0);
  int calls = 0;
  ASSERT_TRUE(s.persist_with(4, 6, [&](std::span<std::uint8_t> b) -> BackendStatus {
    ++calls;
    EXPECT_EQ(b.size(), 6u);
    // The zeros are part of the contract: the fill sets only b[5], and the read below expects 0 in
    // the other five bytes.
    for (auto c : b) EXPECT_EQ(c, 0);
    b[5] = 42;
    return {};
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.read(4, 6).value(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 42}));

  auto failed = s.persist_with(5, 6, [](std::span<std::uint8_t>) -> BackendStatus {
    return backend_error("fill broke");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "fill broke");
  // The buffer reaches the store only after the fill succeeds, so a failed fill creates no block.
  EXPECT_FALSE(s.contains(5));

  // Block 4 holds 6 of the 100 bytes, which leaves 94; block 6 is new and needs its full 200.
  auto full = s.persist_with(6, 200, [](std::span<std::uint8_t>) -> BackendStatus { return {}; });
  EXPECT_EQ(full.error(), "no space: need 200 bytes, have 94 available");

  // A length no budget could hold is refused before any buffer is made or the fill runs.
  bool ran = false;
  auto absurd = s.persist_with(4, 1ull << 60, [&](std::span<std::uint8_t>) -> BackendStatus {
    ran = true;
    return {};
  });
  // Block 4 already holds 6 bytes, so the text names the growth, 2^60 - 6, not the full length.
  EXPECT_EQ(absurd.error(), fmt::format("no space: need {} bytes, have 94 available", (1ull << 60) - 6));
  EXPECT_FALSE(ran);
}

TEST(MemStore, ConstantAnswers) {
  MemStore s(1ull << 30, 4ull << 20);
  // 1 GiB divided by 4 MiB is 256. A block size of 0 falls back to 1024, and 100 / 4096 rounds
  // down to 0.
  EXPECT_EQ(s.presized_entries(), 256u);
  EXPECT_EQ(MemStore(1ull << 30, 0).presized_entries(), 1024u);
  EXPECT_EQ(MemStore(100, 4096).presized_entries(), 0u);

  StorageBackend& b = s;
  EXPECT_EQ(&b.as_any(), &s);
  EXPECT_EQ(backend_as<MemStore>(b), &s);
  EXPECT_EQ(b.allocate(77, std::vector<std::uint8_t>{1}, 5000).value(), 77u);
  EXPECT_FALSE(b.contains(77)) << "allocate reserves nothing";
  EXPECT_TRUE(b.register_key(77, std::vector<std::uint8_t>{1}, 5));
  EXPECT_TRUE(b.prefers_direct_write());
  EXPECT_FALSE(b.is_jbof());
  EXPECT_EQ(b.max_block_id(), std::nullopt);
  EXPECT_EQ(b.resolve_key(std::vector<std::uint8_t>{1}), std::nullopt);
  EXPECT_EQ(b.device_status(), std::nullopt);
  EXPECT_EQ(b.block_size(), std::nullopt);
  EXPECT_TRUE(b.shutdown());
  b.flush_trims();

  ASSERT_TRUE(b.write(3, bytes(8, 1)));
  ASSERT_TRUE(b.write(1, bytes(2, 1)));
  EXPECT_TRUE(b.durable_blocks(100).empty());
  EXPECT_EQ(b.block_count(), 2u);
  auto rec = b.recovered_blocks().value();
  // The blocks come out in hash map order, which is unspecified, so they are sorted by id before
  // comparing.
  std::sort(rec.begin(), rec.end(), [](auto& a, auto& c) { return a.block_id < c.block_id; });
  EXPECT_EQ(rec, (std::vector<RecoveredBlock>{{{}, 1, 2}, {{}, 3, 8}}));
}

// Many threads racing for one budget: the sum stored never passes it, and the counter equals what
// is actually held once everything settles.
TEST(MemStore, ConcurrentWritersNeverExceedBudget) {
  // The lengths below average well over 1000 bytes across 150 ids, far more than 64000 in total,
  // so writers keep running into the limit.
  constexpr std::uint64_t kBudget = 64 * 1000;
  MemStore s(kBudget, 1000);
  constexpr int kThreads = 8;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 400; ++i) {
        // Ids wrap at 150, so threads meet on the same blocks: thread 0 reaches id 2 at i = 19,
        // where thread 2 began.
        const std::uint64_t id = (i * kThreads + t) % 150;
        const std::size_t len = 500 + (i * 37 + t * 11) % 1500;
        // Results are discarded because a refusal for lack of room, or a free of an absent block,
        // is a normal outcome here.
        switch (i % 4) {
          case 0: (void)s.write(id, bytes(len, 1)); break;
          case 1: (void)s.write_at(id, len / 2, bytes(len / 3, 2)); break;
          case 2: (void)s.persist_with(id, len, [](std::span<std::uint8_t>) -> BackendStatus { return {}; }); break;
          case 3: (void)s.free(id); break;
        }
        EXPECT_LE(s.used_bytes(), kBudget);
      }
    });
  }
  // The sum is taken only after the join, since recovered_blocks walks the shards one by one and
  // is no snapshot while writers run.
  for (auto& t : ts) t.join();
  std::uint64_t held = 0;
  const auto blocks = s.recovered_blocks().value();
  for (const auto& r : blocks) held += r.length;
  EXPECT_EQ(held, s.used_bytes());
  EXPECT_LE(held, kBudget);
}

}  // namespace
}  // namespace vantu::storage::memstore

namespace vantu::storage::memstore {
namespace {

// Freed and replaced values leave their buffers for the next value of their size; what is kept
// and what is stored never pass the budget together, and the bytes served are always the new ones.
TEST(MemStoreRecycling, BuffersServeTheNextValueWithinTheBudget) {
  constexpr std::uint64_t kMiB = 1 << 20;
  MemStore s(4 * kMiB, 0);
  // b is 5 bytes short of 1 MiB but rounds up to the same 16 grains of 64 KiB, so both values
  // share one size class.
  const std::vector<std::uint8_t> a(kMiB, 0xA1), b(kMiB - 5, 0xB2);
  ASSERT_TRUE(s.write(1, a));
  ASSERT_TRUE(s.write(1, b));  // the rewrite leaves a's buffer
  // Counts the buffer's capacity, a full MiB, beside the 1 MiB - 5 bytes stored.
  EXPECT_EQ(s.recycled_bytes(), kMiB);
  ASSERT_TRUE(s.write(2, a));  // takes it
  EXPECT_EQ(s.recycled_bytes(), 0u);
  auto got = s.read(2, kMiB);
  // Block 2 now sits in a buffer that held an earlier value, so the contents are compared as well
  // as the counters.
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == a);
  got = s.read(1, b.size());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == b);

  ASSERT_TRUE(*s.free(1));
  ASSERT_TRUE(*s.free(2));
  EXPECT_EQ(s.used_bytes(), 0u);
  EXPECT_LE(s.recycled_bytes(), s.max_bytes());
  // A full store keeps nothing beside its values.
  for (std::uint64_t id = 10; id < 14; ++id) ASSERT_TRUE(s.write(id, a));
  EXPECT_EQ(s.used_bytes(), 4 * kMiB);
  EXPECT_EQ(s.recycled_bytes(), 0u);
  EXPECT_FALSE(s.write(20, a));
  // Values too small or too large to recycle are not kept.
  ASSERT_TRUE(*s.free(10));
  ASSERT_TRUE(s.write(30, std::vector<std::uint8_t>(1000, 1)));
  ASSERT_TRUE(*s.free(30));
  // The MiB left is block 10's buffer; the 1000-byte one is below kRecycleMin and was dropped.
  EXPECT_EQ(s.recycled_bytes(), kMiB);
}

}  // namespace
}  // namespace vantu::storage::memstore
