// `vantu bench --vllm`: the KV offload profile of a modelled vLLM deployment. The KV geometry and
// one rank's block size, the sweep of concurrent slots storing and restoring chunk-sized jobs,
// and the recommendation of plugin settings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/src/engine/config.hpp"
#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"

namespace vantu::main_linux::bench_linux {

// ---- KV geometry -------------------------------------------------------------------------------

struct KvGeometry {
  enum class Kind : std::uint8_t { Gqa, Mla, Given };
  Kind kind = Kind::Gqa;
  std::uint64_t kv_heads = 0;    // GQA: the model's KV heads
  std::uint64_t head_dim = 0;    // GQA
  std::uint64_t latent_dim = 0;  // MLA
  std::uint64_t value_len = 0;   // Given: the block itself
  std::uint64_t layers = 0;
  std::uint64_t bytes_per_element = 0;
};

struct KvProfile {
  std::string_view name;
  KvGeometry geometry;
};

inline constexpr std::array<KvProfile, 9> KV_PROFILES{{
    {"llama-3.1-8b", {KvGeometry::Kind::Gqa, 8, 128, 0, 0, 32, 2}},
    {"llama-3.1-70b", {KvGeometry::Kind::Gqa, 8, 128, 0, 0, 80, 2}},
    {"llama-3.1-405b", {KvGeometry::Kind::Gqa, 8, 128, 0, 0, 126, 2}},
    {"qwen2.5-32b", {KvGeometry::Kind::Gqa, 8, 128, 0, 0, 64, 2}},
    {"qwen2.5-72b", {KvGeometry::Kind::Gqa, 8, 128, 0, 0, 80, 2}},
    {"glm-5.2", {KvGeometry::Kind::Mla, 0, 0, 576, 0, 78, 2}},
    {"glm-5.2-fp8", {KvGeometry::Kind::Mla, 0, 0, 576, 0, 78, 1}},
    {"kimi-k3", {KvGeometry::Kind::Mla, 0, 0, 576, 0, 24, 2}},
    {"nemotron-3-ultra-550b", {KvGeometry::Kind::Gqa, 2, 128, 0, 0, 16, 2}},
}};

// "Named KV geometries ..." with one line per profile.
std::string format_kv_profiles();
void print_kv_profiles();

// True when the text contains '/' or ends in ".json".
bool is_config_path(std::string_view text);

// The `--kv-geometry` grammar (key=value pieces); nothing is assumed.
vantu::Result<KvGeometry> parse_kv_geometry(std::string_view text);
// A model's config.json (its "text_config" section when there is one).
vantu::Result<KvGeometry> read_config_json(const std::string& path);

struct ResolvedGeometry {
  KvGeometry geometry;
  std::uint64_t block = 0;  // bytes of one KV block of one rank
  std::string source;       // for the "Model:" line
};
// From `--kv-geometry`, else `--kv-model` (a profile or a config.json path), with `--tp` and
// `--gpu-block-size`. `--kv-model list` is the caller's.
vantu::Result<ResolvedGeometry> resolve_kv_geometry(const BenchArgs& args);

// ---- the sweep ---------------------------------------------------------------------------------

// Comma list of non-zero counts: "invalid {} '{}': {}", "{} entries must be non-zero".
vantu::Result<std::vector<std::uint64_t>> parse_count_list(std::string_view text, std::string_view option);

inline constexpr std::array<std::uint64_t, 5> kScratchBudgetsMib{4, 16, 64, 128, 256};

struct Shape {
  std::uint64_t budget_mib = 0;
  std::uint64_t chunk = 0;  // blocks per job
};
// The budgets whose chunk differs from every earlier budget's.
std::vector<Shape> sweep_shapes(std::uint64_t block);

// One block of a job, as the batch transfer takes it.
struct SlotDescriptor {
  std::string key;
  std::uint64_t local_addr = 0;
  std::uint64_t remote_offset = 0;
  std::uint64_t length = 0;
};
struct SlotKeys {
  std::uint32_t client_id = 0;
  std::uint64_t concurrency = 0;
  std::uint64_t budget_mib = 0;
  std::uint64_t slot = 0;
};
// Block i of job `job` at base + i × block, i < chunk, under "vllm-gd-{}-c{}-b{}-s{}-r{}-{}".
std::vector<SlotDescriptor> slot_descriptors(const SlotKeys& keys, std::uint64_t job, std::uint64_t chunk,
                                             std::uint64_t base, std::uint64_t block);

// What a slot needs of the client engine: connections, memory registration and the per-server
// batch transfer, one result per descriptor.
class KvTransfer {
 public:
  virtual ~KvTransfer() = default;
  virtual vantu::Status ensure_connection(const std::string& server) = 0;
  virtual vantu::Status register_memory(void* addr, std::uint64_t len) = 0;
  virtual void deregister_memory(void* addr, std::uint64_t len) = 0;
  virtual std::vector<vantu::Status> batch_xfer_for_server(const std::string& server,
                                                           std::span<const SlotDescriptor> descriptors, bool write) = 0;
};
// Builds one engine from a client configuration.
using KvTransferFactory =
    std::function<vantu::Result<std::shared_ptr<KvTransfer>>(const vantu_client::engine::PluginConfig&)>;

// The GPU runtime calls of GPU staging. Every failure is the runtime's text.
class KvGpuRuntime {
 public:
  virtual ~KvGpuRuntime() = default;
  virtual vantu::Status set_device(std::int32_t gpu) = 0;
  virtual vantu::Result<std::pair<std::uint64_t, std::uint64_t>> mem_get_info() = 0;  // free, total
  virtual vantu::Result<void*> malloc(std::uint64_t len) = 0;
  virtual vantu::Status memset_sync(void* p, std::uint8_t byte, std::uint64_t len) = 0;
  virtual vantu::Status copy_to_host(void* dst, const void* src, std::uint64_t len) = 0;
  virtual void free(void* p) = 0;
};

// What the profile runs on: the program's engine and GPU runtime, or test doubles.
struct VllmPlatform {
  KvTransferFactory transfer;
  std::shared_ptr<KvGpuRuntime> gpu;  // nothing: no GPU runtime loaded
};
// The program's platform: the client engine's per-server batch transfer and the GPU runtime the
// client loads, when there is one.
VllmPlatform program_platform();

struct SlotTask {
  std::vector<std::string> servers;
  std::optional<vantu_client::engine::PluginConfig> private_config;
  std::shared_ptr<KvTransfer> engine;
  KvTransferFactory factory;  // builds the private engine
  std::shared_ptr<KvGpuRuntime> gpu_runtime;
  bool no_verify = false;
  std::uint64_t scratch_bytes = 0;
  std::uint64_t concurrency = 0;
  std::uint64_t budget_mib = 0;
  std::uint64_t slot = 0;
  std::uint64_t chunk = 0;
  std::uint64_t block = 0;
  std::uint64_t warmup = 0;
  std::uint64_t iterations = 0;
  std::int32_t gpu = -1;
  std::uint32_t client_id = 0;
  bool gpu_flag = false;
};

struct SlotResult {
  std::vector<std::chrono::nanoseconds> latencies;
  std::chrono::nanoseconds store_wall{0};
  std::chrono::nanoseconds restore_wall{0};
  std::uint64_t bytes_stored = 0;
  std::uint64_t bytes_restored = 0;
  std::uint64_t failed = 0;
};

// (s & 0x7f) + 0x40.
std::uint8_t slot_pattern(std::uint64_t slot);
// One slot thread: store 8 jobs, warm up, restore, check the content.
vantu::Result<SlotResult> gpu_restore_worker(const SlotTask& task);

// ---- the recommendation ------------------------------------------------------------------------

struct SweepRow {
  std::uint64_t concurrency = 0;
  std::uint64_t budget_mib = 0;
  std::uint64_t chunk = 0;
  std::uint64_t total_scratch = 0;
  double store_gbps = 0;
  double restore_gbps = 0;
  std::chrono::nanoseconds p50{0};
  std::chrono::nanoseconds p99{0};
};

// The (n-1)·p percentile, rounded half away from zero; 0 for an empty list.
std::chrono::nanoseconds sweep_percentile(std::span<const std::chrono::nanoseconds> sorted, double pct);
// One row of the sweep table.
std::string format_sweep_row(const SweepRow& row, double bytes_per_token);

std::string format_recommendation(const BenchArgs& args, std::span<const SweepRow> rows, std::uint64_t block,
                                  std::span<const std::uint64_t> context_lengths, std::uint64_t gpu_total_memory,
                                  std::size_t gpu_count);
void print_recommendation(const BenchArgs& args, std::span<const SweepRow> rows, std::uint64_t block,
                          std::span<const std::uint64_t> context_lengths, std::uint64_t gpu_total_memory,
                          std::size_t gpu_count);

// The whole profile.
vantu::Status run_vllm_profile(const BenchArgs& args, const VllmPlatform& platform);

}  // namespace vantu::main_linux::bench_linux
