// Block manager hot paths over an index of 1M resident keys (memory-only mode):
//   lookup_resident       get_resident + lookup copy of a resident key
//   alloc_commit_delete   allocate + commit + delete of a one-slab value
// Run with --benchmark_counters_tabular=true; items_per_second is operations per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "server/src/block/manager.hpp"

namespace {

using vantu::block::manager::BlockManager;

constexpr std::uint64_t kKeys = 1'000'000;
constexpr std::uint64_t kSlab = 256;
// Deleted runs wait out a 500 ms grace before reuse, so the pool leaves room for that backlog.
constexpr std::uint64_t kSpareSlabs = 6'000'000;

std::vector<std::uint8_t> key_of(std::uint64_t i) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "bench-key-%08llu", static_cast<unsigned long long>(i));
  return {buf, buf + n};
}

struct World {
  World() {
    pool = *vantu::memory::pool::SlabPool::create((kKeys + kSpareSlabs) * kSlab, kSlab);
    mgr = BlockManager::create(pool, nullptr);
    for (std::uint64_t i = 0; i < kKeys; ++i) {
      auto e = mgr->allocate(key_of(i), 64, false);
      if (!e || !mgr->commit((*e)->block_id, 64)) std::abort();
    }
    keys.reserve(kKeys);
    for (std::uint64_t i = 0; i < kKeys; ++i) keys.push_back(key_of(i));
  }
  std::shared_ptr<vantu::memory::pool::SlabPool> pool;
  std::shared_ptr<BlockManager> mgr;
  std::vector<std::vector<std::uint8_t>> keys;
};

World& world() {
  static World w;
  return w;
}

void lookup_resident(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 rng(state.thread_index() + 1);
  std::uint8_t out[64];
  for (auto _ : state) {
    const auto& k = w.keys[rng() % kKeys];
    auto e = w.mgr->get_resident(k);
    if (!e || !w.mgr->lookup(*e, 0, out, 64, true)) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void alloc_commit_delete(benchmark::State& state) {
  World& w = world();
  const auto key_base = std::string("churn-") + std::to_string(state.thread_index()) + "-";
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string ks = key_base + std::to_string(n++ % 1024);
    std::vector<std::uint8_t> key(ks.begin(), ks.end());
    auto e = w.mgr->allocate(key, kSlab, false);
    if (!e) {
      state.SkipWithError("allocate failed");
      break;
    }
    std::memset(w.pool->base() + (*e)->run_offset.load(std::memory_order_relaxed), 0x5a, 64);
    if (!w.mgr->commit((*e)->block_id, kSlab)) state.SkipWithError("commit failed");
    if (!w.mgr->delete_key(key)) state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(lookup_resident)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(alloc_commit_delete)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
