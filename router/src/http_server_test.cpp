#include "router/src/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "router/src/http_test_util.hpp"

namespace vantu_router::http {
namespace {

using testing::FedStream;
using testing::RawClient;
using testing::TestServer;
namespace asio = boost::asio;

struct Fixture {
  std::atomic<int> handled{0};
  std::shared_ptr<FedStream> stream;
  std::string last_body;
  std::string last_peer;
  std::atomic<bool> hold_cancelled{false};
  std::promise<void> hold_started;

  std::shared_ptr<Routes> routes(asio::any_io_executor ex) {
    auto r = std::make_shared<Routes>();
    stream = std::make_shared<FedStream>(ex);
    r->add("GET", "/health", [this](Request req) -> asio::awaitable<Response> {
      ++handled;
      last_peer = req.peer.to_string();
      co_return Response::text(200, "ok\n");
    });
    r->add("POST", "/v1/completions", [this](Request req) -> asio::awaitable<Response> {
      ++handled;
      last_body = req.body;
      co_return Response::text(200, "done");
    });
    r->add("GET", "/slow", [this](Request) -> asio::awaitable<Response> {
      ++handled;
      Response res;
      res.headers.emplace_back("content-type", "text/event-stream");
      res.stream = stream;
      co_return res;
    });
    r->add("GET", "/hold", [this](Request) -> asio::awaitable<Response> {
      ++handled;
      hold_started.set_value();
      // Waits far longer than any test runs: only a cancellation ends the wait.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      hold_cancelled = ec == asio::error::operation_aborted;
      co_return Response::text(200, "held");
    });
    r->add("GET", "/throw", [](Request) -> asio::awaitable<Response> {
      throw std::runtime_error("handler bug");
      co_return Response::text(200, "unreachable");
    });
    r->add("POST", "/drain", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "post"); });
    r->add("GET", "/drain", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "get"); });
    return r;
  }
};

// A server whose routes can be built only once its executor exists.
struct Served {
  Fixture fx;
  std::unique_ptr<TestServer> server;
  explicit Served(ServerLimits limits = {}) {
    server = std::make_unique<TestServer>([this](asio::any_io_executor ex) { return fx.routes(ex); }, limits);
  }
  // The fed stream's channel runs on the server's executor: it goes before the server does.
  ~Served() {
    server->watch().signal();
    server->wait_all_closed(std::chrono::seconds(10));
    fx.stream.reset();
    server.reset();
  }
};

