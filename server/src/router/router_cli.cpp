// `vantu router` and `vantu router register`: their options on the program's parser, the record
// they fill, and the hand-over of the runtime to the router's serve sequence.
//
// This folder, router/: the `vantu router` command's options on the program's parser. It
// includes common/, the router library and, of main_linux/, the parser, command records and
// runtime only.
#include <fmt/format.h>

#include <memory>

#include "common/src/yaml_net.hpp"
#include "router/src/run.hpp"
#include "router/src/settings.hpp"
#include "server/src/main_linux/cli_parser.hpp"
#include "server/src/main_linux/commands.hpp"
#include "server/src/main_linux/runtime.hpp"
#include "common/src/text.hpp"

namespace {

using vantu::cli::Arg;
using vantu::cli::Command;
using vantu::cli::Kind;
using vantu::cli::Matches;
using vantu::cli::Validator;

// Both commands read their token from this one variable: `register` for its `--token`, the router
// for `--registration-token`. The option ids differ ("token" and "registration_token"), so the
// shared name is what ties the two sides together.
constexpr const char* kTokenEnv = "VANTU_ROUTER_REGISTRATION_TOKEN";

Validator text_check() { return vantu::cli::text_value(); }

// A validator answers nullopt to accept a value and a message to refuse it. UTF-8 is tested first
// and the empty string next, so that each gets its own message rather than the general "invalid
// float literal". The number itself is thrown away: router_args_from_matches parses the text again
// with the same parse_float_text. The check doesn't know which option it serves, so it can't apply
// a range such as 0 to 1 for a fraction.
Validator float_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (!vantu::text::valid_utf8(v)) return std::string("invalid UTF-8 was detected in one or more arguments");
    if (v.empty()) return std::string("cannot parse float from empty string");
    if (!vantu_router::parse_float_text(v)) return std::string("invalid float literal");
    return std::nullopt;
  };
}

// `max` is captured by value because the validator runs after this call has returned. The bound is
// the option's own: 65535 for ports, UINT64_MAX where any 64-bit count will do.
Validator unsigned_check(std::uint64_t max) {
  return [max](std::string_view v) -> std::optional<std::string> {
    if (!vantu::text::valid_utf8(v)) return std::string("invalid UTF-8 was detected in one or more arguments");
    return vantu::cli::check_unsigned(v, max);
  };
}

// Only tests that the address parses; router_args_from_matches parses it again to get the value.
Validator listen_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (!vantu::text::valid_utf8(v)) return std::string("invalid UTF-8 was detected in one or more arguments");
    if (!vantu::yaml::SocketAddress::parse(v)) return std::string("invalid socket address syntax");
    return std::nullopt;
  };
}

// Used for the `register` interval alone, which takes `10` or `10s`. The refusal text is the
// parser's own, so parse_seconds_arg decides both what is accepted and what the user reads.
Validator seconds_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (!vantu::text::valid_utf8(v)) return std::string("invalid UTF-8 was detected in one or more arguments");
    auto r = vantu_router::parse_seconds_arg(v);
    if (!r) return r.error();
    return std::nullopt;
  };
}

// An option named `--<long>` with value name <value>.
Arg& value_opt(Command& c, const char* id, const char* long_name, const char* value_name, const char* help) {
  // `id` is the key router_args_from_matches looks the value up by, and `long_name` is what the
  // user types. The Arg comes back by reference so that callers can chain a kind, a check or a
  // default onto the same option.
  return c.opt(id).long_flag(long_name).value(value_name).help(help);
}

// Goes through float_check, not seconds_check, because these values are read back as plain doubles
// by `real`; only the `register` interval goes through parse_seconds_arg.
Arg& seconds(Command& c, const char* id, const char* long_name, const char* help) {
  return value_opt(c, id, long_name, "SECONDS", help).check(float_check());
}

}  // namespace

