// The block write path: chunk writes through the drives' writer threads, spanning writes as
// journal transactions, and the table of open transactions the checkpoint consults.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/src/crc32c.hpp"
#include "common/src/log.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {

constexpr std::uint64_t kMaxChunks = 65536;
constexpr std::uint64_t kPage = 4096;

std::uint64_t round_up(std::uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

std::uint64_t micros(Clock::time_point a, Clock::time_point b) {
  return b <= a ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
}

JbofError io_error(const OsError& e) { return JbofError::from_io(e); }

}  // namespace

std::atomic<std::uint32_t>& transaction_counter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

std::vector<DriveView> JbofManager::drive_views() const {
  std::vector<DriveView> v(drive_count);
  for (std::uint64_t d = 0; d < drive_count; ++d)
    v[d] = DriveView{(*extent_trees)[d].get(), d < direct.size() && direct[d], &(*failed)[d]};
  return v;
}

void JbofManager::raise_chunk_count(std::uint64_t b, std::uint64_t c) {
  if (chunk_counts->update(b, [&](std::uint64_t& v) { v = std::max(v, c); })) return;
  // Raced with a remover or another raiser: whatever was there stays if larger.
  if (auto old = chunk_counts->insert(b, c); old && *old > c)
    chunk_counts->update(b, [&](std::uint64_t& v) { v = std::max(v, *old); });
}

std::expected<std::uint16_t, JbofError> JbofManager::pick_drive(std::uint64_t pk) const {
  if (drive_count == 0) return std::unexpected(JbofError::simple(JbofError::Kind::NoDrives));
  const std::uint64_t natural = pk % drive_count;
  for (std::uint64_t i = 0; i < drive_count; ++i) {
    const std::uint64_t d = (natural + i) % drive_count;
    if (!(*failed)[d].load()) return static_cast<std::uint16_t>(d);
  }
  return std::unexpected(JbofError::simple(JbofError::Kind::NoDrives));
}

std::expected<void, JbofError> JbofManager::fault_in_extent(std::uint64_t b, std::uint64_t c) {
  if (mode != IndexMode::BTreeDirect || index->get({b, c})) return {};
  const auto views = drive_views();
  auto found = lookup_extent(*index, *drive_hints, mode, views, b, c);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const std::uint16_t d = (*found)->drive;
  inflight[d].fetch_add(1);
  struct Lower {
    std::atomic<std::uint64_t>& c;
    ~Lower() { c.fetch_sub(1); }
  } lower{inflight[d]};
  if (shutting_down.load()) return std::unexpected(JbofError::simple(JbofError::Kind::ShuttingDown));
  if ((*failed)[d].load()) return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
  auto again = lookup_extent(*index, *drive_hints, mode, views, b, c);
  if (!again) return std::unexpected(again.error());
  if (!*again) return {};
  if ((*again)->drive != d) return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
  index->insert({b, c}, **again);
  raise_chunk_count(b, c);
  return {};
}

