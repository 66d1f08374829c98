/*
 * Builds the server's set of metrics and gives the hot path one call that records a timed step.
 * Metrics::create registers each metric in one registry, keeps the returned handle in a field, and
 * attaches the registry to the same object at the end, so handles and registry travel together. A
 * refused registration ends the process, so a caller of create gets a fully filled object.
 * record_step then feeds three labelled families that must agree on their label order.
 */
#include "server/src/metrics/metrics.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace vantu::metrics {

namespace buckets {
// Bounds are in microseconds here, 10 us to 10 ms, so observations must use the same unit. The
// vectors in this namespace are built during static initialisation, so create must not run from
// another file's static initialiser, where they may not exist yet.
const std::vector<double> request_latency_us{10, 50, 100, 250, 500, 1000, 5000, 10000};
// Shared by the put and get histograms of both RDMA and TCP, so a changed bound changes all four.
const std::vector<double> latency_us{10, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000};
// In seconds, unlike the _us lists: 0.00005 is 50 us and 0.1 is 100 ms.
const std::vector<double> server_step_seconds{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                              0.005,   0.01,   0.025,   0.05,   0.1};
// Coarser than latency_us: nothing below 100 us is told apart, and the top bound is half a second.
const std::vector<double> trim_latency_us{100, 500, 1000, 5000, 10000, 50000, 100000, 500000};
// Has the lowest first bound of the microsecond lists, 1 us, so that very short allocations can
// still be told apart.
const std::vector<double> allocate_duration_us{1, 5, 10, 25, 50, 100, 250, 500, 1000, 5000, 10000};
const std::vector<double> journal_flush_duration_us{10, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 50000, 100000};
const std::vector<double> iouring_write_us{10, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000};
const std::vector<double> btree_leaf_miss_us{5, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000};
// Used for persist_us as well as the fsync histogram, so a changed bound affects both.
const std::vector<double> iouring_fsync_us{100, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000};
// Counts of writes, not times; each bound doubles the one before it.
const std::vector<double> iouring_fsync_batch_size{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};
const std::vector<double> writer_wait_us{50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000};
// Serves the histograms on both sides of the writer wait, so the two can be compared bucket by
// bucket.
const std::vector<double> persist_wait_us{10, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000};
}  // namespace buckets

namespace {

// The table is fixed, so a failure here is a programming error: stop at start-up.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "fatal: cannot register server metric: %s\n", r.error().one_line().c_str());
    // stderr is unbuffered by default on Linux, so the message is out before abort, which need not
    // flush streams.
    std::abort();
  }
  // r is a local copy of the result, so its value can be moved out instead of copied.
  return std::move(*r);
}

}  // namespace