// Declares the options whose values router_args_from_matches reads back, so an id changed here
// must change there too. The defaults in square brackets are help text only: nothing here sets
// them, and an option left out reaches RouterArgs without a value instead of looking like one the
// user chose. A default changed elsewhere needs its help text changed by hand.
void vantu_router::router_cli_args(Command& router) {
  // Router options and `register` can't be given together. The reader returns early for `register`
  // and never looks at the router's own options, so a mix of the two would drop them silently.
  router.args_conflict_with_subcommands = true;

  Command& reg = router.sub("register").about(
      "Keep a vLLM server registered with vantu routers until stopped; run it next to vLLM on hosts without service DNS");
  // The id is plural and the flag singular: each `--router` adds one URL, and the reader collects
  // them with all("routers").
  value_opt(reg, "routers", "router", "URL", "Router base URL; every address its host name resolves to is told (repeatable)")
      .kind_of(Kind::Repeated)
      .required()
      .check(text_check());
  value_opt(reg, "url", "url", "URL", "This vLLM server's base URL, as the routers should call it").required().check(text_check());
  // The one option here with a real parser default. The reader repeats the same "10" as its
  // fallback, so the two should be changed together.
  value_opt(reg, "interval", "interval", "SECONDS",
            "Time between heartbeats, in seconds (`10` or `10s`); keep it well under the routers' --registration-ttl")
      .def("10")
      .check(seconds_check());
  value_opt(reg, "token", "token", "TOKEN", "The routers' registration token").required().env_var(kTokenEnv).check(text_check());

  value_opt(router, "config", "config", "PATH", "YAML settings file; flags override its values");
  // The value list admits `vllm` alone, which is why the reader only asks whether the option is
  // present. A second engine would need a change in both places.
  value_opt(router, "engine", "engine", "ENGINE", "The inference engine the servers run [default: vllm]").values({{"vllm", ""}});
  value_opt(router, "discover", "discover", "NAME:PORT",
            "Find vLLM servers by DNS: every address NAME resolves to is a server on PORT (repeatable)")
      .kind_of(Kind::Repeated)
      .check(text_check());
  seconds(router, "discover_interval", "discover-interval", "Seconds between DNS lookups for --discover [default: 5]");
  value_opt(router, "registration_token", "registration-token", "REGISTRATION_TOKEN",
            "Shared token that `vantu router register` must present; without it, registration is off. Prefer the "
            "environment variable: a value on the command line is visible to other local users")
      .env_var(kTokenEnv)
      .check(text_check());
  seconds(router, "registration_ttl", "registration-ttl", "Seconds a registered server stays without a heartbeat [default: 30]");
  value_opt(router, "local", "local", "URL",
            "This host's own vLLM server, when the router runs next to it as a sidecar (for example "
            "http://127.0.0.1:8000): preferred on ties and for requests that run whole, and the server /ready follows")
      .check(text_check());
  // As with `--router`, the id is the plural "servers" while the flag is `--server`.
  value_opt(router, "servers", "server", "URL", "A fixed vLLM server URL, for tests and local use (repeatable)")
      .kind_of(Kind::Repeated)
      .check(text_check());
  value_opt(router, "listen", "listen", "ADDR", "Address to listen on [default: 0.0.0.0:8080]").check(listen_check());
  router.flag("no_handoff").long_flag("no-handoff").help(
      "Call decode right after prefill without waiting for the stores (baseline)");
  seconds(router, "handoff_timeout", "handoff-timeout",
          "Longest wait for prefill's stores before decode is called anyway [default: 30]");
  // A whole number of milliseconds, unlike the neighbouring times, which are seconds and may have
  // a fraction.
  value_opt(router, "handoff_poll_ms", "handoff-poll-ms", "MS", "How often to check for hand-off markers [default: 5]")
      .check(unsigned_check(UINT64_MAX));
  value_opt(router, "min_prefill_tokens", "min-prefill-tokens", "TOKENS",
            "Prompts estimated below this many tokens skip prefill [default: 2048]")
      .check(unsigned_check(UINT64_MAX));
  value_opt(router, "affinity_epsilon", "affinity-epsilon", "EPSILON", "Bounded-load slack for prefill affinity [default: 0.25]")
      .check(float_check());
  value_opt(router, "affinity_prefix_bytes", "affinity-prefix-bytes", "BYTES",
            "Prompt bytes that form the session key without x-session-id or user [default: 4096]")
      .check(unsigned_check(UINT64_MAX));
  value_opt(router, "aggregate_below", "aggregate-below", "FRACTION",
            "Run a request on one server when its prefill choice is the least loaded server and below this fraction of "
            "--server-slots; 0 disables [default: 0.1]")
      .check(float_check());
  value_opt(router, "server_slots", "server-slots", "N", "Requests one vLLM server runs at once, its max_num_seqs [default: 256]")
      .check(unsigned_check(UINT64_MAX));
  value_opt(router, "decode_cost_tokens", "decode-cost-tokens", "TOKENS",
            "Prefill tokens that weigh as much as one running decode request [default: 2048]")
      .check(float_check());
  seconds(router, "rebalance_interval", "rebalance-interval", "Seconds between server lean updates [default: 2]");
  seconds(router, "min_dwell", "min-dwell", "Shortest time a server keeps its lean before it may flip [default: 10]");
  seconds(router, "health_interval", "health-interval", "Seconds between server health checks [default: 2]");
  seconds(router, "scrape_interval", "scrape-interval", "Seconds between server load reads [default: 1]");
  seconds(router, "prefill_timeout", "prefill-timeout", "Longest a prefill call may take [default: 300]");
  seconds(router, "decode_idle_timeout", "decode-idle-timeout",
          "Longest wait for the next bytes of a vLLM response; a non-streaming response sends nothing until it is "
          "complete [default: 600]");
  router.flag("kv_events").long_flag("kv-events").help("Follow each server's KV cache events and route by the KV it holds");
  // The 65535 bound is what lets `port` narrow the number to 16 bits without loss.
  value_opt(router, "kv_events_port", "kv-events-port", "PORT", "Port of each server's KV event publisher [default: 5557]")
      .check(unsigned_check(65535));
  value_opt(router, "kv_events_replay_port", "kv-events-replay-port", "PORT",
            "Port of each server's KV event replay endpoint [default: 5558]")
      .check(unsigned_check(65535));
  value_opt(router, "kv_events_topic", "kv-events-topic", "TOPIC",
            "KV event topic to subscribe to; empty takes every topic [default: \"\"]")
      .check(text_check());
  value_opt(router, "kv_max_blocks", "kv-max-blocks", "BLOCKS",
            "Most KV blocks indexed per server and medium; the oldest go first [default: 1000000]")
      .check(unsigned_check(UINT64_MAX));
  value_opt(router, "kv_cpu_discount", "kv-cpu-discount", "FRACTION",
            "Weight of a prompt block held only in CPU memory, against one held on the GPU [default: 0.5]")
      .check(float_check());
  value_opt(router, "kv_aggregate_fraction", "kv-aggregate-fraction", "FRACTION",
            "Run a request whole on a server that holds this share of its prompt [default: 0.8]")
      .check(float_check());
  value_opt(router, "kv_load_weight", "kv-load-weight", "TOKENS",
            "Prompt tokens one queued request on a server weighs when choosing a prefill server by held KV [default: 512]")
      .check(float_check());
  seconds(router, "signal_window", "signal-window", "Seconds of recent requests the latency signals cover [default: 60]");
  value_opt(router, "target_utilization", "target-utilization", "FRACTION",
            "Share of each server's slots vantu_router_desired_servers aims to fill [default: 0.7]")
      .check(float_check());
  // The help names no default, unlike its neighbours; when the option is left out, target_ttft is
  // set to nullopt.
  seconds(router, "target_ttft", "target-ttft",
          "Time to first byte (p90) above which vantu_router_desired_servers asks for one more server");
  seconds(router, "scale_down_cooldown", "scale-down-cooldown",
          "Seconds a lower server count must hold before vantu_router_desired_servers drops [default: 300]");
  value_opt(router, "min_servers", "min-servers", "N", "Lowest vantu_router_desired_servers [default: 1]")
      .check(unsigned_check(UINT64_MAX));
  seconds(router, "drain_settle", "drain-settle",
          "Seconds a draining router waits for the other routers to stop sending its local server work, before it "
          "waits for that server to go idle [default: 45]");
  // The default in the help, 268435456, is 256 * 1024 * 1024 bytes, or 256 MiB.
  value_opt(router, "body_budget_bytes", "body-budget-bytes", "BYTES",
            "Request-body bytes all connections may hold at once; a request past it waits for room [default: 268435456]")
      .check(unsigned_check(UINT64_MAX));
}

