// A drive writer thread: one io_uring per writer on the drive's O_DIRECT descriptor. Requests that
// arrive within 10 µs of each other go to the kernel in one call; a reply is sent only after an
// fdatasync of the drive, prepared after the write completed, has completed too. The writers of a
// drive share their fsyncs (DriveFlush): an fsync's completion answers the covered writes of every
// writer of the drive, woken through a message on its ring, and a writer whose waiting writes an
// fsync in flight already covers prepares none of its own.
#include <fmt/format.h>
#include <liburing.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "common/src/error.hpp"
#include "common/src/log.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

std::optional<std::uint64_t> device_offset(std::uint64_t slot, std::uint64_t block_size, std::uint64_t data_offset,
                                           std::uint64_t slot_offset) {
  std::uint64_t a, b, c;
  if (__builtin_mul_overflow(slot, block_size, &a)) return std::nullopt;
  if (__builtin_add_overflow(a, data_offset, &b)) return std::nullopt;
  if (__builtin_add_overflow(b, slot_offset, &c)) return std::nullopt;
  return c;
}

namespace {

constexpr unsigned kRingEntries = 1024;
constexpr std::size_t kMaxInFlight = 512;
constexpr auto kGather = std::chrono::microseconds(10);
constexpr auto kWatchdog = std::chrono::seconds(10);
constexpr auto kFailedPoll = std::chrono::milliseconds(50);

enum class LoopEnd : std::uint8_t { Closed, Failed };

void answer(DriveWrite& w, bool ok) {
  if (!w.reply) return;
  if (ok)
    w.reply->send(WriteResult{});
  else
    w.reply->send(std::unexpected(JbofError::simple(JbofError::Kind::WriteFailed, w.placement_key)));
  w.reply.reset();
}

std::uint64_t micros_since(Clock::time_point from, Clock::time_point now) {
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - from).count());
}

class RingLoop {
 public:
  explicit RingLoop(WriterParams& p) : p_(p), flush_(p.flush ? p.flush : std::make_shared<DriveFlush>()) {}
  ~RingLoop() {
    if (!ring_ok_) return;
    {
      std::lock_guard lk(flush_->mu);
      if (p_.writer < flush_->rings.size()) flush_->rings[p_.writer] = -1;
    }
    io_uring_queue_exit(&ring_);
  }
  RingLoop(const RingLoop&) = delete;
  RingLoop& operator=(const RingLoop&) = delete;

