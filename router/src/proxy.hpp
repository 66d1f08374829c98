// The completion road: routing decisions, the prefill and decode calls, the hand-off wait, the
// streamed relay of answers and the one log record of every routed request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/src/http.hpp"
#include "router/src/http_client.hpp"
#include "router/src/metrics.hpp"
#include "router/src/pool.hpp"

namespace vantu_router {
struct RouterState;
}

namespace vantu_router::proxy {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kProxyTarget = "vantu_router::proxy";
inline constexpr std::string_view kRequestTarget = "vantu_router::request";

enum class Decision : std::uint8_t { Split, SplitKv, AggregatedKv, AggregatedShort, AggregatedIdle, AggregatedFallback };
std::string_view label(Decision d);

// The log record of one routed request, emitted exactly once, by its destruction.
struct RequestRecord {
  explicit RequestRecord(std::shared_ptr<metrics::RouterMetrics> m) : metrics(std::move(m)) {}
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  std::string_view path;
  std::string request_id;
  std::string handoff_id;
  Decision decision = Decision::AggregatedShort;
  std::string prefill;
  std::string decode;
  std::uint64_t est_tokens = 0;
  std::uint16_t status = 0;
  std::string_view handoff = "aggregated";
  std::string handoff_error;  // why the store could not be asked for the marker, when it could not
  std::optional<double> prefill_s;
  std::optional<double> wait_s;
  std::optional<double> first_byte_s;
  bool completed = false;
  bool stream = false;
  Clock::time_point arrival;
  std::optional<Clock::time_point> last_frame;
  std::shared_ptr<metrics::RouterMetrics> metrics;
};
using RecordPtr = std::unique_ptr<RequestRecord>;

// Metrics and the INFO line of one record.
void request_log(RequestRecord& record);

// The outcome of the routing decision: a whole run on `whole`, or a split run.
struct Choice {
  Decision decision = Decision::AggregatedShort;
  pool::ServerPtr whole;
  pool::ServerPtr prefill;
  pool::ServerPtr decode;
  bool split() const { return decision == Decision::Split || decision == Decision::SplitKv; }
};

// Leading prompt tokens a server holds on (GPU, CPU).
using HeldTokens = std::function<std::pair<std::uint64_t, std::uint64_t>(std::string_view server,
                                                                        std::span<const std::uint32_t> ids)>;

// The six decisions in order over `candidates` (pool order); none when no server can take the
// request. Observes `vantu_router_kv_cached_fraction` for a choice by held KV.
std::optional<Choice> decide(pool::Pool& pool, const std::vector<pool::ServerPtr>& candidates, std::uint64_t est_tokens,
                             std::uint64_t session_hash, const std::optional<std::vector<std::uint32_t>>& token_ids,
                             const HeldTokens& held);

// The prompt estimate: numbers plus a quarter of the characters, rounded up.
std::uint64_t estimate_tokens(const nlohmann::json& body);
// XXH3-64 of the session key ("s:", "u:" or "p:" form).
std::uint64_t session_hash(const http::Headers& headers, const nlohmann::json& body, std::uint64_t affinity_prefix_bytes);
// "prompt" as token ids when it is a non-empty array of integers in [0, 2^32).
std::optional<std::vector<std::uint32_t>> prompt_token_ids(const nlohmann::json& body);
// A fresh 128-bit id as 32 lowercase hexadecimal digits.
std::string new_handoff_id();

// Upstream response headers a relayed answer keeps: no hop-by-hop header and no Content-Length,
// since the router frames the body itself. The fields are filtered in place: pass them moved.
http::Headers relayed_headers(http::Headers upstream);

// The answer relayed whole: status, headers and the body read to its end.
boost::asio::awaitable<http::Response> upstream_response(std::unique_ptr<http_client::Response> upstream);

// The decode or whole-run call; the record and the reservation move into the streamed body, and
// the body bytes into the call.
boost::asio::awaitable<http::Response> decode_call(std::shared_ptr<RouterState> state, pool::ServerPtr server,
                                                   std::string_view path, const http::Headers& headers, std::string body,
                                                   RecordPtr record, std::unique_ptr<pool::InFlight> guard);

// POST /v1/completions and /v1/chat/completions.
boost::asio::awaitable<http::Response> handle_completion(std::shared_ptr<RouterState> state, std::string_view path,
                                                         std::unique_ptr<http::Request> request);

}  // namespace vantu_router::proxy
