#include "router/src/http_server.hpp"

#include "router/src/http_head.hpp"
#include "router/src/http_parse.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/src/event_loops.hpp"
#include "common/src/log.hpp"

namespace vantu_router::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// ---- connection watch -------------------------------------------------------------------------

struct ConnectionWatch::State {
  explicit State(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  mutable std::mutex mu;
  bool signalled = false;
  std::uint64_t next_id = 1;
  std::size_t count = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  asio::experimental::concurrent_channel<void(error_code)> done;
};

ConnectionWatch::ConnectionWatch(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}
ConnectionWatch::~ConnectionWatch() = default;

ConnectionWatch::Receiver ConnectionWatch::subscribe() {
  Receiver r;
  std::lock_guard lock(state_->mu);
  r.state_ = state_;
  r.id_ = state_->next_id++;
  ++state_->count;
  return r;
}

ConnectionWatch::Receiver::~Receiver() {
  if (!state_) return;
  bool empty;
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
    empty = --state_->count == 0;
  }
  if (empty) state_->done.try_send(error_code{});
}

void ConnectionWatch::Receiver::on_signal(std::function<void()> f) {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->signalled) {
    lock.unlock();
    f();
    return;
  }
  state_->callbacks[id_] = std::move(f);
}

void ConnectionWatch::signal() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->signalled) return;
    state_->signalled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, f] : callbacks) f();
}

std::size_t ConnectionWatch::receivers() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

asio::awaitable<void> ConnectionWatch::all_closed() {
  while (true) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->count == 0) co_return;
    }
    error_code ec;
    co_await state_->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---- one connection ---------------------------------------------------------------------------

namespace {

// Bytes of a next request kept while a request is answered; past them the peer is not read.
constexpr std::size_t kKeep = 64 << 10;
constexpr std::size_t kReadSize = 8192;

// The most bytes a connection keeps unparsed: a head up to the header limit, or a chunk line or a
// trailer section that long, with the room of a read. A longer line is an error of the request,
// not memory of the router.
std::size_t buffer_limit(const ServerLimits& limits) { return std::max(limits.header_limit, kKeep) + 2 * kReadSize; }

struct Conn {
  Conn(tcp::socket s, std::size_t buffer_max) : socket(std::move(s)), timer(socket.get_executor()), buf(buffer_max) {}
  tcp::socket socket;
  asio::steady_timer timer;
  // Bytes read and not parsed yet. Here rather than in the connection task, so that a read that
  // completes after the task has ended still writes into live memory.
  beast::flat_buffer buf;
  bool shutting = false;  // the watch fired: no keep-alive
  bool idle = true;       // between requests with nothing buffered
  // While a body is read: a time limit that passed, or the budget cutting a stalled body, cancels
  // the read (rather than closing) so that the request is answered 408.
  bool body_reading = false;
  bool body_stopped = false;
  std::uint64_t body_number = 0;  // of the body being read, so that a late cut of an earlier one is dropped

  // The connection's one read outside the parser. While a request is answered it watches the
  // peer: bytes of a next request are kept in `buf`, and a close or reset cancels the answer's
  // work. When nothing came by the end of the answer, it stays in flight as the read of the
  // next request: a fresh read there would first try the empty socket, one failed receive call
  // per request.
  bool reading = false;
  bool answering = false;
  std::optional<error_code> ended;  // how a read ended that brought no bytes (end of stream: eof)
  asio::cancellation_signal cancel_answer;
  // The connection task while it waits for the read in flight. Owned by that read alone, as an
  // operation owns the task that awaits it: a loop destroyed with the read pending frees both.
  struct Waiter {
    std::optional<asio::any_completion_handler<void()>> task;
  };
  std::weak_ptr<Waiter> waiter;

