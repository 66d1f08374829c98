/*
 * Checks the routing decision, the helpers that read and relay requests, the rewriting of requests
 * for the engine, and the log record and metrics of a finished request. The decision tests fill a
 * real pool from short specs and give decide() a fake look-up of held tokens, so they need no
 * network. The record test swaps the log sink for a capturing one and reads the metrics back as
 * text.
 */
#include "router/src/proxy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "common/src/log.hpp"
#include "router/src/app.hpp"

namespace vantu_router::proxy {
namespace {

using nlohmann::json;
using pool::Lean;
using pool::ServerPtr;

// ---- decisions ------------------------------------------------------------------------------

struct Spec {
  std::string name;
  Lean lean;
  std::uint64_t load = 0;
  bool local = false;
  // What the fake look-up answers for this server, as a (gpu, cpu) pair; zeros mean that nothing
  // is held.
  std::uint64_t gpu = 0, cpu = 0;  // held tokens
};

// One row of the decision table: servers, prompt size and settings go in, and the decision with
// the chosen hosts must come out.
struct Case {
  std::string what;
  std::vector<Spec> servers;
  std::uint64_t est;
  // Whether run() passes token ids. Without them the held tokens in the specs must not influence
  // the result.
  bool with_ids;
  double aggregate_below;
  Decision want;
  // The host that runs the whole request or, when the decision splits, the host of the prefill
  // server.
  std::string want_whole_or_prefill;
  std::string want_decode;  // split runs
};

// A pool built from specs together with its candidates, taken once, so that run() can be repeated
// on the same servers. Each table has its own metrics, which keeps the counts of one table out of
// another.
struct Table {
  std::shared_ptr<metrics::RouterMetrics> metrics = metrics::RouterMetrics::build(std::chrono::seconds(60));
  std::shared_ptr<pool::Pool> pool;
  std::vector<ServerPtr> cands;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> held;

