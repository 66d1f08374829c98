// The admin API's state and request handling: health, readiness, status, Prometheus metrics,
// metrics history, failed drives, drive reset and the embedded web console. The listener and
// TLS live in admin_server.hpp; everything here is plain functions over `AdminState`.
//
// This folder, admin/: the admin API (state, routes, HTTP(S) listener, service start-up) and the
// metrics history's sampler and saver tasks over its state. It includes common/, assets/,
// history/, block/, metrics/, storage/, tcp/ and, of main_linux/, the runtime and the admin hook
// that start-up calls it through.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/block/manager.hpp"
#include "server/src/history/history.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/metrics/pool_snapshot.hpp"
#include "server/src/storage/backend.hpp"

namespace vantu_assets {
class Archive;
}

namespace vantu::main_linux::admin {

// One RDMA rail as the admin API reads it. Start-up adapts its rail records to this.
class AdminRail {
 public:
  virtual ~AdminRail() = default;
  virtual std::uint64_t index() const = 0;
  virtual std::string device() const = 0;
  virtual std::vector<std::string> addresses() const = 0;
  // Live connections over both of the rail's connection tables.
  virtual std::uint64_t connection_count() const = 0;
};
using RailList = std::vector<std::shared_ptr<AdminRail>>;

// The drive set's report: drives, failed drives and its cumulative counts since it was opened.
struct DriveReport {
  std::uint64_t drives = 0;
  std::uint64_t failed = 0;
  std::uint64_t freelist_cas_retries = 0;
  std::uint64_t btree_cache_hits = 0;
  std::uint64_t btree_cache_misses = 0;
};

// One entry of the drive set's failure registry.
struct FailedDrive {
  bool blacklisted = false;
  std::uint32_t device_id = 0;
  std::uint32_t failure_count = 0;
  std::uint64_t first_failed_at = 0;
  std::uint64_t last_failed_at = 0;
};

// Why a drive reset was refused; `message` is the drive set's own text.
struct ResetError {
  enum class Kind { no_device, in_service, other };
  Kind kind = Kind::other;
  std::string message;
};

// What the admin API and the history use of a running drive set. Start-up supplies it when the
// storage backend (or the backend inside the encryption layer) is a drive set.
class DriveSet {
 public:
  virtual ~DriveSet() = default;
  virtual DriveReport device_report() = 0;
  // Extent updates queued for the checkpoint, summed over the drives.
  virtual std::uint64_t dirty_queue_depth() = 0;
  // Journal entries appended but not yet flushed, summed over the drives.
  virtual std::uint64_t journal_pending_entries() = 0;
  // The registry copied under its lock, in registry order.
  virtual std::vector<FailedDrive> failed_drives() = 0;
  // Blocks the calling thread while in-flight writes drain.
  virtual std::expected<void, ResetError> reset_drive(std::uint32_t device_id, bool secure) = 0;
};

// Finds the drive set behind a storage backend (through the encryption layer), or null. The
// drive engine registers one at start-up; without one no backend counts as a drive set.
using DriveSetResolver = std::shared_ptr<DriveSet> (*)(const std::shared_ptr<storage::StorageBackend>& backend);
void set_drive_set_resolver(DriveSetResolver resolver);
std::shared_ptr<DriveSet> resolve_drive_set(const std::shared_ptr<storage::StorageBackend>& backend);

// The state every admin connection and the history sampler read.
struct AdminState {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<block::manager::BlockManager> blocks;
  std::shared_ptr<block::manager::BlockIndex> index;
  std::shared_ptr<history::MetricsHistory> history;
  std::shared_ptr<storage::StorageBackend> storage;  // null without a backend
  std::shared_ptr<const RailList> rails;             // null when the RDMA data path is inactive
  std::shared_ptr<DriveSet> drives;                  // null unless the backend is a drive set
  // Last cumulative readings the scrape turned into counter increments (see refresh_metrics).
  mutable std::array<std::atomic<std::uint64_t>, 10> last_seen{};
  // The console archive; null means the embedded one.
  const vantu_assets::Archive* console = nullptr;
};

// Slots of AdminState::last_seen.
enum LastSeen : std::size_t {
  kBtreeHits,
  kBtreeMisses,
  kFreelistCasRetries,
  kSlabDoubleFrees,
  kStorageEvictions,
  kStorageEvictionsUnindexed,
  kStorageEvictedBytes,
  kStorageEvictionPasses,
  kStorageEvictionStarvedPasses,
  kResidentEvictions,
};

// ---- HTTP pieces ----

// One of the nine `path` label values of vantu_admin_requests_total.
std::string_view route_label(std::string_view method, std::string_view target);
// Whether a header named X-Requested-With (any case) appears before the head's end.
bool has_requested_with(std::string_view request);

struct RequestLine {
  std::string method;
  std::string target;
};
// Method and target of the first line, with the defaults "GET" and "/v1/metrics".
RequestLine parse_request_line(std::string_view request);
// The bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

std::string_view reason_phrase(int status);
// The plain head and the body.
std::string frame(int status, std::string_view content_type, std::string_view body);
// The head with a Cache-Control line, for console assets.
std::string frame_cached(int status, std::string_view content_type, std::string_view cache_control,
                         std::string_view body);
// A JSON response with the plain head.
std::string respond(int status, std::string_view body);

// ---- documents ----

// Shortest text that reads back as the same double ("12.5", "3.0", "1e21"); null when not finite.
void append_json_double(std::string& out, double v);
void append_json_string(std::string& out, std::string_view s);
std::string history_json(std::span<const history::HistorySample> samples);

// Every outcome is a response; never fails.
std::string handle_request(const AdminState& state, std::string_view method, std::string_view target,
                           bool has_requested_with);

// Brings the scrape-time gauges and counters up to date.
void refresh_metrics(const AdminState& state);

// Blocks by state code 0..4, one walk of the index.
std::array<std::uint64_t, 5> count_blocks_by_state(const block::manager::BlockIndex& index);

// What one history sample reads from the server.
history::SourceReadings read_history_sources(const AdminState& state);

// The storage backend's device status; none without a backend and for one without devices (the
// memory store).
std::optional<storage::StorageStatus> storage_status(const AdminState& state);

// Whole seconds since the state's start instant.
std::uint64_t uptime_seconds(const AdminState& state);

}  // namespace vantu::main_linux::admin
