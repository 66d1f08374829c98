// RC connections: the server's queue pair for one client queue pair, its receive and send areas,
// the registry, and every way a connection ends.
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/rdma/handler.hpp"

namespace vantu::rdma::handler {

namespace verbs = vantu_client::verbs;

namespace {
constexpr std::string_view kTarget = "vantu::rdma::handler";
}

// One counter for the whole process. As a function-local static it is initialised on first use,
// thread-safely, so callers in other translation units do not depend on static initialisation
// order.
std::atomic<std::uint64_t>& next_wr_id() {
  static std::atomic<std::uint64_t> counter{kFirstServerWrId};
  return counter;
}

// The mapping is page-aligned and zero-filled, and belongs to the returned Area alone. A length of
// 0 makes mmap fail and comes back as an error.
Result<Area> Area::allocate(std::uint64_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(Error::os(errno, "failed to allocate connection buffers"));
  Area a;
  a.p_ = static_cast<std::uint8_t*>(p);
  a.len_ = len;
  return a;
}

// Unmaps what this Area held before taking over the other mapping, then empties the source so that
// its destructor does not unmap the same pages. ~RcConnection relies on this: assigning an empty
// Area frees the memory at that point.
Area& Area::operator=(Area&& o) noexcept {
  if (this != &o) {
    if (p_) ::munmap(p_, len_);
    p_ = o.p_;
    len_ = o.len_;
    o.p_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

Area::~Area() {
  if (p_) ::munmap(p_, len_);
}

RcConnection::~RcConnection() {
  // The queue pair first, so nothing can still land in the areas; then the registrations, then
  // the memory they covered.
  qp.reset();
  // After the queue pair, because verbs refuses to destroy a completion queue that a queue pair
  // still uses.
  send_cq.reset();
  recv_mr.reset();
  send_mr.reset();
  recv_area = Area();
  send_area = Area();
}

AhSet::~AhSet() {
  for (ibv_ah*& a : ah)
    if (a) {
      verbs::destroy_ah(a);
      a = nullptr;
    }
}

// Copies the GID halves as raw bytes, which also avoids an unaligned read. On a little-endian host
// gid_hi is therefore not the numeric prefix; the halves are meant for matching keys built here,
// not for arithmetic or display.
PeerKey peer_key(const std::uint8_t (&gid)[16], std::uint16_t lid) {
  PeerKey k;
  std::memcpy(&k.gid_hi, gid, 8);
  std::memcpy(&k.gid_lo, gid + 8, 8);
  k.lid = lid;
  return k;
}

// The connection takes the upper 48 bits and the buffer the lower 16: connection 5, buffer 3 gives
// 5 * 65536 + 3 = 327683. Callers must keep to these ranges. A larger value is logged but still
// encoded with its excess bits lost, and the result then names another connection or buffer.
std::uint64_t encode_wr_id(std::uint64_t conn_id, std::uint64_t buf_idx) {
  if (conn_id >= (1ull << 48))
    log::error(kTarget, "connection ID overflow in WR_ID encoding", {{"conn_id", conn_id}, {"max", 281474976710655ull}});
  if (buf_idx > 65535) log::error(kTarget, "buffer index overflow in WR_ID encoding", {{"buf_idx", buf_idx}, {"max", 65535}});
  return (conn_id << 16) | (buf_idx & 0xFFFF);
}

namespace {
// Hands slot i of the receive area to the NIC. The area must be registered already, since the lkey
// comes from recv_mr, and i must be a slot inside it. The request and its sge can live on the
// stack because verbs reads them before the call returns. Returns 0 or an error number.
int post_recv_buffer(RcConnection& c, std::uint64_t conn_id, std::uint64_t i) {
  ibv_sge sge{};
  sge.addr = reinterpret_cast<std::uint64_t>(c.recv_area.data() + i * kCtrlMsgSize);
  sge.length = static_cast<std::uint32_t>(kCtrlMsgSize);
  sge.lkey = c.recv_mr->lkey();
  ibv_recv_wr wr{};
  wr.wr_id = encode_wr_id(conn_id, i);
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  return ibv_post_recv(c.qp->qp, &wr, &bad);
}
}  // namespace

// Gives a consumed slot back to the receive queue. The message in it must be finished with first,
// because the next arrival may overwrite it at once.
int repost_recv(RcConnection& c, std::uint64_t conn_id, std::uint64_t i) { return post_recv_buffer(c, conn_id, i); }

// Builds the record completely before publishing it. The queue pair must have left the RESET
// state, as receives cannot be posted in it, and the areas must be registered before the posts
// that use their keys.
Status register_connection(const context::PdHandle& pd, RdmaDataPath& dp, std::uint64_t conn_id,
                           std::shared_ptr<server::QpHandle> qp, context::CqHandle send_cq) {
  auto c = std::make_shared<RcConnection>();
  c->qp = std::move(qp);
  c->send_cq = std::move(send_cq);
  // On any failure below, dropping `c` destroys the queue pair, the registrations and the areas.
  auto ra = Area::allocate(kAreaSize);
  if (!ra) return fail(std::move(ra.error()));
  auto sa = Area::allocate(kAreaSize);
  if (!sa) return fail(std::move(sa.error()));
  c->recv_area = std::move(*ra);
  c->send_area = std::move(*sa);
  context::VerbsProtectionDomain vpd(pd);
  // The NIC writes incoming messages into this area, which needs local write access; no remote
  // access is granted, so a peer reaches it only through sends.
  auto rmr = vpd.register_memory(c->recv_area.data(), kAreaSize, memory::kAccessLocalWrite);
  if (!rmr) return fail(std::move(rmr.error()));
  c->recv_mr = std::move(*rmr);
  auto smr = vpd.register_memory(c->send_area.data(), kAreaSize, memory::kAccessLocalWrite);
  if (!smr) return fail(std::move(smr.error()));
  c->send_mr = std::move(*smr);
  for (std::uint64_t i = 0; i < kRecvBuffers; ++i)
    if (int rc = post_recv_buffer(*c, conn_id, i); rc != 0)
      return fail(Error::os(rc, fmt::format("ibv_post_recv failed for buffer {}", i)));
  // Inserted last, so a thread that finds the connection sees its areas, registrations and posted
  // receives in place.
  dp.connections.insert(conn_id, std::move(c));
  log::write(log::Level::Debug, kTarget, "RDMA connection registered with 4 recv buffers", {{"conn_id", conn_id}});
  return {};
}

// Ends the DC side of a connection: detaches it from its peer and drops the peer once no
// attachment is left. remove_one can call it twice for one id; the second call finds no attachment
// and returns before the count, so the count is not lowered twice. The connection_ended callback
// runs on every call, attachment or not.
void remove_connection(RdmaDataPath& dp, std::uint64_t conn_id) {
  auto att = dp.dc_attachments.remove(conn_id);
  if (dp.connection_ended) dp.connection_ended(conn_id);
  if (!att || !*att) return;
  // Copied before the reset below, which may destroy the attachment that holds it.
  const PeerKey key = (*att)->key;
  att->reset();
  // Lowers the count under the shard lock and reports whether nobody is left: a count of 2 becomes
  // 1 and the peer stays, a count of 1 becomes 0 and it may go. A count already at 0 stays there
  // instead of wrapping to a huge unsigned value.
  const bool last = dp.dc_peers.with_shard(key, [&](auto& map) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    const std::uint64_t was = it->second->attachments;
    if (was > 0) it->second->attachments = was - 1;
    return was < 2;
  });
  if (!last) return;
  std::shared_ptr<DcPeer> dropped;
  // The shard lock was released in between, so both the entry and its count are looked up again;
  // another thread may have erased the peer already.
  dp.dc_peers.with_shard(key, [&](auto& map) {
    auto it = map.find(key);
    // An attachment made meanwhile keeps the peer.
    if (it != map.end() && it->second->attachments == 0) {
      dropped = std::move(it->second);
      map.erase(it);
    }
  });
  // The handles go outside the shard lock, when the last attachment holding them lets go.
  dropped.reset();
}

// Flush errors are expected here: moving a queue pair to the error state completes its outstanding
// requests with that status. Only other failures are worth a warning.
void on_send_completion_error(std::uint64_t conn_id, int status, std::uint32_t vendor_err) {
  if (status == IBV_WC_SUCCESS || status == IBV_WC_WR_FLUSH_ERR) return;
  log::warn(kTarget, "send completion failed on RC control QP",
            {{"conn_id", conn_id}, {"status", status}, {"vendor_err", vendor_err}});
}

// Empties the send queue of a connection being torn down, and ends at the first pass that finds
// nothing. remove_one moves the queue pair to the error state first, so that pending sends are
// flushed into this queue. The 100 ms limit is tested between passes and keeps a steady stream of
// completions from holding up the teardown.
void drain_cq(context::CompletionQueue& q, std::uint64_t conn_id) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t count = 0;
  bool timed_out = false;
  for (;;) {
    if (Clock::now() - start > std::chrono::milliseconds(100)) {
      timed_out = true;
      break;
    }
    std::uint64_t found = 0;
    if (q.kind() == context::CompletionQueue::Kind::Extended) {
      auto* cx = reinterpret_cast<ibv_cq_ex*>(q.get());
      ibv_poll_cq_attr attr{};
      // A nonzero result, as for an empty queue, means no poll was started, and ibv_end_poll must
      // then not be called. After a successful start the first completion is already current,
      // hence the do-while.
      if (ibv_start_poll(cx, &attr) == 0) {
        do {
          ++found;
          on_send_completion_error(conn_id, cx->status, ibv_wc_read_vendor_err(cx));
        } while (ibv_next_poll(cx) == 0);
        ibv_end_poll(cx);
      }
    } else {
      ibv_wc wc[context::CompletionQueue::kPollBatch];
      for (;;) {
        const int n = ibv_poll_cq(q.get(), context::CompletionQueue::kPollBatch, wc);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) on_send_completion_error(conn_id, wc[i].status, wc[i].vendor_err);
        found += static_cast<std::uint64_t>(n);
        // A batch that is not full means the queue was empty at that moment, so the outer loop
        // gets to test the clock and poll once more.
        if (n < context::CompletionQueue::kPollBatch) break;
      }
    }
    if (found == 0) break;
    count += found;
  }
  if (timed_out && count != 0) log::warn(kTarget, "CQ drain timeout", {{"conn_id", conn_id}, {"drained", count}});
  if (count != 0)
    log::write(log::Level::Debug, kTarget, "Drained completions during teardown", {{"conn_id", conn_id}, {"drained", count}});
}

}  // namespace vantu::rdma::handler

