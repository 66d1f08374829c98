#include "server/src/rdma/context.hpp"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/src/log.hpp"

namespace vantu::rdma::context {

namespace verbs = vantu_client::verbs;
namespace roce = vantu_client::roce;

namespace {

constexpr std::string_view kTarget = "vantu::rdma::context";

const char* port_state_name(int s) {
  static constexpr const char* kNames[] = {"NOP", "DOWN", "INIT", "ARMED", "ACTIVE", "ACTIVE_DEFER"};
  return s >= 0 && s <= 5 ? kNames[s] : "UNKNOWN";
}

Error os_error(int err, std::string what) { return Error::os(err ? err : EIO, std::move(what)); }

}  // namespace

VerbsRegistration::~VerbsRegistration() { (void)deregister(); }

bool VerbsRegistration::deregister() {
  if (!mr_) return true;
  if (int rc = verbs::dereg_mr(mr_); rc != 0) {
    // Once: a write key's run tries again every grace period.
    if (!refused_)
      log::error(kTarget, "ibv_dereg_mr failed; the registration stays", {{"error", os_error_text(rc > 0 ? rc : EIO)}});
    refused_ = true;
    return false;
  }
  mr_ = nullptr;
  return true;
}

CompletionQueue::~CompletionQueue() {
  if (cq_) verbs::destroy_cq(cq_);
}

Result<std::shared_ptr<memory::MemoryRegistration>> VerbsProtectionDomain::register_memory(void* addr,
                                                                                           std::uint64_t len,
                                                                                           int access) {
  ibv_mr* mr = verbs::reg_mr(pd_.get(), addr, len, access);
  if (!mr) return fail(os_error(errno, "ibv_reg_mr failed"));
  return std::make_shared<VerbsRegistration>(pd_, mr);
}

ContextSettings ContextSettings::from(const config::RdmaConfig& rdma) {
  ContextSettings s;
  s.port = rdma.port;
  s.gid_index = rdma.gid_index;
  s.pkey_index = rdma.pkey_index;
  s.traffic_class = rdma.traffic_class;
  s.service_level = rdma.service_level;
  s.mtu = rdma.mtu;
  s.cq_depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(rdma.cq_depth, 0x7fffffff));
  return s;
}

RdmaContext::~RdmaContext() {
  // The watcher holds the device; stop it before the rest lets go.
  watcher.reset();
}

