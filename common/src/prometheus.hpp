// Metric types, labelled families, a registry and the Prometheus text exposition format 0.0.4.
//
// Shared by the server, the router and the client library. Updating an existing series is a few
// lock-free atomic operations; a labelled family takes a shared lock to find a child and an
// exclusive lock once, to create it. Callers on hot paths keep the child's handle.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/src/error.hpp"

namespace vantu::prometheus {

enum class MetricType { counter, gauge, histogram, summary };

// "counter", "gauge", "histogram", "summary": the TYPE line's word.
std::string_view type_name(MetricType type);

namespace detail {
// Adds `v` to a double kept as its bit pattern in an atomic word.
inline void atomic_add_double(std::atomic<std::uint64_t>& bits, double v) noexcept {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed, std::memory_order_relaxed)) {
  }
}

// Counters and histograms spread their words over cache-line stripes, one per thread slot, so
// that threads updating the same series do not bounce one cache line between cores. Readers sum
// the stripes.
inline constexpr std::size_t kMaxStripes = 16;
// A power of two: the hardware threads rounded up, at most kMaxStripes. Fixed for the process.
std::size_t stripe_count() noexcept;
std::size_t next_thread_slot() noexcept;
inline std::size_t this_thread_slot() noexcept {
  thread_local const std::size_t slot = next_thread_slot();
  return slot;
}

// `stripes` runs of `words` atomic 64-bit words, each run starting on its own cache line.
class StripedWords {
 public:
  StripedWords(std::size_t stripes, std::size_t words);
  std::size_t stripes() const noexcept { return stripes_; }
  // The run of the calling thread.
  std::atomic<std::uint64_t>* mine() noexcept { return run(this_thread_slot() & (stripes_ - 1)); }
  std::atomic<std::uint64_t>* run(std::size_t stripe) noexcept { return base_ + stripe * stride_; }
  const std::atomic<std::uint64_t>* run(std::size_t stripe) const noexcept { return base_ + stripe * stride_; }

 private:
  std::size_t stripes_;
  std::size_t stride_;  // words per run, a multiple of a cache line
  std::unique_ptr<std::atomic<std::uint64_t>[]> storage_;
  std::atomic<std::uint64_t>* base_;  // first cache-line boundary inside storage_
};

// A reader-writer lock whose readers take only their own stripe, so that concurrent lookups of
// existing series share no cache line; a writer takes every stripe, in order.
class StripedSharedMutex {
 public:
  StripedSharedMutex() : n_(stripe_count()), slots_(std::make_unique<Slot[]>(n_)) {}
  std::size_t lock_shared() {
    const std::size_t i = this_thread_slot() & (n_ - 1);
    slots_[i].m.lock_shared();
    return i;
  }
  void unlock_shared(std::size_t i) { slots_[i].m.unlock_shared(); }
  void lock() {
    for (std::size_t i = 0; i < n_; ++i) slots_[i].m.lock();
  }
  void unlock() {
    for (std::size_t i = n_; i-- > 0;) slots_[i].m.unlock();
  }

 private:
  struct alignas(64) Slot {
    std::shared_mutex m;
  };
  std::size_t n_;
  std::unique_ptr<Slot[]> slots_;
};

class SharedGuard {
 public:
  explicit SharedGuard(StripedSharedMutex& m) : m_(m), i_(m.lock_shared()) {}
  ~SharedGuard() { m_.unlock_shared(i_); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  StripedSharedMutex& m_;
  std::size_t i_;
};
}  // namespace detail

// A 64-bit floating-point counter. Whole-number increments go to an integer word (one wait-free
// fetch-add on the request path); fractional amounts go to a float word by compare-and-swap.
class Counter {
 public:
  Counter() : words_(detail::stripe_count(), 2) {}
  void inc() noexcept { words_.mine()[0].fetch_add(1, std::memory_order_relaxed); }
  // A negative or NaN amount is ignored: a counter never goes down.
  void inc_by(double v) noexcept {
    if (!(v > 0)) return;
    if (v < 9007199254740992.0) {  // 2^53: every whole number below converts exactly
      auto whole = static_cast<std::uint64_t>(v);
      if (static_cast<double>(whole) == v) {
        words_.mine()[0].fetch_add(whole, std::memory_order_relaxed);
        return;
      }
    }
    detail::atomic_add_double(words_.mine()[1], v);
  }
  double get() const noexcept;

