// Structured log events: a message, named fields and a target (the module path). Only error, warn
// and info are ever written; debug and trace are accepted and dropped.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantu::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field. `kind` keeps what the value was so each line format can render it properly
// (JSON strings are quoted, numbers and booleans are not).
struct Field {
  enum class Kind : std::uint8_t { Str, I64, U64, F64, Bool };
  std::string_view name;
  Kind kind;
  std::string text;

  Field(std::string_view n, std::string_view v) : name(n), kind(Kind::Str), text(v) {}
  Field(std::string_view n, const char* v) : name(n), kind(Kind::Str), text(v) {}
  Field(std::string_view n, const std::string& v) : name(n), kind(Kind::Str), text(v) {}
  Field(std::string_view n, bool v) : name(n), kind(Kind::Bool), text(v ? "true" : "false") {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n), kind(Kind::I64), text(std::to_string(static_cast<long long>(v))) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v)
      : name(n), kind(Kind::U64), text(std::to_string(static_cast<unsigned long long>(v))) {}
  Field(std::string_view n, double v);
};

// One entered span as sinks see it: its name, its fields, and the span it was entered inside.
struct SpanData {
  std::string_view name;
  std::span<const Field> fields;
  const SpanData* parent = nullptr;
};

// One event as a sink receives it. `span` is the innermost span the emitting thread is inside
// (its parents follow through `parent`), or null outside every span.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanData* span = nullptr;
};

// A named scope with fields: every event the entering thread writes while it is entered carries
// it. Spans are entered on the creating thread's stack and left by destruction or `exit`, in any
// order; each is left once. Entering copies the fields (they are small texts and numbers).
class Span {
 public:
  static constexpr std::size_t kMaxFields = 6;
  Span(std::string_view name, std::initializer_list<Field> fields);
  ~Span() { exit(); }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Leaves the span before the scope ends; later calls do nothing.
  void exit() noexcept;
  bool entered() const { return entered_; }

 private:
  SpanData data_;
  std::size_t count_ = 0;
  bool entered_ = false;
  alignas(Field) unsigned char storage_[kMaxFields * sizeof(Field)];
  Field* field_storage() { return std::launder(reinterpret_cast<Field*>(storage_)); }
};

// The innermost span the calling thread is inside, or null.
const SpanData* current_span();

// A process-wide destination of events (text lines, JSON lines, a test capture).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink. Returns false (and changes nothing) when one is installed already.
bool install(std::shared_ptr<Sink> sink);
// True once a sink is installed.
bool installed();
// Replaces the sink unconditionally; for tests only.
void replace_for_test(std::shared_ptr<Sink> sink);

// Records every event; for tests.
class CaptureSink : public Sink {
 public:
  struct Record {
    struct SpanRecord {
      std::string name;
      std::vector<std::pair<std::string, std::string>> fields;
    };
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<SpanRecord> spans;  // outermost first
  };
  bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
  void write(const Event& event) override;
  std::vector<Record> records() const;
  void clear();
  // Number of recorded events whose message contains `needle`.
  std::size_t count(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// True when an event at `level` for `target` would be written by the installed logger.
bool enabled(Level level, std::string_view target);

// Hands one event to the installed logger (or the fallback: nothing is installed, nothing written).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}

}  // namespace vantu::log
