// The drain of the router host's own vLLM server: marked draining, then waited on until it reads
// idle twice in a row; the `/drain` route, loopback callers only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "router/src/http.hpp"

namespace vantu_router {

struct RouterState;

// A boolean that goes true once and wakes every waiter.
class DrainDone {
 public:
  void set();
  bool get() const;
  boost::asio::awaitable<void> wait();

 private:
  struct Waiter;
  mutable std::mutex mu_;
  bool done_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

boost::asio::awaitable<void> start_local_drain(std::shared_ptr<RouterState> state);
boost::asio::awaitable<http::Response> drain_route(std::shared_ptr<RouterState> state, http::Request request);

}  // namespace vantu_router
