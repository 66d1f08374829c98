#include "server/src/storage/jbof/bitmap.hpp"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "server/src/storage/jbof/le.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof {
namespace {

std::vector<std::uint32_t> drain(FreeList& f) {
  std::vector<std::uint32_t> out;
  while (auto s = f.allocate(0)) out.push_back(*s);
  return out;
}

TEST(FreeListTest, OrderAndExhaustion) {
  auto empty = *FreeList::make(0);
  auto r = empty->allocate(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no free slots on device 4");

  auto f = *FreeList::make(3);
  EXPECT_EQ(drain(*f), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(f->free_count(), 0u);
  f->release(1);
  f->release(0);
  EXPECT_EQ(*f->allocate(0), 0u);  // last in, first out
  EXPECT_EQ(*f->allocate(0), 1u);

  auto g = *FreeList::make(5);
  g->release(2);  // already free
  g->release(5);  // out of range
  EXPECT_EQ(g->free_count(), 5u);
  EXPECT_EQ(drain(*g).size(), 5u);
  g->release(3);
  g->release(3);  // a double release is pushed once
  EXPECT_EQ(g->free_count(), 1u);
  EXPECT_EQ(drain(*g), (std::vector<std::uint32_t>{3}));

  EXPECT_EQ(FreeList::make(0xFFFFFFFFull).error(), "total_slots must be < u32::MAX");
}

TEST(FreeListTest, ResetAllFreeHandsOutFromSlotZeroUnderANewHeadTag) {
  auto f = *FreeList::make(5);
  ASSERT_EQ(*f->allocate(0), 0u);
  ASSERT_EQ(*f->allocate(0), 1u);
  f->release(0);
  ASSERT_EQ(*f->allocate(0), 0u);
  ASSERT_EQ(*f->allocate(0), 2u);  // 0, 1 and 2 taken; 3 and 4 free
  const std::uint64_t tag = f->head_tag();
  f->reset_all_free();
  EXPECT_EQ(f->head_tag(), tag + 1);
  EXPECT_EQ(f->free_count(), 5u);
  for (std::uint32_t s = 0; s < 5; ++s) EXPECT_FALSE(f->is_allocated(s)) << s;
  EXPECT_EQ(drain(*f), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

  auto none = *FreeList::make(0);
  none->reset_all_free();
  EXPECT_EQ(none->free_count(), 0u);
  EXPECT_FALSE(none->allocate(0));
}

TEST(FreeListTest, FromBitmapAndTake) {
  Bitmap bm(4);
  bm.set(0);
  bm.set(2);
  bm.set(2);
  bm.set(9);  // beyond the valid bits: ignored
  EXPECT_EQ(bm.count(), 2u);
  auto f = *FreeList::from_bitmap(bm, 4);
  EXPECT_EQ(f->free_count(), 2u);
  EXPECT_TRUE(f->is_allocated(0));
  EXPECT_EQ(drain(*f), (std::vector<std::uint32_t>{1, 3}));

  auto g = *FreeList::make(6);
  g->take(3);
  g->take(0);
  g->take(3);   // no longer on the list
  g->take(17);  // out of range
  EXPECT_EQ(g->free_count(), 4u);
  EXPECT_TRUE(g->is_allocated(3));
  EXPECT_EQ(drain(*g), (std::vector<std::uint32_t>{1, 2, 4, 5}));

  auto h = *FreeList::make(8);
  const std::uint32_t many[] = {6, 0, 3, 3, 99};
  h->take_all(many);
  EXPECT_EQ(h->free_count(), 5u);
  EXPECT_TRUE(h->is_allocated(6) && h->is_allocated(0) && h->is_allocated(3));
  EXPECT_EQ(drain(*h), (std::vector<std::uint32_t>{1, 2, 4, 5, 7}));

  auto bytes = Bitmap::from_bytes(std::vector<std::uint8_t>{0x05}, 70);
  EXPECT_EQ(bytes.count(), 2u);
  EXPECT_EQ(bytes.to_bytes().size(), 16u);
  bytes.clear(0);
  bytes.clear(0);
  EXPECT_EQ(bytes.count(), 1u);
}

TEST(FreeListTest, ConcurrentAllocateReleaseNeverHandsOutASlotTwice) {
  constexpr std::uint64_t kSlots = 4096;
  auto f = *FreeList::make(kSlots);
  std::vector<std::atomic<int>> owner(kSlots);
  std::atomic<bool> dup{false};
  std::vector<std::thread> ts;
  std::vector<std::vector<std::uint32_t>> kept(8);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::uint32_t> mine;
      for (int i = 0; i < 100000; ++i) {
        if (mine.empty() || rng() % 2) {
          auto s = f->allocate(0);
          if (!s) continue;
          if (owner[*s].exchange(t + 1) != 0) dup = true;
          mine.push_back(*s);
        } else {
          std::uint32_t s = mine.back();
          mine.pop_back();
          owner[s].store(0);
          f->release(s);
        }
      }
      kept[t] = std::move(mine);
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(dup.load());
  std::uint64_t held = 0;
  for (auto& k : kept) held += k.size();
  EXPECT_EQ(f->free_count(), kSlots - held);

  // Persist the allocation bits as a checkpoint would and read them back.
  testing::TempDir dir;
  auto drive = DriveHandle::open(dir.image("d.img", 1ull << 30));
  ASSERT_TRUE(drive);
  Superblock sb = Superblock::make(1 << 20, drive->size_bytes, 0, 1);
  ASSERT_GE(sb.total_slots, 0u);
  sb.bitmap_bytes = kSlots / 8;  // this test's list, not the layout's slot count
  BitmapGeneration gen;
  auto bits = f->allocated_bytes();
  ASSERT_TRUE(persist_bitmap(*drive, sb, gen, bits));
  ASSERT_TRUE(persist_bitmap(*drive, sb, gen, bits));
  auto read = read_from_device(*drive, sb);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->generation, 2u);
  ASSERT_TRUE(read->data);
  auto rebuilt = *FreeList::from_bitmap(Bitmap::from_bytes(*read->data, kSlots), kSlots);
  EXPECT_EQ(rebuilt->free_count(), f->free_count());
  EXPECT_EQ(rebuilt->allocated_bytes(), bits);
}

TEST(BitmapCopiesTest, GenerationAndValidityChooseTheCopy) {
  testing::TempDir dir;
  auto drive = DriveHandle::open(dir.image("d.img", 64 << 20));
  ASSERT_TRUE(drive);
  Superblock sb = Superblock::make(1 << 20, drive->size_bytes, 0, 1);
  ASSERT_GT(sb.bitmap_bytes, 0u);
  std::vector<std::uint8_t> a(sb.bitmap_bytes, 0x11), b(sb.bitmap_bytes, 0x22);
  auto tear = [&](std::uint64_t gen) {
    std::uint8_t junk = 0xEE;
    testing::write_file_bytes(drive->path, sb.bitmap_copy_offset(gen) + 4096, &junk, 1);
  };
  struct Case {
    std::uint64_t gen0, gen1;
    bool tear1;
    std::uint64_t want_gen;
    std::optional<std::uint8_t> want_byte;
  };
  const Case cases[] = {
      {4, 5, false, 5, 0x22},
      {4, 5, true, 4, std::nullopt},
      {4, 7, false, 7, std::nullopt},
      {6, 5, false, 6, 0x11},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_bitmap_copy(*drive, sb, c.gen0, a));
    ASSERT_TRUE(write_bitmap_copy(*drive, sb, c.gen1, b));
    if (c.tear1) tear(c.gen1);
    auto r = read_from_device(*drive, sb);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->generation, c.want_gen);
    ASSERT_EQ(r->data.has_value(), c.want_byte.has_value());
    if (c.want_byte) {
      EXPECT_EQ((*r->data)[0], *c.want_byte);
    }
  }
  // Copy 0 whose checksum matches but whose generation is odd is not used.
  AlignedBuffer hdr(4096);
  le::put64(hdr.data(), 9);
  le::put32(hdr.data() + 8, bitmap_copy_checksum(9, a.data(), a.size()));
  ASSERT_TRUE(write_aligned(*drive, sb.bitmap_copy_offset(0), hdr.data(), 4096));
  ASSERT_TRUE(write_bitmap_copy(*drive, sb, 5, b));
  auto r = read_from_device(*drive, sb);
  EXPECT_EQ(r->generation, 5u);
  EXPECT_FALSE(r->data);
}

}  // namespace
}  // namespace vantu::storage::jbof
