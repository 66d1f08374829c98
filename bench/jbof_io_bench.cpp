// The drive set's own write and read of 1 MiB values (block size 1 MiB, 32 threads) on one loop
// device over an ext4 image, beside `fio --ioengine=io_uring --direct=1 --bs=1M --iodepth=32`
// with --rw=write and --rw=read on the same device in the same run; then the same values from
// and into buffers one byte past 4 KiB alignment, and the write once more with `sync_journal` set
// (each write's journal record durable before it returns). Every drive-set write's bytes are
// durable when it returns (the writers answer after an fdatasync); plain fio's writes are not.
//
// Needs root (losetup) and fio. The image lives in VANTU_BENCH_DIR (default /tmp, which must not
// be tmpfs); VANTU_BENCH_BYTES sets the bytes per run (default 2 GiB).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loop_image.hpp"
#include "server/src/storage/jbof/manager.hpp"

using namespace vantu::storage::jbof;

namespace {

constexpr std::uint64_t kIo = 1 << 20;
constexpr int kThreads = 32;

std::uint64_t bench_bytes() {
  if (const char* s = std::getenv("VANTU_BENCH_BYTES")) return std::max<std::uint64_t>(std::strtoull(s, nullptr, 10) / kIo, 1) * kIo;
  return 2ull << 30;
}

// A filled image (no unwritten extents left to convert): the values plus the set's metadata.
struct LoopTarget : vantu::bench::LoopImage {
  LoopTarget() : LoopImage("vantu-jbof-io-bench.img", bench_bytes() + (512ull << 20), true, 0x5A) {}
  // The set goes before the device is detached.
  ~LoopTarget() { set.reset(); }

  // The drive set over the device, made once fio is done with it.
  JbofManager* drive_set() {
    if (set || !error_.empty()) return set.get();
    auto h = DriveHandle::open(dev());
    if (!h) {
      error_ = "cannot open " + dev() + ": " + h.error().message();
      return nullptr;
    }
    std::vector<DriveHandle> drives;
    drives.push_back(std::move(*h));
    auto made = JbofManager::create(std::move(drives), kIo, nullptr, 0, std::nullopt);
    if (!made) {
      error_ = "cannot create the drive set: " + made.error().message();
      return nullptr;
    }
    set = std::move(*made);
    return set.get();
  }
  std::unique_ptr<JbofManager> set;
};

LoopTarget& target() {
  static LoopTarget t;
  return t;
}

double g_fio_write = 0;
double g_fio_read = 0;

// One fio run: bytes per second and seconds (0 when fio failed).
std::pair<double, double> fio_once(const LoopTarget& t, const std::string& rw, const std::string& extra = "") {
  const auto r = vantu::bench::fio_json("--name=ref --filename=" + t.dev() +
                                            " --ioengine=io_uring --direct=1 --bs=1M --iodepth=32 --rw=" + rw +
                                            " --size=" + std::to_string(bench_bytes()) + extra,
                                        rw);
  return {r.bw, r.secs};
}

void BM_Fio(benchmark::State& state, const char* rw) {
  LoopTarget& t = target();
  if (!t.error().empty()) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto [bw, secs] = fio_once(t, rw);
    if (bw == 0) {
      state.SkipWithError("fio failed (is it installed?)");
      return;
    }
    state.SetIterationTime(secs);
    state.counters["MiB_per_s"] = bw / kIo;
    (std::string(rw) == "write" ? g_fio_write : g_fio_read) = bw;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

struct Buffers {
  Buffers() {
    for (int i = 0; i < kThreads; ++i) {
      bufs.emplace_back(kIo + 4096);
      std::memset(bufs.back().data(), 0x30 + i, kIo + 4096);
    }
  }
  std::vector<AlignedBuffer> bufs;
};

// 32 threads store (or read) values 0 .. n-1, each taking the next id from a shared counter:
// bytes per second and seconds, or an error text.
struct SetRun {
  double bw = 0;
  double secs = 0;
  std::string error;
};
SetRun set_once(JbofManager& set, Buffers& b, bool write, bool aligned) {
  const std::uint64_t values = bench_bytes() / kIo;
  std::atomic<std::uint64_t> next{0};
  std::string first_error;
  std::mutex err_mu;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::uint8_t* p = b.bufs[i].data() + (aligned ? 0 : 1);
      for (std::uint64_t id; (id = next.fetch_add(1)) < values;) {
        std::expected<void, JbofError> r = write ? set.write_block(id, std::span<const std::uint8_t>(p, kIo))
                                                 : set.read_into_value(id, std::span<std::uint8_t>(p, kIo));
        if (!r) {
          std::lock_guard lk(err_mu);
          if (first_error.empty()) first_error = r.error().message();
        }
      }
    });
  for (auto& th : threads) th.join();
  SetRun run;
  run.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.bw = static_cast<double>(values * kIo) / run.secs;
  if (!first_error.empty()) run.error = "drive-set I/O failed: " + first_error;
  return run;
}

