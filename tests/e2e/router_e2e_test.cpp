// `vantu router` as a real child process, driven with curl.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/src/prometheus_test_parser.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/router_child.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using vantu::e2e::Curl;
using vantu::e2e::curl;
using vantu::e2e::eventually;
using vantu::e2e::free_port;
using Router = vantu::e2e::RouterChild;

// A listener standing in for a vLLM server that must never be called.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool has_pending_connection() const {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Bytes waiting in the receive queue of the other end (the router's socket on 127.0.0.1:`port`)
// of the connected socket `fd`, read from /proc/net/tcp; -1 when the entry is not found.
long peer_rx_queue(int fd, std::uint16_t port) {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return -1;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  const std::string remote = fmt::format("0100007F:{:04X}", ntohs(me.sin_port));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, l, r, st, queues;
    if (!(f >> sl >> l >> r >> st >> queues)) continue;
    if (l != local || r != remote) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

TEST(RouterE2e, ServesRefusesAndShutsDownGracefully) {
  Listener vllm;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--server",
            "http://127.0.0.1:" + std::to_string(vllm.port)});
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router listening") != std::string::npos; })) << r.log();
  EXPECT_NE(r.log().find("\"listen\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << r.log();

  auto health = curl("-w '|%{http_code}' " + base + "/health");
  EXPECT_EQ(health.out, "ok\n|200");

  auto metrics = curl(base + "/metrics");
  auto parsed = vantu::prometheus::testing::parse_text(metrics.out);
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_NE(parsed.family("vantu_router_unavailable_total"), nullptr);
  EXPECT_NE(parsed.family("vantu_router_desired_servers"), nullptr);
  auto ctype = curl("-o /dev/null -w '%{content_type}' " + base + "/metrics");
  EXPECT_EQ(ctype.out, "text/plain; version=0.0.4");

  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + base + "/nope").out, "404");
  auto del = curl("-i -X DELETE " + base + "/v1/completions");
  EXPECT_EQ(del.out.rfind("HTTP/1.1 405", 0), 0u) << del.out;
  EXPECT_NE(del.out.find("allow: POST\r\n"), std::string::npos) << del.out;

  // 70 MiB: refused before any handler, with and without Expect: 100-continue.
  char tmpl[] = "/tmp/router_e2e_body_XXXXXX";
  int bfd = ::mkstemp(tmpl);
  ASSERT_EQ(::ftruncate(bfd, 70ll << 20), 0);
  ::close(bfd);
  const std::string body = tmpl;
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --data-binary @" + body + " " + base + "/v1/completions").out, "413");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @" + body + " " + base + "/v1/completions").out,
            "413");
  std::filesystem::remove(body);
  // The pool's health probes connect to the server, so only the status proves the refusal here; that
  // no handler sees an over-long body is tested in-process.

  auto h2 = curl("-o /dev/null -w '%{http_code}' --http2-prior-knowledge " + base + "/health");
  EXPECT_NE(h2.exit_code, 0);
  EXPECT_EQ(h2.out, "000");

  // A request whose header is still arriving keeps the process alive through SIGTERM; a second
  // SIGTERM changes nothing; the request is answered and the process exits 0.
  int held = raw_connect(port);
  ASSERT_GE(held, 0);
  // One whole request first, so the router has surely accepted this connection before SIGTERM.
  const std::string first = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(held, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  {
    std::string got;
    char b[4096];
    while (!got.ends_with("ok\n")) {
      ssize_t k = ::read(held, b, sizeof b);
      ASSERT_GT(k, 0) << got;
      got.append(b, static_cast<std::size_t>(k));
    }
  }
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(held, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The router must have read the partial request before SIGTERM, or the connection is idle to
  // it and rightly closed: wait until its end of the connection has nothing left to receive.
  ASSERT_TRUE(eventually([&] { return peer_rx_queue(held, port) == 0; })) << "the router never read the request head";
  ASSERT_EQ(::kill(r.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return r.log().find("vantu router shutting down") != std::string::npos; })) << r.log();
  // The listener stays open while the router ends, but nothing more is accepted from it: a new
  // connection is taken by the system and never answered. (The accept loop may take one more
  // connection in the moment before it leaves; that one is served and closed, so try again.)
  int late = -1;
  EXPECT_TRUE(eventually([&] {
    if (late >= 0) ::close(late);
    late = raw_connect(port);
    if (late < 0) return false;
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::write(late, get.data(), get.size()) != static_cast<ssize_t>(get.size())) return false;
    pollfd p{late, POLLIN, 0};
    return ::poll(&p, 1, 300) == 0;
  })) << "the listener was closed, or a connection made after the shutdown was served";
  ASSERT_EQ(::kill(r.pid(), SIGTERM), 0);
  EXPECT_FALSE(eventually([&] { return !r.running(); }, 300ms));
  ASSERT_EQ(::write(held, "\r\n", 2), 2);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(held, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(held);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("ok\n"), std::string::npos);
  EXPECT_EQ(r.wait_exit(), 0) << r.log();
  if (late >= 0) {
    // The router has gone: the connection it never accepted ends without an answer.
    char b[256];
    EXPECT_LE(::read(late, b, sizeof b), 0);
    ::close(late);
  }
}

TEST(RouterE2e, PortInUse) {
  Listener taken;
  const std::string addr = "127.0.0.1:" + std::to_string(taken.port);
  Router r({"--listen", addr, "--no-handoff", "--server", "http://127.0.0.1:9"});
  EXPECT_EQ(r.wait_exit(), 1);
  const std::string log = r.log();
  EXPECT_NE(log.find("Error: bind " + addr + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Caused by:"), std::string::npos) << log;
  EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
}

TEST(RouterE2e, HandoffNeedsAUsableClientConfiguration) {
  const std::uint16_t port = free_port();
  Router r({"--listen", "127.0.0.1:" + std::to_string(port), "--server", "http://127.0.0.1:9"}, {"VANTU_CONFIG=/nonexistent"});
  EXPECT_EQ(r.wait_exit(), 1);
  const std::string log = r.log();
  EXPECT_NE(log.find("Error: vantu client setup failed (VANTU_CONFIG or VANTU_* settings)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Caused by:"), std::string::npos) << log;
  EXPECT_EQ(log.find("vantu router listening"), std::string::npos) << log;
  // With the hand-off off the same environment does not matter.
  Router off({"--listen", "127.0.0.1:" + std::to_string(port), "--no-handoff", "--server", "http://127.0.0.1:9"},
             {"VANTU_CONFIG=/nonexistent"});
  ASSERT_TRUE(eventually([&] { return off.log().find("vantu router listening") != std::string::npos; })) << off.log();
  ::kill(off.pid(), SIGINT);
  EXPECT_EQ(off.wait_exit(), 0) << off.log();
}

TEST(RouterE2e, SettingsErrorsExitOne) {
  Router r({"--server", "127.0.0.1:8000"});
  EXPECT_EQ(r.wait_exit(), 1);
  EXPECT_NE(r.log().find("Error: invalid server URL \"127.0.0.1:8000\"\n\nCaused by:\n    relative URL without a base\n"),
            std::string::npos)
      << r.log();
  Router usage({"--min-dwell", "10s"});
  EXPECT_EQ(usage.wait_exit(), 2);
}

}  // namespace
