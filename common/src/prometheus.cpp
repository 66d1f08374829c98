/*
 * Stores metric values, checks metric definitions and renders everything as Prometheus text.
 * Counters and histograms are spread over cache-line-separated stripes that a read adds up, while
 * a summary keeps recent samples in a ring behind a mutex. A Registry function validates its
 * input, builds a collector and registers it under a unique name. A scrape runs from encode
 * through gather, which snapshots and sorts the families, to encode_text. Label values stay in
 * declaration order throughout; name_order supplies the index that sorting and printing use to
 * present them by label name.
 */
#include "common/src/prometheus.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <thread>

#include <fmt/format.h>

namespace vantu::prometheus {

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
    case MetricType::summary:
      return "summary";
  }
  // Reached only for a value that none of the cases handles.
  return "untyped";
}

// ---- striped words, counters ---------------------------------------------------------------

namespace detail {

// The number of stripes is the hardware thread count rounded up to a power of two and capped at
// kMaxStripes: 6 threads give 8, unless the cap is lower. hardware_concurrency may report 0 when
// it does not know, hence the floor of 1. The static makes the choice once per process, so the
// result never changes between calls.
std::size_t stripe_count() noexcept {
  static const std::size_t n = [] {
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::min(kMaxStripes, std::bit_ceil(hw));
  }();
  return n;
}

// Hands out consecutive numbers. They are not limited to stripe_count(), so a caller has to reduce
// one before using it as a stripe index. Relaxed order is enough because only the uniqueness of
// the number matters.
std::size_t next_thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {
constexpr std::size_t kLineWords = 64 / sizeof(std::uint64_t);
}

StripedWords::StripedWords(std::size_t stripes, std::size_t words)
    : stripes_(stripes), stride_((words + kLineWords - 1) / kLineWords * kLineWords) {
  // One spare line to move the first run onto a cache-line boundary; the array is zeroed.
  storage_ = std::make_unique<std::atomic<std::uint64_t>[]>(stripes_ * stride_ + kLineWords);
  // The skip is in words: an address 16 bytes past a line boundary gives (64 - 16) / 8 = 6, and an
  // aligned one gives 0. It is at most 7 for 8-byte-aligned storage, so the spare line always
  // covers it. base_ points into storage_ and is valid only as long as that array lives. Because
  // stride_ is a whole number of lines (10 words become 16), no two stripes share a line and their
  // writers do not slow each other down.
  auto addr = reinterpret_cast<std::uintptr_t>(storage_.get());
  const std::size_t skip = ((64 - addr % 64) % 64) / sizeof(std::uint64_t);
  base_ = storage_.get() + skip;
}

}  // namespace detail

// Word 0 of a stripe holds a whole-number part and word 1 the bits of a double; zeroed words
// therefore read as 0 and 0.0. Whole parts are added as integers and converted once, so small
// steps are not lost to rounding along the way. The stripes are read one after another, so
// increments that run meanwhile may or may not be included.
double Counter::get() const noexcept {
  std::uint64_t whole = 0;
  double frac = 0;
  for (std::size_t s = 0; s < words_.stripes(); ++s) {
    const auto* w = words_.run(s);
    whole += w[0].load(std::memory_order_relaxed);
    frac += std::bit_cast<double>(w[1].load(std::memory_order_relaxed));
  }
  return static_cast<double>(whole) + frac;
}

// Adds the first word of each stripe, with the same loose timing as Counter::get. Unsigned
// arithmetic wraps modulo 2^64.
std::uint64_t IntCounter::get() const noexcept {
  std::uint64_t n = 0;
  for (std::size_t s = 0; s < words_.stripes(); ++s) n += words_.run(s)[0].load(std::memory_order_relaxed);
  return n;
}

// ---- histogram ------------------------------------------------------------------------------

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), words_(detail::stripe_count(), kBuckets + 2 * (bounds_->size() + 1)) {}

