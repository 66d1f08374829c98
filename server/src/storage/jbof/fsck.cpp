#include "server/src/storage/jbof/fsck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/src/crc32c.hpp"
#include "server/src/storage/jbof/bitmap.hpp"
#include "server/src/storage/jbof/btree.hpp"
#include "server/src/storage/jbof/journal.hpp"
#include "server/src/storage/jbof/le.hpp"

namespace vantu::storage::jbof {

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
  }
  return "";
}

namespace {
struct CodeInfo {
  FindingCode code;
  std::string_view name;
  Severity severity;
};
constexpr CodeInfo kCodes[] = {
    {FindingCode::SB_PRIMARY_CORRUPT, "SB_PRIMARY_CORRUPT", Severity::Warning},
    {FindingCode::SB_MIRROR_CORRUPT, "SB_MIRROR_CORRUPT", Severity::Warning},
    {FindingCode::SB_MIRROR_MISMATCH, "SB_MIRROR_MISMATCH", Severity::Warning},
    {FindingCode::ENCRYPTED, "ENCRYPTED", Severity::Info},
    {FindingCode::BTREE_HEADER_CORRUPT, "BTREE_HEADER_CORRUPT", Severity::Warning},
    {FindingCode::BTREE_PAGE_CORRUPT, "BTREE_PAGE_CORRUPT", Severity::Error},
    {FindingCode::DUP_KEY, "DUP_KEY", Severity::Warning},
    {FindingCode::KEY_BTREE_HEADER_CORRUPT, "KEY_BTREE_HEADER_CORRUPT", Severity::Error},
    {FindingCode::KEY_BTREE_PAGE_CORRUPT, "KEY_BTREE_PAGE_CORRUPT", Severity::Error},
    {FindingCode::JOURNAL_REPLAY_FAILED, "JOURNAL_REPLAY_FAILED", Severity::Error},
    {FindingCode::JOURNAL_CORRUPT, "JOURNAL_CORRUPT", Severity::Error},
    {FindingCode::JOURNAL_REPLAYED, "JOURNAL_REPLAYED", Severity::Info},
    {FindingCode::JOURNAL_TXN_UNCOMMITTED, "JOURNAL_TXN_UNCOMMITTED", Severity::Warning},
    {FindingCode::ENTRY_SLOT_OOR, "ENTRY_SLOT_OOR", Severity::Error},
    {FindingCode::DUP_SLOT, "DUP_SLOT", Severity::Error},
    {FindingCode::DATA_READ_FAILED, "DATA_READ_FAILED", Severity::Error},
    {FindingCode::DATA_CORRUPT, "DATA_CORRUPT", Severity::Error},
    {FindingCode::BITMAP_INCONCLUSIVE, "BITMAP_INCONCLUSIVE", Severity::Warning},
    {FindingCode::LEAKED_SLOTS, "LEAKED_SLOTS", Severity::Warning},
    {FindingCode::MISSING_BITMAP_BITS, "MISSING_BITMAP_BITS", Severity::Error},
    {FindingCode::KEY_INDEX_UNCHECKPOINTED_DROPPED, "KEY_INDEX_UNCHECKPOINTED_DROPPED", Severity::Warning},
    {FindingCode::KEY_INDEX_RESET, "KEY_INDEX_RESET", Severity::Warning},
};

constexpr std::uint64_t kSweepBatch = 256;  // pages per read of the tree sweep

RepairError rerr(RepairError::Kind k, std::string t = {}) { return RepairError{k, std::move(t)}; }

struct FsckExtent {
  std::uint64_t block_id;
  std::uint64_t chunk_idx;
  std::uint64_t slot;
  std::uint32_t len;
  std::uint32_t crc;
};
using CKey = std::pair<std::uint64_t, std::uint64_t>;

enum class JournalState { Replayed, Failed, Uncommitted };

class Checker {
 public:
  Checker(const DriveHandle& d, FsckReport& r) : drive_(d), report_(r) {}

  void add(FindingCode c, std::string msg) { report_.findings.push_back(Finding{std::move(msg), c, false, finding_severity(c)}); }

