// The engine-shaped bench modes: many threads sharing one client engine in the call shapes of
// the plugins (batch put, plugin write path, per-op put/get, batch read into caller memory).
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "client/src/engine/engine.hpp"
#include "client/src/gpu/memory.hpp"
#include "server/src/bench_linux/bench_linux.hpp"
#include "server/src/bench_linux/bench_linux_engine.hpp"
#include "server/src/bench_linux/bench_linux_workers.hpp"
#include "server/src/bench_linux/bench_vllm.hpp"
#include "server/src/main_linux/commands.hpp"

namespace vantu::main_linux::bench_linux {

namespace engine = vantu_client::engine;
using clock_type = std::chrono::steady_clock;

namespace {

Nanos since(clock_type::time_point t0, clock_type::time_point t1) {
  return t1 > t0 ? std::chrono::duration_cast<Nanos>(t1 - t0) : Nanos(0);
}

vantu_proto::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string r;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) r += sep;
    r += items[i];
  }
  return r;
}

// Counters of the two batch modes, shared by the workers and the main thread.
struct BatchShared {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<Gates> gates;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
};

struct BatchResult {
  std::vector<Nanos> latencies;
  Nanos phase{0};
  std::uint64_t successful = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> first_failed_key;  // of a measured batch
  // Rounds tried: all of them, unless an orderly stop ended the worker early.
  std::uint64_t warm_rounds = 0, rounds = 0;
};

// Adds one worker's figures to the run's.
void merge(BatchResult& into, BatchResult&& from) {
  into.latencies.insert(into.latencies.end(), from.latencies.begin(), from.latencies.end());
  into.successful += from.successful;
  into.failed += from.failed;
  into.phase = std::max(into.phase, from.phase);
  if (!into.first_failed_key) into.first_failed_key = std::move(from.first_failed_key);
}

// The batch calls report one flag per entry and no reason: the first failed key, tried again
// alone through the per-key call, gives the text to show.
std::optional<std::string> first_batch_error(const std::optional<std::string>& key,
                                             const std::function<std::optional<std::string>(const std::string&)>& alone) {
  if (!key) return std::nullopt;
  if (auto e = alone(*key)) return fmt::format("{} (key {} retried alone)", *e, *key);
  return fmt::format("key {} failed in its batch but succeeded when retried alone", *key);
}

// The first failed key of one batch, by its flags.
template <class KeyOf>
void note_failed_key(std::optional<std::string>& into, const std::vector<bool>& ok, KeyOf key_of) {
  if (into) return;
  for (std::size_t k = 0; k < ok.size(); ++k)
    if (!ok[k]) {
      into = key_of(k);
      return;
    }
}

// Why a read of exactly `want` bytes missed, or nothing when it did not.
std::optional<std::string> read_miss(const vantu::Result<std::optional<engine::Value>>& v, std::uint64_t want) {
  if (!v) return v.error().one_line();
  if (!*v) return std::string("not found");
  if ((*v)->size() != want) return fmt::format("value of {} bytes, expected {}", (*v)->size(), want);
  return std::nullopt;
}

// The batch modes' progress loop, line and all.
template <class W>
void batch_progress(const BenchArgs& a, const std::atomic<std::uint64_t>& progress, clock_type::time_point start,
                    std::uint64_t total, W& workers) {
  progress_loop(
      progress, total, start,
      [&](std::uint64_t done, std::uint64_t prev, double dt) {
        return batch_progress_line(done, total, done - prev, a.block_size, dt);
      },
      [&] { return workers.all_finished(); });
}


vantu::Status check_batch_sizes(const BenchArgs& a) {
  if (a.engine_slot_mb == 0) return vantu::fail("--engine-slot-mb must be at least 1");
  return {};
}

}  // namespace

// ---- engine set-up -------------------------------------------------------------------------------

