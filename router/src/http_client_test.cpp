#include "router/src/http_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "router/src/http_test_util.hpp"

extern char** environ;

namespace vantu_router::http_client {
namespace {

using http::testing::FedStream;
using http::testing::TestServer;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on its own io_context threads and waits for it (bounded).
template <class T>
T run(asio::io_context& io, std::function<asio::awaitable<T>()> body) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(io, body(), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  if (f.wait_for(20s) != std::future_status::ready) {
    // The coroutine still refers to this frame: end the program rather than wait for ever.
    std::fprintf(stderr, "%s: a client call did not end within 20 s\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::abort();
  }
  return f.get();
}

// The body of a GET of `url` through `c`, or the error's text.
std::string get_body(asio::io_context& io, Client& c, const std::string& url) {
  return run<std::string>(io, [&]() -> asio::awaitable<std::string> {
    // Named: g++ 12 mishandles class temporaries built inside a co_await expression.
    Request req{"GET", url, {}, "", std::nullopt};
    auto r = co_await c.send(std::move(req));
    if (!r) co_return r.error().render();
    auto all = co_await r->read_all(1 << 20);
    co_return all ? *all : all.error().render();
  });
}

// Bytes that differ from position to position, so that a lost, doubled or moved run shows.
std::string patterned(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Fixture {
  std::shared_ptr<FedStream> stream;
  std::set<std::string> peers;
  std::mutex mu;
  std::unique_ptr<TestServer> server;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;

  Fixture() {
    server = std::make_unique<TestServer>([this](asio::any_io_executor ex) {
      auto r = std::make_shared<http::Routes>();
      stream = std::make_shared<FedStream>(ex);
      r->add("GET", "/health", [this](http::Request req) -> asio::awaitable<http::Response> {
        {
          std::lock_guard lock(mu);
          peers.insert(req.peer.to_string());
        }
        co_return http::Response::text(200, "ok\n");
      });
      r->add("POST", "/echo", [](http::Request req) -> asio::awaitable<http::Response> {
        auto res = http::Response::text(200, req.body);
        if (auto v = http::find_header(req.headers, "x-request-id")) res.headers.emplace_back("x-request-id", std::string(*v));
        co_return res;
      });
      r->add("GET", "/slow", [this](http::Request) -> asio::awaitable<http::Response> {
        http::Response res;
        res.stream = stream;
        co_return res;
      });
      r->add("GET", "/big", [](http::Request) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, patterned(5u << 20, 1));
      });
      r->add("GET", "/moved", [](http::Request) -> asio::awaitable<http::Response> {
        http::Response res = http::Response::empty(302);
        res.headers.emplace_back("location", "/health");
        co_return res;
      });
      return r;
    });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Fixture() {
    work.reset();
    // The fed stream's channel runs on the server's executor: it goes before the server does.
    server->watch().signal();
    server->wait_all_closed(10s);
    stream.reset();
    server.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
  std::shared_ptr<Client> client(Options o = {}) { return *Client::create(io.get_executor(), o); }
};

TEST(HttpClient, BodiesAndPooledConnections) {
  Fixture fx;
  auto c = fx.client();
  for (int i = 0; i < 3; ++i) {
    auto body = run<std::string>(fx.io, [&]() -> asio::awaitable<std::string> {
      Request req{"GET", fx.url("/health"), {}, "", std::nullopt};
      auto r = co_await c->send(std::move(req));
      if (!r) co_return r.error().render();
      EXPECT_EQ(r->status(), 200u);
      auto all = co_await r->read_all(1 << 20);
      if (!all) co_return all.error().render();
      co_return *all;
    });
    EXPECT_EQ(body, "ok\n");
    EXPECT_EQ(c->idle_connections("http", "127.0.0.1", fx.server->port()), 1u);
  }
  EXPECT_EQ(fx.peers.size(), 1u);  // one connection served all three
  Request echo{"POST", fx.url("/echo"), {}, "hello", std::nullopt};
  echo.headers.emplace_back("x-request-id", "r7");
  echo.headers.emplace_back("content-type", "text/plain");
  auto echoed = run<std::string>(fx.io, [&]() -> asio::awaitable<std::string> {
    auto r = co_await c->send(echo);
    if (!r) co_return r.error().render();
    auto all = co_await r->read_all(1 << 20);
    co_return std::string(*http::find_header(r->headers(), "x-request-id")) + ":" + *all;
  });
  EXPECT_EQ(echoed, "r7:hello");
}

// A server that closed an idle pooled connection: the client sees the close before it writes on
// the connection again, instead of sending a request into it and retrying after the failure. A
// live idle connection is still reused after the check.
TEST(HttpClient, IdleConnectionsClosedByTheServerAreNotWrittenTo) {
  using asio::ip::tcp;
  asio::io_context sio;
  tcp::acceptor acceptor(sio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> stray{0};  // request bytes that arrived on a connection after its close
  std::promise<void> first_closed;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      tcp::socket s(sio);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        got.append(buf, n);
      }
      asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
      if (i == 1) return;
      s.shutdown(tcp::socket::shutdown_send, ec);  // keep-alive answered, then the close
      first_closed.set_value();
      // What the client sends here now went into a closed connection; the client's own close ends it.
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (!ec && n > 0) ++stray;
    }
  });

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  Options o;
  o.idle_check_after = 0ns;  // every reuse is checked
  auto c = *Client::create(io.get_executor(), o);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  EXPECT_EQ(get_body(io, *c, url), "ok");
  ASSERT_EQ(first_closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(get_body(io, *c, url), "ok");
  server.join();
  EXPECT_EQ(stray.load(), 0);

  {
    Fixture fx;
    auto live = *Client::create(fx.io.get_executor(), o);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(get_body(fx.io, *live, fx.url("/health")), "ok\n");
    EXPECT_EQ(fx.peers.size(), 1u);
  }
  work.reset();
  t.join();
}

TEST(HttpClient, StreamsPieceByPieceAndTimesOut) {
  Fixture fx;
  Options o;
  o.read_timeout = 300ms;
  auto c = fx.client(o);
  std::string log = run<std::string>(fx.io, [&]() -> asio::awaitable<std::string> {
    Request req{"GET", fx.url("/slow"), {}, "", std::nullopt};
      auto r = co_await c->send(std::move(req));
    if (!r) co_return r.error().render();
    std::string seen;
    fx.stream->push("first");
    auto a = co_await r->next_chunk();
    if (!a || !*a) co_return std::string("no first piece");
    seen += **a + "|";  // arrived before the second piece was even produced
    fx.stream->push("second");
    auto b = co_await r->next_chunk();
    if (!b || !*b) co_return std::string("no second piece");
    seen += **b + "|";
    // Nothing more within the read time-out: the body fails.
    auto c2 = co_await r->next_chunk();
    if (c2) seen += "more";
    else seen += c2.error().message();
    co_return seen;
  });
  EXPECT_EQ(log, "first|second|error reading a body from connection: operation timed out");

  Options t;
  auto total = fx.client(t);
  auto err = run<std::string>(fx.io, [&]() -> asio::awaitable<std::string> {
    Request req{"GET", fx.url("/slow"), {}, "", 200ms};
      auto r = co_await total->send(std::move(req));
    if (!r) co_return r.error().message();
    auto all = co_await r->read_all(1 << 20);
    if (all) co_return std::string("complete");
    co_return all.error().message();
  });
  EXPECT_EQ(err, "error reading a body from connection: operation timed out");
  fx.stream->finish();  // the server's two relays end; their clients are gone
  fx.stream->finish();
}

// Bodies far larger than one read, sized and chunked, come out whole and in order, in frames of
// at most 256 KiB, and leave their connection fit for the next response.
TEST(HttpClient, LargeBodiesArriveWholeInBoundedFrames) {
  Fixture fx;
  auto c = fx.client();
  struct Got {
    std::string body;
    std::size_t largest = 0;
    std::string error;
  };
  auto fetch = [&](const char* path) {
    return run<Got>(fx.io, [&]() -> asio::awaitable<Got> {
      Got g;
      Request req{"GET", fx.url(path), {}, "", 20s};
      auto r = co_await c->send(std::move(req));
      if (!r) {
        g.error = r.error().message();
        co_return g;
      }
      while (true) {
        auto piece = co_await r->next_chunk();
        if (!piece) {
          g.error = piece.error().message();
          co_return g;
        }
        if (!*piece) co_return g;
        g.largest = std::max(g.largest, (*piece)->size());
        g.body += **piece;
      }
    });
  };
  const std::string sized = patterned(5u << 20, 1);
  for (int i = 0; i < 2; ++i) {  // the second runs on the pooled connection
    Got g = fetch("/big");
    EXPECT_EQ(g.error, "");
    EXPECT_TRUE(g.body == sized) << "sized body differs, " << g.body.size() << " bytes";
    EXPECT_LE(g.largest, 256u << 10);
    EXPECT_EQ(c->idle_connections("http", "127.0.0.1", fx.server->port()), 1u);
  }

  // Chunks of awkward sizes, all sent before the client reads: the frames cut across them.
  std::string expected;
  std::uint32_t seed = 2;
  for (std::size_t n : {1u, 7u, 65535u, 65536u, 65537u, 300000u, 3u, 1u << 20, 262144u, 5u}) {
    std::string piece = patterned(n, seed++);
    expected += piece;
    fx.stream->push(std::move(piece));
  }
  fx.stream->finish();
  Got g = fetch("/slow");
  EXPECT_EQ(g.error, "");
  EXPECT_TRUE(g.body == expected) << "chunked body differs, " << g.body.size() << " of " << expected.size() << " bytes";
  EXPECT_LE(g.largest, 256u << 10);
  Got again = fetch("/big");
  EXPECT_TRUE(again.body == sized) << again.error;
}

TEST(HttpClient, NoRedirectsAndConnectFailures) {
  Fixture fx;
  auto c = fx.client();
  auto status = run<unsigned>(fx.io, [&]() -> asio::awaitable<unsigned> {
    Request req{"GET", fx.url("/moved"), {}, "", std::nullopt};
      auto r = co_await c->send(std::move(req));
    co_return r ? r->status() : 0u;
  });
  EXPECT_EQ(status, 302u);
  EXPECT_TRUE(fx.peers.empty());  // the Location was not followed

  // A port nobody listens on (bound, never listening).
  asio::io_context tmp;
  asio::ip::tcp::acceptor closed(tmp, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto msg = run<std::string>(fx.io, [&]() -> asio::awaitable<std::string> {
    Request req{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "", std::nullopt};
      auto r = co_await c->send(std::move(req));
    if (r) co_return std::string("connected");
    co_return r.error().message();
  });
  EXPECT_EQ(msg.rfind("error trying to connect: ", 0), 0u) << msg;
  auto bad = run<std::string>(fx.io, [&]() -> asio::awaitable<std::string> {
    Request req{"GET", "ftp://127.0.0.1/", {}, "", std::nullopt};
      auto r = co_await c->send(std::move(req));
    if (r) co_return std::string("sent");
    co_return r.error().message();
  });
  EXPECT_EQ(bad, "builder error: ftp://127.0.0.1/ is not an http or https URL");
}


// Upstream answers no parser can hold (a header line or a trailer of 64 KiB and more, a long
// chunk extension) fail their own call with an error; the client goes on calling.
TEST(HttpClient, HostileAnswersFailOnlyTheirCall) {
  using asio::ip::tcp;
  const std::string mib(1 << 20, 'h');
  auto header_line = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nx-pad: " + std::string(n, 'h') + "\r\nContent-Length: 2\r\n\r\nok";
  };
  auto trailer = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nx-pad: " + std::string(n, 't') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"60,000-byte header line", header_line(60000), true},
      {"64 KiB header line", header_line(64 << 10), false},
      {"1 MiB header line", header_line(1 << 20), false},
      {"64 KiB trailer field", trailer(64 << 10), false},
      {"1 MiB chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" + mib + "\r\nok\r\n0\r\n\r\n", false},
  };
  asio::io_context sio;
  tcp::acceptor acceptor(sio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    for (const auto& c : cases) {
      tcp::socket s(sio);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
      }
      asio::write(s, asio::buffer(c.answer), ec);  // the client may give up and close first
      s.shutdown(tcp::socket::shutdown_send, ec);
      // Until the client closes, or for a bounded time: a client that wrongly kept the answer
      // keeps its connection pooled.
      pollfd pfd{s.native_handle(), POLLIN, 0};
      while (!ec && ::poll(&pfd, 1, 5000) > 0) s.read_some(asio::buffer(buf), ec);
    }
  });
  Fixture fx;
  auto c = fx.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string got = get_body(fx.io, *c, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(got == "ok", k.ok) << got;
    EXPECT_EQ(get_body(fx.io, *c, fx.url("/health")), "ok\n");
  }
  server.join();
}

