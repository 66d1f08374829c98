/*
 * Pins down how router settings are assembled from defaults, a YAML file and command-line options,
 * and the error text that bad input gives. Merge tests fill a RouterArgs, from with_server where
 * the server rule must pass first, and hand it to merge_router_settings; file tests write YAML
 * through TempFile and load it by path. Two tests are driven by tables in which a null expectation
 * means the input is accepted. Top-level messages are compared in full, so rewording one in the
 * settings code means changing the text here too.
 */
#include "router/src/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace vantu_router {
namespace {

// A settings file in a fresh temporary directory, removed with the fixture.
class TempFile {
 public:
  // Each instance gets its own directory, so the loop in FileCases can create one per case without
  // clashes. mkdtemp rewrites the X's in place, which is why the template is a writable array and
  // not a pointer to a literal.
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/router_settings_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/router.yaml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it. Binary mode keeps the bytes as given, including the invalid
    // UTF-8 that FileCases writes.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The smallest arguments that merge successfully: one server satisfies the rule that there must be
// a way to find servers, which is tested ahead of the ranges. Without it a range case would stop
// at that earlier error.
RouterArgs with_server() {
  RouterArgs a;
  a.servers = {"http://10.0.0.7:8000"};
  return a;
}

// Returns a marker when the merge succeeds, so an unexpected success shows up as a readable string
// mismatch. The arguments are taken by value, which lets a caller pass the same RouterArgs again
// after changing one field.
std::string merge_error(RouterArgs a) {
  auto r = merge_router_settings(std::move(a));
  if (r) return "(merged)";
  return r.error().message();
}

// The defaults are valid field by field but name no server, so they are read from a plain Settings
// object; merging them would give only the error.
TEST(RouterSettings, DefaultsAloneHaveNoWayToFindServers) {
  EXPECT_EQ(merge_error(RouterArgs{}), "no way to find servers: use --discover, --registration-token, or --server");
  Settings d;
  EXPECT_EQ(d.listen.to_string(), "0.0.0.0:8080");
  EXPECT_TRUE(d.handoff);
  EXPECT_EQ(d.kv_max_blocks, 1000000u);
  EXPECT_EQ(d.body_budget_bytes, 256ull << 20);
  EXPECT_FALSE(d.target_ttft_s);
}

// Each rule in validation order with its message; a value is rendered as the shortest plain decimal.
TEST(RouterSettings, ValidationTable) {
  // One change applied to otherwise valid arguments, with the outcome expected from the merge.
  struct Case {
    const char* name;
    std::function<void(RouterArgs&)> set;
    const char* message;  // nullptr: accepted
  };
  const double nan = std::nan("");
  // The cases sit on both sides of each limit. Intervals are judged after rounding to nanoseconds:
  // 0.0000000004 s is 0.4 ns, rounds to zero and is refused, while 0.000000001 s is exactly one
  // nanosecond and passes. Dwell and settle times may be zero, unlike the other intervals here.
  // NaN must be refused although it compares false with both bounds, and -0.0 passes as zero.
  const std::vector<Case> cases = {
      {"handoff 0", [](RouterArgs& a) { a.handoff_timeout = 0; }, "handoff_timeout_s must be above 0 and at most 2592000 seconds, got 0"},
      {"handoff -1", [](RouterArgs& a) { a.handoff_timeout = -1; }, "handoff_timeout_s must be above 0 and at most 2592000 seconds, got -1"},
      {"handoff NaN", [&](RouterArgs& a) { a.handoff_timeout = nan; }, "handoff_timeout_s must be above 0 and at most 2592000 seconds, got NaN"},
      {"handoff above", [](RouterArgs& a) { a.handoff_timeout = 2592000.5; },
       "handoff_timeout_s must be above 0 and at most 2592000 seconds, got 2592000.5"},
      {"handoff max", [](RouterArgs& a) { a.handoff_timeout = 2592000; }, nullptr},
      {"below half a ns", [](RouterArgs& a) { a.handoff_timeout = 0.0000000004; },
       "handoff_timeout_s must be above 0 and at most 2592000 seconds, got 0.0000000004"},
      {"one ns", [](RouterArgs& a) { a.handoff_timeout = 0.000000001; }, nullptr},
      {"rebalance -inf", [](RouterArgs& a) { a.rebalance_interval = -INFINITY; },
       "rebalance_interval_s must be above 0 and at most 2592000 seconds, got -inf"},
      {"signal window inf", [](RouterArgs& a) { a.signal_window = INFINITY; },
       "signal_window_s must be above 0 and at most 2592000 seconds, got inf"},
      {"discover interval", [](RouterArgs& a) { a.discover_interval = 0; },
       "discover_interval_s must be above 0 and at most 2592000 seconds, got 0"},
      {"ttft 0", [](RouterArgs& a) { a.target_ttft = 0; }, "target_ttft_s must be above 0 and at most 2592000 seconds, got 0"},
      {"ttft 0.5", [](RouterArgs& a) { a.target_ttft = 0.5; }, nullptr},
      {"dwell 0", [](RouterArgs& a) { a.min_dwell = 0; }, nullptr},
      {"dwell -1", [](RouterArgs& a) { a.min_dwell = -1; }, "min_dwell_s must be between 0 and 2592000 seconds"},
      {"settle NaN", [&](RouterArgs& a) { a.drain_settle = nan; }, "drain_settle_s must be between 0 and 2592000 seconds"},
      {"utilization 0", [](RouterArgs& a) { a.target_utilization = 0; }, "target_utilization must be above 0 and at most 1"},
      {"utilization 1", [](RouterArgs& a) { a.target_utilization = 1; }, nullptr},
      {"decode cost 0", [](RouterArgs& a) { a.decode_cost_tokens = 0; }, "decode_cost_tokens must be a positive number"},
      {"decode cost inf", [](RouterArgs& a) { a.decode_cost_tokens = INFINITY; }, "decode_cost_tokens must be a positive number"},
      {"epsilon -0", [](RouterArgs& a) { a.affinity_epsilon = -0.0; }, nullptr},
      {"epsilon -1", [](RouterArgs& a) { a.affinity_epsilon = -1; }, "affinity_epsilon must be zero or more"},
      {"epsilon inf", [](RouterArgs& a) { a.affinity_epsilon = INFINITY; }, "affinity_epsilon must be zero or more"},
      {"aggregate 0", [](RouterArgs& a) { a.aggregate_below = 0; }, nullptr},
      {"aggregate 1", [](RouterArgs& a) { a.aggregate_below = 1; }, nullptr},
      {"aggregate 1.5", [](RouterArgs& a) { a.aggregate_below = 1.5; }, "aggregate_below must be between 0 and 1"},
      {"poll 0", [](RouterArgs& a) { a.handoff_poll_ms = 0; }, "handoff_poll_ms must be at least 1"},
      {"slots 0", [](RouterArgs& a) { a.server_slots = 0; }, "server_slots must be at least 1"},
      {"cpu discount", [](RouterArgs& a) { a.kv_cpu_discount = 1.01; }, "kv_cpu_discount must be between 0 and 1"},
      {"kv fraction", [](RouterArgs& a) { a.kv_aggregate_fraction = -0.1; }, "kv_aggregate_fraction must be between 0 and 1"},
      {"load weight 0", [](RouterArgs& a) { a.kv_load_weight = 0; }, nullptr},
      {"load weight inf", [](RouterArgs& a) { a.kv_load_weight = INFINITY; }, "kv_load_weight must be zero or more"},
      {"kv max 0", [](RouterArgs& a) { a.kv_max_blocks = 0; }, "kv_max_blocks must be at least 1"},
      {"body budget 0", [](RouterArgs& a) { a.body_budget_bytes = 0; }, "body_budget_bytes must be at least 1"},
      {"min servers 0", [](RouterArgs& a) { a.min_servers = 0; }, nullptr},
      {"port 0", [](RouterArgs& a) { a.kv_events_port = 0; }, nullptr},
      // First failure wins: the interval rules come before the fraction rules.
      {"first failure", [](RouterArgs& a) { a.kv_max_blocks = 0; a.health_interval = 0; },
       "health_interval_s must be above 0 and at most 2592000 seconds, got 0"},
      {"no way before intervals", [](RouterArgs& a) { a.servers.clear(); a.handoff_timeout = 0; },
       "no way to find servers: use --discover, --registration-token, or --server"},
      {"hand-off intervals tested with hand-off off", [](RouterArgs& a) { a.no_handoff = true; a.handoff_timeout = 0; },
       "handoff_timeout_s must be above 0 and at most 2592000 seconds, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh arguments for each case keep one setting from leaking into the next. The setter runs
    // after the server is added, so a case can also take the server away again.
    RouterArgs a = with_server();
    c.set(a);
    auto r = merge_router_settings(std::move(a));
    if (c.message) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
      // A broken rule is the whole explanation, so it carries no cause; causes are for errors
      // passed up from a parser or the system.
      EXPECT_TRUE(r.error().causes().empty());
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().render();
    }
  }
}

TEST(RouterSettings, ServersLocalAndDiscover) {
  RouterArgs a;
  // The trailing slash is dropped, which shows that the local URL goes through the same normal
  // form as the servers.
  a.local = "http://127.0.0.1:8000/";
  auto r = merge_router_settings(a);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->local, "http://127.0.0.1:8000");

