#include "server/src/block/eviction.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>

#include "common/src/log.hpp"
#include "server/src/block/testing_backend.hpp"

namespace vantu::block::eviction {
namespace {

using namespace std::chrono_literals;
using manager::BlockManager;
using manager::ManagerOptions;
using testing::ScriptedBackend;
using index::entry::BlockState;
using Bytes = std::vector<std::uint8_t>;

Bytes K(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Harness {
  Harness() {
    pool = *memory::pool::SlabPool::create(16 * 4096, 4096);
    clock = std::make_shared<ManualClock>();
    backend = std::make_shared<ScriptedBackend>();
    mgr = BlockManager::create(pool, backend, ManagerOptions{nullptr, clock});
    sink = std::make_shared<log::CaptureSink>();
    log::replace_for_test(sink);
  }
  ~Harness() { log::replace_for_test(nullptr); }

  // Stores `n` values of `len` bytes, 1 s apart, so that k0 is the least recently used.
  void fill(int n, std::size_t len) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(mgr->persist_full(K("k" + std::to_string(i)), Bytes(len, 1)));
      clock->advance(1s);
    }
  }
  void set_cap(std::uint64_t used, std::uint64_t total) {
    std::lock_guard lk(backend->mu);
    backend->cap = storage::Capacity{used, total};
  }
  bool indexed(int i) { return mgr->index()->find_key(K("k" + std::to_string(i))) != nullptr; }

  std::shared_ptr<memory::pool::SlabPool> pool;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<BlockManager> mgr;
  std::shared_ptr<log::CaptureSink> sink;
  std::atomic<bool> stop{false};
  EvictionSettings settings{true, 70, 60};
};

TEST(StartEvictor, DisabledOrWithoutCapacityStartsNoThread) {
  Harness h;
  EXPECT_EQ(start_evictor(h.mgr, EvictionSettings{false, 70, 60}), nullptr);
  EXPECT_EQ(h.sink->count("Storage eviction disabled; drives will fill and reject writes"), 1u);
  h.set_cap(0, 0);
  EXPECT_EQ(start_evictor(h.mgr, h.settings), nullptr);
  auto no_backend = BlockManager::create(h.pool, nullptr);
  EXPECT_EQ(start_evictor(no_backend, h.settings), nullptr);
  EXPECT_EQ(h.sink->count("Storage eviction inactive: backend reports no capacity probe"), 2u);
}

TEST(Pass, LeastRecentlyUsedGoFirstUntilTheLowWatermark) {
  Harness h;
  h.fill(5, 100);
  h.set_cap(800, 1000);  // target 600: two blocks of 100 bytes
  auto r = run_eviction_pass(*h.mgr, h.settings, h.stop);
  EXPECT_EQ(r.blocks_freed, 2u);
  EXPECT_FALSE(h.indexed(0));
  EXPECT_FALSE(h.indexed(1));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(h.indexed(i));
  EXPECT_EQ(h.mgr->storage_evictions.load(), 2u);
  EXPECT_EQ(h.mgr->storage_evicted_bytes.load(), 200u);
  EXPECT_EQ(h.mgr->storage_eviction_passes.load(), 1u);
  EXPECT_EQ(h.backend->trims, 1);  // one flush per pass
  EXPECT_FALSE(r.ran_phase_b);
}

TEST(Pass, ChargesWholeAllocationUnits) {
  Harness h;
  h.fill(4, 1);
  h.backend->bsize = 4u << 20;
  h.set_cap(40u << 20, 50u << 20);  // target 30 MiB: three 4 MiB units
  auto r = run_eviction_pass(*h.mgr, h.settings, h.stop);
  EXPECT_EQ(r.blocks_freed, 3u);
  EXPECT_EQ(h.mgr->storage_evicted_bytes.load(), 12u << 20);
}

TEST(Pass, SkipsBusyAndRecentBlocksAndHonoursStop) {
  Harness h;
  h.fill(3, 100);
  h.set_cap(900, 1000);
  // k0 has a storage write in progress; k2 was just read.
  auto k0 = h.mgr->index()->find_key(K("k0"));
  std::shared_lock busy(k0->io_lock);
  h.clock->advance(1s);
  h.mgr->find_by_key(K("k2"));
  auto r = run_eviction_pass(*h.mgr, h.settings, h.stop);
  EXPECT_EQ(r.blocks_freed, 1u);
  EXPECT_EQ(r.within_idle_floor, 1u);
  EXPECT_TRUE(h.indexed(0));
  EXPECT_FALSE(h.indexed(1));
  EXPECT_TRUE(h.indexed(2));
  busy.unlock();

  h.stop = true;
  auto stopped = run_eviction_pass(*h.mgr, h.settings, h.stop);
  EXPECT_EQ(stopped.blocks_freed, 0u);
  EXPECT_FALSE(stopped.ran_phase_b);
  EXPECT_TRUE(h.indexed(0));
}

TEST(Pass, FreeFailuresAreLoggedAndNotCounted) {
  Harness h;
  h.fill(2, 100);
  h.set_cap(900, 1000);
  h.backend->fail_free = 1;
  h.backend->free_false.insert(h.mgr->index()->find_key(K("k1"))->block_id);
  auto r = run_eviction_pass(*h.mgr, h.settings, h.stop);
  EXPECT_EQ(r.blocks_freed, 0u);
  EXPECT_EQ(h.sink->count("reclaim: storage free failed"), 1u);
  EXPECT_EQ(h.sink->count("storage reclaim found no extents for an indexed block"), 1u);
  EXPECT_FALSE(h.indexed(0));  // out of the index either way; phase B finds it later
}

TEST(Pass, PhaseBReclaimsWhatOnlyStorageKnows) {
  Harness h;  // a restart: the index is empty
  h.backend->bsize = 100;
  h.backend->durable = {{11, 2}, {12, 1}, {13, 5}};
  h.set_cap(900, 1000);  // target 600
  auto r = run_eviction_pass(*h.mgr, h.settings, h.stop);
  EXPECT_TRUE(r.ran_phase_b);
  EXPECT_EQ(r.unindexed_freed, 2u);  // 200 then 100 bytes reach the target; 13 stays
  EXPECT_EQ(h.mgr->storage_evictions_unindexed.load(), 2u);
  EXPECT_EQ(h.mgr->storage_evicted_bytes.load(), 300u);
  EXPECT_EQ(h.backend->freed, (std::vector<std::uint64_t>{11, 12}));

  // Indexed ids are left to phase A.
  Harness g;
  g.fill(1, 10);
  const auto id = g.mgr->index()->find_key(K("k0"))->block_id;
  g.mgr->find_by_key(K("k0"));  // within the idle floor: phase A frees nothing
  g.backend->durable = {{id, 1}, {99, 1}};
  g.set_cap(900, 1000);
  auto rb = run_eviction_pass(*g.mgr, g.settings, g.stop);
  EXPECT_EQ(rb.unindexed_freed, 1u);
  EXPECT_EQ(g.backend->freed, std::vector<std::uint64_t>{99});
}

TEST(Loop, WatermarkBackOffAndOneWarningPerStreak) {
  Harness h;
  Evictor ev(h.mgr, h.settings);
  h.fill(1, 100);
  h.mgr->find_by_key(K("k0"));  // only a recently used block
  h.set_cap(699, 1000);
  EXPECT_FALSE(ev.tick(h.stop));  // one point below the high watermark: no pass
  h.set_cap(700, 1000);
  auto first = ev.tick(h.stop);
  ASSERT_TRUE(first);  // exactly at the watermark: a pass, starved
  EXPECT_EQ(first->within_idle_floor, 1u);
  EXPECT_EQ(h.mgr->storage_eviction_starved_passes.load(), 1u);
  ASSERT_EQ(h.sink->count("Storage above the eviction watermark with no reclaimable blocks"), 1u);
  auto warn = h.sink->records().back();
  EXPECT_EQ(warn.fields, (std::vector<std::pair<std::string, std::string>>{
                             {"fill_percent", "70"}, {"high_watermark", "70"}, {"within_idle_floor", "1"}}));

  h.clock->advance(5900ms);
  h.mgr->find_by_key(K("k0"));
  EXPECT_FALSE(ev.tick(h.stop));  // backing off
  h.clock->advance(100ms);
  h.mgr->find_by_key(K("k0"));
  ASSERT_TRUE(ev.tick(h.stop));  // 6 s later; still starved, no second warning
  EXPECT_EQ(h.mgr->storage_eviction_starved_passes.load(), 2u);
  EXPECT_EQ(h.sink->count("no reclaimable blocks"), 1u);

  // The block goes idle: the next pass after the back-off frees it and ends the streak.
  h.clock->advance(6s);
  auto freed = ev.tick(h.stop);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->blocks_freed, 1u);
  EXPECT_EQ(h.sink->count("Storage eviction pass complete"), 1u);

