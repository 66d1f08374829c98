// `vantu router` and `vantu router register` on the program's parser: help, value grammars,
// the record they fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "router/src/settings.hpp"
#include "server/src/main_linux/cli.hpp"

using namespace vantu::main_linux;

namespace {

struct TokenEnv {
  explicit TokenEnv(const char* value) {
    if (value) ::setenv("VANTU_ROUTER_REGISTRATION_TOKEN", value, 1);
    else ::unsetenv("VANTU_ROUTER_REGISTRATION_TOKEN");
  }
  ~TokenEnv() { ::unsetenv("VANTU_ROUTER_REGISTRATION_TOKEN"); }
};

std::expected<Cli, vantu::cli::Exit> run(std::vector<std::string> args) {
  args.insert(args.begin(), "vantu");
  return Cli::try_parse(args);
}

std::shared_ptr<vantu_router::RouterArgs> router_args(std::vector<std::string> args) {
  args.insert(args.begin(), "router");
  auto r = run(args);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  if (!r) return std::make_shared<vantu_router::RouterArgs>();
  return std::get<RouterCommandArgs>(r->commands).args;
}

// The usage error's text for a router command line (exit status 2).
std::string refusal(std::vector<std::string> args) {
  args.insert(args.begin(), "router");
  auto r = run(args);
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_EQ(r.error().status, 2);
  EXPECT_TRUE(r.error().to_stderr);
  return r.error().text;
}

const char* const kRouterHelp = R"golden(Route OpenAI-compatible requests across vLLM servers, splitting prefill and decode and handing KV off through Vantu

Usage: vantu router [OPTIONS] [COMMAND]

Commands:
  register  Keep a vLLM server registered with vantu routers until stopped; run it next to vLLM on hosts without service DNS
  help      Print this message or the help of the given subcommand(s)

Options:
      --config <PATH>                            YAML settings file; flags override its values
      --engine <ENGINE>                          The inference engine the servers run [default: vllm] [possible values: vllm]
      --discover <NAME:PORT>                     Find vLLM servers by DNS: every address NAME resolves to is a server on PORT (repeatable)
      --discover-interval <SECONDS>              Seconds between DNS lookups for --discover [default: 5]
      --registration-token <REGISTRATION_TOKEN>  Shared token that `vantu router register` must present; without it, registration is off. Prefer the environment variable: a value on the command line is visible to other local users [env: VANTU_ROUTER_REGISTRATION_TOKEN]
      --registration-ttl <SECONDS>               Seconds a registered server stays without a heartbeat [default: 30]
      --local <URL>                              This host's own vLLM server, when the router runs next to it as a sidecar (for example http://127.0.0.1:8000): preferred on ties and for requests that run whole, and the server /ready follows
      --server <URL>                             A fixed vLLM server URL, for tests and local use (repeatable)
      --listen <ADDR>                            Address to listen on [default: 0.0.0.0:8080]
      --no-handoff                               Call decode right after prefill without waiting for the stores (baseline)
      --handoff-timeout <SECONDS>                Longest wait for prefill's stores before decode is called anyway [default: 30]
      --handoff-poll-ms <MS>                     How often to check for hand-off markers [default: 5]
      --min-prefill-tokens <TOKENS>              Prompts estimated below this many tokens skip prefill [default: 2048]
      --affinity-epsilon <EPSILON>               Bounded-load slack for prefill affinity [default: 0.25]
      --affinity-prefix-bytes <BYTES>            Prompt bytes that form the session key without x-session-id or user [default: 4096]
      --aggregate-below <FRACTION>               Run a request on one server when its prefill choice is the least loaded server and below this fraction of --server-slots; 0 disables [default: 0.1]
      --server-slots <N>                         Requests one vLLM server runs at once, its max_num_seqs [default: 256]
      --decode-cost-tokens <TOKENS>              Prefill tokens that weigh as much as one running decode request [default: 2048]
      --rebalance-interval <SECONDS>             Seconds between server lean updates [default: 2]
      --min-dwell <SECONDS>                      Shortest time a server keeps its lean before it may flip [default: 10]
      --health-interval <SECONDS>                Seconds between server health checks [default: 2]
      --scrape-interval <SECONDS>                Seconds between server load reads [default: 1]
      --prefill-timeout <SECONDS>                Longest a prefill call may take [default: 300]
      --decode-idle-timeout <SECONDS>            Longest wait for the next bytes of a vLLM response; a non-streaming response sends nothing until it is complete [default: 600]
      --kv-events                                Follow each server's KV cache events and route by the KV it holds
      --kv-events-port <PORT>                    Port of each server's KV event publisher [default: 5557]
      --kv-events-replay-port <PORT>             Port of each server's KV event replay endpoint [default: 5558]
      --kv-events-topic <TOPIC>                  KV event topic to subscribe to; empty takes every topic [default: ""]
      --kv-max-blocks <BLOCKS>                   Most KV blocks indexed per server and medium; the oldest go first [default: 1000000]
      --kv-cpu-discount <FRACTION>               Weight of a prompt block held only in CPU memory, against one held on the GPU [default: 0.5]
      --kv-aggregate-fraction <FRACTION>         Run a request whole on a server that holds this share of its prompt [default: 0.8]
      --kv-load-weight <TOKENS>                  Prompt tokens one queued request on a server weighs when choosing a prefill server by held KV [default: 512]
      --signal-window <SECONDS>                  Seconds of recent requests the latency signals cover [default: 60]
      --target-utilization <FRACTION>            Share of each server's slots vantu_router_desired_servers aims to fill [default: 0.7]
      --target-ttft <SECONDS>                    Time to first byte (p90) above which vantu_router_desired_servers asks for one more server
      --scale-down-cooldown <SECONDS>            Seconds a lower server count must hold before vantu_router_desired_servers drops [default: 300]
      --min-servers <N>                          Lowest vantu_router_desired_servers [default: 1]
      --drain-settle <SECONDS>                   Seconds a draining router waits for the other routers to stop sending its local server work, before it waits for that server to go idle [default: 45]
      --body-budget-bytes <BYTES>                Request-body bytes all connections may hold at once; a request past it waits for room [default: 268435456]
  -h, --help                                     Print help
)golden";

