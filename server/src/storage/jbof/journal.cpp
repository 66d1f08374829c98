/*
 * Keeps a circular, checksummed log of fixed-size records on a drive. Appends stage records under
 * increasing tickets; whichever thread gets the flusher lock writes the queue as one batch, syncs
 * it and publishes the highest durable ticket, on which the others wait. Position p lives in slot
 * p modulo the capacity and carries seq p + 1, so opening finds the head by scanning from the
 * saved tail until a seq fails to match. Checkpoints advance the tail, first in the header and
 * then in memory, which gives space back to the flusher.
 */
#include "server/src/storage/jbof/journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/src/crc32c.hpp"
#include "common/src/log.hpp"
#include "server/src/storage/jbof/le.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr std::string_view kLog = "vantu::storage::journal";
// Upper bound on records per read, so that scan buffers stay small however large the capacity is.
constexpr std::uint64_t kScanBatch = 4096;

OsError invalid(std::string t) { return OsError::make(IoKind::InvalidData, std::move(t)); }
// n is the number of records that found no room; deadline expiry in flush_until is reported
// through the same error with n = 1.
OsError journal_full(std::uint64_t n) {
  return OsError::from_journal(JournalError{JournalError::Kind::JournalFull, n, 0});
}

// Covers bytes 0x00 to 0x27 and 0x2C to 0x2F, stepping over the checksum's own field at 0x28.
std::uint32_t record_checksum(const std::uint8_t* b) {
  std::uint32_t c = crc32c(0, b, 0x28);
  return crc32c(c, b + 0x2C, 4);
}

// Asked by open, which refuses the journal on an unknown op, and by records, which leaves such
// entries out.
bool op_known(std::uint8_t op) { return op >= 1 && op <= 5; }
}  // namespace

void encode_record(const JournalRecord& r, std::uint8_t* b) {
  // Clearing first gives the gaps at 0x09 to 0x0B and 0x26 to 0x27 a fixed value, which matters
  // because the checksum covers them.
  std::memset(b, 0, kJournalRecordSize);
  le::put64(b + 0x00, r.seq);
  b[0x08] = static_cast<std::uint8_t>(r.op);
  le::put32(b + 0x0C, r.slot);
  le::put64(b + 0x10, r.block_id);
  le::put32(b + 0x18, r.len);
  le::put32(b + 0x1C, r.chunk_idx);
  le::put32(b + 0x20, r.txn_id);
  le::put16(b + 0x24, r.chunk_count);
  le::put32(b + 0x2C, r.data_crc);
  // Must come last: it sums the fields stored above, data_crc at 0x2C included.
  le::put32(b + 0x28, record_checksum(b));
}

// Yields nothing for a zeroed slot (seq 0) or a checksum mismatch. It does not judge the op or
// whether seq suits the slot; callers do that, the op through the raw byte returned beside the
// record.
std::optional<DecodedRecord> decode_record(const std::uint8_t* b) {
  JournalRecord r;
  r.seq = le::get64(b);
  if (r.seq == 0) return std::nullopt;
  if (le::get32(b + 0x28) != record_checksum(b)) return std::nullopt;
  r.op = static_cast<JournalOp>(b[0x08]);
  r.slot = le::get32(b + 0x0C);
  r.block_id = le::get64(b + 0x10);
  r.len = le::get32(b + 0x18);
  r.chunk_idx = le::get32(b + 0x1C);
  r.txn_id = le::get32(b + 0x20);
  r.chunk_count = le::get16(b + 0x24);
  r.data_crc = le::get32(b + 0x2C);
  return DecodedRecord{r, b[0x08]};
}

Journal::Journal(Key, UniqueFd fd, std::uint64_t start, std::uint64_t capacity)
    : fd_(std::move(fd)), start_(start), capacity_(capacity) {}

std::expected<void, OsError> Journal::datasync() {
  // Counts attempts, failed ones included; relaxed order is enough for a plain counter.
  fsyncs_.fetch_add(1, std::memory_order_relaxed);
  return fdatasync_retry(fd_.get());
}

