#include "server/src/admin/admin_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/src/log.hpp"
#include "server/src/admin/admin_test_util.hpp"
#include "server/src/main_linux/runtime.hpp"
#include "tests/e2e/e2e_spawn.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantu::main_linux::AdminListener;
using namespace vantu::main_linux::admin;

bool have(const char* tool) { return vantu::e2e::shell_output(std::string("command -v ") + tool + " >/dev/null 2>&1").has_value(); }

class AdminServer : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<vantu::log::CaptureSink>();
    vantu::log::replace_for_test(capture_);
    auto rt = vantu::runtime::Runtime::build(2);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    // Requests are handled on the runtime's blocking pool, as in the server.
    vantu::runtime::set_current(rt_.get());
    state_ = fixture::make_state();
    dir_ = fs::temp_directory_path() / ("vantu-admin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (listener_) listener_->close();
    rt_->shutdown();
    vantu::runtime::set_current(nullptr);
    rt_.reset();
    vantu::log::replace_for_test(nullptr);
    fs::remove_all(dir_);
  }

  void start(std::shared_ptr<TlsConfig> tls = nullptr, ConnectionLimits limits = {}) {
    auto l = AdminListener::bind(rt_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.has_value()) << l.error().render();
    listener_ = std::move(*l);
    port_ = listener_->local_endpoint().port();
    boost::asio::co_spawn(rt_->executor(), listener_->serve(tls, state_, limits), boost::asio::detached);
  }

  int connect_client() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes (bounded by the receive timeout).
  static std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
  // One request in pieces, with a pause between them.
  std::string exchange(std::initializer_list<std::string_view> pieces, std::chrono::milliseconds pause = 0ms,
                       bool shut = false) const {
    const int fd = connect_client();
    bool first = true;
    for (auto p : pieces) {
      if (!first) std::this_thread::sleep_for(pause);
      first = false;
      send_all(fd, p);
    }
    if (shut) ::shutdown(fd, SHUT_WR);
    return read_all(fd);
  }
  std::size_t warnings(std::string_view needle) const { return capture_->count(needle); }

  std::shared_ptr<vantu::log::CaptureSink> capture_;
  std::unique_ptr<vantu::runtime::Runtime> rt_;
  std::shared_ptr<AdminState> state_;
  std::optional<AdminListener> listener_;
  std::uint16_t port_ = 0;
  fs::path dir_;
};

std::string status_line(const std::string& r) { return r.substr(0, r.find("\r\n")); }

TEST_F(AdminServer, HeadSplitOverSegmentsIsAnsweredWhole) {
  start();
  // The anti-forgery header arrives in the last of three writes: the whole head counts.
  const auto r = exchange({"POST /v1/drives/1/re", "set HTTP/1.1\r\nHost: x\r\n", "X-Requested-With: t\r\n\r\n"}, 150ms);
  EXPECT_EQ(status_line(r), "HTTP/1.1 404 Not Found");
  const auto h = exchange({"GET /v1/he", "alth HTTP/1.1\r\n", "\r\n"}, 150ms);
  EXPECT_EQ(status_line(h), "HTTP/1.1 200 OK");
  EXPECT_NE(h.find(R"({"status":"healthy")"), std::string::npos);
}

