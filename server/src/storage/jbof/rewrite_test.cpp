// Rewrites of registered values through the block manager on a real drive set: a rewrite cut
// short at any chunk leaves the old value (or a miss), and concurrent writers, readers and frees
// of the same keys, with checkpoints running, only ever see whole versions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "server/src/block/manager.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/set_test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using block::manager::BlockManager;
using testing::kMiB;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBs = 64 * 1024;

// Version v of a value: its length and every 4-byte word name v.
Bytes version(std::uint32_t v) {
  Bytes out(kBs * (v % 3) + 4 * (1 + v % 700));
  for (std::size_t i = 0; i + 4 <= out.size(); i += 4) std::memcpy(out.data() + i, &v, 4);
  return out;
}
bool is_whole_version(const Bytes& got) {
  if (got.size() < 4) return false;
  std::uint32_t v;
  std::memcpy(&v, got.data(), 4);
  return got == version(v);
}

struct Fixture {
  Fixture() : drives(3, 96 * kMiB, true) {
    if (!drives.skip_reason().empty()) return;
    auto s = std::make_shared<JbofSeams>();
    auto fail_in = fail_in_;
    s->write_result = [fail_in](std::uint64_t, std::uint64_t, std::uint32_t, std::int32_t) -> std::optional<std::int32_t> {
      // Counts down armed writes; the one that reaches zero fails.
      for (std::int64_t n = fail_in->load(); n > 0;)
        if (fail_in->compare_exchange_weak(n, n - 1)) return n == 1 ? std::optional<std::int32_t>(-EIO) : std::nullopt;
      return std::nullopt;
    };
    auto made = JbofManager::create(drives.open(), kBs, nullptr, 0, std::nullopt, s);
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    set = std::shared_ptr<JbofManager>(std::move(*made));
    pool = *memory::pool::SlabPool::create(64 * kMiB, 256 * 1024);
    mgr = BlockManager::create(pool, set);
  }
  std::optional<Bytes> get(const Bytes& key) {
    auto e = mgr->get_resident(key);
    if (!e) return std::nullopt;
    Bytes out((*e)->data_len.load());
    if (!mgr->lookup(*e, 0, out.data(), out.size(), true)) return std::nullopt;
    return out;
  }
  // Heals failed drives and waits until the writer that failed serves on a new ring (the drive's
  // other writers never left theirs).
  void heal() {
    for (std::uint64_t d = 0; d < set->drive_count; ++d) {
      if (!(*set->failed)[d].load()) continue;
      auto rings = [&] {
        std::uint64_t n = 0;
        for (std::uint64_t w = 0; w < set->writers_per_drive; ++w)
          n += set->writers[d * set->writers_per_drive + w].stats->rings.load();
        return n;
      };
      const std::uint64_t before = rings();
      (*set->failed)[d].store(false);
      ASSERT_TRUE(testing::eventually([&] { return rings() > before; }));
    }
  }
  std::shared_ptr<std::atomic<std::int64_t>> fail_in_ = std::make_shared<std::atomic<std::int64_t>>(0);
  testing::TestDrives drives;
  std::shared_ptr<JbofManager> set;
  std::shared_ptr<memory::pool::SlabPool> pool;
  std::shared_ptr<BlockManager> mgr;
};

TEST(JbofRewrite, ARewriteCutShortAtAnyChunkLeavesTheOldValue) {
  Fixture f;
  VANTU_SKIP_WITHOUT(f.drives);
  ASSERT_TRUE(f.mgr);
  const Bytes key{'r', 'w'};
  const Bytes old_value = version(2);  // three chunks
  const Bytes new_value = version(5);  // three chunks
  ASSERT_TRUE(f.mgr->persist_full(key, old_value));
  const std::uint64_t old_id = f.mgr->find_by_key(key)->block_id;
  for (std::int64_t cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE(cut);
    f.fail_in_->store(cut);
    EXPECT_FALSE(f.mgr->persist_full(key, new_value));
    f.fail_in_->store(0);
    f.heal();
    EXPECT_EQ(f.get(key), old_value);
    EXPECT_EQ(f.mgr->find_by_key(key)->block_id, old_id);
    // What a restart would find: the old block's key record still names it and its checksum.
    const Extent x = *f.set->index->get({old_id, 0});
    auto rec = read_key_page((*f.set->devices)[x.drive], f.set->superblocks[x.drive], x.slot);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->block_id, old_id);
    EXPECT_EQ(rec->chunk0_crc, x.crc);
    EXPECT_EQ(rec->key, key);
  }
  // A rewrite that completes replaces the old block, whose slots are freed.
  ASSERT_TRUE(f.mgr->persist_full(key, new_value));
  EXPECT_FALSE(f.set->contains(old_id));
  EXPECT_EQ(f.get(key), new_value);
  f.set->checkpoint_now();
  auto found = f.set->resolve_key(key);
  ASSERT_TRUE(found) << "the old block's free did not take the new key entry with it";
  EXPECT_EQ(found->block_id, f.mgr->find_by_key(key)->block_id);
}

TEST(JbofRewrite, ConcurrentWritesRewritesReadsAndFreesSeeWholeVersionsOnly) {
  Fixture f;
  VANTU_SKIP_WITHOUT(f.drives);
  ASSERT_TRUE(f.mgr);
  std::atomic<std::uint32_t> next_version{10};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0}, torn{0}, errors{0};
  std::thread checkpoints([&] {
    while (!stop.load()) f.set->checkpoint_now();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      std::mt19937 g(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 60; ++i) {
        const Bytes key{'k', static_cast<std::uint8_t>('0' + g() % 3)};
        switch (g() % 4) {
          case 0:
          case 1:
            if (!f.mgr->persist_full(key, version(next_version.fetch_add(1)))) errors.fetch_add(1);
            break;
          case 2:
            if (auto v = f.get(key)) {
              reads.fetch_add(1);
              if (!is_whole_version(*v)) torn.fetch_add(1);
            }
            break;
          default:
            (void)f.mgr->delete_key(key);
        }
      }
    });
  for (auto& w : workers) w.join();
  stop.store(true);
  checkpoints.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  for (const char c : {'0', '1', '2'}) {
    const Bytes key{'k', static_cast<std::uint8_t>(c)};
    if (auto v = f.get(key)) {
      EXPECT_TRUE(is_whole_version(*v));
    }
  }
  for (const auto& n : f.set->inflight) EXPECT_EQ(n.load(), 0u);
}

}  // namespace
}  // namespace vantu::storage::jbof
