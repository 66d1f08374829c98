// The C interface and the batch worker in-process: the TCP road against real request handling,
// the RDMA road through a stand-in batch road.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "common/src/log.hpp"
#include "plugin/src/engine_record.hpp"
#include "plugin/src/worker.hpp"
#include "tests/support/local_server.hpp"

namespace vantu_nixl {
namespace {

using vantu_client::engine::Engine;
using vantu_client::engine::EngineOptions;
using vantu_client::engine::PluginConfig;
using vantu_client::engine::TransportMode;
using vantu_client::testing::LocalServer;

std::uint64_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937 g(seed);
  for (auto& c : b) c = static_cast<std::uint8_t>(g());
  return b;
}

// ---- RDMA road through a stand-in: an in-memory store that records each batch ----------------

struct FakeStore {
  std::mutex mu;
  std::map<std::string, std::vector<std::uint8_t>> values;
  std::vector<std::size_t> batch_sizes;
  std::set<std::string> missing;

  RdmaRoad road() {
    RdmaRoad r;
    r.ready = [] { return true; };
    r.batch_xfer = [this](const std::string&, std::span<const BatchDesc> descs, bool is_write) {
      std::lock_guard lock(mu);
      batch_sizes.push_back(descs.size());
      std::vector<BatchOutcome> out;
      for (const auto& d : descs) {
        std::string key(reinterpret_cast<const char*>(d.key.data()), d.key.size());
        if (missing.count(key)) {
          out.push_back(BatchOutcome::miss());
          continue;
        }
        auto* p = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(d.local_addr));
        auto& v = values[key];
        if (is_write) {
          if (v.size() < d.offset + d.length) v.resize(d.offset + d.length);
          std::memcpy(v.data() + d.offset, p, d.length);
        } else {
          std::memcpy(p, v.data() + d.offset, d.length);
        }
        out.push_back(BatchOutcome::ok());
      }
      return out;
    };
    return r;
  }
};

struct RoadRun {
  FakeStore store;
  RdmaRoad road = store.road();
  XferRequest req{1, 0};
  PostContext ctx;
  explicit RoadRun(bool is_write, std::uint64_t chunk = 64) {
    ctx.rdma = &road;
    ctx.transport = TransportMode::Auto;
    ctx.is_write = is_write;
    ctx.request = &req;
    ctx.scatter = true;
    ctx.chunk = chunk;
  }
};

TEST(RdmaRoad, BatchesHoldAtMostTheChunkSize) {
  for (auto [chunk, want] : std::vector<std::pair<std::uint64_t, std::vector<std::size_t>>>{
           {64, {64, 64, 2}}, {0, std::vector<std::size_t>(5, 1)}}) {
    const std::size_t n = chunk == 0 ? 5 : 130;
    RoadRun run(true, chunk);
    std::vector<std::uint8_t> buf(n * 16, 7);
    std::vector<XferOp> ops;
    for (std::size_t i = 0; i < n; ++i) ops.push_back({"nixl_" + std::to_string(i), addr(buf.data() + 16 * i), 0, 16});
    run_server_batch(run.ctx, "s", ops);
    EXPECT_EQ(run.store.batch_sizes, want);
    EXPECT_EQ(run.req.credited.load(), n);
    EXPECT_EQ(run.ctx.failed.load(), 0u);
  }
}

TEST(RdmaRoad, ContiguousDescriptorsBecomeOneOperationAndScatterCopiesFill) {
  std::vector<std::uint8_t> src = pattern(8192, 1);
  RoadRun w(true);
  run_server_batch(w.ctx, "s", std::vector<XferOp>{{"k", addr(src.data()), 0, 4096}, {"k", addr(src.data() + 4096), 4096, 4096}});
  EXPECT_EQ(w.ctx.wire_ops.load(), 1u);
  EXPECT_EQ(w.req.credited.load(), 2u);

  // Two reads of one range into A and B: one read into the lower buffer, then a local copy.
  RoadRun r(false);
  r.store.values = w.store.values;
  std::vector<std::uint8_t> both(2 * 4096, 0);
  r.ctx.scatter = true;
  run_server_batch(r.ctx, "s", std::vector<XferOp>{{"k", addr(both.data() + 4096), 0, 4096}, {"k", addr(both.data()), 0, 4096}});
  EXPECT_EQ(r.ctx.wire_ops.load(), 1u);
  EXPECT_EQ(r.req.credited.load(), 2u);
  EXPECT_EQ(0, std::memcmp(both.data(), src.data(), 4096));
  EXPECT_EQ(0, std::memcmp(both.data() + 4096, src.data(), 4096));
}

