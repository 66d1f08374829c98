// Client engine over TCP against a real `vantu start` child process (memory mode) on loopback:
// 1 MiB puts and gets from many threads sharing one engine with 8 connections.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench/e2e_server_bench_util.hpp"
#include "bench/engine_bench_util.hpp"
#include "client/src/engine/engine.hpp"

namespace {

constexpr std::size_t kValue = 1 << 20;
constexpr int kKeysPerThread = 16;
constexpr int kMaxThreads = 16;

struct Fixture {
  std::unique_ptr<vantu::e2e::E2eServer> server;
  std::shared_ptr<vantu_client::engine::Engine> engine;
  std::vector<std::uint8_t> value = std::vector<std::uint8_t>(kValue, 0x5A);
};

Fixture& fixture() {
  static std::once_flag once;
  static Fixture f;
  std::call_once(once, [] {
    f.server = vantu::bench::start_server();
    f.engine = vantu::bench::tcp_engine(f.server->address(), std::nullopt, 8);
    // The values the get benchmark reads; with the put keys they stay below the eviction mark.
    vantu::bench::put_read_set(*f.engine, f.value, kMaxThreads, kKeysPerThread);
  });
  return f;
}

void BM_Put1MiB(benchmark::State& state) { vantu::bench::put_loop(state, *fixture().engine, fixture().value, kKeysPerThread); }
void BM_Get1MiB(benchmark::State& state) { vantu::bench::get_loop(state, *fixture().engine, kValue, kKeysPerThread); }

BENCHMARK(BM_Put1MiB)->Threads(1)->Threads(kMaxThreads)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Get1MiB)->Threads(1)->Threads(kMaxThreads)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
