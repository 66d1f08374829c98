/*
 * Keeps two bounded series of metric samples, one for an hour and one for a day, and carries them
 * across restarts in a small binary file. compute_sample turns cumulative counters into growth
 * since the previous reading, and Series::push stores the result together with the readings the
 * next step subtracts from. persist copies both series under their locks, encodes the copy and
 * replaces the file by way of a temporary one. load reads it back and returns an empty history
 * whenever the file is absent, unreadable or does not match. Each series guards its samples and
 * readings with its own mutex, and code that needs both takes hour before day.
 */
#include "server/src/history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/src/log.hpp"

namespace vantu::main_linux::history {

namespace {
constexpr std::string_view kTarget = "vantu::main_linux::history";

// Least significant byte first whatever the host order, so 0x0102 is stored as 02 01 followed by
// six zeros. get_u64 must mirror this.
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t b[8];
  put_u64(b, v);
  out.insert(out.end(), b, b + 8);
}

// A counter that went backwards, as after a reset, counts as no growth instead of wrapping to a
// huge number: now 5 and prev 9 give 0.
std::uint64_t growth(std::uint64_t now, std::uint64_t prev) { return now > prev ? now - prev : 0; }
}  // namespace

const std::array<const char*, 32> kSampleFieldNames = {
    "ts_unix",          "rdma_put_ops",        "rdma_get_ops",         "tcp_put_ops",
    "tcp_get_ops",      "tcp_put_bytes",       "tcp_get_bytes",        "rdma_put_latency_us",
    "rdma_get_latency_us", "tcp_put_latency_us", "tcp_get_latency_us", "memory_used_bytes",
    "memory_total_bytes", "slabs_allocated",   "slabs_total",          "blocks_total",
    "blocks_persisted", "blocks_allocated",    "blocks_committed",     "blocks_evicted",
    "blocks_deleted",   "storage_used_bytes",  "storage_usable_bytes", "storage_raw_bytes",
    "rdma_active_connections", "evicted_blocks", "evicted_bytes",      "eviction_passes",
    "btree_cache_hits", "btree_cache_misses",  "journal_pending_entries", "dirty_queue_depth",
};

// The struct is 32 consecutive 8-byte fields; both field kinds travel as their 64-bit pattern.
void encode_sample(const HistorySample& s, std::uint8_t* out) {
  std::uint64_t words[32];
  // Copying bytes keeps the exact bit pattern of the floating-point fields and avoids reading the
  // struct through a pointer of another type. It relies on the struct being exactly 256 bytes; a
  // new field changes the file layout.
  std::memcpy(words, &s, sizeof words);
  for (int i = 0; i < 32; ++i) put_u64(out + 8 * i, words[i]);
}

HistorySample decode_sample(const std::uint8_t* in) {
  std::uint64_t words[32];
  for (int i = 0; i < 32; ++i) words[i] = get_u64(in + 8 * i);
  HistorySample s;
  std::memcpy(&s, words, sizeof words);
  return s;
}

// Converting a double outside the target range is undefined, so the ends are handled first. The
// negated test also catches NaN. For example -1.5 gives 0, 3.9 gives 3 and 1e20 gives UINT64_MAX.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  // The constant is 2^64, which a double holds exactly; UINT64_MAX itself would round up to it.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// ---- Series -------------------------------------------------------------------------------------

Series::Series(std::uint64_t max_len) : max_len_(max_len) { samples_.reserve(max_len); }
// Takes the samples as they are, without comparing their number with max_len; load does that check
// before it builds a history.
Series::Series(std::uint64_t max_len, std::vector<HistorySample> samples)
    : samples_(std::move(samples)), max_len_(max_len) {}

// Returns a copy so the caller can work on it without holding up push.
std::vector<HistorySample> Series::copy() const {
  std::lock_guard lock(mu_);
  return samples_;
}
std::size_t Series::size() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}
std::size_t Series::capacity() const {
  std::lock_guard lock(mu_);
  return samples_.capacity();
}
// Leaves default readings behind until the next push stores new ones. A second take before that
// push would lose the baseline, so each take should be followed by one push.
SeriesReadings Series::take_prev() {
  std::lock_guard lock(mu_);
  return std::exchange(prev_, SeriesReadings{});
}
SeriesReadings Series::prev() const {
  std::lock_guard lock(mu_);
  return prev_;
}
// Readings and sample change under one lock, so no reader sees one without the other. At the limit
// the oldest sample goes first: with max_len_ 3, a b c plus d becomes b c d.
void Series::push(const SeriesReadings& prev, const HistorySample& sample) {
  std::lock_guard lock(mu_);
  prev_ = prev;
  // The empty check matters for a max_len_ of 0, where there is nothing to erase on the first
  // push; such a series then holds one sample.
  if (!samples_.empty() && samples_.size() >= max_len_) samples_.erase(samples_.begin());
  samples_.push_back(sample);
}

