#include "server/src/admin/admin.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>

#include <fmt/format.h>

#include "assets/src/archive.hpp"
#include "common/src/text.hpp"

namespace vantu::main_linux::admin {

namespace {

using history::HistorySample;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }
std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Unicode White_Space at the start of `s`: its length in bytes, 0 when none.
std::size_t whitespace_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, tok = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t w = whitespace_len(s.substr(i));
    if (w > 0) {
      if (tok != std::string_view::npos) out.push_back(s.substr(tok, i - tok));
      tok = std::string_view::npos;
      i += w;
    } else {
      if (tok == std::string_view::npos) tok = i;
      ++i;
    }
  }
  if (tok != std::string_view::npos) out.push_back(s.substr(tok));
  return out;
}

std::string_view trim(std::string_view s) {
  for (;;) {
    const std::size_t w = whitespace_len(s);
    if (w == 0) break;
    s.remove_prefix(w);
  }
  // Trailing: ASCII is enough to find the end of a header name; multi-byte spaces are checked too.
  for (;;) {
    bool cut = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (whitespace_len(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Query pairs split at '&' and each at its first '='; raw bytes, no percent-decoding.
std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view q) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = q.find('&', start);
    std::string_view pair = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) out.emplace_back(pair, std::string_view{});
    else out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::uint64_t now_unix() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Its blocks_persisted is what the storage backend holds, a memory store's blocks included: the
// index counts those blocks as persisted too, and the two figures are shown side by side.
metrics::PoolSnapshot snapshot(const AdminState& s) {
  return s.blocks ? metrics::pool_snapshot(*s.blocks) : metrics::PoolSnapshot{};
}

std::uint64_t rails_connections(const AdminState& s) {
  std::uint64_t n = 0;
  if (s.rails)
    for (const auto& r : *s.rails) n += r->connection_count();
  return n;
}

std::string empty_404() { return frame(404, "text/plain", ""); }

}  // namespace

std::optional<storage::StorageStatus> storage_status(const AdminState& s) {
  return s.storage ? s.storage->device_status() : std::nullopt;
}

namespace {

// ---- routes ----

std::string health(const AdminState& s) {
  std::uint64_t offline = 0, total = 0;
  if (s.drives) {
    const DriveReport r = s.drives->device_report();
    total = r.drives;
    offline = r.failed;
  }
  std::string_view status = "healthy";
  int code = 200;
  if (offline != 0 && total != 0) {
    if (offline < total) {
      status = "degraded";
    } else {
      status = "unhealthy";
      code = 503;
    }
  }
  std::string b = "{\"status\":";
  append_json_string(b, status);
  b += ",\"rdma_active\":";
  b += s.rails ? "true" : "false";
  b += ",\"drives_online\":";
  append_u64(b, total >= offline ? total - offline : 0);
  b += ",\"drives_offline\":";
  append_u64(b, offline);
  b += ",\"drives_total\":";
  append_u64(b, total);
  b += '}';
  return respond(code, b);
}

std::string status(const AdminState& s) {
  const metrics::PoolSnapshot snap = snapshot(s);
  std::string b = "{\"memory\":{\"used_bytes\":";
  append_u64(b, snap.memory_used_bytes);
  b += ",\"total_bytes\":";
  append_u64(b, snap.memory_total_bytes);
  b += ",\"slabs_allocated\":";
  append_u64(b, snap.slabs_allocated);
  b += ",\"slabs_total\":";
  append_u64(b, snap.slabs_total);
  b += '}';
  if (auto st = storage_status(s)) {
    b += ",\"storage\":{\"num_devices\":";
    append_u64(b, st->num_devices);
    b += ",\"block_size_bytes\":";
    append_u64(b, st->block_size_bytes);
    // The capacity in blocks, one a slot, beside the block size: the backends' own total is the
    // number of blocks they hold, which the blocks figures already show.
    std::uint64_t capacity = 0;
    for (const auto& d : st->devices) capacity += d.total_slots;
    b += ",\"total_blocks\":";
    append_u64(b, capacity);
    b += ",\"raw_bytes_total\":";
    append_u64(b, st->raw_bytes_total);
    b += ",\"usable_bytes_total\":";
    append_u64(b, st->usable_bytes_total);
    b += ",\"used_bytes_total\":";
    append_u64(b, st->used_bytes_total);
    b += ",\"devices\":[";
    bool first = true;
    for (const auto& d : st->devices) {
      if (!first) b += ',';
      first = false;
      b += "{\"device_id\":";
      append_u64(b, d.device_id);
      b += ",\"path\":";
      append_json_string(b, d.path);
      b += ",\"total_slots\":";
      append_u64(b, d.total_slots);
      b += ",\"allocated_slots\":";
      append_u64(b, d.allocated_slots);
      b += ",\"raw_capacity_bytes\":";
      append_u64(b, d.raw_capacity_bytes);
      b += ",\"usable_bytes\":";
      append_u64(b, d.usable_bytes);
      b += ",\"metadata_bytes\":";
      append_u64(b, d.raw_capacity_bytes > d.usable_bytes ? d.raw_capacity_bytes - d.usable_bytes : 0);
      b += ",\"used_bytes\":";
      append_u64(b, d.used_bytes);
      b += '}';
    }
    b += "]}";
  }
  if (s.rails) {
    std::vector<std::uint64_t> counts;
    std::uint64_t sum = 0;
    for (const auto& r : *s.rails) {
      counts.push_back(r->connection_count());
      sum += counts.back();
    }
    b += ",\"rdma\":{\"active_connections\":";
    append_u64(b, sum);
    b += ",\"rails\":[";
    for (std::size_t i = 0; i < s.rails->size(); ++i) {
      const auto& r = (*s.rails)[i];
      if (i) b += ',';
      b += "{\"index\":";
      append_u64(b, r->index());
      b += ",\"device\":";
      append_json_string(b, r->device());
      b += ",\"addresses\":[";
      bool first = true;
      for (const auto& a : r->addresses()) {
        if (!first) b += ',';
        first = false;
        append_json_string(b, a);
      }
      b += "],\"active_connections\":";
      append_u64(b, counts[i]);
      b += '}';
    }
    b += "]}";
  }
  b += ",\"blocks_total\":";
  append_u64(b, snap.blocks_total);
  b += ",\"blocks_persisted\":";
  append_u64(b, snap.blocks_persisted);
  b += ",\"uptime_seconds\":";
  append_u64(b, uptime_seconds(s));
  b += '}';
  return respond(200, b);
}

std::string metrics_text(const AdminState& s) {
  refresh_metrics(s);
  return frame(200, "text/plain", s.metrics ? s.metrics->registry->encode() : std::string{});
}

std::string history_route(const AdminState& s, std::string_view query) {
  std::optional<std::string_view> window;
  for (const auto& [k, v] : query_pairs(query)) {
    if (k == "window") {
      window = v;
      break;
    }
  }
  const std::string_view w = window.value_or("1m");
  const history::Series* series = nullptr;
  std::uint64_t span = 0;
  if (w == "1m") {
    series = s.history ? &s.history->minute : nullptr;
    span = 60;
  } else if (w == "1h") {
    series = s.history ? &s.history->hour : nullptr;
    span = 3600;
  } else if (w == "24h") {
    series = s.history ? &s.history->day : nullptr;
    span = 86400;
  } else {
    std::string b = "{\"error\":";
    append_json_string(b, fmt::format("invalid window {}, expected one of 1m|1h|24h", vantu::text::debug_quote(w)));
    b += '}';
    return respond(400, b);
  }
  std::vector<HistorySample> samples = series ? series->copy() : std::vector<HistorySample>{};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() >= 0) {
    const std::uint64_t now = now_unix();
    const std::uint64_t cutoff = now > span ? now - span : 0;
    std::erase_if(samples, [&](const HistorySample& x) { return x.ts_unix < cutoff; });
  }
  return respond(200, history_json(samples));
}

std::string failed_drives(const AdminState& s) {
  std::string b = "[";
  if (s.drives) {
    bool first = true;
    for (const auto& f : s.drives->failed_drives()) {
      if (!first) b += ',';
      first = false;
      b += "{\"blacklisted\":";
      b += f.blacklisted ? "true" : "false";
      b += ",\"device_id\":";
      append_u64(b, f.device_id);
      b += ",\"failure_count\":";
      append_u64(b, f.failure_count);
      b += ",\"first_failed_at\":";
      append_u64(b, f.first_failed_at);
      b += ",\"last_failed_at\":";
      append_u64(b, f.last_failed_at);
      b += '}';
    }
  }
  b += ']';
  return respond(200, b);
}

// An optional '+', then one or more digits, at most 4294967295.
std::optional<std::uint32_t> parse_device_id(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string reset(const AdminState& s, std::string_view path, std::string_view query, bool xrw) {
  if (!xrw) return frame(403, "text/plain", "missing X-Requested-With header (CSRF protection)");
  constexpr std::string_view prefix = "/v1/drives/", suffix = "/reset";
  std::string_view id_text;
  if (path.size() >= prefix.size() + suffix.size())
    id_text = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  const auto id = parse_device_id(id_text);
  if (!id) return frame(400, "text/plain", "");
  if (!s.drives) return empty_404();
  bool secure = false;
  for (const auto& [k, v] : query_pairs(query))
    if (k == "secure" && (v == "true" || v == "yes" || v == "1")) secure = true;
  auto r = s.drives->reset_drive(*id, secure);
  if (r) {
    std::string b = "{\"device_id\":";
    append_u64(b, *id);
    b += ",\"status\":\"ok\"}";
    return respond(200, b);
  }
  int code = 400;
  if (r.error().kind == ResetError::Kind::no_device) code = 404;
  if (r.error().kind == ResetError::Kind::in_service) code = 409;
  std::string b = "{\"error\":";
  append_json_string(b, r.error().message);
  b += '}';
  return respond(code, b);
}

constexpr std::string_view kNoticePage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>Vantu Console</title></head>\n"
    "<body>\n"
    "<h1>Console not bundled</h1>\n"
    "<p>This vantu program was built without the monitoring console. To include it, build the console web "
    "application, then rebuild the program.</p>\n"
    "<p>The console's build output is compressed with zstd and embedded into the program at build time, so "
    "nothing is read from disk or the network at run time.</p>\n"
    "</body>\n"
    "</html>\n";

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string console(const AdminState& s, std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return empty_404();
  const vantu_assets::Archive& archive = s.console ? *s.console : vantu_assets::console_archive();
  std::string out;
  if (archive.empty()) {
    out = frame_cached(200, "text/html; charset=utf-8", "no-cache", kNoticePage);
  } else {
    std::string_view name = path;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty()) name = "index.html";
    if (auto data = archive.get(name)) {
      const bool immutable = starts_with(name, "assets/");
      out = frame_cached(200, vantu_assets::content_type(name),
                         immutable ? "public, max-age=31536000, immutable" : "no-cache", as_text(*data));
    } else if (auto index = archive.get("index.html"); index && !starts_with(name, "assets/")) {
      out = frame_cached(200, "text/html; charset=utf-8", "no-cache", as_text(*index));
    } else {
      out = empty_404();
    }
  }
  if (method == "HEAD") {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) out.resize(end + 4);
  }
  return out;
}

