// The server's RDMA data path against the software provider's raw one-sided throughput, in one
// run: 16 peer threads, each with its own RC connection to one `vantu start` child, first move
// one value by their own RDMA WRITE into a run the server granted them and READ from a value's run
// (the provider's raw figure), then put and get values as a client does (Allocate, WRITE, Commit;
// Lookup, READ), then send Write and Read requests by SEND and let the server move the bytes (one
// request SEND, one server READ or WRITE, one reply SEND each). Values are 1 MiB, or
// VANTU_BENCH_VALUE bytes.
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_ports.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/scripted_peer.hpp"

namespace {

namespace fv = vantu_fake_verbs;
namespace proto = vantu_proto;
using Clock = std::chrono::steady_clock;

// VANTU_BENCH_THREADS overrides the thread count (profiling).
const int kThreads = std::getenv("VANTU_BENCH_THREADS") ? std::atoi(std::getenv("VANTU_BENCH_THREADS")) : 16;
const std::size_t kValue = std::getenv("VANTU_BENCH_VALUE") ? std::strtoull(std::getenv("VANTU_BENCH_VALUE"), nullptr, 10)
                                                             : std::size_t{1} << 20;
constexpr auto kPhase = std::chrono::seconds(2);
// Requests a peer keeps in flight on its connection in the pipelined phases: one per receive
// buffer the server gives a connection.
constexpr int kDepth = 4;

struct Phase {
  const char* name;
  double gbps = 0;
  long long ops = 0;
};

template <class F>
Phase run_phase(const char* name, F&& op) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long long> ops{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
      while (!go.load()) std::this_thread::yield();
      long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t, n)) {
          std::fprintf(stderr, "%s: thread %d failed\n", name, t);
          break;
        }
        ++n;
      }
      ops += n;
    });
  const auto t0 = Clock::now();
  // Marks the phase's start for a profiler attached from outside.
  std::fprintf(stderr, "phase: %s\n", name);
  go = true;
  std::this_thread::sleep_for(kPhase);
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Phase p{name};
  p.ops = ops.load();
  p.gbps = static_cast<double>(p.ops) * kValue / secs / 1e9;
  return p;
}

// One READ or WRITE of a value between the peer's buffer and a run of the server.
bool one_sided(fv::ScriptedPeer& peer, fv::ScriptedPeer::Link& l, ibv_wr_opcode op, std::uint64_t raddr,
               std::uint32_t rkey) {
  if (fv::post(l.qp, op, 1, peer.buf(), static_cast<std::uint32_t>(kValue), peer.lkey(), raddr, rkey) != 0) return false;
  ibv_wc wc{};
  return fv::spin_wait_wc(l.scq, wc, 5000) && wc.status == IBV_WC_SUCCESS;
}

template <class Resp>
std::optional<Resp> answer(const fv::PeerResult<fv::PeerReply>& r, proto::MessageType ok) {
  if (!r || r->type != ok) return std::nullopt;
  auto d = proto::decode<Resp>(proto::ByteView(r->message), 65536);
  if (!d) return std::nullopt;
  return *d;
}

// A client's put: Allocate, its WRITE into the granted run, Commit.
bool put(fv::ScriptedPeer& p, std::size_t link, const std::string& key) {
  auto& l = p.link(link);
  auto a = answer<proto::AllocateResponse>(
      p.rdma(link, proto::MessageType::Allocate, proto::AllocateRequest{proto::Key(std::string_view(key)), kValue, 0}),
      proto::MessageType::AllocateOk);
  if (!a || !one_sided(p, l, IBV_WR_RDMA_WRITE, a->remote_addr, a->rkey)) return false;
  auto c = p.rdma(link, proto::MessageType::Commit, proto::CommitRequest{a->block_id, kValue});
  return c && c->type == proto::MessageType::CommitOk;
}

// A client's get: Lookup, its READ from the value's run.
bool get(fv::ScriptedPeer& p, std::size_t link, const std::string& key) {
  auto& l = p.link(link);
  auto k = answer<proto::LookupResponse>(
      p.rdma(link, proto::MessageType::Lookup, proto::LookupRequest{proto::Key(std::string_view(key))}),
      proto::MessageType::LookupOk);
  return k && k->data_len == kValue && one_sided(p, l, IBV_WR_RDMA_READ, k->remote_addr, k->rkey);
}

}  // namespace

