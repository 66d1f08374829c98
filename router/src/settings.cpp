#include "router/src/settings.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/src/yaml.hpp"
#include "router/src/url.hpp"

namespace vantu_router {

namespace {

using vantu::fail;
namespace yaml = vantu::yaml;

// Declaration order of the settings, which is also the order of the unknown-key message.
constexpr std::array<std::string_view, 38> kKeys = {
    "listen",
    "engine",
    "local",
    "servers",
    "discover",
    "discover_interval_s",
    "registration_token",
    "registration_ttl_s",
    "handoff",
    "handoff_timeout_s",
    "handoff_poll_ms",
    "min_prefill_tokens",
    "affinity_epsilon",
    "affinity_prefix_bytes",
    "aggregate_below",
    "server_slots",
    "decode_cost_tokens",
    "rebalance_interval_s",
    "min_dwell_s",
    "health_interval_s",
    "scrape_interval_s",
    "prefill_timeout_s",
    "decode_idle_timeout_s",
    "kv_events",
    "kv_events_port",
    "kv_events_replay_port",
    "kv_events_topic",
    "kv_max_blocks",
    "kv_cpu_discount",
    "kv_aggregate_fraction",
    "kv_load_weight",
    "signal_window_s",
    "target_utilization",
    "target_ttft_s",
    "scale_down_cooldown_s",
    "min_servers",
    "drain_settle_s",
    "body_budget_bytes",
};

using Field = std::expected<void, yaml::ReadError>;

Field read_into(double& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_f64(n, path);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
Field read_into(std::optional<double>& out, const yaml::Node& n, const std::string& path) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  auto v = yaml::read_f64(n, path);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
Field read_into(std::uint64_t& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_unsigned(n, path, UINT64_MAX, "u64");
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
Field read_into(std::uint16_t& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_unsigned(n, path, 65535, "u16");
  if (!v) return std::unexpected(v.error());
  out = static_cast<std::uint16_t>(*v);
  return {};
}
Field read_into(bool& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_bool(n, path);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}
Field read_into(std::string& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_string(n, path);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
Field read_into(std::optional<std::string>& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_optional_string(n, path);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
Field read_into(std::vector<std::string>& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_string_list(n, path);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
Field read_into(yaml::SocketAddress& out, const yaml::Node& n, const std::string& path) {
  auto v = yaml::read_string(n, path);
  if (!v) return std::unexpected(v.error());
  auto a = yaml::SocketAddress::parse(*v);
  if (!a) return std::unexpected(yaml::error_at(&n, path, "invalid socket address syntax"));
  out = *a;
  return {};
}
Field read_into(EngineKind& out, const yaml::Node& n, const std::string& path) {
  static constexpr std::array<std::string_view, 1> kEngines = {"vllm"};
  auto v = yaml::read_variant(n, path, kEngines);
  if (!v) return std::unexpected(v.error());
  out = EngineKind::vllm;
  return {};
}

Field read_field(Settings& s, std::size_t index, const yaml::Node& n, const std::string& path) {
  switch (index) {
    case 0: return read_into(s.listen, n, path);
    case 1: return read_into(s.engine, n, path);
    case 2: return read_into(s.local, n, path);
    case 3: return read_into(s.servers, n, path);
    case 4: return read_into(s.discover, n, path);
    case 5: return read_into(s.discover_interval_s, n, path);
    case 6: return read_into(s.registration_token, n, path);
    case 7: return read_into(s.registration_ttl_s, n, path);
    case 8: return read_into(s.handoff, n, path);
    case 9: return read_into(s.handoff_timeout_s, n, path);
    case 10: return read_into(s.handoff_poll_ms, n, path);
    case 11: return read_into(s.min_prefill_tokens, n, path);
    case 12: return read_into(s.affinity_epsilon, n, path);
    case 13: return read_into(s.affinity_prefix_bytes, n, path);
    case 14: return read_into(s.aggregate_below, n, path);
    case 15: return read_into(s.server_slots, n, path);
    case 16: return read_into(s.decode_cost_tokens, n, path);
    case 17: return read_into(s.rebalance_interval_s, n, path);
    case 18: return read_into(s.min_dwell_s, n, path);
    case 19: return read_into(s.health_interval_s, n, path);
    case 20: return read_into(s.scrape_interval_s, n, path);
    case 21: return read_into(s.prefill_timeout_s, n, path);
    case 22: return read_into(s.decode_idle_timeout_s, n, path);
    case 23: return read_into(s.kv_events, n, path);
    case 24: return read_into(s.kv_events_port, n, path);
    case 25: return read_into(s.kv_events_replay_port, n, path);
    case 26: return read_into(s.kv_events_topic, n, path);
    case 27: return read_into(s.kv_max_blocks, n, path);
    case 28: return read_into(s.kv_cpu_discount, n, path);
    case 29: return read_into(s.kv_aggregate_fraction, n, path);
    case 30: return read_into(s.kv_load_weight, n, path);
    case 31: return read_into(s.signal_window_s, n, path);
    case 32: return read_into(s.target_utilization, n, path);
    case 33: return read_into(s.target_ttft_s, n, path);
    case 34: return read_into(s.scale_down_cooldown_s, n, path);
    case 35: return read_into(s.min_servers, n, path);
    case 36: return read_into(s.drain_settle_s, n, path);
    case 37: return read_into(s.body_budget_bytes, n, path);
    default: std::abort();
  }
}

vantu::Result<std::string> read_whole_file(const std::string& path) {
  // Read with the system calls themselves: a stream reads a directory, or a file whose read
  // fails, as empty text.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(vantu::Error::os(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_at_end{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(vantu::Error::os(errno));
  if (S_ISDIR(st.st_mode)) return fail(vantu::Error::os(EISDIR));
  std::string text;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(vantu::Error::os(errno));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!yaml::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

template <class T>
void lay(T& field, std::optional<T>& option) {
  if (option) field = std::move(*option);
}

vantu::Status interval_above_zero(std::string_view key, double v) {
  bool ok = v > 0 && v <= kMaxIntervalSeconds && seconds_to_duration(v).count() != 0;
  if (ok) return {};
  return fail(fmt::format("{} must be above 0 and at most {} seconds, got {}", key,
                          yaml::format_plain_decimal(kMaxIntervalSeconds), yaml::format_plain_decimal(v)));
}

vantu::Status interval_may_be_zero(std::string_view key, double v) {
  if (v >= 0 && v <= kMaxIntervalSeconds) return {};
  return fail(fmt::format("{} must be between 0 and {} seconds", key, yaml::format_plain_decimal(kMaxIntervalSeconds)));
}

vantu::Status validate(Settings& s) {
  if (s.registration_token && s.registration_token->empty()) s.registration_token.reset();
  if (s.local) {
    auto n = check_server_url(*s.local);
    if (!n) return std::unexpected(n.error());
    s.local = std::move(*n);
  }
  if (s.servers.empty() && !s.local && s.discover.empty() && !s.registration_token)
    return fail("no way to find servers: use --discover, --registration-token, or --server");
  for (std::size_t i = 0; i < s.servers.size(); ++i) {
    auto n = check_server_url(s.servers[i]);
    if (!n) return std::unexpected(n.error());
    s.servers[i] = std::move(*n);
    for (std::size_t j = 0; j < i; ++j)
      if (s.servers[j] == s.servers[i]) return fail(fmt::format("server {} is listed twice", s.servers[i]));
  }
  for (const auto& d : s.discover)
    if (!valid_discover_target(d)) return fail(fmt::format("--discover {} must be NAME:PORT", yaml::debug_quote(d)));

  const std::pair<std::string_view, double> above_zero[] = {
      {"handoff_timeout_s", s.handoff_timeout_s},     {"rebalance_interval_s", s.rebalance_interval_s},
      {"health_interval_s", s.health_interval_s},     {"scrape_interval_s", s.scrape_interval_s},
      {"prefill_timeout_s", s.prefill_timeout_s},     {"decode_idle_timeout_s", s.decode_idle_timeout_s},
      {"discover_interval_s", s.discover_interval_s}, {"registration_ttl_s", s.registration_ttl_s},
      {"signal_window_s", s.signal_window_s},
  };
  for (const auto& [key, v] : above_zero)
    if (auto st = interval_above_zero(key, v); !st) return st;
  if (s.target_ttft_s)
    if (auto st = interval_above_zero("target_ttft_s", *s.target_ttft_s); !st) return st;

  const std::pair<std::string_view, double> may_be_zero[] = {
      {"min_dwell_s", s.min_dwell_s}, {"scale_down_cooldown_s", s.scale_down_cooldown_s}, {"drain_settle_s", s.drain_settle_s}};
  for (const auto& [key, v] : may_be_zero)
    if (auto st = interval_may_be_zero(key, v); !st) return st;

  if (!(s.target_utilization > 0 && s.target_utilization <= 1))
    return fail("target_utilization must be above 0 and at most 1");
  if (!(std::isfinite(s.decode_cost_tokens) && s.decode_cost_tokens > 0))
    return fail("decode_cost_tokens must be a positive number");
  if (!(std::isfinite(s.affinity_epsilon) && s.affinity_epsilon >= 0)) return fail("affinity_epsilon must be zero or more");
  if (!(s.aggregate_below >= 0 && s.aggregate_below <= 1)) return fail("aggregate_below must be between 0 and 1");
  if (s.handoff_poll_ms < 1) return fail("handoff_poll_ms must be at least 1");
  if (s.server_slots < 1) return fail("server_slots must be at least 1");
  const std::pair<std::string_view, double> fractions[] = {{"kv_cpu_discount", s.kv_cpu_discount},
                                                          {"kv_aggregate_fraction", s.kv_aggregate_fraction}};
  for (const auto& [key, v] : fractions)
    if (!(v >= 0 && v <= 1)) return fail(fmt::format("{} must be between 0 and 1", key));
  if (!(std::isfinite(s.kv_load_weight) && s.kv_load_weight >= 0)) return fail("kv_load_weight must be zero or more");
  if (s.kv_max_blocks < 1) return fail("kv_max_blocks must be at least 1");
  if (s.body_budget_bytes < 1) return fail("body_budget_bytes must be at least 1");
  return {};
}

}  // namespace

vantu::Result<Settings> load_router_settings_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("read {}", path)));
  auto doc = yaml::parse(*text);
  if (!doc) return fail(vantu::Error(doc.error().render()).context(fmt::format("parse {}", path)));
  Settings s;
  auto r = yaml::read_record(doc->root(), "", "struct Settings", kKeys, yaml::UnknownKeys::Refuse,
                             [&](std::size_t index, const yaml::Node& value, const std::string&) -> Field {
                               // The path is the key itself: a top-level record has no dotted prefix.
                               return read_field(s, index, value, std::string(kKeys[index]));
                             });
  if (!r) return fail(vantu::Error(r.error().render()).context(fmt::format("parse {}", path)));
  return s;
}

vantu::Result<Settings> merge_router_settings(RouterArgs a) {
  Settings s;
  if (a.config) {
    auto f = load_router_settings_file(*a.config);
    if (!f) return f;
    s = std::move(*f);
  }
  lay(s.engine, a.engine);
  if (!a.discover.empty()) s.discover = std::move(a.discover);
  lay(s.discover_interval_s, a.discover_interval);
  if (a.registration_token) s.registration_token = std::move(a.registration_token);
  lay(s.registration_ttl_s, a.registration_ttl);
  if (a.local) s.local = std::move(a.local);
  if (!a.servers.empty()) s.servers = std::move(a.servers);
  lay(s.listen, a.listen);
  if (a.no_handoff) s.handoff = false;
  lay(s.handoff_timeout_s, a.handoff_timeout);
  lay(s.handoff_poll_ms, a.handoff_poll_ms);
  lay(s.min_prefill_tokens, a.min_prefill_tokens);
  lay(s.affinity_epsilon, a.affinity_epsilon);
  lay(s.affinity_prefix_bytes, a.affinity_prefix_bytes);
  lay(s.aggregate_below, a.aggregate_below);
  lay(s.server_slots, a.server_slots);
  lay(s.decode_cost_tokens, a.decode_cost_tokens);
  lay(s.rebalance_interval_s, a.rebalance_interval);
  lay(s.min_dwell_s, a.min_dwell);
  lay(s.health_interval_s, a.health_interval);
  lay(s.scrape_interval_s, a.scrape_interval);
  lay(s.prefill_timeout_s, a.prefill_timeout);
  lay(s.decode_idle_timeout_s, a.decode_idle_timeout);
  if (a.kv_events) s.kv_events = true;
  lay(s.kv_events_port, a.kv_events_port);
  lay(s.kv_events_replay_port, a.kv_events_replay_port);
  lay(s.kv_events_topic, a.kv_events_topic);
  lay(s.kv_max_blocks, a.kv_max_blocks);
  lay(s.kv_cpu_discount, a.kv_cpu_discount);
  lay(s.kv_aggregate_fraction, a.kv_aggregate_fraction);
  lay(s.kv_load_weight, a.kv_load_weight);
  lay(s.signal_window_s, a.signal_window);
  lay(s.target_utilization, a.target_utilization);
  if (a.target_ttft) s.target_ttft_s = *a.target_ttft;
  lay(s.scale_down_cooldown_s, a.scale_down_cooldown);
  lay(s.min_servers, a.min_servers);
  lay(s.drain_settle_s, a.drain_settle);
  lay(s.body_budget_bytes, a.body_budget_bytes);
  if (auto st = validate(s); !st) return std::unexpected(std::move(st.error()));
  return s;
}

vantu::Result<std::string> check_server_url(std::string_view text) {
  auto u = url::parse(text);
  const std::string quoted = yaml::debug_quote(text);
  if (!u) return fail(vantu::Error(u.error()).context(fmt::format("invalid server URL {}", quoted)));
  std::optional<std::uint16_t> port = u->port ? u->port : url::default_port(u->scheme);
  if ((u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty() || !port)
    return fail(fmt::format("server URL {} must be an http or https URL with a host", quoted));
  if (u->query || u->fragment || !u->username.empty())
    return fail(fmt::format("server URL {} must not have a query, fragment or user", quoted));
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return fmt::format("{}://{}:{}{}", u->scheme, *u->host, *port, path);
}

bool valid_discover_target(std::string_view entry) {
  std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view port = entry.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  double ns = std::round(seconds * 1e9);
  if (!(ns >= 0)) return std::chrono::nanoseconds(0);
  if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::optional<double> parse_float_text(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  std::string low;
  for (char c : body) low += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  const bool negative = !t.empty() && t.front() == '-';
  if (low == "inf" || low == "infinity") return negative ? -INFINITY : INFINITY;
  if (low == "nan") return negative ? -NAN : NAN;
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  std::size_t i = 0, mantissa = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string s(t);
  return std::strtod(s.c_str(), nullptr);
}

std::expected<std::chrono::nanoseconds, std::string> parse_seconds_arg(std::string_view text) {
  std::string_view number = text;
  if (!number.empty() && number.back() == 's') number.remove_suffix(1);
  auto v = parse_float_text(number);
  if (!v) return std::unexpected(fmt::format("{} is not a number of seconds", text));
  if (!(*v > 0 && *v <= kMaxIntervalSeconds) || seconds_to_duration(*v).count() == 0)
    return std::unexpected(fmt::format("{} must be above 0 and at most {} seconds", text, 2592000));
  return seconds_to_duration(*v);
}

}  // namespace vantu_router
