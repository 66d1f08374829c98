// The admin API of a real `vantu start` on 127.0.0.1: documents and codes through curl, the
// Prometheus text, drive reset guards, HTTPS with a certificate made here, split request heads,
// and the metrics history across restarts and over damaged files.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "assets/src/archive.hpp"
#include "common/src/prometheus_test_parser.hpp"
#include "server/src/history/history.hpp"
#include "tests/e2e/start_kv_client.hpp"
#include "tests/e2e/e2e_spawn.hpp"

extern char** environ;

namespace {

using vantu::e2e::connect_to;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace history = vantu::main_linux::history;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A process's resident set, from /proc.
std::uint64_t rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// How many descriptors a process has open.
std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Until `ok()` holds or `bound` passed; true when it held.
template <class F>
bool eventually(F ok, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Idle TCP peers: connected, silent, closed together.
struct Peers {
  std::vector<int> fds;
  ~Peers() { close_all(); }
  void open(std::uint16_t port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = connect_to(port);
      if (fd >= 0) fds.push_back(fd);
    }
  }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// One `vantu start` child in its own directory, its output in a file.
constexpr std::string_view kMemoryStorage = "storage:\n  mode: memory\n";

class Server {
 public:
  // `extra_config` goes under `network:`; `storage` is the storage section; `launcher` runs the
  // server (as `prlimit --nofile=…`), execing it in the same process.
  Server(const fs::path& dir, std::string extra_config = {}, std::vector<std::string> extra_args = {},
         std::string_view storage = kMemoryStorage, std::vector<std::string> launcher = {})
      : dir_(dir) {
    port_ = vantu::e2e::free_port_pair();
    std::ofstream(dir / "config.yaml") << "network:\n  address: 127.0.0.1:" << port_ << "\n" << extra_config
                                       << "memory:\n  max_size: 1073741824\n  block_size: 1048576\n" << storage;
    std::vector<std::string> args = launcher;
    for (std::string a : {std::string(VANTU_BIN), std::string("start"), std::string("--config"), (dir / "config.yaml").string(),
                          std::string("--log-file"), std::string("none"), std::string("--metrics-history-path"),
                          (dir / "history.bin").string()})
      args.push_back(std::move(a));
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "VANTU_AUTH_KEY" && name != "VANTU_LOG" && name != "MALLOC_CONF") env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    log_ = dir / "server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ws;
      ::waitpid(pid_, &ws, 0);
    }
  }