// Each stripe has two sets of buckets, sum and done-count. The top bit of kStarted selects the hot
// set that new observations use, and the lower 63 bits count observations started. A scrape flips
// the bit, waits until the cold set is complete, reads it, folds it into the hot set and clears
// it. Count, sum and buckets of a stripe therefore describe the same observations, without a lock
// on the observing side.
HistogramSnapshot Histogram::snapshot() const {
  constexpr std::uint64_t kHotBit = std::uint64_t{1} << 63;
  const std::size_t n = bounds_->size() + 1;
  HistogramSnapshot s;
  s.cumulative.assign(n, 0);

  // One scrape at a time: a second flip during the drain would make the cold set hot again while
  // it is being read and cleared.
  std::lock_guard lock(scrape_mu_);
  for (std::size_t st = 0; st < words_.stripes(); ++st) {
    std::atomic<std::uint64_t>* w = words_.run(st);
    // Flip the hot set; observations that started before see the old index.
    const std::uint64_t before = w[kStarted].fetch_add(kHotBit, std::memory_order_acq_rel);
    // Adding the top bit toggles it, since the carry out of bit 63 is lost and the lower bits stay
    // as they were. For example, before = 2^63 + 5 means 5 observations started, set 1 was in use
    // and is now cold, and set 0 is hot.
    const std::uint64_t count = before & ~kHotBit;
    const std::size_t cold = before >> 63;
    const std::size_t hot = cold ^ 1;
    // Observations in flight on the cold set finish within a few instructions.
    for (unsigned spins = 0; w[kDone + cold].load(std::memory_order_acquire) != count; ++spins) {
      // An observing thread may have been descheduled between its start and its finish, so after a
      // short spin the scrape gives up the processor to let it run.
      if (spins > 64) std::this_thread::yield();
    }
    // The buckets of the two sets lie one after the other, n words each. With n = 4 and cold = 1,
    // the cold buckets start at kBuckets + 4 and the hot ones at kBuckets.
    std::atomic<std::uint64_t>* cold_b = w + kBuckets + cold * n;
    std::atomic<std::uint64_t>* hot_b = w + kBuckets + hot * n;
    for (std::size_t i = 0; i < n; ++i) {
      // Relaxed access is enough here because the acquire load of kDone has already seen the set
      // complete. That relies on an observation writing its bucket and sum before a releasing
      // increment of kDone.
      const std::uint64_t b = cold_b[i].load(std::memory_order_relaxed);
      s.cumulative[i] += b;
      // Fold into the hot set so that it stays cumulative, then clear the cold one.
      hot_b[i].fetch_add(b, std::memory_order_relaxed);
      cold_b[i].store(0, std::memory_order_relaxed);
    }
    const double sum = std::bit_cast<double>(w[kSum + cold].load(std::memory_order_relaxed));
    s.sum += sum;
    s.count += count;
    // Observers may be adding to the hot sum at the same moment, so this has to be an atomic add
    // and not a load and a store. Storing integer 0 in the cold word is the bit pattern of 0.0.
    detail::atomic_add_double(w[kSum + hot], sum);
    w[kSum + cold].store(0, std::memory_order_relaxed);
    // kStarted is never reset, so the hot set's kDone has to take over the full count. Say 5
    // observations were drained and 2 more arrive: kStarted holds 7, and kDone of the new set
    // reaches 5 + 2 = 7. Without this step the next scrape would wait for a total that never
    // comes.
    w[kDone + hot].fetch_add(count, std::memory_order_release);
    w[kDone + cold].store(0, std::memory_order_relaxed);
  }
  // Up to here the entries are counts per bucket; the running sum makes them cumulative, so 2, 3,
  // 1 becomes 2, 5, 6.
  for (std::size_t i = 1; i < n; ++i) s.cumulative[i] += s.cumulative[i - 1];
  return s;
}

// ---- summary --------------------------------------------------------------------------------

Summary::Summary(std::shared_ptr<const SummaryOptions> options) : options_(std::move(options)) {
  // A capacity of 0 is treated as 1 here and in observe, so the ring always has a slot and the
  // modulo there never divides by zero.
  ring_.reserve(std::max<std::size_t>(options_->capacity, 1));
}

