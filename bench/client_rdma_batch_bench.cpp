// The engine's batch get and put (32 values of 1 MiB per call, 8 threads) against one `vantu start`
// child over the software provider, over DC and RC, beside the provider's raw one-sided READ and
// WRITE of 1 MiB (8 threads, one queue pair each, to another process) and the engine's TCP
// batches, all in one run. Target: the RDMA batches reach at least 60% of raw. Under load the
// provider's pinned-page check fails some of the server's own READs (status 4) and the batch then
// fails; VANTU_FAKE_VERBS_PINNING=0 leaves that check out.
#include <algorithm>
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
constexpr int kThreads = 8;
constexpr int kBatch = 32;
const std::string kKeyHex = "5c1e2f61a3c9d85e7f1029384756abcdef0123456789fedcba98765432100f1e";

struct Setup : vantu_bench::rdma::ClientRdmaSetup {
  std::shared_ptr<Engine> rdma;
  std::shared_ptr<Engine> rc;
  std::shared_ptr<Engine> tcp;
  std::vector<std::vector<std::uint8_t>> values;

  PluginConfig config(TransportMode mode) {
    PluginConfig c = ClientRdmaSetup::config(mode, kThreads);
    c.max_batch_size = kBatch;
    c.staging_size_mb = kBatch;
    c.staging_slot_mb = 1;
    return c;
  }

  Setup() {
    if (!start("client-rdma-batch-bench", kThreads, kSize, kKeyHex, VANTU_BIN, VANTU_FAKE_VERBS_PEER_BIN)) return;
    auto r = Engine::create(config(TransportMode::Rdma));
    auto rc_engine = Engine::create(config(TransportMode::RdmaRc));
    auto t = Engine::create(config(TransportMode::Tcp));
    if (!r || !rc_engine || !t) {
      error = "engine construction failed";
      return;
    }
    rdma = *r;
    rc = *rc_engine;
    tcp = *t;
    for (int i = 0; i < kThreads * kBatch; ++i) {
      values.emplace_back(kSize, static_cast<std::uint8_t>(i + 1));
      if (!rdma->put(key(i), values.back())) {
        error = "seeding the values failed";
        return;
      }
    }
  }
  ~Setup() {
    // VANTU_PROMETHEUS_BIND set: the engine's step summaries, for profiling.
    if (auto* r = vantu_client::observability::detail::recorder()) std::fprintf(stderr, "%s", r->encode().c_str());
    rdma.reset();
    rc.reset();
    tcp.reset();
    stop();
  }
  static vantu_proto::ByteView key(int i) {
    static std::vector<std::string> keys = [] {
      std::vector<std::string> k;
      for (int j = 0; j < kThreads * kBatch; ++j) k.push_back(fmt::format("bench-batch-value-{}", j));
      return k;
    }();
    return {reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size()};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void raw(benchmark::State& state, ibv_wr_opcode op) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  vantu_bench::rdma::raw_transfer(state, s.lanes[state.thread_index() % kThreads], op, kSize);
}

enum class Road { Dc, Rc, Tcp };
Engine& engine_of(Setup& s, Road r) { return r == Road::Dc ? *s.rdma : r == Road::Rc ? *s.rc : *s.tcp; }

// One thread's kBatch values of 1 MiB per call, into its own buffers (declared or not).
void batch_get(benchmark::State& state, Road road, bool declared) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Engine& e = engine_of(s, road);
  const int t = state.thread_index() % kThreads;
  std::vector<std::uint8_t> buf(kSize * kBatch);
  const auto base = reinterpret_cast<std::uintptr_t>(buf.data());
  if (declared) e.track_register(base, buf.size());
  std::vector<vantu_client::engine::BatchGetEntry> gets;
  for (int i = 0; i < kBatch; ++i) gets.push_back({Setup::key(t * kBatch + i), base + i * kSize, kSize});
  // One untimed call first: the thread's connection (or DC attachment) is set-up, not the road
  // being measured.
  if (auto hits = e.batch_get_into(gets); std::count(hits.begin(), hits.end(), true) != kBatch) {
    state.SkipWithError("warm-up batch get missed");
    if (declared) e.deregister_memory(base, buf.size());
    return;
  }
  for (auto _ : state) {
    auto hits = e.batch_get_into(gets);
    if (std::count(hits.begin(), hits.end(), true) != kBatch) {
      state.SkipWithError("batch get missed");
      break;
    }
  }
  if (declared) e.deregister_memory(base, buf.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize * kBatch);
}

void batch_put(benchmark::State& state, Road road) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Engine& e = engine_of(s, road);
  const int t = state.thread_index() % kThreads;
  std::vector<std::string> keys;
  for (int i = 0; i < kBatch; ++i) keys.push_back(fmt::format("bench-batch-put-{}-{}", t, i));
  std::vector<vantu_client::engine::BatchPutEntry> puts;
  for (int i = 0; i < kBatch; ++i)
    puts.push_back({vantu_proto::ByteView(reinterpret_cast<const std::uint8_t*>(keys[i].data()), keys[i].size()),
                    s.values[t * kBatch + i]});
  // Untimed, as for gets; this also builds the thread's staging pool.
  if (auto stored = e.batch_put(puts); std::count(stored.begin(), stored.end(), true) != kBatch) {
    state.SkipWithError("warm-up batch put failed");
    return;
  }
  for (auto _ : state) {
    auto stored = e.batch_put(puts);
    if (std::count(stored.begin(), stored.end(), true) != kBatch) {
      state.SkipWithError("batch put failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize * kBatch);
}

void BM_RawRead1MiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_READ); }
void BM_RawWrite1MiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_WRITE); }
void BM_BatchGetDcDeclared(benchmark::State& state) { batch_get(state, Road::Dc, true); }
void BM_BatchGetDc(benchmark::State& state) { batch_get(state, Road::Dc, false); }
void BM_BatchGetRcDeclared(benchmark::State& state) { batch_get(state, Road::Rc, true); }
void BM_BatchGetTcp(benchmark::State& state) { batch_get(state, Road::Tcp, false); }
void BM_BatchPutDc(benchmark::State& state) { batch_put(state, Road::Dc); }
void BM_BatchPutRc(benchmark::State& state) { batch_put(state, Road::Rc); }
void BM_BatchPutTcp(benchmark::State& state) { batch_put(state, Road::Tcp); }

BENCHMARK(BM_RawRead1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_BatchGetDcDeclared)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_BatchGetDc)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_BatchGetRcDeclared)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_BatchGetTcp)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RawWrite1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_BatchPutDc)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_BatchPutRc)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_BatchPutTcp)->UseRealTime()->Threads(kThreads);

}  // namespace

int main(int argc, char** argv) { return vantu_bench::rdma::run_with_provider(argc, argv); }
