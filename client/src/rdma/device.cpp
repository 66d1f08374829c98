// Device contexts, the DC initiator pool and target, the LID refresh and the InfiniBand route check.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <fmt/format.h>

#include "client/src/rdma/rdma.hpp"
#include "common/src/log.hpp"

namespace vantu_client::roce {

std::string subnet_prefix_hex(std::span<const std::uint8_t, 8> prefix) {
  std::string s;
  for (std::uint8_t b : prefix) s += fmt::format("{:02x}", b);
  return s;
}

vantu::Status check_ib_peer_route(const RouteParams& p) {
  if (!p.infiniband) return {};
  if (p.peer_lid == 0)
    return vantu::fail(
        "InfiniBand peer advertised LID 0, which is not a routable unicast LID; it is either on a build that does not "
        "publish its LID or its port has not been configured by the subnet manager");
  if (!p.local_gid || !p.peer_gid) return {};
  std::span<const std::uint8_t, 8> local(p.local_gid->raw, 8), peer(p.peer_gid->raw, 8);
  if (std::memcmp(local.data(), peer.data(), 8) == 0) return {};
  return vantu::fail(fmt::format(
      "InfiniBand peer is in a different subnet (local prefix {}, peer prefix {}); LID addressing does not cross "
      "subnets, which needs a GRH aimed at the local router",
      subnet_prefix_hex(local), subnet_prefix_hex(peer)));
}

}  // namespace vantu_client::roce

namespace vantu_client::rdma {

namespace {

constexpr std::string_view kTarget = "vantu_client::rdma";

const char* port_state_name(int s) {
  switch (s) {
    case IBV_PORT_NOP: return "Nop";
    case IBV_PORT_DOWN: return "Down";
    case IBV_PORT_INIT: return "Init";
    case IBV_PORT_ARMED: return "Armed";
    case IBV_PORT_ACTIVE: return "Active";
    case IBV_PORT_ACTIVE_DEFER: return "ActiveDefer";
    default: return "Unknown";
  }
}

std::string os_err(int e) { return vantu::os_error_text(e); }

// A random non-zero 64-bit value from the system's random source.
std::uint64_t random_nonzero_u64() {
  std::uint64_t v = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = 0;
    ::close(fd);
  }
  if (v == 0) {
    std::random_device rd;
    v = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  }
  return v ? v : 0x9E3779B97F4A7C15ULL;
}

}  // namespace

// ---- device context ---------------------------------------------------------------------------------

DeviceContext::~DeviceContext() {
  watcher.reset();  // stop the watcher before the handles it shares go
}

RResult<ibv_gid> DeviceContext::query_gid() const {
  ibv_gid gid{};
  if (int rc = verbs::query_gid(context.get(), port, gid_index, &gid); rc != 0)
    return rfail(fmt::format("failed to query GID {} of port {}: {}", gid_index, port, os_err(rc > 0 ? rc : errno)));
  return gid;
}

std::uint16_t DeviceContext::refresh_lid() const {
  return roce::refresh_ib_lid(lid, context.get(), device, port, infiniband);
}

ibv_ah_attr DeviceContext::address_vector(const ibv_gid& dgid, std::uint16_t dlid, std::uint32_t flow_label) const {
  ibv_ah_attr av{};
  av.sl = service_level;
  av.src_path_bits = 0;
  av.static_rate = 0;
  av.port_num = port;
  if (infiniband) {
    av.dlid = dlid;
    av.is_global = 0;
  } else {
    av.dlid = 0;
    av.is_global = 1;
    av.grh.dgid = dgid;
    av.grh.flow_label = flow_label;
    av.grh.sgid_index = gid_index;
    av.grh.hop_limit = 64;
    av.grh.traffic_class = traffic_class;
  }
  return av;
}

CqHandle DeviceContext::create_cq(int depth) const {
  ibv_cq* cq = verbs::create_cq(context.get(), depth, nullptr, nullptr, 0);
  if (!cq) return nullptr;
  roce::DeviceHandle keep = context;
  return CqHandle(cq, [keep](ibv_cq* c) { verbs::destroy_cq(c); });
}

