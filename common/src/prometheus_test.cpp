/*
 * Exercises the metric kinds, the registry and the text encoder, mostly by comparing exact values
 * or exact text. Single-threaded tests feed a metric, then take a snapshot or encode it. The
 * concurrent ones run eight writer threads, join them and check totals that a lost or doubled
 * update would change. Registry tests go through families, where one set of label values leads to
 * one shared child. Two encoder tests also hand their output to parse_text, which is why the last
 * test checks that this reader refuses malformed input.
 */
#include "common/src/prometheus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "common/src/prometheus_test_parser.hpp"

namespace vantu::prometheus {
namespace {

using testing::parse_text;

TEST(PrometheusFormat, DoublesAreShortestPlainDecimals) {
  struct Case {
    double v;
    const char* text;
  };
  // Results are compared as text because numeric comparison would miss two cases: -0.0 equals 0.0,
  // and NaN equals nothing. The two sums show rounding that must stay visible: 0.1 + 0.2 is not
  // the double nearest 0.3, so the output needs all 17 digits.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {10, "10"},
      {2.5, "2.5"},
      {0.00005, "0.00005"},
      {0.1 + 0.1 * 2, "0.30000000000000004"},
      {0.1 + 0.1 * 6, "0.7000000000000001"},
      {65.536, "65.536"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      // Same length as "18446744073709552000" and exact, so the exact digits win.
      {18446744073709551615.0, "18446744073709551616"},
      {-3.25, "-3.25"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
  // Every finite result reads back as the same double.
  for (double v : {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456.789e-20}) {
    // The list includes both ends of the range: 5e-324 is the smallest positive double and
    // 1.7976931348623157e308 the largest. NaN cannot join it, since it would never compare equal
    // to itself.
    EXPECT_EQ(std::strtod(format_double(v).c_str(), nullptr), v);
  }
}

TEST(PrometheusFormat, Escaping) {
  // The line feed sits in an ordinary literal between two others because a raw string would keep
  // \n as two characters. The expected raw string relies on exactly that: one line feed in, a
  // backslash and an n out.
  EXPECT_EQ(escape_label_value(R"(a"b\c)"
                               "\n"
                               "d"),
            R"(a\"b\\c\nd)");
  // Bytes outside ASCII pass through unescaped.
  EXPECT_EQ(escape_label_value("plain é"), "plain é");
  // HELP keeps double quotes as they are.
  EXPECT_EQ(escape_help("x \"q\" \\ \n y"), R"(x "q" \\ \n y)");
}

TEST(PrometheusCounter, WholeAndFractionalIncrements) {
  Counter c;
  c.inc();
  c.inc_by(2);
  c.inc_by(0.25);
  c.inc_by(0.5);
  // 1 + 2 + 0.25 + 0.5; each term is an exact binary fraction, so plain equality works without a
  // tolerance.
  EXPECT_EQ(c.get(), 3.75);
  // A counter never goes down, and NaN does not poison it.
  c.inc_by(-1);
  c.inc_by(NAN);
  c.inc_by(-INFINITY);
  EXPECT_EQ(c.get(), 3.75);
  c.inc_by(1e300);  // beyond the integer word's exact range
  // The earlier 3.75 is far below the spacing of doubles near 1e300, so adding it changes nothing
  // and the total is exactly 1e300.
  EXPECT_EQ(c.get(), 1e300);

  IntCounter ic;
  ic.inc();
  ic.inc_by(41);
  EXPECT_EQ(ic.get(), 42u);
}

TEST(PrometheusGauge, SetAddSub) {
  Gauge g;
  g.set(5);
  g.add(2.5);
  g.sub(1);
  g.dec();
  g.inc();
  // 5 + 2.5 - 1 - 1 + 1 = 6.5. The set(-2) that follows replaces this value rather than adding to
  // it.
  EXPECT_EQ(g.get(), 6.5);
  g.set(-2);
  EXPECT_EQ(g.get(), -2);

  IntGauge ig;
  ig.add(3);
  ig.dec();
  ig.sub(10);
  EXPECT_EQ(ig.get(), -8);
}

TEST(PrometheusHistogram, BucketEdgesAndRepeatedScrapes) {
  // Three bounds give four cumulative entries, the last one for +Inf.
  Histogram h(std::make_shared<const std::vector<double>>(std::vector<double>{10, 50, 100}));
  h.observe(10);    // exactly a bound: that bucket
  h.observe(10.5);  // next bucket
  h.observe(-3);    // below the first bound
  h.observe(1000);  // only +Inf
  auto s = h.snapshot();
  // Entries are running totals: 10 and -3 fall in the first bucket (2), 10.5 in the second (3),
  // nothing in the third (still 3), and 1000 beyond the last bound (4).
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 3, 3, 4}));
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.sum, 10 + 10.5 - 3 + 1000);

  // Each scrape flips the hot set; totals must stay cumulative across scrapes.
  h.observe(60);
  auto s2 = h.snapshot();
  // 60 lies between 50 and 100, so just the last two entries grow by one.
  EXPECT_EQ(s2.cumulative, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  // A second scrape with no observation in between must return the same totals; counts left behind
  // in the other set would show up here as a drop.
  auto s3 = h.snapshot();
  EXPECT_EQ(s3.cumulative, s2.cumulative);
  EXPECT_EQ(s3.sum, s2.sum);
  h.observe(1);
  auto s4 = h.snapshot();
  EXPECT_EQ(s4.cumulative, (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(s4.count, 6u);

  // NaN reaches no finite bucket.
  h.observe(NAN);
  auto s5 = h.snapshot();
  // The NaN observation still counts, so +Inf goes from 6 to 7 while the sum turns into NaN.
  EXPECT_EQ(s5.cumulative, (std::vector<std::uint64_t>{3, 4, 5, 7}));
  EXPECT_TRUE(std::isnan(s5.sum));
}

// Scrapes a histogram continuously while eight threads write to it. Each snapshot must agree with
// itself: count, buckets and sum have to describe the same set of observations, not a half-applied
// one.
TEST(PrometheusHistogram, ConcurrentObserversAndScrapesAgree) {
  Histogram h(std::make_shared<const std::vector<double>>(std::vector<double>{1, 2, 3}));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> scrapes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Overlap with scrapes even on a loaded machine where the scraper starts late.
      while (scrapes.load() == 0) std::this_thread::yield();
      // The values cycle through 0.5, 1.5, 2.5 and 3.5, one per bucket. 20000 is a multiple of 4,
      // so each thread adds 5000 to each bucket whatever its starting offset t.
      for (int i = 0; i < kPerThread; ++i) h.observe(static_cast<double>((i + t) % 4) + 0.5);
    });
  }
  std::vector<std::uint64_t> last(4, 0);
  std::thread scraper([&] {
    while (!stop.load()) {
      auto s = h.snapshot();
      // Counted before the assertions because the observers spin until it is non-zero. A failed
      // ASSERT leaves just this lambda, and by then the observers have been released.
      ++scrapes;
      ASSERT_EQ(s.cumulative.back(), s.count);
      double weighted = 0;
      std::uint64_t prev = 0;
      for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
        // No bucket may fall between two scrapes, since the totals are cumulative over the
        // histogram's life.
        ASSERT_GE(s.cumulative[i], last[i]);
        // Rebuilds the sum from the buckets. Cumulative counts {2, 3, 3, 5} mean 2, 1, 0 and 2
        // observations, giving 2*0.5 + 1*1.5 + 0*2.5 + 2*3.5 = 9.5.
        weighted += static_cast<double>(s.cumulative[i] - prev) * (static_cast<double>(i) + 0.5);
        prev = s.cumulative[i];
      }
      // Values are bucket midpoints, so the sum is exact and must match the buckets.
      ASSERT_EQ(s.sum, weighted);
      last = s.cumulative;
    }
  });
  // The observers are joined before stop is set. In the other order the scraper could quit before
  // its first snapshot and leave the observers spinning forever.
  for (auto& t : threads) t.join();
  stop = true;
  scraper.join();
  auto s = h.snapshot();
  EXPECT_EQ(s.count, static_cast<std::uint64_t>(kThreads * kPerThread));
  // 8 threads times 5000 observations is 40000 per bucket, accumulated.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{40000, 80000, 120000, 160000}));
  EXPECT_GT(scrapes.load(), 0u);
}

