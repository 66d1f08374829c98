#include "server/src/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "proto/src/frame_async.hpp"

namespace vantu::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "vantu::tcp";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Signal = asio::experimental::concurrent_channel<void(error_code)>;

// One of the session's 64 request slots; going out of scope gives it back. Once the runtime is
// shutting down, the frames holding permits are destroyed in no particular order and the waiting
// receive may already be gone, so nothing is signalled then.
class Permit {
 public:
  Permit() = default;
  Permit(std::shared_ptr<Signal> pool, const runtime::Runtime* rt) : pool_(std::move(pool)), rt_(rt) {}
  Permit(Permit&& o) noexcept : pool_(std::move(o.pool_)), rt_(o.rt_) {}
  Permit& operator=(Permit&& o) noexcept {
    release();
    pool_ = std::move(o.pool_);
    rt_ = o.rt_;
    return *this;
  }
  ~Permit() { release(); }

 private:
  void release() {
    if (auto p = std::move(pool_); p && !rt_->stopping()) p->try_send(error_code{});
  }
  std::shared_ptr<Signal> pool_;
  const runtime::Runtime* rt_ = nullptr;
};

// Signals its channel once, when the last copy goes: every request task of a session holds one.
struct LiveTasks {
  LiveTasks(std::shared_ptr<Signal> ch, const runtime::Runtime* rt) : ch(std::move(ch)), rt(rt) {}
  ~LiveTasks() {
    if (!rt->stopping()) ch->try_send(error_code{});
  }
  std::shared_ptr<Signal> ch;
  const runtime::Runtime* rt;
};

struct ReplyItem {
  handler::Reply reply;
  Permit permit;
};
// A null item is the session's end-of-replies mark.
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, std::unique_ptr<ReplyItem>)>;

