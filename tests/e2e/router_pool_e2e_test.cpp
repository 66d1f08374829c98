// `vantu router` as a real child keeping a pool of fake vLLM servers, driven with curl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "router/src/http_test_util.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_spawn.hpp"
#include "tests/e2e/router_child.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vantu_router::http::Request;
using vantu_router::http::Response;

using vantu::e2e::Curl;
using vantu::e2e::curl;
using vantu::e2e::eventually;
using vantu::e2e::free_port;

// A resolver of the test's own for a child: /etc/hosts and /etc/resolv.conf replaced inside a
// mount namespace of the child alone (the resolver's name server refuses at once, so a name
// missing from the hosts file fails fast). Rewriting `hosts` in place changes the answers.
struct Resolver {
  std::string hosts, resolv;
  static bool available() { return ::geteuid() == 0 && std::system("unshare --mount true 2>/dev/null") == 0; }
};

// The router child, inside a mount namespace of its own whose hosts and resolver files are the
// test's when `resolver` is given.
class Router : public vantu::e2e::RouterChild {
 public:
  explicit Router(std::vector<std::string> args, const Resolver* resolver = nullptr)
      : RouterChild(std::move(args), {}, resolver ? prefix(*resolver) : std::vector<std::string>{}) {}

 private:
  static std::vector<std::string> prefix(const Resolver& r) {
    return {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
            "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
            r.hosts, r.resolv};
  }
};

// A fake vLLM server: health status, model list and load set by the test.
struct FakeVllm {
  static constexpr const char* kIdle = "vllm:num_requests_running 0\nvllm:num_requests_waiting 0\n";
  std::atomic<unsigned> health{200};
  std::atomic<unsigned> models_status{200};
  std::atomic<int> health_delay_ms{0};  // a health check that answers this late
  std::atomic<int> metrics_reads{0};
  std::mutex mu;
  std::string models = R"({"object":"list","data":[{"id":"m"}]})";
  std::deque<std::string> loads;  // metrics answers in turn, one per read; idle once used up
  std::string address;
  std::unique_ptr<vantu_router::http::testing::TestServer> server;
  explicit FakeVllm(std::string addr = "127.0.0.1", std::uint16_t port = 0) : address(std::move(addr)) {
    auto r = std::make_shared<vantu_router::http::Routes>();
    r->add("GET", "/health", [this](Request) -> asio::awaitable<Response> {
      if (const int ms = health_delay_ms.load(); ms > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return Response::text(health.load(), "");
    });
    r->add("GET", "/v1/models", [this](Request) -> asio::awaitable<Response> {
      std::lock_guard l(mu);
      co_return Response::text(models_status.load(), models, "application/json");
    });
    r->add("GET", "/metrics", [this](Request) -> asio::awaitable<Response> {
      std::lock_guard l(mu);
      ++metrics_reads;
      std::string text = kIdle;
      if (!loads.empty()) {
        text = std::move(loads.front());
        loads.pop_front();
      }
      co_return Response::text(200, text);
    });
    server = std::make_unique<vantu_router::http::testing::TestServer>(r, vantu_router::http::ServerLimits{}, address, port);
  }
  std::string url() const { return "http://" + address + ":" + std::to_string(server->port()); }
};

// The fake vLLM program as a child on a loopback address of its own, changed through its control
// route.
class FakeProgram {
 public:
  explicit FakeProgram(const std::string& host) {
    char tmpl[] = "/tmp/router_pool_fake_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    pid_ = vantu::e2e::spawn_with_env({FAKE_VLLM_BIN, "--host", host}, vantu::e2e::own_env(), dir_ + "/out", dir_ + "/err");
    // It prints its base URL once it listens.
    eventually([&] {
      const std::string out = vantu::e2e::slurp(dir_ + "/out");
      if (out.find('\n') == std::string::npos) return false;
      url_ = out.substr(0, out.find('\n'));
      return true;
    });
  }
  ~FakeProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      vantu::e2e::wait_bounded(pid_, std::chrono::seconds(10));
    }
    std::filesystem::remove_all(dir_);
  }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;
  const std::string& url() const { return url_; }
  // The control route's status for `json`.
  std::string control(const std::string& json) const {
    return curl("-o /dev/null -w '%{http_code}' -X POST --data-binary '" + json + "' " + url_ + "/fake/control").out;
  }

 private:
  std::string dir_, url_;
  pid_t pid_ = -1;
};

