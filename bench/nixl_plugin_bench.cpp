// The plugin's TCP road as a host drives it: 8 host threads, each posting requests of 64 x 1 MiB
// descriptors (write, then read back), against one real `vantu start` child on loopback. The
// references run in the same process against the same server: the client engine's own
// batch_put / batch_get_into over the same keys, and `vantu bench --tcp --engine-batch` (its
// report is printed first). The *Rdma cases run the plugin's RDMA road (DC, `auto`) over the
// software verbs provider against a `vantu start` child with a rail, beside the client engine's
// batch_xfer_for_server with the same 64 entries per call, the call the plugin makes, and
// `vantu bench --nixl` over the same provider (its reports, new keys then overwrites, are printed
// before the first *Rdma case; it writes only); they need LD_LIBRARY_PATH to hold the provider's
// library directory. Run with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// on a busy machine. Mind the units: bytes_per_second "G/s" is 2^30 bytes, `vantu bench` MB/s 10^6.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "tests/e2e/e2e_rdma_server.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/start_child.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/nixl_host/host.hpp"

namespace {

using namespace vantu::nixl_host;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;

constexpr std::size_t kDescs = 64;
constexpr std::size_t kLen = 1 << 20;
constexpr int kThreads = 8;
constexpr const char* kKeyHex = "6e69786c2d62656e63682d6b65792d303132333435363738396162636465660a";

std::uint64_t block(int thread, std::size_t i) { return 7000000 + static_cast<std::uint64_t>(thread) * kDescs + i; }

struct Fixture {
  std::unique_ptr<vantu::e2e::E2eServer> server;
  std::unique_ptr<Library> lib;
  std::unique_ptr<HostEngine> engine;
  std::shared_ptr<Engine> client;
  std::vector<std::vector<std::uint8_t>> src, dst;
};

Fixture& fixture() {
  static std::once_flag once;
  static Fixture f;
  std::call_once(once, [] {
    vantu::e2e::ServerOptions opts;
    opts.auth_key_hex = kKeyHex;
    std::string why;
    f.server = vantu::e2e::E2eServer::start(opts, &why);
    if (!f.server) {
      std::fprintf(stderr, "cannot start vantu: %s\n", why.c_str());
      std::exit(1);
    }
    ::setenv("VANTU_SERVERS", f.server->address().c_str(), 1);
    ::setenv("VANTU_TRANSPORT", "tcp", 1);
    ::setenv("VANTU_AUTH_KEY", kKeyHex, 1);
    ::unsetenv("VANTU_RDMA_DEVICES");
    ::unsetenv("VANTU_CONFIG");
    if (!std::getenv("VANTU_LOG")) ::setenv("VANTU_LOG", "error", 1);

    // The reference: `vantu bench --tcp --engine-batch` with the same shape, against the same server.
    const std::string cmd = fmt::format(
        "{} bench --servers {} --tcp --engine-batch --threads {} --batch-size {} --block-size {} --iterations 20 "
        "--warmup 2 --auth-key {} 2>&1",
        VANTU_BIN, f.server->address(), kThreads, kDescs, kLen, kKeyHex);
    std::printf("---- %s\n", cmd.c_str());
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "vantu bench failed\n");
    std::printf("----\n");
    std::fflush(stdout);

    f.lib = Library::open(NIXL_LIB, &why);
    if (!f.lib) {
      std::fprintf(stderr, "cannot load the plugin: %s\n", why.c_str());
      std::exit(1);
    }
    f.engine = std::make_unique<HostEngine>(*f.lib, h::Params{{"servers", f.server->address()}});
    if (!*f.engine) {
      std::fprintf(stderr, "the plugin made no engine\n");
      std::exit(1);
    }
    PluginConfig c;
    c.servers = {f.server->address()};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = {};
    c.transport = TransportMode::Tcp;
    c.auth_key = kKeyHex;
    auto e = Engine::create(c);
    if (!e) {
      std::fprintf(stderr, "%s\n", e.error().render().c_str());
      std::exit(1);
    }
    f.client = *e;
    for (int t = 0; t < kThreads; ++t) {
      f.src.emplace_back(kDescs * kLen, static_cast<std::uint8_t>(0x40 + t));
      f.dst.emplace_back(kDescs * kLen, 0);
    }
    // Every key exists before the first measured write, so each case overwrites values.
    for (int t = 0; t < kThreads; ++t) {
      std::vector<std::string> keys;
      std::vector<vantu_client::engine::BatchPutEntry> entries;
      for (std::size_t i = 0; i < kDescs; ++i) keys.push_back(fmt::format("nixl_{}", block(t, i)));
      for (std::size_t i = 0; i < kDescs; ++i)
        entries.push_back({{reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size()},
                           {f.src[t].data() + i * kLen, kLen}});
      (void)f.client->batch_put(entries);
    }
  });
  return f;
}

