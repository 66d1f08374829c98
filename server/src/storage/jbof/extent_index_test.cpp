#include "server/src/storage/jbof/extent_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/src/storage/jbof/le.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof {
namespace {

class ExtentIndexTest : public ::testing::Test {
 protected:
  static constexpr int kDrives = 4;
  void SetUp() override {
    for (int d = 0; d < kDrives; ++d) {
      paths_.push_back(dir_.image("t" + std::to_string(d), 16 << 20));
      auto t = BTree::create(*open_buffered(paths_.back()), 0, 0);
      ASSERT_TRUE(t);
      (*t)->set_composite_keys(true);
      trees_.push_back(std::move(*t));
      failed_[d] = false;
    }
  }
  static BTreeEntry rec(std::uint64_t block, std::uint32_t chunk, std::uint32_t slot, std::uint32_t drive) {
    return BTreeEntry{block, slot, 100 + slot, block + chunk, 0, drive, chunk, 0xAA00 + slot};
  }
  std::vector<DriveView> views(bool direct = true) {
    std::vector<DriveView> v;
    for (int d = 0; d < kDrives; ++d) v.push_back({trees_[d].get(), direct, &failed_[d]});
    return v;
  }

  testing::TempDir dir_;
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<BTree>> trees_;
  std::atomic<bool> failed_[kDrives];
  ExtentIndex index_;
  DriveHints hints_;
};

TEST_F(ExtentIndexTest, InMemoryModeAnswersOnlyFromTheIndex) {
  ASSERT_TRUE(trees_[3]->insert(rec(10, 1, 5, 3)));
  auto v = views();
  EXPECT_EQ(*lookup_extent(index_, hints_, IndexMode::InMemory, v, 10, 1), std::nullopt);
  index_.insert({10, 1}, Extent{9, 1, 2, 1});
  EXPECT_EQ(*lookup_extent(index_, hints_, IndexMode::InMemory, v, 10, 1), (Extent{9, 1, 2, 1}));
}

TEST_F(ExtentIndexTest, DirectModeSearchesNaturalDriveThenOthersAndRecordsHint) {
  // Chunk (10, 1): placement key 11, natural drive 3, but stored on drive 0.
  ASSERT_TRUE(trees_[0]->insert(rec(10, 1, 5, 0)));
  auto v = views();
  const auto misses3 = trees_[3]->cache_hits() + trees_[3]->cache_misses();
  auto e = lookup_extent(index_, hints_, IndexMode::BTreeDirect, v, 10, 1);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, (Extent{5, 105, 0xAA05, 0}));
  EXPECT_EQ(hints_.get(11), 0);
  EXPECT_GT(trees_[3]->cache_hits() + trees_[3]->cache_misses(), misses3);
  const auto touched1 = trees_[1]->cache_hits() + trees_[1]->cache_misses();
  const auto touched3 = trees_[3]->cache_hits() + trees_[3]->cache_misses();
  ASSERT_TRUE(**lookup_extent(index_, hints_, IndexMode::BTreeDirect, v, 10, 1) == (Extent{5, 105, 0xAA05, 0}));
  EXPECT_EQ(trees_[1]->cache_hits() + trees_[1]->cache_misses(), touched1) << "the hint answers directly";
  EXPECT_EQ(trees_[3]->cache_hits() + trees_[3]->cache_misses(), touched3);

  // A failed drive is never searched, even when a hint names it.
  failed_[0] = true;
  EXPECT_EQ(*lookup_extent(index_, hints_, IndexMode::BTreeDirect, v, 10, 1), std::nullopt);
  EXPECT_EQ(*lookup_extent(index_, hints_, IndexMode::BTreeDirect, v, 1ull << 48, 0), std::nullopt);
}