// A server on a link-local style address named with its interface ("[::1%1]", the loopback
// interface): the zone reaches the connection, and the Host header carries none.
TEST(HttpClient, ScopedIpv6AddressesAreReachable) {
  std::unique_ptr<TestServer> server;
  std::string host_seen;
  try {
    server = std::make_unique<TestServer>(
        [&](asio::any_io_executor) {
          auto r = std::make_shared<http::Routes>();
          r->add("GET", "/health", [&](http::Request req) -> asio::awaitable<http::Response> {
            host_seen = std::string(http::find_header(req.headers, "host").value_or(""));
            co_return http::Response::text(200, "ok\n");
          });
          return r;
        },
        http::ServerLimits{}, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  auto c = *Client::create(io.get_executor(), {});
  const std::string port = std::to_string(server->port());
  EXPECT_EQ(get_body(io, *c, "http://[::1%1]:" + port + "/health"), "ok\n");
  EXPECT_EQ(host_seen, "[::1]:" + port);
  EXPECT_EQ(c->idle_connections("http", "[::1%1]", server->port()), 1u);
  server.reset();
  work.reset();
  t.join();
}

// HTTPS against `openssl s_server` with a self-signed certificate: refused while the certificate
// is not trusted, served once the default trust store (SSL_CERT_FILE) holds it.
TEST(HttpClient, HttpsVerifiesAgainstTheDefaultTrustStore) {
  char tmpl[] = "/tmp/router_tls_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                          "-keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
  asio::io_context probe;
  asio::ip::tcp::acceptor a(probe, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(a.local_endpoint().port());
  a.close();
  std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + port, "-cert", cert, "-key", key};
  std::vector<char*> argv;
  for (auto& x : args) argv.push_back(x.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  struct Reap {
    pid_t pid;
    std::string dir;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::filesystem::remove_all(dir);
      ::unsetenv("SSL_CERT_FILE");
    }
  } reap{pid, dir};
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    asio::ip::tcp::socket s(probe);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))), ec);
    up = !ec;
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);

  Fixture fx;
  const std::string url = "https://127.0.0.1:" + port + "/";
  auto fetch = [&](std::shared_ptr<Client> c) {
    return run<std::string>(fx.io, [&]() -> asio::awaitable<std::string> {
      Request req{"GET", url, {}, "", 5s};
      auto r = co_await c->send(std::move(req));
      if (!r) co_return r.error().message();
      auto all = co_await r->read_all(1 << 20);
      if (!all) co_return all.error().message();
      co_return std::to_string(r->status());
    });
  };
  ::unsetenv("SSL_CERT_FILE");
  const std::string untrusted = fetch(fx.client());
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  EXPECT_EQ(fetch(fx.client()), "200");
}

}  // namespace
}  // namespace vantu_router::http_client
