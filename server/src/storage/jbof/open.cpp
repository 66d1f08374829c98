// Opening a drive set from its drives: the set-level refusals (which only read), one scan per drive
// in parallel (superblock repair, journal, trees, allocation state, replay), then what spans drives
// (spanning writes that never committed, key-hash entries, a recovery checkpoint) before the
// workers start.
#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {

// The raw bytes of both superblock copies. They are kept undecoded because the compatibility check
// and classify need to look at copies that fail to decode.
struct Copies {
  AlignedBuffer primary{kSuperblockSize};
  AlignedBuffer mirror{kSuperblockSize};
};

// Reads both copies or fails. An unreadable mirror is an error even when the primary could be
// read.
std::expected<Copies, JbofError> read_copies(const DriveHandle& d) {
  // Checked first because the mirror's offset is computed from the drive size. A 2048-byte drive
  // is reported as offset 0 + len 4096 exceeding 2048.
  if (d.size_bytes < kSuperblockSize)
    return std::unexpected(JbofError::from_device(DeviceError::make_oob(0, kSuperblockSize, d.size_bytes)));
  Copies c;
  if (auto r = read_aligned(d, 0, c.primary.data(), kSuperblockSize); !r) return std::unexpected(JbofError::from_device(r.error()));
  if (auto r = read_aligned(d, mirror_offset(d.size_bytes), c.mirror.data(), kSuperblockSize); !r)
    return std::unexpected(JbofError::from_device(r.error()));
  return c;
}

// Copies the four bytes out, so the buffer needs no particular alignment for a 32-bit load.
std::uint32_t magic_of(const std::uint8_t* p) {
  std::uint32_t m = 0;
  std::memcpy(&m, p, 4);
  return m;
}

// Why neither copy decodes: damage, an older layout, or a drive never formatted.
JbofError classify(std::uint64_t d, const std::uint8_t* primary, const std::uint8_t* mirror) {
  // Damage is tested before anything else: one copy that looks current but does not decode must
  // not let a real set pass for an unformatted one.
  if (Superblock::looks_current(primary) || Superblock::looks_current(mirror))
    return JbofError::simple(JbofError::Kind::InvalidMetadata, d);
  const bool pm = magic_of(primary) == kSuperblockMagic;
  const bool mm = magic_of(mirror) == kSuperblockMagic;
  if (pm) {
    // Byte 4 holds the version. Both copies must carry the magic and a version below 3 to count as
    // an older layout: 2 and 2 gives OlderFormat with version 2, while 2 beside a mirror without
    // the magic gives InvalidMetadata.
    if (primary[4] < 3 && mm && mirror[4] < 3) return JbofError::older_format(d, primary[4]);
    return JbofError::simple(JbofError::Kind::InvalidMetadata, d);
  }
  // A mirror with the magic beside a primary without it means the primary was lost, not that the
  // drive is new.
  if (mm) return JbofError::simple(JbofError::Kind::InvalidMetadata, d);
  return JbofError::simple(JbofError::Kind::Unformatted, d);
}

// True for errors that fit a drive without the current layout. The open reports a set-wide
// "unformatted" or "older format" only when the scan of each drive failed with one of these.
bool is_blankish(const JbofError& e) {
  return e.kind == JbofError::Kind::Unformatted || e.kind == JbofError::Kind::OlderFormat;
}

// What one drive's scan hands back. The scan thread builds it alone, and the open then moves its
// pieces into DriveSetParts, so the journal, trees, bitmap and free list have a single owner
// throughout.
struct ScanResult {
  Superblock sb;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<BTree> extent_tree;
  std::unique_ptr<BTree> key_tree;
  std::unique_ptr<Bitmap> bitmap;
  std::unique_ptr<FreeList> freelist;
  // Generation of the bitmap found on the drive. The recovery checkpoint writes its own copy under
  // this number plus one.
  std::uint64_t bitmap_generation = 0;
  bool direct = false;
  bool needs_recovery = false;
  // Block ids with a transaction begun but not committed in this drive's journal. Their chunks may
  // lie on other drives, so they are deleted after the scans have joined.
  std::set<std::uint64_t> uncommitted;
  // Key entries recovered by replay. An entry belongs to the tree of drive hash % drive count,
  // often another drive's, so it cannot be inserted while the scans run in parallel.
  std::vector<BTreeEntry> key_rebuild;
};

// Input of one scan. The pointers are borrowed, and the index and hints are shared by the parallel
// scans, so the caller must keep them alive until the threads are joined.
struct ScanContext {
  const DriveHandle* drive = nullptr;
  std::uint64_t index = 0;
  std::uint64_t drive_count = 0;
  ExtentIndex* extents = nullptr;
  DriveHints* hints = nullptr;
};

// Raises the shared transaction counter without ever lowering it. Scans call this concurrently: if
// two drives ask for 8 and 13, the counter ends at 13 or more in either order.
void raise_transaction_counter(std::uint32_t at_least) {
  auto& c = transaction_counter();
  std::uint32_t cur = c.load();
  // A failed exchange reloads cur, so the loop stops as soon as another thread has already gone
  // far enough.
  while (cur < at_least && !c.compare_exchange_weak(cur, at_least)) {
  }
}

