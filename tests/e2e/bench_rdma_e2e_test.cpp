// `vantu bench` over RDMA against real `vantu start` children with rails over the software
// provider: the direct data path per key and in batches over DC and RC, one and two rails, the
// round trips a batch costs, the engine-shaped modes, and the read-only refusal of a foreign id.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/src/tcp/connection.hpp"
#include "client/src/tcp/ops.hpp"
#include "proto/src/auth.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"
#include "tests/e2e/start_child.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = vantu_fake_verbs;
using namespace std::chrono_literals;
using vantu::e2e::has;

const std::string kKeyHex = "5a1e0c3b9d7f2468ace013579bdf2468ace013579bdf02468ace13579bdf0246";

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}
#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

fv::DeviceSpec roce(const std::string& name, int n) {
  return fv::roce_device(name, fmt::format("10.9.0.{}", n + 1), fmt::format("fakebe{}", n),
                         fmt::format("0000:{:02x}:00.0", 0x50 + n));
}

// c0, c1: the bench's devices, one per rail; r0, r1: one per server.
fv::FakeRdma& fake() {
  static fv::FakeRdma f("bench-rdma-e2e", {roce("c0", 0), roce("c1", 1), roce("r0", 2), roce("r1", 3)});
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

// One memory-mode `vantu start` with a rail on `device`.
class Server : public vantu::e2e::StartChild {
 public:
  // `max_size`: the memory pool, all of it resident (registration pins it).
  explicit Server(const std::string& device, const std::string& max_size = "1 GiB")
      : StartChild({.config =
                        [device, max_size](std::uint16_t port) {
                          return fmt::format(
                              "network:\n  address: \"127.0.0.1:{}\"\n  node_id: \"bench-rdma-e2e-{}\"\n"
                              "storage:\n  mode: memory\n  block_size: 64 MiB\n  max_size: {}\nlogging:\n"
                              "  format: json\ncrypto:\n  enabled: false\nrdma:\n  devices: [{}]\n  num_dcis: 4\n"
                              "  dc_key: 7340958237452910231\n  num_worker_threads: 8\n  num_responder_threads: 4\n",
                              port, port, max_size, device);
                        },
                    .env = vantu::e2e::child_env({{"VANTU_AUTH_KEY", kKeyHex}}),
                    .expect_clean_exit = true}) {}
};

struct BenchRun {
  int status = -1;
  std::string out, err;
  std::map<std::string, long long> counters;  // the bench process's, written at its exit
};

class BenchRdmaE2e : public ::testing::Test {
 protected:
  void start(std::size_t n, const std::string& max_size = "1 GiB") {
    fake();
    for (std::size_t i = 0; i < n; ++i) servers_.push_back(std::make_unique<Server>(fmt::format("r{}", i), max_size));
    for (auto& s : servers_) ASSERT_TRUE(s->ready()) << s->text();
  }
  std::string joined(const char* prefix) const {
    std::string r;
    for (std::size_t i = 0; i < servers_.size(); ++i) r += fmt::format("{}{}{}", i ? "," : "", prefix, i);
    return r;
  }
  std::string server_list() const {
    std::string r;
    for (std::size_t i = 0; i < servers_.size(); ++i) r += (i ? "," : "") + servers_[i]->address();
    return r;
  }
  // A short run over RDMA; an option in `extra` replaces its default.
  std::vector<std::string> bench(std::vector<std::string> extra) const {
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"--auth-key", kKeyHex}, {"--servers", server_list()}, {"--devices", joined("c")},
        {"--block-size", "65536"}, {"--iterations", "12"},     {"--warmup", "2"},
        {"--threads", "2"}};
    std::vector<std::string> a = {VANTU_BIN, "bench"};
    for (const auto& [opt, value] : defaults)
      if (std::find(extra.begin(), extra.end(), opt) == extra.end()) a.insert(a.end(), {opt, value});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  BenchRun run(std::vector<std::string> args, std::chrono::seconds bound = 180s) {
    const fs::path dir = fake().dir();
    const fs::path out = dir / fmt::format("bench-{}.out", ::getpid()), err = dir / fmt::format("bench-{}.err", ::getpid());
    BenchRun r;
    const pid_t pid = vantu::e2e::spawn_with_env(std::move(args), vantu::e2e::child_env({}), out, err);
    if (pid < 0) return r;
    r.status = vantu::e2e::wait_bounded(pid, bound);
    r.out = vantu::e2e::slurp(out);
    r.err = vantu::e2e::slurp(err);
    if (auto c = fake().exit_counters(pid)) r.counters = std::move(*c);
    return r;
  }
  std::map<std::string, long long> server_counters(std::size_t i) { return fake().counters(servers_[i]->pid()); }

  std::vector<std::unique_ptr<Server>> servers_;
};

