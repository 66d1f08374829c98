#include "server/src/storage/jbof/fsck.hpp"

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/src/crc32c.hpp"
#include "server/src/storage/jbof/bitmap.hpp"
#include "server/src/storage/jbof/btree.hpp"
#include "server/src/storage/jbof/format.hpp"
#include "server/src/storage/jbof/journal.hpp"
#include "server/src/storage/jbof/le.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof {
namespace {

constexpr std::uint64_t kBlock = 1 << 20;
constexpr std::uint64_t kDriveSize = 64ull << 20;
const SetId kSet = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A formatted image, marked clean as a set's shutdown leaves it unless `clean` is false, plus
// helpers that write the damage each case needs straight into it.
class DriveFixture {
 public:
  explicit DriveFixture(const testing::TempDir& dir, std::optional<KeyCheck> kc = std::nullopt,
                        std::string name = "drive.img", bool clean = true) {
    path = dir.image(name, kDriveSize);
    handle = std::move(*DriveHandle::open(path));
    auto f = format_drive(handle, kBlock, 1, 3, kSet, kc, false);
    if (!f) ADD_FAILURE() << f.error().message();
    sb = superblock();
    if (clean) set_clean(true);
  }
  Superblock superblock() {
    auto b = testing::read_file_bytes(path, 0, 4096);
    return *Superblock::decode(b.data(), b.size());
  }
  void set_clean(bool clean) {
    Superblock s = superblock();
    s.flags = clean ? (s.flags | kFlagCleanShutdown) : (s.flags & ~kFlagCleanShutdown);
    ASSERT_TRUE(write_superblock(handle, s));
    sb = s;
  }
  // Adds extents to the extent tree (slot, block, chunk, crc) and marks `bits` in a new bitmap.
  void add_extents(const std::vector<BTreeEntry>& entries) {
    auto t = BTree::open(*open_buffered(path), sb.btree_offset, 16);
    ASSERT_TRUE(t);
    (*t)->set_composite_keys(true);
    for (const auto& e : entries) ASSERT_TRUE((*t)->insert(e));
    ASSERT_TRUE((*t)->flush());
  }
  void mark_bitmap(const std::vector<std::uint32_t>& slots) {
    Bitmap bm(sb.total_slots);
    for (auto s : slots) bm.set(s);
    auto cur = read_from_device(handle, sb);
    ASSERT_TRUE(cur);
    ASSERT_TRUE(write_bitmap_copy(handle, sb, cur->generation + 1, bm.to_bytes()));
    ASSERT_TRUE(write_bitmap_copy(handle, sb, cur->generation + 2, bm.to_bytes()));
  }
  void journal(const std::vector<JournalRecord>& recs) {
    auto j = Journal::open(*open_buffered(path), sb.journal_offset);
    ASSERT_TRUE(j);
    for (const auto& r : recs) ASSERT_TRUE((*j)->append_urgent(r, r.txn_id, r.chunk_count, std::nullopt));
  }
  void write_slot(std::uint32_t slot, const std::vector<std::uint8_t>& bytes) {
    testing::write_file_bytes(path, sb.data_offset + slot * sb.block_size, bytes.data(), bytes.size());
  }
  void zero(std::uint64_t off, std::size_t len) {
    std::vector<std::uint8_t> z(len, 0);
    testing::write_file_bytes(path, off, z.data(), z.size());
  }
  std::expected<FsckReport, RepairError> check(bool repair = false, bool scan = true) {
    return check_drive(handle, repair, scan);
  }

