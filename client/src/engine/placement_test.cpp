/*
 * Checks the placement functions against the hash library directly, then against each other and
 * against the properties of rendezvous hashing: few keys move when the list changes, and list
 * order does not matter for distinct identities. Several cases run generated keys through a small
 * list and compare the winners. The last test shares a ServerList between a writing thread and a
 * reading one to see that a replacement is atomic.
 */
#include "client/src/engine/placement.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace vantu_client::engine {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<ServerEntry> servers(std::initializer_list<const char*> addrs) {
  std::vector<ServerEntry> v;
  // Identity and address are the same string here, so comparing addresses also tells which
  // identity won.
  for (const char* a : addrs) v.push_back({a, a});
  return v;
}

std::string key(int i) { return "kv-block-" + std::to_string(i); }

TEST(Placement, ScoresAreSeededXxh3AndStableAcrossProcesses) {
  // Fixed figures: every client, whatever the process or host, must place a key the same way.
  EXPECT_EQ(key_hash(bytes("")), 0x2D06800538D394C2ull);
  // An empty std::string gives a non-null pointer, and with length 0 it must hash like a null one.
  EXPECT_EQ(key_hash(bytes("")), XXH3_64bits(nullptr, 0));
  const std::uint64_t kh = key_hash(bytes("hello"));
  // 13 is the literal's length without its terminating zero, which must not enter the hash.
  EXPECT_EQ(server_score(kh, "10.0.0.1:9900"), XXH3_64bits_withSeed("10.0.0.1:9900", 13, kh));
  // Long inputs take XXH3's long path with the seed-derived secret: still the seeded function.
  std::string long_id(300, 'n');
  EXPECT_EQ(server_score(kh, long_id), XXH3_64bits_withSeed(long_id.data(), long_id.size(), kh));
}

TEST(Placement, AllThreeAgreeWithoutDuplicates) {
  auto list = servers({"a:1", "b:1", "c:1", "d:1", "e:1"});
  for (int i = 0; i < 500; ++i) {
    std::string k = key(i);
    auto ranked = ranked_of(list, bytes(k));
    ASSERT_EQ(ranked.size(), list.size());
    auto p = primary_of(list, bytes(k));
    auto t = top_two_of(list, bytes(k));
    ASSERT_TRUE(p && t && t->runner_up);
    EXPECT_EQ(*p, ranked[0]);
    EXPECT_EQ(t->best, ranked[0]);
    EXPECT_EQ(*t->runner_up, ranked[1]);
    const std::uint64_t kh = key_hash(bytes(k));
    for (std::size_t j = 1; j < ranked.size(); ++j)
      EXPECT_GE(server_score(kh, ranked[j - 1].identity), server_score(kh, ranked[j].identity));
  }
}

TEST(Placement, EmptyAndSingleLists) {
  std::vector<ServerEntry> none;
  EXPECT_FALSE(primary_of(none, bytes("k")));
  EXPECT_FALSE(top_two_of(none, bytes("k")));
  EXPECT_TRUE(ranked_of(none, bytes("k")).empty());
  auto one = servers({"only:1"});
  // The empty key is a key like any other and still gets a server.
  auto t = top_two_of(one, bytes(""));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->best.address, "only:1");
  EXPECT_FALSE(t->runner_up);
  EXPECT_EQ(primary_of(one, bytes(""))->address, "only:1");
}

TEST(Placement, AddingAServerMovesOnlyTheKeysItWins) {
  auto before = servers({"a:1", "b:1", "c:1"});
  auto after = before;
  after.push_back({"d:1", "d:1"});
  int moved = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string k = key(i);
    auto old_p = primary_of(before, bytes(k))->address;
    auto new_p = primary_of(after, bytes(k))->address;
    if (old_p != new_p) {
      // The scores of a, b and c do not depend on d, so a key can only change hands by going to d.
      EXPECT_EQ(new_p, "d:1");
      ++moved;
    }
    // Removing a server sends its keys to their runner-up, nobody else's move.
    auto t = top_two_of(after, bytes(k));
    if (t->best.address == "d:1") {
      EXPECT_EQ(new_p, "d:1");
    }
    // Indexes 0, 2 and 3 are a, c and d: the enlarged list less b.
    std::vector<ServerEntry> without_b = {after[0], after[2], after[3]};
    auto wb = primary_of(without_b, bytes(k))->address;
    if (new_p != "b:1") {
      EXPECT_EQ(wb, new_p);
    } else {
      EXPECT_EQ(wb, t->runner_up->address);
    }
  }
  // Roughly a quarter of the keys: far from none, far from all.
  EXPECT_GT(moved, 700);
  EXPECT_LT(moved, 1300);
}

