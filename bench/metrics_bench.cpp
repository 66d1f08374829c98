// Cost of metric updates on the request path (existing series), at 1 and 8 threads, and of a
// full scrape encode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <string>

#include "server/src/metrics/metrics.hpp"

namespace {

using vantu::metrics::Metrics;

Metrics& shared_metrics() {
  static const std::shared_ptr<Metrics> m = Metrics::create();
  return *m;
}

void BM_CounterInc(benchmark::State& state) {
  auto& c = *shared_metrics().allocate_total;
  for (auto _ : state) c.inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();

void BM_CounterIncByBytes(benchmark::State& state) {
  auto& c = *shared_metrics().tcp_put_bytes_total;
  for (auto _ : state) c.inc_by(4096);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncByBytes)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: a counter kept only as double bits and raised by a compare-and-swap loop.
std::atomic<std::uint64_t> g_cas_bits{0};
void BM_CasLoopDoubleCounter(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t old = g_cas_bits.load(std::memory_order_relaxed);
    while (!g_cas_bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + 1.0),
                                             std::memory_order_relaxed)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CasLoopDoubleCounter)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  auto& h = *shared_metrics().tcp_put_latency_us;
  double v = static_cast<double>(state.thread_index() * 97 % 60000);
  for (auto _ : state) {
    h.observe(v);
    v = v >= 60000 ? 3 : v + 613;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

// Lookup of an existing labelled child by its label values, then an update.
void BM_LabelledLookupAndObserve(benchmark::State& state) {
  auto& fam = *shared_metrics().server_step_seconds;
  for (auto _ : state) fam.with_label_values({"tcp_put", "persist"})->observe(0.0002);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LabelledLookupAndObserve)->Threads(1)->Threads(8)->UseRealTime();

// The same without taking a reference on the child (no shared reference count traffic).
void BM_LabelledWithChildObserve(benchmark::State& state) {
  auto& fam = *shared_metrics().server_step_seconds;
  for (auto _ : state) fam.with_child({"tcp_put", "persist"}, [](auto& h) { h.observe(0.0002); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LabelledWithChildObserve)->Threads(1)->Threads(8)->UseRealTime();

// A scrape of the whole server registry with a few labelled children.
void BM_EncodeRegistry(benchmark::State& state) {
  auto m = Metrics::create();
  for (int d = 0; d < 8; ++d) {
    const std::string dev = std::to_string(d);
    m->device_slots_used->with_label_values({dev})->set(d);
    m->trim_latency_us->with_label_values({dev})->observe(1000);
  }
  for (const char* op : {"get", "put", "tcp_put", "tcp_get"})
    for (const char* step : {"lookup", "persist", "total"}) m->server_step_seconds->with_label_values({op, step});
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = m->registry->encode();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRegistry);

}  // namespace

BENCHMARK_MAIN();