std::chrono::steady_clock::time_point Summary::now() const {
  return options_->clock ? options_->clock() : std::chrono::steady_clock::now();
}

// The ring grows to its capacity and then overwrites the oldest slot. With capacity 3, the fourth
// sample replaces index 0 and next_ becomes 1. sum_ and count_ cover all observations ever made,
// including those that were overwritten or have aged out.
void Summary::observe(double v) {
  // The time is read before taking the lock, which keeps a supplied clock function out of the
  // critical section. Racing threads may thus store samples slightly out of time order; snapshot
  // tests each sample's own time and does not depend on the order.
  const auto at = now();
  const std::size_t cap = std::max<std::size_t>(options_->capacity, 1);
  std::lock_guard lock(mu_);
  if (ring_.size() < cap) {
    ring_.push_back({at, v});
  } else {
    ring_[next_] = {at, v};
    next_ = (next_ + 1) % cap;
  }
  sum_ += v;
  ++count_;
}

// Copies the samples under the lock and sorts the copy after releasing it, so observers do not
// wait for the sort. A sample exactly max_age old still counts. NaN is left out because std::sort
// needs a consistent ordering, which NaN comparisons do not give. The result has one value per
// configured quantile, in the same order, and encode_text pairs them by index.
SummarySnapshot Summary::snapshot() const {
  SummarySnapshot s;
  std::vector<double> values;
  const auto cutoff = now() - options_->max_age;
  {
    std::lock_guard lock(mu_);
    s.sum = sum_;
    s.count = count_;
    values.reserve(ring_.size());
    for (const Sample& x : ring_)
      if (x.at >= cutoff && !std::isnan(x.value)) values.push_back(x.value);
  }
  std::sort(values.begin(), values.end());
  s.values.reserve(options_->quantiles.size());
  for (double q : options_->quantiles) {
    // With no sample in the window a quantile has no value, so NaN takes its place and keeps the
    // indexes aligned.
    if (values.empty()) {
      s.values.push_back(std::nan(""));
      continue;
    }
    // Nearest rank: the smallest value with at least q of the window at or below it.
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    // For 10 values, q = 0.5 gives rank 5 and index 4, and q = 0.95 gives rank 10 and index 9. q =
    // 0 gives rank 0, which is mapped to the smallest value instead of wrapping below zero.
    std::size_t idx = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    idx = std::min(idx, values.size() - 1);
    s.values.push_back(values[idx]);
  }
  return s;
}

// ---- reading into snapshots -----------------------------------------------------------------

namespace detail {

// The overload picks the snapshot member that encode_text reads for that metric type. For counters
// and gauges, the type that get() returns also selects the variant alternative, and with it how
// append_value prints the number.
void read_into(const Counter& m, SeriesSnapshot& s) { s.value = m.get(); }
void read_into(const IntCounter& m, SeriesSnapshot& s) { s.value = m.get(); }
void read_into(const Gauge& m, SeriesSnapshot& s) { s.value = m.get(); }
void read_into(const IntGauge& m, SeriesSnapshot& s) { s.value = m.get(); }
void read_into(const Histogram& m, SeriesSnapshot& s) { s.histogram = m.snapshot(); }
void read_into(const Summary& m, SeriesSnapshot& s) { s.summary = m.snapshot(); }

namespace {
// Every element is hashed as a string_view, so strings and views with the same text give the same
// result. Each step mixes in the previous state, which makes the position of a value matter: ("a",
// "b") and ("b", "a") are different keys.
template <class Seq>
std::size_t hash_values(const Seq& values) noexcept {
  std::size_t h = 0xcbf29ce484222325ull;
  for (const auto& v : values) {
    h ^= std::hash<std::string_view>{}(std::string_view(v)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}
}  // namespace

// Both overloads must keep returning the same hash for equal label values; a lookup by views among
// keys stored as strings would otherwise miss existing entries.
std::size_t LabelKeyHash::operator()(std::span<const std::string_view> values) const noexcept {
  return hash_values(values);
}
std::size_t LabelKeyHash::operator()(const std::vector<std::string>& values) const noexcept {
  return hash_values(values);
}

// A wrong number of label values is treated as a programming error: the message goes to standard
// error and the process aborts, so this never returns to the caller.
void label_count_mismatch(const std::string& family, std::size_t want, std::size_t got) {
  std::fprintf(stderr, "metric family %s takes %zu label values, given %zu\n", family.c_str(), want, got);
  std::abort();
}

}  // namespace detail

// ---- validation -----------------------------------------------------------------------------

namespace {
// Digits are refused only in first position, and a colon is accepted only when `colon` is set,
// which is the case for metric names but not for label names. The plain ASCII ranges keep the
// result independent of the locale.
bool name_char(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}
}  // namespace

Status validate_metric_name(std::string_view name) {
  if (name.empty()) return fail("metric name is empty");
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0, true)) return fail(fmt::format("invalid metric name: {:?}", name));
  return {};
}