void advance(const AdminState& s, LastSeen slot, prometheus::Counter& counter, std::uint64_t reading) {
  const std::uint64_t prev = s.last_seen[slot].exchange(reading, std::memory_order_acq_rel);
  if (reading > prev) counter.inc_by(static_cast<double>(reading - prev));
}

}  // namespace

namespace {
std::atomic<DriveSetResolver> g_drive_set_resolver{nullptr};
}  // namespace

void set_drive_set_resolver(DriveSetResolver resolver) { g_drive_set_resolver.store(resolver); }

std::shared_ptr<DriveSet> resolve_drive_set(const std::shared_ptr<storage::StorageBackend>& backend) {
  const DriveSetResolver r = g_drive_set_resolver.load();
  return backend && r ? r(backend) : nullptr;
}

// ---- HTTP pieces ----

std::string_view route_label(std::string_view method, std::string_view target) {
  const std::string_view path = path_of(target);
  static constexpr std::string_view kFixed[] = {"/v1/health", "/v1/ready", "/v1/status", "/v1/metrics",
                                                "/v1/metrics/history", "/v1/drives/failed"};
  for (auto f : kFixed)
    if (path == f) return f;
  if (method == "POST" && starts_with(path, "/v1/drives/") && ends_with(path, "/reset")) return "/v1/drives/{id}/reset";
  if (starts_with(path, "/v1/")) return "unknown";
  return "console";
}