  std::string path;
  DriveHandle handle;
  Superblock sb;
};

BTreeEntry ext(std::uint64_t block, std::uint32_t chunk, std::uint32_t slot, std::uint32_t crc = 0, std::uint32_t len = 4096) {
  return BTreeEntry{block, slot, len, block + chunk, 0, 1, chunk, crc};
}

JournalRecord jrec(JournalOp op, std::uint64_t block, std::uint32_t slot = 0, std::uint32_t txn = 0) {
  JournalRecord r;
  r.op = op;
  r.block_id = block;
  r.slot = slot;
  r.len = 4096;
  r.txn_id = txn;
  return r;
}

std::vector<std::string> codes(const FsckReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.emplace_back(finding_code_name(f.code));
  return out;
}

TEST(FormatTest, FreshDriveLayoutAndCleanCheck) {
  testing::TempDir dir;
  DriveFixture d(dir, std::nullopt, "drive.img", false);
  auto mirror = testing::read_file_bytes(d.path, mirror_offset(kDriveSize), 4096);
  auto m = Superblock::decode(mirror.data(), mirror.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->set_id, kSet);
  EXPECT_EQ(m->device_id, 1u);
  EXPECT_EQ(m->num_devices, 3u);
  EXPECT_FALSE(m->encrypted());
  EXPECT_EQ(d.sb.flags, 6);

  auto j = Journal::open(*open_buffered(d.path), d.sb.journal_offset);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)->capacity(), (d.sb.journal_size - 4096) / 48);
  EXPECT_EQ((*j)->head(), 0u);
  auto bits = read_from_device(d.handle, d.sb);
  ASSERT_TRUE(bits && bits->data);
  EXPECT_EQ(bits->generation, 1u);
  EXPECT_TRUE(std::all_of(bits->data->begin(), bits->data->end(), [](auto b) { return b == 0; }));

  // A formatted drive is not marked clean until a set has run on it: its empty journal is
  // replayed and reported as such.
  auto r = d.check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(codes(*r), std::vector<std::string>{"JOURNAL_REPLAYED"});
  EXPECT_EQ(r->device_id, 1u);
  EXPECT_EQ(r->total_slots, d.sb.total_slots);
  EXPECT_FALSE(r->clean_shutdown);
  EXPECT_EQ(r->journal_pending, 0u);
  EXPECT_EQ(r->btree_pages_scanned, 1u);  // the empty root leaf
  EXPECT_TRUE(r->data_scan_performed);
}

TEST(FormatTest, EncryptionMarkerSecureZeroingAndSmallDrives) {
  testing::TempDir dir;
  KeyCheck kc;
  kc.fill(0x77);
  DriveFixture enc(dir, kc, "enc.img");
  EXPECT_TRUE(enc.sb.encrypted());
  EXPECT_EQ(enc.sb.key_check, kc);
  auto r = enc.check();
  ASSERT_TRUE(r);
  EXPECT_EQ(codes(*r), std::vector<std::string>{"ENCRYPTED"});

  // Data slots survive a plain format and read back as zeros after a secure one.
  enc.write_slot(2, std::vector<std::uint8_t>(4096, 0xCD));
  ASSERT_TRUE(format_drive(enc.handle, kBlock, 0, 1, kSet, std::nullopt, false));
  EXPECT_EQ(testing::read_file_bytes(enc.path, enc.sb.data_offset + 2 * kBlock, 1)[0], 0xCD);
  EXPECT_FALSE(enc.superblock().encrypted());
  ASSERT_TRUE(format_drive(enc.handle, kBlock, 0, 1, kSet, std::nullopt, true));
  EXPECT_EQ(testing::read_file_bytes(enc.path, enc.sb.data_offset + 2 * kBlock, 1)[0], 0);

  auto tiny = DriveHandle::open(dir.image("tiny.img", 2048));
  auto f = format_drive(*tiny, kBlock, 0, 1, kSet, std::nullopt, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "device error: out of bounds: offset 0 + len 4096 exceeds capacity 2048");
  auto odd = DriveHandle::open(dir.image("odd.img", (32ull << 20) + 1000));
  ASSERT_TRUE(format_drive(*odd, kBlock, 0, 1, kSet, std::nullopt, false));
  auto ro = check_drive(*odd, false, false);
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(codes(*ro), std::vector<std::string>{"JOURNAL_REPLAYED"});
}

