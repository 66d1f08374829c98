/*
 * Brings up one rail's RDMA endpoint on an opened device context and tears it down again.
 * RdmaServer::create reads the port's GID, then, where the device supports DC, builds a pool of
 * initiators (DCIs) for outgoing work and one target (DCT) for incoming work, both under the same
 * DC key and addressed by the same helper. Queue pairs pass into owning handles as soon as they
 * exist, so an early return on failure also destroys what was already built. Teardown order
 * matters, since verbs objects must go before the ones they were created on.
 */
#include "server/src/rdma/server.hpp"

#include <arpa/inet.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/src/log.hpp"

namespace vantu::rdma::server {

namespace verbs = vantu_client::verbs;

namespace {

constexpr std::string_view kTarget = "vantu::rdma::server";

// A zero error code becomes EIO, so a failed call that left errno unset is not reported as
// success.
std::string os_text(int err) { return os_error_text(err ? err : EIO); }

// The address vector of both RTR steps: the rail's own GID on RoCE, its LID on InfiniBand.
ibv_ah_attr self_address(const context::RdmaContext& ctx, const ibv_gid& gid) {
  ibv_ah_attr av{};
  av.port_num = ctx.port;
  av.sl = ctx.service_level;
  // RoCE routes by GID and so needs the global header. On InfiniBand is_global keeps its zero from
  // the initialiser and the LID alone addresses the port.
  if (!ctx.infiniband) {
    av.is_global = 1;
    av.grh.dgid = gid;
    av.grh.sgid_index = ctx.gid_index;
    av.grh.hop_limit = 64;
    av.grh.traffic_class = ctx.traffic_class;
    av.grh.flow_label = 0;
    av.dlid = 0;
  } else {
    // A LID the watcher forgot is read again from the port, by the clients' own refresh.
    av.dlid = vantu_client::roce::refresh_ib_lid(ctx.lid, ctx.device.get(), ctx.device_name, ctx.port, ctx.infiniband);
  }
  return av;
}

}  // namespace

// The destructor body runs before the members are released, so the queue pair is gone before the
// handle lets go of anything it holds.
QpHandle::~QpHandle() {
  if (qp) verbs::destroy_qp(qp);
}

// The queue pair is attached to the shared receive queue, which verbs will not destroy while still
// in use. Hence the explicit reset first.
DcTarget::~DcTarget() {
  qp.reset();
  if (srq) verbs::destroy_srq(srq);
}

// The buffer starts zeroed, so a failed conversion yields an empty string.
std::string gid_text(const ibv_gid& gid) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, gid.raw, buf, sizeof buf);
  return buf;
}

// Walks the queue pair through INIT, RTR and RTS, the order verbs demands, clearing the attributes
// between steps. The prefix of an error names the step that failed. No destination number is set
// because a DCI is given its peer with each work request. On failure the queue pair stays in the
// state it reached, and destroying it is left to the caller.
Status arm_dci(ibv_qp* qp, const context::RdmaContext& ctx, const ibv_gid& gid, std::uint8_t timeout,
               std::uint8_t retry_count, std::uint8_t max_rd_atomic) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  a.pkey_index = ctx.pkey_index;
  a.port_num = ctx.port;
  if (int rc = verbs::modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT); rc != 0)
    return fail(fmt::format("INIT: {}", os_text(rc)));
  a = {};
  a.qp_state = IBV_QPS_RTR;
  a.path_mtu = static_cast<ibv_mtu>(ctx.path_mtu);
  a.ah_attr = self_address(ctx, gid);
  if (int rc = verbs::modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU); rc != 0)
    return fail(fmt::format("RTR: {}", os_text(rc)));
  a = {};
  a.qp_state = IBV_QPS_RTS;
  a.timeout = timeout;
  a.retry_cnt = retry_count;
  // In verbs, 7 means retry without limit while the receiver has no buffer ready.
  a.rnr_retry = 7;
  a.max_rd_atomic = max_rd_atomic;
  a.sq_psn = 0;
  if (int rc = verbs::modify_qp(qp, &a,
                                IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                                    IBV_QP_MAX_QP_RD_ATOMIC);
      rc != 0)
    return fail(fmt::format("RTS: {}", os_text(rc)));
  return {};
}