bool has_requested_with(std::string_view request) {
  std::size_t nl = request.find('\n');
  if (nl == std::string_view::npos) return false;
  std::size_t start = nl + 1;
  while (start <= request.size()) {
    nl = request.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last && start == request.size()) break;  // the text ended with a line feed
    std::string_view line = strip_line_end(request.substr(start, last ? std::string_view::npos : nl - start));
    if (line.empty()) return false;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals_ascii(trim(line.substr(0, colon)), "x-requested-with")) return true;
    if (last) break;
    start = nl + 1;
  }
  return false;
}

RequestLine parse_request_line(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  line = strip_line_end(line);
  const auto tokens = split_whitespace(line);
  RequestLine r;
  r.method = tokens.size() >= 1 ? std::string(tokens[0]) : "GET";
  r.target = tokens.size() >= 2 ? std::string(tokens[1]) : "/v1/metrics";
  return r;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char x = b(i + k);
      if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      // One replacement for the longest invalid prefix of a sequence.
      out += "\xEF\xBF\xBD";
      i += k;
    }
  }
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 503: return "Service Unavailable";
    default: std::abort();  // the route table produces no other code
  }
}

std::string frame(int status, std::string_view content_type, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nX-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                status, reason_phrase(status), content_type, body.size());
  out.append(body);
  return out;
}