int main(int argc, char** argv) {
  // The provider is found by name, as rdma-core would be: start again with it first on the path.
  const std::string lib = fv::FakeRdma::library_dir();
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  if (!ld || std::string(ld).find(lib) == std::string::npos) {
    ::setenv("LD_LIBRARY_PATH", (lib + (ld ? ":" + std::string(ld) : "")).c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  (void)argc;
  fv::FakeRdma fake("rdma-server-bench", {fv::roce_device("r0")});
  fake.export_env();
  char tmpl[] = "/tmp/vantu-rdma-server-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::uint16_t port = vantu::e2e::free_port_pair();
  std::ofstream(dir + "/config.yaml") << fmt::format(
      "network:\n  address: \"127.0.0.1:{}\"\nstorage:\n  mode: memory\n  block_size: 1 MiB\n  max_size: 1 GiB\n"
      "logging:\n  format: json\nrdma:\n  devices: [r0]\n  num_dcis: 4\n  num_worker_threads: 32\n"
      "  num_responder_threads: 16\n",
      port);
  std::vector<std::string> args = {VANTU_BIN, "start", "--config", dir + "/config.yaml", "--log-file", "none",
                                   "--metrics-history-path", "none"};
  auto env = fake.env();
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = dir + "/stderr.txt";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t server = -1;
  if (::posix_spawn(&server, VANTU_BIN, &fa, nullptr, av.data(), ev.data()) != 0) return 1;
  posix_spawn_file_actions_destroy(&fa);
  auto stop_server = [&] {
    ::kill(server, SIGTERM);
    int st = 0;
    ::waitpid(server, &st, 0);
    std::filesystem::remove_all(dir);
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto listening = [&] {
    std::ifstream in(log);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s.find("TCP server listening") != std::string::npos;
  };
  while (!listening() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!listening()) {
    std::fprintf(stderr, "server did not start\n");
    stop_server();
    return 1;
  }

  std::vector<std::unique_ptr<fv::ScriptedPeer>> peers;
  std::vector<std::size_t> links;
  for (int t = 0; t < kThreads; ++t) {
    peers.push_back(std::make_unique<fv::ScriptedPeer>("r0", port, proto::AuthKey::development(), kDepth * kValue));
    auto l = peers.back()->connect_rc();
    if (!peers.back()->error().empty() || !l) {
      std::fprintf(stderr, "peer %d: %s %s\n", t, peers.back()->error().c_str(), l ? "" : l.error().c_str());
      stop_server();
      return 1;
    }
    links.push_back(*l);
    // The peers stand in for clients, so they wait for replies as a client engine does.
    peers.back()->wait_like_client(true);
    std::memset(peers.back()->buf(), 'a' + t, kValue);
  }
  // The raw phases write into a run each peer's Allocate granted, and read from that value once
  // committed: what the server's keys let a client reach, with no request in between.
  struct Target {
    std::uint64_t addr = 0;
    std::uint32_t rkey = 0;
  };
  std::vector<Target> raw_w_at(kThreads), raw_r_at(kThreads);
  std::vector<std::uint64_t> raw_blocks(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    auto a = answer<proto::AllocateResponse>(
        peers[t]->rdma(links[t], proto::MessageType::Allocate,
                       proto::AllocateRequest{proto::Key(std::string_view(fmt::format("raw-{}", t))), kValue, 0}),
        proto::MessageType::AllocateOk);
    if (!a) {
      std::fprintf(stderr, "peer %d: Allocate failed\n", t);
      stop_server();
      return 1;
    }
    raw_w_at[t] = {a->remote_addr, a->rkey};
    raw_blocks[t] = a->block_id;
  }
  Phase raw_w = run_phase("raw RDMA WRITE", [&](int t, long long) {
    return one_sided(*peers[t], peers[t]->link(links[t]), IBV_WR_RDMA_WRITE, raw_w_at[t].addr, raw_w_at[t].rkey);
  });
  for (int t = 0; t < kThreads; ++t) {
    auto c = peers[t]->rdma(links[t], proto::MessageType::Commit, proto::CommitRequest{raw_blocks[t], kValue});
    auto k = c && c->type == proto::MessageType::CommitOk
                 ? answer<proto::LookupResponse>(
                       peers[t]->rdma(links[t], proto::MessageType::Lookup,
                                      proto::LookupRequest{proto::Key(std::string_view(fmt::format("raw-{}", t)))}),
                       proto::MessageType::LookupOk)
                 : std::nullopt;
    if (!k) {
      std::fprintf(stderr, "peer %d: Commit or Lookup failed\n", t);
      stop_server();
      return 1;
    }
    raw_r_at[t] = {k->remote_addr, k->rkey};
  }
  Phase raw_r = run_phase("raw RDMA READ", [&](int t, long long) {
    return one_sided(*peers[t], peers[t]->link(links[t]), IBV_WR_RDMA_READ, raw_r_at[t].addr, raw_r_at[t].rkey);
  });

  // The provider's own cost of a control round trip: two receives posted and two SENDs between
  // two queue pairs of this process, as a request and its reply need, with no server between.
  struct Echo {
    fv::Node n;
    ibv_qp* a = nullptr;
    ibv_qp* b = nullptr;
    char* buf = nullptr;
    ibv_mr* mr = nullptr;
  };
  std::vector<Echo> echoes(kThreads);
  for (auto& e : echoes) {
    e.n = fv::open_node("r0");
    e.a = fv::make_rc(e.n);
    e.b = fv::make_rc(e.n);
    e.buf = static_cast<char*>(std::aligned_alloc(4096, 8192));
    e.mr = fv::api().reg_mr(e.n.pd, e.buf, 8192, IBV_ACCESS_LOCAL_WRITE);
    if (!e.a || !e.b || !e.mr || fv::connect_rc(e.n, e.a, e.b->qp_num, e.n.gid, e.n.lid) ||
        fv::connect_rc(e.n, e.b, e.a->qp_num, e.n.gid, e.n.lid)) {
      std::fprintf(stderr, "echo set-up failed\n");
      stop_server();
      return 1;
    }
  }
  auto wait_n = [](ibv_cq* cq, int n) {
    ibv_wc wc{};
    for (int i = 0; i < n; ++i)
      if (!fv::spin_wait_wc(cq, wc, 5000) || wc.status != IBV_WC_SUCCESS) return false;
    return true;
  };
  Phase echo = run_phase("SEND round trips", [&](int t, long long) {
    Echo& e = echoes[t];
    if (fv::post_recv(e.b, 1, e.buf + 4096, 4096, e.mr->lkey) || fv::post_recv(e.a, 2, e.buf + 4096 + 2048, 2048, e.mr->lkey))
      return false;
    if (fv::post(e.a, IBV_WR_SEND, 3, e.buf, 64, e.mr->lkey) || !wait_n(e.n.rcq, 1)) return false;
    if (fv::post(e.b, IBV_WR_SEND, 4, e.buf + 64, 64, e.mr->lkey) || !wait_n(e.n.rcq, 1)) return false;
    return wait_n(e.n.scq, 2);
  });
  std::printf("provider SEND round trip (2 receives, 2 SENDs): %.1f us each\n",
              1e6 * kThreads * 2.0 / static_cast<double>(echo.ops));
  for (auto& e : echoes) {
    fv::api().destroy_qp(e.a);
    fv::api().destroy_qp(e.b);
    fv::api().dereg_mr(e.mr);
    std::free(e.buf);
    fv::close_node(e.n);
  }

  std::vector<std::string> keys;
  for (int t = 0; t < kThreads; ++t)
    for (int j = 0; j < 4; ++j) keys.push_back(fmt::format("bench-{}-{}", t, j));
  auto request = [&](int t, long long n, proto::MessageType type, proto::MessageType ok) {
    auto& p = *peers[t];
    const std::uint64_t conn = p.link(links[t]).server.conn_id;
    auto r = p.rdma(links[t], type, p.transfer(keys[t * 4 + (n % 4)], conn, 0, kValue));
    if (!r || r->type != ok)
      std::fprintf(stderr, "request failed: %s\n", r ? std::to_string(static_cast<int>(r->type)).c_str() : r.error().c_str());
    return r && r->type == ok;
  };
  Phase lookups = run_phase("Lookup requests", [&](int t, long long) {
    auto r = peers[t]->rdma(links[t], proto::MessageType::Lookup, proto::LookupRequest{proto::Key(std::string_view("none"))});
    return r && r->type == proto::MessageType::NotFound;
  });
  std::printf("Lookup round trips by SEND: %.1f us each\n", 1e6 * kThreads * 2.0 / static_cast<double>(lookups.ops));
  const auto put_before = fake.counters(server);
  Phase puts = run_phase("Put (Alloc+WRITE+Commit)", [&](int t, long long n) { return put(*peers[t], links[t], keys[t * 4 + (n % 4)]); });
  const auto put_after = fake.counters(server);
  Phase gets = run_phase("Get (Lookup+READ)", [&](int t, long long n) { return get(*peers[t], links[t], keys[t * 4 + (n % 4)]); });
  const auto get_after = fake.counters(server);
  Phase srv_w = run_phase("Write requests", [&](int t, long long n) {
    return request(t, n, proto::MessageType::Write, proto::MessageType::WriteOk);
  });
  const auto before = fake.counters(server);
  const auto mine_before = fake.counters(::getpid());
  Phase srv_r = run_phase("Read requests", [&](int t, long long n) {
    return request(t, n, proto::MessageType::Read, proto::MessageType::ReadOk);
  });
  const auto after = fake.counters(server);
  const auto mine_after = fake.counters(::getpid());

  // Up to kDepth requests in flight per connection. Request slot s owns send slot s and the s-th
  // MiB of the peer's buffer; replies land in whichever receive buffer comes first and are
  // matched to their request by id.
  const auto auth = proto::AuthKey::development();
  auto pipelined = [&](const char* name, proto::MessageType type, proto::MessageType ok) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long long> ops{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        auto& p = *peers[t];
        auto& l = p.link(links[t]);
        std::uint64_t next_id = 1u << 20;
        std::uint64_t slot_id[kDepth] = {};
        auto recv_at = [&](int k) { return l.ctrl + (1u << 20) + k * 4096; };
        auto post_recv = [&](int k) { return fv::post_recv(l.qp, k, recv_at(k), 4096, l.ctrl_mr->lkey) == 0; };
        auto issue = [&](int slot) {
          slot_id[slot] = ++next_id;
          auto msg = proto::encode(auth, type, slot_id[slot],
                                   p.transfer(keys[t * 4 + slot], l.server.conn_id, slot * kValue, kValue));
          if (!msg) return false;
          std::uint8_t* send = l.ctrl + slot * 4096;
          std::memcpy(send, msg->data(), msg->size());
          return fv::post(l.qp, IBV_WR_SEND, slot, send, static_cast<std::uint32_t>(msg->size()), l.ctrl_mr->lkey) == 0;
        };
        while (!go.load()) std::this_thread::yield();
        long long n = 0;
        int inflight = 0;
        int empty_polls = 0;
        for (int k = 0; k < kDepth; ++k) post_recv(k);
        for (int slot = 0; slot < kDepth; ++slot) inflight += issue(slot) ? 1 : 0;
        while (inflight > 0) {
          ibv_wc wc[16];
          int got = ibv_poll_cq(l.scq, 16, wc);
          for (int i = 0; i < got; ++i)
            if (wc[i].status != IBV_WC_SUCCESS) std::fprintf(stderr, "%s: send failed %d\n", name, wc[i].status);
          got = ibv_poll_cq(l.rcq, 16, wc);
          if (got <= 0) {
            // A client's wait: a batch of polls, then a short sleep.
            if (++empty_polls < 64) continue;
            empty_polls = 0;
            timespec ts{0, 5000};
            while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
            }
            continue;
          }
          empty_polls = 0;
          for (int i = 0; i < got; ++i) {
            const int k = static_cast<int>(wc[i].wr_id);
            const std::uint8_t* r = recv_at(k);
            std::uint64_t rid = 0;
            std::memcpy(&rid, r + 6, 8);
            const std::uint8_t rtype = r[5];
            --inflight;
            int slot = -1;
            for (int x = 0; x < kDepth; ++x)
              if (slot_id[x] == rid) slot = x;
            if (wc[i].status != IBV_WC_SUCCESS || slot < 0 || rtype != static_cast<std::uint8_t>(ok)) {
              std::fprintf(stderr, "%s: request failed (status %d, type %d)\n", name, wc[i].status, rtype);
              continue;
            }
            ++n;
            // Exactly one receive stays posted per request in flight, so nothing is left over
            // for the next phase.
            if (!stop.load(std::memory_order_relaxed) && post_recv(k) && issue(slot)) ++inflight;
          }
        }
        ibv_wc wc[16];
        while (ibv_poll_cq(l.scq, 16, wc) > 0) {
        }
        ops += n;
      });
    const auto t0 = Clock::now();
    std::fprintf(stderr, "phase: %s\n", name);
    go = true;
    std::this_thread::sleep_for(kPhase);
    stop = true;
    for (auto& t : ts) t.join();
    Phase ph{name};
    ph.ops = ops.load();
    ph.gbps = static_cast<double>(ph.ops) * kValue / std::chrono::duration<double>(Clock::now() - t0).count() / 1e9;
    return ph;
  };
  Phase deep_w = pipelined("Write, 4 deep", proto::MessageType::Write, proto::MessageType::WriteOk);
  Phase deep_r = pipelined("Read, 4 deep", proto::MessageType::Read, proto::MessageType::ReadOk);

  auto counted = [](const std::map<std::string, long long>& m, const char* name) {
    auto it = m.find(name);
    return it == m.end() ? -1LL : it->second;
  };
  std::printf("%d peer threads, %zu-byte values\n", kThreads, kValue);
  std::printf("%-26s %10s %10s %10s %12s\n", "phase", "ops", "GB/s", "of raw", "kops/s");
  auto row = [&](const Phase& p, const Phase* raw) {
    const double secs = std::chrono::duration<double>(kPhase).count();
    if (raw)
      std::printf("%-26s %10lld %10.2f %9.0f%% %12.1f\n", p.name, p.ops, p.gbps, 100 * p.gbps / raw->gbps,
                  static_cast<double>(p.ops) / secs / 1e3);
    else
      std::printf("%-26s %10lld %10.2f %10s %12.1f\n", p.name, p.ops, p.gbps, "-", static_cast<double>(p.ops) / secs / 1e3);
  };
  row(raw_w, nullptr);
  row(raw_r, nullptr);
  row(puts, &raw_w);
  row(gets, &raw_r);
  row(srv_w, &raw_r);
  row(srv_r, &raw_w);
  row(deep_w, &raw_r);
  row(deep_r, &raw_w);
  const long long reg0 = counted(put_before, "registrations"), reg1 = counted(put_after, "registrations"),
                  reg2 = counted(get_after, "registrations");
  if (reg0 >= 0 && puts.ops > 0 && gets.ops > 0)
    std::printf("server registrations: %.3f per put, %.3f per get\n", static_cast<double>(reg1 - reg0) / puts.ops,
                static_cast<double>(reg2 - reg1) / gets.ops);
  // Window binds (an unbind is one too), where the provider counts them.
  const long long bind0 = counted(put_before, "binds"), bind1 = counted(put_after, "binds"),
                  bind2 = counted(get_after, "binds");
  if (bind0 >= 0 && puts.ops > 0 && gets.ops > 0)
    std::printf("server window binds: %.3f per put, %.3f per get\n", static_cast<double>(bind1 - bind0) / puts.ops,
                static_cast<double>(bind2 - bind1) / gets.ops);
  const long long reads = srv_r.ops;
  std::printf("per Read request: %.2f request SENDs (peer), %.2f server WRITEs, %.2f reply SENDs (server)\n",
              static_cast<double>(mine_after.at("sends") - mine_before.at("sends")) / reads,
              static_cast<double>(after.at("writes") - before.at("writes")) / reads,
              static_cast<double>(after.at("sends") - before.at("sends")) / reads);
  std::printf("RNR retries during the Read phase: %lld (peers), %lld (server)\n",
              mine_after.at("rnr_retries") - mine_before.at("rnr_retries"),
              after.at("rnr_retries") - before.at("rnr_retries"));
  stop_server();
  return 0;
}
