// Memory registration per rail: containment lookups, tracked regions registered whole, regions
// that stay registered while an operation still holds their keys, and the GPU routes (dma-buf
// export, peer memory) with the process-wide set of allocations refused after a migration.
#include <unistd.h>

#include <charconv>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "client/src/gpu/mod.hpp"
#include "client/src/rdma/rdma.hpp"
#include "common/src/log.hpp"
#include "common/src/sysfs_root.hpp"

namespace vantu_client::rdma {

namespace {
// The verbs API demands local write access whenever remote write is granted, so the first flag has
// to stay beside the second.
constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
constexpr std::string_view kTarget = "vantu_client::rdma";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Half-open containment: the last byte of the request may touch `end`. The sum a + n must not
// wrap, which register_memory checks before it looks anything up.
bool covers(std::uint64_t s, std::uint64_t end, std::uint64_t a, std::uint64_t n) { return s <= a && a + n <= end; }
// Saturates rather than wraps, so a range reaching past the top of the address space still
// compares as ending above its start. With a = kMax - 10 and n = 20 the result is kMax.
std::uint64_t end_of(std::uint64_t a, std::uint64_t n) { return n > kMax - a ? kMax : a + n; }

struct RefusedRegions {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> map;
  // Mirrors map.size() and changes only under `mu`. Readers test it before locking, so the usual
  // case of no refusals costs one atomic load.
  std::atomic<std::size_t> count{0};
};
RefusedRegions& refused() {
  static auto* r = new RefusedRegions;  // process-wide, never destroyed: contexts may outlive statics
  return *r;
}
// Matches the exact pair that refuse_migrated recorded, unlike refused_region_error, which tests
// for overlap.
bool is_refused_exactly(std::uint64_t a, std::uint64_t n) {
  auto& r = refused();
  if (r.count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lk(r.mu);
  return r.map.count({a, n}) > 0;
}
// Needs the same address and size as the recorded refusal; a part of the range removes nothing.
// The count drops only after a real erase, which keeps it equal to the map size.
bool forget_refused(std::uint64_t a, std::uint64_t n) {
  auto& r = refused();
  if (r.count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lk(r.mu);
  if (r.map.erase({a, n}) == 0) return false;
  r.count.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

// The whole file as a decimal number with an optional '+', white space trimmed at both ends.
std::optional<std::uint64_t> read_u64_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  // An empty file gets past this check and ends as nullopt below, where no non-blank character is
  // found.
  if (f.bad()) return std::nullopt;
  std::string t = std::move(ss).str();
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = t.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  std::string_view v(t.data() + b, t.find_last_not_of(ws) - b + 1);
  if (v.starts_with('+')) v.remove_prefix(1);
  // Rejects what is left after one '+', so "+" alone and "++5" fail. The emptiness test must come
  // first because v[0] is read next.
  if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text has to be consumed: " +42\n" yields 42, while "42 kB" stops early and a number
  // above 64 bits reports an error; both give nullopt.
  if (e != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return out;
}

using RouteResult = std::expected<std::shared_ptr<RegisteredRegion>, std::string>;

// Ownership of `mr` passes to the region, whose destructor deregisters it. The region also keeps a
// PD handle, because a protection domain must outlive the memory regions created in it.
std::shared_ptr<RegisteredRegion> wrap(ibv_mr* mr, const PdHandle& pd, std::uint64_t r, std::uint64_t m) {
  auto region = std::make_shared<RegisteredRegion>();
  region->mr = mr;
  region->pd = pd;
  region->start = r;
  region->len = m;
  return region;
}

// A kernel peer-memory client lets the plain registration pin device pages.
RouteResult register_peer_memory(const DeviceContext& dev, std::uint64_t r, std::uint64_t m) {
  ibv_mr* mr = verbs::reg_mr(dev.pd.get(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(r)),
                             static_cast<std::size_t>(m), kAccess);
  if (!mr) return std::unexpected(std::string("failed to register memory region"));
  return wrap(mr, dev.pd, r, m);
}

// The registration of an exported dma-buf, and what a migration of the allocation makes of it.
RouteResult register_dmabuf(const DeviceContext& dev, int fd, std::uint64_t offset, std::uint64_t r, std::uint64_t m,
                            const std::function<bool()>& migrated) {
  // Cleared so that a stale value is not reported as the cause. The result is saved right after
  // the call since migrated() may read files and disturb errno; a failure that leaves errno at
  // zero is reported as EIO.
  errno = 0;
  // `offset` locates the range inside the dma-buf, while `r` is passed as the I/O virtual address,
  // so peers address the memory by its original pointer value.
  ibv_mr* mr = verbs::reg_dmabuf_mr(dev.pd.get(), offset, static_cast<std::size_t>(m), r, fd, kAccess);
  const int err = errno ? errno : EIO;
  // Asked whether or not the registration worked, because the allocation can have moved even when
  // the call failed, and then the refusal must be recorded as well.
  const bool moved = migrated();
  if (!mr) {
    std::string cause = fmt::format("ibv_reg_dmabuf_mr: {}", vantu::os_error_text(err));
    if (moved) return std::unexpected(refuse_migrated(dev.device, r, m, cause));
    return std::unexpected(std::move(cause));
  }
  if (moved) {
    // A usable registration is given up here: its keys would reach system memory instead of the
    // device memory the caller asked for.
    verbs::dereg_mr(mr);
    return std::unexpected(refuse_migrated(dev.device, r, m, std::nullopt));
  }
  return wrap(mr, dev.pd, r, m);
}

RouteResult export_dmabuf_cuda(const DeviceContext& dev, const gpu::cuda::Runtime& rt, std::uint64_t r,
                               std::uint64_t m) {
  if (!rt.mem_get_handle_for_address_range)
    return std::unexpected(std::string("libcuda has no cuMemGetHandleForAddressRange"));
  int fd = -1;
  const int rc = rt.mem_get_handle_for_address_range(&fd, r, static_cast<std::size_t>(m), 1, 0);
  if (rc != 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format("cuMemGetHandleForAddressRange returned {}", rc));
  }
  // The handle was exported for exactly this range, hence offset 0. This route has no migration
  // watch, so it records no refusal. The descriptor can be closed afterwards on success too, since
  // the kernel holds its own reference to the dma-buf.
  auto out = register_dmabuf(dev, fd, 0, r, m, [] { return false; });
  ::close(fd);
  return out;
}

RouteResult export_dmabuf_hip(const DeviceContext& dev, const gpu::hip::Runtime& rt, std::uint64_t r,
                              std::uint64_t m) {
  if (!rt.export_dmabuf) return std::unexpected(std::string("the HSA runtime has no hsa_amd_portable_export_dmabuf"));
  void* const p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(r));
  std::uint64_t alloc_size = 0;
  // The bounds check is best effort: if the runtime lacks the query, or it fails or reports size
  // 0, the export goes ahead and alloc_size stays 0.
  if (rt.mem_get_address_range) {
    void* base = nullptr;
    std::size_t size = 0;
    if (rt.mem_get_address_range(&base, &size, p) != 0) {
      // The value is discarded; the call clears the error HIP stored for the failed probe, which
      // is not fatal here.
      rt.get_last_error();
    } else if (size != 0) {
      const auto b = reinterpret_cast<std::uintptr_t>(base);
      const std::uint64_t end = end_of(b, size);
      // Written as m <= end - r so that no sum can wrap. For an allocation [0x10000, 0x30000) and
      // r = 0x28000, m = 0x8000 just fits and m = 0x9000 is refused.
      if (!(b <= r && r < end && m <= end - r))
        return std::unexpected(fmt::format(
            "[{:#x}, +{:#x}) runs past its HIP allocation [{:#x}, {:#x}); register each allocation separately", r, m,
            b, end));
      alloc_size = size;
    }
  }
  int fd = -1;
  std::uint64_t offset = 0;
  const int status = rt.export_dmabuf(p, static_cast<std::size_t>(m), &fd, &offset);
  if (status != 0 || fd < 0) return std::unexpected(fmt::format("hsa_amd_portable_export_dmabuf returned {:#x}", status));

  // The migration watch: the GPU's count of system memory in use grows by the whole allocation
  // when the driver moves it there to export it.
  std::optional<std::string> gtt_path;
  // Sampled before the registration and compared after it. If the device, its bus id or the
  // counter cannot be read, this stays empty and the watch reports no migration.
  std::optional<std::uint64_t> before;
  int ordinal = -1;
  if (rt.pointer_get_attribute(&ordinal, 9, p) != 0) {
    rt.get_last_error();
  } else if (ordinal >= 0) {
    std::array<char, 32> buf{};
    if (rt.device_get_pci_bus_id(buf.data(), static_cast<int>(buf.size()), ordinal) != 0) {
      rt.get_last_error();
    } else if (auto bus = gpu::normalise_pci_bus_id(buf)) {
      gtt_path = vantu::sysfs::path(fmt::format("bus/pci/devices/{}/mem_info_gtt_used", *bus));
      before = read_u64_file(*gtt_path);
    }
  }
  // The threshold is the whole allocation, not the requested part. For 1 MiB requested out of a 64
  // MiB allocation, 4 MiB of unrelated growth is ignored and 64 MiB counts as a move. Without a
  // known allocation size the request size stands in.
  const std::uint64_t watched = alloc_size != 0 ? alloc_size : m;
  auto migrated = [&] {
    if (!gtt_path || !before) return false;
    auto after = read_u64_file(*gtt_path);
    if (!after) return false;
    // The counter covers the whole GPU and may fall in between; the unsigned difference would then
    // wrap to a huge value, so a decrease counts as 0.
    return (*after > *before ? *after - *before : 0) >= watched;
  };
  // The descriptor has to stay open across this call. It is then closed through the runtime that
  // exported it, and a failed close is just logged because the outcome is already settled.
  auto out = register_dmabuf(dev, fd, offset, r, m, migrated);
  if (const int cs = rt.close_dmabuf(fd); cs != 0)
    vantu::log::write(vantu::log::Level::Debug, kTarget, "hsa_amd_portable_close_dmabuf failed",
                      {{"fd", fd}, {"status", cs}});
  return out;
}

// Device memory: the runtime's routes in order; the joined causes when none registers it.
RResult<std::shared_ptr<RegisteredRegion>> register_gpu(const DeviceContext& dev, const gpu::GpuRuntime& rt,
                                                        std::uint64_t r, std::uint64_t m) {
  const std::string label(rt.name());
  // This decides the order, not the choice: the other route remains as a fallback. For runtimes
  // other than "hip" the answer is false, so dma-buf goes first.
  const bool peer_first = peer_memory_available(label);
  std::vector<std::string_view> order = peer_first ? std::vector<std::string_view>{"peer-memory", "dma-buf"}
                                                   : std::vector<std::string_view>{"dma-buf", "peer-memory"};
  std::vector<std::string> lines;
  for (std::string_view route : order) {
    RouteResult res;
    if (route == "peer-memory")
      res = register_peer_memory(dev, r, m);
    else if (const auto* c = rt.cuda())
      res = export_dmabuf_cuda(dev, *c, r, m);
    else
      res = export_dmabuf_hip(dev, *rt.hip(), r, m);
    if (res) {
      vantu::log::write(vantu::log::Level::Debug, kTarget, "GPU memory registered",
                        {{"addr", r}, {"size", m}, {"route", route}, {"runtime", label}});
      return *res;
    }
    vantu::log::write(vantu::log::Level::Debug, kTarget, "GPU memory registration route failed",
                      {{"addr", r}, {"size", m}, {"route", route}, {"cause", res.error()}});
    lines.push_back(fmt::format("{} route: {}", route, res.error()));
    // After a migration the remaining route must not run: the allocation now sits in system
    // memory, and pinning it there would hide the refusal just recorded for this exact range.
    if (is_refused_exactly(r, m)) break;
  }
  const char* hint =
      rt.cuda() ? "NVIDIA GPU memory registers as a dma-buf (CUDA 12+, Linux 5.15+, rdma-core 34+) or through the "
                  "nvidia_peermem module"
                : "AMD GPU memory registers through amdgpu's peer-memory client (MLNX_OFED or DOCA), or as a dma-buf "
                  "(ROCm 6+, Linux 5.15+, rdma-core 34+, a NIC driver that supports ibv_reg_dmabuf_mr, and a PCIe "
                  "peer-to-peer path the kernel allows between the GPU and the NIC)";
  return rfail(fmt::format("cannot register {} bytes of {} GPU memory at {:#x} with {}: {}. {}", m, label, r,
                           dev.device, fmt::join(lines, "; "), hint));
}

}  // namespace

// One shared byte is enough to refuse. With [0x10000, 0x20000) refused, a request at 0x18000 is
// rejected and one starting at 0x20000 passes, since the ends are exclusive.
std::optional<std::string> refused_region_error(std::uint64_t a, std::uint64_t n) {
  auto& r = refused();
  if (r.count.load(std::memory_order_acquire) == 0) return std::nullopt;
  const std::uint64_t e = end_of(a, n);
  std::lock_guard lk(r.mu);
  for (const auto& [k, text] : r.map)
    if (k.first < e && a < end_of(k.first, k.second))
      return fmt::format("GPU memory at {:#x} was refused earlier and stays refused until deregistered: {}", a, text);
  return std::nullopt;
}

// Records the refusal under the exact range and returns the same text, which the caller passes on
// as the cause of its failed route.
std::string refuse_migrated(const std::string& device, std::uint64_t a, std::uint64_t n,
                            const std::optional<std::string>& registration_error) {
  vantu::log::warn(kTarget,
                   "the GPU driver moved a device allocation into system memory to export it as a dma-buf; it stays "
                   "there until freed",
                   {{"addr", a}, {"size", n}, {"device", device}});
  std::string t = fmt::format(
      "the GPU driver moved the allocation into system memory to export it, as it does when the kernel finds no "
      "PCIe peer-to-peer path from the GPU to {}; the allocation stays in system memory until it is freed",
      device);
  if (registration_error) t += "; the registration failed as well: " + *registration_error;
  auto& r = refused();
  std::lock_guard lk(r.mu);
  // A repeated refusal of the same range replaces the text without raising the count.
  auto [it, fresh] = r.map.insert_or_assign({a, n}, t);
  if (fresh) r.count.fetch_add(1, std::memory_order_acq_rel);
  return t;
}

// Uses symlink_status, so a link whose target is missing still counts as present. A lookup error
// gives false, which merely puts dma-buf first.
bool peer_memory_available(std::string_view runtime) {
  if (runtime != "hip") return false;
  std::error_code ec;
  return std::filesystem::symlink_status(vantu::sysfs::path("kernel/mm/memory_peers/amdkfd"), ec).type() !=
         std::filesystem::file_type::not_found && !ec;
}

// Runs when the last Registration or index entry lets go. The PD handle is a member, so it is
// released after this body, once the memory region is gone.
RegisteredRegion::~RegisteredRegion() {
  if (mr) verbs::dereg_mr(mr);
}

// Scans from the lowest start because the nearest entry below `a` need not be the one that covers
// it. With [0x1000, 0x5000) and [0x2000, 0x3000) indexed, a request at 0x4000 is covered by the
// first. The returned copy shares ownership, so its keys stay valid after the lock is dropped.
std::optional<Registration> RdmaContext::find_region(std::uint64_t a, std::uint64_t n) const {
  std::shared_lock lock(regions_mu_);
  // Entries starting after `a` cannot cover it.
  for (auto it = region_index_.begin(); it != region_index_.end() && it->first <= a; ++it)
    if (covers(it->first, it->second.end, a, n)) return it->second.reg;
  return std::nullopt;
}

// Counts index entries; regions replaced or dropped but still held by an operation are not
// included.
std::size_t RdmaContext::registered_regions() const {
  std::shared_lock lock(regions_mu_);
  return region_index_.size();
}

RResult<Registration> RdmaContext::register_memory(std::uint64_t a, std::uint64_t n) {
  if (n > kMax - a)
    return rfail(fmt::format("memory range at {:#x} of {} bytes wraps around the address space", a, n));
  // Tested before the index, so a refused range is not served from a region registered earlier.
  if (auto refusal = refused_region_error(a, n)) return rfail(std::move(*refusal));
  if (auto hit = find_region(a, n)) return *hit;
  std::unique_lock lock(registration_lock_);
  std::uint64_t r = a, m = n;
  for (;;) {
    // Repeated under registration_lock_, because another thread may have indexed a covering region
    // since the first look or during the wait below.
    if (auto hit = find_region(a, n)) return *hit;
    r = a;
    m = n;
    {
      std::shared_lock rl(regions_mu_);
      // Widens the request to a tracked region containing it. With [0x10000, 0x50000) tracked,
      // asking for 0x1000 bytes at 0x20000 registers all 0x40000 bytes from 0x10000, and later
      // requests inside it hit the index.
      for (const auto& [k, t] : tracked_)
        if (covers(t->addr, t->addr + t->len, a, n)) {
          r = t->addr;
          m = t->len;
          break;
        }
    }
    bool overlaps = false;
    for (const auto& [s0, e0] : registering_)
      if (s0 < r + m && r < e0) overlaps = true;
    if (!overlaps) break;
    // Waiting gives up the lock, so afterwards the loop starts again: the finished registration
    // may cover this request, and the tracked regions may have changed.
    registration_done_.wait(lock);
  }
  // Checked again because the widened range can touch a refusal that the original request missed,
  // or one may have been recorded during the wait.
  if (auto refusal = refused_region_error(r, m)) return rfail(std::move(*refusal));
  // Announces the range before unlocking, so overlapping requests wait while disjoint ones
  // register in parallel.
  registering_.insert({r, r + m});
  lock.unlock();
  // Has to run on each way out from here, or threads waiting on this range would stay blocked. It
  // leaves registration_lock_ held; the lock object releases it on return.
  auto finish = [&] {
    lock.lock();
    registering_.erase({r, r + m});
    registration_done_.notify_all();
  };
  // Selects the GPU runtime on first use; without one every pointer is host memory.
  const gpu::GpuRuntime& rt = gpu::select_runtime();
  // The first byte of the range decides the kind of memory for the whole of it.
  const bool is_gpu = !rt.none() && rt.classify_memory(r) == gpu::MemoryKind::Device;
  std::shared_ptr<RegisteredRegion> region;
  if (is_gpu) {
    auto g = register_gpu(*dev_, rt, r, m);
    if (!g) {
      finish();
      return std::unexpected(std::move(g.error()));
    }
    region = std::move(*g);
  } else {
    errno = 0;
    ibv_mr* mr = verbs::reg_mr(dev_->pd.get(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(r)),
                               static_cast<std::size_t>(m), kAccess);
    const int reg_errno = errno;
    if (!mr) {
      finish();
      return rfail(
          fmt::format("failed to register memory region: {}", vantu::os_error_text(reg_errno ? reg_errno : EIO)));
    }
    region = wrap(mr, dev_->pd, r, m);
  }
  // Carries the region along with its keys, so the memory stays registered for as long as a holder
  // keeps this object.
  Registration reg{region->mr->lkey, region->mr->rkey, region};
  IndexEntry replaced;  // released after the lock: deregistered once its last user lets go
  {
    std::unique_lock wl(regions_mu_);
    // The index holds one region per start address. If [0x1000, 0x2000) is indexed and [0x1000,
    // 0x4000) arrives, the longer one takes the slot while users of the old keys keep the old
    // region alive.
    auto& slot = region_index_[r];
    replaced = std::move(slot);
    slot = IndexEntry{r + m, reg};
  }
  vantu::log::write(vantu::log::Level::Debug, kTarget, "Memory registered with pool PD (indexed)",
                    {{"reg_addr", r}, {"reg_size", m}, {"lkey", reg.lkey}, {"rkey", reg.rkey}, {"is_gpu_addr", is_gpu}});
  // Must follow the index update: a woken thread searches the index at once and would otherwise
  // register the same memory again.
  finish();
  return reg;
}

RResult<std::shared_ptr<TrackedRegion>> RdmaContext::register_memory_eager(std::uint64_t a, std::uint64_t n) {
  if (auto refusal = refused_region_error(a, n)) return rfail(std::move(*refusal));
  {
    std::shared_lock rl(regions_mu_);
    // Matches the exact pair; a tracked region that merely contains the range does not count.
    if (auto it = tracked_.find({a, n}); it != tracked_.end()) return it->second;
  }
  // Tracking starts only after this succeeds, so a failed range leaves no record. The call may be
  // answered by a wider region already indexed, in which case no entry of its own appears in the
  // index.
  auto reg = register_memory(a, n);
  if (!reg) return std::unexpected(std::move(reg.error()));
  auto t = std::make_shared<TrackedRegion>(TrackedRegion{a, n});
  {
    std::unique_lock wl(regions_mu_);
    tracked_[{a, n}] = t;
  }
  vantu::log::write(vantu::log::Level::Debug, kTarget, "Memory region registered eagerly", {{"addr", a}, {"size", n}});
  return t;
}

void RdmaContext::deregister_memory(std::uint64_t a, std::uint64_t n) {
  IndexEntry dropped;  // released after the lock
  bool tracked_removed = false, mr_dropped = false;
  // Lifts the refusal, so the address range can be tried again, for instance once the allocation
  // was freed and the address reused.
  const bool refusal_removed = forget_refused(a, n);
  {
    std::unique_lock wl(regions_mu_);
    tracked_removed = tracked_.erase({a, n}) > 0;
    // Both start and end must match. With [0x1000, 0x3000) indexed, deregistering 0x1000 bytes at
    // 0x1000 leaves it in place, as the wider region may serve other requests.
    if (auto it = region_index_.find(a); it != region_index_.end() && it->second.end == end_of(a, n)) {
      dropped = std::move(it->second);
      region_index_.erase(it);
      mr_dropped = true;
    }
  }
  if (tracked_removed || refusal_removed || mr_dropped)
    vantu::log::write(vantu::log::Level::Debug, kTarget, "Memory deregistered",
                      {{"addr", a}, {"size", n}, {"tracked_removed", tracked_removed}, {"mr_dropped", mr_dropped}});
}

}  // namespace vantu_client::rdma