engine::PluginConfig engine_config(const BenchArgs& a, EngineShape shape) {
  engine::PluginConfig c = engine::PluginConfig::defaults();
  c.servers = split_list(a.servers);
  c.rdma_devices = split_list(a.devices);
  c.bind_addresses = bind_list(a.bind, c.servers.size());
  c.auth_key = a.auth_key;
  c.gid_index = a.gid_index;
  c.traffic_class = a.traffic_class;
  c.service_level = a.service_level;
  c.transport = a.tcp ? engine::TransportMode::Tcp : a.rc ? engine::TransportMode::RdmaRc : engine::TransportMode::Rdma;
  c.num_connections = std::max<std::uint64_t>(a.connections, 1);
  if (shape != EngineShape::PerOp) c.max_batch_size = std::max<std::uint64_t>(a.batch_size, 1);
  if (shape == EngineShape::Staged) {
    c.staging_size_mb = a.engine_staging_mb;
    c.staging_slot_mb = a.engine_slot_mb;
  }
  return c;
}

vantu::Status check_engine_counts(const BenchArgs& a, EngineShape shape, bool devices_even_with_tcp) {
  const auto servers = split_list(a.servers);
  const auto devices = split_list(a.devices);
  if (shape == EngineShape::PerOp) {
    if (!a.tcp && devices.size() != servers.size())
      return vantu::fail(fmt::format("--engine-op: number of --devices ({}) must match --servers ({})", devices.size(),
                                     servers.size()));
    const auto binds = bind_list(a.bind, servers.size());
    if (binds.size() != servers.size())
      return vantu::fail(fmt::format("--engine-op: number of --bind addresses ({}) must match --servers ({})",
                                     binds.size(), servers.size()));
    return {};
  }
  if ((!a.tcp || devices_even_with_tcp) && devices.size() != servers.size())
    return vantu::fail(
        fmt::format("Number of devices ({}) must match number of servers ({})", devices.size(), servers.size()));
  return {};
}

namespace {

// Registration intents: the rails register the range at their next readiness check and drop it
// when it is withdrawn.
void register_region(engine::Engine& e, std::uint64_t addr, std::uint64_t len) { e.track_register(addr, len); }
void deregister_region(engine::Engine& e, std::uint64_t addr, std::uint64_t len) { e.deregister_memory(addr, len); }

vantu::Result<std::shared_ptr<engine::Engine>> make_engine(const BenchArgs& a, EngineShape shape) {
  auto e = engine::Engine::create(engine_config(a, shape));
  if (!e) return vantu::fail(std::move(e.error()).context("Engine::new"));
  return std::move(*e);
}

// ---- engine batch --------------------------------------------------------------------------------

BatchResult engine_batch_worker(const BatchShared& sh, const BenchArgs& a, std::size_t t) {
  const std::vector<std::uint8_t> block(a.block_size, 0xAB);
  auto put_batch = [&](const char* phase, std::uint64_t round) {
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> values;
    keys.reserve(a.batch_size);
    values.reserve(a.batch_size);
    for (std::uint64_t k = 0; k < a.batch_size; ++k) {
      keys.push_back(cap_key(fmt::format("eb-t{}-{}-{}-{}", t, phase, round, k)));
      values.push_back(block);
    }
    std::vector<engine::BatchPutEntry> entries;
    entries.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) entries.push_back({view(keys[k]), values[k]});
    const auto t0 = clock_type::now();
    std::vector<bool> ok = sh.engine->batch_put(entries);
    const auto t1 = clock_type::now();
    return std::pair{since(t0, t1), std::move(ok)};
  };
  BatchResult r;
  for (std::uint64_t w = 0; w < a.warmup && !interrupted(); ++w) {
    r.warm_rounds = w + 1;
    (void)put_batch("warm", w);
  }
  sh.gates->pass(0);
  const auto phase_start = clock_type::now();
  for (std::uint64_t i = 0; i < a.iterations && !interrupted(); ++i) {
    r.rounds = i + 1;
    auto [lat, ok] = put_batch("bench", i);
    r.latencies.push_back(lat);
    note_failed_key(r.first_failed_key, ok,
                    [&](std::size_t k) { return cap_key(fmt::format("eb-t{}-bench-{}-{}", t, i, k)); });
    const auto good = static_cast<std::uint64_t>(std::count(ok.begin(), ok.end(), true));
    r.successful += good;
    r.failed += ok.size() - good;
    sh.progress->fetch_add(a.batch_size, std::memory_order_relaxed);
  }
  r.phase = since(phase_start, clock_type::now());
  return r;
}

}  // namespace

