#include "server/src/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "common/src/prometheus_test_parser.hpp"
#include "server/src/metrics/pool_snapshot.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::metrics {
namespace {

using prometheus::testing::parse_text;

// The server's metrics in registration order. Bounds are written as the exposition prints them.
struct Expected {
  // Full exposed name, with the "vantu_" prefix that the members of `Metrics` leave out.
  const char* name;
  // Compared as text with the parsed TYPE, and "histogram" also makes the golden test expect
  // bucket, sum and count lines.
  const char* type;
  // Empty for an unlabelled metric. The tests look at the first character, so this must be "" and
  // not null.
  const char* labels;  // space-separated, in order
  // These words are pasted into the expected `le` labels, so the spelling counts as well as the
  // number: 0.00005 must not become 5e-05.
  const char* bounds;  // histograms: space-separated `le` texts without +Inf
  // Copied unescaped into the expected HELP line, so a text with a backslash or a line break would
  // need escaping there first.
  const char* help;
};

// Shared by the RDMA and TCP put and get histograms, so an edit here changes what four rows
// expect.
constexpr const char* kLatency = "10 50 100 250 500 1000 2500 5000 10000 25000 50000";
// Used by both vantu_iouring_fsync_us and vantu_persist_us.
constexpr const char* kFsync = "100 500 1000 2500 5000 10000 25000 50000 100000 250000 500000";
// Same numbers as `kLatency`, but kept apart because the server has a separate bucket list for the
// two persist wait histograms.
constexpr const char* kPersistWait = "10 50 100 250 500 1000 2500 5000 10000 25000 50000";

// Row order matters: it is compared with `registry->names()`. It is not the member order of
// `Metrics`; vantu_rdma_errors_total, for one, stands before vantu_not_found_total here and after
// it in the struct. A new metric needs a row at its registration position and a higher count in
// the first test. 13 of the 77 rows have labels, which leaves 64 that are exposed from the start.
const Expected kTable[] = {
    {"vantu_allocate_total", "counter", "", "", "Total allocate requests"},
    {"vantu_lookup_total", "counter", "", "", "Total lookup requests"},
    {"vantu_delete_total", "counter", "", "", "Total delete requests"},
    {"vantu_commit_total", "counter", "", "", "Total commit requests"},
    {"vantu_read_total", "counter", "", "", "Total read requests"},
    {"vantu_write_total", "counter", "", "", "Total write requests"},
    {"vantu_read_bytes_total", "counter", "", "",
     "Total payload bytes served by read requests (sum of `size` field on Read / BatchRead)"},
    {"vantu_write_bytes_total", "counter", "", "",
     "Total payload bytes accepted by write requests (sum of `size` field on Write / BatchWrite)"},
    {"vantu_connect_total", "counter", "", "", "Total connect requests"},
    {"vantu_exists_total", "counter", "", "", "Total exists requests"},
    {"vantu_rdma_errors_total", "counter", "", "", "Total RDMA transport errors"},
    {"vantu_admin_requests_total", "counter", "path", "", "Total admin endpoint requests"},
    {"vantu_not_found_total", "counter", "", "", "Total not found responses"},
    {"vantu_no_space_total", "counter", "", "", "Total no space responses"},
    {"vantu_invalid_requests_total", "counter", "", "", "Total invalid request responses"},
    {"vantu_blocks_total", "gauge", "", "", "Total blocks in index"},
    {"vantu_blocks_persisted", "gauge", "", "", "Blocks persisted to storage"},
    {"vantu_slabs_allocated", "gauge", "", "", "Allocated memory slabs"},
    {"vantu_rdma_reads_in_flight", "gauge", "", "",
     "DC RDMA READ pulls from clients holding a read-window slot, all rails"},
    {"vantu_slabs_total", "gauge", "", "", "Total memory slabs"},
    {"vantu_slabs_largest_free_run", "gauge", "", "",
     "Largest contiguous free slab run; low values with many free slabs mean fragmentation"},
    {"vantu_memory_used_bytes", "gauge", "", "", "Memory used for blocks in bytes"},
    {"vantu_memory_total_bytes", "gauge", "", "", "Total memory available in bytes"},
    {"vantu_request_latency_us", "histogram", "", "10 50 100 250 500 1000 5000 10000",
     "Request latency in microseconds"},
    {"vantu_device_slots_used", "gauge", "device", "", "Allocated slots per device"},
    {"vantu_device_capacity_raw_bytes", "gauge", "device", "", "Raw per-device NVMe capacity in bytes"},
    {"vantu_device_capacity_usable_bytes", "gauge", "device", "",
     "Per-device bytes available for user data (raw minus Vantu metadata regions)"},
    {"vantu_device_bytes_used", "gauge", "device", "",
     "Per-device bytes currently allocated to blocks (allocated_slots * block_size)"},
    {"vantu_storage_raw_bytes", "gauge", "", "", "Sum of raw NVMe capacity across all devices in bytes"},
    {"vantu_storage_usable_bytes", "gauge", "", "",
     "Sum of usable capacity across all devices in bytes (data region only)"},
    {"vantu_storage_used_bytes", "gauge", "", "", "Sum of bytes allocated to blocks across all devices"},
    {"vantu_storage_evictions_total", "counter", "", "", "Blocks reclaimed from storage by least-recently-used order"},
    {"vantu_storage_evictions_unindexed_total", "counter", "", "",
     "Blocks reclaimed from storage by oldest-first order, having no recency to sort by because they were never in "
     "the in-memory index. Sustained non-zero means the node is reclaiming blind after a restart"},
    {"vantu_storage_evicted_bytes_total", "counter", "", "",
     "Capacity reclaimed from storage, charged at allocation granularity"},
    {"vantu_storage_eviction_passes_total", "counter", "", "",
     "Reclaim passes run. A high rate relative to evictions means the watermark band is too narrow"},
    {"vantu_storage_eviction_starved_passes_total", "counter", "", "",
     "Reclaim passes that found nothing to take while still above the high watermark. Non-zero means storage can no "
     "longer recycle and writes will start failing"},
    {"vantu_resident_evictions_total", "counter", "", "",
     "Blocks whose memory pool slab was released under memory pressure. The bytes stay durable on storage"},
    {"vantu_server_step_seconds", "histogram", "op step",
     "0.00005 0.0001 0.00025 0.0005 0.001 0.0025 0.005 0.01 0.025 0.05 0.1",
     "Server-side hot-path step latency in seconds"},
    {"vantu_server_step_count", "counter", "op step", "", "Times each server-side hot-path step ran"},
    {"vantu_server_step_bytes_total", "counter", "op step", "",
     "Payload bytes passing through each server-side hot-path step"},
    {"vantu_rdma_connections_active", "gauge", "", "", "Active RDMA connections"},
    {"vantu_rdma_active", "gauge", "", "", "1 if RDMA data path is active, 0 if the server fell back to local-only mode"},
    {"vantu_rdma_put_latency_us", "histogram", "", kLatency,
     "RDMA put latency in microseconds (server RDMA read from client on a put)"},
    {"vantu_rdma_get_latency_us", "histogram", "", kLatency,
     "RDMA get latency in microseconds (server RDMA write to client on a get)"},
    {"vantu_tcp_put_total", "counter", "", "", "Total TCP put data frames served (one per inline put or streamed chunk)"},
    {"vantu_tcp_get_total", "counter", "", "", "Total TCP get data frames served (one per inline get or streamed chunk)"},
    {"vantu_tcp_put_bytes_total", "counter", "", "", "Total payload bytes accepted by TCP put operations"},
    {"vantu_tcp_get_bytes_total", "counter", "", "", "Total payload bytes served by TCP get operations"},
    {"vantu_throttle_bytes_total", "counter", "", "",
     "Total bulk-transfer bytes accounted against network.throttle (RDMA and TCP data paths combined)"},
    {"vantu_throttle_delay_seconds_total", "counter", "", "",
     "Cumulative seconds bulk transfers spent waiting on network.throttle. Zero-and-flat means the cap is not "
     "binding; a rising rate distinguishes throttling from a slow drive"},
    {"vantu_throttle_waits_total", "counter", "", "",
     "Bulk transfers that were delayed by network.throttle. Divide vantu_throttle_delay_seconds_total by this for "
     "mean delay"},
    {"vantu_tcp_put_latency_us", "histogram", "", kLatency,
     "Server-side TCP put handling latency in microseconds (storage persist; excludes response encode and socket "
     "write)"},
    {"vantu_tcp_get_latency_us", "histogram", "", kLatency,
     "Server-side TCP get handling latency in microseconds (storage read; excludes response encode and socket write)"},
    {"vantu_blocks_by_state", "gauge", "state", "", "Block count by state"},
    {"vantu_trim_extents_total", "counter", "device", "", "Total extents trimmed per device"},
    {"vantu_trim_bytes_total", "counter", "device", "", "Total bytes trimmed per device"},
    {"vantu_trim_errors_total", "counter", "device", "", "TRIM errors per device"},
    {"vantu_trim_latency_us", "histogram", "device", "100 500 1000 5000 10000 50000 100000 500000",
     "TRIM batch latency in microseconds per device"},
    {"vantu_trim_pending", "gauge", "", "", "Pending TRIM requests in queue"},
    {"vantu_uptime_seconds", "gauge", "", "", "Server uptime in seconds"},
    {"vantu_allocate_duration_us", "histogram", "", "1 5 10 25 50 100 250 500 1000 5000 10000",
     "FreeList slot allocate duration in microseconds"},
    {"vantu_journal_flush_duration_us", "histogram", "", "10 50 100 250 500 1000 2500 5000 10000 50000 100000",
     "Journal flush duration in microseconds"},
    {"vantu_journal_space_waits_total", "counter", "", "",
     "Journal space reservations that waited for a checkpoint, including ones that timed out"},
    {"vantu_btree_cache_hits_total", "counter", "", "", "B-tree leaf cache hits"},
    {"vantu_btree_cache_misses_total", "counter", "", "", "B-tree leaf cache misses"},
    {"vantu_freelist_cas_retries_total", "counter", "", "", "FreeList head CAS retry count"},
    {"vantu_slab_double_free_total", "counter", "", "", "Bounce-buffer slabs freed more than once"},
    {"vantu_iouring_write_us", "histogram", "", "10 50 100 250 500 1000 2500 5000 10000 25000 50000 100000",
     "io_uring write submit-to-completion latency in microseconds"},
    {"vantu_btree_leaf_miss_us", "histogram", "", "5 25 50 100 250 500 1000 2500 5000 10000 25000",
     "BTree leaf cache miss resolution latency in microseconds"},
    {"vantu_dirty_queue_depth", "gauge", "", "", "Total pending entries across all per-device dirty queues"},
    {"vantu_journal_pending_entries", "gauge", "", "", "Total un-flushed journal entries across all devices"},
    {"vantu_iouring_fsync_us", "histogram", "", kFsync, "io_uring fsync submit-to-completion latency in microseconds"},
    {"vantu_iouring_fsync_batch_size", "histogram", "", "1 2 4 8 16 32 64 128 256 512 1024",
     "Number of data writes drained per fsync completion"},
    {"vantu_persist_us", "histogram", "", kFsync,
     "block_manager.persist_direct_at_offset end-to-end wall time in microseconds"},
    {"vantu_writer_wait_us", "histogram", "", "50 100 250 500 1000 2500 5000 10000 25000 50000 100000",
     "Wall time spent waiting on the writer worker (rx.recv) per persist op, in microseconds"},
    {"vantu_persist_pre_wait_us", "histogram", "", kPersistWait,
     "Wall time from persist entry up to the writer-worker wait, in microseconds"},
    {"vantu_persist_post_wait_us", "histogram", "", kPersistWait,
     "Wall time from writer-worker wait completion to persist return, in microseconds"},
};

// Splits on whitespace. An empty string gives an empty list, so a row without labels expects no
// label names, while "op step" gives two.
std::vector<std::string> words(const char* s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// `getline` drops the line breaks, and a final line break adds no empty last entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole name lists, so a missing, extra, renamed or moved registration fails here. The
// separate size check ties the table to the count of 77 that the header states.
TEST(ServerMetrics, RegistersTheTableInOrder) {
  auto m = Metrics::create();
  std::vector<std::string> want;
  for (const auto& e : kTable) want.push_back(e.name);
  EXPECT_EQ(std::size(kTable), 77u);
  EXPECT_EQ(m->registry->names(), want);
}

// Rebuilds the complete text of an untouched registry from the table and compares it line by line.
// Labelled families have no child yet and must not show up, not even with HELP and TYPE lines.
TEST(ServerMetrics, FreshExpositionIsGolden) {
  auto m = Metrics::create();
  std::vector<const Expected*> unlabelled;
  for (const auto& e : kTable)
    if (*e.labels == '\0') unlabelled.push_back(&e);
  // The encoded text is expected in name order, unlike `names()`, which keeps registration order.
  // Wrapping one side in a `string_view` makes `<` compare characters; on two plain `const char*`
  // it would compare addresses.
  std::sort(unlabelled.begin(), unlabelled.end(),
            [](const Expected* a, const Expected* b) { return std::string_view(a->name) < b->name; });
  std::vector<std::string> want;
  for (const Expected* e : unlabelled) {
    const std::string n = e->name;
    want.push_back("# HELP " + n + " " + e->help);
    want.push_back("# TYPE " + n + " " + e->type);
    // A histogram takes two header lines, one line per bound, then +Inf, sum and count.
    // vantu_request_latency_us has 8 bounds and so gives 2 + 8 + 3 = 13 lines, where a counter or
    // gauge gives 3.
    if (std::string_view(e->type) == "histogram") {
      for (const auto& le : words(e->bounds)) want.push_back(n + "_bucket{le=\"" + le + "\"} 0");
      want.push_back(n + "_bucket{le=\"+Inf\"} 0");
      want.push_back(n + "_sum 0");
      want.push_back(n + "_count 0");
    } else {
      want.push_back(n + " 0");
    }
  }

  const std::string text = m->registry->encode();
  const auto got = lines(text);
  // Comparing only up to the shorter length keeps the indexing in range and lets the first
  // differing line be reported by its number. The size check after the loop then catches text that
  // is cut short or has lines left over.
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
  EXPECT_EQ(got.size(), want.size());

  // The same text must also be readable by the parser that the later tests depend on. The family
  // count shows that nothing beyond the unlabelled metrics was exposed.
  auto parsed = parse_text(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ(parsed.families.size(), unlabelled.size());
  for (const Expected* e : unlabelled) {
    const auto* f = parsed.family(e->name);
    ASSERT_NE(f, nullptr) << e->name;
    EXPECT_EQ(f->type, e->type);
    EXPECT_EQ(f->help, e->help);
  }
}

// Covers the two halves of a labelled family's life: absent before its first child, then present
// with exactly the label names that the table gives.
TEST(ServerMetrics, LabelledFamiliesAppearOnFirstUseWithTheirLabels) {
  auto m = Metrics::create();
  for (const auto& e : kTable) {
    if (*e.labels == '\0') continue;
    SCOPED_TRACE(e.name);
    auto parsed = parse_text(m->registry->encode());
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.family(e.name), nullptr) << "exposed before its first child";
  }
  // Each labelled family gets one child here, because the loop further down demands that every row
  // of the table be present. A new labelled metric needs a line here too, or that loop stops at
  // its name.
  m->admin_requests_total->with_label_values({"/v1/metrics"})->inc();
  m->device_slots_used->with_label_values({"0"})->set(12);
  m->device_capacity_raw_bytes->with_label_values({"0"})->set(1);
  m->device_capacity_usable_bytes->with_label_values({"0"})->set(1);
  m->device_bytes_used->with_label_values({"0"})->set(1);
  m->server_step_seconds->with_label_values({"tcp_put", "persist"})->observe(0.00005);
  m->server_step_count->with_label_values({"tcp_put", "persist"})->inc();
  m->server_step_bytes_total->with_label_values({"tcp_put", "persist"})->inc_by(4096);
  m->blocks_by_state->with_label_values({kBlockStateLabels[3]})->set(2);
  m->trim_extents_total->with_label_values({"1"})->inc();
  m->trim_bytes_total->with_label_values({"1"})->inc();
  m->trim_errors_total->with_label_values({"1"})->inc();
  m->trim_latency_us->with_label_values({"1"})->observe(100);

  auto parsed = parse_text(m->registry->encode());
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  for (const auto& e : kTable) {
    const auto* f = parsed.family(e.name);
    ASSERT_NE(f, nullptr) << e.name;
    for (const auto& s : f->samples) {
      // Expected names are sorted to match the order in which the parsed labels are walked. Bucket
      // samples carry `le` on top of the family's own labels, so a step bucket expects le, op,
      // step, while its sum and count expect op, step.
      auto want_labels = words(e.labels);
      if (s.name.ends_with("_bucket")) want_labels.push_back("le");
      std::sort(want_labels.begin(), want_labels.end());
      std::vector<std::string> got_labels;
      for (const auto& [k, v] : s.labels) got_labels.push_back(k);
      EXPECT_EQ(got_labels, want_labels) << s.name;
    }
  }
  // The observed 0.00005 equals the lowest bound. Bounds are inclusive, so the first bucket
  // already holds it.
  const auto* step = parsed.family("vantu_server_step_seconds");
  EXPECT_EQ(step->samples.front().labels.at("le"), "0.00005");
  EXPECT_EQ(step->samples.front().value, 1) << "0.00005 s counts in its own bucket";
  EXPECT_EQ(parsed.family("vantu_blocks_by_state")->samples.front().labels.at("state"), "evicted");
}

// Cumulative bucket value of `le` for the unlabelled histogram `name`, -1 when absent.
double bucket(const prometheus::testing::ParseResult& p, const std::string& name, const std::string& le) {
  // -2 marks a missing family and -1 a missing bucket in a family that exists. A test that expects
  // -1 therefore also proves that the histogram itself was exposed.
  const auto* f = p.family(name);
  if (f == nullptr) return -2;
  // The name is tested before `le` is looked up, since the sum and count samples of the same
  // family have no such label.
  for (const auto& s : f->samples)
    if (s.name == name + "_bucket" && s.labels.at("le") == le) return s.value;
  return -1;
}

// Pins the edges of the bucket lists. Counts are cumulative: of 10, 10000 and 10001, the first is
// in the buckets from 10 up, the second joins at 10000, and the third appears only in +Inf, giving
// 1, 1, 2 and 3 at the bounds 10, 5000, 10000 and +Inf.
TEST(ServerMetrics, BucketBoundaries) {
  auto m = Metrics::create();
  m->request_latency_us->observe(10);     // exactly a bound
  m->request_latency_us->observe(10000);  // the last bound
  m->request_latency_us->observe(10001);  // only +Inf
  // Lies between the neighbouring bounds 10000 and 50000, so it must be counted at 50000 with no
  // 25000 bucket in between.
  m->journal_flush_duration_us->observe(20000);
  m->iouring_fsync_batch_size->observe(1024);
  auto p = parse_text(m->registry->encode());
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(bucket(p, "vantu_request_latency_us", "10"), 1);
  EXPECT_EQ(bucket(p, "vantu_request_latency_us", "5000"), 1);
  EXPECT_EQ(bucket(p, "vantu_request_latency_us", "10000"), 2);
  EXPECT_EQ(bucket(p, "vantu_request_latency_us", "+Inf"), 3);
  // Buckets some lists leave out are absent there and present in the latency buckets.
  EXPECT_EQ(bucket(p, "vantu_request_latency_us", "2500"), -1);
  // Nothing was observed in this histogram, so 0 means that the bucket exists and is empty, in
  // contrast to the -1 above.
  EXPECT_EQ(bucket(p, "vantu_tcp_put_latency_us", "2500"), 0);
  EXPECT_EQ(bucket(p, "vantu_journal_flush_duration_us", "25000"), -1);
  EXPECT_EQ(bucket(p, "vantu_journal_flush_duration_us", "50000"), 1);
  EXPECT_EQ(bucket(p, "vantu_rdma_get_latency_us", "25000"), 0);
  EXPECT_EQ(bucket(p, "vantu_iouring_fsync_batch_size", "1024"), 1);
  EXPECT_EQ(bucket(p, "vantu_iouring_fsync_batch_size", "512"), 0);
}

// A label value with quotes, a backslash and a line break must be escaped on output and come back
// unchanged from the parser. A raw line break would split the sample over two lines.
TEST(ServerMetrics, AdminPathLabelsAreEscaped) {
  auto m = Metrics::create();
  const std::string hostile = "/v1/\"x\"\\y\nz";
  m->admin_requests_total->with_label_values({hostile})->inc();
  const std::string text = m->registry->encode();
  // The raw string literal shows the escapes as they stand in the output: `\n` here is a backslash
  // and the letter n, not a line break.
  EXPECT_NE(text.find(R"(vantu_admin_requests_total{path="/v1/\"x\"\\y\nz"} 1)"), std::string::npos) << text;
  auto p = parse_text(text);
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.family("vantu_admin_requests_total")->samples.at(0).labels.at("path"), hostile);
}

// A copied handle, and a second lookup with the same label values, must both reach the original
// metric. The child is raised once through the kept handle and once through a new lookup, so
// `step` reads 2.
TEST(ServerMetrics, HandlesAreShared) {
  auto m = Metrics::create();
  auto copy = m->allocate_total;
  copy->inc();
  auto step = m->server_step_count->with_label_values({"get", "lookup"});
  step->inc();
  m->server_step_count->with_label_values({"get", "lookup"})->inc();
  auto p = parse_text(m->registry->encode());
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.family("vantu_allocate_total")->samples.at(0).value, 1);
  EXPECT_EQ(step->get(), 2);
}