// ---- sampling arithmetic ------------------------------------------------------------------------

std::pair<HistorySample, SeriesReadings> compute_sample(const SeriesReadings& prev, const SourceReadings& now) {
  const SeriesReadings& c = now.cumulative;
  // Starts from the point-in-time values; the fields that measure change are overwritten below.
  HistorySample s = now.point;
  // Mean latency over the interval, not since start, with the operation count handed back through
  // ops. A count going from 10 to 14 while the sum goes from 100 to 180 gives 4 ops and 80 / 4 =
  // 20.
  auto latency = [](std::uint64_t count, double sum, std::uint64_t pcount, double psum, std::uint64_t& ops) {
    ops = growth(count, pcount);
    // Avoids dividing by zero when the interval was idle or the count was reset.
    if (ops == 0) return 0.0;
    // A sum that shrank while the count grew is clamped to 0 rather than reported as negative
    // latency.
    return std::max(sum - psum, 0.0) / static_cast<double>(ops);
  };
  s.rdma_put_latency_us = latency(c.rdma_put_count, c.rdma_put_sum, prev.rdma_put_count, prev.rdma_put_sum, s.rdma_put_ops);
  s.rdma_get_latency_us = latency(c.rdma_get_count, c.rdma_get_sum, prev.rdma_get_count, prev.rdma_get_sum, s.rdma_get_ops);
  s.tcp_put_latency_us = latency(c.tcp_put_count, c.tcp_put_sum, prev.tcp_put_count, prev.tcp_put_sum, s.tcp_put_ops);
  s.tcp_get_latency_us = latency(c.tcp_get_count, c.tcp_get_sum, prev.tcp_get_count, prev.tcp_get_sum, s.tcp_get_ops);
  s.tcp_put_bytes = growth(c.tcp_put_bytes, prev.tcp_put_bytes);
  s.tcp_get_bytes = growth(c.tcp_get_bytes, prev.tcp_get_bytes);
  s.evicted_blocks = growth(c.evicted_blocks, prev.evicted_blocks);
  s.evicted_bytes = growth(c.evicted_bytes, prev.evicted_bytes);
  s.eviction_passes = growth(c.eviction_passes, prev.eviction_passes);
  SeriesReadings next = c;
  if (now.has_drive_set) {
    s.btree_cache_hits = growth(c.btree_hits, prev.btree_hits);
    s.btree_cache_misses = growth(c.btree_misses, prev.btree_misses);
  } else {
    s.btree_cache_hits = 0;
    s.btree_cache_misses = 0;
    // Without a drive set the old cache readings are carried forward as the baseline. If hits
    // stood at 100 and the drives come back reading 130, the next sample shows 30, not the whole
    // 130.
    next.btree_hits = prev.btree_hits;
    next.btree_misses = prev.btree_misses;
  }
  return {s, next};
}

// ---- MetricsHistory -----------------------------------------------------------------------------

MetricsHistory::MetricsHistory() = default;
MetricsHistory::MetricsHistory(std::vector<HistorySample> hour_samples, std::vector<HistorySample> day_samples)
    : hour(kHourLen, std::move(hour_samples)), day(kDayLen, std::move(day_samples)) {}

// Layout is max_len, the count, then the samples back to back. The buffer is resized once and each
// sample is encoded into its slot.
void write_series(std::vector<std::uint8_t>& out, std::uint64_t max_len, std::span<const HistorySample> samples) {
  append_u64(out, max_len);
  append_u64(out, samples.size());
  const std::size_t at = out.size();
  out.resize(at + samples.size() * kSampleBytes);
  for (std::size_t i = 0; i < samples.size(); ++i) encode_sample(samples[i], out.data() + at + i * kSampleBytes);
}

