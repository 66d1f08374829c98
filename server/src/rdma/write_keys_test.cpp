// Upload write keys over the software provider, the rail opened as the server opens it: a key
// (a memory window bound to the run, or a registration of the run where the device has no
// windows) takes writes into its run alone while it lives and none once it is dropped; a put costs
// two binds and no registration on a device with windows; a window's keys do not come round
// soon; a failed bind or unbind leaves no key open.
#include "server/src/rdma/write_keys.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/rdma/handler.hpp"
#include "tests/fakes/verbs/fake_rdma.hpp"
#include "tests/fakes/verbs/verbs_api.hpp"

namespace vantu::rdma::keys {
namespace {

namespace fv = vantu_fake_verbs;
constexpr std::uint64_t kMiB = 1 << 20;

bool provider_loaded() {
  const char* ld = std::getenv("LD_LIBRARY_PATH");
  return ld && std::string(ld).find(fv::FakeRdma::library_dir()) != std::string::npos;
}

// w0: a rail with memory windows; r0: one without; c0: the clients' device.
fv::FakeRdma& fake() {
  static fv::FakeRdma f("write-keys", [] {
    auto r0 = fv::roce_device("r0", "10.14.0.2", "fakewk1", "0000:c1:00.0");
    r0.mem_windows = false;
    return std::vector<fv::DeviceSpec>{fv::roce_device("w0", "10.14.0.1", "fakewk0", "0000:c0:00.0"), r0,
                                       fv::roce_device("c0", "10.14.0.3", "fakewk2", "0000:c2:00.0")};
  }());
  static const bool exported = (f.export_env(), true);
  (void)exported;
  return f;
}

long long counter(const char* name) { return fake().counters(::getpid()).at(name); }

// A rail as the server brings it up: its context, a pool of 8 MiB in slabs of 1 MiB registered as
// a whole, and its GID.
struct Rail {
  explicit Rail(const std::string& device) {
    auto c = context::RdmaContext::open(device, context::ContextSettings{});
    EXPECT_TRUE(c) << (c ? "" : c.error().one_line());
    if (!c) return;
    ctx = *c;
    auto r = memory::allocate_shared_region(8 * kMiB, kMiB);
    EXPECT_TRUE(r);
    region = *r;
    auto p = memory::register_pool(*ctx, region);
    EXPECT_TRUE(p) << (p ? "" : p.error().one_line());
    if (p) pool = *p;
    EXPECT_EQ(vantu_client::verbs::query_gid(ctx->device.get(), ctx->port, ctx->gid_index, &gid), 0);
  }
  std::uint8_t* at(std::uint64_t offset) const { return region->base() + offset; }
  std::uint64_t addr(std::uint64_t offset) const { return reinterpret_cast<std::uint64_t>(at(offset)); }
  std::shared_ptr<context::RdmaContext> ctx;
  std::shared_ptr<memory::SharedRegion> region;
  std::shared_ptr<memory::SharedMemoryPool> pool;
  ibv_gid gid{};
};

// A client of the rail: each write goes over a fresh RC queue pair connected to a fresh one of
// the rail (a refused write leaves its queue pair in error).
class Client {
 public:
  explicit Client(Rail& rail) : rail_(rail), node_(fv::open_node("c0")) {
    buf_ = static_cast<char*>(::mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mr_ = fv::api().reg_mr(node_.pd, buf_, kLen, IBV_ACCESS_LOCAL_WRITE);
    EXPECT_NE(mr_, nullptr);
  }
  ~Client() {
    fv::api().dereg_mr(mr_);
    ::munmap(buf_, kLen);
    fv::close_node(node_);
  }
  // The status of a WRITE of `len` bytes of `fill` with `rkey` at `offset` of the rail's pool.
  int write(std::uint32_t rkey, std::uint64_t offset, std::uint32_t len, int fill) {
    auto server = server::create_rc_qp(*rail_.ctx);
    EXPECT_TRUE(server);
    if (!server) return -1;
    ibv_qp* qp = fv::make_rc(node_);
    server::PeerEndpoint peer{node_.gid, qp->qp_num, 0, node_.lid};
    EXPECT_TRUE(server::connect_rc_qp(*rail_.ctx, server->qp->qp, 0, peer));
    EXPECT_EQ(fv::connect_rc(node_, qp, server->qp->qp->qp_num, rail_.gid, 0), 0);
    std::memset(buf_, fill, len);
    EXPECT_EQ(fv::post(qp, IBV_WR_RDMA_WRITE, 1, buf_, len, mr_->lkey, rail_.addr(offset), rkey), 0);
    ibv_wc wc{};
    EXPECT_TRUE(fv::wait_wc(node_.scq, wc, 10000));
    fv::api().destroy_qp(qp);
    return wc.status;
  }

 private:
  static constexpr std::size_t kLen = 2 * kMiB;
  Rail& rail_;
  fv::Node node_;
  char* buf_ = nullptr;
  ibv_mr* mr_ = nullptr;
};

bool filled(const std::uint8_t* p, std::size_t n, int fill) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != static_cast<std::uint8_t>(fill)) return false;
  return true;
}

class WriteKeysTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!provider_loaded()) GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << fv::FakeRdma::library_dir();
    fake();
  }
};

