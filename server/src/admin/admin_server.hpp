// The admin port: one HTTP(S) request per connection, answered and closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/src/error.hpp"
#include "server/src/admin/admin.hpp"

namespace vantu::main_linux::admin {

// The TLS server configuration, shared by every connection.
struct TlsConfig;

// The PEM certificate chain (leaf first) and the first PKCS#1, PKCS#8 or SEC1 private key;
// TLS 1.2 and 1.3, no client authentication.
Result<std::shared_ptr<TlsConfig>> load_tls_config(const std::string& cert_path, const std::string& key_path);

// Bounds on one connection, so that idle or slow peers cannot pile up.
struct ConnectionLimits {
  std::chrono::milliseconds handshake{10000};  // TLS: from accept to the end of the handshake
  std::chrono::milliseconds head{10000};       // the request head, from accept (plain) or the handshake
  std::chrono::milliseconds close{1000};       // the peer's close_notify and unread bytes
  // Connections served at once; a peer past it is refused (plain HTTP: a 503) and closed.
  // 0: `default_connection_cap()`.
  std::size_t max_connections = 0;
};

// A quarter of the open-file limit, within [32, 4096]: the admin port needs no authentication,
// so its peers must never take the descriptors the data port and the storage need.
std::size_t default_connection_cap();

// What a peer past the cap reads on a plain HTTP connection.
inline constexpr std::string_view kTooManyConnections = "too many admin connections; try again later\n";

// Gives the allocator's idle pages back to the system (all of jemalloc's arenas, when the program
// runs on it; nothing otherwise). Called when a crowd of admin peers has left, since an idle
// server would not tick the allocator's own decay for a long time.
void release_cached_memory();

// Up to this many bytes of the request head are read.
inline constexpr std::size_t kHeadLimit = 4096;

}  // namespace vantu::main_linux::admin

namespace vantu::main_linux {

// One accepted connection. The socket should run on a strand (as `serve_admin` accepts it).
boost::asio::awaitable<void> serve_admin_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<admin::TlsConfig> tls,
                                                    std::shared_ptr<admin::AdminState> state,
                                                    admin::ConnectionLimits limits = {});

// The bound admin listener.
class AdminListener {
 public:
  static Result<AdminListener> bind(boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& at);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts for ever, one task per connection, up to the cap. A shortage of descriptors pauses
  // accepting (the peers wait in the listen queue); a failure of a connection before its accept
  // completes is skipped; any other accept error ends serving with that error.
  boost::asio::awaitable<Status> serve(std::shared_ptr<admin::TlsConfig> tls, std::shared_ptr<admin::AdminState> state,
                                       admin::ConnectionLimits limits = {});
  // Stops accepting (serve then returns an error).
  void close();

 private:
  explicit AdminListener(std::shared_ptr<boost::asio::ip::tcp::acceptor> a) : acceptor_(std::move(a)) {}
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Binds `at` and serves until a bind or accept error.
boost::asio::awaitable<Status> serve_admin(boost::asio::ip::tcp::endpoint at, std::shared_ptr<admin::TlsConfig> tls,
                                           std::shared_ptr<admin::AdminState> state);

}  // namespace vantu::main_linux