  void start_read(const std::shared_ptr<Conn>& self) {
    reading = true;
    auto w = std::make_shared<Waiter>();
    waiter = w;
    socket.async_read_some(buf.prepare(kReadSize),
                           [self, w](error_code ec, std::size_t n) { self->read_done(ec, n, self, *w); });
  }
  void read_done(error_code ec, std::size_t n, const std::shared_ptr<Conn>& self, Waiter& w) {
    reading = false;
    if (!ec && n > 0) buf.commit(n);
    else ended = ec ? ec : error_code(asio::error::eof);
    if (answering) {
      if (ended) cancel_answer.emit(asio::cancellation_type::all);
      else if (buf.size() < kKeep) return start_read(self);
    }
    if (w.task) {
      auto task = std::move(*w.task);
      w.task.reset();
      std::move(task)();
    }
  }
  // Completes when the read in flight has; call only while `reading` (the read keeps the waiter).
  auto wait_read() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [w = waiter.lock().get()](auto handler) { w->task.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  // The header time limit is a deadline the timer looks at when it fires, not a timer wait set
  // and cancelled per request: that cost a cancelled wait's completion and a timer queue update
  // on every request of a keep-alive connection.
  std::optional<std::chrono::steady_clock::time_point> deadline;  // while a header is awaited
  bool deadline_closes = true;  // else it stops the body read
  bool timer_waiting = false;
  std::chrono::steady_clock::time_point waiting_until{};
  std::uint64_t timer_generation = 0;  // a wait of an older generation was replaced

  void close() {
    error_code ignored;
    socket.close(ignored);
  }
  // Ends the reading of the current body: a read under way is cancelled, the next one is not started.
  void stop_body_read() {
    body_stopped = true;
    if (!body_reading) return;
    error_code ignored;
    socket.cancel(ignored);
  }
  // Closes the connection when the header has not arrived within `limit` from now.
  void arm(std::chrono::milliseconds limit, const std::shared_ptr<Conn>& self) { arm_for(limit, true, self); }
  // Stops the body read when no bytes came within `limit` from now.
  void arm_body(std::chrono::milliseconds limit, const std::shared_ptr<Conn>& self) { arm_for(limit, false, self); }
  void arm_for(std::chrono::milliseconds limit, bool closes, const std::shared_ptr<Conn>& self) {
    deadline_closes = closes;
    deadline = std::chrono::steady_clock::now() + limit;
    // A pending wait that ends no later than this deadline looks again then; one for a later time
    // gives way to a wait for this deadline.
    if (!timer_waiting || waiting_until > *deadline) wait_until(*deadline, self);
  }
  void disarm() { deadline.reset(); }
  // At the end of the connection: the pending wait lets go of it.
  void stop_timer() {
    deadline.reset();
    timer.cancel();
  }

 private:
  void wait_until(std::chrono::steady_clock::time_point at, const std::shared_ptr<Conn>& self) {
    timer_waiting = true;
    waiting_until = at;
    const std::uint64_t generation = ++timer_generation;
    timer.expires_at(at);  // cancels the wait it replaces
    timer.async_wait([self, generation](error_code ec) {
      if (generation != self->timer_generation) return;
      self->timer_waiting = false;
      if (ec || !self->deadline) return;
      if (std::chrono::steady_clock::now() < *self->deadline) return self->wait_until(*self->deadline, self);
      if (self->deadline_closes) self->close();
      else self->stop_body_read();
    });
  }
};

vantu::yaml::SocketAddress to_address(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) return vantu::yaml::SocketAddress::v4(ep.address().to_v4().to_bytes(), ep.port());
  return vantu::yaml::SocketAddress::v6(ep.address().to_v6().to_bytes(), ep.port());
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// A response with no body and `Connection: close`, for refusals of the HTTP layer itself.
asio::awaitable<void> write_refusal(tcp::socket& socket, unsigned status, unsigned version) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version == 10 ? 10u : 11u};
  res.set(bhttp::field::connection, "close");
  res.content_length(0);
  error_code ec;
  co_await bhttp::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
}

// The head of a response as bytes, so that body bytes can follow it in the same write.
std::string head_bytes(bhttp::response<bhttp::empty_body>& res) { return http_head::serialize(res, 512); }

