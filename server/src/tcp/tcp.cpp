#include "server/src/tcp/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <unistd.h>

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
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/src/buffer_pool.hpp"
#include "common/src/log.hpp"
#include "proto/src/frame_async.hpp"
#include "common/src/event_loops.hpp"
#include "server/src/storage/file_store.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "vantu::tcp";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptPause{100};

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
  std::size_t skip = 0;  // bytes of the frame the session already wrote itself
};
// A null item is the session's end-of-replies mark.
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, std::unique_ptr<ReplyItem>)>;

// Buffers of long frames, kept for reuse across sessions.
BufferPool& frame_buffers() {
  static BufferPool* buffers = new BufferPool(64 << 20);  // outlives every session, even at exit
  return *buffers;
}

// A received frame that outlives the session's buffer; its buffer returns to the reuse list.
struct OwnedFrame {
  OwnedFrame() = default;
  explicit OwnedFrame(std::size_t n) : buf(frame_buffers().take(n)), len(n) {}
  OwnedFrame(OwnedFrame&& o) noexcept : buf(std::move(o.buf)), len(std::exchange(o.len, 0)) {}
  OwnedFrame& operator=(OwnedFrame&& o) noexcept {
    if (this != &o) {
      release();
      buf = std::move(o.buf);
      len = std::exchange(o.len, 0);
    }
    return *this;
  }
  ~OwnedFrame() { release(); }

  std::uint8_t* data() const { return buf.data.get(); }
  explicit operator bool() const { return buf.data != nullptr; }
  vantu_proto::ByteView view() const { return {buf.data.get(), len}; }
  void release() {
    if (buf.data) frame_buffers().give(std::move(buf));
    buf = {};
    len = 0;
  }

  BufferPool::Buffer buf;
  std::size_t len = 0;
};

struct Session {
  Session(asio::any_io_executor ex, tcp::socket sock, tcp::endpoint peer,
          std::shared_ptr<handler::HandlerContext> ctx, runtime::Runtime& rt, ServeOptions opts)
      : ex(std::move(ex)),
        socket(std::move(sock)),
        peer(std::move(peer)),
        ctx(std::move(ctx)),
        rt(rt),
        permits(std::make_shared<Signal>(this->ex, kSessionPermits)),
        replies(this->ex, kReplyQueue),
        writer_done(this->ex, 1),
        tasks_done(std::make_shared<Signal>(this->ex, 1)),
        watchdog(this->ex),
        pause(this->ex),
        reaper(std::move(opts.reaper)),
        budget(opts.frame_budget ? std::move(opts.frame_budget)
               : vantu_proto::tcp::process_frame_budget(vantu_proto::tcp::FrameReceiver::Server)),
        deadline(opts.frame_deadline) {}

  // Where everything of the session runs, one handler at a time: the connection loop its socket
  // was accepted onto, or a strand of the runtime's shared io_context.
  asio::any_io_executor ex;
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

  // Receive buffer: bytes [rx_begin, rx_end) are read and not yet taken as frames.
  std::unique_ptr<std::uint8_t[]> rx;
  std::size_t rx_begin = 0;
  std::size_t rx_end = 0;
  // Requests whose handlers only look up and copy memory run here, not on the blocking pool.
  bool memory_resident = false;
  // The store's files live in memory: reads and writes are copies too, though a write may queue
  // behind another one's copy on the file's lock.
  bool files_in_memory = false;

  // Reception of one long frame: the bytes it holds of the budget and when it last moved.
  asio::steady_timer watchdog;
  asio::steady_timer pause;
  std::chrono::steady_clock::time_point last_progress{};
  bool receiving_long = false;
  bool stalled = false;

  // Who may write the socket. Touched only on the session's executor (session_main, run_request
  // after its pool job, run_writer), which orders every access. `queued`: replies sent into the queue that
  // the writer has not taken yet (one sent is counted before its send, so one on its way to a
  // waiting writer counts too). `writing`: the writer holds a batch it has not finished writing.
  // With neither, no earlier reply is unwritten, so the session may write a reply itself.
  std::size_t queued = 0;
  bool writing = false;
  bool write_failed = false;