std::string shown(const BenchRun& r) { return fmt::format("status {}\nstdout:\n{}\nstderr:\n{}", r.status, r.out, r.err); }

// What a finished run leaves in the client: nothing.
void expect_nothing_left(const BenchRun& r, const std::string& what) {
  ASSERT_FALSE(r.counters.empty()) << what << ": no exit counters";
  for (const char* alive : {"contexts", "pds", "mrs", "cqs", "qps", "srqs", "ahs", "dcis", "dcts"})
    EXPECT_EQ(r.counters.at(alive), 0) << what << ": " << alive;
}

struct DirectCase {
  const char* what;
  std::size_t servers;
  std::vector<std::string> args;
};

TEST_F(BenchRdmaE2e, DirectModeWritesThenReadsOverDcAndRcOnOneAndTwoRails) {
  REQUIRE_PROVIDER();
  start(2);
  if (HasFatalFailure()) return;
  const std::vector<DirectCase> cases = {
      {"per key, DC", 1, {"--client-id", "500"}},
      {"per key, RC", 1, {"--client-id", "501", "--rc"}},
      {"batch, DC", 1, {"--client-id", "502", "--batch", "--batch-size", "5"}},
      {"batch, RC, drop", 1, {"--client-id", "503", "--batch", "--batch-size", "5", "--rc", "--drop"}},
      {"two rails, affinity", 2, {"--client-id", "504", "--affinity", "--threads", "3"}},
      {"two rails, batch", 2, {"--client-id", "505", "--batch", "--batch-size", "4"}},
      {"inflight has no effect over RDMA", 1, {"--client-id", "506", "--inflight", "4"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    if (c.servers == 1) {
      args.insert(args.end(), {"--servers", servers_[0]->address(), "--devices", "c0"});
    }
    const BenchRun r = run(bench(args));
    EXPECT_EQ(r.status, 0) << c.what << "\n" << shown(r);
    for (const char* needle : {"vantu RDMA Benchmark\n", "\nWRITE Results:\n", "\nREAD Results:\n"})
      EXPECT_TRUE(has(r.out, needle)) << c.what << ": " << needle << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "First distinct per-op errors:")) << c.what << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("\nBenchmark complete.\n")) << c.what << "\n" << r.out;
    if (c.servers == 2) {
      EXPECT_TRUE(has(r.out, "  Per-Rail Throughput:\n    Rail 0 (c0): ")) << c.what << "\n" << r.out;
      EXPECT_TRUE(has(r.out, "    Rail 1 (c1): ")) << c.what << "\n" << r.out;
    }
    expect_nothing_left(r, c.what);
  }
}

// A batch of 64 is one request SEND from the client, 64 server READs (write phase) or WRITEs
// (read phase) of client memory, and one reply SEND from the server.
TEST_F(BenchRdmaE2e, DirectBatchOfSixtyFourIsOneRoundTrip) {
  REQUIRE_PROVIDER();
  start(1);
  if (HasFatalFailure()) return;
  for (const char* transport : {"dc", "rc"}) {
    const auto before = server_counters(0);
    std::vector<std::string> args = {"--client-id", transport[0] == 'd' ? "600" : "601", "--threads", "1",
                                     "--warmup", "0", "--iterations", "128", "--batch", "--batch-size", "64"};
    if (transport[0] == 'r') args.push_back("--rc");
    const BenchRun r = run(bench(args));
    ASSERT_EQ(r.status, 0) << transport << "\n" << shown(r);
    const auto after = server_counters(0);
    // Two batches per phase, two phases.
    EXPECT_EQ(r.counters.at("sends"), 4) << transport;
    EXPECT_EQ(r.counters.at("reads") + r.counters.at("writes"), 0) << transport << ": the client moves no data itself";
    EXPECT_EQ(after.at("reads") - before.at("reads"), 128) << transport;
    EXPECT_EQ(after.at("writes") - before.at("writes"), 128) << transport;
    EXPECT_EQ(after.at("read_bytes") - before.at("read_bytes"), 128 * 65536) << transport;
    EXPECT_EQ(after.at("sends") - before.at("sends"), 4) << transport << ": one reply per batch";
  }
}