  a = RouterArgs{};
  a.servers = {"http://10.0.0.7:80/", "http://10.0.0.7"};
  EXPECT_EQ(merge_error(a), "server http://10.0.0.7:80 is listed twice");

  a = RouterArgs{};
  // Without a scheme the text is no absolute URL. The message quotes the input as given, and the
  // URL parser's reason is kept as the single cause.
  a.servers = {"127.0.0.1:8000"};
  auto bad = merge_router_settings(a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render().find("Error: invalid server URL \"127.0.0.1:8000\""), 0u);
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"relative URL without a base"});

  // The last colon splits the entry, so "a:b:8000" has the name "a:b" and port 8000. The port's
  // value is limited, not its length: 065535 passes with its leading zero, while 65536 is one too
  // many.
  for (const char* ok : {"vllm:8000", "vllm:+8000", "vllm:0", "a:b:8000", "vllm:065535"}) EXPECT_TRUE(valid_discover_target(ok)) << ok;
  for (const char* no : {"vllm", ":8000", "vllm:", "vllm:+", "vllm:-1", "vllm:65536", "vllm:8o"})
    EXPECT_FALSE(valid_discover_target(no)) << no;
  a = RouterArgs{};
  // The first target is valid, so the message has to name the second one. Its tab is printed as
  // the escape \t, which keeps the error on one readable line.
  a.discover = {"vllm:8000", "vllm\t:"};
  EXPECT_EQ(merge_error(a), "--discover \"vllm\\t:\" must be NAME:PORT");
}