  ConnectionReaper reaper;
  std::shared_ptr<FrameBudget> budget;
  std::chrono::nanoseconds deadline;
};

std::string peer_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void debug(std::string_view message, std::initializer_list<log::Field> fields) {
  log::write(log::Level::Debug, kTarget, message, fields);
}

struct Job {
  OwnedFrame frame;
  Permit permit;
  std::shared_ptr<LiveTasks> live;
};

// Whether the backend keeps values in process memory, so that reads and writes never wait on a
// device.
bool memory_resident(const handler::HandlerContext& ctx) {
  const auto& storage = ctx.block_manager->storage();
  return !storage || dynamic_cast<storage::memstore::MemStore*>(&storage->as_any()) != nullptr;
}

// Whether the backend is a file store whose files all live in memory, so that a read or write is a
// copy to or from the page cache. Not through the encryption layer: sealing or opening a long value
// is CPU work of its own, better kept off the session's thread.
bool files_in_memory(const handler::HandlerContext& ctx) {
  const auto* files = dynamic_cast<storage::filestore::FileStore*>(ctx.block_manager->storage().get());
  return files != nullptr && files->files_in_memory();
}

// Requests that cannot block with this session's context run on the session's thread. The type is
// read before the message is verified: it only picks the thread; the dispatcher still verifies.
bool runs_inline(const Session& s, vantu_proto::ByteView message) {
  if (!s.memory_resident && !s.files_in_memory) return false;
  auto header = vantu_proto::parse_message_header(message);
  if (!header) return true;  // answered at once with an error reply
  using T = vantu_proto::MessageType;
  switch (header->msg_type) {
    case T::TcpGet:
      return !s.ctx->throttle;  // a throttle sleeps the calling thread
    case T::TcpPut:
      // A write into a file in memory waits at most on another write's copy into the same file:
      // shorter than the hand-off to the pool and back costs once several sessions write.
      return !s.ctx->throttle;
    case T::TcpDelete:
    case T::Exists:
      return s.memory_resident;
    default:
      return false;
  }
}

// One frame: dispatched on the blocking pool, its reply queued for the writer with its permit.
asio::awaitable<void> run_request(std::shared_ptr<Session> s, std::unique_ptr<Job> job) {
  Job* j = job.get();
  Session* sp = s.get();
  auto result = co_await runtime::spawn_blocking(s->rt, [sp, j] {
    return handler::dispatch_request(*sp->ctx, j->frame.view(), &sp->state, sp->origin);
  });
  if (!result) co_return;  // aborted: no reply, the permit goes back with the job
  j->frame = {};
  auto item = std::make_unique<ReplyItem>(ReplyItem{std::move(*result), std::move(j->permit)});
  // Fails only once the writer has ended: the reply is dropped and its permit returns.
  ++s->queued;
  auto [sec] = co_await s->replies.async_send(error_code{}, std::move(item), kAwait);
  if (sec) --s->queued;
}

// The pieces of several replies written by one gathered write, credited as the socket takes them.
class ReplyBatch {
 public:
  static constexpr std::size_t kMaxReplies = 16;
  static constexpr std::size_t kMaxBytes = 4 << 20;

  std::size_t size() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Adds a reply unless its frame is over the cap (the error then stays for the caller).
  std::expected<void, vantu_proto::tcp::IoError> add(std::unique_ptr<ReplyItem> item) {
    const auto& r = item->reply;
    const auto* plain = std::get_if<vantu_proto::Bytes>(&r);
    const std::size_t len = plain ? plain->size() : std::get<vantu_proto::PayloadMessage>(r).wire_size();
    auto prefix = vantu_proto::tcp::frame_prefix(len);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    prefixes_[items_.size()] = *prefix;
    const std::size_t first = bufs_.size();
    bufs_.emplace_back(prefixes_[items_.size()].data(), 4);
    if (plain) {
      bufs_.emplace_back(plain->data(), plain->size());
    } else {
      const auto& pm = std::get<vantu_proto::PayloadMessage>(r);
      bufs_.emplace_back(pm.message.data(), pm.message.size());
      if (pm.payload.size() != 0) bufs_.emplace_back(pm.payload.bytes().data(), pm.payload.size());
      bufs_.emplace_back(pm.trailer.data(), pm.trailer.size());
    }
    // What the session already wrote of this frame is not written again.
    for (std::size_t i = first, k = item->skip; k > 0 && i < bufs_.size(); ++i) {
      const std::size_t take = std::min(k, bufs_[i].size());
      bufs_[i] += take;
      k -= take;
    }
    bytes_ += 4 + len;
    items_.push_back(std::move(item));
    return {};
  }