TEST(HttpServer, RoutingStatusesAndKeepAlive) {
  Served s;
  RawClient c(s.server->port());
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("ok\n"));
  EXPECT_EQ(c.buffer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(s.fx.last_peer.rfind("127.0.0.1:", 0), 0u);
  c.buffer().clear();
  // The same connection serves the next requests.
  c.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_EQ(c.buffer().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(c.buffer().find("Content-Length: 0\r\n"), std::string::npos);
  c.buffer().clear();
  c.send("DELETE /v1/completions HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_EQ(c.buffer().rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
  EXPECT_NE(c.buffer().find("allow: POST\r\n"), std::string::npos);
  c.buffer().clear();
  c.send("PUT /drain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_NE(c.buffer().find("allow: POST,GET,HEAD\r\n"), std::string::npos);
  c.buffer().clear();
  // HEAD of a GET route: the GET's headers, no body.
  c.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_NE(c.buffer().find("Content-Length: 3\r\n"), std::string::npos);
  c.buffer().clear();
  c.send("POST /v1/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(c.read_until("done"));
  EXPECT_EQ(c.buffer().find("ok\n"), std::string::npos);  // the HEAD answer carried no body
  EXPECT_EQ(s.fx.last_body, "abcde");
  EXPECT_FALSE(c.closed());
}

TEST(HttpServer, OversizedBodyIs413BeforeTheHandler) {
  ServerLimits limits;
  limits.body_limit = 1024;
  Served s(limits);
  {
    RawClient c(s.server->port());
    c.send("POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n");
    ASSERT_TRUE(c.read_to_close());
    EXPECT_EQ(c.buffer().rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << c.buffer();
  }
  {
    // Chunked: the limit is found while reading.
    RawClient c(s.server->port());
    std::string chunk(800, 'x');
    c.send("POST /v1/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n320\r\n" + chunk + "\r\n320\r\n" + chunk +
           "\r\n0\r\n\r\n");
    ASSERT_TRUE(c.read_to_close());
    EXPECT_EQ(c.buffer().rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << c.buffer();
  }
  {
    RawClient c(s.server->port());
    c.send("POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'));
    ASSERT_TRUE(c.read_until("done"));
  }
  EXPECT_EQ(s.fx.handled.load(), 1);
}

TEST(HttpServer, UnparsableRequestsAre400AndH2IsClosed) {
  Served s;
  for (const char* bad : {"GET / HTTP/1.1\r\nHost x\r\n\r\n", "G@T / HTTP/1.1\r\n\r\n",
                          "POST /v1/completions HTTP/1.1\r\nContent-Length: zz\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    RawClient c(s.server->port());
    c.send(bad);
    ASSERT_TRUE(c.read_to_close());
    EXPECT_EQ(c.buffer().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.buffer();
  }
  RawClient h2(s.server->port());
  h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00", 33));
  ASSERT_TRUE(h2.read_to_close());
  EXPECT_EQ(h2.buffer(), "");
  EXPECT_EQ(s.fx.handled.load(), 0);
}

TEST(HttpServer, UnfinishedHeaderClosesAtTheLimit) {
  ServerLimits limits;
  limits.header_timeout = std::chrono::milliseconds(200);
  Served s(limits);
  RawClient c(s.server->port(), std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(c.read_to_close());
  EXPECT_EQ(c.buffer(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(s.fx.handled.load(), 0);
}

// Waits up to 10 s for `done` to hold, looking every millisecond.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Status line of an answer, or the whole buffer when there is none.
std::string status_line(const std::string& b) {
  const auto eol = b.find("\r\n");
  return eol == std::string::npos ? b : b.substr(0, eol);
}

// A chunked body whose trailer, chunk extension or chunk size no parser can hold ends its own
// exchange with an answer; the server goes on serving.
TEST(HttpServer, HostileChunkedBodiesEndOnlyTheirExchange) {
  Served s;
  const std::string head = "POST /v1/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto trailer = [](std::size_t n) { return "3\r\nabc\r\n0\r\nx-pad: " + std::string(n, 't') + "\r\n\r\n"; };
  std::string many_fields = "3\r\nabc\r\n0\r\n";
  for (int i = 0; i < 3000; ++i) many_fields += "x-field-" + std::to_string(i) + ": 0123456789abcdef\r\n";
  many_fields += "\r\n";
  const std::string mib(1 << 20, 'e');
  struct Case {
    const char* name;
    std::string body;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"60,000-byte trailer field", trailer(60000), "HTTP/1.1 200 OK"},
      {"64 KiB trailer field", trailer(64 << 10), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1 MiB trailer field", trailer(1 << 20), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer fields past the header limit", many_fields, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1 MiB chunk extension", "3;x=" + mib + "\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"1 MiB last-chunk extension", "3\r\nabc\r\n0;x=" + mib + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunk size past 64 bits", "10000000000000000\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.server->port());
    client.try_send(head + c.body);
    client.shutdown_send();
    ASSERT_TRUE(client.read_to_close());
    EXPECT_EQ(status_line(client.buffer()), c.status);
    RawClient next(s.server->port());
    next.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(next.read_until("ok\n"));
  }
  EXPECT_EQ(s.fx.last_body, "abc");
}

// A handler that fails is answered 500 and ends only its own exchange.
TEST(HttpServer, AFailingHandlerIs500) {
  Served s;
  RawClient c(s.server->port());
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_to_close());
  EXPECT_EQ(status_line(c.buffer()), "HTTP/1.1 500 Internal Server Error");
  RawClient next(s.server->port());
  next.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(next.read_until("ok\n"));
}

// A body whose peer stops sending is answered 408 at the body time limit and gives back its
// share of the budget.
TEST(HttpServer, StalledBodyIs408AtTheBodyLimit) {
  ServerLimits limits;
  limits.body_timeout = std::chrono::milliseconds(200);
  limits.budget = BodyBudget::create({});
  Served s(limits);
  const std::string post = "POST /v1/completions HTTP/1.1\r\nHost: x\r\n";
  for (const std::string& stalled : {post + "Content-Length: 100000\r\n\r\n" + std::string(5000, 'a'),
                                     post + "Content-Length: 100\r\n\r\n",
                                     post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\nabc"}) {
    SCOPED_TRACE(stalled.substr(post.size(), 30));
    {
      RawClient c(s.server->port(), std::chrono::seconds(10));
      c.send(stalled);
      ASSERT_TRUE(c.read_to_close());
      EXPECT_EQ(status_line(c.buffer()), "HTTP/1.1 408 Request Timeout");
    }
    EXPECT_TRUE(s.server->wait_all_closed(std::chrono::seconds(10)));
    EXPECT_EQ(limits.budget->held(), 0u);
  }
  EXPECT_EQ(s.fx.handled.load(), 0);
}

// Bodies held across connections stay within the budget: a request that needs room waits for
// it, stalled bodies are cut to make it, and a body larger than the budget is refused.
TEST(HttpServer, BodyBudgetCutsStalledBodiesForARequestThatNeedsRoom) {
  ServerLimits limits;
  limits.body_timeout = std::chrono::seconds(20);  // the budget, not the time limit, ends the stalled bodies
  BodyBudget::Options o;
  o.limit = 64 << 10;
  o.stall_grace = std::chrono::milliseconds(50);
  limits.budget = BodyBudget::create(o);
  Served s(limits);
  auto post = [](std::size_t length) {
    return "POST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  RawClient a(s.server->port(), std::chrono::seconds(15)), b(s.server->port(), std::chrono::seconds(15));
  a.send(post(32 << 10) + "partial");
  b.send(post(32 << 10) + "partial");
  // Both shares are taken once the budget is full.
  ASSERT_TRUE(eventually([&] { return limits.budget->held() == o.limit; }));

  RawClient big(s.server->port());
  big.send(post(o.limit + 1));
  ASSERT_TRUE(big.read_to_close());
  EXPECT_EQ(status_line(big.buffer()), "HTTP/1.1 413 Payload Too Large");

  RawClient good(s.server->port());
  good.send(post(16 << 10) + std::string(16 << 10, 'g'));
  ASSERT_TRUE(good.read_until("done"));
  EXPECT_EQ(status_line(good.buffer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(s.fx.last_body, std::string(16 << 10, 'g'));
  // One stalled body was cut to make the room, and answered; the other is left alone.
  std::size_t cut = 0;
  for (RawClient* c : {&a, &b}) {
    c->shutdown_send();
    if (c->read_to_close() && status_line(c->buffer()) == "HTTP/1.1 408 Request Timeout") ++cut;
  }
  EXPECT_EQ(cut, 1u);
  EXPECT_EQ(s.fx.handled.load(), 1);
}

TEST(HttpServer, GracefulCloseFinishesStreamsAndClosesIdleConnections) {
  Served s;
  RawClient idle(s.server->port());
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read_until("ok\n"));

  RawClient streaming(s.server->port());
  streaming.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  s.fx.stream->push("data: 1\n\n");
  ASSERT_TRUE(streaming.read_until("data: 1\n\n"));
  EXPECT_NE(streaming.buffer().find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  s.server->watch().signal();  // what SIGTERM does
  // The idle keep-alive connection closes at once.
  ASSERT_TRUE(idle.read_to_close());
  // The stream goes on to its last byte, then its connection closes too.
  s.fx.stream->push("data: 2\n\n");
  ASSERT_TRUE(streaming.read_until("data: 2\n\n"));
  EXPECT_FALSE(streaming.closed());
  s.fx.stream->push("data: [DONE]\n\n");
  s.fx.stream->finish();
  ASSERT_TRUE(streaming.read_to_close());
  const std::string& b = streaming.buffer();
  EXPECT_NE(b.find("data: [DONE]\n\n\r\n0\r\n\r\n"), std::string::npos) << b;
  EXPECT_TRUE(s.server->wait_all_closed(std::chrono::seconds(5)));
  EXPECT_EQ(s.server->watch().receivers(), 0u);
}

TEST(HttpServer, ClientThatLeavesCancelsTheAnswerWhereItWaits) {
  Served s;
  {
    RawClient c(s.server->port());
    c.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(s.fx.hold_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }  // the client leaves; the held answer ends only through the cancellation
  EXPECT_TRUE(s.server->wait_all_closed(std::chrono::seconds(10)));
  EXPECT_TRUE(s.fx.hold_cancelled.load());
  EXPECT_EQ(s.fx.handled.load(), 1);
}

TEST(HttpServer, RequestsSentDuringAnAnswerAreServedInTurn) {
  Served s;
  RawClient c(s.server->port());
  // The second request comes in the same packet as the first: it waits in the buffer while the
  // first is answered. The third comes while the answer is under way.
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nPOST /v1/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst");
  s.fx.stream->push("data: 1\n\n");
  ASSERT_TRUE(c.read_until("data: 1\n\n"));
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  s.fx.stream->push("data: 2\n\n");
  ASSERT_TRUE(c.read_until("data: 2\n\n"));
  s.fx.stream->finish();
  ASSERT_TRUE(c.read_until("ok\n"));
  const std::string& b = c.buffer();
  const auto end = b.find("data: 2\n\n\r\n0\r\n\r\n");
  const auto done = b.find("done");
  const auto ok = b.find("ok\n");
  ASSERT_NE(end, std::string::npos) << b;
  ASSERT_NE(done, std::string::npos) << b;
  EXPECT_LT(end, done);
  EXPECT_LT(done, ok);
  EXPECT_EQ(s.fx.last_body, "first");
  EXPECT_EQ(s.fx.handled.load(), 3);
  EXPECT_FALSE(c.closed());
}

// A large answer made on demand: piece i is 64 KiB of letters that starts with its number, so that
// a lost, repeated or reordered piece shows in the bytes. It fails after `fail_after` pieces, or
// waits for a cancellation there when `hold`.
class PatternStream final : public BodyStream {
 public:
  PatternStream(std::size_t pieces, std::optional<std::size_t> fail_after, bool hold, std::shared_ptr<std::atomic<bool>> cancelled)
      : pieces_(pieces), fail_after_(fail_after), hold_(hold), cancelled_(std::move(cancelled)) {}
  static std::string piece(std::size_t i) {
    std::string p(64 << 10, 'a');
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    const std::string tag = "[piece " + std::to_string(i) + "]";
    p.replace(0, tag.size(), tag);
    return p;
  }
  asio::awaitable<vantu::Result<std::optional<std::string>>> next() override {
    if (fail_after_ && i_ == *fail_after_) {
      if (hold_) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        *cancelled_ = ec == asio::error::operation_aborted;
      }
      co_return vantu::fail("upstream failed");
    }
    if (i_ == pieces_) co_return std::optional<std::string>();
    co_return std::optional<std::string>(piece(i_++));
  }

 private:
  std::size_t pieces_;
  std::optional<std::size_t> fail_after_;
  bool hold_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::size_t i_ = 0;
};

// Decodes a chunked body that starts at `from`; none when it is not complete.
std::optional<std::string> dechunk(const std::string& b, std::size_t from) {
  std::string out;
  std::size_t at = from;
  while (true) {
    const auto eol = b.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    const std::size_t n = std::stoul(b.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (n == 0) return b.compare(at, 2, "\r\n") == 0 ? std::optional<std::string>(out) : std::nullopt;
    if (b.size() < at + n + 2) return std::nullopt;
    out.append(b, at, n);
    at += n + 2;
  }
}

// Large answers are written from another executor than the one that reads them: the bytes arrive
// whole and in order, the connection goes on to the next request, and a failure or a client that
// leaves ends the answer without its last chunk and frees the connection.
TEST(HttpServer, BulkAnswersAreRelayedWholeFromAnotherExecutor) {
  asio::io_context relay_io;
  auto guard = asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  std::atomic<int> relays{0};
  ServerLimits limits;
  limits.relay_loop = [&]() -> std::optional<asio::any_io_executor> {
    ++relays;
    return relay_io.get_executor();
  };
  constexpr std::size_t kPieces = 80;  // 5 MiB, past the bulk threshold
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    auto routes = std::make_shared<Routes>();
    routes->add("GET", "/bulk", [&](Request req) -> asio::awaitable<Response> {
      Response res;
      std::optional<std::size_t> fail_after;
      if (req.target == "/bulk?fail") fail_after = 40;
      if (req.target == "/bulk?hold") fail_after = 40;
      res.stream = std::make_shared<PatternStream>(kPieces, fail_after, req.target == "/bulk?hold", cancelled);
      co_return res;
    });
    routes->add("GET", "/health", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "ok\n"); });
    TestServer server(routes, limits);
    std::string expected;
    for (std::size_t i = 0; i < kPieces; ++i) expected += PatternStream::piece(i);

    {
      RawClient c(server.port());
      // The second request waits in the connection's buffer until the bulk answer has ended.
      c.send("GET /bulk HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.read_until("\r\n0\r\n\r\nHTTP/1.1 200"));
      ASSERT_TRUE(c.read_until("ok\n"));
      const std::string& b = c.buffer();
      const auto body = dechunk(b, b.find("\r\n\r\n") + 4);
      ASSERT_TRUE(body.has_value());
      EXPECT_TRUE(*body == expected) << "body of " << body->size() << " bytes differs";
      EXPECT_FALSE(c.closed());
    }
    EXPECT_EQ(relays.load(), 1);

    {
      RawClient c(server.port());
      c.send("GET /bulk?fail HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.read_to_close());  // closed although the writer held a second descriptor
      const std::string& b = c.buffer();
      EXPECT_FALSE(dechunk(b, b.find("\r\n\r\n") + 4).has_value());
      EXPECT_EQ(b.find("\r\n0\r\n\r\n"), std::string::npos);
    }

    {
      RawClient c(server.port());
      c.send("GET /bulk?hold HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.read_until("[piece 39]"));
    }  // the client leaves while the reading half waits upstream
    EXPECT_TRUE(server.wait_all_closed(std::chrono::seconds(10)));
    EXPECT_TRUE(cancelled->load());
    EXPECT_EQ(relays.load(), 3);
  }
  guard.reset();
  relay_thread.join();
}

TEST(HttpServer, ConnectionWatchCountsReceivers) {
  asio::io_context io;
  ConnectionWatch w(io.get_executor());
  bool fired = false;
  {
    auto a = w.subscribe();
    auto b = w.subscribe();
    a.on_signal([&] { fired = true; });
    EXPECT_EQ(w.receivers(), 2u);
    w.signal();
    EXPECT_TRUE(fired);
    bool late = false;
    b.on_signal([&] { late = true; });  // registered after the signal: runs at once
    EXPECT_TRUE(late);
  }
  EXPECT_EQ(w.receivers(), 0u);
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await w.all_closed();
    done = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vantu_router::http
