/*
 * Pins the exact output of the router's shared helpers: error bodies as whole JSON strings,
 * forwarded headers as whole ordered lists, and prompt sizes as a pair of counters. The tests are
 * independent and need no server or event loop.
 */
#include "router/src/proxy_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantu_router::proxy {
namespace {

TEST(ProxyHelpers, ErrorResponse) {
  auto r = error_response(502, "upstream request failed");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(*http::find_header(r.headers, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":{"code":502,"message":"upstream request failed","type":"router_error"}})");
  EXPECT_EQ(error_response(503, "a \"quote\"\n").body,
            R"({"error":{"code":503,"message":"a \"quote\"\n","type":"router_error"}})");
}

TEST(ProxyHelpers, ForwardHeaders) {
  http::Headers in = {{"Authorization", "Bearer a"}, {"X-Request-Id", "r1"}, {"Cookie", "c"},   {"User-Agent", "u"},
                      {"Content-Type", "application/json"}, {"authorization", "Bearer b"}, {"Host", "h"}};
  // The output order is fixed and not the client's, names come out in lower case, and of the two
  // authorization values the first, "Bearer a", is kept.
  EXPECT_EQ(forward_headers(in), (http::Headers{{"content-type", "application/json"}, {"authorization", "Bearer a"}, {"x-request-id", "r1"}}));
  // Items of the Connection list match without regard to case or surrounding blanks.
  in.emplace_back("Connection", "keep-alive,  Authorization ");
  EXPECT_EQ(forward_headers(in), (http::Headers{{"content-type", "application/json"}, {"x-request-id", "r1"}}));
  // A Connection value that is not visible ASCII names nothing.
  http::Headers odd = {{"Authorization", "a"}, {"Connection", "authorization\x01"}};
  EXPECT_EQ(forward_headers(odd), (http::Headers{{"authorization", "a"}}));
}

TEST(ProxyHelpers, ChatText) {
  auto count = [](const char* json) {
    std::uint64_t text = 0, numbers = 0;
    chat_text(nlohmann::json::parse(json), text, numbers);
    return std::pair{text, numbers};
  };
  // The é takes two bytes in UTF-8 but counts as one character.
  EXPECT_EQ(count(R"("héllo")"), (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  EXPECT_EQ(count("[1,2,3]"), (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  // "ab", "cd" and "e" give 2 + 2 + 1 = 5. Role and type strings add nothing, and a part without a
  // type still counts.
  EXPECT_EQ(count(R"([{"role":"user","content":"ab"},{"content":[{"type":"text","text":"cd"},{"text":"e"}]}])"),
            (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  EXPECT_EQ(count(R"([{"role":"system"}])"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(count("[null,true,{}]"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace vantu_router::proxy
