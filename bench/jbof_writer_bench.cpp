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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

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

std::string run_capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// A fully written image file (no unwritten extents left to convert) behind a loop device.
struct LoopTarget {
  std::string image;
  std::string dev;
  std::string error;
  std::uint64_t size = 0;

  LoopTarget() {
    const char* dir = std::getenv("VANTU_BENCH_DIR");
    image = std::string(dir ? dir : "/tmp") + "/vantu-jbof-writer-bench.img";
    // Room for the run plus the drive set's metadata.
    size = bench_bytes() + (256ull << 20);
    int fd = ::open(image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0) {
      error = "cannot create " + image;
      return;
    }
    std::vector<char> zeros(kIo, 0);
    for (std::uint64_t off = 0; off < size; off += kIo)
      if (::pwrite(fd, zeros.data(), kIo, static_cast<off_t>(off)) != static_cast<ssize_t>(kIo)) {
        error = "cannot fill " + image;
        ::close(fd);
        return;
      }
    ::fsync(fd);
    ::close(fd);
    int st = 0;
    dev = run_capture("losetup --find --show --direct-io=on '" + image + "' 2>/dev/null", &st);
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    if (st != 0 || dev.empty()) {
      dev.clear();
      error = "losetup could not attach a loop device (needs root)";
    }
  }
  ~LoopTarget() {
    if (!dev.empty()) {
      int st = 0;
      (void)run_capture("losetup -d '" + dev + "'", &st);
    }
    ::unlink(image.c_str());
  }
};

LoopTarget& target() {
  static LoopTarget t;
  return t;
}

// The most recent fio figures, for the ratio the writers' run reports.
double g_fio_plain = 0;
double g_fio_sync = 0;

void run_fio(benchmark::State& state, bool fdatasync) {
  LoopTarget& t = target();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  std::string cmd = "fio --name=ref --filename=" + t.dev +
                    " --ioengine=io_uring --direct=1 --bs=1M --iodepth=32 --rw=write --size=" +
                    std::to_string(bench_bytes()) + " --output-format=json";
  if (fdatasync) cmd += " --fdatasync=32";
  cmd += " 2>/dev/null";
  for (auto _ : state) {
    int st = 0;
    const std::string out = run_capture(cmd, &st);
    if (st != 0) {
      state.SkipWithError("fio failed (is it installed?)");
      return;
    }
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("jobs") || j["jobs"].empty()) {
      state.SkipWithError("cannot parse fio's output");
      return;
    }
    const auto& w = j["jobs"][0]["write"];
    const double bw = w["bw_bytes"].get<double>();
    const double ms = w["runtime"].get<double>();
    state.SetIterationTime(ms / 1000.0);
    state.counters["MiB_per_s"] = bw / kIo;
    (fdatasync ? g_fio_sync : g_fio_plain) = bw;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_bytes()));
}

void BM_FioWrite(benchmark::State& state) { run_fio(state, false); }
void BM_FioWriteFdatasync32(benchmark::State& state) { run_fio(state, true); }

void BM_JbofWriters(benchmark::State& state) {
  LoopTarget& t = target();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  auto metrics = vantu::metrics::Metrics::create();
  std::vector<DriveHandle> drives;
  auto h = DriveHandle::open(t.dev);
  if (!h) {
    state.SkipWithError(h.error().text.c_str());
    return;
  }
  drives.push_back(std::move(*h));
  auto m = JbofManager::create(std::move(drives), kIo, metrics, 0, std::nullopt);
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  JbofManager& set = **m;
  const std::uint64_t writes = bench_bytes() / kIo;
  if (set.superblocks[0].total_slots < writes) {
    state.SkipWithError("drive too small for the run");
    return;
  }
  std::vector<AlignedBuffer> bufs;
  for (std::size_t i = 0; i < kDepth; ++i) {
    bufs.emplace_back(kIo);
    std::memset(bufs.back().data(), 0x5A + static_cast<int>(i), kIo);
  }
  bool failed = false;
  for (auto _ : state) {
    struct Out {
      WriteReply::Rx rx;
      std::size_t buf;
    };
    std::deque<Out> window;
    std::vector<std::size_t> free_bufs;
    for (std::size_t i = 0; i < kDepth; ++i) free_bufs.push_back(i);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t next = 0;
    while (next < writes || !window.empty()) {
      while (next < writes && !free_bufs.empty()) {
        const std::size_t b = free_bufs.back();
        free_bufs.pop_back();
        auto [tx, rx] = WriteReply::make();
        // As the write path spreads chunks: the placement key picks the writer.
        const std::uint64_t key = next;
        set.writers[key % set.writers_per_drive].tx.send(
            DriveWrite::lent(bufs[b].data(), kIo, key, static_cast<std::uint32_t>(next), 0, std::move(tx)));
        window.push_back(Out{std::move(rx), b});
        ++next;
      }
      Out o = std::move(window.front());
      window.pop_front();
      auto r = o.rx.wait();
      if (!r || !*r) failed = true;
      free_bufs.push_back(o.buf);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    const double bw = static_cast<double>(writes * kIo) / secs;
    state.counters["MiB_per_s"] = bw / kIo;
    if (g_fio_plain > 0) state.counters["vs_fio"] = bw / g_fio_plain;
    if (g_fio_sync > 0) state.counters["vs_fio_fdatasync32"] = bw / g_fio_sync;
  }
  if (failed) state.SkipWithError("a write failed");
  std::uint64_t fsyncs = 0, covered = 0;
  for (const auto& w : set.writers) {
    fsyncs += w.stats->fsyncs.load();
    covered += w.stats->fsync_covered.load();
  }
  state.counters["fsyncs"] = static_cast<double>(fsyncs);
  state.counters["fsync_batch_mean"] = fsyncs ? static_cast<double>(covered) / static_cast<double>(fsyncs) : 0;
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * writes * kIo));
}

// fio first, so the writers' run can report its ratio to both references of the same run.
BENCHMARK(BM_FioWrite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FioWriteFdatasync32)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JbofWriters)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