TEST(RdmaRoad, MissFailsOnlyItsDescriptorsAndIsLogged) {
  auto sink = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(sink);
  RoadRun run(false);
  run.store.values["a"] = std::vector<std::uint8_t>(64, 1);
  run.store.missing.insert("b");
  std::vector<std::uint8_t> buf(128);
  run_server_batch(run.ctx, "s", std::vector<XferOp>{{"a", addr(buf.data()), 0, 64}, {"b", addr(buf.data() + 64), 0, 64}});
  EXPECT_EQ(run.req.credited.load(), 1u);
  EXPECT_EQ(run.ctx.failed.load(), 1u);
  EXPECT_EQ(sink->count("Batch op failed"), 1u);
  vantu::log::replace_for_test(nullptr);
}

struct FakeGpu : gpu::Runtime {
  int fail_code = 0;
  mutable int last = 0;
  std::string_view prefix() const override { return "cuda"; }
  int memcpy(void* d, const void* s, std::size_t n, int kind) const override {
    EXPECT_EQ(kind, 4);
    if (fail_code) return last = fail_code;
    std::memcpy(d, s, n);
    return 0;
  }
  const char* error_string(int) const override { return nullptr; }
  int last_error() const override { return std::exchange(last, 0); }
};

TEST(RdmaRoad, FailedGpuScatterCopyIsNotCredited) {
  auto sink = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(sink);
  FakeGpu g;
  g.fail_code = 700;
  RoadRun run(false);
  run.store.values["k"] = std::vector<std::uint8_t>(4096, 3);
  run.ctx.gpu = &g;
  run.ctx.gpu_memory = true;
  std::vector<std::uint8_t> buf(8192);
  run_server_batch(run.ctx, "s", std::vector<XferOp>{{"k", addr(buf.data()), 0, 4096}, {"k", addr(buf.data() + 4096), 0, 4096}});
  EXPECT_EQ(run.req.credited.load(), 0u);
  EXPECT_EQ(run.ctx.failed.load(), 2u);
  EXPECT_EQ(g.last, 0) << "the runtime's last error is read and so cleared";
  bool seen = false;
  for (const auto& r : sink->records())
    for (const auto& f : r.fields)
      if (f.first == "error" && f.second == "cudaMemcpy(4096): error 700") seen = true;
  EXPECT_TRUE(seen);
  EXPECT_EQ(sink->count("Batch op completed but scatter failed; descriptors not credited"), 1u);
  vantu::log::replace_for_test(nullptr);
}

// ---- the C interface against real request handling over TCP --------------------------------

class CApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<LocalServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  static vantu_engine* make(TransportMode mode, std::vector<std::string> devices = {}, std::uint64_t batch = 64) {
    PluginConfig c;
    c.servers = {server_->address()};
    c.bind_addresses = {std::nullopt};
    c.rdma_devices = std::move(devices);
    c.transport = mode;
    c.auth_key = vantu_client::testing::test_key_hex();
    c.num_connections = 4;
    c.max_batch_size = batch;
    auto e = Engine::create(c, EngineOptions{.identity_wait = std::chrono::seconds(2)});
    EXPECT_TRUE(e) << e.error().render();
    return e ? make_engine_record(*e) : nullptr;
  }

  static int post(vantu_engine* e, XferHandle* h, int op, std::uint32_t local_type, std::vector<FlatDesc> local,
                  std::vector<FlatDesc> obj) {
    FlatDescList l{local_type, static_cast<std::uint32_t>(local.size()), local.empty() ? nullptr : local.data()};
    FlatDescList o{3, static_cast<std::uint32_t>(obj.size()), obj.empty() ? nullptr : obj.data()};
    return vantu_post_xfer_with_descs(e, h, op, &l, &o);
  }

  static inline std::unique_ptr<LocalServer> server_;
};

