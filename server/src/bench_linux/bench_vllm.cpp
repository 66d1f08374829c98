// `vantu bench --vllm`: preconditions, the header, the sweep of slot threads over scratch shapes,
// and the recommendation of plugin settings.
#include "server/src/bench_linux/bench_vllm.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "client/src/engine/engine.hpp"
#include "client/src/gpu/memory.hpp"
#include "server/src/bench_linux/bench_linux.hpp"
#include "server/src/bench_linux/bench_linux_workers.hpp"

namespace vantu::main_linux::bench_linux {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = KvGeometry::Kind;
constexpr std::uint64_t kJobsPerSlot = 8;
constexpr double kMiB = 1048576.0;

double secs(Nanos d) { return std::chrono::duration<double>(d).count(); }

// Zero-filled, page-aligned host staging that registers with the NIC.
class HostBuffer {
 public:
  static HostBuffer make(std::uint64_t len) {
    HostBuffer b;
    void* p =
        ::mmap(nullptr, std::max<std::uint64_t>(len, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return b;
    b.p_ = static_cast<std::uint8_t*>(p);
    b.len_ = len;
    return b;
  }
  bool ok() const { return p_ != nullptr; }
  HostBuffer(HostBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), len_(o.len_) {}
  HostBuffer& operator=(HostBuffer&&) = delete;
  ~HostBuffer() {
    if (p_) ::munmap(p_, std::max<std::uint64_t>(len_, 1));
  }
  std::uint8_t* data() const { return p_; }

 private:
  HostBuffer() = default;
  std::uint8_t* p_ = nullptr;
  std::uint64_t len_ = 0;
};

std::uint64_t count_failed(const std::vector<vantu::Status>& results) {
  return static_cast<std::uint64_t>(
      std::count_if(results.begin(), results.end(), [](const vantu::Status& s) { return !s; }));
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

vantu::Result<SlotResult> run_slot(const SlotTask& task, KvTransfer& engine) {
  SlotResult res;
  const std::string& server = task.servers[task.slot % task.servers.size()];
  const std::uint8_t pattern = slot_pattern(task.slot);
  const std::uint64_t len = task.scratch_bytes;

  void* gpu_buf = nullptr;
  struct GpuFree {
    KvGpuRuntime* rt;
    void*& p;
    ~GpuFree() {
      if (rt && p) rt->free(p);
    }
  } gpu_free{task.gpu_runtime.get(), gpu_buf};
  std::uint8_t* base = nullptr;
  std::optional<HostBuffer> host;
  if (!task.gpu_flag) {
    host.emplace(HostBuffer::make(len));
  }
  if (task.gpu_flag) {
    if (!task.gpu_runtime) return vantu::fail("no GPU runtime (libcudart or libamdhip64) is available");
    if (auto r = task.gpu_runtime->set_device(task.gpu); !r) return std::unexpected(std::move(r.error()));
    auto p = task.gpu_runtime->malloc(len);
    if (!p) return std::unexpected(std::move(p.error()));
    gpu_buf = *p;
    base = static_cast<std::uint8_t*>(gpu_buf);
  } else {
    if (!host->ok())
      return vantu::fail(fmt::format("slot {}: cannot allocate {} bytes of host staging", task.slot, len));
    base = host->data();
  }
  if (auto r = engine.register_memory(base, len); !r) return std::unexpected(std::move(r.error()));
  struct Deregister {
    KvTransfer& e;
    void* p;
    std::uint64_t n;
    ~Deregister() { e.deregister_memory(p, n); }
  } deregister{engine, base, len};

  auto fill = [&](std::uint8_t byte) -> vantu::Status {
    if (task.gpu_flag) return task.gpu_runtime->memset_sync(base, byte, len);
    std::memset(base, byte, len);
    return {};
  };
  if (!task.no_verify)
    if (auto r = fill(pattern); !r) return std::unexpected(std::move(r.error()));

  const SlotKeys keys{task.client_id, task.concurrency, task.budget_mib, task.slot};
  const auto addr = reinterpret_cast<std::uint64_t>(base);
  const auto store_start = Clock::now();
  for (std::uint64_t r = 0; r < kJobsPerSlot; ++r) {
    const auto descs = slot_descriptors(keys, r, task.chunk, addr, task.block);
    res.failed += count_failed(engine.batch_xfer_for_server(server, descs, true));
    res.bytes_stored += task.chunk * task.block;
  }
  res.store_wall = std::chrono::duration_cast<Nanos>(Clock::now() - store_start);

  for (std::uint64_t k = 0; k < task.warmup; ++k) {
    const auto descs = slot_descriptors(keys, k % kJobsPerSlot, task.chunk, addr, task.block);
    (void)engine.batch_xfer_for_server(server, descs, false);
  }
  if (!task.no_verify)
    if (auto r = fill(0); !r) return std::unexpected(std::move(r.error()));

  if (task.iterations <= (1u << 24)) res.latencies.reserve(static_cast<std::size_t>(task.iterations));
  const auto restore_start = Clock::now();
  for (std::uint64_t k = 0; k < task.iterations; ++k) {
    const auto descs = slot_descriptors(keys, k % kJobsPerSlot, task.chunk, addr, task.block);
    const auto t0 = Clock::now();
    const auto results = engine.batch_xfer_for_server(server, descs, false);
    const auto t1 = Clock::now();
    res.latencies.push_back(std::chrono::duration_cast<Nanos>(t1 - t0));
    res.failed += count_failed(results);
    res.bytes_restored += task.chunk * task.block;
  }
  res.restore_wall = std::chrono::duration_cast<Nanos>(Clock::now() - restore_start);

  // Failed transfers are the sweep's own error; the content check judges only restores that
  // reported success, or it would blame the transport for blocks it said it did not deliver.
  if (!task.no_verify && res.failed == 0) {
    std::vector<std::uint8_t> copy;
    const std::uint8_t* view = base;
    if (task.gpu_flag) {
      copy.resize(static_cast<std::size_t>(len));
      if (auto r = task.gpu_runtime->copy_to_host(copy.data(), base, len); !r)
        return std::unexpected(std::move(r.error()));
      view = copy.data();
    }
    const auto wrong =
        static_cast<std::uint64_t>(std::count_if(view, view + len, [&](std::uint8_t b) { return b != pattern; }));
    if (wrong > 0)
      return vantu::fail(fmt::format(
          "slot {}: restore returned {} of {} bytes that are not the stored pattern {:#04x} — the transfer reported "
          "success without delivering the data",
          task.slot, wrong, len, pattern));
  }
  return res;
}

}  // namespace

std::vector<Shape> sweep_shapes(std::uint64_t block) {
  std::vector<Shape> out;
  for (const std::uint64_t budget : kScratchBudgetsMib) {
    const std::uint64_t bytes = budget << 20;
    const std::uint64_t chunk = block == 0 || bytes < block ? 1 : std::min<std::uint64_t>(bytes / block, 64);
    if (std::none_of(out.begin(), out.end(), [&](const Shape& s) { return s.chunk == chunk; }))
      out.push_back({budget, chunk});
  }
  return out;
}

std::vector<SlotDescriptor> slot_descriptors(const SlotKeys& k, std::uint64_t job, std::uint64_t chunk,
                                             std::uint64_t base, std::uint64_t block) {
  std::vector<SlotDescriptor> out;
  out.reserve(static_cast<std::size_t>(chunk));
  for (std::uint64_t i = 0; i < chunk; ++i)
    out.push_back({cap_key(fmt::format("vllm-gd-{}-c{}-b{}-s{}-r{}-{}", k.client_id, k.concurrency, k.budget_mib,
                                       k.slot, job, i)),
                   base + i * block, 0, block});
  return out;
}

std::uint8_t slot_pattern(std::uint64_t slot) { return static_cast<std::uint8_t>((slot & 0x7f) + 0x40); }

vantu::Result<SlotResult> gpu_restore_worker(const SlotTask& task) {
  if (task.servers.empty()) return vantu::fail("no servers");
  std::shared_ptr<KvTransfer> engine = task.engine;
  if (task.private_config) {
    if (!task.factory) return vantu::fail("no engine factory for a private engine");
    auto e = task.factory(*task.private_config);
    if (!e) return std::unexpected(std::move(e.error()));
    for (const std::string& s : task.servers)
      if (auto r = (*e)->ensure_connection(s); !r) return std::unexpected(std::move(r.error()));
    engine = std::move(*e);
  }
  if (!engine) return vantu::fail("no engine");
  return run_slot(task, *engine);
}

// ---- aggregation and reports ----------------------------------------------------------------------

Nanos sweep_percentile(std::span<const Nanos> sorted, double pct) {
  if (sorted.empty()) return Nanos{0};
  const std::size_t n = sorted.size();
  const double idx = std::round(static_cast<double>(n - 1) * pct / 100.0);
  return sorted[std::min(n - 1, static_cast<std::size_t>(std::max(idx, 0.0)))];
}

std::string format_sweep_row(const SweepRow& r, double bytes_per_token) {
  const double tok = r.restore_gbps * 1e9 / bytes_per_token / 1e6;
  return fmt::format("{:>5}  {:>5}MiB  {:>6}  {:>6}MiB  {:>6.1f}GB/s  {:>6.1f}GB/s  {:>9.2f}M  {:>7.2f}ms\n",
                     r.concurrency, r.budget_mib, r.chunk, r.total_scratch >> 20, r.store_gbps, r.restore_gbps, tok,
                     secs(r.p99) * 1e3);
}

std::string format_recommendation(const BenchArgs& args, std::span<const SweepRow> rows, std::uint64_t block,
                                  std::span<const std::uint64_t> context_lengths, std::uint64_t gpu_total_memory,
                                  std::size_t gpu_count) {
  if (rows.empty()) return {};
  const double gbs = static_cast<double>(args.gpu_block_size);
  const double l = static_cast<double>(block) / gbs;
  std::vector<double> rates;
  double peak = 0;
  bool any = false;
  for (const SweepRow& r : rows) {
    rates.push_back(r.restore_gbps * 1e9 / l);
    if (std::isnan(rates.back())) continue;
    if (!any || rates.back() > peak) peak = rates.back();
    any = true;
  }
  const double threshold = args.saturation_pct * peak / 100.0;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(rates[i] >= threshold)) continue;
    if (!chosen || rows[i].total_scratch < rows[*chosen].total_scratch) chosen = i;
  }
  const std::uint64_t w = block > 134217728 ? 1 : std::min<std::uint64_t>(134217728 / block, 64);

