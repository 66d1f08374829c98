// A drive writer thread: one io_uring per writer on the drive's O_DIRECT descriptor. Requests that
// arrive within 10 µs of each other go to the kernel in one call; a reply is sent only after an
// fdatasync, prepared after the write completed, has completed too.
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
  explicit RingLoop(WriterParams& p) : p_(p) {}
  ~RingLoop() {
    if (ring_ok_) io_uring_queue_exit(&ring_);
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
      if (!durable_.empty() && !fsync_.active) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (!sqe) {
          log::warn(kJbofLog, fmt::format("JBOF {}: fsync submit failed: {}", p_.drive, "submission queue full"));
          return fail_drive("fsync submit error", nullptr);
        }
        const std::uint64_t ud = next_user_data();
        io_uring_prep_fsync(sqe, p_.fd, IORING_FSYNC_DATASYNC);
        io_uring_sqe_set_data64(sqe, ud);
        pending_.emplace(ud, std::pair<std::uint64_t, std::uint32_t>{0, 0});
        fsync_ = FsyncState{true, ud, now(), durable_.size()};
      }
      if (inflight_.empty() && !fsync_.active) continue;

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
          durable_.push_back(std::move(f.req));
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
    const std::size_t covered = std::min(fsync_.batch, durable_.size());
    if (p_.metrics) {
      p_.metrics->iouring_fsync_us->observe(static_cast<double>(micros_since(fsync_.prepared, now())));
      p_.metrics->iouring_fsync_batch_size->observe(static_cast<double>(fsync_.batch));
    }
    p_.stats->fsyncs.fetch_add(1);
    p_.stats->fsync_covered.fetch_add(covered);
    for (std::size_t k = 0; k < covered; ++k) {
      answer(durable_.front(), res >= 0);
      durable_.pop_front();
    }
    if (res < 0) return false;
    fsync_ = FsyncState{};
    return true;
  }

  // Marks the drive failed and fails everything outstanding once the kernel holds none of it.
  LoopEnd fail_drive(std::string_view reason, DriveWrite* failing) {
    mark_failed(*p_.failed, p_.failure_tx, p_.drive);
    log::warn(kJbofLog, fmt::format("Device {} marked as failed ({})", p_.drive, reason));
    if (failing) answer(*failing, false);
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
    for (DriveWrite& w : durable_) answer(w, false);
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
  std::deque<DriveWrite> durable_;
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
