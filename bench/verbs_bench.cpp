// One-sided RDMA between two processes over the software verbs provider, the reference later RDMA
// benchmarks state their targets against: WRITE and READ of 1 MiB on one queue pair and on four
// (one thread each), beside a single-thread memcpy of 1 MiB in the same run. The main figures use
// transparent huge pages on both sides, as the server's pool does; the _SmallPages ones 4 KiB pages.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/rdma_bench_setup.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace {

using namespace vantu_fake_verbs;

constexpr std::size_t kSize = 1 << 20;
constexpr int kQps = 4;

struct Setup {
  vantu_bench::rdma::RawPeer raw;
  vantu_bench::rdma::RawLane lanes[kQps];  // huge pages on both sides
  vantu_bench::rdma::RawLane small;        // 4 KiB pages on both sides
  std::string error;

  Setup() {
    bool ok = raw.open(std::make_unique<FakeRdma>("verbs-bench"), VANTU_FAKE_VERBS_PEER_BIN, "mlx5_0", "mlx5_0");
    for (auto& l : lanes) ok = ok && raw.add_lane(l, kSize, /*peer_huge=*/true, /*local_huge=*/true);
    ok = ok && raw.add_lane(small, kSize, /*peer_huge=*/false, /*local_huge=*/false);
    if (!ok) error = raw.error;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void transfer(benchmark::State& state, ibv_wr_opcode op, bool huge = true) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  vantu_bench::rdma::raw_transfer(state, huge ? s.lanes[state.thread_index() % kQps] : s.small, op, kSize);
}

void BM_RdmaWrite1MiB(benchmark::State& state) { transfer(state, IBV_WR_RDMA_WRITE); }
void BM_RdmaRead1MiB(benchmark::State& state) { transfer(state, IBV_WR_RDMA_READ); }
void BM_RdmaWrite1MiB_SmallPages(benchmark::State& state) { transfer(state, IBV_WR_RDMA_WRITE, false); }
void BM_RdmaRead1MiB_SmallPages(benchmark::State& state) { transfer(state, IBV_WR_RDMA_READ, false); }

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<char> a(kSize, 1), b(kSize);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kSize);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_Memcpy1MiB);
BENCHMARK(BM_RdmaWrite1MiB)->UseRealTime()->Threads(1)->Threads(kQps);
BENCHMARK(BM_RdmaRead1MiB)->UseRealTime()->Threads(1)->Threads(kQps);
BENCHMARK(BM_RdmaWrite1MiB_SmallPages)->UseRealTime();
BENCHMARK(BM_RdmaRead1MiB_SmallPages)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vantu_bench::rdma::run_with_provider(argc, argv); }