// Runs one step without bytes and another step twice with 4096 bytes, then reads all three step
// families. Using a single op lets the maps below be keyed by step alone.
TEST(ServerMetrics, RecordStepFeedsTheThreeStepFamilies) {
  auto m = Metrics::create();
  m->record_step("commit", "index_lookup", 0.0003, 0);
  m->record_step("commit", "persist_storage", 0.002, 4096);
  m->record_step("commit", "persist_storage", 0.2, 4096);
  auto p = parse_text(m->registry->encode());
  ASSERT_TRUE(p.ok()) << p.error;
  std::map<std::string, double> count, bytes;
  for (const auto& s : p.family("vantu_server_step_count")->samples) count[s.labels.at("step")] = s.value;
  for (const auto& s : p.family("vantu_server_step_bytes_total")->samples) bytes[s.labels.at("step")] = s.value;
  EXPECT_EQ(count, (std::map<std::string, double>{{"index_lookup", 1}, {"persist_storage", 2}}));
  // A step without bytes creates no bytes series.
  EXPECT_EQ(bytes, (std::map<std::string, double>{{"persist_storage", 8192}}));
  // The 12 entries are the 11 bounds plus +Inf. 0.002 s first fits under 0.0025, the sixth bound,
  // so the count is 1 from there on; 0.2 s is above the last bound, 0.1, and raises only the final
  // entry to 2.
  auto h = m->server_step_seconds->with_label_values({"commit", "persist_storage"})->snapshot();
  EXPECT_EQ(h.cumulative, (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2}));
}

