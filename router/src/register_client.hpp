// `vantu router register`: keeps a vLLM server registered with routers until a signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/src/error.hpp"
#include "router/src/app.hpp"
#include "router/src/run.hpp"

namespace vantu_router {

boost::asio::awaitable<vantu::Status> run_register_client(RegisterArgs args, std::shared_ptr<Resolver> resolver,
                                                          ShutdownSignal& signals, RouterRuntime rt);

}  // namespace vantu_router