 private:
  detail::StripedWords words_;  // per stripe: [0] whole part, [1] bits of the fractional double
};

// An unsigned 64-bit counter (wraps modulo 2^64).
class IntCounter {
 public:
  IntCounter() : words_(detail::stripe_count(), 1) {}
  void inc() noexcept { words_.mine()[0].fetch_add(1, std::memory_order_relaxed); }
  void inc_by(std::uint64_t v) noexcept { words_.mine()[0].fetch_add(v, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept;

 private:
  detail::StripedWords words_;
};

// A 64-bit floating-point gauge.
class Gauge {
 public:
  void set(double v) noexcept { bits_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }
  void add(double v) noexcept { detail::atomic_add_double(bits_, v); }
  void sub(double v) noexcept { detail::atomic_add_double(bits_, -v); }
  void inc() noexcept { add(1.0); }
  void dec() noexcept { add(-1.0); }
  double get() const noexcept { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint64_t> bits_{0};
};

// A signed 64-bit gauge (wraps like two's complement on overflow).
class IntGauge {
 public:
  void set(std::int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t v) noexcept { v_.fetch_add(v, std::memory_order_relaxed); }
  void sub(std::int64_t v) noexcept { v_.fetch_sub(v, std::memory_order_relaxed); }
  void inc() noexcept { add(1); }
  void dec() noexcept { sub(1); }
  std::int64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// What one scrape reads of a histogram: every figure covers the same observations.
struct HistogramSnapshot {
  std::vector<std::uint64_t> cumulative;  // one per bound, then the +Inf bucket (== count)
  double sum = 0;
  std::uint64_t count = 0;
};

// Cumulative buckets with fixed upper bounds plus +Inf, a sum and a count.
//
// Two sets of counts alternate (per stripe): observations go to the hot set; a scrape flips the
// hot index, waits for the observations already started on the old set, reads it and folds it
// into the new hot set. So buckets, sum and count of one scrape always agree.
class Histogram {
 public:
  // `bounds` must be strictly increasing and finite (checked where families are built).
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  void observe(double v) noexcept {
    const std::vector<double>& b = *bounds_;
    std::size_t i = 0;
    // `v <= b[i]` is false for NaN, which so reaches only +Inf.
    while (i < b.size() && !(v <= b[i])) ++i;
    std::atomic<std::uint64_t>* w = words_.mine();
    const std::uint64_t n = w[kStarted].fetch_add(1, std::memory_order_acquire);
    const std::size_t set = n >> 63;
    w[kBuckets + set * (b.size() + 1) + i].fetch_add(1, std::memory_order_relaxed);
    detail::atomic_add_double(w[kSum + set], v);
    w[kDone + set].fetch_add(1, std::memory_order_release);
  }

  const std::vector<double>& bounds() const noexcept { return *bounds_; }
  HistogramSnapshot snapshot() const;

 private:
  // Word layout of a stripe: the started word (high bit: index of the hot set; low 63 bits:
  // observations started), per set the observations finished and the sum's bits, then per set
  // the bucket counts (per bound, then +Inf; not cumulative).
  static constexpr std::size_t kStarted = 0;
  static constexpr std::size_t kDone = 1;
  static constexpr std::size_t kSum = 3;
  static constexpr std::size_t kBuckets = 5;

  std::shared_ptr<const std::vector<double>> bounds_;
  mutable detail::StripedWords words_;
  mutable std::mutex scrape_mu_;
};

// How a summary estimates its quantiles: over the observations of the last `max_age`, at most
// the latest `capacity` of them.
struct SummaryOptions {
  std::vector<double> quantiles{0.0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0};
  std::chrono::nanoseconds max_age = std::chrono::seconds(60);
  std::size_t capacity = 4096;
  // Monotonic clock; replaceable in tests.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct SummarySnapshot {
  std::vector<double> values;  // one per quantile; NaN when the window is empty
  double sum = 0;
  std::uint64_t count = 0;
};

// Quantiles over a sliding window, with the sum and count of every observation ever made.
// An observation takes a short uncontended lock (a ring-buffer store).
class Summary {
 public:
  explicit Summary(std::shared_ptr<const SummaryOptions> options);

  void observe(double v);
  const std::vector<double>& quantiles() const noexcept { return options_->quantiles; }
  SummarySnapshot snapshot() const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    double value;
  };
  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<const SummaryOptions> options_;
  mutable std::mutex mu_;
  std::vector<Sample> ring_;
  std::size_t next_ = 0;  // slot of the next sample once the ring is full
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// ---- gathering ------------------------------------------------------------------------------

using SampleValue = std::variant<double, std::uint64_t, std::int64_t>;

struct SeriesSnapshot {
  std::vector<std::string> label_values;  // in the family's label-name order
  SampleValue value{0.0};                 // counters and gauges
  HistogramSnapshot histogram;            // histograms
  SummarySnapshot summary;                // summaries
};

struct FamilySnapshot {
  std::string name;
  std::string help;
  MetricType type = MetricType::counter;
  std::vector<std::string> label_names;  // as declared
  std::vector<double> bounds;            // histogram upper bounds (without +Inf)
  std::vector<double> quantiles;         // summary quantiles
  std::vector<SeriesSnapshot> series;
};

// Name, help, type and label names of one family.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::counter;
  std::vector<std::string> label_names;
};

// Anything a registry can gather: one family of series.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const Desc& desc() const = 0;
  // Fills `out.series` (and `bounds`/`quantiles`); the registry sets the rest from desc().
  virtual void collect(FamilySnapshot& out) const = 0;
};

namespace detail {
template <class M>
struct Kind;
template <>
struct Kind<Counter> {
  static constexpr MetricType type = MetricType::counter;
};
template <>
struct Kind<IntCounter> {
  static constexpr MetricType type = MetricType::counter;
};
template <>
struct Kind<Gauge> {
  static constexpr MetricType type = MetricType::gauge;
};
template <>
struct Kind<IntGauge> {
  static constexpr MetricType type = MetricType::gauge;
};
template <>
struct Kind<Histogram> {
  static constexpr MetricType type = MetricType::histogram;
};
template <>
struct Kind<Summary> {
  static constexpr MetricType type = MetricType::summary;
};

// Builds children: histograms need their shared bounds, summaries their options.
template <class M>
struct Maker {
  std::shared_ptr<M> make() const { return std::make_shared<M>(); }
  void describe(FamilySnapshot&) const {}
};
template <>
struct Maker<Histogram> {
  std::shared_ptr<const std::vector<double>> bounds;
  std::shared_ptr<Histogram> make() const { return std::make_shared<Histogram>(bounds); }
  void describe(FamilySnapshot& f) const { f.bounds = *bounds; }
};
template <>
struct Maker<Summary> {
  std::shared_ptr<const SummaryOptions> options;
  std::shared_ptr<Summary> make() const { return std::make_shared<Summary>(options); }
  void describe(FamilySnapshot& f) const { f.quantiles = options->quantiles; }
};

void read_into(const Counter& m, SeriesSnapshot& s);
void read_into(const IntCounter& m, SeriesSnapshot& s);
void read_into(const Gauge& m, SeriesSnapshot& s);
void read_into(const IntGauge& m, SeriesSnapshot& s);
void read_into(const Histogram& m, SeriesSnapshot& s);
void read_into(const Summary& m, SeriesSnapshot& s);

// Hash-map key of a child: its label values; looked up by string_views without allocating.
struct LabelKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::string_view> values) const noexcept;
  std::size_t operator()(const std::vector<std::string>& values) const noexcept;
};
struct LabelKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::string_view(a[i]) != std::string_view(b[i])) return false;
    return true;
  }
};