// Returns the running total after adding one series, so calls can be chained. With 256-byte
// samples, 5 bytes used and 2 samples give 5 + 16 + 512 = 533.
std::expected<std::size_t, std::string> series_encoded_size(std::size_t used, std::size_t budget, std::size_t count) {
  auto add = [&](std::size_t n) -> bool {
    // Compares with the room left rather than adding first, so the sum cannot overflow. This needs
    // used <= budget, which is tested before the first add.
    if (n > budget - used) return false;
    used += n;
    return true;
  };
  if (used > budget || !add(16)) return std::unexpected("metrics history exceeds the 1048576-byte size limit");
  // Adding one sample at a time avoids multiplying a large count, and the loop stops as soon as
  // the budget is spent.
  for (std::size_t i = 0; i < count; ++i)
    if (!add(kSampleBytes)) return std::unexpected("metrics history exceeds the 1048576-byte size limit");
  return used;
}

// Reads what write_series wrote and moves pos past it, so a second call continues with the next
// series. pos must not exceed in.size() on entry, or the remaining-length subtraction would wrap.
// After an error pos may have moved part of the way.
std::expected<std::pair<std::uint64_t, std::vector<HistorySample>>, std::string> read_series(
    std::span<const std::uint8_t> in, std::size_t& pos) {
  auto u64 = [&](std::uint64_t& v) -> bool {
    if (in.size() - pos < 8) return false;
    v = get_u64(in.data() + pos);
    pos += 8;
    return true;
  };
  std::uint64_t max_len = 0, count = 0;
  if (!u64(max_len) || !u64(count)) return std::unexpected("unexpected end of file");
  std::vector<HistorySample> samples;
  // The count comes from the file and may be wrong, so the up-front reservation is capped. A
  // larger genuine count still works, as the vector grows while samples are read.
  samples.reserve(std::min(count, kReserveLimit));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (in.size() - pos < kSampleBytes) return std::unexpected("unexpected end of file");
    samples.push_back(decode_sample(in.data() + pos));
    pos += kSampleBytes;
  }
  return std::pair{max_len, std::move(samples)};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_history(std::uint64_t hour_max,
                                                                    std::span<const HistorySample> hour,
                                                                    std::uint64_t day_max,
                                                                    std::span<const HistorySample> day) {
  // The 5 bytes are the four of the magic and one version byte. The size is settled before
  // anything is allocated, so an oversized history fails without building an image.
  auto size = series_encoded_size(5, kHistoryFileLimit, hour.size());
  if (size) size = series_encoded_size(*size, kHistoryFileLimit, day.size());
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint8_t> out;
  out.reserve(*size);
  // Low byte first, the order in which load puts the magic together again.
  out.push_back(kHistoryMagic & 0xFF);
  out.push_back((kHistoryMagic >> 8) & 0xFF);
  out.push_back((kHistoryMagic >> 16) & 0xFF);
  out.push_back((kHistoryMagic >> 24) & 0xFF);
  out.push_back(kHistoryVersion);
  write_series(out, hour_max, hour);
  write_series(out, day_max, day);
  return out;
}

// Keeps the temporary file in the target's directory, as rename cannot cross file systems. With
// random 0x2a, "/d/metrics.bin" becomes "/d/metrics.tmp.2a", and "/a.b/metrics" becomes
// "/a.b/metrics.tmp.2a" because its dot belongs to the directory.
std::string temporary_path(const std::string& path, std::uint64_t random) {
  const std::string ext = fmt::format("tmp.{:x}", random);
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A name without a dot, or whose only dot leads it (".history"), has no extension.
  if (dot == std::string::npos || dot < name_at || dot == name_at) return path + "." + ext;
  return path.substr(0, dot + 1) + ext;
}