namespace vantu::rdma::server {

namespace verbs = vantu_client::verbs;

namespace {

constexpr std::string_view kTarget = "vantu::rdma::server";

// An error number of 0 would read as success in a failure message, so it is shown as an I/O error.
std::string os_text(int err) { return os_error_text(err ? err : EIO); }

std::string prefix_hex(const std::uint8_t* gid) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", gid[0], gid[1], gid[2], gid[3], gid[4],
                     gid[5], gid[6], gid[7]);
}

// Packet sequence numbers have 24 bits, so the result lies in 0 to 16777215. The generator is per
// thread and needs no lock.
std::uint32_t random_psn() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen()) & 0xFFFFFF;
}

}  // namespace

// Rejects InfiniBand peers that plain LID addressing cannot reach, before the queue pair is set up
// for them. Other links pass at once, since connect_rc_qp addresses those by GID.
Status check_ib_peer_route(const ibv_gid& local, const ibv_gid& peer, std::uint16_t peer_lid, bool infiniband) {
  if (!infiniband) return {};
  if (peer_lid == 0)
    return fail(
        "InfiniBand peer advertised LID 0, which is not a routable unicast LID; it is either on a build that does not "
        "publish its LID or its port has not been configured by the subnet manager");
  // The first 8 bytes of a GID are the subnet prefix; the other 8 identify the port and naturally
  // differ between peers.
  if (std::memcmp(local.raw, peer.raw, 8) != 0)
    return fail(fmt::format("InfiniBand peer is in a different subnet (local prefix {}, peer prefix {}); LID addressing "
                            "does not cross subnets, which needs a GRH aimed at the local router",
                            prefix_hex(local.raw), prefix_hex(peer.raw)));
  return {};
}

