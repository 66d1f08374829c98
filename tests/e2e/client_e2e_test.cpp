// The client engine against real `vantu start` servers (memory mode) on loopback: values of every
// size with their bytes checked, batches, many threads on one engine, keys placed on the node that
// rendezvous hashing names (read back through each server alone and through fresh engines), the
// development and configured keys, a restarted server, and the refusals of bad configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "client/src/engine/engine.hpp"
#include "tests/e2e/e2e_pattern.hpp"
#include "tests/e2e/e2e_server.hpp"

namespace {

using namespace std::chrono_literals;
using vantu::e2e::E2eServer;
using vantu::e2e::ServerOptions;
using vantu_client::engine::BatchGetEntry;
using vantu_client::engine::BatchPutEntry;
using vantu_client::engine::Engine;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;
using vantu_proto::ByteView;
using Bytes = std::vector<std::uint8_t>;
using vantu::e2e::pattern;

constexpr std::size_t kMiB = 1u << 20;
const std::string kKeyHex = "5a17c0ffee00112233445566778899aabbccddeeff0123456789abcdef012345";

// Compares in place: copying each value out first doubles what the large ones cost.
template <class V>
bool same(const V& got, const Bytes& want) {
  return got.size() == want.size() && (want.empty() || std::memcmp(got.data(), want.data(), want.size()) == 0);
}

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

PluginConfig tcp_config(std::vector<std::string> servers, std::optional<std::string> key = std::nullopt) {
  PluginConfig c;
  c.bind_addresses.assign(servers.size(), std::nullopt);
  c.servers = std::move(servers);
  c.rdma_devices = {};
  c.transport = TransportMode::Tcp;
  c.auth_key = std::move(key);
  return c;
}

std::shared_ptr<Engine> engine_for(std::vector<std::string> servers, std::optional<std::string> key = std::nullopt) {
  auto e = Engine::create(tcp_config(std::move(servers), std::move(key)));
  EXPECT_TRUE(e) << e.error().render();
  return e ? *e : nullptr;
}

ServerOptions options(std::optional<std::string> node_id, std::optional<std::string> key = std::nullopt,
                      std::optional<std::uint16_t> port = std::nullopt) {
  ServerOptions o;
  o.node_id = std::move(node_id);
  o.auth_key_hex = std::move(key);
  o.port = port;
  return o;
}

std::unique_ptr<E2eServer> start_server(const ServerOptions& opts = {}) {
  std::string why;
  auto s = E2eServer::start(opts, &why);
  EXPECT_TRUE(s) << why;
  return s;
}

// Three nodes with their own identities and the loopback development key on both sides.
class ClientE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* id : {"node-a", "node-b", "node-c"}) {
      auto s = start_server(options(id));
      if (!s) break;
      servers_.push_back(std::move(s));
    }
  }
  static void TearDownTestSuite() {
    for (auto& s : servers_) EXPECT_EQ(s->stop(), 0) << s->stderr_text();
    servers_.clear();
  }
  void SetUp() override { ASSERT_EQ(servers_.size(), 3u) << "servers did not start"; }

  static std::vector<std::string> addrs(std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(servers_[i]->address());
    return v;
  }
  static std::vector<std::unique_ptr<E2eServer>> servers_;
};
std::vector<std::unique_ptr<E2eServer>> ClientE2e::servers_;