  std::string out = "\nRECOMMENDATION\n";
  if (!chosen) {
    out += fmt::format("  No shape reached {:.0f}% of peak — widen the sweep.\n", args.saturation_pct);
    return out;
  }
  const SweepRow& c = rows[*chosen];
  const double rate = rates[*chosen];
  out += fmt::format("  {:.0f}% of peak restore throughput at the smallest footprint measured.\n", rate / peak * 100);
  std::uint64_t largest = 0;
  for (const SweepRow& r : rows) largest = std::max(largest, r.total_scratch);
  if (c.total_scratch == largest)
    out +=
        "\n  Throughput was still climbing at the largest shape swept, so this\n"
        "  is a floor, not an optimum: the pool is not yet big enough to\n"
        "  saturate. Chunk size is capped at 64 blocks, so widen with more\n"
        "  --concurrency rather than a bigger budget.\n";
  const std::uint64_t gpus = std::max<std::uint64_t>(gpu_count, 1);
  const std::uint64_t f = (c.concurrency + gpus - 1) / gpus;
  out += "\n";
  out += fmt::format("  \"vantu_num_threads\": {},\n", f);
  out += fmt::format("  \"vantu_scratch_mb_per_thread\": {}\n", c.budget_mib);
  out += "\n";
  const std::uint64_t h = c.chunk * block * f;
  out += fmt::format("  Scratch      {} MiB/GPU  ({} blocks x {:.2f} MiB x {} threads per rank)\n", h >> 20, c.chunk,
                     static_cast<double>(block) / kMiB, f);
  if (gpu_count > 1)
    out += fmt::format("               {} MiB total across the {} rank(s) this run drove\n", c.total_scratch >> 20,
                       gpu_count);
  const std::uint64_t j = w * block * 4;
  out += fmt::format("  Defaults     {} MiB/GPU  (4 threads x {} blocks)\n", j >> 20, w);
  if (gpu_total_memory > 0) {
    const double total = static_cast<double>(gpu_total_memory);
    out += fmt::format("  gpu_memory_utilization: reduce by {:.4f} (defaults would need {:.4f})\n",
                       static_cast<double>(h) / total, static_cast<double>(j) / total);
  }
  out += fmt::format("  KV cache given up: ~{:.0f} tokens/GPU (defaults: ~{:.0f})\n", static_cast<double>(h) / l,
                     static_cast<double>(j) / l);
  const double bdp = c.restore_gbps * 1e9 * secs(c.p50);
  if (bdp > 0)
    out += fmt::format("  In flight {} MiB vs bandwidth-delay product {:.0f} MiB at this rate\n", c.total_scratch >> 20,
                       bdp / kMiB);
  out += "\n  Prefix restore at this setting (derived from sustained throughput):\n";
  out += fmt::format("    {:>10}  {:>12}  {:>12}\n", "context", "KV/rank", "restore");
  for (const std::uint64_t len : context_lengths) {
    const std::uint64_t blocks = len / args.gpu_block_size + (len % args.gpu_block_size != 0);
    const double kv = static_cast<double>(blocks) * static_cast<double>(block) / 1073741824.0;
    const double ms = rate > 0 ? static_cast<double>(len) / rate * 1000 : 0.0;
    out += fmt::format("    {:>10}  {:>9.2f} GiB  {:>9.1f} ms\n", len, kv, ms);
  }
  out +=
      "\n  Restore times are derived, not measured per request: the plugin\n"
      "  moves chunk-sized jobs, so a prefix is many jobs and its cost\n"
      "  follows from sustained throughput at this concurrency.\n";
  return out;
}

void print_recommendation(const BenchArgs& args, std::span<const SweepRow> rows, std::uint64_t block,
                          std::span<const std::uint64_t> context_lengths, std::uint64_t gpu_total_memory,
                          std::size_t gpu_count) {
  out(format_recommendation(args, rows, block, context_lengths, gpu_total_memory, gpu_count));
}

// ---- the profile ------------------------------------------------------------------------------------

namespace {

// The client engine behind the transfer interface: registrations are the engine's intents, the
// batch is its per-server batch transfer, and every outcome but `Ok` is the entry's error.
class EngineTransfer final : public KvTransfer {
 public:
  explicit EngineTransfer(std::shared_ptr<vantu_client::engine::Engine> e) : engine_(std::move(e)) {}
  vantu::Status ensure_connection(const std::string& server) override { return engine_->ensure_connection(server); }
  vantu::Status register_memory(void* addr, std::uint64_t len) override {
    engine_->track_register(reinterpret_cast<std::uint64_t>(addr), len);
    return {};
  }
  void deregister_memory(void* addr, std::uint64_t len) override {
    engine_->deregister_memory(reinterpret_cast<std::uint64_t>(addr), len);
  }
  std::vector<vantu::Status> batch_xfer_for_server(const std::string& server, std::span<const SlotDescriptor> descs,
                                                   bool write) override {
    std::vector<vantu_client::engine::BatchXferEntry> entries;
    entries.reserve(descs.size());
    for (const auto& d : descs)
      entries.push_back({vantu_proto::ByteView(reinterpret_cast<const std::uint8_t*>(d.key.data()), d.key.size()),
                         d.local_addr, d.remote_offset, d.length});
    const auto outcomes = engine_->batch_xfer_for_server(server, entries, write);
    std::vector<vantu::Status> out;
    out.reserve(descs.size());
    for (std::size_t i = 0; i < descs.size(); ++i) {
      if (i >= outcomes.size())
        out.emplace_back(vantu::fail("no outcome for this entry"));
      else if (outcomes[i].is_ok())
        out.emplace_back();
      else
        out.emplace_back(vantu::fail(outcomes[i].text()));
    }
    return out;
  }

