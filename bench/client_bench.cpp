// Client engine over TCP: 1 MiB puts and gets from many threads sharing one engine (8 connections)
// against one in-process server running the real request handling; also placement cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "client/src/engine/engine.hpp"
#include "tests/support/local_server.hpp"

namespace {

using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;

constexpr std::size_t kValue = 1 << 20;
constexpr int kKeysPerThread = 16;

struct Fixture {
  std::unique_ptr<vantu_client::testing::LocalServer> server;
  std::shared_ptr<Engine> engine;
  std::vector<std::uint8_t> value = std::vector<std::uint8_t>(kValue, 0x5A);
};

Fixture& fixture() {
  static std::once_flag once;
  static Fixture f;
  std::call_once(once, [] {
    f.server = std::make_unique<vantu_client::testing::LocalServer>(std::nullopt, 2048ull << 20);
    PluginConfig c;
    c.servers = {f.server->address()};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = {};
    c.transport = TransportMode::Tcp;
    c.num_connections = 8;
    c.auth_key = vantu_client::testing::test_key_hex();
    f.engine = *Engine::create(c);
    // Values the get benchmark reads: one set per possible thread.
    for (int t = 0; t < 64; ++t)
      for (int k = 0; k < kKeysPerThread; ++k) {
        std::string key = "bench-" + std::to_string(t) + "-" + std::to_string(k);
        (void)f.engine->put({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, f.value);
      }
  });
  return f;
}

void BM_Put1MiB(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> keys;
  for (int k = 0; k < kKeysPerThread; ++k) keys.push_back("put-" + std::to_string(state.thread_index()) + "-" + std::to_string(k));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    auto r = f.engine->put({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, f.value);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValue));
}

void BM_Get1MiB(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> keys;
  for (int k = 0; k < kKeysPerThread; ++k)
    keys.push_back("bench-" + std::to_string(state.thread_index()) + "-" + std::to_string(k));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    auto r = f.engine->get({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    if (!r || !r->has_value() || (*r)->size() != kValue) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValue));
}

void BM_PrimaryServer(benchmark::State& state) {
  std::vector<vantu_client::engine::ServerEntry> list;
  for (int i = 0; i < state.range(0); ++i) list.push_back({"10.0.0." + std::to_string(i) + ":9900", ""});
  vantu_client::engine::ServerList servers(list);
  std::string key = "model/layer-17/block-000123456";
  for (auto _ : state) {
    benchmark::DoNotOptimize(servers.primary_server({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
  }
}

BENCHMARK(BM_Put1MiB)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Get1MiB)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PrimaryServer)->Arg(3)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
