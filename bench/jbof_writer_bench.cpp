// The drive writers against fio on one loop device over an ext4 image, in one run: 1 MiB aligned
// sequential writes with 32 outstanding, sent straight to the four writers of one drive, beside
// `fio --ioengine=io_uring --direct=1 --bs=1M --iodepth=32 --rw=write` without and with
// `--fdatasync=32`. Every writer reply is durable (an fdatasync covered it); plain fio's are not.
//
// Needs root (losetup) and fio. The image lives in VANTU_BENCH_DIR (default /tmp, which must not
// be tmpfs); VANTU_BENCH_BYTES sets the bytes written per run (default 2 GiB).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loop_image.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/jbof/manager.hpp"

using namespace vantu::storage::jbof;

namespace {

constexpr std::uint64_t kIo = 1 << 20;
constexpr std::size_t kDepth = 32;

std::uint64_t bench_bytes() {
  if (const char* s = std::getenv("VANTU_BENCH_BYTES")) return std::strtoull(s, nullptr, 10) / kIo * kIo;
  return 2ull << 30;
}

// How many of the drive's writers the chunks are spread over (VANTU_BENCH_WRITERS, 1 to 4).
std::uint64_t writers_used() {
  static const std::uint64_t n = [] {
    const char* s = std::getenv("VANTU_BENCH_WRITERS");
    const std::uint64_t v = s ? std::strtoull(s, nullptr, 10) : kWritersPerDrive;
    return v == 0 || v > kWritersPerDrive ? kWritersPerDrive : v;
  }();
  return n;
}

// A filled image (no unwritten extents left to convert): room for the run plus the set's metadata.
struct LoopTarget : vantu::bench::LoopImage {
  LoopTarget() : LoopImage("vantu-jbof-writer-bench.img", bench_bytes() + (256ull << 20), true) {}
};

LoopTarget& target() {
  static LoopTarget t;
  return t;
}

// The most recent fio figures, for the ratio the writers' run reports.
double g_fio_plain = 0;
double g_fio_sync = 0;

using vantu::bench::FioRun;

FioRun fio_once(const LoopTarget& t, bool fdatasync) {
  std::string args = "--name=ref --filename=" + t.dev() + " --ioengine=io_uring --direct=1 --bs=1M --iodepth=32 --rw=write --size=" +
                     std::to_string(bench_bytes());
  if (fdatasync) args += " --fdatasync=32";
  return vantu::bench::fio_json(args, "write");
}

void run_fio(benchmark::State& state, bool fdatasync) {
  LoopTarget& t = target();
  if (!t.error().empty()) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  for (auto _ : state) {
    FioRun r = fio_once(t, fdatasync);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.secs);
    state.counters["MiB_per_s"] = r.bw / kIo;
    (fdatasync ? g_fio_sync : g_fio_plain) = r.bw;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_FioWrite(benchmark::State& state) { run_fio(state, false); }
void BM_FioWriteFdatasync32(benchmark::State& state) { run_fio(state, true); }

// A one-drive set over the loop device, with the metrics its writers report into.
struct BenchSet {
  std::shared_ptr<vantu::metrics::Metrics> metrics = vantu::metrics::Metrics::create();
  std::unique_ptr<JbofManager> set;
  std::vector<AlignedBuffer> bufs;
  std::string error;

  explicit BenchSet(const LoopTarget& t) {
    std::vector<DriveHandle> drives;
    auto h = DriveHandle::open(t.dev());
    if (!h) {
      error = h.error().text;
      return;
    }
    drives.push_back(std::move(*h));
    auto m = JbofManager::create(std::move(drives), kIo, metrics, 0, std::nullopt);
    if (!m) {
      error = m.error().message();
      return;
    }
    set = std::move(*m);
    if (set->superblocks[0].total_slots < bench_bytes() / kIo) error = "drive too small for the run";
    for (std::size_t i = 0; i < kDepth; ++i) {
      bufs.emplace_back(kIo);
      std::memset(bufs.back().data(), 0x5A + static_cast<int>(i), kIo);
    }
  }

  // Writes the run's bytes once with 32 outstanding: 32 senders, each waiting for its reply
  // before it sends the next write, as request threads do. Bytes per second, or 0 on a failure.
  double run_once() {
    const std::uint64_t writes = bench_bytes() / kIo;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kDepth; ++i) {
      senders.emplace_back([&, i] {
        for (;;) {
          const std::uint64_t n = next.fetch_add(1);
          if (n >= writes) return;
          auto [tx, rx] = WriteReply::make();
          // As the write path spreads chunks: the placement key picks the writer.
          set->writers[n % writers_used()].tx.send(
              DriveWrite::lent(bufs[i].data(), kIo, n, static_cast<std::uint32_t>(n), 0, std::move(tx)));
          auto r = rx.wait();
          if (!r || !*r) failed = true;
        }
      });
    }
    for (auto& t : senders) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed ? 0 : static_cast<double>(writes * kIo) / secs;
  }

  void report(benchmark::State& state) const {
    std::uint64_t fsyncs = 0, covered = 0;
    for (const auto& w : set->writers) {
      fsyncs += w.stats->fsyncs.load();
      covered += w.stats->fsync_covered.load();
    }
    state.counters["fsyncs"] = static_cast<double>(fsyncs);
    state.counters["fsync_batch_mean"] = fsyncs ? static_cast<double>(covered) / static_cast<double>(fsyncs) : 0;
    const auto wl = metrics->iouring_write_us->snapshot();
    const auto fl = metrics->iouring_fsync_us->snapshot();
    if (wl.count) state.counters["write_us_mean"] = wl.sum / static_cast<double>(wl.count);
    if (fl.count) state.counters["fsync_us_mean"] = fl.sum / static_cast<double>(fl.count);
    const auto hist = metrics->iouring_fsync_batch_size->snapshot();
    const auto& bounds = metrics->iouring_fsync_batch_size->bounds();
    std::string dist;
    std::uint64_t prev = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      const std::uint64_t in = hist.cumulative[i] - prev;
      prev = hist.cumulative[i];
      if (in) dist += "<=" + std::to_string(static_cast<int>(bounds[i])) + ":" + std::to_string(in) + " ";
    }
    state.SetLabel("fsync batch sizes " + dist);
  }
};