// Whichever the device offers, a key writes its own run and nothing else, and nothing at all once
// it is dropped; the pool's own key writes nothing. What one put costs: two binds and no
// registration with windows, one registration without.
TEST_P(WriteKeysTest, AKeyWritesItsRunAloneAndNothingOnceDropped) {
  const std::string device = GetParam();
  Rail rail(device);
  ASSERT_TRUE(rail.pool);
  const bool windows = device == "w0";
  EXPECT_EQ(rail.ctx->mem_windows, windows);
  auto keys = write_keys_for(rail.ctx, rail.gid, rail.pool);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->scheme(), windows ? "memory windows" : "registrations");
  Client client(rail);
  std::memset(rail.at(0), 0x11, 8 * kMiB);

  const long long regs = counter("registrations"), binds = counter("binds");
  auto a = keys->grant(1 * kMiB, kMiB);
  auto b = keys->grant(2 * kMiB, kMiB);
  ASSERT_TRUE(a && b) << (a ? b.error().one_line() : a.error().one_line());
  const std::uint32_t ka = (*a)->rkey(), kb = (*b)->rkey();
  EXPECT_NE(ka, kb);
  EXPECT_NE(ka, rail.pool->rkey());
  struct Case {
    const char* what;
    std::uint32_t key;
    std::uint64_t offset;
    std::uint32_t len;
    int status;
  };
  const int ok = IBV_WC_SUCCESS, refused = IBV_WC_REM_ACCESS_ERR;
  const std::vector<Case> cases = {
      {"its own run", ka, 1 * kMiB, 4096, ok},
      {"its run's last bytes", ka, 2 * kMiB - 100, 100, ok},
      {"past its run's end", ka, 2 * kMiB - 100, 200, refused},
      {"before its run", ka, 1 * kMiB - 1, 16, refused},
      {"the next run, another upload's", ka, 2 * kMiB, 4096, refused},
      {"the pool's own key", rail.pool->rkey(), 1 * kMiB, 4096, refused},
      {"the other key, its own run", kb, 2 * kMiB + 4096, 4096, ok},
  };
  int fill = 0x40;
  for (const Case& c : cases) {
    ++fill;
    std::vector<std::uint8_t> before(rail.at(0), rail.at(0) + 8 * kMiB);
    EXPECT_EQ(client.write(c.key, c.offset, c.len, fill), c.status) << c.what;
    if (c.status == ok) {
      EXPECT_TRUE(filled(rail.at(c.offset), c.len, fill)) << c.what;
      std::memset(before.data() + c.offset, fill, c.len);
    }
    EXPECT_EQ(std::memcmp(before.data(), rail.at(0), before.size()), 0) << c.what << ": other bytes changed";
  }
  a->reset();
  std::vector<std::uint8_t> kept(rail.at(kMiB), rail.at(2 * kMiB));
  EXPECT_EQ(client.write(ka, 1 * kMiB, 4096, 0x7E), refused) << "a dropped key still writes";
  EXPECT_EQ(std::memcmp(kept.data(), rail.at(kMiB), kMiB), 0);
  b->reset();
  EXPECT_EQ(client.write(kb, 2 * kMiB, 4096, 0x7F), refused);

  // Two uploads begun and ended: what they cost the device.
  EXPECT_EQ(counter("registrations") - regs, windows ? 0 : 2);
  EXPECT_EQ(counter("binds") - binds, windows ? 4 : 0);
}