TEST_F(ClientE2e, ValuesOfEverySizeOnOneAndThreeServers) {
  // Around the single-frame limit (16 MiB in one TcpPut/TcpGetOk, one byte more goes chunked in
  // 8 MiB pieces; 24 MiB is a whole number of pieces). One server sees every size; across three,
  // what can go wrong is an operation sent to another node than the key's home, so one value of
  // each kind (empty, one frame, chunked) stands for its class.
  const std::vector<std::size_t> every_size = {0, 1, kMiB, 16 * kMiB, 16 * kMiB + 1, 24 * kMiB};
  const std::vector<std::size_t> each_kind = {0, kMiB, 16 * kMiB + 1};
  for (std::size_t n : {1u, 3u}) {
    auto engine = engine_for(addrs(n));
    ASSERT_TRUE(engine);
    for (std::size_t size : n == 1 ? every_size : each_kind) {
      SCOPED_TRACE(::testing::Message() << n << " servers, " << size << " bytes");
      const std::string key = "size-" + std::to_string(n) + "-" + std::to_string(size);
      const Bytes value = pattern(size, static_cast<std::uint32_t>(size * 7 + n));
      auto put = engine->put(view(key), value);
      ASSERT_TRUE(put) << put.error().render();
      auto got = engine->get(view(key));
      ASSERT_TRUE(got) << got.error().render();
      ASSERT_TRUE(got->has_value());
      ASSERT_EQ((*got)->size(), size);
      EXPECT_TRUE(same(**got, value));

      // Overwriting with a different value of the same size never serves the old bytes.
      const Bytes second = pattern(size, static_cast<std::uint32_t>(size * 7 + n + 1));
      ASSERT_TRUE(engine->put(view(key), second));
      got = engine->get(view(key));
      ASSERT_TRUE(got && got->has_value());
      ASSERT_EQ((*got)->size(), size);
      EXPECT_TRUE(same(**got, second));

      const std::string home = engine->primary_server(view(key))->address;
      const std::string absent = "never-stored";
      const ByteView keys[] = {view(key), view(absent)};
      auto ex = engine->exists(home, keys);
      ASSERT_TRUE(ex) << ex.error().render();
      EXPECT_EQ(*ex, (std::vector<bool>{true, false}));

      auto del = engine->remove(view(key));
      ASSERT_TRUE(del) << del.error().render();
      auto gone = engine->get(view(key));
      ASSERT_TRUE(gone) << gone.error().render();
      EXPECT_FALSE(gone->has_value());
      ex = engine->exists(home, keys);
      ASSERT_TRUE(ex);
      EXPECT_EQ(*ex, (std::vector<bool>{false, false}));
    }
    // Deleting what is not there is not an error.
    EXPECT_TRUE(engine->remove(view("never-stored")));
  }
}

TEST_F(ClientE2e, KeysLandOnTheirRendezvousNodeAndFreshEnginesReadThem) {
  const auto all = addrs(3);
  auto engine = engine_for(all);
  ASSERT_TRUE(engine);
  // Placement hashes the node ids the servers report, not the addresses.
  auto list = engine->servers();
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, std::string> identity_of;
  for (const auto& e : list) identity_of[e.address] = e.identity;
  EXPECT_EQ(identity_of[all[0]], "node-a");
  EXPECT_EQ(identity_of[all[1]], "node-b");
  EXPECT_EQ(identity_of[all[2]], "node-c");

  std::vector<std::shared_ptr<Engine>> alone;
  for (const auto& a : all) alone.push_back(engine_for({a}));
  for (const auto& e : alone) ASSERT_TRUE(e);

  constexpr int kKeys = 90;
  std::map<std::string, int> per_server;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "placed-" + std::to_string(i);
    const Bytes value = pattern(100 + 13 * i, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(engine->put(view(key), value));
    const std::string home = engine->primary_server(view(key))->address;
    ++per_server[home];
    // Exactly the home server holds it, as each server read on its own says.
    for (std::size_t s = 0; s < all.size(); ++s) {
      auto got = alone[s]->get(view(key));
      ASSERT_TRUE(got) << got.error().render();
      EXPECT_EQ(got->has_value(), all[s] == home) << key << " on " << all[s];
      if (got->has_value()) {
        EXPECT_EQ((*got)->to_vector(), value) << key;
      }
    }
  }
  EXPECT_EQ(per_server.size(), 3u) << "every node takes a share of the keys";

  // Engines built later, with the list in other orders, agree on every home and read every key.
  for (auto order : {std::vector<std::string>{all[2], all[1], all[0]}, std::vector<std::string>{all[1], all[2], all[0]}}) {
    auto fresh = engine_for(order);
    ASSERT_TRUE(fresh);
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "placed-" + std::to_string(i);
      EXPECT_EQ(fresh->primary_server(view(key))->address, engine->primary_server(view(key))->address) << key;
      auto got = fresh->get(view(key));
      ASSERT_TRUE(got && got->has_value()) << key;
      EXPECT_EQ((*got)->to_vector(), pattern(100 + 13 * i, static_cast<std::uint32_t>(i))) << key;
    }
  }
}