vantu::Status run_engine_batch(const BenchArgs& a) {
  if (auto s = check_batch_sizes(a); !s) return s;
  if (auto s = check_engine_counts(a, EngineShape::Staged, false); !s) return s;
  auto eng = make_engine(a, EngineShape::Staged);
  if (!eng) return std::unexpected(std::move(eng.error()));
  std::optional<OrderlyStop> orderly;
  if (a.drop) orderly.emplace();
  const auto servers = split_list(a.servers);
  const auto devices = split_list(a.devices);
  const std::uint64_t total = a.threads * a.batch_size * a.iterations;
  std::string h = "vantu Engine::batch_put benchmark\n" + std::string(26, '=') + "\n";
  h += fmt::format("Threads (sharing one Engine): {}\n", a.threads);
  h += fmt::format("Servers: {}\nDevices: {}\n", joined(servers, ","), joined(devices, ","));
  h += fmt::format("Staging pool: total={} MiB, slot={} MiB, slots={}\n", a.engine_staging_mb, a.engine_slot_mb,
                   a.engine_staging_mb / a.engine_slot_mb);
  h += fmt::format("Per-batch payload: {} entries × {} bytes ({} KB)\n", a.batch_size, a.block_size,
                   a.block_size / 1024);
  h += fmt::format("Per-thread iterations: {} (warmup {})\n", a.iterations, a.warmup);
  h += fmt::format("Total ops: {} ({:.2f} GB)\n\n", total, static_cast<double>(total) * static_cast<double>(a.block_size) / 1e9);
  out(h);

  BatchShared sh{*eng, std::make_shared<Gates>(1, a.threads), std::make_shared<std::atomic<std::uint64_t>>(0)};
  const auto start = clock_type::now();
  Workers<BatchResult> workers;
  auto started = workers.start(a.threads, [&sh, &a](std::size_t t) { return engine_batch_worker(sh, a, t); },
                               sh.gates.get());
  if (started) batch_progress(a, *sh.progress, start, total, workers);
  auto& outcomes = workers.join();
  if (!started) return started;

  auto drop = [&](const std::vector<std::pair<std::uint64_t, std::uint64_t>>& rounds) {
    std::uint64_t dropped = 0;
    for (std::uint64_t t = 0; t < a.threads; ++t) {
      for (std::uint64_t w = 0; w < rounds[t].first; ++w)
        for (std::uint64_t k = 0; k < a.batch_size; ++k)
          dropped += sh.engine->remove(view(cap_key(fmt::format("eb-t{}-warm-{}-{}", t, w, k)))).has_value();
      for (std::uint64_t i = 0; i < rounds[t].second; ++i)
        for (std::uint64_t k = 0; k < a.batch_size; ++k)
          dropped += sh.engine->remove(view(cap_key(fmt::format("eb-t{}-bench-{}-{}", t, i, k)))).has_value();
    }
    return dropped;
  };
  BatchResult all;
  std::vector<std::string> failures;
  // Per thread, the warm-up and measured rounds whose keys the drop deletes.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rounds(a.threads, {a.warmup, a.iterations});
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    auto& o = outcomes[t];
    if (o.panicked()) {
      err_line("worker thread panicked");
      failures.emplace_back("worker thread panicked");
      continue;
    }
    if (interrupted()) rounds[t] = {o.result->warm_rounds, o.result->rounds};
    merge(all, std::move(*o.result));
  }
  // Stopped by a signal: what was written is deleted, and nothing is reported.
  if (const int sig = stop_signal(); orderly && sig != 0) return vantu::fail(interrupted_text(sig, drop(rounds)));
  if (!failures.empty())
    return vantu::fail(fmt::format("{} of {} engine-batch workers failed: {}", failures.size(), a.threads,
                                   joined(failures, "; ")));
  if (all.latencies.empty()) return vantu::fail("no batches completed");
  const std::vector<std::uint8_t> block(a.block_size, 0xAB);
  const auto first_error = first_batch_error(all.first_failed_key, [&](const std::string& key) {
    auto put = sh.engine->put(view(key), block);
    return put ? std::nullopt : std::optional<std::string>(put.error().one_line());
  });
  out("\nENGINE_BATCH_PUT Results:\n" +
      format_batch_report(all.latencies, all.phase, all.successful, all.failed, a.block_size) +
      first_error_line(first_error));

  if (a.drop) {
    const auto t0 = clock_type::now();
    const std::uint64_t dropped = drop(rounds);
    out(fmt::format("    Dropped keys:   {} in {:.2f} s\n", dropped,
                    std::chrono::duration<double>(clock_type::now() - t0).count()));
  }
  out("\nBenchmark complete.\n");
  return {};
}