  LoopEnd run() {
    std::memset(&ring_, 0, sizeof ring_);
    if (int r = io_uring_queue_init(kRingEntries, &ring_, 0); r < 0) {
      log::error(kJbofLog, fmt::format("JBOF {}: failed to init io_uring: {}", p_.drive, os_error_text(-r)));
      mark_failed(*p_.failed, p_.failure_tx, p_.drive);
      return LoopEnd::Failed;
    }
    ring_ok_ = true;
    {
      std::lock_guard lk(flush_->mu);
      if (p_.writer < flush_->rings.size()) flush_->rings[p_.writer] = ring_.ring_fd;
    }
    p_.stats->rings.fetch_add(1);
    for (;;) {
      // Gather.
      while (inflight_.size() < kMaxInFlight) {
        DriveWrite w;
        if (idle()) {
          if (p_.rx.recv(w) == RecvStatus::Closed) return LoopEnd::Closed;
        } else if (p_.rx.recv_for(w, kGather) != RecvStatus::Value) {
          break;
        }
        prepare_write(std::move(w));
      }
      if (!durable_.empty() && !fsync_.active && !start_fsync()) return fail_drive("fsync submit error", nullptr);
      // Writes waiting for another writer's fsync wait here too: its completion posts to this ring.
      if (inflight_.empty() && !fsync_.active && durable_.empty()) continue;

      if (int r = submit_and_wait(); r < 0 && r != -EINTR && r != -ETIME) {
        log::error(kJbofLog, fmt::format("JBOF {}: io submit/wait failed: {}", p_.drive, os_error_text(-r)));
        return fail_drive("submit/wait error", nullptr);
      }
      if (p_.seams && p_.seams->after_wait) p_.seams->after_wait(p_.drive, p_.writer);
      if (watchdog_tripped()) return fail_drive("I/O watchdog timeout", nullptr);

      reap();
      for (std::size_t i = 0; i < reaped_.size(); ++i) {
        const Completion c = reaped_[i];
        if (fsync_.active && c.user_data == fsync_.user_data) {
          if (!on_fsync(c.result)) {
            forget_rest(i + 1);
            return fail_drive("fsync error", nullptr);
          }
          continue;
        }
        auto it = inflight_.find(c.user_data);
        if (it == inflight_.end()) continue;
        InFlight f = std::move(it->second);
        inflight_.erase(it);
        publish_in_flight();
        p_.stats->writes.fetch_add(1);
        if (p_.metrics) p_.metrics->iouring_write_us->observe(static_cast<double>(micros_since(f.prepared, now())));
        std::int32_t res = c.result;
        if (p_.seams && p_.seams->write_result)
          if (auto o = p_.seams->write_result(p_.drive, c.offset, c.length, res)) res = *o;
        if (res < 0) {
          log::warn(kJbofLog, fmt::format("JBOF {}: write failed for block {} at offset {}, errno={}", p_.drive,
                                          f.req.placement_key, c.offset, res));
        } else if (static_cast<std::uint64_t>(res) != f.req.length) {
          log::warn(kJbofLog, fmt::format("JBOF {}: short write for block {} at offset {}: {} of {} bytes", p_.drive,
                                          f.req.placement_key, c.offset, res, f.req.length));
        } else {
          // Every fsync of the drive prepared from now on covers this write.
          durable_.push_back(Durable{std::move(f.req), flush_->issued.load()});
          continue;
        }
        forget_rest(i + 1);
        return fail_drive("write I/O error", &f.req);
      }
    }
  }

 private:
  struct InFlight {
    DriveWrite req;
    Clock::time_point prepared;
  };
  struct FsyncState {
    bool active = false;
    std::uint64_t user_data = 0;
    Clock::time_point prepared{};
    std::size_t batch = 0;
    std::uint64_t seq = 0;  // its number among the drive's fsyncs
  };
  struct Durable {
    DriveWrite req;
    std::uint64_t stamp;  // the drive's fsync count when the write's completion was reaped
  };
  struct Completion {
    std::uint64_t user_data;
    std::int32_t result;
    std::uint64_t offset;
    std::uint32_t length;
  };

  Clock::time_point now() const { return seam_now(p_.seams.get()); }
  bool idle() const { return inflight_.empty() && !fsync_.active && durable_.empty(); }
  std::uint64_t next_user_data() {
    const std::uint64_t ud = counter_++;
    if (counter_ == 0) counter_ = 1;
    return ud;
  }
  void publish_in_flight() {
    const std::uint64_t n = inflight_.size();
    p_.stats->in_flight.store(n);
    if (n > p_.stats->max_in_flight.load()) p_.stats->max_in_flight.store(n);
  }

  void prepare_write(DriveWrite w) {
    auto off = device_offset(w.slot, p_.block_size, p_.data_offset, w.slot_offset);
    std::uint64_t end = 0;
    if (!off || w.length > 0xFFFFFFFFull || __builtin_add_overflow(*off, w.length, &end)) {
      log::warn(kJbofLog, fmt::format("JBOF {}: offset overflow for block {}", p_.drive, w.placement_key));
      answer(w, false);
      return;
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
      log::warn(kJbofLog, fmt::format("JBOF {}: write submit failed: {}", p_.drive, "submission queue full"));
      answer(w, false);
      return;
    }
    const std::uint64_t ud = next_user_data();
    const auto len = static_cast<std::uint32_t>(w.length);
    io_uring_prep_write(sqe, p_.fd, w.buffer, len, *off);
    io_uring_sqe_set_data64(sqe, ud);
    pending_.emplace(ud, std::pair<std::uint64_t, std::uint32_t>{*off, len});
    inflight_.emplace(ud, InFlight{std::move(w), now()});
    publish_in_flight();
  }