TEST(RouterPoolE2e, HealthAdmissionReadyAndModels) {
  FakeVllm a, b, other;
  {
    std::lock_guard l(other.mu);
    other.models = R"({"data":[{"id":"x"}]})";
  }
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--server", a.url(), "--server", b.url(),
            "--server", other.url(), "--health-interval", "0.2", "--scrape-interval", "0.2"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();

  // Both admitted by the first scrape; the third serves another model and is kept out once.
  auto m = curl(base + "/metrics").out;
  EXPECT_NE(m.find("vantu_router_server_healthy{server=\"" + a.url() + "\"} 1"), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_server_healthy{server=\"" + b.url() + "\"} 1"), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_servers{source=\"static\",state=\"active\"} 2"), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_servers{source=\"static\",state=\"rejected\"} 1"), std::string::npos) << m;
  EXPECT_EQ(r.count("server serves another model; kept out"), 1u);
  EXPECT_EQ(curl("-w '|%{http_code}' " + base + "/ready").out, "ready\n|200");
  EXPECT_EQ(curl("-w '|%{http_code}' " + base + "/v1/models").out, R"({"object":"list","data":[{"id":"m"}]}|200)");

  // A failing server: unhealthy after one interval, one warning.
  a.health = 500;
  ASSERT_TRUE(eventually([&] {
    return curl(base + "/metrics").out.find("vantu_router_server_healthy{server=\"" + a.url() + "\"} 0") != std::string::npos;
  }));
  std::this_thread::sleep_for(500ms);  // further failing passes: still one warning
  EXPECT_EQ(r.count("server failed its health check"), 1u);

  // A server's 404 is relayed; with none healthy, /ready and /v1/models answer 503.
  b.models_status = 404;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/v1/models").out, "404");
  b.health = 500;
  ASSERT_TRUE(eventually([&] { return curl("-o /dev/null -w '%{http_code}' " + base + "/ready").out == "503"; }));
  EXPECT_EQ(curl(base + "/ready").out, "no healthy servers\n");
  auto none = curl("-w '|%{http_code}' " + base + "/v1/models").out;
  EXPECT_NE(none.find("\"no healthy servers\""), std::string::npos) << none;
  EXPECT_NE(none.find("|503"), std::string::npos) << none;
}

// Two fake programs on 127.0.0.2 and 127.0.0.3, their load, health, silence, delay and models
// changed through the control route while the router watches.
TEST(RouterPoolE2e, FakeProgramsChangedThroughTheirControlRoute) {
  FakeProgram a("127.0.0.2"), b("127.0.0.3");
  ASSERT_FALSE(a.url().empty());
  ASSERT_FALSE(b.url().empty());
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--server", a.url(), "--server", b.url(),
            "--health-interval", "0.2", "--scrape-interval", "0.2"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  auto healthy = [](const FakeProgram& f, int v) {
    return "vantu_router_server_healthy{server=\"" + f.url() + "\"} " + std::to_string(v);
  };
  auto shows = [&](const std::string& line) {
    return eventually([&] { return curl(base + "/metrics").out.find(line) != std::string::npos; }, 6s);
  };
  auto m = curl(base + "/metrics").out;
  EXPECT_NE(m.find(healthy(a, 1)), std::string::npos) << m;
  EXPECT_NE(m.find(healthy(b, 1)), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_servers{source=\"static\",state=\"active\"} 2"), std::string::npos) << m;

  EXPECT_EQ(b.control(R"({"load":1})"), "400");
  EXPECT_EQ(b.control(R"({"running":3,"waiting":2})"), "204");
  EXPECT_TRUE(shows("vantu_router_server_load{server=\"" + b.url() + "\"} 5")) << r.log();

  EXPECT_EQ(a.control(R"({"health":500})"), "204");
  EXPECT_TRUE(shows(healthy(a, 0))) << r.log();
  EXPECT_EQ(r.count("server failed its health check"), 1u);

  // Silence fails the check at the probe limit.
  EXPECT_EQ(b.control(R"({"silent":true})"), "204");
  EXPECT_TRUE(shows(healthy(b, 0))) << r.log();
  EXPECT_EQ(r.count("server failed its health check"), 2u);

  // Back, answering late but within the limit, with another model: examined again and kept out,
  // since the unhealthy first server is still the active one.
  EXPECT_EQ(b.control(R"({"silent":false,"delay_ms":300,"models":["x"]})"), "204");
  ASSERT_TRUE(eventually([&] { return r.count("server serves another model; kept out") == 1; })) << r.log();
  m = curl(base + "/metrics").out;
  EXPECT_NE(m.find("vantu_router_servers{source=\"static\",state=\"rejected\"} 1"), std::string::npos) << m;
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/ready").out, "503");
}