// The token in the file does not count as a way to find servers, but one given as an option is
// enough by itself, with no server or discovery target.
TEST(RouterSettings, TokenEmptyCountsAsNone) {
  TempFile f("registration_token: ''\n");
  RouterArgs a;
  a.config = f.path();
  EXPECT_EQ(merge_error(a), "no way to find servers: use --discover, --registration-token, or --server");
  a.registration_token = "secret";
  auto r = merge_router_settings(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->registration_token, "secret");
}

TEST(RouterSettings, OptionsReplaceFileValues) {
  // The listen address is quoted because a bare leading bracket would start a YAML list. No server
  // option is given for the first merge, so the file's list alone must satisfy the server rule.
  TempFile f(
      "servers: [http://10.0.0.1:8000, http://10.0.0.2:8000]\n"
      "handoff: false\n"
      "registration_token: from-file\n"
      "kv_events_topic: kv\n"
      "target_ttft_s: 2\n"
      "listen: '[::1]:9000'\n"
      "body_budget_bytes: 1048576\n");
  RouterArgs a;
  a.config = f.path();
  auto r = merge_router_settings(a);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->servers.size(), 2u);
  EXPECT_FALSE(r->handoff);
  EXPECT_EQ(r->listen.to_string(), "[::1]:9000");
  EXPECT_EQ(*r->target_ttft_s, 2);
  EXPECT_EQ(r->body_budget_bytes, 1048576u);

  // The config path is still set, so the second merge reads the file again and lays these options
  // over it. A given list replaces the file's list instead of extending it: two servers in the
  // file and one here leave one.
  a.servers = {"http://10.0.0.3:8000"};
  // Being present is what makes an option win, whatever text it holds; only an absent optional
  // leaves the file's value in place.
  a.kv_events_topic = "";
  a.registration_token = "from-option";
  a.body_budget_bytes = 4096;
  r = merge_router_settings(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body_budget_bytes, 4096u);
  EXPECT_EQ(r->servers, std::vector<std::string>{"http://10.0.0.3:8000"});
  EXPECT_EQ(r->kv_events_topic, "");
  EXPECT_EQ(*r->registration_token, "from-option");
  EXPECT_FALSE(r->handoff);  // no option turns the hand-off back on
  // Nothing was given for this setting, so the file's value survives next to the replaced ones.
  EXPECT_EQ(*r->target_ttft_s, 2);

  // Starts over without a file, so both flags act on the defaults: one turns the hand-off off, the
  // other turns KV events on.
  a = with_server();
  a.no_handoff = true;
  a.kv_events = true;
  r = merge_router_settings(a);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->handoff);
  EXPECT_TRUE(r->kv_events);
}