namespace {
Error os_error(int err, std::string what) { return Error::os(err).context(std::move(what)); }

// Joins two 32-bit draws, which makes it unlikely that two saves pick the same temporary name.
std::uint64_t random64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

Status MetricsHistory::persist(const std::string& path) const {
  // The system calls take C strings and would stop at the NUL, acting on a different, shorter
  // path.
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  std::vector<HistorySample> h, d;
  std::uint64_t hmax, dmax;
  {
    // Hour then day; the day lock is released first.
    std::lock_guard hl(hour.mu_);
    // The day series is locked while the hour lock is still held, so both copies belong to the
    // same moment. Encoding and disk work come after both locks are gone, so sampling does not
    // wait for the disk.
    h = hour.samples_;
    hmax = hour.max_len_;
    std::lock_guard dl(day.mu_);
    d = day.samples_;
    dmax = day.max_len_;
  }
  auto image = encode_history(hmax, h, dmax, d);
  if (!image) return fail(image.error());

  const std::string tmp = temporary_path(path, random64());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno, fmt::format("create {}", tmp)));
  // Each failure after the open ends here: the temporary file is removed and the file at path
  // stays as it was. The error argument is built before close and unlink run, so they cannot
  // overwrite the errno it reports.
  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  std::size_t done = 0;
  // write may take only part of the buffer or be interrupted by a signal, so it continues from
  // done until all is out.
  while (done < image->size()) {
    const ssize_t n = ::write(fd, image->data() + done, image->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(os_error(errno, fmt::format("write {}", tmp)));
    }
    if (n == 0) return abandon(Error("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return abandon(os_error(errno, fmt::format("fsync {}", tmp)));
  }
  // Replaces the old file in one step, so a reader opening path finds either the old or the new
  // image. The descriptor is still open here because abandon closes it on failure.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(os_error(errno, fmt::format("rename {} to {}", tmp, path)));
  ::close(fd);
  return {};
}

// Does not report an error to the caller: each failure yields an empty history. A file that cannot
// be found, opened or read is passed over silently, while one that is too large or malformed is
// logged.
std::shared_ptr<MetricsHistory> MetricsHistory::load(const std::string& path) {
  if (path.find('\0') != std::string::npos) return create();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return create();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kHistoryFileLimit) {
    log::warn(kTarget, "metrics history file exceeds the size limit — starting empty", {{"path", path}, {"size", size}});
    return create();
  }
  std::vector<std::uint8_t> bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return create();
    // Read to the end (the file may have changed since stat), never past the limit plus one byte.
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    bool ok = true;
    for (;;) {
      // A full buffer means the file grew after stat. It doubles up to the limit plus one byte,
      // and reading stops once that is full too.
      if (got == bytes.size()) {
        if (bytes.size() > kHistoryFileLimit) break;
        bytes.resize(std::min<std::size_t>(bytes.size() * 2, kHistoryFileLimit + 1));
      }
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return create();
    bytes.resize(got);
  }

  std::size_t pos = 0;
  std::span<const std::uint8_t> in(bytes);
  auto parse = [&]() -> std::expected<std::tuple<std::uint32_t, std::uint8_t, std::pair<std::uint64_t, std::vector<HistorySample>>,
                                                 std::pair<std::uint64_t, std::vector<HistorySample>>>,
                                      std::string> {
    if (in.size() < 5) return std::unexpected("unexpected end of file");
    // Each byte is widened to unsigned before shifting, as a high byte shifted by 24 as an int
    // would reach the sign bit.
    const std::uint32_t magic = static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
                                static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
    const std::uint8_t version = in[4];
    pos = 5;
    auto h = read_series(in, pos);
    if (!h) return std::unexpected(h.error());
    auto d = read_series(in, pos);
    if (!d) return std::unexpected(d.error());
    // Both series must use up the file exactly; trailing bytes count as damage.
    if (pos != in.size()) return std::unexpected("Slice had bytes remaining after deserialization");
    return std::tuple{magic, version, std::move(*h), std::move(*d)};
  };
  auto parsed = parse();
  if (!parsed) {
    log::warn(kTarget, "failed to parse metrics history file — starting empty", {{"path", path}, {"error", parsed.error()}});
    return create();
  }
  auto& [magic, version, h, d] = *parsed;
  // Runs after the body was read, so a foreign file whose body does not parse gets the earlier
  // warning instead. Counts above the limit are refused because push drops only one sample per
  // insert, and an overlong series would never shrink to its bound.
  if (magic != kHistoryMagic || version != kHistoryVersion || h.first != kHourLen || d.first != kDayLen ||
      h.second.size() > kHourLen || d.second.size() > kDayLen) {
    log::warn(kTarget, "metrics history file has an unrecognized magic, version or layout — starting empty", {{"path", path}});
    return create();
  }
  // The previous readings are not part of the file, so a restored series starts with default ones.
  return std::make_shared<MetricsHistory>(std::move(h.second), std::move(d.second));
}

}  // namespace vantu::main_linux::history