// Names that encode_text adds itself are refused, "le" for histograms and "quantile" for
// summaries, because a user label of that name would appear twice in one series. Each name is
// compared with the earlier ones, so a duplicate is reported at its second occurrence.
Status validate_label_names(MetricType type, std::span<const std::string> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (n.empty()) return fail("label name is empty");
    for (std::size_t k = 0; k < n.size(); ++k)
      if (!name_char(n[k], k == 0, false)) return fail(fmt::format("invalid label name: {:?}", n));
    if (n.starts_with("__")) return fail(fmt::format("label name {:?} is reserved", n));
    if (type == MetricType::histogram && n == "le") return fail("label name \"le\" is reserved for histograms");
    if (type == MetricType::summary && n == "quantile")
      return fail("label name \"quantile\" is reserved for summaries");
    for (std::size_t j = 0; j < i; ++j)
      if (names[j] == n) return fail(fmt::format("duplicate label name {:?}", n));
  }
  return {};
}

// An empty list passes and describes a histogram whose single bucket is +Inf. Equal neighbours are
// refused as well as falling ones.
Status validate_bounds(std::span<const double> bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) return fail("histogram bounds must be finite");
    if (i > 0 && !(bounds[i - 1] < bounds[i])) return fail("histogram bounds must be strictly increasing");
  }
  return {};
}

Status validate_quantiles(std::span<const double> quantiles) {
  // The range test is negated on purpose: every comparison with NaN is false, so NaN fails here,
  // while testing q < 0 || q > 1 would let it through.
  for (double q : quantiles)
    if (!(q >= 0 && q <= 1)) return fail(fmt::format("quantile {} is outside [0, 1]", q));
  return {};
}

// ---- registry -------------------------------------------------------------------------------

Status Registry::register_collector(std::shared_ptr<Collector> collector) {
  const Desc& d = collector->desc();
  if (auto st = validate_metric_name(d.name); !st) return st;
  if (auto st = validate_label_names(d.type, d.label_names); !st)
    return fail(std::move(st.error()).context(fmt::format("metric {}", d.name)));
  // The name check and the insertion share one exclusive lock; otherwise two threads could both
  // find a name free and register it twice. Names are unique across all metric types and label
  // sets.
  std::unique_lock lock(mu_);
  for (const auto& c : collectors_)
    if (c->desc().name == d.name) return fail(fmt::format("metric {} is already registered", d.name));
  collectors_.push_back(std::move(collector));
  return {};
}

// Drops only the registry's reference. Callers that still hold the metric can go on updating it,
// but later scrapes no longer show it, and its name becomes free again.
bool Registry::unregister(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& c) { return c->desc().name == name; });
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