TEST(Placement, ReorderingDistinctIdentitiesChangesNothing) {
  auto list = servers({"a:1", "b:1", "c:1", "d:1"});
  auto rev = list;
  std::reverse(rev.begin(), rev.end());
  for (int i = 0; i < 300; ++i) {
    std::string k = key(i);
    EXPECT_EQ(primary_of(list, bytes(k)), primary_of(rev, bytes(k)));
    EXPECT_EQ(ranked_of(list, bytes(k)), ranked_of(rev, bytes(k)));
  }
}

TEST(Placement, TieRulesWithDuplicatedIdentities) {
  // Two entries share one identity but carry different addresses, so we can see which one wins:
  // primary lets the later win, top_two and ranked keep the earlier first.
  std::vector<ServerEntry> list = {{"node", "first:1"}, {"other", "o:1"}, {"node", "second:1"}};
  int node_wins = 0;
  for (int i = 0; i < 400; ++i) {
    std::string k = key(i);
    auto ranked = ranked_of(list, bytes(k));
    auto t = top_two_of(list, bytes(k));
    auto p = primary_of(list, bytes(k));
    EXPECT_EQ(t->best, ranked[0]);
    EXPECT_EQ(*t->runner_up, ranked[1]);
    // Equal identities give equal scores, so the two node entries are neighbours: places 0 and 1
    // when node beats other, places 1 and 2 when it does not.
    if (ranked[0].identity == "node") {
      ++node_wins;
      EXPECT_EQ(ranked[0].address, "first:1");
      EXPECT_EQ(ranked[1].address, "second:1");
      EXPECT_EQ(p->address, "second:1");
    } else {
      EXPECT_EQ(p->address, "o:1");
      EXPECT_EQ(ranked[1].address, "first:1");
      EXPECT_EQ(ranked[2].address, "second:1");
    }
  }
  // Without one win for node the tie checks above would never have run.
  EXPECT_GT(node_wins, 0);
  // The same server string twice: both placements name it, and the pair is consecutive.
  auto dup = servers({"s:1", "s:1"});
  auto t = top_two_of(dup, bytes("x"));
  EXPECT_EQ(t->best.address, "s:1");
  EXPECT_EQ(t->runner_up->address, "s:1");
}

TEST(Placement, LongCommonPrefixKeysPlaceIndependently) {
  auto list = servers({"a:1", "b:1", "c:1"});
  std::string prefix(500, 'p');
  std::set<std::string> winners;
  // Only the last one or two of 501 or 502 bytes differ, so a hash that ignored the tail would
  // yield one winner.
  for (int i = 0; i < 64; ++i) winners.insert(primary_of(list, bytes(prefix + std::to_string(i)))->address);
  EXPECT_EQ(winners.size(), 3u);
}

TEST(Placement, ReplacementIsSeenWhole) {
  ServerList list(servers({"a:1", "b:1"}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      list.replace(i % 2 ? servers({"a:1", "b:1"}) : servers({"x:1", "y:1"}));
  });
  for (int i = 0; i < 20000; ++i) {
    auto r = list.ranked_servers(bytes(key(i)));
    ASSERT_EQ(r.size(), 2u);
    // The first letter tells the lists apart: a or b is one, x or y the other, and a mix such as a
    // with y means a torn read.
    const bool old_list = r[0].address[0] == 'a' || r[0].address[0] == 'b';
    const bool old_second = r[1].address[0] == 'a' || r[1].address[0] == 'b';
    EXPECT_EQ(old_list, old_second);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vantu_client::engine
