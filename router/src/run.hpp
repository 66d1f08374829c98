// `vantu router`: start-up, the accept loop, signals and graceful shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>

#include "common/src/error.hpp"
#include "router/src/runtime_hooks.hpp"
#include "router/src/settings.hpp"

namespace vantu_router {

// SIGINT and SIGTERM listeners; one that could not be installed is absent. Once installed they
// stay for the life of the listener, so later signals change nothing.
struct ShutdownSignal {
  std::unique_ptr<boost::asio::signal_set> sigint;
  std::unique_ptr<boost::asio::signal_set> sigterm;
};

ShutdownSignal shutdown_signal(boost::asio::any_io_executor executor);
// Completes at the first SIGINT or SIGTERM, after logging "vantu router shutting down".
boost::asio::awaitable<void> shutdown(ShutdownSignal& signals);

// The router's serve sequence (or the register client) with the program's runtime.
boost::asio::awaitable<vantu::Status> run_router(RouterArgs args, RouterRuntime rt);

}  // namespace vantu_router
