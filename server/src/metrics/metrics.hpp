// The storage server's metrics registry: one record built at start-up, shared by every thread.
//
// Each member is the handle of one metric, named after the metric without its "vantu_" prefix.
// Handles are shared pointers: copies update the same metric. Updates are lock-free atomics;
// the labelled families create a child on first use (keep the child's handle on hot paths).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/src/prometheus.hpp"

namespace vantu::metrics {

namespace prom = vantu::prometheus;

// Bucket bounds of the server's histograms, in the unit of each metric's name.
namespace buckets {
// vantu_request_latency_us (no 2500).
extern const std::vector<double> request_latency_us;
// The latency buckets: vantu_rdma_{put,get}_latency_us and vantu_tcp_{put,get}_latency_us.
extern const std::vector<double> latency_us;
extern const std::vector<double> server_step_seconds;
extern const std::vector<double> trim_latency_us;
extern const std::vector<double> allocate_duration_us;
// vantu_journal_flush_duration_us (no 25000).
extern const std::vector<double> journal_flush_duration_us;
extern const std::vector<double> iouring_write_us;
extern const std::vector<double> btree_leaf_miss_us;
// vantu_iouring_fsync_us and vantu_persist_us.
extern const std::vector<double> iouring_fsync_us;
extern const std::vector<double> iouring_fsync_batch_size;
extern const std::vector<double> writer_wait_us;
// vantu_persist_pre_wait_us and vantu_persist_post_wait_us.
extern const std::vector<double> persist_wait_us;
}  // namespace buckets

// Label values of vantu_blocks_by_state, indexed by the block state code 0..4.
inline constexpr const char* kBlockStateLabels[5] = {"allocated", "committed", "persisted", "evicted", "deleted"};

struct Metrics {
  // Builds and registers all 77 metrics at zero, with no labelled child yet. A registration
  // failure is a programming error in the fixed table and aborts the process.
  static std::shared_ptr<Metrics> create();

  // One hot-path step: observes `seconds` in vantu_server_step_seconds, adds 1 to
  // vantu_server_step_count and, when `bytes` is not 0, adds it to vantu_server_step_bytes_total,
  // all under the labels (op, step).
  void record_step(std::string_view op, std::string_view step, double seconds, std::uint64_t bytes) const;

  // 1. Request counters.
  std::shared_ptr<prom::Counter> allocate_total;
  std::shared_ptr<prom::Counter> lookup_total;
  std::shared_ptr<prom::Counter> delete_total;
  std::shared_ptr<prom::Counter> commit_total;
  std::shared_ptr<prom::Counter> read_total;
  std::shared_ptr<prom::Counter> write_total;
  std::shared_ptr<prom::Counter> read_bytes_total;
  std::shared_ptr<prom::Counter> write_bytes_total;
  std::shared_ptr<prom::Counter> connect_total;
  std::shared_ptr<prom::Counter> exists_total;
  std::shared_ptr<prom::Counter> not_found_total;
  std::shared_ptr<prom::Counter> no_space_total;
  std::shared_ptr<prom::Counter> invalid_requests_total;
  std::shared_ptr<prom::Counter> rdma_errors_total;
  std::shared_ptr<prom::CounterFamily> admin_requests_total;  // labels: path

  // 2. Index and memory gauges.
  std::shared_ptr<prom::Gauge> blocks_total;
  std::shared_ptr<prom::Gauge> blocks_persisted;
  std::shared_ptr<prom::Gauge> slabs_allocated;
  std::shared_ptr<prom::Gauge> rdma_reads_in_flight;
  std::shared_ptr<prom::Gauge> slabs_total;
  std::shared_ptr<prom::Gauge> slabs_largest_free_run;
  std::shared_ptr<prom::Gauge> memory_used_bytes;
  std::shared_ptr<prom::Gauge> memory_total_bytes;

  // 3.
  std::shared_ptr<prom::Histogram> request_latency_us;

