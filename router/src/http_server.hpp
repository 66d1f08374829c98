// The router's HTTP/1.1 server: one task per accepted connection, keep-alive, a time limit on
// each request header and on each wait for body bytes, a request-body limit answered 413 before
// any handler, a budget of body bytes shared by all connections, streamed response bodies, and
// graceful close through a connection watch. No byte a peer sends can end more than its own
// connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "router/src/body_budget.hpp"
#include "router/src/http.hpp"

namespace vantu_router::http {

struct ServerLimits {
  // From the moment a connection waits for a request until its header is complete; past it the
  // connection closes without a response.
  std::chrono::milliseconds header_timeout{30000};
  // The longest wait for the next body bytes (or for room in the budget); past it the request is
  // answered 408 (503 while it waited for room).
  std::chrono::milliseconds body_timeout{30000};
  std::size_t body_limit = 64ull << 20;
  // The head, and the trailer of a chunked body together with it.
  std::size_t header_limit = 64ull << 10;
  // Body bytes of all connections together; none: only `body_limit` bounds a request.
  std::shared_ptr<BodyBudget> budget;
  // The executor of another thread's loop, for the writing half of a bulk streamed answer (see
  // http_server.cpp); none, or no function, keeps both halves on the connection's thread.
  std::function<std::optional<boost::asio::any_io_executor>()> relay_loop;
};

// Counts open connections and tells them all, once, to finish what they are doing and close.
class ConnectionWatch {
  struct State;

 public:
  explicit ConnectionWatch(boost::asio::any_io_executor executor);
  ~ConnectionWatch();

  // One per connection task, held for as long as it runs.
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();
    // `f` runs once when the watch fires (at once when it has fired already).
    void on_signal(std::function<void()> f);

   private:
    friend class ConnectionWatch;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Receiver subscribe();
  void signal();
  std::size_t receivers() const;
  // Completes when no receiver is left.
  boost::asio::awaitable<void> all_closed();

 private:
  std::shared_ptr<State> state_;
};

// Serves one accepted connection (its socket should run on a strand of its own) to its end.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Routes> routes,
                                              ConnectionWatch::Receiver watch, ServerLimits limits = {});

}  // namespace vantu_router::http
