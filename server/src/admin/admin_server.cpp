#include "server/src/admin/admin_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/main_linux/runtime.hpp"
#include "server/src/tcp/tcp.hpp"

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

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
  // A connection waiting between records holds no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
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

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A connection's socket (or TLS stream) with its watchdog. Timer callbacks hold a reference, so
// a deadline that fires as the task ends never touches a dead frame. The read buffer and the TLS
// state are made only once the peer has sent something: an idle peer costs this record alone.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Tcp::socket s, std::shared_ptr<TlsConfig> t) : plain(std::move(s)), tls(std::move(t)), timer(plain.get_executor()) {}

  Tcp::socket plain;
  std::shared_ptr<TlsConfig> tls;
  std::optional<asio::ssl::stream<Tcp::socket&>> stream;
  std::unique_ptr<std::array<char, kHeadLimit>> buf;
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
  asio::awaitable<std::size_t> read_some(const Buf& b, boost::system::error_code& ec) {
    if (stream) co_return co_await stream->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await plain.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Discards what the peer still sends for a moment, so that closing with unread bytes does not
  // reset the connection and destroy the response in the peer's receive queue.
  asio::awaitable<void> drain(std::chrono::milliseconds bound, std::span<char> sink) {
    boost::system::error_code ec;
    arm(bound);
    std::size_t drained = 0;
    while (drained < 65536) {
      const std::size_t n = co_await plain.async_read_some(asio::buffer(sink.data(), sink.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      drained += n;
    }
    disarm();
  }
};

// What the peer's first bytes say, seen without reading them.
enum class FirstBytes { data, closed, failed };

// Waits (under the armed deadline) until the peer has sent something or closed.
asio::awaitable<FirstBytes> await_first_bytes(Conn& c, boost::system::error_code& ec) {
  for (;;) {
    auto [wec] = co_await c.plain.async_wait(Tcp::socket::wait_read, kAwait);
    if (wec) {
      ec = wec;
      co_return FirstBytes::failed;
    }
    char b = 0;
    const ssize_t n = ::recv(c.plain.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return FirstBytes::data;
    if (n == 0) co_return FirstBytes::closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // a spurious wake-up
    ec = boost::system::error_code(errno, boost::system::system_category());
    co_return FirstBytes::failed;
  }
}

// Whether the bytes hold an empty line after the request line: the end of the head.
bool head_complete(std::string_view s) {
  return s.find("\n\n") != std::string_view::npos || s.find("\n\r\n") != std::string_view::npos;
}

bool is_eof(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// One request's inputs and its response, handed to the blocking pool by pointer: handlers walk
// the block index or reset a drive, which must not stall the reactor.
struct Exchange {
  std::shared_ptr<AdminState> state;
  RequestLine line;
  bool xrw = false;
  std::string response;
};

// Connections alive: served, and refused ones still being told so. Shared by the listener and
// its connection tasks, whichever ends last.
struct Occupancy {
  std::atomic<std::size_t> served{0};
  std::atomic<std::size_t> refusing{0};
  // The most connections served at once since the memory they used was last given back.
  std::atomic<std::size_t> peak{0};
};

// Refused peers that are answered at once at most; past it a refused peer is just closed.
constexpr std::size_t kMaxRefusing = 64;
// A crowd of at least this many connections that has left gives its memory back.
constexpr std::size_t kReleaseAfter = 256;

// Held by a connection task for its life.
class Seat {
 public:
  Seat(std::shared_ptr<Occupancy> o, bool served) : o_(std::move(o)), served_(served) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() {
    if (!served_) {
      o_->refusing.fetch_sub(1);
      return;
    }
    if (o_->served.fetch_sub(1) != 1) return;
    // The last served connection left: what a crowd of peers held is idle in the allocator now.
    if (o_->peak.exchange(0) < kReleaseAfter) return;
    if (runtime::Runtime* rt = runtime::try_current(); rt && !rt->stopping())
      rt->blocking().submit(std::make_unique<ReleaseMemory>());
  }

 private:
  struct ReleaseMemory final : runtime::BlockingWork {
    void run() noexcept override { release_cached_memory(); }
  };
  std::shared_ptr<Occupancy> o_;
  bool served_;
};

// An accepted connection with everything its task needs, boxed: g++ 12 mishandles large
// by-value coroutine parameters.
struct Accepted {
  Tcp::socket socket;
  std::shared_ptr<TlsConfig> tls;
  std::shared_ptr<AdminState> state;
  ConnectionLimits limits;
  std::unique_ptr<Seat> seat;  // none for a connection served outside a listener
};

asio::awaitable<void> serve_accepted(std::unique_ptr<Accepted> a);

}  // namespace

void release_cached_memory() {
  // Only the program links jemalloc; elsewhere (tests, sanitizer builds) there is nothing to do.
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl == nullptr) return;
  // Every arena (MALLCTL_ARENAS_ALL is 4096): the connections' memory was freed on whichever
  // reactor thread ran them, into that thread's arena.
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace vantu::main_linux::admin

namespace vantu::main_linux {

asio::awaitable<void> serve_admin_connection(Tcp::socket socket, std::shared_ptr<admin::TlsConfig> tls,
                                             std::shared_ptr<admin::AdminState> state, admin::ConnectionLimits limits) {
  return admin::serve_accepted(std::make_unique<admin::Accepted>(
      admin::Accepted{std::move(socket), std::move(tls), std::move(state), limits, nullptr}));
}

namespace admin {
namespace {

asio::awaitable<void> serve_accepted(std::unique_ptr<Accepted> a) {
  const ConnectionLimits limits = a->limits;
  const std::shared_ptr<AdminState> state = a->state;
  auto conn = std::make_shared<Conn>(std::move(a->socket), std::move(a->tls));
  boost::system::error_code ec;

  if (conn->tls) {
    // The handshake deadline runs from the accept, over the wait for the first bytes.
    conn->arm(limits.handshake);
    const FirstBytes first = co_await await_first_bytes(*conn, ec);
    if (first != FirstBytes::data) {
      conn->disarm();
      const std::string text = first == FirstBytes::closed ? std::string("tls handshake eof")
                               : conn->expired              ? std::string("tls handshake timed out")
                                                            : ec.message();
      log::warn(kTarget, fmt::format("admin TLS handshake failed: {}", text));
      conn->plain.close(ec);
      co_return;
    }
    try {
      conn->stream.emplace(conn->plain, conn->tls->ctx);
    } catch (const std::exception& e) {
      conn->disarm();
      log::warn(kTarget, fmt::format("admin TLS handshake failed: {}", e.what()));
      conn->plain.close(ec);
      co_return;
    }
    co_await conn->stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    conn->disarm();
    if (ec) {
      std::string text = conn->expired ? std::string("tls handshake timed out") : is_eof(ec) ? std::string("tls handshake eof") : ec.message();
      log::warn(kTarget, fmt::format("admin TLS handshake failed: {}", text));
      conn->stream.reset();
      conn->plain.close(ec);
      co_return;
    }
    conn->arm(limits.head);
  } else {
    // A plain peer that sends nothing within the head deadline is closed without a word.
    conn->arm(limits.head);
    if (co_await await_first_bytes(*conn, ec) != FirstBytes::data) {
      conn->disarm();
      conn->plain.close(ec);
      co_return;
    }
  }

  // Read until the head is complete, the buffer is full, the peer stops sending or the deadline
  // passes; then answer for what arrived.
  conn->buf = std::make_unique<std::array<char, kHeadLimit>>();
  char* const buf = conn->buf->data();
  std::size_t got = 0;
  for (;;) {
    const std::size_t n = co_await conn->read_some(asio::buffer(buf + got, kHeadLimit - got), ec);
    got += n;
    if (ec || n == 0) break;
    if (got == kHeadLimit || head_complete(std::string_view(buf, got))) break;
  }
  conn->disarm();
  if (got == 0) {
    conn->stream.reset();
    conn->plain.close(ec);
    co_return;
  }

  const std::string text = lossy_utf8(std::string_view(buf, got));
  auto ex = std::make_shared<Exchange>();
  ex->state = state;
  ex->line = parse_request_line(text);
  const std::string_view label = route_label(ex->line.method, ex->line.target);
  if (state->metrics) {
    const std::string_view lv[] = {label};
    state->metrics->admin_requests_total->with_child(lv, [](prometheus::Counter& c) { c.inc(); });
  }
  ex->xrw = has_requested_with(text);
  runtime::Runtime* const rt = runtime::try_current();
  bool answered = true;
  if (rt != nullptr) {
    // The lambda captures a plain pointer: g++ 12 mishandles larger captures across a co_await.
    // The frame keeps the exchange alive; the pool is drained before any frame is dropped.
    Exchange* const xp = ex.get();
    auto done = co_await runtime::spawn_blocking(
        *rt, [xp] { xp->response = handle_request(*xp->state, xp->line.method, xp->line.target, xp->xrw); });
    answered = done.has_value();
  } else {
    ex->response = handle_request(*state, ex->line.method, ex->line.target, ex->xrw);
  }
  if (!answered) {  // the runtime is shutting down
    conn->stream.reset();
    conn->plain.close(ec);
    co_return;
  }
  // A value, not a reference into the exchange: g++ 12 loses a reference local bound before a
  // later await in this frame, and the response then went out as freed memory.
  const std::string response = std::move(ex->response);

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
  conn->plain.shutdown(Tcp::socket::shutdown_send, ec);
  if (!conn->stream) co_await conn->drain(limits.close, std::span<char>(buf, kHeadLimit));
  conn->stream.reset();
  conn->plain.close(ec);
}

}  // namespace
}  // namespace admin

namespace {

using admin::ConnectionLimits;

// A plain HTTP peer past the cap: a 503, then the usual close.
asio::awaitable<void> refuse(std::unique_ptr<admin::Accepted> a) {
  const ConnectionLimits limits = a->limits;
  auto conn = std::make_shared<admin::Conn>(std::move(a->socket), nullptr);
  boost::system::error_code ec;
  static const std::string response = admin::frame(503, "text/plain", admin::kTooManyConnections);
  conn->arm(limits.close);
  co_await asio::async_write(conn->plain, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
  conn->disarm();
  conn->plain.shutdown(Tcp::socket::shutdown_send, ec);
  std::array<char, 512> sink;
  co_await conn->drain(limits.close, sink);
  conn->plain.close(ec);
}

// Accept failures that concern one connection (it was reset before its accept completed, or its
// network went away), not the listener: accepting goes on.
bool connection_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM: case EINTR: case EAGAIN: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace admin {

std::size_t default_connection_cap() {
  rlimit rl{};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) soft = rl.rlim_cur == RLIM_INFINITY ? 1u << 20 : rl.rlim_cur;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(soft / 4, 32, 4096));
}

}  // namespace admin

Result<AdminListener> AdminListener::bind(asio::any_io_executor executor, const Tcp::endpoint& at) {
  auto acceptor = std::make_shared<Tcp::acceptor>(executor);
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

Tcp::endpoint AdminListener::local_endpoint() const {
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
  auto occupancy = std::make_shared<admin::Occupancy>();
  const std::size_t cap = limits.max_connections != 0 ? limits.max_connections : admin::default_connection_cap();
  // One line per streak of failures or refusals, not one per peer of a flood.
  bool failing = false, refusing = false;
  // A cancellation that lands while an accept's completion is queued must end the loop, not throw
  // from the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return Status{};
    boost::system::error_code ec;
    // Each connection gets its own strand: its watchdog and its I/O never run at once.
    Tcp::socket s = co_await acceptor->async_accept(asio::make_strand(acceptor->get_executor()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled by the server's serving race: the listener closes with this frame.
    if (ec == asio::error::operation_aborted) co_return Status{};
    if (ec) {
      if (!vantu::tcp::out_of_descriptors(ec) && !connection_accept_error(ec))
        co_return fail(Error(ec.message()).context("admin accept"));
      if (!failing) log::error(admin::kTarget, fmt::format("admin accept error: {}", ec.message()));
      failing = true;
      if (!co_await vantu::tcp::back_off_after_accept_error(ec)) co_return Status{};
      continue;
    }
    failing = false;
    if (occupancy->served.load() >= cap) {
      if (!refusing)
        log::warn(admin::kTarget, "admin connections at their limit; refusing new ones until some close",
                  {{"limit", std::uint64_t{cap}}});
      refusing = true;
      // A TLS peer cannot read a plain answer: it is closed at once, as is any peer once enough
      // refusals are still being written.
      if (tls || occupancy->refusing.load() >= admin::kMaxRefusing) {
        s.close(ec);
        continue;
      }
      occupancy->refusing.fetch_add(1);
      auto ex = s.get_executor();
      auto a = std::make_unique<admin::Accepted>(
          admin::Accepted{std::move(s), nullptr, nullptr, limits, std::make_unique<admin::Seat>(occupancy, false)});
      asio::co_spawn(ex, refuse(std::move(a)), asio::detached);
      continue;
    }
    refusing = false;
    const std::size_t now = occupancy->served.fetch_add(1) + 1;
    for (std::size_t p = occupancy->peak.load(); p < now && !occupancy->peak.compare_exchange_weak(p, now);) {
    }
    auto ex = s.get_executor();
    auto a = std::make_unique<admin::Accepted>(
        admin::Accepted{std::move(s), tls, state, limits, std::make_unique<admin::Seat>(occupancy, true)});
    asio::co_spawn(ex, admin::serve_accepted(std::move(a)), asio::detached);
  }
}

asio::awaitable<Status> serve_admin(Tcp::endpoint at, std::shared_ptr<admin::TlsConfig> tls,
                                    std::shared_ptr<admin::AdminState> state) {
  auto listener = AdminListener::bind(co_await asio::this_coro::executor, at);
  if (!listener) co_return fail(std::move(listener.error()));
  co_return co_await listener->serve(std::move(tls), std::move(state));
}

}  // namespace vantu::main_linux