void run_plugin(benchmark::State& state, h::XferOp op) {
  Fixture& f = fixture();
  const int t = state.thread_index();
  auto& mem = op == h::kWrite ? f.src[t] : f.dst[t];
  h::MD* md = nullptr;
  h::Engine* e = f.engine->get();
  (void)e->registerMem({addr_of(mem.data()), mem.size(), 0, ""}, DRAM_SEG, md);
  h::MetaDescList local, remote;
  local.type = DRAM_SEG;
  remote.type = OBJ_SEG;
  for (std::size_t i = 0; i < kDescs; ++i) {
    local.descs.push_back({addr_of(mem.data() + i * kLen), kLen, 0, md});
    remote.descs.push_back({0, kLen, block(t, i), nullptr});
  }
  h::ReqH* req = nullptr;
  if (e->prepXfer(op, local, remote, "bench", req) != 0) state.SkipWithError("prepXfer failed");
  for (auto _ : state) {
    if (e->postXfer(op, local, remote, "bench", req) != 0) {
      state.SkipWithError("postXfer failed");
      break;
    }
  }
  (void)e->releaseReqH(req);
  (void)e->deregisterMem(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDescs * kLen));
}

void BM_PluginWrite(benchmark::State& state) { run_plugin(state, h::kWrite); }
void BM_PluginRead(benchmark::State& state) { run_plugin(state, h::kRead); }