const char* const kRegisterHelp = R"golden(Keep a vLLM server registered with vantu routers until stopped; run it next to vLLM on hosts without service DNS

Usage: vantu router register [OPTIONS] --router <URL> --url <URL>

Options:
      --router <URL>        Router base URL; every address its host name resolves to is told (repeatable)
      --url <URL>           This vLLM server's base URL, as the routers should call it
      --interval <SECONDS>  Time between heartbeats, in seconds (`10` or `10s`); keep it well under the routers' --registration-ttl [default: 10]
      --token <TOKEN>       The routers' registration token [env: VANTU_ROUTER_REGISTRATION_TOKEN]
  -h, --help                Print help
)golden";

TEST(RouterCli, GoldenHelpNeverShowsTheToken) {
  TokenEnv env("hunter2");
  for (auto [args, golden] : {std::pair{std::vector<std::string>{"router", "--help"}, kRouterHelp},
                              std::pair{std::vector<std::string>{"router", "register", "--help"}, kRegisterHelp}}) {
    auto r = run(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().text, golden);
    EXPECT_EQ(r.error().text.find("hunter2"), std::string::npos);
  }
}

TEST(RouterCli, NoArgumentsGiveAnEmptyRecord) {
  TokenEnv env(nullptr);
  auto a = router_args({});
  EXPECT_FALSE(a->command);
  EXPECT_FALSE(a->config || a->engine || a->listen || a->local || a->registration_token || a->target_ttft || a->kv_events_topic);
  EXPECT_TRUE(a->servers.empty() && a->discover.empty());
  EXPECT_FALSE(a->no_handoff || a->kv_events);
}

