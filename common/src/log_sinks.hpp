// The two line formats of the system's logs (text and JSON) and the sinks that write them.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "common/src/log.hpp"
#include "common/src/log_filter.hpp"

namespace vantu::log {

enum class Format : std::uint8_t { Text, Json };

// "2026-01-02T03:04:05.123456Z" for a time in nanoseconds since the epoch.
std::string rfc3339_micros(std::int64_t unix_nanos);
std::int64_t now_unix_nanos();

// One line, newline included. Text: time, level, target and a colon, message, then name=value
// fields; with `colour` the ANSI escapes of a terminal logger. JSON: one object with the keys
// "timestamp", "level", "fields" (message first) and "target", in that order, then for an event
// inside spans "span" (the innermost, its fields and then "name") and "spans" (outermost first).
std::string format_text(const Event& event, std::int64_t unix_nanos, bool colour);
std::string format_json(const Event& event, std::int64_t unix_nanos);

// True unless NO_COLOR is set to a non-empty value; whether the output is a terminal is not asked.
bool colour_from_env();

// Writes whole lines to one file descriptor (not owned unless `owns_fd`) so that concurrent events
// never interleave: a line of at most PIPE_BUF bytes goes out in one write(2) call, which the
// kernel keeps whole on pipes, terminals, regular files and local sockets, so such lines are
// written side by side; a longer one may take several calls and is written alone.
class FdSink : public Sink {
 public:
  FdSink(int fd, bool owns_fd, Format format, bool colour, Filter filter);
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void write(const Event& event) override;

 private:
  int fd_;
  bool owns_fd_;
  Format format_;
  bool colour_;
  Filter filter_;
  // Shared by short lines, exclusive for a long one; a waiting long line holds back new short
  // ones, so it is never starved.
  pthread_rwlock_t lock_;
};

// Hands each event to every inner sink that wants it (for example standard error and a log file).
class TeeSink : public Sink {
 public:
  explicit TeeSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) override;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// The standard-error loggers that command set-up installs.
std::shared_ptr<Sink> stderr_text_sink(Filter filter);  // coloured unless NO_COLOR is non-empty, terminal or not
std::shared_ptr<Sink> stderr_json_sink(Filter filter);  // never coloured

// Installs `sink` as the process-wide logger; when `filter` asks for debug or trace output, logs
// one warning that those levels are never written, and when a directive can match no event,
// writes one warning line to standard error. Returns false when a logger was installed.
bool install_logger(std::shared_ptr<Sink> sink, const Filter& filter);

}  // namespace vantu::log
