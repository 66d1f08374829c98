// `vantu router` as a child against hostile peers: requests and upstream answers that no parser
// can hold, bodies that stall across many connections, and a hand-off store that is down. Each
// ends its own exchange; the router stays up, within its memory budget, and goes on serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/src/http_test_util.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/router_child.hpp"
#include "tests/fakes/fake_vllm/fake_vllm.hpp"

namespace {

using namespace std::chrono_literals;
using vantu::e2e::curl;
using vantu::e2e::eventually;
using vantu::e2e::free_port;
using vantu_fakes::FakeVllm;

constexpr const char* kCompletion = R"({"model":"m","prompt":"hi","max_tokens":4})";

// A router child on a port of its own; `env` adds to its environment.
class Router {
 public:
  explicit Router(std::vector<std::string> args, std::vector<std::string> env = {})
      : port_(free_port()), child_(with_listen(std::move(args), port_), with_json_log(std::move(env))) {}
  bool up(std::size_t servers) {
    if (!eventually([&] { return log().find("vantu router listening") != std::string::npos; }, 30s)) return false;
    return eventually([&] {
      const std::string m = curl(base() + "/metrics").out;
      std::size_t n = 0;
      for (auto p = m.find("vantu_router_server_healthy{"); p != std::string::npos; p = m.find("vantu_router_server_healthy{", p + 1))
        if (m.compare(m.find('}', p) + 1, 3, " 1\n") == 0) ++n;
      return n == servers;
    });
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::string log() const { return child_.log(); }
  std::size_t count(std::string_view needle) const { return child_.count(needle); }
  bool running() { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  // The status and body of a completion, "<status>|<body>".
  std::string complete(const std::string& body = kCompletion) const {
    const std::string file = child_.dir() + "/body.json";
    std::ofstream(file) << body;
    auto c = curl("-w '|%{http_code}' -X POST -H 'content-type: application/json' --data-binary @" + file + " " + base() +
                  "/v1/completions");
    const auto bar = c.out.rfind('|');
    if (bar == std::string::npos) return "curl failed|";
    return c.out.substr(bar + 1) + "|" + c.out.substr(0, bar);
  }
  std::string metric(const std::string& series) const {
    const std::string m = curl(base() + "/metrics").out;
    auto p = m.find("\n" + series + " ");
    if (p == std::string::npos) return "<absent>";
    p += series.size() + 2;
    return m.substr(p, m.find('\n', p) - p);
  }
  // The request records, each a JSON object.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"target\":\"vantu_router::request\"") == std::string::npos) continue;
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (!doc.is_discarded()) out.push_back(std::move(doc));
    }
    return out;
  }

 private:
  static std::vector<std::string> with_listen(std::vector<std::string> args, std::uint16_t port) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    return args;
  }
  static std::vector<std::string> with_json_log(std::vector<std::string> env) {
    env.push_back("NO_COLOR=1");
    return env;
  }
  std::uint16_t port_;
  vantu::e2e::RouterChild child_;
};

std::string status_line(const std::string& b) { return b.substr(0, b.find("\r\n")); }