std::expected<void, JbofError> JbofManager::chunk_write(std::uint64_t b, std::uint64_t c, std::uint64_t p,
                                                        std::span<const std::uint8_t> data, Deadline deadline,
                                                        InflightList& list, bool hinted) {
  const Clock::time_point t0 = Clock::now();
  const std::uint64_t n = data.size();
  const std::uint64_t e = p + n;
  if (c >= kMaxChunks || (hinted && e >= (1ull << 32)))
    return std::unexpected(JbofError::simple(JbofError::Kind::ExtentOverflow, c * block_size + p, n));
  const std::uint32_t crc = crc32c(0, data.data(), n);
  const std::uint64_t pk = placement_key(b, c);

  std::unique_lock stripe((*stripe_locks)[pk & (kStripeLocks - 1)]);
  if (auto r = fault_in_extent(b, c); !r) return std::unexpected(r.error());

  // Settle the extent.
  std::uint16_t d = 0;
  std::uint32_t slot = 0;
  bool fresh = false;
  Extent old{};
  std::uint32_t new_len = 0, new_crc = 0;
  if (auto cur = index->get({b, c}); !cur) {
    auto picked = pick_drive(pk);
    if (!picked) return std::unexpected(picked.error());
    d = *picked;
    inflight[d].fetch_add(1);
    if (shutting_down.load()) {
      inflight[d].fetch_sub(1);
      return std::unexpected(JbofError::simple(JbofError::Kind::ShuttingDown));
    }
    if ((*failed)[d].load()) {
      inflight[d].fetch_sub(1);
      return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
    }
    auto s = (*freelists)[d]->allocate(d);
    if (!s) {
      inflight[d].fetch_sub(1);
      return std::unexpected(s.error());
    }
    slot = *s;
    fresh = true;
    new_len = static_cast<std::uint32_t>(e);
    new_crc = p == 0 ? crc : 0;
    raise_chunk_count(b, c);
    index->insert({b, c}, Extent{slot, new_len, new_crc, d});
    if (!hinted && d != pk % drive_count) drive_hints->insert(pk, d);
    note_transaction_drive(list.txn_id, d);
    JournalRecord rec;
    rec.op = JournalOp::ExtentAlloc;
    rec.block_id = b;
    rec.slot = slot;
    rec.len = static_cast<std::uint32_t>(n);
    rec.chunk_idx = static_cast<std::uint32_t>(c);
    rec.data_crc = crc;
    if (auto r = (*journals)[d]->append(rec, list.txn_id, list.chunk_count, deadline); !r) {
      discard_new_extent(*index, *drive_hints, *(*freelists)[d], b, c, slot);
      inflight[d].fetch_sub(1);
      return std::unexpected(io_error(r.error()));
    }
  } else {
    old = *cur;
    d = old.drive;
    slot = old.slot;
    if (d >= drive_count) return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
    inflight[d].fetch_add(1);
    if (shutting_down.load()) {
      inflight[d].fetch_sub(1);
      return std::unexpected(JbofError::simple(JbofError::Kind::ShuttingDown));
    }
    if ((*failed)[d].load()) {
      inflight[d].fetch_sub(1);
      return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
    }
    new_len = static_cast<std::uint32_t>(std::max<std::uint64_t>(old.len, e));
    new_crc = (p == 0 && e >= old.len) ? crc : 0;
    index->update({b, c}, [&](Extent& x) {
      x.len = new_len;
      x.crc = new_crc;
    });
    note_transaction_drive(list.txn_id, d);
  }

  auto undo = [&] {
    if (fresh)
      discard_new_extent(*index, *drive_hints, *(*freelists)[d], b, c, slot);
    else
      index->update({b, c}, [&](Extent& x) {
        x.len = old.len;
        x.crc = old.crc;
      });
    inflight[d].fetch_sub(1);
  };
  auto fail = [&](JbofError err) -> std::expected<void, JbofError> {
    undo();
    return std::unexpected(std::move(err));
  };

  const Superblock& sb = superblocks[d];
  if (slot >= sb.total_slots) return fail(JbofError::simple(JbofError::Kind::InvalidSlot, slot, sb.total_slots));
  if (!device_offset(slot, block_size, sb.data_offset, 0))
    return fail(JbofError::simple(JbofError::Kind::OffsetOverflow, slot));

  auto [reply_tx, reply_rx] = WriteReply::make();
  const std::uint64_t writer = d * writers_per_drive + (pk / drive_count) % writers_per_drive;

  // Bytes in the written range that the value has never held must read as zeros, never as an
  // earlier occupant's: a fresh slot is written from its start, and an existing extent from the
  // end of what it already holds when the new bytes begin past it.
  const std::uint64_t held = fresh ? 0 : round_up(old.len);
  const std::uint64_t start = std::min(p & ~(kPage - 1), held);
  const bool lend = reinterpret_cast<std::uintptr_t>(data.data()) % kPage == 0 && p % kPage == 0 && n % kPage == 0 &&
                    n != 0 && start == p;
  DriveWrite req;
  if (lend) {
    req = DriveWrite::lent(data.data(), n, pk, slot, p, std::move(reply_tx));
  } else {
    const std::uint64_t end = std::max(round_up(e), start + kPage);
    const std::uint64_t len = end - start;
    auto buf = AlignedBuffer::try_make(static_cast<std::size_t>(len));
    if (!buf) return fail(JbofError::simple(JbofError::Kind::WriteFailed, b));
    // Edge pages that hold bytes of the value outside the new range are read back first.
    if (!fresh) {
      const std::uint64_t head = p & ~(kPage - 1);
      const std::uint64_t tail = (e - 1) & ~(kPage - 1);
      auto keep = [&](std::uint64_t page) -> std::expected<void, JbofError> {
        if (page < start || page >= old.len) return {};
        auto off = device_offset(slot, block_size, sb.data_offset, page);
        if (!off) return std::unexpected(JbofError::simple(JbofError::Kind::OffsetOverflow, slot));
        return read_slot(d, *off, buf->data() + (page - start), kPage);
      };
      if (n != 0 && p % kPage != 0)
        if (auto r = keep(head); !r) return fail(r.error());
      if (n != 0 && e % kPage != 0 && (tail != head || p % kPage == 0))
        if (auto r = keep(tail); !r) return fail(r.error());
    }
    if (n != 0) std::memcpy(buf->data() + (p - start), data.data(), n);
    req = DriveWrite::with_owned(std::move(*buf), len, pk, slot, start, std::move(reply_tx));
  }

  if (writer >= writers.size() || !writers[writer].tx.send(std::move(req)))
    return fail(JbofError::simple(JbofError::Kind::WriteFailed, b));
  const Clock::time_point t1 = Clock::now();
  auto reply = reply_rx.wait();
  const Clock::time_point t2 = Clock::now();
  if (!reply) return fail(JbofError::simple(JbofError::Kind::WriteFailed, b));
  if (!*reply) return fail(reply->error());

  (*extent_inserts)[d].push(ExtentUpdate::insert(b, pk, slot, new_len, d, static_cast<std::uint32_t>(c), new_crc));
  JournalRecord rec;
  rec.op = JournalOp::ExtentWritten;
  rec.block_id = b;
  rec.slot = slot;
  rec.len = new_len;
  rec.chunk_idx = static_cast<std::uint32_t>(c);
  rec.data_crc = new_crc;
  if (auto r = (*journals)[d]->append(rec, list.txn_id, list.chunk_count, deadline); !r) {
    inflight[d].fetch_sub(1);
    return std::unexpected(io_error(r.error()));
  }
  if (sync_journal) {
    if (auto r = (*journals)[d]->sync(deadline); !r) {
      inflight[d].fetch_sub(1);
      return std::unexpected(JbofError::simple(JbofError::Kind::WriteFailed, b));
    }
  }
  list.push(d, &inflight[d]);
  if (!hinted && metrics) {
    metrics->persist_pre_wait_us->observe(static_cast<double>(micros(t0, t1)));
    metrics->writer_wait_us->observe(static_cast<double>(micros(t1, t2)));
    metrics->persist_post_wait_us->observe(static_cast<double>(micros(t2, Clock::now())));
  }
  return {};
}