  // Writes every piece; returns the first error.
  asio::awaitable<std::expected<void, vantu_proto::tcp::IoError>> write(tcp::socket& socket) {
    std::size_t first = 0;
    while (first < bufs_.size()) {
      const std::size_t n = std::min<std::size_t>(bufs_.size() - first, 64);
      auto [ec, k] = co_await socket.async_write_some(std::span(bufs_.data() + first, n), kAwait);
      if (ec) co_return std::unexpected(vantu_proto::tcp::detail::from_error_code(ec));
      if (k == 0) co_return std::unexpected(vantu_proto::tcp::IoError::write_zero());
      while (k > 0 && first < bufs_.size()) {
        auto& b = bufs_[first];
        if (k >= b.size()) {
          k -= b.size();
          ++first;
        } else {
          b += k;
          k = 0;
        }
      }
      while (first < bufs_.size() && bufs_[first].size() == 0) ++first;
    }
    co_return std::expected<void, vantu_proto::tcp::IoError>{};
  }

  // Frees the replies and returns their permits.
  void clear() {
    bufs_.clear();
    items_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<asio::const_buffer> bufs_;
  std::vector<std::unique_ptr<ReplyItem>> items_;
  std::array<std::array<std::uint8_t, 4>, kMaxReplies> prefixes_{};
  std::size_t bytes_ = 0;
};

// The only writer of the socket: replies in the order they were queued, as many as are ready in
// one gathered write.
asio::awaitable<void> run_writer(std::shared_ptr<Session> s) {
  bool failed = false;
  bool ended = false;
  ReplyBatch batch;
  auto fail_write = [&](const vantu_proto::tcp::IoError& e) {
    debug("TCP write_frame failed; closing", {{"error", e.message}});
    failed = true;
    s->write_failed = true;
    error_code ignored;
    s->socket.shutdown(tcp::socket::shutdown_send, ignored);
  };
  while (!ended) {
    auto [ec, item] = co_await s->replies.async_receive(kAwait);
    if (ec || !item) break;
    --s->queued;
    if (failed) continue;  // after a write failure, later replies are dropped, permits returned
    std::optional<vantu_proto::tcp::IoError> over_cap;
    if (auto added = batch.add(std::move(item)); !added) over_cap = std::move(added.error());
    while (!over_cap && batch.size() < ReplyBatch::kMaxReplies && batch.bytes() < ReplyBatch::kMaxBytes) {
      std::unique_ptr<ReplyItem> next;
      bool got = false;
      if (!s->replies.try_receive([&](error_code rec, std::unique_ptr<ReplyItem> it) {
            got = !rec;
            next = std::move(it);
          }))
        break;
      if (!got || !next) {
        ended = true;
        break;
      }
      --s->queued;
      if (auto added = batch.add(std::move(next)); !added) over_cap = std::move(added.error());
    }
    if (batch.size() != 0) {
      s->writing = true;
      auto wrote = co_await batch.write(s->socket);
      s->writing = false;
      batch.clear();
      if (!wrote) {
        fail_write(wrote.error());
        continue;
      }
    }
    if (over_cap) fail_write(*over_cap);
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
    if ((id >> 40) < ctx.rails->rail_count()) ctx.rails->remove_connection(id, false);
}

// Writes as much of a reply as the socket takes now, without waiting; the bytes written.
std::size_t write_now(Session& s, const handler::Reply& reply) {
  const auto* plain = std::get_if<vantu_proto::Bytes>(&reply);
  const std::size_t len = plain ? plain->size() : std::get<vantu_proto::PayloadMessage>(reply).wire_size();
  auto prefix = vantu_proto::tcp::frame_prefix(len);
  if (!prefix) return 0;  // the writer meets the error and reports it
  std::array<iovec, 4> iov{};
  std::size_t n = 0;
  auto add = [&](const void* p, std::size_t k) {
    if (k != 0) iov[n++] = iovec{const_cast<void*>(p), k};
  };
  add(prefix->data(), prefix->size());
  if (plain) {
    add(plain->data(), plain->size());
  } else {
    const auto& pm = std::get<vantu_proto::PayloadMessage>(reply);
    add(pm.message.data(), pm.message.size());
    add(pm.payload.bytes().data(), pm.payload.size());
    add(pm.trailer.data(), pm.trailer.size());
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t k = ::sendmsg(s.socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return 0;  // full, or failed: the writer waits, or reports the error
  }
}

// Replies made on the session's thread. When nothing written before is still unwritten (see
// Session::queued), the session writes the reply itself, sparing the hand-off to the writer;
// whatever the socket does not take at once goes to the writer, which then has nothing before it.
// The queue holds one entry per permit, so it is never full here; once the writer has ended the
// reply is dropped with its permit.
void queue_reply(Session& s, handler::Reply reply, Permit permit) {
  std::size_t skip = 0;
  if (s.queued == 0 && !s.writing && !s.write_failed) {
    const std::size_t len = std::holds_alternative<vantu_proto::Bytes>(reply)
                                ? std::get<vantu_proto::Bytes>(reply).size()
                                : std::get<vantu_proto::PayloadMessage>(reply).wire_size();
    skip = write_now(s, reply);
    if (skip == len + 4) return;
  }
  auto item = std::make_unique<ReplyItem>(ReplyItem{std::move(reply), std::move(permit), skip});
  ++s.queued;
  if (!s.replies.try_send(error_code{}, std::move(item))) --s.queued;
}

// Closes the socket's receive side of a long frame that stopped moving: checked at the deadline
// after its last progress, re-armed while it keeps moving.
void arm_watchdog(const std::shared_ptr<Session>& s) {
  s->watchdog.expires_at(s->last_progress + s->deadline);
  s->watchdog.async_wait([s](error_code ec) {
    if (ec || !s->receiving_long) return;
    if (std::chrono::steady_clock::now() - s->last_progress >= s->deadline) {
      s->stalled = true;
      error_code ignored;
      s->socket.cancel(ignored);
      s->pause.cancel();
      return;
    }
    arm_watchdog(s);
  });
}

using ReadResult = std::expected<void, std::string>;

// Reads more bytes into the session buffer, keeping [rx_begin, rx_end) and making room behind it.
asio::awaitable<ReadResult> fill_rx(Session& s) {
  if (s.rx_begin == s.rx_end) {
    s.rx_begin = s.rx_end = 0;
  } else if (s.rx_end == kSessionBuffer) {
    std::memmove(s.rx.get(), s.rx.get() + s.rx_begin, s.rx_end - s.rx_begin);
    s.rx_end -= s.rx_begin;
    s.rx_begin = 0;
  }
  auto [ec, n] =
      co_await s.socket.async_read_some(asio::buffer(s.rx.get() + s.rx_end, kSessionBuffer - s.rx_end), kAwait);
  if (ec) co_return std::unexpected(vantu_proto::tcp::detail::from_error_code(ec).message);
  s.rx_end += n;
  co_return ReadResult{};
}

// Receives a frame too long for the session buffer (its length already taken from it) into a
// buffer of its own. Bytes are charged to the budget a step at a time before they are read, and
// the buffer is made only once the peer has sent some of them.
asio::awaitable<std::expected<OwnedFrame, std::string>> read_long_frame(std::shared_ptr<Session> s, std::size_t len) {
  using Clock = std::chrono::steady_clock;
  OwnedFrame f;
  std::size_t have = 0;
  std::uint64_t charged = 0;
  s->receiving_long = true;
  s->stalled = false;
  s->last_progress = Clock::now();
  arm_watchdog(s);
  std::string failure;
  auto pause_for = std::chrono::microseconds(200);
  // Once the watchdog has fired, nothing further is awaited: it no longer guards the socket.
  while (have < len && !s->stalled) {
    if (!f && s->rx_begin == s->rx_end) {
      auto [ec] = co_await s->socket.async_wait(tcp::socket::wait_read, kAwait);
      if (ec) {
        if (!s->stalled) failure = vantu_proto::tcp::detail::from_error_code(ec).message;
        break;
      }
    }
    const std::size_t upto = vantu_proto::tcp::next_frame_size(have, len);
    if (upto > charged) {
      if (!s->budget->try_take(upto - charged)) {
        s->pause.expires_after(pause_for);
        co_await s->pause.async_wait(kAwait);
        pause_for = std::min(pause_for * 2, std::chrono::microseconds(20000));
        continue;
      }
      charged = upto;
      s->last_progress = Clock::now();
      pause_for = std::chrono::microseconds(200);
    }
    if (!f) {
      f = OwnedFrame(len);
      // What the session buffer already holds of it comes first.
      have = std::min(len, s->rx_end - s->rx_begin);
      if (have != 0) std::memcpy(f.data(), s->rx.get() + s->rx_begin, have);
      s->rx_begin += have;
      continue;
    }
    auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(f.data() + have, upto - have), kAwait);
    if (ec) {
      if (!s->stalled) failure = vantu_proto::tcp::detail::from_error_code(ec).message;
      break;
    }
    have += n;
    s->last_progress = Clock::now();
  }
  s->receiving_long = false;
  s->watchdog.cancel();
  s->budget->give(charged);
  if (s->stalled) {
    log::warn(kTarget, "TCP frame stalled past the deadline; closing the connection",
              {{"peer", peer_text(s->peer)},
               {"len", len},
               {"received", have},
               {"deadline_ms", std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline).count()}});
    co_return std::unexpected(std::string("tcp frame stalled past the deadline"));
  }
  if (!failure.empty()) co_return std::unexpected(std::move(failure));
  co_return f;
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
  s->memory_resident = memory_resident(*s->ctx);
  s->files_in_memory = files_in_memory(*s->ctx);
  s->rx = std::make_unique_for_overwrite<std::uint8_t[]>(kSessionBuffer);
  for (std::size_t i = 0; i < kSessionPermits; ++i) s->permits->try_send(error_code{});
  auto live = std::make_shared<LiveTasks>(s->tasks_done, &s->rt);

  asio::co_spawn(s->ex, run_writer(s), asio::detached);

  std::string end_error;
  for (;;) {
    bool have_permit = s->permits->try_receive([](error_code) {});
    if (!have_permit) {
      auto [pec] = co_await s->permits->async_receive(kAwait);
      if (pec) {
        end_error = pec.message();
        break;
      }
    }
    Permit permit(s->permits, &s->rt);

    // The length, then the message: from the session buffer when it fits there.
    ReadResult got{};
    while (got && s->rx_end - s->rx_begin < 4) got = co_await fill_rx(*s);
    if (!got) {
      end_error = std::move(got.error());
      break;
    }
    std::array<std::uint8_t, 4> prefix{};
    std::memcpy(prefix.data(), s->rx.get() + s->rx_begin, 4);
    auto len = vantu_proto::tcp::check_frame_length(prefix);
    if (!len) {
      end_error = std::move(len.error().message);
      break;
    }
    if (*len + 4 <= kSessionBuffer) {
      if (kSessionBuffer - s->rx_begin < *len + 4) {
        // Not enough room behind it: move the partial frame to the front.
        std::memmove(s->rx.get(), s->rx.get() + s->rx_begin, s->rx_end - s->rx_begin);
        s->rx_end -= s->rx_begin;
        s->rx_begin = 0;
      }
      while (got && s->rx_end - s->rx_begin < *len + 4) got = co_await fill_rx(*s);
      if (!got) {
        end_error = std::move(got.error());
        break;
      }
      const vantu_proto::ByteView message(s->rx.get() + s->rx_begin + 4, *len);
      if (runs_inline(*s, message)) {
        handler::Reply reply = handler::dispatch_request(*s->ctx, message, &s->state, s->origin);
        s->rx_begin += 4 + *len;
        queue_reply(*s, std::move(reply), std::move(permit));
        continue;
      }
      OwnedFrame f(*len);
      std::memcpy(f.data(), message.data(), *len);
      s->rx_begin += 4 + *len;
      auto job = std::make_unique<Job>(Job{std::move(f), std::move(permit), live});
      asio::co_spawn(s->ex, run_request(s, std::move(job)), asio::detached);
      continue;
    }
    s->rx_begin += 4;
    auto frame = co_await read_long_frame(s, *len);
    if (!frame) {
      end_error = std::move(frame.error());
      break;
    }
    if (runs_inline(*s, frame->view())) {
      handler::Reply reply = handler::dispatch_request(*s->ctx, frame->view(), &s->state, s->origin);
      frame->release();
      queue_reply(*s, std::move(reply), std::move(permit));
      continue;
    }
    auto job = std::make_unique<Job>(Job{std::move(*frame), std::move(permit), live});
    asio::co_spawn(s->ex, run_request(s, std::move(job)), asio::detached);
  }
  s->rx.reset();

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
  if (!s->reap_ids.empty() || handler::has_uploads_to_reclaim(s->state)) {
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

}  // namespace

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == EMFILE || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<bool> back_off_after_accept_error(const error_code& ec) {
  if (!out_of_descriptors(ec)) co_return true;
  asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptPause);
  auto [tec] = co_await pause.async_wait(kAwait);
  co_return tec != asio::error::operation_aborted;
}

asio::any_io_executor session_executor(tcp::socket& socket) {
  auto ex = socket.get_executor();
  if (runtime::is_loop(ex)) return ex;
  return asio::make_strand(ex);
}

error_code move_to(tcp::socket& socket, const tcp& protocol, const asio::any_io_executor& ex) {
  if (socket.get_executor() == ex) return {};
  error_code ec;
  const int fd = socket.release(ec);
  if (ec) {
    socket.close(ec);
    return ec ? ec : asio::error::bad_descriptor;
  }
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  socket = std::move(moved);
  return {};
}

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
                                  runtime::Runtime& rt, ServeOptions options) {
  auto ex = session_executor(socket);
  auto s = std::make_shared<Session>(ex, std::move(socket), std::move(peer), std::move(ctx), rt, std::move(options));
  // On the session's executor, with its writer and request tasks: they share the session's state.
  co_await asio::co_spawn(ex, session_main(std::move(s)), asio::use_awaitable);
}

asio::awaitable<Status> serve_on(tcp::acceptor& acceptor, std::shared_ptr<handler::HandlerContext> ctx,
                                 runtime::Runtime& rt, ServeOptions options) {
  error_code lec;
  const tcp protocol = acceptor.local_endpoint(lec).protocol();
  for (;;) {
    // A named executor: g++ 12 mishandles class temporaries built inside a co_await expression.
    auto [ec, sock] = co_await acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return Status{};
    if (ec) {
      log::error(kTarget, fmt::format("TCP accept error: {}", ec.message()));
      if (!co_await back_off_after_accept_error(ec)) co_return Status{};
      continue;
    }
    if (options.loops)
      if (auto loop = options.loops->next()) {
        if (auto mec = move_to(sock, protocol, *loop)) {
          log::error(kTarget, fmt::format("TCP accept error: {}", mec.message()));
          continue;
        }
      }
    error_code pec;
    tcp::endpoint peer = sock.remote_endpoint(pec);
    tune_socket(sock, peer);
    auto session_ex = session_executor(sock);
    auto s = std::make_shared<Session>(session_ex, std::move(sock), peer, ctx, rt, options);
    asio::co_spawn(session_ex, session_main(std::move(s)), asio::detached);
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