  // Sweeps the pages of one tree region; calls `leaf` for each good leaf. Returns false when the
  // region header is unusable.
  template <class OnHeader, class OnLeaf, class OnBad>
  std::expected<bool, RepairError> sweep(std::uint64_t region, std::uint64_t region_size, bool sweep_when_bad,
                                         OnHeader on_header, OnLeaf on_leaf, OnBad on_bad) {
    AlignedBuffer hdr(kPageSize);
    if (auto r = read_aligned(drive_, region, hdr.data(), kPageSize); !r)
      return std::unexpected(rerr(RepairError::Kind::Device, r.error().message()));
    const bool good = le::get16(hdr.data()) == kBTreeMagic && le::get16(hdr.data() + 2) == kBTreeVersion &&
                      le::get32(hdr.data() + 40) == header_checksum(hdr.data());
    on_header(good);
    if (!good && !sweep_when_bad) return false;
    const std::uint64_t region_pages = region_size / kPageSize;
    const std::uint64_t pages = good ? std::min(region_pages, le::get64(hdr.data() + 16)) : region_pages;
    AlignedBuffer buf(static_cast<std::size_t>(kSweepBatch * kPageSize));
    for (std::uint64_t p = 1; p < pages;) {
      const std::uint64_t n = std::min(kSweepBatch, pages - p);
      if (auto r = read_aligned(drive_, region + p * kPageSize, buf.data(), static_cast<std::size_t>(n * kPageSize)); !r)
        return std::unexpected(rerr(RepairError::Kind::Device, r.error().message()));
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint8_t* page = buf.data() + k * kPageSize;
        if (std::all_of(page, page + kPageSize, [](std::uint8_t b) { return b == 0; })) continue;
        auto node = decode_node(page, p + k);
        if (!node) {
          on_bad(p + k, true);
          continue;
        }
        on_bad(p + k, false);
        if (node->is_leaf()) on_leaf(*node);
      }
      p += n;
    }
    return good;
  }

  const DriveHandle& drive_;
  FsckReport& report_;
};

std::expected<void, RepairError> repair(const DriveHandle& drive, Superblock sb, FsckReport& report,
                                        const std::map<CKey, FsckExtent>& index, const std::set<CKey>& conflicted,
                                        JournalState journal, bool key_tree_damaged) {
  if (journal == JournalState::Uncommitted) return std::unexpected(rerr(RepairError::Kind::UncommittedTxn));
  if (journal == JournalState::Failed) return std::unexpected(rerr(RepairError::Kind::IncompleteReplay));
  auto add = [&](FindingCode c, std::string m) { report.findings.push_back(Finding{std::move(m), c, false, finding_severity(c)}); };
  if (!sb.clean_shutdown())
    add(FindingCode::KEY_INDEX_UNCHECKPOINTED_DROPPED,
        "repairing an unclean drive does not preserve read-by-key mappings written since the last checkpoint; prefer a "
        "normal server restart if the read-by-key index must be retained.");
  std::vector<FsckExtent> kept;
  for (const auto& [k, e] : index)
    if (!conflicted.count(k) && e.slot < sb.total_slots) kept.push_back(e);
  if (key_tree_damaged)
    add(FindingCode::KEY_INDEX_RESET,
        "key-hash btree was corrupt; reinitialized to empty so the drive opens. Read-by-key entries on this shard are "
        "dropped and will be rebuilt lazily as keys are written; values remain readable by block id.");

  auto io = [](const OsError& e) { return rerr(RepairError::Kind::Io, e.text); };
  auto bt = [](const BTreeError& e) { return rerr(RepairError::Kind::BTree, e.message()); };
  {
    auto fd = open_buffered(drive.path);
    if (!fd) return std::unexpected(io(fd.error()));
    auto t = BTree::create(std::move(*fd), sb.btree_offset, sb.btree_size);
    if (!t) return std::unexpected(bt(t.error()));
    (*t)->set_composite_keys(true);
    for (const FsckExtent& e : kept) {
      BTreeEntry be{e.block_id, static_cast<std::uint32_t>(e.slot), e.len, e.block_id + e.chunk_idx, 0, sb.device_id,
                    static_cast<std::uint32_t>(e.chunk_idx), e.crc};
      if (auto r = (*t)->insert(be); !r) return std::unexpected(bt(r.error()));
    }
    if (auto r = (*t)->flush(); !r) return std::unexpected(bt(r.error()));
  }
  if (key_tree_damaged) {
    auto fd = open_buffered(drive.path);
    if (!fd) return std::unexpected(io(fd.error()));
    auto t = BTree::create(std::move(*fd), sb.key_tree_offset(), sb.btree_size);
    if (!t) return std::unexpected(bt(t.error()));
    if (auto r = (*t)->flush(); !r) return std::unexpected(bt(r.error()));
  }
  {
    auto fd = open_buffered(drive.path);
    if (!fd) return std::unexpected(io(fd.error()));
    if (auto j = Journal::create(std::move(*fd), sb.journal_offset, sb.journal_size); !j) return std::unexpected(io(j.error()));
  }
  Bitmap bm(sb.total_slots);
  for (const FsckExtent& e : kept) bm.set(e.slot);
  auto cur = read_from_device(drive, sb);
  if (!cur) return std::unexpected(rerr(RepairError::Kind::InvalidLayout, fmt::format("bitmap read: {}", cur.error().message())));
  const auto bytes = bm.to_bytes();
  for (std::uint64_t g : {cur->generation + 1, cur->generation + 2})
    if (auto r = write_bitmap_copy(drive, sb, g, bytes); !r)
      return std::unexpected(rerr(RepairError::Kind::InvalidLayout, fmt::format("bitmap write: {}", r.error().message())));

  sb.flags |= kFlagCleanShutdown;
  sb.seal();
  AlignedBuffer block(kSuperblockSize);
  const auto enc = sb.encode();
  std::memcpy(block.data(), enc.data(), kSuperblockSize);
  if (auto r = write_aligned(drive, 0, block.data(), kSuperblockSize); !r)
    return std::unexpected(rerr(RepairError::Kind::Device, r.error().message()));
  if (drive.size_bytes >= 8192)
    if (auto r = write_aligned(drive, mirror_offset(drive.size_bytes), block.data(), kSuperblockSize); !r)
      return std::unexpected(rerr(RepairError::Kind::Device, r.error().message()));
  if (auto r = fdatasync_retry(drive.raw_fd()); !r) return std::unexpected(io(r.error()));

  report.repaired = true;
  for (Finding& f : report.findings)
    if (f.severity != Severity::Info) f.repaired = true;
  return {};
}
}  // namespace

