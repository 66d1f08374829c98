// The RDMA request pipeline of one rail: one poller takes receive completions and copies each
// message out, workers run the dispatcher, responders send each reply in the slot of the buffer
// it answers and give that buffer back to the connection.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/codec/codec.hpp"
#include "server/src/rdma/bounded_queue.hpp"
#include "server/src/rdma/handler.hpp"

namespace vantu::rdma::handler {

namespace {

constexpr std::string_view kTarget = "vantu::rdma::handler";
constexpr std::size_t kWorkQueueCapacity = 4096;
constexpr std::size_t kResponderQueueCapacity = 512;
constexpr auto kReceiveWait = std::chrono::milliseconds(100);

struct WorkItem {
  std::vector<std::uint8_t> bytes;
  std::uint64_t conn_id = 0;
  std::uint64_t buf_idx = 0;
};

struct ResponseItem {
  vantu::handler::Reply reply;
  std::uint64_t conn_id = 0;
  std::uint64_t buf_idx = 0;
};

void name_thread(const std::string& name) {
  // The kernel takes 15 bytes; a longer name is cut, never an error.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // The poller's 10 us pause and the 5 us pauses of a completion wait are meant as such: the
  // default 50 us timer slack would stretch each of them several times over.
  (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  shorten_time_slice();
}

}  // namespace

void shorten_time_slice() {
  // Every request passes three of these threads, each woken by the one before, so a wake-up that
  // waits for a busy CPU's whole time slice is paid three times per round trip. A short slice
  // (a hint kernels take since 6.12; older ones ignore or refuse it) lets a woken pipeline thread
  // run first; each runs briefly before it waits again. Only the slice changes: a thread the
  // operator gave another policy keeps it, and its nice value is carried over.
  if (::sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);  // of this thread
  if (errno != 0) return;
  struct {  // the first version of the kernel's scheduling attributes, 48 bytes
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  static_assert(sizeof attr == 48);
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = nice;
  attr.runtime = 100'000;  // ns, the shortest slice the kernel grants
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0u);
}

namespace {

using Registry = server::ShardedMap<std::uint64_t, std::shared_ptr<RcConnection>>;

}  // namespace

struct RdmaRequestHandler::Queues {
  BoundedQueue<WorkItem> work{kWorkQueueCapacity};
  std::vector<std::unique_ptr<BoundedQueue<ResponseItem>>> responders;
};

namespace {

void reap_dead(RdmaDataPath& dp, std::uint64_t wr_id, std::uint64_t conn_id, int status, std::uint32_t vendor_err) {
  auto found = dp.connections.get(conn_id);
  if (!found || !*found) {
    log::write(log::Level::Debug, kTarget,
               fmt::format("recv completion error on already-reaped connection: status={}", status),
               {{"wr_id", wr_id}, {"conn_id", conn_id}});
    return;
  }
  // The record is released only under its lock, so a responder or a transfer that holds it never
  // posts on a destroyed queue pair.
  std::shared_ptr<std::mutex> lock = (*found)->lock;
  std::unique_lock lk(*lock);
  auto c = dp.connections.remove(conn_id);
  if (c) c->reset();
  lk.unlock();
  remove_connection(dp, conn_id);
  if (c)
    log::warn(kTarget, "remote QP died; reaping connection state",
              {{"conn_id", conn_id}, {"status", status}, {"vendor_err", vendor_err}});
  else
    log::write(log::Level::Debug, kTarget,
               fmt::format("recv completion error on already-reaped connection: status={}", status),
               {{"wr_id", wr_id}, {"conn_id", conn_id}});
}

// Hands the messages of one poll to the workers; those the queue refused are dropped with the error.
void hand_off(RdmaRequestHandler::Queues& q, std::vector<WorkItem>& items) {
  if (items.empty()) return;
  q.work.send_all(items);
  for (const WorkItem& item : items)
    log::error(kTarget, "work channel send failed, request dropped: sending on a closed channel",
               {{"conn_id", item.conn_id}});
  items.clear();
}

void on_completion(RdmaDataPath& dp, std::vector<WorkItem>& out, std::uint64_t wr_id, int status,
                   std::uint32_t vendor_err, std::uint32_t byte_len, bool extended) {
  const std::uint64_t conn_id = wr_id >> 16;
  const std::uint64_t buf_idx = wr_id & 0xFFFF;
  if (status != IBV_WC_SUCCESS) {
    reap_dead(dp, wr_id, conn_id, status, vendor_err);
    return;
  }
  if (buf_idx >= kRecvBuffers) {
    log::warn(kTarget, extended ? "buf_idx out of bounds (extended CQ)" : "buf_idx out of bounds (basic CQ)",
              {{"conn_id", conn_id}, {"buf_idx", buf_idx}});
    return;
  }
  WorkItem item;
  {
    auto c = dp.connections.get(conn_id);
    if (!c || !*c) return;
    const RcConnection& conn = **c;
    const std::uint64_t off = buf_idx * kCtrlMsgSize;
    const std::uint64_t n = std::min<std::uint64_t>(byte_len, conn.recv_area.size() - off);
    item.bytes.assign(conn.recv_area.data() + off, conn.recv_area.data() + off + n);
  }
  item.conn_id = conn_id;
  item.buf_idx = buf_idx;
  out.push_back(std::move(item));
}

// `items` is the poller's own vector, kept between passes for its capacity.
std::size_t poll_pass(context::CompletionQueue& cq, RdmaDataPath& dp, RdmaRequestHandler::Queues& q,
                      std::vector<WorkItem>& items) {
  std::size_t processed = 0;
  if (cq.kind() == context::CompletionQueue::Kind::Extended) {
    auto* cx = reinterpret_cast<ibv_cq_ex*>(cq.get());
    ibv_poll_cq_attr attr{};
    if (ibv_start_poll(cx, &attr) != 0) return 0;
    do {
      on_completion(dp, items, cx->wr_id, cx->status, ibv_wc_read_vendor_err(cx), ibv_wc_read_byte_len(cx), true);
      ++processed;
    } while (ibv_next_poll(cx) == 0);
    ibv_end_poll(cx);
    hand_off(q, items);
    return processed;
  }
  ibv_wc wc[context::CompletionQueue::kPollBatch];
  for (;;) {
    const int n = ibv_poll_cq(cq.get(), context::CompletionQueue::kPollBatch, wc);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i)
      on_completion(dp, items, wc[i].wr_id, wc[i].status, wc[i].vendor_err, wc[i].byte_len, false);
    // Each poll's messages go to the workers before the next poll: none waits for a later batch.
    hand_off(q, items);
    processed += static_cast<std::size_t>(n);
    if (n < context::CompletionQueue::kPollBatch) break;
  }
  return processed;
}

void run_cq_poller(context::CqHandle cq, std::shared_ptr<RdmaDataPath> dp, std::shared_ptr<RdmaRequestHandler::Queues> q,
                   std::shared_ptr<std::atomic<bool>> running) {
  name_thread("rdma-handler");
  std::vector<WorkItem> items;
  items.reserve(context::CompletionQueue::kPollBatch);
  while (running->load(std::memory_order_acquire)) {
    if (poll_pass(*cq, *dp, *q, items) == 0) {
      timespec ts{0, 10000};
      while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
      }
    }
  }
  log::info(kTarget, "RDMA request handler stopped");
}

void run_worker(std::string name, std::shared_ptr<RdmaRequestHandler::Queues> q, std::shared_ptr<std::atomic<bool>> running,
                std::shared_ptr<const vantu::handler::HandlerContext> ctx, std::uint64_t rail_index) {
  name_thread(name);
  const std::size_t responders = q->responders.size();
  while (running->load(std::memory_order_acquire)) {
    WorkItem item;
    const auto got = q->work.receive(item, kReceiveWait);
    if (got == BoundedQueue<WorkItem>::Got::Closed) break;
    if (got == BoundedQueue<WorkItem>::Got::Timeout) continue;
    vantu::handler::RequestOrigin origin = vantu::handler::RequestOrigin::rdma(rail_index);
    origin.conn_id = item.conn_id;
    ResponseItem r;
    r.reply = vantu::handler::dispatch_request(*ctx, item.bytes, nullptr, origin);
    r.conn_id = item.conn_id;
    r.buf_idx = item.buf_idx;
    (void)q->responders[item.conn_id % responders]->send(std::move(r));
  }
}

// The request id of a reply, read from its header.
std::uint64_t reply_request_id(const vantu::handler::Reply& reply) {
  std::uint8_t head[vantu_proto::HEADER_LEN] = {};
  if (std::holds_alternative<vantu_proto::Bytes>(reply)) {
    const auto& b = std::get<vantu_proto::Bytes>(reply);
    if (b.size() < sizeof head) return 0;
    std::memcpy(head, b.data(), sizeof head);
  } else {
    vantu_proto::copy_wire(reply, std::span<std::uint8_t>(head, sizeof head));
  }
  auto h = vantu_proto::parse_message_header(vantu_proto::ByteView(head, sizeof head));
  return h ? h->request_id : 0;
}

void respond(RdmaDataPath& dp, const vantu::handler::HandlerContext& ctx, ResponseItem& item) {
  auto found = dp.connections.get(item.conn_id);
  if (!found || !*found) return;
  std::shared_ptr<std::mutex> lock = (*found)->lock;
  std::lock_guard lk(*lock);
  auto c = dp.connections.get(item.conn_id);
  if (!c || !*c) return;
  RcConnection& conn = **c;
  if (item.buf_idx >= kRecvBuffers) {
    // No buffer of this connection has that index, so there is nothing to give back.
    log::warn(kTarget, "buf_idx out of bounds in responder", {{"conn_id", item.conn_id}, {"buf_idx", item.buf_idx}});
    return;
  }
  std::size_t len = vantu_proto::wire_size(item.reply);
  if (len > kCtrlMsgSize) {
    log::warn(kTarget, "response exceeds CTRL_MSG_SIZE, dropping response; client will time out",
              {{"conn_id", item.conn_id}, {"len", len}, {"max", kCtrlMsgSize}});
    // The client is answered at once with a server error instead of waiting for its time-out.
    item.reply = codec::encode_message(*ctx.auth_key, vantu::handler::MessageType::ServerError,
                                       reply_request_id(item.reply), {});
    len = vantu_proto::wire_size(item.reply);
  }
  const std::uint64_t off = item.buf_idx * kCtrlMsgSize;
  if (off + len > conn.send_area.size()) {
    log::warn(kTarget, "send buffer overflow prevented", {{"conn_id", item.conn_id}});
  } else {
    std::uint8_t* slot = conn.send_area.data() + off;
    vantu_proto::copy_wire(item.reply, std::span<std::uint8_t>(slot, len));
    ibv_sge sge{};
    sge.addr = reinterpret_cast<std::uint64_t>(slot);
    sge.length = static_cast<std::uint32_t>(len);
    sge.lkey = conn.send_mr->lkey();
    ibv_send_wr wr{};
    wr.wr_id = next_wr_id().fetch_add(1, std::memory_order_relaxed);
    wr.opcode = IBV_WR_SEND;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_send_wr* bad = nullptr;
    if (int rc = ibv_post_send(conn.qp->qp, &wr, &bad); rc != 0)
      log::warn(kTarget, fmt::format("failed to post send: {}", os_error_text(rc > 0 ? rc : EIO)),
                {{"conn_id", item.conn_id}});
    else
      drain_cq(*conn.send_cq, item.conn_id);
  }
  // Given back in every case: a connection that lost its buffers would stop answering.
  if (int rc = repost_recv(conn, item.conn_id, item.buf_idx); rc != 0)
    log::warn(kTarget, fmt::format("failed to repost recv: {}", os_error_text(rc > 0 ? rc : EIO)),
              {{"conn_id", item.conn_id}});
}

void run_responder(std::string name, std::shared_ptr<RdmaRequestHandler::Queues> q, std::size_t n,
                   std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<RdmaDataPath> dp,
                   std::shared_ptr<const vantu::handler::HandlerContext> ctx) {
  name_thread(name);
  auto& queue = *q->responders[n];
  while (running->load(std::memory_order_acquire)) {
    ResponseItem item;
    const auto got = queue.receive(item, kReceiveWait);
    if (got == BoundedQueue<ResponseItem>::Got::Closed) break;
    if (got == BoundedQueue<ResponseItem>::Got::Timeout) continue;
    respond(*dp, *ctx, item);
  }
}

template <class F>
Result<std::thread> spawn(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code().value(), "failed to spawn thread"));
  }
}

}  // namespace

