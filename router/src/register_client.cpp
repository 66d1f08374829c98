#include "router/src/register_client.hpp"

namespace vantu_router {

// The registration loop comes with the server pool and its registration endpoint.
boost::asio::awaitable<vantu::Status> run_register_client(RegisterArgs, std::shared_ptr<Resolver>, ShutdownSignal&,
                                                          RouterRuntime) {
  co_return vantu::fail("`router register` is not available in this build");
}

}  // namespace vantu_router