std::string frame_cached(int status, std::string_view content_type, std::string_view cache_control,
                         std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nX-Content-Type-Options: nosniff\r\nCache-Control: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason_phrase(status), content_type, cache_control, body.size());
  out.append(body);
  return out;
}

std::string respond(int status, std::string_view body) { return frame(status, "application/json", body); }

// ---- documents ----

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  std::string_view ex = s.substr(e + 1);
  bool neg = false;
  if (ex.front() == '+' || ex.front() == '-') {
    neg = ex.front() == '-';
    ex.remove_prefix(1);
  }
  int exp10 = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  if (neg) exp10 = -exp10;
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

std::string history_json(std::span<const HistorySample> samples) {
  std::string b = "[";
  b.reserve(2 + samples.size() * 900);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    if (n) b += ',';
    std::uint64_t words[32];
    std::memcpy(words, &samples[n], sizeof words);
    b += '{';
    for (std::size_t i = 0; i < 32; ++i) {
      if (i) b += ',';
      b += '"';
      b += history::kSampleFieldNames[i];
      b += "\":";
      if (history::sample_field_is_double(i)) append_json_double(b, std::bit_cast<double>(words[i]));
      else append_u64(b, words[i]);
    }
    b += '}';
  }
  b += ']';
  return b;
}

std::string handle_request(const AdminState& state, std::string_view method, std::string_view target,
                           bool xrw) {
  const std::string_view path = path_of(target);
  const std::string_view query = query_of(target);
  if (path == "/v1/ready") return frame(200, "text/plain", "ok");
  if (path == "/v1/drives/failed") return failed_drives(state);
  if (path == "/v1/health") return health(state);
  if (path == "/v1/status") return status(state);
  if (path == "/v1/metrics") return metrics_text(state);
  if (path == "/v1/metrics/history") return history_route(state, query);
  if (method == "POST" && starts_with(path, "/v1/drives/") && ends_with(path, "/reset"))
    return reset(state, path, query, xrw);
  if (starts_with(path, "/v1/")) return empty_404();
  return console(state, method, path);
}