  // A fill below the watermark clears the back-off at once.
  h.fill(1, 100);
  h.mgr->find_by_key(K("k0"));
  ASSERT_TRUE(ev.tick(h.stop));  // starved again: a new streak warns again
  EXPECT_EQ(h.sink->count("no reclaimable blocks"), 2u);
  h.set_cap(100, 1000);
  EXPECT_FALSE(ev.tick(h.stop));
  h.set_cap(700, 1000);
  EXPECT_TRUE(ev.tick(h.stop));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out.push_back(name);
  }
  closedir(d);
  return out;
}

TEST(Thread, WakesOnWritesAndStops) {
  Harness h;
  h.fill(3, 100);
  h.set_cap(650, 1000);
  auto handle = start_evictor(h.mgr, h.settings);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(h.sink->count("Storage eviction active"), 1u);
  // The 21-byte name is cut to the kernel's 15 bytes, not refused.
  bool named = false;
  for (int i = 0; i < 200 && !named; ++i) {
    auto names = thread_names();
    named = std::find(names.begin(), names.end(), "vantu-storage-e") != names.end();
    if (!named) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named);

  h.set_cap(800, 1000);
  ASSERT_TRUE(h.mgr->persist_full(K("k0"), Bytes(100, 2)));  // above the watermark: wakes it
  h.clock->advance(10s);
  for (int i = 0; i < 500 && h.mgr->storage_eviction_passes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(h.mgr->storage_eviction_passes.load(), 1u);
  handle->stop();
  const auto passes = h.mgr->storage_eviction_passes.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.mgr->storage_eviction_passes.load(), passes);
}

}  // namespace
}  // namespace vantu::block::eviction