// ---- plugin write path ---------------------------------------------------------------------------

namespace {

// One plugin-path worker: a registered source buffer of batch-size blocks, every batch written
// from it straight to the thread's server.
BatchResult nixl_worker(KvTransfer& xfer, Gates& gates, std::atomic<std::uint64_t>& progress, const BenchArgs& a,
                        const std::vector<std::string>& servers, std::size_t t, std::optional<std::string>& first_error) {
  const std::size_t len = a.block_size * a.batch_size;
  std::vector<std::uint8_t> buffer(len, 0xAB);
  void* base = buffer.data();
  const bool registered = xfer.register_memory(base, len).has_value();
  const std::string& server = servers[t % servers.size()];
  auto descriptors = [&](const char* phase, std::uint64_t round) {
    std::vector<SlotDescriptor> d;
    d.reserve(a.batch_size);
    for (std::uint64_t k = 0; k < a.batch_size; ++k)
      d.push_back({cap_key(fmt::format("nixl-t{}-{}-{}-{}", t, phase, round, k)),
                   reinterpret_cast<std::uint64_t>(base) + k * a.block_size, 0, a.block_size});
    return d;
  };
  for (std::uint64_t w = 0; w < a.warmup; ++w) {
    const auto d = descriptors("warm", w);
    (void)xfer.batch_xfer_for_server(server, d, true);
  }
  gates.pass(0);
  BatchResult r;
  const auto phase_start = clock_type::now();
  for (std::uint64_t i = 0; i < a.iterations; ++i) {
    const auto d = descriptors("bench", i);
    const auto t0 = clock_type::now();
    const std::vector<vantu::Status> outcomes = xfer.batch_xfer_for_server(server, d, true);
    const auto t1 = clock_type::now();
    r.latencies.push_back(since(t0, t1));
    std::uint64_t good = 0;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      if (outcomes[k]) {
        ++good;
      } else if (!first_error) {
        first_error = fmt::format("{} (key {})", outcomes[k].error().one_line(), k < d.size() ? d[k].key : "?");
      }
    }
    r.successful += good;
    r.failed += outcomes.size() - good;
    progress.fetch_add(a.batch_size, std::memory_order_relaxed);
  }
  if (registered) xfer.deregister_memory(base, len);
  buffer = {};
  r.phase = since(phase_start, clock_type::now());
  return r;
}

}  // namespace

vantu::Status run_nixl(const BenchArgs& a) { return run_nixl(a, program_platform().transfer); }

