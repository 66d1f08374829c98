// The client RDMA transport over the software provider: device contexts and DC set-up,
// completion-wait settings, registration, and the engine's RDMA roads against an in-process peer
// on its own provider device.
#include "client/src/rdma/rdma.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/src/engine/engine.hpp"
#include "client/src/rdma/test_peer.hpp"
#include "common/src/log.hpp"
#include "common/src/log_filter.hpp"
#include "common/src/log_sinks.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"

namespace vantu_client::rdma {
namespace {

namespace fv = vantu_fake_verbs;
using engine::Engine;
using engine::PluginConfig;
using engine::TransportMode;
using ::testing::HasSubstr;

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}
#define REQUIRE_PROVIDER() \
  if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir()

fv::DeviceSpec roce(const std::string& name, int n) {
  return fv::roce_device(name, fmt::format("10.9.0.{}", n + 1), fmt::format("fakerc{}", n),
                         fmt::format("0000:{:02x}:00.0", 0x60 + n));
}

// c0/c1: client devices; s0-s2: peers; the rest: device-context cases.
std::vector<fv::DeviceSpec> devices() {
  std::vector<fv::DeviceSpec> d;
  d.push_back(roce("c0", 0));
  d.push_back(roce("c1", 1));
  d.push_back(roce("s0", 2));
  d.push_back(roce("s1", 3));
  d.push_back(roce("s2", 4));
  d.push_back(roce("nodc", 5));
  d.back().mlx5 = false;
  d.back().dc = false;
  d.push_back(roce("portinit", 6));
  d.back().ports[0].state = "init";
  d.push_back(roce("noqp", 7));
  d.back().faults = {{"fail_create_qp", ENOMEM}};
  d.push_back(roce("smallmtu", 8));
  d.back().ports[0].active_mtu = 1024;
  d.push_back(fv::infiniband_device("ib0", 0, "0000:7a:00.0"));
  d.push_back(fv::infiniband_device("ib1", 7, "0000:7b:00.0"));
  d.push_back(roce("noopen", 9));
  d.back().faults = {{"fail_open", ENODEV}};
  return d;
}

fv::FakeRdma& fake() {
  static fv::FakeRdma f("client-rdma", devices());
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

struct Capture {
  Capture() : sink(std::make_shared<vantu::log::CaptureSink>()) { vantu::log::replace_for_test(sink); }
  ~Capture() { vantu::log::replace_for_test(nullptr); }
  std::size_t count(std::string_view msg) const {
    std::size_t n = 0;
    for (auto& r : sink->records())
      if (r.message == msg) ++n;
    return n;
  }
  std::string field(std::string_view msg, const std::string& name) const {
    for (auto& r : sink->records())
      if (r.message == msg)
        for (auto& [k, v] : r.fields)
          if (k == name) return v;
    return "<none>";
  }
  std::shared_ptr<vantu::log::CaptureSink> sink;
};

std::shared_ptr<const AuthKey> test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x31 + i);
  return std::make_shared<const AuthKey>(AuthKey::from_bytes(k));
}
std::string test_key_hex() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += fmt::format("{:02x}", 0x31 + i);
  return s;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}
ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::map<std::string, long long> counters() { return fake().counters(::getpid()); }

// ---- device contexts -------------------------------------------------------------------------------

TEST(DeviceContext, OpenCasesAndDcSetUp) {
  REQUIRE_PROVIDER();
  fake();
  Capture logs;
  // Each failure of the set-up carries its step, with the system's error as the cause.
  auto refused = [](const DeviceParams& params, const std::string& message, const std::vector<std::string>& causes) {
    auto got = DeviceContext::open(params);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().message(), message);
    EXPECT_EQ(got.error().causes(), causes) << message;
  };
  refused({.device = "nosuch"}, "RDMA device 'nosuch' not found", {});
  refused({.device = "noopen"}, "failed to open device", {vantu::os_error_text(ENODEV)});
  refused({.device = "c1", .port = 2}, "failed to query port (port_num=2)", {vantu::os_error_text(EINVAL)});

  auto init = DeviceContext::open({.device = "portinit"});
  ASSERT_TRUE(init) << init.error().render();
  EXPECT_EQ(logs.count("RDMA port is not yet carrying traffic; transfers will fail until the link reaches ACTIVE"), 1u);
  EXPECT_EQ(logs.field("RDMA port is not yet carrying traffic; transfers will fail until the link reaches ACTIVE",
                       "port_state"),
            "Init");

  auto big = DeviceContext::open({.device = "smallmtu", .mtu = 4096});
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("configured RDMA path MTU 4096 exceeds the port's active MTU"));

  auto rc = DeviceContext::open({.device = "c0", .force_rc = true});
  ASSERT_TRUE(rc);
  EXPECT_FALSE((*rc)->dc_supported);
  EXPECT_EQ(logs.count("DC transport disabled via transport=rdma-rc; forcing RC"), 1u);
  EXPECT_EQ((*rc)->lid->load(), 0u);  // Ethernet: no LID
  auto rc_ctx = RdmaContext::init_dc(*rc, test_key(), 8);
  EXPECT_FALSE(rc_ctx->has_dc());

  auto nodc = DeviceContext::open({.device = "nodc"});
  ASSERT_TRUE(nodc);
  EXPECT_FALSE((*nodc)->dc_supported);
  EXPECT_EQ(logs.count("DC transport disabled via transport=rdma-rc; forcing RC"), 1u);

  const auto before = counters();
  auto dc = DeviceContext::open({.device = "c0"});
  ASSERT_TRUE(dc);
  EXPECT_TRUE((*dc)->dc_supported);
  {
    auto ctx = RdmaContext::init_dc(*dc, test_key(), 8);
    ASSERT_TRUE(ctx->has_dc());
    EXPECT_EQ(ctx->dci_pool()->size(), kNumDcis);
    EXPECT_NE(ctx->dc_key(), 0u);  // never the open key 0
    auto during = counters();
    EXPECT_EQ(during["dcis"] - before.at("dcis"), 256);
    EXPECT_EQ(during["dcts"] - before.at("dcts"), 1);
    auto other = RdmaContext::init_dc(*dc, test_key(), 8);
    EXPECT_NE(other->dc_key(), ctx->dc_key());
  }
  auto after = counters();
  EXPECT_EQ(after["dcis"], before.at("dcis"));
  EXPECT_EQ(after["dcts"], before.at("dcts"));

  // Queue-pair creation fails on this device: RC only, no DCI left behind.
  auto noqp = DeviceContext::open({.device = "noqp"});
  ASSERT_TRUE(noqp);
  auto ctx = RdmaContext::init_dc(*noqp, test_key(), 8);
  EXPECT_FALSE(ctx->has_dc());
  EXPECT_EQ(logs.count("Failed to create plugin DCI pool, using RC: failed to create DCI 0: " +
                       vantu::os_error_text(ENOMEM)),
            1u);
  EXPECT_EQ(counters()["dcis"], before.at("dcis"));
}

