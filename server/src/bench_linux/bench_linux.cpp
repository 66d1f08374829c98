// `vantu bench`: mode choice, shared helpers, latency statistics and report texts.
#include "server/src/bench_linux/bench_linux.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/src/sysfs_root.hpp"
#include "common/src/yaml.hpp"
#include "server/src/bench_linux/bench_vllm.hpp"
#include "server/src/main_linux/commands.hpp"

namespace vantu::main_linux::bench_linux {

namespace {

double seconds(Nanos d) { return std::chrono::duration<double>(d).count(); }

// The integer parse error texts users see for a list entry.
std::expected<std::int64_t, std::string> parse_signed(std::string_view s, std::int64_t lo, std::int64_t hi) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return std::unexpected("invalid digit found in string");
  }
  std::int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::unexpected("invalid digit found in string");
    if (!overflow) {
      v = v * 10 + (s[i] - '0');
      if (v > hi + 1) overflow = true;
    }
  }
  if (neg) v = -v;
  if (overflow || v > hi) {
    if (neg) return std::unexpected("number too small to fit in target type");
    return std::unexpected("number too large to fit in target type");
  }
  if (v < lo) return std::unexpected("number too small to fit in target type");
  return v;
}

}  // namespace

// ---- mode choice ---------------------------------------------------------------------------------

vantu::Result<Mode> choose_mode(const BenchArgs& a) {
  if (a.vllm) return Mode::Vllm;
  if (a.gpu_devices && (a.engine_batch || a.nixl || a.engine_op))
    return vantu::fail(
        "--gpu-devices supports the direct/--batch RDMA modes and --engine-read; the write-side engine modes stage "
        "through host memory and reject GPU buffers (see engine staging paths)");
  if (a.engine_batch) {
    if (a.batch) return vantu::fail("--engine-batch and --batch are mutually exclusive — pick one");
    return Mode::EngineBatch;
  }
  if (a.engine_read) return Mode::EngineRead;
  if (a.nixl) {
    if (a.batch) return vantu::fail("--nixl is mutually exclusive with --batch / --engine-batch / --engine-read");
    return Mode::Nixl;
  }
  if (!a.engine_op) return Mode::Direct;
  if (a.read_only == a.write_only)
    return vantu::fail(
        "--engine-op requires exactly one of --write-only or --read-only; run the phases as separate invocations "
        "with the same --client-id");
  if (a.threads == 0 || a.iterations == 0)
    return vantu::fail("--engine-op requires --threads > 0 and --iterations > 0");
  if (!a.client_id)
    return vantu::fail(
        "--engine-op requires --client-id so the write-only and read-only invocations share a stable key namespace");
  return Mode::EngineOp;
}

vantu::Status run(BenchArgs args) {
  auto mode = choose_mode(args);
  if (!mode) return std::unexpected(std::move(mode.error()));
  switch (*mode) {
    case Mode::Vllm: return run_vllm_profile(args, program_platform());
    case Mode::EngineBatch: return run_engine_batch(args);
    case Mode::EngineRead: return run_engine_read(args);
    case Mode::Nixl: return run_nixl(args);
    case Mode::Direct: return run_direct(args);
    case Mode::EngineOp: return run_engine_op(args);
  }
  std::abort();
}