struct Session {
  Session(asio::strand<asio::any_io_executor> strand, tcp::socket sock, tcp::endpoint peer,
          std::shared_ptr<handler::HandlerContext> ctx, runtime::Runtime& rt)
      : strand(strand),
        socket(std::move(sock)),
        peer(std::move(peer)),
        ctx(std::move(ctx)),
        rt(rt),
        permits(std::make_shared<Signal>(strand, kSessionPermits)),
        replies(strand, kReplyQueue),
        writer_done(strand, 1),
        tasks_done(std::make_shared<Signal>(strand, 1)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  tcp::endpoint peer;
  std::shared_ptr<handler::HandlerContext> ctx;
  runtime::Runtime& rt;
  handler::RequestOrigin origin;
  std::shared_ptr<Signal> permits;
  ReplyChannel replies;
  Signal writer_done;
  std::shared_ptr<Signal> tasks_done;
  handler::SessionContext state;
  std::vector<std::uint64_t> reap_ids;
  ConnectionReaper reaper;
};

std::string peer_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void debug(std::string_view message, std::initializer_list<log::Field> fields) {
  log::write(log::Level::Debug, kTarget, message, fields);
}

struct Job {
  vantu_proto::Bytes frame;
  Permit permit;
  std::shared_ptr<LiveTasks> live;
};

// One frame: dispatched on the blocking pool, its reply queued for the writer with its permit.
asio::awaitable<void> run_request(std::shared_ptr<Session> s, std::unique_ptr<Job> job) {
  Job* j = job.get();
  Session* sp = s.get();
  auto result = co_await runtime::spawn_blocking(s->rt, [sp, j] {
    return handler::dispatch_request(*sp->ctx, j->frame, &sp->state, sp->origin);
  });
  if (!result) co_return;  // aborted: no reply, the permit goes back with the job
  j->frame = {};
  auto item = std::make_unique<ReplyItem>(ReplyItem{std::move(*result), std::move(j->permit)});
  // Fails only once the writer has ended: the reply is dropped and its permit returns.
  co_await s->replies.async_send(error_code{}, std::move(item), kAwait);
}

// The only writer of the socket: replies in the order they were queued.
asio::awaitable<void> run_writer(std::shared_ptr<Session> s) {
  bool failed = false;
  for (;;) {
    auto [ec, item] = co_await s->replies.async_receive(kAwait);
    if (ec || !item) break;
    if (failed) continue;  // after a write failure, later replies are dropped, permits returned
    auto wrote = co_await vantu_proto::tcp::write_frame(s->socket, item->reply);
    if (!wrote) {
      debug("TCP write_frame failed; closing", {{"error", wrote.error().message}});
      failed = true;
      error_code ignored;
      s->socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  if (!failed) {
    error_code ignored;
    s->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  s->writer_done.try_send(error_code{});
}

void default_reaper(const std::vector<std::uint64_t>& ids, const handler::HandlerContext& ctx) {
  if (!ctx.rails) return;
  for (std::uint64_t id : ids)
    if ((id >> 40) < ctx.rails->rail_count()) ctx.rails->remove_connection(id);
}

asio::awaitable<void> session_main(std::shared_ptr<Session> s) {
  const std::string peer = peer_text(s->peer);
  debug("TCP client connected", {{"peer", peer}});
  error_code lec;
  const tcp::endpoint local = s->socket.local_endpoint(lec);
  if (lec) {
    debug("TCP connection closed", {{"peer", peer}, {"error", lec.message()}});
    co_return;
  }
  s->origin = handler::RequestOrigin::tcp(local.address().to_string());
  for (std::size_t i = 0; i < kSessionPermits; ++i) s->permits->try_send(error_code{});
  auto live = std::make_shared<LiveTasks>(s->tasks_done, &s->rt);

  asio::co_spawn(s->strand, run_writer(s), asio::detached);

  std::string end_error;
  for (;;) {
    auto [pec] = co_await s->permits->async_receive(kAwait);
    if (pec) {
      end_error = pec.message();
      break;
    }
    Permit permit(s->permits, &s->rt);
    auto frame = co_await vantu_proto::tcp::read_frame(s->socket);
    if (!frame) {
      end_error = frame.error().message;
      break;
    }
    auto job = std::make_unique<Job>(Job{std::move(*frame), std::move(permit), live});
    asio::co_spawn(s->strand, run_request(s, std::move(job)), asio::detached);
  }

  // Drain: every request still running finishes and queues its reply, then the writer gets the
  // end mark after them, so replies to everything read are still delivered.
  live.reset();
  co_await s->tasks_done->async_receive(kAwait);
  co_await s->replies.async_send(error_code{}, nullptr, kAwait);
  co_await s->writer_done.async_receive(kAwait);

  // Reap what the session left behind: RDMA ids it attached and uploads it never committed.
  // The work's inputs live in the session, not in the lambda: g++ 12 mishandles large captures
  // across a co_await.
  s->reap_ids = s->state.connections.drain();
  if (!s->reap_ids.empty() || s->state.uploads.size() != 0) {
    if (!s->reap_ids.empty()) debug("reaping TCP sessions on close", {{"peer", peer}, {"count", s->reap_ids.size()}});
    if (!s->reaper) s->reaper = &default_reaper;
    Session* sp = s.get();
    co_await runtime::spawn_blocking(s->rt, [sp] {
      if (!sp->reap_ids.empty()) sp->reaper(sp->reap_ids, *sp->ctx);
      handler::reclaim_uploads(*sp->ctx, sp->state);
    });
  }
  debug("TCP connection closed", {{"peer", peer}, {"error", end_error}});
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == EMFILE || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

void tune_socket(tcp::socket& socket, const tcp::endpoint& peer) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) log::warn(kTarget, "failed to set TCP_NODELAY", {{"peer", peer_text(peer)}, {"error", ec.message()}});
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  const int one = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

asio::awaitable<void> run_session(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<handler::HandlerContext> ctx,
                                  runtime::Runtime& rt, ConnectionReaper reaper) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto s = std::make_shared<Session>(strand, std::move(socket), std::move(peer), std::move(ctx), rt);
  s->reaper = std::move(reaper);
  co_await session_main(std::move(s));
}

asio::awaitable<Status> serve_on(tcp::acceptor& acceptor, std::shared_ptr<handler::HandlerContext> ctx,
                                 runtime::Runtime& rt, ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return Status{};
    if (ec) {
      log::error(kTarget, fmt::format("TCP accept error: {}", ec.message()));
      if (out_of_descriptors(ec)) {
        // Out of descriptors the listen queue stays readable: wait for sessions to close instead
        // of spinning on the same failure.
        asio::steady_timer pause(ex, std::chrono::milliseconds(100));
        auto [tec] = co_await pause.async_wait(kAwait);
        if (tec == asio::error::operation_aborted) co_return Status{};
      }
      continue;
    }
    error_code pec;
    tcp::endpoint peer = sock.remote_endpoint(pec);
    tune_socket(sock, peer);
    auto strand = asio::make_strand(ex);
    auto s = std::make_shared<Session>(strand, std::move(sock), peer, ctx, rt);
    s->reaper = options.reaper;
    asio::co_spawn(strand, session_main(std::move(s)), asio::detached);
  }
}

asio::awaitable<Status> serve(std::string address, std::shared_ptr<handler::HandlerContext> ctx, runtime::Runtime& rt,
                              ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return fail(fmt::format("invalid listen address {}", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return fail(fmt::format("invalid listen address {}: {}", address, ec.message()));
  unsigned long port = 0;
  try {
    port = std::stoul(address.substr(colon + 1));
  } catch (...) {
    port = 70000;
  }
  if (port > 65535) co_return fail(fmt::format("invalid listen address {}", address));
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(fmt::format("failed to bind TCP listener on {}: {}", address, ec.message()));
  log::info(kTarget, "TCP server listening", {{"addr", address}});
  co_return co_await serve_on(acceptor, std::move(ctx), rt, std::move(options));
}

}  // namespace vantu::tcp
