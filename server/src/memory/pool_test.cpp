/*
 * Checks the allocator's placement and merge rules on small index ranges, then the pool on real
 * mappings. The allocator tests compare the free-run list after their operations, so a missed
 * merge or a misplaced run shows directly. The pool tests go through the factory functions and
 * cover rounding, unit conversion, error texts and zeroed memory.
 */
#include "server/src/memory/pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vantu::memory::pool {
namespace {

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(SlabAllocator, PlacementTable) {
  // Each step: slabs asked, expected start (or none), expected free runs afterwards.
  struct Step {
    std::uint64_t n;
    std::optional<std::uint64_t> start;
    Runs free_after;
  };
  SlabAllocator a(8);
  const std::vector<Step> steps = {
      {1, 7, {{0, 7}}},          // single slabs from the top of the highest free run
      {3, 0, {{3, 4}}},          // longer runs take the head of the best fit
      {1, 6, {{3, 3}}},
      {4, std::nullopt, {{3, 3}}},
      {3, 3, {}},
      {1, std::nullopt, {}},
  };
  // The steps share one allocator, so each expectation rests on the runs left by the steps before
  // it.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.n);
    EXPECT_EQ(a.allocate(s.n), s.start);
    EXPECT_EQ(a.free_runs(), s.free_after);
  }
  // The four steps that succeed take 1 + 3 + 1 + 3 slabs, the whole range.
  EXPECT_EQ(a.allocated_slabs(), 8u);
  EXPECT_EQ(a.largest_free_run(), 0u);
}

TEST(SlabAllocator, BestFitPrefersShortestThenLowest) {
  SlabAllocator a(25);
  // Carve free runs (0,3), (10,3), (20,5).
  for (std::uint64_t n : {3, 7, 3, 7, 5}) ASSERT_TRUE(a.allocate(n));
  // The five runs start at 0, 3, 10, 13 and 20. The 7-slab runs at 3 and 13 stay allocated and
  // keep the freed ones from merging.
  ASSERT_TRUE(a.free(0));
  ASSERT_TRUE(a.free(10));
  ASSERT_TRUE(a.free(20));
  ASSERT_EQ(a.free_runs(), (Runs{{0, 3}, {10, 3}, {20, 5}}));
  EXPECT_EQ(a.allocate(3), 0u);
  // Only (20, 5) can hold 4 slabs, and its remainder becomes (24, 1).
  EXPECT_EQ(a.allocate(4), 20u);
  EXPECT_EQ(a.free_runs(), (Runs{{10, 3}, {24, 1}}));
}

TEST(SlabAllocator, FreeMergesNeighboursAndCountsDoubleFrees) {
  SlabAllocator a(9);
  ASSERT_EQ(a.allocate(3), 0u);
  ASSERT_EQ(a.allocate(3), 3u);
  ASSERT_EQ(a.allocate(3), 6u);
  ASSERT_TRUE(a.free(0));
  ASSERT_TRUE(a.free(6));
  EXPECT_EQ(a.free_runs(), (Runs{{0, 3}, {6, 3}}));
  EXPECT_TRUE(a.free(3));  // between two free runs: one run covering all three
  EXPECT_EQ(a.free_runs(), (Runs{{0, 9}}));
  EXPECT_EQ(a.allocated_slabs(), 0u);

  ASSERT_EQ(a.allocate(4), 0u);
  EXPECT_FALSE(a.free(1));  // inside a run, not its first slab
  EXPECT_TRUE(a.free(0));
  EXPECT_FALSE(a.free(0));  // second free of the same run
  // The two misses are slab 1 and the repeated slab 0; neither changes the free runs or the
  // allocated count.
  EXPECT_EQ(a.double_free_count(), 2u);
  EXPECT_EQ(a.allocated_slabs(), 0u);
  EXPECT_EQ(a.free_runs(), (Runs{{0, 9}}));
}