// Scrapes while eight threads update, and checks that each text parses and that no counter, bucket
// or count ever falls between two scrapes. Exact totals are checked only after the threads have
// been joined.
TEST(ServerMetrics, ScrapesDuringUpdatesStayConsistent) {
  auto m = Metrics::create();
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Even threads share the "put" child and odd ones the "get" child. The handle is fetched
      // once, whereas the trim histogram below looks its child up on every pass, so both ways of
      // use run against the scraper.
      auto step = m->server_step_seconds->with_label_values({t % 2 ? "get" : "put", "total"});
      for (int i = 0; i < kOps; ++i) {
        // Spreads the values over 0 to below 60000, so they reach the buckets and also go past the
        // last bounds, 10000 and 50000, of the two unlabelled histograms.
        const double v = static_cast<double>((i * 37 + t) % 60000);
        m->request_latency_us->observe(v);
        m->tcp_put_latency_us->observe(v);
        step->observe(v / 1e6);
        m->allocate_total->inc();
        m->trim_latency_us->with_label_values({std::to_string(i % 3)})->observe(v);
      }
      // Lowered after the thread's last update, so the scraper goes on for as long as any writer
      // still has work.
      running.fetch_sub(1);
    });
  }
  // series key -> last value, for everything that must never go down.
  std::map<std::string, double> last;
  int scrapes = 0;
  // Failures are stored here instead of asserted inside the loop. An ASSERT would return from the
  // test with threads still joinable, and destroying such a `std::thread` terminates the process.
  std::string error;
  // The second condition forces at least three scrapes even when the writers finish before the
  // scraper gets going.
  while (error.empty() && (running.load() > 0 || scrapes < 3)) {
    auto p = parse_text(m->registry->encode());  // checks +Inf == _count per series
    ++scrapes;
    if (!p.ok()) {
      error = p.error;
      break;
    }
    for (const auto& f : p.families) {
      if (f.type != "histogram" && f.type != "counter") continue;
      for (const auto& s : f.samples) {
        if (s.name.ends_with("_sum")) continue;
        // Labels are part of the key, so each series is compared only with itself, for example
        // `vantu_request_latency_us_bucket,le=10`. A series seen for the first time has no earlier
        // value and is just recorded.
        std::string key = s.name;
        for (const auto& [k, v] : s.labels) key += "," + k + "=" + v;
        auto it = last.find(key);
        if (it != last.end() && s.value < it->second) error = key + " went down";
        last[key] = s.value;
      }
    }
  }
  // Must come before the ASSERT below, and also makes the writers' last updates visible to the
  // final scrape.
  for (auto& w : writers) w.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_GE(scrapes, 3);
  auto p = parse_text(m->registry->encode());
  ASSERT_TRUE(p.ok()) << p.error;
  // 8 threads times 4000 passes gives 32000. Any lost update would leave the total short.
  EXPECT_EQ(bucket(p, "vantu_request_latency_us", "+Inf"), kThreads * kOps);
  EXPECT_EQ(p.family("vantu_allocate_total")->samples.at(0).value, kThreads * kOps);
}