std::uint16_t current_lid(const context::RdmaContext& ctx) {
  return vantu_client::roce::refresh_ib_lid(ctx.lid, ctx.device.get(), ctx.device_name, ctx.port, ctx.infiniband);
}

// Gives each queue pair its own send completion queue, so a teardown can drain it without taking
// completions of other connections; the receive queue is shared through the context. The new queue
// pair is in the RESET state and must still go through connect_rc_qp.
Result<RcQp> create_rc_qp(const context::RdmaContext& ctx, const RcQpShape& shape) {
  auto scq = create_cq(ctx.device, shape.send_depth);
  if (!scq) return fail(std::move(scq.error()));
  const context::PdHandle& pd = ctx.pd->handle();
  ibv_qp_init_attr a{};
  a.send_cq = (*scq)->get();
  a.recv_cq = ctx.recv_cq->get();
  a.srq = nullptr;
  a.cap.max_send_wr = static_cast<std::uint32_t>(shape.send_depth);
  a.cap.max_recv_wr = static_cast<std::uint32_t>(shape.recv_depth);
  a.cap.max_send_sge = 1;
  a.cap.max_recv_sge = 1;
  a.cap.max_inline_data = 0;
  a.qp_type = IBV_QPT_RC;
  // Only sends posted with the signaled flag produce a completion on success; failed ones always
  // do.
  a.sq_sig_all = 0;
  ibv_qp* qp = verbs::create_qp(pd.get(), &a);
  if (!qp) return fail(Error::os(errno ? errno : EIO, "ibv_create_qp failed"));
  log::write(log::Level::Debug, kTarget, "Created RC QP with dedicated send CQ", {{"qp_num", qp->qp_num}});
  RcQp out;
  out.qp = std::make_shared<QpHandle>(qp, *scq, ctx.recv_cq, pd);
  out.send_cq = *scq;
  return out;
}