TEST(DeviceContext, InfiniBandLidAndDcOverLidRoutes) {
  REQUIRE_PROVIDER();
  fake();
  Capture logs;
  auto ib = DeviceContext::open({.device = "ib1"});
  ASSERT_TRUE(ib) << ib.error().render();
  EXPECT_TRUE((*ib)->infiniband);
  EXPECT_EQ((*ib)->lid->load(), 7u);
  EXPECT_TRUE((*ib)->watcher);
  // The DC target and initiators are armed with LID routes on this port.
  auto ctx = RdmaContext::init_dc(*ib, test_key(), 8);
  EXPECT_TRUE(ctx->has_dc());
  ibv_gid g{};
  ibv_ah_attr av = (*ib)->address_vector(g, 7, 99);
  EXPECT_EQ(av.is_global, 0);
  EXPECT_EQ(av.dlid, 7u);

  // No LID yet: 0 with the warning; the first refresh after the subnet manager assigns one reads it.
  auto none = DeviceContext::open({.device = "ib0"});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->lid->load(), 0u);
  EXPECT_EQ((*none)->refresh_lid(), 0u);
  ASSERT_EQ(fake().inject({{"device", "ib0"}, {"lid", {{"lid", 42}}}}, ::getpid()), 1u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::uint16_t lid = 0;
  while ((lid = (*none)->refresh_lid()) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(lid, 42u);
  EXPECT_GE(logs.count("InfiniBand LID now assigned by the subnet manager"), 1u);
}

TEST(DciPool, AllBusyWaitsForTheCounterSlot) {
  REQUIRE_PROVIDER();
  fake();
  auto dev = DeviceContext::open({.device = "c1"});
  ASSERT_TRUE(dev);
  auto ctx = RdmaContext::init_dc(*dev, test_key(), 8);
  ASSERT_TRUE(ctx->has_dc());
  std::vector<DciPool::Lease> held;
  std::set<std::size_t> idx;
  for (std::size_t i = 0; i < kNumDcis; ++i) {
    held.push_back(ctx->dci_pool()->acquire());
    idx.insert(held.back().index);
  }
  EXPECT_EQ(idx.size(), kNumDcis);
  // The next acquirer's counter value is 256 % 256 = slot 0: it waits there.
  std::size_t got_index = 999;
  std::thread t([&] { got_index = ctx->dci_pool()->acquire().index; });
  held[0].lock.unlock();
  t.join();
  EXPECT_EQ(got_index, 0u);
  for (auto& l : held)
    if (l.lock.owns_lock()) l.lock.unlock();
}

TEST(DciPool, RecoverRearmsAFailedDci) {
  REQUIRE_PROVIDER();
  fake();
  auto dev = DeviceContext::open({.device = "c1"});
  ASSERT_TRUE(dev);
  auto ctx = RdmaContext::init_dc(*dev, test_key(), 8);
  ASSERT_TRUE(ctx->has_dc());
  auto lease = ctx->dci_pool()->acquire();
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_ERR;
  ASSERT_EQ(verbs::modify_qp(lease.dci->qp, &a, IBV_QP_STATE), 0);
  ctx->dci_pool()->recover(*lease.dci);
  ibv_qp_attr q{};
  ibv_qp_init_attr qi{};
  ASSERT_EQ(verbs::table().query_qp(lease.dci->qp, &q, IBV_QP_STATE, &qi), 0);
  EXPECT_EQ(q.qp_state, IBV_QPS_RTS);
}

// ---- settings, errors, small helpers -------------------------------------------------------------------

TEST(RdmaSettings, NumbersAndTimeoutText) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {{nullptr, std::nullopt}, {"", std::nullopt},     {"abc", std::nullopt}, {"-3", std::nullopt},
               {" 5", std::nullopt},    {"+7", 7},              {"+", std::nullopt},   {"4294967296", std::nullopt},
               {"4294967295", 4294967295ull}, {"0", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_env_number(c.text, 0xFFFFFFFFull), c.want) << (c.text ? c.text : "(unset)");
  EXPECT_EQ(timeout_text(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(timeout_text(std::chrono::seconds(0)), "0ns");
  ::unsetenv("VANTU_RDMA_TIMEOUT_SECS");
  EXPECT_EQ(rdma_timeout(), std::chrono::seconds(30));
  ::setenv("VANTU_RDMA_TIMEOUT_SECS", "+7", 1);
  EXPECT_EQ(rdma_timeout(), std::chrono::seconds(7));
  ::unsetenv("VANTU_RDMA_TIMEOUT_SECS");
  EXPECT_EQ(completion_status_error(10).kind, RdmaError::Kind::ReadKeyRevoked);
  EXPECT_EQ(completion_status_error(10).message, "the read key was revoked after the lookup");
  EXPECT_EQ(completion_status_error(12).message, "RDMA send failed: status=12");
  EXPECT_EQ(mtu_code_of(9000), IBV_MTU_1024);
  EXPECT_EQ(mtu_code_of(4096), IBV_MTU_4096);
}

TEST(RdmaSettings, ZeroTimeoutRunsOneBatch) {
  REQUIRE_PROVIDER();
  fake();
  auto dev = DeviceContext::open({.device = "c1", .force_rc = true});
  ASSERT_TRUE(dev);
  auto cq = (*dev)->create_cq(4);
  ::setenv("VANTU_RDMA_TIMEOUT_SECS", "0", 1);
  auto s = wait_send_completion(cq.get(), 1);
  auto r = wait_recv_completion(cq.get(), 1);
  ::unsetenv("VANTU_RDMA_TIMEOUT_SECS");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "RDMA send completion timeout after 0ns");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "RDMA recv completion timeout after 0ns");
}

TEST(RdmaHelpers, FlowLabelsAndRouteCheck) {
  ibv_gid g{};
  for (int i = 0; i < 16; ++i) g.raw[i] = static_cast<std::uint8_t>(i * 7);
  auto a = dc_flow_labels(g), b = dc_flow_labels(g);
  EXPECT_EQ(a, b);
  std::set<std::uint32_t> distinct(a.begin(), a.end());
  EXPECT_EQ(distinct.size(), kDcAhs);
  for (auto l : a) {
    EXPECT_GE(l, 1u);
    EXPECT_LE(l, 16383u);
  }
  ibv_gid local{}, peer{};
  local.raw[0] = 0xfe;
  local.raw[1] = 0x80;
  peer = local;
  peer.raw[7] = 1;
  roce::RouteParams p;
  p.local_gid = &local;
  p.peer_gid = &peer;
  p.peer_lid = 5;
  EXPECT_TRUE(roce::check_ib_peer_route(p));  // RoCE accepts any peer
  p.infiniband = true;
  auto diff = roce::check_ib_peer_route(p);
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message(),
            "InfiniBand peer is in a different subnet (local prefix fe80000000000000, peer prefix fe80000000000001); LID "
            "addressing does not cross subnets, which needs a GRH aimed at the local router");
  p.peer_gid = &local;
  p.peer_lid = 0;
  auto zero = roce::check_ib_peer_route(p);
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().message(), HasSubstr("InfiniBand peer advertised LID 0"));
  p.peer_lid = 9;
  EXPECT_TRUE(roce::check_ib_peer_route(p));
}

// ---- registration --------------------------------------------------------------------------------------

TEST(Registration, ContainmentWideningTrackedAndExactDeregister) {
  REQUIRE_PROVIDER();
  fake();
  auto dev = DeviceContext::open({.device = "c1", .force_rc = true});
  ASSERT_TRUE(dev);
  auto ctx = RdmaContext::init_dc(*dev, test_key(), 8);
  std::vector<std::uint8_t> buf(4 << 20);
  const std::uint64_t a = reinterpret_cast<std::uintptr_t>(buf.data());
  const long long mrs0 = counters()["mrs"];

  auto r1 = ctx->register_memory(a, 4096);
  auto r2 = ctx->register_memory(a + 1024, 1024);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->lkey, r2->lkey);
  EXPECT_EQ(counters()["mrs"], mrs0 + 1);

  // A wider region under the same start replaces the first; the first stays registered while an
  // operation still holds its keys.
  auto r3 = ctx->register_memory(a, 8192);
  ASSERT_TRUE(r3);
  EXPECT_NE(r3->lkey, r1->lkey);
  EXPECT_EQ(ctx->registered_regions(), 1u);
  EXPECT_EQ(counters()["mrs"], mrs0 + 2);
  r1.value().region.reset();
  r2.value().region.reset();
  EXPECT_EQ(counters()["mrs"], mrs0 + 1);
  auto r4 = ctx->register_memory(a, 4096);  // covered by the wider one
  EXPECT_EQ(r4->lkey, r3->lkey);

  // A different length keeps the region; the exact one drops it once its users let go.
  ctx->deregister_memory(a, 4096);
  EXPECT_EQ(ctx->registered_regions(), 1u);
  ctx->deregister_memory(a, 8192);
  EXPECT_EQ(ctx->registered_regions(), 0u);
  EXPECT_EQ(counters()["mrs"], mrs0 + 1);  // r3 and r4 still hold it
  r3.value().region.reset();
  r4.value().region.reset();
  EXPECT_EQ(counters()["mrs"], mrs0);

  // A request inside a tracked region registers the whole region; eager twice registers once.
  auto t1 = ctx->register_memory_eager(a, 1 << 20);
  auto t2 = ctx->register_memory_eager(a, 1 << 20);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->get(), t2->get());
  EXPECT_EQ(counters()["mrs"], mrs0 + 1);
  ctx->deregister_memory(a, 1 << 20);
  auto in2 = ctx->register_memory_eager(a + (2 << 20), 1 << 20);
  ASSERT_TRUE(in2);
  auto inner = ctx->register_memory(a + (2 << 20) + 4096, 100);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->region->start, a + (2 << 20));
  EXPECT_EQ(inner->region->len, 1u << 20);
}