TEST(RouterPoolE2e, RegistrationTableAndExpiry) {
  FakeVllm v;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The TTL leaves a loaded machine time to admit the server before it expires.
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--registration-token", "T",
            "--registration-ttl", "2", "--health-interval", "0.2"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  auto post = [&](const std::string& auth, const std::string& body, const char* method = "POST") {
    return curl("-o /dev/null -w '%{http_code}' -X " + std::string(method) + " " + auth + " --data-binary '" + body + "' " +
                base + "/v1/servers")
        .out;
  };
  const std::string ok = "-H 'Authorization: Bearer T'";
  const std::string body = "{\"url\":\"" + v.url() + "/\"}";
  EXPECT_EQ(post("", body), "401");
  EXPECT_EQ(post("-H 'Authorization: bearer T'", body), "401");
  EXPECT_EQ(post("-H 'Authorization: Bearer U'", body), "401");
  EXPECT_EQ(post(ok, "[1]"), "400");
  EXPECT_EQ(post(ok, "{\"url\":\"" + v.url() + "/?q\"}"), "400");
  EXPECT_EQ(post(ok, body), "204");
  ASSERT_TRUE(eventually([&] { return r.count("server joined the pool") == 1; })) << r.log();
  // Heartbeats stop: drained after the TTL and removed once idle.
  ASSERT_TRUE(eventually([&] { return r.count("server removed") == 1; }, 8s)) << r.log();
  EXPECT_EQ(r.count("server is no longer listed or registered; draining"), 1u);
  // Registered again, then deregistered: drains at once.
  EXPECT_EQ(post(ok, body), "204");
  EXPECT_EQ(post(ok, body, "DELETE"), "204");
  ASSERT_TRUE(eventually([&] { return r.count("server removed") == 2; }, 5s)) << r.log();
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/drain").out, "404");  // without --local
  auto m = curl(base + "/metrics").out;
  EXPECT_NE(m.find("vantu_router_registrations_total{result=\"unauthorized\"} 3"), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_registrations_total{result=\"invalid\"} 2"), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_registrations_total{result=\"registered\"} 2"), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_registrations_total{result=\"deregistered\"} 1"), std::string::npos) << m;

  // A router without a token: both methods answer 404 whatever they carry, counted as disabled.
  const std::uint16_t closed_port = free_port();
  ASSERT_NE(closed_port, 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  Router c({"--listen", "127.0.0.1:" + std::to_string(closed_port), "--no-handoff", "--server", v.url()});
  ASSERT_TRUE(eventually([&] { return c.log().find("vantu router listening") != std::string::npos; })) << c.log();
  for (const char* method : {"POST", "DELETE"}) {
    auto reply = curl("-w '|%{http_code}' -X " + std::string(method) + " " + ok + " --data-binary '" + body + "' " + closed +
                      "/v1/servers")
                     .out;
    EXPECT_NE(reply.find("registration is disabled on this router"), std::string::npos) << method << ": " << reply;
    EXPECT_NE(reply.find("|404"), std::string::npos) << method << ": " << reply;
  }
  m = curl(closed + "/metrics").out;
  EXPECT_NE(m.find("vantu_router_registrations_total{result=\"disabled\"} 2"), std::string::npos) << m;
  EXPECT_NE(m.find("vantu_router_servers{source=\"registered\",state=\"joining\"} 0"), std::string::npos) << m;
}

TEST(RouterPoolE2e, DiscoveryOfLocalhost) {
  FakeVllm v;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--discover",
            "localhost:" + std::to_string(v.server->port()), "--discover-interval", "0.2"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  auto m = curl(base + "/metrics").out;
  EXPECT_NE(m.find("vantu_router_servers{source=\"dns\",state=\"active\"} 1"), std::string::npos) << m;
  EXPECT_EQ(curl(base + "/ready").out, "ready\n");
}

TEST(RouterPoolE2e, RegisterClientJoinsAndDeregisters) {
  FakeVllm v;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  Router r({"--listen", "[::]:" + std::to_string(port), "--no-handoff", "--registration-token", "T", "--registration-ttl",
            "1.5", "--health-interval", "0.2"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  {
    Router bad({"register", "--router", "http://localhost:" + std::to_string(port), "--url", "ftp://x", "--token", "T"});
    EXPECT_EQ(bad.wait_exit(), 1);
  }
  Router reg({"register", "--router", "http://user:secret@localhost:" + std::to_string(port), "--url", v.url(), "--token",
              "T", "--interval", "0.5"});
  ASSERT_TRUE(eventually([&] { return r.count("server joined the pool") == 1; })) << r.log() << reg.log();
  EXPECT_EQ(reg.log().find("secret"), std::string::npos) << reg.log();
  reg.signal(SIGTERM);
  EXPECT_EQ(reg.wait_exit(), 0) << reg.log();
  EXPECT_NE(reg.log().find("deregistered"), std::string::npos) << reg.log();
  ASSERT_TRUE(eventually([&] { return r.count("server is no longer listed or registered; draining") == 1; })) << r.log();
}

TEST(RouterPoolE2e, LocalDrainFromLoopbackOnly) {
  FakeVllm v;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string v6 = "http://[::1]:" + std::to_string(port);
  // Load reads of the pool only at start-up: every read after it is the drain's.
  Router r({"--listen", "[::]:" + std::to_string(port), "--no-handoff", "--local", v.url(), "--drain-settle", "0",
            "--scrape-interval", "60"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  EXPECT_EQ(curl(v6 + "/ready").out, "ready\n");
  // An IPv4 peer on the dual-stack listener arrives IPv4-mapped: not loopback.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/drain").out, "403");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Origin: http://example.com' " + v6 + "/drain").out, "403");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Sec-Fetch-Site: cross-site' " + v6 + "/drain").out, "403");
  EXPECT_EQ(curl(v6 + "/ready").out, "ready\n");
  // Idle, busy, idle, idle: the busy read starts the count again, so the drain ends only with
  // the fourth read (a count of idle reads that is not reset would end it at the third).
  const std::string busy = "vllm:num_requests_running 0\nvllm:num_requests_waiting 1\n";
  int before = 0;
  {
    std::lock_guard l(v.mu);
    v.loads = {FakeVllm::kIdle, busy, FakeVllm::kIdle, FakeVllm::kIdle};
    before = v.metrics_reads.load();
  }
  EXPECT_EQ(curl("-w '|%{http_code}' -X POST " + v6 + "/drain").out, "drained\n|200");
  EXPECT_EQ(v.metrics_reads.load() - before, 4);
  EXPECT_EQ(r.count("the local server is idle"), 1u);
  EXPECT_EQ(curl("-w '|%{http_code}' " + v6 + "/drain").out, "drained\n|200");  // at once, no second drain
  EXPECT_EQ(r.count("draining the local server"), 1u);
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + v6 + "/ready").out, "503");
}

TEST(RouterPoolE2e, SidecarShutdownWaitsForTheLocalServer) {
  FakeVllm v;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--local", v.url(), "--drain-settle", "0"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  r.signal(SIGTERM);
  // Still serving while the drain runs.
  ASSERT_TRUE(eventually([&] { return r.log().find("draining the local server") != std::string::npos; })) << r.log();
  EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/health").out, "ok\n");
  EXPECT_EQ(r.wait_exit(), 0) << r.log();
  auto log = r.log();
  EXPECT_NE(log.find("the local server is idle"), std::string::npos) << log;
}

// A health check that stalls past the 2 s probe limit counts as failed at the limit.
TEST(RouterPoolE2e, AStallingHealthCheckFailsAtTheProbeLimit) {
  FakeVllm a, stall;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--server", a.url(), "--server", stall.url(),
            "--health-interval", "0.2", "--scrape-interval", "0.2"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  const std::string stall_gauge = "vantu_router_server_healthy{server=\"" + stall.url() + "\"}";
  ASSERT_NE(curl(base + "/metrics").out.find(stall_gauge + " 1"), std::string::npos);
  stall.health_delay_ms = 2500;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return curl(base + "/metrics").out.find(stall_gauge + " 0") != std::string::npos; }, 6s))
      << r.log();
  // The probe gives up at 2 s: well before the stalled answer would come.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_EQ(r.count("server failed its health check"), 1u);
}

