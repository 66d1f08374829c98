// The engine over TCP against in-process servers running the real request handling.
#include "client/src/engine/engine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <thread>

#include "client/src/tcp/fake_server.hpp"
#include "tests/support/local_server.hpp"
#include "common/src/log.hpp"
#include "common/src/log_sinks.hpp"

namespace vantu_client::engine {
namespace {

using testing::LocalServer;
using vantu_proto::Bytes;

constexpr std::uint64_t kMiB = 1ull << 20;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = g();
    std::memcpy(b.data() + i, &v, std::min<std::size_t>(4, n - i));
  }
  return b;
}

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

PluginConfig tcp_config(const std::vector<std::string>& servers) {
  PluginConfig c;
  c.servers = servers;
  c.bind_addresses.assign(servers.size(), std::nullopt);
  c.rdma_devices = {};
  c.transport = TransportMode::Tcp;
  c.auth_key = testing::test_key_hex();
  c.num_connections = 4;
  return c;
}

std::shared_ptr<Engine> make_engine(const std::vector<std::string>& servers) {
  auto e = Engine::create(tcp_config(servers), EngineOptions{.identity_wait = std::chrono::seconds(2)});
  EXPECT_TRUE(e) << e.error().render();
  return e ? *e : nullptr;
}

class EngineTcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < 3; ++i) servers_.push_back(std::make_unique<LocalServer>());
  }
  static void TearDownTestSuite() { servers_.clear(); }
  static std::vector<std::string> addrs(std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(servers_[i]->address());
    return v;
  }
  static std::vector<std::unique_ptr<LocalServer>> servers_;
};
std::vector<std::unique_ptr<LocalServer>> EngineTcp::servers_;

TEST_F(EngineTcp, ValuesOfEverySizeOnOneAndThreeServers) {
  // Around the single-frame limit (16 MiB; one byte more goes chunked in 8 MiB pieces, 24 MiB is
  // a whole number of them). One server sees every size; across three, what can go wrong is the
  // node an operation goes to, so one value of each kind (empty, one frame, chunked) stands for
  // its class.
  const std::vector<std::size_t> every_size = {0, 1, kMiB, 16 * kMiB, 16 * kMiB + 1, 24 * kMiB};
  const std::vector<std::size_t> each_kind = {0, kMiB, 16 * kMiB + 1};
  for (std::size_t n : {1u, 3u}) {
    auto engine = make_engine(addrs(n));
    ASSERT_TRUE(engine);
    for (std::size_t size : n == 1 ? every_size : each_kind) {
      SCOPED_TRACE(::testing::Message() << n << " servers, " << size << " bytes");
      const std::string key = "size-" + std::to_string(n) + "-" + std::to_string(size);
      const Bytes value = pattern(size, static_cast<std::uint32_t>(size + n));
      ASSERT_TRUE(engine->put(view(key), value)) << "put";
      auto got = engine->get(view(key));
      ASSERT_TRUE(got) << got.error().render();
      ASSERT_TRUE(got->has_value());
      ASSERT_EQ((*got)->size(), size);
      EXPECT_TRUE(size == 0 || std::memcmp((*got)->data(), value.data(), size) == 0);
      const std::string server = engine->primary_server(view(key))->address;
      const ByteView keys[] = {view(key), view("never-stored")};
      auto ex = engine->exists(server, keys);
      ASSERT_TRUE(ex) << ex.error().render();
      EXPECT_EQ(*ex, (std::vector<bool>{true, false}));
      ASSERT_TRUE(engine->remove(view(key)));
      auto gone = engine->get(view(key));
      ASSERT_TRUE(gone);
      EXPECT_FALSE(gone->has_value());
    }
    // Deleting an absent key over TCP is not an error.
    EXPECT_TRUE(engine->remove(view("never-stored")));
  }
}

// A call's outcome without its value.
template <class T>
vantu::Status outcome(const vantu::Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

TEST_F(EngineTcp, AKeyOverTheProtocolLimitFailsInTheClientWithTheLimitNamed) {
  auto engine = make_engine(addrs(1));
  ASSERT_TRUE(engine);
  const std::string longest(vantu_proto::MAX_KEY_LEN, 'k');
  ASSERT_TRUE(engine->put(view(longest), view("v")));
  auto back = engine->get(view(longest));
  ASSERT_TRUE(back && back->has_value());
  const std::string too_long(vantu_proto::MAX_KEY_LEN + 1, 'k');
  const std::string want = "key too long: 513 bytes (max 512)";
  const std::vector<std::pair<const char*, vantu::Status>> calls = {
      {"put", engine->put(view(too_long), view("v"))},
      {"get", outcome(engine->get(view(too_long)))},
      {"remove", engine->remove(view(too_long))},
  };
  for (const auto& [name, r] : calls) {
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().render(), "Error: " + want + "\n") << name;
  }
  ASSERT_TRUE(engine->remove(view(longest)));
}