std::string_view finding_code_name(FindingCode c) {
  for (const auto& i : kCodes)
    if (i.code == c) return i.name;
  return "";
}

Severity finding_severity(FindingCode c) {
  for (const auto& i : kCodes)
    if (i.code == c) return i.severity;
  return Severity::Error;
}

bool FsckReport::has(FindingCode c) const {
  return std::any_of(findings.begin(), findings.end(), [&](const Finding& f) { return f.code == c; });
}

std::string RepairError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error: {}", text);
    case Kind::Device: return fmt::format("device error: {}", text);
    case Kind::NoSuperblock:
      return "both primary and mirror superblock are unreadable \u2014 not a vantu drive, or total loss";
    case Kind::InvalidLayout: return fmt::format("superblock layout is invalid: {}", text);
    case Kind::NewerRelease: return fmt::format("drive was written by a newer release ({}); leaving it untouched", text);
    case Kind::BTree: return fmt::format("btree error during repair: {}", text);
    case Kind::IncompleteReplay: return "journal replay was incomplete; refusing to repair from a stale index";
    case Kind::UncommittedTxn:
      return "journal holds a spanning write this drive cannot show as committed; only the server, opening the whole "
             "drive set, can tell which blocks to delete, so repair leaves the drive and its journal untouched. Start "
             "the server to resolve it; if the drive set will not open, diagnose that error first, since it may name "
             "another drive, and keep every journal. Use `vantu drive reset`, which erases the drive, only on a drive "
             "identified as needing replacement";
  }
  return {};
}

std::expected<void, RepairError> validate_layout(const Superblock& sb, std::uint64_t size) {
  auto bad = [](std::string t) { return std::unexpected(rerr(RepairError::Kind::InvalidLayout, std::move(t))); };
  auto overflows = [](std::string_view what) { return fmt::format("{} region overflows", what); };
  std::uint64_t end = 0, tmp = 0;
  if (sb.block_size < 4096) return bad("block_size below 4 KiB");
  if (sb.journal_offset < 4096) return bad("journal overlaps superblock");
  if (__builtin_add_overflow(sb.journal_offset, sb.journal_size, &end)) return bad(overflows("journal"));
  if (sb.bitmap_offset < end) return bad("bitmap overlaps journal");
  if (__builtin_add_overflow(sb.bitmap_offset, sb.bitmap_bytes, &end)) return bad(overflows("bitmap"));
  if (sb.btree_offset < end) return bad("btree overlaps bitmap");
  if (__builtin_add_overflow(sb.btree_offset, sb.btree_size, &end)) return bad(overflows("btree"));
  if (__builtin_add_overflow(end, sb.btree_size, &end)) return bad(overflows("key btree"));
  if (sb.key_region_offset < end) return bad("key region overlaps key btree");
  if (sb.total_slots > (1ull << 52) - 1) return bad("total_slots * KEY_SLOT_BYTES overflows");
  if (__builtin_add_overflow(sb.key_region_offset, KEY_SLOT_BYTES * sb.total_slots, &end)) return bad("key region overflows");
  if (sb.data_offset < end) return bad("data overlaps key region");
  if (__builtin_mul_overflow(sb.total_slots, sb.block_size, &tmp)) return bad("total_slots * block_size overflows");
  if (__builtin_add_overflow(sb.data_offset, tmp, &end)) return bad(overflows("data"));
  if (size < end) return bad("data region exceeds device capacity");
  return {};
}