vantu::Status run_nixl(const BenchArgs& a, const KvTransferFactory& factory) {
  if (auto s = check_engine_counts(a, EngineShape::Plugin, true); !s) return s;
  const auto servers = split_list(a.servers);
  const auto devices = split_list(a.devices);
  if (servers.empty()) return vantu::fail("--nixl needs at least one server");
  if (!factory) return vantu::fail("`bench --nixl` is not available in this build: it needs the RDMA data path");
  auto made = factory(engine_config(a, EngineShape::Plugin));
  if (!made) return vantu::fail(std::move(made.error()).context("Engine::new"));
  std::shared_ptr<KvTransfer> xfer = std::move(*made);

  const std::uint64_t total = a.threads * a.batch_size * a.iterations;
  std::string h = "vantu Engine::batch_xfer_for_server (NIXL plugin write path) benchmark\n" + std::string(26, '=') + "\n";
  h += fmt::format("Threads (sharing one Engine): {}\n", a.threads);
  h += fmt::format("Servers: {}\nDevices: {}\n", joined(servers, ","), joined(devices, ","));
  h += fmt::format("Per-batch payload: {} entries × {} bytes ({} KB)\n", a.batch_size, a.block_size,
                   a.block_size / 1024);
  h += fmt::format("Per-thread iterations: {} (warmup {})\n", a.iterations, a.warmup);
  h += fmt::format("Total ops: {} ({:.2f} GB)\n\n", total,
                   static_cast<double>(total) * static_cast<double>(a.block_size) / 1e9);
  out(h);

  auto gates = std::make_shared<Gates>(1, a.threads);
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::optional<std::string>> first_errors(a.threads);
  const auto start = clock_type::now();
  Workers<BatchResult> workers;
  auto started = workers.start(
      a.threads,
      [&](std::size_t t) { return nixl_worker(*xfer, *gates, *progress, a, servers, t, first_errors[t]); },
      gates.get());
  if (started) batch_progress(a, *progress, start, total, workers);
  auto& outcomes = workers.join();
  if (!started) return started;

  BatchResult all;
  std::optional<std::string> first_error;
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    if (outcomes[t].panicked()) {
      err_line("worker thread panicked");
      continue;
    }
    merge(all, std::move(*outcomes[t].result));
    if (!first_error) first_error = std::move(first_errors[t]);
  }
  if (all.latencies.empty()) return vantu::fail("no batches completed");
  out("\nNIXL_PLUGIN_PATH Results:\n" +
      format_batch_report(all.latencies, all.phase, all.successful, all.failed, a.block_size) +
      first_error_line(first_error));
  out("\nBenchmark complete.\n");
  return {};
}

// ---- engine per-op -------------------------------------------------------------------------------

namespace {

struct OpResult {
  std::vector<Nanos> latencies;
  Nanos phase{0};
  std::uint64_t bytes = 0;
  std::uint64_t misses = 0;
  std::optional<std::string> first_error;  // of a measured operation
};

OpResult engine_op_worker(engine::Engine& eng, Gates& gates, const BenchArgs& a, std::size_t t) {
  const std::uint32_t client = *a.client_id;
  const std::vector<std::uint8_t> block(a.block_size, 0xAB);
  for (std::uint64_t w = 0; w < a.warmup; ++w) {
    const std::string key = bench_key(client, t, w);
    if (a.read_only) (void)eng.get(view(key));
    else (void)eng.put(view(key), block);
  }
  gates.pass(0);
  OpResult r;
  r.latencies.reserve(a.iterations);
  const auto phase_start = clock_type::now();
  for (std::uint64_t i = 0; i < a.iterations; ++i) {
    const std::string key = bench_key(client, t, i);
    std::optional<std::string> miss;
    const auto t0 = clock_type::now();
    if (a.read_only) {
      auto v = eng.get(view(key));
      miss = read_miss(v, a.block_size);
    } else {
      auto put = eng.put(view(key), block);
      if (!put) miss = put.error().one_line();
    }
    const auto t1 = clock_type::now();
    r.latencies.push_back(since(t0, t1));
    if (miss && !r.first_error) r.first_error = fmt::format("{} (key {})", *miss, key);
    r.misses += miss.has_value();
  }
  r.phase = since(phase_start, clock_type::now());
  r.bytes = (a.iterations - std::min(a.iterations, r.misses)) * a.block_size;
  return r;
}

}  // namespace