// Bytes of a streamed answer gathered for one write, with the chunk framing when chunked.
class Outgoing {
 public:
  explicit Outgoing(bool chunked) : chunked_(chunked) {}
  void text(std::string s) {
    if (!s.empty()) parts_.push_back(std::move(s));
  }
  void piece(std::string s) {
    if (s.empty()) return;
    if (chunked_) {
      char size[24];
      char* end = std::to_chars(size, size + 16, s.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      parts_.emplace_back(size, end);
    }
    parts_.push_back(std::move(s));
    if (chunked_) parts_.emplace_back("\r\n");
  }
  void last() {
    if (chunked_) parts_.emplace_back("0\r\n\r\n");
  }
  bool empty() const { return parts_.empty(); }
  // Writes what was gathered and forgets it. What the socket takes at once is sent by a
  // non-blocking call (the socket is in non-blocking mode): an asynchronous write that completes
  // at once still has its completion queued, a further turn of the event loop for each write.
  asio::awaitable<void> write(tcp::socket& socket, asio::redirect_error_t<asio::use_awaitable_t<>> tok) {
    if (parts_.empty()) co_return;
    buffers_.clear();
    std::size_t total = 0;
    for (const auto& p : parts_) {
      buffers_.push_back(asio::buffer(p));
      total += p.size();
    }
    error_code now;
    const std::size_t sent = socket.write_some(buffers_, now);
    if (!now && sent == total) {
      tok.ec_ = {};
      parts_.clear();
      co_return;
    }
    if (now && now != asio::error::would_block && now != asio::error::try_again) {
      tok.ec_ = now;
      co_return;
    }
    drop_front(sent);
    co_await asio::async_write(socket, buffers_, tok);
    parts_.clear();
  }

 private:
  // Drops the first `n` bytes of `buffers_`.
  void drop_front(std::size_t n) {
    std::size_t i = 0;
    while (i < buffers_.size() && n >= buffers_[i].size()) n -= buffers_[i++].size();
    buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(i));
    if (n > 0 && !buffers_.empty()) buffers_.front() += n;
  }

  bool chunked_;
  // A head, a piece with its framing and the last chunk fit without an allocation.
  boost::container::small_vector<std::string, 6> parts_;
  boost::container::small_vector<asio::const_buffer, 6> buffers_;
};

using RelayLoop = std::function<std::optional<asio::any_io_executor>()>;

// ---- bulk relay -------------------------------------------------------------------------------

// A streamed answer that has passed this many bytes is a bulk transfer, not a stream of frames:
// its writing moves to another loop (below). Token streams never get here.
constexpr std::size_t kBulkAfter = 1 << 20;
// Bytes queued for the writing half past which the reading half waits: the bound of a bulk
// answer's memory (with the batch being written). A parked half takes a thread wake-up to start
// again, up to half a millisecond on a virtual machine; the batch the other half is writing must
// outlast it, and at 3 GB/s 1 MiB lasted a third of a millisecond.
constexpr std::size_t kRelayQueued = 4 << 20;

// The two halves of a bulk answer on two threads: the connection's loop reads pieces from the
// answer's stream and queues them; another loop writes them through a second descriptor of the
// same socket. Each half copies every byte once into or out of the kernel, and the halves run
// side by side: on one thread a relay moves about half of what either end moves alone. A side
// that has nothing to do waits on its timer; the other wakes it, only then, with a post to its
// executor, where the wait is already registered (both run alone on their executors).
struct BulkRelay : std::enable_shared_from_this<BulkRelay> {
  BulkRelay(asio::any_io_executor reader, asio::any_io_executor writer)
      : reader_wake(reader), writer_wake(writer), writer_socket(writer) {}

  std::mutex mu;
  std::vector<std::string> queued;
  std::size_t queued_bytes = 0;
  bool end = false;    // the reader has queued its last piece
  bool abort = false;  // the reader failed: the writer stops where it is
  bool writer_done = false;
  error_code failed;  // why the writer stopped early
  bool reader_parked = false;
  bool writer_parked = false;

  asio::steady_timer reader_wake;  // only on the reader's executor
  asio::steady_timer writer_wake;  // only on the writer's executor, as is the socket
  tcp::socket writer_socket;

  // Called with `mu` held.
  void wake_reader() {
    if (!reader_parked) return;
    reader_parked = false;
    asio::post(reader_wake.get_executor(), [self = shared_from_this()] { self->reader_wake.cancel(); });
  }
  void wake_writer(bool stop_writing) {
    if (!writer_parked && !stop_writing) return;
    writer_parked = false;
    asio::post(writer_wake.get_executor(), [self = shared_from_this(), stop_writing] {
      self->writer_wake.cancel();
      error_code ignored;
      if (stop_writing && self->writer_socket.is_open()) self->writer_socket.cancel(ignored);
    });
  }
};

