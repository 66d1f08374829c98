/*
 * Takes one completion request from its raw body to a relayed answer, run whole on one server or
 * split between a prefill and a decode server. handle_completion drives the sequence: it parses
 * and measures the prompt, asks decide for servers, makes the prefill call if the run is split,
 * and hands over to decode_call. The load reservations and the RequestRecord travel with the
 * request; once an answer streams, its body owns them, so the log line waits for that body to be
 * destroyed. On a split run the prefill answer is read to its end before the hand-off wait and the
 * decode call.
 */
#include "router/src/proxy.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "common/src/log.hpp"
#include "router/src/app.hpp"
#include "router/src/handoff.hpp"
#include "router/src/proxy_helpers.hpp"

namespace vantu_router::proxy {

namespace asio = boost::asio;
using nlohmann::json;
using pool::ServerPtr;

namespace {

double seconds_since(Clock::time_point from, Clock::time_point to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

// Recognised by wording alone: an error whose one-line text lacks "timed out" is answered with 502
// instead of 504.
bool is_timeout(const vantu::Error& e) { return e.one_line().find("timed out") != std::string::npos; }

// Deeper nesting than this is refused before parsing: every later walk of the body recurses.
constexpr std::size_t kMaxNesting = 1024;
// Counts open brackets without checking that they match; malformed JSON is left for the parser to
// refuse. A depth equal to the limit passes: with 1024, the 1024th open bracket is accepted and
// the 1025th refused.
bool nesting_within(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    // Brackets inside a string are text: {"a":"[["} reaches depth 1, not 3. The escape flag keeps
    // an escaped quote from ending the string early.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return true;
}

// The pending-prefill reservation: the estimate on the pool counter and gauge for the prefill.
class PendingPrefill {
 public:
  // The amount is fixed at construction and the destructor takes off that same number, so the
  // counter and the gauge stay balanced on every way out. The pool is held by reference and must
  // outlive this object.
  PendingPrefill(pool::Pool& p, std::uint64_t tokens) : pool_(p), tokens_(tokens) {
    pool_.prefill_tokens_pending.fetch_add(tokens_, std::memory_order_relaxed);
    if (pool_.metrics()) pool_.metrics()->prefill_tokens_pending->add(metrics::clamp_to_i64(tokens_));
  }
  ~PendingPrefill() {
    pool_.prefill_tokens_pending.fetch_sub(tokens_, std::memory_order_relaxed);
    if (pool_.metrics()) pool_.metrics()->prefill_tokens_pending->sub(metrics::clamp_to_i64(tokens_));
  }
  PendingPrefill(const PendingPrefill&) = delete;
  PendingPrefill& operator=(const PendingPrefill&) = delete;

 private:
  pool::Pool& pool_;
  std::uint64_t tokens_;
};

// Held through a pointer so the reservation can be released early with reset(), replaced when
// decoding moves to another server, or moved into the streamed body.
std::unique_ptr<pool::InFlight> reserve(const ServerPtr& s, const std::shared_ptr<metrics::RouterMetrics>& m) {
  return std::make_unique<pool::InFlight>(s->begin_request(m));
}

// The client's answer body of a decode or whole run: frames pass as they arrive; the record and
// the reservation end with it.
class DecodeBodyStream final : public http::BodyStream {
 public:
  DecodeBodyStream(http_client::Response upstream, RecordPtr record, std::unique_ptr<pool::InFlight> guard)
      : upstream_(std::move(upstream)), guard_(std::move(guard)), record_(std::move(record)) {}

  asio::awaitable<vantu::Result<std::optional<std::string>>> next() override {
    auto piece = co_await upstream_.next_chunk();
    RequestRecord& r = *record_;
    if (!piece) {
      // A client that went away is no failure of the stream.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none)
        vantu::log::warn(kProxyTarget, "decode stream failed", {{"server", r.decode}, {"error", piece.error().one_line()}});
      co_return vantu::fail(std::move(piece.error()));
    }
    if (!*piece) {
      r.completed = true;
      co_return std::optional<std::string>();
    }
    frame_arrived();
    co_return std::move(*piece);
  }

  // Bytes that came with the answer head pass as the first frame, written with the head.
  std::string take_ready() override {
    std::string piece = upstream_.take_ready();
    if (!piece.empty()) frame_arrived();
    return piece;
  }

  bool ended() const override { return upstream_.complete(); }

 private:
  // The first bytes set the first-byte time, measured from the request's arrival; later ones
  // record the gap since the previous frame, and only for requests that asked for a stream. Frames
  // 2.0 s and 2.3 s after arrival give a first byte of 2.0 and a gap of 0.3.
  void frame_arrived() {
    RequestRecord& r = *record_;
    const auto now = Clock::now();
    if (!r.first_byte_s) {
      r.first_byte_s = seconds_since(r.arrival, now);
      r.metrics->first_byte->record(now, *r.first_byte_s);
    } else if (r.stream && r.last_frame) {
      r.metrics->chunk_gap->record(now, seconds_since(*r.last_frame, now));
    }
    r.last_frame = now;
  }

  http_client::Response upstream_;
  // Destroyed in reverse order: the record is emitted, then the reservation ends.
  std::unique_ptr<pool::InFlight> guard_;
  RecordPtr record_;
};

// Reads the coroutine's cancellation state, which tells a client that left from an upstream server
// that failed: both can surface as a failed send.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The fields of one request line, kept on the stack.
using RequestFields = boost::container::small_vector<vantu::log::Field, 15>;

// Emits the INFO line with the fields that are set; they move into the line rather than being
// copied (a URL or a decision label is a heap string).
template <std::size_t... I>
void write_fields(RequestFields& f, std::index_sequence<I...>) {
  vantu::log::write(vantu::log::Level::Info, kRequestTarget, "", {std::move(f[I])...});
}

}  // namespace

// The names follow the order of the Decision enumerators, which serve as the index: SplitKv is 1
// and gives "split_kv". A new enumerator needs its name at the same position.
std::string_view label(Decision d) {
  static constexpr std::array<std::string_view, 6> names = {"split", "split_kv", "aggregated_kv", "aggregated_short",
                                                            "aggregated_idle", "aggregated_fallback"};
  return names[static_cast<std::size_t>(d)];
}

RequestRecord::~RequestRecord() { request_log(*this); }

// Runs from the record's destructor, so the total covers everything until its owner drops it,
// including the streaming of the answer. Times that were never set are skipped rather than counted
// as zero.
void request_log(RequestRecord& r) {
  const double total_s = seconds_since(r.arrival, Clock::now());
  const std::string_view decision = label(r.decision);
  if (r.metrics) {
    // Children are updated in place: a handle taken per request is two atomic updates of a
    // reference count shared by every connection thread.
    r.metrics->requests_total->with_child({decision, r.handoff}, [](auto& c) { c.inc(); });
    if (r.prefill_s) r.metrics->prefill_seconds->observe(*r.prefill_s);
    if (r.wait_s) r.metrics->handoff_wait_seconds->with_child({r.handoff}, [&](auto& h) { h.observe(*r.wait_s); });
    if (r.first_byte_s) r.metrics->first_byte_seconds->with_child({decision}, [&](auto& h) { h.observe(*r.first_byte_s); });
    r.metrics->request_seconds->with_child({decision}, [&](auto& h) { h.observe(total_s); });
  }
  if (vantu::log::enabled(vantu::log::Level::Info, kRequestTarget)) {
    RequestFields f;
    f.emplace_back("path", r.path);
    f.emplace_back("request_id", r.request_id);
    f.emplace_back("handoff_id", r.handoff_id);
    f.emplace_back("decision", decision);
    f.emplace_back("prefill", r.prefill);
    f.emplace_back("decode", r.decode);
    f.emplace_back("est_tokens", r.est_tokens);
    f.emplace_back("status", static_cast<unsigned>(r.status));
    f.emplace_back("handoff", r.handoff);
    if (!r.handoff_error.empty()) f.emplace_back("handoff_error", r.handoff_error);
    if (r.prefill_s) f.emplace_back("prefill_s", *r.prefill_s);
    if (r.wait_s) f.emplace_back("wait_s", *r.wait_s);
    if (r.first_byte_s) f.emplace_back("first_byte_s", *r.first_byte_s);
    f.emplace_back("total_s", total_s);
    f.emplace_back("completed", r.completed);
    // Eleven fields are set on every record and four are optional, so the size lies between 11 and
    // 15. The index sequence needs a compile-time length, hence one case per size; a further field
    // needs a further case.
    switch (f.size()) {
      case 11: write_fields(f, std::make_index_sequence<11>{}); break;
      case 12: write_fields(f, std::make_index_sequence<12>{}); break;
      case 13: write_fields(f, std::make_index_sequence<13>{}); break;
      case 14: write_fields(f, std::make_index_sequence<14>{}); break;
      default: write_fields(f, std::make_index_sequence<15>{}); break;
    }
  }
  r.metrics.reset();
}

// Nine characters give (9 + 3) / 4 = 3 tokens, and each number counts as one token, which suits
// prompts sent as token ids. A body with both "prompt" and "messages" has both counted.
std::uint64_t estimate_tokens(const json& body) {
  std::uint64_t chars = 0, numbers = 0;
  if (auto it = body.find("prompt"); it != body.end()) chat_text(*it, chars, numbers);
  if (auto it = body.find("messages"); it != body.end()) chat_text(*it, chars, numbers);
  return numbers + (chars + 3) / 4;
}

// The key is the session header if usable, else the "user" string, else the start of the
// serialized messages or prompt. The prefixes keep these kinds apart: user "a" and session "a"
// make different keys.
std::uint64_t session_hash(const http::Headers& headers, const json& body, std::uint64_t affinity_prefix_bytes) {
  std::string key;
  auto sid = http::find_header(headers, "x-session-id");
  auto user = body.find("user");
  if (sid && !sid->empty() && visible_ascii_or_tab(*sid)) {
    key = "s:";
    key += *sid;
  } else if (user != body.end() && user->is_string() && !user->get_ref<const std::string&>().empty()) {
    key = "u:" + user->get<std::string>();
  } else {
    key = "p:";
    auto it = body.find("messages");
    if (it == body.end()) it = body.find("prompt");
    if (it != body.end()) {
      std::string text;
      try {
        // dump() throws on invalid UTF-8; the key is then the bare "p:", as it is for a body with
        // neither field.
        text = it->dump();
      } catch (const std::exception&) {
        text.clear();
      }
      // Only the first affinity_prefix_bytes bytes count, so a conversation that has grown past
      // that length keeps its hash while later messages are appended.
      key.append(text, 0, static_cast<std::size_t>(std::min<std::uint64_t>(affinity_prefix_bytes, text.size())));
    }
  }
  return XXH3_64bits_withSeed(key.data(), key.size(), 0);
}

// One unfit element, such as -1, 1.5 or 4294967296, makes the whole prompt count as having no
// token ids; handle_completion then turns to the tokenize call.
std::optional<std::vector<std::uint32_t>> prompt_token_ids(const json& body) {
  auto it = body.find("prompt");
  if (it == body.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::uint32_t> ids;
  ids.reserve(it->size());
  for (const json& e : *it) {
    if (!e.is_number_integer() || (!e.is_number_unsigned() && e.get<std::int64_t>() < 0)) return std::nullopt;
    const auto v = e.get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    ids.push_back(static_cast<std::uint32_t>(v));
  }
  return ids;
}

// Zero padding keeps the width fixed: a half equal to 1 is written as fifteen zeros and a 1.
std::string new_handoff_id() {
  // Seeded from the operating system, once per thread.
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  const std::uint64_t hi = rng(), lo = rng();
  return fmt::format("{:016x}{:016x}", hi, lo);
}

namespace {
bool hop_by_hop_or_length(std::string_view name) {
  static constexpr std::array<std::string_view, 7> dropped = {"connection", "keep-alive", "transfer-encoding", "te",
                                                              "trailer",    "upgrade",    "content-length"};
  bool drop = false;
  for (auto d : dropped) drop = drop || http::iequals(name, d);
  return drop;
}
}  // namespace

http::Headers relayed_headers(http::Headers upstream) {
  std::erase_if(upstream, [](const auto& h) { return hop_by_hop_or_length(h.first); });
  return upstream;
}

// ---- the decision ---------------------------------------------------------------------------

std::optional<Choice> decide(pool::Pool& pool, const std::vector<ServerPtr>& cands, std::uint64_t est,
                             std::uint64_t hash, const std::optional<std::vector<std::uint32_t>>& ids,
                             const HeldTokens& held) {
  const pool::PoolSettings& cfg = pool.settings();
  if (cands.empty()) return std::nullopt;
  // While no candidate leans to prefill, the decode list is the candidate list itself: copying
  // it takes a reference on each server, a count that every connection thread updates.
  std::vector<ServerPtr> P, D_copy;
  std::vector<std::size_t> p_pos;  // positions of P in the candidates
  // Splits the candidates into P, which lean to prefill, and D, all others, both in candidate
  // order. The first prefill server found copies those before it into D_copy; later non-prefill
  // ones are appended singly. For d, p, d, p the positions are 1 and 3 in P, 0 and 2 in D.
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (cands[i]->lean() == pool::Lean::Prefill) {
      if (P.empty()) D_copy.assign(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(i));
      P.push_back(cands[i]);
      p_pos.push_back(i);
    } else if (!P.empty()) {
      D_copy.push_back(cands[i]);
    }
  }
  const std::vector<ServerPtr>& D = P.empty() ? cands : D_copy;
  auto whole = [](Decision d, ServerPtr s) -> std::optional<Choice> {
    if (!s) return std::nullopt;
    Choice c;
    c.decision = d;
    c.whole = std::move(s);
    return c;
  };
  auto observe_fraction = [&](double score) {
    if (pool.metrics() && est > 0) pool.metrics()->kv_cached_fraction->observe(score / static_cast<double>(est));
  };

  // Short prompt.
  if (est < cfg.min_prefill_tokens) {
    const std::vector<ServerPtr>& list = D.empty() ? cands : D;
    auto pick = pool.least_loaded(list);
    if (!pick) return std::nullopt;
    return whole(Decision::AggregatedShort, pool.prefer_local_within_bound(list, std::move(*pick)));
  }

  // Scores by held KV.
  const bool scored = est > 0 && ids && held;
  std::vector<double> score(cands.size(), 0.0);
  if (scored) {
    for (std::size_t i = 0; i < cands.size(); ++i) {
      auto [gpu, cpu] = held(cands[i]->url, *ids);
      // Tokens held on the CPU count only beyond those on the GPU, and at a discount: 1000 on the
      // GPU, 3000 on the CPU and a discount of 0.5 score 1000 + 0.5 * 2000 = 2000.
      score[i] = static_cast<double>(gpu) + cfg.kv_cpu_discount * static_cast<double>(cpu > gpu ? cpu - gpu : 0);
    }
    // A whole run where the prompt is already held.
    const double cap = pool::load_bound(cands, cfg.affinity_epsilon);
    std::optional<std::size_t> best;
    std::uint64_t best_load = 0;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      const std::uint64_t load = cands[i]->load_estimate();
      // A candidate must hold something, hold at least the configured share of the prompt, and
      // stay within the load bound with this request added. For 4000 tokens and a share of 0.8 it
      // needs a score of 3200.
      if (!(score[i] > 0 && score[i] >= static_cast<double>(est) * cfg.kv_aggregate_fraction &&
            static_cast<double>(load) + 1 <= cap))
        continue;
      if (best) {
        const std::size_t b = *best;
        const bool best_local = cands[b]->local.load(std::memory_order_relaxed);
        const bool c_local = cands[i]->local.load(std::memory_order_relaxed);
        // The higher score wins, then the lower load, then being local. Among servers equal on all
        // three the later one is chosen, since only a strictly better earlier one is kept.
        const bool strictly_better = score[b] > score[i] || (score[b] == score[i] && best_load < load) ||
                                     (score[b] == score[i] && best_load == load && best_local && !c_local);
        if (strictly_better) continue;
      }
      best = i;
      best_load = load;
    }
    if (best) {
      observe_fraction(score[*best]);
      return whole(Decision::AggregatedKv, cands[*best]);
    }
  }

