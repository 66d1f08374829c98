// The set-up the RDMA benchmarks share over the software verbs provider: a peer process holding
// the remote memory, raw RC lanes to it (the one-sided reference every RDMA target is stated
// against), a `vantu start` child serving over the provider, and the re-exec that puts the
// provider first on the loader's path. Header-only: each benchmark program is one source.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace vantu_bench::rdma {

// One RC queue pair to the peer with a registered local buffer and the peer's buffer it targets.
struct RawLane {
  ibv_qp* qp = nullptr;
  char* buf = nullptr;
  ibv_mr* mr = nullptr;
  ibv_cq* cq = nullptr;
  std::uint64_t raddr = 0;
  std::uint32_t rkey = 0;
};

// The provider's environment, the peer process and this process's end of the device. Set-up
// failures land in `error` (a benchmark then skips with it) rather than ending the program.
struct RawPeer {
  std::unique_ptr<vantu_fake_verbs::FakeRdma> env;
  vantu_fake_verbs::Child peer;
  vantu_fake_verbs::Node node;
  ibv_gid peer_gid{};
  std::string error;

  // One request to the peer, its answer split into words.
  std::vector<std::string> ask(const std::string& cmd) {
    vantu_fake_verbs::write_line(peer.in, cmd);
    auto l = vantu_fake_verbs::read_line(peer.out, 20000);
    std::istringstream in(l ? *l : "");
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }

  // Starts the peer on `peer_bin`, which opens `peer_device`, and opens `local_device` here.
  bool open(std::unique_ptr<vantu_fake_verbs::FakeRdma> fake, const std::string& peer_bin,
            const std::string& peer_device, const std::string& local_device) {
    env = std::move(fake);
    env->export_env();
    peer = vantu_fake_verbs::spawn(peer_bin, {}, env->env());
    auto o = ask("open " + peer_device);
    if (o.size() < 3 || o[0] != "ok") {
      error = "peer could not open the device";
      return false;
    }
    peer_gid = vantu_fake_verbs::gid_from_hex(o[1]);
    node = vantu_fake_verbs::open_node(local_device);
    if (!node.ctx) {
      error = "cannot open the device";
      return false;
    }
    return true;
  }

  // Connects `l` to a fresh peer buffer of `size` bytes; the page sizes of either side are chosen
  // (huge: transparent huge pages, as the server's pool uses).
  bool add_lane(RawLane& l, std::size_t size, bool peer_huge, bool local_huge) {
    using vantu_fake_verbs::api;
    auto m = ask("mr " + std::to_string(size) + " 7 0" + (peer_huge ? " huge" : ""));
    auto q = ask("rc");
    if (m.size() != 4 || q.size() != 3) {
      error = "peer set-up failed";
      return false;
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
    l.buf = static_cast<char*>(local_huge ? vantu_fake_verbs::huge_alloc(size)
                                          : ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(l.buf, 0x5A, size);
    l.mr = api().reg_mr(node.pd, l.buf, size, 7);
    if (!l.qp || !l.mr ||
        vantu_fake_verbs::connect_rc(node, l.qp, static_cast<std::uint32_t>(std::stoul(q[2])), peer_gid, 0) != 0 ||
        ask("connect " + q[1] + " " + std::to_string(l.qp->qp_num) + " " + vantu_fake_verbs::gid_hex(node.gid) +
            " 0 7 1") != std::vector<std::string>{"ok"}) {
      error = "queue-pair set-up failed";
      return false;
    }
    return true;
  }

  // Ends the peer process.
  void close() {
    vantu_fake_verbs::write_line(peer.in, "exit");
    vantu_fake_verbs::reap(peer, 10000);
  }
};

// The timed loop of a raw one-sided transfer of `size` bytes on one lane, one at a time.
inline void raw_transfer(benchmark::State& state, RawLane& l, ibv_wr_opcode op, std::size_t size) {
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (vantu_fake_verbs::post(l.qp, op, ++id, l.buf, static_cast<std::uint32_t>(size), l.mr->lkey, l.raddr,
                               l.rkey) != 0) {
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// A `vantu start` child in memory mode, serving the provider's device `device` beside TCP, its
// standard error in <dir>/stderr.txt. The directory is removed at the end unless KEEP_BENCH_DIR
// is set.
struct ServerChild {
  std::string dir;
  pid_t pid = -1;
  std::string address;

  // `dir_template` as for mkdtemp; `port` the TCP port (its successor is the admin port).
  bool start(const std::string& vantu_bin, std::string dir_template, std::uint16_t port, const std::string& device,
             const std::vector<std::string>& provider_env, const std::string& key_hex) {
    if (const char* d = ::mkdtemp(dir_template.data())) dir = d;
    else return false;
    address = "127.0.0.1:" + std::to_string(port);
    std::ofstream(dir + "/config.yaml")
        << "network:\n  address: \"" << address
        << "\"\nstorage:\n  mode: memory\n  block_size: 64 MiB\n  max_size: 4 GiB\n"
           "logging:\n  format: json\nrdma:\n  devices: ["
        << device
        << "]\n  num_dcis: 16\n  dc_key: 7340958237452910231\n"
           "  num_worker_threads: 16\n  num_responder_threads: 8\n";
    std::vector<std::string> args = {vantu_bin, "start", "--config", dir + "/config.yaml", "--log-file", "none",
                                     "--metrics-history-path", "none"};
    auto e = provider_env;
    e.push_back("VANTU_AUTH_KEY=" + key_hex);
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
    const bool spawned = ::posix_spawn(&pid, vantu_bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!spawned) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("TCP server listening") != std::string::npos) return true;
      if (::kill(pid, 0) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (!dir.empty() && !std::getenv("KEEP_BENCH_DIR")) std::filesystem::remove_all(dir);
    dir.clear();
  }
};

// Runs the benchmarks with the provider first on LD_LIBRARY_PATH: the loader reads it only at
// start-up, so the program re-executes itself once with it set.
inline int run_with_provider(int argc, char** argv) {
  const std::string dir = vantu_fake_verbs::FakeRdma::library_dir();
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

}  // namespace vantu_bench::rdma