// Turns parsed matches into the record that `run` consumes. `register` fills only a RegisterArgs
// and returns early; otherwise each router option is copied across, with nullopt for a single
// value not given. Errors come from the `register` branch alone, since the helpers below answer
// nullopt for text they can't parse and leave refusals to the validators.
std::expected<std::shared_ptr<vantu_router::RouterArgs>, std::string> vantu_router::router_args_from_matches(
    const Matches& m) {
  auto args = std::make_shared<RouterArgs>();
  // The second test guards the dereference on the next line.
  if (m.subcommand_name() == "register" && m.subcommand_matches()) {
    const Matches& r = *m.subcommand_matches();
    RegisterArgs reg;
    reg.routers = r.all("routers");
    reg.url = r.one("url").value_or("");
    // The validator kept only its verdict, so the text is parsed again here for its value.
    auto interval = parse_seconds_arg(r.one("interval").value_or("10"));
    if (!interval) return std::unexpected(interval.error());
    reg.interval = *interval;
    auto token = r.one("token");
    // Checked here as well as by the option's `required`, so a RegisterArgs is never built without
    // a token.
    if (!token) return std::unexpected(std::string("the following required argument was not provided: --token <TOKEN>"));
    reg.token = *token;
    args->command = RouterCommand{std::move(reg)};
    return args;
  }
  // Gives nullopt both for an option not given and for text that doesn't parse. float_check
  // refuses the second case with the same parser, so after a normal parse nullopt means "not
  // given".
  auto real = [&](const char* id) -> std::optional<double> {
    auto v = m.one(id);
    if (!v) return std::nullopt;
    return parse_float_text(*v);
  };
  // Parses against UINT64_MAX whatever the option's own limit is; tighter limits are held by
  // unsigned_check alone.
  auto num = [&](const char* id) -> std::optional<std::uint64_t> {
    auto v = m.one(id);
    if (!v) return std::nullopt;
    auto n = vantu::cli::parse_unsigned(*v, UINT64_MAX);
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  };
  // The cast relies on unsigned_check(65535) at the option's declaration: 5557 passes unchanged,
  // but without that check 65536 would wrap to 0.
  auto port = [&](const char* id) -> std::optional<std::uint16_t> {
    auto n = num(id);
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  };
  // An alias for the shared record, so the assignments below fill the object that is returned.
  RouterArgs& a = *args;
  a.config = m.one("config");
  if (m.one("engine")) a.engine = EngineKind::vllm;
  a.discover = m.all("discover");
  a.discover_interval = real("discover_interval");
  a.registration_token = m.one("registration_token");
  a.registration_ttl = real("registration_ttl");
  a.local = m.one("local");
  a.servers = m.all("servers");
  // Without `--listen` the field keeps whatever RouterArgs starts with.
  if (auto l = m.one("listen")) a.listen = vantu::yaml::SocketAddress::parse(*l);
  // An absent flag becomes false here, not nullopt, so the record can't tell "not given" from
  // "off". The same holds for kv_events.
  a.no_handoff = m.flag("no_handoff").value_or(false);
  a.handoff_timeout = real("handoff_timeout");
  a.handoff_poll_ms = num("handoff_poll_ms");
  a.min_prefill_tokens = num("min_prefill_tokens");
  a.affinity_epsilon = real("affinity_epsilon");
  a.affinity_prefix_bytes = num("affinity_prefix_bytes");
  a.aggregate_below = real("aggregate_below");
  a.server_slots = num("server_slots");
  a.decode_cost_tokens = real("decode_cost_tokens");
  a.rebalance_interval = real("rebalance_interval");
  a.min_dwell = real("min_dwell");
  a.health_interval = real("health_interval");
  a.scrape_interval = real("scrape_interval");
  a.prefill_timeout = real("prefill_timeout");
  a.decode_idle_timeout = real("decode_idle_timeout");
  a.kv_events = m.flag("kv_events").value_or(false);
  a.kv_events_port = port("kv_events_port");
  a.kv_events_replay_port = port("kv_events_replay_port");
  a.kv_events_topic = m.one("kv_events_topic");
  a.kv_max_blocks = num("kv_max_blocks");
  a.kv_cpu_discount = real("kv_cpu_discount");
  a.kv_aggregate_fraction = real("kv_aggregate_fraction");
  a.kv_load_weight = real("kv_load_weight");
  a.signal_window = real("signal_window");
  a.target_utilization = real("target_utilization");
  a.target_ttft = real("target_ttft");
  a.scale_down_cooldown = real("scale_down_cooldown");
  a.min_servers = num("min_servers");
  a.drain_settle = real("drain_settle");
  a.body_budget_bytes = num("body_budget_bytes");
  return args;
}

