// Per-drive write-ahead journal: 48-byte records in a ring after a 4 KiB header, written in
// batches by whichever waiter gets the flusher lock (group commit), folded into the trees by the
// checkpoint, which then moves the tail.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/errors.hpp"

namespace vantu::storage::jbof {

inline constexpr std::uint32_t kJournalMagic = 0x4A524E4C;
inline constexpr std::uint8_t kJournalVersion = 3;
inline constexpr std::size_t kJournalRecordSize = 48;
inline constexpr std::uint64_t kJournalHeaderSize = 4096;

enum class JournalOp : std::uint8_t { ExtentAlloc = 1, ExtentWritten = 2, Free = 3, TxnBegin = 4, TxnCommit = 5 };

struct JournalRecord {
  std::uint64_t seq = 0;
  JournalOp op = JournalOp::ExtentAlloc;
  std::uint32_t slot = 0;
  std::uint64_t block_id = 0;
  std::uint32_t len = 0;
  std::uint32_t chunk_idx = 0;
  std::uint32_t txn_id = 0;
  std::uint16_t chunk_count = 0;
  std::uint32_t data_crc = 0;
  bool operator==(const JournalRecord&) const = default;
};

void encode_record(const JournalRecord& r, std::uint8_t* out);
// The raw op byte is returned beside the record so callers can tell an unknown op from a bad record.
struct DecodedRecord {
  JournalRecord record;
  std::uint8_t op_byte;
};
// Nothing when the sequence is 0 or the record checksum does not match.
std::optional<DecodedRecord> decode_record(const std::uint8_t* in);

// Optional observers; the server wires them to its metrics registry.
struct JournalMetrics {
  std::function<void(std::uint64_t)> flush_duration_us;
  std::function<void()> space_wait;
};

class Journal {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  static constexpr std::uint64_t kMaxCapacity = 384307168202282325ull;
  static constexpr std::size_t kLazyFlushThreshold = 1000;

  static std::expected<std::unique_ptr<Journal>, OsError> create(UniqueFd fd, std::uint64_t start, std::uint64_t size);
  static std::expected<std::unique_ptr<Journal>, OsError> open(UniqueFd fd, std::uint64_t start);
  static bool is_recreatable(const OsError& e);

  // Lazy: returns at once unless 1000 or more records are waiting.
  std::expected<void, OsError> append(const JournalRecord& r, std::uint32_t txn_id, std::uint16_t chunk_count,
                                      Deadline deadline);
  // Returns once the record is durable; on failure by the deadline the record is withdrawn.
  std::expected<void, OsError> append_urgent(const JournalRecord& r, std::uint32_t txn_id, std::uint16_t chunk_count,
                                             Deadline deadline);
  // Makes everything staged so far durable.
  std::expected<void, OsError> sync(Deadline deadline);
  // The live records, tail .. head - 1, sorted by sequence.
  std::expected<std::vector<JournalRecord>, OsError> records();
  // Moves the tail to min(upto, head) (never backwards); returns the new tail.
  std::expected<std::uint64_t, OsError> checkpoint(std::uint64_t upto);

  std::uint64_t head() const { return head_.load(std::memory_order_acquire); }
  std::uint64_t tail() const { return tail_.load(std::memory_order_acquire); }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t durable_ticket() const { return durable_.load(std::memory_order_acquire); }
  std::size_t hole_count() const;
  std::size_t queued() const;
  // Every fdatasync this journal issued; lets tests and stats see how well commits are grouped.
  std::uint64_t fsync_count() const { return fsyncs_.load(std::memory_order_relaxed); }
  void set_metrics(JournalMetrics m) { metrics_ = std::move(m); }
  // After a format rewrote this journal's region: takes the positions of `fresh`, opened over the
  // same region, and drops every staged record. This object, with its observers, stays the
  // drive's journal, so whoever holds it keeps a live one.
  void adopt(Journal& fresh);

  Journal(Key, UniqueFd fd, std::uint64_t start, std::uint64_t capacity);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

 private:
  struct Staged {
    JournalRecord rec;
    std::uint64_t ticket;
  };

  std::uint64_t stage(const JournalRecord& r, std::uint32_t txn_id, std::uint16_t chunk_count, std::size_t* depth);
  std::expected<void, OsError> flush_until(std::uint64_t t, Deadline d, bool withdraw, std::uint64_t own);
  std::expected<void, OsError> batch_write(Deadline d, bool withdraw, std::uint64_t own);
  std::expected<void, OsError> write_header(std::uint64_t head_at_ckpt, std::uint64_t tail);
  std::expected<void, OsError> datasync();
  std::expected<void, OsError> read_positions(std::uint64_t from, std::uint64_t count, std::vector<std::uint8_t>& out);
  std::uint64_t slot_offset(std::uint64_t pos) const { return start_ + kJournalHeaderSize + (pos % capacity_) * kJournalRecordSize; }
  void wake_all();

  UniqueFd fd_;
  std::uint64_t start_;
  std::uint64_t capacity_;
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};
  std::uint64_t last_ckpt_tail_ = 0;
  std::atomic<std::uint64_t> durable_{0};
  std::uint64_t ticket_counter_ = 0;
  std::deque<Staged> queue_;
  std::vector<std::uint64_t> holes_;
  mutable std::mutex io_mu_;
  mutable std::mutex staging_mu_;
  std::mutex ckpt_mu_;
  std::mutex flusher_mu_;
  std::mutex wait_mu_;
  std::condition_variable cv_;
  std::atomic<std::uint64_t> fsyncs_{0};
  JournalMetrics metrics_;
};

}  // namespace vantu::storage::jbof