// ---- option lists and keys -----------------------------------------------------------------------

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    out.emplace_back(vantu::yaml::trim(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::optional<std::string>> bind_list(const std::optional<std::string>& bind, std::size_t servers) {
  std::vector<std::optional<std::string>> out;
  if (!bind) {
    out.resize(servers);
    return out;
  }
  for (auto& piece : split_list(*bind)) {
    if (piece.empty()) out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(piece));
  }
  return out;
}

vantu::Result<std::vector<std::int32_t>> parse_gpu_list(std::string_view text) {
  std::vector<std::int32_t> out;
  for (const auto& piece : split_list(text)) {
    auto v = parse_signed(piece, INT32_MIN, INT32_MAX);
    if (!v) return vantu::fail(fmt::format("invalid --gpu-devices '{}': {}", text, v.error()));
    out.push_back(static_cast<std::int32_t>(*v));
  }
  return out;
}

vantu::Result<std::vector<std::int32_t>> parse_gpu_indexes(std::string_view text) {
  auto list = parse_gpu_list(text);
  if (!list) return list;
  for (std::int32_t g : *list)
    if (g < 0) return vantu::fail(fmt::format("invalid --gpu-devices '{}': device index {} is negative", text, g));
  return list;
}

std::string key_namespace(std::uint32_t client_id, std::uint64_t thread) {
  return fmt::format("{:x}", client_id ^ static_cast<std::uint32_t>(thread));
}

std::string bench_key(std::uint32_t client_id, std::uint64_t thread, std::uint64_t index) {
  return cap_key(fmt::format("c{}-t{}-bench-{}", key_namespace(client_id, thread), thread, index));
}

std::string cap_key(std::string key) {
  if (key.size() > 512) key.resize(512);
  return key;
}

// ---- statistics and reports ----------------------------------------------------------------------

LatencyStats latency_stats(std::span<const Nanos> latencies) {
  LatencyStats s;
  const std::size_t n = latencies.size();
  s.count = n;
  if (n == 0) return s;
  std::vector<Nanos> sorted(latencies.begin(), latencies.end());
  std::sort(sorted.begin(), sorted.end());
  for (Nanos d : sorted) s.sum += d;
  s.min = sorted.front();
  s.max = sorted.back();
  s.p50 = sorted[n / 2];
  const auto p99 = static_cast<std::size_t>(std::floor(0.99 * static_cast<double>(n)));
  s.p99 = sorted[std::min(n - 1, p99)];
  s.avg = Nanos(s.sum.count() / static_cast<std::int64_t>(n));
  return s;
}

std::string iops_text(double iops) { return vantu::yaml::format_plain_decimal(iops); }

std::string format_report(std::string_view name, std::span<const Nanos> latencies, std::uint64_t bytes_per_op,
                          std::uint64_t failed) {
  const std::size_t n = latencies.size();
  if (n == 0) return {};
  const LatencyStats s = latency_stats(latencies);
  const double us = 1e6;
  const double e = seconds(s.sum);
  const double f = static_cast<double>(bytes_per_op) * static_cast<double>(n);
  const double gbs = e > 0 ? f / e / 1e9 : 0.0;
  const double gbps = e > 0 ? f * 8 / e / 1e9 : 0.0;
  const double iops = e > 0 ? static_cast<double>(n) / e : 0.0;
  std::string r = fmt::format("\n{} Results:\n  Latency:\n", name);
  r += fmt::format("    Min:    {:>10.2f} µs\n", seconds(s.min) * us);
  r += fmt::format("    Avg:    {:>10.2f} µs\n", seconds(s.avg) * us);
  r += fmt::format("    P50:    {:>10.2f} µs\n", seconds(s.p50) * us);
  r += fmt::format("    P99:    {:>10.2f} µs\n", seconds(s.p99) * us);
  r += fmt::format("    Max:    {:>10.2f} µs\n", seconds(s.max) * us);
  r += fmt::format("  Throughput:\n    {:>10.2f} GB/s\n    {:>10.2f} Gbps\n    {:>10} IOPS\n", gbs, gbps,
                   iops_text(iops));
  if (failed > 0) r += fmt::format("    Failed ops: {} of {}\n", std::min<std::uint64_t>(failed, n), n);
  return r;
}

void print_report(std::string_view name, std::span<const Nanos> latencies, std::uint64_t bytes_per_op) {
  out(format_report(name, latencies, bytes_per_op));
}

std::string format_batch_report(std::span<const Nanos> latencies, Nanos phase_wall, std::uint64_t successful,
                                std::uint64_t failed, std::uint64_t block_size) {
  const LatencyStats s = latency_stats(latencies);
  const double ms = 1e3;
  const double wall = std::max(seconds(phase_wall), 2.220446049250313e-16);
  const double bytes = static_cast<double>(successful) * static_cast<double>(block_size);
  const double mbs = bytes / wall / 1e6;
  const double gbps = mbs * 8 / 1000;
  const std::uint64_t attempted = successful + failed;
  const double pct = static_cast<double>(successful) * 100 / static_cast<double>(attempted == 0 ? 1 : attempted);
  std::string r = fmt::format("  Per-batch wall (across {} batches):\n", s.count);
  r += fmt::format("    Min:  {:>10.2f} ms\n", seconds(s.min) * ms);
  r += fmt::format("    Avg:  {:>10.2f} ms\n", seconds(s.avg) * ms);
  r += fmt::format("    P50:  {:>10.2f} ms\n", seconds(s.p50) * ms);
  r += fmt::format("    P99:  {:>10.2f} ms\n", seconds(s.p99) * ms);
  r += fmt::format("    Max:  {:>10.2f} ms\n", seconds(s.max) * ms);
  r += "  Aggregate:\n";
  r += fmt::format("    Phase wall:  {:.2f} s\n", seconds(phase_wall));
  r += fmt::format("    Throughput:  {:.2f} MB/s ({:.2f} Gbps)\n", mbs, gbps);
  r += fmt::format("    Successful ops: {} / {} ({:.1f}%)\n", successful, attempted, pct);
  r += fmt::format("    Failed ops:     {}\n", failed);
  return r;
}

std::string batch_progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t delta_ops,
                                std::uint64_t block_size, double dt_s) {
  const double pct = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100;
  const double gbps = static_cast<double>(delta_ops) * static_cast<double>(block_size) / dt_s / 1e6 * 8 / 1000;
  return fmt::format("\r{}/{} ({:.1f}%) | {:.2f} Gbps    ", done, total, pct, gbps);
}

