#include "router/src/http_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "router/src/event_loop.hpp"
#include "router/src/http_head.hpp"
#include "router/src/http_parse.hpp"
#include "router/src/url.hpp"

namespace vantu_router::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;

// Body bytes are read straight into the frame that is handed on, up to this many per read: a
// larger frame means fewer reads per byte.
constexpr std::size_t kChunk = 65536;
// Bytes an answer's reads coalesce into one frame (see Response::Impl::coalesce).
constexpr std::size_t kCoalesce = 256 << 10;
// An answer's head, and its trailer with it, at most: a server that sends more is not answered.
constexpr std::size_t kHeaderLimit = 64 << 10;
// The most bytes a connection keeps unparsed: a coalescing read, or a head, chunk line or trailer
// section up to the header limit. A longer line fails the answer.
constexpr std::size_t kBufferLimit = kCoalesce + 2 * kHeaderLimit;

struct Conn;

// Either kind of connection as one stream type: Beast's HTTP reads and writes are then compiled once
// over it, not once per kind, and only the plain socket and TLS reads and writes below are compiled
// per kind (over a type-erased handler). Each operation hands the buffers to the connection's own
// stream unchanged, so what goes on the wire and the time-outs are those of that stream.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using Bound = asio::executor_binder<Handler, executor_type>;
  using ReadBuffers = boost::container::small_vector<asio::mutable_buffer, 4>;
  using WriteBuffers = boost::container::small_vector<asio::const_buffer, 8>;

  explicit AnyStream(Conn& c) : c_(c) {}
  executor_type get_executor();

 private:
  template <bool Read>
  struct Initiate {
    AnyStream* self;
    template <class H, class Buffers>
    void operator()(H&& handler, const Buffers& buffers) const {
      // The completion runs on the caller's executor as before the erasure (a type-erased
      // handler's own executor cannot be posted to with this Boost).
      executor_type ex = asio::get_associated_executor(handler, self->get_executor());
      Bound h = asio::bind_executor(std::move(ex), Handler(std::forward<H>(handler)));
      if constexpr (Read) {
        if constexpr (std::is_convertible_v<const Buffers&, asio::mutable_buffer>) {
          self->read_some(asio::mutable_buffer(buffers), std::move(h));
        } else {
          ReadBuffers v(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
          self->read_some(std::move(v), std::move(h));
        }
      } else {
        if constexpr (std::is_convertible_v<const Buffers&, asio::const_buffer>) {
          self->write_some(asio::const_buffer(buffers), std::move(h));
        } else {
          WriteBuffers v(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
          self->write_some(std::move(v), std::move(h));
        }
      }
    }
  };

 public:
  template <class Buffers, class CompletionToken>
  auto async_read_some(const Buffers& buffers, CompletionToken&& token)
      -> decltype(asio::async_initiate<CompletionToken, void(error_code, std::size_t)>(std::declval<Initiate<true>>(), token, buffers)) {
    return asio::async_initiate<CompletionToken, void(error_code, std::size_t)>(Initiate<true>{this}, token, buffers);
  }
  template <class Buffers, class CompletionToken>
  auto async_write_some(const Buffers& buffers, CompletionToken&& token)
      -> decltype(asio::async_initiate<CompletionToken, void(error_code, std::size_t)>(std::declval<Initiate<false>>(), token, buffers)) {
    return asio::async_initiate<CompletionToken, void(error_code, std::size_t)>(Initiate<false>{this}, token, buffers);
  }

 private:
  void read_some(asio::mutable_buffer b, Bound h);
  void read_some(ReadBuffers b, Bound h);
  void write_some(asio::const_buffer b, Bound h);
  void write_some(WriteBuffers b, Bound h);

  Conn& c_;
};

struct Conn {
  Conn() = default;
  Conn(const Conn&) = delete;  // `io` refers to this object
  Conn& operator=(const Conn&) = delete;

  std::string key;  // scheme://host:port
  // The event loop the connection runs on, or null for one on a strand of the client's executor.
  asio::io_context* loop = nullptr;
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> stream;
  beast::flat_buffer buffer{kBufferLimit};  // bytes read past the last response
  Clock::time_point idle_since{};  // when it went back to the pool
  AnyStream io{*this};

  Plain& lowest() {
    if (auto* p = std::get_if<std::unique_ptr<Plain>>(&stream)) return **p;
    return beast::get_lowest_layer(*std::get<std::unique_ptr<Tls>>(stream));
  }
  void expires(std::optional<Clock::time_point> at) {
    if (at) lowest().expires_at(*at);
    else lowest().expires_never();
  }
  void close() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }
  // False when the server has closed the idle connection: it reads as the end of the stream, or
  // with bytes, which an idle HTTP/1.1 connection cannot carry (a TLS close alert among them).
  bool alive() {
    char b;
    const ssize_t n = ::recv(lowest().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // The operation on whichever kind of stream the connection holds.
  template <class F>
  void visit(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<Plain>>(&stream)) f(**p);
    else f(*std::get<std::unique_ptr<Tls>>(stream));
  }
};

AnyStream::executor_type AnyStream::get_executor() { return c_.lowest().get_executor(); }
void AnyStream::read_some(asio::mutable_buffer b, Bound h) {
  c_.visit([&](auto& s) { s.async_read_some(b, std::move(h)); });
}
void AnyStream::read_some(ReadBuffers b, Bound h) {
  c_.visit([&](auto& s) { s.async_read_some(std::move(b), std::move(h)); });
}
void AnyStream::write_some(asio::const_buffer b, Bound h) {
  c_.visit([&](auto& s) { s.async_write_some(b, std::move(h)); });
}
void AnyStream::write_some(WriteBuffers b, Bound h) {
  c_.visit([&](auto& s) { s.async_write_some(std::move(b), std::move(h)); });
}

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}