// One name answered with two addresses, then with one: the server that left drains and is
// removed once idle; a failed lookup keeps the last answer with its warning.
TEST(RouterPoolE2e, DiscoveryFollowsChangingAnswers) {
  if (!Resolver::available()) GTEST_SKIP() << "needs root and mount namespaces";
  FakeVllm two("127.0.0.2");
  FakeVllm three("127.0.0.3", two.server->port());
  char tmpl[] = "/tmp/router_pool_dns_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Resolver res{dir + "/hosts", dir + "/resolv.conf"};
  auto answer = [&](const std::string& text) {
    std::ofstream(res.hosts, std::ios::trunc) << "127.0.0.1 localhost\n" << text;  // in place: the mount follows the inode
  };
  answer("127.0.0.2 vantu-e2e-pool\n127.0.0.3 vantu-e2e-pool\n");
  std::ofstream(res.resolv) << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--discover",
              "vantu-e2e-pool:" + std::to_string(two.server->port()), "--discover-interval", "0.2", "--health-interval", "0.2"},
             &res);
    ASSERT_TRUE(eventually([&] {
      return curl(base + "/metrics").out.find("vantu_router_servers{source=\"dns\",state=\"active\"} 2") != std::string::npos;
    })) << r.log();
    answer("127.0.0.2 vantu-e2e-pool\n");
    ASSERT_TRUE(eventually([&] { return r.count("server removed") == 1; })) << r.log();
    const std::string log = r.log();
    EXPECT_NE(log.find("server is no longer listed or registered; draining"), std::string::npos) << log;
    EXPECT_NE(log.substr(log.find("server removed")).find("127.0.0.3"), std::string::npos) << log;
    answer("");
    ASSERT_TRUE(eventually([&] { return r.count("discovery lookup failed; keeping the last answer") >= 1; })) << r.log();
    auto m = curl(base + "/metrics").out;
    EXPECT_NE(m.find("vantu_router_servers{source=\"dns\",state=\"active\"} 1"), std::string::npos) << m;
    EXPECT_EQ(curl(base + "/ready").out, "ready\n");
  }
  std::filesystem::remove_all(dir);
}

