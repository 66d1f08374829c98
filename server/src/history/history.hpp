// The server's short metrics history for the monitoring console: one sample a second for the last
// minute, one a minute for the last hour, one every 15 minutes for the last day. The hour and day
// series survive restarts in a small fixed-layout file.
//
// This folder, history/: the metrics history's series and its file. It includes common/ only;
// the tasks that sample the admin state into it live with the admin API.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/src/error.hpp"

namespace vantu::main_linux::admin {
struct AdminState;
}

namespace vantu::main_linux::history {

inline constexpr std::uint32_t kHistoryMagic = 0x4D484953;
inline constexpr std::uint8_t kHistoryVersion = 1;
inline constexpr std::uint64_t kMinuteLen = 60;
inline constexpr std::uint64_t kHourLen = 60;
inline constexpr std::uint64_t kDayLen = 96;
inline constexpr std::uint64_t kHistoryFileLimit = 1048576;
inline constexpr std::size_t kSampleBytes = 256;
// What reading a series reserves up front, whatever count the file claims.
inline constexpr std::uint64_t kReserveLimit = 4096;

// 32 fields of 8 bytes, in file and JSON order.
struct HistorySample {
  std::uint64_t ts_unix = 0;
  std::uint64_t rdma_put_ops = 0;
  std::uint64_t rdma_get_ops = 0;
  std::uint64_t tcp_put_ops = 0;
  std::uint64_t tcp_get_ops = 0;
  std::uint64_t tcp_put_bytes = 0;
  std::uint64_t tcp_get_bytes = 0;
  double rdma_put_latency_us = 0;
  double rdma_get_latency_us = 0;
  double tcp_put_latency_us = 0;
  double tcp_get_latency_us = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t slabs_allocated = 0;
  std::uint64_t slabs_total = 0;
  std::uint64_t blocks_total = 0;
  std::uint64_t blocks_persisted = 0;
  std::uint64_t blocks_allocated = 0;
  std::uint64_t blocks_committed = 0;
  std::uint64_t blocks_evicted = 0;
  std::uint64_t blocks_deleted = 0;
  std::uint64_t storage_used_bytes = 0;
  std::uint64_t storage_usable_bytes = 0;
  std::uint64_t storage_raw_bytes = 0;
  std::uint64_t rdma_active_connections = 0;
  std::uint64_t evicted_blocks = 0;
  std::uint64_t evicted_bytes = 0;
  std::uint64_t eviction_passes = 0;
  std::uint64_t btree_cache_hits = 0;
  std::uint64_t btree_cache_misses = 0;
  std::uint64_t journal_pending_entries = 0;
  std::uint64_t dirty_queue_depth = 0;

  bool operator==(const HistorySample&) const = default;
};
static_assert(sizeof(HistorySample) == kSampleBytes);

// Field names in order; index 7..10 are the doubles.
extern const std::array<const char*, 32> kSampleFieldNames;
inline constexpr bool sample_field_is_double(std::size_t i) { return i >= 7 && i <= 10; }

// The little-endian 256-byte record and back.
void encode_sample(const HistorySample& s, std::uint8_t* out);
HistorySample decode_sample(const std::uint8_t* in);

// Cumulative readings of the previous sample of one series.
struct SeriesReadings {
  std::uint64_t rdma_put_count = 0;
  double rdma_put_sum = 0;
  std::uint64_t rdma_get_count = 0;
  double rdma_get_sum = 0;
  std::uint64_t tcp_put_count = 0;
  double tcp_put_sum = 0;
  std::uint64_t tcp_put_bytes = 0;
  std::uint64_t tcp_get_count = 0;
  double tcp_get_sum = 0;
  std::uint64_t tcp_get_bytes = 0;
  std::uint64_t evicted_blocks = 0;
  std::uint64_t evicted_bytes = 0;
  std::uint64_t eviction_passes = 0;
  std::uint64_t btree_hits = 0;
  std::uint64_t btree_misses = 0;
  bool operator==(const SeriesReadings&) const = default;
};

// Everything one sample reads from the server, cumulative readings and point values alike.
struct SourceReadings {
  SeriesReadings cumulative;
  // False when the server has no drive set: the cache readings then carry the previous ones.
  bool has_drive_set = false;
  HistorySample point;  // ts_unix and the non-interval fields (11..24, 30, 31)
};

// A ring of samples, oldest first, bounded by max_len.
class Series {
 public:
  // Empty, with room for max_len samples reserved.
  explicit Series(std::uint64_t max_len);
  // Loaded: room for the loaded samples only.
  Series(std::uint64_t max_len, std::vector<HistorySample> samples);