Result<std::shared_ptr<RdmaContext>> RdmaContext::open(const std::string& name, const ContextSettings& s) {
  int count = 0;
  ibv_device** list = verbs::get_device_list(&count);
  // rdma-core answers ENOSYS when the kernel has no RDMA devices at all: that is an empty list.
  // A missing library or function is reported as such.
  if (!list && errno == EOPNOTSUPP) return fail(os_error(EOPNOTSUPP, "failed to get device list"));
  if (!list) count = 0;
  ibv_device* found = nullptr;
  for (int i = 0; i < count && !found; ++i) {
    const char* n = verbs::get_device_name(list[i]);
    if (n && name == n) found = list[i];
  }
  if (!found) {
    verbs::free_device_list(list);
    return fail(fmt::format("RDMA device '{}' not found", name));
  }
  log::info(kTarget, "Opening RDMA device", {{"device", name}});
  DeviceHandle dev = roce::open_device_handle(found);
  const int open_err = errno;
  verbs::free_device_list(list);
  if (!dev) return fail(os_error(open_err, "failed to open device"));

  ibv_device_attr_ex attr{};
  if (int rc = verbs::query_device_ex(dev.get(), &attr); rc != 0)
    return fail(os_error(rc > 0 ? rc : errno, "failed to query device"));
  log::write(log::Level::Debug, kTarget, "Device attributes",
             {{"ports", attr.orig_attr.phys_port_cnt}, {"vendor_id", attr.orig_attr.vendor_id}});
  const bool mem_windows = (attr.orig_attr.device_cap_flags & IBV_DEVICE_MEM_WINDOW) != 0;

  ibv_pd* raw_pd = verbs::alloc_pd(dev.get());
  if (!raw_pd) return fail(os_error(errno, "failed to alloc protection domain"));
  PdHandle pd(raw_pd, [dev](ibv_pd* p) { verbs::dealloc_pd(p); });

  auto ctx = std::make_shared<RdmaContext>();
  ctx->device_name = name;
  ctx->device = dev;
  ctx->pd = std::make_shared<VerbsProtectionDomain>(pd);
  ctx->port = s.port;
  ctx->pkey_index = s.pkey_index;
  ctx->mem_windows = mem_windows;
  auto cq = server::create_cq(dev, static_cast<int>(s.cq_depth));
  if (!cq) return fail(std::move(cq.error()));
  ctx->recv_cq = std::move(*cq);

  ibv_port_attr pa{};
  if (int rc = verbs::query_port(dev.get(), s.port, &pa); rc != 0)
    return fail(os_error(rc > 0 ? rc : errno, fmt::format("failed to query port (port_num={})", s.port)));
  // Values the verbs interface does not define are this device's fault, never ours to guess.
  if (pa.state < IBV_PORT_NOP || pa.state > IBV_PORT_ACTIVE_DEFER)
    return fail(fmt::format("port {} reports an undefined port state {}", s.port, static_cast<int>(pa.state)));
  if (pa.active_mtu < IBV_MTU_256 || pa.active_mtu > IBV_MTU_4096)
    return fail(fmt::format("port {} reports an undefined active MTU code {}", s.port, static_cast<int>(pa.active_mtu)));
  if (pa.link_layer > IBV_LINK_LAYER_ETHERNET)
    return fail(fmt::format("port {} reports an undefined link layer {}", s.port, static_cast<int>(pa.link_layer)));

  auto mtu = roce::check_path_mtu(s.mtu, pa.active_mtu);
  if (!mtu) return fail(std::move(mtu.error()));
  ctx->path_mtu = *mtu;

  mlx5dv_context dv{};
  ctx->dc_supported = verbs::dv_query_device(dev.get(), &dv) == 0;
  if (ctx->dc_supported) log::info(kTarget, "DC transport supported (mlx5 device detected)");
  else log::warn(kTarget, "DC transport not available, will use RC fallback");

  if (pa.state != IBV_PORT_ACTIVE && pa.state != IBV_PORT_ACTIVE_DEFER)
    log::warn(kTarget, "RDMA port is not yet carrying traffic; transfers will fail until the link reaches ACTIVE",
              {{"device", name}, {"port", s.port}, {"port_state", port_state_name(pa.state)}});

  ctx->infiniband = pa.link_layer != IBV_LINK_LAYER_ETHERNET;
  if (ctx->infiniband) {
    auto pk = roce::select_pkey(name, s.port, s.pkey_index);
    if (!pk) return fail(std::move(pk.error()));
  }
  ctx->gid_index = roce::select_gid(dev.get(), name, s.port, s.gid_index, ctx->infiniband);
  auto [tc, sl] = roce::select_traffic_class(name, s.port, s.traffic_class, s.service_level, ctx->infiniband);
  ctx->traffic_class = tc;
  ctx->service_level = sl;
  ctx->lid->store(roce::check_ib_lid(pa.lid, pa.link_layer, name, s.port), std::memory_order_relaxed);
  if (ctx->infiniband) ctx->watcher = roce::spawn_async_event_watcher(dev, ctx->lid, name, s.port);

  log::info(kTarget, "RDMA context initialized",
            {{"device", name},
             {"port", s.port},
             {"gid_index", ctx->gid_index},
             {"pkey_index", s.pkey_index},
             {"traffic_class", ctx->traffic_class},
             {"service_level", ctx->service_level},
             {"cq_depth", s.cq_depth},
             {"device_mtu", roce::mtu_bytes(pa.active_mtu)},
             {"configured_mtu", s.mtu},
             {"active_mtu", roce::mtu_bytes(ctx->path_mtu)},
             {"dc_supported", ctx->dc_supported},
             {"link_layer", ctx->infiniband ? "InfiniBand" : "Ethernet/RoCE"},
             {"local_lid", ctx->lid->load(std::memory_order_relaxed)},
             {"port_state", port_state_name(pa.state)}});
  return ctx;
}

}  // namespace vantu::rdma::context

