// Small pieces the router's routes share: the JSON error reply, the headers passed upstream and
// the prompt-size counter.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

#include "router/src/http.hpp"

namespace vantu_router::proxy {

// {"error":{"code":<status>,"message":<text>,"type":"router_error"}} as application/json.
http::Response error_response(unsigned status, std::string_view message);
// Every character a tab or visible ASCII: a header value safe to log and to forward as it is.
bool visible_ascii_or_tab(std::string_view v);
// content-type, authorization and x-request-id (first values), unless the Connection header names them.
http::Headers forward_headers(const http::Headers& client);
// Adds the characters of prompt texts to `text` and one per prompt number to `numbers`.
void chat_text(const nlohmann::json& value, std::uint64_t& text, std::uint64_t& numbers);

}  // namespace vantu_router::proxy
