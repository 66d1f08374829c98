/*
 * Builds JSON error answers, selects the client headers that go upstream, and counts the prompt
 * text in a request body. Connection values are checked for plain ASCII before they are split into
 * names. The text count walks nested JSON and adds to totals that the caller owns and must
 * initialise.
 */
#include "router/src/proxy_helpers.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vantu_router::proxy {

http::Response error_response(unsigned status, std::string_view message) {
  nlohmann::json body = {{"error", {{"code", status}, {"message", std::string(message)}, {"type", "router_error"}}}};
  // Invalid UTF-8 in a message is replaced rather than thrown on.
  return http::Response::text(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// An empty string passes, so a caller that needs a value must test for that itself.
bool visible_ascii_or_tab(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  return true;
}

namespace {
std::string_view trim_ws(std::string_view s) {
  // The values are ASCII here, so Unicode white space reduces to ASCII white space.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// Only three headers can pass, and one named in a Connection header is held back: "keep-alive,
// Authorization" yields the tokens "keep-alive" and "authorization", so authorization is not
// forwarded.
http::Headers forward_headers(const http::Headers& client) {
  std::vector<std::string> tokens;
  for (const auto& [name, value] : client) {
    if (!http::iequals(name, "connection") || !visible_ascii_or_tab(value)) continue;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = value.find(',', start);
      std::string t(trim_ws(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      tokens.push_back(std::move(t));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  http::Headers out;
  out.reserve(4);  // the three, and the content type a completion call sets in place of the client's
  for (std::string_view name : {"content-type", "authorization", "x-request-id"}) {
    bool named = false;
    for (const auto& t : tokens) named = named || t == name;
    if (named) continue;
    if (auto v = http::find_header(client, name)) out.emplace_back(std::string(name), std::string(*v));
  }
  return out;
}

namespace {
// Counts each byte that does not continue a UTF-8 sequence, so a two-byte character counts as one.
std::uint64_t scalar_values(const std::string& s) {
  std::uint64_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}
}  // namespace

// Follows "content" in the loop and recurses for "text" and array elements.
// {"text":"abc","content":[1,2]} adds 3 characters and 2 numbers; booleans and nulls add nothing.
void chat_text(const nlohmann::json& start, std::uint64_t& text, std::uint64_t& numbers) {
  const nlohmann::json* v = &start;
  while (true) {
    if (v->is_object()) {
      if (auto t = v->find("text"); t != v->end()) chat_text(*t, text, numbers);
      auto c = v->find("content");
      if (c == v->end()) return;
      v = &*c;
      continue;
    }
    if (v->is_string()) text += scalar_values(v->get_ref<const std::string&>());
    else if (v->is_number()) numbers += 1;
    else if (v->is_array())
      for (const auto& e : *v) chat_text(e, text, numbers);
    return;
  }
}

}  // namespace vantu_router::proxy