// A register client that is stopped stops its heartbeats: the router drains it after the TTL.
// A router that never answers the DELETE lets the client end after about 10 s, exit 0.
TEST(RouterPoolE2e, StoppedRegisterClientExpiresAndAHangingDeleteTimesOut) {
  FakeVllm v;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--registration-token", "T",
            "--registration-ttl", "2", "--health-interval", "0.2"});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  {
    Router reg({"register", "--router", "http://127.0.0.1:" + std::to_string(port), "--url", v.url(), "--token", "T",
                "--interval", "0.25"});
    ASSERT_TRUE(eventually([&] { return r.count("server joined the pool") == 1; })) << r.log() << reg.log();
    reg.signal(SIGSTOP);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return r.count("server is no longer listed or registered; draining") == 1; })) << r.log();
    // The last heartbeat came at most one interval and one loaded round trip before the stop:
    // the TTL less a second leaves that gap room on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "drained before the TTL";
    reg.signal(SIGCONT);
  }

  // A fake router: heartbeats answered, the DELETE held open.
  std::atomic<int> posts{0}, deletes{0};
  std::atomic<bool> release{false};
  auto routes = std::make_shared<vantu_router::http::Routes>();
  routes->add("POST", "/v1/servers", [&](Request) -> asio::awaitable<Response> {
    ++posts;
    co_return Response::text(204, "");
  });
  routes->add("DELETE", "/v1/servers", [&](Request) -> asio::awaitable<Response> {
    ++deletes;
    for (int i = 0; i < 300 && !release.load(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Response::text(204, "");
  });
  vantu_router::http::testing::TestServer hanging(routes);
  // An interval of 10 s or more gives each request the full 10 s.
  Router reg({"register", "--router", "http://127.0.0.1:" + std::to_string(hanging.port()), "--url", v.url(), "--token",
              "T", "--interval", "30"});
  ASSERT_TRUE(eventually([&] { return posts.load() >= 1; })) << reg.log();
  reg.signal(SIGTERM);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(reg.wait_exit(20s), 0) << reg.log();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 12s);
  EXPECT_EQ(deletes.load(), 1);
  release = true;
  EXPECT_NE(reg.log().find("deregistration timed out; the routers expire the server"), std::string::npos) << reg.log();
}

