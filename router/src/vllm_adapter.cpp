// The request rewrites, marker key and tokenize call of the vLLM engine adapter.
#include <nlohmann/json.hpp>

#include <limits>

#include "router/src/app.hpp"

namespace vantu_router {

using nlohmann::json;

namespace {

// Inserts `key` into the "kv_transfer_params" object, which becomes an object when it is not one.
void set_kv_transfer_param(json& request, const char* key, json value) {
  // A null, string or array under this key is replaced by a fresh object; an existing object keeps
  // its other members.
  auto it = request.find("kv_transfer_params");
  if (it == request.end() || !it->is_object()) {
    request["kv_transfer_params"] = json::object();
    it = request.find("kv_transfer_params");
  }
  (*it)[key] = std::move(value);
}

// An integer that fits a signed 64-bit value and is below 2 (0, 1 and every negative one).
bool small_min_tokens(const json& v) {
  // JSON parsing stores non-negative integers as unsigned, so a parsed integer that gets past this
  // line is negative. A float is neither and gives false.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() < 2;
  return v.is_number_integer();  // a negative integer
}

}  // namespace

// Works on a copy and limits the prefill engine to a single token. The request has to be a JSON
// object, since setting a key on an array or a string throws.
json EngineAdapter::rewrite_prefill_request(const json& request, std::optional<std::string_view> handoff_id) const {
  json out = request;
  out["max_tokens"] = 1u;
  // Set only where the client sent it, so that no new field appears in the request.
  if (out.contains("n")) out["n"] = 1u;
  if (out.contains("max_completion_tokens")) out["max_completion_tokens"] = 1u;
  // The minimum must not exceed the new maximum of 1: 5 becomes 1, 0 stays, and a null or a float
  // becomes 1.
  if (auto it = out.find("min_tokens"); it != out.end() && !small_min_tokens(*it)) *it = 1u;
  out["stream"] = false;
  // The options only make sense on a streamed request, and streaming was just turned off.
  out.erase("stream_options");
  if (handoff_id) set_kv_transfer_param(out, "vantu_handoff_id", std::string(*handoff_id));
  return out;
}

json EngineAdapter::rewrite_decode_request(const json& request) const {
  json out = request;
  set_kv_transfer_param(out, "vantu_handoff_consumer", true);
  return out;
}

std::string EngineAdapter::handoff_key(std::string_view handoff_id) const {
  std::string key = "vantu-vllm/handoff/";
  key += handoff_id;
  return key;
}

std::optional<std::pair<std::string, json>> EngineAdapter::build_tokenize_request(const json& request) const {
  // The body built below does not carry this field, so the engine would return the ids of the
  // whole prompt and not of the truncated one.
  if (auto it = request.find("truncate_prompt_tokens"); it != request.end() && !it->is_null()) return std::nullopt;
  json body = json::object();
  // Chat messages win when a request holds both fields. Fields that change the rendered prompt go
  // along, since the ids depend on them.
  if (auto it = request.find("messages"); it != request.end()) {
    body["messages"] = *it;
    for (const char* k : {"model", "add_special_tokens", "add_generation_prompt", "continue_final_message", "chat_template",
                          "chat_template_kwargs", "tools"})
      if (auto f = request.find(k); f != request.end()) body[k] = *f;
    return std::pair<std::string, json>("/tokenize", std::move(body));
  }
  // Only a single string qualifies; a prompt given as an array ends in no request at all.
  if (auto it = request.find("prompt"); it != request.end() && it->is_string()) {
    body["prompt"] = *it;
    for (const char* k : {"model", "add_special_tokens"})
      if (auto f = request.find(k); f != request.end()) body[k] = *f;
    return std::pair<std::string, json>("/tokenize", std::move(body));
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> EngineAdapter::parse_tokenize(std::string_view body) const {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("tokens");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::uint32_t> ids;
  ids.reserve(it->size());
  for (const json& e : *it) {
    std::uint64_t v;
    if (e.is_number_unsigned()) v = e.get<std::uint64_t>();
    else if (e.is_number_integer() && e.get<std::int64_t>() == 0) v = 0;  // "-0"
    else return std::nullopt;
    // One id outside 32 bits voids the whole reply; an empty array is still a valid, empty result.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ids.push_back(static_cast<std::uint32_t>(v));
  }
  return ids;
}

}  // namespace vantu_router