// Returns success only once the header is synced, which checkpoint relies on before it lets slots
// be reused.
std::expected<void, OsError> Journal::write_header(std::uint64_t head_at_ckpt, std::uint64_t tail) {
  std::array<std::uint8_t, kJournalHeaderSize> h{};
  le::put32(h.data(), kJournalMagic);
  h[4] = kJournalVersion;
  le::put64(h.data() + 0x08, capacity_);
  le::put64(h.data() + 0x10, head_at_ckpt);
  le::put64(h.data() + 0x18, tail);
  le::put64(h.data() + 0x20, tail);
  // The checksum field is still zero here, and open zeroes it again before comparing.
  le::put32(h.data() + 0x28, crc32c(0, h.data(), h.size()));
  if (auto r = pwrite_full(fd_.get(), h.data(), h.size(), start_); !r) return r;
  return datasync();
}

std::expected<std::unique_ptr<Journal>, OsError> Journal::create(UniqueFd fd, std::uint64_t start, std::uint64_t size) {
  // Also keeps the subtraction below from wrapping around.
  if (size <= kJournalHeaderSize)
    return std::unexpected(invalid(fmt::format("journal size {} too small (min {})", size, kJournalHeaderSize + kJournalRecordSize)));
  if (size - kJournalHeaderSize < kJournalRecordSize)
    return std::unexpected(OsError::make(IoKind::InvalidInput, "journal too small for any entries"));
  // Rounds down, so bytes beyond the last whole record stay unused.
  const std::uint64_t cap = (size - kJournalHeaderSize) / kJournalRecordSize;
  auto j = std::make_unique<Journal>(Key{}, std::move(fd), start, cap);
  const std::uint64_t area = cap * kJournalRecordSize;
  const std::uint64_t piece = 1 << 20;
  // Old records left in the area could carry valid checksums and fitting seqs: one with seq 1 in
  // slot 0 would be taken as live. Zeroing is done in pieces of at most 1 MiB to bound memory.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(area, piece)), 0);
  for (std::uint64_t off = 0; off < area; off += piece) {
    const std::size_t n = static_cast<std::size_t>(std::min(piece, area - off));
    if (auto r = pwrite_full(j->fd_.get(), zeros.data(), n, start + kJournalHeaderSize + off); !r)
      return std::unexpected(r.error());
  }
  // The zeros must be durable before a valid header exists, or a crash between the two could
  // expose old contents behind a good header.
  if (auto r = j->datasync(); !r) return std::unexpected(r.error());
  if (auto r = j->write_header(0, 0); !r) return std::unexpected(r.error());
  return j;
}

std::expected<void, OsError> Journal::read_positions(std::uint64_t from, std::uint64_t count,
                                                     std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(count * kJournalRecordSize));
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t idx = (from + done) % capacity_;
    // Stops at the end of the ring, so a range that wraps is read in two parts. With capacity 8,
    // from 6 and count 4, it reads slots 6 and 7, then 0 and 1.
    const std::uint64_t n = std::min(count - done, capacity_ - idx);
    if (auto r = pread_full(fd_.get(), out.data() + done * kJournalRecordSize, static_cast<std::size_t>(n * kJournalRecordSize),
                            slot_offset(from + done));
        !r)
      return r;
    done += n;
  }
  return {};
}