// ---- pool_snapshot and rail_connection_count ---------------------------------------------------

struct FakeIndex {
  // Public and settable, so that a test can tell the index's count apart from the pool's numbers.
  std::uint64_t n = 0;
  std::uint64_t keyed_count() const { return n; }
};

// Returns a different number from each reading, so a field filled from the wrong one shows up. The
// extra 100 bytes keep the total from being a plain product of slab count and slab size.
struct FakePool {
  std::uint64_t allocated_slabs() const { return 3; }
  std::uint64_t total_slabs() const { return 16; }
  std::uint64_t used_bytes() const { return 3 * 4096; }
  std::uint64_t total_bytes() const { return 16 * 4096 + 100; }
  std::uint64_t double_free_count() const { return 2; }
  std::uint64_t largest_free_run() const { return 9; }
};

// Shaped like the block manager: shared pointers to its index, pool and optional backend.
struct FakeManager {
  // Null by default, which stands for a manager without a storage backend.
  std::shared_ptr<storage::StorageBackend> backend;
  std::shared_ptr<FakeIndex> idx = std::make_shared<FakeIndex>();
  std::shared_ptr<FakePool> mem = std::make_shared<FakePool>();
  const std::shared_ptr<storage::StorageBackend>& storage() const { return backend; }
  const std::shared_ptr<FakeIndex>& index() const { return idx; }
  const std::shared_ptr<FakePool>& pool() const { return mem; }
};

