// The engine's RDMA get and put of 1 MiB values from 16 threads against one `vantu start` child
// over the software provider, beside the provider's raw one-sided READ and WRITE of 1 MiB (16
// threads, one queue pair each, to another process) and the engine's TCP road, all in one run.
// Targets: get at least 50% of raw READ, put at least 40% of raw WRITE.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "client/src/engine/engine.hpp"
#include "client/src/observability.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace {

using namespace vantu_fake_verbs;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;

constexpr std::size_t kSize = 1 << 20;
constexpr int kThreads = 16;
const std::string kKeyHex = "5c1e2f61a3c9d85e7f1029384756abcdef0123456789fedcba98765432100f1e";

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
  Lane lanes[kThreads];
  std::string dir;
  pid_t server = -1;
  std::string address;
  std::shared_ptr<Engine> rdma;
  std::shared_ptr<Engine> tcp;
  std::vector<std::vector<std::uint8_t>> values;
  std::string error;

  std::vector<std::string> ask(const std::string& cmd) {
    write_line(peer.in, cmd);
    auto l = read_line(peer.out, 20000);
    std::istringstream in(l ? *l : "");
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }

  bool start_server() {
    char tmpl[] = "/tmp/vantu-client-rdma-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const auto port = vantu::e2e::free_port_pair();
    address = fmt::format("127.0.0.1:{}", port);
    std::ofstream(dir + "/config.yaml") << fmt::format(
        "network:\n  address: \"{}\"\nstorage:\n  mode: memory\n  block_size: 64 MiB\n  max_size: 4 GiB\n"
        "logging:\n  format: json\nrdma:\n  devices: [r0]\n  num_dcis: 16\n  dc_key: 7340958237452910231\n"
        "  num_worker_threads: 16\n  num_responder_threads: 8\n",
        address);
    std::vector<std::string> args = {VANTU_BIN, "start", "--config", dir + "/config.yaml", "--log-file", "none",
                                     "--metrics-history-path", "none"};
    auto e = env->env();
    e.push_back("VANTU_AUTH_KEY=" + kKeyHex);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir + "/stderr.txt";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& x : e) envp.push_back(x.data());
    envp.push_back(nullptr);
    const bool spawned = ::posix_spawn(&server, VANTU_BIN, &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!spawned) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("TCP server listening") != std::string::npos) return true;
      if (::kill(server, 0) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  PluginConfig config(TransportMode mode) {
    PluginConfig c;
    c.servers = {address};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = mode == TransportMode::Tcp ? std::vector<std::string>{} : std::vector<std::string>{"c0"};
    c.transport = mode;
    c.auth_key = kKeyHex;
    c.num_connections = kThreads;
    return c;
  }

  Setup() {
    env = std::make_unique<FakeRdma>(
        "client-rdma-bench",
        std::vector<DeviceSpec>{roce_device("c0", "10.7.0.1", "fakebc0", "0000:a0:00.0"),
                                roce_device("r0", "10.7.0.2", "fakebr0", "0000:a1:00.0")});
    env->export_env();
    peer = spawn(VANTU_FAKE_VERBS_PEER_BIN, {}, env->env());
    auto o = ask("open r0");
    if (o.size() < 3 || o[0] != "ok") {
      error = "peer could not open the device";
      return;
    }
    const ibv_gid pgid = gid_from_hex(o[1]);
    node = open_node("c0");
    if (!node.ctx) {
      error = "cannot open the device";
      return;
    }
    for (Lane& l : lanes) {
      auto m = ask("mr " + std::to_string(kSize) + " 7 0 huge");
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
      l.buf = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      std::memset(l.buf, 0x5A, kSize);
      l.mr = api().reg_mr(node.pd, l.buf, kSize, 7);
      if (!l.qp || !l.mr || connect_rc(node, l.qp, static_cast<std::uint32_t>(std::stoul(q[2])), pgid, 0) != 0 ||
          ask("connect " + q[1] + " " + std::to_string(l.qp->qp_num) + " " + gid_hex(node.gid) + " 0 7 1") !=
              std::vector<std::string>{"ok"}) {
        error = "queue-pair set-up failed";
        return;
      }
    }
    if (!start_server()) {
      error = "vantu start did not come up";
      return;
    }
    auto r = Engine::create(config(TransportMode::Rdma));
    auto t = Engine::create(config(TransportMode::Tcp));
    if (!r || !t) {
      error = "engine construction failed";
      return;
    }
    rdma = *r;
    tcp = *t;
    for (int i = 0; i < kThreads; ++i) {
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
    tcp.reset();
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    if (!dir.empty() && !std::getenv("KEEP_BENCH_DIR")) std::filesystem::remove_all(dir);
    write_line(peer.in, "exit");
    reap(peer, 10000);
  }
  static vantu_proto::ByteView key(int i) {
    static std::vector<std::string> keys = [] {
      std::vector<std::string> k;
      for (int j = 0; j < kThreads; ++j) k.push_back(fmt::format("bench-value-{}", j));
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
  Lane& l = s.lanes[state.thread_index() % kThreads];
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

void engine_get(benchmark::State& state, bool over_tcp) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Engine& e = over_tcp ? *s.tcp : *s.rdma;
  const int i = state.thread_index() % kThreads;
  // One untimed get first: a thread's first operation grows the engine's connection list to its
  // index, which is set-up, not the road being measured.
  if (auto v = e.get(Setup::key(i)); !v || !*v) {
    state.SkipWithError("warm-up get failed");
    return;
  }
  for (auto _ : state) {
    auto v = e.get(Setup::key(i));
    if (!v || !*v || (*v)->size() != kSize) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize((*v)->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void engine_put(benchmark::State& state, bool over_tcp) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  Engine& e = over_tcp ? *s.tcp : *s.rdma;
  const int i = state.thread_index() % kThreads;
  const std::string key = fmt::format("bench-put-{}", i);
  const vantu_proto::ByteView k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  // Untimed, as for gets: the thread's connection is made, and the key exists from then on.
  if (auto r = e.put(k, s.values[i]); !r) {
    state.SkipWithError("warm-up put failed");
    return;
  }
  for (auto _ : state) {
    if (auto r = e.put(k, s.values[i]); !r) {
      std::fprintf(stderr, "put failed: %s\n", r.error().one_line().c_str());
      state.SkipWithError("put failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void BM_RawRead1MiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_READ); }
void BM_RawWrite1MiB(benchmark::State& state) { raw(state, IBV_WR_RDMA_WRITE); }
void BM_RdmaGet1MiB(benchmark::State& state) { engine_get(state, false); }
void BM_RdmaPut1MiB(benchmark::State& state) { engine_put(state, false); }
void BM_TcpGet1MiB(benchmark::State& state) { engine_get(state, true); }
void BM_TcpPut1MiB(benchmark::State& state) { engine_put(state, true); }

BENCHMARK(BM_RawRead1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RdmaGet1MiB)->UseRealTime()->Threads(1)->Threads(kThreads);
BENCHMARK(BM_TcpGet1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RawWrite1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_RdmaPut1MiB)->UseRealTime()->Threads(kThreads);
BENCHMARK(BM_TcpPut1MiB)->UseRealTime()->Threads(kThreads);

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