std::expected<std::unique_ptr<Journal>, OsError> Journal::open(UniqueFd fd, std::uint64_t start) {
  std::array<std::uint8_t, kJournalHeaderSize> h{};
  if (auto r = pread_full(fd.get(), h.data(), h.size(), start); !r) return std::unexpected(r.error());
  if (le::get32(h.data()) != kJournalMagic)
    return std::unexpected(OsError::from_journal(JournalError{JournalError::Kind::CorruptHeader, 0, 0}));
  if (h[4] != kJournalVersion)
    return std::unexpected(OsError::from_journal(JournalError{JournalError::Kind::UnsupportedVersion, 0, h[4]}));
  const std::uint32_t stored = le::get32(h.data() + 0x28);
  le::put32(h.data() + 0x28, 0);
  if (crc32c(0, h.data(), h.size()) != stored)
    return std::unexpected(OsError::from_journal(JournalError{JournalError::Kind::CorruptHeader, 0, 0}));
  const std::uint64_t cap = le::get64(h.data() + 0x08);
  const std::uint64_t tail = le::get64(h.data() + 0x18);
  // Checked before the capacity is used as a divisor or in the size arithmetic below.
  if (cap == 0 || cap > kMaxCapacity)
    return std::unexpected(invalid(fmt::format("journal capacity {} outside 1..={}", cap, kMaxCapacity)));
  std::uint64_t tmp = 0;
  if (__builtin_add_overflow(tail, cap, &tmp))
    return std::unexpected(invalid(fmt::format("journal tail {} overflows the scan range", tail)));
  if (__builtin_add_overflow(start, kJournalHeaderSize + cap * kJournalRecordSize, &tmp))
    return std::unexpected(invalid(fmt::format("journal capacity {} at offset {} exceeds the addressable range", cap, start)));

  auto j = std::make_unique<Journal>(Key{}, std::move(fd), start, cap);
  const std::uint64_t end = tail + cap;
  // Stays at end if every slot matches, meaning a full journal.
  std::uint64_t head = end;
  std::vector<std::uint8_t> buf;
  for (std::uint64_t p = tail; p < end && head == end;) {
    const std::uint64_t n = std::min({kScanBatch, cap - p % cap, end - p});
    if (auto r = j->read_positions(p, n, buf); !r) return std::unexpected(r.error());
    for (std::uint64_t k = 0; k < n; ++k) {
      auto d = decode_record(buf.data() + k * kJournalRecordSize);
      // The seq test rejects leftovers from an earlier lap. With capacity 8, position 10 is slot 2
      // and needs seq 11; a record from the lap before has seq 3 and ends the scan there.
      if (!d || d->record.seq != p + k + 1) {
        head = p + k;
        break;
      }
      // The record is intact, so treating it as the end of the log would silently drop it and all
      // that follow.
      if (!op_known(d->op_byte))
        return std::unexpected(invalid(fmt::format("journal record {} has unknown op {}; written by a newer release",
                                                   d->record.seq, d->op_byte)));
    }
    p += n;
  }
  // Records that reached the drive after one that did not: never replayed, and zeroed before the
  // next batch so that a later scan cannot run into them once the gap is filled.
  for (std::uint64_t p = head + 1; p < end;) {
    const std::uint64_t n = std::min({kScanBatch, cap - p % cap, end - p});
    if (auto r = j->read_positions(p, n, buf); !r) return std::unexpected(r.error());
    for (std::uint64_t k = 0; k < n; ++k) {
      auto d = decode_record(buf.data() + k * kJournalRecordSize);
      if (d && d->record.seq == p + k + 1) j->holes_.push_back(p + k);
    }
    p += n;
  }
  j->head_ = head;
  j->tail_ = tail;
  j->last_ckpt_tail_ = tail;
  return j;
}

// Takes over the positions and holes of a freshly opened journal and drops whatever is queued.
// Holding all four locks keeps flushes, checkpoints and staging out during the switch; scoped_lock
// acquires them without risk of deadlock.
void Journal::adopt(Journal& fresh) {
  {
    std::scoped_lock lk(flusher_mu_, ckpt_mu_, io_mu_, staging_mu_);
    queue_.clear();
    holes_ = fresh.holes_;
    head_.store(fresh.head());
    tail_.store(fresh.tail());
    last_ckpt_tail_ = fresh.last_ckpt_tail_;
  }
  wake_all();
}

// True for a damaged header or an older format version. A newer version, or an error that is not a
// journal error such as a failed read, gives false.
bool Journal::is_recreatable(const OsError& e) {
  if (!e.journal) return false;
  if (e.journal->kind == JournalError::Kind::CorruptHeader) return true;
  return e.journal->kind == JournalError::Kind::UnsupportedVersion && e.journal->found < kJournalVersion;
}

std::size_t Journal::hole_count() const {
  std::lock_guard lk(io_mu_);
  return holes_.size();
}

