#include "server/src/storage/jbof/superblock.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "common/src/crc32c.hpp"
#include "server/src/storage/jbof/le.hpp"
#include "server/src/storage/jbof/registry.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(SuperblockLayoutTest, FourTebibyteExample) {
  Superblock sb = Superblock::make(4 * kMiB, 4398046511104ull, 0, 1);
  EXPECT_EQ(sb.journal_size, 16777216u);
  EXPECT_EQ(sb.btree_size, 94130176u);
  EXPECT_EQ(sb.key_region_offset, 205312000u);
  EXPECT_EQ(sb.total_slots, 1047504u);
  EXPECT_EQ(sb.data_offset, 4495888384u);
  EXPECT_EQ(sb.bitmap_offset, 4096u + 16777216u);
  EXPECT_EQ(sb.btree_offset, 4096u + 16777216u + 2 * 4096 * 33);
  EXPECT_EQ(sb.key_region_size, 1047504u * 4096);
  EXPECT_EQ(sb.bitmap_bytes, 8u * ((1047504 + 63) / 64));
  EXPECT_EQ(sb.data_offset + sb.total_slots * sb.block_size, 4398046105600u);
  EXPECT_LT(sb.data_offset + sb.total_slots * sb.block_size, mirror_offset(4398046511104ull));
  EXPECT_EQ(mirror_offset(4398046511104ull), 4398046507008u);
}

TEST(SuperblockLayoutTest, JournalClampsAndMirror) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {6000000, 65536}, {10000000, 102400}, {2000000000000ull, 16 * kMiB}, {0, 65536}};
  for (auto [size, journal] : cases) EXPECT_EQ(journal_size_for(size), journal) << size;
  EXPECT_EQ(mirror_offset(1000000), 995328u);
  // A drive too small for any slot still gets a coherent, empty layout.
  Superblock tiny = Superblock::make(4 * kMiB, 1 << 20, 0, 1);
  EXPECT_EQ(tiny.total_slots, 0u);
  EXPECT_EQ(tiny.bitmap_bytes, 0u);
}

TEST(SuperblockCodecTest, RoundTripAndEveryFlippedByteIsCaught) {
  Superblock sb = Superblock::make(kMiB, 64 * kMiB, 2, 4);
  sb.set_id[0] = 0x42;
  sb.reserved_070 = 77;
  sb.compat_features = 0x10;
  sb.seal();
  auto bytes = sb.encode();
  EXPECT_EQ(bytes[0], 0x32);
  EXPECT_EQ(bytes[3], 0x5A);
  auto back = Superblock::decode(bytes.data(), bytes.size());
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->encode(), bytes);
  EXPECT_EQ(back->device_id, 2u);
  EXPECT_EQ(back->num_devices, 4u);
  EXPECT_EQ(back->flags, 6);
  for (std::size_t i = 5; i < kSuperblockSize; ++i) {
    if (i >= 0x78 && i < 0x7C) continue;
    auto copy = bytes;
    copy[i] ^= 0x01;
    auto r = Superblock::decode(copy.data(), copy.size());
    ASSERT_FALSE(r) << i;
    ASSERT_EQ(r.error().text.rfind("checksum mismatch: stored=", 0), 0u) << r.error().text;
  }
}

