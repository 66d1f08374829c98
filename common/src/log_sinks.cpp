#include "common/src/log_sinks.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <unistd.h>

namespace vantu::log {

namespace {

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// A JSON string literal; bytes that are not UTF-8 become U+FFFD so the line stays valid JSON.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

// Quoted with escapes, the way a text log shows a string field.
void append_text_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
    else out.push_back(ch);
  }
  out.push_back('"');
}

void append_json_value(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Str: append_json_string(out, f.text); return;
    case Field::Kind::F64:
      // JSON has no NaN or infinity.
      if (f.text == "nan" || f.text == "-nan" || f.text == "inf" || f.text == "-inf") out += "null";
      else out += f.text;
      return;
    default: out += f.text; return;
  }
}

// {"field":value,...,"name":"span name"}: the span's fields in the order given, then its name.
void append_json_span(std::string& out, const SpanData& span) {
  out.push_back('{');
  for (const auto& f : span.fields) {
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f);
    out += ',';
  }
  out += "\"name\":";
  append_json_string(out, span.name);
  out.push_back('}');
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a logger that cannot write drops the line; it never fails the caller
    }
    if (n == 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::int64_t now_unix_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

// Appends "2026-01-02T03:04:05.123456Z". The date and time to the second are kept per thread and
// worked out again only when the second changes: gmtime_r takes the C library's time-zone lock,
// which every connection thread would otherwise take for each request line.
void append_rfc3339_micros(std::string& out, std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t rem = unix_nanos % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  struct Second {
    std::int64_t secs = 0;
    bool set = false;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Second last;
  if (!last.set || last.secs != secs) {
    time_t t = static_cast<time_t>(secs);
    tm parts{};
    gmtime_r(&t, &parts);
    const auto r = fmt::format_to_n(last.text, sizeof last.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", parts.tm_year + 1900,
                                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    last.size = std::min(r.size, sizeof last.text);
    last.secs = secs;
    last.set = true;
  }
  out.append(last.text, last.size);
  char micros[7];
  std::int64_t us = rem / 1000;
  for (int i = 5; i >= 0; --i) {
    micros[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  micros[6] = 'Z';
  out.append(micros, sizeof micros);
}

// The level names right-aligned in five columns, as the text format shows them.
const char* padded_level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return " INFO";
}

}  // namespace

std::string rfc3339_micros(std::int64_t unix_nanos) {
  std::string out;
  append_rfc3339_micros(out, unix_nanos);
  return out;
}

std::string format_text(const Event& event, std::int64_t unix_nanos, bool colour) {
  std::string out;
  out.reserve(96 + event.message.size());
  const char* lvl = padded_level_name(event.level);
  if (colour) {
    out += kDim;
    append_rfc3339_micros(out, unix_nanos);
    out += kReset;
    out += ' ';
    out += level_colour(event.level);
    out += lvl;
    out += kReset;
    out += ' ';
    out += kDim;
    out += event.target;
    out += ':';
    out += kReset;
  } else {
    append_rfc3339_micros(out, unix_nanos);
    out += ' ';
    out += lvl;
    out += ' ';
    out += event.target;
    out += ':';
  }
  out += ' ';
  out += event.message;
  for (const auto& f : event.fields) {
    out += ' ';
    if (colour) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    if (f.kind == Field::Kind::Str) append_text_string(out, f.text);
    else out += f.text;
  }
  out += '\n';
  return out;
}

std::string format_json(const Event& event, std::int64_t unix_nanos) {
  std::string out;
  out.reserve(128 + event.message.size());
  out += "{\"timestamp\":\"";
  append_rfc3339_micros(out, unix_nanos);
  out += "\",\"level\":\"";
  out += level_name(event.level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  for (const auto& f : event.fields) {
    out += ',';
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f);
  }
  out += "},\"target\":";
  append_json_string(out, event.target);
  if (event.span != nullptr) {
    out += ",\"span\":";
    append_json_span(out, *event.span);
    out += ",\"spans\":[";
    const SpanData* chain[64];
    std::size_t n = 0;
    for (const SpanData* s = event.span; s != nullptr && n < std::size(chain); s = s->parent) chain[n++] = s;
    for (std::size_t i = n; i-- > 0;) {
      append_json_span(out, *chain[i]);
      if (i != 0) out += ',';
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

FdSink::FdSink(int fd, bool owns_fd, Format format, bool colour, Filter filter)
    : fd_(fd), owns_fd_(owns_fd), format_(format), colour_(colour && format == Format::Text), filter_(std::move(filter)) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

FdSink::~FdSink() {
  pthread_rwlock_destroy(&lock_);
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

void FdSink::write(const Event& event) {
  std::int64_t now = now_unix_nanos();
  std::string line = format_ == Format::Json ? format_json(event, now) : format_text(event, now, colour_);
  // Connection threads log a line per request each: an exclusive lock held across the write call
  // would make them queue on each other and sleep on a futex.
  if (line.size() <= PIPE_BUF) pthread_rwlock_rdlock(&lock_);
  else pthread_rwlock_wrlock(&lock_);
  write_all(fd_, line);
  pthread_rwlock_unlock(&lock_);
}

bool TeeSink::enabled(Level level, std::string_view target) const {
  for (const auto& s : sinks_)
    if (s->enabled(level, target)) return true;
  return false;
}

void TeeSink::write(const Event& event) {
  for (const auto& s : sinks_)
    if (s->enabled(event.level, event.target)) s->write(event);
}

std::shared_ptr<Sink> stderr_text_sink(Filter filter) {
  // Whether standard error is a terminal plays no part: a pager or a capture keeps the colours
  // unless the user turned them off.
  return std::make_shared<FdSink>(STDERR_FILENO, false, Format::Text, colour_from_env(), std::move(filter));
}

std::shared_ptr<Sink> stderr_json_sink(Filter filter) {
  return std::make_shared<FdSink>(STDERR_FILENO, false, Format::Json, false, std::move(filter));
}

bool install_logger(std::shared_ptr<Sink> sink, const Filter& filter) {
  if (!install(std::move(sink))) return false;
  // Straight to standard error: the filter that misses every target would hide a log event.
  if (auto w = filter.foreign_target_warning(); !w.empty()) write_all(STDERR_FILENO, w + "\n");
  if (filter.asks_below_info()) {
    warn("vantu::log", "log filter asks for debug or trace output, which is never written; only error, warn and info events exist",
         {{"filter", filter.text()}});
  }
  return true;
}

}  // namespace vantu::log