// Per key: one Write (or Read) request and its reply; the server moves the value.
TEST_F(BenchRdmaE2e, DirectPerKeyIsOneRequestAndOneServerTransfer) {
  REQUIRE_PROVIDER();
  start(1);
  if (HasFatalFailure()) return;
  const auto before = server_counters(0);
  const BenchRun r = run(bench({"--client-id", "610", "--threads", "1", "--warmup", "3", "--iterations", "10"}));
  ASSERT_EQ(r.status, 0) << shown(r);
  const auto after = server_counters(0);
  EXPECT_EQ(r.counters.at("sends"), 3 + 10 + 10);
  EXPECT_EQ(after.at("reads") - before.at("reads"), 13);
  EXPECT_EQ(after.at("writes") - before.at("writes"), 10);
}

TEST_F(BenchRdmaE2e, ReadOnlyWithAnotherClientIdFailsEveryWorker) {
  REQUIRE_PROVIDER();
  start(1);
  if (HasFatalFailure()) return;
  const std::vector<std::string> one = {"--servers", servers_[0]->address(), "--devices", "c0"};
  auto w = one;
  w.insert(w.end(), {"--client-id", "700", "--write-only"});
  const BenchRun wrote = run(bench(w));
  ASSERT_EQ(wrote.status, 0) << shown(wrote);
  EXPECT_TRUE(has(wrote.out, "Total iterations: 24 (24 writes + 0 reads)\n")) << wrote.out;

  auto same = one;
  same.insert(same.end(), {"--client-id", "700", "--read-only"});
  const BenchRun back = run(bench(same));
  EXPECT_EQ(back.status, 0) << shown(back);
  EXPECT_TRUE(has(back.out, "\nREAD Results:\n")) << back.out;

  auto other = one;
  other.insert(other.end(), {"--client-id", "701", "--read-only"});
  const BenchRun miss = run(bench(other));
  EXPECT_EQ(miss.status, 1) << shown(miss);
  EXPECT_TRUE(has(miss.err, "Error: 2 of 2 benchmark workers failed: thread 0: RDMA read of key 0: Key not found; "
                            "thread 1: RDMA read of key 0: Key not found"))
      << miss.err;
  EXPECT_FALSE(has(miss.out, "Results:")) << miss.out;
  expect_nothing_left(miss, "read-only miss");
}

struct EngineCase {
  const char* what;
  std::vector<std::string> args;
  const char* title;
};

TEST_F(BenchRdmaE2e, EngineModesEndWithoutFailedOperations) {
  REQUIRE_PROVIDER();
  start(2);
  if (HasFatalFailure()) return;
  const std::vector<EngineCase> cases = {
      {"engine batch, DC", {"--engine-batch", "--batch-size", "8", "--drop"}, "ENGINE_BATCH_PUT Results:"},
      {"engine batch, RC", {"--engine-batch", "--batch-size", "8", "--rc"}, "ENGINE_BATCH_PUT Results:"},
      {"engine read", {"--engine-read", "--batch-size", "8", "--reregister-every", "5"},
       "ENGINE_BATCH_GET_INTO Results:"},
      {"engine read, RC", {"--engine-read", "--batch-size", "8", "--rc"}, "ENGINE_BATCH_GET_INTO Results:"},
      {"plugin write path, DC", {"--nixl", "--batch-size", "8"}, "NIXL_PLUGIN_PATH Results:"},
      {"plugin write path, RC", {"--nixl", "--batch-size", "8", "--rc"}, "NIXL_PLUGIN_PATH Results:"},
      {"engine per-op write", {"--engine-op", "--write-only", "--client-id", "800"}, "WRITE Results:"},
      {"engine per-op read", {"--engine-op", "--read-only", "--client-id", "800"}, "READ Results:"},
  };
  for (const auto& c : cases) {
    const BenchRun r = run(bench(c.args));
    EXPECT_EQ(r.status, 0) << c.what << "\n" << shown(r);
    EXPECT_TRUE(has(r.out, c.title)) << c.what << "\n" << r.out;
    if (has(r.out, "    Failed ops:")) {
      EXPECT_TRUE(has(r.out, "    Failed ops:     0\n")) << c.what << "\n" << r.out;
    }
    EXPECT_TRUE(r.out.ends_with("\nBenchmark complete.\n")) << c.what << "\n" << r.out;
    expect_nothing_left(r, c.what);
  }
  // Per-op reads under another client id miss every key: the full report, then the error.
  const BenchRun other = run(bench({"--engine-op", "--read-only", "--client-id", "801"}));
  EXPECT_EQ(other.status, 1) << shown(other);
  EXPECT_TRUE(has(other.out, "\nREAD Results:\n")) << other.out;
  EXPECT_TRUE(other.out.ends_with("\nBenchmark complete.\n")) << other.out;
  EXPECT_TRUE(has(other.err, "Error: 24 read operations missed (NotFound / short / error)")) << other.err;
}

