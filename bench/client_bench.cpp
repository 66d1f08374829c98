// Client engine over TCP: 1 MiB puts and gets from many threads sharing one engine (8 connections)
// against one in-process server running the real request handling; also placement cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "bench/engine_bench_util.hpp"
#include "client/src/engine/engine.hpp"
#include "tests/support/local_server.hpp"

namespace {

constexpr std::size_t kValue = 1 << 20;
constexpr int kKeysPerThread = 16;

struct Fixture {
  std::unique_ptr<vantu_client::testing::LocalServer> server;
  std::shared_ptr<vantu_client::engine::Engine> engine;
  std::vector<std::uint8_t> value = std::vector<std::uint8_t>(kValue, 0x5A);
};

Fixture& fixture() {
  static std::once_flag once;
  static Fixture f;
  std::call_once(once, [] {
    f.server = std::make_unique<vantu_client::testing::LocalServer>(std::nullopt, 2048ull << 20);
    f.engine = vantu::bench::tcp_engine(f.server->address(), vantu_client::testing::test_key_hex(), 8);
    vantu::bench::put_read_set(*f.engine, f.value, 64, kKeysPerThread);  // one set per possible thread
  });
  return f;
}

void BM_Put1MiB(benchmark::State& state) { vantu::bench::put_loop(state, *fixture().engine, fixture().value, kKeysPerThread); }
void BM_Get1MiB(benchmark::State& state) { vantu::bench::get_loop(state, *fixture().engine, kValue, kKeysPerThread); }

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
