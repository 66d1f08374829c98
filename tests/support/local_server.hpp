// An in-process data server (the real request handling and TCP sessions) on 127.0.0.1:0, for
// client tests and benchmarks that need a genuine peer. It lives with the tests because it pulls in
// the server: the client library itself never depends on server code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/src/yaml.hpp"
#include "server/src/handler/handler_test_util.hpp"
#include "server/src/main_linux/runtime.hpp"
#include "server/src/tcp/tcp.hpp"

namespace vantu_client::testing {

// The key of the handler fixtures, as the 64 hex characters a client configuration holds.
inline std::string test_key_hex() {
  auto key = vantu::handler::testing::test_key();
  std::string hex;
  for (auto b : key->bytes()) hex += fmt::format("{:02x}", b);
  return hex;
}

class LocalServer {
 public:
  explicit LocalServer(std::optional<vantu::handler::NodeIdentityView> identity = std::nullopt,
                       std::uint64_t pool_bytes = 512ull << 20) {
    using namespace vantu::handler::testing;
    ctx_ = make_context({.pool_bytes = pool_bytes, .slab_bytes = 4 * kMiB, .storage = true, .storage_bytes = pool_bytes});
    ctx_->node_identity = std::move(identity);
    auto rt = vantu::runtime::Runtime::build(2);
    if (!rt) throw std::runtime_error(rt.error().render());
    rt_ = std::move(*rt);
    namespace asio = boost::asio;
    acceptor_.emplace(rt_->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(rt_->io(), vantu::tcp::serve_on(*acceptor_, ctx_, *rt_), asio::detached);
  }
  ~LocalServer() {
    std::promise<void> closed;
    boost::asio::post(rt_->io(), [&] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      closed.set_value();
    });
    closed.get_future().wait_for(std::chrono::seconds(5));
    rt_->shutdown();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request handling's shared state (its metrics count what the server was asked).
  const vantu::handler::HandlerContext& context() const { return *ctx_; }

 private:
  std::shared_ptr<vantu::handler::HandlerContext> ctx_;
  std::unique_ptr<vantu::runtime::Runtime> rt_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace vantu_client::testing