// Engine batch puts of 1 MiB, then 100 KiB, then 1 byte over the same keys, over DC and over RC:
// a TCP get returns the last value at its own length. Before, a shorter value kept the longer
// one's length, and its tail.
TEST_F(BenchRdmaE2e, ShorterEngineBatchPutsReplaceTheLongerValues) {
  REQUIRE_PROVIDER();
  start(1);
  if (HasFatalFailure()) return;
  auto auth = vantu_proto::AuthKey::from_hex(kKeyHex);
  ASSERT_TRUE(auth);
  vantu_client::tcp::TcpConnection conn(servers_[0]->address(), std::nullopt,
                                        std::make_shared<const vantu_proto::AuthKey>(*auth));
  const std::string k = "eb-t0-bench-0-0";
  for (const bool rc : {false, true}) {
    for (const std::size_t len : {std::size_t{1} << 20, std::size_t{100} << 10, std::size_t{1}}) {
      SCOPED_TRACE(fmt::format("{}, {} bytes", rc ? "RC" : "DC", len));
      std::vector<std::string> args = {"--engine-batch", "--write-only", "--iterations", "1", "--warmup", "0",
                                       "--batch-size", "4", "--threads", "1", "--block-size", std::to_string(len)};
      if (rc) args.push_back("--rc");
      const BenchRun r = run(bench(args));
      ASSERT_EQ(r.status, 0) << shown(r);
      EXPECT_TRUE(has(r.out, "    Failed ops:     0\n")) << r.out;
      auto got = vantu_client::tcp::tcp_get(conn, vantu_proto::ByteView(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()));
      ASSERT_TRUE(got) << got.error().render();
      ASSERT_TRUE(got->has_value());
      const auto& v = (*got)->value;
      ASSERT_EQ(v.size(), len);
      EXPECT_TRUE(std::all_of(v.data(), v.data() + v.size(), [](std::uint8_t b) { return b == 0xAB; }));
    }
  }
}

// The vLLM profile sweeps over two servers and checks every restore; slot 0's first block of the
// first point is then read back over TCP from slot 0's server.
TEST_F(BenchRdmaE2e, VllmProfileSweepsAndLeavesItsBlocks) {
  REQUIRE_PROVIDER();
  start(2);
  if (HasFatalFailure()) return;
  const auto sweep = [&](bool rc, const std::string& concurrency) {
    std::vector<std::string> args = {VANTU_BIN, "bench", "--auth-key", kKeyHex, "--servers", server_list(), "--devices",
                                     "c0,c1", "--vllm", "--kv-geometry", "value_len=262144", "--concurrency",
                                     concurrency, "--iterations", "20", "--warmup", "2"};
    if (rc) args.push_back("--rc");
    return run(args);
  };
  {
    const BenchRun r = sweep(false, "1,4");
    ASSERT_EQ(r.status, 0) << shown(r);
    // 256 KiB blocks: chunks 16 and 64 (the larger budgets give 64 again); every stored job stays
    // within the servers' memory, so the first point's blocks are still there at the end.
    for (const char* needle :
         {"Vantu GPUDirect KV path — vLLM plugin shape\n", "Content check: on — restores are compared against a per-slot pattern\n",
          "Sweeping 2 concurrency × 2 scratch budget shapes; 20 batches per point\n", "\nRECOMMENDATION\n"})
      EXPECT_TRUE(has(r.out, needle)) << needle << "\n" << r.out;
    for (const char* row : {"\n    1      4MiB      16       4MiB  ", "\n    1     16MiB      64      16MiB  ",
                            "\n    4      4MiB      16      16MiB  ", "\n    4     16MiB      64      64MiB  "})
      EXPECT_TRUE(has(r.out, row)) << row << "\n" << r.out;
    expect_nothing_left(r, "vllm DC");
  }
  auto key = vantu_proto::AuthKey::from_hex(kKeyHex);
  ASSERT_TRUE(key);
  vantu_client::tcp::TcpConnection conn(servers_[0]->address(), std::nullopt,
                                        std::make_shared<const vantu_proto::AuthKey>(*key));
  const std::string k = "vllm-gd-0-c1-b4-s0-r0-0";
  auto got = vantu_client::tcp::tcp_get(conn, vantu_proto::ByteView(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()));
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_TRUE(got->has_value()) << "the block is not on slot 0's server";
  const auto& v = (*got)->value;
  ASSERT_EQ(v.size(), 256u << 10);
  EXPECT_TRUE(std::all_of(v.data(), v.data() + v.size(), [](std::uint8_t b) { return b == 0x40; }));

  const BenchRun rc = sweep(true, "2");
  ASSERT_EQ(rc.status, 0) << shown(rc);
  EXPECT_TRUE(has(rc.out, "\nRECOMMENDATION\n")) << rc.out;
  expect_nothing_left(rc, "vllm RC");
}