[[noreturn]] void label_count_mismatch(const std::string& family, std::size_t want, std::size_t got);
}  // namespace detail

// One unlabelled metric as a collector; the series always exists.
template <class M>
class Single final : public Collector {
 public:
  Single(Desc desc, detail::Maker<M> maker) : desc_(std::move(desc)), maker_(std::move(maker)), metric_(maker_.make()) {}
  const Desc& desc() const override { return desc_; }
  void collect(FamilySnapshot& out) const override {
    maker_.describe(out);
    out.series.emplace_back();
    detail::read_into(*metric_, out.series.back());
  }
  const std::shared_ptr<M>& metric() const noexcept { return metric_; }

 private:
  Desc desc_;
  detail::Maker<M> maker_;
  std::shared_ptr<M> metric_;
};

// A labelled family: one child per distinct tuple of label values, created at zero on first use.
// Label values are given in the order of the family's label names; a wrong number of them is a
// programming error and aborts.
template <class M>
class Family final : public Collector {
 public:
  Family(Desc desc, detail::Maker<M> maker) : desc_(std::move(desc)), maker_(std::move(maker)) {}

  const Desc& desc() const override { return desc_; }

  std::shared_ptr<M> with_label_values(std::span<const std::string_view> values) {
    check_count(values.size());
    {
      detail::SharedGuard lock(mu_);
      auto it = children_.find(values);
      if (it != children_.end()) return it->second;
    }
    return create(values);
  }
  std::shared_ptr<M> with_label_values(std::initializer_list<std::string_view> values) {
    return with_label_values(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // Runs `f(M&)` on the child of these label values, creating it if needed, without taking a
  // reference on it: a one-off update on a hot path that keeps no handle.
  template <class F>
  void with_child(std::span<const std::string_view> values, F&& f) {
    check_count(values.size());
    {
      detail::SharedGuard lock(mu_);
      auto it = children_.find(values);
      if (it != children_.end()) {
        f(*it->second);
        return;
      }
    }
    f(*create(values));
  }
  template <class F>
  void with_child(std::initializer_list<std::string_view> values, F&& f) {
    with_child(std::span<const std::string_view>(values.begin(), values.size()), std::forward<F>(f));
  }

  // Deletes the child of these label values; a missing child is no error. Handles already
  // taken stay valid but are no longer exported.
  bool remove(std::span<const std::string_view> values) {
    check_count(values.size());
    std::shared_ptr<M> doomed;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = children_.find(values);
    if (it == children_.end()) return false;
    doomed = std::move(it->second);
    children_.erase(it);
    return true;
  }
  bool remove(std::initializer_list<std::string_view> values) {
    return remove(std::span<const std::string_view>(values.begin(), values.size()));
  }

  std::size_t child_count() const {
    detail::SharedGuard lock(mu_);
    return children_.size();
  }

  void collect(FamilySnapshot& out) const override {
    maker_.describe(out);
    // Take the children under the lock, read them outside it: a histogram read waits for
    // observations in flight and must not hold up the creation of other children.
    std::vector<std::shared_ptr<M>> children;
    std::vector<std::vector<std::string>> keys;
    {
      detail::SharedGuard lock(mu_);
      keys.reserve(children_.size());
      children.reserve(children_.size());
      for (const auto& [key, child] : children_) {
        keys.push_back(key);
        children.push_back(child);
      }
    }
    out.series.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      out.series.emplace_back();
      out.series.back().label_values = std::move(keys[i]);
      detail::read_into(*children[i], out.series.back());
    }
  }

 private:
  void check_count(std::size_t n) const {
    if (n != desc_.label_names.size()) detail::label_count_mismatch(desc_.name, desc_.label_names.size(), n);
  }
  std::shared_ptr<M> create(std::span<const std::string_view> values) {
    auto child = maker_.make();  // allocated outside the exclusive lock
    std::lock_guard lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second;
    std::vector<std::string> key(values.begin(), values.end());
    return children_.emplace(std::move(key), std::move(child)).first->second;
  }

  Desc desc_;
  detail::Maker<M> maker_;
  mutable detail::StripedSharedMutex mu_;
  std::unordered_map<std::vector<std::string>, std::shared_ptr<M>, detail::LabelKeyHash, detail::LabelKeyEq> children_;
};

using CounterFamily = Family<Counter>;
using IntCounterFamily = Family<IntCounter>;
using GaugeFamily = Family<Gauge>;
using IntGaugeFamily = Family<IntGauge>;
using HistogramFamily = Family<Histogram>;
using SummaryFamily = Family<Summary>;

// Checks metric and label names, bounds and quantiles; the message names the fault.
Status validate_metric_name(std::string_view name);
Status validate_label_names(MetricType type, std::span<const std::string> names);
Status validate_bounds(std::span<const double> bounds);
Status validate_quantiles(std::span<const double> quantiles);

// The families of one exporter. No name prefix, no constant labels. Gathering sorts families by
// name, drops families without series and sorts series by label values (label by label, in
// label-name order).
class Registry {
 public:
  // Fails on an invalid or already registered name.
  Status register_collector(std::shared_ptr<Collector> collector);
  // Removes a family by name; false when none was registered under it.
  bool unregister(std::string_view name);