// A server that goes away between health checks: `/v1/models` answers 502 and counts an upstream
// error of role "models". The server is itself a router child in front of a fake, so that its
// death closes its sockets as a real server's does.
TEST(RouterPoolE2e, AServerThatRefusesGives502) {
  FakeVllm v;
  const std::uint16_t front = free_port();
  ASSERT_NE(front, 0);
  auto upstream = std::make_unique<Router>(std::vector<std::string>{
      "--listen", "127.0.0.1:" + std::to_string(front), "--no-handoff", "--server", v.url(), "--health-interval", "0.2"});
  const std::string up = "http://127.0.0.1:" + std::to_string(front);
  ASSERT_TRUE(eventually([&] { return curl(up + "/ready").out == "ready\n"; })) << upstream->log();
  std::uint16_t port = 0;
  for (int i = 0; i < 100 && (port == 0 || port == front); ++i) port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--server", up, "--health-interval", "60",
            "--scrape-interval", "60"});
  ASSERT_TRUE(eventually([&] { return curl(base + "/ready").out == "ready\n"; })) << r.log();
  EXPECT_EQ(curl(base + "/v1/models").out, R"({"object":"list","data":[{"id":"m"}]})");
  upstream->signal(SIGKILL);
  upstream.reset();
  auto refused = curl("-w '|%{http_code}' " + base + "/v1/models").out;
  EXPECT_NE(refused.find("upstream request failed"), std::string::npos) << refused << r.log();
  EXPECT_NE(refused.find("|502"), std::string::npos) << refused;
  EXPECT_NE(curl(base + "/metrics").out.find("vantu_router_upstream_errors_total{role=\"models\"} 1"), std::string::npos);
  EXPECT_EQ(r.count("models call failed"), 1u);
}

// An HTTPS router stand-in: TLS with a certificate of the test's own, every request answered 204.
class TlsRouter {
 public:
  TlsRouter(const std::string& cert, const std::string& key)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsRouter() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> request_lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  int handshakes_failed() const { return failed_.load(); }

 private:
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      timeval tv{5, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      asio::ssl::stream<asio::ip::tcp::socket&> tls(s, tls_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        ++failed_;
        continue;
      }
      asio::streambuf buf;
      asio::read_until(tls, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      {
        std::lock_guard l(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      asio::write(tls, asio::buffer(reply), ec);
      tls.shutdown(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// An https router URL is posted to by its name, and its certificate is checked against the
// trust store `SSL_CERT_FILE` names: trusted, the heartbeats arrive; untrusted, none does.
TEST(RouterPoolE2e, RegisterClientOverHttps) {
  char tmpl[] = "/tmp/router_pool_tls_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                           "subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
  FakeVllm v;
  TlsRouter tls(cert, key);
  const std::string url = "https://localhost:" + std::to_string(tls.port());
  {
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    Router reg({"register", "--router", url, "--url", v.url(), "--token", "T", "--interval", "0.5"});
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(eventually([&] { return tls.request_lines().size() >= 2; })) << reg.log();
    EXPECT_EQ(tls.request_lines().front(), "POST /v1/servers HTTP/1.1");
    reg.signal(SIGTERM);
    EXPECT_EQ(reg.wait_exit(), 0) << reg.log();
    EXPECT_EQ(tls.request_lines().back(), "DELETE /v1/servers HTTP/1.1");
    EXPECT_NE(reg.log().find("deregistered"), std::string::npos) << reg.log();
  }
  const std::size_t before = tls.request_lines().size();
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);  // trusts nothing
  Router untrusted({"register", "--router", url, "--url", v.url(), "--token", "T", "--interval", "0.5"});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(eventually([&] { return untrusted.count("registration failed") >= 1; })) << untrusted.log();
  // The client may log its failure before the server's side of the handshake has ended.
  EXPECT_TRUE(eventually([&] { return tls.handshakes_failed() >= 1; }));
  EXPECT_EQ(tls.request_lines().size(), before);
  std::filesystem::remove_all(dir);
}

}  // namespace
