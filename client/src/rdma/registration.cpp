// Memory registration of host buffers per rail: containment lookups, tracked regions registered
// whole, and regions that stay registered while an operation still holds their keys.
#include <limits>

#include <fmt/format.h>

#include "client/src/rdma/rdma.hpp"
#include "common/src/log.hpp"

namespace vantu_client::rdma {

namespace {
constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

bool covers(std::uint64_t s, std::uint64_t end, std::uint64_t a, std::uint64_t n) { return s <= a && a + n <= end; }
}  // namespace

RegisteredRegion::~RegisteredRegion() {
  if (mr) verbs::dereg_mr(mr);
}

std::optional<Registration> RdmaContext::find_region(std::uint64_t a, std::uint64_t n) const {
  std::shared_lock lock(regions_mu_);
  // Entries starting after `a` cannot cover it.
  for (auto it = region_index_.begin(); it != region_index_.end() && it->first <= a; ++it)
    if (covers(it->first, it->second.end, a, n)) return it->second.reg;
  return std::nullopt;
}

std::size_t RdmaContext::registered_regions() const {
  std::shared_lock lock(regions_mu_);
  return region_index_.size();
}

RResult<Registration> RdmaContext::register_memory(std::uint64_t a, std::uint64_t n) {
  if (n > std::numeric_limits<std::uint64_t>::max() - a)
    return rfail(fmt::format("memory range at {:#x} of {} bytes wraps around the address space", a, n));
  if (auto hit = find_region(a, n)) return *hit;
  std::unique_lock lock(registration_lock_);
  std::uint64_t r = a, m = n;
  for (;;) {
    if (auto hit = find_region(a, n)) return *hit;
    r = a;
    m = n;
    {
      std::shared_lock rl(regions_mu_);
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
    registration_done_.wait(lock);
  }
  registering_.insert({r, r + m});
  lock.unlock();
  ibv_mr* mr = verbs::reg_mr(dev_->pd.get(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(r)),
                             static_cast<std::size_t>(m), kAccess);
  const int reg_errno = errno;
  auto finish = [&] {
    lock.lock();
    registering_.erase({r, r + m});
    registration_done_.notify_all();
  };
  if (!mr) {
    finish();
    return rfail(fmt::format("failed to register memory region: {}", vantu::os_error_text(reg_errno ? reg_errno : EIO)));
  }
  auto region = std::make_shared<RegisteredRegion>();
  region->mr = mr;
  region->pd = dev_->pd;
  region->start = r;
  region->len = m;
  Registration reg{mr->lkey, mr->rkey, region};
  IndexEntry replaced;  // released after the lock: deregistered once its last user lets go
  {
    std::unique_lock wl(regions_mu_);
    auto& slot = region_index_[r];
    replaced = std::move(slot);
    slot = IndexEntry{r + m, reg};
  }
  finish();
  return reg;
}

RResult<std::shared_ptr<TrackedRegion>> RdmaContext::register_memory_eager(std::uint64_t a, std::uint64_t n) {
  {
    std::shared_lock rl(regions_mu_);
    if (auto it = tracked_.find({a, n}); it != tracked_.end()) return it->second;
  }
  auto reg = register_memory(a, n);
  if (!reg) return std::unexpected(std::move(reg.error()));
  auto t = std::make_shared<TrackedRegion>(TrackedRegion{a, n});
  std::unique_lock wl(regions_mu_);
  tracked_[{a, n}] = t;
  return t;
}

void RdmaContext::deregister_memory(std::uint64_t a, std::uint64_t n) {
  IndexEntry dropped;  // released after the lock
  std::unique_lock wl(regions_mu_);
  tracked_.erase({a, n});
  if (auto it = region_index_.find(a); it != region_index_.end() && it->second.end == a + n) {
    dropped = std::move(it->second);
    region_index_.erase(it);
  }
}

}  // namespace vantu_client::rdma