std::expected<FsckReport, RepairError> check_drive(const DriveHandle& drive, bool do_repair, bool scan_data) {
  FsckReport report;
  report.path = drive.path;
  Checker ck(drive, report);
  const std::uint64_t size = drive.size_bytes;

  // 1-3. Superblocks.
  std::optional<AlignedBuffer> primary, mirror;
  if (size >= kSuperblockSize) {
    AlignedBuffer b(kSuperblockSize);
    if (read_aligned(drive, 0, b.data(), kSuperblockSize)) primary = std::move(b);
  }
  if (size >= kSuperblockSize && size - kSuperblockSize >= kSuperblockSize) {
    AlignedBuffer b(kSuperblockSize);
    if (read_aligned(drive, mirror_offset(size), b.data(), kSuperblockSize)) mirror = std::move(b);
  }
  for (auto* copy : {&primary, &mirror})
    if (*copy)
      if (auto refusal = check_compat((*copy)->data()))
        return std::unexpected(rerr(RepairError::Kind::NewerRelease, *refusal));
  std::optional<Superblock> p_sb, m_sb;
  if (primary)
    if (auto d = Superblock::decode(primary->data(), kSuperblockSize)) p_sb = *d;
  if (mirror)
    if (auto d = Superblock::decode(mirror->data(), kSuperblockSize)) m_sb = *d;
  if (!p_sb && !m_sb) return std::unexpected(rerr(RepairError::Kind::NoSuperblock));
  Superblock sb;
  if (!p_sb) {
    ck.add(FindingCode::SB_PRIMARY_CORRUPT, "primary superblock unreadable; recovering from mirror");
    sb = *m_sb;
  } else {
    sb = *p_sb;
    if (!m_sb) {
      ck.add(FindingCode::SB_MIRROR_CORRUPT, "mirror superblock unreadable; recovering from primary");
    } else if (p_sb->device_id != m_sb->device_id || p_sb->total_slots != m_sb->total_slots ||
               p_sb->block_size != m_sb->block_size || p_sb->data_offset != m_sb->data_offset ||
               p_sb->btree_offset != m_sb->btree_offset) {
      ck.add(FindingCode::SB_MIRROR_MISMATCH, "primary and mirror superblocks disagree on layout; using primary");
    }
  }
  if (sb.encrypted())
    ck.add(FindingCode::ENCRYPTED,
           "the set is encrypted at rest; the data scan checks the stored CRCs, which cover the ciphertext, so it finds "
           "media corruption but cannot check authenticity without the key");
  report.device_id = sb.device_id;
  report.num_devices = sb.num_devices;
  report.block_size = sb.block_size;
  report.total_slots = sb.total_slots;
  report.clean_shutdown = sb.clean_shutdown();

  // 4. Layout.
  if (auto v = validate_layout(sb, size); !v) return std::unexpected(v.error());

  // 5. Extent tree.
  std::map<CKey, FsckExtent> index;
  auto on_leaf = [&](const Node& n) {
    for (const BTreeEntry& e : n.records) {
      const CKey k{e.key, e.chunk_idx};
      if (index.count(k)) ck.add(FindingCode::DUP_KEY, fmt::format("duplicate index entry for block {} chunk {}", e.key, e.chunk_idx));
      index[k] = FsckExtent{e.key, e.chunk_idx, e.slot, e.len, e.crc};
    }
  };
  auto on_bad = [&](std::uint64_t page, bool corrupt) {
    ++report.btree_pages_scanned;
    if (!corrupt) return;
    ++report.corrupt_btree_pages;
    ck.add(FindingCode::BTREE_PAGE_CORRUPT, fmt::format("btree page {} failed its CRC; its entries are unrecoverable", page));
  };
  auto on_ext_header = [&](bool good) {
    if (!good) ck.add(FindingCode::BTREE_HEADER_CORRUPT, "btree region header unreadable; sweeping entire region");
  };
  auto ext = ck.sweep(sb.btree_offset, sb.btree_size, true, on_ext_header, on_leaf, on_bad);
  if (!ext) return std::unexpected(ext.error());

  // 6. Key-hash tree.
  bool key_tree_damaged = false;
  auto on_key_header = [&](bool good) {
    if (good) return;
    key_tree_damaged = true;
    ck.add(FindingCode::KEY_BTREE_HEADER_CORRUPT, "key-hash btree region header unreadable");
  };
  auto key = ck.sweep(
      sb.key_tree_offset(), sb.btree_size, false, on_key_header, [](const Node&) {},
      [&](std::uint64_t page, bool corrupt) {
        if (!corrupt) return;
        key_tree_damaged = true;
        ck.add(FindingCode::KEY_BTREE_PAGE_CORRUPT, fmt::format("key-hash btree page {} failed its CRC", page));
      });
  if (!key) return std::unexpected(key.error());

  // 7. Journal of an unclean drive.
  JournalState jstate = JournalState::Replayed;
  std::unordered_set<std::uint64_t> uncommitted_blocks;
  if (!report.clean_shutdown) {
    auto fd = open_buffered(drive.path, /*read_only=*/true);
    if (!fd) {
      ck.add(FindingCode::JOURNAL_REPLAY_FAILED, fmt::format("could not open drive to replay journal: {}", fd.error().text));
      jstate = JournalState::Failed;
    } else if (auto j = Journal::open(std::move(*fd), sb.journal_offset); !j) {
      ck.add(FindingCode::JOURNAL_CORRUPT,
             fmt::format("journal unreadable on an unclean drive ({}); crash replay is incomplete and the index may be stale",
                         j.error().text));
      jstate = JournalState::Failed;
    } else if (auto recs = (*j)->records(); !recs) {
      ck.add(FindingCode::JOURNAL_REPLAY_FAILED,
             fmt::format("journal read failed on an unclean drive; index may be stale: {}", recs.error().text));
      jstate = JournalState::Failed;
    } else {
      std::unordered_set<std::uint32_t> committed;
      // As the server's replay does: a checkpoint writes the tree before it cuts the journal back,
      // so records may be older than the tree; a write of a chunk the tree lacks into a slot the
      // tree shows under another chunk is one of them. A later write into the extent's own slot
      // gives it its new length and checksum: a chunk written piece by piece grows in place.
      std::unordered_map<std::uint64_t, std::size_t> held;  // slot -> extents naming it
      for (const auto& [k, e] : index) ++held[e.slot];
      for (const JournalRecord& r : *recs) {
        const CKey k{r.block_id, r.chunk_idx};
        auto it = index.find(k);
        if (r.op == JournalOp::ExtentWritten) {
          if (it == index.end()) {
            if (held[r.slot] != 0) continue;
            index[k] = FsckExtent{r.block_id, r.chunk_idx, r.slot, r.len, r.data_crc};
            ++held[r.slot];
          } else if (it->second.slot == r.slot) {
            it->second.len = r.len;
            it->second.crc = r.data_crc;
          }
        } else if (r.op == JournalOp::Free) {
          if (it != index.end()) {
            --held[it->second.slot];
            index.erase(it);
          }
        } else if (r.op == JournalOp::TxnCommit)
          committed.insert(r.txn_id);
      }
      report.journal_pending = recs->size();
      ck.add(FindingCode::JOURNAL_REPLAYED,
             fmt::format("drive was not cleanly shut down; replayed {} journal entries", recs->size()));
      for (const JournalRecord& r : *recs)
        if (r.op == JournalOp::TxnBegin && !committed.count(r.txn_id)) uncommitted_blocks.insert(r.block_id);
      if (!uncommitted_blocks.empty()) {
        ck.add(FindingCode::JOURNAL_TXN_UNCOMMITTED,
               fmt::format("journal holds spanning writes to {} blocks begun with no TxnCommit; the server deletes those "
                           "blocks on every drive of the set, so entry and slot counts here may include them, and repair "
                           "refuses the drive",
                           uncommitted_blocks.size()));
        jstate = JournalState::Uncommitted;
      }
    }
  }

  // 8. Slots.
  report.entries_total = index.size();
  std::set<CKey> conflicted;
  std::unordered_map<std::uint64_t, CKey> owner;
  for (const auto& [k, e] : index) {
    if (e.slot >= sb.total_slots) {
      ++report.out_of_range_entries;
      conflicted.insert(k);
      continue;
    }
    auto [it, fresh] = owner.try_emplace(e.slot, k);
    if (!fresh) {
      ++report.duplicate_slots;
      conflicted.insert(k);
      conflicted.insert(it->second);
    }
  }
  if (report.out_of_range_entries)
    ck.add(FindingCode::ENTRY_SLOT_OOR, fmt::format("{} index entries reference a slot beyond total_slots ({})",
                                                    report.out_of_range_entries, sb.total_slots));
  if (report.duplicate_slots)
    ck.add(FindingCode::DUP_SLOT,
           fmt::format("{} index entries collide on a data slot already owned by another block", report.duplicate_slots));

  // 9. Data.
  if (scan_data) {
    report.data_scan_performed = true;
    std::optional<AlignedBuffer> buf;
    for (const auto& [k, e] : index) {
      if (conflicted.count(k) || e.slot >= sb.total_slots) continue;
      if (e.chunk_idx != 0 || e.crc == 0 || e.len > sb.block_size) {
        ++report.data_blocks_unverifiable;
        continue;
      }
      if (!buf) buf.emplace(static_cast<std::size_t>((sb.block_size + 4095) / 4096 * 4096));
      const std::size_t n = (static_cast<std::size_t>(e.len) + 4095) / 4096 * 4096;
      if (!read_aligned(drive, sb.data_offset + e.slot * sb.block_size, buf->data(), n)) {
        ++report.data_checksum_failures;
        conflicted.insert(k);
        ck.add(FindingCode::DATA_READ_FAILED, fmt::format("block {} chunk {}: data slot unreadable", e.block_id, e.chunk_idx));
        continue;
      }
      ++report.data_blocks_verified;
      const std::uint32_t got = crc32c(0, buf->data(), e.len);
      if (got != e.crc) {
        ++report.data_checksum_failures;
        conflicted.insert(k);
        ck.add(FindingCode::DATA_CORRUPT, fmt::format("block {} chunk {}: stored CRC {:#010x} != computed {:#010x}",
                                                      e.block_id, e.chunk_idx, e.crc, got));
      }
    }
  }

  // 10. Bitmap.
  auto bits = read_from_device(drive, sb);
  if (!bits) return std::unexpected(rerr(RepairError::Kind::InvalidLayout, fmt::format("bitmap read: {}", bits.error().message())));
  Bitmap marked = bits->data ? Bitmap::from_bytes(*bits->data, sb.total_slots) : Bitmap(sb.total_slots);
  std::unordered_set<std::uint64_t> referenced, unresolved;
  for (const auto& [k, e] : index) {
    if (e.slot >= sb.total_slots) continue;
    if (jstate == JournalState::Uncommitted && uncommitted_blocks.count(e.block_id)) unresolved.insert(e.slot);
    else referenced.insert(e.slot);
  }
  for (std::uint64_t s = 0; s < sb.total_slots; ++s) {
    if (unresolved.count(s)) continue;
    const bool ref = referenced.count(s), set = marked.get(s);
    if (ref && !set) ++report.missing_bitmap_bits;
    if (!ref && set) ++report.leaked_slots;
  }
  if (!unresolved.empty())
    ck.add(FindingCode::BITMAP_INCONCLUSIVE,
           fmt::format("{} slots belong to blocks with an unresolved spanning write; their bitmap state is not checked",
                       unresolved.size()));
  if (report.leaked_slots)
    ck.add(FindingCode::LEAKED_SLOTS,
           fmt::format("{} slots are marked allocated but unreferenced (reclaimable)", report.leaked_slots));
  if (report.missing_bitmap_bits)
    ck.add(FindingCode::MISSING_BITMAP_BITS,
           fmt::format("{} referenced slots are not marked allocated; allocator could overwrite live data",
                       report.missing_bitmap_bits));

  // 11. Repair.
  if (do_repair)
    if (auto r = repair(drive, sb, report, index, conflicted, jstate, key_tree_damaged); !r) return std::unexpected(r.error());
  return report;
}

}  // namespace vantu::storage::jbof
