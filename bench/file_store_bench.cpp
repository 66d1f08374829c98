// File-store throughput through the backend interface, single thread, next to a plain memcpy of
// the same size. The shard lives in $VANTU_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/src/storage/file_store.hpp"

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
  std::shared_ptr<fs::FileStore> open(std::uint64_t bytes) {
    std::vector<fs::ShardSpec> shard_specs = {{dir_ / "shard0.dat", bytes}};
    auto r = fs::FileStore::open(shard_specs, fs::kDefaultSlotSize, false, fs::KeyCheck{});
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

}  // namespace

// 4 MiB values take two default slots; 4,193,760 bytes is exactly one slot's payload.
// Wall-clock rates: page faults, punches and journal waits count as much as copying.
BENCHMARK(BM_Memcpy)->Arg(k4MiB)->Arg(4193760)->UseRealTime();
BENCHMARK(BM_FileStoreWrite)->Arg(k4MiB)->Arg(4193760)->UseRealTime();
BENCHMARK(BM_FileStoreRead)->Arg(k4MiB)->Arg(4193760)->UseRealTime();
BENCHMARK(BM_FileStorePutFree)->Arg(k4MiB)->UseRealTime();
BENCHMARK_MAIN();