TEST(SlabAllocator, FreeManyMergesAndReportsMisses) {
  SlabAllocator a(6);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.allocate(2));
  std::vector<std::uint64_t> missed;
  // Slab 3 lies inside the run that starts at 2, so it is the one miss. Freeing 2 last finds (0,
  // 2) and (4, 2) already free and joins all six slabs.
  const std::vector<std::uint64_t> starts = {0, 3, 4, 2};
  a.free_many(starts, missed);
  EXPECT_EQ(missed, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(a.double_free_count(), 1u);
  EXPECT_EQ(a.free_runs(), (Runs{{0, 6}}));
}

TEST(SlabAllocator, OversizedAndEmpty) {
  SlabAllocator a(4);
  EXPECT_FALSE(a.allocate(5));
  // With no slabs, a request for 1 exceeds the total and is refused before the free map is looked
  // at.
  SlabAllocator none(0);
  EXPECT_FALSE(none.allocate(1));
  EXPECT_EQ(none.largest_free_run(), 0u);
  EXPECT_TRUE(none.free_runs().empty());
}

TEST(SlabPool, RoundsToWholeSlabsAndReportsReadings) {
  auto pool = SlabPool::create(10 * 1024 + 100, 1024);
  ASSERT_TRUE(pool);
  auto& p = **pool;
  EXPECT_EQ(p.total_slabs(), 10u);
  EXPECT_EQ(p.total_bytes(), 10u * 1024 + 100);  // the remainder counts in the region
  struct Case {
    std::uint64_t len, slabs;
  };
  std::uint64_t used = 0;
  // Length 0 still takes one slab, and 1025 needs a second slab for its last byte.
  for (auto c : {Case{0, 1}, Case{1024, 1}, Case{1025, 2}}) {
    auto run = p.allocate(c.len);
    ASSERT_TRUE(run) << c.len;
    EXPECT_EQ(run->len, c.slabs * 1024) << c.len;
    EXPECT_EQ(run->offset, run->slab_index * 1024);
    EXPECT_EQ(run->rkey, 0u);
    used += c.slabs;
  }
  EXPECT_EQ(p.allocated_slabs(), used);
  EXPECT_EQ(p.used_bytes(), used * 1024);
  EXPECT_FALSE(p.free(9999));  // a plain pool counts a double free without logging
  EXPECT_EQ(p.double_free_count(), 1u);
}

TEST(SlabPool, RegionIsZeroedAndCopyOutReadsIt) {
  auto pool = SlabPool::create(4 * 4096, 4096);
  ASSERT_TRUE(pool);
  auto run = (*pool)->allocate(10);
  ASSERT_TRUE(run);
  std::memcpy((*pool)->base() + run->offset, "0123456789", 10);
  char out[4] = {};
  (*pool)->copy_out(run->offset + 3, 4, out);
  EXPECT_EQ(std::string(out, 4), "3456");
  // The 0xff fill proves that the zeros come from the copy. The value above went to slab 3, the
  // top one, so slab 0 is still untouched.
  std::vector<std::uint8_t> other(4096, 0xff);
  (*pool)->copy_out(0, 4096, other.data());
  EXPECT_EQ(other, std::vector<std::uint8_t>(4096, 0));
}

TEST(SlabPool, ARegionTheSystemCannotMapIsAnError) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;  // an exbibyte
  auto pool = SlabPool::create(kHuge, 4096);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "Failed to allocate memory: cannot obtain 1152921504606846976 bytes");
}

TEST(SlabPool, CreateFromUnits) {
  auto zero = create_slab_pool(1, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "slab size must be > 0");
  auto empty = create_slab_pool(0, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->total_slabs(), 0u);
  // Even a zero-length value needs one slab, which this pool does not have.
  EXPECT_FALSE((*empty)->allocate(0));
  auto pool = create_slab_pool(1, 128);
  ASSERT_TRUE(pool);
  // 1 GiB is 1024 MiB, which makes 8 slabs of 128 MiB; a single slab then comes from the top,
  // index 7.
  EXPECT_EQ((*pool)->total_slabs(), 8u);
  EXPECT_EQ((*pool)->allocate(1)->slab_index, 7u);
}

}  // namespace
}  // namespace vantu::memory::pool
