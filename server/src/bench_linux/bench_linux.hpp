// `vantu bench`: the network benchmark. Mode choice and the pieces every mode shares (option
// lists, keys, gates, latency statistics and the report texts). The command's entry point,
// bench_linux::run, is declared in commands.hpp.
//
// This folder, bench_linux/: the `vantu bench` command (engine, direct and vLLM-profile modes).
// It includes common/, proto/, the client library, the admin client (to ask a server that refused
// a run how large its store is) and, of main_linux/, the command records only.
#pragma once

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"

namespace vantu::main_linux::bench_linux {

using Nanos = std::chrono::nanoseconds;

enum class Mode : std::uint8_t { Vllm, EngineBatch, EngineRead, Nixl, Direct, EngineOp };

// Picks the mode from the switches and refuses the combinations no mode accepts. Nothing is
// started and nothing printed before this returns.
vantu::Result<Mode> choose_mode(const BenchArgs& args);

// Splits at every comma and trims each piece of ASCII and Unicode white space; empty pieces stay.
std::vector<std::string> split_list(std::string_view text);
// The bind list of the engine-shaped modes: one unset entry per server without `--bind`, an
// unset entry for every empty piece with it.
std::vector<std::optional<std::string>> bind_list(const std::optional<std::string>& bind, std::size_t servers);
// Signed 32-bit GPU indexes; "invalid --gpu-devices '{}': {}" for a piece that does not parse.
vantu::Result<std::vector<std::int32_t>> parse_gpu_list(std::string_view text);
// As parse_gpu_list, also refusing negative indexes.
vantu::Result<std::vector<std::int32_t>> parse_gpu_indexes(std::string_view text);

// The per-op and direct key namespace: (client id XOR thread) in lower-case hex, no prefix.
std::string key_namespace(std::uint32_t client_id, std::uint64_t thread);
// "c{}-t{}-bench-{}", shared by the per-op engine mode and the direct mode.
std::string bench_key(std::uint32_t client_id, std::uint64_t thread, std::uint64_t index);
// Keys above the protocol's 512-byte limit are cut to it.
std::string cap_key(std::string key);

// Order statistics of one list of latencies (sorted copy, P50 = n/2, P99 = min(n-1, floor(0.99 n)),
// Avg = sum / n truncated to whole nanoseconds). All zero for an empty list.
struct LatencyStats {
  std::size_t count = 0;
  Nanos min{0}, avg{0}, p50{0}, p99{0}, max{0}, sum{0};
};
LatencyStats latency_stats(std::span<const Nanos> latencies);

// The per-phase report of the per-key modes, or "" for an empty list. Throughput counts every
// operation of the list, `bytes_per_op` bytes each, over the summed latency; `failed` of them
// that did not succeed add a "Failed ops" line.
// Operations per second in the shortest decimal form that reads back as the same value.
std::string iops_text(double iops);

std::string format_report(std::string_view name, std::span<const Nanos> latencies, std::uint64_t bytes_per_op,
                          std::uint64_t failed = 0);
// Prints format_report on standard output.
void print_report(std::string_view name, std::span<const Nanos> latencies, std::uint64_t bytes_per_op);

// The report body of the batch modes (after their title line).
std::string format_batch_report(std::span<const Nanos> latencies, Nanos phase_wall, std::uint64_t successful,
                                std::uint64_t failed, std::uint64_t block_size);

// "\r{}/{} ({:.1}%) | {:.2} Gbps    " of the batch modes' progress loop.
std::string batch_progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t delta_ops,
                                std::uint64_t block_size, double dt_s);

// "First error: {}" for the report of a phase that had failures, or "" without one.
std::string first_error_line(const std::optional<std::string>& error);

// Writes `text` to standard output and flushes it.
void out(std::string_view text);
// Writes one line to standard error.
void err_line(std::string_view text);

// Barriers in the order the workers meet them, and the flag that a failing worker raises before
// it passes the rest, so every worker passes every barrier exactly once.
class Gates {
 public:
  Gates(std::size_t barriers, std::size_t parties);
  // Waits at barrier `index`; true when no worker has failed.
  bool pass(std::size_t index);
  // Raises the failed flag and passes every barrier from `from` on.
  void fail_from(std::size_t from);
  // Stands in, at every barrier, for a party that never started.
  void release_missing(std::size_t parties);
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::size_t size() const { return barriers_.size(); }

 private:
  std::vector<std::unique_ptr<std::barrier<>>> barriers_;
  std::atomic<bool> failed_{false};
};

inline constexpr std::string_view kStoppedByOther = "stopped because another bench worker failed";

// While one lives (a run with --drop), SIGINT and SIGTERM stop the run in order instead of ending
// the process, so that the run still deletes what it wrote; a second signal ends the process at
// once, as without it. The workers look at `interrupted()` between operations.
class OrderlyStop {
 public:
  OrderlyStop();
  ~OrderlyStop();
  OrderlyStop(const OrderlyStop&) = delete;
  OrderlyStop& operator=(const OrderlyStop&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};
// The signal that asked the run to stop, or 0.
int stop_signal();
inline bool interrupted() { return stop_signal() != 0; }
// The run's error after an orderly stop: the signal, and how many keys the run deleted.
std::string interrupted_text(int signal, std::uint64_t deleted);

// Sleeps in one-second steps, printing `line(done, previous, dt)` whenever the counter moved,
// until the counter reaches `total` or `finished()` holds. Prints the closing line break.
template <class Line, class Finished>
void progress_loop(const std::atomic<std::uint64_t>& counter, std::uint64_t total,
                   std::chrono::steady_clock::time_point start, Line line, Finished finished);

// "/sys/class/infiniband/{}/device/numa_node", trimmed and parsed; nothing when unreadable.
std::optional<std::int32_t> device_numa_node(const std::string& device);
// A CPU list in the kernel's "0-3,8,10-11" form; pieces that do not parse are skipped.
std::vector<std::uint32_t> parse_cpu_list(std::string_view text);

// Mode bodies.
vantu::Status run_direct(const BenchArgs& args);
vantu::Status run_engine_read(const BenchArgs& args);
vantu::Status run_engine_batch(const BenchArgs& args);
vantu::Status run_nixl(const BenchArgs& args);
vantu::Status run_engine_op(const BenchArgs& args);

// ---- template bodies ----------------------------------------------------------------------------

template <class Line, class Finished>
void progress_loop(const std::atomic<std::uint64_t>& counter, std::uint64_t total,
                   std::chrono::steady_clock::time_point start, Line line, Finished finished) {
  using clock = std::chrono::steady_clock;
  std::uint64_t prev_done = 0;
  clock::time_point prev_t = start;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t done = counter.load(std::memory_order_relaxed);
    const clock::time_point now = clock::now();
    const double dt = now > prev_t ? std::chrono::duration<double>(now - prev_t).count() : 0.0;
    if (done != prev_done && dt > 0) out(line(done, prev_done, dt));
    if (done >= total || finished()) break;
    prev_done = done;
    prev_t = now;
  }
  out("\n");
}

}  // namespace vantu::main_linux::bench_linux