TEST(FormatTest, LoopDevice) {
  testing::TempDir dir;
  std::string img = dir.image("loop.img", kDriveSize);
  testing::LoopDevice loop(img);
  if (loop.path().empty()) GTEST_SKIP() << loop.reason();
  auto h = DriveHandle::open(loop.path());
  ASSERT_TRUE(h);
  ASSERT_TRUE(format_drive(*h, kBlock, 0, 1, kSet, std::nullopt, false));
  auto r = check_drive(*h, false, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(codes(*r), std::vector<std::string>{"JOURNAL_REPLAYED"});
}

TEST(FsckTest, SuperblockCopies) {
  testing::TempDir dir;
  DriveFixture d(dir);
  const auto primary = testing::read_file_bytes(d.path, 0, 4096);
  d.zero(0, 4096);
  auto r = d.check();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(codes(*r), std::vector<std::string>{"SB_PRIMARY_CORRUPT"});
  EXPECT_EQ(r->device_id, 1u);
  EXPECT_EQ(r->findings[0].message, "primary superblock unreadable; recovering from mirror");
  EXPECT_EQ(r->findings[0].severity, Severity::Warning);

  d.zero(mirror_offset(kDriveSize), 4096);
  auto none = d.check(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "both primary and mirror superblock are unreadable \u2014 not a vantu drive, or total loss");

  testing::write_file_bytes(d.path, 0, primary.data(), primary.size());
  auto m = d.check();
  EXPECT_EQ(codes(*m), std::vector<std::string>{"SB_MIRROR_CORRUPT"});

  Superblock other = d.sb;
  other.device_id = 2;
  other.seal();
  auto enc = other.encode();
  testing::write_file_bytes(d.path, mirror_offset(kDriveSize), enc.data(), enc.size());
  EXPECT_EQ(codes(*d.check()), std::vector<std::string>{"SB_MIRROR_MISMATCH"});

  // A superblock from a newer release is refused and not a byte changes, repair or not.
  auto v4 = primary;
  v4[4] = 4;
  testing::write_file_bytes(d.path, 0, v4.data(), v4.size());
  const auto before = testing::file_hash(d.path);
  auto newer = d.check(true);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "drive was written by a newer release (layout version 4); leaving it untouched");
  EXPECT_EQ(testing::file_hash(d.path), before);
}

TEST(FsckTest, DuplicateSlotIsRepairedAndTheNextCheckIsClean) {
  testing::TempDir dir;
  DriveFixture d(dir);
  d.add_extents({ext(10, 0, 4), ext(20, 0, 4), ext(30, 0, 5)});
  d.mark_bitmap({4, 5});
  auto r = d.check();
  ASSERT_TRUE(r);
  EXPECT_EQ(codes(*r), std::vector<std::string>{"DUP_SLOT"});
  EXPECT_EQ(r->duplicate_slots, 1u);
  EXPECT_EQ(r->entries_total, 3u);
  EXPECT_EQ(r->findings[0].message, "1 index entries collide on a data slot already owned by another block");

  auto fixed = d.check(true);
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_TRUE(fixed->repaired);
  EXPECT_TRUE(fixed->findings[0].repaired);
  Superblock sb = d.superblock();
  auto bits = read_from_device(d.handle, sb);
  ASSERT_TRUE(bits && bits->data);
  Bitmap bm = Bitmap::from_bytes(*bits->data, sb.total_slots);
  EXPECT_FALSE(bm.get(4));
  EXPECT_TRUE(bm.get(5));
  auto t = BTree::open(*open_buffered(d.path), sb.btree_offset, 16);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->entry_count(), 1u);
  EXPECT_FALSE(*(*t)->find(*extent_key(10, 0)));
  EXPECT_TRUE(*(*t)->find(*extent_key(30, 0)));

  auto again = d.check();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->findings.empty()) << ::testing::PrintToString(codes(*again));
  EXPECT_TRUE(again->clean_shutdown);
}

TEST(FsckTest, RepairRefusalsLeaveTheDriveUntouched) {
  testing::TempDir dir;
  {
    DriveFixture d(dir, std::nullopt, "txn.img", false);
    d.journal({jrec(JournalOp::TxnBegin, 40, 0, 7), jrec(JournalOp::ExtentWritten, 40, 6, 7),
               jrec(JournalOp::TxnBegin, 41, 0, 8), jrec(JournalOp::TxnCommit, 41, 0, 8)});
    const auto before = testing::file_hash(d.path);
    auto check = d.check();
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->has(FindingCode::JOURNAL_TXN_UNCOMMITTED));
    EXPECT_TRUE(check->has(FindingCode::BITMAP_INCONCLUSIVE));
    EXPECT_FALSE(check->has(FindingCode::MISSING_BITMAP_BITS));
    auto r = d.check(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RepairError::Kind::UncommittedTxn);
    EXPECT_EQ(testing::file_hash(d.path), before);
  }
  {
    DriveFixture d(dir, std::nullopt, "jc.img", false);
    d.zero(d.sb.journal_offset, 4096);
    const auto before = testing::file_hash(d.path);
    auto check = d.check();
    ASSERT_TRUE(check);
    EXPECT_EQ(codes(*check), std::vector<std::string>{"JOURNAL_CORRUPT"});
    auto r = d.check(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "journal replay was incomplete; refusing to repair from a stale index");
    EXPECT_EQ(testing::file_hash(d.path), before);
  }
}