namespace {
// Registers a collector for one unlabelled metric and returns the metric itself for the caller to
// update. If registration fails, the new collector is discarded and the error is passed on.
template <class M>
Result<std::shared_ptr<M>> add_single(Registry& r, Desc desc, detail::Maker<M> maker) {
  auto c = std::make_shared<Single<M>>(std::move(desc), std::move(maker));
  if (auto st = r.register_collector(c); !st) return std::unexpected(std::move(st.error()));
  return c->metric();
}

// Like add_single, but returns the collector itself, since the caller works with the family and
// not with one metric.
template <class M>
Result<std::shared_ptr<Family<M>>> add_family(Registry& r, Desc desc, detail::Maker<M> maker) {
  auto f = std::make_shared<Family<M>>(std::move(desc), std::move(maker));
  if (auto st = r.register_collector(f); !st) return std::unexpected(std::move(st.error()));
  return f;
}

// The type comes from the metric class through Kind<M>, so a description cannot disagree with the
// class it is built for.
template <class M>
Desc make_desc(std::string name, std::string help, std::vector<std::string> labels = {}) {
  return Desc{std::move(name), std::move(help), detail::Kind<M>::type, std::move(labels)};
}

Result<detail::Maker<Histogram>> histogram_maker(const std::string& name, std::vector<double> bounds) {
  // A trailing +Inf is implied; accept it in the list and drop it.
  if (!bounds.empty() && bounds.back() == INFINITY) bounds.pop_back();
  if (auto st = validate_bounds(bounds); !st)
    return std::unexpected(std::move(st.error()).context(fmt::format("metric {}", name)));
  // The bounds sit behind a pointer to const, so histograms built by this maker can share one list
  // that nobody changes.
  return detail::Maker<Histogram>{std::make_shared<const std::vector<double>>(std::move(bounds))};
}

Result<detail::Maker<Summary>> summary_maker(const std::string& name, SummaryOptions options) {
  if (auto st = validate_quantiles(options.quantiles); !st)
    return std::unexpected(std::move(st.error()).context(fmt::format("metric {}", name)));
  return detail::Maker<Summary>{std::make_shared<const SummaryOptions>(std::move(options))};
}
}  // namespace

Result<std::shared_ptr<Counter>> Registry::counter(std::string name, std::string help) {
  return add_single<Counter>(*this, make_desc<Counter>(std::move(name), std::move(help)), {});
}
Result<std::shared_ptr<IntCounter>> Registry::int_counter(std::string name, std::string help) {
  return add_single<IntCounter>(*this, make_desc<IntCounter>(std::move(name), std::move(help)), {});
}
Result<std::shared_ptr<Gauge>> Registry::gauge(std::string name, std::string help) {
  return add_single<Gauge>(*this, make_desc<Gauge>(std::move(name), std::move(help)), {});
}
Result<std::shared_ptr<IntGauge>> Registry::int_gauge(std::string name, std::string help) {
  return add_single<IntGauge>(*this, make_desc<IntGauge>(std::move(name), std::move(help)), {});
}
Result<std::shared_ptr<Histogram>> Registry::histogram(std::string name, std::string help, std::vector<double> bounds) {
  // The maker comes first because it reads `name` for its error text; the name is moved away only
  // in the final call. The other histogram and summary functions follow the same order.
  auto maker = histogram_maker(name, std::move(bounds));
  if (!maker) return std::unexpected(std::move(maker.error()));
  return add_single<Histogram>(*this, make_desc<Histogram>(std::move(name), std::move(help)), std::move(*maker));
}
Result<std::shared_ptr<Summary>> Registry::summary(std::string name, std::string help, SummaryOptions options) {
  auto maker = summary_maker(name, std::move(options));
  if (!maker) return std::unexpected(std::move(maker.error()));
  return add_single<Summary>(*this, make_desc<Summary>(std::move(name), std::move(help)), std::move(*maker));
}