vantu::Status run_engine_op(const BenchArgs& a) {
  if (auto s = check_engine_counts(a, EngineShape::PerOp, false); !s) return s;
  auto eng = make_engine(a, EngineShape::PerOp);
  if (!eng) return std::unexpected(std::move(eng.error()));
  std::string h = fmt::format("vantu Engine per-op {} benchmark (Lookup->resolve->transfer)\n", a.tcp ? "TCP" : "RDMA");
  h += fmt::format("Threads (sharing one Engine): {}\n", a.threads);
  h += fmt::format("Servers: {}\n", joined(split_list(a.servers), ","));
  h += fmt::format("Block size: {} bytes\nPer-thread iterations: {}\n", a.block_size, a.iterations);
  out(h);

  std::shared_ptr<engine::Engine> shared = *eng;
  auto gates = std::make_shared<Gates>(1, a.threads);
  Workers<OpResult> workers;
  auto started = workers.start(
      a.threads, [shared, gates, &a](std::size_t t) { return engine_op_worker(*shared, *gates, a, t); }, gates.get());
  auto& outcomes = workers.join();
  if (!started) return started;

  OpResult all;
  for (auto& o : outcomes) {
    if (o.panicked()) return vantu::fail("engine-op thread panicked");
    all.latencies.insert(all.latencies.end(), o.result->latencies.begin(), o.result->latencies.end());
    all.bytes += o.result->bytes;
    all.misses += o.result->misses;
    all.phase = std::max(all.phase, o.result->phase);
    if (!all.first_error) all.first_error = std::move(o.result->first_error);
  }
  out(format_report(a.read_only ? "READ" : "WRITE", all.latencies, a.block_size, all.misses) +
      first_error_line(all.first_error));
  if (all.phase > Nanos(0)) {
    const double mbs = static_cast<double>(all.bytes) / std::chrono::duration<double>(all.phase).count() / 1e6;
    out(fmt::format("  Aggregate Throughput ({} threads):\n    {:>10.2f} MB/s\n    {:>10.2f} Gbps\n", a.threads, mbs,
                    mbs * 8 / 1000));
  }
  out("\nBenchmark complete.\n");
  if (all.misses > 0)
    return vantu::fail(fmt::format("{} {} operations missed (NotFound / short / error)", all.misses,
                                   a.read_only ? "read" : "write"));
  return {};
}

// ---- engine read ---------------------------------------------------------------------------------

namespace {

// A host destination buffer: anonymous, zero-filled, page-aligned.
class HostBuffer {
 public:
  explicit HostBuffer(std::size_t len) : len_(len) {
    if (len_ == 0) return;
    void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) p_ = static_cast<std::uint8_t*>(p);
  }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer() {
    if (p_) ::munmap(p_, len_);
  }
  bool ok() const { return len_ == 0 || p_ != nullptr; }
  std::uint64_t addr() const { return reinterpret_cast<std::uint64_t>(p_); }
  std::size_t size() const { return len_; }

 private:
  std::uint8_t* p_ = nullptr;
  std::size_t len_;
};

// GPU destination buffers of the engine-read workers: freed by the main thread after the join.
struct GpuBufferList {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::int32_t>> buffers;  // device address, GPU index
};

