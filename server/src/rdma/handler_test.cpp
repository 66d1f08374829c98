// The parts of the RDMA data path that need no device: work-request ids, the choice of a DC
// initiator, the DC peer bookkeeping and the flow labels of a peer's address handles.
#include "server/src/rdma/handler.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/src/rdma/rail_paths.hpp"

namespace {

namespace h = vantu::rdma::handler;
namespace srv = vantu::rdma::server;

TEST(RdmaWrId, EncodesConnectionAndBuffer) {
  const struct {
    std::uint64_t conn, buf, want;
  } cases[] = {
      {(1ull << 40) + 1, 3, 0x100000000010003ull},
      {1, 0, 0x10000},
      {(1ull << 48) - 1, 65535, ~0ull},
  };
  for (const auto& c : cases) {
    const std::uint64_t id = h::encode_wr_id(c.conn, c.buf);
    EXPECT_EQ(id, c.want);
    EXPECT_EQ(id >> 16, c.conn);
    EXPECT_EQ(id & 0xFFFF, c.buf);
  }
  // Server-issued ids live above every receive id of a connection below 2^47.
  EXPECT_GE(h::next_wr_id().load(), h::kFirstServerWrId);
  EXPECT_LT(h::encode_wr_id((1ull << 47) - 1, 3), h::kFirstServerWrId);
}

std::shared_ptr<srv::DciPool> pool_of(std::size_t n) {
  auto p = std::make_shared<srv::DciPool>();
  for (std::size_t i = 0; i < n; ++i) p->initiators.push_back(std::make_unique<srv::Dci>());
  return p;
}

TEST(RdmaDciPool, FirstPassSkipsBusyInitiators) {
  auto p = pool_of(4);
  p->round_robin = 1;
  p->initiators[1]->lock = 1;
  p->initiators[2]->lock = 1;
  std::size_t idx = 99;
  srv::Dci* d = srv::acquire_dci(*p, idx);
  ASSERT_EQ(d, p->initiators[3].get());
  EXPECT_EQ(idx, 3u);
  srv::release_dci(*d);
  EXPECT_EQ(p->initiators[3]->lock.load(), 0);
}

TEST(RdmaDciPool, AllBusyWaitsForTheFirstFromTheStart) {
  auto p = pool_of(3);
  p->round_robin = 2;
  for (auto& d : p->initiators) d->lock = 1;
  std::atomic<srv::Dci*> got{nullptr};
  std::size_t idx = 99;
  std::thread t([&] { got = srv::acquire_dci(*p, idx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), nullptr);
  srv::release_dci(*p->initiators[2]);
  t.join();
  EXPECT_EQ(got.load(), p->initiators[2].get());
  EXPECT_EQ(idx, 2u);
}

TEST(RdmaDciPool, DeadInitiatorsAreNeverChosen) {
  auto p = pool_of(3);
  p->initiators[0]->dead = true;
  p->initiators[1]->dead = true;
  std::size_t idx = 0;
  for (int i = 0; i < 4; ++i) {
    srv::Dci* d = srv::acquire_dci(*p, idx);
    ASSERT_EQ(d, p->initiators[2].get());
    srv::release_dci(*d);
  }
  p->initiators[2]->dead = true;
  EXPECT_EQ(srv::acquire_dci(*p, idx), nullptr);
  auto empty = pool_of(0);
  EXPECT_EQ(srv::acquire_dci(*empty, idx), nullptr);
}

TEST(RdmaDcPeers, LastAttachmentDropsThePeer) {
  h::RdmaDataPath dp;
  const std::uint8_t gid[16] = {0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const h::PeerKey key = h::peer_key(gid, 0);
  auto set = std::make_shared<h::AhSet>();
  auto peer = std::make_shared<h::DcPeer>();
  peer->attachments = 2;
  peer->handles = set;
  dp.dc_peers.insert(key, peer);
  for (std::uint64_t id : {5, 6}) dp.dc_attachments.insert(id, std::make_shared<h::DcAttachment>(h::DcAttachment{set, 1, 2, key}));
  set.reset();
  h::remove_connection(dp, 77);  // unknown: nothing changes
  EXPECT_EQ(dp.dc_peers.size(), 1u);
  h::remove_connection(dp, 5);
  ASSERT_EQ(dp.dc_peers.size(), 1u);
  EXPECT_EQ((*dp.dc_peers.get(key))->attachments, 1u);
  h::remove_connection(dp, 5);  // twice: the count is not taken again
  EXPECT_EQ((*dp.dc_peers.get(key))->attachments, 1u);
  h::remove_connection(dp, 6);
  EXPECT_EQ(dp.dc_peers.size(), 0u);
  EXPECT_EQ(dp.dc_attachments.size(), 0u);
}

TEST(RdmaDcPeers, FlowLabelsAreDistinctAndStable) {
  const std::uint8_t a[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const std::uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
  std::set<std::uint32_t> seen;
  for (unsigned i = 0; i < 8; ++i) {
    const std::uint32_t l = vantu::rdma::fabric::dc_flow_label(a, i);
    EXPECT_GE(l, 1u);
    EXPECT_LE(l, 16383u);
    EXPECT_EQ(l, vantu::rdma::fabric::dc_flow_label(a, i));
    seen.insert(l);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_NE(vantu::rdma::fabric::dc_flow_label(a, 0), vantu::rdma::fabric::dc_flow_label(b, 0));
}

class NoMr final : public vantu::rdma::memory::MemoryRegistration {
 public:
  std::uint32_t lkey() const override { return 1; }
  std::uint32_t rkey() const override { return 2; }
};

TEST(RdmaTransfer, LimitsAreCheckedBeforeAnythingIsPosted) {
  auto region = vantu::rdma::memory::allocate_shared_region(1u << 20, 4096);
  ASSERT_TRUE(region);
  h::RdmaDataPath dp;
  dp.registration = std::make_shared<vantu::rdma::memory::SharedMemoryPool>(*region, std::make_shared<NoMr>(), nullptr);
  const struct {
    std::uint64_t slab, len;
    const char* want;
  } cases[] = {
      {0, 1ull << 32, "local_len 4294967296 exceeds max RDMA transfer size"},
      {1ull << 60, 64, "slab offset overflow"},
      {256, 1, "local range 1048576+1 is outside the registered region of 1048576 bytes"},
      {255, 8192, "local range 1044480+8192 is outside the registered region of 1048576 bytes"},
      {0, 0xFFFFFFFFull, "local range 0+4294967295 is outside the registered region of 1048576 bytes"},
      {255, 4096, "connection not found"},
  };
  for (const auto& c : cases) {
    for (bool read : {true, false}) {
      auto st = read ? h::post_rdma_read(dp, 7, c.slab, c.len, 0x1000, 9) : h::post_rdma_write(dp, 7, c.slab, c.len, 0x1000, 9);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
