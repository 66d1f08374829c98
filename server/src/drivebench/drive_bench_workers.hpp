// The worker threads of the throughput and scalability benchmarks: shared counters, the loops and
// the phase that starts, releases and joins them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/src/drivebench/drive_bench.hpp"

namespace vantu::main_linux::drivebench {

// More threads than any machine starts; refused before a barrier is sized by it.
inline constexpr std::uint64_t kMaxWorkers = 1u << 20;

struct Counters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> errors{0};
};

struct PhaseResult {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
};

// Writes ids base + t*I + k, k < I, each from a fresh buffer of `len` bytes of `byte`.
inline void write_loop(Engine& e, Counters& c, std::uint64_t len, std::uint64_t iterations, std::uint64_t t,
                       std::uint64_t base, std::uint8_t byte) {
  for (std::uint64_t k = 0; k < iterations; ++k) {
    auto buf = PatternBuffer::make(static_cast<std::size_t>(len), byte);
    if (buf && e.write_block(base + t * iterations + k, buf->bytes())) {
      c.bytes.fetch_add(len, std::memory_order_relaxed);
    } else {
      c.errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Reads what write worker t wrote; an id the set does not hold (its write failed) is skipped.
// Like the writes, each read gets a fresh page-aligned buffer, as the engine's read hands back one
// per call, so that a read of whole pages goes from the drive straight into it: no bounce buffer,
// no copy. It is not zero-filled first, as a successful read writes every byte of it (and the
// contents are not looked at).
inline void read_loop(Engine& e, Counters& c, std::uint64_t len, std::uint64_t iterations, std::uint64_t t,
                      std::uint64_t modulus) {
  for (std::uint64_t k = 0; k < iterations; ++k) {
    const std::uint64_t id = modulus == 0 ? 0 : (t * iterations + k) % modulus;
    if (!e.contains(id)) continue;
    auto dst = storage::jbof::AlignedBuffer::try_make_uninitialized(static_cast<std::size_t>(len));
    if (dst && e.read_into_value(id, std::span<std::uint8_t>(dst->data(), dst->size()))) {
      c.bytes.fetch_add(dst->size(), std::memory_order_relaxed);
    } else {
      c.errors.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Runs `threads` workers body(t, counters). With `barrier` the workers and this thread meet at a
// start barrier and the clock starts after it opens; without, the clock includes the starts. The
// clock stops after the joins and the warning. A thread that cannot start is an error once the
// others have been joined.
template <class Body>
vantu::Result<PhaseResult> run_phase(std::uint64_t threads, bool barrier, std::string_view warning_format, Body body) {
  if (threads > kMaxWorkers) return vantu::fail(fmt::format("cannot start {} worker threads", threads));
  Counters c;
  std::barrier<> gate(static_cast<std::ptrdiff_t>(barrier ? threads + 1 : 1));
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  std::optional<std::string> start_error;
  auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t t = 0; t < threads; ++t) {
    try {
      pool.emplace_back([&, t] {
        if (barrier) gate.arrive_and_wait();
        body(t, c);
      });
    } catch (const std::system_error& e) {
      start_error = e.what();
      break;
    }
  }
  if (barrier) {
    for (std::uint64_t missing = pool.size(); missing < threads; ++missing) gate.arrive_and_drop();
    gate.arrive_and_wait();
    t0 = std::chrono::steady_clock::now();
  }
  for (auto& th : pool) th.join();
  PhaseResult r;
  r.errors = c.errors.load();
  if (r.errors > 0) warn(fmt::format(fmt::runtime(warning_format), r.errors));
  const auto t1 = std::chrono::steady_clock::now();
  if (start_error) return vantu::fail(fmt::format("failed to start a benchmark worker thread: {}", *start_error));
  r.seconds = elapsed_seconds(t0, t1);
  r.bytes = c.bytes.load();
  return r;
}

}  // namespace vantu::main_linux::drivebench
