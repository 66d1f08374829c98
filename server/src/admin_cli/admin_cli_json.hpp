// The admin API's documents as `vantu admin` reads them: strict decoders (duplicate members,
// missing required members, negative, fractional or out-of-range numbers are errors; unknown
// members are skipped) and the printers of `--json`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::main_linux::admin_cli {

struct HealthResponse {
  std::string status;
};

struct MemoryStatus {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t slabs_allocated = 0;
  std::uint64_t slabs_total = 0;
};

struct DeviceStatus {
  std::uint64_t device_id = 0;
  std::string path;
  std::uint64_t total_slots = 0;
  std::uint64_t allocated_slots = 0;
  std::uint64_t raw_capacity_bytes = 0;
  std::uint64_t usable_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t used_bytes = 0;
};

struct StorageStatus {
  std::uint64_t num_devices = 0;
  std::uint64_t block_size_bytes = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t raw_bytes_total = 0;
  std::uint64_t usable_bytes_total = 0;
  std::uint64_t used_bytes_total = 0;
  std::vector<DeviceStatus> devices;
};

struct RdmaStatus {
  std::uint64_t active_connections = 0;
};

struct StatusResponse {
  MemoryStatus memory;
  std::optional<StorageStatus> storage;
  std::optional<RdmaStatus> rdma;
  std::uint64_t blocks_total = 0;
  std::uint64_t blocks_persisted = 0;
  std::uint64_t uptime_seconds = 0;
};

struct FailedDevice {
  std::uint32_t device_id = 0;
  std::uint32_t failure_count = 0;
  std::uint64_t first_failed_at = 0;
  std::uint64_t last_failed_at = 0;
  bool blacklisted = false;
};

struct ResetResponse {
  std::uint32_t device_id = 0;
  std::string status;
};

struct ErrorResponse {
  std::string error;
};

// Each decoder takes the whole body; the error is the decoder's message.
template <class T>
using Decoded = std::expected<T, std::string>;

Decoded<HealthResponse> decode_health(std::string_view body);
Decoded<StatusResponse> decode_status(std::string_view body);
Decoded<std::vector<FailedDevice>> decode_failed_devices(std::string_view body);
Decoded<ResetResponse> decode_reset(std::string_view body);
Decoded<ErrorResponse> decode_error(std::string_view body);

// Pretty-printed, keys in byte order at every level, two spaces per level, no final line feed.
std::expected<std::string, std::string> status_json(const StatusResponse& status);
std::expected<std::string, std::string> failed_devices_json(const std::vector<FailedDevice>& drives);

}  // namespace vantu::main_linux::admin_cli