TEST_F(CApi, WritesAndReadsBackScatteredDescriptorsOverTcp) {
  {
    vantu_engine* e = make(TransportMode::Tcp);
    ASSERT_NE(e, nullptr);
    constexpr std::size_t n = 64;
    const std::uint64_t base = 1000;
    std::vector<std::vector<std::uint8_t>> src, dst;
    std::vector<FlatDesc> l, o, back;
    for (std::size_t i = 0; i < n; ++i) {
      src.push_back(pattern(4096 + i * 512, static_cast<std::uint32_t>(i)));
      dst.emplace_back(src.back().size(), 0);
      l.push_back({addr(src[i].data()), src[i].size(), 0, nullptr});
      back.push_back({addr(dst[i].data()), dst[i].size(), 0, nullptr});
      o.push_back({0, src[i].size(), base + i, nullptr});
    }
    XferHandle* h = nullptr;
    ASSERT_EQ(vantu_prep_xfer(e, 1, nullptr, nullptr, "peer", &h, nullptr), 0);
    EXPECT_EQ(vantu_check_xfer(e, h), 1);
    EXPECT_EQ(post(e, h, 1, 0, l, o), 0);
    EXPECT_EQ(vantu_check_xfer(e, h), 0);
    EXPECT_EQ(post(e, h, 0, 0, back, o), 0);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], src[i]) << i;
    auto req = lookup_request(e, h);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->credited.load(), 2 * n);
    EXPECT_EQ(req->descriptor_count.load(), n);
    EXPECT_EQ(vantu_release_req(e, h), 0);
    EXPECT_TRUE(vantu_drain_pending(e, 0));
    vantu_engine_destroy(e);
  }
}

TEST_F(CApi, AnyDescriptorNotMovedFailsThePost) {
  vantu_engine* e = make(TransportMode::Tcp);
  ASSERT_NE(e, nullptr);
  std::vector<std::uint8_t> v(4096, 9), big(8192, 0);
  XferHandle* h = nullptr;
  ASSERT_EQ(vantu_prep_xfer(e, 0, nullptr, nullptr, nullptr, &h, nullptr), 0);
  ASSERT_EQ(post(e, h, 1, 0, {{addr(v.data()), v.size(), 0, nullptr}}, {{0, 0, 77, nullptr}}), 0);
  struct Row {
    const char* name;
    int op;
    std::vector<FlatDesc> local, obj;
    int want;
  } rows[] = {
      {"missing key", 0, {{addr(big.data()), 4096, 0, nullptr}}, {{0, 0, 78, nullptr}}, -3},
      {"stored value shorter than the local range", 0, {{addr(big.data()), 8192, 0, nullptr}}, {{0, 0, 77, nullptr}}, -3},
      {"stored value longer than the local range", 0, {{addr(big.data()), 100, 0, nullptr}}, {{0, 0, 77, nullptr}}, -3},
      {"non-zero object offset", 1, {{addr(v.data()), 10, 0, nullptr}}, {{100, 0, 79, nullptr}}, -3},
      {"one good, one missing", 0, {{addr(big.data()), 4096, 0, nullptr}, {addr(big.data() + 4096), 4096, 0, nullptr}},
       {{0, 0, 77, nullptr}, {0, 0, 81, nullptr}}, -3},
  };
  FlatDesc one{addr(v.data()), 10, 0, nullptr}, obj{0, 0, 82, nullptr};
  FlatDescList swapped_l{3, 1, &obj}, swapped_o{0, 1, &one};
  EXPECT_EQ(vantu_post_xfer_with_descs(e, h, 0, &swapped_l, &swapped_o), -2) << "object list given as the local one";
  // A failed request has ended: check reports it done; only the post reports the failure.
  EXPECT_EQ(vantu_check_xfer(e, h), 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(post(e, h, r.op, 0, r.local, r.obj), r.want);
    EXPECT_EQ(vantu_check_xfer(e, h), 0);
  }
  // Empty and absent lists succeed.
  EXPECT_EQ(post(e, h, 1, 0, {}, {}), 0);
  EXPECT_EQ(vantu_check_xfer(e, h), 0);
  EXPECT_EQ(vantu_post_xfer_with_descs(e, h, 1, nullptr, nullptr), 0);
  EXPECT_EQ(vantu_release_req(e, h), 0);
  vantu_engine_destroy(e);
}