TEST(Registration, ConcurrentMissesRegisterARegionOnce) {
  REQUIRE_PROVIDER();
  fake();
  auto dev = DeviceContext::open({.device = "c1", .force_rc = true});
  ASSERT_TRUE(dev);
  auto ctx = RdmaContext::init_dc(*dev, test_key(), 8);
  std::vector<std::uint8_t> buf(8 << 20);
  const std::uint64_t a = reinterpret_cast<std::uintptr_t>(buf.data());
  const long long mrs0 = counters()["mrs"];
  std::vector<std::thread> ts;
  std::vector<std::uint32_t> keys(16);
  std::barrier go(16);
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&, t] {
      go.arrive_and_wait();
      auto r = ctx->register_memory(a, 4 << 20);
      keys[t] = r ? r->lkey : 0;
    });
  for (auto& t : ts) t.join();
  EXPECT_NE(keys[0], 0u);
  for (auto k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(counters()["mrs"], mrs0 + 1);
}

// ---- the engine over RDMA against an in-process peer ----------------------------------------------------

struct Peers {
  explicit Peers(std::size_t n, bool dc = true) {
    for (std::size_t i = 0; i < n; ++i) {
      list.push_back(std::make_unique<testing::RdmaPeer>("s" + std::to_string(i), test_key(), dc, 96ull << 20));
      EXPECT_TRUE(list.back()->ok());
    }
  }
  std::vector<std::string> addrs() const {
    std::vector<std::string> v;
    for (auto& p : list) v.push_back(p->address());
    return v;
  }
  std::vector<std::unique_ptr<testing::RdmaPeer>> list;
};

PluginConfig rdma_config(const std::vector<std::string>& servers, TransportMode mode,
                         std::vector<std::string> devices = {"c0"}, std::uint64_t conns = 8) {
  PluginConfig c;
  c.servers = servers;
  c.bind_addresses.assign(servers.size(), std::nullopt);
  c.rdma_devices = std::move(devices);
  c.transport = mode;
  c.auth_key = test_key_hex();
  c.num_connections = conns;
  return c;
}

std::shared_ptr<Engine> make_engine(PluginConfig c) {
  auto e = Engine::create(std::move(c), engine::EngineOptions{.identity_wait = std::chrono::seconds(2)});
  EXPECT_TRUE(e) << e.error().render();
  return e ? *e : nullptr;
}

class EngineRdma : public ::testing::TestWithParam<TransportMode> {};

TEST_P(EngineRdma, RoundTripsAndRoundTripCounts) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(3);
  auto e = make_engine(rdma_config(peers.addrs(), GetParam()));
  ASSERT_TRUE(e);
  auto tcp_only = make_engine(rdma_config(peers.addrs(), TransportMode::Tcp, {}));
  const std::size_t sizes[] = {1, 4096, 1u << 20, 4u << 20};
  int seed = 1;
  for (std::size_t n : sizes) {
    const std::string key = fmt::format("k-{}-{}", static_cast<int>(GetParam()), n);
    const Bytes v = pattern(n, seed++);
    // Warm the thread's connection to the key's server, so the counts below are the operation's.
    ASSERT_TRUE(e->exists(e->primary_server(view(key))->address, std::vector<ByteView>{view(key)}));
    auto c0 = counters();
    ASSERT_TRUE(e->put(view(key), v)) << key;
    auto c1 = counters();
    // This process holds both sides: each control round trip is two sends.
    EXPECT_EQ(c1["sends"] - c0["sends"], 4) << "Allocate and Commit";
    EXPECT_EQ(c1["writes"] - c0["writes"], 1);
    EXPECT_EQ(c1["reads"] - c0["reads"], 0);
    auto got = e->get(view(key));
    auto c2 = counters();
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ((*got)->to_vector(), v);
    EXPECT_EQ(c2["sends"] - c1["sends"], 2) << "Lookup";
    EXPECT_EQ(c2["reads"] - c1["reads"], 1);
    EXPECT_EQ(c2["writes"] - c1["writes"], 0);
    auto t = tcp_only->get(view(key));
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->to_vector(), v);
    auto ex = e->exists(e->primary_server(view(key))->address, std::vector<ByteView>{view(key), view("absent")});
    ASSERT_TRUE(ex);
    EXPECT_EQ(*ex, (std::vector<bool>{true, false}));
    ASSERT_TRUE(e->remove(view(key)));
    auto gone = e->get(view(key));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto again = e->remove(view(key));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Server error: NotFound");
  }
  // An empty value: Allocate and Commit, no write.
  auto c0 = counters();
  ASSERT_TRUE(e->put(view("empty"), Bytes{}));
  EXPECT_EQ(counters()["writes"] - c0["writes"], 0);
  auto empty = e->get(view("empty"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->size(), 0u);
  for (auto& p : peers.list) EXPECT_EQ(p->tcp_puts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineRdma, ::testing::Values(TransportMode::Rdma, TransportMode::RdmaRc));

// A put whose lease has run out by the time its write could be posted writes nothing into the run
// the server may already have handed on: the value goes over TCP (auto) or the put fails (rdma).
TEST(EngineRdmaPaths, APutPastItsLeaseNeverPostsTheWrite) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  for (TransportMode mode : {TransportMode::Auto, TransportMode::Rdma}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto made = Engine::create(rdma_config(peers.addrs(), mode),
                               engine::EngineOptions{.identity_wait = std::chrono::seconds(2),
                                                     .upload_lease = std::chrono::milliseconds(0)});
    ASSERT_TRUE(made) << made.error().render();
    auto e = *made;
    const int tcp_before = peers.list[0]->tcp_puts.load();
    auto c0 = counters();
    auto put = e->put(view("late"), pattern(4096, 9));
    EXPECT_EQ(counters()["writes"] - c0["writes"], 0);
    if (mode == TransportMode::Auto) {
      ASSERT_TRUE(put) << put.error().render();
      EXPECT_EQ(peers.list[0]->tcp_puts.load(), tcp_before + 1);
      EXPECT_FALSE(e->downgraded()) << "a lapsed lease is no RDMA failure";
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message(), "the put's upload lease ran out before its RDMA write; nothing was stored");
      EXPECT_EQ(peers.list[0]->tcp_puts.load(), tcp_before);
    }
  }
}

