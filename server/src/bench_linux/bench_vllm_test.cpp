// The vLLM KV offload profile without an RDMA rail: geometry, refusals, shapes, the slot worker
// over a transfer double, and the recommendation texts.
#include "server/src/bench_linux/bench_vllm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace vantu::main_linux::bench_linux {
namespace {

namespace fs = std::filesystem;
using Nanos = std::chrono::nanoseconds;
using std::chrono::milliseconds;

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

BenchArgs vllm_args() {
  BenchArgs a;
  a.vllm = Medium::Host;
  a.auth_key = std::string(64, 'a');
  return a;
}

template <class F>
std::pair<vantu::Status, std::string> captured(F f) {
  ::testing::internal::CaptureStdout();
  vantu::Status s = f();
  return {std::move(s), ::testing::internal::GetCapturedStdout()};
}

// A store in memory behind the transfer interface: writes copy from the descriptor's address,
// reads copy back. It can lie (report success and move nothing) or fail chosen keys.
class FakeStore : public KvTransfer {
 public:
  bool lie_on_read = false;
  std::string fail_key;
  std::atomic<int> connections{0};
  std::atomic<int> registered{0};

  vantu::Status ensure_connection(const std::string&) override {
    ++connections;
    return {};
  }
  vantu::Status register_memory(void*, std::uint64_t) override {
    ++registered;
    return {};
  }
  void deregister_memory(void*, std::uint64_t) override { --registered; }
  std::vector<vantu::Status> batch_xfer_for_server(const std::string&, std::span<const SlotDescriptor> descs,
                                                   bool write) override {
    std::vector<vantu::Status> out;
    std::lock_guard lk(mu_);
    for (const SlotDescriptor& d : descs) {
      auto* p = reinterpret_cast<std::uint8_t*>(d.local_addr);
      if (d.key == fail_key) {
        out.push_back(vantu::fail("injected failure"));
      } else if (write) {
        values_[d.key].assign(p, p + d.length);
        out.emplace_back();
      } else if (lie_on_read) {
        out.emplace_back();
      } else if (auto it = values_.find(d.key); it == values_.end() || it->second.size() != d.length) {
        out.push_back(vantu::fail("miss"));
      } else {
        std::memcpy(p, it->second.data(), d.length);
        out.emplace_back();
      }
    }
    return out;
  }
  std::optional<std::vector<std::uint8_t>> get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::uint8_t>> values_;
};

VllmPlatform fake_platform(std::shared_ptr<FakeStore> store, std::atomic<int>* engines = nullptr) {
  VllmPlatform p;
  p.transfer = [store, engines](const vantu_client::engine::PluginConfig& cfg) -> vantu::Result<std::shared_ptr<KvTransfer>> {
    EXPECT_TRUE(cfg.transport == vantu_client::engine::TransportMode::Rdma ||
                cfg.transport == vantu_client::engine::TransportMode::RdmaRc);
    if (engines) ++*engines;
    return std::shared_ptr<KvTransfer>(store);
  };
  return p;
}

TEST(VllmGeometry, ProfileList) {
  const std::string text = format_kv_profiles();
  EXPECT_TRUE(text.starts_with("Named KV geometries (verify against your model's config.json):\n\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_TRUE(has(text, "\n  llama-3.1-8b            32 KV layers  GQA 8 KV heads x 128     2 B/elem\n")) << text;
  EXPECT_TRUE(has(text, "\n  glm-5.2-fp8             78 KV layers  MLA latent 576           1 B/elem\n")) << text;
  EXPECT_TRUE(text.ends_with("  nemotron-3-ultra-550b   16 KV layers  GQA 2 KV heads x 128     2 B/elem\n")) << text;

  // `list` wins over --kv-geometry and contacts nothing.
  BenchArgs a = vllm_args();
  a.kv_model = "list";
  a.kv_geometry = "nonsense";
  VllmPlatform none;
  auto [r, out] = captured([&] { return run_vllm_profile(a, none); });
  EXPECT_TRUE(r);
  EXPECT_EQ(out, text);
}

TEST(VllmGeometry, BlockSizes) {
  struct Case {
    std::optional<std::string> model, geometry;
    std::uint64_t tp;
    std::uint64_t block;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"llama-3.1-8b", {}, 1, 2097152, "profile llama-3.1-8b"},
      {"llama-3.1-405b", {}, 1, 8257536, "profile llama-3.1-405b"},
      {"nemotron-3-ultra-550b", {}, 1, 262144, "profile nemotron-3-ultra-550b"},
      {"nemotron-3-ultra-550b", {}, 8, 131072, "profile nemotron-3-ultra-550b"},
      {"llama-3.1-70b", {}, 8, 655360, "profile llama-3.1-70b"},
      {"glm-5.2", {}, 1, 576 * 78 * 16 * 2, "profile glm-5.2"},
      {"glm-5.2", {}, 8, 576 * 78 * 16 * 2, "profile glm-5.2"},
      {{}, "layers=80,kv_heads=8,head_dim=128,dtype=2", 8, 655360, "--kv-geometry layers=80,kv_heads=8,head_dim=128,dtype=2"},
      // ceil(8 / 3) = 3 heads per rank.
      {{}, "layers=80,kv_heads=8,head_dim=128,dtype=2", 3, 2 * 3 * 128 * 80 * 16 * 2, ""},
      {{}, "value_len=1048576,dtype=2", 1, 1048576, "--kv-geometry value_len=1048576,dtype=2"},
      // A stated block is not divided: --tp 0 only changes the printed TP.
      {{}, "value_len=1048576", 0, 1048576, ""},
      {{}, " layers= 4 , dtype = 2 , latent_dim=512", 1, 512 * 4 * 16 * 2, ""},
      {{}, "layers=4,dtype=2,latent_dim=512,latent_dim=+64", 1, 64 * 4 * 16 * 2, ""},
      // --kv-geometry wins over --kv-model.
      {"no-such-model", "value_len=4096", 1, 4096, ""},
  };
  for (const Case& c : cases) {
    BenchArgs a = vllm_args();
    a.kv_model = c.model;
    a.kv_geometry = c.geometry;
    a.tp = c.tp;
    auto r = resolve_kv_geometry(a);
    ASSERT_TRUE(r) << c.model.value_or(c.geometry.value_or("")) << ": " << r.error().message();
    EXPECT_EQ(r->block, c.block) << c.model.value_or(*c.geometry) << " tp " << c.tp;
    if (!c.source.empty()) {
      EXPECT_EQ(r->source, c.source);
    }
  }
  EXPECT_TRUE(is_config_path("./config.json"));
  EXPECT_TRUE(is_config_path("model.json"));
  EXPECT_FALSE(is_config_path("llama-3.1-8b"));
}

TEST(VllmGeometry, Refusals) {
  struct Case {
    std::optional<std::string> model, geometry;
    std::uint64_t tp, gpu_block;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {}, 1, 16, "--vllm needs the KV block size: pass --kv-model (a profile name or config.json path) or --kv-geometry"},
      {"llama-3.1-70B", {}, 1, 16, "unknown --kv-model 'llama-3.1-70B'; try --kv-model list"},
      {{}, "value_len=1048576,layers=4", 1, 16, "--kv-geometry takes value_len= or a layer geometry, not both"},
      {{}, "value_len=0", 1, 16, "--kv-geometry value_len must be non-zero"},
      {{}, "layers=4,dtype=2,latent_dim=512,head_dim=64", 1, 16,
       "--kv-geometry takes latent_dim= or kv_heads=/head_dim=, not both"},
      {{}, "layers=4", 1, 16, "--kv-geometry needs dtype="},
      {{}, "dtype=2", 1, 16, "--kv-geometry needs layers="},
      {{}, "layers=4,dtype=2,latent_dim=0", 1, 16, "--kv-geometry latent_dim must be non-zero"},
      {{}, "layers=0,dtype=2", 1, 16, "--kv-geometry layers must be non-zero"},
      {{}, "layers=4,dtype=2", 1, 16, "--kv-geometry needs kv_heads="},
      {{}, "layers=4,dtype=2,kv_heads=0", 1, 16, "--kv-geometry kv_heads must be non-zero"},
      {{}, "layers=4,dtype=2,kv_heads=8", 1, 16, "--kv-geometry needs head_dim="},
      {{}, "layers=4,dtype=2,kv_heads=8,head_dim=0", 1, 16, "--kv-geometry head_dim must be non-zero"},
      {{}, "layers=4,dtype=0,kv_heads=8,head_dim=64", 1, 16, "--kv-geometry dtype must be non-zero"},
      {{}, "layers", 1, 16, "--kv-geometry field 'layers' is not key=value"},
      {{}, "heads=4", 1, 16, "--kv-geometry has no field 'heads'"},
      {{}, "layers=", 1, 16, "--kv-geometry layers: cannot parse integer from empty string"},
      {{}, "layers=-4", 1, 16, "--kv-geometry layers: invalid digit found in string"},
      {{}, "layers=18446744073709551616", 1, 16, "--kv-geometry layers: number too large to fit in target type"},
      {"llama-3.1-8b", {}, 0, 16, "--tp and --gpu-block-size must be non-zero"},
      {"llama-3.1-8b", {}, 1, 0, "--tp and --gpu-block-size must be non-zero"},
      // The block size alone still divides every per-token figure by the GPU block size.
      {{}, "value_len=1048576", 1, 0, "--tp and --gpu-block-size must be non-zero"},
  };
  for (const Case& c : cases) {
    BenchArgs a = vllm_args();
    a.kv_model = c.model;
    a.kv_geometry = c.geometry;
    a.tp = c.tp;
    a.gpu_block_size = c.gpu_block;
    auto r = resolve_kv_geometry(a);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

class ConfigJson : public ::testing::Test {
 protected:
  ConfigJson() {
    char tmpl[] = "/tmp/vantu-vllm-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~ConfigJson() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& body) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << body;
    return p;
  }
  std::string dir_;
};

TEST_F(ConfigJson, KeysAndRules) {
  struct Case {
    std::string body;
    KvGeometry::Kind kind;
    std::uint64_t layers, bpe, heads, head_dim, latent;
  };
  using K = KvGeometry::Kind;
  const std::vector<Case> cases = {
      // The text model's section, its own dtype included.
      {R"({"torch_dtype":"float32","text_config":{"num_hidden_layers":10,"num_attention_heads":8,"num_key_value_heads":2,"head_dim":64,"torch_dtype":"bfloat16"}})",
       K::Gqa, 10, 2, 2, 64, 0},
      {R"({"num_hidden_layers":4,"layer_types":["full_attention","linear_attention","sliding_attention","mamba"],"num_attention_heads":4,"head_dim":8})",
       K::Gqa, 2, 2, 4, 8, 0},
      {R"({"num_hidden_layers":9,"hybrid_override_pattern":"M-*-M*-","num_attention_heads":4,"head_dim":8,"dtype":"fp8"})",
       K::Gqa, 2, 1, 4, 8, 0},
      {R"({"num_hidden_layers":9,"hybrid_override_pattern":7,"num_attention_heads":4,"head_dim":8})", K::Gqa, 9, 2, 4, 8, 0},
      {R"({"num_hidden_layers":61,"kv_lora_rank":512,"qk_rope_head_dim":64,"torch_dtype":"f16"})", K::Mla, 61, 2, 0, 0, 576},
      {R"({"num_hidden_layers":61,"kv_lora_rank":512})", K::Mla, 61, 2, 0, 0, 512},
      {R"({"num_hidden_layers":32,"hidden_size":4096,"num_attention_heads":32})", K::Gqa, 32, 2, 32, 128, 0},
      {R"({"num_hidden_layers":32,"full_attention_layer_ids":[1,5,9],"layers_block_type":["attention"],"num_attention_heads":4,"head_dim":8})",
       K::Gqa, 3, 2, 4, 8, 0},
      {R"({"num_hidden_layers":3,"layers_block_type":["attention","kda_attention","linear_attn","attn"],"num_attention_heads":4,"head_dim":8,"torch_dtype":null})",
       K::Gqa, 2, 2, 4, 8, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = write(fmt::format("c{}.json", i++), c.body);
    auto g = read_config_json(p);
    ASSERT_TRUE(g) << c.body << ": " << g.error().message();
    EXPECT_EQ(g->kind, c.kind) << c.body;
    EXPECT_EQ(g->layers, c.layers) << c.body;
    EXPECT_EQ(g->bytes_per_element, c.bpe) << c.body;
    EXPECT_EQ(g->kv_heads, c.heads) << c.body;
    EXPECT_EQ(g->head_dim, c.head_dim) << c.body;
    EXPECT_EQ(g->latent_dim, c.latent) << c.body;
  }

  BenchArgs a = vllm_args();
  a.kv_model = write("mla.json", R"({"num_hidden_layers":61,"kv_lora_rank":512,"qk_rope_head_dim":64})");
  auto r = resolve_kv_geometry(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block, 576u * 61 * 16 * 2);
  EXPECT_EQ(r->source, "config.json at " + *a.kv_model);
}

TEST_F(ConfigJson, Errors) {
  struct Case {
    std::string body;
    std::string error;  // after the path
  };
  const std::vector<Case> cases = {
      {R"({"hidden_size":1})", " has no num_hidden_layers"},
      {R"([1,2])", " has no num_hidden_layers"},
      {R"({"num_hidden_layers":-3})", " has no num_hidden_layers"},
      {R"({"num_hidden_layers":4,"hybrid_override_pattern":"","num_attention_heads":4})",
       " declares no attention layers, so it caches no per-token KV"},
      {R"({"num_hidden_layers":4})", " has no num_attention_heads"},
      {R"({"num_hidden_layers":4,"num_attention_heads":4})", " has neither head_dim nor hidden_size"},
      {R"({"num_hidden_layers":4,"num_attention_heads":0,"hidden_size":64})", " has neither head_dim nor hidden_size"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = write(fmt::format("e{}.json", i++), c.body);
    auto g = read_config_json(p);
    ASSERT_FALSE(g) << c.body;
    EXPECT_EQ(g.error().message(), p + c.error);
  }
  const std::string dtype = write("dtype.json", R"({"num_hidden_layers":4,"torch_dtype":"int4"})");
  EXPECT_EQ(read_config_json(dtype).error().message(), "unrecognized dtype 'int4'; pass --kv-geometry");
  const std::string bad = write("bad.json", "{not json");
  EXPECT_TRUE(read_config_json(bad).error().message().starts_with(bad + " is not valid JSON: "));
  EXPECT_EQ(read_config_json(dir_ + "/missing.json").error().message(),
            "cannot read " + dir_ + "/missing.json: No such file or directory (os error 2)");
  EXPECT_EQ(read_config_json(dir_).error().message(), "cannot read " + dir_ + ": Is a directory (os error 21)");
}

TEST(VllmProfile, RefusalsComeBeforeAnythingIsPrinted) {
  struct Case {
    std::function<void(BenchArgs&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](BenchArgs& a) { a.tcp = true; }, "--vllm profiles the RDMA offload path, which is RDMA-only"},
      {[](BenchArgs& a) { a.batch = true; }, "--vllm is mutually exclusive with the other bench modes"},
      {[](BenchArgs& a) { a.engine_read = true; }, "--vllm is mutually exclusive with the other bench modes"},
      {[](BenchArgs& a) { a.vllm = Medium::Gpu; },
       "--vllm=gpu needs --gpu-devices; the default --vllm=host stages through pinned host memory instead"},
      {[](BenchArgs& a) {
         a.vllm = Medium::Gpu;
         a.gpu_devices = "0";
       },
       "--vllm=gpu needs a GPU runtime (libcudart or libamdhip64) to allocate GPU buffers"},
      {[](BenchArgs& a) { a.gpu_block_size = 0; }, "--tp and --gpu-block-size must be non-zero"},
      {[](BenchArgs& a) { a.gpu_devices = "0,x"; }, "invalid --gpu-devices '0,x': invalid digit found in string"},
      {[](BenchArgs& a) { a.concurrency = "1,,4"; }, "invalid --concurrency '1,,4': cannot parse integer from empty string"},
      {[](BenchArgs& a) { a.concurrency = "1,0"; }, "--concurrency entries must be non-zero"},
      {[](BenchArgs& a) { a.context_lengths = "8192,+x"; }, "invalid --context-lengths '8192,+x': invalid digit found in string"},
      {[](BenchArgs& a) { a.servers = "a:1,b:2"; }, "Number of devices (1) must match number of servers (2)"},
  };
  for (const Case& c : cases) {
    BenchArgs a = vllm_args();
    a.kv_geometry = "value_len=1048576";
    c.set(a);
    std::atomic<int> engines{0};
    auto [r, out] = captured([&] { return run_vllm_profile(a, fake_platform(std::make_shared<FakeStore>(), &engines)); });
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(out, "") << c.error;
    EXPECT_EQ(engines.load(), 0) << c.error;
  }
  // The program's platform without an RDMA rail: the header, then the engine's connection error.
  BenchArgs a = vllm_args();
  a.kv_geometry = "value_len=1048576";
  auto [r, out] = captured([&] { return run_vllm_profile(a, program_platform()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("not available in this build"), std::string::npos) << r.error().render();
  EXPECT_TRUE(out.starts_with("Vantu GPUDirect KV path — vLLM plugin shape\n" + std::string(42, '=') + "\n")) << out;
}

TEST(VllmProfile, CountListsShapesAndKeys) {
  EXPECT_EQ(*parse_count_list(" 1, +8 ,32", "--concurrency"), (std::vector<std::uint64_t>{1, 8, 32}));
  auto shapes = sweep_shapes(2097152);
  ASSERT_EQ(shapes.size(), 4u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want{{4, 2}, {16, 8}, {64, 32}, {128, 64}};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(std::pair(shapes[i].budget_mib, shapes[i].chunk), want[i]);
  auto big = sweep_shapes((256ull << 20) + 1);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].budget_mib, 4u);
  EXPECT_EQ(big[0].chunk, 1u);

  auto d = slot_descriptors({7, 4, 16, 3}, 5, 2, 0x10000, 4096);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].key, "vllm-gd-7-c4-b16-s3-r5-1");
  EXPECT_EQ(d[1].local_addr, 0x10000u + 4096);
  EXPECT_EQ(d[1].remote_offset, 0u);
  EXPECT_EQ(d[1].length, 4096u);
  EXPECT_EQ(slot_pattern(0), 0x40);
  EXPECT_EQ(slot_pattern(127), 0xbf);
  EXPECT_EQ(slot_pattern(128), 0x40);

  const std::vector<Nanos> sorted{Nanos(1), Nanos(2), Nanos(3), Nanos(4)};
  EXPECT_EQ(sweep_percentile(sorted, 50), Nanos(3));  // (4-1)·0.5 = 1.5, half away from zero
  EXPECT_EQ(sweep_percentile(sorted, 99), Nanos(4));
  EXPECT_EQ(sweep_percentile({}, 99), Nanos(0));
}

// The whole profile over the transfer double: header, rows, recommendation, the stored pattern.
TEST(VllmProfile, SweepOverTheTransferDouble) {
  auto store = std::make_shared<FakeStore>();
  std::atomic<int> engines{0};
  BenchArgs a = vllm_args();
  a.kv_geometry = "value_len=4096";
  a.concurrency = "1,4";
  a.iterations = 20;
  a.warmup = 2;
  a.tp = 2;
  auto [r, out] = captured([&] { return run_vllm_profile(a, fake_platform(store, &engines)); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(engines.load(), 1);
  EXPECT_EQ(store->connections.load(), 1);
  EXPECT_EQ(store->registered.load(), 0);
  const std::string head =
      "Vantu GPUDirect KV path — vLLM plugin shape\n" + std::string(42, '=') +
      "\n"
      "Model: --kv-geometry value_len=4096\n"
      "Content check: on — restores are compared against a per-slot pattern\n"
      "Staging slots: pinned host memory (one PCIe crossing, no GPU/NIC affinity requirement)\n"
      "KV geometry: block size given directly via --kv-geometry value_len=\n"
      "TP 2, GPU block 16 tokens -> one block = 0.00 MiB/rank, 0 KiB/token/rank\n"
      "Servers: 127.0.0.1:9900\n"
      "Rails: mlx5_0\n"
      "GPU devices: [-1] (1 in this run)\n"
      "\n"
      "NOTE: modelling TP=2 on 1 GPU(s). The geometry above is one rank's share,\n"
      "      which is what a TP=2 deployment would ask of the fabric per rank. In\n"
      "      that deployment all 2 ranks transfer at once over these rails, so the\n"
      "      per-rank bandwidth below is optimistic by roughly the ratio 2:1.\n"
      "\n"
      "Sweeping 2 concurrency × 1 scratch budget shapes; 20 batches per point\n"
      "\n"
      " conc   budget   chunk    scratch      store    restore    KV tok/s    p99 job\n";
  EXPECT_TRUE(out.starts_with(head)) << out;
  EXPECT_TRUE(has(out, "\n    1      4MiB      64       0MiB  ")) << out;
  EXPECT_TRUE(has(out, "\n    4      4MiB      64       1MiB  ")) << out;
  EXPECT_TRUE(has(out, "\nRECOMMENDATION\n")) << out;
  EXPECT_TRUE(has(out, "  \"vantu_scratch_mb_per_thread\": 4\n")) << out;
  auto v = store->get("vllm-gd-0-c1-b4-s0-r0-0");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::vector<std::uint8_t>(4096, 0x40));
  EXPECT_EQ(*store->get("vllm-gd-0-c4-b4-s3-r7-63"), std::vector<std::uint8_t>(4096, 0x43));

  // One private engine per slot, beside the shared one.
  engines = 0;
  a.engine_per_slot = true;
  a.concurrency = "3";
  auto [p, pout] = captured([&] { return run_vllm_profile(a, fake_platform(store, &engines)); });
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(engines.load(), 1 + 3);
}

TEST(VllmProfile, TransfersThatLieOrFailEndTheRun) {
  BenchArgs a = vllm_args();
  a.kv_geometry = "value_len=4096";
  a.concurrency = "1";
  a.iterations = 3;
  auto liar = std::make_shared<FakeStore>();
  liar->lie_on_read = true;
  auto [r, out] = captured([&] { return run_vllm_profile(a, fake_platform(liar)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "slot 0: restore returned 262144 of 262144 bytes that are not the stored pattern 0x40 — the transfer "
            "reported success without delivering the data");
  EXPECT_FALSE(has(out, "RECOMMENDATION"));
  // Without the check the same transport goes unnoticed.
  a.no_verify = true;
  auto [n, nout] = captured([&] { return run_vllm_profile(a, fake_platform(liar)); });
  EXPECT_TRUE(n);
  EXPECT_TRUE(has(nout, "Content check: OFF (--no-verify) — a transfer that reports success without moving bytes will "
                        "not be caught\n"));

  a.no_verify = false;
  auto failing = std::make_shared<FakeStore>();
  failing->fail_key = "vllm-gd-0-c1-b4-s0-r2-5";
  auto [f, fout] = captured([&] { return run_vllm_profile(a, fake_platform(failing)); });
  ASSERT_FALSE(f);
  // Its store and each restore of job 2 (k = 2 of 3 iterations) fail.
  EXPECT_EQ(f.error().message(),
            "2 block transfers failed at concurrency 1, budget 4 MiB — fix the cluster before trusting a sweep");
  // A block whose only restore failed is left unfilled: the failure is reported, not blamed on a
  // transport that "reported success".
  a.iterations = 1;
  auto unfilled = std::make_shared<FakeStore>();
  unfilled->fail_key = "vllm-gd-0-c1-b4-s0-r0-0";
  auto [u, uout] = captured([&] { return run_vllm_profile(a, fake_platform(unfilled)); });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(),
            "2 block transfers failed at concurrency 1, budget 4 MiB — fix the cluster before trusting a sweep");
}

// No restore at all: the buffers stay cleared, so the content check fails every slot; without the
// check the rows show nothing restored.
TEST(VllmProfile, ZeroIterationsRestoreNothing) {
  BenchArgs a = vllm_args();
  a.kv_geometry = "value_len=4096";
  a.concurrency = "1";
  a.iterations = 0;
  auto [r, out] = captured([&] { return run_vllm_profile(a, fake_platform(std::make_shared<FakeStore>())); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "slot 0: restore returned 262144 of 262144 bytes that are not the stored pattern 0x40 — the transfer "
            "reported success without delivering the data");
  a.no_verify = true;
  auto [n, nout] = captured([&] { return run_vllm_profile(a, fake_platform(std::make_shared<FakeStore>())); });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_TRUE(has(nout, "; 0 batches per point\n")) << nout;
  EXPECT_TRUE(has(nout, "\n    1      4MiB      64       0MiB  ")) << nout;
  EXPECT_TRUE(has(nout, "GB/s     0.0GB/s       0.00M     0.00ms\n")) << nout;
}

// A GPU runtime over host memory, for the GPU staging path.
class FakeGpu : public KvGpuRuntime {
 public:
  std::mutex mu;
  std::vector<std::int32_t> devices;
  bool fail_malloc = false;
  vantu::Status set_device(std::int32_t gpu) override {
    std::lock_guard lk(mu);
    devices.push_back(gpu);
    return {};
  }
  vantu::Result<std::pair<std::uint64_t, std::uint64_t>> mem_get_info() override {
    return std::pair<std::uint64_t, std::uint64_t>{1'000'000'000, 80'000'000'000};
  }
  vantu::Result<void*> malloc(std::uint64_t len) override {
    if (fail_malloc) return vantu::fail(fmt::format("cudaMalloc({}): out of memory", len));
    return std::aligned_alloc(4096, len);
  }
  vantu::Status memset_sync(void* p, std::uint8_t byte, std::uint64_t len) override {
    std::memset(p, byte, len);
    return {};
  }
  vantu::Status copy_to_host(void* dst, const void* src, std::uint64_t len) override {
    std::memcpy(dst, src, len);
    return {};
  }
  void free(void* p) override { std::free(p); }
};

TEST(VllmProfile, GpuStagingOverARuntimeDouble) {
  auto store = std::make_shared<FakeStore>();
  auto gpu = std::make_shared<FakeGpu>();
  VllmPlatform platform = fake_platform(store);
  platform.gpu = gpu;
  BenchArgs a = vllm_args();
  a.vllm = Medium::Gpu;
  a.gpu_devices = "0, 1";
  a.kv_geometry = "value_len=4096";
  a.concurrency = "2";
  a.iterations = 3;
  auto [r, out] = captured([&] { return run_vllm_profile(a, platform); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(has(out, "Staging slots: GPU HBM, registered with the NIC (NIC moves KV device-to-device)\n")) << out;
  EXPECT_TRUE(has(out, "GPU devices: [0, 1] (2 in this run)\nGPU memory: 80 GB per device\n")) << out;
  EXPECT_FALSE(has(out, "NOTE:")) << out;
  EXPECT_TRUE(has(out, "  gpu_memory_utilization: reduce by ")) << out;
  EXPECT_TRUE(has(out, " MiB total across the 2 rank(s) this run drove\n")) << out;
  std::sort(gpu->devices.begin(), gpu->devices.end());
  EXPECT_EQ(gpu->devices, (std::vector<std::int32_t>{0, 0, 1}));  // the header's query, then one per slot
  EXPECT_EQ(*store->get("vllm-gd-0-c2-b4-s1-r0-0"), std::vector<std::uint8_t>(4096, 0x41));

  gpu->fail_malloc = true;
  auto [f, fout] = captured([&] { return run_vllm_profile(a, platform); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "cudaMalloc(262144): out of memory");
}

// ---- recommendation texts ----

SweepRow row(std::uint64_t c, std::uint64_t budget, std::uint64_t chunk, std::uint64_t total, double restore,
             Nanos p50) {
  SweepRow r;
  r.concurrency = c;
  r.budget_mib = budget;
  r.chunk = chunk;
  r.total_scratch = total;
  r.store_gbps = 1.0;
  r.restore_gbps = restore;
  r.p50 = p50;
  r.p99 = p50 * 2;
  return r;
}

constexpr std::uint64_t kBlock = 2097152;  // llama-3.1-8b at --tp 1
const std::string kTail =
    "\n  Restore times are derived, not measured per request: the plugin\n"
    "  moves chunk-sized jobs, so a prefix is many jobs and its cost\n"
    "  follows from sustained throughput at this concurrency.\n";

TEST(VllmRecommendation, OneRow) {
  const BenchArgs a = vllm_args();
  const std::vector<SweepRow> rows{row(1, 4, 2, 4 << 20, 2.0, milliseconds(1))};
  const std::vector<std::uint64_t> ctx{8192, 32768};
  EXPECT_EQ(format_recommendation(a, rows, kBlock, ctx, 0, 1),
            "\nRECOMMENDATION\n"
            "  100% of peak restore throughput at the smallest footprint measured.\n"
            "\n"
            "  Throughput was still climbing at the largest shape swept, so this\n"
            "  is a floor, not an optimum: the pool is not yet big enough to\n"
            "  saturate. Chunk size is capped at 64 blocks, so widen with more\n"
            "  --concurrency rather than a bigger budget.\n"
            "\n"
            "  \"vantu_num_threads\": 1,\n"
            "  \"vantu_scratch_mb_per_thread\": 4\n"
            "\n"
            "  Scratch      4 MiB/GPU  (2 blocks x 2.00 MiB x 1 threads per rank)\n"
            "  Defaults     512 MiB/GPU  (4 threads x 64 blocks)\n"
            "  KV cache given up: ~32 tokens/GPU (defaults: ~4096)\n"
            "  In flight 4 MiB vs bandwidth-delay product 2 MiB at this rate\n"
            "\n"
            "  Prefix restore at this setting (derived from sustained throughput):\n"
            "       context       KV/rank       restore\n"
            "          8192       1.00 GiB      536.9 ms\n"
            "         32768       4.00 GiB     2147.5 ms\n" +
                kTail);
}

TEST(VllmRecommendation, SeveralRowsAndGpus) {
  const BenchArgs a = vllm_args();
  const std::vector<SweepRow> rows{
      row(1, 4, 2, 4 << 20, 1.0, milliseconds(1)),
      row(1, 16, 8, 16 << 20, 1.98, Nanos(0)),  // within 98%, and first of the smallest scratch
      row(4, 4, 2, 16 << 20, 2.0, milliseconds(1)),
      row(4, 16, 8, 64 << 20, 2.0, milliseconds(1)),
  };
  const std::vector<std::uint64_t> ctx{8192};
  EXPECT_EQ(format_recommendation(a, rows, kBlock, ctx, 80'000'000'000ull, 2),
            "\nRECOMMENDATION\n"
            "  99% of peak restore throughput at the smallest footprint measured.\n"
            "\n"
            "  \"vantu_num_threads\": 1,\n"
            "  \"vantu_scratch_mb_per_thread\": 16\n"
            "\n"
            "  Scratch      16 MiB/GPU  (8 blocks x 2.00 MiB x 1 threads per rank)\n"
            "               16 MiB total across the 2 rank(s) this run drove\n"
            "  Defaults     512 MiB/GPU  (4 threads x 64 blocks)\n"
            "  gpu_memory_utilization: reduce by 0.0002 (defaults would need 0.0067)\n"
            "  KV cache given up: ~128 tokens/GPU (defaults: ~4096)\n"
            "\n"
            "  Prefix restore at this setting (derived from sustained throughput):\n"
            "       context       KV/rank       restore\n"
            "          8192       1.00 GiB      542.3 ms\n" +
                kTail);
}

TEST(VllmRecommendation, UnreachableSaturationAndNoRows) {
  BenchArgs a = vllm_args();
  a.saturation_pct = 101;
  const std::vector<SweepRow> rows{row(1, 4, 2, 4 << 20, 2.0, milliseconds(1))};
  const std::vector<std::uint64_t> ctx{8192};
  EXPECT_EQ(format_recommendation(a, rows, kBlock, ctx, 0, 1),
            "\nRECOMMENDATION\n  No shape reached 101% of peak — widen the sweep.\n");
  EXPECT_EQ(format_recommendation(a, {}, kBlock, ctx, 0, 1), "");
}

}  // namespace
}  // namespace vantu::main_linux::bench_linux
