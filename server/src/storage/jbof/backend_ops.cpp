// The drive set as a storage backend: each operation runs the set's own operation and hands on
// only the error's message text.
#include <limits>

#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {

storage::BackendStatus status(std::expected<void, JbofError> r) {
  if (!r) return storage::backend_error(r.error().message());
  return {};
}

}  // namespace

storage::BackendStatus JbofManager::persist_with(std::uint64_t, std::uint64_t, storage::PersistFill fill) {
  { storage::PersistFill dropped = std::move(fill); }
  return storage::backend_error("JbofManager uses direct persist only");
}

storage::BackendStatus JbofManager::write(std::uint64_t b, std::span<const std::uint8_t> data) {
  InflightList list;
  return status(write_extents(b, 0, data, Clock::now() + kDataDeadline, list));
}

storage::BackendStatus JbofManager::write_at(std::uint64_t b, std::uint64_t offset, std::span<const std::uint8_t> data) {
  InflightList list;
  return status(write_extents(b, offset, data, Clock::now() + kDataDeadline, list));
}

storage::BackendStatus JbofManager::write_at_with_hint(std::uint64_t b, std::uint64_t, std::uint64_t offset,
                                                       std::span<const std::uint8_t> data) {
  InflightList list;
  return status(write_extents_hinted(b, offset, data, Clock::now() + kDataDeadline, list));
}

storage::BackendResult<std::uint64_t> JbofManager::allocate(std::uint64_t b, std::span<const std::uint8_t>,
                                                            std::uint64_t) {
  return b;
}

storage::BackendStatus JbofManager::register_key(std::uint64_t b, std::span<const std::uint8_t> key, std::uint64_t n) {
  return status(register_key_record(b, key, n));
}

std::optional<storage::ResolvedKey> JbofManager::resolve_key(std::span<const std::uint8_t> key) {
  return resolve_key_record(key);
}

storage::BackendResult<std::vector<std::uint8_t>> JbofManager::read(std::uint64_t b, std::uint64_t length) {
  auto r = read_block(b, length);
  if (!r) return storage::backend_error(r.error().message());
  return std::move(*r);
}

storage::BackendStatus JbofManager::read_into(std::uint64_t b, std::span<std::uint8_t> dst) {
  return status(read_into_value(b, dst));
}

storage::BackendStatus JbofManager::read_at(std::uint64_t b, std::uint64_t offset, std::span<std::uint8_t> dst) {
  return status(read_at_value(b, offset, dst));
}

storage::BackendResult<bool> JbofManager::free(std::uint64_t b) {
  auto r = free_extents(b, false);
  if (!r) return storage::backend_error(r.error().message());
  return *r;
}

bool JbofManager::contains(std::uint64_t b) { return contains_block(b); }

std::uint64_t JbofManager::block_count() {
  if (mode == IndexMode::InMemory) return index->size();
  std::uint64_t n = 0;
  for (const auto& fl : *freelists) n += fl->allocated();
  return n;
}

std::optional<std::uint64_t> JbofManager::max_block_id() {
  std::optional<std::uint64_t> best;
  for (const auto& t : *extent_trees)
    if (auto m = t->max_block_id(); m && (!best || *m > *best)) best = m;
  return best;
}

std::optional<storage::Capacity> JbofManager::capacity() {
  storage::Capacity c;
  for (std::uint64_t d = 0; d < drive_count; ++d) {
    if ((*failed)[d].load()) continue;
    const FreeList& fl = *(*freelists)[d];
    c.total_bytes += fl.total() * block_size;
    c.used_bytes += fl.allocated() * block_size;
  }
  return c;
}

void JbofManager::flush_trims() { static_cast<const JbofManager&>(*this).flush_trims(); }

std::optional<storage::StorageStatus> JbofManager::storage_status() {
  const DriveSetStatus s = static_cast<const JbofManager&>(*this).device_status();
  storage::StorageStatus out;
  out.num_devices = s.drive_count;
  out.block_size_bytes = s.block_size;
  out.total_blocks = s.block_count;
  out.raw_bytes_total = s.raw_bytes;
  out.usable_bytes_total = s.usable_bytes;
  out.used_bytes_total = s.used_bytes;
  for (const DriveStatus& d : s.drives)
    out.devices.push_back(storage::DeviceStatus{d.path, d.device_id, d.total_slots, d.allocated_slots,
                                                d.raw_capacity_bytes, d.usable_bytes, d.used_bytes});
  return out;
}

// Start-up recovery, the evictor's candidates and the shutdown flush come with opening a set from
// its drives; until then a set lives only as long as the process that created it.
storage::BackendResult<std::vector<storage::RecoveredBlock>> JbofManager::recovered_blocks() {
  return storage::backend_error("drive-set recovery is not available in this build");
}

storage::BackendStatus JbofManager::shutdown() {
  return storage::backend_error("drive-set shutdown flush is not available in this build");
}

std::vector<storage::DurableBlock> JbofManager::durable_blocks(std::uint64_t) { return {}; }

}  // namespace vantu::storage::jbof