void BM_JbofWriters(benchmark::State& state) {
  LoopTarget& t = target();
  if (!t.error().empty()) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  BenchSet b(t);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    const double bw = b.run_once();
    if (bw == 0) {
      state.SkipWithError("a write failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(bench_bytes()) / bw);
    state.counters["MiB_per_s"] = bw / kIo;
    if (g_fio_plain > 0) state.counters["vs_fio"] = bw / g_fio_plain;
    if (g_fio_sync > 0) state.counters["vs_fio_fdatasync32"] = bw / g_fio_sync;
  }
  b.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

// Paired rounds for a noisy machine: fio, fio with fdatasync, then the writers, again and again;
// each round's ratios come from neighbouring runs. Reports the median and spread of the ratios.
void BM_WritersVsFioRounds(benchmark::State& state) {
  LoopTarget& t = target();
  if (!t.error().empty()) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  BenchSet b(t);
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const int rounds = static_cast<int>(state.range(0));
  std::vector<double> plain, sync, mine, r_plain, r_sync;
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
      FioRun f = fio_once(t, false);
      FioRun fs = fio_once(t, true);
      if (!f.error.empty() || !fs.error.empty()) {
        state.SkipWithError((f.error.empty() ? fs.error : f.error).c_str());
        return;
      }
      const double bw = b.run_once();
      if (bw == 0) {
        state.SkipWithError("a write failed");
        return;
      }
      plain.push_back(f.bw);
      sync.push_back(fs.bw);
      mine.push_back(bw);
      r_plain.push_back(bw / f.bw);
      r_sync.push_back(bw / fs.bw);
      total += static_cast<double>(bench_bytes()) / bw;
    }
    state.SetIterationTime(total);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["fio_MiBps_med"] = median(plain) / kIo;
  state.counters["fio_fdatasync32_MiBps_med"] = median(sync) / kIo;
  state.counters["writers_MiBps_med"] = median(mine) / kIo;
  state.counters["vs_fio_med"] = median(r_plain);
  state.counters["vs_fio_min"] = *std::min_element(r_plain.begin(), r_plain.end());
  state.counters["vs_fio_max"] = *std::max_element(r_plain.begin(), r_plain.end());
  state.counters["vs_fio_fdatasync32_med"] = median(r_sync);
  b.report(state);
}

// fio first, so the writers' run can report its ratio to both references of the same run.
BENCHMARK(BM_FioWrite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FioWriteFdatasync32)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbofWriters)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritersVsFioRounds)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