void BM_Set(benchmark::State& state, bool write, bool aligned, bool sync_journal = false) {
  LoopTarget& t = target();
  JbofManager* set = t.drive_set();
  if (!set) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  Buffers bufs;
  for (auto _ : state) {
    // With sync_journal each write also waits for its journal record to be durable.
    set->sync_journal = sync_journal;
    SetRun r = set_once(*set, bufs, write, aligned);
    set->sync_journal = false;
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.secs);
    state.counters["MiB_per_s"] = r.bw / kIo;
    const double ref = write ? g_fio_write : g_fio_read;
    if (ref > 0) state.counters["vs_fio"] = r.bw / ref;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Paired rounds for a shared, noisy machine: fio write (plain, then with --fdatasync=32), set
// write, fio read, set read, again and again on the same device (fio overwrites the set's data
// region; the set's reads follow its own writes of the same round, which rewrite the extents in
// place).
void BM_PairedRounds(benchmark::State& state) {
  LoopTarget& t = target();
  JbofManager* set = t.drive_set();
  if (!set) {
    state.SkipWithError(t.error().c_str());
    return;
  }
  Buffers bufs;
  for (auto _ : state) {
    std::vector<double> fw, fs, fr, sw, sr, rw, rs, rr;
    double total = 0;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto [fwb, fws] = fio_once(t, "write");
      // A reference as durable as the set's writes, which are answered after an fdatasync.
      auto [fsb, fss] = fio_once(t, "write", " --fdatasync=32");
      SetRun w = set_once(*set, bufs, true, true);
      auto [frb, frs] = fio_once(t, "read");
      SetRun r = set_once(*set, bufs, false, true);
      if (fwb == 0 || fsb == 0 || frb == 0 || !w.error.empty() || !r.error.empty()) {
        state.SkipWithError(!w.error.empty() ? w.error.c_str() : !r.error.empty() ? r.error.c_str() : "fio failed");
        return;
      }
      fw.push_back(fwb / kIo);
      fs.push_back(fsb / kIo);
      rs.push_back(w.bw / fsb);
      fr.push_back(frb / kIo);
      sw.push_back(w.bw / kIo);
      sr.push_back(r.bw / kIo);
      rw.push_back(w.bw / fwb);
      rr.push_back(r.bw / frb);
      total += w.secs + r.secs;
    }
    state.SetIterationTime(total);
    state.counters["fio_write_MiBps_med"] = median(fw);
    state.counters["set_write_MiBps_med"] = median(sw);
    state.counters["write_vs_fio_med"] = median(rw);
    state.counters["write_vs_fio_min"] = *std::min_element(rw.begin(), rw.end());
    state.counters["fio_write_fdatasync32_MiBps_med"] = median(fs);
    state.counters["write_vs_fio_fdatasync32_med"] = median(rs);
    state.counters["fio_read_MiBps_med"] = median(fr);
    state.counters["set_read_MiBps_med"] = median(sr);
    state.counters["read_vs_fio_med"] = median(rr);
    state.counters["read_vs_fio_min"] = *std::min_element(rr.begin(), rr.end());
  }
}

void BM_FioWrite(benchmark::State& s) { BM_Fio(s, "write"); }
void BM_FioRead(benchmark::State& s) { BM_Fio(s, "read"); }
void BM_JbofWrite(benchmark::State& s) { BM_Set(s, true, true); }
void BM_JbofRead(benchmark::State& s) { BM_Set(s, false, true); }
void BM_JbofWriteSyncJournal(benchmark::State& s) { BM_Set(s, true, true, true); }
void BM_JbofWriteUnaligned(benchmark::State& s) { BM_Set(s, true, false); }
void BM_JbofReadUnaligned(benchmark::State& s) { BM_Set(s, false, false); }

// fio first, on the bare device, so each drive-set run can report its ratio to the same run's fio.
BENCHMARK(BM_FioWrite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FioRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbofWrite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbofRead)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbofWriteSyncJournal)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbofWriteUnaligned)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbofReadUnaligned)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedRounds)->Arg(5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