  // 4. Drive capacity (labels: device, the drive id in decimal).
  std::shared_ptr<prom::GaugeFamily> device_slots_used;
  std::shared_ptr<prom::GaugeFamily> device_capacity_raw_bytes;
  std::shared_ptr<prom::GaugeFamily> device_capacity_usable_bytes;
  std::shared_ptr<prom::GaugeFamily> device_bytes_used;
  std::shared_ptr<prom::Gauge> storage_raw_bytes;
  std::shared_ptr<prom::Gauge> storage_usable_bytes;
  std::shared_ptr<prom::Gauge> storage_used_bytes;

  // 5. Eviction counters (advanced at scrape time from the block manager's counts).
  std::shared_ptr<prom::Counter> storage_evictions_total;
  std::shared_ptr<prom::Counter> storage_evictions_unindexed_total;
  std::shared_ptr<prom::Counter> storage_evicted_bytes_total;
  std::shared_ptr<prom::Counter> storage_eviction_passes_total;
  std::shared_ptr<prom::Counter> storage_eviction_starved_passes_total;
  std::shared_ptr<prom::Counter> resident_evictions_total;

  // 6. Hot-path steps (labels: op, step).
  std::shared_ptr<prom::HistogramFamily> server_step_seconds;
  std::shared_ptr<prom::CounterFamily> server_step_count;
  std::shared_ptr<prom::CounterFamily> server_step_bytes_total;

  // 7. RDMA.
  std::shared_ptr<prom::Gauge> rdma_connections_active;
  std::shared_ptr<prom::Gauge> rdma_active;
  std::shared_ptr<prom::Histogram> rdma_put_latency_us;
  std::shared_ptr<prom::Histogram> rdma_get_latency_us;

  // 8. TCP data path.
  std::shared_ptr<prom::Counter> tcp_put_total;
  std::shared_ptr<prom::Counter> tcp_get_total;
  std::shared_ptr<prom::Counter> tcp_put_bytes_total;
  std::shared_ptr<prom::Counter> tcp_get_bytes_total;

  // 9. Throttle.
  std::shared_ptr<prom::Counter> throttle_bytes_total;
  std::shared_ptr<prom::Counter> throttle_delay_seconds_total;
  std::shared_ptr<prom::Counter> throttle_waits_total;

  // 10. TCP handling.
  std::shared_ptr<prom::Histogram> tcp_put_latency_us;
  std::shared_ptr<prom::Histogram> tcp_get_latency_us;

  // 11. Labels: state (kBlockStateLabels).
  std::shared_ptr<prom::GaugeFamily> blocks_by_state;

  // 12. TRIM (labels: device).
  std::shared_ptr<prom::CounterFamily> trim_extents_total;
  std::shared_ptr<prom::CounterFamily> trim_bytes_total;
  std::shared_ptr<prom::CounterFamily> trim_errors_total;
  std::shared_ptr<prom::HistogramFamily> trim_latency_us;
  std::shared_ptr<prom::Gauge> trim_pending;

  // 13.
  std::shared_ptr<prom::Gauge> uptime_seconds;

  // 14. Drive engine and persist internals.
  std::shared_ptr<prom::Histogram> allocate_duration_us;
  std::shared_ptr<prom::Histogram> journal_flush_duration_us;
  std::shared_ptr<prom::Counter> journal_space_waits_total;
  std::shared_ptr<prom::Counter> btree_cache_hits_total;
  std::shared_ptr<prom::Counter> btree_cache_misses_total;
  std::shared_ptr<prom::Counter> freelist_cas_retries_total;
  std::shared_ptr<prom::Counter> slab_double_free_total;
  std::shared_ptr<prom::Histogram> iouring_write_us;
  std::shared_ptr<prom::Histogram> btree_leaf_miss_us;
  std::shared_ptr<prom::Gauge> dirty_queue_depth;
  std::shared_ptr<prom::Gauge> journal_pending_entries;
  std::shared_ptr<prom::Histogram> iouring_fsync_us;
  std::shared_ptr<prom::Histogram> iouring_fsync_batch_size;
  std::shared_ptr<prom::Histogram> persist_us;
  std::shared_ptr<prom::Histogram> writer_wait_us;
  std::shared_ptr<prom::Histogram> persist_pre_wait_us;
  std::shared_ptr<prom::Histogram> persist_post_wait_us;

  // Holds every family above; gather() and encode() read it.
  std::shared_ptr<prom::Registry> registry;
};

}  // namespace vantu::metrics