Result<std::shared_ptr<CounterFamily>> Registry::counter_family(std::string name, std::string help,
                                                                 std::vector<std::string> labels) {
  return add_family<Counter>(*this, make_desc<Counter>(std::move(name), std::move(help), std::move(labels)), {});
}
Result<std::shared_ptr<IntCounterFamily>> Registry::int_counter_family(std::string name, std::string help,
                                                                       std::vector<std::string> labels) {
  return add_family<IntCounter>(*this, make_desc<IntCounter>(std::move(name), std::move(help), std::move(labels)),
                                {});
}
Result<std::shared_ptr<GaugeFamily>> Registry::gauge_family(std::string name, std::string help,
                                                             std::vector<std::string> labels) {
  return add_family<Gauge>(*this, make_desc<Gauge>(std::move(name), std::move(help), std::move(labels)), {});
}
Result<std::shared_ptr<IntGaugeFamily>> Registry::int_gauge_family(std::string name, std::string help,
                                                                   std::vector<std::string> labels) {
  return add_family<IntGauge>(*this, make_desc<IntGauge>(std::move(name), std::move(help), std::move(labels)), {});
}
Result<std::shared_ptr<HistogramFamily>> Registry::histogram_family(std::string name, std::string help,
                                                                     std::vector<std::string> labels,
                                                                     std::vector<double> bounds) {
  auto maker = histogram_maker(name, std::move(bounds));
  if (!maker) return std::unexpected(std::move(maker.error()));
  return add_family<Histogram>(*this, make_desc<Histogram>(std::move(name), std::move(help), std::move(labels)),
                               std::move(*maker));
}
Result<std::shared_ptr<SummaryFamily>> Registry::summary_family(std::string name, std::string help,
                                                                 std::vector<std::string> labels,
                                                                 SummaryOptions options) {
  auto maker = summary_maker(name, std::move(options));
  if (!maker) return std::unexpected(std::move(maker.error()));
  return add_family<Summary>(*this, make_desc<Summary>(std::move(name), std::move(help), std::move(labels)),
                             std::move(*maker));
}

// Names come in registration order, unlike gather, which sorts by name.
std::vector<std::string> Registry::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(collectors_.size());
  for (const auto& c : collectors_) out.push_back(c->desc().name);
  return out;
}

namespace {
// Positions of the label names in name order.
std::vector<std::size_t> name_order(const std::vector<std::string>& names) {
  // For the names {"b", "a"} the result is {1, 0}. Sorting positions instead of names leaves names
  // and values in matching order, so one index serves both.
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}
}  // namespace

// Copies the collector list under the shared lock and collects after releasing it. A slow
// collector therefore does not hold up registration, and the copied pointers keep a collector
// alive if it is unregistered meanwhile. bounds and quantiles, which encode_text reads, are not
// set here and have to come from collect.
std::vector<FamilySnapshot> Registry::gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  std::vector<FamilySnapshot> out;
  out.reserve(collectors.size());
  for (const auto& c : collectors) {
    FamilySnapshot f;
    const Desc& d = c->desc();
    f.name = d.name;
    f.help = d.help;
    f.type = d.type;
    f.label_names = d.label_names;
    c->collect(f);
    // A family without any series is left out completely, so no HELP or TYPE line appears for it.
    if (f.series.empty()) continue;
    const auto order = name_order(f.label_names);
    // Compares the label values in label-name order, byte by byte, so "10" sorts before "9". Each
    // series must hold one value per label name, because the index is used without a check.
    std::sort(f.series.begin(), f.series.end(), [&](const SeriesSnapshot& a, const SeriesSnapshot& b) {
      for (std::size_t i : order) {
        if (a.label_values[i] != b.label_values[i]) return a.label_values[i] < b.label_values[i];
      }
      return false;
    });
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  return out;
}

std::string Registry::encode() const {
  const auto families = gather();
  return encode_text(families);
}

// ---- text format ----------------------------------------------------------------------------