TEST_F(ClientE2e, BatchesOfAThousandKeysOnOneAndThreeServers) {
  constexpr std::size_t kN = 1000;
  for (std::size_t n : {1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << n << " servers");
    const auto servers = addrs(n);
    auto engine = engine_for(servers);
    ASSERT_TRUE(engine);
    std::vector<std::string> keys;
    std::vector<Bytes> values;
    for (std::size_t i = 0; i < kN; ++i) {
      keys.push_back(fmt::format("batch-{}-{}", n, i));
      values.push_back(pattern(1 + (i * 131) % 9000, static_cast<std::uint32_t>(i + n * kN)));
    }
    std::vector<BatchPutEntry> puts;
    for (std::size_t i = 0; i < kN; ++i) puts.push_back({view(keys[i]), values[i]});
    const auto stored = engine->batch_put(puts);
    ASSERT_EQ(stored.size(), kN);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<long>(kN));

    // Each server, asked on its own, holds exactly the keys placement gives it.
    std::vector<ByteView> key_views;
    for (const auto& k : keys) key_views.push_back(view(k));
    std::size_t held = 0;
    for (const auto& s : servers) {
      auto alone = engine_for({s});
      ASSERT_TRUE(alone);
      auto ex = alone->exists(s, key_views);
      ASSERT_TRUE(ex) << ex.error().render();
      for (std::size_t i = 0; i < kN; ++i) {
        EXPECT_EQ((*ex)[i], engine->primary_server(key_views[i])->address == s) << keys[i] << " on " << s;
        held += (*ex)[i];
      }
    }
    EXPECT_EQ(held, kN);

    // Read back in a shuffled order with a missing key and a wrong-sized destination mixed in.
    std::vector<std::size_t> order(kN);
    for (std::size_t i = 0; i < kN; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<std::uint32_t>(n)));
    std::vector<Bytes> dst(kN + 2);
    std::vector<BatchGetEntry> gets;
    for (std::size_t i : order) {
      dst[i].assign(values[i].size(), 0xEE);
      gets.push_back({key_views[i], reinterpret_cast<std::uint64_t>(dst[i].data()), dst[i].size()});
    }
    const std::string absent = "batch-absent";
    dst[kN].resize(16);
    gets.push_back({view(absent), reinterpret_cast<std::uint64_t>(dst[kN].data()), dst[kN].size()});
    dst[kN + 1].resize(values[7].size() + 1);
    gets.push_back({key_views[7], reinterpret_cast<std::uint64_t>(dst[kN + 1].data()), dst[kN + 1].size()});
    const auto hits = engine->batch_get_into(gets);
    ASSERT_EQ(hits.size(), kN + 2);
    for (std::size_t j = 0; j < kN; ++j) {
      const std::size_t i = order[j];
      ASSERT_TRUE(hits[j]) << keys[i];
      ASSERT_EQ(dst[i], values[i]) << keys[i];
    }
    EXPECT_FALSE(hits[kN]) << "absent key";
    EXPECT_FALSE(hits[kN + 1]) << "destination one byte too long";
  }
}