std::size_t Journal::queued() const {
  std::lock_guard lk(staging_mu_);
  return queue_.size();
}

// Callers change the atomics first. Passing through wait_mu_ then ensures that a waiter which has
// just tested its condition is already asleep when the notification comes, so it is not missed.
void Journal::wake_all() {
  { std::lock_guard lk(wait_mu_); }
  cv_.notify_all();
}

// Ticket and queue place are assigned under one lock, so the queue is in ticket order. That lets a
// single durable ticket stand for all records before it. The seq stays 0 until batch_write knows
// the position.
std::uint64_t Journal::stage(const JournalRecord& r, std::uint32_t txn_id, std::uint16_t chunk_count, std::size_t* depth) {
  std::lock_guard lk(staging_mu_);
  Staged s{r, ++ticket_counter_};
  s.rec.seq = 0;
  s.rec.txn_id = txn_id;
  s.rec.chunk_count = chunk_count;
  queue_.push_back(s);
  if (depth) *depth = queue_.size();
  return s.ticket;
}

// Below the threshold this returns success with the record only in memory; durability then needs a
// later flush or sync.
std::expected<void, OsError> Journal::append(const JournalRecord& r, std::uint32_t txn_id, std::uint16_t chunk_count,
                                             Deadline deadline) {
  std::size_t depth = 0;
  const std::uint64_t t = stage(r, txn_id, chunk_count, &depth);
  if (depth >= kLazyFlushThreshold) return flush_until(t, deadline, true, t);
  return {};
}

std::expected<void, OsError> Journal::append_urgent(const JournalRecord& r, std::uint32_t txn_id,
                                                    std::uint16_t chunk_count, Deadline deadline) {
  const std::uint64_t t = stage(r, txn_id, chunk_count, nullptr);
  return flush_until(t, deadline, true, t);
}

// Waits for everything staged up to now. On timeout the records stay queued, as they belong to
// other callers.
std::expected<void, OsError> Journal::sync(Deadline deadline) {
  std::uint64_t t;
  {
    std::lock_guard lk(staging_mu_);
    t = ticket_counter_;
  }
  return flush_until(t, deadline, false, 0);
}