TEST_F(EngineTcp, KeysLandWherePlacementSaysAndAFreshEngineReadsThem) {
  auto servers = addrs(3);
  auto engine = make_engine(servers);
  ASSERT_TRUE(engine);
  std::map<std::string, int> per_server;
  for (int i = 0; i < 60; ++i) {
    std::string key = "placed-" + std::to_string(i);
    ASSERT_TRUE(engine->put(view(key), pattern(100 + i, i)));
    const std::string home = engine->primary_server(view(key))->address;
    ++per_server[home];
    for (const auto& s : servers) {
      const ByteView keys[] = {view(key)};
      auto ex = engine->exists(s, keys);
      ASSERT_TRUE(ex);
      EXPECT_EQ((*ex)[0], s == home) << key << " on " << s;
    }
  }
  EXPECT_EQ(per_server.size(), 3u);
  // A second engine with the servers listed in another order finds every key.
  std::reverse(servers.begin(), servers.end());
  auto fresh = make_engine(servers);
  for (int i = 0; i < 60; ++i) {
    std::string key = "placed-" + std::to_string(i);
    auto got = fresh->get(view(key));
    ASSERT_TRUE(got && got->has_value()) << key;
    EXPECT_EQ((*got)->to_vector(), pattern(100 + i, i));
  }
}

TEST_F(EngineTcp, BatchesOfAThousandKeys) {
  auto engine = make_engine(addrs(3));
  ASSERT_TRUE(engine);
  constexpr std::size_t kN = 1000;
  std::vector<std::string> keys;
  std::vector<Bytes> values;
  for (std::size_t i = 0; i < kN; ++i) {
    keys.push_back("batch-" + std::to_string(i));
    values.push_back(pattern(1 + (i * 37) % 5000, static_cast<std::uint32_t>(i)));
  }
  std::vector<BatchPutEntry> puts;
  for (std::size_t i = 0; i < kN; ++i) puts.push_back({view(keys[i]), values[i]});
  auto stored = engine->batch_put(puts);
  ASSERT_EQ(stored.size(), kN);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<long>(kN));

  std::vector<Bytes> dst(kN + 3);
  std::vector<BatchGetEntry> gets;
  for (std::size_t i = 0; i < kN; ++i) {
    dst[i].resize(values[i].size());
    gets.push_back({view(keys[i]), reinterpret_cast<std::uint64_t>(dst[i].data()), dst[i].size()});
  }
  // A missing key, a destination one byte too long, and a zero-length destination all miss.
  const std::string absent = "batch-absent";
  dst[kN].resize(8);
  gets.push_back({view(absent), reinterpret_cast<std::uint64_t>(dst[kN].data()), 8});
  dst[kN + 1].resize(values[0].size() + 1);
  gets.push_back({view(keys[0]), reinterpret_cast<std::uint64_t>(dst[kN + 1].data()), dst[kN + 1].size()});
  gets.push_back({view(keys[1]), reinterpret_cast<std::uint64_t>(dst[kN + 1].data()), 0});
  auto hits = engine->batch_get_into(gets);
  ASSERT_EQ(hits.size(), kN + 3);
  for (std::size_t i = 0; i < kN; ++i) {
    ASSERT_TRUE(hits[i]) << i;
    EXPECT_EQ(dst[i], values[i]) << i;
  }
  EXPECT_FALSE(hits[kN]);
  EXPECT_FALSE(hits[kN + 1]);
  EXPECT_FALSE(hits[kN + 2]);
  EXPECT_TRUE(engine->batch_get_into({}).empty());
  EXPECT_TRUE(engine->batch_put({}).empty());
}

TEST_F(EngineTcp, ThirtyTwoThreadsShareOneEngine) {
  auto engine = make_engine(addrs(3));
  ASSERT_TRUE(engine);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string key = "mt-" + std::to_string(t) + "-" + std::to_string(i);
        Bytes v = pattern(1000 + 97 * i, t * 1000 + i);
        if (!engine->put(view(key), v)) ++failures;
        auto g = engine->get(view(key));
        if (!g || !g->has_value() || (*g)->to_vector() != v) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(EngineTcp, NodeIdentitiesMergeAddressesOfOneNode) {
  // One node reachable under two configured strings: placement sees one entry for it.
  LocalServer node(vantu::handler::NodeIdentityView{"node-a", {}});
  const std::string a = node.address(), b = "localhost:" + std::to_string(node.port());
  LocalServer other(vantu::handler::NodeIdentityView{"node-b", {}});
  auto engine = make_engine({b, a, other.address()});
  ASSERT_TRUE(engine);
  auto list = engine->servers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].identity, "node-a");
  EXPECT_EQ(list[0].address, a);  // the smaller endpoint
  EXPECT_EQ(list[1].identity, "node-b");
  ASSERT_TRUE(engine->put(view("k"), pattern(10, 1)));
  auto g = engine->get(view("k"));
  ASSERT_TRUE(g && g->has_value());
}

