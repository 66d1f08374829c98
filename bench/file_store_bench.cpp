// File-store throughput through the backend interface, single thread, next to a plain memcpy of
// the same size, and sixteen threads putting 1 MiB values next to the memory store doing the same.
// The shards live in $VANTU_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/src/storage/file_store.hpp"
#include "server/src/storage/mem_store.hpp"

namespace fs = vantu::storage::filestore;

namespace {

constexpr std::size_t k4MiB = 4u << 20;

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("VANTU_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/vantu-fs-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<fs::FileStore> open(std::uint64_t bytes, std::size_t shards = 1,
                                      std::uint64_t slot_size = fs::kDefaultSlotSize) {
    std::vector<fs::ShardSpec> shard_specs;
    for (std::size_t i = 0; i < shards; ++i)
      shard_specs.push_back({dir_ / ("shard" + std::to_string(i) + ".dat"), bytes});
    auto r = fs::FileStore::open(shard_specs, slot_size, false, fs::KeyCheck{});
    if (!r) {
      std::fprintf(stderr, "open failed: %s\n", r.error().message().c_str());
      std::abort();
    }
    return *r;
  }

 private:
  std::filesystem::path dir_;
};

std::vector<std::uint8_t> filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto src = filled(n);
  std::vector<std::uint8_t> dst(n, 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Rewrites one block in place: the steady state of a warm shard.
void BM_FileStoreWrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Scratch scratch;
  auto st = scratch.open(256ull << 20);
  auto src = filled(n);
  if (!st->write(1, src)) std::abort();
  for (auto _ : state) {
    if (!st->write(1, src)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_FileStoreRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Scratch scratch;
  auto st = scratch.open(256ull << 20);
  auto src = filled(n);
  if (!st->write(1, src)) std::abort();
  std::vector<std::uint8_t> dst(n, 1);
  for (auto _ : state) {
    if (!st->read_into(1, dst)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// A new block per put, freed again right after: includes claiming, the page faults of punched
// slots and the hole punches.
void BM_FileStorePutFree(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Scratch scratch;
  auto st = scratch.open(256ull << 20);
  auto src = filled(n);
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (!st->write(++id, src)) state.SkipWithError("write failed");
    if (!st->free(id)) state.SkipWithError("free failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Sixteen threads put new 1 MiB values and free each one eight puts later, as `vantu bench --tcp`
// does against a server, without the network. The file store runs the server's file-mode
// benchmark layout (four shards of 2 GiB, 1 MiB slots: a value fills one slot and 544 bytes of a
// second); the memory store is the reference.
constexpr std::size_t k1MiB = 1u << 20;
constexpr int kPutThreads = 16;
constexpr std::uint64_t kLivePerThread = 8;

struct SharedStore {
  std::optional<Scratch> scratch;
  std::shared_ptr<vantu::storage::StorageBackend> store;
};

void concurrent_puts(benchmark::State& state, SharedStore& shared, bool file) {
  if (state.thread_index() == 0) {
    if (file) {
      shared.scratch.emplace();
      shared.store = shared.scratch->open(2ull << 30, 4, k1MiB);
    } else {
      shared.store = std::make_shared<vantu::storage::memstore::MemStore>(8ull << 30, k1MiB);
    }
  }
  const auto src = filled(k1MiB);
  const auto base = static_cast<std::uint64_t>(state.thread_index()) << 40;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto& st = *shared.store;
    if (!st.write(base + ++n, src)) state.SkipWithError("write failed");
    if (n > kLivePerThread && !st.free(base + n - kLivePerThread)) state.SkipWithError("free failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k1MiB));
  // Every thread has passed the loop's closing barrier and touches the store no more; the values
  // still in it go with it.
  if (state.thread_index() == 0) {
    shared.store.reset();
    shared.scratch.reset();
  }
}

void BM_MemStoreConcurrentPuts(benchmark::State& state) {
  static SharedStore shared;
  concurrent_puts(state, shared, false);
}

void BM_FileStoreConcurrentPuts(benchmark::State& state) {
  static SharedStore shared;
  concurrent_puts(state, shared, true);
}

}  // namespace

// 4 MiB values take two default slots; 4,193,760 bytes is exactly one slot's payload.
// Wall-clock rates: page faults, punches and journal waits count as much as copying.
BENCHMARK(BM_Memcpy)->Arg(k4MiB)->Arg(4193760)->UseRealTime();
BENCHMARK(BM_FileStoreWrite)->Arg(k4MiB)->Arg(4193760)->UseRealTime();
BENCHMARK(BM_FileStoreRead)->Arg(k4MiB)->Arg(4193760)->UseRealTime();
BENCHMARK(BM_FileStorePutFree)->Arg(k4MiB)->UseRealTime();
BENCHMARK(BM_MemStoreConcurrentPuts)->Threads(kPutThreads)->UseRealTime();
BENCHMARK(BM_FileStoreConcurrentPuts)->Threads(kPutThreads)->UseRealTime();
BENCHMARK_MAIN();