vantu::Result<BatchResult> gpu_worker(const BatchShared& sh, const BenchArgs& a,
                                      const std::optional<std::vector<std::int32_t>>& gpus, GpuBufferList& gpu_buffers,
                                      std::size_t t) {
  const std::size_t len = a.block_size * a.batch_size;
  auto fail_at_gate = [&](std::string msg) -> vantu::Result<BatchResult> {
    sh.gates->fail_from(0);
    return vantu::fail(std::move(msg));
  };
  std::unique_ptr<HostBuffer> buffer;
  std::uint64_t device_addr = 0;
  std::int32_t gpu = 0;
  if (gpus) {
    const auto* api = vantu_client::gpu::memory::GpuRuntimeApi::get();
    if (!api) return fail_at_gate("--gpu-devices set but no GPU runtime (libcudart or libamdhip64) is available");
    gpu = (*gpus)[t % gpus->size()];
    if (auto s = api->set_device(gpu); !s) return fail_at_gate(s.error().message());
    auto p = api->malloc(len);
    if (!p) return fail_at_gate(p.error().message());
    device_addr = *p;
  } else {
    buffer = std::make_unique<HostBuffer>(len);
    if (!buffer->ok()) return fail_at_gate("mmap failed");
  }
  auto base = [&] { return buffer ? buffer->addr() : device_addr; };
  // The device buffer outlives the worker whatever happens below: the main thread frees it.
  auto hand_over = [&] {
    if (!buffer && device_addr) {
      std::lock_guard l(gpu_buffers.mu);
      gpu_buffers.buffers.emplace_back(device_addr, gpu);
      device_addr = 0;
    }
  };
  struct HandOver {
    std::function<void()> f;
    ~HandOver() { f(); }
  } handed{hand_over};
  register_region(*sh.engine, base(), len);

  const std::vector<std::uint8_t> block(a.block_size, 0xAB);
  auto key = [&](std::uint64_t b, std::uint64_t k) { return cap_key(fmt::format("er-t{}-bench-{}-{}", t, b, k)); };
  for (std::uint64_t b = 0; b < a.iterations; ++b) {
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> values;
    for (std::uint64_t k = 0; k < a.batch_size; ++k) {
      keys.push_back(key(b, k));
      values.push_back(block);
    }
    std::vector<engine::BatchPutEntry> entries;
    for (std::size_t k = 0; k < keys.size(); ++k) entries.push_back({view(keys[k]), values[k]});
    (void)sh.engine->batch_put(entries);
  }
  auto read_batch = [&](std::uint64_t b) {
    std::vector<std::string> keys;
    keys.reserve(a.batch_size);
    for (std::uint64_t k = 0; k < a.batch_size; ++k) keys.push_back(key(b, k));
    std::vector<engine::BatchGetEntry> descs;
    descs.reserve(keys.size());
    for (std::uint64_t k = 0; k < keys.size(); ++k)
      descs.push_back({view(keys[k]), base() + k * a.block_size, a.block_size});
    const auto t0 = clock_type::now();
    std::vector<bool> ok = sh.engine->batch_get_into(descs);
    const auto t1 = clock_type::now();
    return std::pair{since(t0, t1), std::move(ok)};
  };
  for (std::uint64_t w = 0; w < a.warmup; ++w) (void)read_batch(w);
  if (!sh.gates->pass(0)) return vantu::fail(std::string(kStoppedByOther));

  BatchResult r;
  const auto phase_start = clock_type::now();
  for (std::uint64_t m = 0; m < a.iterations; ++m) {
    if (a.reregister_every != 0 && m > 0 && m % a.reregister_every == 0) {
      deregister_region(*sh.engine, buffer->addr(), len);
      auto fresh = std::make_unique<HostBuffer>(len);
      if (!fresh->ok()) return vantu::fail("mmap failed");
      buffer = std::move(fresh);
      register_region(*sh.engine, buffer->addr(), len);
    }
    auto [lat, ok] = read_batch(m);
    r.latencies.push_back(lat);
    note_failed_key(r.first_failed_key, ok, [&](std::size_t k) { return key(m, k); });
    const auto good = static_cast<std::uint64_t>(std::count(ok.begin(), ok.end(), true));
    r.successful += good;
    r.failed += ok.size() - good;
    sh.progress->fetch_add(a.batch_size, std::memory_order_relaxed);
  }
  if (buffer) {
    deregister_region(*sh.engine, buffer->addr(), len);
    buffer.reset();
  } else {
    hand_over();
  }
  r.phase = since(phase_start, clock_type::now());
  return r;
}

}  // namespace