Result<std::unique_ptr<RdmaRequestHandler>> RdmaRequestHandler::start(
    context::CqHandle cq, std::shared_ptr<RdmaDataPath> dp, std::uint64_t rail_index,
    std::shared_ptr<const vantu::handler::HandlerContext> ctx, std::size_t workers, std::size_t responders) {
  workers = std::max<std::size_t>(workers, 1);
  responders = std::max<std::size_t>(responders, 1);
  std::unique_ptr<RdmaRequestHandler> h(new RdmaRequestHandler());
  h->running_ = std::make_shared<std::atomic<bool>>(true);
  h->queues_ = std::make_shared<Queues>();
  for (std::size_t n = 0; n < responders; ++n)
    h->queues_->responders.push_back(std::make_unique<BoundedQueue<ResponseItem>>(kResponderQueueCapacity));
  // A failed spawn returns at once; dropping `h` stops and joins what was started.
  for (std::size_t n = 0; n < responders; ++n) {
    auto t = spawn([q = h->queues_, n, r = h->running_, dp, ctx] {
      run_responder(fmt::format("rdma-responder-{}", n), q, n, r, dp, ctx);
    });
    if (!t) return fail(std::move(t.error()));
    h->responders_.push_back(std::move(*t));
  }
  for (std::size_t n = 0; n < workers; ++n) {
    auto t = spawn([q = h->queues_, r = h->running_, ctx, rail_index, n] {
      run_worker(fmt::format("rdma-worker-{}-{}", rail_index, n), q, r, ctx, rail_index);
    });
    if (!t) return fail(std::move(t.error()));
    h->workers_.push_back(std::move(*t));
  }
  auto t = spawn([cq, dp, q = h->queues_, r = h->running_] { run_cq_poller(cq, dp, q, r); });
  if (!t) return fail(std::move(t.error()));
  h->poller_ = std::move(*t);
  log::info(kTarget, fmt::format("RDMA request handler started with {} worker threads and {} responder threads", workers,
                                 responders));
  return h;
}

void RdmaRequestHandler::stop() {
  if (!running_) return;
  running_->store(false, std::memory_order_release);
  queues_->work.close();
  for (auto& r : queues_->responders) r->close();
  if (poller_.joinable()) poller_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  for (auto& t : responders_)
    if (t.joinable()) t.join();
}

RdmaRequestHandler::~RdmaRequestHandler() { stop(); }

}  // namespace vantu::rdma::handler
