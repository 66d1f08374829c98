#include "server/src/admin_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "common/src/log.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vantu::main_linux::admin {

struct TlsConfig {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

namespace {

constexpr std::string_view kTarget = "vantu::main_linux::admin";

// The text of the thread's most recent OpenSSL error, clearing the queue.
std::string openssl_error(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<std::string> read_whole(const std::string& path, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::os(errno, fmt::format("open TLS {}: {}", what, path)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::os(err, fmt::format("open TLS {}: {}", what, path)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct PemBlock {
  std::string name;
  std::vector<unsigned char> der;
};

// The next PEM block; none at the clean end of the text; an error for a malformed section.
std::expected<std::optional<PemBlock>, std::string> next_pem(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::nullopt;
    }
    return std::unexpected(openssl_error("malformed PEM section"));
  }
  PemBlock b{name, std::vector<unsigned char>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

}  // namespace

Result<std::shared_ptr<TlsConfig>> load_tls_config(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = read_whole(cert_path, "cert");
  if (!cert_text) return fail(std::move(cert_text.error()));
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
  {
    BioPtr bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())), &BIO_free);
    for (;;) {
      auto block = next_pem(bio.get());
      if (!block) return fail(Error(block.error()).context(fmt::format("parse TLS cert: {}", cert_path)));
      if (!*block) break;
      if ((*block)->name != "CERTIFICATE") continue;
      const unsigned char* p = (*block)->der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>((*block)->der.size()));
      if (x == nullptr)
        return fail(Error(openssl_error("invalid certificate")).context(fmt::format("parse TLS cert: {}", cert_path)));
      chain.emplace_back(x, &X509_free);
    }
  }
  if (chain.empty()) return fail(fmt::format("no certificates found in {}", cert_path));

  auto key_text = read_whole(key_path, "key");
  if (!key_text) return fail(std::move(key_text.error()));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, &EVP_PKEY_free);
  {
    BioPtr bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())), &BIO_free);
    for (;;) {
      auto block = next_pem(bio.get());
      if (!block) return fail(Error(block.error()).context(fmt::format("parse TLS key: {}", key_path)));
      if (!*block) break;
      const std::string& name = (*block)->name;
      int type = 0;
      if (name == "RSA PRIVATE KEY") type = EVP_PKEY_RSA;
      else if (name == "EC PRIVATE KEY") type = EVP_PKEY_EC;
      else if (name != "PRIVATE KEY") continue;
      const unsigned char* p = (*block)->der.data();
      const long n = static_cast<long>((*block)->der.size());
      EVP_PKEY* k = type != 0 ? d2i_PrivateKey(type, nullptr, &p, n) : d2i_AutoPrivateKey(nullptr, &p, n);
      if (k == nullptr)
        return fail(Error(openssl_error("invalid private key")).context(fmt::format("parse TLS key: {}", key_path)));
      key.reset(k);
      break;  // the first key wins; nothing after it is read
    }
  }
  if (!key) return fail(fmt::format("no private key in {}", key_path));

  auto cfg = std::make_shared<TlsConfig>();
  SSL_CTX* ctx = cfg->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1) return fail(openssl_error("cannot use the certificate"));
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return fail(openssl_error("cannot add a chain certificate"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail(openssl_error("cannot use the private key"));
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(openssl_error("the private key does not match the certificate"));
  return cfg;
}

namespace {

// A connection's socket (or TLS stream) with its watchdog. Timer callbacks hold a reference, so
// a deadline that fires as the task ends never touches a dead frame.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, std::shared_ptr<TlsConfig> t) : plain(std::move(s)), tls(std::move(t)), timer(plain.get_executor()) {}

  tcp::socket plain;
  std::shared_ptr<TlsConfig> tls;
  std::optional<asio::ssl::stream<tcp::socket&>> stream;
  asio::steady_timer timer;
  bool expired = false;
  // Each deadline has its own number, so an expiry already queued when the deadline was lifted
  // cannot cut short the next phase.
  std::uint64_t deadline = 0;

  void arm(std::chrono::milliseconds d) {
    expired = false;
    const std::uint64_t mine = ++deadline;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), mine](const boost::system::error_code& ec) {
      if (ec || self->deadline != mine) return;
      self->expired = true;
      boost::system::error_code ignored;
      self->plain.cancel(ignored);
    });
  }
  void disarm() {
    ++deadline;
    timer.cancel();
  }

  template <class Buf>
  asio::awaitable<std::size_t> read_some(const Buf& buf, boost::system::error_code& ec) {
    if (stream) co_return co_await stream->async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await plain.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  }
};

// Whether the bytes hold an empty line after the request line: the end of the head.
bool head_complete(std::string_view s) {
  return s.find("\n\n") != std::string_view::npos || s.find("\n\r\n") != std::string_view::npos;
}