std::string first_error_line(const std::optional<std::string>& error) {
  return error ? fmt::format("  First error: {}\n", *error) : std::string();
}

void out(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---- orderly stop --------------------------------------------------------------------------------

namespace {

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_stop_signal(int sig) { g_stop_signal.store(sig, std::memory_order_relaxed); }

}  // namespace

struct OrderlyStop::Saved {
  struct sigaction old_int {}, old_term {};
};

OrderlyStop::OrderlyStop() : saved_(std::make_unique<Saved>()) {
  g_stop_signal.store(0, std::memory_order_relaxed);
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  sigemptyset(&sa.sa_mask);
  // The first signal only asks; the handler is then the default again, so a second one ends the
  // process. Interrupted calls resume: the workers look at the flag between operations.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &sa, &saved_->old_int);
  ::sigaction(SIGTERM, &sa, &saved_->old_term);
}

OrderlyStop::~OrderlyStop() {
  ::sigaction(SIGINT, &saved_->old_int, nullptr);
  ::sigaction(SIGTERM, &saved_->old_term, nullptr);
}

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

std::string interrupted_text(int signal, std::uint64_t deleted) {
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
  return fmt::format("interrupted by {}: the run stopped early and deleted its keys (--drop: {} deletes)", name,
                     deleted);
}

// ---- gates ---------------------------------------------------------------------------------------

Gates::Gates(std::size_t barriers, std::size_t parties) {
  for (std::size_t i = 0; i < barriers; ++i)
    barriers_.push_back(std::make_unique<std::barrier<>>(static_cast<std::ptrdiff_t>(parties)));
}

bool Gates::pass(std::size_t index) {
  barriers_.at(index)->arrive_and_wait();
  return !failed();
}

void Gates::fail_from(std::size_t from) {
  failed_.store(true, std::memory_order_release);
  for (std::size_t i = from; i < barriers_.size(); ++i) barriers_[i]->arrive_and_wait();
}

void Gates::release_missing(std::size_t parties) {
  failed_.store(true, std::memory_order_release);
  for (auto& b : barriers_)
    for (std::size_t i = 0; i < parties; ++i) (void)b->arrive();
}

// ---- NUMA ----------------------------------------------------------------------------------------

std::optional<std::int32_t> device_numa_node(const std::string& device) {
  std::ifstream in(vantu::sysfs::path(fmt::format("class/infiniband/{}/device/numa_node", device)));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = parse_signed(vantu::yaml::trim(ss.str()), INT32_MIN, INT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::vector<std::uint32_t> parse_cpu_list(std::string_view text) {
  std::vector<std::uint32_t> cpus;
  auto unsigned_of = [](std::string_view s) -> std::optional<std::uint32_t> {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    auto v = parse_signed(s, 0, UINT32_MAX);
    if (!v || s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };
  for (const auto& piece : split_list(text)) {
    const std::size_t dash = piece.find('-');
    if (dash == std::string::npos) {
      if (auto n = unsigned_of(piece)) cpus.push_back(*n);
      continue;
    }
    auto a = unsigned_of(std::string_view(piece).substr(0, dash));
    auto b = unsigned_of(std::string_view(piece).substr(dash + 1));
    if (!a || !b) continue;
    // A huge range only ever matters up to the affinity mask's 1024 CPUs.
    for (std::uint64_t c = *a; c <= *b && c < 1024; ++c) cpus.push_back(static_cast<std::uint32_t>(c));
  }
  return cpus;
}

}  // namespace vantu::main_linux::bench_linux