TEST_F(ClientE2e, ThirtyTwoThreadsShareOneEngine) {
  auto engine = engine_for(addrs(3));
  ASSERT_TRUE(engine);
  // One value all threads read while they write their own.
  const std::string shared_key = "mt-shared";
  const Bytes shared = pattern(3 * kMiB + 5, 99);
  ASSERT_TRUE(engine->put(view(shared_key), shared));

  std::atomic<int> failures{0};
  std::vector<std::string> first_error(32);
  auto fail = [&](int t, std::string what) {  // each thread writes only its own slot
    if (first_error[t].empty()) first_error[t] = std::move(what);
    ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const std::string key = fmt::format("mt-{}-{}", t, i);
        // From one byte up to 1 MiB, and on one thread in eight a chunked value, so that four
        // chunked transfers overlap with each other and with the small ones.
        const std::size_t size = i == 5 && t % 8 == 0 ? 16 * kMiB + 1 : (std::size_t{1} << (i % 6 * 4)) + t;
        const Bytes v = pattern(size, static_cast<std::uint32_t>(t * 1000 + i));
        if (auto p = engine->put(view(key), v); !p) fail(t, "put " + key + ": " + p.error().render());
        auto g = engine->get(view(key));
        if (!g || !g->has_value() || !same(**g, v)) fail(t, "get " + key);
        // Every third step, so that the reads of the shared value still overlap across threads
        // without their 3 MiB dominating the run.
        if (i % 3 == 0) {
          auto s = engine->get(view(shared_key));
          if (!s || !s->has_value() || !same(**s, shared)) fail(t, "shared get");
        }
        const ByteView ks[] = {view(key)};
        auto ex = engine->exists(engine->primary_server(view(key))->address, ks);
        if (!ex || !(*ex)[0]) fail(t, "exists " + key);
        if (i % 2 == 1) {
          if (!engine->remove(view(key))) fail(t, "remove " + key);
          auto gone = engine->get(view(key));
          if (!gone || gone->has_value()) fail(t, "removed key still served: " + key);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 32; ++t) EXPECT_TRUE(first_error[t].empty()) << "thread " << t << ": " << first_error[t];
  EXPECT_EQ(failures.load(), 0);
}

TEST(ClientE2eServers, SameHostServersWithoutNodeIdsAreOneNode) {
  // Without `node_id` every local server publishes the host name, so placement sees one node and
  // every key goes to the one address chosen for it.
  std::vector<std::unique_ptr<E2eServer>> servers;
  std::vector<std::string> addrs;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(start_server());
    ASSERT_TRUE(servers.back());
    addrs.push_back(servers.back()->address());
  }
  auto engine = engine_for(addrs);
  ASSERT_TRUE(engine);
  const auto list = engine->servers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, std::min(addrs[0], addrs[1]));
  ASSERT_TRUE(engine->put(view("one-node"), pattern(64, 1)));
  auto got = engine->get(view("one-node"));
  ASSERT_TRUE(got && got->has_value());
}