// ---- readings ----

std::uint64_t uptime_seconds(const AdminState& s) {
  const auto d = std::chrono::steady_clock::now() - s.start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::array<std::uint64_t, 5> count_blocks_by_state(const block::manager::BlockIndex& index) {
  std::array<std::uint64_t, 5> counts{};
  index.for_each([&](const block::manager::EntryRef& e) {
    const auto code = static_cast<std::size_t>(e->load_state());
    if (code < counts.size()) ++counts[code];
  });
  return counts;
}

void refresh_metrics(const AdminState& s) {
  if (!s.metrics) return;
  metrics::Metrics& m = *s.metrics;
  m.uptime_seconds->set(static_cast<double>(uptime_seconds(s)));

  const metrics::PoolSnapshot snap = snapshot(s);
  m.blocks_total->set(static_cast<double>(snap.blocks_total));
  m.blocks_persisted->set(static_cast<double>(snap.blocks_persisted));
  m.slabs_allocated->set(static_cast<double>(snap.slabs_allocated));
  m.slabs_total->set(static_cast<double>(snap.slabs_total));
  m.slabs_largest_free_run->set(static_cast<double>(snap.slabs_largest_free_run));
  m.memory_used_bytes->set(static_cast<double>(snap.memory_used_bytes));
  m.memory_total_bytes->set(static_cast<double>(snap.memory_total_bytes));
  advance(s, kSlabDoubleFrees, *m.slab_double_free_total, snap.slab_double_frees);

  if (s.blocks) {
    const auto& b = *s.blocks;
    advance(s, kStorageEvictions, *m.storage_evictions_total, b.storage_evictions.load(std::memory_order_relaxed));
    advance(s, kStorageEvictionsUnindexed, *m.storage_evictions_unindexed_total,
            b.storage_evictions_unindexed.load(std::memory_order_relaxed));
    advance(s, kStorageEvictedBytes, *m.storage_evicted_bytes_total, b.storage_evicted_bytes.load(std::memory_order_relaxed));
    advance(s, kStorageEvictionPasses, *m.storage_eviction_passes_total,
            b.storage_eviction_passes.load(std::memory_order_relaxed));
    advance(s, kStorageEvictionStarvedPasses, *m.storage_eviction_starved_passes_total,
            b.storage_eviction_starved_passes.load(std::memory_order_relaxed));
    advance(s, kResidentEvictions, *m.resident_evictions_total, b.resident_evictions.load(std::memory_order_relaxed));
  }

  if (s.rails) m.rdma_connections_active->set(static_cast<double>(rails_connections(s)));

  if (auto st = storage_status(s)) {
    for (const auto& d : st->devices) {
      const std::string id = std::to_string(d.device_id);
      const std::string_view label[] = {id};
      m.device_slots_used->with_child(label, [&](prometheus::Gauge& g) { g.set(static_cast<double>(d.allocated_slots)); });
      m.device_capacity_raw_bytes->with_child(label,
                                              [&](prometheus::Gauge& g) { g.set(static_cast<double>(d.raw_capacity_bytes)); });
      m.device_capacity_usable_bytes->with_child(label, [&](prometheus::Gauge& g) { g.set(static_cast<double>(d.usable_bytes)); });
      m.device_bytes_used->with_child(label, [&](prometheus::Gauge& g) { g.set(static_cast<double>(d.used_bytes)); });
    }
    m.storage_raw_bytes->set(static_cast<double>(st->raw_bytes_total));
    m.storage_usable_bytes->set(static_cast<double>(st->usable_bytes_total));
    m.storage_used_bytes->set(static_cast<double>(st->used_bytes_total));
  }

  if (s.drives) {
    const DriveReport r = s.drives->device_report();
    advance(s, kBtreeHits, *m.btree_cache_hits_total, r.btree_cache_hits);
    advance(s, kBtreeMisses, *m.btree_cache_misses_total, r.btree_cache_misses);
    advance(s, kFreelistCasRetries, *m.freelist_cas_retries_total, r.freelist_cas_retries);
    m.dirty_queue_depth->set(static_cast<double>(s.drives->dirty_queue_depth()));
    m.journal_pending_entries->set(static_cast<double>(s.drives->journal_pending_entries()));
  }

  if (s.index) {
    const auto counts = count_blocks_by_state(*s.index);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::string_view label[] = {metrics::kBlockStateLabels[i]};
      m.blocks_by_state->with_child(label, [&](prometheus::Gauge& g) { g.set(static_cast<double>(counts[i])); });
    }
  }
}