TEST_F(CApi, UnequalListsMoveTheSmallerCount) {
  vantu_engine* e = make(TransportMode::Tcp);
  ASSERT_NE(e, nullptr);
  std::vector<std::vector<std::uint8_t>> src;
  std::vector<FlatDesc> l, o;
  for (std::uint64_t i = 0; i < 5; ++i) {
    src.push_back(pattern(256, static_cast<std::uint32_t>(i)));
    l.push_back({addr(src[i].data()), src[i].size(), 0, nullptr});
    if (i < 3) o.push_back({0, 0, 90 + i, nullptr});
  }
  XferHandle* h = nullptr;
  ASSERT_EQ(vantu_prep_xfer(e, 1, nullptr, nullptr, nullptr, &h, nullptr), 0);
  EXPECT_EQ(post(e, h, 1, 0, l, o), 0);
  auto req = lookup_request(e, h);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->descriptor_count.load(), 3u);
  EXPECT_EQ(req->credited.load(), 3u);
  std::vector<const char*> keys = {"nixl_90", "nixl_91", "nixl_92", "nixl_93"};
  std::vector<int> found(keys.size(), 7);
  EXPECT_EQ(vantu_query_mem(e, server_->address().c_str(), keys.data(), keys.size(), found.data()), 0);
  EXPECT_EQ(found, (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(vantu_release_req(e, h), 0);
  vantu_engine_destroy(e);
}

TEST_F(CApi, WithoutRdmaOnThePostingThreadRdmaAndAutoAreRefused) {
  vantu_engine* probe = make(TransportMode::Tcp);
  ASSERT_NE(probe, nullptr);
  for (auto mode : {TransportMode::Rdma, TransportMode::RdmaRc, TransportMode::Auto}) {
    SCOPED_TRACE(static_cast<int>(mode));
    vantu_engine* e = make(mode, {"mlx5_0"});
    ASSERT_NE(e, nullptr);
    std::vector<std::uint8_t> v(64, 1);
    XferHandle* h = nullptr;
    ASSERT_EQ(vantu_prep_xfer(e, 1, nullptr, nullptr, nullptr, &h, nullptr), 0);
    EXPECT_EQ(post(e, h, 1, 0, {{addr(v.data()), 64, 0, nullptr}}, {{0, 0, 5, nullptr}}), -3);
    auto req = lookup_request(e, h);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->error_text(), std::optional<std::string>("RDMA not available"));
    EXPECT_EQ(req->descriptor_count.load(), 0u);
    EXPECT_EQ(vantu_check_xfer(e, h), 0);
    // Nothing was moved, over TCP or otherwise.
    std::vector<const char*> k5 = {"nixl_5"};
    int found = 7;
    EXPECT_EQ(vantu_query_mem(probe, server_->address().c_str(), k5.data(), 1, &found), 0);
    EXPECT_EQ(found, 0);
    // An empty post succeeds on any engine.
    EXPECT_EQ(post(e, h, 1, 0, {}, {}), 0);
    EXPECT_EQ(vantu_release_req(e, h), 0);
    vantu_engine_destroy(e);
  }
  vantu_engine_destroy(probe);
}

