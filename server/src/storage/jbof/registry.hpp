// The failure registry: which drives of a set failed, how often and when; stored in every
// superblock so a drive that keeps failing stays out of service across restarts.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::storage::jbof {

inline constexpr std::uint32_t kRegistryMagic = 0x46414C52;
inline constexpr std::size_t kRegistryMaxEntries = 64;
inline constexpr std::uint8_t kDefaultFlapThreshold = 5;

struct FailedDevice {
  std::uint32_t device_id = 0;
  std::uint32_t failure_count = 0;
  std::uint64_t first_failed_at = 0;
  std::uint64_t last_failed_at = 0;
  bool blacklisted = false;
  bool operator==(const FailedDevice&) const = default;
};

struct FailureRegistry {
  std::vector<FailedDevice> entries;
  std::uint8_t flap_threshold = kDefaultFlapThreshold;

  static FailureRegistry decode(std::span<const std::uint8_t> bytes);
  // Writes the registry into the superblock's registry bytes and reseals its checksum.
  void encode_into(Superblock& sb) const;
  void merge(std::span<const FailedDevice> other);
  void remove_device(std::uint32_t device_id);
  void record_failure(std::uint32_t device_id, std::uint64_t now);
  const FailedDevice* find(std::uint32_t device_id) const;
};

// Rewrites one drive's superblock copies with the registry: read and decode its primary, encode
// the registry into it, write primary then mirror. False when the drive could not be read,
// decoded or written; the registry in memory stays authoritative either way.
bool persist_registry(const DriveHandle& drive, const FailureRegistry& registry);

// The registry as the drive set shares it with its failure worker.
struct SharedFailureRegistry {
  std::mutex mu;
  FailureRegistry registry;
};

}  // namespace vantu::storage::jbof