TEST(PrometheusCounter, ConcurrentIncrementsAreExact) {
  Counter c;
  Gauge g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.inc();
        // Whole and fractional increments are mixed so that both kinds race on one counter. The
        // total is 8 * 10000 * 1.5 = 120000, with no rounding because the steps are multiples of
        // 0.5.
        c.inc_by(0.5);
        g.add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.get(), 120000.0);
  EXPECT_EQ(g.get(), 80000.0);
}

// Builds options whose clock reads the caller's variable, so a test moves time by changing *now.
// The lambda keeps the pointer, so the variable must outlive any Summary using these options.
SummaryOptions fake_clock_options(std::chrono::steady_clock::time_point* now) {
  SummaryOptions o;
  o.quantiles = {0, 0.5, 0.9, 1};
  o.max_age = std::chrono::seconds(10);
  o.capacity = 100;
  o.clock = [now] { return *now; };
  return o;
}

TEST(PrometheusSummary, QuantilesOverTheWindow) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Summary s(std::make_shared<const SummaryOptions>(fake_clock_options(&now)));
  auto empty = s.snapshot();
  // An empty window still yields one entry per configured quantile, each NaN.
  ASSERT_EQ(empty.values.size(), 4u);
  for (double v : empty.values) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(empty.count, 0u);

  // Fed in descending order, so the quantiles come out right only if the samples are ordered by
  // value and not by arrival.
  for (int i = 10; i >= 1; --i) s.observe(i);
  auto a = s.snapshot();
  // With ten samples, 0.5 selects the fifth smallest and 0.9 the ninth; 0 and 1 select the two
  // extremes. Results are observed values, not interpolated ones.
  EXPECT_EQ(a.values, (std::vector<double>{1, 5, 9, 10}));
  EXPECT_EQ(a.sum, 55);
  EXPECT_EQ(a.count, 10u);

  // Old samples leave the quantiles, never the sum and count.
  now += std::chrono::seconds(11);
  s.observe(100);
  auto b = s.snapshot();
  // Eleven seconds exceed the ten-second max_age, so the first ten samples are gone and 100
  // answers all four quantiles. The count still goes from 10 to 11 and the sum from 55 to 155.
  EXPECT_EQ(b.values, (std::vector<double>{100, 100, 100, 100}));
  EXPECT_EQ(b.count, 11u);
  EXPECT_EQ(b.sum, 155);

  // Beyond capacity the oldest samples are overwritten.
  for (int i = 0; i < 250; ++i) s.observe(i);
  auto c = s.snapshot();
  // The capacity is 100, so of the values 0 to 249 the last hundred remain, 150 to 249. The clock
  // did not move, so age plays no part here.
  EXPECT_EQ(c.values.front(), 150);
  EXPECT_EQ(c.values.back(), 249);
}