  // Fallback when one side is missing.
  if (P.empty() || D.empty()) {
    // Reached only after the held-KV check, so a server that holds enough of the prompt is
    // preferred even when there is nothing to split between.
    auto pick = pool.least_loaded(cands);
    if (!pick) return std::nullopt;
    return whole(Decision::AggregatedFallback, pool.prefer_local_within_bound(cands, std::move(*pick)));
  }

  // Split: the prefill server, by held KV or by affinity.
  const double cap_p = pool::load_bound(P, cfg.affinity_epsilon);
  std::vector<std::uint64_t> urls;
  urls.reserve(P.size());
  for (const auto& s : P) urls.push_back(s->url_hash);
  // Rendezvous hashing ranks the servers by session hash and URL hash, so a session keeps its
  // order of preference while the set is unchanged, and losing one server moves only the sessions
  // that ranked it first.
  const std::vector<std::size_t> order = pool::rendezvous_order(hash, urls);
  bool any_p_score = false;
  if (scored)
    for (std::size_t j = 0; j < P.size(); ++j) any_p_score = any_p_score || score[p_pos[j]] > 0;

  Choice c;
  if (any_p_score) {
    std::vector<std::size_t> kept;
    for (std::size_t j : order)
      if (static_cast<double>(P[j]->load_estimate()) + 1 <= cap_p) kept.push_back(j);
    // With every prefill server over the bound, the bound is dropped rather than the request
    // refused.
    if (kept.empty()) kept = order;
    std::size_t pick = kept.front();
    double best_cost = 0;
    bool first = true;
    for (std::size_t j : kept) {
      // The cost is the tokens still to compute plus the weighted load. For 4000 tokens and a
      // weight of 500, a server holding 3000 with load 2 costs 1000 + 1000 = 2000 and beats an
      // idle one holding nothing, at 4000. A tie keeps the server earlier in the rendezvous order.
      const double cost = (static_cast<double>(est) - score[p_pos[j]]) +
                          static_cast<double>(P[j]->load_estimate()) * cfg.kv_load_weight;
      if (first || cost < best_cost) {
        pick = j;
        best_cost = cost;
        first = false;
      }
    }
    observe_fraction(score[p_pos[pick]]);
    c.decision = Decision::SplitKv;
    c.prefill = P[pick];
  } else {
    // Takes the first server in the session's order that is within the bound; if none is, the
    // session's first choice stands.
    std::size_t pick = order.front();
    for (std::size_t j : order)
      if (static_cast<double>(P[j]->load_estimate()) + 1 <= cap_p) {
        pick = j;
        break;
      }
    c.decision = Decision::Split;
    c.prefill = P[pick];
  }