// The same keys and bytes through the client engine's own batches.
void BM_EngineBatchPut(benchmark::State& state) {
  Fixture& f = fixture();
  const int t = state.thread_index();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kDescs; ++i) keys.push_back(fmt::format("nixl_{}", block(t, i)));
  std::vector<vantu_client::engine::BatchPutEntry> entries;
  for (std::size_t i = 0; i < kDescs; ++i)
    entries.push_back({{reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size()},
                       {f.src[t].data() + i * kLen, kLen}});
  for (auto _ : state) {
    auto ok = f.client->batch_put(entries);
    if (std::count(ok.begin(), ok.end(), true) != static_cast<std::ptrdiff_t>(kDescs)) {
      state.SkipWithError("batch_put failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDescs * kLen));
}

void BM_EngineBatchGet(benchmark::State& state) {
  Fixture& f = fixture();
  const int t = state.thread_index();
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kDescs; ++i) keys.push_back(fmt::format("nixl_{}", block(t, i)));
  std::vector<vantu_client::engine::BatchGetEntry> entries;
  for (std::size_t i = 0; i < kDescs; ++i)
    entries.push_back({{reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size()},
                       addr_of(f.dst[t].data() + i * kLen), kLen});
  for (auto _ : state) {
    auto ok = f.client->batch_get_into(entries);
    if (std::count(ok.begin(), ok.end(), true) != static_cast<std::ptrdiff_t>(kDescs)) {
      state.SkipWithError("batch_get_into failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDescs * kLen));
}

// ---- the RDMA road over the software provider ----------------------------------------------------

namespace fv = vantu_fake_verbs;

std::uint64_t rdma_block(int thread, std::size_t i) { return 8000000 + static_cast<std::uint64_t>(thread) * kDescs + i; }

// `vantu bench --nixl` rounds per thread (after one warm-up round). Every round writes new keys, so
// the reference gets a server of its own, configured as the plugin's but with room for all of them,
// stopped before the plugin's server starts: the two pools are never pinned at once.
constexpr std::uint64_t kNixlRounds = 3;
constexpr std::uint64_t kNixlPoolGiB = ((kNixlRounds + 1) * kThreads * kDescs * kLen >> 30) + 1;

// Prints the report of `vantu bench --nixl` with the plugin cases' shape, against a fresh server.
void run_nixl_reference(const fv::FakeRdma& fake) {
  vantu::e2e::RdmaServer ref(fake.env(), "r0", kKeyHex, kNixlPoolGiB);
  if (!ref.ready()) {
    std::fprintf(stderr, "the reference server did not start: %s\n", ref.text().c_str());
    return;
  }
  const std::string cmd = fmt::format(
      "{} bench --servers {} --nixl --devices c0 --threads {} --batch-size {} --block-size {} --iterations {} "
      "--warmup 1 --client-id 9100 --auth-key {} 2>&1",
      VANTU_BIN, ref.address(), kThreads, kDescs, kLen, kNixlRounds, kKeyHex);
  // The first run stores new keys; the second overwrites them, as the plugin cases overwrite theirs.
  for (const char* what : {"new keys", "overwriting"}) {
    std::printf("---- (%s) %s\n", what, cmd.c_str());
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "vantu bench --nixl failed\n");
    std::printf("----\n");
    std::fflush(stdout);
  }
}

struct RdmaFixture {
  std::unique_ptr<fv::FakeRdma> fake;
  std::unique_ptr<vantu::e2e::RdmaServer> server;
  std::unique_ptr<Library> lib;
  std::unique_ptr<HostEngine> engine;
  std::shared_ptr<Engine> client;
  std::vector<std::vector<std::uint8_t>> src, dst;
  std::vector<std::vector<std::string>> keys;
  std::string error;
};

RdmaFixture& rdma_fixture() {
  static std::once_flag once;
  static RdmaFixture f;
  std::call_once(once, [] {
    const char* ld = std::getenv("LD_LIBRARY_PATH");
    if (!ld || std::string(ld).find(fv::FakeRdma::library_dir()) == std::string::npos) {
      f.error = "run with LD_LIBRARY_PATH=" + fv::FakeRdma::library_dir();
      return;
    }
    f.fake = std::make_unique<fv::FakeRdma>(
        "nixl-plugin-bench", std::vector<fv::DeviceSpec>{fv::roce_device("c0", "10.29.0.1", "fakenb0", "0000:68:00.0"),
                                                         fv::roce_device("r0", "10.29.0.2", "fakenb1", "0000:69:00.0")});
    f.fake->export_env();
    run_nixl_reference(*f.fake);
    f.server = std::make_unique<vantu::e2e::RdmaServer>(f.fake->env(), "r0", kKeyHex);
    if (!f.server->ready()) {
      f.error = "the RDMA server did not start: " + f.server->log();
      return;
    }
    ::setenv("VANTU_SERVERS", f.server->address().c_str(), 1);
    ::setenv("VANTU_TRANSPORT", "auto", 1);
    ::setenv("VANTU_RDMA_DEVICES", "c0", 1);
    ::setenv("VANTU_AUTH_KEY", kKeyHex, 1);
    ::unsetenv("VANTU_CONFIG");
    if (!std::getenv("VANTU_LOG")) ::setenv("VANTU_LOG", "error", 1);
    std::string why;
    f.lib = Library::open(NIXL_LIB, &why);
    if (!f.lib) {
      f.error = "cannot load the plugin: " + why;
      return;
    }
    f.engine = std::make_unique<HostEngine>(*f.lib, h::Params{{"servers", f.server->address()}});
    if (!*f.engine) {
      f.error = "the plugin made no engine";
      return;
    }
    PluginConfig c;
    c.servers = {f.server->address()};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = {"c0"};
    c.transport = TransportMode::Auto;
    c.auth_key = kKeyHex;
    auto e = Engine::create(c);
    if (!e) {
      f.error = e.error().render();
      return;
    }
    f.client = *e;
    for (int t = 0; t < kThreads; ++t) {
      f.src.emplace_back(kDescs * kLen, static_cast<std::uint8_t>(0x60 + t));
      f.dst.emplace_back(kDescs * kLen, 0);
      f.client->track_register(addr_of(f.src.back().data()), kDescs * kLen);
      f.client->track_register(addr_of(f.dst.back().data()), kDescs * kLen);
      auto& k = f.keys.emplace_back();
      for (std::size_t i = 0; i < kDescs; ++i) k.push_back(fmt::format("nixl_{}", rdma_block(t, i)));
    }
    // Every key exists before the first measured write.
    for (int t = 0; t < kThreads; ++t) {
      std::vector<vantu_client::engine::BatchPutEntry> entries;
      for (std::size_t i = 0; i < kDescs; ++i)
        entries.push_back({{reinterpret_cast<const std::uint8_t*>(f.keys[t][i].data()), f.keys[t][i].size()},
                           {f.src[t].data() + i * kLen, kLen}});
      (void)f.client->batch_put(entries);
    }
  });
  return f;
}

void run_plugin_rdma(benchmark::State& state, h::XferOp op) {
  RdmaFixture& f = rdma_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const int t = state.thread_index();
  auto& mem = op == h::kWrite ? f.src[t] : f.dst[t];
  h::MD* md = nullptr;
  h::Engine* e = f.engine->get();
  (void)e->registerMem({addr_of(mem.data()), mem.size(), 0, ""}, DRAM_SEG, md);
  h::MetaDescList local, remote;
  local.type = DRAM_SEG;
  remote.type = OBJ_SEG;
  for (std::size_t i = 0; i < kDescs; ++i) {
    local.descs.push_back({addr_of(mem.data() + i * kLen), kLen, 0, md});
    remote.descs.push_back({0, kLen, rdma_block(t, i), nullptr});
  }
  h::ReqH* req = nullptr;
  if (e->prepXfer(op, local, remote, "bench", req) != 0) state.SkipWithError("prepXfer failed");
  for (auto _ : state) {
    if (e->postXfer(op, local, remote, "bench", req) != 0) {
      state.SkipWithError("postXfer failed");
      break;
    }
  }
  (void)e->releaseReqH(req);
  (void)e->deregisterMem(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDescs * kLen));
}

void run_engine_xfer(benchmark::State& state, bool is_write) {
  RdmaFixture& f = rdma_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const int t = state.thread_index();
  auto& mem = is_write ? f.src[t] : f.dst[t];
  std::vector<vantu_client::engine::BatchXferEntry> entries;
  for (std::size_t i = 0; i < kDescs; ++i)
    entries.push_back({{reinterpret_cast<const std::uint8_t*>(f.keys[t][i].data()), f.keys[t][i].size()},
                       addr_of(mem.data() + i * kLen), 0, kLen});
  const std::string server = f.server->address();
  for (auto _ : state) {
    auto out = f.client->batch_xfer_for_server(server, entries, is_write);
    if (!std::all_of(out.begin(), out.end(), [](const auto& o) { return o.is_ok(); })) {
      state.SkipWithError("batch_xfer_for_server failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDescs * kLen));
}

void BM_PluginWriteRdma(benchmark::State& state) { run_plugin_rdma(state, h::kWrite); }
void BM_PluginReadRdma(benchmark::State& state) { run_plugin_rdma(state, h::kRead); }
void BM_EngineXferWriteRdma(benchmark::State& state) { run_engine_xfer(state, true); }
void BM_EngineXferReadRdma(benchmark::State& state) { run_engine_xfer(state, false); }

BENCHMARK(BM_PluginWrite)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PluginRead)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_EngineBatchPut)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_EngineBatchGet)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PluginWriteRdma)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PluginReadRdma)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_EngineXferWriteRdma)->Threads(kThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_EngineXferReadRdma)->Threads(kThreads)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
