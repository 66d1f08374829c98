// An in-process HTTP server over the router's connection layer and a raw blocking client, for tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "router/src/http_server.hpp"

namespace vantu_router::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Serves `routes` on 127.0.0.1 (a free port) with four threads until destroyed.
class TestServer {
 public:
  using Factory = std::function<std::shared_ptr<const Routes>(asio::any_io_executor)>;
  explicit TestServer(std::shared_ptr<const Routes> routes, ServerLimits limits = {}, const std::string& address = "127.0.0.1",
                      std::uint16_t port = 0)
      : TestServer([routes](asio::any_io_executor) { return routes; }, limits, address, port) {}
  // The routes are built with the server's executor, for handlers that need one.
  explicit TestServer(const Factory& make_routes, ServerLimits limits = {}, const std::string& address = "127.0.0.1",
                      std::uint16_t port = 0)
      : acceptor_(asio::make_strand(io_), tcp::endpoint(asio::ip::make_address(address), port)),
        watch_(io_.get_executor()),
        routes_(make_routes(io_.get_executor())),
        limits_(limits) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    watch_.signal();
    if (!wait_all_closed(std::chrono::seconds(10))) std::fprintf(stderr, "connections left open: %zu\n", watch_.receivers());
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  ConnectionWatch& watch() { return watch_; }
  asio::io_context& io() { return io_; }

  // True when every connection ended within `limit`.
  bool wait_all_closed(std::chrono::milliseconds limit) {
    std::promise<void> done;
    auto f = done.get_future();
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { co_await watch_.all_closed(); }, [&done](std::exception_ptr) { done.set_value(); });
    return f.wait_for(limit) == std::future_status::ready;
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      boost::system::error_code ec;
      auto strand = asio::make_strand(io_);
      tcp::socket s = co_await acceptor_.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto ex = s.get_executor();
      asio::co_spawn(ex, serve_connection(std::move(s), routes_, watch_.subscribe(), limits_), asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  ConnectionWatch watch_;
  std::shared_ptr<const Routes> routes_;
  ServerLimits limits_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// A blocking client over one connection; every read waits at most `timeout`.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : socket_(io_), timeout_(timeout) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Sends what the peer takes: a peer that answers and closes early ends the send, not the test.
  bool try_send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  void shutdown_send() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // Reads until `needle` has arrived (true) or the connection ends or times out (false).
  bool read_until(std::string_view needle) {
    while (buffer_.find(needle) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  // Reads until the peer closes (true) or a read times out (false).
  bool read_to_close() {
    while (read_some()) {
    }
    return closed_;
  }
  bool closed() const { return closed_; }
  std::string& buffer() { return buffer_; }

 private:
  // A wait for bytes of at most the timeout (a socket receive timeout does not bound a blocking
  // read of Asio's, which polls again when the receive times out).
  bool read_some() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;  // timed out
    char buf[65536];
    const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  asio::io_context io_;
  tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool closed_ = false;
};

// A streamed body fed from the test thread: each pushed piece is one chunk; `finish` ends it.
class FedStream final : public BodyStream {
 public:
  explicit FedStream(asio::any_io_executor ex) : ch_(ex, 64) {}
  void push(std::string piece) { ch_.try_send(boost::system::error_code{}, std::move(piece), false); }
  void finish() { ch_.try_send(boost::system::error_code{}, std::string(), true); }
  asio::awaitable<vantu::Result<std::optional<std::string>>> next() override {
    boost::system::error_code ec;
    auto [piece, end] = co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return vantu::fail("stream closed");
    if (end) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, bool)> ch_;
};

}  // namespace vantu_router::http::testing
