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

storage::BackendStatus JbofManager::shutdown() { return status(shutdown_set()); }

}  // namespace vantu::storage::jbof