std::string format_double(double v) {
  // Handled apart because to_chars spells these values "nan" and "inf", not the NaN, +Inf and -Inf
  // used in the text format.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation of a double is at most ~330 characters (the smallest subnormal).
  char buf[512];
  // Without a precision, to_chars writes the shortest digits that read back as the same double:
  // 0.1 gives "0.1" and 1.0 gives "1". Fixed notation avoids exponents, so large values are
  // written out in full.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) std::abort();
  return std::string(buf, r.ptr);
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Differs from escape_label_value in leaving double quotes alone, since help text is not enclosed
// in quotes.
std::string escape_help(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

namespace {

// Integers are printed as integers; going through double would change digits above 2^53.
void append_value(std::string& out, const SampleValue& v) {
  if (const double* d = std::get_if<double>(&v)) {
    out += format_double(*d);
  } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v)) {
    fmt::format_to(std::back_inserter(out), "{}", *u);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", std::get<std::int64_t>(v));
  }
}

// `name{a="1",b="2",extra="x"} ` for the series' labels in name order plus an optional last one.
void append_series_name(std::string& out, std::string_view name, std::string_view suffix,
                        const FamilySnapshot& f, const std::vector<std::size_t>& order,
                        const SeriesSnapshot& s, std::string_view extra_name, std::string_view extra_value) {
  out += name;
  out += suffix;
  if (!order.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (std::size_t i : order) {
      if (!first) out += ',';
      first = false;
      out += f.label_names[i];
      out += "=\"";
      out += escape_label_value(s.label_values[i]);
      out += '"';
    }
    // The extra label goes last, outside the sorted ones, and its value is written without
    // escaping, so it must be text that needs none, such as a number from format_double. A
    // histogram without labels gives name_bucket{le="+Inf"}, and an unlabelled counter gets no
    // braces at all.
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      out += extra_value;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

}  // namespace

// Appends to `out` without clearing it. Families and series are written in the order given, so
// sorted output depends on gather having sorted them.
void encode_text(std::span<const FamilySnapshot> families, std::string& out) {
  for (const FamilySnapshot& f : families) {
    if (!f.help.empty()) {
      out += "# HELP ";
      out += f.name;
      out += ' ';
      out += escape_help(f.help);
      out += '\n';
    }
    out += "# TYPE ";
    out += f.name;
    out += ' ';
    out += type_name(f.type);
    out += '\n';
    const auto order = name_order(f.label_names);
    for (const SeriesSnapshot& s : f.series) {
      switch (f.type) {
        case MetricType::counter:
        case MetricType::gauge:
          append_series_name(out, f.name, "", f, order, s, {}, {});
          append_value(out, s.value);
          out += '\n';
          break;
        case MetricType::histogram: {
          const HistogramSnapshot& h = s.histogram;
          for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
            // There is one more bucket than there are bounds. Bounds {1, 5} with three cumulative
            // counts give le="1", le="5" and, for the index past the last bound, le="+Inf".
            const std::string le = i < f.bounds.size() ? format_double(f.bounds[i]) : "+Inf";
            append_series_name(out, f.name, "_bucket", f, order, s, "le", le);
            fmt::format_to(std::back_inserter(out), "{}\n", h.cumulative[i]);
          }
          append_series_name(out, f.name, "_sum", f, order, s, {}, {});
          out += format_double(h.sum);
          out += '\n';
          append_series_name(out, f.name, "_count", f, order, s, {}, {});
          fmt::format_to(std::back_inserter(out), "{}\n", h.count);
          break;
        }
        case MetricType::summary: {
          const SummarySnapshot& q = s.summary;
          // Values and quantiles are matched by index, and the loop ends with the shorter list, so
          // neither is read past its end.
          for (std::size_t i = 0; i < q.values.size() && i < f.quantiles.size(); ++i) {
            append_series_name(out, f.name, "", f, order, s, "quantile", format_double(f.quantiles[i]));
            out += format_double(q.values[i]);
            out += '\n';
          }
          append_series_name(out, f.name, "_sum", f, order, s, {}, {});
          out += format_double(q.sum);
          out += '\n';
          append_series_name(out, f.name, "_count", f, order, s, {}, {});
          fmt::format_to(std::back_inserter(out), "{}\n", q.count);
          break;
        }
      }
    }
  }
}

std::string encode_text(std::span<const FamilySnapshot> families) {
  std::string out;
  encode_text(families, out);
  return out;
}

}  // namespace vantu::prometheus
