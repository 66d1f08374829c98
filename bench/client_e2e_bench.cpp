// Client engine over TCP against a real `vantu start` child process (memory mode) on loopback:
// 1 MiB puts and gets from many threads sharing one engine with 8 connections.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "client/src/engine/engine.hpp"
#include "tests/e2e/e2e_server.hpp"

namespace {

using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;

constexpr std::size_t kValue = 1 << 20;
constexpr int kKeysPerThread = 16;
constexpr int kMaxThreads = 16;

vantu_proto::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Fixture {
  std::unique_ptr<vantu::e2e::E2eServer> server;
  std::shared_ptr<Engine> engine;
  std::vector<std::uint8_t> value = std::vector<std::uint8_t>(kValue, 0x5A);
};

Fixture& fixture() {
  static std::once_flag once;
  static Fixture f;
  std::call_once(once, [] {
    std::string why;
    f.server = vantu::e2e::E2eServer::start({}, &why);
    if (!f.server) {
      std::fprintf(stderr, "cannot start vantu: %s\n", why.c_str());
      std::exit(1);
    }
    PluginConfig c;
    c.servers = {f.server->address()};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = {};
    c.transport = TransportMode::Tcp;
    c.num_connections = 8;
    auto e = Engine::create(c);
    if (!e) {
      std::fprintf(stderr, "%s\n", e.error().render().c_str());
      std::exit(1);
    }
    f.engine = *e;
    // The values the get benchmark reads; with the put keys they stay below the eviction mark.
    for (int t = 0; t < kMaxThreads; ++t)
      for (int k = 0; k < kKeysPerThread; ++k)
        (void)f.engine->put(view("bench-" + std::to_string(t) + "-" + std::to_string(k)), f.value);
  });
  return f;
}

void BM_Put1MiB(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> keys;
  for (int k = 0; k < kKeysPerThread; ++k) keys.push_back("put-" + std::to_string(state.thread_index()) + "-" + std::to_string(k));
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.engine->put(view(keys[i++ % keys.size()]), f.value);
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
    auto r = f.engine->get(view(keys[i++ % keys.size()]));
    if (!r || !r->has_value() || (*r)->size() != kValue) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValue));
}

BENCHMARK(BM_Put1MiB)->Threads(1)->Threads(kMaxThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Get1MiB)->Threads(1)->Threads(kMaxThreads)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