TEST_F(ExtentIndexTest, ScanRebuildsStateAndDropsAliasingRecords) {
  BTree& t = *trees_[2];
  ASSERT_TRUE(t.insert(rec(2, 0, 0, 2)));    // natural drive 2
  ASSERT_TRUE(t.insert(rec(5, 0, 1, 2)));    // placement 5 -> natural 1: hint
  ASSERT_TRUE(t.insert(rec(6, 0, 50, 2)));   // slot beyond the drive's 10 slots
  ASSERT_TRUE(t.insert(rec(10, 0, 3, 2)));   // two different chunks on slot 3 (a torn leaf)
  ASSERT_TRUE(t.insert(rec(14, 0, 3, 2)));
  ASSERT_TRUE(t.flush());
  Bitmap bm(10);
  auto fl = *FreeList::make(10);
  ASSERT_TRUE(scan_extent_leaves(t, bm, *fl, 2, kDrives, hints_, index_));
  EXPECT_EQ(index_.size(), 2u);
  EXPECT_EQ(index_.get({2, 0}), (Extent{0, 100, 0xAA00, 2}));
  EXPECT_EQ(index_.get({5, 0}), (Extent{1, 101, 0xAA01, 2}));
  EXPECT_FALSE(index_.get({10, 0}));
  EXPECT_FALSE(index_.get({14, 0}));
  EXPECT_EQ(hints_.get(5), 2);
  EXPECT_FALSE(hints_.get(2));
  EXPECT_EQ(bm.count(), 3u);  // slots 0, 1 and the contested 3 stay allocated
  EXPECT_TRUE(bm.get(3));
  EXPECT_EQ(fl->free_count(), 7u);
  EXPECT_TRUE(fl->is_allocated(3));

  ASSERT_TRUE(release_uncommitted(t, bm, *fl, index_, 5, 0, 1));
  EXPECT_FALSE(index_.get({5, 0}));
  EXPECT_FALSE(bm.get(1));
  EXPECT_FALSE(fl->is_allocated(1));
  EXPECT_EQ(*t.find(*extent_key(5, 0)), std::nullopt);
  EXPECT_EQ(t.entry_count(), 4u);

  index_.insert({77, 0}, Extent{4, 1, 1, 2});
  hints_.insert(77, 2);
  fl->take(4);
  discard_new_extent(index_, hints_, *fl, 77, 0, 4);
  EXPECT_FALSE(index_.get({77, 0}));
  EXPECT_FALSE(hints_.get(77));
  EXPECT_FALSE(fl->is_allocated(4));

  index_.insert({90, 0}, Extent{1, 1, 1, 1});
  EXPECT_EQ(drop_index_entries(index_, 2), 1u);
  EXPECT_EQ(index_.size(), 1u);
  EXPECT_EQ(drop_drive_hints(hints_, 2), 1u);
}

TEST_F(ExtentIndexTest, KeyPages) {
  auto drive = DriveHandle::open(dir_.image("d.img", 64 << 20));
  ASSERT_TRUE(drive);
  Superblock sb = Superblock::make(1 << 20, drive->size_bytes, 0, 1);
  std::vector<std::uint8_t> key(700);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(write_key_page(*drive, sb, 3, 1234, 0xBEEF, 1 << 20, key));
  auto k = read_key_page(*drive, sb, 3);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->block_id, 1234u);
  EXPECT_EQ(k->chunk0_crc, 0xBEEFu);
  EXPECT_EQ(k->value_len, 1u << 20);
  EXPECT_EQ(k->key, std::vector<std::uint8_t>(key.begin(), key.begin() + 512));

  // A length field of 600 (or any damage) reads as no key, never as an error.
  const std::uint64_t off = sb.key_region_offset + 3 * 4096;
  std::uint8_t len[2];
  le::put16(len, 600);
  testing::write_file_bytes(drive->path, off + 12, len, 2);
  EXPECT_EQ(*read_key_page(*drive, sb, 3), KeyRecord{});
  EXPECT_EQ(*read_key_page(*drive, sb, 4), KeyRecord{});

  auto bad = read_key_page(*drive, sb, sb.total_slots);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), fmt::format("invalid slot {}, max is {}", sb.total_slots, sb.total_slots));
  Superblock wrap = sb;
  wrap.key_region_offset = ~0ull - 4096;
  EXPECT_EQ(write_key_page(*drive, wrap, 2, 1, 1, 1, key).error().message(), "offset calculation overflow for slot 2");
}

}  // namespace
}  // namespace vantu::storage::jbof
