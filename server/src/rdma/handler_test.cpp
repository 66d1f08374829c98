// The parts of the RDMA data path that need no device: work-request ids, the choice of a DC
// initiator, the DC peer bookkeeping, the flow labels of a peer's address handles, and the queues
// and scheduling of the pipeline's threads.
#include "server/src/rdma/handler.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/rdma/bounded_queue.hpp"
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
  // Every removal ends the connection's uploads.
  std::vector<std::uint64_t> ended;
  dp.connection_ended = [&](std::uint64_t id) { ended.push_back(id); };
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
  const std::vector<std::uint64_t> want = {77, 5, 5, 6};
  EXPECT_EQ(ended, want);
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

// ---- pipeline queues ---------------------------------------------------------------------------

// Receivers wait far longer than the test's deadlines, so a missed wake-up fails the test instead
// of only slowing it.
constexpr auto kLongWait = std::chrono::seconds(30);
constexpr auto kDeadline = std::chrono::seconds(10);

// Several items sent at once reach as many waiting receivers at the same time: each receiver that
// leaves items behind wakes the next. Each receiver holds its item until all three hold one, so
// items left for a single receiver to take one after another would never get there.
TEST(RdmaBoundedQueue, ItemsSentTogetherReachParallelReceivers) {
  h::BoundedQueue<int> q(16);
  std::latch all_hold(3);
  std::atomic<int> waiting{0};
  std::vector<std::future<int>> got;
  for (int r = 0; r < 3; ++r)
    got.push_back(std::async(std::launch::async, [&] {
      int v = -1;
      ++waiting;
      if (q.receive(v, kLongWait) != h::BoundedQueue<int>::Got::Item) return -1;
      all_hold.count_down();
      all_hold.wait();
      return v;
    }));
  while (waiting.load() < 3) std::this_thread::yield();
  std::vector<int> items = {1, 2, 3};
  EXPECT_EQ(q.send_all(items), 3u);
  EXPECT_TRUE(items.empty());
  std::multiset<int> seen;
  for (auto& f : got) {
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready) << "a receiver never got its item";
    seen.insert(f.get());
  }
  EXPECT_EQ(seen, (std::multiset<int>{1, 2, 3}));
}

// More items than the queue holds: the sender wakes the receiver before it waits for room, and
// everything arrives in order. A closed queue refuses what is left and keeps it with the caller.
TEST(RdmaBoundedQueue, SendAllWaitsForRoomAndStopsAtClose) {
  {
    h::BoundedQueue<int> q(2);
    auto receiver = std::async(std::launch::async, [&] {
      std::vector<int> out;
      int v = 0;
      while (out.size() < 7 && q.receive(v, kLongWait) == h::BoundedQueue<int>::Got::Item) out.push_back(v);
      return out;
    });
    std::vector<int> items = {0, 1, 2, 3, 4, 5, 6};
    auto sent = std::async(std::launch::async, [&] { return q.send_all(items); });
    ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready) << "the sender waited for room for ever";
    EXPECT_EQ(sent.get(), 7u);
    ASSERT_EQ(receiver.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(receiver.get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  }
  {
    h::BoundedQueue<int> q(2);
    std::vector<int> items = {7, 8, 9, 10};
    auto sent = std::async(std::launch::async, [&] { return q.send_all(items); });
    // The first two fit; the sender then waits for room until the queue closes.
    while (q.size() < 2) std::this_thread::yield();
    q.close();
    int v = 0;
    ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(sent.get(), 2u);
    EXPECT_EQ(items, (std::vector<int>{9, 10}));
    // What was queued before the close is still handed out; then the queue reports it is closed.
    EXPECT_EQ(q.receive(v, kLongWait), h::BoundedQueue<int>::Got::Item);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(q.receive(v, kLongWait), h::BoundedQueue<int>::Got::Item);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(q.receive(v, kLongWait), h::BoundedQueue<int>::Got::Closed);
    std::vector<int> late = {11};
    EXPECT_EQ(q.send_all(late), 0u);
    EXPECT_EQ(late, (std::vector<int>{11}));
  }
}

// A pipeline thread asks for short slices and keeps what the operator chose: its nice value, and
// a policy other than the default one.
TEST(RdmaPipelineThreads, ShortSlicesKeepNiceAndPolicy) {
  struct Case {
    const char* what;
    int policy;
    int nice;
    bool slice_changes;
  };
  const Case cases[] = {{"default policy, reniced", SCHED_OTHER, 7, true}, {"batch policy", SCHED_BATCH, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Seen {
      int policy = -1, nice = -100;
      long long slice = -1;  // -1: the kernel does not show it
    } seen;
    std::thread([&] {
      sched_param p{};
      ASSERT_EQ(::sched_setscheduler(0, c.policy, &p), 0);
      ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, c.nice), 0);
      h::shorten_time_slice();
      seen.policy = ::sched_getscheduler(0);
      seen.nice = ::getpriority(PRIO_PROCESS, 0);
      std::ifstream in("/proc/thread-self/sched");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("se.slice", 0) == 0) seen.slice = std::stoll(line.substr(line.find(':') + 1));
    }).join();
    EXPECT_EQ(seen.policy, c.policy);
    EXPECT_EQ(seen.nice, c.nice);
    if (seen.slice >= 0) {
      if (c.slice_changes) EXPECT_EQ(seen.slice, 100000);
      else EXPECT_NE(seen.slice, 100000);
    }
  }
}

}  // namespace
