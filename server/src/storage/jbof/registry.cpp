/*
 * Keeps a list of devices that have failed, with counts, times and a blacklist flag, and stores it
 * inside a drive's superblock. Failures and merges change only the entries in memory;
 * persist_registry is what puts them on a drive, by rewriting the superblock around the encoded
 * registry. decode and encode_into must agree on the layout: an 8-byte header, then 32-byte
 * entries.
 */
#include "server/src/storage/jbof/registry.hpp"

#include <algorithm>
#include <cstring>

#include "server/src/storage/jbof/le.hpp"

namespace vantu::storage::jbof {

FailureRegistry FailureRegistry::decode(std::span<const std::uint8_t> b) {
  FailureRegistry reg;
  // A short buffer, wrong magic or a version other than 1 yields a default registry, not an error.
  if (b.size() < kRegistryBytes || le::get32(b.data()) != kRegistryMagic || b[4] != 1) return reg;
  const std::size_t count = std::min<std::size_t>(b[5], kRegistryMaxEntries);
  reg.flap_threshold = b[6];
  for (std::size_t k = 0; k < count; ++k) {
    // Entry 2, for example, starts at 8 + 64 = byte 72.
    const std::uint8_t* e = b.data() + 8 + 32 * k;
    FailedDevice d;
    d.device_id = le::get32(e);
    d.failure_count = le::get32(e + 4);
    if (d.device_id == 0 && d.failure_count == 0) continue;
    d.first_failed_at = le::get64(e + 8);
    d.last_failed_at = le::get64(e + 16);
    d.blacklisted = le::get32(e + 24) & 1;
    reg.entries.push_back(d);
  }
  return reg;
}

void FailureRegistry::encode_into(Superblock& sb) const {
  std::uint8_t* b = sb.registry.data();
  std::memset(b, 0, kRegistryBytes);
  // Entries beyond kRegistryMaxEntries are not written, so list order decides which ones are kept.
  const std::size_t count = std::min(entries.size(), kRegistryMaxEntries);
  le::put32(b, kRegistryMagic);
  b[4] = 1;
  b[5] = static_cast<std::uint8_t>(count);
  b[6] = flap_threshold;
  for (std::size_t k = 0; k < count; ++k) {
    std::uint8_t* e = b + 8 + 32 * k;
    const FailedDevice& d = entries[k];
    le::put32(e, d.device_id);
    le::put32(e + 4, d.failure_count);
    le::put64(e + 8, d.first_failed_at);
    le::put64(e + 16, d.last_failed_at);
    le::put32(e + 24, d.blacklisted ? 1 : 0);
  }
  // Must come last, once the registry bytes are final.
  sb.seal();
}

void FailureRegistry::merge(std::span<const FailedDevice> other) {
  for (const FailedDevice& o : other) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const FailedDevice& e) { return e.device_id == o.device_id; });
    if (it == entries.end()) {
      entries.push_back(o);
      continue;
    }
    // Takes the larger count, not the sum, so merging the same list twice changes nothing: 3 and 5
    // give 5.
    it->failure_count = std::max(it->failure_count, o.failure_count);
    // Zero means no time recorded, so it never replaces a real one.
    if (it->first_failed_at == 0 || (o.first_failed_at != 0 && o.first_failed_at < it->first_failed_at))
      it->first_failed_at = o.first_failed_at;
    it->last_failed_at = std::max(it->last_failed_at, o.last_failed_at);
    it->blacklisted = it->blacklisted || o.blacklisted;
  }
}

void FailureRegistry::remove_device(std::uint32_t id) {
  std::erase_if(entries, [&](const FailedDevice& e) { return e.device_id == id; });
}

void FailureRegistry::record_failure(std::uint32_t id, std::uint64_t now) {
  for (FailedDevice& e : entries) {
    if (e.device_id != id) continue;
    e.failure_count += 1;
    e.last_failed_at = now;
    if (e.failure_count >= flap_threshold) e.blacklisted = true;
    return;
  }
  // A new entry starts at one failure, so a threshold of 0 or 1 blacklists it at once, matching
  // the comparison above.
  entries.push_back(FailedDevice{id, 1, now, now, flap_threshold < 2});
}

// Reads and decodes the superblock at offset 0, and writes nothing if either step fails.
bool persist_registry(const DriveHandle& drive, const FailureRegistry& registry) {
  AlignedBuffer buf(kSuperblockSize);
  if (!read_aligned(drive, 0, buf.data(), kSuperblockSize)) return false;
  auto sb = Superblock::decode(buf.data(), kSuperblockSize);
  if (!sb) return false;
  registry.encode_into(*sb);
  const auto bytes = sb->encode();
  std::memcpy(buf.data(), bytes.data(), kSuperblockSize);
  const bool primary = write_aligned(drive, 0, buf.data(), kSuperblockSize).has_value();
  // Attempted even when the primary write failed; the result is true only if both copies were
  // written.
  const bool mirror = write_aligned(drive, mirror_offset(drive.size_bytes), buf.data(), kSuperblockSize).has_value();
  return primary && mirror;
}

// The pointer refers into entries, so adding or removing a device can invalidate it.
const FailedDevice* FailureRegistry::find(std::uint32_t id) const {
  for (const FailedDevice& e : entries)
    if (e.device_id == id) return &e;
  return nullptr;
}

}  // namespace vantu::storage::jbof
