// The router's asynchronous HTTP/1.1 client for vLLM servers: idle connections kept per host,
// connect, per-read and total time-outs, bodies streamed as they arrive, HTTPS through OpenSSL
// with the system's default trust store. It follows no redirect and reads no proxy variables:
// a prompt only ever goes to the host that was configured.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/src/error.hpp"
#include "router/src/http.hpp"

namespace vantu_router::http_client {

struct Options {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::nanoseconds> read_timeout;   // longest silence while reading a response
  std::optional<std::chrono::nanoseconds> total_timeout;  // from sending to the end of the body
  std::size_t max_idle_per_host = 32;  // on each event loop (see event_loop.hpp)
  // A pooled connection idle this long is checked for a close by the server before it is used
  // again (servers close idle connections after a few seconds): a request written on a closed
  // connection costs a failed round trip before the retry on a new one.
  std::chrono::nanoseconds idle_check_after = std::chrono::seconds(1);
  bool tcp_nodelay = false;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  http::Headers headers;
  std::string body;
  std::optional<std::chrono::nanoseconds> total_timeout;  // replaces the client's for this request
};

class Client;

// A response whose body is read piece by piece. Dropping it before the end closes its
// connection; a body read to its end returns the connection to the pool.
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  unsigned status() const;
  const http::Headers& headers() const;
  // The header fields moved out, for a caller that relays them; `headers()` is empty afterwards.
  http::Headers take_headers();
  // The next piece of the body, none at its end.
  boost::asio::awaitable<vantu::Result<std::optional<std::string>>> next_chunk();
  // Body bytes already read (with the head), parsed without waiting; empty when there are none.
  std::string take_ready();
  // True when the body has been read to its end (the next `next_chunk` returns none at once).
  bool complete() const;
  // The whole body; more than `limit` bytes is an error.
  boost::asio::awaitable<vantu::Result<std::string>> read_all(std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  struct Impl;
  static vantu::Result<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor, Options options);
  explicit Client(std::shared_ptr<Impl> impl);
  ~Client();

  // Sends the request and reads the response header; the body follows through the response.
  boost::asio::awaitable<vantu::Result<Response>> send(Request request);
  const Options& options() const;
  // Idle connections kept for `host:port` of this scheme; for tests.
  std::size_t idle_connections(const std::string& scheme, const std::string& host, std::uint16_t port) const;

 private:
  // The coroutine takes the request boxed: g++ 12 relocates a by-value coroutine argument built
  // from a temporary without its move constructor, which breaks short strings.
  boost::asio::awaitable<vantu::Result<Response>> send_boxed(std::unique_ptr<Request> request);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantu_router::http_client
