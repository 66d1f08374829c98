// The server's one memory region: a large anonymous mapping (huge pages when the host has them)
// that every RDMA rail registers as a whole, and the per-rail pool that binds it to one
// registration. Registration goes through `ProtectionDomain`, which the verbs layer implements; a
// region that no rail registered is simply unregistered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/error.hpp"
#include "server/src/memory/pool.hpp"

namespace vantu::rdma::memory {

using vantu::memory::pool::MemoryPool;
using vantu::memory::pool::SlabAllocator;
using vantu::memory::pool::SlabRun;

// Access flags as the verbs interface numbers them.
inline constexpr int kAccessLocalWrite = 1;
inline constexpr int kAccessRemoteWrite = 2;
inline constexpr int kAccessRemoteRead = 4;
inline constexpr int kAccessMwBind = 16;
inline constexpr int kAccessRelaxedOrdering = 1 << 20;
// The rail's registration of the whole region serves the server's own transfers only: it grants
// no remote access, so its key (ConnectOk's server_rkey) opens nothing. Clients reach a run through
// a key of just that run: remote write for an open upload (a memory window bound to the run, or a
// registration of it where the device has no windows), remote read for a value (a registration).
inline constexpr int kRegionAccess = kAccessLocalWrite | kAccessRelaxedOrdering;
// The same, for windows to be bound to it; binding still grants nothing by itself.
inline constexpr int kRegionWindowAccess = kRegionAccess | kAccessMwBind;
inline constexpr int kRunWriteAccess = kAccessLocalWrite | kAccessRemoteWrite;  // verbs want local write with remote write
inline constexpr int kRunReadAccess = kAccessRemoteRead;

// One memory registration; dropping the last reference deregisters it.
class MemoryRegistration {
 public:
  virtual ~MemoryRegistration() = default;
  virtual std::uint32_t lkey() const = 0;
  virtual std::uint32_t rkey() const = 0;
  // Ends the registration now (dropping it does too); false when the device refused, and it stays.
  virtual bool deregister() { return true; }
};

// A rail's protection domain, as far as the region needs it.
class ProtectionDomain {
 public:
  virtual ~ProtectionDomain() = default;
  virtual Result<std::shared_ptr<MemoryRegistration>> register_memory(void* addr, std::uint64_t len, int access) = 0;
};

class SharedRegion {
 public:
  SharedRegion(std::uint8_t* base, std::uint64_t len, std::uint64_t slab_size, bool huge_pages);
  ~SharedRegion();
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;

  std::uint8_t* base() const { return base_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t slab_size() const { return slab_size_; }
  bool huge_pages() const { return huge_pages_; }
  SlabAllocator& allocator() { return alloc_; }
  const SlabAllocator& allocator() const { return alloc_; }
  // Address of slab i; the caller holds the slab.
  std::uint8_t* slab_addr(std::uint64_t i) const { return base_ + i * slab_size_; }

 private:
  std::uint8_t* base_;
  std::uint64_t len_;
  std::uint64_t slab_size_;
  bool huge_pages_;
  SlabAllocator alloc_;
};

// Maps total_gib GiB in slabs of slab_mib MiB, huge pages first, ordinary pages as fallback.
Result<std::shared_ptr<SharedRegion>> allocate_shared_pool(std::uint64_t total_gib, std::uint64_t slab_mib);
// The same with explicit byte sizes (tests and benchmarks use small regions).
Result<std::shared_ptr<SharedRegion>> allocate_shared_region(std::uint64_t len, std::uint64_t slab_size);

// Frees a run on the region; a double free is logged (with a backtrace when traced).
bool free_slab(SharedRegion& region, std::uint64_t slab_index);
// The same for several runs under one allocator lock.
void free_slabs(SharedRegion& region, std::span<const std::uint64_t> slab_indexes);

// "1", "true", "TRUE" or "yes" switch double-free backtraces on; anything else leaves them off.
bool trace_switch_value(const char* value);
// Forgets the once-read trace switch and the sample counter; tests only.
void reset_double_free_trace_for_test(std::optional<bool> forced);

class SharedMemoryPool final : public MemoryPool {
 public:
  // Registers the whole region with the rail's protection domain.
  static Result<std::shared_ptr<SharedMemoryPool>> create(std::shared_ptr<SharedRegion> region,
                                                          std::shared_ptr<ProtectionDomain> pd,
                                                          std::string_view device, int access = kRegionAccess);

  SharedMemoryPool(std::shared_ptr<SharedRegion> region, std::shared_ptr<MemoryRegistration> mr,
                   std::shared_ptr<ProtectionDomain> pd);

  std::optional<SlabRun> allocate(std::uint64_t len) override;
  bool free(std::uint64_t slab_index) override { return free_slab(*region_, slab_index); }
  void free_batch(std::span<const std::uint64_t> slab_indexes) override;
  std::uint8_t* base() const override { return region_->base(); }
  std::uint32_t rkey() const override { return mr_->rkey(); }
  std::uint64_t allocated_slabs() const override { return region_->allocator().allocated_slabs(); }
  std::uint64_t total_slabs() const override { return region_->allocator().total_slabs(); }
  std::uint64_t used_bytes() const override { return allocated_slabs() * region_->slab_size(); }
  std::uint64_t total_bytes() const override { return region_->len(); }
  std::uint64_t double_free_count() const override { return region_->allocator().double_free_count(); }
  std::uint64_t largest_free_run() const override { return region_->allocator().largest_free_run(); }
  void copy_out(std::uint64_t offset, std::uint64_t len, void* dst) const override;
  std::uint64_t slab_size() const override { return region_->slab_size(); }

  const std::shared_ptr<SharedRegion>& region() const { return region_; }
  const std::shared_ptr<MemoryRegistration>& registration() const { return mr_; }
  const std::shared_ptr<ProtectionDomain>& protection_domain() const { return pd_; }
  std::uint32_t lkey() const { return mr_->lkey(); }

 private:
  std::shared_ptr<SharedRegion> region_;
  std::shared_ptr<MemoryRegistration> mr_;
  std::shared_ptr<ProtectionDomain> pd_;
};

}  // namespace vantu::rdma::memory
