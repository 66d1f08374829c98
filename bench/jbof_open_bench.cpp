// How long a drive set of two loop devices holding 100,000 blocks takes to open after a clean
// shutdown and after its writer process was SIGKILLed, beside fio reading the drives' metadata
// regions (superblock, journal, bitmaps and trees; and with the key region) in the same run.
// Each open's counter `x_fio` is its time over fio's read of the region before the key pages.
//
// Needs root (losetup) and fio. VANTU_BENCH_BLOCKS sets the block count (default 100,000);
// the sparse images live in VANTU_BENCH_DIR (default /tmp, not tmpfs).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loop_image.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/superblock.hpp"

using namespace vantu::storage::jbof;

namespace {

constexpr std::uint64_t kBlockSize = 64 * 1024;
constexpr std::size_t kValue = 4096;
constexpr int kWriters = 32;
const KeyCheck kNoKey{};

std::uint64_t block_target() {
  if (const char* s = std::getenv("VANTU_BENCH_BLOCKS")) return std::max<std::uint64_t>(std::strtoull(s, nullptr, 10), 1);
  return 100000;
}

std::vector<std::uint8_t> key_of(std::uint64_t b) {
  const std::string s = fmt::format("open-bench-{}", b);
  return {s.begin(), s.end()};
}

// Writes blocks [first, first + n) with their keys from kWriters threads; false on any failure.
bool fill(JbofManager& set, std::uint64_t first, std::uint64_t n) {
  std::atomic<std::uint64_t> next{first};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&] {
      AlignedBuffer buf(kValue);
      for (std::uint64_t b; ok.load() && (b = next.fetch_add(1)) < first + n;) {
        std::memset(buf.data(), static_cast<int>(b & 0xFF), kValue);
        if (!set.write(b, std::span<const std::uint8_t>(buf.data(), kValue)) || !set.register_key(b, key_of(b), kValue))
          ok.store(false);
      }
    });
  for (auto& th : threads) th.join();
  return ok.load();
}

struct Drives {
  std::vector<std::unique_ptr<vantu::bench::LoopImage>> loops;
  std::string error;
  std::uint64_t metadata_bytes = 0;  // per drive, before the key region
  std::uint64_t with_keys_bytes = 0;  // per drive, up to the data region
  std::uint64_t next_block = 1;

  Drives() {
    const std::uint64_t slots = block_target() / 2 + 8192;
    const std::uint64_t size = slots * (kBlockSize + KEY_SLOT_BYTES) + (256ull << 20);
    for (int i = 0; i < 2; ++i) {
      loops.push_back(std::make_unique<vantu::bench::LoopImage>(fmt::format("vantu-jbof-open-bench-{}.img", i), size, false));
      if (!loops.back()->error().empty()) {
        error = loops.back()->error();
        return;
      }
    }
    auto set = JbofManager::create(handles(), kBlockSize, nullptr, 0, std::nullopt);
    if (!set) {
      error = "cannot create the drive set: " + set.error().message();
      return;
    }
    if (!fill(**set, next_block, block_target())) {
      error = "writing the blocks failed";
      return;
    }
    next_block += block_target();
    if (!(*set)->shutdown()) {
      error = "shutdown failed";
      return;
    }
    auto h = DriveHandle::open(loops[0]->dev());
    AlignedBuffer buf(kSuperblockSize);
    if (!h || !read_aligned(*h, 0, buf.data(), kSuperblockSize)) {
      error = "cannot read the superblock";
      return;
    }
    auto sb = Superblock::decode(buf.data(), kSuperblockSize);
    if (!sb) {
      error = "cannot decode the superblock";
      return;
    }
    metadata_bytes = sb->key_region_offset;
    with_keys_bytes = sb->data_offset;
  }

  std::vector<DriveHandle> handles() const {
    std::vector<DriveHandle> out;
    for (const auto& l : loops) {
      auto h = DriveHandle::open(l->dev());
      if (!h) std::abort();
      out.push_back(std::move(*h));
    }
    return out;
  }
};

Drives& drives() {
  static Drives d;
  return d;
}

double g_fio_metadata_secs = 0;

// Both drives read at once, as open scans them (one thread per drive).
void BM_FioReadMetadata(benchmark::State& state) {
  Drives& d = drives();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const bool keys = state.range(0) != 0;
  const std::uint64_t bytes = keys ? d.with_keys_bytes : d.metadata_bytes;
  for (auto _ : state) {
    std::string args = "--ioengine=io_uring --direct=1 --bs=1M --iodepth=32 --rw=read --group_reporting";
    for (const auto& l : d.loops)
      args += fmt::format(" --name=drive --filename={} --offset=0 --size={}", l->dev(), bytes);
    auto r = vantu::bench::fio_json(args, "read");
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.secs);
    if (!keys) g_fio_metadata_secs = r.secs;
  }
  state.counters["MiB_per_drive"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_FioReadMetadata)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void report(benchmark::State& state, JbofManager& set, double secs_sum, std::int64_t n) {
  state.counters["blocks"] = static_cast<double>(set.block_count());
  if (g_fio_metadata_secs > 0 && n > 0) state.counters["x_fio"] = secs_sum / static_cast<double>(n) / g_fio_metadata_secs;
}

void BM_OpenAfterCleanShutdown(benchmark::State& state) {
  Drives& d = drives();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double sum = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto hs = d.handles();
    const auto t0 = std::chrono::steady_clock::now();
    auto set = JbofManager::open(std::move(hs), nullptr, 0, false, kNoKey);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!set) {
      state.SkipWithError(("open failed: " + set.error().message()).c_str());
      return;
    }
    state.SetIterationTime(secs);
    sum += secs;
    ++n;
    if ((*set)->block_count() < block_target()) {
      state.SkipWithError("blocks missing after a clean shutdown");
      return;
    }
    report(state, **set, sum, n);
    if (!(*set)->shutdown()) {
      state.SkipWithError("shutdown failed");
      return;
    }
  }
}
BENCHMARK(BM_OpenAfterCleanShutdown)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A child opens the set, writes a few hundred more blocks and is SIGKILLed while still writing.
void BM_OpenAfterKill(benchmark::State& state) {
  Drives& d = drives();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double sum = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const std::uint64_t first = d.next_block;
    d.next_block += 1 << 20;  // the child's ids never meet the next round's
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto set = JbofManager::open(d.handles(), nullptr, 0, false, kNoKey);
      if (!set) ::_exit(2);
      if (!fill(**set, first, 256)) ::_exit(3);
      const char c = 'w';
      if (::write(fds[1], &c, 1) != 1) ::_exit(4);
      fill(**set, first + 256, 1 << 20);  // still writing when the kill comes
      ::_exit(0);
    }
    ::close(fds[1]);
    char c = 0;
    const bool wrote = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!wrote) {
      state.SkipWithError("the writer child failed before the kill");
      return;
    }
    auto hs = d.handles();
    const auto t0 = std::chrono::steady_clock::now();
    auto set = JbofManager::open(std::move(hs), nullptr, 0, false, kNoKey);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!set) {
      state.SkipWithError(("open failed: " + set.error().message()).c_str());
      return;
    }
    state.SetIterationTime(secs);
    sum += secs;
    ++n;
    report(state, **set, sum, n);
    if (!(*set)->shutdown()) {
      state.SkipWithError("shutdown failed");
      return;
    }
  }
}
BENCHMARK(BM_OpenAfterKill)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
