/*
 * Builds the router's metric registry and returns one struct of shared handles through which
 * callers record. RouterMetrics::build creates the registry, registers the families one after
 * another through must, and keeps each handle in its own field, with the two bucket functions
 * supplying the histogram bounds. A refused registration ends the process, so callers need not
 * test a field of the built struct for failure. The three signal windows are made last and stay
 * outside the registry.
 */
#include "router/src/metrics.hpp"

#include <cstdio>
#include <cstdlib>

namespace vantu_router::metrics {

namespace {
// The family set is fixed, so a refusal is a programming error that ends start-up.
template <class T>
std::shared_ptr<T> must(vantu::Result<std::shared_ptr<T>> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().one_line().c_str());
    // Aborting skips destructors and exit handlers, so the message has to be printed before this
    // call.
    std::abort();
  }
  // The result was taken by value, so its pointer can be moved out instead of copied. The check
  // above guarantees that there is a value here.
  return std::move(*r);
}
}  // namespace

std::vector<double> latency_buckets() {
  std::vector<double> b;
  double v = 0.001;
  // The doubling runs after the push, so the first bound is 0.001 and the last 65.536; the final
  // doubling to 131.072 is dropped. Doubling a float is exact, so no rounding error builds up
  // along the way.
  for (int k = 0; k <= 16; ++k, v *= 2) b.push_back(v);
  return b;
}

std::vector<double> fraction_buckets() {
  std::vector<double> b;
  // The exact arithmetic matters, because each bound is printed as an le label: writing (k + 1) /
  // 10.0 would turn the third label into 0.3 and so start a different series.
  for (int k = 0; k <= 9; ++k) b.push_back(0.1 + 0.1 * k);
  return b;
}

