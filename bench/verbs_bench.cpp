// One-sided RDMA between two processes over the software verbs provider, the reference later RDMA
// benchmarks state their targets against: WRITE and READ of 1 MiB on one queue pair and on four
// (one thread each), beside a single-thread memcpy of 1 MiB in the same run. The main figures use
// transparent huge pages on both sides, as the server's pool does; the _SmallPages ones 4 KiB pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace {

using namespace vantu_fake_verbs;

constexpr std::size_t kSize = 1 << 20;
constexpr int kQps = 4;

struct Lane {
  ibv_qp* qp = nullptr;
  char* buf = nullptr;
  ibv_mr* mr = nullptr;
  ibv_cq* cq = nullptr;
  std::uint64_t raddr = 0;
  std::uint32_t rkey = 0;
};

struct Setup {
  std::unique_ptr<FakeRdma> env;
  Child peer;
  Node node;
  Lane lanes[kQps];  // huge pages on both sides
  Lane small;        // 4 KiB pages on both sides
  std::string error;

  std::vector<std::string> ask(const std::string& cmd) {
    write_line(peer.in, cmd);
    auto l = read_line(peer.out, 20000);
    std::istringstream in(l ? *l : "");
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }

  Setup() {
    env = std::make_unique<FakeRdma>("verbs-bench");
    env->export_env();
    peer = spawn(VANTU_FAKE_VERBS_PEER_BIN, {}, env->env());
    auto o = ask("open mlx5_0");
    if (o.size() < 3 || o[0] != "ok") {
      error = "peer could not open the device";
      return;
    }
    const ibv_gid pgid = gid_from_hex(o[1]);
    node = open_node("mlx5_0");
    if (!node.ctx) {
      error = "cannot open the device";
      return;
    }
    for (int i = 0; i <= kQps; ++i) {
      const bool huge = i < kQps;
      Lane& l = huge ? lanes[i] : small;
      auto m = ask("mr " + std::to_string(kSize) + " 7 0" + (huge ? " huge" : ""));
      auto q = ask("rc");
      if (m.size() != 4 || q.size() != 3) {
        error = "peer set-up failed";
        return;
      }
      l.raddr = std::stoull(m[2]);
      l.rkey = static_cast<std::uint32_t>(std::stoul(m[3]));
      l.cq = api().create_cq(node.ctx, 64, nullptr, nullptr, 0);
      ibv_qp_init_attr a{};
      a.send_cq = l.cq;
      a.recv_cq = node.rcq;
      a.cap.max_send_wr = 16;
      a.cap.max_recv_wr = 1;
      a.cap.max_send_sge = 1;
      a.cap.max_recv_sge = 1;
      a.qp_type = IBV_QPT_RC;
      l.qp = api().create_qp(node.pd, &a);
      l.buf = static_cast<char*>(huge ? huge_alloc(kSize)
                                      : ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      std::memset(l.buf, 0x5A, kSize);
      l.mr = api().reg_mr(node.pd, l.buf, kSize, 7);
      if (!l.qp || !l.mr || connect_rc(node, l.qp, static_cast<std::uint32_t>(std::stoul(q[2])), pgid, 0) != 0 ||
          ask("connect " + q[1] + " " + std::to_string(l.qp->qp_num) + " " + gid_hex(node.gid) + " 0 7 1") !=
              std::vector<std::string>{"ok"}) {
        error = "queue-pair set-up failed";
        return;
      }
    }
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
  Lane& l = huge ? s.lanes[state.thread_index() % kQps] : s.small;
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (post(l.qp, op, ++id, l.buf, kSize, l.mr->lkey, l.raddr, l.rkey) != 0) {
      state.SkipWithError("post failed");
      break;
    }
    ibv_wc wc{};
    while (ibv_poll_cq(l.cq, 1, &wc) == 0) {
    }
    if (wc.status != IBV_WC_SUCCESS) {
      state.SkipWithError("completion failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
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

int main(int argc, char** argv) {
  // The provider must be found first by name; the loader reads LD_LIBRARY_PATH only at start-up.
  const std::string dir = FakeRdma::library_dir();
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  if (!ld || std::string(ld).rfind(dir, 0) != 0) {
    const std::string v = ld && *ld ? dir + ":" + ld : dir;
    ::setenv("LD_LIBRARY_PATH", v.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