// The bench's environment with the fake CUDA runtime first and one 8 GiB GPU whose memory a plain
// registration reaches (peer memory on).
// `extra` adds members to the description (such as entry points that fail).
std::vector<std::string> gpu_env(const std::string& extra = "") {
  std::map<std::string, std::string> add = {
      {"LD_LIBRARY_PATH", std::string(VANTU_FAKE_GPU_DIR) + "/lib:" + fv::FakeRdma::library_dir()},
      {"VANTU_FAKE_GPU", R"({"devices": [{"pci_bus_id": "0000:3B:00.0", "memory": 8589934592}], "peer_memory": true)" +
                             extra + "}"}};
  auto env = vantu::e2e::child_env({});
  std::erase_if(env, [&](const std::string& e) { return add.contains(e.substr(0, e.find('='))); });
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

// MEDIUM gpu over the fake CUDA runtime: the slots' staging lives in "device" memory that the
// fake lets a plain registration reach (peer memory on), and every restore is checked.
TEST_F(BenchRdmaE2e, VllmProfileOnGpuStagingOverTheFakeRuntime) {
  REQUIRE_PROVIDER();
  start(1);
  if (HasFatalFailure()) return;
  const auto env = gpu_env();
  const fs::path dir = fake().dir();
  const auto p = vantu::e2e::run_to_files(
      {VANTU_BIN, "bench", "--auth-key", kKeyHex, "--servers", servers_[0]->address(), "--devices", "c0", "--vllm",
       "gpu", "--gpu-devices", "0", "--kv-geometry", "value_len=262144", "--concurrency", "2", "--iterations", "6",
       "--warmup", "1"},
      env, dir / "gpu.out", dir / "gpu.err", 300s);
  ASSERT_EQ(p.status, 0) << p.out << "\n" << p.err;
  EXPECT_TRUE(has(p.out, "Staging slots: GPU HBM, registered with the NIC (NIC moves KV device-to-device)\n")) << p.out;
  EXPECT_TRUE(has(p.out, "GPU memory: 9 GB per device\n")) << p.out;
  EXPECT_TRUE(has(p.out, "\nRECOMMENDATION\n")) << p.out;

  // A copy back to the host that the runtime refuses ends the slot with the runtime's call and
  // text: 16 blocks of 256 KiB in the first shape's scratch.
  const auto failing = vantu::e2e::run_to_files(
      {VANTU_BIN, "bench", "--auth-key", kKeyHex, "--servers", servers_[0]->address(), "--devices", "c0", "--vllm",
       "gpu", "--gpu-devices", "0", "--kv-geometry", "value_len=262144", "--concurrency", "1", "--iterations", "2",
       "--warmup", "0"},
      gpu_env(R"(, "fail": {"cudaMemcpy": 1})"), dir / "copy.out", dir / "copy.err", 300s);
  EXPECT_EQ(failing.status, 1) << failing.out << "\n" << failing.err;
  EXPECT_TRUE(has(failing.err, "Error: cudaMemcpy(4194304, device to host): invalid argument\n")) << failing.err;
}

// GPU buffers in the direct modes and the engine read: per key and in batches out of and into
// device memory, which the run frees before it ends.
TEST_F(BenchRdmaE2e, GpuBuffersInDirectModesAndEngineRead) {
  REQUIRE_PROVIDER();
  start(1);
  if (HasFatalFailure()) return;
  const fs::path dir = fake().dir();
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"direct per key", {"--client-id", "900"}},
      {"direct batch", {"--client-id", "901", "--batch", "--batch-size", "4"}},
      {"engine read", {"--engine-read", "--batch-size", "4"}},
  };
  for (const auto& [what, extra] : cases) {
    std::vector<std::string> args = {"--gpu-devices", "0", "--servers", servers_[0]->address(), "--devices", "c0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto p = vantu::e2e::run_to_files(bench(args), gpu_env(), dir / "gpu.out", dir / "gpu.err", 300s);
    EXPECT_EQ(p.status, 0) << what << "\n" << p.out << "\n" << p.err;
    EXPECT_TRUE(has(p.out, "GPU")) << what << "\n" << p.out;
    EXPECT_TRUE(p.out.ends_with("\nBenchmark complete.\n")) << what << "\n" << p.out;
  }
  // Without a GPU runtime every worker says so.
  const BenchRun none = run(bench({"--gpu-devices", "0", "--servers", servers_[0]->address(), "--devices", "c0"}));
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.err, "Error: 2 of 2 benchmark workers failed: --gpu-devices set but no GPU runtime (libcudart or "
                            "libamdhip64) is available; "))
      << none.err;
}
}  // namespace

