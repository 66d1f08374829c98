// `drive bench latency` (single calls timed one at a time) and `drive bench recovery` (how long a
// set takes to open after a clean shutdown and after a crash).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/src/drivebench/drive_bench.hpp"
#include "server/src/storage/jbof/registry.hpp"

namespace vantu::main_linux::drivebench {

namespace jb = storage::jbof;
using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

namespace {

constexpr std::uint8_t kPattern = 0xAB;

double micros(Nanos d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1e6;
}

Nanos since(Clock::time_point a, Clock::time_point b) {
  return b <= a ? Nanos{0} : std::chrono::duration_cast<Nanos>(b - a);
}

Json device_list(const std::vector<std::string>& paths) {
  Json j = Json::array();
  for (const auto& p : paths) j.push_back(p);
  return j;
}

vantu::Status write_one(Engine& e, std::uint64_t id, std::uint64_t len) {
  auto buf = PatternBuffer::make(static_cast<std::size_t>(len), kPattern);
  if (!buf) return vantu::fail("failed to allocate a write buffer");
  if (auto w = e.write_block(id, buf->bytes()); !w) return vantu::fail(w.error().message());
  return {};
}

Json stats_json(const latency::Stats& s) {
  Json j;
  j["op"] = s.op;
  j["min_us"] = s.min_us;
  j["avg_us"] = s.avg_us;
  j["p50_us"] = s.p50_us;
  j["p90_us"] = s.p90_us;
  j["p99_us"] = s.p99_us;
  j["p999_us"] = s.p999_us;
  j["max_us"] = s.max_us;
  return j;
}

void print_stats(const latency::Stats& s) {
  out(fmt::format("  Min:   {:>10.2f} µs\n", s.min_us));
  out(fmt::format("  Avg:   {:>10.2f} µs\n", s.avg_us));
  out(fmt::format("  P50:   {:>10.2f} µs\n", s.p50_us));
  out(fmt::format("  P90:   {:>10.2f} µs\n", s.p90_us));
  out(fmt::format("  P99:   {:>10.2f} µs\n", s.p99_us));
  out(fmt::format("  P99.9: {:>10.2f} µs\n", s.p999_us));
  out(fmt::format("  Max:   {:>10.2f} µs\n", s.max_us));
}

// Opens `paths` again as an existing set; the clock covers the engine's open alone.
vantu::Result<std::pair<std::unique_ptr<Engine>, Nanos>> timed_open(const Targets& t,
                                                                    std::shared_ptr<const jb::JbofSeams> seams) {
  auto opened = open_target(t.paths, t.test_files);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<jb::DriveHandle> drives;
  for (auto& o : *opened) {
    jb::DriveHandle h;
    h.path = o.path;
    h.size_bytes = o.size;
    h.fd = std::move(o.fd);
    h.is_block_device = o.not_regular;
    drives.push_back(std::move(h));
  }
  const jb::KeyCheck none{};
  const auto t0 = Clock::now();
  auto m = Engine::open(std::move(drives), nullptr, jb::kDefaultFlapThreshold, false, none, std::move(seams));
  const auto t1 = Clock::now();
  if (!m) return vantu::fail(m.error().message());
  return std::pair{std::move(*m), since(t0, t1)};
}

}  // namespace

namespace latency {

Stats stats(std::string_view op, std::vector<Nanos>& samples) {
  Stats s;
  s.op = std::string(op);
  const std::size_t n = samples.size();
  if (n == 0) {
    warn(fmt::format("Warning: no {} latency samples collected\n", op));
    return s;
  }
  std::sort(samples.begin(), samples.end());
  unsigned __int128 sum = 0;
  for (const Nanos d : samples) sum += static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  const Nanos mean{static_cast<std::int64_t>(sum / n)};
  auto pct = [&](double p) {
    const auto idx = static_cast<std::size_t>(static_cast<double>(n) * p);
    return samples[std::min(n - 1, idx)];
  };
  s.min_us = micros(samples.front());
  s.avg_us = micros(mean);
  s.p50_us = micros(pct(0.5));
  s.p90_us = micros(pct(0.9));
  s.p99_us = micros(pct(0.99));
  s.p999_us = micros(pct(0.999));
  s.max_us = micros(samples.back());
  return s;
}

vantu::Status run(Args args) { return run_with(std::move(args), Hooks{}); }

vantu::Status run_with(Args a, const Hooks& hooks) {
  const std::uint64_t B = a.block_size, D = a.data_size, I = a.iterations;
  std::uint64_t file_size = 0;
  if (!a.devices) {
    if (a.num_drives == 0) return vantu::fail("--num-drives must be at least 1 when the benchmark runs on test files");
    const std::uint64_t ops = I + 100;
    auto size = ops < I ? std::nullopt : mul_add((ops + a.num_drives - 1) / a.num_drives, B + 4608, 33554432);
    if (!size || B + 4608 < B) return vantu::fail("the test files for these settings would exceed 2^64 bytes");
    file_size = *size;
  }
  auto targets = choose_targets(a.devices, a.dir, a.num_drives, file_size);
  if (!targets) return std::unexpected(std::move(targets.error()));
  {
    auto opened = open_target(targets->paths, targets->test_files);
    if (!opened) return std::unexpected(std::move(opened.error()));
    out(fmt::format("Using {} devices\n", opened->size()));
  }
  auto engine = create_engine(*targets, B, hooks.seams);
  if (!engine) return std::unexpected(std::move(engine.error()));
  Engine& e = **engine;

  for (std::uint64_t id = 0; id < 100; ++id)
    if (auto w = write_one(e, id, D); !w) return w;
  std::vector<Nanos> writes, reads;
  if (I <= (1ull << 32)) {
    writes.reserve(static_cast<std::size_t>(I));
    reads.reserve(static_cast<std::size_t>(I));
  }
  for (std::uint64_t j = 0; j < I; ++j) {
    const auto t0 = Clock::now();
    auto w = write_one(e, 100 + j, D);
    const auto t1 = Clock::now();
    if (!w) return w;
    writes.push_back(since(t0, t1));
  }
  for (std::uint64_t j = 0; j < I; ++j) {
    const auto t0 = Clock::now();
    {
      auto r = e.read_block(100 + j, D);
      if (!r) return vantu::fail(r.error().message());
    }
    const auto t1 = Clock::now();
    reads.push_back(since(t0, t1));
  }
  const Stats ws = stats("write", writes);
  const Stats rs = stats("read", reads);
  out(fmt::format("Latency Results ({}KB data, {} iterations):\n", D / 1024, I));
  out("\n");
  out("WRITE Latency:\n");
  print_stats(ws);
  out("\n");
  out("READ Latency:\n");
  print_stats(rs);
  engine->reset();
  if (targets->test_files) remove_test_files(targets->dir, targets->paths.size());

  if (a.output) {
    Json j;
    j["benchmark"] = "latency";
    j["config"]["devices"] = device_list(targets->paths);
    j["config"]["block_size"] = B;
    j["config"]["data_size"] = D;
    j["config"]["iterations"] = I;
    j["result"]["data_size_bytes"] = D;
    j["result"]["iterations"] = I;
    j["result"]["write"] = stats_json(ws);
    j["result"]["read"] = stats_json(rs);
    if (auto w = write_result_file(*a.output, render_json(j)); !w) return w;
    out(fmt::format("\nResults saved to: {}\n", *a.output));
  }
  return {};
}

}  // namespace latency

namespace recovery {

vantu::Status run(Args args) { return run_with(std::move(args), Hooks{}); }

vantu::Status run_with(Args a, const Hooks& hooks) {
  const std::uint64_t B = a.block_size, D = a.data_size;
  std::uint64_t file_size = 0;
  if (!a.devices) {
    const std::uint64_t kmax =
        a.key_counts.empty() ? 100000 : *std::max_element(a.key_counts.begin(), a.key_counts.end());
    auto size = mul_add(kmax, B, 104857600);
    if (!size) return vantu::fail("the test files for these settings would exceed 2^64 bytes");
    file_size = std::max<std::uint64_t>(*size, 524288000);
  }
  auto targets = choose_targets(a.devices, a.dir, a.num_drives, file_size);
  if (!targets) return std::unexpected(std::move(targets.error()));
  out("=== Recovery Time Benchmarks ===\n");
  out(fmt::format("Using {} devices\n\n", targets->paths.size()));

  struct Row {
    std::uint64_t keys;
    double clean_ms, crash_ms, clean_kps, crash_kps;
  };
  std::vector<Row> rows;
  auto write_all = [&](Engine& e, std::uint64_t K) -> vantu::Status {
    for (std::uint64_t id = 0; id < K; ++id)
      if (auto w = write_one(e, id, D); !w) return w;
    return {};
  };
  auto ms = [](Nanos d) { return micros(d) / 1000.0; };

  for (const std::uint64_t K : a.key_counts) {
    out(fmt::format("Testing {} keys... ", K));
    // Clean: write, shut down, release; then time the open.
    Nanos clean{0};
    {
      auto engine = create_engine(*targets, B, hooks.seams);
      if (!engine) return std::unexpected(std::move(engine.error()));
      if (auto w = write_all(**engine, K); !w) return w;
      if (auto s = (*engine)->shutdown_set(); !s) return vantu::fail(s.error().message());
    }
    {
      auto opened = timed_open(*targets, hooks.seams);
      if (!opened) return std::unexpected(std::move(opened.error()));
      clean = opened->second;
      const std::uint64_t found = opened->first->block_count();
      if (found != K)
        return vantu::fail(fmt::format("Clean recovery key count mismatch: found {} blocks, expected {}", found, K));
    }
    // Crash: write, abandon as a crashed process would leave the drives, time the open. Each
    // write is acknowledged only once its journal record is on the drive (as with a server's
    // storage.sync_journal), so that nothing needs flushing when the instance is abandoned: it
    // stops every worker, flushes nothing and writes nothing more, and is released only after the
    // next instance has recovered the set.
    Nanos crash{0};
    {
      auto engine = create_engine(*targets, B, hooks.crash_seams ? hooks.crash_seams() : hooks.seams);
      if (!engine) return std::unexpected(std::move(engine.error()));
      (*engine)->sync_journal = true;
      if (auto w = write_all(**engine, K); !w) return w;
      if (hooks.after_crash_writes) hooks.after_crash_writes(targets->paths);
      (*engine)->abandon();
      if (hooks.after_abandon) hooks.after_abandon(targets->paths);
      auto opened = timed_open(*targets, hooks.seams);
      if (!opened) return std::unexpected(std::move(opened.error()));
      crash = opened->second;
      const std::uint64_t found = opened->first->block_count();
      const std::uint64_t floor = K < 10 ? 0 : K - 10;
      if (found < floor)
        return vantu::fail(
            fmt::format("Crash recovery lost too many keys: found {} blocks, expected at least {}", found, floor));
    }
    const double clean_s = micros(clean) / 1e6, crash_s = micros(crash) / 1e6;
    Row r{K, ms(clean), ms(crash), per_second(static_cast<double>(K), clean_s),
          per_second(static_cast<double>(K), crash_s)};
    rows.push_back(r);
    out(fmt::format("clean: {}ms ({} keys/s), crash: {}ms ({} keys/s)\n", fixed(r.clean_ms, 2), fixed(r.clean_kps, 0),
                    fixed(r.crash_ms, 2), fixed(r.crash_kps, 0)));
  }

  out("\nRecovery Performance Summary:\n");
  out(fmt::format("{:>12} {:>15} {:>15} {:>15} {:>15}\n", "Keys", "Clean (ms)", "Crash (ms)", "Clean (k/s)",
                  "Crash (k/s)"));
  out(std::string(75, '-') + "\n");
  for (const Row& r : rows)
    out(fmt::format("{:>12} {:>15} {:>15} {:>15} {:>15}\n", r.keys, fixed(r.clean_ms, 2), fixed(r.crash_ms, 2),
                    fixed(r.clean_kps, 0), fixed(r.crash_kps, 0)));
  if (targets->test_files) remove_test_files(targets->dir, targets->paths.size());

  if (a.output) {
    Json results = Json::array();
    for (const Row& r : rows) {
      Json row;
      row["key_count"] = r.keys;
      row["clean_recovery_ms"] = r.clean_ms;
      row["crash_recovery_ms"] = r.crash_ms;
      row["keys_per_second_clean"] = r.clean_kps;
      row["keys_per_second_crash"] = r.crash_kps;
      results.push_back(std::move(row));
    }
    Json j;
    j["benchmark"] = "recovery";
    j["config"]["devices"] = device_list(targets->paths);
    j["config"]["block_size"] = B;
    j["config"]["data_size"] = D;
    j["results"] = std::move(results);
    if (auto w = write_result_file(*a.output, render_json(j)); !w) return w;
    out(fmt::format("\nResults saved to: {}\n", *a.output));
  }
  return {};
}

}  // namespace recovery

}  // namespace vantu::main_linux::drivebench