  std::uint16_t admin_port() const { return static_cast<std::uint16_t>(port_ + 1); }
  std::uint16_t data_port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_); }
  std::size_t count_in_log(std::string_view needle) const {
    std::size_t n = 0;
    const std::string text = log();
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Until the log holds `needle`, or the child ended, or `bound` passed.
  bool await_log(std::string_view needle, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(needle) != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Until the admin port accepts, or the child ended, or 30 s passed.
  bool ready() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return false;
      if (log().find("Admin endpoint serving") != std::string::npos) {
        const int fd = connect_to(admin_port());
        if (fd >= 0) {
          ::close(fd);
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool exited() {
    if (status_) return true;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
    return status_.has_value();
  }
  // SIGTERM (or `sig`), then the exit status (bounded wait): -1 for a death by a signal.
  std::optional<int> stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return wait_exit();
  }
  std::optional<int> wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  fs::path dir_, log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AdminE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantu::e2e::shell_output("command -v curl >/dev/null 2>&1")) GTEST_SKIP() << "curl is needed to read the admin API";
    char tmpl[] = "/tmp/vantu-admin-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // curl's output: the status code and content type on the first line, then the body.
  static std::optional<std::string> curl(std::uint16_t port, const std::string& path, const std::string& opts = {},
                                         const std::string& scheme = "http") {
    return vantu::e2e::shell_output("curl -sS --max-time 10 " + opts + " -o - -w '\\n%{http_code} %{content_type}' '" + scheme +
              "://127.0.0.1:" + std::to_string(port) + path + "'");
  }
  static std::string tail(const std::optional<std::string>& r) {
    return r ? r->substr(r->rfind('\n') + 1) : std::string("(curl failed)");
  }
  static std::string body(const std::optional<std::string>& r) { return r ? r->substr(0, r->rfind('\n')) : std::string(); }
  fs::path dir_;
};

TEST_F(AdminE2e, DocumentsCodesAndTypes) {
  Server s(dir_);
  ASSERT_TRUE(s.ready()) << s.log();
  const auto p = s.admin_port();
  auto health = curl(p, "/v1/health");
  EXPECT_EQ(tail(health), "200 application/json");
  EXPECT_EQ(body(health), R"({"status":"healthy","rdma_active":false,"drives_online":0,"drives_offline":0,"drives_total":0})");
  auto ready = curl(p, "/v1/ready");
  EXPECT_EQ(tail(ready), "200 text/plain");
  EXPECT_EQ(body(ready), "ok");
  auto status = curl(p, "/v1/status");
  EXPECT_EQ(tail(status), "200 application/json");
  EXPECT_EQ(body(status).rfind(R"({"memory":{"used_bytes":0,"total_bytes":1073741824,"slabs_allocated":0,"slabs_total":1024},)"
                               R"("blocks_total":0,"blocks_persisted":0,)", 0), 0u)
      << body(status);

  // The sampler's first tick is due at once: the first sample shows within a bounded wait.
  auto hist = curl(p, "/v1/metrics/history?window=1m");
  for (int i = 0; i < 100 && body(hist) == "[]"; ++i) {
    std::this_thread::sleep_for(50ms);
    hist = curl(p, "/v1/metrics/history?window=1m");
  }
  EXPECT_EQ(tail(hist), "200 application/json");
  EXPECT_EQ(body(hist).rfind(R"([{"ts_unix":)", 0), 0u) << body(hist);
  EXPECT_NE(body(hist).find(R"("memory_total_bytes":1073741824,)"), std::string::npos);
  auto bad = curl(p, "/v1/metrics/history?window=5m");
  EXPECT_EQ(tail(bad), "400 application/json");
  EXPECT_EQ(body(bad), R"({"error":"invalid window \"5m\", expected one of 1m|1h|24h"})");

  auto metrics = curl(p, "/v1/metrics");
  EXPECT_EQ(tail(metrics), "200 text/plain");
  const auto parsed = vantu::prometheus::testing::parse_text(body(metrics));
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  const auto* admin = parsed.family("vantu_admin_requests_total");
  ASSERT_NE(admin, nullptr);
  bool counted_itself = false;
  for (const auto& smp : admin->samples)
    if (smp.labels.at("path") == "/v1/metrics") counted_itself = smp.value == 1;
  EXPECT_TRUE(counted_itself);
  ASSERT_NE(parsed.family("vantu_blocks_by_state"), nullptr);
  EXPECT_EQ(parsed.family("vantu_blocks_by_state")->samples.size(), 5u);

  // Drive reset: the anti-forgery header first, then no drive set.
  EXPECT_EQ(tail(curl(p, "/v1/drives/1/reset", "-X POST")), "403 text/plain");
  EXPECT_EQ(tail(curl(p, "/v1/drives/1/reset", "-X POST -H 'X-Requested-With: vantu'")), "404 text/plain");
  EXPECT_EQ(body(curl(p, "/v1/drives/failed")), "[]");
  // Every console path answers with the console's page: the bundled shell ("Vantu console"), or
  // the notice page of a build without the console ("Vantu Console").
  auto console = curl(p, "/dashboard");
  EXPECT_EQ(tail(console), "200 text/html; charset=utf-8");
  EXPECT_NE(body(console).find(vantu_assets::console_archive().empty() ? "<title>Vantu Console</title>" : "<title>Vantu console</title>"),
            std::string::npos)
      << body(console);
  // A path under /v1/ that no route serves is not the console's: an empty 404.
  EXPECT_EQ(tail(curl(p, "/v1/nonexistent")), "404 text/plain");
  EXPECT_EQ(body(curl(p, "/v1/nonexistent")), "");

  // A head in three writes with pauses is answered whole.
  const int fd = connect_to(p);
  ASSERT_GE(fd, 0);
  for (std::string_view piece : {"POST /v1/drives/2/res", "et HTTP/1.1\r\nHost: t\r\n", "X-Requested-With: 1\r\n\r\n"}) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
  }
  const std::string r = read_to_end(fd);
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(s.stop(), 0) << s.log();
}