TEST_F(CApi, HandlesAreCheckedBeforeTheyAreRead) {
  vantu_engine* e = make(TransportMode::Tcp);
  ASSERT_NE(e, nullptr);
  auto sink = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(sink);
  XferHandle* h = nullptr;
  ASSERT_EQ(vantu_prep_xfer(e, 1, nullptr, nullptr, nullptr, &h, nullptr), 0);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(h) % 8, 0u);
  auto* odd = reinterpret_cast<XferHandle*>(reinterpret_cast<std::uintptr_t>(h) + 3);
  EXPECT_EQ(vantu_check_xfer(e, odd), -2);
  EXPECT_EQ(vantu_post_xfer_with_descs(e, odd, 1, nullptr, nullptr), -2);
  EXPECT_EQ(sink->count("Misaligned transfer handle pointer"), 2u);
  alignas(8) XferHandle forged{1, kHandleMagic};
  EXPECT_EQ(vantu_check_xfer(e, &forged), -2) << "a copy of a live handle is not that handle";
  EXPECT_EQ(vantu_release_req(e, &forged), -2);
  EXPECT_EQ(vantu_check_xfer(e, nullptr), -2);
  EXPECT_EQ(vantu_release_req(e, nullptr), 0);
  EXPECT_FALSE(vantu_drain_pending(e, 0));
  EXPECT_EQ(sink->count("vantu_drain_pending: timeout with in-flight transfers"), 1u);
  EXPECT_EQ(vantu_release_req(e, h), 0);
  // Released: the storage is gone, and nothing reads it.
  EXPECT_EQ(vantu_check_xfer(e, h), -2);
  EXPECT_EQ(vantu_post_xfer_with_descs(e, h, 1, nullptr, nullptr), -2);
  EXPECT_EQ(vantu_release_req(e, h), -2);
  EXPECT_TRUE(vantu_drain_pending(e, 0));
  // Without an engine, release still frees the handle; the engine's maps keep the request.
  XferHandle* orphan = nullptr;
  ASSERT_EQ(vantu_prep_xfer(e, 1, nullptr, nullptr, nullptr, &orphan, nullptr), 0);
  EXPECT_EQ(vantu_release_req(nullptr, orphan), 0);
  EXPECT_EQ(vantu_check_xfer(e, orphan), -2);
  EXPECT_EQ(vantu_release_req(e, orphan), -2);
  EXPECT_FALSE(vantu_drain_pending(e, 0));
  vantu::log::replace_for_test(nullptr);
  vantu_engine_destroy(e);
}

TEST_F(CApi, GpuMemoryMovesThroughTheRuntimeOrIsRefused) {
  vantu_engine* e = make(TransportMode::Tcp);
  ASSERT_NE(e, nullptr);
  auto sink = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(sink);
  // Host memory stands in for device memory; the stand-in runtime copies it.
  std::vector<std::uint8_t> dev = pattern(8192, 5), back(8192, 0);
  XferHandle* h = nullptr;
  ASSERT_EQ(vantu_prep_xfer(e, 1, nullptr, nullptr, nullptr, &h, nullptr), 0);
  EXPECT_EQ(post(e, h, 1, 1, {{addr(dev.data()), dev.size(), 0, nullptr}}, {{0, 0, 600, nullptr}}), -3);
  EXPECT_EQ(sink->count("TCP fallback cannot reach GPU memory without a GPU runtime; skipping write"), 1u);
  FakeGpu g;
  gpu::set_runtime_for_test(&g);
  EXPECT_EQ(post(e, h, 1, 1, {{addr(dev.data()), dev.size(), 0, nullptr}}, {{0, 0, 600, nullptr}}), 0);
  EXPECT_EQ(post(e, h, 0, 1, {{addr(back.data()), back.size(), 0, nullptr}}, {{0, 0, 600, nullptr}}), 0);
  EXPECT_EQ(back, dev);
  g.fail_code = 1;
  EXPECT_EQ(post(e, h, 0, 1, {{addr(back.data()), back.size(), 0, nullptr}}, {{0, 0, 600, nullptr}}), -3);
  gpu::set_runtime_for_test(nullptr);
  EXPECT_EQ(post(e, h, 0, 1, {{addr(back.data()), back.size(), 0, nullptr}}, {{0, 0, 600, nullptr}}), -3);
  EXPECT_EQ(sink->count("TCP fallback cannot reach GPU memory without a GPU runtime; skipping read"), 1u);
  EXPECT_EQ(vantu_release_req(e, h), 0);
  vantu::log::replace_for_test(nullptr);
  vantu_engine_destroy(e);
}