vantu::Result<std::shared_ptr<DeviceContext>> DeviceContext::open(const DeviceParams& p) {
  int num = 0;
  errno = 0;
  ibv_device** list = verbs::get_device_list(&num);
  if (!list) return vantu::fail(vantu::Error::os(errno ? errno : EOPNOTSUPP, "failed to get device list"));
  ibv_device* found = nullptr;
  for (int i = 0; i < num && list[i]; ++i) {
    const char* name = verbs::get_device_name(list[i]);
    if (name && p.device == name) {
      found = list[i];
      break;
    }
  }
  if (!found) {
    verbs::free_device_list(list);
    return vantu::fail(fmt::format("RDMA device '{}' not found", p.device));
  }
  errno = 0;
  roce::DeviceHandle ctx = roce::open_device_handle(found);
  const int open_err = errno;
  verbs::free_device_list(list);
  if (!ctx) return vantu::fail(vantu::Error::os(open_err ? open_err : EIO, "failed to open device"));
  errno = 0;
  ibv_pd* raw_pd = verbs::alloc_pd(ctx.get());
  if (!raw_pd) return vantu::fail(vantu::Error::os(errno ? errno : EIO, "failed to alloc protection domain"));
  auto dev = std::make_shared<DeviceContext>();
  dev->device = p.device;
  dev->context = ctx;
  dev->pd = PdHandle(raw_pd, [ctx](ibv_pd* pd) { verbs::dealloc_pd(pd); });
  dev->port = p.port;

  ibv_port_attr attr{};
  if (int rc = verbs::query_port(ctx.get(), p.port, &attr); rc != 0)
    return vantu::fail(vantu::Error::os(rc > 0 ? rc : (errno ? errno : EIO), fmt::format("failed to query port (port_num={})", p.port)));
  if (attr.state != IBV_PORT_ACTIVE && attr.state != IBV_PORT_ACTIVE_DEFER)
    vantu::log::warn(kTarget, "RDMA port is not yet carrying traffic; transfers will fail until the link reaches ACTIVE",
                     {{"device", p.device}, {"port", p.port}, {"port_state", port_state_name(attr.state)}});
  auto mtu = roce::check_path_mtu(p.mtu, attr.active_mtu);
  if (!mtu) return vantu::fail(std::move(mtu.error()));
  dev->path_mtu = *mtu;

  if (p.force_rc) {
    vantu::log::info(kTarget, "DC transport disabled via transport=rdma-rc; forcing RC");
    dev->dc_supported = false;
  } else {
    mlx5dv_context dv{};
    dv.comp_mask = 0x4880;  // DC_ODP_CAPS | DCI_STREAMS | MAX_DC_RD_ATOM
    dev->dc_supported = verbs::dv_query_device(ctx.get(), &dv) == 0;
  }
  dev->infiniband = attr.link_layer != IBV_LINK_LAYER_ETHERNET;
  if (dev->infiniband) {
    auto pk = roce::select_pkey(p.device, p.port, p.pkey_index);
    if (!pk) return vantu::fail(std::move(pk.error()));
  }
  dev->pkey_index = p.pkey_index;
  dev->gid_index = roce::select_gid(ctx.get(), p.device, p.port, p.gid_index, dev->infiniband);
  auto [tc, sl] = roce::select_traffic_class(p.device, p.port, p.traffic_class, p.service_level, dev->infiniband);
  dev->traffic_class = tc;
  dev->service_level = sl;
  const std::uint16_t lid = roce::check_ib_lid(attr.lid, attr.link_layer, p.device, p.port);
  dev->lid = std::make_shared<std::atomic<std::uint16_t>>(lid);
  if (dev->infiniband) dev->watcher = roce::spawn_async_event_watcher(ctx, dev->lid, p.device, p.port);
  vantu::log::info(kTarget, "RDMA client context initialized",
                   {{"device", p.device},
                    {"port", p.port},
                    {"gid_index", dev->gid_index},
                    {"pkey_index", dev->pkey_index},
                    {"traffic_class", dev->traffic_class},
                    {"service_level", dev->service_level},
                    {"active_mtu", roce::mtu_bytes(dev->path_mtu)},
                    {"dc_supported", dev->dc_supported},
                    {"link_layer", dev->infiniband ? "InfiniBand" : "Ethernet/RoCE"},
                    {"local_lid", lid},
                    {"port_state", port_state_name(attr.state)}});
  return dev;
}

// ---- DC -----------------------------------------------------------------------------------------------

Dci::~Dci() {
  if (qp) verbs::destroy_qp(qp);
}

DcTarget::~DcTarget() {
  if (qp) verbs::destroy_qp(qp);
  if (srq) verbs::destroy_srq(srq);
}

RdmaError reset_error(int err) { return RdmaError(fmt::format("RESET: {}", os_err(err))); }

