// Updates of existing router series (a latency window record, a labelled histogram observe) beside
// the server's own histogram observe in the same run. Every allocation made inside a timed loop
// is counted: once a series exists an update must allocate nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "router/src/metrics.hpp"
#include "server/src/metrics/metrics.hpp"

namespace {
// Per thread, so that the benchmark library's own threads do not count.
thread_local std::uint64_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vantu_router::metrics::RouterMetrics;

RouterMetrics& router_metrics() {
  static const std::shared_ptr<RouterMetrics> m = RouterMetrics::build(std::chrono::seconds(60));
  return *m;
}

vantu::metrics::Metrics& server_metrics() {
  static const std::shared_ptr<vantu::metrics::Metrics> m = vantu::metrics::Metrics::create();
  return *m;
}

// Runs the loop and reports the allocations it made per operation (must be 0).
template <class F>
void timed(benchmark::State& state, F&& f) {
  const std::uint64_t before = t_allocations;
  for (auto _ : state) f();
  const std::uint64_t made = t_allocations - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgThreads);
}

// Reference: the storage server's latency histogram, an existing series held by handle.
void BM_ServerHistogramObserve(benchmark::State& state) {
  auto& h = *server_metrics().tcp_put_latency_us;
  double v = 3;
  timed(state, [&] {
    h.observe(v);
    v = v >= 60000 ? 3 : v + 613;
  });
}
BENCHMARK(BM_ServerHistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

// The router's request histogram: lookup of the existing `decision` series, then an observe.
void BM_RouterHistogramObserve(benchmark::State& state) {
  auto& fam = *router_metrics().request_seconds;
  fam.with_label_values({"split"});  // the series exists before timing
  double v = 0.001;
  timed(state, [&] {
    fam.with_child({"split"}, [&](auto& h) { h.observe(v); });
    v = v > 60 ? 0.001 : v * 1.7;
  });
}
BENCHMARK(BM_RouterHistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

// One sample into a full window (100,000 samples): an overwrite of the oldest.
void BM_SignalWindowRecord(benchmark::State& state) {
  auto& w = *router_metrics().first_byte;
  static std::once_flag filled;
  const auto t = vantu_router::signals::SignalWindow::Clock::now();
  std::call_once(filled, [&] {
    for (std::size_t i = 0; i < vantu_router::signals::SignalWindow::kCap; ++i) w.record(t, 0.01);
  });
  double v = 0.01;
  timed(state, [&] {
    w.record(t, v);
    v += 0.001;
  });
}
BENCHMARK(BM_SignalWindowRecord)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