// What the file reader accepts and refuses, with the cause under "parse <path>".
TEST(RouterSettings, FileCases) {
  struct Case {
    const char* text;
    const char* cause;  // nullptr: defaults accepted; otherwise a text the cause must contain
  };
  // A file without content means defaults, but an explicit null is refused, as are a list, a
  // scalar and a second document. Integers are strict: 1.0 is not taken as 1, 18446744073709551616
  // is one above the 64-bit maximum, and 65536 is one above the largest port. A null is fine for
  // target_ttft_s, which is optional.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"# only a comment\n", nullptr},
      {"---\n", nullptr},
      {"null\n", "invalid type: unit value, expected struct Settings"},
      {"~\n", "invalid type: unit value, expected struct Settings"},
      {"[]\n", "expected struct Settings"},
      {"5\n", "expected struct Settings"},
      {"--- {}\n--- {}\n", ""},
      {"listn: 0.0.0.0:1\n",
       "unknown field `listn`, expected one of `listen`, `engine`, `local`, `servers`, `discover`, `discover_interval_s`, "
       "`registration_token`, `registration_ttl_s`, `handoff`, `handoff_timeout_s`, `handoff_poll_ms`, `min_prefill_tokens`, "
       "`affinity_epsilon`, `affinity_prefix_bytes`, `aggregate_below`, `server_slots`, `decode_cost_tokens`, "
       "`rebalance_interval_s`, `min_dwell_s`, `health_interval_s`, `scrape_interval_s`, `prefill_timeout_s`, "
       "`decode_idle_timeout_s`, `kv_events`, `kv_events_port`, `kv_events_replay_port`, `kv_events_topic`, `kv_max_blocks`, "
       "`kv_cpu_discount`, `kv_aggregate_fraction`, `kv_load_weight`, `signal_window_s`, `target_utilization`, "
       "`target_ttft_s`, `scale_down_cooldown_s`, `min_servers`, `drain_settle_s`, `body_budget_bytes`"},
      {"listen: 0.0.0.0:1\nlisten: 0.0.0.0:2\n", "duplicate field `listen`"},
      {"engine: sglang\n", "unknown variant `sglang`, expected `vllm`"},
      {"listen: localhost:8080\n", "invalid socket address syntax"},
      {"server_slots: 1.0\n", "server_slots"},
      {"server_slots: -1\n", "server_slots"},
      {"server_slots: 18446744073709551616\n", "server_slots"},
      {"kv_events_port: 65536\n", "kv_events_port"},
      {"handoff_timeout_s: 30.5\nhandoff: true\ntarget_ttft_s: null\nengine: vllm\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempFile f(c.text);
    // Loading alone applies no server rule: the accepted cases name no servers and would fail in
    // merge_router_settings.
    auto r = load_router_settings_file(f.path());
    if (!c.cause) {
      ASSERT_TRUE(r.has_value()) << r.error().render();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parse " + f.path());
    ASSERT_EQ(r.error().causes().size(), 1u);
    // A substring is enough here, so the parser may add a position or other context around the
    // text.
    EXPECT_NE(r.error().causes()[0].find(c.cause), std::string::npos) << r.error().causes()[0];
  }
  // Failures before parsing are reported under "read" instead of "parse", with the system's error
  // number in the cause; 2 is ENOENT, no such file.
  auto missing = load_router_settings_file("/nonexistent/router.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read /nonexistent/router.yaml");
  EXPECT_NE(missing.error().causes().at(0).find("os error 2"), std::string::npos);
  // A directory opens, and a stream reads it as an empty file: that must not start on defaults.
  const std::string dir = ::testing::TempDir();
  auto directory = load_router_settings_file(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir);
  // Error 21 is EISDIR on Linux.
  EXPECT_NE(directory.error().causes().at(0).find("os error 21"), std::string::npos) << directory.error().render();
  // A file that opens and then fails to read: this process's memory from address 0.
  auto unreadable = load_router_settings_file("/proc/self/mem");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read /proc/self/mem");
  // Error 5 is EIO: the open succeeds and only the read fails, so checking the open alone would
  // miss it.
  EXPECT_NE(unreadable.error().causes().at(0).find("os error 5"), std::string::npos) << unreadable.error().render();
  // The byte 0xff cannot occur in UTF-8. The error is again of the "read" kind, so the encoding is
  // checked before the YAML is parsed.
  TempFile bad_utf8(std::string("local: \"\xff\"\n"));
  auto b = load_router_settings_file(bad_utf8.path());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "read " + bad_utf8.path());
}