// Draws a new sequence number on every call. The value told to the peer must be the one later
// passed to connect_rc_qp as local_psn, so call this once per queue pair and keep the result.
LocalEndpoint local_endpoint(const RdmaServer& server, std::uint32_t qp_num) {
  LocalEndpoint e;
  e.gid = server.gid;
  e.qp_num = qp_num;
  e.psn = random_psn();
  e.lid = current_lid(*server.context);
  return e;
}

// Takes a fresh queue pair through INIT, RTR and RTS. The order is fixed by verbs, and each mask
// must name the attributes that its step requires. A failure leaves the queue pair in the state it
// had reached, and the error names the failed step.
Status connect_rc_qp(const context::RdmaContext& ctx, ibv_qp* qp, std::uint32_t local_psn, const PeerEndpoint& peer) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  a.pkey_index = ctx.pkey_index;
  a.port_num = ctx.port;
  a.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  if (int rc = verbs::modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS); rc != 0)
    return fail(Error::os(rc > 0 ? rc : EIO, "INIT"));
  ibv_gid local{};
  // Read from the device at this moment, so the subnet check compares the peer with the prefix the
  // port has now.
  if (verbs::query_gid(ctx.device.get(), ctx.port, ctx.gid_index, &local) != 0)
    return fail(Error::os(errno ? errno : EIO, "ibv_query_gid failed"));
  if (auto st = check_ib_peer_route(local, peer.gid, peer.lid, ctx.infiniband); !st) return st;
  a = {};
  a.qp_state = IBV_QPS_RTR;
  // Must hold the verbs enum value, not a byte count: 4096 bytes is IBV_MTU_4096, which is 5.
  a.path_mtu = static_cast<ibv_mtu>(ctx.path_mtu);
  a.dest_qp_num = peer.qp_num;
  // The first sequence number expected from the peer, so it must equal the one the peer starts
  // sending with; sq_psn below is the counterpart for this side.
  a.rq_psn = peer.psn;
  a.max_dest_rd_atomic = 16;
  a.min_rnr_timer = 12;
  a.ah_attr.port_num = ctx.port;
  a.ah_attr.sl = ctx.service_level;
  a.ah_attr.src_path_bits = 0;
  a.ah_attr.static_rate = 0;
  // RoCE routes by GID and always needs the global header. Within one InfiniBand subnet the LID is
  // enough, which is why the route was checked above.
  if (!ctx.infiniband) {
    a.ah_attr.is_global = 1;
    a.ah_attr.grh.dgid = peer.gid;
    a.ah_attr.grh.sgid_index = ctx.gid_index;
    a.ah_attr.grh.hop_limit = 64;
    a.ah_attr.grh.traffic_class = ctx.traffic_class;
    a.ah_attr.grh.flow_label = 0;
    a.ah_attr.dlid = 0;
  } else {
    a.ah_attr.is_global = 0;
    a.ah_attr.dlid = peer.lid;
  }
  if (int rc = verbs::modify_qp(qp, &a,
                                IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                                    IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
      rc != 0)
    return fail(Error::os(rc > 0 ? rc : EIO, "RTR"));
  a = {};
  a.qp_state = IBV_QPS_RTS;
  a.sq_psn = local_psn;
  // The acknowledge timeout is 4.096 µs * 2^14, about 67 ms per try.
  a.timeout = 14;
  a.retry_cnt = 7;
  // The value 7 means retry without limit while the peer has no receive posted, unlike retry_cnt,
  // where 7 is a real count.
  a.rnr_retry = 7;
  a.max_rd_atomic = 16;
  if (int rc = verbs::modify_qp(qp, &a,
                                IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                                    IBV_QP_MAX_QP_RD_ATOMIC);
      rc != 0)
    return fail(Error::os(rc > 0 ? rc : EIO, "RTS"));
  log::write(log::Level::Debug, kTarget, "RC QP connected", {{"local_qp", qp->qp_num}, {"remote_qp", peer.qp_num}});
  return {};
}