std::expected<void, JbofError> JbofManager::write_common(std::uint64_t b, std::uint64_t offset,
                                                         std::span<const std::uint8_t> data, Deadline deadline,
                                                         InflightList& list, bool hinted) {
  const std::uint64_t length = data.size();
  if (block_size == 0 || offset > std::numeric_limits<std::uint64_t>::max() - length)
    return std::unexpected(JbofError::simple(JbofError::Kind::ExtentOverflow, offset, length));
  const std::uint64_t c = offset / block_size;
  const std::uint64_t p = offset % block_size;
  if (p + length > block_size) return spanning_write(b, offset, data, deadline, hinted);
  return chunk_write(b, c, p, data, deadline, list, hinted);
}

std::expected<void, JbofError> JbofManager::write_extents(std::uint64_t b, std::uint64_t offset,
                                                          std::span<const std::uint8_t> data, Deadline deadline,
                                                          InflightList& list) {
  return write_common(b, offset, data, deadline, list, false);
}

std::expected<void, JbofError> JbofManager::write_extents_hinted(std::uint64_t b, std::uint64_t offset,
                                                                 std::span<const std::uint8_t> data, Deadline deadline,
                                                                 InflightList& list) {
  return write_common(b, offset, data, deadline, list, true);
}

std::expected<void, JbofError> JbofManager::write_block(std::uint64_t b, std::span<const std::uint8_t> data) {
  InflightList list;
  return write_extents(b, 0, data, Clock::now() + kDataDeadline, list);
}

// ---- Spanning writes ----------------------------------------------------------------------

std::uint32_t JbofManager::begin_transaction() {
  std::lock_guard lk(transactions->mu);
  auto& ctr = transaction_counter();
  for (;;) {
    const std::uint32_t id = ctr.fetch_add(1) + 1;
    if (id == 0 || transactions->open.contains(id)) continue;
    transactions->open.emplace(id, std::vector<std::uint64_t>(drive_count, std::numeric_limits<std::uint64_t>::max()));
    return id;
  }
}

void JbofManager::note_transaction_drive(std::uint32_t id, std::uint16_t d) {
  if (id == 0) return;
  std::lock_guard lk(transactions->mu);
  auto it = transactions->open.find(id);
  if (it == transactions->open.end() || d >= it->second.size()) return;
  it->second[d] = std::min(it->second[d], (*journals)[d]->head());
}