// A put that leaves its upload open on the server (its write failed, or its lease ran out before
// the write) retires the connection the Allocate went on: the server is told to drop it, which ends
// the upload, and the next put goes over a fresh one.
TEST(EngineRdmaPaths, APutThatLeavesItsUploadOpenRetiresItsConnection) {
  REQUIRE_PROVIDER();
  fake();
  struct Case {
    const char* name;
    std::chrono::milliseconds lease;
    bool fail_write;
  };
  for (const Case& c : {Case{"write fails", std::chrono::milliseconds(30'000), true},
                        Case{"lease out before the write", std::chrono::milliseconds(0), false}}) {
    SCOPED_TRACE(c.name);
    Peers peers(1);
    auto& peer = *peers.list[0];
    auto made = Engine::create(rdma_config(peers.addrs(), TransportMode::Rdma),
                               engine::EngineOptions{.identity_wait = std::chrono::seconds(2), .upload_lease = c.lease});
    ASSERT_TRUE(made) << made.error().render();
    auto e = *made;
    if (c.lease.count() != 0) {
      ASSERT_TRUE(e->put(view("warm-up"), pattern(64, 0)));
    }
    ASSERT_TRUE(e->ensure_connection(peers.addrs()[0]));
    auto ctx = e->connection_pool(peers.addrs()[0]);
    ASSERT_TRUE(ctx);
    auto first = ctx->connection_at(peers.addrs()[0], ctx->connection_index());
    ASSERT_TRUE(first);
    const std::uint64_t first_id = (*first)->conn_id;
    const int connects = peer.connects.load();
    if (c.fail_write) {
      ASSERT_EQ(fake().inject({{"device", "c0"}, {"fail_op", {{"op", "write"}, {"count", 1}}}}, ::getpid()), 1u);
    }
    EXPECT_FALSE(e->put(view("left-open"), pattern(4096, 1)));
    EXPECT_EQ(peer.tcp_detaches.load(), 1);
    EXPECT_EQ(peer.last_detached.load(), first_id);
    // The next put goes over a fresh connection and is not detached.
    if (c.lease.count() == 0) continue;  // every put's lease is out at once
    ASSERT_TRUE(e->put(view("next"), pattern(4096, 2)));
    EXPECT_EQ(peer.connects.load(), connects + 1);
    EXPECT_EQ(peer.tcp_detaches.load(), 1);
    auto now = ctx->connection_at(peers.addrs()[0], ctx->connection_index());
    ASSERT_TRUE(now);
    EXPECT_NE((*now)->conn_id, first_id);
  }
}

// What a put's write post waits for (every DCI over DC, the connection's lock over RC) is held
// until the write deadline has passed: the put finds the deadline passed where it posts, writes
// nothing into the run the server may already have handed on, and goes over TCP (auto) or fails
// (rdma) without downgrading the engine.
TEST(EngineRdmaPaths, AWriteHeldPastItsDeadlineBeforeThePostIsNeverPosted) {
  REQUIRE_PROVIDER();
  fake();
  using namespace std::chrono_literals;
  constexpr auto kLease = 600ms;
  for (bool dc : {true, false})
    for (TransportMode mode : {TransportMode::Auto, TransportMode::Rdma}) {
      SCOPED_TRACE(fmt::format("{}, {}", dc ? "DC" : "RC", mode == TransportMode::Auto ? "auto" : "rdma"));
      Peers peers(1, dc);
      auto& peer = *peers.list[0];
      const std::string s = peers.addrs()[0];
      std::function<void()> on_wait;
      auto made = Engine::create(rdma_config({s}, mode, {"c0"}, 1),
                                 engine::EngineOptions{.identity_wait = 2s,
                                                       .upload_lease = kLease,
                                                       .before_write_wait = [&on_wait] {
                                                         if (on_wait) on_wait();
                                                       }});
      ASSERT_TRUE(made) << made.error().render();
      auto e = *made;
      ASSERT_TRUE(e->ensure_connection(s));
      auto ctx = e->connection_pool(s);
      auto conn = ctx->connection_at(s, 0);
      ASSERT_TRUE(conn);
      ASSERT_EQ((*conn)->dc_path != nullptr, dc);
      const Bytes v = pattern(8192, 5);
      std::string key;
      int tcp0 = 0, detaches0 = 0;
      long long writes0 = 0;
      std::future<vantu::Status> put;
      auto start_put = [&](int round) {
        key = fmt::format("held-{}", round);
        tcp0 = peer.tcp_puts.load();
        detaches0 = peer.tcp_detaches.load();
        writes0 = counters()["writes"];
        put = std::async(std::launch::async, [&e, &v, k = key] { return e->put(view(k), v); });
        return peer.wait_allocates(round + 1, 20s);
      };
      if (dc) {
        std::vector<DciPool::Lease> held;
        for (std::size_t i = 0; i < kNumDcis; ++i) held.push_back(ctx->dci_pool()->acquire());
        ASSERT_TRUE(start_put(0));
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kLease);
        held.clear();
      } else {
        // Another holder takes the connection's lock just before the put waits for it, and keeps
        // it past the write deadline.
        std::promise<void> holding, release;
        auto held = holding.get_future().share();
        std::thread holder;
        on_wait = [&] {
          holder = std::thread([&, r = release.get_future()]() mutable {
            std::lock_guard lock((*conn)->mu);
            holding.set_value();
            r.wait();
          });
          held.wait();
        };
        ASSERT_TRUE(start_put(0));
        ASSERT_EQ(held.wait_for(20s), std::future_status::ready) << "the put never came to its post";
        std::this_thread::sleep_for(kLease);
        release.set_value();
        put.wait();
        holder.join();  // the put's thread started it, and the put is over
      }
      auto st = put.get();
      EXPECT_EQ(counters()["writes"] - writes0, 0) << "the held write was posted past its deadline";
      EXPECT_FALSE(e->downgraded());
      if (mode == TransportMode::Auto) {
        EXPECT_TRUE(st) << st.error().render();
        EXPECT_EQ(peer.tcp_puts.load(), tcp0 + 1);
        EXPECT_EQ(peer.value(key), std::optional<Bytes>(v));
      } else {
        EXPECT_EQ(st ? std::string("stored") : st.error().message(),
                  "the put's upload lease ran out before its RDMA write; nothing was stored");
        EXPECT_EQ(peer.tcp_puts.load(), tcp0);
        EXPECT_EQ(peer.value(key), std::nullopt);
      }
      // Its upload left open, the connection is retired and detached once the put is over.
      EXPECT_TRUE(peer.wait_detaches(detaches0 + 1, 20s));
    }
}

// A WRITE the responder refuses (remote access error: the server revoked the upload's key) is a
// failed write of that put: over TCP for auto, an error for rdma, never reported stored, and no
// downgrade of the engine, whose next put goes over RDMA again.
TEST(EngineRdmaPaths, AWriteTheResponderRefusesFailsThatPutOnly) {
  REQUIRE_PROVIDER();
  fake();
  for (bool dc : {true, false})
    for (TransportMode mode : {TransportMode::Auto, TransportMode::Rdma}) {
      SCOPED_TRACE(fmt::format("{}, {}", dc ? "DC" : "RC", mode == TransportMode::Auto ? "auto" : "rdma"));
      Peers peers(1, dc);
      auto& peer = *peers.list[0];
      const std::string s = peers.addrs()[0];
      Capture logs;
      auto e = make_engine(rdma_config({s}, mode, {"c0"}, 1));
      const Bytes v = pattern(4096, 7);
      peer.revoke_allocates = 1;
      const int tcp0 = peer.tcp_puts.load();
      auto st = e->put(view("revoked"), v);
      EXPECT_FALSE(e->downgraded());
      EXPECT_EQ(logs.count("RDMA failed; downgrading engine to inline-bulk TCP"), 0u);
      if (mode == TransportMode::Auto) {
        EXPECT_TRUE(st) << st.error().render();
        EXPECT_EQ(peer.tcp_puts.load(), tcp0 + 1);
        EXPECT_EQ(peer.value("revoked"), std::optional<Bytes>(v));
      } else {
        EXPECT_EQ(st ? std::string("stored") : st.error().message(),
                  "a strict RDMA transport was requested but RDMA failed: put_rdma: the server refused the write: the "
                  "upload's write key was revoked. Configure transport=auto to allow inline-bulk TCP, or transport=tcp "
                  "for a TCP-only client.");
        EXPECT_EQ(peer.value("revoked"), std::nullopt);
      }
      const auto c0 = counters();
      EXPECT_TRUE(e->put(view("next"), v));
      EXPECT_EQ(counters()["writes"] - c0.at("writes"), 1) << "the next put goes over RDMA";
      EXPECT_EQ(peer.tcp_puts.load(), tcp0 + (mode == TransportMode::Auto ? 1 : 0));
    }
}

// The test hook runs once per WRITE, after the last deadline check and before the post: a hook
// that waits holds the write back (nothing posted meanwhile), and what it is told is the upload's.
TEST(EngineRdmaPaths, TheWriteHookRunsBetweenTheDeadlineCheckAndThePost) {
  REQUIRE_PROVIDER();
  fake();
  using namespace std::chrono_literals;
  for (bool dc : {true, false}) {
    SCOPED_TRACE(dc ? "DC" : "RC");
    Peers peers(1, dc);
    auto& peer = *peers.list[0];
    const std::string s = peers.addrs()[0];
    std::mutex mu;
    std::condition_variable cv;
    std::vector<engine::WritePost> seen;
    std::vector<std::string> servers;
    bool go = false;
    engine::EngineOptions o{.identity_wait = 2s};
    o.before_write_post = [&](const engine::WritePost& w) {
      std::unique_lock lock(mu);
      seen.push_back(w);
      servers.emplace_back(w.server);
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    };
    auto made = Engine::create(rdma_config({s}, TransportMode::Rdma, {"c0"}, 1), std::move(o));
    ASSERT_TRUE(made) << made.error().render();
    auto e = *made;
    ASSERT_TRUE(e->ensure_connection(s));
    const Bytes v = pattern(5000, 3);
    const long long writes0 = counters()["writes"];
    auto put = std::async(std::launch::async, [&] { return e->put(view("hooked"), v); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !seen.empty(); }));
    }
    EXPECT_EQ(counters()["writes"], writes0) << "posted before the hook returned";
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(servers[0], s);
      EXPECT_EQ(seen[0].block_id, peer.last_block.load());
      EXPECT_EQ(seen[0].len, v.size());
      EXPECT_EQ(seen[0].over_dc, dc);
      EXPECT_GT(seen[0].write_by, std::chrono::steady_clock::now() - 30s);
      go = true;
    }
    cv.notify_all();
    auto st = put.get();
    ASSERT_TRUE(st) << st.error().render();
    EXPECT_EQ(counters()["writes"] - writes0, 1);
    EXPECT_EQ(peer.value("hooked"), std::optional<Bytes>(v));
    // An empty value writes nothing, so the hook is not called.
    ASSERT_TRUE(e->put(view("empty"), Bytes{}));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 1u);
  }
}

