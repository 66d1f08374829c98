/*
 * Checks the step metrics from two sides: a StepMetrics and a ScrapeServer built directly, then
 * the decisions of init_with driven through a map that stands for the environment and a sink that
 * captures the log. The set-up test is one long sequence because the recorder is process-wide: the
 * cases that must leave it null run before the one that installs it, and the repeated installation
 * comes last. Assertions match lines of the exposition text, taken from encode() or fetched over a
 * loopback socket with http_get.
 */
#include "client/src/observability.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "common/src/log.hpp"
#include "tests/e2e/e2e_ports.hpp"

namespace vantu_client::observability {
namespace {

// A plain HTTP GET against 127.0.0.1:port; the whole answer, headers included.
std::string http_get(std::uint16_t port, const std::string& path = "/metrics") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a receive time-out, a server that accepts but stays silent would hang the test. After
  // 5 seconds recv fails and whatever has arrived is returned.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // An empty answer is how the set-up test recognises that nothing listens on the port.
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

using vantu::e2e::free_port;

TEST(StepMetrics, FamiliesAndZeroByteSteps) {
  auto m = StepMetrics::create();
  ASSERT_TRUE(m);
  (*m)->record("get", "total", 1234, 0.002);
  (*m)->record("get", "total", 1000, 0.004);
  (*m)->record("put", "ensure_conn", 0, 0.001);
  // The two "get" records share one series, so its count is 2 and its bytes are 1234 + 1000 =
  // 2234.
  std::string text = (*m)->encode();
  EXPECT_NE(text.find("# TYPE vantu_client_step_seconds summary"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE vantu_client_step_count counter"), std::string::npos);
  EXPECT_NE(text.find("# TYPE vantu_client_step_bytes_total counter"), std::string::npos);
  EXPECT_NE(text.find("vantu_client_step_count{op=\"get\",step=\"total\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("vantu_client_step_count{op=\"put\",step=\"ensure_conn\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("vantu_client_step_bytes_total{op=\"get\",step=\"total\"} 2234\n"), std::string::npos);
  // A step that moved 0 bytes still counts as an execution but must not create a byte series.
  EXPECT_EQ(text.find("vantu_client_step_bytes_total{op=\"put\""), std::string::npos);
  for (const char* q : {"0", "0.5", "0.9", "0.95", "0.99", "0.999", "1"})
    EXPECT_NE(text.find(std::string("vantu_client_step_seconds{op=\"get\",step=\"total\",quantile=\"") + q + "\"}"),
              std::string::npos)
        << q;
  EXPECT_NE(text.find("vantu_client_step_seconds_count{op=\"get\",step=\"total\"} 2\n"), std::string::npos);
  // The line end is left out of the match, since a floating-point 0.002 + 0.004 may print further
  // digits after 0.006.
  EXPECT_NE(text.find("vantu_client_step_seconds_sum{op=\"get\",step=\"total\"} 0.006"), std::string::npos);
}

TEST(StepMetrics, ScrapeServerAnswersGetOnly) {
  // Port 0 lets the kernel pick a free port, which the test then learns from port().
  auto srv = ScrapeServer::start(*vantu::yaml::SocketAddress::parse("127.0.0.1:0"), [] { return std::string("x 1\n"); });
  ASSERT_TRUE(srv) << srv.error().render();
  std::string r = http_get((*srv)->port());
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\nx 1\n"));
}

TEST(StepMetrics, SecondsSinceNeverNegative) {
  // A start one hour ahead would give a negative difference; it must come out as exactly 0.
  EXPECT_EQ(seconds_since(std::chrono::steady_clock::now() + std::chrono::hours(1)), 0.0);
  EXPECT_GE(seconds_since(std::chrono::steady_clock::now() - std::chrono::milliseconds(5)), 0.005);
}

// The set-up decisions in order; the last ones install the one process-wide exporter.
TEST(ObservabilityInit, WarningsAndTheScrapeEndpoint) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  using Env = std::map<std::string, std::string>;
  // Each run clears the sink first, so the returned records belong to that one init_with call.
  auto run = [&](Env env) {
    capture->clear();
    detail::init_with([env](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    return capture->records();
  };
  const std::uint16_t port = free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);

  // With no variable set, the exporter stays off and logs nothing.
  EXPECT_TRUE(run({}).empty());

  // OTLP asked (even empty, even beside a Prometheus bind): only its warning, nothing served.
  for (Env env : {Env{{"VANTU_OTEL_ENDPOINT", ""}}, Env{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4317"}},
                  Env{{"VANTU_OTEL_ENDPOINT", "http://c:4317"}, {"VANTU_PROMETHEUS_BIND", bind}}}) {
    auto r = run(env);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, vantu::log::Level::Warn);
    EXPECT_EQ(r[0].target, "vantu_client::observability");
    EXPECT_EQ(r[0].message, "vantu-client: OTLP init failed");
    EXPECT_EQ(r[0].fields[0].first, "endpoint");
    EXPECT_EQ(detail::recorder(), nullptr);
  }
  // The last case above also named this bind address, so a refused connection here shows that the
  // OTLP request suppressed the listener.
  EXPECT_TRUE(http_get(port).empty());

  // A host name is not a socket address.
  auto r = run({{"VANTU_PROMETHEUS_BIND", "localhost:9464"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message, "vantu-client: Prometheus init failed");
  EXPECT_EQ(r[0].fields[0],
            (std::pair<std::string, std::string>{"error",
                                                 "invalid prometheus bind address `localhost:9464` (expected `host:port`)"}));
  EXPECT_EQ(r[0].fields[1], (std::pair<std::string, std::string>{"bind", "localhost:9464"}));

  // A port already taken.
  {
    // The holder must stay in scope while init_with runs, because it is what keeps the port
    // occupied.
    auto holder = ScrapeServer::start(*vantu::yaml::SocketAddress::parse("127.0.0.1:0"), [] { return std::string(); });
    ASSERT_TRUE(holder);
    auto taken = "127.0.0.1:" + std::to_string((*holder)->port());
    r = run({{"VANTU_PROMETHEUS_BIND", taken}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "vantu-client: Prometheus init failed");
    EXPECT_TRUE(r[0].fields[0].second.starts_with("install prometheus recorder: ")) << r[0].fields[0].second;
    // A failed bind must leave no recorder behind, or the installation further down would be
    // refused as a second one.
    EXPECT_EQ(detail::recorder(), nullptr);
  }

  // Steps before an exporter exists are dropped.
  record_step("get", "total", 99, 0.5);
  r = run({{"VANTU_PROMETHEUS_BIND", bind}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, vantu::log::Level::Info);
  EXPECT_EQ(r[0].message, "vantu-client: Prometheus scrape endpoint installed");
  ASSERT_NE(detail::recorder(), nullptr);
  record_step("get", "total", 4096, 0.001);
  record_step("get", "ensure_conn", 0, 0.0001);
  std::string scrape = http_get(port);
  // The count is 1 and not 2, and the bytes are 4096 without the earlier 99, because the step
  // recorded before the installation was dropped.
  EXPECT_NE(scrape.find("vantu_client_step_count{op=\"get\",step=\"total\"} 1\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("vantu_client_step_bytes_total{op=\"get\",step=\"total\"} 4096\n"), std::string::npos);
  EXPECT_EQ(scrape.find("vantu_client_step_bytes_total{op=\"get\",step=\"ensure_conn\"}"), std::string::npos);

  // A second installation in the same process starts no second listener.
  StepMetrics* first = detail::recorder();
  r = run({{"VANTU_PROMETHEUS_BIND", "127.0.0.1:" + std::to_string(free_port())}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].fields[0].second.starts_with("install prometheus recorder")) << r[0].fields[0].second;
  // The failed second attempt must leave the first recorder in place, not replace or clear it.
  EXPECT_EQ(detail::recorder(), first);
  vantu::log::replace_for_test(nullptr);
}

}  // namespace
}  // namespace vantu_client::observability
