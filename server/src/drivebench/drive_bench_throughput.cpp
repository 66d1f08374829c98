// `drive bench throughput` and `drive bench scalability`: many worker threads against one freshly
// formatted set per measured unit.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "server/src/drivebench/drive_bench.hpp"
#include "server/src/drivebench/drive_bench_workers.hpp"

namespace vantu::main_linux::drivebench {

namespace {

constexpr std::uint8_t kPattern = 0xAB;
constexpr std::uint8_t kMixedPattern = 0xCD;

Json device_list(const Targets& t) {
  Json j = Json::array();
  for (const auto& p : t.paths) j.push_back(p);
  return j;
}

}  // namespace

namespace throughput {

std::uint64_t test_file_size(const Args& a) {
  // ceil(floor(T × I × 3 / 2) / N) × (B + 4608) + 32 MiB; the caller has refused N = 0 and overflow.
  const unsigned __int128 h = static_cast<unsigned __int128>(a.threads) * a.iterations * 3 / 2;
  const unsigned __int128 per = (h + a.num_drives - 1) / a.num_drives;
  const unsigned __int128 size = per * (static_cast<unsigned __int128>(a.block_size) + 4608) + 33554432;
  return size > std::numeric_limits<std::uint64_t>::max() ? 0 : static_cast<std::uint64_t>(size);
}

vantu::Status run(Args args) { return run_with(std::move(args), Hooks{}); }

vantu::Status run_with(Args a, const Hooks& hooks) {
  const std::uint64_t T = a.threads, I = a.iterations, B = a.block_size;
  std::uint64_t ops = 0;
  if (!mul_add(T, I, 0) || !mul_add(T * I, 3, 0)) return vantu::fail("--threads × --iterations is too large");
  ops = T * I;
  std::uint64_t file_size = 0;
  if (!a.devices) {
    if (a.num_drives == 0) return vantu::fail("--num-drives must be at least 1 when the benchmark runs on test files");
    file_size = test_file_size(a);
    if (file_size == 0) return vantu::fail("the test files for these settings would exceed 2^64 bytes");
  }
  auto targets = choose_targets(a.devices, a.dir, a.num_drives, file_size);
  if (!targets) return std::unexpected(std::move(targets.error()));
  {
    auto opened = open_target(targets->paths, targets->test_files);
    if (!opened) return std::unexpected(std::move(opened.error()));
    out(fmt::format("Using {} devices:\n", opened->size()));
    for (std::size_t i = 0; i < opened->size(); ++i)
      out(fmt::format("  [{}] {} ({:.2f} GB)\n", i, (*opened)[i].path, static_cast<double>((*opened)[i].size) / 1e9));
  }

  Json results = Json::array();
  for (const std::uint64_t D : a.data_sizes) {
    out(fmt::format("\nTesting data_size={}KB...\n", D / 1024));
    auto engine = create_engine(*targets, B, hooks.seams);
    if (!engine) return std::unexpected(std::move(engine.error()));
    Engine& e = **engine;

    auto w = run_phase(T, true, "Warning: {} write errors during benchmark\n",
                       [&](std::uint64_t t, Counters& c) { write_loop(e, c, D, I, t, 0, kPattern); });
    if (!w) return std::unexpected(std::move(w.error()));
    auto r = run_phase(T, true, "Warning: {} read errors during benchmark\n",
                       [&](std::uint64_t t, Counters& c) { read_loop(e, c, D, I, t, ops); });
    if (!r) return std::unexpected(std::move(r.error()));
    auto m = run_phase(T, true, "Warning: {} I/O errors during mixed benchmark\n", [&](std::uint64_t t, Counters& c) {
      if (t % 2 == 0)
        write_loop(e, c, D, I, t, 2 * ops, kMixedPattern);
      else
        read_loop(e, c, D, I, t, ops);
    });
    if (!m) return std::unexpected(std::move(m.error()));
    engine->reset();

    const double write_mbps = to_mbps(static_cast<double>(w->bytes), w->seconds);
    const double read_mbps = to_mbps(static_cast<double>(r->bytes), r->seconds);
    const double mixed_mbps = to_mbps(static_cast<double>(m->bytes), m->seconds);
    // IOPS count the operations the workers were asked for; failures only lower the bytes.
    const double write_iops = per_second(static_cast<double>(ops), w->seconds);
    const double read_iops = per_second(static_cast<double>(ops), r->seconds);
    Json row;
    row["data_size_bytes"] = D;
    row["threads"] = T;
    row["write_mbps"] = write_mbps;
    row["write_gbps"] = write_mbps / 1000;
    row["write_iops"] = write_iops;
    row["read_mbps"] = read_mbps;
    row["read_gbps"] = read_mbps / 1000;
    row["read_iops"] = read_iops;
    row["mixed_mbps"] = mixed_mbps;
    row["mixed_gbps"] = mixed_mbps / 1000;
    results.push_back(std::move(row));

    out(fmt::format("  Write: {} MB/s ({} GiB/s), {} IOPS\n", fixed(write_mbps, 2), fixed(write_mbps / 1000, 2),
                    fixed(write_iops, 0)));
    out(fmt::format("  Read:  {} MB/s ({} GiB/s), {} IOPS\n", fixed(read_mbps, 2), fixed(read_mbps / 1000, 2),
                    fixed(read_iops, 0)));
    out(fmt::format("  Mixed: {} MB/s ({} GiB/s)\n", fixed(mixed_mbps, 2), fixed(mixed_mbps / 1000, 2)));
  }

  if (targets->test_files) remove_test_files(targets->dir, targets->paths.size());
  if (a.output) {
    Json j;
    j["benchmark"] = "throughput";
    j["config"]["devices"] = device_list(*targets);
    j["config"]["block_size"] = B;
    j["config"]["iterations"] = I;
    j["config"]["threads"] = T;
    j["results"] = std::move(results);
    if (auto w = write_result_file(*a.output, render_json(j)); !w) return w;
    out(fmt::format("Results saved to: {}\n", *a.output));
  }
  return {};
}

}  // namespace throughput

namespace scalability {

namespace {

struct Point {
  double write_mbps = 0, read_mbps = 0, write_iops = 0, read_iops = 0;
};

// One measuring point: a fresh set over `t`, a write phase and a read phase with `threads`
// workers of `I` operations each, no barrier.
vantu::Result<Point> measure(const Targets& t, const Args& a, std::uint64_t threads, const Hooks& hooks) {
  const std::uint64_t D = a.data_size, I = a.iterations;
  if (!mul_add(threads, I, 0)) return vantu::fail("--thread-counts × --iterations is too large");
  auto engine = create_engine(t, a.block_size, hooks.seams);
  if (!engine) return std::unexpected(std::move(engine.error()));
  Engine& e = **engine;
  const std::uint64_t ops = threads * I;
  auto w = run_phase(threads, false, "Warning: {} write errors during benchmark\n",
                     [&](std::uint64_t k, Counters& c) { write_loop(e, c, D, I, k, 0, kPattern); });
  if (!w) return std::unexpected(std::move(w.error()));
  auto r = run_phase(threads, false, "Warning: {} read errors during benchmark\n",
                     [&](std::uint64_t k, Counters& c) { read_loop(e, c, D, I, k, ops); });
  if (!r) return std::unexpected(std::move(r.error()));
  engine->reset();
  Point p;
  p.write_mbps = to_mbps(static_cast<double>(w->bytes), w->seconds);
  p.read_mbps = to_mbps(static_cast<double>(r->bytes), r->seconds);
  p.write_iops = per_second(static_cast<double>(ops), w->seconds);
  p.read_iops = per_second(static_cast<double>(ops), r->seconds);
  return p;
}

Json scaling_row(const char* name, std::uint64_t n, const Point& p) {
  Json row;
  row[name] = n;
  row["write_mbps"] = p.write_mbps;
  row["read_mbps"] = p.read_mbps;
  row["write_iops"] = p.write_iops;
  row["read_iops"] = p.read_iops;
  return row;
}

// Writes K blocks on this thread, then times min(K, 10000) lookups.
vantu::Result<Json> key_point(const Targets& t, const Args& a, std::uint64_t K, const Hooks& hooks) {
  out(fmt::format("Testing {} keys... ", K));
  auto engine = create_engine(t, a.block_size, hooks.seams);
  if (!engine) return std::unexpected(std::move(engine.error()));
  Engine& e = **engine;
  for (std::uint64_t id = 0; id < K; ++id) {
    auto buf = PatternBuffer::make(static_cast<std::size_t>(a.data_size), kPattern);
    if (!buf) return vantu::fail("failed to allocate a write buffer");
    if (auto w = e.write_block(id, buf->bytes()); !w) return vantu::fail(w.error().message());
  }
  const std::uint64_t n = std::min<std::uint64_t>(K, 10000);
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t found = 0;
  for (std::uint64_t j = 0; j < n; ++j) found += e.contains(j % K) ? 1 : 0;
  const auto t1 = std::chrono::steady_clock::now();
  (void)found;
  const double rate = per_second(static_cast<double>(n), elapsed_seconds(t0, t1));
  const std::uint64_t memory = 48 * K;
  Json row;
  row["key_count"] = K;
  row["lookup_ops_per_sec"] = rate;
  row["memory_bytes"] = memory;
  row["bytes_per_key"] =
      K == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(memory) / static_cast<double>(K);
  // The index memory is not measured: 48 bytes per key is an estimate, as "~" says.
  out(fmt::format("{} lookups/s, ~{:.1f} bytes/key\n", fixed(rate, 0), 48.0));
  engine->reset();
  return row;
}

Targets first(const Targets& t, std::uint64_t n) {
  Targets s = t;
  s.paths.resize(std::min<std::size_t>(s.paths.size(), static_cast<std::size_t>(n)));
  return s;
}

}  // namespace

vantu::Status run(Args args) { return run_with(std::move(args), Hooks{}); }

vantu::Status run_with(Args a, const Hooks& hooks) {
  const std::uint64_t B = a.block_size, D = a.data_size, I = a.iterations;
  Json drive_scaling = Json::array(), thread_scaling = Json::array(), key_scaling = Json::array();
  auto thread_line = [](const Point& p) {
    out(fmt::format("W: {} MB/s ({} IOPS), R: {} MB/s ({} IOPS)\n", fixed(p.write_mbps, 2), fixed(p.write_iops, 0),
                    fixed(p.read_mbps, 2), fixed(p.read_iops, 0)));
  };

  if (a.devices) {
    auto targets = choose_targets(a.devices, a.dir, 0, 0);
    if (!targets) return std::unexpected(std::move(targets.error()));
    out(fmt::format("=== Thread Count Scaling (using {} devices) ===\n", targets->paths.size()));
    for (const std::uint64_t T : a.thread_counts) {
      out(fmt::format("Testing {} threads... ", T));
      auto p = measure(*targets, a, T, hooks);
      if (!p) return std::unexpected(std::move(p.error()));
      thread_scaling.push_back(scaling_row("threads", T, *p));
      thread_line(*p);
    }
    out("\n=== Key Count Scaling ===\n");
    for (const std::uint64_t K : a.key_counts) {
      auto row = key_point(*targets, a, K, hooks);
      if (!row) return std::unexpected(std::move(row.error()));
      key_scaling.push_back(std::move(*row));
    }
  } else {
    const std::uint64_t tmax =
        a.thread_counts.empty() ? 8 : *std::max_element(a.thread_counts.begin(), a.thread_counts.end());
    const std::uint64_t dmax =
        a.drive_counts.empty() ? 4 : *std::max_element(a.drive_counts.begin(), a.drive_counts.end());
    const std::uint64_t kmax =
        a.key_counts.empty() ? 1000 : *std::max_element(a.key_counts.begin(), a.key_counts.end());
    auto bi = mul_add(B, I, 0);
    auto s1 = bi ? mul_add(*bi, std::max<std::uint64_t>(tmax, 4), 16777216) : std::nullopt;
    const unsigned __int128 keys = static_cast<unsigned __int128>(kmax - kmax / 2) * B * 11 / 10;
    if (!s1 || keys > std::numeric_limits<std::uint64_t>::max())
      return vantu::fail("the test files for these settings would exceed 2^64 bytes");
    const std::uint64_t s2 = std::max<std::uint64_t>(*s1, static_cast<std::uint64_t>(keys));

    out("=== Drive Count Scaling ===\n");
    auto drives = choose_targets(std::nullopt, a.dir, dmax, *s1);
    if (!drives) return std::unexpected(std::move(drives.error()));
    for (const std::uint64_t n : a.drive_counts) {
      out(fmt::format("Testing {} drives... ", n));
      auto p = measure(first(*drives, n), a, 4, hooks);
      if (!p) return std::unexpected(std::move(p.error()));
      drive_scaling.push_back(scaling_row("num_drives", n, *p));
      out(fmt::format("W: {} MB/s, R: {} MB/s\n", fixed(p->write_mbps, 2), fixed(p->read_mbps, 2)));
    }
    remove_test_files(a.dir, dmax);

    out("\n=== Thread Count Scaling ===\n");
    auto four = choose_targets(std::nullopt, a.dir, 4, *s1);
    if (!four) return std::unexpected(std::move(four.error()));
    for (const std::uint64_t T : a.thread_counts) {
      out(fmt::format("Testing {} threads... ", T));
      auto p = measure(*four, a, T, hooks);
      if (!p) return std::unexpected(std::move(p.error()));
      thread_scaling.push_back(scaling_row("threads", T, *p));
      thread_line(*p);
    }
    remove_test_files(a.dir, 4);

    out("\n=== Key Count Scaling ===\n");
    auto two = choose_targets(std::nullopt, a.dir, 2, s2);
    if (!two) return std::unexpected(std::move(two.error()));
    for (const std::uint64_t K : a.key_counts) {
      auto row = key_point(*two, a, K, hooks);
      if (!row) return std::unexpected(std::move(row.error()));
      key_scaling.push_back(std::move(*row));
    }
    remove_test_files(a.dir, 2);
  }
  if (a.output) {
    Json j;
    j["benchmark"] = "scalability";
    j["config"]["block_size"] = B;
    j["config"]["data_size"] = D;
    j["config"]["iterations"] = I;
    j["results"]["drive_scaling"] = std::move(drive_scaling);
    j["results"]["thread_scaling"] = std::move(thread_scaling);
    j["results"]["key_scaling"] = std::move(key_scaling);
    if (auto w = write_result_file(*a.output, render_json(j)); !w) return w;
    out(fmt::format("\nResults saved to: {}\n", *a.output));
  }
  return {};
}

}  // namespace scalability

}  // namespace vantu::main_linux::drivebench