 private:
  std::shared_ptr<vantu_client::engine::Engine> engine_;
};

// The GPU runtime the client loaded (CUDA or HIP) behind the profile's runtime interface.
class LoadedGpuRuntime final : public KvGpuRuntime {
 public:
  explicit LoadedGpuRuntime(const vantu_client::gpu::memory::GpuRuntimeApi& api) : api_(api) {}
  vantu::Status set_device(std::int32_t gpu) override { return api_.set_device(gpu); }
  vantu::Result<std::pair<std::uint64_t, std::uint64_t>> mem_get_info() override { return api_.mem_get_info(); }
  vantu::Result<void*> malloc(std::uint64_t len) override {
    auto p = api_.malloc(len);
    if (!p) return std::unexpected(std::move(p.error()));
    return reinterpret_cast<void*>(*p);
  }
  vantu::Status memset_sync(void* p, std::uint8_t byte, std::uint64_t len) override {
    return api_.memset_sync(reinterpret_cast<std::uint64_t>(p), byte, len);
  }
  vantu::Status copy_to_host(void* dst, const void* src, std::uint64_t len) override {
    if (!api_.Memcpy) return vantu::fail(fmt::format("{}Memcpy is not available", api_.runtime()));
    const int st = api_.Memcpy(dst, src, len, vantu_client::gpu::memory::GpuRuntimeApi::kMemcpyDeviceToHost);
    if (st != 0) {
      const char* text = api_.GetErrorString ? api_.GetErrorString(st) : nullptr;
      return vantu::fail(fmt::format("{}Memcpy({}, device to host): {}", api_.runtime(), len,
                                     text ? text : fmt::format("error {}", st)));
    }
    return {};
  }
  void free(void* p) override { (void)api_.free(reinterpret_cast<std::uint64_t>(p)); }