TEST(RouterSettings, SecondsArgument) {
  using std::chrono::nanoseconds;
  // The suffix is optional and the result is exact in nanoseconds: "1.5" gives 1500000000. The
  // last entry is the 30-day limit itself, which is still allowed.
  for (auto [text, ns] : std::vector<std::pair<const char*, std::int64_t>>{
           {"10", 10'000'000'000}, {"10s", 10'000'000'000}, {"1.5", 1'500'000'000}, {"0.5s", 500'000'000},
           {"+5", 5'000'000'000}, {"1e3", 1'000'000'000'000}, {"2592000s", 2'592'000'000'000'000}}) {
    auto r = parse_seconds_arg(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->count(), ns) << text;
  }
  // These parse as numbers and then fail the range, including nan and inf, which the float grammar
  // accepts. "1e-10" is a tenth of a nanosecond and rounds to zero. The message repeats the
  // argument with its suffix.
  for (const char* text : {"0", "0s", "-1", "2592001", "nan", "inf", "1e-10"})
    EXPECT_EQ(parse_seconds_arg(text).error(), std::string(text) + " must be above 0 and at most 2592000 seconds");
  // These are not numbers at all and get the other message. A single lower-case s is removed, so
  // "10ss" leaves "10s", which the float grammar refuses.
  for (const char* text : {"", "s", "10ss", "10S", " 10", "10 s", "abc", "nan(1)", "0x10"})
    EXPECT_EQ(parse_seconds_arg(text).error(), std::string(text) + " is not a number of seconds");
}

TEST(RouterSettings, FloatGrammar) {
  // Digits may be missing on one side of the point but not on both, and an exponent needs digits
  // before and after its letter. Hexadecimal floats and "nan(2)" are refused although strtod would
  // take them. Only acceptance is tested here; SecondsArgument covers values.
  for (const char* ok : {"5", "5.", ".5", "5.25", "-1", "+2e3", "1E-2", "inf", "-Infinity", "NaN"})
    EXPECT_TRUE(parse_float_text(ok)) << ok;
  for (const char* no : {"", ".", "e5", "5e", "10s", " 1", "1 ", "0x1p3", "nan(2)", "--1"}) EXPECT_FALSE(parse_float_text(no)) << no;
}

}  // namespace
}  // namespace vantu_router