// Relaxed order is enough because the counter only has to give distinct ids.
// remove_connection_task reads the rail from bit 40 upwards, so the counter must carry the rail's
// number there.
std::uint64_t register_connection(RdmaServer& server, std::shared_ptr<QpHandle> qp, context::CqHandle send_cq) {
  const std::uint64_t id = server.next_conn_id.fetch_add(1, std::memory_order_relaxed);
  server.connections.insert(id, std::make_shared<ServerConnection>(ServerConnection{std::move(qp), std::move(send_cq)}));
  log::write(log::Level::Debug, kTarget, "Connection registered", {{"conn_id", id}});
  return id;
}

namespace {
int to_error(ibv_qp* qp) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_ERR;
  return verbs::modify_qp(qp, &a, IBV_QP_STATE);
}
}  // namespace

// Ends one connection in each place it may be recorded: the server's registry, the data path and
// the DC attachments. Any of them may lack the id, so this also works for a connection only partly
// set up or already removed.
void remove_one(const fabric::Rail& rail, std::uint64_t id) {
  handler::RdmaDataPath& dp = *rail.data_path;
  if (auto sc = rail.server->connections.remove(id); sc && *sc) {
    if (int rc = to_error((*sc)->qp->qp); rc != 0)
      log::write(log::Level::Debug, kTarget, "Failed to transition QP to error state",
                 {{"conn_id", id}, {"error", os_text(rc)}});
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t drained = 0;
    bool timed_out = false;
    for (;;) {
      ibv_wc wc[32];
      const int n = ibv_poll_cq((*sc)->send_cq->get(), 32, wc);
      if (n <= 0) break;
      drained += static_cast<std::uint64_t>(n);
      // Tested only after a batch that held something, so an empty queue ends the loop without
      // reading the clock.
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) {
        timed_out = true;
        break;
      }
    }
    if (timed_out && drained != 0)
      log::write(log::Level::Debug, kTarget, "CQ drain timeout", {{"conn_id", id}, {"total_drained", drained}});
    log::write(log::Level::Debug, kTarget, "Connection removed", {{"conn_id", id}, {"drained", drained}});
  }
  if (auto found = dp.connections.get(id); found && *found) {
    // This copy keeps the mutex alive while it is held, even if the record that owns it goes away.
    std::shared_ptr<std::mutex> lock = (*found)->lock;
    std::unique_lock lk(*lock);
    // Removed under the lock: a responder or a transfer holding it finishes first, and no later
    // one finds the record.
    if (auto c = dp.connections.remove(id); c && *c) {
      if (int rc = to_error((*c)->qp->qp); rc != 0)
        log::warn("vantu::rdma::handler", "Failed to transition QP to error state",
                  {{"conn_id", id}, {"error", os_text(rc)}});
      handler::drain_cq(*(*c)->send_cq, id);
      handler::remove_connection(dp, id);
      log::write(log::Level::Debug, "vantu::rdma::handler", "Connection removed and cleaned up", {{"conn_id", id}});
      c->reset();
    }
  }
  // Also reached when there was no RC record, as for an id that has only a DC attachment.
  handler::remove_connection(dp, id);
}

// The bits from 40 upwards give the rail: id 2199023255559 is 2 * 2^40 + 7, connection 7 of rail
// 2. Ids that name a rail the fabric does not have are skipped, and the rest are still removed.
void remove_connection_task(const std::vector<std::uint64_t>& ids, const fabric::Fabric& fabric) {
  for (std::uint64_t id : ids) {
    const std::uint64_t rail = id >> 40;
    if (rail >= fabric.rails().size()) continue;
    remove_one(*fabric.rails()[rail], id);
  }
}

}  // namespace vantu::rdma::server
