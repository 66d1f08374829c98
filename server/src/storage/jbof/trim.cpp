// The TRIM worker: freed slots wait here, still allocated, until a pass has discarded their
// ranges; only then do they go back to the free list, so a slot is never reused before its old
// contents were discarded.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/src/log.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {

constexpr auto kWake = std::chrono::milliseconds(100);
constexpr auto kPassInterval = std::chrono::milliseconds(5000);
constexpr std::size_t kPassSlots = 1024;

struct DriveTrims {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // (device offset, length)
  std::vector<std::uint64_t> slots;
  void clear() {
    extents.clear();
    slots.clear();
  }
};

std::expected<bool, OsError> is_regular_file(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0) return S_ISREG(sx.stx_mode);
  if (errno != ENOSYS) return std::unexpected(OsError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::from_errno(errno));
  return S_ISREG(st.st_mode);
}

class TrimWorker {
 public:
  explicit TrimWorker(TrimContext& c) : c_(c), drives_(c.devices->size()) {}

  void run() {
    Clock::time_point last = now();
    for (;;) {
      if (c_.stop->load()) break;
      TrimRequest r;
      const RecvStatus st = c_.rx.recv_for(r, kWake);
      if (st == RecvStatus::Closed) break;
      if (st == RecvStatus::Value) {
        if (r.kind == TrimRequest::Kind::Flush) {
          pass();
          last = now();
          if (r.reply) r.reply->send(Unit{});
          continue;
        }
        accept(r);
      }
      if (c_.metrics) c_.metrics->trim_pending->set(static_cast<double>(pending()));
      const Clock::time_point t = now();
      if (std::chrono::duration_cast<std::chrono::milliseconds>(t - last) >= kPassInterval ||
          (!drives_.empty() && pending_slots() >= kPassSlots)) {
        pass();
        last = now();
      }
    }
    // Exit: take what is queued, then one final pass. Flushes queued now see a closed reply.
    TrimRequest r;
    while (c_.rx.try_recv(r) == RecvStatus::Value) {
      if (r.kind == TrimRequest::Kind::Trim) accept(r);
      r = TrimRequest{};
    }
    pass();
    c_.done->store(true);
  }

 private:
  Clock::time_point now() const { return seam_now(c_.seams.get()); }
  std::size_t pending() const {
    std::size_t n = 0;
    for (const DriveTrims& d : drives_) n += d.extents.size();
    return n;
  }
  std::size_t pending_slots() const {
    std::size_t n = 0;
    for (const DriveTrims& d : drives_) n += d.slots.size();
    return n;
  }

  void accept(const TrimRequest& r) {
    const std::uint64_t d = r.drive;
    if (d >= drives_.size()) return;
    if (r.generation != (*c_.trim_generations)[d].load()) return;
    if (r.generation != c_.seen_generations[d]) {
      drives_[d].clear();
      c_.seen_generations[d] = r.generation;
    }
    const Superblock& sb = c_.superblocks[d];
    if (r.slot >= sb.total_slots) return;
    std::uint64_t off;
    if (__builtin_mul_overflow(r.slot, sb.block_size, &off) || __builtin_add_overflow(off, sb.data_offset, &off)) return;
    drives_[d].extents.emplace_back(off, sb.block_size);
    drives_[d].slots.push_back(r.slot);
  }

  void pass() {
    std::lock_guard lk(*c_.trim_lock);
    for (std::uint64_t d = 0; d < drives_.size(); ++d) {
      DriveTrims& t = drives_[d];
      if (c_.seen_generations[d] != (*c_.trim_generations)[d].load()) {
        t.clear();
        continue;
      }
      if (!t.extents.empty() && !trim_drive(d, t)) {
        t.clear();
        continue;
      }
      FreeList& fl = *(*c_.freelists)[d];
      for (std::uint64_t s : t.slots) fl.release(static_cast<std::uint32_t>(s));
      t.slots.clear();
    }
    if (c_.metrics) c_.metrics->trim_pending->set(static_cast<double>(pending()));
  }

  // Discards the merged runs of one drive; false (drive failed) on any error.
  bool trim_drive(std::uint64_t d, DriveTrims& t) {
    auto& ex = t.extents;
    std::sort(ex.begin(), ex.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // (offset, end)
    for (const auto& [off, len] : ex) {
      const std::uint64_t end = off + len;
      if (!runs.empty() && off <= runs.back().second)
        runs.back().second = std::max(runs.back().second, end);
      else
        runs.emplace_back(off, end);
    }
    std::uint64_t bytes = 0;
    for (const auto& [a, b] : runs) bytes += b - a;

    const DriveHandle& dev = (*c_.devices)[d];
    const Clock::time_point start = now();
    std::optional<std::string> error;
    auto regular = is_regular_file(dev.raw_fd());
    if (!regular) {
      error = regular.error().message();
    } else if (!*regular) {
      for (const auto& [a, b] : runs) {
        std::expected<void, DeviceError> r;
        std::optional<std::expected<void, DeviceError>> hooked;
        if (c_.seams && c_.seams->discard) hooked = c_.seams->discard(d, a, b - a);
        r = hooked ? *hooked : discard(dev.size_bytes, dev.raw_fd(), a, b - a);
        if (!r && !error) error = r.error().message();
      }
    }
    const Clock::time_point end = now();
    const std::string label = std::to_string(d);
    if (error) {
      if (c_.metrics) c_.metrics->trim_errors_total->with_label_values({label})->inc();
      log::warn(kJbofLog, fmt::format("TRIM failed on device {}: {}", d, *error));
      mark_failed(*c_.failed, c_.failure_tx, d);
      log::warn(kJbofLog, fmt::format("Device {} marked as failed (TRIM error)", d));
      return false;
    }
    if (c_.metrics) {
      c_.metrics->trim_extents_total->with_label_values({label})->inc_by(static_cast<double>(runs.size()));
      c_.metrics->trim_bytes_total->with_label_values({label})->inc_by(static_cast<double>(bytes));
      const auto us = end > start ? std::chrono::duration_cast<std::chrono::microseconds>(end - start).count() : 0;
      c_.metrics->trim_latency_us->with_label_values({label})->observe(static_cast<double>(us));
    }
    ex.clear();
    return true;
  }

  TrimContext& c_;
  std::vector<DriveTrims> drives_;
};

}  // namespace

void trim_loop(TrimContext ctx) {
  TrimWorker w(ctx);
  w.run();
}

}  // namespace vantu::storage::jbof