using Token = asio::redirect_error_t<asio::use_awaitable_t<>>;

// The stream operations as plain functions returning the operation: a branch between two awaits
// inside the coroutine itself trips g++ 12.
// A request's bytes: its head serialized once (for a retry too) and its body as it is.
using Wire = std::array<asio::const_buffer, 2>;

std::string request_head(bhttp::request<bhttp::string_body>& req) { return http_head::serialize(req, 256); }

// Sends what a plain connection's socket takes at once, without waiting (the socket is in
// non-blocking mode): an asynchronous write that completes at once still has its completion
// queued, a further turn of the event loop. A TLS stream writes its records itself.
std::size_t write_now(Conn& c, const Wire& wire, error_code& ec) {
  auto* plain = std::get_if<std::unique_ptr<Plain>>(&c.stream);
  if (!plain) return 0;
  const std::size_t n = (*plain)->socket().write_some(wire, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  return ec ? 0 : n;
}

// The bytes of `wire` past the first `sent`.
asio::awaitable<std::size_t> write_rest(Conn& c, const Wire& wire, std::size_t sent, Token tok) {
  Wire rest = wire;
  for (auto& b : rest) {
    const std::size_t skip = std::min(sent, b.size());
    b += skip;
    sent -= skip;
  }
  return asio::async_write(c.io, rest, tok);
}
asio::awaitable<std::size_t> read_header(Conn& c, http_parse::ResponseParser& parser, Token tok) {
  return bhttp::async_read_header(c.io, c.buffer, parser, tok);
}
asio::awaitable<std::size_t> read_body(Conn& c, http_parse::ResponseParser& parser, Token tok) {
  return bhttp::async_read_some(c.io, c.buffer, parser, tok);
}

// Built outside the coroutine: g++ 12 mishandles the temporaries of this construction in a
// coroutine frame.
std::unique_ptr<bhttp::request<bhttp::string_body>> build_request(const url::Url& u, std::uint16_t port, Request& request) {
  std::string target = u.path.empty() ? std::string("/") : u.path;
  if (u.query) target += "?" + *u.query;
  auto req = std::make_unique<bhttp::request<bhttp::string_body>>();
  req->version(11);
  const bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) req->method_string(request.method);
  else req->method(verb);
  req->target(target);
  req->set(bhttp::field::host, u.port ? fmt::format("{}:{}", *u.host, port) : *u.host);
  for (auto& [k, v] : request.headers) req->insert(k, v);
  req->body() = std::move(request.body);
  req->prepare_payload();
  req->keep_alive(true);
  return req;
}