TEST(EngineIdentities, SilentServersAndContestedEndpoints) {
  // A silent peer costs the identity wait once and stays its own node; an endpoint two nodes
  // report belongs to the node whose id sorts first.
  tcp::testing::FakeServer silent([](tcp::testing::FakeConn&, const tcp::testing::Request&) {});
  LocalServer a(vantu::handler::NodeIdentityView{"node-a", {"10.9.9.9:1"}});
  LocalServer b(vantu::handler::NodeIdentityView{"node-b", {"10.9.9.9:1"}});
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  const auto t0 = std::chrono::steady_clock::now();
  auto e = Engine::create(tcp_config({b.address(), silent.address(), a.address()}),
                          EngineOptions{.identity_wait = std::chrono::milliseconds(500)});
  const auto took = std::chrono::steady_clock::now() - t0;
  vantu::log::replace_for_test(nullptr);
  ASSERT_TRUE(e) << e.error().render();
  EXPECT_LT(took, std::chrono::seconds(3));
  auto list = (*e)->servers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (ServerEntry{silent.address(), silent.address()}));
  EXPECT_EQ(list[1], (ServerEntry{"node-a", a.address()}));
  EXPECT_EQ(list[2], (ServerEntry{"node-b", b.address()}));
  EXPECT_EQ(capture->count("endpoint reported by two node identities; keeping the first"), 1u);
  for (const auto& r : capture->records()) {
    if (r.message != "endpoint reported by two node identities; keeping the first") continue;
    EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{
                            {"endpoint", "10.9.9.9:1"}, {"first", "node-a"}, {"second", "node-b"}}));
  }
  EXPECT_EQ(capture->count("node resolved"), 3u);
}

TEST(EngineConstruction, RefusalsCarryTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(PluginConfig&)> edit;
    std::string message;
    std::vector<std::string> causes;
  };
  const std::string no_key =
      "no auth_key configured: set `auth_key` in VANTU_CONFIG or VANTU_AUTH_KEY (64 hex chars / 32 bytes); the server "
      "requires every request to be HMAC-SHA256 signed. Loopback-only deployments can omit the key \xE2\x80\x94 a "
      "deterministic dev key is derived from $HOME when every server in VANTU_SERVERS resolves to a loopback address.";
  const Case cases[] = {
      {"no servers", [](PluginConfig& c) { c.servers.clear(); }, "No servers configured", {}},
      {"no servers and no key", [](PluginConfig& c) { c.servers.clear(); c.auth_key.reset(); }, no_key, {}},
      {"malformed key", [](PluginConfig& c) { c.auth_key = "  abcd  "; }, "parse auth_key",
       {"invalid auth key: expected 32 bytes (64 hex chars), got 2"}},
      {"non-loopback without a key", [](PluginConfig& c) { c.servers = {"127.0.0.1:1", "10.1.2.3:9900"}; c.auth_key = "  "; },
       no_key, {}},
      {"strict RDMA without devices", [](PluginConfig& c) { c.transport = TransportMode::RdmaRc; },
       "transport=rdma was requested but no rdma_devices are configured. Set VANTU_RDMA_DEVICES=mlx5_0 (or "
       "rdma_devices: in VANTU_CONFIG).",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginConfig cfg = tcp_config({"127.0.0.1:1"});
    c.edit(cfg);
    auto e = Engine::create(cfg, EngineOptions{.identity_wait = std::chrono::milliseconds(200)});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
    EXPECT_EQ(e.error().causes(), c.causes);
  }
}