history::SourceReadings read_history_sources(const AdminState& s) {
  history::SourceReadings r;
  history::HistorySample& p = r.point;
  history::SeriesReadings& c = r.cumulative;
  p.ts_unix = now_unix();
  if (s.metrics) {
    const metrics::Metrics& m = *s.metrics;
    auto hist = [](const prometheus::Histogram& h, std::uint64_t& count, double& sum) {
      const auto snap = h.snapshot();
      count = snap.count;
      sum = snap.sum;
    };
    hist(*m.rdma_put_latency_us, c.rdma_put_count, c.rdma_put_sum);
    hist(*m.rdma_get_latency_us, c.rdma_get_count, c.rdma_get_sum);
    hist(*m.tcp_put_latency_us, c.tcp_put_count, c.tcp_put_sum);
    hist(*m.tcp_get_latency_us, c.tcp_get_count, c.tcp_get_sum);
    c.tcp_put_bytes = history::saturating_u64(m.tcp_put_bytes_total->get());
    c.tcp_get_bytes = history::saturating_u64(m.tcp_get_bytes_total->get());
  }
  const metrics::PoolSnapshot snap = snapshot(s);
  p.memory_used_bytes = snap.memory_used_bytes;
  p.memory_total_bytes = snap.memory_total_bytes;
  p.slabs_allocated = snap.slabs_allocated;
  p.slabs_total = snap.slabs_total;
  p.blocks_total = snap.blocks_total;
  p.blocks_persisted = snap.blocks_persisted;
  if (s.index) {
    const auto counts = count_blocks_by_state(*s.index);
    p.blocks_allocated = counts[0];
    p.blocks_committed = counts[1];
    p.blocks_evicted = counts[3];
    p.blocks_deleted = counts[4];
  }
  if (auto st = storage_status(s)) {
    p.storage_used_bytes = st->used_bytes_total;
    p.storage_usable_bytes = st->usable_bytes_total;
    p.storage_raw_bytes = st->raw_bytes_total;
  }
  if (s.blocks) {
    c.evicted_blocks = s.blocks->storage_evictions.load(std::memory_order_relaxed);
    c.evicted_bytes = s.blocks->storage_evicted_bytes.load(std::memory_order_relaxed);
    c.eviction_passes = s.blocks->storage_eviction_passes.load(std::memory_order_relaxed);
  }
  if (s.drives) {
    r.has_drive_set = true;
    const DriveReport d = s.drives->device_report();
    c.btree_hits = d.btree_cache_hits;
    c.btree_misses = d.btree_cache_misses;
    p.journal_pending_entries = s.drives->journal_pending_entries();
    p.dirty_queue_depth = s.drives->dirty_queue_depth();
  }
  p.rdma_active_connections = rails_connections(s);
  return r;
}

}  // namespace vantu::main_linux::admin

namespace vantu::main_linux::history {

void sample_series(Series& series, const admin::AdminState& state) {
  const SeriesReadings prev = series.take_prev();
  const SourceReadings now = admin::read_history_sources(state);
  auto [sample, next] = compute_sample(prev, now);
  series.push(next, sample);
}

void history_tick(MetricsHistory& history, const admin::AdminState& state) {
  const std::uint64_t n = history.tick.fetch_add(1, std::memory_order_relaxed) + 1;
  sample_series(history.minute, state);
  if (n % 60 == 0) sample_series(history.hour, state);
  if (n % 900 == 0) sample_series(history.day, state);
}

}  // namespace vantu::main_linux::history