TEST(PrometheusRegistry, RejectsBadDefinitions) {
  Registry r;
  // Must succeed first: the duplicate-name case below depends on this name being taken.
  ASSERT_TRUE(r.counter("a_total", "help"));
  struct Case {
    const char* what;
    Status st;
  };
  // Reduces results holding different metric types to one Status, keeping the error and dropping
  // the handle, so they fit in one table.
  auto status = [](auto res) -> Status {
    if (res) return {};
    return std::unexpected(res.error());
  };
  // The registrations run while this array is being initialised, before the loop. Each case uses
  // its own name, so none can fail merely for repeating an earlier one.
  const Case cases[] = {
      {"duplicate name", status(r.gauge("a_total", "again"))},
      {"empty name", status(r.counter("", "h"))},
      {"leading digit", status(r.counter("1abc", "h"))},
      {"bad character", status(r.counter("a-b", "h"))},
      {"bad label name", status(r.counter_family("b", "h", {"x:y"}))},
      {"reserved label", status(r.counter_family("c", "h", {"__name"}))},
      {"duplicate label", status(r.counter_family("d", "h", {"x", "x"}))},
      {"le on a histogram", status(r.histogram_family("e", "h", {"le"}, {1}))},
      {"quantile on a summary", status(r.summary_family("f", "h", {"quantile"}))},
      {"bounds not increasing", status(r.histogram("g", "h", {1, 1}))},
      {"NaN bound", status(r.histogram("i", "h", {1, NAN}))},
      {"quantile above 1", status(r.summary("j", "h", SummaryOptions{.quantiles = {0.5, 1.5}, .clock = {}}))},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.st) << c.what;
  // Nothing half-registered is left behind by the failures.
  EXPECT_EQ(r.names(), std::vector<std::string>{"a_total"});
  // `le` is fine outside histograms; a trailing +Inf bound is implied and accepted.
  EXPECT_TRUE(r.counter_family("k", "h", {"le"}));
  auto h = r.histogram("l", "h", {1, 2, INFINITY});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->bounds(), (std::vector<double>{1, 2}));
}