  std::uint64_t max_len() const { return max_len_; }
  std::vector<HistorySample> copy() const;
  std::size_t size() const;
  std::size_t capacity() const;

  // Moves `prev` out (leaving zeros) / stores it and appends, dropping the oldest when full.
  SeriesReadings take_prev();
  void push(const SeriesReadings& prev, const HistorySample& sample);
  SeriesReadings prev() const;

 private:
  friend class MetricsHistory;
  mutable std::mutex mu_;
  // Oldest first. Dropping the front moves at most 96 samples and never allocates once the
  // capacity is reached.
  std::vector<HistorySample> samples_;
  std::uint64_t max_len_;
  SeriesReadings prev_;
};

// One sample from the previous readings and the current ones: the interval growths, the means
// and the point values. Also gives the readings that become the new `prev`.
std::pair<HistorySample, SeriesReadings> compute_sample(const SeriesReadings& prev, const SourceReadings& now);

// f64 to u64 saturating: negative and NaN give 0, 2^64 and above give 2^64 - 1.
std::uint64_t saturating_u64(double v);

class MetricsHistory {
 public:
  MetricsHistory();
  // Loaded: the hour and day samples in file order, an empty minute series.
  MetricsHistory(std::vector<HistorySample> hour_samples, std::vector<HistorySample> day_samples);
  static std::shared_ptr<MetricsHistory> create() { return std::make_shared<MetricsHistory>(); }

  // Never fails: a missing, oversize or malformed file gives the empty history (warnings for
  // the last two).
  static std::shared_ptr<MetricsHistory> load(const std::string& path);
  // Writes the hour and day series through a temporary file, fsync and rename.
  Status persist(const std::string& path) const;

  Series minute{kMinuteLen};
  Series hour{kHourLen};
  Series day{kDayLen};
  std::atomic<std::uint64_t> tick{0};
};

// One series in file form: max_len, count, samples. `series_encoded_size` adds its bytes to
// `used` and fails when that passes `budget`.
void write_series(std::vector<std::uint8_t>& out, std::uint64_t max_len, std::span<const HistorySample> samples);
std::expected<std::size_t, std::string> series_encoded_size(std::size_t used, std::size_t budget, std::size_t count);
// Reads one series at `pos`; the decoder's message on a short buffer.
std::expected<std::pair<std::uint64_t, std::vector<HistorySample>>, std::string> read_series(
    std::span<const std::uint8_t> in, std::size_t& pos);

// The whole file image of two series (the size limit is checked first).
std::expected<std::vector<std::uint8_t>, std::string> encode_history(std::uint64_t hour_max,
                                                                    std::span<const HistorySample> hour,
                                                                    std::uint64_t day_max,
                                                                    std::span<const HistorySample> day);

// The temporary name of a save: the extension replaced by "tmp.<hex>".
std::string temporary_path(const std::string& path, std::uint64_t random);

// The two that read the server are defined by the admin API's library (server/src/admin/), which
// depends on this one.
// Samples one series from the server's readings.
void sample_series(Series& series, const admin::AdminState& state);
// One sampler tick: the minute series, the hour series every 60th tick, the day series every 900th.
void history_tick(MetricsHistory& history, const admin::AdminState& state);

}  // namespace vantu::main_linux::history