bool is_eof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

}  // namespace vantu::main_linux::admin

namespace vantu::main_linux {

asio::awaitable<void> serve_admin_connection(tcp::socket socket, std::shared_ptr<admin::TlsConfig> tls,
                                             std::shared_ptr<admin::AdminState> state, admin::ConnectionLimits limits) {
  using namespace admin;
  auto conn = std::make_shared<Conn>(std::move(socket), std::move(tls));
  boost::system::error_code ec;

  if (conn->tls) {
    try {
      conn->stream.emplace(conn->plain, conn->tls->ctx);
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("admin TLS handshake failed: {}", e.what()));
      co_return;
    }
    conn->arm(limits.handshake);
    co_await conn->stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    conn->disarm();
    if (ec) {
      std::string text = conn->expired ? std::string("tls handshake timed out") : is_eof(ec) ? std::string("tls handshake eof") : ec.message();
      log::warn(kTarget, fmt::format("admin TLS handshake failed: {}", text));
      conn->plain.close(ec);
      co_return;
    }
  }

  // Read until the head is complete, the buffer is full, the peer stops sending or the deadline
  // passes; then answer for what arrived.
  std::array<char, kHeadLimit> buf{};
  std::size_t got = 0;
  conn->arm(limits.head);
  for (;;) {
    const std::size_t n = co_await conn->read_some(asio::buffer(buf.data() + got, buf.size() - got), ec);
    got += n;
    if (ec || n == 0) break;
    if (got == buf.size() || head_complete(std::string_view(buf.data(), got))) break;
  }
  conn->disarm();
  if (got == 0) {
    conn->plain.close(ec);
    co_return;
  }

  const std::string text = lossy_utf8(std::string_view(buf.data(), got));
  const RequestLine line = parse_request_line(text);
  const std::string_view label = route_label(line.method, line.target);
  if (state->metrics) {
    const std::string_view lv[] = {label};
    state->metrics->admin_requests_total->with_child(lv, [](prometheus::Counter& c) { c.inc(); });
  }
  const bool xrw = has_requested_with(text);
  const std::string response = handle_request(*state, line.method, line.target, xrw);

  conn->arm(limits.head);
  if (conn->stream) {
    co_await asio::async_write(*conn->stream, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
    conn->disarm();
    // Sends close_notify, then waits briefly for the peer's.
    conn->arm(limits.close);
    co_await conn->stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    conn->disarm();
  } else {
    co_await asio::async_write(conn->plain, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
    conn->disarm();
  }
  conn->plain.shutdown(tcp::socket::shutdown_send, ec);
  // Closing with unread request bytes would reset the connection and could destroy the response
  // in the peer's receive queue; discard what is still in flight for a moment first.
  if (!conn->stream) {
    conn->arm(limits.close);
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < 65536) {
      const std::size_t n = co_await conn->plain.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      drained += n;
    }
    conn->disarm();
  }
  conn->plain.close(ec);
}

Result<AdminListener> AdminListener::bind(asio::any_io_executor executor, const tcp::endpoint& at) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // The admin port is not configured on its own: say where it comes from, so that a busy port
  // is not read as a fault of the data port the user did configure.
  if (ec)
    return fail(Error(ec.message())
                    .context(fmt::format("bind admin address {}:{} (the admin port is the data port + 1 of "
                                         "network.address: free that port or move the data port)",
                                         at.address().to_string(), at.port())));
  return AdminListener(std::move(acceptor));
}

tcp::endpoint AdminListener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_->local_endpoint(ec);
}

void AdminListener::close() {
  boost::system::error_code ec;
  acceptor_->close(ec);
}

asio::awaitable<Status> AdminListener::serve(std::shared_ptr<admin::TlsConfig> tls, std::shared_ptr<admin::AdminState> state,
                                             admin::ConnectionLimits limits) {
  auto acceptor = acceptor_;
  for (;;) {
    boost::system::error_code ec;
    // Each connection gets its own strand: its watchdog and its I/O never run at once.
    tcp::socket s = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled by the server's serving race: the listener closes with this frame.
    if (ec == asio::error::operation_aborted) co_return Status{};
    if (ec) co_return fail(Error(ec.message()).context("admin accept"));
    auto ex = s.get_executor();
    asio::co_spawn(ex, serve_admin_connection(std::move(s), tls, state, limits), asio::detached);
  }
}

asio::awaitable<Status> serve_admin(tcp::endpoint at, std::shared_ptr<admin::TlsConfig> tls,
                                    std::shared_ptr<admin::AdminState> state) {
  auto listener = AdminListener::bind(co_await asio::this_coro::executor, at);
  if (!listener) co_return fail(std::move(listener.error()));
  co_return co_await listener->serve(std::move(tls), std::move(state));
}

}  // namespace vantu::main_linux
