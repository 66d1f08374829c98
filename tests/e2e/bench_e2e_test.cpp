// `vantu bench --tcp` against one and two real `vantu start` servers on loopback: every TCP mode
// completes with its report, per-op write and read runs meet the same keys by client id, and the
// refusals end with their texts and exit statuses.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_metrics.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::string> child_env() {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "VANTU_AUTH_KEY" && name != "VANTU_LOG" && name != "VANTU_CONFIG" && name != "MALLOC_CONF")
      envs.push_back(entry);
  }
  return envs;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

using Outcome = vantu::e2e::Proc;

// Runs `vantu args...` to its end, bounded to `bound`, with both streams captured.
Outcome run_vantu(std::vector<std::string> args, std::chrono::seconds bound = 60s) {
  args.insert(args.begin(), VANTU_BIN);
  return vantu::e2e::run_piped(std::move(args), child_env(), bound);
}

using vantu::e2e::connects;
using vantu::e2e::free_port_pair;
using vantu::e2e::port_free;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One `vantu start` on a free loopback port, stopped with SIGTERM (then SIGKILL). Its store is a
// 256 MiB memory store unless `storage` gives another section, in which "{dir}" names the
// server's own directory.
class Server {
 public:
  explicit Server(std::string storage = "storage:\n  mode: memory\n  max_size: 256 MiB\n") {
    char tmpl[] = "/tmp/vantu-bench-e2e-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    port_ = free_port_pair();
    for (std::size_t at; (at = storage.find("{dir}")) != std::string::npos;) storage.replace(at, 5, dir_.string());
    std::ofstream(dir_ / "config.yaml") << fmt::format(
        "network:\n  address: \"127.0.0.1:{}\"\n  auth_key: \"{}\"\nmemory:\n  max_size: 1 GiB\n"
        "{}logging:\n  format: text\n",
        port_, kKey, storage);
    std::vector<std::string> argv_s{VANTU_BIN,    "start", "--config", (dir_ / "config.yaml").string(), "--log-file",
                                    (dir_ / "vantu.log").string(), "--metrics-history-path", "none"};
    auto argv = c_strings(argv_s);
    auto env_s = child_env();
    auto envp = c_strings(env_s);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, VANTU_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() { stop(); }

  // SIGTERM, and the server's end within 10 s (else SIGKILL).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int ws = 0;
      while (::waitpid(pid_, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &ws, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      pid_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Empty when the server accepts connections; else why it does not.
  std::string wait_ready(std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0) return "spawn failed";
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return "server exited: " + slurp(dir_ / "stderr");
      }
      if (connects(port_)) return {};
      std::this_thread::sleep_for(20ms);
    }
    return "server did not listen in time";
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The servers of one fixture; skips when this build's `vantu` cannot serve.
class BenchE2e : public ::testing::Test {
 protected:
  void start(std::size_t n, const std::optional<std::string>& storage = std::nullopt) {
    for (std::size_t i = 0; i < n; ++i)
      servers_.push_back(storage ? std::make_unique<Server>(*storage) : std::make_unique<Server>());
    for (auto& s : servers_) {
      const std::string why = s->wait_ready();
      if (why.find("is not available in this build") != std::string::npos) GTEST_SKIP() << "`vantu start`: " << why;
      ASSERT_EQ(why, "");
    }
  }
  std::string server_list() const {
    std::string r;
    for (const auto& s : servers_) r += (r.empty() ? "" : ",") + s->address();
    return r;
  }
  std::string device_list() const {
    std::string r;
    for (std::size_t i = 0; i < servers_.size(); ++i) r += fmt::format("{}d{}", i ? "," : "", i);
    return r;
  }
  // Common options of a short run over TCP; an option in `extra` replaces its default.
  std::vector<std::string> bench(std::vector<std::string> extra) const {
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"--auth-key", kKey},      {"--servers", server_list()}, {"--devices", device_list()},
        {"--block-size", "65536"}, {"--iterations", "12"},       {"--warmup", "2"},
        {"--threads", "2"}};
    std::vector<std::string> a = {"bench", "--tcp"};
    for (const auto& [opt, value] : defaults)
      if (std::find(extra.begin(), extra.end(), opt) == extra.end()) a.insert(a.end(), {opt, value});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::vector<std::unique_ptr<Server>> servers_;
};

struct ModeCase {
  const char* what;
  std::vector<std::string> args;
  const char* title;
};

class BenchE2eServers : public BenchE2e, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BenchE2eServers, EveryTcpModeCompletesWithItsReport) {
  start(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<ModeCase> cases = {
      {"engine batch with drop", {"--engine-batch", "--batch-size", "4", "--drop"}, "ENGINE_BATCH_PUT Results:"},
      {"engine read", {"--engine-read", "--batch-size", "4", "--reregister-every", "5"},
       "ENGINE_BATCH_GET_INTO Results:"},
      {"engine per-op write", {"--engine-op", "--write-only", "--client-id", "100"}, "WRITE Results:"},
      {"direct per key", {"--client-id", "200", "--drop"}, "READ Results:"},
      {"direct in flight", {"--client-id", "201", "--inflight", "4"}, "READ Results:"},
      {"direct batch", {"--client-id", "202", "--batch", "--batch-size", "5"}, "READ Results:"},
  };
  for (const auto& c : cases) {
    const Outcome r = run_vantu(bench(c.args));
    EXPECT_EQ(r.status, 0) << c.what << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find(c.title), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("\nBenchmark complete.\n")) << c.what << "\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(OneAndTwo, BenchE2eServers, ::testing::Values(1u, 2u));

TEST_F(BenchE2e, DirectReportShowsPhasesAndRails) {
  start(2);
  if (IsSkipped() || HasFatalFailure()) return;
  const Outcome r = run_vantu(bench({"--client-id", "300", "--drop"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* needle : {"vantu TCP Benchmark\n", "Rails: 2 (multi-NIC aggregation)\n", "Threads: 2 (1 per rail)\n",
                             "Total iterations: 48 (24 writes + 24 reads)\n", "\nWRITE Results:\n",
                             "  Per-Rail Throughput:\n    Rail 0 (d0): ", "    Rail 1 (d1): ",
                             "  Aggregate Throughput (2 threads, 2 rails):\n", "\nREAD Results:\n",
                             "\nDELETE Results:\n", "        24 total deletes\n"})
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
  // The dropped keys are gone: a read-only run with the same id finds none of them.
  const Outcome again = run_vantu(bench({"--client-id", "300", "--read-only", "--threads", "1"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: 1 of 1 benchmark workers failed: thread 0: TCP get returned NotFound for key 0"),
            std::string::npos)
      << again.err;
}

TEST_F(BenchE2e, PerOpWriteThenReadMeetTheSameKeys) {
  start(2);
  if (IsSkipped() || HasFatalFailure()) return;
  const Outcome w = run_vantu(bench({"--engine-op", "--write-only", "--client-id", "77"}));
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_NE(w.out.find("vantu Engine per-op TCP benchmark (Lookup->resolve->transfer)\n"), std::string::npos);
  EXPECT_NE(w.out.find("  Aggregate Throughput (2 threads):\n"), std::string::npos);

  const Outcome r = run_vantu(bench({"--engine-op", "--read-only", "--client-id", "77"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("missed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nREAD Results:\n"), std::string::npos);

  const Outcome other = run_vantu(bench({"--engine-op", "--read-only", "--client-id", "78"}));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("\nREAD Results:\n"), std::string::npos) << other.out;
  EXPECT_TRUE(other.out.ends_with("\nBenchmark complete.\n")) << other.out;
  EXPECT_NE(other.err.find("Error: 24 read operations missed (NotFound / short / error)"), std::string::npos)
      << other.err;
}

TEST_F(BenchE2e, DirectReadsWhatPerOpWrote) {
  start(1);
  if (IsSkipped() || HasFatalFailure()) return;
  const Outcome w = run_vantu(bench({"--engine-op", "--write-only", "--client-id", "91"}));
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  const Outcome r = run_vantu(bench({"--read-only", "--client-id", "91"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Total iterations: 24 (0 writes + 24 reads)"), std::string::npos) << r.out;
}

TEST_F(BenchE2e, AdminPortIsNamedAsAnHttpPortWithTheDataPortBelowIt) {
  start(1);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::uint16_t data = servers_[0]->port();
  const std::string admin = fmt::format("127.0.0.1:{}", data + 1);
  ASSERT_TRUE(connects(static_cast<std::uint16_t>(data + 1)));
  const Outcome r = run_vantu(bench({"--servers", admin}));
  EXPECT_EQ(r.status, 1) << r.err;
  // Which worker meets the closed connection first, and whether the other is stopped before it
  // meets it too, is up to the scheduler; the hint comes once, after the summary, either way.
  static const std::regex summary(
      "Error: (2 of 2 benchmark workers failed: (connection closed; connection closed|connection closed; stopped "
      "because another bench worker failed|stopped because another bench worker failed; connection closed)|1 of 2 "
      "benchmark workers failed: connection closed)\n$");
  const std::string hint = fmt::format(
      "{} answered in HTTP: it looks like an HTTP port, such as a vantu server's admin port; the data port is the "
      "admin port minus one (127.0.0.1:{})\n",
      admin, data);
  ASSERT_TRUE(r.err.ends_with(hint)) << r.err;
  const std::string before = r.err.substr(0, r.err.size() - hint.size());
  const std::size_t line = before.rfind("Error: ");
  ASSERT_NE(line, std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_match(before.substr(line), summary)) << r.err;
}

TEST_F(BenchE2e, ServerThatStopsDuringTheRunIsSaidToHaveGoneAway) {
  start(1);
  if (IsSkipped() || HasFatalFailure()) return;
  char tmpl[] = "/tmp/vantu-bench-e2e-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // Far more small puts than the run can make before the server is stopped.
  std::vector<std::string> args = bench({"--write-only", "--block-size", "64", "--iterations", "100000000", "--warmup", "0"});
  args.insert(args.begin(), VANTU_BIN);
  const pid_t pid = vantu::e2e::spawn_with_env(args, child_env(), dir / "out", dir / "err");
  ASSERT_GT(pid, 0);
  // The progress line says that puts are being answered.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (slurp(dir / "out").find(" Gbps (avg: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(slurp(dir / "out").find(" Gbps (avg: "), std::string::npos) << slurp(dir / "err");
  servers_[0]->stop();
  EXPECT_EQ(vantu::e2e::wait_bounded(pid, 60s), 1);
  const std::string err = slurp(dir / "err");
  EXPECT_NE(err.find("Error: 2 of 2 benchmark workers failed: connection closed"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(fmt::format("\nthe server {} went away during the run: it closed the connection and "
                                        "refuses new ones; start it again (its log says why it stopped), then rerun\n",
                                        servers_[0]->address())))
      << err;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Ctrl-C during a run with --drop stops it in order: what it wrote is deleted before it ends, so
// the next run does not find the store full of it.
TEST_F(BenchE2e, InterruptedDropRunDeletesWhatItWrote) {
  start(1);
  if (IsSkipped() || HasFatalFailure()) return;
  char tmpl[] = "/tmp/vantu-bench-e2e-drop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::uint16_t admin = static_cast<std::uint16_t>(servers_[0]->port() + 1);
  auto blocks = [&] {
    auto m = vantu::e2e::MetricsScrape::fetch(admin);
    return m ? m->count("vantu_blocks_total") : -1;
  };
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"direct", {"--drop", "--block-size", "64", "--iterations", "100000000", "--client-id", "41"}},
      {"direct batch", {"--drop", "--batch", "--batch-size", "16", "--block-size", "64", "--iterations", "100000000",
                        "--client-id", "42"}},
      {"engine batch", {"--engine-batch", "--drop", "--batch-size", "8", "--block-size", "64", "--iterations",
                        "100000000"}},
  };
  for (const auto& [what, extra] : cases) {
    SCOPED_TRACE(what);
    ASSERT_EQ(blocks(), 0);
    std::vector<std::string> args = bench(extra);
    args.insert(args.begin(), VANTU_BIN);
    const pid_t pid = vantu::e2e::spawn_with_env(args, child_env(), dir / "out", dir / "err");
    ASSERT_GT(pid, 0);
    // Mid-run: the progress line has shown, and the server holds values of this run.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((slurp(dir / "out").find(" Gbps") == std::string::npos || blocks() < 100) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(blocks(), 100) << slurp(dir / "out") << slurp(dir / "err");
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(vantu::e2e::wait_bounded(pid, 120s), 1);
    const std::string err = slurp(dir / "err");
    EXPECT_NE(err.find("Error: interrupted by SIGINT: the run stopped early and deleted its keys (--drop: "),
              std::string::npos)
        << err;
    EXPECT_EQ(blocks(), 0) << "keys of the interrupted run are left on the server";
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A value that alone takes the store past the 94% a write may fill is refused whatever is deleted:
// the error says so and names the setting of the store's kind.
TEST_F(BenchE2e, ValueLargerThanTheStoreIsSaidNeverToFit) {
  struct Case {
    const char* what;
    std::optional<std::string> storage;
    const char* block_size;
    std::string hint;  // what the error says, with "{}" for the store's size (the file store's layout takes some)
  };
  const std::vector<Case> cases = {
      // A memory store's admin API does not tell its size: the hint names what to raise.
      {"memory store", std::nullopt, "262144000",
       "the server's store is full: it evicts only values idle for at least 500 ms (none with eviction off), and "
       "this run writes 1 values of 262144000 bytes (250 MiB); lower --threads, --iterations or --block-size, or "
       "give the server a larger storage.max_size (a memory store also holds what earlier runs wrote until it "
       "restarts)"},
      {"file store, a value below its size",
       "storage:\n  mode: file\n  block_size: 1 MiB\n  drives:\n    - media: \"{dir}/shard0.dat\"\n      max_size: "
       "64 MiB\n",
       "62914560",
       "a value of 62914560 bytes (60 MiB) can never fit: the server's whole store holds {} and a write may fill it "
       "to at most 94%, so retrying will not help; lower --block-size, or give the server more room "
       "(storage.drives[].max_size of each file in file mode, or larger or more drives in direct mode)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    servers_.clear();
    start(1, c.storage);
    if (IsSkipped() || HasFatalFailure()) return;
    const Outcome r = run_vantu(bench({"--block-size", c.block_size, "--threads", "1", "--iterations", "1", "--warmup", "0"}));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::size_t size = c.hint.find("{}");
    const std::string head = "server error NoSpace\n" + c.hint.substr(0, size);
    const std::size_t at = r.err.find(head);
    EXPECT_NE(at, std::string::npos) << r.err;
    if (at == std::string::npos) continue;
    if (size != std::string::npos) {
      const std::size_t rest = r.err.find(c.hint.substr(size + 2) + "\n", at + head.size());
      EXPECT_NE(rest, std::string::npos) << r.err;
      EXPECT_TRUE(r.err.substr(at + head.size(), rest - at - head.size()).ends_with(" MiB")) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.hint + "\n", at), std::string::npos) << r.err;
    }
  }
}

TEST(BenchE2eRefusals, BadInputEndsWithItsText) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"direct counts", {"--tcp", "--servers", "127.0.0.1:1,127.0.0.1:2"}, 1,
       "Error: Number of servers (2) must match number of devices (1)"},
      {"nixl counts with tcp", {"--tcp", "--nixl", "--servers", "127.0.0.1:1,127.0.0.1:2"}, 1,
       "Error: Number of devices (1) must match number of servers (2)"},
      {"per-op bind count",
       {"--tcp", "--engine-op", "--write-only", "--client-id", "1", "--servers", "127.0.0.1:1,127.0.0.1:2", "--bind",
        "127.0.0.1"},
       1, "Error: --engine-op: number of --bind addresses (1) must match --servers (2)"},
      {"vllm is RDMA only", {"--tcp", "--vllm"}, 1, "Error: --vllm profiles the RDMA offload path, which is RDMA-only"},
      {"gpu devices with tcp", {"--tcp", "--gpu-devices", "0"}, 2, "--gpu-devices"},
      {"engine read with batch", {"--tcp", "--engine-read", "--batch"}, 2, "cannot be used with"},
      {"zero slot size", {"--tcp", "--engine-batch", "--engine-slot-mb", "0"}, 1,
       "Error: --engine-slot-mb must be at least 1"},
      {"per-op needs a client id", {"--tcp", "--engine-op", "--read-only"}, 1,
       "Error: --engine-op requires --client-id so the write-only and read-only invocations share a stable key "
       "namespace"},
      {"bad key", {"--tcp", "--auth-key", "zz"}, 1, "Error: parse --auth-key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"bench"};
    if (std::find(c.args.begin(), c.args.end(), "--auth-key") == c.args.end()) args.insert(args.end(), {"--auth-key", kKey});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run_vantu(args, 20s);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// No worker: the header and one progress interval, then a clean end (direct) or "no batches
// completed" (the batch modes).
TEST_F(BenchE2e, ZeroThreadsEndCleanlyOrWithNoBatches) {
  start(1);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* mode : {"--engine-batch", "--engine-read"}) {
    const Outcome r = run_vantu(bench({mode, "--threads", "0"}));
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.err.find("Error: no batches completed"), std::string::npos) << mode << "\n" << r.err;
    EXPECT_NE(r.out.find("Threads (sharing one Engine): 0\n"), std::string::npos) << mode << "\n" << r.out;
  }
  const Outcome direct = run_vantu(bench({"--threads", "0"}));
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_NE(direct.out.find("Threads: 0 (0 per rail)\n"), std::string::npos) << direct.out;
  EXPECT_EQ(direct.out.find("Results:"), std::string::npos) << direct.out;
  EXPECT_TRUE(direct.out.ends_with("\n\nBenchmark complete.\n")) << direct.out;
}

TEST(BenchE2eRefusals, DirectRdmaWithoutDeviceFailsEveryWorker) {
  if (fs::exists("/sys/class/infiniband/vantu-absent0")) GTEST_SKIP() << "device name in use";
  const Outcome r = run_vantu({"bench", "--auth-key", kKey, "--devices", "vantu-absent0", "--threads", "2"}, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: 2 of 2 benchmark workers failed: RDMA device 'vantu-absent0' not found; "
                       "RDMA device 'vantu-absent0' not found\n"),
            std::string::npos)
      << r.err;
  // The hint, once, on the line after the error: what this host has, and --tcp.
  const std::string hint = fs::exists("/sys/class/infiniband")
                               ? "name them with --devices, or add --tcp to run the benchmark over TCP\n"
                               : "\nthis host has no RDMA device: add --tcp to run the benchmark over TCP\n";
  EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(hint), r.err.rfind(hint)) << r.err;
  EXPECT_NE(r.err.find("Worker error: RDMA device 'vantu-absent0' not found\n"), std::string::npos) << r.err;
}

// A port nothing listens on: the operating system's text, then the address on a line of its own.
TEST(BenchE2eRefusals, ClosedPortNamesTheAddress) {
  const std::uint16_t port = vantu::e2e::free_port();
  ASSERT_NE(port, 0);
  const std::string at = fmt::format("127.0.0.1:{}", port);
  const Outcome r = run_vantu({"bench", "--auth-key", kKey, "--tcp", "--servers", at, "--iterations", "2"}, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format("Error: 1 of 1 benchmark workers failed: Connection refused (os error 111)\n"
                                          "nothing accepts connections on {}: start a vantu server there, or name a "
                                          "running one with --servers\n",
                                          at)))
      << r.err;
}

}  // namespace