namespace {

// The first number after `label` in `text`, or -1.
double number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// Figures, not a check: run by hand with --gtest_also_run_disabled_tests beside the provider's raw
// READ/WRITE (bench/client_rdma_bench --benchmark_filter=Raw) in the same session. Prints the
// throughput of each mode and the round trips per operation from the provider's counters.
TEST_F(BenchRdmaE2e, DISABLED_FiguresOverTheProvider) {
  REQUIRE_PROVIDER();
  // Every mode on a fresh server, so that no run meets a store the earlier ones filled.
  // The sweep's largest point holds 4 slots x 8 jobs x 64 MiB.
  const auto fresh = [&] {
    servers_.clear();
    start(1, "3 GiB");
  };
  const std::string threads = std::getenv("BENCH_THREADS") ? std::getenv("BENCH_THREADS") : "8";
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    bool direct;
    std::uint64_t ops;  // measured operations, for the per-op counts
    std::string threads_here = {};  // instead of BENCH_THREADS
  };
  const std::uint64_t t = std::stoull(threads);
  const std::vector<Mode> modes = {
      {"direct per key", {"--iterations", "64", "--warmup", "4"}, true, 64 * t},
      {"direct --batch 64", {"--iterations", "128", "--warmup", "4", "--batch", "--batch-size", "64"}, true, 128 * t},
      {"engine-batch 64", {"--engine-batch", "--iterations", "2", "--warmup", "1", "--batch-size", "64", "--drop"},
       false, 3 * 64 * t},
      {"engine-read 64", {"--engine-read", "--iterations", "2", "--warmup", "1", "--batch-size", "64"},
       false, 2 * 64 * t},
      {"nixl 64", {"--nixl", "--iterations", "2", "--warmup", "1", "--batch-size", "64"}, false, 2 * 64 * t},
      {"vllm reference, 1 thread", {"--iterations", "64", "--warmup", "4"}, true, 64, "1"},
      {"vllm reference, 4 threads", {"--iterations", "64", "--warmup", "4"}, true, 64 * 4, "4"},
      {"direct per key (TCP)", {"--tcp", "--iterations", "64", "--warmup", "4"}, true, 64 * t},
      {"direct --batch 64 (TCP)", {"--tcp", "--iterations", "128", "--warmup", "4", "--batch", "--batch-size", "64"},
       true, 128 * t},
      {"engine-batch 64 (TCP)", {"--tcp", "--engine-batch", "--iterations", "2", "--warmup", "1", "--batch-size", "64",
                                 "--drop"}, false, 3 * 64 * t},
      {"engine-read 64 (TCP)", {"--tcp", "--engine-read", "--iterations", "2", "--warmup", "1", "--batch-size", "64"},
       false, 2 * 64 * t},
  };
  // BENCH_STAGING="total,slot" MiB for the engine modes (default: the engine's own 256,16).
  std::vector<std::string> staging;
  if (const char* st = std::getenv("BENCH_STAGING")) {
    const std::string v = st;
    staging = {"--engine-staging-mb", v.substr(0, v.find(',')), "--engine-slot-mb", v.substr(v.find(',') + 1)};
  }
  std::uint32_t id = 9000;
  const char* only = std::getenv("BENCH_ONLY");  // a part of the mode names to run alone
  for (const auto& m : modes) {
    if (only && !has(m.name, only)) continue;
    fresh();
    if (HasFatalFailure()) return;
    auto args = m.args;
    if (has(m.name, "engine")) args.insert(args.end(), staging.begin(), staging.end());
    args.insert(args.end(), {"--block-size", "1048576", "--threads", m.threads_here.empty() ? threads : m.threads_here,
                             "--client-id", std::to_string(id++),
                             "--devices", "c0", "--servers", servers_[0]->address()});
    const auto before = server_counters(0);
    const BenchRun r = run(bench(args), 900s);
    const auto after = server_counters(0);
    EXPECT_EQ(r.status, 0) << m.name << "\n" << shown(r);
    if (r.status != 0) {
      const auto e = r.err.rfind("Error: ");
      std::printf("FIGURE %-26s failed: %s", m.name, e == std::string::npos ? "\n" : r.err.substr(e).c_str());
      continue;
    }
    const double ops = static_cast<double>(m.ops);
    const auto d = [&](const char* k) { return static_cast<double>(after.at(k) - before.at(k)); };
    std::string figures;
    if (m.direct) {
      const auto w = r.out.find("\nWRITE Results:");
      const auto rd = r.out.find("\nREAD Results:");
      // The aggregate lines read "(N threads, M rails):\n    X GB/s".
      const auto agg = [&](std::size_t from) {
        const auto at = r.out.find("rails):\n", from);
        return at == std::string::npos ? -1.0 : std::strtod(r.out.c_str() + at + 8, nullptr);
      };
      figures = fmt::format("write {:.2f} GB/s, read {:.2f} GB/s", agg(w), agg(rd));
    } else {
      figures = fmt::format("{:.2f} GB/s", number_after(r.out, "Throughput:  ") / 1000);
    }
    std::printf("FIGURE %-26s %s | per op: client sends %.2f, server sends %.2f, server reads %.2f, writes %.2f\n",
                m.name, figures.c_str(), static_cast<double>(r.counters.count("sends") ? r.counters.at("sends") : -1) / ops, d("sends") / ops,
                d("reads") / ops, d("writes") / ops);
    std::fflush(stdout);
  }
  if (only && !has("vllm", only)) return;
  fresh();
  if (HasFatalFailure()) return;
  // The vLLM profile of 1 MiB blocks at concurrency 1 and 4, beside the direct references above.
  const BenchRun v = run({VANTU_BIN, "bench", "--auth-key", kKeyHex, "--servers", servers_[0]->address(), "--devices",
                          "c0", "--vllm", "--kv-geometry", "value_len=1048576", "--concurrency", "1,4", "--iterations",
                          "20", "--warmup", "2"},
                         900s);
  ASSERT_EQ(v.status, 0) << shown(v);
  const auto head = v.out.find(" conc ");
  std::printf("FIGURE vllm sweep\n%s", v.out.substr(head, v.out.find("RECOMMENDATION") - head).c_str());
  std::fflush(stdout);
  fresh();
  if (HasFatalFailure()) return;
  // The same with an engine per slot: whether the shared engine limits the restores.
  const BenchRun p = run({VANTU_BIN, "bench", "--auth-key", kKeyHex, "--servers", servers_[0]->address(), "--devices",
                          "c0", "--vllm", "--kv-geometry", "value_len=1048576", "--concurrency", "1,4", "--iterations",
                          "20", "--warmup", "2", "--engine-per-slot"},
                         900s);
  ASSERT_EQ(p.status, 0) << shown(p);
  const auto phead = p.out.find(" conc ");
  std::printf("FIGURE vllm sweep, engine per slot\n%s", p.out.substr(phead, p.out.find("RECOMMENDATION") - phead).c_str());
  std::fflush(stdout);
}

}  // namespace