TEST(SuperblockCodecTest, DecodeAndCompatRefusals) {
  Superblock base = Superblock::make(kMiB, 64 * kMiB, 0, 1);
  auto with = [&](auto edit) {
    Superblock s = base;
    edit(s);
    s.seal();
    return s.encode();
  };
  std::array<std::uint8_t, 4096> zero{};
  auto r = Superblock::decode(zero.data(), zero.size());
  EXPECT_EQ(r.error().text, "invalid magic: 0x00000000");
  EXPECT_FALSE(check_compat(zero.data()));
  EXPECT_EQ(Superblock::decode(zero.data(), 100).error().text, "buffer too small");

  auto v4 = base.encode();
  v4[4] = 4;  // checksum now wrong too: the version refusal comes first
  EXPECT_EQ(check_compat(v4.data()), "layout version 4");
  auto v2 = base.encode();
  v2[4] = 2;
  EXPECT_FALSE(check_compat(v2.data()));
  EXPECT_EQ(Superblock::decode(v2.data(), 4096).error().text,
            "unsupported superblock version: 2 (this build uses 3); reset the drive");

  struct Case {
    std::array<std::uint8_t, 4096> block;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {with([](Superblock& s) { s.incompat_features = 0x7; }), "unknown incompatible features 0x4"},
      {with([](Superblock& s) { s.incompat_features = 0x3; }), std::nullopt},
      {with([](Superblock& s) { s.ro_compat_features = 0x20; }), "unknown read-only-compatible features 0x20"},
      {with([](Superblock& s) { s.mode = 2; }), "unsupported mode 2"},
      {with([](Superblock& s) { s.extent_layout = 0; }), "unsupported extent layout 0"},
      {with([](Superblock& s) { s.compat_features = ~0ull; }), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_compat(c.block.data()), c.refusal);
}

TEST(SuperblockCodecTest, LooksCurrent) {
  Superblock sb = Superblock::make(kMiB, 64 * kMiB, 0, 1);
  auto good = sb.encode();
  EXPECT_TRUE(Superblock::looks_current(good.data()));
  auto damaged = good;
  damaged[0x200] ^= 0xFF;  // current magic and version, bad checksum: still current (damaged)
  EXPECT_TRUE(Superblock::looks_current(damaged.data()));
  auto older = good;
  older[4] = 2;  // only the version differs: restoring it makes the checksum match
  EXPECT_TRUE(Superblock::looks_current(older.data()));
  auto older_layout = good;
  older_layout[4] = 2;
  older_layout[0x300] ^= 1;
  EXPECT_FALSE(Superblock::looks_current(older_layout.data()));
  std::array<std::uint8_t, 4096> zero{};
  EXPECT_FALSE(Superblock::looks_current(zero.data()));
}

TEST(SuperblockIoTest, PrimaryMirrorAndBitmapCopies) {
  testing::TempDir dir;
  std::string path = dir.image("d.img", 64 * kMiB + 1000);  // not a multiple of 4096
  auto h = DriveHandle::open(path);
  ASSERT_TRUE(h);
  Superblock sb = Superblock::make(kMiB, h->size_bytes, 0, 1);
  ASSERT_TRUE(write_superblock(*h, sb));
  auto primary = testing::read_file_bytes(path, 0, 4096);
  auto mirror = testing::read_file_bytes(path, mirror_offset(h->size_bytes), 4096);
  EXPECT_EQ(primary, mirror);
  EXPECT_EQ(mirror_offset(h->size_bytes), 64 * kMiB - 4096);
  EXPECT_TRUE(Superblock::decode(mirror.data(), mirror.size()));

  std::vector<std::uint8_t> payload(sb.bitmap_bytes, 0);
  payload[0] = 0x5;
  BitmapGeneration gen;
  gen.generation = 1;
  ASSERT_TRUE(persist_bitmap(*h, sb, gen, payload));  // generation 2 -> copy 0
  EXPECT_EQ(gen.generation, 2u);
  auto hdr = testing::read_file_bytes(path, sb.bitmap_copy_offset(2), 4096);
  EXPECT_EQ(le::get64(hdr.data()), 2u);
  EXPECT_EQ(le::get32(hdr.data() + 8), bitmap_copy_checksum(2, payload.data(), payload.size()));
  EXPECT_EQ(testing::read_file_bytes(path, sb.bitmap_copy_offset(2) + 4096, 1)[0], 0x5);
  EXPECT_EQ(sb.bitmap_copy_offset(3), sb.bitmap_offset + (sb.btree_offset - sb.bitmap_offset) / 2);

  auto small = DriveHandle::open(dir.image("s.img", 2048));
  ASSERT_TRUE(small);
  auto w = write_superblock(*small, sb);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "out of bounds: offset 0 + len 4096 exceeds capacity 2048");
}