// Goes through both overloads: the manager form, which dereferences the shared pointers, and the
// form that takes the parts directly.
TEST(PoolSnapshot, ReadsEveryField) {
  FakeManager bm;
  bm.idx->n = 5;
  const PoolSnapshot none = pool_snapshot(bm);
  // Values follow the field order of `PoolSnapshot`: 5 from the index, then 0 persisted blocks
  // because there is no backend yet, then the six pool readings.
  EXPECT_EQ(none, (PoolSnapshot{5, 0, 3, 16, 3 * 4096, 16 * 4096 + 100, 2, 9}));

  auto store = std::make_shared<storage::memstore::MemStore>(1 << 20, 4096);
  const std::vector<std::uint8_t> data(100, 7);
  // Four different ids make four blocks. A failed write ends the test, since the count checked
  // below would mean nothing.
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(store->write(id, data));
  bm.backend = store;
  EXPECT_EQ(pool_snapshot(bm).blocks_persisted, 4u);
  // The component form, with plain objects.
  EXPECT_EQ(pool_snapshot(store.get(), FakeIndex{7}, FakePool{}).blocks_total, 7u);
}

struct FakeTable {
  std::vector<std::uint64_t> shards;
  // `mutable` because `shard_len` is called on a const table and still has to count its calls. It
  // is a plain int, fit for one thread only.
  mutable int reads = 0;
  std::size_t shard_count() const { return shards.size(); }
  std::uint64_t shard_len(std::size_t i) const {
    ++reads;
    return shards[i];
  }
};