// Calls go to few URLs (a server's base URL and a path): the parse of each is kept per thread,
// so that a relayed request does not parse its URL again.
auto parse_url(const std::string& text) -> decltype(url::parse(text)) {
  constexpr std::size_t kKept = 256;
  thread_local std::unordered_map<std::string, url::Url> parsed;
  if (auto it = parsed.find(text); it != parsed.end()) return it->second;
  auto u = url::parse(text);
  if (u) {
    if (parsed.size() >= kKept) parsed.clear();
    parsed.emplace(text, *u);
  }
  return u;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor ex, Options o) : executor(std::move(ex)), options(std::move(o)), tls(asio::ssl::context::tls_client) {}

  asio::any_io_executor executor;
  Options options;
  asio::ssl::context tls;
  // Idle connections per event loop (null: the client's executor), then per scheme://host:port:
  // one made on a loop only serves that loop's callers. Each loop's pool has a lock of its own:
  // one lock for all would be taken by every connection thread twice per relayed request, and
  // contended. The table of pools only grows, under `loops_mu` held exclusively.
  struct LoopIdle {
    std::mutex mu;
    std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> hosts;
  };
  mutable std::shared_mutex loops_mu;
  std::unordered_map<asio::io_context*, std::unique_ptr<LoopIdle>> idle;

  LoopIdle* pool_of(asio::io_context* loop, bool create) {
    {
      std::shared_lock lock(loops_mu);
      if (auto it = idle.find(loop); it != idle.end()) return it->second.get();
    }
    if (!create) return nullptr;
    std::unique_lock lock(loops_mu);
    auto& p = idle[loop];
    if (!p) p = std::make_unique<LoopIdle>();
    return p.get();
  }

  std::unique_ptr<Conn> take(const std::string& key) {
    LoopIdle* pool = pool_of(event_loop::current(), false);
    if (!pool) return nullptr;
    std::lock_guard lock(pool->mu);
    auto it = pool->hosts.find(key);
    if (it == pool->hosts.end()) return nullptr;
    auto& q = it->second;
    while (!q.empty()) {
      auto c = std::move(q.back());
      q.pop_back();
      if (Clock::now() - c->idle_since < options.idle_check_after || c->alive()) return c;
      c->close();
    }
    return nullptr;
  }
  void give_back(std::unique_ptr<Conn> c) {
    LoopIdle* pool = pool_of(c->loop, true);
    std::lock_guard lock(pool->mu);
    auto& q = pool->hosts[c->key];
    if (q.size() >= options.max_idle_per_host) return;  // closed as it goes
    c->expires(std::nullopt);
    c->idle_since = Clock::now();
    q.push_back(std::move(c));
  }

  std::optional<Clock::time_point> read_deadline(std::optional<Clock::time_point> total) const {
    std::optional<Clock::time_point> at = total;
    if (options.read_timeout) {
      auto r = Clock::now() + *options.read_timeout;
      if (!at || r < *at) at = r;
    }
    return at;
  }

  asio::awaitable<vantu::Result<std::unique_ptr<Conn>>> connect(const std::string& key, const std::string& scheme,
                                                                const std::string& host, std::uint16_t port,
                                                                std::optional<Clock::time_point> total) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    auto conn = std::make_unique<Conn>();
    conn->key = key;
    // On a connection's event loop the call stays on that loop's thread; elsewhere it runs on a
    // strand of its own.
    conn->loop = event_loop::current();
    asio::any_io_executor strand;
    if (conn->loop) strand = conn->loop->get_executor();
    else strand = asio::make_strand(executor);
    const Clock::time_point connect_by = Clock::now() + options.connect_timeout;
    const Clock::time_point until = total && *total < connect_by ? *total : connect_by;
    // An IPv6 literal is written in brackets in URLs, not to the resolver.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    // An address literal needs no resolver: its trip through the resolver's thread is a wake-up
    // and a hand-off for every new upstream connection.
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = asio::ip::make_address(name, ec); !ec) {
      endpoints.emplace_back(literal, port);
    } else {
      ec.clear();
      tcp::resolver resolver(strand);
      auto found = co_await resolver.async_resolve(name, std::to_string(port), tok);
      if (ec) co_return vantu::fail(fmt::format("error trying to connect: dns error: {}", ec.message()));
      for (const auto& e : found) endpoints.push_back(e.endpoint());
    }
    std::unique_ptr<Plain> plain = std::make_unique<Plain>(strand);
    plain->expires_at(until);
    co_await plain->async_connect(endpoints, tok);
    if (ec && Clock::now() >= until) ec = beast::error::timeout;
    if (ec) co_return vantu::fail(fmt::format("error trying to connect: {}", describe(ec)));
    if (options.tcp_nodelay) plain->socket().set_option(tcp::no_delay(true), ec);
    if (scheme == "https") {
      auto s = std::make_unique<Tls>(std::move(*plain), tls);
      const std::string server_name = name.substr(0, name.find('%'));  // a certificate names no zone
      if (!SSL_set_tlsext_host_name(s->native_handle(), server_name.c_str()))
        co_return vantu::fail("error trying to connect: cannot set the TLS server name");
      s->set_verify_callback(asio::ssl::host_name_verification(server_name));
      co_await s->async_handshake(asio::ssl::stream_base::client, tok);
      if (ec) co_return vantu::fail(fmt::format("error trying to connect: {}", describe(ec)));
      conn->stream = std::move(s);
    } else {
      // Writes are tried at once (write_now); the reads that coalesce a body ask only for bytes
      // that are there.
      plain->socket().non_blocking(true, ec);
      ec.clear();
      conn->stream = std::move(plain);
    }
    co_return conn;
  }
};