// All or nothing: if initiator 3 fails, the local pool is dropped and initiators 0 to 2 go with
// it.
Result<std::shared_ptr<DciPool>> create_dci_pool(const std::shared_ptr<context::RdmaContext>& ctx, std::size_t count,
                                                 std::uint8_t timeout, std::uint8_t retry_count, const ibv_gid& gid,
                                                 std::uint64_t dc_key) {
  auto pool = std::make_shared<DciPool>();
  pool->context = ctx;
  pool->dc_key = dc_key;
  pool->gid = gid;
  pool->timeout = timeout;
  pool->retry_count = retry_count;
  const context::PdHandle& pd = ctx->pd->handle();
  for (std::size_t i = 0; i < count; ++i) {
    // As deep as max_send_wr below, so 128 outstanding sends can all complete without overrunning
    // the queue.
    auto scq = create_cq(ctx->device, 128);
    if (!scq) return fail(std::move(scq.error()));
    // A DCI only initiates, but verbs still wants a receive queue, so the smallest depth is
    // enough.
    auto rcq = create_cq(ctx->device, 1);
    if (!rcq) return fail(std::move(rcq.error()));
    ibv_qp_init_attr_ex a{};
    a.qp_type = IBV_QPT_DRIVER;
    a.send_cq = (*scq)->get();
    a.recv_cq = (*rcq)->get();
    a.cap.max_send_wr = 128;
    a.cap.max_recv_wr = 128;
    a.cap.max_send_sge = 1;
    a.cap.max_recv_sge = 1;
    a.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
    a.pd = pd.get();
    // The extended send interface offers only the operations declared here; using another one
    // means adding its flag first.
    a.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_SEND | IBV_QP_EX_WITH_RDMA_READ;
    mlx5dv_qp_init_attr dv{};
    dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
    dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
    ibv_qp* qp = verbs::dv_create_qp(ctx->device.get(), &a, &dv);
    if (!qp) return fail(fmt::format("failed to create DCI {}: {}", i, os_text(errno)));
    auto dci = std::make_unique<Dci>();
    // From here the handle owns the queue pair, so the failure returns below need no cleanup of
    // their own.
    dci->qp = std::make_unique<QpHandle>(qp, *scq, *rcq, pd);
    dci->send_cq = *scq;
    dci->qpx = verbs::qp_to_qp_ex(qp);
    dci->dvqp = dci->qpx ? verbs::dv_qp_ex_from_ibv_qp_ex(dci->qpx) : nullptr;
    if (!dci->qpx || !dci->dvqp) return fail(fmt::format("failed to create DCI {}: {}", i, os_text(errno)));
    if (auto st = arm_dci(qp, *ctx, gid, timeout, retry_count, pool->max_rd_atomic); !st)
      return fail(fmt::format("DCI {}: {}", i, st.error().message()));
    pool->initiators.push_back(std::move(dci));
  }
  log::info(kTarget, "DCI pool created", {{"num_dcis", count}});
  return pool;
}