// A vLLM stand-in that speaks raw bytes: healthy to the pool's probes, and for completions it
// sends `answers` in turn (closing the connection after each), then a good answer.
class RawUpstream {
 public:
  explicit RawUpstream(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~RawUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t completions() const { return completions_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // Reads one request (head and a Content-Length body); false when the connection ended.
  bool read_request(int c, std::string& buf, std::string& path) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(c, buf)) return false;
    }
    const std::string head = buf.substr(0, end);
    path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::size_t length = 0;
    if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 15));
    while (buf.size() < end + 4 + length)
      if (!fill(c, buf)) return false;
    buf.erase(0, end + 4 + length);
    return true;
  }
  bool fill(int c, std::string& buf) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }
  static void send_all(int c, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  static std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  void serve(int c) {
    std::string buf, path;
    while (read_request(c, buf, path)) {
      if (path == "/v1/models") {
        send_all(c, answer(R"({"object":"list","data":[{"id":"m","object":"model"}]})"));
      } else if (path == "/metrics") {
        send_all(c, answer("vllm:num_requests_running{model_name=\"m\"} 0\nvllm:num_requests_waiting{model_name=\"m\"} 0\n"));
      } else if (path == "/v1/completions") {
        const std::size_t n = completions_++;
        if (n < answers_.size()) {
          send_all(c, answers_[n]);
          break;
        }
        send_all(c, answer(R"({"id":"c","object":"text_completion","choices":[{"index":0,"text":"fine"}]})"));
      } else {
        send_all(c, answer("{}"));
      }
    }
    ::close(c);
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> completions_{0};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // only the accepter adds
};

// Requests and upstream answers no parser can hold: each exchange ends in an error answer, the
// router stays up, and the next completion succeeds.
TEST(RouterHostileE2e, UnparsableRequestsAndAnswersEndOnlyTheirExchange) {
  FakeVllm good;
  Router r({"--server", good.url(), "--no-handoff", "--health-interval", "60", "--scrape-interval", "60"});
  ASSERT_TRUE(r.up(1)) << r.log();

  const std::string head = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  const std::string json = kCompletion;
  char size[16];
  std::snprintf(size, sizeof size, "%zx", json.size());
  auto trailer = [&](std::size_t n) { return std::string(size) + "\r\n" + json + "\r\n0\r\nx-pad: " + std::string(n, 't') + "\r\n\r\n"; };
  struct Case {
    const char* name;
    std::string body;
    const char* status;
  };
  const std::vector<Case> requests = {
      {"64 KiB trailer field", trailer(64 << 10), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1 MiB trailer field", trailer(1 << 20), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1 MiB chunk extension", std::string(size) + ";x=" + std::string(1 << 20, 'e') + "\r\n" + json + "\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.name);
    vantu_router::http::testing::RawClient client(r.port(), 20s);
    client.try_send(head + c.body);
    client.shutdown_send();
    ASSERT_TRUE(client.read_to_close());
    EXPECT_EQ(status_line(client.buffer()), c.status);
    ASSERT_TRUE(r.running()) << r.log();
    EXPECT_EQ(r.complete().substr(0, 4), "200|") << r.log();
  }

  RawUpstream hostile({"HTTP/1.1 200 OK\r\nx-pad: " + std::string(64 << 10, 'h') + "\r\nContent-Length: 2\r\n\r\n{}",
                       "HTTP/1.1 200 OK\r\nx-pad: " + std::string(1 << 20, 'h') + "\r\nContent-Length: 2\r\n\r\n{}"});
  Router behind({"--server", hostile.url(), "--no-handoff", "--health-interval", "60", "--scrape-interval", "60"});
  ASSERT_TRUE(behind.up(1)) << behind.log();
  for (const char* name : {"64 KiB header line", "1 MiB header line"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(behind.complete().substr(0, 4), "502|") << behind.log();
    ASSERT_TRUE(behind.running()) << behind.log();
  }
  const std::string next = behind.complete();
  EXPECT_EQ(next.substr(0, 4), "200|") << behind.log();
  EXPECT_NE(next.find("fine"), std::string::npos) << next;
  EXPECT_EQ(hostile.completions(), 3u);
}

std::optional<std::size_t> rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return std::nullopt;
}

// One peer that declares a 64 MiB body and stops one byte short; the status it was answered.
std::string stalled_peer(std::uint16_t port, const std::string& pad) {
  const std::size_t length = 64u << 20;
  const int fd = vantu::e2e::connect_to(port);
  if (fd < 0) return "no connection";
  const std::string head = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(length) + "\r\n\r\n";
  std::string sent_head = head;
  std::size_t body_left = length - 1;
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    const bool sending = !sent_head.empty() || body_left > 0;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n <= 0 || got.find("\r\n") != std::string::npos) break;
      continue;
    }
    if (!sent_head.empty()) {
      const ssize_t n = ::send(fd, sent_head.data(), sent_head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent_head.erase(0, static_cast<std::size_t>(n));
    } else {
      const ssize_t n = ::send(fd, pad.data(), std::min(pad.size(), body_left), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) body_left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got.empty() ? "no answer" : status_line(got);
}

// 16 peers that each declare a 64 MiB body and stall one byte short: each is answered 408 or
// 503, the router's memory stays within the body budget (plus one body) over its idle figure the
// whole time, and ordinary completions are served meanwhile.
TEST(RouterHostileE2e, StalledBodiesStayWithinTheBudget) {
  FakeVllm good;
  Router r({"--server", good.url(), "--no-handoff", "--health-interval", "60", "--scrape-interval", "60"});
  ASSERT_TRUE(r.up(1)) << r.log();
  EXPECT_EQ(r.complete().substr(0, 4), "200|");
  const auto idle = rss_bytes(r.pid());
  ASSERT_TRUE(idle);

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{*idle};
  std::thread sampler([&] {
    while (sampling) {
      if (auto v = rss_bytes(r.pid())) peak = std::max(peak.load(), *v);
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string pad(1 << 20, 'p');
  std::vector<std::string> answers(16);
  std::vector<std::thread> peers;
  for (std::size_t i = 0; i < answers.size(); ++i) peers.emplace_back([&, i] { answers[i] = stalled_peer(r.port(), pad); });
  // Ordinary completions while the peers hold what they can.
  std::vector<std::string> served;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);  // spread over the stall
    served.push_back(r.complete());
  }
  for (auto& t : peers) t.join();
  sampling = false;
  sampler.join();

  const std::size_t budget = 256u << 20;
  const std::size_t over = peak.load() - *idle;
  const auto answered = [&](const char* status) { return std::count(answers.begin(), answers.end(), std::string(status)); };
  std::printf("router RSS idle %zu MiB, peak %zu MiB (+%zu MiB) with 16 stalled 64 MiB bodies; %td answered 408, %td 503\n",
              *idle >> 20, peak.load() >> 20, over >> 20, answered("HTTP/1.1 408 Request Timeout"),
              answered("HTTP/1.1 503 Service Unavailable"));
  EXPECT_LE(over, budget + (64u << 20));
  for (const auto& a : answers)
    EXPECT_TRUE(a == "HTTP/1.1 408 Request Timeout" || a == "HTTP/1.1 503 Service Unavailable") << a;
  for (const auto& s : served) EXPECT_EQ(s.substr(0, 4), "200|") << s;
  ASSERT_TRUE(r.running()) << r.log();
  EXPECT_EQ(r.complete().substr(0, 4), "200|");
}

// With the store down, a split request writes a handful of warnings rather than one per poll,
// its record and a metric tell the failure, and the start-up warned once that the store cannot
// be reached.
TEST(RouterHostileE2e, StoreDownWarnsAFewTimes) {
  const std::uint16_t closed = free_port();  // nothing listens there
  char tmpl[] = "/tmp/router_hostile_e2e_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string store = "127.0.0.1:" + std::to_string(closed);
  std::ofstream(dir + "/client.yaml") << "servers: [\"" << store << "\"]\ntransport: tcp\nrdma_devices: []\n";
  FakeVllm prefill, decode;
  Router r({"--server", prefill.url(), "--server", decode.url(), "--aggregate-below", "0", "--handoff-timeout", "2",
            "--health-interval", "60", "--scrape-interval", "60"},
           {"VANTU_CONFIG=" + dir + "/client.yaml"});
  ASSERT_TRUE(r.up(2)) << r.log();
  EXPECT_TRUE(eventually([&] { return r.count("hand-off store cannot be reached") == 1; })) << r.log();
  EXPECT_NE(r.log().find(store), std::string::npos);

  const std::string long_prompt = std::string(R"({"model":"m","prompt":")") + std::string(8192, 'a') + R"(","max_tokens":4})";
  EXPECT_EQ(r.complete(long_prompt).substr(0, 4), "200|") << r.log();
  ASSERT_TRUE(eventually([&] { return !r.records().empty(); }));
  const auto record = r.records().back();
  EXPECT_EQ(record["fields"]["decision"], "split") << record.dump();
  EXPECT_EQ(record["fields"]["handoff"], "timeout") << record.dump();
  EXPECT_NE(record["fields"].value("handoff_error", ""), "") << record.dump();
  const std::size_t warnings = r.count("hand-off marker probe failed") + r.count("hand-off probe failed on one server");
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 4u) << r.log();
  EXPECT_NE(r.metric("vantu_router_handoff_probe_failures_total"), "0");
  EXPECT_EQ(r.count("hand-off store cannot be reached"), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
