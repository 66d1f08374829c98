// The router's settings: built-in defaults, an optional YAML file, and the options of
// `vantu router` laid over it; validated once at start-up and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error.hpp"
#include "common/src/yaml_net.hpp"

namespace vantu_router {

// The inference engine behind the pool; "vllm" is the only kind.
enum class EngineKind : std::uint8_t { vllm };

struct RegisterArgs {
  std::vector<std::string> routers;
  std::string url;
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  std::string token;
};

// The one subcommand of `vantu router`.
struct RouterCommand {
  RegisterArgs register_args;
};

// The parsed options of `vantu router`; a value option is absent unless given.
struct RouterArgs {
  std::optional<RouterCommand> command;
  std::optional<std::string> config;  // a path, any bytes
  std::optional<EngineKind> engine;
  std::vector<std::string> discover;
  std::optional<double> discover_interval;
  std::optional<std::string> registration_token;
  std::optional<double> registration_ttl;
  std::optional<std::string> local;
  std::vector<std::string> servers;
  std::optional<vantu::yaml::SocketAddress> listen;
  bool no_handoff = false;
  std::optional<double> handoff_timeout;
  std::optional<std::uint64_t> handoff_poll_ms;
  std::optional<std::uint64_t> min_prefill_tokens;
  std::optional<double> affinity_epsilon;
  std::optional<std::uint64_t> affinity_prefix_bytes;
  std::optional<double> aggregate_below;
  std::optional<std::uint64_t> server_slots;
  std::optional<double> decode_cost_tokens;
  std::optional<double> rebalance_interval;
  std::optional<double> min_dwell;
  std::optional<double> health_interval;
  std::optional<double> scrape_interval;
  std::optional<double> prefill_timeout;
  std::optional<double> decode_idle_timeout;
  bool kv_events = false;
  std::optional<std::uint16_t> kv_events_port;
  std::optional<std::uint16_t> kv_events_replay_port;
  std::optional<std::string> kv_events_topic;
  std::optional<std::uint64_t> kv_max_blocks;
  std::optional<double> kv_cpu_discount;
  std::optional<double> kv_aggregate_fraction;
  std::optional<double> kv_load_weight;
  std::optional<double> signal_window;
  std::optional<double> target_utilization;
  std::optional<double> target_ttft;
  std::optional<double> scale_down_cooldown;
  std::optional<std::uint64_t> min_servers;
  std::optional<double> drain_settle;
  std::optional<std::uint64_t> body_budget_bytes;
};

struct Settings {
  vantu::yaml::SocketAddress listen = vantu::yaml::SocketAddress::v4({0, 0, 0, 0}, 8080);
  EngineKind engine = EngineKind::vllm;
  std::optional<std::string> local;
  std::vector<std::string> servers;
  std::vector<std::string> discover;
  double discover_interval_s = 5;
  std::optional<std::string> registration_token;
  double registration_ttl_s = 30;
  bool handoff = true;
  double handoff_timeout_s = 30;
  std::uint64_t handoff_poll_ms = 5;
  std::uint64_t min_prefill_tokens = 2048;
  double affinity_epsilon = 0.25;
  std::uint64_t affinity_prefix_bytes = 4096;
  double aggregate_below = 0.1;
  std::uint64_t server_slots = 256;
  double decode_cost_tokens = 2048;
  double rebalance_interval_s = 2;
  double min_dwell_s = 10;
  double health_interval_s = 2;
  double scrape_interval_s = 1;
  double prefill_timeout_s = 300;
  double decode_idle_timeout_s = 600;
  bool kv_events = false;
  std::uint16_t kv_events_port = 5557;
  std::uint16_t kv_events_replay_port = 5558;
  std::string kv_events_topic;
  std::uint64_t kv_max_blocks = 1000000;
  double kv_cpu_discount = 0.5;
  double kv_aggregate_fraction = 0.8;
  double kv_load_weight = 512;
  double signal_window_s = 60;
  double target_utilization = 0.7;
  std::optional<double> target_ttft_s;
  double scale_down_cooldown_s = 300;
  std::uint64_t min_servers = 1;
  double drain_settle_s = 45;
  // Request-body bytes all connections may hold at once.
  std::uint64_t body_budget_bytes = 256ull << 20;
};

// Longest interval setting, 30 days in seconds.
inline constexpr double kMaxIntervalSeconds = 2592000;

// Reads the settings file named by `--config` ("read {}" / "parse {}" with the cause).
vantu::Result<Settings> load_router_settings_file(const std::string& path);
// The file (if any), the given options over it, then validation; the first failure wins.
vantu::Result<Settings> merge_router_settings(RouterArgs args);
// The server-URL normal form "scheme://host:port/path" without trailing slashes.
vantu::Result<std::string> check_server_url(std::string_view text);
// NAME:PORT: a non-empty name, the last ':', then an optional '+' and 1+ digits up to 65535.
bool valid_discover_target(std::string_view entry);

// Seconds as a float to a duration, rounded to the nearest nanosecond (the caller keeps the value
// within the validated range).
std::chrono::nanoseconds seconds_to_duration(double seconds);

// The float grammar of the command line: optional sign, digits with an optional point, an
// optional exponent; or inf, infinity, nan in any case. No spaces, no suffix.
std::optional<double> parse_float_text(std::string_view text);
// The value of `--interval` of `vantu router register`: "10" or "10s", above 0 and at most 30 days.
std::expected<std::chrono::nanoseconds, std::string> parse_seconds_arg(std::string_view text);

}  // namespace vantu_router