namespace {
// Blocking work of the router on the program's blocking pool.
struct RouterJob final : vantu::runtime::BlockingWork {
  explicit RouterJob(std::function<void()> f) : fn(std::move(f)) {}
  // Being noexcept, it ends the program through std::terminate if the job throws, so jobs must
  // handle their own exceptions.
  void run() noexcept override { fn(); }
  std::function<void()> fn;
};
}  // namespace

// Must be called where runtime::current() has a runtime to give. It passes run_router two hooks,
// the executor and a way to submit blocking work, so the router library needn't know the program's
// runtime types.
boost::asio::awaitable<vantu::Status> vantu_router::run(std::shared_ptr<RouterArgs> args) {
  vantu::runtime::Runtime& rt = vantu::runtime::current();
  RouterRuntime hooks;
  hooks.executor = rt.executor();
  // Each job is wrapped in a RouterJob that the pool takes ownership of. The runtime is captured
  // by reference, so it must outlive every copy of this hook.
  hooks.submit_blocking = [&rt](std::function<void()> job) { rt.blocking().submit(std::make_unique<RouterJob>(std::move(job))); };
  // Moves the contents out of the shared record, not just the pointer: anyone else holding `args`
  // should not read it after this, and one record serves one run.
  co_return co_await run_router(std::move(*args), std::move(hooks));
}