RResult<void> arm_dci(const DeviceContext& dev, ibv_qp* qp) {
  auto gid = dev.query_gid();
  if (!gid) return std::unexpected(std::move(gid.error()));
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_INIT;
  a.pkey_index = dev.pkey_index;
  a.port_num = dev.port;
  if (int rc = verbs::modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT); rc != 0)
    return rfail(fmt::format("INIT: {}", os_err(rc)));
  const std::uint16_t lid = dev.refresh_lid();
  a = {};
  a.qp_state = IBV_QPS_RTR;
  a.path_mtu = static_cast<ibv_mtu>(dev.path_mtu);
  a.ah_attr = dev.address_vector(*gid, lid, 0);
  if (int rc = verbs::modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU); rc != 0)
    return rfail(fmt::format("RTR: {}", os_err(rc)));
  a = {};
  a.qp_state = IBV_QPS_RTS;
  a.timeout = 14;
  a.retry_cnt = 7;
  a.rnr_retry = 7;
  a.max_rd_atomic = 16;
  a.sq_psn = 0;
  if (int rc = verbs::modify_qp(qp, &a, 0x12E01); rc != 0) return rfail(fmt::format("RTS: {}", os_err(rc)));
  return {};
}

DciPool::DciPool(std::shared_ptr<DeviceContext> dev, std::vector<std::unique_ptr<Dci>> dcis) : dev_(std::move(dev)) {
  slots_.reserve(dcis.size());
  for (auto& d : dcis) {
    auto s = std::make_unique<Slot>();
    s->dci = std::move(d);
    slots_.push_back(std::move(s));
  }
}

DciPool::Lease DciPool::acquire() {
  const std::size_t n = slots_.size();
  const std::size_t s = static_cast<std::size_t>(next_.fetch_add(1, std::memory_order_relaxed) % n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (s + k) % n;
    std::unique_lock lock(slots_[i]->mu, std::try_to_lock);
    if (lock.owns_lock()) return Lease{i, slots_[i]->dci.get(), std::move(lock)};
  }
  std::unique_lock lock(slots_[s]->mu);
  return Lease{s, slots_[s]->dci.get(), std::move(lock)};
}

void DciPool::recover(Dci& dci) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RESET;
  std::optional<RdmaError> err;
  if (int rc = verbs::modify_qp(dci.qp, &a, IBV_QP_STATE); rc != 0)
    err = reset_error(rc);
  else if (auto armed = arm_dci(*dev_, dci.qp); !armed)
    err = armed.error();
  if (err) vantu::log::warn(kTarget, "could not recover a failed DCI", {{"error", err->message}});
  ibv_wc wc{};
  while (ibv_poll_cq(dci.send_cq.get(), 1, &wc) > 0) {
  }
}