TEST(FailureRegistryTest, RecordThresholdsAndStorageLimit) {
  FailureRegistry reg;
  for (int i = 1; i <= 4; ++i) reg.record_failure(2, 100 + i);
  EXPECT_FALSE(reg.find(2)->blacklisted);
  reg.record_failure(2, 200);
  EXPECT_TRUE(reg.find(2)->blacklisted);
  EXPECT_EQ(reg.find(2)->first_failed_at, 101u);
  EXPECT_EQ(reg.find(2)->last_failed_at, 200u);

  for (std::uint8_t t : {0, 1}) {
    FailureRegistry r1;
    r1.flap_threshold = t;
    r1.record_failure(7, 1);
    EXPECT_TRUE(r1.find(7)->blacklisted);
  }

  FailureRegistry many;
  for (std::uint32_t d = 0; d < 65; ++d) many.record_failure(d + 1, 5);
  Superblock sb = Superblock::make(kMiB, 64 * kMiB, 0, 1);
  many.encode_into(sb);
  EXPECT_EQ(sb.registry[5], 64);
  EXPECT_EQ(many.entries.size(), 65u);
  auto enc = sb.encode();
  ASSERT_TRUE(Superblock::decode(enc.data(), enc.size()));  // encode_into resealed the checksum
  auto back = FailureRegistry::decode(sb.registry);
  ASSERT_EQ(back.entries.size(), 64u);
  EXPECT_EQ(back.entries.back().device_id, 64u);
  EXPECT_EQ(back.flap_threshold, 5);
}

// Rewriting a superblock for the registry keeps every field it does not own.
TEST(FailureRegistryTest, PersistKeepsForeignFields) {
  testing::TempDir dir;
  std::string path = dir.image("d.img", 64 * kMiB);
  auto h = DriveHandle::open(path);
  ASSERT_TRUE(h);
  Superblock sb = Superblock::make(kMiB, h->size_bytes, 0, 1);
  sb.compat_features = 0x30;
  sb.reserved_070 = 0xDEAD;
  sb.reserved_050 = {1, 2, 3};
  ASSERT_TRUE(write_superblock(*h, sb));
  FailureRegistry reg;
  reg.record_failure(3, 1000);
  ASSERT_TRUE(persist_registry(*h, reg));
  for (std::uint64_t off : {std::uint64_t{0}, mirror_offset(h->size_bytes)}) {
    auto b = testing::read_file_bytes(path, off, 4096);
    auto back = Superblock::decode(b.data(), b.size());
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->compat_features, 0x30u);
    EXPECT_EQ(back->reserved_070, 0xDEADu);
    EXPECT_EQ(back->reserved_050[2], 3u);
    EXPECT_EQ(back->flags, 6);
    auto r = FailureRegistry::decode(back->registry);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0], (FailedDevice{3, 1, 1000, 1000, false}));
  }
  std::vector<std::uint8_t> zero(4096, 0);
  testing::write_file_bytes(path, 0, zero.data(), zero.size());
  EXPECT_FALSE(persist_registry(*h, reg));  // an unreadable superblock is skipped, never invented
}

TEST(FailureRegistryTest, MergeRemoveAndBadMagic) {
  FailureRegistry reg;
  reg.entries.push_back({1, 2, 100, 200, false});
  const FailedDevice other[] = {{1, 3, 0, 150, true}, {4, 1, 10, 10, false}};
  reg.merge(other);
  ASSERT_EQ(reg.entries.size(), 2u);
  EXPECT_EQ(reg.entries[0], (FailedDevice{1, 3, 100, 200, true}));
  EXPECT_EQ(reg.entries[1].device_id, 4u);
  reg.remove_device(1);
  ASSERT_EQ(reg.entries.size(), 1u);
  EXPECT_EQ(reg.entries[0].device_id, 4u);

  std::array<std::uint8_t, kRegistryBytes> junk{};
  junk[0] = 0x99;
  junk[6] = 9;
  auto empty = FailureRegistry::decode(junk);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.flap_threshold, 5);
}

}  // namespace
}  // namespace vantu::storage::jbof
