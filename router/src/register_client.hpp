// `vantu router register`: keeps a vLLM server registered with routers until a signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "common/src/error.hpp"
#include "router/src/app.hpp"
#include "router/src/run.hpp"

namespace vantu_router {

boost::asio::awaitable<vantu::Status> run_register_client(RegisterArgs args, std::shared_ptr<Resolver> resolver,
                                                          ShutdownSignal& signals, RouterRuntime rt);

// The client's life: heartbeats until `stop` completes, then the last POSTs and the
// deregistration, which end within `shutdown_bound` whatever the routers and the name service do.
boost::asio::awaitable<vantu::Status> register_until(RegisterArgs args, std::shared_ptr<Resolver> resolver,
                                                     std::function<boost::asio::awaitable<void>()> stop, RouterRuntime rt,
                                                     std::chrono::nanoseconds shutdown_bound);

}  // namespace vantu_router