  // Answers the waiting writes that a completed fsync of the drive covers; then prepares an fsync
  // for the rest, unless one of the drive's prepared after the last of them completed is still to
  // come (its completion wakes this ring) and no fsync of the drive failed since this writer last
  // looked (the failed one may have been that one). False when the submission queue has no room.
  bool start_fsync() {
    answer_covered(flush_->durable.load());
    if (durable_.empty()) return true;
    const std::uint64_t failures = flush_->failures.load();
    if (flush_->issued.load() > durable_.back().stamp && failures == failures_seen_) return true;
    failures_seen_ = failures;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
      log::warn(kJbofLog, fmt::format("JBOF {}: fsync submit failed: {}", p_.drive, "submission queue full"));
      return false;
    }
    const std::uint64_t seq = flush_->issued.fetch_add(1) + 1;
    const std::uint64_t ud = next_user_data();
    io_uring_prep_fsync(sqe, p_.fd, IORING_FSYNC_DATASYNC);
    io_uring_sqe_set_data64(sqe, ud);
    pending_.emplace(ud, std::pair<std::uint64_t, std::uint32_t>{0, 0});
    fsync_ = FsyncState{true, ud, now(), durable_.size(), seq};
    return true;
  }

  // How many waiting writes, from the front, are stamped below `limit`.
  std::size_t covered_by(std::uint64_t limit) const {
    std::size_t n = 0;
    while (n < durable_.size() && durable_[n].stamp < limit) ++n;
    return n;
  }

  // Answers, in order, the first n waiting writes.
  void answer_front(std::size_t n, bool ok) {
    for (; n != 0; --n) {
      answer(durable_.front().req, ok);
      durable_.pop_front();
    }
  }

  // Answers with success the waiting writes that a completed fsync of another writer covered.
  void answer_covered(std::uint64_t limit) {
    const std::size_t n = covered_by(limit);
    if (n == 0) return;
    p_.stats->shared_covered.fetch_add(n);
    answer_front(n, true);
  }

  // Wakes the other writers of the drive after one of its fsyncs ended, so that they answer what it
  // covered or, if it failed, flush for themselves. A wake-up that cannot be queued is made up for
  // by the 1 s wait.
  void wake_others() {
    std::lock_guard lk(flush_->mu);
    bool queued = false;
    for (std::size_t w = 0; w < flush_->rings.size(); ++w) {
      const int fd = flush_->rings[w];
      if (w == p_.writer || fd < 0) continue;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      if (!sqe) break;
      // User data 0 is never pending, so both completions of the message are dropped.
      io_uring_prep_msg_ring(sqe, fd, 0, 0, 0);
      io_uring_sqe_set_data64(sqe, 0);
      queued = true;
    }
    // Submitted under the lock, so no ring named here has been closed yet.
    if (queued) io_uring_submit(&ring_);
  }

  int submit_and_wait() {
    __kernel_timespec ts{};
    ts.tv_sec = 1;
    io_uring_cqe* cqe = nullptr;
    return io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
  }

  bool watchdog_tripped() const {
    const Clock::time_point t = now();
    if (fsync_.active && t - fsync_.prepared > kWatchdog) return true;
    for (const auto& [ud, f] : inflight_)
      if (t - f.prepared > kWatchdog) return true;
    return false;
  }

  // Takes every available completion off the ring; those the pending map does not know are dropped.
  void reap() {
    reaped_.clear();
    io_uring_cqe* cqes[256];
    for (;;) {
      const unsigned n = io_uring_peek_batch_cqe(&ring_, cqes, 256);
      if (n == 0) break;
      for (unsigned i = 0; i < n; ++i) {
        const std::uint64_t ud = io_uring_cqe_get_data64(cqes[i]);
        auto it = pending_.find(ud);
        if (it == pending_.end()) continue;
        reaped_.push_back(Completion{ud, cqes[i]->res, it->second.first, it->second.second});
        pending_.erase(it);
      }
      io_uring_cq_advance(&ring_, n);
    }
  }

  // Completions reaped but not processed when the drive fails: the kernel is done with them.
  void forget_rest(std::size_t from) { reaped_.erase(reaped_.begin(), reaped_.begin() + static_cast<std::ptrdiff_t>(from)); }

  bool on_fsync(std::int32_t res) {
    if (p_.seams && p_.seams->fsync_result)
      if (auto o = p_.seams->fsync_result(p_.drive, res)) res = *o;
    if (p_.metrics) {
      p_.metrics->iouring_fsync_us->observe(static_cast<double>(micros_since(fsync_.prepared, now())));
      p_.metrics->iouring_fsync_batch_size->observe(static_cast<double>(fsync_.batch));
    }
    p_.stats->fsyncs.fetch_add(1);
    const bool ok = res >= 0;
    if (ok) {
      std::uint64_t best = flush_->durable.load();
      while (best < fsync_.seq && !flush_->durable.compare_exchange_weak(best, fsync_.seq)) {
      }
    } else {
      flush_->failures.fetch_add(1);
    }
    const std::size_t covered = covered_by(fsync_.seq);
    p_.stats->fsync_covered.fetch_add(covered);
    answer_front(covered, ok);
    fsync_ = FsyncState{};
    wake_others();
    return ok;
  }

  // Marks the drive failed and fails everything outstanding once the kernel holds none of it.
  LoopEnd fail_drive(std::string_view reason, DriveWrite* failing) {
    mark_failed(*p_.failed, p_.failure_tx, p_.drive);
    log::warn(kJbofLog, fmt::format("Device {} marked as failed ({})", p_.drive, reason));
    if (failing) answer(*failing, false);
    // The other writers of the drive stop waiting for an fsync of this ring and flush for themselves.
    if (fsync_.active) {
      flush_->failures.fetch_add(1);
      wake_others();
    }
    const Clock::time_point start = now();
    Clock::time_point deadline = start + kWatchdog;
    while (!pending_.empty()) {
      if (int r = submit_and_wait(); r < 0 && r != -EINTR && r != -ETIME) std::this_thread::sleep_for(std::chrono::seconds(1));
      reap();
      reaped_.clear();
      const Clock::time_point t = now();
      if (!pending_.empty() && t >= deadline) {
        log::warn(kJbofLog, "failed device still has writes in flight; waiting before failing them",
                  {{"device_idx", p_.drive},
                   {"outstanding", static_cast<std::uint64_t>(pending_.size())},
                   {"waited_ms", static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count())}});
        deadline += kWatchdog;
      }
    }
    for (auto& [ud, f] : inflight_) answer(f.req, false);
    inflight_.clear();
    for (Durable& w : durable_) answer(w.req, false);
    durable_.clear();
    fsync_ = FsyncState{};
    publish_in_flight();
    return LoopEnd::Failed;
  }

  WriterParams& p_;
  io_uring ring_{};
  bool ring_ok_ = false;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> pending_;
  std::unordered_map<std::uint64_t, InFlight> inflight_;
  std::shared_ptr<DriveFlush> flush_;
  std::deque<Durable> durable_;
  std::uint64_t failures_seen_ = 0;
  FsyncState fsync_;
  std::uint64_t counter_ = 1;
  std::vector<Completion> reaped_;
};

}  // namespace

void writer_loop(WriterParams p) {
  for (;;) {
    LoopEnd end;
    {
      RingLoop ring(p);
      end = ring.run();
    }
    if (end == LoopEnd::Closed) return;
    // Failed-drive mode: refuse at once until a reset clears the flag, then serve on a new ring.
    for (;;) {
      if (!(*p.failed)[p.drive].load()) break;
      DriveWrite w;
      const RecvStatus st = p.rx.recv_for(w, kFailedPoll);
      if (st == RecvStatus::Closed) return;
      if (st == RecvStatus::Value) answer(w, false);
    }
  }
}

}  // namespace vantu::storage::jbof