  Table(const std::vector<Spec>& specs, double aggregate_below) {
    pool::PoolSettings s;
    s.aggregate_below = aggregate_below;
    pool = std::make_shared<pool::Pool>(s, std::make_shared<EngineAdapter>(std::nullopt), metrics);
    const auto now = pool::Clock::now();
    for (const auto& sp : specs) {
      auto srv = *pool->add_server("http://" + sp.name + ":8000", pool::ServerSource::Static, sp.local, now);
      // Health, lean and load are set by hand, in place of anything learnt from a running server.
      pool->admit(srv, {"m"});
      srv->healthy = true;
      srv->set_lean(sp.lean, now);
      srv->load_known = true;
      srv->reported_load = sp.load;
      held[srv->url] = {sp.gpu, sp.cpu};
    }
    // Taken after the loop, when every server has its model, health, lean and load.
    cands = pool->candidates();
  }
  std::optional<Choice> run(std::uint64_t est, bool with_ids) {
    std::optional<std::vector<std::uint32_t>> ids;
    // As many ids as the estimate says. Their value does not matter to the look-up below, which
    // ignores them.
    if (with_ids) ids = std::vector<std::uint32_t>(est, 7);
    // at() throws for a URL that is not in the specs, so a look-up for a wrong server fails the
    // test instead of reading as nothing held.
    HeldTokens h = [this](std::string_view url, std::span<const std::uint32_t>) { return held.at(std::string(url)); };
    return decide(*pool, cands, est, 42, ids, h);
  }
};

std::string host(const ServerPtr& s) {
  auto a = s->url.find("//") + 2;
  return s->url.substr(a, s->url.rfind(':') - a);
}

// An estimate of 100 is the short prompt and 4096 the long one; aggregate_below 0 switches the
// idle check off, so the held-token rows are not decided by an idle server. Two rows bracket the
// share that must be held for a whole run: 4000 of 4096 (about 0.98) runs whole on d, while 3000
// of 4096 (about 0.73) splits.
TEST(ProxyDecision, SixDecisionsInOrder) {
  const Lean P = Lean::Prefill, D = Lean::Decode;
  // In the two tie rows a and b both hold all 4096 tokens. With load 1 on each, the later one, b,
  // is taken; with a at load 0, a wins although it comes first.
  const std::vector<Case> cases = {
      {"short prompt runs whole on the decode side", {{"p", P}, {"d", D, 0}, {"e", D, 5}}, 100, false, 0.1,
       Decision::AggregatedShort, "d", ""},
      {"short prompt with no decode side uses all", {{"p", P, 4}, {"q", P, 1}}, 100, false, 0.1, Decision::AggregatedShort,
       "q", ""},
      {"short prompt prefers the local server within the bound", {{"d", D, 0}, {"l", D, 1, true}}, 100, false, 0,
       Decision::AggregatedShort, "l", ""},
      {"every candidate leans to prefill", {{"p", P, 3}, {"q", P, 1}}, 4096, false, 0, Decision::AggregatedFallback, "q",
       ""},
      {"split by affinity", {{"p", P, 30}, {"d", D, 40}}, 4096, false, 0.1, Decision::Split, "p", "d"},
      {"idle prefill server runs it whole", {{"p", P, 0}, {"d", D, 3}}, 4096, false, 0.1, Decision::AggregatedIdle, "p", ""},
      {"never idle with aggregate_below 0", {{"p", P, 0}, {"d", D, 0}}, 4096, false, 0, Decision::Split, "p", "d"},
      {"idle local server wins the idle check", {{"p", P, 0}, {"l", D, 0, true}}, 4096, false, 0.1,
       Decision::AggregatedIdle, "l", ""},
      {"prefill by held KV", {{"p", P, 0, false, 0, 0}, {"q", P, 0, false, 1024, 0}, {"d", D, 0}}, 4096, true, 0,
       Decision::SplitKv, "q", "d"},
      {"CPU-held blocks count at the discount", {{"p", P, 0, false, 0, 0}, {"q", P, 0, false, 0, 2048}, {"d", D, 0}}, 4096,
       true, 0, Decision::SplitKv, "q", "d"},
      {"whole run where the prompt is held", {{"p", P, 0}, {"d", D, 0, false, 4000, 0}}, 4096, true, 0,
       Decision::AggregatedKv, "d", ""},
      {"held below the fraction splits", {{"p", P, 0}, {"d", D, 0, false, 3000, 0}}, 4096, true, 0, Decision::Split, "p",
       "d"},
      {"KV ties go to the later candidate", {{"a", D, 1, false, 4096, 0}, {"b", D, 1, false, 4096, 0}, {"p", P}}, 4096, true,
       0, Decision::AggregatedKv, "b", ""},
      {"KV ties on score go to the lower load", {{"a", D, 0, false, 4096, 0}, {"b", D, 1, false, 4096, 0}, {"p", P, 3}}, 4096,
       true, 0, Decision::AggregatedKv, "a", ""},
      {"held KV needs token ids", {{"p", P, 0}, {"d", D, 0, false, 4096, 0}}, 4096, false, 0, Decision::Split, "p", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pool for each row, so no row sees the servers or loads of the one before.
    Table t(c.servers, c.aggregate_below);
    auto got = t.run(c.est, c.with_ids);
    // Ends the whole test at the first row without a choice, since the lines after it dereference
    // the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(label(got->decision), label(c.want));
    // A split names two servers and the other decisions one, so only the fields that belong to the
    // decision are read.
    if (got->split()) {
      EXPECT_EQ(host(got->prefill), c.want_whole_or_prefill);
      EXPECT_EQ(host(got->decode), c.want_decode);
    } else {
      EXPECT_EQ(host(got->whole), c.want_whole_or_prefill);
    }
  }
}

TEST(ProxyDecision, NoCandidateAndAffinityAndKvFraction) {
  // Without candidates decide() answers with an empty optional.
  Table empty({}, 0.1);
  EXPECT_FALSE(empty.run(10, false));

  // The same session hash keeps its prefill server among equals.
  std::vector<Spec> specs;
  // Six prefill servers with the same load, so load cannot tell them apart. run() passes the hash
  // 42 each time, and the choice must stay on one server.
  for (int i = 0; i < 6; ++i) specs.push_back({"p" + std::to_string(i), Lean::Prefill});
  specs.push_back({"d", Lean::Decode});
  Table t(specs, 0);
  auto first = t.run(4096, false);
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.run(4096, false)->prefill, first->prefill);

  Table kv({{"p", Lean::Prefill}, {"d", Lean::Decode, 0, false, 4096, 0}}, 0);
  ASSERT_EQ(kv.run(4096, true)->decision, Decision::AggregatedKv);
  // The one run above must have added exactly one sample to the cached-fraction histogram.
  EXPECT_NE(kv.metrics->registry->encode().find("vantu_router_kv_cached_fraction_count 1"), std::string::npos);
}

// ---- request helpers ------------------------------------------------------------------------

TEST(ProxyHelpers, EstimateSessionAndTokenIds) {
  // Text is estimated at four characters a token, rounded up: 4 give 1, 5 give 2 and 8192 give
  // 2048. A prompt of token ids is not divided: three ids are three tokens.
  EXPECT_EQ(estimate_tokens(json{{"prompt", "abcd"}}), 1u);
  EXPECT_EQ(estimate_tokens(json{{"prompt", "abcde"}}), 2u);
  EXPECT_EQ(estimate_tokens(json{{"prompt", std::string(8192, 'x')}}), 2048u);
  EXPECT_EQ(estimate_tokens(json{{"prompt", json::array({1, 2, 3})}}), 3u);

  EXPECT_EQ(prompt_token_ids(json{{"prompt", json::array({1, 2, 3})}}), (std::vector<std::uint32_t>{1, 2, 3}));
  // One bad element rejects the whole list: a negative number, a fraction, or 4294967296, which is
  // one more than 32 bits can hold. An empty list gives no ids either.
  EXPECT_FALSE(prompt_token_ids(json{{"prompt", json::array({1, -2})}}));
  EXPECT_FALSE(prompt_token_ids(json{{"prompt", json::array({1, 1.5})}}));
  EXPECT_FALSE(prompt_token_ids(json{{"prompt", json::array({4294967296ull})}}));
  EXPECT_FALSE(prompt_token_ids(json{{"prompt", json::array()}}));

  const json a = {{"prompt", "one"}, {"user", "u1"}};
  const json b = {{"prompt", "two"}, {"user", "u1"}};
  const http::Headers sid = {{"X-Session-Id", "s1"}};
  // The session header outranks the body: the hashes agree although the prompts differ and only
  // one body names a user.
  EXPECT_EQ(session_hash(sid, a, 4096), session_hash(sid, json{{"prompt", "other"}}, 4096));
  EXPECT_EQ(session_hash({}, a, 4096), session_hash({}, b, 4096));  // same user
  const http::Headers bad = {{"x-session-id", "s\x80"}};
  EXPECT_EQ(session_hash(bad, a, 4096), session_hash({}, a, 4096));  // non-ASCII id: the user decides
  // The prompt head: only the first bytes count.
  EXPECT_EQ(session_hash({}, json{{"prompt", "abcdefX"}}, 4), session_hash({}, json{{"prompt", "abcdefY"}}, 4));
  // The last argument limits how much of the prompt is hashed. With 4 both prompts shrink to
  // "abcd" and agree; with 4096 the final letter counts and they differ.
  EXPECT_NE(session_hash({}, json{{"prompt", "abcdefX"}}, 4096), session_hash({}, json{{"prompt", "abcdefY"}}, 4096));

  const std::string id = new_handoff_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, new_handoff_id());
}

// Hop-by-hop headers describe the connection to the upstream server, not the one to the client, so
// they must not be relayed. Unlike forward_headers, this keeps the spelling and order of the
// headers that remain.
TEST(ProxyHelpers, RelayedHeadersDropHopByHopAndLength) {
  const http::Headers up = {{"Content-Type", "text/event-stream"}, {"Connection", "keep-alive"}, {"Keep-Alive", "5"},
                            {"Transfer-Encoding", "chunked"},     {"TE", "trailers"},          {"Trailer", "x"},
                            {"Upgrade", "h2c"},                   {"Content-Length", "12"},    {"x-other", "1"}};
  EXPECT_EQ(relayed_headers(up), (http::Headers{{"Content-Type", "text/event-stream"}, {"x-other", "1"}}));
}

// ---- adapter --------------------------------------------------------------------------------

TEST(VllmAdapter, Rewrites) {
  EngineAdapter a(std::nullopt);
  const json req = json::parse(R"({"prompt":"hi","max_tokens":100,"stream":true,"stream_options":{"x":1},"min_tokens":5})");
  // The prefill request is cut down to one token without streaming: stream_options goes, and
  // min_tokens 5 is lowered so that it does not exceed max_tokens 1. The expected text has its
  // keys in alphabetical order because nlohmann::json sorts them.
  EXPECT_EQ(a.rewrite_prefill_request(req, "abc").dump(),
            R"({"kv_transfer_params":{"vantu_handoff_id":"abc"},"max_tokens":1,"min_tokens":1,"prompt":"hi","stream":false})");
  // The rewrite works on a copy; the client's body must keep its own max_tokens and stream.
  EXPECT_EQ(req.dump(), json::parse(R"({"prompt":"hi","max_tokens":100,"stream":true,"stream_options":{"x":1},"min_tokens":5})").dump());
  // Without an id the client's kv_transfer_params stay; absent keys are not added.
  EXPECT_EQ(a.rewrite_prefill_request(json{{"prompt", "x"}}, std::nullopt).dump(), R"({"max_tokens":1,"prompt":"x","stream":false})");
  // max_tokens and stream are written even if the client sent neither, while n and
  // max_completion_tokens are forced to 1 here because they were present.
  EXPECT_EQ(a.rewrite_prefill_request(json::parse(R"({"n":3,"max_completion_tokens":9})"), std::nullopt).dump(),
            R"({"max_completion_tokens":1,"max_tokens":1,"n":1,"stream":false})");
  // Integers up to 1 already fit a one-token answer and stay as sent, negative ones included.
  for (const char* keep : {"0", "1", "-3"}) {
    auto out = a.rewrite_prefill_request(json::parse(std::string(R"({"min_tokens":)") + keep + "}"), std::nullopt);
    EXPECT_EQ(out["min_tokens"].dump(), keep);
  }
  // Everything else becomes 1, even the float 2.0 and the string "5". The last value is the
  // largest unsigned 64-bit number, which would turn into -1 and be kept if it were read as
  // signed.
  for (const char* change : {"2.0", "9", "\"5\"", "18446744073709551615"}) {
    auto out = a.rewrite_prefill_request(json::parse(std::string(R"({"min_tokens":)") + change + "}"), std::nullopt);
    EXPECT_EQ(out["min_tokens"].dump(), "1") << change;
  }
  // An object keeps its other keys and gains the consumer flag; a value of another type, as in the
  // loop below, is replaced by a new object.
  EXPECT_EQ(a.rewrite_decode_request(json::parse(R"({"kv_transfer_params":{"other":2},"stream":true})")).dump(),
            R"({"kv_transfer_params":{"other":2,"vantu_handoff_consumer":true},"stream":true})");
  for (const char* odd : {R"("s")", "null", "[1]"})
    EXPECT_EQ(a.rewrite_decode_request(json::parse(std::string(R"({"kv_transfer_params":)") + odd + "}")).dump(),
              R"({"kv_transfer_params":{"vantu_handoff_consumer":true}})");
  EXPECT_EQ(a.handoff_key("abc"), "vantu-vllm/handoff/abc");
}

TEST(VllmAdapter, TokenizeRequestAndAnswer) {
  EngineAdapter a(std::nullopt);
  auto chat = a.build_tokenize_request(json::parse(R"({"messages":[],"model":"m","tools":[],"temperature":1})"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->first, "/tokenize");
  // Only keys that matter to tokenizing are copied, so temperature is left behind.
  EXPECT_EQ(chat->second.dump(), R"({"messages":[],"model":"m","tools":[]})");
  // A null truncation counts as none. With a real limit, a list of prompts or a prompt already
  // made of ids, no tokenize request is built.
  EXPECT_TRUE(a.build_tokenize_request(json::parse(R"({"prompt":"x","truncate_prompt_tokens":null})")));
  EXPECT_FALSE(a.build_tokenize_request(json::parse(R"({"prompt":"x","truncate_prompt_tokens":5})")));
  EXPECT_FALSE(a.build_tokenize_request(json::parse(R"({"prompt":["a","b"]})")));
  EXPECT_FALSE(a.build_tokenize_request(json::parse(R"({"prompt":[1,2]})")));
  EXPECT_EQ(a.build_tokenize_request(json::parse(R"({"prompt":"x","model":"m","add_special_tokens":false,"n":2})"))->second.dump(),
            R"({"add_special_tokens":false,"model":"m","prompt":"x"})");

  EXPECT_EQ(a.parse_tokenize(R"({"count":3,"tokens":[1,2,3]})"), (std::vector<std::uint32_t>{1, 2, 3}));
  // An empty token list is a valid answer and differs from the empty optional that a malformed one
  // gives.
  EXPECT_EQ(a.parse_tokenize(R"({"tokens":[]})"), std::vector<std::uint32_t>{});
  // Ids must be JSON integers within 32 bits, so even 1.0 is refused. Text that is not JSON gives
  // an empty optional and no exception.
  for (const char* bad : {R"({"tokens":[-1]})", R"({"tokens":[4294967296]})", R"({"tokens":[1.0]})", R"({"tokens":["1"]})",
                          R"({"other":[]})", "[1]", "not json"})
    EXPECT_FALSE(a.parse_tokenize(bad)) << bad;
}

// ---- the record -----------------------------------------------------------------------------

TEST(ProxyRecord, EmittedOnceWithTheSetFields) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  auto m = metrics::RouterMetrics::build(std::chrono::seconds(60));
  {
    // The record is written when the object is destroyed at the end of the block, so every field
    // has to be set before that.
    auto r = std::make_unique<RequestRecord>(m);
    r->path = "/v1/completions";
    r->decision = Decision::AggregatedShort;
    r->decode = "http://d:1";
    r->status = 200;
    r->first_byte_s = 0.01;
    r->completed = true;
    r->arrival = Clock::now();
  }
  {
    auto r = std::make_unique<RequestRecord>(m);
    r->path = "/v1/completions";
    r->decision = Decision::Split;
    r->handoff = "none";
    r->status = 400;
    r->arrival = Clock::now();
  }
  auto recs = capture->records();
  // Put back before the first assertion: a failing ASSERT returns at once and would leave the
  // capturing sink installed for later tests.
  vantu::log::replace_for_test(nullptr);
  ASSERT_EQ(recs.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [k, v] : recs[0].fields) names.push_back(k);
  EXPECT_EQ(recs[0].target, "vantu_router::request");
  EXPECT_EQ(recs[0].message, "");
  // Fields that were not set, such as request_id and prefill, still appear, and the order is
  // fixed.
  EXPECT_EQ(names, (std::vector<std::string>{"path", "request_id", "handoff_id", "decision", "prefill", "decode", "est_tokens",
                                             "status", "handoff", "first_byte_s", "total_s", "completed"}));
  // This record got no first-byte time and has one field fewer; accordingly, no first-byte series
  // for "split" may appear below.
  EXPECT_EQ(recs[1].fields.size(), 11u);
  const std::string text = m->registry->encode();
  // The first record never set handoff, and its label then reads "aggregated".
  EXPECT_NE(text.find(R"(vantu_router_requests_total{decision="aggregated_short",handoff="aggregated"} 1)"), std::string::npos);
  EXPECT_NE(text.find(R"(vantu_router_requests_total{decision="split",handoff="none"} 1)"), std::string::npos);
  EXPECT_NE(text.find(R"(vantu_router_first_byte_seconds_count{decision="aggregated_short"} 1)"), std::string::npos);
  EXPECT_EQ(text.find(R"(vantu_router_first_byte_seconds_count{decision="split"})"), std::string::npos);
}

}  // namespace
}  // namespace vantu_router::proxy