TEST_F(CApi, QueryMem) {
  vantu_engine* e = make(TransportMode::Tcp);
  ASSERT_NE(e, nullptr);
  std::vector<std::uint8_t> v(16, 2);
  XferHandle* h = nullptr;
  ASSERT_EQ(vantu_prep_xfer(e, 1, nullptr, nullptr, nullptr, &h, nullptr), 0);
  ASSERT_EQ(post(e, h, 1, 0, {{addr(v.data()), 16, 0, nullptr}}, {{0, 0, 4242, nullptr}}), 0);
  ASSERT_EQ(vantu_release_req(e, h), 0);
  const std::string s = server_->address();
  const std::string long_key = "nixl_4242" + std::string(600, 'x');
  const char bad_utf8[] = {'\xff', 'a', 0};
  std::vector<const char*> keys = {nullptr, "nixl_4242", bad_utf8, "nixl_1", long_key.c_str()};
  std::vector<int> found(keys.size(), 9);
  EXPECT_EQ(vantu_query_mem(e, s.c_str(), keys.data(), keys.size(), found.data()), 0);
  EXPECT_EQ(found, (std::vector<int>{0, 1, 0, 0, 0}));
  std::vector<const char*> none = {nullptr, bad_utf8};
  EXPECT_EQ(vantu_query_mem(e, s.c_str(), none.data(), none.size(), found.data()), -2);
  EXPECT_EQ(vantu_query_mem(e, nullptr, keys.data(), keys.size(), found.data()), -2);
  EXPECT_EQ(vantu_query_mem(e, s.c_str(), keys.data(), 0, found.data()), -2);
  vantu_engine_destroy(e);
}

TEST_F(CApi, ConnInfoConnectAndRegistration) {
  vantu_engine* e = make(TransportMode::Auto, {"mlx5_0", "mlx5_1"});
  ASSERT_NE(e, nullptr);
  char buf[64];
  std::size_t len = sizeof buf;
  ASSERT_EQ(vantu_get_conn_info(e, buf, &len), 0);
  EXPECT_EQ(std::string(buf), "devices=mlx5_0,mlx5_1;rails=2");
  EXPECT_EQ(len, 29u);
  len = 10;
  ASSERT_EQ(vantu_get_conn_info(e, buf, &len), 0);
  EXPECT_EQ(std::string(buf), "devices=m");
  EXPECT_EQ(len, 9u);
  len = 0;
  EXPECT_EQ(vantu_get_conn_info(e, buf, &len), -2);

  EXPECT_EQ(vantu_connect(e, server_->address().c_str()), 0);
  EXPECT_EQ(vantu_connect(e, "10.1.2.3:9900"), -2);
  EXPECT_EQ(vantu_connect(e, "agent-b"), 0);
  EXPECT_EQ(vantu_connect(nullptr, "agent-b"), -2);
  EXPECT_EQ(vantu_disconnect(nullptr, "agent-b"), 0);
  EXPECT_EQ(vantu_disconnect(e, "agent-b"), 0);

  std::vector<std::uint8_t> mem(4096);
  MemRegDesc d{addr(mem.data()), mem.size(), 0, 0};
  PluginMd *a = nullptr, *b = nullptr;
  EXPECT_EQ(vantu_register_mem(e, &d, &a), 0);
  EXPECT_EQ(vantu_register_mem(e, &d, &b), 0);
  EXPECT_NE(a, b);
  const std::pair<std::uint64_t, std::uint64_t> region{addr(mem.data()), mem.size()};
  EXPECT_EQ(e->registrations, (std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>{{region, 2}}));
  MemRegDesc obj{0, 0, 7, 3};
  PluginMd* c = nullptr;
  EXPECT_EQ(vantu_register_mem(e, &obj, &c), 0);
  EXPECT_EQ(e->registrations.size(), 1u) << "objects are not registered";
  EXPECT_EQ(vantu_register_mem(e, &d, nullptr), -2);
  EXPECT_EQ(vantu_deregister_mem(e, a), 0);
  EXPECT_EQ(e->registrations.at(region), 1u);
  EXPECT_EQ(vantu_unload_md(e, b), 0);
  EXPECT_EQ(vantu_unload_md(e, c), 0);
  EXPECT_EQ(vantu_deregister_mem(e, nullptr), 0);
  vantu_engine_destroy(e);

  vantu_engine* tcp = make(TransportMode::Tcp);
  ASSERT_NE(tcp, nullptr);
  std::memcpy(buf, "keep", 5);
  len = sizeof buf;
  EXPECT_EQ(vantu_get_conn_info(tcp, buf, &len), -9);
  EXPECT_EQ(std::string(buf), "keep");
  EXPECT_EQ(len, sizeof buf);
  vantu_engine_destroy(tcp);
}

}  // namespace
}  // namespace vantu_nixl