// Returns once ticket t is durable, either by flushing or by waiting for another flusher. With
// withdraw set, a timeout takes the caller's own record out of the queue, so a reported timeout
// means it will not be written later.
std::expected<void, OsError> Journal::flush_until(std::uint64_t t, Deadline d, bool withdraw, std::uint64_t own) {
  using namespace std::chrono_literals;
  if (durable_ticket() >= t) return {};
  bool deadline_seen = false;
  while (true) {
    if (d && !deadline_seen && Clock::now() >= *d) {
      deadline_seen = true;
      if (!withdraw) {
        if (durable_ticket() >= t) return {};
        return std::unexpected(journal_full(1));
      }
      bool removed = false;
      {
        std::lock_guard lk(staging_mu_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Staged& s) { return s.ticket == own; });
        if (it != queue_.end()) {
          queue_.erase(it);
          removed = true;
        }
      }
      if (removed) return std::unexpected(journal_full(1));
      if (durable_ticket() >= t) return {};
      // A batch holds the record: its outcome decides, whatever the deadline says now.
    }
    // try_lock instead of lock, so that a thread stuck behind a slow flusher still notices its
    // deadline.
    if (flusher_mu_.try_lock()) {
      std::expected<void, OsError> result;
      if (durable_ticket() < t) {
        result = batch_write(d, withdraw, own);
        // A batch may fail after part of it became durable. If tickets 1 to 4 were written and the
        // rest found no room, the caller owning ticket 3 has succeeded.
        if (!result && durable_ticket() >= t) result = {};
      }
      flusher_mu_.unlock();
      wake_all();
      return result;
    }
    // The wait condition looks only at the durable ticket, so a freed flusher lock is noticed
    // through this timeout. Rounding the remaining time up avoids spinning on zero-length waits in
    // the last millisecond.
    auto wait = 100ms;
    if (d && !deadline_seen) {
      auto left = *d - Clock::now();
      if (left > 0ns) wait = std::min<std::chrono::milliseconds>(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    {
      std::unique_lock lk(wait_mu_);
      cv_.wait_for(lk, wait, [&] { return durable_ticket() >= t; });
    }
    if (durable_ticket() >= t) return {};
  }
}

// The caller must hold flusher_mu_, which makes this the sole writer of new records. Unwritten
// records go back to the queue on failure.
std::expected<void, OsError> Journal::batch_write(Deadline d, bool withdraw, std::uint64_t own) {
  using namespace std::chrono_literals;
  std::deque<Staged> batch;
  {
    std::lock_guard lk(staging_mu_);
    // Swapping empties the queue at once, so staging goes on during the I/O.
    batch.swap(queue_);
  }
  if (batch.empty()) return {};

  // Pushes to the front in reverse to keep ticket order. With batch 5, 6, 7, from = 1 and 8 newly
  // staged, the queue becomes 6, 7, 8. The caller's own record is left out when it will be told of
  // the failure.
  auto requeue = [&](std::size_t from) {
    std::lock_guard lk(staging_mu_);
    for (std::size_t i = batch.size(); i > from; --i) {
      const Staged& s = batch[i - 1];
      if (withdraw && s.ticket == own) continue;
      queue_.push_front(s);
    }
  };

  {
    std::lock_guard lk(io_mu_);
    // Suppose head is 10 and a failed write left seqs 12 and 13 on the drive. A retry writing just
    // seq 11 would join up with them on the next open, so they are zeroed and synced first. The
    // list is cleared only after that sync; a failed attempt is repeated by the next batch.
    if (!holes_.empty()) {
      std::array<std::uint8_t, kJournalRecordSize> zero{};
      for (std::uint64_t p : holes_) {
        if (auto r = pwrite_full(fd_.get(), zero.data(), zero.size(), slot_offset(p)); !r) {
          requeue(0);
          return r;
        }
      }
      if (auto r = datasync(); !r) {
        requeue(0);
        return r;
      }
      holes_.clear();
    }
  }

  std::vector<std::uint8_t> buf;
  std::size_t written = 0;
  while (written < batch.size()) {
    const auto started = Clock::now();
    const std::uint64_t remaining = batch.size() - written;
    std::uint64_t head = head_.load();
    if (head - tail() >= capacity_) {
      // Without a deadline there is no waiting for space; checkpoint calls it this way.
      if (!d) {
        requeue(written);
        return std::unexpected(journal_full(remaining));
      }
      bool waited = false;
      bool counted = false;
      while (head - tail() >= capacity_) {
        const auto now = Clock::now();
        if (now >= *d) {
          if (waited)
            log::warn(kLog, "journal still full after waiting for a checkpoint",
                      {{"needed", remaining},
                       {"capacity", capacity_},
                       {"waited_ms", static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count())}});
          requeue(written);
          return std::unexpected(journal_full(remaining));
        }
        if (!counted) {
          counted = true;
          if (metrics_.space_wait) metrics_.space_wait();
        }
        const std::uint64_t seen_tail = tail();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now);
        {
          std::unique_lock lk(wait_mu_);
          // Wakes when a checkpoint moves the tail; the 100 ms limit bounds each sleep before
          // space and deadline are tested again.
          cv_.wait_for(lk, std::min<std::chrono::milliseconds>(left, 100ms), [&] { return tail() != seen_tail; });
        }
        waited = true;
        head = head_.load();
      }
    }
    // Writes what fits and loops for the rest. With capacity 8, head 14 and tail 9, three slots
    // are free: seqs 15 and 16 go to slots 6 and 7, and seq 17 wraps to slot 0.
    const std::uint64_t n = std::min<std::uint64_t>(capacity_ - (head - tail()), remaining);
    buf.assign(static_cast<std::size_t>(n * kJournalRecordSize), 0);
    for (std::uint64_t k = 0; k < n; ++k) {
      JournalRecord r = batch[written + k].rec;
      r.seq = head + 1 + k;
      encode_record(r, buf.data() + k * kJournalRecordSize);
    }
    const std::uint64_t idx = head % capacity_;
    const std::uint64_t first = std::min(n, capacity_ - idx);
    auto res = pwrite_full(fd_.get(), buf.data(), static_cast<std::size_t>(first * kJournalRecordSize), slot_offset(head));
    if (res && first < n)
      res = pwrite_full(fd_.get(), buf.data() + first * kJournalRecordSize,
                        static_cast<std::size_t>((n - first) * kJournalRecordSize), start_ + kJournalHeaderSize);
    if (res) res = datasync();
    if (!res) {
      {
        std::lock_guard lk(io_mu_);
        // Any of these slots may have reached the drive. The head does not move, so the next batch
        // reuses the same positions after zeroing them.
        for (std::uint64_t k = 0; k < n; ++k) holes_.push_back(head + k);
      }
      requeue(written);
      return res;
    }
    // Advances only after the sync, so positions below head are durable. It precedes the durable
    // ticket, so that whoever is released by the ticket finds the head already moved.
    head_.store(head + n, std::memory_order_release);
    if (metrics_.flush_duration_us)
      metrics_.flush_duration_us(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()));
    written += static_cast<std::size_t>(n);
    durable_.store(batch[written - 1].ticket, std::memory_order_release);
    wake_all();
  }
  return {};
}

