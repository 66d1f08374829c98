// Admin API costs: the scrape (refresh and encode) over an index of many blocks, the status
// document, the history JSON of a full day series, one history sample, and a history save.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "server/src/admin/admin.hpp"
#include "server/src/admin/admin_test_util.hpp"

namespace {

using namespace vantu::main_linux;

std::shared_ptr<admin::AdminState> state_with_blocks(std::int64_t blocks) {
  auto st = admin::fixture::make_state();
  for (std::int64_t i = 0; i < blocks; ++i) {
    const std::string key = "key-" + std::to_string(i);
    auto e = st->blocks->allocate(std::vector<std::uint8_t>(key.begin(), key.end()), 64, false);
    if (!e) break;
    (void)st->blocks->commit((*e)->block_id, 64);
  }
  return st;
}

void BM_MetricsScrape(benchmark::State& s) {
  auto st = state_with_blocks(s.range(0));
  std::size_t bytes = 0;
  for (auto _ : s) {
    auto r = admin::handle_request(*st, "GET", "/v1/metrics", false);
    bytes = r.size();
    benchmark::DoNotOptimize(r);
  }
  s.counters["response_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrape)->Arg(0)->Arg(16);

void BM_Status(benchmark::State& s) {
  auto st = state_with_blocks(0);
  for (auto _ : s) benchmark::DoNotOptimize(admin::handle_request(*st, "GET", "/v1/status", false));
}
BENCHMARK(BM_Status);

void BM_HistoryJsonDay(benchmark::State& s) {
  std::vector<history::HistorySample> day(96);
  for (std::size_t i = 0; i < day.size(); ++i) {
    day[i].ts_unix = 1700000000 + i * 900;
    day[i].tcp_put_latency_us = 12.5 + static_cast<double>(i) / 7;
    day[i].memory_used_bytes = i << 30;
  }
  for (auto _ : s) benchmark::DoNotOptimize(admin::history_json(day));
}
BENCHMARK(BM_HistoryJsonDay);

void BM_SampleSeries(benchmark::State& s) {
  auto st = state_with_blocks(16);
  history::Series series(60);
  for (auto _ : s) history::sample_series(series, *st);
}
BENCHMARK(BM_SampleSeries);

void BM_HistoryPersistFull(benchmark::State& s) {
  auto h = history::MetricsHistory::create();
  for (int i = 0; i < 60; ++i) h->hour.push({}, history::HistorySample{});
  for (int i = 0; i < 96; ++i) h->day.push({}, history::HistorySample{});
  const std::string path = (std::filesystem::temp_directory_path() / ("vantu-admin-bench-" + std::to_string(::getpid()) + ".bin")).string();
  for (auto _ : s) {
    auto r = h->persist(path);
    if (!r) s.SkipWithError("persist failed");
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_HistoryPersistFull)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