  // Build-and-register helpers: the metric's handle, or why it could not be registered.
  Result<std::shared_ptr<Counter>> counter(std::string name, std::string help);
  Result<std::shared_ptr<IntCounter>> int_counter(std::string name, std::string help);
  Result<std::shared_ptr<Gauge>> gauge(std::string name, std::string help);
  Result<std::shared_ptr<IntGauge>> int_gauge(std::string name, std::string help);
  Result<std::shared_ptr<Histogram>> histogram(std::string name, std::string help, std::vector<double> bounds);
  Result<std::shared_ptr<Summary>> summary(std::string name, std::string help, SummaryOptions options = {});

  Result<std::shared_ptr<CounterFamily>> counter_family(std::string name, std::string help,
                                                        std::vector<std::string> labels);
  Result<std::shared_ptr<IntCounterFamily>> int_counter_family(std::string name, std::string help,
                                                               std::vector<std::string> labels);
  Result<std::shared_ptr<GaugeFamily>> gauge_family(std::string name, std::string help,
                                                    std::vector<std::string> labels);
  Result<std::shared_ptr<IntGaugeFamily>> int_gauge_family(std::string name, std::string help,
                                                           std::vector<std::string> labels);
  Result<std::shared_ptr<HistogramFamily>> histogram_family(std::string name, std::string help,
                                                            std::vector<std::string> labels,
                                                            std::vector<double> bounds);
  Result<std::shared_ptr<SummaryFamily>> summary_family(std::string name, std::string help,
                                                        std::vector<std::string> labels, SummaryOptions options = {});

  // Registered family names in registration order.
  std::vector<std::string> names() const;

  std::vector<FamilySnapshot> gather() const;
  // gather() encoded as text.
  std::string encode() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // registration order
};

// ---- text exposition format 0.0.4 -------------------------------------------------------------

// The content type of the format, for exporters that send it.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4";

// Shortest decimal text that reads back as the same double, never in exponent form
// ("0.00005", "10", "0.30000000000000004"); "+Inf", "-Inf", "NaN" for the special values.
std::string format_double(double v);
// Label value escaping: backslash, double quote and newline.
std::string escape_label_value(std::string_view v);
// HELP text escaping: backslash and newline.
std::string escape_help(std::string_view v);

// Appends families as Prometheus text: per family a HELP line (when it has help text) and a TYPE
// line, then one line per sample; label pairs in label-name order, `le`/`quantile` last; no
// timestamps.
void encode_text(std::span<const FamilySnapshot> families, std::string& out);
std::string encode_text(std::span<const FamilySnapshot> families);

}  // namespace vantu::prometheus