asio::awaitable<void> park(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The writing half, on the writer's executor: writes queued pieces, all that are there at once,
// until the reader's end or abort or a failed write.
asio::awaitable<void> write_bulk(std::shared_ptr<BulkRelay> r, tcp protocol, int fd, bool chunked) {
  error_code ec;
  r->writer_socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  else r->writer_socket.non_blocking(true, ec);
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  Outgoing out(chunked);
  std::vector<std::string> batch;
  while (!ec) {
    bool stop = false;
    {
      std::lock_guard lock(r->mu);
      if (r->abort) {
        stop = true;
      } else if (!r->queued.empty()) {
        batch.swap(r->queued);
        r->queued_bytes = 0;
        r->wake_reader();
      } else if (r->end) {
        stop = true;
      } else {
        r->writer_parked = true;
      }
    }
    if (stop) break;
    if (batch.empty()) {
      co_await park(r->writer_wake);
      continue;
    }
    for (auto& p : batch) out.piece(std::move(p));
    batch.clear();
    co_await out.write(r->writer_socket, tok);
  }
  // Released, not closed: a closed descriptor leaves its registration in this loop's epoll set
  // while the connection's own descriptor keeps the socket open.
  if (r->writer_socket.is_open()) {
    error_code ignored;
    const int own = r->writer_socket.release(ignored);
    if (own >= 0) ::close(own);
  }
  std::lock_guard lock(r->mu);
  r->failed = ec;
  r->writer_done = true;
  r->wake_reader();
}

// The reading half, on the connection's executor, once what came before has been written; `fd` is
// a second descriptor of `socket`, for the writer to own. True when the whole rest of the body
// went out (the last chunk is left to the caller).
asio::awaitable<bool> relay_bulk(tcp::socket& socket, BodyStream& stream, bool chunked, asio::any_io_executor writer, int fd) {
  if (!vantu::runtime::is_loop(writer)) writer = asio::make_strand(writer);
  auto r = std::make_shared<BulkRelay>(socket.get_executor(), writer);
  const tcp protocol = socket.local_endpoint().protocol();
  asio::co_spawn(writer, write_bulk(r, protocol, fd, chunked), asio::detached);

  // A cancellation (the client left) must end in the join below, never in a throw past it.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  bool ok = true;
  while (ok) {
    if (cs.cancelled() != asio::cancellation_type::none) {
      ok = false;
      break;
    }
    std::optional<vantu::Result<std::optional<std::string>>> got;
    try {
      got.emplace(co_await stream.next());
    } catch (...) {
      ok = false;
      break;
    }
    auto& piece = *got;
    if (!piece) {
      ok = false;
      break;
    }
    if (!*piece) break;
    bool wait = false;
    {
      std::lock_guard lock(r->mu);
      if (r->writer_done) {
        ok = false;
        break;
      }
      r->queued_bytes += (*piece)->capacity();  // the memory a piece holds
      r->queued.push_back(std::move(**piece));
      r->wake_writer(false);
      wait = r->reader_parked = r->queued_bytes >= kRelayQueued;
    }
    while (wait) {
      co_await park(r->reader_wake);
      // A client that left cancels the wait: the writer is stopped below.
      if (cs.cancelled() != asio::cancellation_type::none) {
        ok = false;
        break;
      }
      std::lock_guard lock(r->mu);
      if (r->writer_done) ok = false;
      wait = r->reader_parked = ok && r->queued_bytes >= kRelayQueued;
    }
  }
  // The connection must not go on, or close, while the writer still holds its second descriptor:
  // the end waits for the writer, cancelled or not.
  co_await asio::this_coro::reset_cancellation_state();
  while (true) {
    {
      std::lock_guard lock(r->mu);
      if (r->writer_done) {
        ok = ok && !r->failed;
        r->reader_parked = false;
        break;
      }
      if (ok) r->end = true;
      else r->abort = true;
      r->reader_parked = true;
      r->wake_writer(!ok);
    }
    co_await park(r->reader_wake);
  }
  co_return ok;
}

// Writes `r`; false when the connection must close afterwards (a streamed body to HTTP/1.0, a
// failed stream or a failed write).
asio::awaitable<bool> write_response(tcp::socket& socket, Response r, unsigned version, bool keep_alive, bool head,
                                     const RelayLoop* relay_loop = nullptr) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  const unsigned v = version == 10 ? 10u : 11u;
  if (!r.stream) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), v};
    for (auto& [k, val] : r.headers) res.insert(k, val);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      co_await bhttp::async_write_header(socket, sr, tok);
    } else {
      co_await bhttp::async_write(socket, res, tok);
    }
    co_return !ec;
  }
  // A streamed body: chunked for HTTP/1.1, raw up to the close for HTTP/1.0. Bytes that are
  // already here go out in one write with what precedes them (the head; the last chunk once the
  // body is known to have ended): each write is a packet and a wake-up of the reader.
  const bool chunked = v == 11;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), v};
  for (auto& [k, val] : r.headers) res.insert(k, val);
  res.keep_alive(keep_alive && chunked);
  if (chunked) res.chunked(true);
  Outgoing out(chunked);
  out.text(head_bytes(res));
  if (head) {
    co_await out.write(socket, tok);
    co_return !ec && chunked && keep_alive;
  }
  out.piece(r.stream->take_ready());
  std::size_t relayed = 0;
  while (true) {
    if (!r.stream->ended() && !out.empty()) {
      co_await out.write(socket, tok);
      if (ec) co_return false;
      if (relayed >= kBulkAfter && relay_loop && *relay_loop) {
        auto writer = (*relay_loop)();
        relay_loop = nullptr;  // tried once
        const int fd = writer ? ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0) : -1;
        if (fd >= 0) {
          if (!co_await relay_bulk(socket, *r.stream, chunked, std::move(*writer), fd)) co_return false;
          break;
        }
      }
    }
    auto piece = co_await r.stream->next();
    if (!piece) co_return false;  // cut: the client must not see a complete body
    if (!*piece) break;
    relayed += (*piece)->size();
    out.piece(std::move(**piece));
  }
  out.last();
  co_await out.write(socket, tok);
  if (ec) co_return false;
  co_return chunked && keep_alive;
}