 private:
  const vantu_client::gpu::memory::GpuRuntimeApi& api_;
};

}  // namespace

VllmPlatform program_platform() {
  VllmPlatform p;
  p.transfer = [](const vantu_client::engine::PluginConfig& cfg) -> vantu::Result<std::shared_ptr<KvTransfer>> {
    auto e = vantu_client::engine::Engine::create(cfg);
    if (!e) return std::unexpected(std::move(e.error()));
    return std::shared_ptr<KvTransfer>(std::make_shared<EngineTransfer>(std::move(*e)));
  };
  if (const auto* api = vantu_client::gpu::memory::GpuRuntimeApi::get()) p.gpu = std::make_shared<LoadedGpuRuntime>(*api);
  return p;
}

vantu::Status run_vllm_profile(const BenchArgs& a, const VllmPlatform& platform) {
  // 1. Mode and transport.
  if (a.batch || a.engine_batch || a.engine_read || a.nixl || a.engine_op)
    return vantu::fail("--vllm is mutually exclusive with the other bench modes");
  if (a.tcp) return vantu::fail("--vllm profiles the RDMA offload path, which is RDMA-only");

  // 2. Geometry.
  if (a.kv_model && *a.kv_model == "list") {
    print_kv_profiles();
    return {};
  }
  auto geo = resolve_kv_geometry(a);
  if (!geo) return std::unexpected(std::move(geo.error()));
  const std::uint64_t block = geo->block;
  const KvGeometry& g = geo->geometry;

  // 3. Lists.
  const bool gpu = a.vllm.value_or(Medium::Host) == Medium::Gpu;
  std::vector<std::int32_t> gpus;
  if (a.gpu_devices) {
    auto l = parse_gpu_list(*a.gpu_devices);
    if (!l) return std::unexpected(std::move(l.error()));
    gpus = std::move(*l);
  } else if (gpu) {
    return vantu::fail(
        "--vllm=gpu needs --gpu-devices; the default --vllm=host stages through pinned host memory instead");
  } else {
    gpus = {-1};
  }
  if (gpus.empty()) gpus = {-1};
  auto contexts = parse_count_list(a.context_lengths, "--context-lengths");
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  auto concurrency = parse_count_list(a.concurrency, "--concurrency");
  if (!concurrency) return std::unexpected(std::move(concurrency.error()));
  const std::vector<std::string> servers = split_list(a.servers);
  const std::vector<std::string> devices = split_list(a.devices);
  if (devices.size() != servers.size())
    return vantu::fail(
        fmt::format("Number of devices ({}) must match number of servers ({})", devices.size(), servers.size()));

  // 4. GPU memory.
  std::uint64_t gpu_total = 0;
  if (gpu) {
    if (!platform.gpu)
      return vantu::fail("--vllm=gpu needs a GPU runtime (libcudart or libamdhip64) to allocate GPU buffers");
    if (auto r = platform.gpu->set_device(gpus.front()); !r) return std::unexpected(std::move(r.error()));
    if (auto info = platform.gpu->mem_get_info()) gpu_total = info->second;
  }

  // 5. Header.
  const double per_token = static_cast<double>(block) / static_cast<double>(a.gpu_block_size);
  std::string h = "Vantu GPUDirect KV path — vLLM plugin shape\n" + std::string(42, '=') + "\n";
  h += fmt::format("Model: {}\n", geo->source);
  h += fmt::format("Content check: {}\n", a.no_verify ? "OFF (--no-verify) — a transfer that reports success without "
                                                        "moving bytes will not be caught"
                                                      : "on — restores are compared against a per-slot pattern");
  h += fmt::format("Staging slots: {}\n",
                   gpu ? "GPU HBM, registered with the NIC (NIC moves KV device-to-device)"
                       : "pinned host memory (one PCIe crossing, no GPU/NIC affinity requirement)");
  switch (g.kind) {
    case Kind::Given:
      h += "KV geometry: block size given directly via --kv-geometry value_len=\n";
      break;
    case Kind::Mla:
      h += fmt::format("KV geometry: {} KV layers, MLA latent {}, {} B/elem (TP does NOT shard it)\n", g.layers,
                       g.latent_dim, g.bytes_per_element);
      break;
    case Kind::Gqa:
      h += fmt::format("KV geometry: {} KV layers, GQA {} KV heads x {}, {} B/elem (TP shards heads)\n", g.layers,
                       g.kv_heads, g.head_dim, g.bytes_per_element);
      break;
  }
  h += fmt::format("TP {}, GPU block {} tokens -> one block = {:.2f} MiB/rank, {:.0f} KiB/token/rank\n", a.tp,
                   a.gpu_block_size, static_cast<double>(block) / kMiB, per_token / 1024);
  h += fmt::format("Servers: {}\n", join(servers, ","));
  h += fmt::format("Rails: {}\n", join(devices, ","));
  std::vector<std::string> gpu_texts;
  for (std::int32_t x : gpus) gpu_texts.push_back(std::to_string(x));
  h += fmt::format("GPU devices: [{}] ({} in this run)\n", join(gpu_texts, ", "), gpus.size());
  if (gpu_total > 0) h += fmt::format("GPU memory: {:.0f} GB per device\n", static_cast<double>(gpu_total) / 1e9);
  if (a.tp > gpus.size()) {
    h += "\n";
    h +=
        fmt::format("NOTE: modelling TP={} on {} GPU(s). The geometry above is one rank's share,\n", a.tp, gpus.size());
    h += fmt::format("      which is what a TP={} deployment would ask of the fabric per rank. In\n", a.tp);
    h += fmt::format("      that deployment all {} ranks transfer at once over these rails, so the\n", a.tp);
    h += fmt::format("      per-rank bandwidth below is optimistic by roughly the ratio {}:{}.\n", a.tp, gpus.size());
  }
  h += "\n";
  out(h);

  // 6. Engine.
  vantu_client::engine::PluginConfig cfg = vantu_client::engine::PluginConfig::defaults();
  cfg.servers = servers;
  cfg.rdma_devices = devices;
  cfg.auth_key = a.auth_key;
  cfg.transport = a.rc ? vantu_client::engine::TransportMode::RdmaRc : vantu_client::engine::TransportMode::Rdma;
  cfg.num_connections = std::max<std::uint64_t>(a.connections, 1);
  cfg.max_batch_size = std::max<std::uint64_t>(a.batch_size, 1);
  cfg.gid_index = a.gid_index;
  cfg.traffic_class = a.traffic_class;
  cfg.service_level = a.service_level;
  if (!platform.transfer) return vantu::fail("no client engine to profile");
  auto engine = platform.transfer(cfg);
  if (!engine) return std::unexpected(std::move(engine.error()));
  for (const std::string& s : servers)
    if (auto r = (*engine)->ensure_connection(s); !r) return std::unexpected(std::move(r.error()));

  // 7. Shapes and table head.
  const std::vector<Shape> shapes = sweep_shapes(block);
  out(fmt::format("Sweeping {} concurrency × {} scratch budget shapes; {} batches per point\n\n", concurrency->size(),
                  shapes.size(), a.iterations));
  out(fmt::format("{:>5}  {:>7}  {:>6}  {:>9}  {:>9}  {:>9}  {:>10}  {:>9}\n", "conc", "budget", "chunk", "scratch",
                  "store", "restore", "KV tok/s", "p99 job"));

  // 8. Sweep.
  std::vector<SweepRow> rows;
  for (const std::uint64_t c : *concurrency) {
    for (const Shape& shape : shapes) {
      std::uint64_t scratch = 0, total = 0;
      if (__builtin_mul_overflow(shape.chunk, block, &scratch) || __builtin_mul_overflow(scratch, c, &total))
        return vantu::fail(
            fmt::format("scratch of {} slots of {} blocks of {} bytes does not fit in 64 bits", c, shape.chunk, block));
      Workers<vantu::Result<SlotResult>> workers;
      auto task_for = [&](std::size_t s) {
        SlotTask t;
        t.servers = servers;
        if (a.engine_per_slot)
          t.private_config = cfg;
        else
          t.engine = *engine;
        t.factory = platform.transfer;
        t.gpu_runtime = platform.gpu;
        t.no_verify = a.no_verify;
        t.scratch_bytes = scratch;
        t.concurrency = c;
        t.budget_mib = shape.budget_mib;
        t.slot = s;
        t.chunk = shape.chunk;
        t.block = block;
        t.warmup = a.warmup;
        t.iterations = a.iterations;
        t.gpu = gpus[s % gpus.size()];
        t.client_id = a.client_id.value_or(0);
        t.gpu_flag = gpu;
        return t;
      };
      if (c > std::numeric_limits<std::size_t>::max() / 2) return vantu::fail("--concurrency is too large");
      auto started = workers.start(
          static_cast<std::size_t>(c), [&](std::size_t s) { return gpu_restore_worker(task_for(s)); }, nullptr);
      auto& outcomes = workers.join();
      if (!started) return started;
      std::uint64_t failed = 0, stored = 0, restored = 0;
      Nanos store_wall{0}, restore_wall{0};
      std::vector<Nanos> lat;
      for (auto& o : outcomes) {
        if (o.panicked()) return vantu::fail("slot thread panicked");
        if (!*o.result) return std::unexpected(std::move(o.result->error()));
      }
      for (auto& o : outcomes) {
        const SlotResult& r = **o.result;
        failed += r.failed;
        stored += r.bytes_stored;
        restored += r.bytes_restored;
        store_wall = std::max(store_wall, r.store_wall);
        restore_wall = std::max(restore_wall, r.restore_wall);
        lat.insert(lat.end(), r.latencies.begin(), r.latencies.end());
      }
      if (failed > 0)
        return vantu::fail(fmt::format(
            "{} block transfers failed at concurrency {}, budget {} MiB — fix the cluster before trusting a sweep",
            failed, c, shape.budget_mib));
      std::sort(lat.begin(), lat.end());
      SweepRow row;
      row.concurrency = c;
      row.budget_mib = shape.budget_mib;
      row.chunk = shape.chunk;
      row.total_scratch = total;
      row.store_gbps = store_wall.count() > 0 ? static_cast<double>(stored) / secs(store_wall) / 1e9 : 0.0;
      row.restore_gbps = restore_wall.count() > 0 ? static_cast<double>(restored) / secs(restore_wall) / 1e9 : 0.0;
      row.p50 = sweep_percentile(lat, 50);
      row.p99 = sweep_percentile(lat, 99);
      out(format_sweep_row(row, per_token));
      rows.push_back(row);
    }
  }

  // 10. Recommendation.
  print_recommendation(a, rows, block, *contexts, gpu_total, gpus.size());
  return {};
}

}  // namespace vantu::main_linux::bench_linux