// Brings one drive to a usable state: superblock, journal, trees, then bitmap and free list.
// Journal replay follows only when the drive was not shut down cleanly. Runs on its own thread and
// touches other drives' data only through the shared index, the hints and the transaction counter.
std::expected<ScanResult, JbofError> open_drive(const ScanContext& ctx) {
  const DriveHandle& dh = *ctx.drive;
  const std::uint64_t d = ctx.index;
  auto copies = read_copies(dh);
  if (!copies) return std::unexpected(copies.error());
  // Must come before the mirror repair below, which would otherwise overwrite the primary of a
  // layout this code does not support.
  for (const std::uint8_t* p : {copies->primary.data(), copies->mirror.data()})
    if (auto why = check_compat(p)) return std::unexpected(JbofError::with_reason(JbofError::Kind::UnsupportedLayout, d, *why));

  ScanResult res;
  auto primary = Superblock::decode(copies->primary.data(), kSuperblockSize);
  if (primary) {
    res.sb = *primary;
  } else {
    auto mirror = Superblock::decode(copies->mirror.data(), kSuperblockSize);
    if (!mirror) return std::unexpected(classify(d, copies->primary.data(), copies->mirror.data()));
    // The mirror's contents are also written back to offset 0, so the next open finds a primary
    // again. If that write fails, the drive fails to open.
    res.sb = *mirror;
    log::warn(kJbofLog, fmt::format("Using mirror superblock for device {}", d));
    const auto bytes = res.sb.encode();
    AlignedBuffer buf(kSuperblockSize);
    std::copy(bytes.begin(), bytes.end(), buf.data());
    if (auto r = write_aligned(dh, 0, buf.data(), kSuperblockSize); !r) return std::unexpected(JbofError::from_device(r.error()));
  }
  const Superblock& sb = res.sb;
  // A running set keeps the clean-shutdown flag cleared on its drives, so finding it cleared here
  // means the last run did not finish its shutdown.
  res.needs_recovery = !sb.clean_shutdown();

  auto jfd = open_buffered(dh.path);
  if (!jfd) return std::unexpected(JbofError::from_io(jfd.error()));
  auto journal = Journal::open(std::move(*jfd), sb.journal_offset);
  if (!journal) {
    // Errors that are not marked recreatable end the open, because creating a new journal would
    // overwrite records that may still be readable.
    if (!Journal::is_recreatable(journal.error())) return std::unexpected(JbofError::from_io(journal.error()));
    log::warn(kJbofLog, "recreating the journal; records not yet checkpointed are dropped",
              {{"device_idx", d}, {"error", journal.error().message()}});
    // The first descriptor was moved into Journal::open, so a new one is needed to create the
    // journal.
    auto again = open_buffered(dh.path);
    if (!again) return std::unexpected(JbofError::from_io(again.error()));
    journal = Journal::create(std::move(*again), sb.journal_offset, sb.journal_size);
    if (!journal) return std::unexpected(JbofError::from_io(journal.error()));
  }
  res.journal = std::move(*journal);

  const std::size_t cap = BTree::cache_capacity_for(sb.total_slots);
  // Opens the extent tree and then the key tree. Each gets its own descriptor and its own cache of
  // cap pages.
  for (auto [off, out] : {std::pair{sb.btree_offset, &res.extent_tree}, std::pair{sb.key_tree_offset(), &res.key_tree}}) {
    auto fd = open_buffered(dh.path);
    if (!fd) return std::unexpected(JbofError::from_io(fd.error()));
    auto t = BTree::open(std::move(*fd), off, cap);
    if (!t) return std::unexpected(JbofError::from_btree(t.error()));
    *out = std::move(*t);
  }

  auto bits = read_from_device(dh, sb);
  if (!bits) return std::unexpected(JbofError::from_device(bits.error()));
  res.bitmap_generation = bits->generation;
  // After a crash, records a written split moved are invisible through unflushed internal nodes,
  // so an unclean drive is loaded whole from its leaf chain.
  res.direct = sb.total_slots >= kBTreeDirectThreshold && bits->data.has_value() && !res.needs_recovery;
  // The narrowing loses nothing, since the open refuses more than kMaxDrives drives before a scan
  // starts.
  const auto drive16 = static_cast<std::uint16_t>(d);
  // In-memory mode takes only the generation from the stored bitmap. The bitmap, the free list and
  // this drive's part of the index are rebuilt from the extent tree's leaves, so the three start
  // out from the same source.
  if (!res.direct) {
    res.bitmap = std::make_unique<Bitmap>(sb.total_slots);
    auto fl = FreeList::make(sb.total_slots);
    if (!fl) return std::unexpected(JbofError::from_io(OsError::make(IoKind::InvalidInput, fl.error())));
    res.freelist = std::move(*fl);
    if (auto r = scan_extent_leaves(*res.extent_tree, *res.bitmap, *res.freelist, drive16, ctx.drive_count, *ctx.hints,
                                    *ctx.extents);
        !r)
      return std::unexpected(JbofError::from_btree(r.error()));
  } else {
    // Direct mode uses the stored bitmap as it is and derives the free list from it. The leaves
    // are not loaded into the shared index.
    res.bitmap = std::make_unique<Bitmap>(Bitmap::from_bytes(*bits->data, sb.total_slots));
    auto fl = FreeList::from_bitmap(*res.bitmap, sb.total_slots);
    if (!fl) return std::unexpected(JbofError::from_io(OsError::make(IoKind::InvalidInput, fl.error())));
    res.freelist = std::move(*fl);
    std::uint64_t internal = 0, leaves = 0;
    for (BTree* t : {res.extent_tree.get(), res.key_tree.get()}) {
      auto n = t->warm_internal();
      if (!n) return std::unexpected(JbofError::from_btree(n.error()));
      internal += *n;
      // Leaves get whatever the internal nodes left of the cache: with cap 1000 and 40 internal
      // nodes, 960. The comparison keeps the unsigned subtraction from wrapping when the internal
      // nodes alone fill it.
      leaves += t->warm_leaves(cap > *n ? cap - *n : 0);
    }
    log::info(kJbofLog, fmt::format("Device {}: BTreeDirect mode (bitmap v{}, {} allocated), preloaded {} internal nodes, "
                                    "warmed {} leaf pages",
                                    d, res.bitmap_generation, res.freelist->allocated(), internal, leaves));
  }
  // Direct mode requires a drive that needs no recovery, so replay below runs only on drives whose
  // extents were loaded. It relies on that when it asks the index who holds a chunk.
  if (!res.needs_recovery) return res;

  // ---- Replay ----
  auto records = res.journal->records();
  if (!records) return std::unexpected(JbofError::from_io(records.error()));
  if (!records->empty())
    log::info(kJbofLog, fmt::format("Device {}: replaying {} journal entries after crash", d, records->size()));
  // An allocation whose data has not yet been recorded as written. Entries are keyed by slot, so a
  // later allocation of the same slot replaces the earlier one.
  struct Pending {
    std::uint64_t block_id;
    std::uint32_t len;
    std::uint32_t chunk_idx;
  };
  std::map<std::uint32_t, Pending> pending;
  std::map<std::uint32_t, std::uint64_t> begun;
  std::set<std::uint32_t> committed;
  // A written chunk 0, remembered so that its key can be looked up once the whole journal has been
  // applied.
  struct First {
    std::uint64_t block_id;
    std::uint32_t slot, len, crc;
  };
  std::vector<First> firsts;
  std::uint64_t dropped = 0;
  std::uint64_t behind = 0;  // records of an extent whose slot the tree shows under a later one
  std::uint32_t max_txn = 0;
  BTree& et = *res.extent_tree;
  // Records are applied in journal order, and each is compared with the index first, because the
  // tree may already hold its effect or that of a later record.
  for (const JournalRecord& r : *records) {
    max_txn = std::max(max_txn, r.txn_id);
    switch (r.op) {
      case JournalOp::ExtentAlloc:
        pending[r.slot] = Pending{r.block_id, r.len, r.chunk_idx};
        break;
      case JournalOp::ExtentWritten: {
        // Removed before the range check: a written or freed slot is no longer a pending
        // allocation, whatever becomes of the rest of the record.
        pending.erase(r.slot);
        if (r.slot >= sb.total_slots) break;
        const ChunkKey k{r.block_id, r.chunk_idx};
        const BTreeEntry entry{r.block_id, r.slot, r.len, placement_key(r.block_id, r.chunk_idx), 0,
                               static_cast<std::uint32_t>(d), r.chunk_idx, r.data_crc};
        auto cur = ctx.extents->get(k);
        bool kept = true;
        // The index places this chunk in another slot or on another drive, so this record does not
        // describe the current copy and is passed over.
        if (cur && (cur->slot != r.slot || cur->drive != drive16)) break;
        // A checkpoint writes the tree before it cuts the journal back: a crash in between leaves
        // records older than the tree. Another extent holding the slot is then a later owner.
        if (!cur && res.bitmap->get(r.slot)) {
          // Suppose the journal holds "A written to slot 9", "A freed", "B written to slot 9", and
          // the tree already shows B there. A's write is skipped here, its free finds no A, and
          // B's write matches the index and is simply applied again.
          ++behind;
          break;
        }
        // The slot is claimed before the tree insert. If the insert fails and the block is
        // dropped, the branch below gives it back.
        res.bitmap->set(r.slot);
        res.freelist->take(r.slot);
        if (cur) {
          // Same chunk in the same slot: only length and checksum can differ. A failed tree insert
          // ends the open here, since the block was already indexed and cannot just be dropped.
          ctx.extents->update(k, [&](Extent& e) {
            e.len = r.len;
            e.crc = r.data_crc;
          });
          if (auto ins = et.insert(entry); !ins) return std::unexpected(JbofError::from_btree(ins.error()));
        } else if (auto ins = et.insert(entry); ins) {
          ctx.extents->insert(k, Extent{r.slot, r.len, r.data_crc, drive16});
          // A hint is stored only for a chunk that lies away from its home drive. With 3 drives a
          // placement key of 10 has home 10 % 3 = 1, so finding it on drive 2 needs a hint.
          if (placement_key(r.block_id, r.chunk_idx) % ctx.drive_count != d)
            ctx.hints->insert(placement_key(r.block_id, r.chunk_idx), drive16);
        } else {
          // The block may be dropped only if the tree does not hold its key. If it does, freeing
          // the slot would leave a tree entry pointing at space open to new writes, so the insert
          // error is returned instead.
          auto key = extent_key(r.block_id, r.chunk_idx);
          if (key) {
            auto found = et.find(*key);
            if (!found) return std::unexpected(JbofError::from_btree(found.error()));
            if (*found) return std::unexpected(JbofError::from_btree(ins.error()));
          }
          log::warn(kJbofLog, "recovery: btree insert failed; dropping block and freeing its slot",
                    {{"block_id", r.block_id}, {"chunk_idx", std::uint64_t{r.chunk_idx}}, {"error", ins.error().message()}});
          res.bitmap->clear(r.slot);
          res.freelist->release(r.slot);
          ++dropped;
          kept = false;
        }
        // Only chunk 0 has a key page, so later chunks add nothing to the key rebuild.
        if (kept && r.chunk_idx == 0) firsts.push_back(First{r.block_id, r.slot, r.len, r.data_crc});
        break;
      }
      case JournalOp::Free: {
        pending.erase(r.slot);
        if (r.slot >= sb.total_slots) break;
        // Only the extent this record names. When it is gone already (the tree is ahead of this
        // record) or sits elsewhere (a later write of the chunk), its slot is free or held by a
        // later owner: either way it stays as it is.
        auto cur = ctx.extents->get({r.block_id, r.chunk_idx});
        if (!cur || cur->slot != r.slot || cur->drive != drive16) break;
        if (auto rel = release_uncommitted(et, *res.bitmap, *res.freelist, *ctx.extents, r.block_id, r.chunk_idx, r.slot);
            !rel)
          return std::unexpected(rel.error());
        break;
      }
      case JournalOp::TxnBegin:
        begun[r.txn_id] = r.block_id;
        break;
      case JournalOp::TxnCommit:
        committed.insert(r.txn_id);
        break;
    }
  }
  // Evaluated after the last record, when every commit has been seen. A begin of transaction 5 for
  // block 80 with no commit puts block 80 in the set.
  for (const auto& [txn, b] : begun)
    if (!committed.contains(txn)) res.uncommitted.insert(b);

  // What remains here was allocated but never recorded as written or freed, so the data in the
  // slot cannot be relied on.
  for (const auto& [slot, p] : pending) {
    const auto fields = {log::Field{"device_idx", d}, log::Field{"slot", std::uint64_t{slot}},
                         log::Field{"block_id", p.block_id}};
    if (slot >= sb.total_slots) continue;
    auto key = extent_key(p.block_id, p.chunk_idx);
    if (key) {
      auto found = et.find(*key);
      if (!found) return std::unexpected(JbofError::from_btree(found.error()));
      // The tree entry must name this very slot. If the chunk is indexed in another slot, that
      // entry belongs to a different write and stays.
      if (*found && (*found)->slot == slot) {
        log::warn(kJbofLog, "Rolling back uncommitted allocation", fields);
        if (auto rel = release_uncommitted(et, *res.bitmap, *res.freelist, *ctx.extents, p.block_id, p.chunk_idx, slot); !rel)
          return std::unexpected(rel.error());
        continue;
      }
    }
    // The index may still name this slot (loaded from a leaf a split left behind): drop it too.
    if (auto cur = ctx.extents->get({p.block_id, p.chunk_idx}); cur && cur->slot == slot && cur->drive == drive16)
      ctx.extents->remove({p.block_id, p.chunk_idx});
    if (res.bitmap->get(slot)) {
      log::warn(kJbofLog, "Rolling back uncommitted allocation", fields);
      res.bitmap->clear(slot);
      res.freelist->release(slot);
    } else {
      log::write(log::Level::Debug, kJbofLog, "Ignoring uncommitted journal entry for unallocated slot", fields);
    }
  }
  // New transactions must not reuse an id still found in a journal: a highest id of 41 raises the
  // counter to at least 42. The guard avoids max + 1 wrapping to 0.
  if (max_txn != std::numeric_limits<std::uint32_t>::max()) raise_transaction_counter(max_txn + 1);

  for (const First& f : firsts) {
    auto cur = ctx.extents->get({f.block_id, 0});
    // A later record may have freed this chunk, and the rollback above may have removed it. Only
    // an extent still in the recorded slot gets its key back.
    if (!cur || cur->slot != f.slot || cur->drive != drive16) continue;
    auto rec = read_key_page(dh, sb, f.slot);
    // The key page is used only if it names the same block and carries the checksum from the
    // journal record. On a mismatch or read error the extent stays and just the key entry is left
    // out.
    if (!rec || rec->key.empty() || rec->block_id != f.block_id || rec->chunk0_crc != f.crc) continue;
    const std::uint64_t h = XXH3_64bits(rec->key.data(), rec->key.size());
    // Values longer than 32 bits can express are clamped to the maximum instead of being cut to
    // their low bits.
    const auto vlen = static_cast<std::uint32_t>(std::min<std::uint64_t>(rec->value_len, std::numeric_limits<std::uint32_t>::max()));
    res.key_rebuild.push_back(BTreeEntry{h, f.slot, vlen, f.block_id, static_cast<std::uint32_t>(rec->key.size()),
                                         static_cast<std::uint32_t>(d), 0, f.crc});
  }
  if (behind > 0)
    log::warn(kJbofLog, "recovery: skipped journal records older than the extent tree",
              {{"device_idx", d}, {"records", behind}});
  if (dropped > 0)
    log::warn(kJbofLog, "recovery: dropped un-indexable blocks (index region full); they will be recomputed on next access",
              {{"device_idx", d}, {"dropped_blocks", dropped}});
  return res;
}