struct Response::Impl {
  std::weak_ptr<Client::Impl> client;
  std::unique_ptr<Conn> conn;
  http_parse::ResponseParser parser;
  std::optional<Clock::time_point> total;
  unsigned status = 0;
  http::Headers headers;
  bool done = false;
  std::string frame;  // the next frame, read into

  // Appends body bytes that are already waiting in a plain connection's socket, without blocking,
  // up to kCoalesce: each asynchronous read costs a trip through the event loop, so a fast upstream
  // is relayed in larger frames. The parser writes the body bytes straight into `out`.
  // With `read_socket` false only bytes already read are parsed.
  void coalesce(std::string& out, bool read_socket = true) {
    auto* plain = std::get_if<std::unique_ptr<Plain>>(&conn->stream);
    if (!plain) return;  // a TLS record may be incomplete: a synchronous read could block
    tcp::socket& sock = (*plain)->socket();
    error_code ec;
    std::size_t avail = read_socket ? sock.available(ec) : 0;
    if (ec) avail = 0;
    if (conn->buffer.size() + avail == 0) return;
    // Room for all that waits, so that the frame is not moved while it grows.
    out.reserve(std::min(kCoalesce, out.size() + conn->buffer.size() + avail));
    bool want_bytes = conn->buffer.size() == 0;
    while (out.size() < kCoalesce && !parser.is_done()) {
      if (want_bytes) {
        if (!read_socket) return;
        // Only what is already there: never wait on this thread.
        if (avail == 0) avail = sock.available(ec);
        if (ec || avail == 0) return;
        const std::size_t buffer_room = conn->buffer.max_size() - conn->buffer.size();
        const std::size_t ask = std::min({avail, kCoalesce - out.size() + 64, buffer_room});
        if (ask == 0) return;  // the asynchronous read reports the overflow
        const std::size_t got = sock.read_some(conn->buffer.prepare(ask), ec);
        if (ec) return;  // the next asynchronous read meets the failure again and reports it
        conn->buffer.commit(got);
        avail = got < avail ? avail - got : 0;
      }
      // Body bytes are at most the bytes buffered; the frame takes them in place.
      const std::size_t old = out.size();
      const std::size_t room = std::min(kCoalesce - old, std::max<std::size_t>(conn->buffer.size(), 1));
      grow_uninitialized(out, old + room);
      parser.body_data = out.data() + old;
      parser.body_size = room;
      const std::size_t used = parser.put(conn->buffer.data(), ec);
      conn->buffer.consume(used);
      out.resize(old + room - parser.body_size);
      if (ec == bhttp::error::need_buffer) {
        want_bytes = conn->buffer.size() == 0;
        continue;
      }
      if (ec == bhttp::error::need_more) {
        want_bytes = true;
        continue;
      }
      if (ec) return;  // left for the asynchronous read to report
      want_bytes = conn->buffer.size() == 0 || used == 0;
    }
  }

