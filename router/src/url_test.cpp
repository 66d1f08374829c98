// The server-URL test and normal form against a table generated once from Node.js's WHATWG URL
// parser (testdata/server_urls.mjs).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "router/src/settings.hpp"
#include "router/src/url.hpp"

namespace vantu_router {
namespace {

// One JSON object per line; blank lines are skipped, and a line that is not JSON throws and fails
// the calling test.
std::vector<nlohmann::json> load_table() {
  std::ifstream in(std::string(VANTU_ROUTER_TESTDATA) + "/server_urls.jsonl");
  std::vector<nlohmann::json> rows;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

TEST(ServerUrl, NodeTable) {
  auto rows = load_table();
  // A table that cannot be opened reads as no rows, so this bound stops the test from passing on
  // nothing.
  ASSERT_GE(rows.size(), 60u);
  for (const auto& row : rows) {
    const std::string input = row["input"];
    SCOPED_TRACE(input);
    // The parser agrees with Node on what parses and what it parses to.
    auto parsed = url::parse(input);
    const auto& node = row["node"];
    // An assertion and not an expectation, because the comparisons below read both sides. A null
    // in the table stands for input Node refuses.
    ASSERT_EQ(parsed.has_value(), !node.is_null()) << (parsed ? "" : parsed.error());
    if (parsed) {
      EXPECT_EQ(parsed->scheme, node["scheme"].get<std::string>());
      EXPECT_EQ(parsed->username, node["username"].get<std::string>());
      // The table writes a missing host and an empty one alike, so both are compared as an empty
      // string.
      EXPECT_EQ(parsed->host.value_or(""), node["hostname"].get<std::string>());
      EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "", node["port"].get<std::string>());
      EXPECT_EQ(parsed->path, node["pathname"].get<std::string>());
      // For query and fragment the table records only whether they are present, not their text.
      EXPECT_EQ(parsed->query.has_value(), node["query"].get<bool>());
      EXPECT_EQ(parsed->fragment.has_value(), node["fragment"].get<bool>());
    }
    auto r = check_server_url(input);
    const auto& expect = row["expect"];
    if (expect.contains("ok")) {
      ASSERT_TRUE(r.has_value()) << r.error().render();
      EXPECT_EQ(*r, expect["ok"].get<std::string>());
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), expect["error"].get<std::string>());
      // Without a listed cause the error must carry none, so an extra cause fails the row too.
      if (expect.contains("cause")) {
        ASSERT_EQ(r.error().causes().size(), 1u);
        EXPECT_EQ(r.error().causes()[0], expect["cause"].get<std::string>());
      } else {
        EXPECT_TRUE(r.error().causes().empty());
      }
    }
  }
}

// Feeds expected results back in: a normal form that changed on a second pass would give one
// server two spellings.
TEST(ServerUrl, NormalFormIsAFixedPoint) {
  for (const auto& row : load_table()) {
    if (!row["expect"].contains("ok")) continue;
    const std::string normal = row["expect"]["ok"];
    auto again = check_server_url(normal);
    ASSERT_TRUE(again.has_value()) << normal;
    EXPECT_EQ(*again, normal);
  }
}

}  // namespace
}  // namespace vantu_router