// A key the device will not end (a window neither unbound nor deallocated, a registration not
// deregistered) says so, and still writes, as the device would let it; the next try ends it.
TEST_P(WriteKeysTest, AKeyTheDeviceCannotEndSaysSoUntilItCan) {
  const std::string device = GetParam();
  const bool windows = device == "w0";
  Rail rail(device);
  ASSERT_TRUE(rail.pool);
  auto keys = write_keys_for(rail.ctx, rail.gid, rail.pool);
  ASSERT_TRUE(keys);
  Client client(rail);
  auto k = keys->grant(3 * kMiB, kMiB);
  ASSERT_TRUE(k) << k.error().one_line();
  const std::uint32_t key = (*k)->rkey();
  const nlohmann::json refuse =
      windows ? nlohmann::json{{"device", device},
                               {"fail_op", {{"op", "bind"}, {"status", IBV_WC_MW_BIND_ERR}, {"count", 1}}},
                               {"fail_dealloc_mw", 1}}
              : nlohmann::json{{"device", device}, {"fail_dereg_mr", 1}};
  ASSERT_EQ(fake().inject(refuse, ::getpid()), 1u);
  EXPECT_FALSE((*k)->revoke()) << "a key the device kept was reported ended";
  EXPECT_EQ(client.write(key, 3 * kMiB, 4096, 0x51), IBV_WC_SUCCESS);
  EXPECT_TRUE((*k)->revoke());
  EXPECT_TRUE((*k)->revoke()) << "a second end of an ended key";
  std::memset(rail.at(3 * kMiB), 0x33, 4096);
  EXPECT_EQ(client.write(key, 3 * kMiB, 4096, 0x52), IBV_WC_REM_ACCESS_ERR);
  EXPECT_TRUE(filled(rail.at(3 * kMiB), 4096, 0x33));
  k->reset();
  auto again = keys->grant(3 * kMiB, kMiB);
  EXPECT_TRUE(again) << again.error().one_line();
}

INSTANTIATE_TEST_SUITE_P(Devices, WriteKeysTest, ::testing::Values("w0", "r0"),
                         [](const auto& i) { return std::string(i.param) == "w0" ? "windows" : "registrations"; });

class WindowKeysTest : public WriteKeysTest {
 protected:
  static Result<std::shared_ptr<WriteKeys>> keys_of(Rail& rail, std::size_t binders, std::size_t initial) {
    WindowSettings s;
    s.binders = binders;
    s.initial = initial;
    return window_keys(rail.ctx, rail.gid, rail.pool, s);
  }
};

// 1,000 uploads one after the other with four windows to start with: no key comes back, though
// each window's tag would come round after 128 uploads; the pool grows instead.
TEST_F(WindowKeysTest, KeysDoNotComeRoundSoon) {
  Rail rail("w0");
  ASSERT_TRUE(rail.pool);
  auto keys = keys_of(rail, 2, 4);
  ASSERT_TRUE(keys) << keys.error().one_line();
  const long long mws = counter("mws");
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto k = (*keys)->grant(static_cast<std::uint64_t>(i % 8) * kMiB, kMiB);
    ASSERT_TRUE(k) << k.error().one_line();
    EXPECT_TRUE(seen.insert((*k)->rkey()).second) << "key " << (*k)->rkey() << " came back at upload " << i;
  }
  EXPECT_GT(counter("mws"), mws) << "no window was added";
}

// A bind that fails gives no key and leaves the next grant working; an unbind that fails
// deallocates the window, which ends its key as well.
TEST_F(WindowKeysTest, AFailedBindOrUnbindLeavesNoKeyOpen) {
  Rail rail("w0");
  ASSERT_TRUE(rail.pool);
  auto keys = keys_of(rail, 1, 2);
  ASSERT_TRUE(keys) << keys.error().one_line();
  Client client(rail);
  const nlohmann::json fail_bind = {{"device", "w0"}, {"fail_op", {{"op", "bind"}, {"status", IBV_WC_MW_BIND_ERR}, {"count", 1}}}};

  ASSERT_EQ(fake().inject(fail_bind, ::getpid()), 1u);
  auto refused = (*keys)->grant(0, kMiB);
  EXPECT_FALSE(refused) << "a failed bind gave a key";
  auto k = (*keys)->grant(0, kMiB);
  ASSERT_TRUE(k) << "the binder did not recover: " << k.error().one_line();
  EXPECT_EQ(client.write((*k)->rkey(), 0, 4096, 0x21), IBV_WC_SUCCESS);

  const std::uint32_t key = (*k)->rkey();
  const long long mws = counter("mws");
  ASSERT_EQ(fake().inject(fail_bind, ::getpid()), 1u);
  k->reset();  // its unbind fails
  EXPECT_EQ(counter("mws"), mws - 1) << "the window that could not be unbound was not deallocated";
  std::memset(rail.at(0), 0x33, 4096);
  EXPECT_EQ(client.write(key, 0, 4096, 0x22), IBV_WC_REM_ACCESS_ERR);
  EXPECT_TRUE(filled(rail.at(0), 4096, 0x33));
  auto again = (*keys)->grant(0, kMiB);
  EXPECT_TRUE(again) << again.error().one_line();
}

}  // namespace
}  // namespace vantu::rdma::keys