std::shared_ptr<Metrics> Metrics::create() {
  auto m = std::make_shared<Metrics>();
  auto reg = std::make_shared<prom::Registry>();
  // The helpers below hold this reference. It stays valid throughout because moving reg at the end
  // transfers the pointer and leaves the registry where it is.
  prom::Registry& r = *reg;
  // Each helper registers one metric and unwraps the result through must, so a refusal stops the
  // process at that call.
  auto counter = [&](const char* name, const char* help) { return must(r.counter(name, help)); };
  auto gauge = [&](const char* name, const char* help) { return must(r.gauge(name, help)); };
  auto histogram = [&](const char* name, const char* help, const std::vector<double>& b) {
    return must(r.histogram(name, help, b));
  };
  // A family fixes only the label names here; the values come with each use, as in record_step.
  // The vector is taken by value so that the list written at the call can be moved on.
  auto counters = [&](const char* name, const char* help, std::vector<std::string> labels) {
    return must(r.counter_family(name, help, std::move(labels)));
  };
  auto gauges = [&](const char* name, const char* help, std::vector<std::string> labels) {
    return must(r.gauge_family(name, help, std::move(labels)));
  };
  auto histograms = [&](const char* name, const char* help, std::vector<std::string> labels,
                        const std::vector<double>& b) {
    return must(r.histogram_family(name, help, std::move(labels), b));
  };

  // Registration order: the families in their fixed order, request counters first.
  m->allocate_total = counter("vantu_allocate_total", "Total allocate requests");
  m->lookup_total = counter("vantu_lookup_total", "Total lookup requests");
  m->delete_total = counter("vantu_delete_total", "Total delete requests");
  m->commit_total = counter("vantu_commit_total", "Total commit requests");
  m->read_total = counter("vantu_read_total", "Total read requests");
  m->write_total = counter("vantu_write_total", "Total write requests");
  m->read_bytes_total = counter("vantu_read_bytes_total",
                                "Total payload bytes served by read requests (sum of `size` field on Read / BatchRead)");
  m->write_bytes_total = counter(
      "vantu_write_bytes_total", "Total payload bytes accepted by write requests (sum of `size` field on Write / BatchWrite)");
  m->connect_total = counter("vantu_connect_total", "Total connect requests");
  m->exists_total = counter("vantu_exists_total", "Total exists requests");
  m->rdma_errors_total = counter("vantu_rdma_errors_total", "Total RDMA transport errors");
  // Each distinct path is a series of its own, so the set of path values has to stay small.
  m->admin_requests_total = counters("vantu_admin_requests_total", "Total admin endpoint requests", {"path"});
  m->not_found_total = counter("vantu_not_found_total", "Total not found responses");
  m->no_space_total = counter("vantu_no_space_total", "Total no space responses");
  m->invalid_requests_total = counter("vantu_invalid_requests_total", "Total invalid request responses");

  m->blocks_total = gauge("vantu_blocks_total", "Total blocks in index");
  m->blocks_persisted = gauge("vantu_blocks_persisted", "Blocks persisted to storage");
  m->slabs_allocated = gauge("vantu_slabs_allocated", "Allocated memory slabs");
  m->rdma_reads_in_flight = gauge("vantu_rdma_reads_in_flight",
                                  "DC RDMA READ pulls from clients holding a read-window slot, all rails");
  m->slabs_total = gauge("vantu_slabs_total", "Total memory slabs");
  // Must be read beside the free slab count: if every second slab of 8 is taken, 4 are free but
  // the largest run is 1, and a value that needs 2 slabs cannot be placed.
  m->slabs_largest_free_run = gauge("vantu_slabs_largest_free_run",
                                    "Largest contiguous free slab run; low values with many free slabs mean fragmentation");
  m->memory_used_bytes = gauge("vantu_memory_used_bytes", "Memory used for blocks in bytes");
  m->memory_total_bytes = gauge("vantu_memory_total_bytes", "Total memory available in bytes");

  m->request_latency_us =
      histogram("vantu_request_latency_us", "Request latency in microseconds", buckets::request_latency_us);

  m->device_slots_used = gauges("vantu_device_slots_used", "Allocated slots per device", {"device"});
  m->device_capacity_raw_bytes =
      gauges("vantu_device_capacity_raw_bytes", "Raw per-device NVMe capacity in bytes", {"device"});
  m->device_capacity_usable_bytes =
      gauges("vantu_device_capacity_usable_bytes",
             "Per-device bytes available for user data (raw minus Vantu metadata regions)", {"device"});
  // Counts whole slots: 3 slots with a block size of 4096 read as 12288, however few bytes the
  // blocks really hold.
  m->device_bytes_used = gauges("vantu_device_bytes_used",
                                "Per-device bytes currently allocated to blocks (allocated_slots * block_size)", {"device"});
  // The three storage sums are plain gauges. Nothing here derives them from the per-device
  // families, so they have to be set on their own.
  m->storage_raw_bytes = gauge("vantu_storage_raw_bytes", "Sum of raw NVMe capacity across all devices in bytes");
  m->storage_usable_bytes =
      gauge("vantu_storage_usable_bytes", "Sum of usable capacity across all devices in bytes (data region only)");
  m->storage_used_bytes = gauge("vantu_storage_used_bytes", "Sum of bytes allocated to blocks across all devices");

  m->storage_evictions_total =
      counter("vantu_storage_evictions_total", "Blocks reclaimed from storage by least-recently-used order");
  m->storage_evictions_unindexed_total = counter(
      "vantu_storage_evictions_unindexed_total",
      "Blocks reclaimed from storage by oldest-first order, having no recency to sort by because they were never in "
      "the in-memory index. Sustained non-zero means the node is reclaiming blind after a restart");
  m->storage_evicted_bytes_total =
      counter("vantu_storage_evicted_bytes_total", "Capacity reclaimed from storage, charged at allocation granularity");
  // Gives the divisor for evictions per pass: 1000 evictions over 500 passes is 2 blocks a pass, a
  // sign of the narrow band that the help text describes.
  m->storage_eviction_passes_total =
      counter("vantu_storage_eviction_passes_total",
              "Reclaim passes run. A high rate relative to evictions means the watermark band is too narrow");
  m->storage_eviction_starved_passes_total =
      counter("vantu_storage_eviction_starved_passes_total",
              "Reclaim passes that found nothing to take while still above the high watermark. Non-zero means storage "
              "can no longer recycle and writes will start failing");
  // Kept apart from the storage evictions because these blocks remain on storage; adding the two
  // would mix reclaimed blocks with ones that merely left memory.
  m->resident_evictions_total =
      counter("vantu_resident_evictions_total",
              "Blocks whose memory pool slab was released under memory pressure. The bytes stay durable on storage");

  // The three step families must keep the same label names in the same order, because record_step
  // passes one array of values to all of them.
  m->server_step_seconds = histograms("vantu_server_step_seconds", "Server-side hot-path step latency in seconds",
                                      {"op", "step"}, buckets::server_step_seconds);
  m->server_step_count = counters("vantu_server_step_count", "Times each server-side hot-path step ran", {"op", "step"});
  // record_step leaves this family alone for a step with zero bytes, so such a step can show a
  // count and a latency but no byte series.
  m->server_step_bytes_total = counters("vantu_server_step_bytes_total",
                                        "Payload bytes passing through each server-side hot-path step", {"op", "step"});

  m->rdma_connections_active = gauge("vantu_rdma_connections_active", "Active RDMA connections");
  // A flag held as a gauge, so its average across servers is the share of them with RDMA active.
  m->rdma_active =
      gauge("vantu_rdma_active", "1 if RDMA data path is active, 0 if the server fell back to local-only mode");
  // The transfer runs opposite to the client's operation: the server reads client memory for a put
  // and writes it for a get.
  m->rdma_put_latency_us =
      histogram("vantu_rdma_put_latency_us",
                "RDMA put latency in microseconds (server RDMA read from client on a put)", buckets::latency_us);
  m->rdma_get_latency_us =
      histogram("vantu_rdma_get_latency_us",
                "RDMA get latency in microseconds (server RDMA write to client on a get)", buckets::latency_us);

  // Counts frames, not whole operations: a put streamed in 4 chunks adds 4, an inline put adds 1.
  m->tcp_put_total =
      counter("vantu_tcp_put_total", "Total TCP put data frames served (one per inline put or streamed chunk)");
  m->tcp_get_total =
      counter("vantu_tcp_get_total", "Total TCP get data frames served (one per inline get or streamed chunk)");
  m->tcp_put_bytes_total = counter("vantu_tcp_put_bytes_total", "Total payload bytes accepted by TCP put operations");
  m->tcp_get_bytes_total = counter("vantu_tcp_get_bytes_total", "Total payload bytes served by TCP get operations");

  m->throttle_bytes_total =
      counter("vantu_throttle_bytes_total",
              "Total bulk-transfer bytes accounted against network.throttle (RDMA and TCP data paths combined)");
  m->throttle_delay_seconds_total =
      counter("vantu_throttle_delay_seconds_total",
              "Cumulative seconds bulk transfers spent waiting on network.throttle. Zero-and-flat means the cap is not "
              "binding; a rising rate distinguishes throttling from a slow drive");
  // Forms a pair with the delay counter: 1.5 seconds of delay over 30 waits is a mean of 50 ms.
  // Transfers that were not delayed do not lower that mean.
  m->throttle_waits_total =
      counter("vantu_throttle_waits_total",
              "Bulk transfers that were delayed by network.throttle. Divide vantu_throttle_delay_seconds_total by this "
              "for mean delay");

  // The TCP timings leave out the socket write, while the RDMA ones time the transfer itself, so
  // the two are not like for like even though they share bounds.
  m->tcp_put_latency_us = histogram("vantu_tcp_put_latency_us",
                                    "Server-side TCP put handling latency in microseconds (storage persist; excludes "
                                    "response encode and socket write)",
                                    buckets::latency_us);
  m->tcp_get_latency_us = histogram("vantu_tcp_get_latency_us",
                                    "Server-side TCP get handling latency in microseconds (storage read; excludes "
                                    "response encode and socket write)",
                                    buckets::latency_us);

  m->blocks_by_state = gauges("vantu_blocks_by_state", "Block count by state", {"state"});

  m->trim_extents_total = counters("vantu_trim_extents_total", "Total extents trimmed per device", {"device"});
  m->trim_bytes_total = counters("vantu_trim_bytes_total", "Total bytes trimmed per device", {"device"});
  m->trim_errors_total = counters("vantu_trim_errors_total", "TRIM errors per device", {"device"});
  m->trim_latency_us = histograms("vantu_trim_latency_us", "TRIM batch latency in microseconds per device", {"device"},
                                  buckets::trim_latency_us);
  // Has no device label, unlike the other trim metrics, so it cannot show which device is behind.
  m->trim_pending = gauge("vantu_trim_pending", "Pending TRIM requests in queue");

  m->uptime_seconds = gauge("vantu_uptime_seconds", "Server uptime in seconds");

  m->allocate_duration_us = histogram("vantu_allocate_duration_us", "FreeList slot allocate duration in microseconds",
                                      buckets::allocate_duration_us);
  m->journal_flush_duration_us = histogram("vantu_journal_flush_duration_us", "Journal flush duration in microseconds",
                                           buckets::journal_flush_duration_us);
  // Includes waits that timed out, so it is not a count of reservations that succeeded after
  // waiting.
  m->journal_space_waits_total =
      counter("vantu_journal_space_waits_total",
              "Journal space reservations that waited for a checkpoint, including ones that timed out");
  // The hit ratio is hits over hits plus misses: 90 hits and 10 misses give 0.9.
  m->btree_cache_hits_total = counter("vantu_btree_cache_hits_total", "B-tree leaf cache hits");
  m->btree_cache_misses_total = counter("vantu_btree_cache_misses_total", "B-tree leaf cache misses");
  m->freelist_cas_retries_total = counter("vantu_freelist_cas_retries_total", "FreeList head CAS retry count");
  m->slab_double_free_total = counter("vantu_slab_double_free_total", "Bounce-buffer slabs freed more than once");
  m->iouring_write_us = histogram("vantu_iouring_write_us",
                                  "io_uring write submit-to-completion latency in microseconds", buckets::iouring_write_us);
  m->btree_leaf_miss_us = histogram("vantu_btree_leaf_miss_us",
                                    "BTree leaf cache miss resolution latency in microseconds", buckets::btree_leaf_miss_us);
  // This gauge and the next are totals over all devices, so one backed-up device looks the same as
  // a small backlog on each.
  m->dirty_queue_depth = gauge("vantu_dirty_queue_depth", "Total pending entries across all per-device dirty queues");
  m->journal_pending_entries =
      gauge("vantu_journal_pending_entries", "Total un-flushed journal entries across all devices");
  m->iouring_fsync_us = histogram("vantu_iouring_fsync_us",
                                  "io_uring fsync submit-to-completion latency in microseconds", buckets::iouring_fsync_us);
  // One fsync that drains 8 writes is a single observation of 8, so larger values mean that more
  // writes share the cost of a sync.
  m->iouring_fsync_batch_size = histogram("vantu_iouring_fsync_batch_size",
                                          "Number of data writes drained per fsync completion",
                                          buckets::iouring_fsync_batch_size);
  // By their help texts, the next three histograms split a persist into the time before, during
  // and after the wait on the writer worker: 40, 900 and 60 us there go with about 1000 us here.
  // With the fsync bounds, persists of up to 100 us all share the first bucket.
  m->persist_us = histogram("vantu_persist_us",
                            "block_manager.persist_direct_at_offset end-to-end wall time in microseconds",
                            buckets::iouring_fsync_us);
  m->writer_wait_us = histogram("vantu_writer_wait_us",
                                "Wall time spent waiting on the writer worker (rx.recv) per persist op, in microseconds",
                                buckets::writer_wait_us);
  m->persist_pre_wait_us = histogram("vantu_persist_pre_wait_us",
                                     "Wall time from persist entry up to the writer-worker wait, in microseconds",
                                     buckets::persist_wait_us);
  m->persist_post_wait_us = histogram("vantu_persist_post_wait_us",
                                      "Wall time from writer-worker wait completion to persist return, in microseconds",
                                      buckets::persist_wait_us);

  // Only the pointer moves, and reg is empty afterwards, so any new registration belongs above
  // this line.
  m->registry = std::move(reg);
  return m;
}

// Takes the time in seconds to match server_step_seconds: a step of 200 us is passed as 0.0002 and
// falls under the 0.00025 bound. The method can be const because it changes the metrics behind the
// handles, not the handles themselves.
void Metrics::record_step(std::string_view op, std::string_view step, double seconds, std::uint64_t bytes) const {
  // The order must match the label names given in create, op then step; swapped values would still
  // be two strings and would quietly file the step under the wrong series. The views own nothing,
  // so the caller's text has to live until this call returns.
  const std::string_view labels[] = {op, step};
  server_step_seconds->with_child(labels, [&](prom::Histogram& h) { h.observe(seconds); });
  server_step_count->with_child(labels, [](prom::Counter& c) { c.inc(); });
  // Adding zero would change no total, so steps without payload skip the lookup. The counter takes
  // a double, which holds whole byte counts exactly up to 2^53.
  if (bytes != 0)
    server_step_bytes_total->with_child(labels, [&](prom::Counter& c) { c.inc_by(static_cast<double>(bytes)); });
}

}  // namespace vantu::metrics