// Registration order is part of the contract, as the test compares the registry's names with its
// table by index. A new family needs a field, a registration here and a row at the same place in
// that table.
std::shared_ptr<RouterMetrics> RouterMetrics::build(std::chrono::nanoseconds signal_window) {
  auto m = std::make_shared<RouterMetrics>();
  m->registry = std::make_shared<prom::Registry>();
  prom::Registry& r = *m->registry;
  // The same prefix is printed for gauges and histograms too, so only the error text after it can
  // tell which family was refused.
  const char* kCounter = "unique metric";
  // Label values are later passed by position, in the order given here: {"split", "ok"} means
  // decision, then handoff.
  m->requests_total = must(r.int_counter_family("vantu_router_requests_total", "Requests routed, by role decision and hand-off result",
                                                {"decision", "handoff"}),
                           kCounter);
  m->prefill_seconds =
      must(r.histogram("vantu_router_prefill_seconds", "Time from arrival to the prefill response", latency_buckets()), kCounter);
  m->handoff_wait_seconds = must(r.histogram_family("vantu_router_handoff_wait_seconds", "Time spent waiting for the hand-off marker",
                                                    {"handoff"}, latency_buckets()),
                                 kCounter);
  m->first_byte_seconds = must(r.histogram_family("vantu_router_first_byte_seconds", "Time from arrival to the first response byte",
                                                  {"decision"}, latency_buckets()),
                               kCounter);
  m->request_seconds = must(r.histogram_family("vantu_router_request_seconds", "Time from arrival to the end of the response",
                                               {"decision"}, latency_buckets()),
                            kCounter);
  m->upstream_errors_total =
      must(r.int_counter_family("vantu_router_upstream_errors_total", "vLLM calls that failed before a response", {"role"}), kCounter);
  m->unavailable_total =
      must(r.int_counter("vantu_router_unavailable_total", "Requests refused because no healthy server could take them"), kCounter);
  // InFlight raises this on construction and lowers it on destruction. A decrement after
  // Pool::sweep has deleted the series re-creates it, so InFlight then removes it again.
  m->server_inflight =
      must(r.int_gauge_family("vantu_router_server_inflight", "Requests the router has in flight on a server", {"server"}), kCounter);
  m->server_healthy =
      must(r.int_gauge_family("vantu_router_server_healthy", "1 when the server passes its health check", {"server"}), kCounter);
  m->server_load =
      must(r.int_gauge_family("vantu_router_server_load", "Running plus waiting requests reported by the server", {"server"}), kCounter);
  m->server_prefill_lean = must(r.int_gauge_family("vantu_router_server_prefill_lean",
                                                   "1 when the server leans to prefill, 0 when it leans to decode", {"server"}),
                                kCounter);
  m->lean_flips_total =
      must(r.int_counter_family("vantu_router_lean_flips_total", "Times a server changed its lean", {"server", "to"}), kCounter);
  m->prefill_tokens_pending =
      must(r.int_gauge("vantu_router_prefill_tokens_pending", "Estimated prompt tokens of requests in prefill"), kCounter);
  // Pool::publish_server_counts writes all 12 source and state pairs, zeros included, so an
  // emptied state drops to 0 instead of keeping its last count.
  m->servers = must(r.int_gauge_family("vantu_router_servers",
                                       "Servers the router knows, by where it learned of them and their state", {"source", "state"}),
                    kCounter);
  // Pool::admit counts a change into the rejected state, so checking an already rejected server
  // again adds nothing.
  m->join_rejections_total = must(r.int_counter_family("vantu_router_join_rejections_total",
                                                       "Times a server was kept out for serving another model than the pool",
                                                       {"server"}),
                                  kCounter);
  m->registrations_total =
      must(r.int_counter_family("vantu_router_registrations_total", "Calls to the registration endpoint, by result", {"result"}),
           kCounter);
  m->kv_indexed_blocks = must(
      r.int_gauge_family("vantu_router_kv_indexed_blocks", "KV blocks the router knows a server holds, all media", {"server"}),
      kCounter);
  m->kv_event_gaps_total = must(r.int_counter_family("vantu_router_kv_event_gaps_total",
                                                     "Times a server's KV event stream skipped or restarted", {"server"}),
                                kCounter);
  m->kv_event_lag_seconds = must(r.gauge_family("vantu_router_kv_event_lag_seconds",
                                                "Delay from a server creating a KV event batch to the router applying it", {"server"}),
                                 kCounter);
  m->kv_cached_fraction = must(
      r.histogram("vantu_router_kv_cached_fraction", "Share of the prompt the chosen server already held", fraction_buckets()),
      kCounter);
  // The signals have different units, such as servers and tokens, so a sum over this label means
  // nothing.
  m->pool = must(r.int_gauge_family("vantu_router_pool",
                                    "Pool totals: active servers, requests running and waiting on them, router requests in "
                                    "flight, prefill demand tokens, running decodes",
                                    {"signal"}),
                 kCounter);
  m->pool_utilization =
      must(r.gauge("vantu_router_pool_utilization", "Requests on active servers over their slots"), kCounter);
  m->window_seconds = must(r.gauge_family("vantu_router_window_seconds",
                                          "Recent latency quantiles over the signal window, from at most its latest 100000 samples",
                                          {"signal", "quantile"}),
                           kCounter);
  m->desired_servers =
      must(r.int_gauge("vantu_router_desired_servers", "Advisory server count for the current load and latency"), kCounter);
  m->handoff_probe_failures_total = must(
      r.int_counter("vantu_router_handoff_probe_failures_total", "Hand-off marker probes that could not ask the store about some or all of their keys"),
      kCounter);
  // These windows are separate from the similarly named histograms above, whose counts build up
  // for the life of the process. Being unregistered, they do not show in a scrape themselves.
  m->first_byte = std::make_shared<signals::SignalWindow>(signal_window);
  m->chunk_gap = std::make_shared<signals::SignalWindow>(signal_window);
  m->handoff_wait = std::make_shared<signals::SignalWindow>(signal_window);
  return m;
}

}  // namespace vantu_router::metrics
