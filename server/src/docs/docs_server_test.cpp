#include "server/src/docs/docs_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <thread>

#include "assets/src/archive.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantu::main_linux::docs;
namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

vantu_assets::Archive site() {
  vantu_assets::Archive a;
  for (const char* p : {"index.html", "operate/cli/index.html", "404/index.html", "404.html", "sitemap.xml",
                        "assets/site.css", "guide.html", "a b/index.html"}) {
    a.put(p, bytes(std::string("page:") + p));
  }
  return a;
}

TEST(DocsRequest, PathOfTheRequestLine) {
  struct Case {
    std::string_view request, path;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "/"},
      {"GET /?lang=en HTTP/1.1\r\n", "/"},
      {"GET", "/"},
      {"", "/"},
      {"GET /ope", "/ope"},
      {"POST /operate/cli HTTP/1.1\r\n", "/operate/cli"},
      {"GET   \t/x   HTTP/1.0\n", "/x"},
      {"GET /operate%2Fcli HTTP/1.1", "/operate/cli"},
      {"GET /a%20b/ HTTP/1.1", "/a b/"},
      {"GET /%2f%2F HTTP/1.1", "///"},
      {"GET /100% HTTP/1.1", "/100%"},
      {"GET /%zz%4 HTTP/1.1", "/%zz%4"},
      {"GET /%41%4a%4A HTTP/1.1", "/AJJ"},
      {"GET /%ff HTTP/1.1", "/\xEF\xBF\xBD"},
      {"GET /\xC3\xA9t\xE9 HTTP/1.1", "/\xC3\xA9t\xEF\xBF\xBD"},
      {"GET\r\n/x HTTP/1.1", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.request), c.path) << c.request;
}

TEST(DocsRequest, Candidates) {
  using V = std::vector<std::string>;
  EXPECT_EQ(candidates("/"), V{"index.html"});
  EXPECT_EQ(candidates(""), V{"index.html"});
  EXPECT_EQ(candidates("///"), V{"index.html"});
  EXPECT_EQ(candidates("/operate/"), V{"operate/index.html"});
  EXPECT_EQ(candidates("//operate/cli"), (V{"operate/cli", "operate/cli/index.html", "operate/cli.html"}));
}

TEST(DocsRequest, ResolvesAgainstTheSite) {
  const vantu_assets::Archive a = site();
  struct Case {
    std::string_view request, status, type, body;
  } cases[] = {
      {"GET / HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:index.html"},
      {"GET /operate/cli HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:operate/cli/index.html"},
      {"GET /operate/cli/ HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:operate/cli/index.html"},
      {"GET //operate/cli HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:operate/cli/index.html"},
      {"GET /operate%2Fcli HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:operate/cli/index.html"},
      {"GET /index HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:index.html"},
      {"GET /guide HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:guide.html"},
      {"GET /404 HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:404/index.html"},
      {"GET /a%20b/ HTTP/1.1", "200 OK", "text/html; charset=utf-8", "page:a b/index.html"},
      {"GET /sitemap.xml HTTP/1.1", "200 OK", "application/octet-stream", "page:sitemap.xml"},
      {"GET /assets/site.css HTTP/1.1", "200 OK", "text/css; charset=utf-8", "page:assets/site.css"},
      {"GET /ope", "404 Not Found", "text/html; charset=utf-8", "page:404.html"},
      {"GET /Index.html HTTP/1.1", "404 Not Found", "text/html; charset=utf-8", "page:404.html"},
      // Paths name archive entries only: nothing outside the site is reachable.
      {"GET /../../etc/passwd HTTP/1.1", "404 Not Found", "text/html; charset=utf-8", "page:404.html"},
      {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1", "404 Not Found", "text/html; charset=utf-8", "page:404.html"},
      {"GET /operate/../index.html HTTP/1.1", "404 Not Found", "text/html; charset=utf-8", "page:404.html"},
  };
  for (const auto& c : cases) {
    const Response r = resolve(a, request_path(c.request));
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.content_type, c.type) << c.request;
    EXPECT_EQ(text(r.body), c.body) << c.request;
  }
}

TEST(DocsRequest, MissingPageWithoutA404Page) {
  vantu_assets::Archive a;
  a.put("index.html", bytes("home"));
  const Response r = resolve(a, "/nothing");
  EXPECT_EQ(r.status, "404 Not Found");
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(text(r.body), "not found\n");
}