std::expected<std::vector<JournalRecord>, OsError> Journal::records() {
  if (auto r = sync(Clock::now() + std::chrono::seconds(10)); !r) return std::unexpected(r.error());
  // Tail is read before head, so a checkpoint in between cannot leave the tail beyond the head.
  const std::uint64_t t = tail(), h = head();
  std::vector<JournalRecord> out;
  std::vector<std::uint8_t> buf;
  for (std::uint64_t p = t; p < h;) {
    const std::uint64_t n = std::min({kScanBatch, capacity_ - p % capacity_, h - p});
    if (auto r = read_positions(p, n, buf); !r) return std::unexpected(r.error());
    for (std::uint64_t k = 0; k < n; ++k) {
      auto d = decode_record(buf.data() + k * kJournalRecordSize);
      if (d && op_known(d->op_byte)) out.push_back(d->record);
    }
    p += n;
  }
  std::sort(out.begin(), out.end(), [](const JournalRecord& a, const JournalRecord& b) { return a.seq < b.seq; });
  return out;
}

std::expected<std::uint64_t, OsError> Journal::checkpoint(std::uint64_t upto) {
  // Clamps the request to the live range: with tail 12 and head 20, upto 30 becomes 20 and upto 5
  // becomes 12.
  std::uint64_t target = std::max(std::min(upto, head()), tail());
  {
    std::lock_guard lk(ckpt_mu_);
    // Concurrent checkpoints may arrive out of order; this keeps a later header from recording a
    // lower tail.
    target = std::max(target, last_ckpt_tail_);
    std::uint64_t tmp = 0;
    if (__builtin_add_overflow(target, capacity_, &tmp))
      return std::unexpected(invalid(fmt::format("journal tail {} would overflow the scan range", target)));
    last_ckpt_tail_ = target;
    // The header must be durable before tail_ moves. Otherwise the flusher could overwrite slots
    // that the header on the drive still counts as live, and a crash would then lose the start of
    // the log.
    if (auto r = write_header(head(), target); !r) return std::unexpected(r.error());
    std::uint64_t cur = tail_.load();
    // Only ever raises the tail; a failed exchange reloads cur, and the loop ends if it has
    // already reached the target.
    while (cur < target && !tail_.compare_exchange_weak(cur, target)) {
    }
  }
  wake_all();
  // Uses the freed space for queued records. If another thread is flushing, the wake-up above
  // suffices.
  if (flusher_mu_.try_lock()) {
    auto r = batch_write(Deadline{}, false, 0);
    flusher_mu_.unlock();
    wake_all();
    // A full journal is no failure of the checkpoint: the records are back in the queue and the
    // new tail stands.
    if (!r && !(r.error().journal && r.error().journal->kind == JournalError::Kind::JournalFull))
      return std::unexpected(r.error());
  }
  return tail();
}

}  // namespace vantu::storage::jbof