// An auto engine whose server refuses one value (NoSpace) puts it over TCP and stays on RDMA; a get
// in flight on the connection that a lapsed put then retires finishes before the engine detaches
// that connection (the server drops it on the detach), so the get reads the value and the engine
// is still on RDMA afterwards.
TEST(EngineRdmaPaths, ARefusedPutAndAGetRacingARetiredConnectionLeaveTheEngineOnRdma) {
  REQUIRE_PROVIDER();
  fake();
  using namespace std::chrono_literals;
  Peers peers(1, false);
  auto& peer = *peers.list[0];
  peer.detach_drops = true;
  const std::string s = peers.addrs()[0];
  // Every put's lease is out by its write: each one leaves its upload open and retires its connection.
  auto made = Engine::create(rdma_config({s}, TransportMode::Auto, {"c0"}, 1),
                             engine::EngineOptions{.identity_wait = 2s, .upload_lease = 0ms});
  ASSERT_TRUE(made) << made.error().render();
  auto e = *made;
  const Bytes big = pattern(3 << 20, 11);
  peer.allocate_no_space = true;
  ASSERT_TRUE(e->put(view("big"), big));
  peer.allocate_no_space = false;
  EXPECT_EQ(peer.tcp_puts.load(), 1);
  EXPECT_FALSE(e->downgraded());

  ASSERT_TRUE(e->ensure_connection(s));
  auto ctx = e->connection_pool(s);
  const std::uint64_t first = (*ctx->connection_at(s, 0))->conn_id;
  // The put's Allocate holds the connection while the peer keeps it unanswered; the get starts on
  // the same connection meanwhile and waits for it, then its Lookup is kept unanswered until the
  // lapsed put has ended (and, were the get not counted, detached the connection under it).
  peer.hold_allocates(true);
  peer.hold_lookups(true);
  auto put = std::async(std::launch::async, [&] { return e->put(view("lapsed"), pattern(4096, 2)); });
  ASSERT_TRUE(peer.wait_allocates(2, 20s));
  auto get = std::async(std::launch::async, [&] { return e->get(view("big")); });
  // Only on an engine that does not count the get does this wait matter: by its end the get has
  // taken its connection and waits for the lock the Allocate exchange holds.
  std::this_thread::sleep_for(100ms);
  peer.hold_allocates(false);
  ASSERT_TRUE(peer.wait_lookups(1, 20s));
  auto p = put.get();
  EXPECT_TRUE(p) << p.error().render();
  peer.hold_lookups(false);
  auto g = get.get();
  ASSERT_TRUE(g) << g.error().render();
  ASSERT_TRUE(*g) << "a miss";
  EXPECT_EQ((*g)->to_vector(), big);
  EXPECT_FALSE(e->downgraded());
  ASSERT_TRUE(peer.wait_detaches(1, 20s));
  EXPECT_EQ(peer.last_detached.load(), first);
  EXPECT_EQ(peer.after_detach.load(), 0);
  // The next get and put go over RDMA, on a fresh connection.
  const auto c0 = counters();
  auto again = e->get(view("big"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(counters()["reads"] - c0.at("reads"), 1);
  EXPECT_NE((*ctx->connection_at(s, 0))->conn_id, first);
}

// Threads that share one connection slot put values whose leases are always out (each retires its
// connection) and read values back: no control message ever reaches a connection after the engine
// detached it, no read fails, and the engine stays on RDMA.
TEST(EngineRdmaPaths, NoOperationRunsOnAConnectionAfterItsDetach) {
  REQUIRE_PROVIDER();
  fake();
  using namespace std::chrono_literals;
  Peers peers(1, false);
  auto& peer = *peers.list[0];
  peer.detach_drops = true;
  const std::string s = peers.addrs()[0];
  auto made = Engine::create(rdma_config({s}, TransportMode::Auto, {"c0"}, 1),
                             engine::EngineOptions{.identity_wait = 2s, .upload_lease = 0ms});
  ASSERT_TRUE(made) << made.error().render();
  auto e = *made;
  const Bytes v = pattern(2048, 4);
  peer.put_value("stored", v);
  std::atomic<int> bad_reads{0}, failed_puts{0};
  std::vector<std::thread> ts;
  std::barrier go(16);
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 100; ++i) {
        if (t % 2 == 0) {
          if (!e->put(view(fmt::format("lapse-{}-{}", t, i)), v)) ++failed_puts;
        } else {
          auto g = e->get(view("stored"));
          if (!g || !*g || (*g)->to_vector() != v) ++bad_reads;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(peer.after_detach.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(failed_puts.load(), 0);
  EXPECT_FALSE(e->downgraded());
  EXPECT_GT(peer.tcp_detaches.load(), 0);
}

// A value the server cannot serve resident goes over TCP; when that TCP get fails, the get ends
// with the TCP error, which says nothing about RDMA: no downgrade, and no strict RDMA wrapper.
TEST(EngineRdmaPaths, ATcpFailureAfterLookupNoSpaceEndsTheGetWithoutDowngrading) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  auto& peer = *peers.list[0];
  const std::string s = peers.addrs()[0];
  peer.put_value("not-resident", pattern(64, 1));
  for (TransportMode mode : {TransportMode::Auto, TransportMode::Rdma}) {
    SCOPED_TRACE(mode == TransportMode::Auto ? "auto" : "rdma");
    Capture logs;
    auto e = make_engine(rdma_config({s}, mode));
    peer.lookup_no_space = true;
    peer.tcp_get_fail = true;
    auto g = e->get(view("not-resident"));
    peer.lookup_no_space = false;
    peer.tcp_get_fail = false;
    EXPECT_EQ(g ? std::string("served") : g.error().message(), "TcpGet: server error ServerError");
    EXPECT_FALSE(e->downgraded());
    EXPECT_EQ(logs.count("RDMA failed; downgrading engine to inline-bulk TCP"), 0u);
    const auto c0 = counters();
    auto again = e->get(view("not-resident"));
    EXPECT_TRUE(again && *again);
    EXPECT_EQ(counters()["reads"] - c0.at("reads"), 1) << "the next get goes over RDMA";
  }
}

TEST(EngineRdmaPaths, DcWhereOfferedRcOtherwise) {
  REQUIRE_PROVIDER();
  fake();
  Peers dc(1, true);
  auto e = make_engine(rdma_config(dc.addrs(), TransportMode::Rdma));
  ASSERT_TRUE(e->put(view("x"), pattern(100, 3)));
  auto ctx = e->connection_pool(dc.addrs()[0]);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->thread_connection_is_dc(dc.addrs()[0]));
  auto rc = make_engine(rdma_config(dc.addrs(), TransportMode::RdmaRc));
  ASSERT_TRUE(rc->put(view("y"), pattern(100, 3)));
  EXPECT_FALSE(rc->connection_pool(dc.addrs()[0])->thread_connection_is_dc(dc.addrs()[0]));
  Peers rc_only(1, false);
  auto e2 = make_engine(rdma_config(rc_only.addrs(), TransportMode::Rdma));
  ASSERT_TRUE(e2->put(view("z"), pattern(100, 3)));
  EXPECT_FALSE(e2->connection_pool(rc_only.addrs()[0])->thread_connection_is_dc(rc_only.addrs()[0]));
}

TEST(EngineRdmaPaths, FallbackTable) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  const std::string s = peers.addrs()[0];
  {
    // auto against a server whose device did not come up (another did): TCP results, one
    // downgrade warning across threads.
    Capture logs;
    auto e = make_engine(rdma_config({s}, TransportMode::Auto, {"missing", "c0"}));
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        if (e->put(view(fmt::format("auto-{}", i)), pattern(64, i))) ++ok;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(logs.count("RDMA failed; downgrading engine to inline-bulk TCP"), 1u);
    EXPECT_EQ(logs.field("RDMA failed; downgrading engine to inline-bulk TCP", "reason"),
              fmt::format("put_rdma: no RDMA rail for {}", s));
    EXPECT_EQ(logs.count("RDMA initialization failed for device"), 1u);
  }
  {
    // transport tcp never builds rails, whatever devices are configured.
    const auto before = counters();
    auto e = make_engine(rdma_config({s}, TransportMode::Tcp, {"c0"}));
    ASSERT_TRUE(e->put(view("tcp-only"), pattern(64, 1)));
    ASSERT_TRUE(e->get(view("tcp-only")));
    EXPECT_EQ(counters()["contexts"], before.at("contexts"));
  }
  {
    // rdma-rc without a device: the strict error around the no-rail reason.
    auto e = make_engine(rdma_config({s}, TransportMode::RdmaRc, {"missing"}));
    auto g = e->get(view("auto-1"));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(),
              fmt::format("a strict RDMA transport was requested but RDMA failed: get_rdma {0}: no RDMA rail for {0}. "
                          "Configure transport=auto to allow inline-bulk TCP, or transport=tcp for a TCP-only client.",
                          s));
  }
  {
    // auto whose Allocates a healthy server refuses (NoSpace): each of those values goes over TCP,
    // and the engine stays on RDMA for the next put.
    Capture logs;
    peers.list[0]->allocate_no_space = true;
    auto e = make_engine(rdma_config({s}, TransportMode::Auto));
    const int tcp0 = peers.list[0]->tcp_puts.load();
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        if (e->put(view(fmt::format("ns-{}", i)), pattern(64, i))) ++ok;
      });
    for (auto& t : ts) t.join();
    peers.list[0]->allocate_no_space = false;
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(peers.list[0]->tcp_puts.load(), tcp0 + 8);
    EXPECT_EQ(logs.count("RDMA failed; downgrading engine to inline-bulk TCP"), 0u);
    EXPECT_FALSE(e->downgraded());
    const auto c0 = counters();
    ASSERT_TRUE(e->put(view("ns-after"), pattern(64, 9)));
    EXPECT_EQ(counters()["writes"] - c0.at("writes"), 1);
    EXPECT_EQ(peers.list[0]->tcp_puts.load(), tcp0 + 8);
    // The strict transports still fail the put, with the server's answer as the reason.
    peers.list[0]->allocate_no_space = true;
    auto strict = make_engine(rdma_config({s}, TransportMode::Rdma));
    auto refused = strict->put(view("ns-strict"), pattern(64, 1));
    peers.list[0]->allocate_no_space = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "a strict RDMA transport was requested but RDMA failed: put_rdma: Server error: NoSpace. Configure "
              "transport=auto to allow inline-bulk TCP, or transport=tcp for a TCP-only client.");
  }
  {
    // A read key revoked after the lookup: the value is read over TCP on the same server and the
    // thread's connection is replaced in place.
    auto e = make_engine(rdma_config({s}, TransportMode::RdmaRc));
    const Bytes v = pattern(8192, 77);
    ASSERT_TRUE(e->put(view("rev"), v));
    auto ctx = e->connection_pool(s);
    const auto gen = ctx->pool_generation();
    const int gets = peers.list[0]->tcp_gets.load();
    peers.list[0]->revoke_lookups = 1;
    auto g = e->get(view("rev"));
    ASSERT_TRUE(g && *g) << (g ? "miss" : g.error().render());
    EXPECT_EQ((*g)->to_vector(), v);
    EXPECT_EQ(peers.list[0]->tcp_gets.load(), gets + 1);
    EXPECT_EQ(ctx->pool_generation(), gen + 1);
    auto g2 = e->get(view("rev"));  // the rebuilt connection carries RDMA again
    ASSERT_TRUE(g2 && *g2);
    EXPECT_EQ(peers.list[0]->tcp_gets.load(), gets + 1);
  }
  {
    // A lookup the server cannot serve resident streams over TCP.
    auto e = make_engine(rdma_config({s}, TransportMode::Rdma));
    ASSERT_TRUE(e->put(view("nsl"), pattern(300, 1)));
    peers.list[0]->lookup_no_space = true;
    auto g = e->get(view("nsl"));
    peers.list[0]->lookup_no_space = false;
    ASSERT_TRUE(g && *g);
    EXPECT_EQ((*g)->to_vector(), pattern(300, 1));
  }
}