namespace {

// The DC initiators; the first failure releases them all.
RResult<std::vector<std::unique_ptr<Dci>>> make_dcis(const std::shared_ptr<DeviceContext>& dev) {
  std::vector<std::unique_ptr<Dci>> out;
  out.reserve(kNumDcis);
  for (std::size_t i = 0; i < kNumDcis; ++i) {
    auto d = std::make_unique<Dci>();
    d->send_cq = dev->create_cq(256);
    if (!d->send_cq) return rfail(fmt::format("failed to create completion queue: {}", os_err(errno)));
    d->recv_cq = dev->create_cq(1);
    if (!d->recv_cq) return rfail(fmt::format("failed to create completion queue: {}", os_err(errno)));
    ibv_qp_init_attr_ex a{};
    a.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
    a.pd = dev->pd.get();
    a.qp_type = IBV_QPT_DRIVER;
    a.send_cq = d->send_cq.get();
    a.recv_cq = d->recv_cq.get();
    a.cap.max_send_wr = 256;
    a.cap.max_recv_wr = 128;
    a.cap.max_send_sge = 1;
    a.cap.max_recv_sge = 1;
    a.send_ops_flags = IBV_QP_EX_WITH_RDMA_WRITE | IBV_QP_EX_WITH_SEND | IBV_QP_EX_WITH_RDMA_READ;
    mlx5dv_qp_init_attr dv{};
    dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
    dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCI;
    d->qp = verbs::dv_create_qp(dev->context.get(), &a, &dv);
    if (!d->qp) return rfail(fmt::format("failed to create DCI {}: {}", i, os_err(errno ? errno : EOPNOTSUPP)));
    d->qpx = verbs::qp_to_qp_ex(d->qp);
    d->dv = d->qpx ? verbs::dv_qp_ex_from_ibv_qp_ex(d->qpx) : nullptr;
    if (!d->qpx || !d->dv) return rfail(fmt::format("failed to create DCI {}: {}", i, os_err(EOPNOTSUPP)));
    if (auto armed = arm_dci(*dev, d->qp); !armed) return rfail(fmt::format("DCI {}: {}", i, armed.error().message));
    out.push_back(std::move(d));
  }
  return out;
}

RResult<std::shared_ptr<DcTarget>> make_dct(const std::shared_ptr<DeviceContext>& dev) {
  auto t = std::make_shared<DcTarget>();
  t->dev = dev;
  t->key = random_nonzero_u64();
  ibv_srq_init_attr sa{};
  sa.attr.max_wr = 1024;
  sa.attr.max_sge = 1;
  sa.attr.srq_limit = 0;
  t->srq = verbs::create_srq(dev->pd.get(), &sa);
  if (!t->srq) return rfail(fmt::format("failed to create SRQ: {}", os_err(errno)));
  t->send_cq = dev->create_cq(1);
  t->recv_cq = dev->create_cq(4096);
  if (!t->send_cq || !t->recv_cq) return rfail(fmt::format("failed to create DCT: {}", os_err(errno)));
  ibv_qp_init_attr_ex a{};
  a.comp_mask = IBV_QP_INIT_ATTR_PD;
  a.pd = dev->pd.get();
  a.qp_type = IBV_QPT_DRIVER;
  a.send_cq = t->send_cq.get();
  a.recv_cq = t->recv_cq.get();
  a.srq = t->srq;
  a.cap.max_send_wr = 128;
  a.cap.max_recv_wr = 128;
  a.cap.max_send_sge = 1;
  a.cap.max_recv_sge = 1;
  mlx5dv_qp_init_attr dv{};
  dv.comp_mask = MLX5DV_QP_INIT_ATTR_MASK_DC;
  dv.dc_init_attr.dc_type = MLX5DV_DCTYPE_DCT;
  dv.dc_init_attr.dct_access_key = t->key;
  t->qp = verbs::dv_create_qp(dev->context.get(), &a, &dv);
  if (!t->qp) return rfail(fmt::format("failed to create DCT: {}", os_err(errno ? errno : EOPNOTSUPP)));
  auto gid = dev->query_gid();
  if (!gid) return std::unexpected(std::move(gid.error()));
  const std::uint16_t lid = dev->refresh_lid();
  ibv_qp_attr q{};
  q.qp_state = IBV_QPS_INIT;
  q.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
  q.pkey_index = dev->pkey_index;
  q.port_num = dev->port;
  if (int rc = verbs::modify_qp(t->qp, &q, 0x39); rc != 0) return rfail(fmt::format("DCT INIT: {}", os_err(rc)));
  q = {};
  q.qp_state = IBV_QPS_RTR;
  q.path_mtu = static_cast<ibv_mtu>(dev->path_mtu);
  q.ah_attr = dev->address_vector(*gid, lid, 0);
  q.min_rnr_timer = 12;
  if (int rc = verbs::modify_qp(t->qp, &q, 0x8181); rc != 0) return rfail(fmt::format("DCT RTR: {}", os_err(rc)));
  return t;
}

}  // namespace

RdmaContext::RdmaContext(Private, std::shared_ptr<DeviceContext> dev, std::shared_ptr<const AuthKey> key,
                         std::uint64_t pool_size)
    : dev_(std::move(dev)), key_(std::move(key)), pool_size_(std::max<std::uint64_t>(1, pool_size)) {
  static std::atomic<std::uint64_t> ids{1};
  id_ = ids.fetch_add(1);
}

RdmaContext::~RdmaContext() {
  // Connections (and their DC paths) go before the DC objects and the device context.
  std::unique_lock lock(pool_mu_);
  pool_.clear();
  lock.unlock();
  std::unique_lock rl(regions_mu_);
  region_index_.clear();
  tracked_.clear();
}

std::shared_ptr<RdmaContext> RdmaContext::init_dc(std::shared_ptr<DeviceContext> dev, std::shared_ptr<const AuthKey> key,
                                                  std::uint64_t num_connections) {
  auto ctx = std::make_shared<RdmaContext>(Private{}, dev, std::move(key), num_connections);
  if (!dev->dc_supported) return ctx;
  auto dcis = make_dcis(dev);
  if (!dcis) {
    vantu::log::warn(kTarget, fmt::format("Failed to create plugin DCI pool, using RC: {}", dcis.error().message));
    return ctx;
  }
  vantu::log::write(vantu::log::Level::Debug, kTarget, "Plugin DCI pool created", {{"num_dcis", dcis->size()}});
  auto pool = std::make_shared<DciPool>(dev, std::move(*dcis));
  auto dct = make_dct(dev);
  if (!dct) {
    vantu::log::warn(kTarget, fmt::format("Failed to create plugin DCT, using RC: {}", dct.error().message));
    return ctx;
  }
  vantu::log::write(vantu::log::Level::Debug, kTarget, "Plugin DCT endpoint created", {{"dctn", (*dct)->qp->qp_num}});
  vantu::log::info(kTarget, "Plugin DC transport enabled");
  ctx->dci_pool_ = std::move(pool);
  ctx->dc_target_ = std::move(*dct);
  return ctx;
}

}  // namespace vantu_client::rdma