TEST_F(AdminServer, PartialHeadIsAnsweredForWhatArrived) {
  ConnectionLimits limits;
  limits.head = 300ms;
  start(nullptr, limits);
  // The peer stops sending: answered for the bytes it sent.
  EXPECT_EQ(status_line(exchange({"GET /v1/he"}, 0ms, true)), "HTTP/1.1 404 Not Found");
  // The peer goes quiet without closing: answered when the head deadline passes.
  EXPECT_EQ(status_line(exchange({"GET /v1/ready HTTP/1.1\r\n"})), "HTTP/1.1 200 OK");
  // Only a line feed pair: the Prometheus text.
  const auto m = exchange({"\r\n"}, 0ms, true);
  EXPECT_NE(m.find("Content-Type: text/plain\r\n"), std::string::npos);
  // Nothing at all: closed without a response.
  EXPECT_EQ(exchange({}), "");
  const auto text = exchange({"GET /v1/metrics HTTP/1.1\r\n\r\n"});
  EXPECT_NE(text.find("vantu_admin_requests_total{path=\"unknown\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("vantu_admin_requests_total{path=\"/v1/metrics\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vantu_admin_requests_total{path=\"/v1/ready\"} 1\n"), std::string::npos);
}

TEST_F(AdminServer, OnlyTheFirst4096BytesCount) {
  start();
  auto drives = std::make_shared<fixture::FakeDriveSet>();
  state_->drives = drives;
  const std::string filler = "X-Pad: " + std::string(4200, 'a') + "\r\n";
  const auto r = exchange({"POST /v1/drives/0/reset HTTP/1.1\r\n" + filler + "X-Requested-With: 1\r\n\r\n"});
  EXPECT_EQ(status_line(r), "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(drives->last_reset.has_value());
  const auto ok = exchange({"POST /v1/drives/0/reset?secure=1 HTTP/1.1\r\nX-Requested-With: 1\r\n\r\n"});
  EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
  EXPECT_EQ(drives->last_reset, (std::pair<std::uint32_t, bool>{0, true}));
}

TEST_F(AdminServer, PeersPastTheCapAreRefusedPolitely) {
  ConnectionLimits limits;
  limits.max_connections = 2;
  start(nullptr, limits);
  // Two peers that say nothing hold both seats (accepted in the order they connected).
  const int idle1 = connect_client(), idle2 = connect_client();
  const auto refused = exchange({"GET /v1/ready HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(refused.ends_with(std::string("\r\n\r\n") + std::string(kTooManyConnections))) << refused;
  EXPECT_NE(refused.find("Content-Type: text/plain\r\n"), std::string::npos);
  const auto again = exchange({"GET /v1/health HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(status_line(again), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(warnings("admin connections at their limit"), 1u) << "one line per streak of refusals";

  // A seat frees when its peer leaves; the next request is served.
  ::close(idle1);
  std::string served;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    served = exchange({"GET /v1/ready HTTP/1.1\r\n\r\n"});
    if (status_line(served) == "HTTP/1.1 200 OK") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
  EXPECT_TRUE(served.ends_with("\r\n\r\nok")) << served;
  ::close(idle2);
  // Refused peers were never counted as requests.
  const std::string text = state_->metrics->registry->encode();
  EXPECT_EQ(text.find("vantu_admin_requests_total{path=\"/v1/health\"}"), std::string::npos) << text;
}

class AdminTls : public AdminServer {
 protected:
  void SetUp() override {
    AdminServer::SetUp();
    if (!have("openssl") || !have("curl")) GTEST_SKIP() << "openssl and curl are needed to make and use a certificate";
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    ASSERT_TRUE(vantu::e2e::shell_output("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                    "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key_ + " -out " + cert_ + " 2>/dev/null")
                    .has_value());
  }
  std::optional<std::string> curl(const std::string& path) const {
    return vantu::e2e::shell_output("curl -sS --max-time 10 --cacert " + cert_ + " https://127.0.0.1:" + std::to_string(port_) + path);
  }
  std::string cert_, key_;
};

TEST_F(AdminTls, ServesOverTlsAndSurvivesAnAbortedHandshake) {
  auto tls = load_tls_config(cert_, key_);
  ASSERT_TRUE(tls.has_value()) << tls.error().render();
  ConnectionLimits limits;
  limits.handshake = 2s;
  start(*tls, limits);
  EXPECT_EQ(curl("/v1/ready"), "ok");
  EXPECT_EQ(curl("/v1/health").value_or(""),
            R"({"status":"healthy","rdma_active":false,"drives_online":0,"drives_offline":0,"drives_total":0})");

  // A client that connects and closes during the handshake: one warning, no response bytes.
  const int fd = connect_client();
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "");
  for (int i = 0; i < 500 && warnings("admin TLS handshake failed") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(warnings("admin TLS handshake failed: tls handshake eof"), 1u);
  EXPECT_EQ(warnings("admin TLS handshake failed"), 1u);
  // Plain HTTP on the TLS port fails the handshake with the library's text.
  EXPECT_EQ(exchange({"GET /v1/ready HTTP/1.1\r\n\r\n"}), "");
  for (int i = 0; i < 500 && warnings("admin TLS handshake failed") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(warnings("admin TLS handshake failed"), 2u);
  EXPECT_EQ(curl("/v1/ready"), "ok");
  // An idle client is dropped once the handshake deadline passes.
  const int idle = connect_client();
  EXPECT_EQ(read_all(idle), "");
  EXPECT_EQ(warnings("admin TLS handshake failed: tls handshake timed out"), 1u);
}

TEST_F(AdminTls, KeyKindsAndLoadErrors) {
  // PKCS#8 (the default), PKCS#1 and SEC1 keys load, with other PEM blocks skipped before them.
  const std::string rsa1 = (dir_ / "rsa1.pem").string();
  ASSERT_TRUE(vantu::e2e::shell_output("openssl rsa -in " + key_ + " -traditional -out " + rsa1 + " 2>/dev/null").has_value());
  const std::string ec_key = (dir_ / "ec.pem").string(), ec_cert = (dir_ / "ec_cert.pem").string();
  ASSERT_TRUE(vantu::e2e::shell_output("openssl ecparam -name prime256v1 -genkey -noout -out " + ec_key + " 2>/dev/null && openssl req -x509 -key " +
                  ec_key + " -days 1 -subj /CN=localhost -out " + ec_cert + " 2>/dev/null")
                  .has_value());
  const std::string with_params = (dir_ / "ec_params.pem").string();
  ASSERT_TRUE(vantu::e2e::shell_output("openssl ecparam -name prime256v1 -out " + with_params + " && cat " + ec_key + " >> " + with_params).has_value());
  EXPECT_TRUE(load_tls_config(cert_, key_).has_value());
  EXPECT_TRUE(load_tls_config(cert_, rsa1).has_value());
  EXPECT_TRUE(load_tls_config(ec_cert, ec_key).has_value());
  EXPECT_TRUE(load_tls_config(ec_cert, with_params).has_value());

  auto write = [&](const char* name, const std::string& text) {
    std::ofstream((dir_ / name).string()) << text;
    return (dir_ / name).string();
  };
  const std::string missing = (dir_ / "absent.pem").string();
  const std::string empty = write("empty.pem", "just text\n");
  const std::string broken = write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string cert, key, message;
    bool has_cause;
  } cases[] = {
      {missing, key_, "open TLS cert: " + missing, true},
      {empty, key_, "no certificates found in " + empty, false},
      {key_, key_, "no certificates found in " + key_, false},
      {broken, key_, "parse TLS cert: " + broken, true},
      {cert_, missing, "open TLS key: " + missing, true},
      {cert_, empty, "no private key in " + empty, false},
      {cert_, cert_, "no private key in " + cert_, false},
      {cert_, broken, "parse TLS key: " + broken, true},
  };
  for (const auto& c : cases) {
    auto r = load_tls_config(c.cert, c.key);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().causes().empty(), !c.has_cause) << c.message;
  }
  const std::string broken_key = write("broken_key.pem", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
  auto r = load_tls_config(cert_, broken_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "parse TLS key: " + broken_key);
  // A key that does not match the certificate fails with the library's text.
  EXPECT_FALSE(load_tls_config(cert_, ec_key).has_value());
}

}  // namespace