TEST(EngineRdmaPaths, FailedDeviceKeepsItsPlace) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(2);
  // Server 0 maps to rail 0 (the missing device), server 1 to rail 1 (c0).
  auto e = make_engine(rdma_config(peers.addrs(), TransportMode::RdmaRc, {"missing", "c0"}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rails().size(), 2u);
  EXPECT_FALSE(e->rails()[0].has_value());
  EXPECT_TRUE(e->rails()[1].has_value());
  EXPECT_TRUE(e->connection_pool(peers.addrs()[1]));
  EXPECT_FALSE(e->connection_pool(peers.addrs()[0]));
  int reached = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string key = fmt::format("rail-{}", i);
    auto s = e->primary_server(view(key))->address;
    auto p = e->put(view(key), pattern(32, i));
    if (s == peers.addrs()[1]) {
      EXPECT_TRUE(p) << p.error().render();
      ++reached;
    } else {
      ASSERT_FALSE(p);
      EXPECT_THAT(p.error().message(), HasSubstr(fmt::format("no RDMA rail for {}", s)));
      ++refused;
    }
  }
  EXPECT_GT(reached, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(peers.list[0]->tcp_puts.load(), 0);
  EXPECT_EQ(peers.list[0]->connects.load(), 0);
}

TEST(EngineRdmaPaths, ThirtyTwoThreadsShareEightConnections) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  const std::string s = peers.addrs()[0];
  auto e = make_engine(rdma_config({s}, TransportMode::RdmaRc, {"c0"}, 8));
  std::vector<std::size_t> index(32);
  std::barrier sync(32);
  std::atomic<int> failures{0};
  auto work = [&](int t) {
    for (int i = 0; i < 8; ++i) {
      const std::string key = fmt::format("t{}-{}", t, i);
      const Bytes v = pattern(2048, t * 100 + i);
      if (!e->put(view(key), v)) ++failures;
      auto g = e->get(view(key));
      if (!g || !*g || (*g)->to_vector() != v) ++failures;
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 32; ++t)
    ts.emplace_back([&, t] {
      sync.arrive_and_wait();
      work(t);
      index[t] = *current_thread_connection_index();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<std::size_t, int> per;
  for (auto i : index) ++per[i];
  EXPECT_EQ(per.size(), 8u);
  for (auto& [i, n] : per) EXPECT_EQ(n, 4) << "index " << i;
  auto ctx = e->connection_pool(s);
  EXPECT_EQ(ctx->connection_count(s), 8u);
  EXPECT_EQ(peers.list[0]->connects.load(), 8);

  // An injected completion error breaks this thread's connection; it is replaced in its slot.
  const auto gen = ctx->pool_generation();
  Capture logs;
  ASSERT_EQ(fake().inject({{"device", "c0"}, {"next_status", {{"status", 12}, {"count", 1}}}}, ::getpid()), 1u);
  auto broken = e->put(view("broken"), pattern(10, 1));
  EXPECT_FALSE(broken);
  EXPECT_EQ(logs.count("Connection marked unhealthy"), 1u);
  std::thread([&] {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(e->put(view(fmt::format("after-{}", i)), pattern(10, i)));
  }).join();
  ASSERT_TRUE(e->put(view("after"), pattern(10, 1)));
  EXPECT_EQ(ctx->pool_generation(), gen + 1);
  EXPECT_EQ(logs.count("Replaced unhealthy connection"), 1u);
  EXPECT_EQ(ctx->connection_count(s), 8u);
  auto g = e->get(view("after"));
  ASSERT_TRUE(g && *g);
}

// A Delete the peer leaves unanswered holds only its own connection: another thread still grows
// the server's connection list and moves values meanwhile.
TEST(EngineRdmaPaths, DeleteAwaitingItsReplyLeavesTheServersConnectionsFree) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  const std::string s = peers.addrs()[0];
  auto e = make_engine(rdma_config({s}, TransportMode::RdmaRc, {"c0"}, 8));
  ASSERT_TRUE(e->put(view("held"), pattern(10, 1)));
  peers.list[0]->hold_deletes(true);
  auto removing = std::async(std::launch::async, [&] { return e->remove(view("held")); });
  ASSERT_TRUE(peers.list[0]->wait_deletes(1, std::chrono::seconds(20)));
  // A fresh thread draws the next connection index, which the list does not hold yet.
  auto other = std::async(std::launch::async, [&] {
    const Bytes v = pattern(4096, 2);
    if (!e->put(view("meanwhile"), v)) return false;
    auto g = e->get(view("meanwhile"));
    return g && *g && (*g)->to_vector() == v;
  });
  const bool finished = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool delete_pending = removing.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  peers.list[0]->hold_deletes(false);
  EXPECT_TRUE(finished) << "another thread waited for the unanswered Delete";
  EXPECT_TRUE(delete_pending);
  EXPECT_TRUE(other.get());
  auto r = removing.get();
  EXPECT_TRUE(r) << r.error().render();
  EXPECT_FALSE(peers.list[0]->value("held"));
}

// The delete of the control channel does not consult the connection's healthy flag: a connection
// marked after, say, a completion that came too late may still carry it.
TEST(EngineRdmaPaths, ADeleteOnAConnectionMarkedUnhealthyIsStillAttempted) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  const std::string s = peers.addrs()[0];
  auto e = make_engine(rdma_config({s}, TransportMode::RdmaRc, {"c0"}, 1));
  ASSERT_TRUE(e->put(view("marked"), pattern(100, 1)));
  auto ctx = e->connection_pool(s);
  auto conn = ctx->connection_at(s, ctx->connection_index());
  ASSERT_TRUE(conn);
  {
    std::lock_guard lock((*conn)->mu);
    (*conn)->mark_unhealthy();
  }
  auto r = ctx->remove(s, view("marked"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 100u);
  EXPECT_FALSE(peers.list[0]->value("marked"));
}

// Each RDMA attempt of a get or a put runs in its span: events inside it (here the first
// connection of a thread) carry it in the JSON log, the downgrade and its TCP retry do not.
TEST(EngineRdmaPaths, GetAndPutAttemptsRunInTheirSpans) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  const std::string s = peers.addrs()[0];
  char path[] = "/tmp/vantu-spans-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The JSON logger of the router, whose hand-off store client is this engine.
  vantu::log::replace_for_test(std::make_shared<vantu::log::FdSink>(fd, false, vantu::log::Format::Json, false,
                                                                      vantu::log::Filter::level(vantu::log::Threshold::Info)));
  auto e = make_engine(rdma_config({s}, TransportMode::Auto));
  const Bytes v = pattern(3000, 5);
  // Each on a thread of its own, so each makes that thread's first connection inside its span.
  std::thread([&] { EXPECT_TRUE(e->put(view("span-key"), v)); }).join();
  std::thread([&] {
    auto g = e->get(view("span-key"));
    EXPECT_TRUE(g && *g);
  }).join();
  // A write that fails in the fabric is an RDMA failure: it downgrades.
  ASSERT_EQ(fake().inject({{"device", "c0"}, {"fail_op", {{"op", "write"}, {"status", IBV_WC_RETRY_EXC_ERR}, {"count", 1}}}},
                          ::getpid()),
            1u);
  std::thread([&] { EXPECT_TRUE(e->put(view("span-downgrade"), v)); }).join();
  vantu::log::replace_for_test(nullptr);

  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  std::vector<nlohmann::json> created, downgrades;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto j = nlohmann::json::parse(text.substr(at, nl - at));
    const std::string msg = j["fields"]["message"];
    if (msg == "connections created") created.push_back(j);
    if (msg == "RDMA failed; downgrading engine to inline-bulk TCP") downgrades.push_back(j);
  }
  ASSERT_EQ(created.size(), 3u) << text;
  const nlohmann::json put_span = {{"server", s}, {"key_len", 8}, {"data_len", 3000}, {"name", "vantu.client.put"}};
  const nlohmann::json get_span = {{"server", s}, {"key_len", 8}, {"name", "vantu.client.get"}};
  const nlohmann::json put_span2 = {{"server", s}, {"key_len", 14}, {"data_len", 3000}, {"name", "vantu.client.put"}};
  const nlohmann::json want[] = {put_span, get_span, put_span2};
  for (std::size_t i = 0; i < created.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(created[i]["span"], want[i]);
    EXPECT_EQ(created[i]["spans"], nlohmann::json::array({want[i]}));
  }
  ASSERT_EQ(downgrades.size(), 1u) << text;
  EXPECT_FALSE(downgrades[0].contains("span"));
  EXPECT_FALSE(downgrades[0].contains("spans"));
}