TEST(ClientE2eServers, ConfiguredKeyIsRequiredOnBothSides) {
  auto server = start_server(options("keyed", kKeyHex));
  ASSERT_TRUE(server);
  auto good = engine_for({server->address()}, "  " + kKeyHex + "\n");  // surrounding blanks are trimmed
  ASSERT_TRUE(good);
  const Bytes v = pattern(2 * kMiB, 5);
  auto put = good->put(view("keyed-value"), v);
  ASSERT_TRUE(put) << put.error().render();
  auto got = good->get(view("keyed-value"));
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().render());
  EXPECT_EQ((*got)->to_vector(), v);

  // The development key (no key on a loopback client) is not the server's: nothing is stored,
  // nothing is served, and no call reports success; each ends well inside the reply deadline.
  auto other = engine_for({server->address()});
  ASSERT_TRUE(other);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(other->put(view("intruder"), pattern(10, 1)));
  auto stolen = other->get(view("keyed-value"));
  EXPECT_TRUE(!stolen || !stolen->has_value());
  EXPECT_FALSE(other->remove(view("keyed-value")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  got = good->get(view("keyed-value"));
  ASSERT_TRUE(got && got->has_value()) << "the refused delete removed the value";
  auto intruder = good->get(view("intruder"));
  ASSERT_TRUE(intruder);
  EXPECT_FALSE(intruder->has_value());
  EXPECT_EQ(server->stop(), 0) << server->stderr_text();
}

TEST(ClientE2eServers, ARestartedServerIsAMissThenServesAgainOnTheSameEngine) {
  auto server = start_server(options("restart"));
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  auto engine = engine_for({server->address()});
  ASSERT_TRUE(engine);
  const Bytes v = pattern(kMiB, 3);
  ASSERT_TRUE(engine->put(view("before"), v));
  EXPECT_EQ(server->stop(), 0) << server->stderr_text();

  // The pooled connections are dead: calls fail at once instead of waiting out a deadline.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    auto g = engine->get(view("before"));
    EXPECT_TRUE(!g || !g->has_value());
    EXPECT_FALSE(engine->put(view("while-down"), v));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // A memory-mode server comes back empty on the same port; the engine reconnects by itself.
  std::string why;
  std::unique_ptr<E2eServer> again;
  for (int i = 0; i < 50 && !again; ++i) {
    again = E2eServer::start(options("restart", std::nullopt, port), &why);
    if (!again) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(again) << why;
  auto g = engine->get(view("before"));
  ASSERT_TRUE(g) << g.error().render();
  EXPECT_FALSE(g->has_value()) << "a value lost with the server is a clean miss";
  for (int i = 0; i < 8; ++i) {  // every pooled slot reconnects
    const std::string key = "after-" + std::to_string(i);
    auto p = engine->put(view(key), v);
    ASSERT_TRUE(p) << p.error().render();
    auto r = engine->get(view(key));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->to_vector(), v);
  }
  EXPECT_EQ(again->stop(), 0) << again->stderr_text();
}

// The request deadline of the silent-server tests: short, so a batch of timed-out requests costs
// seconds, yet far above what a live server under the sanitizers takes to answer a 4 KiB request
// (a few ms); the calls after the wake-up still allow a late answer or two on a loaded machine.
constexpr auto kShortDeadline = 250ms;

// Calls `f` until it returns true or `limit` passes: on a loaded machine a call may still miss the
// short deadline now and then (and after a silence the server first works off its backlog of
// timed-out requests), so calls that must succeed retry within a bound instead of a fixed count.
template <class F>
bool within(std::chrono::milliseconds limit, F f) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);  // a call that fails at once (a server marked down) is not spun on
  }
  return true;
}

// A stopped server process: the kernel still accepts and buffers, nothing answers.
void go_silent_then_wake(E2eServer& server, Engine& engine, std::size_t batch,
                         std::chrono::milliseconds deadline = kShortDeadline) {
  const Bytes v = pattern(4096, 11);
  ASSERT_TRUE(within(20s, [&] { return bool(engine.put(view("kept"), v)); }));

  server.signal(SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  auto g = engine.get(view("kept"));
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().render().find(fmt::format("TCP request timed out after {}ms", deadline.count())),
            std::string::npos)
      << g.error().render();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Each pipelined request waits a whole deadline from the start of the wait for it, so against a
  // silent server the batch costs one deadline per key, and no more.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < batch; ++i) keys.push_back("silent-" + std::to_string(i));
  std::vector<Bytes> dst(batch, Bytes(64));
  std::vector<BatchGetEntry> gets;
  std::vector<BatchPutEntry> puts;
  for (std::size_t i = 0; i < batch; ++i) {
    gets.push_back({view(keys[i]), reinterpret_cast<std::uint64_t>(dst[i].data()), dst[i].size()});
    puts.push_back({view(keys[i]), v});
  }
  t0 = std::chrono::steady_clock::now();
  const auto hits = engine.batch_get_into(gets);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), true), 0);
  const auto stored = engine.batch_put(puts);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, static_cast<int>(2 * batch) * deadline + 4s);

  // Awake again: the late replies of the timed-out requests are dropped and new calls work.
  server.signal(SIGCONT);
  bool wrong = false;
  EXPECT_TRUE(within(20s, [&] {
    auto r = engine.get(view("kept"));
    wrong = wrong || (r && r->has_value() && !same(**r, v));
    return r && r->has_value() && same(**r, v);
  }));
  EXPECT_FALSE(wrong) << "wrong bytes served after the silence";
  auto put = engine.put(view("after-silence"), v);
  within(20s, [&] { return bool(put = engine.put(view("after-silence"), v)); });
  ASSERT_TRUE(put) << put.error().render();
  auto after = engine.get(view("after-silence"));
  within(20s, [&] { return bool(after = engine.get(view("after-silence"))); });
  ASSERT_TRUE(after) << after.error().render();
  ASSERT_TRUE(after->has_value());
  EXPECT_TRUE(same(**after, v));
}