TEST(RouterCli, ValuesAndLists) {
  TokenEnv env(nullptr);
  auto a = router_args({"--server", "http://a", "--discover", "x:1", "--server", "http://b", "--discover", "y:2", "--listen",
                        "[::]:8080", "--kv-events-topic", "", "--min-dwell", "0", "--kv-events-port", "65535", "--engine", "vllm",
                        "--no-handoff", "--kv-events", "--target-ttft", "inf", "--server-slots", "+12", "--config", "/x.yaml",
                        "--body-budget-bytes", "1048576"});
  EXPECT_EQ(a->servers, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(a->discover, (std::vector<std::string>{"x:1", "y:2"}));
  EXPECT_EQ(a->listen->to_string(), "[::]:8080");
  ASSERT_TRUE(a->kv_events_topic);
  EXPECT_EQ(*a->kv_events_topic, "");
  EXPECT_EQ(*a->min_dwell, 0.0);
  EXPECT_EQ(*a->kv_events_port, 65535);
  EXPECT_EQ(a->engine, vantu_router::EngineKind::vllm);
  EXPECT_TRUE(a->no_handoff && a->kv_events);
  EXPECT_TRUE(std::isinf(*a->target_ttft));
  EXPECT_EQ(*a->server_slots, 12u);
  EXPECT_EQ(*a->config, "/x.yaml");
  EXPECT_EQ(*a->body_budget_bytes, 1048576u);
}

TEST(RouterCli, RefusedValues) {
  TokenEnv env(nullptr);
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {{"--min-dwell", "10s"}, "invalid float literal"},
      {{"--min-dwell", ""}, "cannot parse float from empty string"},
      {{"--server-slots", "-1"}, "invalid digit found in string"},
      {{"--server-slots", ""}, "cannot parse integer from empty string"},
      {{"--kv-max-blocks", "18446744073709551616"}, "number too large to fit in target type"},
      {{"--body-budget-bytes", "1M"}, "invalid digit found in string"},
      {{"--kv-events-port", "65536"}, "65536 is not in 0..=65535"},
      {{"--listen", "localhost:8080"}, "invalid socket address syntax"},
      {{"--listen", "8080"}, "invalid socket address syntax"},
      {{"--engine", "VLLM"}, "[possible values: vllm]"},
      {{"--listen", "0.0.0.0:1", "--listen", "0.0.0.0:2"}, "--listen"},
      {{"--no-handoff", "--no-handoff"}, "--no-handoff"},
      {{"--listen", "0.0.0.0:1", "register", "--router", "r", "--url", "u", "--token", "t"}, "unexpected argument 'register'"},
      {{"register", "--router", "r", "--url", "u"}, "--token <TOKEN>"},
      {{"register", "--url", "u", "--token", "t"}, "--router <URL>"},
      {{"register", "--router", "r", "--url", "u", "--token", "t", "--interval", "0"}, "0 must be above 0 and at most 2592000 seconds"},
      {{"register", "--router", "r", "--url", "u", "--token", "t", "--interval", "10ss"}, "10ss is not a number of seconds"},
      {{"register", "--router", "r", "--url", "u", "--token", "t", "--listen", "0.0.0.0:1"}, "--listen"},
      {{"--local", "\xff"}, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& s : c.args) joined += s + " ";
    SCOPED_TRACE(joined);
    std::string text = refusal(c.args);
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

TEST(RouterCli, RegisterRecord) {
  TokenEnv env("from-env");
  auto a = router_args({"register", "--router", "http://a", "--router", "http://b", "--url", "http://me:8000"});
  ASSERT_TRUE(a->command);
  const auto& r = a->command->register_args;
  EXPECT_EQ(r.routers, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(r.url, "http://me:8000");
  EXPECT_EQ(r.interval, std::chrono::seconds(10));
  EXPECT_EQ(r.token, "from-env");
  a = router_args({"register", "--router", "http://a", "--url", "u", "--token", "opt", "--interval", "0.5s"});
  EXPECT_EQ(a->command->register_args.token, "opt");
  EXPECT_EQ(a->command->register_args.interval, std::chrono::milliseconds(500));
  EXPECT_FALSE(a->listen);
  // The router's own token falls back to the variable too; the option wins.
  EXPECT_EQ(*router_args({})->registration_token, "from-env");
  EXPECT_EQ(*router_args({"--registration-token", "x"})->registration_token, "x");
}

}  // namespace
