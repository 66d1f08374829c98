// The size-only lookup against in-process servers running the real request handling.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <map>

#include "client/src/engine/engine.hpp"
#include "tests/support/local_server.hpp"

namespace vantu_client::engine {
namespace {

using testing::LocalServer;
using vantu_proto::Bytes;

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

PluginConfig config_for(const std::vector<std::string>& servers, TransportMode mode) {
  PluginConfig c;
  c.servers = servers;
  c.bind_addresses.assign(servers.size(), std::nullopt);
  c.rdma_devices = mode == TransportMode::Tcp ? std::vector<std::string>{} : std::vector<std::string>{"mlx5_0"};
  c.transport = mode;
  c.auth_key = testing::test_key_hex();
  c.num_connections = 2;
  return c;
}

std::shared_ptr<Engine> make_engine(const std::vector<std::string>& servers, TransportMode mode = TransportMode::Tcp) {
  auto e = Engine::create(config_for(servers, mode), EngineOptions{.identity_wait = std::chrono::seconds(2)});
  EXPECT_TRUE(e) << e.error().render();
  return e ? *e : nullptr;
}

// A loopback port nothing listens on: connections to it are refused.
std::string refused_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class PreloadLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < 3; ++i) servers_.push_back(std::make_unique<LocalServer>());
  }
  static void TearDownTestSuite() { servers_.clear(); }
  static std::vector<std::string> addrs() {
    std::vector<std::string> v;
    for (auto& s : servers_) v.push_back(s->address());
    return v;
  }
  static inline std::vector<std::unique_ptr<LocalServer>> servers_;
};

TEST_F(PreloadLookup, LengthFromWhicheverCandidateHoldsTheKey) {
  auto all = make_engine(addrs());
  ASSERT_TRUE(all);
  // For each rank, a key stored only on the server that ranks there: the lookup walks the
  // misses in front of it.
  for (std::size_t rank = 0; rank < 3; ++rank) {
    const std::string key = "lookup-rank-" + std::to_string(rank);
    const auto ranked = all->ranked_servers(view(key));
    ASSERT_EQ(ranked.size(), 3u);
    auto only = make_engine({ranked[rank].address});
    ASSERT_TRUE(only);
    const Bytes value(1000 + rank, 0x5a);
    ASSERT_TRUE(only->put(view(key), value));
    auto r = all->lookup(view(key));
    ASSERT_TRUE(r) << r.error().one_line();
    ASSERT_TRUE(*r) << "rank " << rank;
    EXPECT_EQ(**r, value.size());
    auto t = all->tcp_lookup(view(key));
    ASSERT_TRUE(t && *t);
    EXPECT_EQ(**t, value.size());
  }
}

TEST_F(PreloadLookup, EmptyAndLargeValuesAndMisses) {
  auto e = make_engine(addrs());
  ASSERT_TRUE(e);
  // An empty value is found, with length 0.
  ASSERT_TRUE(e->put(view("lookup-empty"), ByteView()));
  const Bytes big(24u << 20, 0x11);  // past one TCP frame: stored in chunks
  ASSERT_TRUE(e->put(view("lookup-big"), big));
  const struct {
    const char* key;
    std::optional<std::uint64_t> len;
  } cases[] = {{"lookup-empty", 0}, {"lookup-big", big.size()}, {"lookup-missing", std::nullopt}};
  for (const auto& c : cases) {
    auto r = e->lookup(view(c.key));
    ASSERT_TRUE(r) << c.key << ": " << r.error().one_line();
    EXPECT_EQ(*r, c.len) << c.key;
  }
  ASSERT_TRUE(e->remove(view("lookup-big")));
  auto gone = e->lookup(view("lookup-big"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// Each candidate is asked one question: its answer names the length, or that it has no such key.
TEST_F(PreloadLookup, EachCandidateIsAskedOnce) {
  auto e = make_engine(addrs());
  ASSERT_TRUE(e);
  auto asked = [&] {
    std::map<std::string, double> n;
    for (auto& s : servers_) n[s->address()] = s->context().metrics->lookup_total->get();
    return n;
  };
  const std::string held = "lookup-once-held", empty = "lookup-once-empty";
  const auto ranked = e->ranked_servers(view(held));
  auto last_only = make_engine({ranked.back().address});
  ASSERT_TRUE(last_only->put(view(held), Bytes(10, 3)));
  ASSERT_TRUE(e->put(view(empty), ByteView()));
  const struct {
    std::string key;
    std::optional<std::uint64_t> len;
    std::size_t servers_asked;
  } cases[] = {{"lookup-once-missing", std::nullopt, 3}, {held, 10, 3}, {empty, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto before = asked();
    auto r = e->tcp_lookup(view(c.key));
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(*r, c.len);
    const auto after = asked();
    const auto order = e->ranked_servers(view(c.key));
    for (std::size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(after.at(order[i].address) - before.at(order[i].address), i < c.servers_asked ? 1.0 : 0.0)
          << "candidate " << i;
  }
}

TEST_F(PreloadLookup, TcpErrorOnAnEarlierCandidateEndsTheLookup) {
  const std::string dead = refused_address();
  auto probe = make_engine({dead, servers_[0]->address()});
  ASSERT_TRUE(probe);
  // A key the refusing address ranks first for, held by the live server.
  std::string key;
  for (int i = 0; i < 1000 && key.empty(); ++i) {
    const std::string k = "lookup-dead-first-" + std::to_string(i);
    if (probe->ranked_servers(view(k)).front().address == dead) key = k;
  }
  ASSERT_FALSE(key.empty());
  auto live = make_engine({servers_[0]->address()});
  ASSERT_TRUE(live->put(view(key), Bytes(7, 1)));
  auto r = probe->lookup(view(key));
  ASSERT_FALSE(r) << "the live server's answer must not be reached";
  EXPECT_FALSE(r.error().one_line().empty());
}

TEST_F(PreloadLookup, StrictRdmaWithoutRailsIsAMissOnEveryCandidate) {
  auto tcp = make_engine(addrs());
  ASSERT_TRUE(tcp->put(view("lookup-rdma"), Bytes(3, 9)));
  // This build brings up no RDMA rail: a strict RDMA engine cannot reach any server by RDMA,
  // which the lookup counts as misses rather than errors, and the engine is not downgraded.
  auto rdma = make_engine(addrs(), TransportMode::Rdma);
  ASSERT_TRUE(rdma);
  auto r = rdma->lookup(view("lookup-rdma"));
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(rdma->downgraded());
}

}  // namespace
}  // namespace vantu_client::engine
