/*
 * Checks the router's metrics through the text a scraper would read as well as through the
 * handles. Each test builds its own RouterMetrics, records through its fields, then encodes the
 * registry and either parses the result or searches it for exact lines. Between them the tests pin
 * family names, kinds, help texts and registration order, the histogram bounds and their spelling,
 * the clamping of unsigned values, and the agreement of buckets, sum and count while other threads
 * observe. No state is shared between tests, so counts start from zero in each.
 */
#include "router/src/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/src/prometheus_test_parser.hpp"

namespace vantu_router::metrics {
namespace {

namespace pt = vantu::prometheus::testing;

// The window length is arbitrary here, since none of these tests reads the signal windows.
std::shared_ptr<RouterMetrics> make() { return RouterMetrics::build(std::chrono::seconds(60)); }

pt::ParseResult scrape(const RouterMetrics& m) {
  auto r = pt::parse_text(m.registry->encode());
  // This is EXPECT rather than ASSERT because the fatal form can only be used in a function that
  // returns void. After a parse failure the caller therefore still goes on with whatever was
  // parsed.
  EXPECT_TRUE(r.ok()) << r.error;
  return r;
}

// Scrapes twice: once untouched, to see which families appear by themselves, and once after each
// labelled family has been given a series.
TEST(RouterMetrics, FamiliesNamesKindsHelp) {
  auto m = make();
  // Unlabelled families are there from the first scrape; labelled ones only once a series exists.
  auto first = scrape(*m);
  std::vector<std::string> names;
  for (const auto& f : first.families) names.push_back(f.name);
  // The scrape lists families by name, not in the order of registration:
  // vantu_router_desired_servers comes first here although build registers it near the end.
  EXPECT_EQ(names, (std::vector<std::string>{"vantu_router_desired_servers", "vantu_router_handoff_probe_failures_total",
                                             "vantu_router_kv_cached_fraction",
                                             "vantu_router_pool_utilization", "vantu_router_prefill_seconds",
                                             "vantu_router_prefill_tokens_pending", "vantu_router_unavailable_total"}));

  // One series for each of the 18 labelled families; with the 7 unlabelled ones above, that makes
  // the 25 expected below. A labelled family left out here would be missing from the second
  // scrape.
  m->requests_total->with_label_values({"split", "ok"})->inc();
  m->handoff_wait_seconds->with_label_values({"ok"})->observe(1);
  m->first_byte_seconds->with_label_values({"split"})->observe(1);
  m->request_seconds->with_label_values({"split"})->observe(1);
  m->upstream_errors_total->with_label_values({"decode"})->inc();
  m->server_inflight->with_label_values({"http://a:80"})->inc();
  m->server_healthy->with_label_values({"http://a:80"})->set(1);
  m->server_load->with_label_values({"http://a:80"})->set(3);
  m->server_prefill_lean->with_label_values({"http://a:80"})->set(1);
  m->lean_flips_total->with_label_values({"http://a:80", "decode"})->inc();
  m->servers->with_label_values({"static", "active"})->set(1);
  m->join_rejections_total->with_label_values({"http://a:80"})->inc();
  m->registrations_total->with_label_values({"registered"})->inc();
  m->kv_indexed_blocks->with_label_values({"http://a:80"})->set(9);
  m->kv_event_gaps_total->with_label_values({"http://a:80"})->inc();
  m->kv_event_lag_seconds->with_label_values({"http://a:80"})->set(0.25);
  m->pool->with_label_values({"active_servers"})->set(1);
  m->window_seconds->with_label_values({"first_byte", "0.9"})->set(0.5);

  struct Want {
    const char* name;
    const char* type;
    const char* help;
  };
  // Rows must stand in the order in which build registers the families, because the loop below
  // matches them to the registry's names by index.
  const std::vector<Want> want = {
      {"vantu_router_requests_total", "counter", "Requests routed, by role decision and hand-off result"},
      {"vantu_router_prefill_seconds", "histogram", "Time from arrival to the prefill response"},
      {"vantu_router_handoff_wait_seconds", "histogram", "Time spent waiting for the hand-off marker"},
      {"vantu_router_first_byte_seconds", "histogram", "Time from arrival to the first response byte"},
      {"vantu_router_request_seconds", "histogram", "Time from arrival to the end of the response"},
      {"vantu_router_upstream_errors_total", "counter", "vLLM calls that failed before a response"},
      {"vantu_router_unavailable_total", "counter", "Requests refused because no healthy server could take them"},
      {"vantu_router_server_inflight", "gauge", "Requests the router has in flight on a server"},
      {"vantu_router_server_healthy", "gauge", "1 when the server passes its health check"},
      {"vantu_router_server_load", "gauge", "Running plus waiting requests reported by the server"},
      {"vantu_router_server_prefill_lean", "gauge", "1 when the server leans to prefill, 0 when it leans to decode"},
      {"vantu_router_lean_flips_total", "counter", "Times a server changed its lean"},
      {"vantu_router_prefill_tokens_pending", "gauge", "Estimated prompt tokens of requests in prefill"},
      {"vantu_router_servers", "gauge", "Servers the router knows, by where it learned of them and their state"},
      {"vantu_router_join_rejections_total", "counter", "Times a server was kept out for serving another model than the pool"},
      {"vantu_router_registrations_total", "counter", "Calls to the registration endpoint, by result"},
      {"vantu_router_kv_indexed_blocks", "gauge", "KV blocks the router knows a server holds, all media"},
      {"vantu_router_kv_event_gaps_total", "counter", "Times a server's KV event stream skipped or restarted"},
      {"vantu_router_kv_event_lag_seconds", "gauge", "Delay from a server creating a KV event batch to the router applying it"},
      {"vantu_router_kv_cached_fraction", "histogram", "Share of the prompt the chosen server already held"},
      {"vantu_router_pool", "gauge",
       "Pool totals: active servers, requests running and waiting on them, router requests in flight, prefill demand tokens, "
       "running decodes"},
      {"vantu_router_pool_utilization", "gauge", "Requests on active servers over their slots"},
      {"vantu_router_window_seconds", "gauge",
       "Recent latency quantiles over the signal window, from at most its latest 100000 samples"},
      {"vantu_router_desired_servers", "gauge", "Advisory server count for the current load and latency"},
      {"vantu_router_handoff_probe_failures_total", "counter",
       "Hand-off marker probes that could not ask the store about some or all of their keys"},
  };
  auto all = scrape(*m);
  // The loop below walks the rows of the table, so it would not notice a family registered after
  // the last row. The fixed counts catch that.
  ASSERT_EQ(all.families.size(), 25u);
  EXPECT_EQ(m->registry->names().size(), 25u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(m->registry->names()[i], want[i].name);  // registered in table order
    // Looked up by name, since the position in the scrape differs from the row number.
    const auto* f = all.family(want[i].name);
    // Fatal, because the pointer is dereferenced next.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, want[i].type);
    EXPECT_EQ(f->help, want[i].help);
  }
  // Labels are written in name order: quantile before signal.
  EXPECT_NE(m->registry->encode().find("vantu_router_window_seconds{quantile=\"0.9\",signal=\"first_byte\"} 0.5\n"),
            std::string::npos);
}

TEST(RouterMetrics, BucketsAndTheirBounds) {
  auto lat = latency_buckets();
  ASSERT_EQ(lat.size(), 17u);
  EXPECT_EQ(lat.front(), 0.001);
  // Exact comparison is sound here: doubling a binary float changes only its exponent.
  for (std::size_t i = 1; i < lat.size(); ++i) EXPECT_EQ(lat[i], lat[i - 1] * 2);
  EXPECT_EQ(vantu::prometheus::format_double(lat.back()), "65.536");

  auto m = make();
  // Falls on a bound, 0.001 doubled eight times. Bounds are inclusive, so it counts under 0.256
  // but not under 0.128.
  m->prefill_seconds->observe(0.256);
  // Lies above the last finite bound, 65.536, so only the +Inf bucket takes it in. That bucket
  // then reads 2 while the one before it stays at 1.
  m->prefill_seconds->observe(70);
  // The third bound is slightly above 0.3, so this value is counted there and not only from 0.4
  // on. Buckets are cumulative, so each later one includes it too.
  m->kv_cached_fraction->observe(0.3);
  // The last bound is exactly 1, so a fully cached prompt still lands in a finite bucket.
  m->kv_cached_fraction->observe(1.0);
  const std::string text = m->registry->encode();
  EXPECT_NE(text.find("vantu_router_prefill_seconds_bucket{le=\"0.128\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("vantu_router_prefill_seconds_bucket{le=\"0.256\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("vantu_router_prefill_seconds_bucket{le=\"65.536\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("vantu_router_prefill_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("vantu_router_prefill_seconds_sum 70.256\n"), std::string::npos);

  // The fraction family, whole: one spelling of each bound, "1" for the last.
  const std::string golden =
      "# HELP vantu_router_kv_cached_fraction Share of the prompt the chosen server already held\n"
      "# TYPE vantu_router_kv_cached_fraction histogram\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.1\"} 0\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.2\"} 0\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.30000000000000004\"} 1\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.4\"} 1\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.5\"} 1\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.6\"} 1\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.7000000000000001\"} 1\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.8\"} 1\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"0.9\"} 1\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"1\"} 2\n"
      "vantu_router_kv_cached_fraction_bucket{le=\"+Inf\"} 2\n"
      "vantu_router_kv_cached_fraction_sum 1.3\n"
      "vantu_router_kv_cached_fraction_count 2\n";
  // Searching for the whole block as one string also proves that its lines are adjacent and in
  // this order, with no extra bucket between them.
  EXPECT_NE(text.find(golden), std::string::npos) << text;
}

TEST(RouterMetrics, UnsignedValuesClampInSignedGauges) {
  auto m = make();
  // A plain conversion of this value to a signed integer would give -1, which would read as a
  // negative server count.
  set_clamped(*m->desired_servers, UINT64_MAX);
  EXPECT_EQ(m->desired_servers->get(), INT64_MAX);
  // A small value passes through unchanged, and the gauge does not stick at its earlier maximum.
  set_clamped(*m->desired_servers, 7);
  EXPECT_EQ(m->desired_servers->get(), 7);
  // This is 2^63, the smallest value that needs clamping. The cast comes before the addition
  // because adding 1 to the signed maximum would overflow.
  EXPECT_EQ(clamp_to_i64(static_cast<std::uint64_t>(INT64_MAX) + 1), INT64_MAX);
}

// Observers on eight threads while a scraper reads: every scrape's buckets, sum and count cover
// the same observations.
TEST(RouterMetrics, ScrapesAreConsistentUnderConcurrentObservations) {
  auto m = make();
  // Creating the series before the threads start means that even the first scrape finds the
  // family.
  auto series = m->request_seconds->with_label_values({"split"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The bound 1.024 separates the two values, so the bucket counts alone tell how many of each
      // were observed. Sums of them stay exact in any order of addition, which is what allows the
      // equality check on the sum below.
      const double v = t % 2 ? 0.5 : 2.0;  // two buckets; both exact in binary
      while (!stop.load(std::memory_order_relaxed)) series->observe(v);
    });
  std::uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = scrape(*m);
    const auto* f = r.family("vantu_router_request_seconds");
    ASSERT_NE(f, nullptr);
    // The starting values for the +Inf bucket and the count differ, so if both samples were
    // missing the equality check would fail rather than pass.
    double inf = -1, count = -2, sum = -1, below_one = -1;
    for (const auto& s : f->samples) {
      if (s.name.ends_with("_bucket") && s.labels.at("le") == "+Inf") inf = s.value;
      // Being cumulative, this bucket holds the observations of 0.5 and none of 2.0.
      if (s.name.ends_with("_bucket") && s.labels.at("le") == "1.024") below_one = s.value;
      if (s.name.ends_with("_count")) count = s.value;
      if (s.name.ends_with("_sum")) sum = s.value;
    }
    ASSERT_EQ(inf, count);
    // With three observations of 0.5 and two of 2.0, the count is 5, this bucket holds 3 and the
    // sum must be 1.5 + 4 = 5.5. A scrape that caught a sum without its matching bucket would
    // break the equality.
    ASSERT_EQ(sum, below_one * 0.5 + (count - below_one) * 2.0);
    // Counts may not go backwards between scrapes. Equality is allowed, since nothing need have
    // been observed in between.
    ASSERT_GE(static_cast<std::uint64_t>(count), last);
    last = static_cast<std::uint64_t>(count);
  }
  // Each thread finishes the observation it is making, then sees the flag and leaves its loop. The
  // flag guards no other data, so the relaxed load there is enough.
  stop = true;
  for (auto& t : threads) t.join();
  // Without any observation the checks above would hold trivially as 0 = 0, so this shows that the
  // last scrape saw real data.
  EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace vantu_router::metrics