void JbofManager::end_transaction(std::uint32_t id) {
  std::lock_guard lk(transactions->mu);
  transactions->open.erase(id);
}

std::expected<void, JbofError> JbofManager::spanning_write(std::uint64_t b, std::uint64_t offset,
                                                           std::span<const std::uint8_t> data, Deadline deadline,
                                                           bool hinted) {
  const std::uint64_t length = data.size();
  const std::uint64_t first = offset / block_size;
  const std::uint64_t last = (offset + length - 1) / block_size;
  const std::uint64_t count = last - first + 1;
  if (last >= kMaxChunks || count >= kMaxChunks)
    return std::unexpected(JbofError::simple(JbofError::Kind::ExtentOverflow, offset, length));
  auto d0 = pick_drive(placement_key(b, first));
  if (!d0) return std::unexpected(d0.error());
  const std::uint32_t id = begin_transaction();
  struct End {
    JbofManager& m;
    std::uint32_t id;
    ~End() { m.end_transaction(id); }
  } end{*this, id};
  // Declared after the transaction's guard: the counters drop before the transaction ends.
  InflightList list(id, static_cast<std::uint16_t>(count));

  inflight[*d0].fetch_add(1);
  if (shutting_down.load()) {
    inflight[*d0].fetch_sub(1);
    return std::unexpected(JbofError::simple(JbofError::Kind::ShuttingDown));
  }
  if ((*failed)[*d0].load()) {
    inflight[*d0].fetch_sub(1);
    return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, *d0));
  }
  list.push(*d0, &inflight[*d0]);

  JournalRecord marker;
  marker.block_id = b;
  marker.slot = 0;
  marker.len = static_cast<std::uint32_t>(length);
  marker.chunk_idx = 0;
  marker.data_crc = 0;
  note_transaction_drive(id, *d0);
  marker.op = JournalOp::TxnBegin;
  if (auto r = (*journals)[*d0]->append_urgent(marker, id, list.chunk_count, deadline); !r)
    return std::unexpected(io_error(r.error()));

  std::expected<void, JbofError> result;
  for (std::uint64_t pos = offset, done = 0; done < length;) {
    const std::uint64_t piece = std::min(block_size - pos % block_size, length - done);
    result = chunk_write(b, pos / block_size, pos % block_size, data.subspan(done, piece), deadline, list, hinted);
    if (!result) break;
    pos += piece;
    done += piece;
  }
  if (result) {
    for (const auto& [d, c] : list.drives)
      if ((*failed)[d].load()) {
        result = std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
        break;
      }
  }
  if (result) {
    std::set<std::uint16_t> drives;
    for (const auto& [d, c] : list.drives) drives.insert(d);
    for (std::uint16_t d : drives)
      if (auto r = (*journals)[d]->sync(deadline); !r) {
        result = std::unexpected(io_error(r.error()));
        break;
      }
  }
  if (result) {
    marker.op = JournalOp::TxnCommit;
    if (auto r = (*journals)[*d0]->append_urgent(marker, id, list.chunk_count, deadline); !r)
      result = std::unexpected(io_error(r.error()));
  }
  if (!result) cleanup_failed_spanning_write(b);
  return result;
}

void JbofManager::cleanup_failed_spanning_write(std::uint64_t b) {
  // Each round either frees the block or fails one more healthy drive, so it ends.
  for (std::uint64_t round = 0; round <= drive_count; ++round) {
    auto r = free_extents(b, true);
    if (r) return;
    const JbofError& err = r.error();
    std::optional<std::uint16_t> blame;
    if (err.kind == JbofError::Kind::TreeScan) {
      blame = static_cast<std::uint16_t>(err.a);
    } else {
      if (auto top = chunk_counts->get(b)) {
        for (std::uint64_t c = *top; c >= 1 && !blame; --c)
          if (auto x = index->get({b, c}); x && !(*failed)[x->drive].load()) blame = x->drive;
      }
      if (!blame)
        if (auto x = index->get({b, 0}); x && !(*failed)[x->drive].load()) blame = x->drive;
    }
    if (!blame || *blame >= drive_count || (*failed)[*blame].load()) {
      log::warn(kJbofLog, "failed spanning write left only extents it never wrote",
                {{"block_id", b}, {"error", err.message()}});
      return;
    }
    log::warn(kJbofLog, "delete of a failed spanning write failed; failing the device",
              {{"block_id", b}, {"device_idx", static_cast<std::uint64_t>(*blame)}, {"error", err.message()}});
    mark_failed(*failed, failure_tx, *blame);
  }
}

}  // namespace vantu::storage::jbof
