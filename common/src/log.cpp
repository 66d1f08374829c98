#include "common/src/log.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <fmt/format.h>

namespace vantu::log {

namespace {
std::mutex g_install_mu;
std::shared_ptr<Sink> g_sink;                // guarded by g_install_mu for writers
std::atomic<Sink*> g_sink_raw{nullptr};      // read on every event without locking
// The innermost span of this thread; each span links to the one it was entered inside.
thread_local const SpanData* t_span = nullptr;
}  // namespace

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
  data_.name = name;
  for (const Field& f : fields) {
    if (count_ == kMaxFields) std::abort();  // a span with more fields is a programming error
    new (field_storage() + count_) Field(f);
    ++count_;
  }
  data_.fields = std::span<const Field>(field_storage(), count_);
  data_.parent = t_span;
  t_span = &data_;
  entered_ = true;
}

void Span::exit() noexcept {
  if (!entered_) return;
  entered_ = false;
  // Usually the innermost; one left out of order is unlinked where it sits.
  if (t_span == &data_) {
    t_span = data_.parent;
  } else {
    for (const SpanData* s = t_span; s != nullptr; s = s->parent) {
      if (s->parent == &data_) {
        const_cast<SpanData*>(s)->parent = data_.parent;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count_; ++i) field_storage()[i].~Field();
  count_ = 0;
}

const SpanData* current_span() { return t_span; }

Field::Field(std::string_view n, double v) : name(n), kind(Kind::F64), text(fmt::format("{}", v)) {}

bool install(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_install_mu);
  if (g_sink) return false;
  g_sink = std::move(sink);
  g_sink_raw.store(g_sink.get(), std::memory_order_release);
  return true;
}

bool installed() { return g_sink_raw.load(std::memory_order_acquire) != nullptr; }

void replace_for_test(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_install_mu);
  // The old sink is kept alive for the rest of the process: another thread may still be writing.
  static std::vector<std::shared_ptr<Sink>> retired;
  if (g_sink) retired.push_back(g_sink);
  g_sink = std::move(sink);
  g_sink_raw.store(g_sink.get(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  if (level > Level::Info) return false;
  Sink* s = g_sink_raw.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (level > Level::Info) return;
  Sink* s = g_sink_raw.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(level, target)) return;
  s->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size()), t_span});
}

void CaptureSink::write(const Event& event) {
  Record r{event.level, std::string(event.target), std::string(event.message), {}, {}};
  for (const auto& f : event.fields) r.fields.emplace_back(std::string(f.name), f.text);
  for (const SpanData* s = event.span; s != nullptr; s = s->parent) {
    Record::SpanRecord sr{std::string(s->name), {}};
    for (const auto& f : s->fields) sr.fields.emplace_back(std::string(f.name), f.text);
    r.spans.insert(r.spans.begin(), std::move(sr));
  }
  std::lock_guard lk(mu_);
  records_.push_back(std::move(r));
}

std::vector<CaptureSink::Record> CaptureSink::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

std::size_t CaptureSink::count(std::string_view needle) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : records_)
    if (r.message.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace vantu::log