// Builds the shared receive queue first because the DCT is created on it, then stops at RTR, since
// a target only responds and never sends requests. num_dcis is used for the log line alone.
Result<std::shared_ptr<DcTarget>> create_dct(const context::RdmaContext& ctx, const ibv_gid& gid, std::uint64_t dc_key,
                                             std::size_t num_dcis) {
  auto t = std::make_shared<DcTarget>();
  t->pd = ctx.pd->handle();
  ibv_srq_init_attr sa{};
  sa.attr.max_wr = 1024;
  sa.attr.max_sge = 1;
  sa.attr.srq_limit = 0;
  t->srq = verbs::create_srq(t->pd.get(), &sa);
  if (!t->srq) return fail(fmt::format("failed to create SRQ: {}", os_text(errno)));
  auto scq = create_cq(ctx.device, 1);
  if (!scq) return fail(std::move(scq.error()));
  auto rcq = create_cq(ctx.device, 4096);
  if (!rcq) return fail(std::move(rcq.error()));
  ibv_qp_init_attr_ex a{};
  a.qp_type = IBV_QPT_DRIVER;
  a.send_cq = (*scq)->get();
  a.recv_cq = (*rcq)->get();
  a.srq = t->srq;
  a.cap.max_recv_sge = 1;
  a.comp_mask = IBV_QP_INIT_ATTR_PD;
  a.pd = t->pd.get();
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
  // An initiator must present this same key to reach the target.
  dv.dc_init_attr.dct_access_key = dc_key;
  ibv_qp* qp = verbs::dv_create_qp(ctx.device.get(), &a, &dv);
  if (!qp) return fail(fmt::format("failed to create DCT: {}", os_text(errno)));
  t->qp = std::make_unique<QpHandle>(qp, *scq, *rcq, t->pd);
  ibv_qp_attr q{};
  q.qp_state = IBV_QPS_INIT;
  // Peers may read and write remotely; atomics are not granted.
  q.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  q.pkey_index = ctx.pkey_index;
  q.port_num = ctx.port;
  if (int rc = verbs::modify_qp(qp, &q, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT); rc != 0)
    return fail(fmt::format("DCT INIT: {}", os_text(rc)));
  q = {};
  q.qp_state = IBV_QPS_RTR;
  q.path_mtu = static_cast<ibv_mtu>(ctx.path_mtu);
  q.min_rnr_timer = 12;
  q.ah_attr = self_address(ctx, gid);
  if (int rc = verbs::modify_qp(qp, &q, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_MIN_RNR_TIMER); rc != 0)
    return fail(fmt::format("DCT RTR: {}", os_text(rc)));
  // Read only after RTR, because the mlx5 provider assigns a DCT its number in that transition.
  t->dctn = qp->qp_num;
  log::info(kTarget, "DCT endpoint created", {{"dctn", t->dctn}});
  log::info(kTarget, "DC transport enabled (primary)", {{"dctn", t->dctn}, {"num_dcis", num_dcis}});
  return t;
}

// A device without DC gives a server with no pool and no target. Where DC is supported, a failure
// to build either one fails the whole call instead of falling back to RC.
Result<std::shared_ptr<RdmaServer>> RdmaServer::create(std::shared_ptr<context::RdmaContext> ctx,
                                                       std::shared_ptr<memory::SharedMemoryPool> registration,
                                                       std::uint64_t rail_index, const config::RdmaConfig& rdma,
                                                       std::uint64_t dc_key) {
  auto s = std::make_shared<RdmaServer>();
  if (verbs::query_gid(ctx->device.get(), ctx->port, ctx->gid_index, &s->gid) != 0)
    return fail(Error::os(errno ? errno : EIO, fmt::format("ibv_query_gid failed (port {}, index {})", ctx->port,
                                                           ctx->gid_index)));
  if (!ctx->dc_supported) {
    log::info(kTarget, "RC transport only (DC not supported on this device)");
  } else {
    auto pool = create_dci_pool(ctx, rdma.num_dcis, rdma.timeout, rdma.retry_count, s->gid, dc_key);
    if (!pool) return fail(std::move(pool.error()));
    auto dct = create_dct(*ctx, s->gid, dc_key, rdma.num_dcis);
    if (!dct) return fail(std::move(dct.error()));
    s->dci_pool = std::move(*pool);
    s->dc_target = std::move(*dct);
  }
  s->write_keys = keys::write_keys_for(ctx, s->gid, registration);
  s->rail_index = rail_index;
  // The rail sits in the bits from 40 up, so rail 0 starts at 1 and rail 2 at 2199023255553.
  // Ranges stay apart until a rail has handed out about 2^40 ids. Relaxed order is enough because
  // no other thread sees the server yet.
  s->next_conn_id.store((rail_index << 40) + 1, std::memory_order_relaxed);
  log::info(kTarget, "RDMA server initialized",
            {{"device", ctx->device_name},
             {"rail", rail_index},
             {"port", ctx->port},
             {"gid_index", ctx->gid_index},
             {"gid", gid_text(s->gid)},
             {"dc", s->dci_pool != nullptr}});
  // Moved last, since the key setup and the log line above still use both pointers.
  s->context = std::move(ctx);
  s->registration = std::move(registration);
  return s;
}

// Each reset drops only this server's reference, so a pool or target shared elsewhere outlives it.
// Both are null on an RC-only rail, where the resets do nothing.
RdmaServer::~RdmaServer() {
  // Queue pairs before the target and the initiators, all before the context.
  connections.drain();
  dc_target.reset();
  dci_pool.reset();
}

}  // namespace vantu::rdma::server