// After a refusal whose request body was left unread: stop sending, and read and drop what the
// peer still sends for a short while, so that it sees the answer rather than a reset.
asio::awaitable<void> linger(std::shared_ptr<Conn> self, std::chrono::milliseconds limit) {
  Conn& conn = *self;
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer deadline(conn.socket.get_executor());
  deadline.expires_after(limit);
  deadline.async_wait([self](error_code e) {
    if (!e) self->close();
  });
  std::array<char, 65536> sink;
  while (true) {
    co_await conn.socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  deadline.cancel();
}

// Runs the handler and writes its answer; `again` tells whether the connection goes on. The
// request's share of the body budget ends with the handler, which has had the body.
asio::awaitable<void> answer(const Handler* handler, Request* req, std::shared_ptr<Conn> conn, unsigned version,
                             bool wants_keep_alive, bool head, bool* again, const RelayLoop* relay_loop,
                             std::unique_ptr<BodyBudget::Share>* share, bool* writing) {
  Response res = co_await (*handler)(std::move(*req));
  share->reset();
  const bool keep_alive = wants_keep_alive && !conn->shutting;
  *writing = true;
  *again = co_await write_response(conn->socket, std::move(res), version, keep_alive, head, relay_loop) && keep_alive;
}

// Writes a refusal of the request whose body is being read, then lets the peer's remaining
// bytes drain for a while so that it sees the answer rather than a reset.
asio::awaitable<void> refuse_body(std::shared_ptr<Conn> conn, unsigned status, unsigned version) {
  co_await write_refusal(conn->socket, status, version);
  co_await linger(conn, std::chrono::seconds(2));
}

// Reads the rest of the request's body, within the body time limit and the budget; false when
// the request was refused (the answer is written) or the connection failed.
asio::awaitable<bool> read_body(std::shared_ptr<Conn> conn, http_parse::RequestParser& parser, const ServerLimits& limits,
                                unsigned version, std::unique_ptr<BodyBudget::Share>& share) {
  using Grow = BodyBudget::Grow;
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  const auto length = parser.content_length();
  const std::size_t step = conn->buf.max_size();  // the most body bytes one parse can add
  conn->body_stopped = false;
  const std::uint64_t number = ++conn->body_number;
  if (limits.budget) {
    // The budget may call this from any thread: the cut runs on the connection's executor.
    share = limits.budget->open([weak = std::weak_ptr<Conn>(conn), ex = conn->socket.get_executor(), number] {
      asio::post(ex, [weak, number] {
        auto c = weak.lock();
        if (c && c->body_number == number) c->stop_body_read();
      });
    });
  }
  auto grow = [&](std::size_t total) { return share->grow(total, BodyBudget::Clock::now() + limits.body_timeout); };
  auto refused = [](Grow g) { return g == Grow::TooLarge ? 413u : 503u; };
  if (share && length) {
    // A declared length is taken whole before the first body byte is read.
    const Grow g = co_await grow(static_cast<std::size_t>(*length));
    if (g != Grow::Ok) {
      co_await refuse_body(conn, refused(g), version);
      co_return false;
    }
  }
  while (!parser.is_done()) {
    std::string& body = parser.body;
    if (share && !length && body.size() + step > body.capacity()) {
      // A chunked body grows its share before its buffer, so that what it holds stays counted.
      const std::size_t cap = std::min(std::max(2 * body.capacity(), body.size() + step), limits.body_limit);
      if (cap > body.capacity()) {
        const Grow g = co_await grow(cap);
        if (g != Grow::Ok) {
          co_await refuse_body(conn, refused(g), version);
          co_return false;
        }
        body.reserve(cap);
      }
    }
    if (conn->body_stopped) {
      co_await refuse_body(conn, 408, version);
      co_return false;
    }
    const std::size_t before = body.size();
    conn->body_reading = true;
    if (share) share->reading(true);
    conn->arm_body(limits.body_timeout, conn);
    co_await bhttp::async_read_some(conn->socket, conn->buf, parser, tok);
    conn->disarm();
    conn->body_reading = false;
    if (share) {
      share->reading(false);
      share->received(body.size() - before);
    }
    if (!ec) continue;
    unsigned status = 0;
    if (conn->body_stopped) status = 408;
    else if (ec == bhttp::error::body_limit) status = 413;
    else if (ec == bhttp::error::header_limit) status = 431;  // the trailer past what the head left
    else if (ec == bhttp::error::buffer_overflow) {
      const std::string_view pending(static_cast<const char*>(conn->buf.data().data()), conn->buf.size());
      status = http_parse::waiting_for_trailer(pending) ? 431 : 400;
    } else if (is_parse_error(ec)) {
      status = 400;
    }
    if (status != 0) co_await refuse_body(conn, status, version);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Routes> routes, ConnectionWatch::Receiver watch,
                            ServerLimits limits) {
  error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  tcp::endpoint peer_ep = socket.remote_endpoint(ec);
  if (ec) co_return;
  const vantu::yaml::SocketAddress peer = to_address(peer_ep);
  // Streamed answers go out as many small writes (head, chunks, last chunk): without no-delay,
  // Nagle holds each tail until the client's delayed ACK, some 40 ms per answer.
  socket.set_option(tcp::no_delay(true), ec);
  // Writes of streamed answers are tried at once and never block the loop (see Outgoing).
  socket.non_blocking(true, ec);
  ec.clear();
  auto conn = std::make_shared<Conn>(std::move(socket), buffer_limit(limits));
  // However the task ends, an exception included, the connection closes with it: a read still
  // pending would otherwise keep the socket open.
  struct CloseAtEnd {
    Conn& c;
    ~CloseAtEnd() {
      c.stop_timer();
      c.close();
    }
  } close_at_end{*conn};
  const auto ex = conn->socket.get_executor();
  watch.on_signal([conn, ex] {
    asio::post(ex, [conn] {
      conn->shutting = true;
      // Idle means no byte of a next request has arrived, read or not. The pending read is
      // cancelled rather than the socket closed: the reactor may already have taken bytes whose
      // completion is still queued, and then the cancel changes nothing.
      error_code ec;
      if (conn->idle && conn->socket.available(ec) == 0) conn->socket.cancel(ec);
    });
  });

  beast::flat_buffer& buf = conn->buf;
  while (true) {
    conn->arm(limits.header_timeout, conn);
    if (buf.size() == 0) {
      conn->idle = true;
      if (conn->shutting || conn->ended) break;
      if (!conn->reading) conn->start_read(conn);
      co_await conn->wait_read();
      if (conn->ended == asio::error::operation_aborted && conn->shutting) {
        // Cancelled by the watch; bytes that arrived since make the connection busy after all.
        error_code e;
        if (conn->socket.available(e) > 0) {
          conn->ended.reset();
          conn->start_read(conn);
          co_await conn->wait_read();
        }
      }
      if (conn->ended || buf.size() == 0) break;
    }
    conn->idle = false;
    // HTTP/2 is not served: a connection opening with its preface ("PRI * HTTP/2.0") is closed.
    if (buf.size() >= 4 && std::string_view(static_cast<const char*>(buf.data().data()), 4) == "PRI ") break;

    http_parse::RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    const std::size_t head_bytes = co_await bhttp::async_read_header(conn->socket, buf, parser, tok);
    conn->disarm();
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) co_await write_refusal(conn->socket, 431, 11);
      else if (ec == bhttp::error::body_limit) {
        co_await write_refusal(conn->socket, 413, 11);
        co_await linger(conn, std::chrono::seconds(2));
      }
      else if (is_parse_error(ec)) co_await write_refusal(conn->socket, 400, 11);
      break;
    }
    parser.head_done(head_bytes, limits.header_limit);
    const unsigned version = static_cast<unsigned>(parser.version);
    if (version != 10 && version != 11) {
      co_await write_refusal(conn->socket, 505, 11);
      break;
    }
    if (auto len = parser.content_length(); len && *len > limits.body_limit) {
      co_await write_refusal(conn->socket, 413, version);
      co_await linger(conn, std::chrono::seconds(2));
      break;
    }
    std::unique_ptr<BodyBudget::Share> share;
    if (!parser.is_done() && !co_await read_body(conn, parser, limits, version, share)) break;

    const bool wants_keep_alive = parser.keep_alive();
    Request req;
    req.method = std::move(parser.method);
    req.target = std::move(parser.target);
    req.path = req.target.substr(0, req.target.find('?'));
    req.version = version;
    req.headers = std::move(parser.headers);
    req.body = std::move(parser.body);
    req.peer = peer;

    Routes::Match match = routes->find(req.method, req.path);
    if (match.handler) {
      // A client that goes away cancels the handler's work where it waits.
      bool again = false;
      bool writing = false;
      conn->answering = true;
      conn->ended.reset();
      if (!conn->reading && buf.size() < kKeep) conn->start_read(conn);
      auto [handler_error] = co_await asio::co_spawn(
          ex,
          answer(match.handler, &req, conn, version, wants_keep_alive, match.head, &again, &limits.relay_loop, &share,
                 &writing),
          asio::bind_cancellation_slot(conn->cancel_answer.slot(), asio::as_tuple(asio::use_awaitable)));
      conn->answering = false;
      if (handler_error && !conn->ended && !writing) {
        // A failure of the handler itself (a client that left cancels it, and is not answered).
        vantu::log::warn("vantu_router", "request handler failed", {{"path", req.path}, {"error", describe(handler_error)}});
        co_await write_refusal(conn->socket, 500, version);
      }
      if (conn->ended || handler_error || !again || conn->shutting) break;
      if (conn->reading && buf.size() > 0) {
        // A next request is here already: the parser reads the rest of it, not the watch.
        conn->socket.cancel(ec);
        co_await conn->wait_read();
        if (conn->ended && *conn->ended != asio::error::operation_aborted) break;
        conn->ended.reset();
      }
      continue;
    }
    Response res = Response::empty(match.status);
    if (!match.allow.empty()) res.headers.emplace_back("allow", match.allow);
    const bool keep_alive = wants_keep_alive && !conn->shutting;
    bool again = co_await write_response(conn->socket, std::move(res), version, keep_alive, match.head);
    if (!again || !keep_alive || conn->shutting) break;
  }
  conn->stop_timer();
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  conn->close();
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Routes> routes, ConnectionWatch::Receiver watch,
                                       ServerLimits limits) {
  // Whatever a peer sends or an answer holds, a failure ends this connection and nothing else.
  try {
    co_await serve(std::move(socket), std::move(routes), std::move(watch), std::move(limits));
  } catch (const std::exception& e) {
    vantu::log::warn("vantu_router", "connection failed", {{"error", std::string(e.what())}});
  } catch (...) {
    vantu::log::warn("vantu_router", "connection failed", {{"error", "unknown exception"}});
  }
}

}  // namespace vantu_router::http