TEST(FsckTest, KeyTreeResetOnRepair) {
  testing::TempDir dir;
  DriveFixture d(dir, std::nullopt, "drive.img", false);
  d.zero(d.sb.key_tree_offset(), 4096);
  auto r = d.check(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(codes(*r), (std::vector<std::string>{"KEY_BTREE_HEADER_CORRUPT", "JOURNAL_REPLAYED",
                                                 "KEY_INDEX_UNCHECKPOINTED_DROPPED", "KEY_INDEX_RESET"}));
  // Information is not something a repair fixes.
  for (const auto& f : r->findings) EXPECT_EQ(f.repaired, f.severity != Severity::Info) << finding_code_name(f.code);
  auto t = BTree::open(*open_buffered(d.path), d.sb.key_tree_offset(), 16);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->entry_count(), 0u);
  EXPECT_TRUE(d.check()->findings.empty());
}

// Each finding from a fixture damaged by writing bytes into the image.
TEST(FsckTest, FindingsFromDamagedImages) {
  struct Case {
    std::string name;
    std::function<void(DriveFixture&)> damage;
    std::vector<std::string> want;
    std::function<void(const FsckReport&)> more;
  };
  const std::vector<std::uint8_t> good_data(4096, 0x3C);
  const std::uint32_t good_crc = crc32c(0, good_data.data(), good_data.size());
  const Case cases[] = {
      {"extent header zeroed",
       [](DriveFixture& d) { d.zero(d.sb.btree_offset, 4096); },
       {"BTREE_HEADER_CORRUPT"},
       [](const FsckReport& r) { EXPECT_EQ(r.btree_pages_scanned, 1u); }},
      {"leaf byte flipped",
       [](DriveFixture& d) {
         d.add_extents({ext(1, 0, 1)});
         d.mark_bitmap({1});
         std::uint8_t b = 0x99;
         testing::write_file_bytes(d.path, d.sb.btree_offset + 4096 + 40, &b, 1);
       },
       {"BTREE_PAGE_CORRUPT", "LEAKED_SLOTS"},
       [](const FsckReport& r) {
         EXPECT_EQ(r.corrupt_btree_pages, 1u);
         EXPECT_EQ(r.findings[0].message, "btree page 1 failed its CRC; its entries are unrecoverable");
       }},
      {"key tree page flipped",
       [](DriveFixture& d) {
         std::uint8_t b = 0x99;
         testing::write_file_bytes(d.path, d.sb.key_tree_offset() + 4096 + 40, &b, 1);
       },
       {"KEY_BTREE_PAGE_CORRUPT"},
       nullptr},
      {"slot out of range",
       [](DriveFixture& d) { d.add_extents({ext(1, 0, static_cast<std::uint32_t>(d.sb.total_slots) + 3)}); },
       {"ENTRY_SLOT_OOR"},
       [](const FsckReport& r) {
         EXPECT_EQ(r.findings[0].message, fmt::format("1 index entries reference a slot beyond total_slots ({})", r.total_slots));
       }},
      {"bit without extent",
       [](DriveFixture& d) { d.mark_bitmap({7, 8}); },
       {"LEAKED_SLOTS"},
       [](const FsckReport& r) {
         EXPECT_EQ(r.leaked_slots, 2u);
         EXPECT_EQ(r.findings[0].severity, Severity::Warning);
       }},
      {"extent without bit",
       [](DriveFixture& d) { d.add_extents({ext(1, 0, 3)}); },
       {"MISSING_BITMAP_BITS"},
       [](const FsckReport& r) { EXPECT_EQ(r.findings[0].message, "1 referenced slots are not marked allocated; allocator could overwrite live data"); }},
      {"data altered",
       [&](DriveFixture& d) {
         d.add_extents({ext(1, 0, 2, good_crc), ext(2, 0, 3, good_crc), ext(3, 1, 4, good_crc), ext(4, 0, 5, 0)});
         d.mark_bitmap({2, 3, 4, 5});
         d.write_slot(2, good_data);
         auto bad = good_data;
         bad[10] ^= 1;
         d.write_slot(3, bad);
       },
       {"DATA_CORRUPT"},
       [&](const FsckReport& r) {
         EXPECT_EQ(r.data_blocks_verified, 2u);
         EXPECT_EQ(r.data_blocks_unverifiable, 2u);
         EXPECT_EQ(r.data_checksum_failures, 1u);
         EXPECT_EQ(r.findings[0].message.rfind(fmt::format("block 2 chunk 0: stored CRC {:#010x} != computed 0x", good_crc), 0), 0u)
             << r.findings[0].message;
       }},
      {"unclean with journal",
       [](DriveFixture& d) {
         d.set_clean(false);
         d.journal({jrec(JournalOp::ExtentWritten, 5, 9), jrec(JournalOp::ExtentWritten, 6, 10), jrec(JournalOp::Free, 6)});
         d.mark_bitmap({9});
       },
       {"JOURNAL_REPLAYED"},
       [](const FsckReport& r) {
         EXPECT_EQ(r.journal_pending, 3u);
         EXPECT_EQ(r.entries_total, 1u);
         EXPECT_EQ(r.findings[0].message, "drive was not cleanly shut down; replayed 3 journal entries");
       }},
      {"unclean with an empty journal",
       [](DriveFixture& d) { d.set_clean(false); },
       {"JOURNAL_REPLAYED"},
       [](const FsckReport& r) {
         EXPECT_EQ(r.journal_pending, 0u);
         EXPECT_EQ(r.findings[0].severity, Severity::Info);
         EXPECT_EQ(r.findings[0].message, "drive was not cleanly shut down; replayed 0 journal entries");
       }},
      {"clean drive ignores its journal",
       [](DriveFixture& d) { d.journal({jrec(JournalOp::ExtentWritten, 5, 9)}); },
       {},
       [](const FsckReport& r) { EXPECT_EQ(r.journal_pending, 0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    DriveFixture d(dir);
    c.damage(d);
    auto r = d.check();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(codes(*r), c.want);
    if (c.more) c.more(*r);
  }
}

// A chunk written piece by piece grows in its slot, each piece journalled with the chunk's new
// length and checksum; the repair rebuilds the tree with the last of them.
TEST(FsckTest, RepairKeepsTheLengthAChunkGrewToInItsSlot) {
  auto written = [](std::uint32_t slot, std::uint32_t len, std::uint32_t crc) {
    JournalRecord r = jrec(JournalOp::ExtentWritten, 7, slot);
    r.chunk_idx = 1;
    r.len = len;
    r.data_crc = crc;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<BTreeEntry> tree;
    std::vector<JournalRecord> journal;
    std::uint32_t slot, len, crc;
  };
  const Case cases[] = {
      {"grown after the checkpoint", {ext(7, 1, 3, 0x11, 4096)}, {written(3, 12288, 0x22)}, 3, 12288, 0x22},
      {"grown twice within the journal", {}, {written(3, 4096, 0x11), written(3, 8192, 0x22), written(3, 12288, 0x33)}, 3, 12288, 0x33},
      {"a record of an older extent in another slot", {ext(7, 1, 3, 0x11, 8192)}, {written(5, 4096, 0x22)}, 3, 8192, 0x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    DriveFixture d(dir, std::nullopt, "drive.img", false);
    if (!c.tree.empty()) d.add_extents(c.tree);
    d.journal(c.journal);
    auto r = d.check(true, false);
    ASSERT_TRUE(r) << r.error().message();
    Superblock sb = d.superblock();
    auto t = BTree::open(*open_buffered(d.path), sb.btree_offset, 16);
    ASSERT_TRUE(t);
    (*t)->set_composite_keys(true);
    auto e = (*t)->find(*extent_key(7, 1));
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->slot, c.slot);
    EXPECT_EQ((*e)->len, c.len);
    EXPECT_EQ((*e)->crc, c.crc);
    auto again = d.check(false, false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->findings.empty()) << ::testing::PrintToString(codes(*again));
  }
}

// A checkpoint writes the extent tree before it cuts the journal back, so a crash in between
// leaves journal records older than the tree: the write (and the free) of value 7 in a slot the
// tree already shows under value 9. They are not a collision, and the repair keeps what the tree
// shows.
TEST(FsckTest, RecordsOlderThanTheTreeKeepWhatTheTreeShows) {
  auto rec = [](JournalOp op, std::uint64_t block, std::uint32_t slot) { return jrec(op, block, slot); };
  struct Case {
    std::string name;
    std::vector<BTreeEntry> tree;
    std::vector<JournalRecord> journal;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> kept;  // (block, slot) of chunk 0
    std::vector<std::uint64_t> gone;
  };
  const Case cases[] = {
      {"7's write into 9's slot", {ext(9, 0, 3)}, {rec(JournalOp::ExtentWritten, 7, 3)}, {{9, 3}}, {7}},
      {"7's write and free in 9's slot",
       {ext(9, 0, 3)},
       {rec(JournalOp::ExtentWritten, 7, 3), rec(JournalOp::Free, 7, 3)},
       {{9, 3}},
       {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    DriveFixture d(dir, std::nullopt, "drive.img", false);
    d.add_extents(c.tree);
    d.journal(c.journal);
    auto check = d.check(false, false);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_FALSE(check->has(FindingCode::DUP_SLOT));
    EXPECT_EQ(check->entries_total, c.kept.size());
    auto r = d.check(true, false);
    ASSERT_TRUE(r) << r.error().message();
    Superblock sb = d.superblock();
    auto t = BTree::open(*open_buffered(d.path), sb.btree_offset, 16);
    ASSERT_TRUE(t);
    (*t)->set_composite_keys(true);
    for (const auto& [block, slot] : c.kept) {
      auto e = (*t)->find(*extent_key(block, 0));
      EXPECT_TRUE(e && *e && (*e)->slot == slot) << block << " is not kept in slot " << slot;
    }
    for (std::uint64_t block : c.gone) EXPECT_FALSE(*(*t)->find(*extent_key(block, 0))) << block;
  }
}

TEST(FsckTest, QuickCheckAndRepairOfLeaksAndMissingBits) {
  testing::TempDir dir;
  DriveFixture d(dir);
  d.add_extents({ext(1, 0, 3, 0x1234)});
  d.mark_bitmap({7});
  auto quick = d.check(false, false);
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->data_scan_performed);
  EXPECT_EQ(quick->data_blocks_verified + quick->data_blocks_unverifiable + quick->data_checksum_failures, 0u);
  EXPECT_EQ(codes(*quick), (std::vector<std::string>{"LEAKED_SLOTS", "MISSING_BITMAP_BITS"}));
  ASSERT_TRUE(d.check(true, false));
  auto after = d.check(false, false);
  EXPECT_TRUE(after->findings.empty()) << ::testing::PrintToString(codes(*after));
  EXPECT_EQ(after->entries_total, 1u);
}

TEST(FsckTest, ValidateLayoutTexts) {
  Superblock base = Superblock::make(kBlock, kDriveSize, 0, 1);
  ASSERT_TRUE(validate_layout(base, kDriveSize));
  struct Case {
    std::function<void(Superblock&)> edit;
    std::uint64_t size;
    std::string text;
  };
  const Case cases[] = {
      {[](Superblock& s) { s.block_size = 512; }, kDriveSize, "block_size below 4 KiB"},
      {[](Superblock& s) { s.journal_offset = 0; }, kDriveSize, "journal overlaps superblock"},
      {[](Superblock& s) { s.journal_size = ~0ull; }, kDriveSize, "journal region overflows"},
      {[](Superblock& s) { s.bitmap_offset = 8192; }, kDriveSize, "bitmap overlaps journal"},
      {[](Superblock& s) { s.btree_offset = s.bitmap_offset; }, kDriveSize, "btree overlaps bitmap"},
      {[](Superblock& s) { s.key_region_offset = s.btree_offset; }, kDriveSize, "key region overlaps key btree"},
      {[](Superblock& s) { s.total_slots = 1ull << 52; }, kDriveSize, "total_slots * KEY_SLOT_BYTES overflows"},
      {[](Superblock& s) { s.data_offset = s.key_region_offset; }, kDriveSize, "data overlaps key region"},
      {[](Superblock&) {}, kDriveSize / 2, "data region exceeds device capacity"},
  };
  for (const auto& c : cases) {
    Superblock s = base;
    c.edit(s);
    auto r = validate_layout(s, c.size);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "superblock layout is invalid: " + c.text);
  }
}

}  // namespace
}  // namespace vantu::storage::jbof