TEST_F(AdminE2e, HttpsWithAGeneratedCertificate) {
  if (!vantu::e2e::shell_output("command -v openssl >/dev/null 2>&1")) GTEST_SKIP() << "openssl is needed to make a certificate";
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  ASSERT_TRUE(vantu::e2e::shell_output("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                 "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null"));
  {
    Server s(dir_, "  tls_cert: " + cert + "\n  tls_key: " + key + "\n");
    ASSERT_TRUE(s.ready()) << s.log();
    const auto p = s.admin_port();
    const auto health = curl(p, "/v1/health", "--cacert " + cert, "https");
    EXPECT_EQ(tail(health), "200 application/json");
    EXPECT_EQ(body(curl(p, "/v1/ready", "--cacert " + cert, "https")), "ok");
    // A client that closes during the handshake: one warning, and the server goes on serving.
    auto count = [&] {
      std::size_t n = 0;
      const std::string log = s.log();
      for (auto at = log.find("admin TLS handshake failed"); at != std::string::npos; at = log.find("admin TLS handshake failed", at + 1)) ++n;
      return n;
    };
    const std::size_t before = count();  // the readiness probe's own connection counts too
    const int fd = connect_to(p);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_end(fd), "");
    // The warning is written once the server has seen the close; wait for it, bounded.
    for (int i = 0; i < 100 && count() == before; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(body(curl(p, "/v1/ready", "--cacert " + cert, "https")), "ok");
    EXPECT_EQ(count(), before + 1) << s.log();
    EXPECT_NE(s.log().find("admin TLS handshake failed: tls handshake eof"), std::string::npos);
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  // A missing or broken key stops start-up with the loader's text under the start-up context.
  std::ofstream(dir_ / "broken.pem") << "-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n";
  const std::pair<std::string, std::string> failures[] = {
      {(dir_ / "absent.pem").string(), "open TLS key: " + (dir_ / "absent.pem").string()},
      {(dir_ / "broken.pem").string(), "parse TLS key: " + (dir_ / "broken.pem").string()},
  };
  for (const auto& [bad_key, text] : failures) {
    Server s(dir_, "  tls_cert: " + cert + "\n  tls_key: " + bad_key + "\n");
    EXPECT_EQ(s.wait_exit(), 1);
    const std::string log = s.log();
    EXPECT_NE(log.find("failed to load admin TLS certificates"), std::string::npos) << log;
    EXPECT_NE(log.find(text), std::string::npos) << log;
  }
}

TEST_F(AdminE2e, HistorySurvivesRestartsAndDamagedFilesStartEmpty) {
  // An hour series saved by an earlier run.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  std::vector<history::HistorySample> hour(3);
  for (std::size_t i = 0; i < hour.size(); ++i) {
    hour[i].ts_unix = now - 600 + i * 60;
    hour[i].tcp_put_ops = 10 + i;
  }
  auto image = history::encode_history(60, hour, 96, {});
  ASSERT_TRUE(image.has_value());
  std::ofstream(dir_ / "history.bin", std::ios::binary).write(reinterpret_cast<const char*>(image->data()),
                                                                static_cast<std::streamsize>(image->size()));
  std::string first_hour;
  {
    Server s(dir_);
    ASSERT_TRUE(s.ready()) << s.log();
    first_hour = body(curl(s.admin_port(), "/v1/metrics/history?window=1h"));
    EXPECT_NE(first_hour.find(R"("tcp_put_ops":12,)"), std::string::npos) << first_hour;
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  EXPECT_EQ(slurp(dir_ / "history.bin").size(), 37u + 3 * 256);
  {
    Server s(dir_);
    ASSERT_TRUE(s.ready()) << s.log();
    EXPECT_EQ(body(curl(s.admin_port(), "/v1/metrics/history?window=1h")), first_hour);
    EXPECT_EQ(s.stop(), 0) << s.log();
  }
  auto empty = history::encode_history(60, {}, 96, {});
  ASSERT_TRUE(empty.has_value());
  std::string wrong_magic(reinterpret_cast<const char*>(empty->data()), empty->size());
  wrong_magic.replace(0, 4, "GARB");
  // Truncated, oversize and garbage files: a warning, an empty history, and start-up goes on.
  const std::pair<std::string, std::string> damaged[] = {
      {std::string(reinterpret_cast<const char*>(image->data()), image->size() - 7), "failed to parse metrics history file"},
      {std::string(1048577, 'x'), "metrics history file exceeds the size limit"},
      {wrong_magic, "metrics history file has an unrecognized magic, version or layout"},
      {"garbage", "failed to parse metrics history file"},
  };
  for (const auto& [bytes, warning] : damaged) {
    std::ofstream(dir_ / "history.bin", std::ios::binary | std::ios::trunc) << bytes;
    Server s(dir_);
    ASSERT_TRUE(s.ready()) << s.log();
    EXPECT_NE(s.log().find(warning), std::string::npos) << s.log();
    EXPECT_EQ(body(curl(s.admin_port(), "/v1/metrics/history?window=1h")), "[]");
    EXPECT_EQ(tail(curl(s.admin_port(), "/v1/health")), "200 application/json");
    EXPECT_EQ(s.stop(), 0) << s.log();
    // The damaged file is replaced by the new, empty history.
    EXPECT_EQ(slurp(dir_ / "history.bin").size(), 37u);
  }
}

// Descriptors exhausted by peers of both ports (the admin port needs no authentication): the
// server backs off instead of ending, and serves both ports once the peers leave.
TEST_F(AdminE2e, PeersThatExhaustTheOpenFileLimitDoNotEndTheServer) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is needed to lower the server's limit";
  Server s(dir_, {}, {}, kMemoryStorage, {"/usr/bin/prlimit", "--nofile=256:256"});
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_EQ(s.count_in_log("the open-file limit is low"), 1u) << s.log();
  Peers data, admin;
  data.open(s.data_port(), 300);
  admin.open(s.admin_port(), 400);
  // The admin listener meets the exhausted table, says so once, and goes on.
  ASSERT_TRUE(s.await_log("admin accept error: Too many open files")) << s.log();
  EXPECT_FALSE(s.exited()) << s.log();
  data.close_all();
  admin.close_all();

  EXPECT_TRUE(eventually([&] { return body(curl(s.admin_port(), "/v1/ready")) == "ok"; }, 20s)) << s.log();
  vantu::e2e::KvClient kv(vantu_proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.data_port()).has_value());
  auto put = kv.put("after-the-flood", "still serving");
  ASSERT_TRUE(put.has_value()) << put.error();
  auto got = kv.get("after-the-flood");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->value_or(""), "still serving");
  EXPECT_EQ(s.count_in_log("admin accept error"), 1u) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// Idle HTTPS peers (connected, no handshake) hold no TLS state and no buffers; once they leave,
// the memory they took goes back to the system.
TEST_F(AdminE2e, IdleHttpsPeersCostLittleAndGiveTheirMemoryBack) {
  if (!vantu::e2e::shell_output("command -v openssl >/dev/null 2>&1")) GTEST_SKIP() << "openssl is needed to make a certificate";
  constexpr std::size_t kPeers = 2000;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The server takes a quarter of its limit for admin peers, and this test holds them all.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4 * kPeers + 512)
    GTEST_SKIP() << "needs an open-file hard limit of " << 4 * kPeers + 512 << " or more";
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max == RLIM_INFINITY ? 4 * kPeers + 512 : saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  ASSERT_TRUE(vantu::e2e::shell_output("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                 "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null"));
  Server s(dir_, "  tls_cert: " + cert + "\n  tls_key: " + key + "\n");
  ASSERT_TRUE(s.ready()) << s.log();
  const auto p = s.admin_port();
  // One full exchange first: what OpenSSL sets up on first use belongs to the baseline.
  ASSERT_EQ(body(curl(p, "/v1/ready", "--cacert " + cert, "https")), "ok");
  std::size_t base_fds = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t a = open_fds(s.pid());
    std::this_thread::sleep_for(100ms);
    base_fds = open_fds(s.pid());
    return a == base_fds;
  }, 10s));
  const std::uint64_t base = rss_bytes(s.pid());

  Peers peers;
  peers.open(p, kPeers);
  ASSERT_EQ(peers.fds.size(), kPeers);
  ASSERT_TRUE(eventually([&] { return open_fds(s.pid()) >= base_fds + kPeers; }, 8s))
      << open_fds(s.pid()) << " descriptors, " << base_fds << " before the peers";
  const std::uint64_t held = rss_bytes(s.pid());
  const std::uint64_t per_peer = held > base ? (held - base) / kPeers : 0;
  EXPECT_LE(per_peer, 32u * 1024) << "RSS " << base / 1024 << " KiB before, " << held / 1024 << " KiB with the peers";

  peers.close_all();
  EXPECT_TRUE(eventually([&] { return open_fds(s.pid()) <= base_fds; }, 20s)) << open_fds(s.pid());
  std::uint64_t after = 0;
  EXPECT_TRUE(eventually([&] { return (after = rss_bytes(s.pid())) <= base + (64u << 20); }, 20s))
      << "RSS " << base / 1024 << " KiB before, " << after / 1024 << " KiB after the peers left";
  std::printf("idle HTTPS peers: RSS %llu KiB before, %llu KiB with %zu peers (%llu B each), %llu KiB after they left\n",
              static_cast<unsigned long long>(base / 1024), static_cast<unsigned long long>(held / 1024), kPeers,
              static_cast<unsigned long long>(per_peer), static_cast<unsigned long long>(after / 1024));
  EXPECT_EQ(body(curl(p, "/v1/ready", "--cacert " + cert, "https")), "ok");
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// File mode: the shards are the status document's devices but no drives of the health document,
// their creation is logged, and a hangup runs the orderly shutdown.
TEST_F(AdminE2e, FileShardsAreDevicesNotDrivesAndAHangupStopsInOrder) {
  const std::string storage = "storage:\n  mode: file\n  block_size: 1048576\n  drives:\n    - media: " + (dir_ / "shard0.dat").string() +
                              "\n      max_size: 67108864\n    - media: " + (dir_ / "shard1.dat").string() + "\n      max_size: 67108864\n";
  {
    Server s(dir_, {}, {}, storage);
    ASSERT_TRUE(s.ready()) << s.log();
    EXPECT_EQ(s.count_in_log("creating FileStore shard"), 2u) << s.log();
    EXPECT_NE(s.log().find((dir_ / "shard1.dat").string()), std::string::npos) << s.log();
    EXPECT_EQ(body(curl(s.admin_port(), "/v1/health")),
              R"({"status":"healthy","rdma_active":false,"drives_online":0,"drives_offline":0,"drives_total":0})");
    EXPECT_NE(body(curl(s.admin_port(), "/v1/status")).find(R"("storage":{"num_devices":2,)"), std::string::npos);
    EXPECT_EQ(s.stop(SIGHUP), 0) << s.log();
    const std::string log = s.log();
    const auto hup = log.find("Received SIGHUP, shutting down");
    ASSERT_NE(hup, std::string::npos) << log;
    EXPECT_NE(log.find("Storage metadata flushed successfully", hup), std::string::npos) << log;
  }
  // Shards that exist are opened, not created again.
  Server s(dir_, {}, {}, storage);
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_EQ(s.count_in_log("creating FileStore shard"), 0u) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

// A memory store has no storage figures, however full: no storage object in the status document,
// the storage gauges at 0, and in `vantu admin status` no drives, a dash for storage and the
// index's blocks. The blocks it holds are the persisted ones.
TEST_F(AdminE2e, MemoryStoreHasNoStorageFigures) {
  Server s(dir_);
  ASSERT_TRUE(s.ready()) << s.log();
  vantu::e2e::KvClient kv(vantu_proto::AuthKey::development());
  ASSERT_TRUE(kv.connect("127.0.0.1", s.data_port()).has_value());
  const std::string value(1 << 20, 'm');
  for (int i = 0; i < 300; ++i) {
    auto put = kv.put("fill-" + std::to_string(i), value);
    ASSERT_TRUE(put.has_value()) << put.error();
  }
  const std::string status = body(curl(s.admin_port(), "/v1/status"));
  EXPECT_EQ(status.find("\"storage\""), std::string::npos) << status;
  EXPECT_NE(status.find(R"(},"blocks_total":300,"blocks_persisted":300,)"), std::string::npos) << status;
  EXPECT_EQ(body(curl(s.admin_port(), "/v1/health")),
            R"({"status":"healthy","rdma_active":false,"drives_online":0,"drives_offline":0,"drives_total":0})");

  const auto scrape = curl(s.admin_port(), "/v1/metrics");
  const auto parsed = vantu::prometheus::testing::parse_text(body(scrape));
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  for (const char* gauge : {"vantu_storage_used_bytes", "vantu_storage_usable_bytes", "vantu_storage_raw_bytes"}) {
    ASSERT_NE(parsed.family(gauge), nullptr) << gauge;
    EXPECT_EQ(parsed.family(gauge)->samples.at(0).value, 0.0) << gauge;
  }
  EXPECT_EQ(parsed.family("vantu_device_bytes_used"), nullptr);
  ASSERT_NE(parsed.family("vantu_blocks_persisted"), nullptr);
  EXPECT_EQ(parsed.family("vantu_blocks_persisted")->samples.at(0).value, 300.0);

  const auto table = vantu::e2e::shell_output("NO_COLOR=1 " + std::string(VANTU_BIN) + " admin --servers 127.0.0.1:" +
                                              std::to_string(s.admin_port()) + " status");
  ASSERT_TRUE(table.has_value());
  // DRIVES, STORAGE, BLOCKS, RDMA.
  EXPECT_NE(table->find("┆      0 ┆       — ┆    300 ┆    — │"), std::string::npos) << *table;
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