namespace vantu::rdma::server {

Result<context::CqHandle> create_cq(const context::DeviceHandle& device, int depth) {
  ibv_cq* cq = vantu_client::verbs::create_cq(device.get(), depth, nullptr, nullptr, 0);
  if (!cq) return fail(Error::os(errno ? errno : EIO, fmt::format("ibv_create_cq failed (depth {})", depth)));
  return std::make_shared<context::CompletionQueue>(device, cq);
}

std::vector<std::string> rdma_device_names(const std::vector<std::string>& configured) {
  if (configured.empty()) return {std::string(config::kDefaultRdmaDevice)};
  return configured;
}

}  // namespace vantu::rdma::server

namespace vantu::rdma::memory {

Result<std::shared_ptr<SharedMemoryPool>> register_pool(const context::RdmaContext& ctx,
                                                        const std::shared_ptr<SharedRegion>& region) {
  return SharedMemoryPool::create(region, ctx.pd, ctx.device_name,
                                  ctx.mem_windows ? kRegionWindowAccess : kRegionAccess);
}

}  // namespace vantu::rdma::memory

namespace vantu::rdma::handler {

namespace {

// One poll pass: takes every completion available and notes the status of `wr_id` when it is
// among them. The number taken, or -1 on a poll error.
int poll_pass(context::CompletionQueue& q, std::uint64_t wr_id, bool& found, int& status) {
  ibv_cq* cq = q.get();
  int taken = 0;
  auto see = [&](std::uint64_t id, int st) {
    ++taken;
    if (!found && id == wr_id) {
      found = true;
      status = st;
    }
  };
  if (q.kind() == context::CompletionQueue::Kind::Extended) {
    auto* cx = reinterpret_cast<ibv_cq_ex*>(cq);
    ibv_poll_cq_attr attr{};
    const int rc = ibv_start_poll(cx, &attr);
    if (rc == ENOENT) return 0;
    if (rc != 0) return -1;
    do see(cx->wr_id, cx->status);
    while (ibv_next_poll(cx) == 0);
    ibv_end_poll(cx);
    return taken;
  }
  ibv_wc wc[context::CompletionQueue::kPollBatch];
  for (;;) {
    const int n = ibv_poll_cq(cq, context::CompletionQueue::kPollBatch, wc);
    if (n < 0) return taken ? taken : -1;
    for (int i = 0; i < n; ++i) see(wc[i].wr_id, wc[i].status);
    if (n < context::CompletionQueue::kPollBatch) return taken;
  }
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Status wait_completion(context::CompletionQueue& cq, std::uint64_t wr_id, std::string_view op) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(1);
  bool warned = false;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      bool found = false;
      int status = 0;
      poll_pass(cq, wr_id, found, status);
      if (found) {
        if (status == IBV_WC_SUCCESS) return {};
        return fail(fmt::format("{} failed: status={}", op, status));
      }
      cpu_relax();
    }
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (!warned && elapsed > 500) {
      warned = true;
      log::warn("vantu::rdma::handler", fmt::format("{} wr_id={:#x} slow completion ({}ms)", op, wr_id, elapsed));
    }
    if (now >= deadline) return fail(fmt::format("{} timeout after 1s", op));
    timespec ts{0, 5000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
}

void flush_cq(context::CompletionQueue& cq) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool found = false;
    int status = 0;
    if (poll_pass(cq, 0, found, status) <= 0) return;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) return;
  }
}

}  // namespace vantu::rdma::handler