TEST(EngineRdmaPaths, ExistsChunksAndTcpFallback) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  const std::string s = peers.addrs()[0];
  auto e = make_engine(rdma_config({s}, TransportMode::Rdma));
  ASSERT_TRUE(e->put(view("present"), pattern(10, 1)));
  // 1,000 keys of 100 bytes: one control message.
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(fmt::format("{:0>100}", i));
  keys[500] = "present";
  std::vector<ByteView> kv;
  for (auto& k : keys) kv.push_back(view(k));
  const int before = peers.list[0]->rdma_exists.load();
  auto r = e->exists(s, kv);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1000u);
  EXPECT_TRUE((*r)[500]);
  EXPECT_EQ(std::count(r->begin(), r->end(), true), 1);
  EXPECT_EQ(peers.list[0]->rdma_exists.load(), before + 1);
  // 200,000 one-byte keys: chunks of 109,226 and 90,774 keys, whose replies exceed the control
  // channel's 65,536-byte body limit, so each chunk is asked again over TCP.
  {
    std::vector<std::string> many;
    many.reserve(200000);
    for (int i = 0; i < 200000; ++i) many.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    many[7] = "p";
    ASSERT_TRUE(e->put(view("p"), pattern(3, 3)));
    std::vector<ByteView> mv;
    for (auto& k : many) mv.push_back(view(k));
    Capture chunk_logs;
    const int r0 = peers.list[0]->rdma_exists.load(), t0 = peers.list[0]->tcp_exists.load();
    auto m = e->exists(s, mv);
    ASSERT_TRUE(m) << m.error().render();
    ASSERT_EQ(m->size(), 200000u);
    EXPECT_TRUE((*m)[7]);
    EXPECT_EQ(peers.list[0]->rdma_exists.load(), r0 + 2);
    EXPECT_EQ(peers.list[0]->tcp_exists.load(), t0 + 2);
    EXPECT_EQ(chunk_logs.count("RDMA exists probe failed; falling back to TCP for this chunk"), 2u);
    std::vector<std::string> sizes;
    for (auto& r : chunk_logs.sink->records())
      if (r.message == "RDMA exists probe failed; falling back to TCP for this chunk")
        for (auto& [k, v] : r.fields)
          if (k == "keys") sizes.push_back(v);
    EXPECT_EQ(sizes, (std::vector<std::string>{"109226", "90774"}));
  }
  // One key larger than a control message: its own chunk, asked over TCP (where the server
  // refuses a key that long).
  Capture logs;
  const std::string huge(2000000, 'h');
  std::vector<ByteView> big{view("present"), view(huge)};
  const int tcp_before = peers.list[0]->tcp_exists.load();
  const int rdma_before = peers.list[0]->rdma_exists.load();
  auto b = e->exists(s, big);
  EXPECT_FALSE(b);
  EXPECT_EQ(peers.list[0]->rdma_exists.load(), rdma_before + 1);
  EXPECT_EQ(logs.count("Exists request exceeds CTRL_MSG_SIZE; caller must fall back to TCP or the lookup degrades to a miss"),
            1u);
  EXPECT_EQ(peers.list[0]->tcp_exists.load(), tcp_before + 1);
  auto none = e->exists(s, std::vector<ByteView>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(EngineRdmaPaths, NothingAliveAfterTheEngine) {
  REQUIRE_PROVIDER();
  fake();
  Peers peers(1);
  const auto base = counters();
  const int connects0 = peers.list[0]->connects.load();
  {
    auto e = make_engine(rdma_config(peers.addrs(), TransportMode::Rdma));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        ASSERT_TRUE(e->put(view(fmt::format("life-{}", t)), pattern(5000, t)));
        ASSERT_TRUE(e->get(view(fmt::format("life-{}", t))));
      });
    for (auto& t : ts) t.join();
    auto during = counters();
    EXPECT_GT(during["qps"], base.at("qps"));
    EXPECT_GT(during["ahs"], base.at("ahs"));
  }
  const long long server_conns = peers.list[0]->connects.load() - connects0;
  auto after = counters();
  // What remains is the peer's side of each connection: one queue pair and two buffers.
  EXPECT_EQ(after["qps"] - base.at("qps"), server_conns);
  EXPECT_EQ(after["mrs"] - base.at("mrs"), 2 * server_conns);
  EXPECT_EQ(after["ahs"], base.at("ahs"));
  EXPECT_EQ(after["dcis"], base.at("dcis"));
  EXPECT_EQ(after["dcts"], base.at("dcts"));
  EXPECT_EQ(after["pds"], base.at("pds"));
}