// Clears the clean-shutdown flag on the drive and syncs it, so a crash from here on leads to
// recovery at the next open. It works on its own copy of the superblock, so the caller has to
// update its copy separately.
std::expected<void, JbofError> mark_in_use(const DriveHandle& d, Superblock sb) {
  sb.flags &= static_cast<std::uint8_t>(~kFlagCleanShutdown);
  if (auto r = write_superblock(d, sb); !r) return std::unexpected(JbofError::from_device(r.error()));
  if (auto r = fdatasync_retry(d.raw_fd()); !r) return std::unexpected(JbofError::from_device(DeviceError::make_io(r.error())));
  return {};
}

}  // namespace

// Works in phases whose order matters: checks that only read, parallel scans, repairs across
// drives, checkpoint, marking the drives in use, then starting the workers. An error returned from
// any phase comes before workers exist, so there are no threads to stop on those paths.
std::expected<std::unique_ptr<JbofManager>, JbofError> JbofManager::open(
    std::vector<DriveHandle> drives, std::shared_ptr<metrics::Metrics> metrics, std::uint8_t flap_threshold,
    bool encryption_enabled, const KeyCheck& expected_key_check, std::shared_ptr<const JbofSeams> seams) {
  if (drives.empty()) return std::unexpected(JbofError::simple(JbofError::Kind::NoDrives));
  if (drives.size() > kMaxDrives) return std::unexpected(JbofError::simple(JbofError::Kind::TooManyDevices, drives.size()));
  const std::uint64_t n = drives.size();

  // ---- Refusals: nothing is written before every drive is known to belong here ----
  std::vector<Copies> copies;
  copies.reserve(n);
  // Every drive is read before one is judged, so a bad last drive is found while the first is
  // still untouched.
  for (const DriveHandle& d : drives) {
    auto c = read_copies(d);
    if (!c) return std::unexpected(c.error());
    copies.push_back(std::move(*c));
  }
  for (std::uint64_t d = 0; d < n; ++d)
    for (const std::uint8_t* p : {copies[d].primary.data(), copies[d].mirror.data()})
      if (auto why = check_compat(p)) return std::unexpected(JbofError::with_reason(JbofError::Kind::UnsupportedLayout, d, *why));
  std::vector<std::optional<Superblock>> decoded(n);
  for (std::uint64_t d = 0; d < n; ++d) {
    // The primary wins and the mirror stands in for it. Nothing is repaired yet; each scan reads
    // the copies again and does that itself.
    if (auto s = Superblock::decode(copies[d].primary.data(), kSuperblockSize))
      decoded[d] = *s;
    else if (auto m = Superblock::decode(copies[d].mirror.data(), kSuperblockSize))
      decoded[d] = *m;
  }
  {
    // Looks for a sign that creation got past its first pass: one decodable copy without the
    // pending flag, or one damaged copy of the current layout. If the copies that decode are all
    // still pending, the set was never completed and is reported as unformatted.
    bool layout = false, any_decoded = false;
    for (std::uint64_t d = 0; d < n && !layout; ++d) {
      for (const std::uint8_t* p : {copies[d].primary.data(), copies[d].mirror.data()}) {
        auto s = Superblock::decode(p, kSuperblockSize);
        if (s) {
          any_decoded = true;
          if (!(s->incompat_features & kIncompatCreationPending)) {
            layout = true;
            break;
          }
          continue;
        }
        if (Superblock::looks_current(p)) {
          layout = true;  // damage: the per-drive scans report it
          break;
        }
      }
    }
    // When nothing decodes at all, the decision is left to the scans, which can tell an older
    // layout from a blank drive.
    if (!layout && any_decoded) return std::unexpected(JbofError::simple(JbofError::Kind::SetUnformatted));
  }
  // The first decodable drive becomes the reference that the others are compared with.
  std::optional<std::uint64_t> ref;
  for (std::uint64_t d = 0; d < n; ++d)
    if (decoded[d]) {
      ref = d;
      break;
    }
  if (ref) {
    const Superblock& r = *decoded[*ref];
    for (std::uint64_t d = 0; d < n; ++d) {
      if (!decoded[d]) continue;
      const Superblock& s = *decoded[d];
      if (s.set_id != r.set_id)
        return std::unexpected(JbofError::with_reason(JbofError::Kind::WrongSet, d, "it belongs to a different drive set"));
      // Count and order matter because keys and chunks are placed by a remainder over the drive
      // count. With another count or a swapped pair, lookups would go to the wrong drive.
      if (s.num_devices != n)
        return std::unexpected(JbofError::with_reason(
            JbofError::Kind::WrongSet, d, fmt::format("its set has {} drives, but {} are configured", s.num_devices, n)));
      if (s.device_id != d)
        return std::unexpected(JbofError::with_reason(
            JbofError::Kind::WrongSet, d,
            fmt::format("it is drive {} of its set, but is configured at position {}; list the drives in their original order",
                        s.device_id, d)));
    }
    // Starts after the reference, since the drives before it did not decode.
    for (std::uint64_t d = *ref + 1; d < n; ++d) {
      if (!decoded[d]) continue;
      const Superblock& s = *decoded[d];
      if (s.encrypted() != r.encrypted() || (s.encrypted() && s.key_check != r.key_check))
        return std::unexpected(
            JbofError::with_reason(JbofError::Kind::WrongSet, d, "its encryption marker differs from the other drives'"));
    }
    // Set and configuration must agree on encryption in both directions, and the key check is
    // compared only when the set is encrypted.
    if (r.encrypted() && !encryption_enabled) return std::unexpected(JbofError::simple(JbofError::Kind::EncryptedSet));
    if (r.encrypted() && r.key_check != expected_key_check) return std::unexpected(JbofError::simple(JbofError::Kind::WrongKey));
    if (!r.encrypted() && encryption_enabled) return std::unexpected(JbofError::simple(JbofError::Kind::PlainSet));
    // A drive that did not decode is refused once the others are known to form a set. If no drive
    // decoded, ref is empty and this is skipped.
    for (std::uint64_t d = 0; d < n; ++d)
      if (!decoded[d]) return std::unexpected(classify(d, copies[d].primary.data(), copies[d].mirror.data()));
  }

  // ---- Per-drive scans, in parallel ----
  auto extents = std::make_shared<ExtentIndex>();
  auto hints = std::make_shared<DriveHints>();
  // Sized up front, so each thread writes just its own element and needs no lock. The outer
  // optional tells a scan that stored no result from one that stored an error.
  std::vector<std::optional<std::expected<ScanResult, JbofError>>> results(n);
  {
    std::vector<std::thread> scans;
    scans.reserve(n);
    for (std::uint64_t d = 0; d < n; ++d) {
      ScanContext c{&drives[d], d, n, extents.get(), hints.get()};
      // Letting the exception unwind would destroy threads that are still joinable, which ends the
      // process through std::terminate anyway. Aborting here at least prints the reason.
      try {
        scans.emplace_back([c, &results, d] { results[d] = open_drive(c); });
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::abort();
      }
    }
    // The join must come before results is read, and it also ends the scans' use of the borrowed
    // pointers.
    for (auto& t : scans) t.join();
  }
  {
    bool all_failed = true, all_blank = true;
    std::optional<JbofError> first, first_real;
    std::optional<std::uint8_t> older;
    for (std::uint64_t d = 0; d < n; ++d) {
      if (!results[d]) {
        std::fprintf(stderr, "device %lu scan result missing\n", static_cast<unsigned long>(d));
        std::abort();
      }
      if (*results[d]) {
        all_failed = false;
        continue;
      }
      const JbofError& e = results[d]->error();
      if (!first) first = e;
      // A real failure outranks a blank drive when the error is chosen: with drive 0 unformatted
      // and drive 1 damaged, the caller sees drive 1's error.
      if (!is_blankish(e)) {
        all_blank = false;
        if (!first_real) first_real = e;
      } else if (e.kind == JbofError::Kind::OlderFormat && !older) {
        older = e.version;
      }
    }
    // One failed drive refuses the whole set, even if the other scans succeeded.
    if (first) {
      if (all_failed && all_blank) {
        // If any blank-looking drive had an older layout, that is reported, with the version from
        // the first such drive, instead of "unformatted".
        if (older) return std::unexpected(JbofError::set_older_format(*older));
        return std::unexpected(JbofError::simple(JbofError::Kind::SetUnformatted));
      }
      return std::unexpected(first_real ? *first_real : *first);
    }
  }

  DriveSetParts parts;
  // Per-drive facts kept outside ScanResult, because the later phases need them after its contents
  // have moved into parts.
  std::vector<bool> needs_recovery(n), key_changed(n, false), has_uncommitted(n), direct(n);
  std::set<std::uint64_t> uncommitted;
  std::vector<BTreeEntry> rebuild;
  for (std::uint64_t d = 0; d < n; ++d) {
    ScanResult& r = **results[d];
    // Creation is known to have got far enough, so a leftover pending flag is dropped. The change
    // stays in memory until mark_in_use writes this superblock, and seal follows because the
    // contents changed.
    r.sb.incompat_features &= ~kIncompatCreationPending;
    r.sb.seal();
    needs_recovery[d] = r.needs_recovery;
    has_uncommitted[d] = !r.uncommitted.empty();
    direct[d] = r.direct;
    uncommitted.insert(r.uncommitted.begin(), r.uncommitted.end());
    rebuild.insert(rebuild.end(), r.key_rebuild.begin(), r.key_rebuild.end());
    parts.superblocks.push_back(r.sb);
    parts.journals.push_back(std::move(r.journal));
    parts.extent_trees.push_back(std::move(r.extent_tree));
    parts.key_trees.push_back(std::move(r.key_tree));
    parts.bitmaps.push_back(std::move(r.bitmap));
    parts.freelists.push_back(std::move(r.freelist));
    parts.bitmap_generations.push_back(r.bitmap_generation);
  }
  const std::uint64_t block_size = parts.superblocks[0].block_size;

  // ---- Spanning writes that never committed: gone from every drive ----
  for (std::uint64_t b : uncommitted) {
    log::warn(kJbofLog, "recovery: deleting a block whose spanning write never committed", {{"block_id", b}});
    if (b >= (std::uint64_t{1} << 48)) continue;
    // Matches are collected first because the loop below removes extents from the index that
    // for_each walks.
    std::vector<std::pair<std::uint64_t, Extent>> found;
    extents->for_each([&](const ChunkKey& k, const Extent& e) {
      if (k.first == b) found.emplace_back(k.second, e);
    });
    for (const auto& [c, e] : found) {
      const std::uint64_t d = e.drive;
      if (d >= n) continue;
      const Superblock& sb = parts.superblocks[d];
      // The key lives in chunk 0's key page, so it has to be read before that page is zeroed and
      // the slot released.
      if (c == 0) {
        if (e.slot >= sb.total_slots) return std::unexpected(JbofError::simple(JbofError::Kind::InvalidSlot, e.slot, sb.total_slots));
        if (auto rec = read_key_page(drives[d], sb, e.slot); !rec) {
          return std::unexpected(rec.error());
        } else if (rec->block_id == b && !rec->key.empty()) {
          const std::uint64_t h = XXH3_64bits(rec->key.data(), rec->key.size());
          const std::uint64_t owner = h % n;
          BTree& kt = *parts.key_trees[owner];
          // The lock is held across lookup and delete, so the entry that was checked is the one
          // that is removed.
          std::unique_lock op(kt.op_lock());
          auto hit = kt.lookup(kt.root_page(), h);
          if (!hit) return std::unexpected(JbofError::from_btree(hit.error()));
          // The key may already point to another block. Its entry is removed only while it still
          // links to the block being deleted.
          if (*hit && (*hit)->link_id == b) {
            auto del = kt.delete_key(kt.root_page(), h);
            if (!del) return std::unexpected(JbofError::from_btree(del.error()));
            if (*del) kt.decrement_entry_count();
          }
          // Marks the tree's owner for the checkpoint below, which would otherwise pass over a
          // drive that needed no recovery itself.
          key_changed[owner] = true;
        }
        // Wiping the key page before the slot is released keeps the old key from being read back
        // for whatever uses the slot next.
        AlignedBuffer zero(KEY_SLOT_BYTES);
        zero.zero();
        if (auto w = write_aligned(drives[d], sb.key_region_offset + std::uint64_t{e.slot} * KEY_SLOT_BYTES, zero.data(),
                                   KEY_SLOT_BYTES);
            !w)
          return std::unexpected(JbofError::from_device(w.error()));
      }
      if (auto rel = release_uncommitted(*parts.extent_trees[d], *parts.bitmaps[d], *parts.freelists[d], *extents, b, c, e.slot);
          !rel)
        return std::unexpected(rel.error());
      hints->remove(placement_key(b, c));
    }
    // A key entry may also have been rebuilt for this block: it must not resolve.
    std::erase_if(rebuild, [b](const BTreeEntry& k) { return k.link_id == b; });
  }

  // ---- Key-hash rebuild. A rewrite registers the new key before the old record is wiped, so
  // both may survive a crash: the higher block id is the newer value and goes in last. ----
  std::stable_sort(rebuild.begin(), rebuild.end(), [](const BTreeEntry& x, const BTreeEntry& y) {
    return x.key != y.key ? x.key < y.key : x.link_id < y.link_id;
  });
  for (const BTreeEntry& k : rebuild) {
    // The extent may have been deleted as uncommitted since the scan, and a key must not lead to a
    // block that is gone.
    auto cur = extents->get({k.link_id, 0});
    if (!cur) continue;
    const std::uint64_t owner = k.key % n;
    BTree& kt = *parts.key_trees[owner];
    // An entry for a newer block stays: an existing link to 20 beats a rebuilt 15, while an
    // existing 12 is replaced by it.
    if (auto existing = kt.find(k.key); existing && *existing && (*existing)->link_id > k.link_id) continue;
    if (auto r = kt.insert(k); r)
      key_changed[owner] = true;
    else
      log::warn(kJbofLog, "recovery: key-hash entry rebuild failed; key will cold-read",
                {{"owner", owner}, {"error", r.error().message()}});
  }

  // ---- Recovery checkpoint ----
  for (std::uint64_t d = 0; d < n; ++d) {
    // A drive is rewritten if it was recovered or if its key tree received changes from another
    // drive's recovery.
    if (!needs_recovery[d] && !key_changed[d]) continue;
    if (auto r = parts.extent_trees[d]->flush(); !r) return std::unexpected(JbofError::from_btree(r.error()));
    if (auto r = parts.key_trees[d]->flush(); !r) return std::unexpected(JbofError::from_btree(r.error()));
    // The order is trees, then bitmap, then sync, all before the journals are cut below. Until
    // that point the records can still be replayed after another crash.
    ++parts.bitmap_generations[d];
    std::vector<std::uint8_t> image = parts.freelists[d]->allocated_bytes();
    // The free list's byte image is padded with zeros to the full length of the bitmap region.
    image.resize(static_cast<std::size_t>(parts.superblocks[d].bitmap_bytes), 0);
    if (auto r = write_bitmap_copy(drives[d], parts.superblocks[d], parts.bitmap_generations[d], image); !r)
      return std::unexpected(JbofError::from_device(r.error()));
    if (auto r = fdatasync_retry(drives[d].raw_fd()); !r)
      return std::unexpected(JbofError::from_device(DeviceError::make_io(r.error())));
  }
  // Journals are cut in two passes, and those with unfinished transactions go last. If a crash
  // falls in between, the remaining journals still name the blocks to delete, and the next open
  // repeats the work.
  for (bool with_uncommitted : {false, true})
    for (std::uint64_t d = 0; d < n; ++d) {
      if (!needs_recovery[d] || has_uncommitted[d] != with_uncommitted) continue;
      Journal& j = *parts.journals[d];
      if (auto r = j.checkpoint(j.head()); !r) return std::unexpected(JbofError::from_io(r.error()));
      log::info(kJbofLog, fmt::format("Device {}: recovery checkpoint complete", d));
    }

  // One direct drive is enough to put the whole set in BTreeDirect mode. The per-drive flags are
  // handed over as well, so a mixed set can still tell its drives apart.
  const bool any_direct = std::find(direct.begin(), direct.end(), true) != direct.end();
  const IndexMode mode = any_direct ? IndexMode::BTreeDirect : IndexMode::InMemory;
  const bool recovered = std::find(needs_recovery.begin(), needs_recovery.end(), true) != needs_recovery.end();
  log::info(kJbofLog, fmt::format("JBOF storage {}: {} drives, {} block size, {} workers/drive, {} total blocks, mode={}",
                                  recovered ? "recovered" : "opened", n, block_size, kWritersPerDrive, extents->size(),
                                  index_mode_name(mode)));

  // Each superblock carries its own registry, and merging them lets a failure recorded on just one
  // drive count for the set.
  FailureRegistry merged;
  for (const Superblock& sb : parts.superblocks) {
    FailureRegistry r = FailureRegistry::decode(sb.registry);
    merged.merge(r.entries);
  }
  std::vector<std::uint64_t> failed_drives;
  for (const FailedDevice& f : merged.entries) {
    // Ids outside the set are skipped, because they would index past the end of the failed flags
    // below.
    if (f.device_id >= n) continue;
    failed_drives.push_back(f.device_id);
    log::warn(kJbofLog, fmt::format("Device {} marked as failed from persistent registry (failures={}, blacklisted={})",
                                    f.device_id, f.failure_count, f.blacklisted));
  }

  // Comes after the journals are cut, so a recovered drive keeps its unclean state until its
  // recovery is on disk.
  for (std::uint64_t d = 0; d < n; ++d)
    if (auto r = mark_in_use(drives[d], parts.superblocks[d]); !r) return std::unexpected(r.error());
  // Brings the copies in memory into line with the drives, since mark_in_use changed only its own
  // copy.
  for (Superblock& sb : parts.superblocks) {
    sb.flags &= static_cast<std::uint8_t>(~kFlagCleanShutdown);
    sb.seal();
  }

  // The handles move here, after the last direct read or write through drives.
  parts.devices = std::move(drives);
  parts.block_size = block_size;
  parts.writers_per_drive = kWritersPerDrive;
  parts.metrics = std::move(metrics);
  parts.registry_entries = merged.entries;
  // A threshold of 0 means "not configured" and selects the default.
  parts.flap_threshold = flap_threshold == 0 ? kDefaultFlapThreshold : flap_threshold;
  parts.seams = std::move(seams);
  auto m = spawn_workers(std::move(parts));
  // The flags are set before the manager is returned, so the caller does not see a recorded
  // failure as a healthy drive.
  for (std::uint64_t d : failed_drives) (*m->failed)[d].store(true);
  extents->for_each([&](const ChunkKey& k, const Extent&) {
    // The highest chunk index written for each block, as the write path keeps it.
    std::optional<std::uint64_t> prev = m->chunk_counts->get(k.first);
    if (!prev || *prev < k.second) m->chunk_counts->insert(k.first, k.second);
  });
  // The index and hints filled by the scans become the manager's own, shared and not copied.
  m->index = extents;
  m->drive_hints = hints;
  m->direct = direct;
  m->mode = mode;
  m->sync_journal = false;
  return m;
}

}  // namespace vantu::storage::jbof