vantu::Status run_engine_read(const BenchArgs& a) {
  if (a.batch || a.engine_batch) return vantu::fail("--engine-read is mutually exclusive with --batch / --engine-batch");
  std::optional<std::vector<std::int32_t>> gpus;
  if (a.gpu_devices) {
    if (a.reregister_every != 0) return vantu::fail("--reregister-every is not supported with --gpu-devices");
    auto g = parse_gpu_indexes(*a.gpu_devices);
    if (!g) return std::unexpected(std::move(g.error()));
    gpus = std::move(*g);
  }
  if (auto s = check_batch_sizes(a); !s) return s;
  if (auto s = check_engine_counts(a, EngineShape::Staged, false); !s) return s;
  auto eng = make_engine(a, EngineShape::Staged);
  if (!eng) return std::unexpected(std::move(eng.error()));

  const std::uint64_t total = a.batch_size * a.threads * a.iterations;
  std::string h = "vantu Engine::batch_get_into benchmark\n" + std::string(26, '=') + "\n";
  if (gpus) {
    std::vector<std::string> g;
    for (auto i : *gpus) g.push_back(std::to_string(i));
    h += fmt::format("Destination buffers: GPU device(s) [{}] (GPUDirect RDMA, thread-interleaved)\n", joined(g, ", "));
  }
  h += fmt::format("Threads (sharing one Engine): {}\n", a.threads);
  h += fmt::format("Servers: {}\nDevices: {}\n", joined(split_list(a.servers), ","), joined(split_list(a.devices), ","));
  h += fmt::format("Per-batch payload: {} entries × {} bytes ({} KB)\n", a.batch_size, a.block_size,
                   a.block_size / 1024);
  h += fmt::format("Per-thread iterations: {} (warmup {})\n", a.iterations, a.warmup);
  h += fmt::format("Total read ops: {} ({:.2f} GB)\n\n", total,
                   static_cast<double>(total) * static_cast<double>(a.block_size) / 1e9);
  out(h);

  BatchShared sh{*eng, std::make_shared<Gates>(1, a.threads), std::make_shared<std::atomic<std::uint64_t>>(0)};
  const auto start = clock_type::now();
  GpuBufferList gpu_buffers;
  Workers<vantu::Result<BatchResult>> workers;
  auto started = workers.start(
      a.threads, [&](std::size_t t) { return gpu_worker(sh, a, gpus, gpu_buffers, t); }, sh.gates.get());
  if (started) batch_progress(a, *sh.progress, start, total, workers);
  auto& outcomes = workers.join();
  if (const auto* api = vantu_client::gpu::memory::GpuRuntimeApi::get())
    for (const auto& [addr, g] : gpu_buffers.buffers) {
      // A GPU buffer's registration goes with the intent before the memory goes.
      sh.engine->deregister_memory(addr, a.block_size * a.batch_size);
      (void)api->set_device(g);
      (void)api->free(addr);
    }
  if (!started) return started;

  BatchResult all;
  std::vector<std::string> failures;
  for (auto& o : outcomes) {
    if (o.panicked()) {
      err_line("worker thread panicked");
      failures.emplace_back("worker thread panicked");
    } else if (!*o.result) {
      err_line(fmt::format("worker error: {}", o.result->error().message()));
      failures.push_back(o.result->error().message());
    } else {
      merge(all, std::move(**o.result));
    }
  }
  if (!failures.empty())
    return vantu::fail(fmt::format("{} of {} engine-read workers failed: {}", failures.size(), a.threads,
                                   joined(failures, "; ")));
  if (all.latencies.empty()) return vantu::fail("no batches completed");
  const auto first_error = first_batch_error(
      all.first_failed_key, [&](const std::string& key) { return read_miss(sh.engine->get(view(key)), a.block_size); });
  out("\nENGINE_BATCH_GET_INTO Results:\n" +
      format_batch_report(all.latencies, all.phase, all.successful, all.failed, a.block_size) +
      first_error_line(first_error));
  out("\nBenchmark complete.\n");
  return {};
}

}  // namespace vantu::main_linux::bench_linux