TEST(PrometheusFamily, ChildrenOnFirstUseAndRemoval) {
  Registry r;
  auto fam = *r.int_gauge_family("g", "help", {"server"});
  EXPECT_TRUE(r.gather().empty()) << "a labelled family without series is not exposed";
  auto a = fam->with_label_values({"a"});
  auto a2 = fam->with_label_values({"a"});
  // Equal label values must lead to the same child, not to two series with identical labels.
  EXPECT_EQ(a, a2);
  a->set(3);
  EXPECT_EQ(fam->child_count(), 1u);
  EXPECT_EQ(r.encode(), "# HELP g help\n# TYPE g gauge\ng{server=\"a\"} 3\n");
  EXPECT_TRUE(fam->remove({"a"}));
  EXPECT_FALSE(fam->remove({"a"}));
  // Removing the last series also takes the HELP and TYPE lines out of the output.
  EXPECT_EQ(r.encode(), "");
  // A new child of the same labels starts again from zero.
  EXPECT_EQ(fam->with_label_values({"a"})->get(), 0);
}

TEST(PrometheusFamily, ConcurrentFirstUseMakesOneChild) {
  Registry r;
  auto fam = *r.counter_family("c_total", "h", {"op", "step"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string step = std::to_string(i % 50);
        // 50 is even, so i has the parity of its step and the branch depends on the step and the
        // thread. For each step, four threads use one call and four the other, making both race to
        // create the same child.
        if ((i + t) % 2)
          fam->with_label_values({"get", step})->inc();
        else
          fam->with_child({"get", step}, [](Counter& c) { c.inc(); });
      }
    });
  }
  for (auto& t : threads) t.join();
  // 50 distinct steps make 50 children. Each thread visits a step 2000 / 50 = 40 times, so each
  // child ends at 8 * 40 = 320; an increment made on a discarded duplicate would be missing.
  EXPECT_EQ(fam->child_count(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(fam->with_label_values({"get", std::to_string(i)})->get(), 320.0);
}

TEST(PrometheusFamilyDeathTest, WrongLabelCountAborts) {
  Registry r;
  auto fam = *r.counter_family("c", "h", {"op", "step"});
  // The statement runs in a separate process, and the text is matched against what that process
  // writes to stderr before dying.
  EXPECT_DEATH(fam->with_label_values({"get"}), "takes 2 label values");
}

TEST(PrometheusEncode, OrderingLabelsAndKinds) {
  Registry r;
  // Registered out of name order; gathered in name order.
  auto z = *r.counter("z_total", "last");
  // Label values are passed in this declared order, signal first, although the output sorts the
  // pairs by name. A gauge may use the label quantile, which a summary may not.
  auto win = *r.gauge_family("w_seconds", "windows", {"signal", "quantile"});
  auto hist = *r.histogram_family("h_seconds", "lat", {"op"}, {0.001, 0.25});
  auto sum = *r.summary_family("s_seconds", "", {"op", "step"}, SummaryOptions{.quantiles = {0.5, 1}, .clock = {}});
  // Has no labels, so it is exposed with zero counts without any observation, unlike a labelled
  // family that has no children yet.
  auto untouched = *r.histogram("a_us", "a \"quoted\" help\nsecond line \\ end", {10});
  z->inc_by(7);
  win->with_label_values({"first_byte", "0.9"})->set(0.5);
  win->with_label_values({"chunk_gap", "0.5"})->set(0.25);
  win->with_label_values({"chunk_gap", "0.9"})->set(1);
  hist->with_label_values({"put"})->observe(0.1);
  hist->with_label_values({"get"})->observe(0.001);
  hist->with_label_values({"get"})->observe(9);
  sum->with_label_values({"get", "total"})->observe(2);
  sum->with_label_values({"get", "total"})->observe(4);
  (void)untouched;

  // The le and quantile labels the encoder adds come after the family's own labels. The summary
  // was registered with empty help, so it has a TYPE line but no HELP line.
  const std::string want =
      "# HELP a_us a \"quoted\" help\\nsecond line \\\\ end\n"
      "# TYPE a_us histogram\n"
      "a_us_bucket{le=\"10\"} 0\n"
      "a_us_bucket{le=\"+Inf\"} 0\n"
      "a_us_sum 0\n"
      "a_us_count 0\n"
      "# HELP h_seconds lat\n"
      "# TYPE h_seconds histogram\n"
      "h_seconds_bucket{op=\"get\",le=\"0.001\"} 1\n"
      "h_seconds_bucket{op=\"get\",le=\"0.25\"} 1\n"
      "h_seconds_bucket{op=\"get\",le=\"+Inf\"} 2\n"
      "h_seconds_sum{op=\"get\"} 9.001\n"
      "h_seconds_count{op=\"get\"} 2\n"
      "h_seconds_bucket{op=\"put\",le=\"0.001\"} 0\n"
      "h_seconds_bucket{op=\"put\",le=\"0.25\"} 1\n"
      "h_seconds_bucket{op=\"put\",le=\"+Inf\"} 1\n"
      "h_seconds_sum{op=\"put\"} 0.1\n"
      "h_seconds_count{op=\"put\"} 1\n"
      "# TYPE s_seconds summary\n"
      "s_seconds{op=\"get\",step=\"total\",quantile=\"0.5\"} 2\n"
      "s_seconds{op=\"get\",step=\"total\",quantile=\"1\"} 4\n"
      "s_seconds_sum{op=\"get\",step=\"total\"} 6\n"
      "s_seconds_count{op=\"get\",step=\"total\"} 2\n"
      "# HELP w_seconds windows\n"
      "# TYPE w_seconds gauge\n"
      // Label pairs in name order (quantile before signal); series sorted the same way.
      "w_seconds{quantile=\"0.5\",signal=\"chunk_gap\"} 0.25\n"
      "w_seconds{quantile=\"0.9\",signal=\"chunk_gap\"} 1\n"
      "w_seconds{quantile=\"0.9\",signal=\"first_byte\"} 0.5\n"
      "# HELP z_total last\n"
      "# TYPE z_total counter\n"
      "z_total 7\n";
  const std::string got = r.encode();
  EXPECT_EQ(got, want);
  auto parsed = parse_text(got);
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ(parsed.family("a_us")->help, "a \"quoted\" help\nsecond line \\ end");
}

TEST(PrometheusEncode, HostileLabelValuesRoundTrip) {
  Registry r;
  auto fam = *r.counter_family("req_total", "h", {"path"});
  // Includes characters that have a meaning in the format, such as "},{=", which would end the
  // label set early if quoting were ignored.
  const std::vector<std::string> values = {"/v1/\"metrics\"", "back\\slash", "new\nline", "\\\"\n\\n", "", "},{=",
                                           "ünïcödé"};
  for (const auto& v : values) fam->with_label_values({v})->inc();
  const std::string text = r.encode();
  EXPECT_NE(text.find(R"(req_total{path="/v1/\"metrics\""} 1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(req_total{path="back\\slash"} 1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(req_total{path="new\nline"} 1)"), std::string::npos) << text;
  auto parsed = parse_text(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error << "\n" << text;
  std::vector<std::string> seen;
  for (const auto& s : parsed.family("req_total")->samples) seen.push_back(s.labels.at("path"));
  std::vector<std::string> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // Checks two things at once: the values survive escaping and parsing, and the series appear in
  // sorted order, since seen keeps the order of the text.
  EXPECT_EQ(seen, sorted);
}

TEST(PrometheusEncode, IntegerKindsKeepFullPrecision) {
  Registry r;
  auto c = *r.int_counter("big_total", "h");
  auto g = *r.int_gauge("neg", "h");
  // 2^64 - 1 and, on the next line, -(2^53 + 1) have no exact double. Going through one would
  // print ...616 and ...992 instead.
  c->inc_by(18446744073709551615ull);
  g->set(-9007199254740993);
  EXPECT_EQ(r.encode(),
            "# HELP big_total h\n# TYPE big_total counter\nbig_total 18446744073709551615\n"
            "# HELP neg h\n# TYPE neg gauge\nneg -9007199254740993\n");
}

TEST(PrometheusTestParser, RejectsMalformedText) {
  // The parser is the oracle of the other tests; make sure it does refuse what it should.
  const char* bad[] = {
      "x 1",                                                     // no final newline
      "x{a=\"1} 1\n",                                            // unterminated value
      "x{a=\"\\t\"} 1\n",                                        // unknown escape
      "x{a=\"1\",a=\"2\"} 1\n",                                  // duplicate label
      "x abc\n",                                                 // bad value
      "# TYPE x counter\n# TYPE x counter\nx 1\n",              // second TYPE
      "x 1\ny 1\nx 2\n",                                         // family resumed
      "x 1\nx 2\n",                                              // duplicate series
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",  // decreasing
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 1\n",   // no +Inf
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 1\n",  // +Inf != count
  };
  // A text that parse_text accepted by mistake is printed with the failure.
  for (const char* text : bad) EXPECT_FALSE(parse_text(text).ok()) << text;
  // Forms that must stay accepted: a free comment, a comma after the last label and a timestamp
  // after the value.
  EXPECT_TRUE(parse_text("# a comment\nx{a=\"1\",} 1 1700000000000\n").ok());
}

}  // namespace
}  // namespace vantu::prometheus