TEST(DocsRequest, EmptyArchiveServesTheBuiltinPageEverywhere) {
  const vantu_assets::Archive empty;
  for (std::string_view path : {"/", "/operate/cli", "/missing", "/sitemap.xml"}) {
    const Response r = resolve(empty, path);
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(text(r.body), builtin_page());
  }
  const std::string_view page = builtin_page();
  EXPECT_NE(page.find("<title>vantu doc</title>"), std::string_view::npos);
  EXPECT_NE(page.find("<h1>Docs not bundled</h1>"), std::string_view::npos);
  EXPECT_NE(page.find("max-width: 640px"), std::string_view::npos);
  EXPECT_NE(page.find("zstd"), std::string_view::npos);
}

// One connection served by handle_connection on a private reactor; the client side is a plain
// blocking socket with receive timeouts.
class DocsConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    if (thread_.joinable()) thread_.join();
  }

  // Connects, then serves the accepted connection in the background with these limits.
  void serve(ConnectionLimits limits) {
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    tcp::socket s = acceptor_.accept();
    result_ = asio::co_spawn(io_, handle_connection(std::move(s), archive_, limits), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(client_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything until the server closes; nothing when a receive fails (timeout or reset).
  std::optional<std::string> read_to_close() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  vantu::Status outcome(std::chrono::milliseconds bound = 20s) {
    if (result_.wait_for(bound) != std::future_status::ready) return vantu::fail("connection task did not end");
    return result_.get();
  }

  vantu_assets::Archive archive_ = site();
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  int client_ = -1;
  std::future<vantu::Status> result_;
  std::thread thread_;
};

TEST_F(DocsConnection, ExactlyTheThreeHeaders) {
  serve({});
  send_all("HEAD /operate/cli HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto got = read_to_close();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 27\r\n"
            "Cache-Control: no-store\r\n\r\npage:operate/cli/index.html");
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(DocsConnection, SilentPeerIsClosedAtTheReadBound) {
  serve({.read = 100ms, .drain = 100ms});
  auto got = read_to_close();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(DocsConnection, PeerClosingFirstEndsSilently) {
  serve({});
  ::shutdown(client_, SHUT_WR);
  auto got = read_to_close();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(outcome().has_value());
}

TEST_F(DocsConnection, UnreadRequestBytesDoNotResetTheResponse) {
  // The request head plus a large body that is never read: the response must still arrive whole.
  serve({.read = 10000ms, .drain = 300ms});
  std::string request = "POST /operate/cli HTTP/1.1\r\nContent-Length: 60000\r\n\r\n";
  request.append(60000, 'x');
  send_all(request);
  auto got = read_to_close();
  ASSERT_TRUE(got.has_value()) << "the connection was reset";
  EXPECT_TRUE(got->ends_with("\r\n\r\npage:operate/cli/index.html")) << *got;
  EXPECT_TRUE(outcome().has_value());
}

// After the answer the server reads what the peer still sends only until the drain bound; a peer
// that keeps sending, slowly or in bursts, never holds the connection past it.
TEST_F(DocsConnection, TricklingPeerIsClosedAtTheDrainBound) {
  struct Case {
    const char* what;
    std::chrono::milliseconds every;  // 0: one byte, then silence
  } cases[] = {{"one byte, then silence", 0ms}, {"a byte every 20 ms", 20ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve({.read = 10000ms, .drain = 100ms});
    send_all("GET / HTTP/1.1\r\n\r\n");
    // The answer ends with the server's half-close; the connection itself stays open until the drain ends.
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client_, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(answer.ends_with("page:index.html")) << answer;
    send_all("x");
    if (c.every > 0ms) {
      while (result_.wait_for(c.every) != std::future_status::ready) {
        if (::send(client_, "x", 1, MSG_NOSIGNAL) != 1) break;  // closed by the server
      }
    }
    EXPECT_TRUE(outcome(5s).has_value());
    TearDown();
    client_ = -1;
    io_.restart();
  }
}

// The drain bound passes while the server is busy: its next read of the peer's bytes must not be
// a read without a bound. The reactor is held so that the expiry lands between two reads.
TEST_F(DocsConnection, DrainBoundThatPassesBetweenTwoReadsStillEndsTheConnection) {
  constexpr auto kDrain = 50ms;
  serve({.read = 10000ms, .drain = kDrain});
  send_all("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(read_to_close().has_value());
  std::promise<std::chrono::steady_clock::time_point> held;
  std::promise<void> release;
  asio::post(io_, [&, go = release.get_future()] {
    held.set_value(std::chrono::steady_clock::now());
    go.wait();
  });
  const auto since = held.get_future().get();
  // More than one read takes: the second read finds its bytes at once, after the bound passed.
  send_all(std::string(10000, 'x'));
  std::this_thread::sleep_until(since + kDrain + 10ms);
  release.set_value();
  EXPECT_TRUE(outcome(5s).has_value()) << "the connection outlived its drain bound";
}

}  // namespace