// ---- batches ---------------------------------------------------------------------------------------------

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir();
    fake();
    peers = std::make_unique<Peers>(1);
    server = peers->addrs()[0];
    e = make_engine(rdma_config({server}, TransportMode::RdmaRc));
    ASSERT_TRUE(e->ensure_connection(server));
    ctx = e->connection_pool(server);
    idx = *current_thread_connection_index();
  }
  std::unique_ptr<Peers> peers;
  std::string server;
  std::shared_ptr<Engine> e;
  std::shared_ptr<RdmaContext> ctx;
  std::size_t idx = 0;
};

TEST_F(Batch, ExactlyOneMebibyteGoesAsOneMessage) {
  // 70 bytes of header, conn_id, count and trailer, then 2047 entries of 512 bytes and one of 442.
  std::vector<std::string> keys;
  for (int i = 0; i < 2047; ++i) keys.push_back(fmt::format("{:0>476}", i));
  keys.push_back(std::string(406, 'z'));
  std::vector<std::uint8_t> local(keys.size() * 8);
  for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<std::uint8_t>(i * 13);
  auto ops_for = [&](const std::vector<std::string>& ks, std::uint8_t* base) {
    std::vector<BatchOp> ops;
    for (std::size_t i = 0; i < ks.size(); ++i)
      ops.push_back(BatchOp{view(ks[i]), reinterpret_cast<std::uintptr_t>(base + i * 8), 0, 8});
    return ops;
  };
  auto ops = ops_for(keys, local.data());
  const int b0 = peers->list[0]->batch_messages.load(), p0 = peers->list[0]->per_op_messages.load();
  auto w = ctx->batch_transfer(server, ops, true, idx);
  ASSERT_EQ(w.size(), keys.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_TRUE(w[i].success) << i;
    EXPECT_EQ(w[i].index, i);
  }
  EXPECT_EQ(peers->list[0]->batch_messages.load(), b0 + 1);
  EXPECT_EQ(peers->list[0]->per_op_messages.load(), p0);
  std::vector<std::uint8_t> back(local.size());
  auto r = ctx->batch_transfer(server, ops_for(keys, back.data()), false, idx);
  ASSERT_EQ(r.size(), keys.size());
  EXPECT_EQ(back, local);

  // One byte more: per-op.
  keys.back().push_back('z');
  auto big = ops_for(keys, local.data());
  Capture logs;
  auto w2 = ctx->batch_transfer(server, big, true, idx);
  EXPECT_EQ(logs.count("Batch too large for control buffer, falling back to per-op"), 1u);
  EXPECT_EQ(logs.field("Batch too large for control buffer, falling back to per-op", "encoded_len"), "1048577");
  EXPECT_EQ(peers->list[0]->per_op_messages.load(), p0 + static_cast<int>(keys.size()));
  ASSERT_EQ(w2.size(), keys.size());
  for (auto& x : w2) EXPECT_TRUE(x.success);
}

TEST_F(Batch, WrongIdRunsPerOpAndShortRepliesAreReported) {
  std::vector<std::uint8_t> local(5 * 64, 0x42);
  std::vector<std::string> keys{"b0", "b1", "b2", "b3", "b4"};
  std::vector<BatchOp> ops;
  for (std::size_t i = 0; i < keys.size(); ++i)
    ops.push_back(BatchOp{view(keys[i]), reinterpret_cast<std::uintptr_t>(local.data() + i * 64), 0, 64});
  ASSERT_EQ(ctx->batch_transfer(server, ops, true, idx).size(), 5u);
  peers->list[0]->wrong_batch_ids = 1;
  Capture logs;
  const int p0 = peers->list[0]->per_op_messages.load();
  auto r = ctx->batch_transfer(server, ops, false, idx);
  EXPECT_EQ(logs.count("Batch response decode failed, falling back to per-op"), 1u);
  EXPECT_EQ(peers->list[0]->per_op_messages.load(), p0 + 5);
  ASSERT_EQ(r.size(), 5u);
  for (auto& x : r) {
    EXPECT_TRUE(x.success);
    EXPECT_EQ(x.bytes, 64u);
  }
  // A reply two results short: those two entries are reported failed, as the warning says.
  peers->list[0]->batch_drop_results = 2;
  auto short_r = ctx->batch_transfer(server, ops, false, idx);
  EXPECT_EQ(logs.count("Batch response length mismatch; unmatched entries reported failed"), 1u);
  ASSERT_EQ(short_r.size(), 5u);
  for (std::size_t i = 0; i < short_r.size(); ++i) {
    EXPECT_EQ(short_r[i].index, i);
    EXPECT_EQ(short_r[i].success, i < 3) << i;
    if (i >= 3) {
      EXPECT_EQ(short_r[i].error, "the batch response carried no result for this entry");
    }
  }
  // A missing key fails its own entry.
  std::vector<BatchOp> miss{BatchOp{view("nope"), reinterpret_cast<std::uintptr_t>(local.data()), 0, 64}};
  auto m = ctx->batch_transfer(server, miss, false, idx);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0].success);
  EXPECT_TRUE(ctx->batch_transfer(server, {}, false, idx).empty());
  auto none = ctx->batch_transfer("127.0.0.1:1", ops, false, idx);
  ASSERT_EQ(none.size(), 5u);
  EXPECT_EQ(*none[0].error, "Connection error: No connections to 127.0.0.1:1");
}

}  // namespace
}  // namespace vantu_client::rdma
