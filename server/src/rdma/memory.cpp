#include "server/src/rdma/memory.hpp"

#include <execinfo.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/src/log.hpp"

namespace vantu::rdma::memory {

namespace {

constexpr std::string_view kTarget = "vantu::rdma::memory";
constexpr std::uint64_t kMaxTraceSamples = 8;

struct TraceState {
  std::mutex mu;
  bool read = false;
  bool on = false;
  std::atomic<std::uint64_t> samples{0};
};

TraceState& trace_state() {
  static TraceState s;
  return s;
}

bool trace_on() {
  TraceState& s = trace_state();
  std::lock_guard lk(s.mu);
  if (!s.read) {
    s.on = trace_switch_value(std::getenv("VANTU_SLAB_DOUBLE_FREE_TRACE"));
    s.read = true;
  }
  return s.on;
}

std::string capture_backtrace() {
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : fmt::format("{}", frames[i]);
  }
  std::free(names);
  return out;
}

}  // namespace

bool trace_switch_value(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "true" || v == "TRUE" || v == "yes";
}

void reset_double_free_trace_for_test(std::optional<bool> forced) {
  TraceState& s = trace_state();
  std::lock_guard lk(s.mu);
  s.read = forced.has_value();
  s.on = forced.value_or(false);
  s.samples.store(0);
}

SharedRegion::SharedRegion(std::uint8_t* base, std::uint64_t len, std::uint64_t slab_size, bool huge_pages)
    : base_(base), len_(len), slab_size_(slab_size), huge_pages_(huge_pages), alloc_(len / slab_size) {}

SharedRegion::~SharedRegion() {
  if (base_ != nullptr && len_ != 0) ::munmap(base_, len_);
}

Result<std::shared_ptr<SharedRegion>> allocate_shared_region(std::uint64_t len, std::uint64_t slab_size) {
  if (slab_size == 0) return fail("slab size must be > 0");
  const std::uint64_t num_slabs = len / slab_size;
  log::info(kTarget, "Allocating shared memory pool",
            {{"total_size", len}, {"slab_size", slab_size}, {"num_slabs", num_slabs}});
  if (len == 0) return std::make_shared<SharedRegion>(nullptr, 0, slab_size, false);
  if (len > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()))
    return fail(fmt::format("Failed to allocate memory: {}", os_error_text(ENOMEM)));
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE | MAP_HUGETLB, -1, 0);
  bool huge = true;
  if (p == MAP_FAILED) {
    huge = false;
    log::info(kTarget, "Huge pages unavailable, falling back to regular pages");
    p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (p == MAP_FAILED) return fail(fmt::format("Failed to allocate memory: {}", os_error_text(errno)));
  } else {
    log::info(kTarget, fmt::format("Allocated {} GB using huge pages", len / vantu::memory::pool::kGiB));
  }
  if (p == nullptr) return fail("mmap returned null");
  return std::make_shared<SharedRegion>(static_cast<std::uint8_t*>(p), len, slab_size, huge);
}

Result<std::shared_ptr<SharedRegion>> allocate_shared_pool(std::uint64_t total_gib, std::uint64_t slab_mib) {
  if (slab_mib == 0) return fail("slab size must be > 0");
  if (slab_mib > std::numeric_limits<std::uint64_t>::max() / vantu::memory::pool::kMiB ||
      total_gib > std::numeric_limits<std::uint64_t>::max() / vantu::memory::pool::kGiB)
    return fail(fmt::format("Failed to allocate memory: {}", os_error_text(ENOMEM)));
  return allocate_shared_region(total_gib * vantu::memory::pool::kGiB, slab_mib * vantu::memory::pool::kMiB);
}

namespace {

void log_double_free(std::uint64_t slab_index) {
  if (!trace_on()) {
    log::warn(kTarget, "double-free detected; slab already free", {{"slab_index", slab_index}});
    return;
  }
  const std::uint64_t n = trace_state().samples.fetch_add(1) + 1;
  if (n <= kMaxTraceSamples) {
    log::warn(kTarget, "double-free detected; slab already free",
              {{"slab_index", slab_index}, {"sample", n}, {"max", kMaxTraceSamples}, {"backtrace", capture_backtrace()}});
  } else {
    log::warn(kTarget, "double-free detected; slab already free", {{"slab_index", slab_index}});
  }
}

}  // namespace

bool free_slab(SharedRegion& region, std::uint64_t slab_index) {
  if (region.allocator().free(slab_index)) return true;
  log_double_free(slab_index);
  return false;
}

void free_slabs(SharedRegion& region, std::span<const std::uint64_t> slab_indexes) {
  std::vector<std::uint64_t> missed;
  region.allocator().free_many(slab_indexes, missed);
  for (std::uint64_t i : missed) log_double_free(i);
}

void SharedMemoryPool::free_batch(std::span<const std::uint64_t> slab_indexes) { free_slabs(*region_, slab_indexes); }

SharedMemoryPool::SharedMemoryPool(std::shared_ptr<SharedRegion> region, std::shared_ptr<MemoryRegistration> mr,
                                   std::shared_ptr<ProtectionDomain> pd)
    : region_(std::move(region)), mr_(std::move(mr)), pd_(std::move(pd)) {}

Result<std::shared_ptr<SharedMemoryPool>> SharedMemoryPool::create(std::shared_ptr<SharedRegion> region,
                                                                   std::shared_ptr<ProtectionDomain> pd,
                                                                   std::string_view device, int access) {
  auto mr = pd->register_memory(region->base(), region->len(), access);
  if (!mr) return std::unexpected(std::move(mr.error()));
  log::info(kTarget, "Memory region registered with PD",
            {{"rkey", (*mr)->rkey()},
             {"lkey", (*mr)->lkey()},
             {"addr", reinterpret_cast<std::uintptr_t>(region->base())},
             {"device", device}});
  return std::make_shared<SharedMemoryPool>(std::move(region), std::move(*mr), std::move(pd));
}

std::optional<SlabRun> SharedMemoryPool::allocate(std::uint64_t len) {
  const std::uint64_t n = vantu::memory::pool::slabs_for(len, region_->slab_size());
  auto start = region_->allocator().allocate(n);
  if (!start) return std::nullopt;
  return SlabRun{*start, *start * region_->slab_size(), n * region_->slab_size(), mr_->rkey()};
}

void SharedMemoryPool::copy_out(std::uint64_t offset, std::uint64_t len, void* dst) const {
  if (offset > region_->len() || len > region_->len() - offset) std::abort();
  if (len != 0) std::memcpy(dst, region_->base() + offset, len);
}

}  // namespace vantu::rdma::memory