// The wire carries no lease, so a client must read VANTU_UPLOAD_LEASE_MS as its servers do: a value
// that is not a number of milliseconds in range stops construction with a message naming the
// variable, and every engine says once which lease it runs with.
TEST(EngineConstruction, TheUploadLeaseIsCheckedAndLogged) {
  struct Case {
    const char* text;  // null: unset
    std::string lease_ms;  // empty: refused
    const char* source;
  };
  const Case cases[] = {
      {nullptr, "30000", "default"},
      {"2500", "2500", "VANTU_UPLOAD_LEASE_MS"},
      {"1", "1", "VANTU_UPLOAD_LEASE_MS"},
      {"86400000", "86400000", "VANTU_UPLOAD_LEASE_MS"},
      {"abc", "", nullptr},
      {"", "", nullptr},
      {"0", "", nullptr},
      {"-5", "", nullptr},
      {"86400001", "", nullptr},
      {"2500ms", "", nullptr},
      {" 2500", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("unset"));
    if (c.text)
      ::setenv("VANTU_UPLOAD_LEASE_MS", c.text, 1);
    else
      ::unsetenv("VANTU_UPLOAD_LEASE_MS");
    auto capture = std::make_shared<vantu::log::CaptureSink>();
    vantu::log::replace_for_test(capture);
    auto e = Engine::create(tcp_config({"127.0.0.1:1"}), EngineOptions{.identity_wait = std::chrono::milliseconds(200)});
    vantu::log::replace_for_test(nullptr);
    if (c.lease_ms.empty()) {
      ASSERT_FALSE(e) << "accepted";
      EXPECT_EQ(e.error().message(), "parse VANTU_UPLOAD_LEASE_MS");
      EXPECT_EQ(e.error().causes(),
                std::vector<std::string>{fmt::format(
                    "VANTU_UPLOAD_LEASE_MS must be a whole number of milliseconds from 1 to 86400000, not \"{}\"; set "
                    "it to the servers' upload lease, or unset it for the default of 30000 ms",
                    c.text)});
      continue;
    }
    ASSERT_TRUE(e) << e.error().render();
    std::vector<std::vector<std::pair<std::string, std::string>>> logged;
    for (const auto& r : capture->records())
      if (r.message == "upload lease in effect") logged.push_back(r.fields);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0][0], (std::pair<std::string, std::string>{"lease_ms", c.lease_ms}));
    EXPECT_EQ(logged[0][2], (std::pair<std::string, std::string>{"source", c.source}));
  }
  ::unsetenv("VANTU_UPLOAD_LEASE_MS");
}

TEST(EngineConstruction, LoopbackRule) {
  for (const char* s : {"127.0.0.1:9900", "127.9.9.9:1", "localhost:1", "LocalHost:1", "[::1]:9900", "[[::1]]:1"})
    EXPECT_TRUE(is_loopback_server(s)) << s;
  for (const char* s : {"127.0.0.1", "10.0.0.1:1", "128.0.0.1:1", "localhost.example:1", "[::2]:1", "127.1:80", ":1"})
    EXPECT_FALSE(is_loopback_server(s)) << s;
}

TEST(EngineTransport, StrictRdmaFailsWithTheReasonAndAutoUsesTcp) {
  LocalServer server;
  PluginConfig cfg = tcp_config({server.address()});
  cfg.rdma_devices = {"mlx5_0"};
  cfg.transport = TransportMode::Rdma;
  auto strict = Engine::create(cfg);
  ASSERT_TRUE(strict);
  auto g = (*strict)->get(view("k"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "a strict RDMA transport was requested but RDMA failed: get_rdma " + server.address() +
                ": no RDMA rail for " + server.address() +
                ". Configure transport=auto to allow inline-bulk TCP, or transport=tcp for a TCP-only client.");
  auto p = (*strict)->put(view("k"), pattern(5, 5));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("put_rdma: no RDMA rail for "), std::string::npos);
  EXPECT_EQ((*strict)->remove(view("k")).error().message(), "no RDMA rail for " + server.address());

  cfg.transport = TransportMode::Auto;
  auto aut = Engine::create(cfg);
  ASSERT_TRUE(aut);
  ASSERT_TRUE((*aut)->put(view("k"), pattern(5, 5)));
  auto v = (*aut)->get(view("k"));
  ASSERT_TRUE(v && v->has_value());
  EXPECT_FALSE((*aut)->downgraded());  // no rail came up, so RDMA was never tried
  EXPECT_EQ((*aut)->tcp_connection(server.address()).addr(), server.address());
}

TEST(EnginePools, RoundRobinAndControlSlot) {
  PluginConfig cfg = tcp_config({"127.0.0.1:1"});
  cfg.num_connections = 3;
  auto e = Engine::create(cfg, EngineOptions{.identity_wait = std::chrono::milliseconds(300)});
  ASSERT_TRUE(e);
  auto pool = (*e)->tcp_pool("127.0.0.1:1");
  ASSERT_EQ(pool->slots.size(), 3u);
  const std::uint64_t start = pool->next.load();
  for (int i = 0; i < 6; ++i) {
    auto c = (*e)->tcp_connection("127.0.0.1:1");
    // Copies share the slot: the request-id counter of the slot advances for both.
    const std::uint64_t a = c.next_request_id();
    const std::uint64_t b = pool->slots[(start + i) % 3].next_request_id();
    EXPECT_EQ(b, a + 1);
  }
  auto ctl = (*e)->tcp_control_connection("127.0.0.1:1");
  const std::uint64_t via_ctl = ctl.next_request_id();
  EXPECT_EQ(pool->slots[0].next_request_id(), via_ctl + 1);
  // A server unknown at construction gets its pool on first use.
  EXPECT_EQ((*e)->tcp_pool("127.0.0.1:2")->slots.size(), 3u);
}

}  // namespace
}  // namespace vantu_client::engine