struct FakeRail {
  std::pair<FakeTable, FakeTable> tables;
  // Returns a reference, so the read counters raised during the count are those of this rail. With
  // a copy they would be lost and the test would see 0.
  const std::pair<FakeTable, FakeTable>& connection_tables() const { return tables; }
};

// Expects 1 + 0 + 2 + 0 from the first table and 0 + 5 from the second, 8 in total. The read
// counters, 4 and 2, show that each shard was read once, the empty ones included, and that the
// tables may differ in shard count.
TEST(RailConnectionCount, SumsBothTablesOverEveryShard) {
  FakeRail empty{{FakeTable{{0, 0, 0, 0}}, FakeTable{{0, 0}}}};
  EXPECT_EQ(rail_connection_count(empty), 0u);
  FakeRail rail{{FakeTable{{1, 0, 2, 0}}, FakeTable{{0, 5}}}};
  EXPECT_EQ(rail_connection_count(rail), 8u);
  EXPECT_EQ(rail.tables.first.reads, 4);
  EXPECT_EQ(rail.tables.second.reads, 2);
  // Adding up over no rails leaves the sum at 0, as on a server without RDMA rails.
  std::vector<FakeRail> no_rails;
  std::uint64_t sum = 0;
  for (const auto& r : no_rails) sum += rail_connection_count(r);
  EXPECT_EQ(sum, 0u);
}

}  // namespace
}  // namespace vantu::metrics