  // Idle enough to run whole.
  if (cfg.aggregate_below > 0) {
    // This step can override the split just chosen. A server qualifies when its load is no higher
    // than the lowest among the candidates and is below this limit: 0.25 of 8 slots gives 2, so
    // only loads 0 and 1 can pass.
    const double limit = cfg.aggregate_below * static_cast<double>(cfg.server_slots);
    std::uint64_t min_load = UINT64_MAX;
    for (const auto& s : cands) min_load = std::min(min_load, s->load_estimate());
    auto idle = [&](const ServerPtr& s) {
      const std::uint64_t l = s->load_estimate();
      return l <= min_load && static_cast<double>(l) < limit;
    };
    ServerPtr local;
    for (const auto& s : cands)
      if (s->local.load(std::memory_order_relaxed)) {
        local = s;
        break;
      }
    if (local && idle(local)) return whole(Decision::AggregatedIdle, local);
    if (idle(c.prefill)) return whole(Decision::AggregatedIdle, c.prefill);
  }

  auto dec = pool.least_loaded(D);
  if (!dec) return std::nullopt;
  c.decode = *dec;
  return c;
}

// ---- upstream calls -------------------------------------------------------------------------

asio::awaitable<http::Response> upstream_response(std::unique_ptr<http_client::Response> upstream) {
  http::Response out;
  out.status = upstream->status();
  out.headers = relayed_headers(upstream->take_headers());
  auto body = co_await upstream->read_all(64ull << 20);
  if (!body) co_return error_response(502, "upstream response failed");
  out.body = std::move(*body);
  co_return out;
}

// Returns once the answer's head has arrived; the body is pulled later through DecodeBodyStream.
// path and headers are borrowed, so the caller must keep them alive until this coroutine finishes.
asio::awaitable<http::Response> decode_call(std::shared_ptr<RouterState> state, ServerPtr server, std::string_view path,
                                            const http::Headers& headers, std::string body,
                                            RecordPtr record, std::unique_ptr<pool::InFlight> guard) {
  http_client::Request req;
  req.method = "POST";
  req.url = server->url;
  req.url += path;
  req.headers = headers;
  req.body = std::move(body);
  auto sent = co_await state->client->send(std::move(req));
  if (!sent) {
    const bool gone = co_await cancelled();
    if (gone) co_return http::Response::empty(499);  // the client went away, not the server
    state->metrics->upstream_errors_total->with_label_values({"decode"})->inc();
    vantu::log::warn(kProxyTarget, "decode call failed", {{"server", server->url}, {"error", sent.error().one_line()}});
    record->status = 502;
    // The record is emitted before the reservation ends, the same order as in DecodeBodyStream.
    record.reset();
    guard.reset();
    co_return error_response(502, "decode request failed");
  }
  record->status = static_cast<std::uint16_t>(sent->status());
  http::Response out;
  out.status = sent->status();
  out.headers = relayed_headers(sent->take_headers());
  out.stream = std::make_shared<DecodeBodyStream>(std::move(*sent), std::move(record), std::move(guard));
  co_return out;
}

namespace {

// Token ids from the tokenize call, or none.
asio::awaitable<std::optional<std::vector<std::uint32_t>>> tokenize(const std::shared_ptr<RouterState>& state,
                                                                    const json& body, const http::Headers& headers) {
  // Each failure here yields no ids instead of an error: routing then goes on with the character
  // estimate and without held-KV scores.
  auto built = state->adapter->build_tokenize_request(body);
  if (!built) co_return std::nullopt;
  auto target = state->pool->pick_least_loaded();
  if (!target) co_return std::nullopt;
  http_client::Request req;
  req.method = "POST";
  req.url = (*target)->url + built->first;
  req.headers = headers;
  req.body = built->second.dump(-1, ' ', false, json::error_handler_t::replace);
  // Bounds how long a slow tokenize call can hold up the routing of the request.
  req.total_timeout = std::chrono::seconds(2);
  auto sent = co_await state->client->send(std::move(req));
  if (!sent) {
    vantu::log::write(vantu::log::Level::Debug, kProxyTarget, "tokenize failed",
                      {{"server", (*target)->url}, {"error", sent.error().one_line()}});
    co_return std::nullopt;
  }
  if (sent->status() < 200 || sent->status() > 299) {
    vantu::log::write(vantu::log::Level::Debug, kProxyTarget, "tokenize refused",
                      {{"server", (*target)->url}, {"status", sent->status()}});
    co_return std::nullopt;
  }
  auto answer = co_await sent->read_all(64ull << 20);
  if (!answer) co_return std::nullopt;
  co_return state->adapter->parse_tokenize(*answer);
}


}  // namespace

asio::awaitable<http::Response> handle_completion(std::shared_ptr<RouterState> state, std::string_view path,
                                                  std::unique_ptr<http::Request> request) {
  const auto arrival = Clock::now();
  const http::Request& req = *request;
  http::Headers fwd = forward_headers(req.headers);
  std::erase_if(fwd, [](const auto& h) { return http::iequals(h.first, "content-type"); });
  fwd.emplace_back("content-type", "application/json");

  json body;
  // A body nested too deeply is marked discarded, just as the parser marks invalid JSON when its
  // exceptions are off, so both get the same 400.
  if (nesting_within(req.body, kMaxNesting)) body = json::parse(req.body, nullptr, false);
  else body = json(json::value_t::discarded);
  if (body.is_discarded() || !body.is_object()) co_return error_response(400, "request body must be a JSON object");

  const Settings& settings = state->settings;
  std::uint64_t est = estimate_tokens(body);
  const std::uint64_t hash = session_hash(req.headers, body, settings.affinity_prefix_bytes);

  std::optional<std::vector<std::uint32_t>> ids;
  // Token ids are sought only for prompts estimated long enough to split. Their count then
  // replaces the estimate and may fall below min_prefill_tokens, in which case decide still
  // answers AggregatedShort.
  if (state->kv_index && est >= settings.min_prefill_tokens) {
    ids = prompt_token_ids(body);
    if (!ids) ids = co_await tokenize(state, body, fwd);
    if (ids) est = ids->size();
  }

  HeldTokens held;
  if (state->kv_index) {
    held = [index = state->kv_index](std::string_view server, std::span<const std::uint32_t> t) {
      return index->held_tokens(server, t);
    };
  }
  auto choice = decide(*state->pool, state->pool->candidates(), est, hash, ids, held);
  if (!choice) {
    state->metrics->unavailable_total->inc();
    co_return error_response(503, "no healthy server can take this request");
  }

  // Created only once servers are chosen: requests answered with 400 or 503 above leave no record,
  // since its destruction is what writes the line.
  auto record = std::make_unique<RequestRecord>(state->metrics);
  // Only a view is kept, so the path's storage must outlive the answer's stream, which owns the
  // record by then.
  record->path = path;
  if (auto rid = http::find_header(req.headers, "x-request-id"); rid && visible_ascii_or_tab(*rid)) record->request_id = *rid;
  record->est_tokens = est;
  auto stream_it = body.find("stream");
  record->stream = stream_it != body.end() && stream_it->is_boolean() && stream_it->get<bool>();
  record->arrival = arrival;
  record->decision = choice->decision;

  if (!choice->split()) {
    record->decode = choice->whole->url;
    auto guard = reserve(choice->whole, state->metrics);
    co_return co_await decode_call(state, choice->whole, path, fwd, std::move(request->body), std::move(record),
                                   std::move(guard));
  }

  // Split run: the decode server is reserved first.
  record->handoff = "none";
  record->prefill = choice->prefill->url;
  record->decode = choice->decode->url;
  ServerPtr decode_server = choice->decode;
  auto decode_guard = reserve(decode_server, state->metrics);
  std::optional<std::string> handoff_id;
  // The same watcher test guards the making of the id here and its use after the prefill, so
  // *handoff_id is set wherever it is read.
  if (state->handoff_watcher) {
    handoff_id = new_handoff_id();
    record->handoff_id = *handoff_id;
  }
  auto pending = std::make_unique<PendingPrefill>(*state->pool, est);
  auto prefill_guard = reserve(choice->prefill, state->metrics);

  http_client::Request preq;
  preq.method = "POST";
  preq.url = choice->prefill->url;
  preq.url += path;
  preq.headers = fwd;
  {
    std::optional<std::string_view> id;
    if (handoff_id) id = *handoff_id;
    preq.body = state->adapter->rewrite_prefill_request(body, id).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  preq.total_timeout = seconds_to_duration(settings.prefill_timeout_s);
  auto sent = co_await state->prefill_client->send(std::move(preq));
  // Checked before the result is looked at, so a client's departure is not counted as a prefill
  // error.
  const bool gone = co_await cancelled();
  if (gone) co_return http::Response::empty(499);  // the client went away, not the server
  std::optional<http::Response> refused;
  if (!sent) {
    state->metrics->upstream_errors_total->with_label_values({"prefill"})->inc();
    vantu::log::warn(kProxyTarget, "prefill call failed", {{"server", choice->prefill->url}, {"error", sent.error().one_line()}});
    const unsigned status = is_timeout(sent.error()) ? 504 : 502;
    refused = error_response(status, "prefill request failed");
  } else if (sent->status() < 200 || sent->status() > 299) {
    auto boxed = std::make_unique<http_client::Response>(std::move(*sent));
    // The prefill server's own refusal becomes the client's answer if its body can be read: a 429
    // stays a 429.
    refused = co_await upstream_response(std::move(boxed));
  } else {
    // The content is not used, but it is read to the end: a prefill whose answer breaks off counts
    // as failed even after a 2xx status.
    auto drained = co_await sent->read_all(64ull << 20);
    if (!drained) {
      state->metrics->upstream_errors_total->with_label_values({"prefill"})->inc();
      vantu::log::warn(kProxyTarget, "prefill response failed",
                       {{"server", choice->prefill->url}, {"error", drained.error().one_line()}});
      refused = error_response(is_timeout(drained.error()) ? 504 : 502, "prefill response failed");
    }
  }
  // The prefill phase is over whatever its outcome.
  prefill_guard.reset();
  // Both end before the hand-off wait, so that wait is not charged to the prefill server.
  pending.reset();
  if (refused) {
    record->status = static_cast<std::uint16_t>(refused->status);
    decode_guard.reset();
    record.reset();
    co_return std::move(*refused);
  }
  record->prefill_s = seconds_since(arrival, Clock::now());

  std::string decode_body;
  if (state->handoff_watcher) {
    const std::string key = state->adapter->handoff_key(*handoff_id);
    // The outcome goes into the record but does not stop the request: unless the client has left,
    // decoding follows whatever it is.
    auto outcome =
        co_await state->handoff_watcher->wait(key, seconds_to_duration(settings.handoff_timeout_s), &record->handoff_error);
    const bool left = co_await cancelled();
    if (left) co_return http::Response::empty(499);
    record->handoff = handoff::label(outcome);
    std::string text;
    try {
      text = state->adapter->rewrite_decode_request(body).dump();
    } catch (const std::exception&) {
      text.clear();
    }
    decode_body = std::move(text);
  } else {
    record->handoff = "off";
    decode_body = std::move(request->body);
  }

  const auto now = Clock::now();
  // The prefill time is taken off the time since arrival: 1.5 s now and 1.2 s at the end of the
  // prefill leave a wait of 0.3 s.
  record->wait_s = std::max(0.0, seconds_since(arrival, now) - *record->prefill_s);
  if (state->handoff_watcher) state->metrics->handoff_wait->record(now, *record->wait_s);

  // The prefill and the wait take time, in which the reserved server may have left or turned
  // unhealthy. Another is then picked, among decode-leaning ones if there are any; when none can
  // be had, the original is still tried.
  if (decode_server->state() != pool::ServerState::Active || !decode_server->healthy.load(std::memory_order_relaxed)) {
    auto cands = state->pool->candidates();
    std::vector<ServerPtr> dl;
    for (const auto& s : cands)
      if (s->lean() == pool::Lean::Decode) dl.push_back(s);
    auto other = state->pool->least_loaded(dl.empty() ? cands : dl);
    if (other) {
      vantu::log::info(kProxyTarget, "decode server left; decoding elsewhere",
                       {{"from", decode_server->url}, {"to", (*other)->url}});
      auto fresh = reserve(*other, state->metrics);
      // The new reservation exists before this assignment ends the old one, so the request stays
      // reserved somewhere throughout.
      decode_guard = std::move(fresh);
      decode_server = *other;
      record->decode = decode_server->url;
    }
  }
  co_return co_await decode_call(state, decode_server, path, fwd, std::move(decode_body), std::move(record),
                                 std::move(decode_guard));
}

}  // namespace vantu_router::proxy
