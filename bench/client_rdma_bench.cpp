// The engine's RDMA get and put of 1 MiB and 4 KiB values from 16 threads against one `vantu start`
// child over the software provider, beside the provider's raw one-sided READ and WRITE of the same
// sizes (16 threads, one queue pair each, to another process) and the engine's TCP road, all in one
// run. Targets (1 MiB): get at least 50% of raw READ, put at least 40% of raw WRITE.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "client/src/observability.hpp"
#include "bench/client_rdma_bench_setup.hpp"
#include "bench/rdma_bench_setup.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace {

using namespace vantu_fake_verbs;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;

constexpr std::size_t kSize = 1 << 20;
constexpr std::size_t kSmall = 4096;
constexpr int kThreads = 16;
const std::string kKeyHex = "5c1e2f61a3c9d85e7f1029384756abcdef0123456789fedcba98765432100f1e";

struct Setup : vantu_bench::rdma::ClientRdmaSetup {
  std::shared_ptr<Engine> rdma;
  std::shared_ptr<Engine> tcp;
  std::vector<std::vector<std::uint8_t>> values;  // kSize bytes, then kSmall bytes, one a thread each

  PluginConfig config(TransportMode mode) {
    return ClientRdmaSetup::config(mode, kThreads);
  }

  Setup() {
    if (!start("client-rdma-bench", kThreads, kSize, kKeyHex, VANTU_BIN, VANTU_FAKE_VERBS_PEER_BIN)) return;
    auto r = Engine::create(config(TransportMode::Rdma));
    auto t = Engine::create(config(TransportMode::Tcp));
    if (!r || !t) {
      error = "engine construction failed";
      return;
    }
    rdma = *r;
    tcp = *t;
    for (std::size_t size : {kSize, kSmall})
      for (int i = 0; i < kThreads; ++i) {
        values.emplace_back(size, static_cast<std::uint8_t>(i + 1));
        if (!rdma->put(key(i, size), values.back())) {
          error = "seeding the values failed";
          return;
        }
      }
  }
  ~Setup() {
    // VANTU_PROMETHEUS_BIND set: the engine's step summaries, for profiling.
    if (auto* r = vantu_client::observability::detail::recorder()) std::fprintf(stderr, "%s", r->encode().c_str());
    rdma.reset();
    tcp.reset();
    stop();
  }
  static vantu_proto::ByteView key(int i, std::size_t size) {
    static std::vector<std::string> keys = [] {
      std::vector<std::string> k;
      for (std::size_t sz : {kSize, kSmall})
        for (int j = 0; j < kThreads; ++j) k.push_back(fmt::format("bench-value-{}-{}", sz, j));
      return k;
    }();
    const std::string& k = keys[(size == kSize ? 0 : kThreads) + i];
    return {reinterpret_cast<const std::uint8_t*>(k.data()), k.size()};
  }
  const std::vector<std::uint8_t>& value(int i, std::size_t size) const {
    return values[(size == kSize ? 0 : kThreads) + i];
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void raw(benchmark::State& state, ibv_wr_opcode op, std::size_t size) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  vantu_bench::rdma::raw_transfer(state, s.lanes[state.thread_index() % kThreads], op, size);
}

void engine_get(benchmark::State& state, bool over_tcp, std::size_t size) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Engine& e = over_tcp ? *s.tcp : *s.rdma;
  const int i = state.thread_index() % kThreads;
  // One untimed get first: a thread's first operation grows the engine's connection list to its
  // index, which is set-up, not the road being measured.
  if (auto v = e.get(Setup::key(i, size)); !v || !*v) {
    state.SkipWithError("warm-up get failed");
    return;
  }
  for (auto _ : state) {
    auto v = e.get(Setup::key(i, size));
    if (!v || !*v || (*v)->size() != size) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize((*v)->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void engine_put(benchmark::State& state, bool over_tcp, std::size_t size) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Engine& e = over_tcp ? *s.tcp : *s.rdma;
  const int i = state.thread_index() % kThreads;
  const std::string key = fmt::format("bench-put-{}-{}", size, i);
  const vantu_proto::ByteView k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  const auto& v = s.value(i, size);
  // Untimed, as for gets: the thread's connection is made, and the key exists from then on.
  if (auto r = e.put(k, v); !r) {
    state.SkipWithError("warm-up put failed");
    return;
  }
  for (auto _ : state) {
    if (auto r = e.put(k, v); !r) {
      std::fprintf(stderr, "put failed: %s\n", r.error().one_line().c_str());
      state.SkipWithError("put failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_RawRead1MiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_READ, kSize); }
void BM_RawWrite1MiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_WRITE, kSize); }
void BM_RdmaGet1MiB(benchmark::State& state) { engine_get(state, false, kSize); }
void BM_RdmaPut1MiB(benchmark::State& state) { engine_put(state, false, kSize); }
void BM_TcpGet1MiB(benchmark::State& state) { engine_get(state, true, kSize); }
void BM_TcpPut1MiB(benchmark::State& state) { engine_put(state, true, kSize); }
void BM_RawRead4KiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_READ, kSmall); }
void BM_RawWrite4KiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_WRITE, kSmall); }
void BM_RdmaGet4KiB(benchmark::State& state) { engine_get(state, false, kSmall); }
void BM_RdmaPut4KiB(benchmark::State& state) { engine_put(state, false, kSmall); }
void BM_TcpGet4KiB(benchmark::State& state) { engine_get(state, true, kSmall); }
void BM_TcpPut4KiB(benchmark::State& state) { engine_put(state, true, kSmall); }

BENCHMARK(BM_RawRead1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RdmaGet1MiB)->UseRealTime()->Threads(1)->Threads(kThreads);
BENCHMARK(BM_TcpGet1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RawWrite1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RdmaPut1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_TcpPut1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RawRead4KiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RdmaGet4KiB)->UseRealTime()->Threads(1)->Threads(kThreads);
BENCHMARK(BM_TcpGet4KiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RawWrite4KiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RdmaPut4KiB)->UseRealTime()->Threads(1)->Threads(kThreads);
BENCHMARK(BM_TcpPut4KiB)->UseRealTime()->Threads(kThreads);

}  // namespace

int main(int argc, char** argv) { return vantu_bench::rdma::run_with_provider(argc, argv); }