std::shared_ptr<Engine> engine_with_short_deadline(const E2eServer& server,
                                                   std::chrono::milliseconds deadline = kShortDeadline) {
  vantu_client::engine::EngineOptions eo;
  eo.tcp_timeout = deadline;
  auto created = Engine::create(tcp_config({server.address()}), eo);
  EXPECT_TRUE(created) << created.error().render();
  return created ? *created : nullptr;
}

TEST(ClientE2eServers, ASilentServerCostsADeadlineNotAHangThenServesAgain) {
  auto server = start_server(options("silent"));
  ASSERT_TRUE(server);
  auto engine = engine_with_short_deadline(*server);
  ASSERT_TRUE(engine);
  go_silent_then_wake(*server, *engine, 16);
}

// A backlog of two hundred timed-out requests is still queued in the server's sessions when it is
// told to stop: shutdown must drop those tasks without signalling channels already torn down (this
// used to end in SIGSEGV).
TEST(ClientE2eServers, AServerWithTimedOutRequestsShutsDownCleanly) {
  auto server = start_server(options("silent"));
  ASSERT_TRUE(server);
  // Each timed-out request costs its own deadline: a short one keeps two hundred of them quick.
  auto engine = engine_with_short_deadline(*server, 50ms);
  ASSERT_TRUE(engine);
  go_silent_then_wake(*server, *engine, 100, 50ms);
  EXPECT_EQ(server->stop(), 0) << server->stderr_text();
}

TEST(ClientE2eConfig, BadConfigurationsFailConstructionWithTheirMessage) {
  const std::string missing_key =
      "no auth_key configured: set `auth_key` in VANTU_CONFIG or VANTU_AUTH_KEY (64 hex chars / 32 bytes); the "
      "server requires every request to be HMAC-SHA256 signed. Loopback-only deployments can omit the key — a "
      "deterministic dev key is derived from $HOME when every server in VANTU_SERVERS resolves to a loopback "
      "address.";
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::optional<std::string> key;
    std::string message;
    bool has_cause;
  };
  const Case cases[] = {
      {"no servers with a key", {}, kKeyHex, "No servers configured", false},
      {"no servers without a key", {}, std::nullopt, missing_key, false},
      {"no servers with a blank key", {}, " \t", missing_key, false},
      {"malformed key", {"127.0.0.1:9900"}, "not-hex", "parse auth_key", true},
      {"key one digit short", {"127.0.0.1:9900"}, kKeyHex.substr(1), "parse auth_key", true},
      {"non-loopback server without a key", {"127.0.0.1:9900", "10.0.0.1:9900"}, std::nullopt, missing_key, false},
      {"loopback host without a port", {"127.0.0.1"}, std::nullopt, missing_key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Engine::create(tcp_config(c.servers, c.key));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
    EXPECT_EQ(e.error().causes().empty(), !c.has_cause) << e.error().render();
  }
}

}  // namespace