  // Sets the size of `s` to `n` leaving new bytes unwritten: they are overwritten at once.
  static void grow_uninitialized(std::string& s, std::size_t n) {
    if (n <= s.size()) return;
    // g++ 12 may hand the operation more than `n` (the grown capacity): the size asked for is kept.
    s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  }

  void finish() {
    done = true;
    auto c = client.lock();
    if (conn && c && parser.keep_alive()) c->give_back(std::move(conn));
    else if (conn) conn->close();
    conn.reset();
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() {
  if (impl_ && impl_->conn) impl_->conn->close();
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
unsigned Response::status() const { return impl_->status; }
const http::Headers& Response::headers() const { return impl_->headers; }
http::Headers Response::take_headers() { return std::move(impl_->headers); }

asio::awaitable<vantu::Result<std::optional<std::string>>> Response::next_chunk() {
  Impl& r = *impl_;
  if (r.done) co_return std::optional<std::string>();
  auto c = r.client.lock();
  while (true) {
    if (r.parser.is_done()) {
      r.finish();
      co_return std::optional<std::string>();
    }
    // Bytes already waiting are relayed without a trip through the event loop.
    {
      std::string ready;
      r.coalesce(ready);
      if (!ready.empty()) co_return std::optional<std::string>(std::move(ready));
      if (r.parser.is_done()) continue;
    }
    // Room for a read and for what waits behind it (see coalesce): the frame does not move.
    std::string& f = r.frame;
    if (f.capacity() < kCoalesce) f.reserve(kCoalesce);
    Impl::grow_uninitialized(f, kChunk);
    r.parser.body_data = f.data();
    r.parser.body_size = kChunk;
    std::optional<Clock::time_point> deadline = r.total;
    if (c) deadline = c->read_deadline(r.total);
    r.conn->expires(deadline);
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    co_await read_body(*r.conn, r.parser, tok);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      r.done = true;
      r.conn->close();
      r.conn.reset();
      const bool late = deadline && Clock::now() >= *deadline;
      co_return vantu::fail(fmt::format("error reading a body from connection: {}", late ? "operation timed out" : describe(ec)));
    }
    std::size_t n = kChunk - r.parser.body_size;
    if (n > 0) {
      f.resize(n);
      r.coalesce(f);
      std::string out;
      // A large frame is handed on as it is, a small one copied out: it must not hold the buffer.
      if (f.size() >= kChunk / 4) out = std::move(f);
      else out.assign(f);
      f.clear();
      co_return std::optional<std::string>(std::move(out));
    }
  }
}

std::string Response::take_ready() {
  std::string out;
  if (!impl_ || impl_->done || !impl_->conn || impl_->parser.is_done()) return out;
  // Only what was read with the head: reading on would hold the head back.
  impl_->coalesce(out, false);
  return out;
}

bool Response::complete() const { return !impl_ || impl_->done || impl_->parser.is_done(); }

asio::awaitable<vantu::Result<std::string>> Response::read_all(std::size_t limit) {
  std::string all;
  while (true) {
    auto piece = co_await next_chunk();
    if (!piece) co_return vantu::fail(std::move(piece.error()));
    if (!*piece) co_return all;
    if (all.size() + (*piece)->size() > limit) {
      impl_->done = true;
      if (impl_->conn) impl_->conn->close();
      impl_->conn.reset();
      co_return vantu::fail(fmt::format("response body above {} bytes", limit));
    }
    all += **piece;
  }
}

vantu::Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, Options options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  error_code ec;
  impl->tls.set_default_verify_paths(ec);
  if (ec) return vantu::fail(fmt::format("cannot load the default TLS trust store: {}", ec.message()));
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  return std::make_shared<Client>(std::move(impl));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
const Options& Client::options() const { return impl_->options; }

std::size_t Client::idle_connections(const std::string& scheme, const std::string& host, std::uint16_t port) const {
  const std::string key = fmt::format("{}://{}:{}", scheme, host, port);
  std::shared_lock loops(impl_->loops_mu);
  std::size_t n = 0;
  for (const auto& [loop, pool] : impl_->idle) {
    std::lock_guard lock(pool->mu);
    if (auto it = pool->hosts.find(key); it != pool->hosts.end()) n += it->second.size();
  }
  return n;
}

asio::awaitable<vantu::Result<Response>> Client::send(Request request) {
  return send_boxed(std::make_unique<Request>(std::move(request)));
}

asio::awaitable<vantu::Result<Response>> Client::send_boxed(std::unique_ptr<Request> boxed) {
  Request& request = *boxed;
  // A link-local server's zone is for the connection: the pool key and the connect, not the
  // Host header.
  const url::Zoned zoned = url::split_zone(request.url);
  const std::string& zone = zoned.zone;
  auto u = parse_url(zoned.url);
  if (!u) co_return vantu::fail(fmt::format("builder error: invalid URL {}: {}", request.url, u.error()));
  if ((u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty())
    co_return vantu::fail(fmt::format("builder error: {} is not an http or https URL", request.url));
  const std::uint16_t port = u->port ? *u->port : *url::default_port(u->scheme);
  std::string host = *u->host;
  if (!zone.empty()) {
    if (host.size() < 2 || host.front() != '[') co_return vantu::fail(fmt::format("builder error: invalid URL {}", request.url));
    host.insert(host.size() - 1, "%" + zone);
  }
  const std::string key = fmt::format("{}://{}:{}", u->scheme, host, port);
  std::optional<Clock::time_point> total;
  if (request.total_timeout) total = Clock::now() + *request.total_timeout;
  else if (impl_->options.total_timeout) total = Clock::now() + *impl_->options.total_timeout;

  auto req_ptr = build_request(*u, port, request);
  auto& req = *req_ptr;
  const std::string head = request_head(req);
  const Wire wire = {asio::buffer(head), asio::buffer(req.body())};
  const std::size_t wire_size = head.size() + req.body().size();

  // A pooled connection may have been closed by the server meanwhile: such a failure before any
  // response byte is retried once on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Conn> conn;
    if (attempt == 0) conn = impl_->take(key);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto c = co_await impl_->connect(key, u->scheme, host, port, total);
      if (!c) co_return vantu::fail(std::move(c.error()));
      conn = std::move(*c);
    }
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    conn->expires(total);
    const std::size_t sent = write_now(*conn, wire, ec);
    if (!ec && sent < wire_size) co_await write_rest(*conn, wire, sent, tok);
    if (ec && total && Clock::now() >= *total) ec = beast::error::timeout;
    if (ec) {
      conn->close();
      if (reused && ec != beast::error::timeout) continue;
      co_return vantu::fail(fmt::format("error sending request: {}", describe(ec)));
    }
    auto impl = std::make_unique<Response::Impl>();
    impl->parser.body_limit(boost::none);
    impl->parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    if (request.method == "HEAD") impl->parser.skip(true);  // no body follows whatever the headers say
    const auto header_deadline = impl_->read_deadline(total);
    conn->expires(header_deadline);
    const std::size_t head_bytes = co_await read_header(*conn, impl->parser, tok);
    if (ec && header_deadline && Clock::now() >= *header_deadline) ec = beast::error::timeout;
    if (ec) {
      conn->close();
      if (reused && conn->buffer.size() == 0 && (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset))
        continue;
      co_return vantu::fail(fmt::format("error reading a response: {}", describe(ec)));
    }
    impl->client = impl_;
    impl->total = total;
    impl->parser.head_done(head_bytes, kHeaderLimit);
    impl->status = impl->parser.status;
    impl->headers = std::move(impl->parser.headers);
    impl->conn = std::move(conn);
    co_return Response(std::move(impl));
  }
  co_return vantu::fail("error sending request: connection closed");
}

}  // namespace vantu_router::http_client
