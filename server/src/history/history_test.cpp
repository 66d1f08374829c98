/*
 * Checks the byte layout of saved histories, the fallback for unusable files and the arithmetic
 * behind one sample. The file tests share a fixture that gives each a directory of its own and
 * captures log records, so bytes on disk and warnings can both be compared. Bad files start from
 * hand-assembled images, which are altered and then read back through load. The sampling tests
 * touch no files: they feed the readings returned by one compute_sample call into later ones, fill
 * series past their limit, and drive a history tick by tick.
 */
#include "server/src/history/history.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/src/log.hpp"
#include "server/src/admin/admin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantu::main_linux::history;

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel test processes apart; the removal below clears what
    // an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("vantu-history-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    capture_ = std::make_shared<vantu::log::CaptureSink>();
    vantu::log::replace_for_test(capture_);
  }
  void TearDown() override {
    // Undoes the replacement made in SetUp, so that later tests do not log into this fixture's
    // sink.
    vantu::log::replace_for_test(nullptr);
    fs::remove_all(dir_);
  }
  std::string path(const char* name = "vantu-metrics-history.bin") const { return (dir_ / name).string(); }
  void write(const std::string& p, const std::vector<std::uint8_t>& b) const {
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be loaded right after.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::vector<std::uint8_t> read(const std::string& p) const {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // Warnings of the history target, by message.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : capture_->records())
      if (r.target == "vantu::main_linux::history") out.push_back(r.message);
    return out;
  }
  // Counts direct entries only, and a subdirectory counts as one.
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
  std::shared_ptr<vantu::log::CaptureSink> capture_;
};

// Sets an integer, a double and the last field of the record, so a round trip covers both
// encodings and the far end of the 256 bytes.
HistorySample sample(std::uint64_t ts) {
  HistorySample s;
  s.ts_unix = ts;
  s.tcp_put_ops = ts * 2;
  s.tcp_put_latency_us = 12.5;
  s.dirty_queue_depth = 31;
  return s;
}

// Assembles a file without any check of limits, so it can hold what the loader must refuse, such
// as 61 hour samples. The size is 37 + 256 * (nh + nd) bytes.
std::vector<std::uint8_t> image(std::uint64_t hmax, std::size_t nh, std::uint64_t dmax, std::size_t nd) {
  std::vector<HistorySample> h(nh, sample(1)), d(nd, sample(2));
  std::vector<std::uint8_t> out = {0x53, 0x49, 0x48, 0x4D, 0x01};
  write_series(out, hmax, h);
  write_series(out, dmax, d);
  return out;
}

TEST_F(HistoryFile, EmptyHistoryIsExactly37Bytes) {
  auto h = MetricsHistory::create();
  ASSERT_TRUE(h->persist(path()).has_value());
  // Magic in little-endian order and the version take bytes 0 to 4. The hour series follows with
  // max_len 60 (0x3C) at byte 5 and count 0 at byte 13, then the day series with max_len 96 (0x60)
  // at byte 21 and count 0 at byte 29.
  const std::vector<std::uint8_t> want = {0x53, 0x49, 0x48, 0x4D, 0x01, 0x3C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,    0,    0x60, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read(path()), want);
  EXPECT_EQ(files_in_dir(), 1u);  // no temporary file left behind
}

TEST_F(HistoryFile, SaveAndLoadKeepHourAndDayOnly) {
  auto h = MetricsHistory::create();
  for (std::uint64_t i = 1; i <= 3; ++i) h->hour.push({}, sample(100 + i));
  h->day.push({}, sample(900));
  h->minute.push({}, sample(5));
  // Non-zero previous readings show that they are not saved: the loaded hour series starts from
  // zeros again.
  SeriesReadings prev;
  prev.tcp_put_count = 77;
  h->hour.push(prev, sample(104));
  ASSERT_TRUE(h->persist(path()).has_value());
  // Four hour samples and one day sample make 37 + 1280 = 1317 bytes; the minute sample adds
  // nothing.
  EXPECT_EQ(read(path()).size(), 37u + 256u * 5);

  auto loaded = MetricsHistory::load(path());
  EXPECT_EQ(loaded->hour.copy(), h->hour.copy());
  EXPECT_EQ(loaded->day.copy(), h->day.copy());
  EXPECT_EQ(loaded->minute.size(), 0u);
  EXPECT_GE(loaded->minute.capacity(), 60u);
  EXPECT_EQ(loaded->hour.prev(), SeriesReadings{});
  EXPECT_EQ(loaded->tick.load(), 0u);
  // Field k of a record lies at byte 8k: field 3 (tcp_put_ops) of the first hour sample.
  const auto bytes = read(path());
  // The first hour record begins at byte 21, after the 5-byte header and two 8-byte numbers. Its
  // ts_unix is 101, so tcp_put_ops is 202, which fits in the lowest byte.
  EXPECT_EQ(bytes[21 + 8 * 3], 202);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(HistoryFile, LoadFallsBackToEmptyWithTheRightWarning) {
  constexpr const char* kSize = "metrics history file exceeds the size limit — starting empty";
  constexpr const char* kParse = "failed to parse metrics history file — starting empty";
  constexpr const char* kLayout = "metrics history file has an unrecognized magic, version or layout — starting empty";
  auto trailing = image(60, 1, 96, 1);
  trailing.push_back(0);
  auto wrong_magic = image(60, 0, 96, 0);
  wrong_magic[0] = 0x54;
  auto wrong_version = image(60, 0, 96, 0);
  wrong_version[4] = 2;
  // Hour count 2^40 with only one sample present.
  auto short_image = image(60, 0, 96, 0);
  // One byte less than the 37 of an empty history, so the last count is cut short.
  short_image.pop_back();
  // Byte 18 is the sixth byte of the little-endian hour count, so setting it adds 2^40 to the
  // count of 1. The read must end in an error at the missing second record, not in an allocation
  // sized by the claim.
  auto huge_count = image(60, 1, 96, 0);
  huge_count[13 + 5] = 1;
  // The expected warnings also fix the order of the checks: size, then parsing, then layout. A
  // zero-filled file of exactly the limit has a wrong magic, yet it reports a parse failure
  // because bytes remain after its two empty series.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* warning;  // null: none
  } cases[] = {
      {"oversize", std::vector<std::uint8_t>(1048577, 0), kSize},
      {"exactly the limit", std::vector<std::uint8_t>(1048576, 0), kParse},
      {"shorter than 37", short_image, kParse},
      {"trailing byte", trailing, kParse},
      {"count past the end", huge_count, kParse},
      {"61 hour samples", image(60, 61, 96, 0), kLayout},
      {"hour max_len 61", image(61, 0, 96, 0), kLayout},
      {"day max_len 95", image(60, 0, 95, 0), kLayout},
      {"97 day samples", image(60, 0, 96, 97), kLayout},
      {"wrong magic, right layout", wrong_magic, kLayout},
      {"wrong version", wrong_version, kLayout},
      {"garbage", {'h', 'e', 'l', 'l', 'o'}, kParse},
  };
  for (auto& c : cases) {
    // Records pile up in the sink, so without this the check for exactly one warning would count
    // those of earlier cases.
    capture_->clear();
    write(path(), c.bytes);
    auto h = MetricsHistory::load(path());
    EXPECT_EQ(h->hour.size() + h->day.size() + h->minute.size(), 0u) << c.name;
    // The limits must be the built-in ones even when the file claimed 61 or 95.
    EXPECT_EQ(h->hour.max_len(), 60u);
    EXPECT_EQ(h->day.max_len(), 96u);
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0], c.warning) << c.name;
  }
  // The trailing-bytes text, and the fields of the size warning.
  write(path(), trailing);
  capture_->clear();
  MetricsHistory::load(path());
  auto rec = capture_->records().at(0);
  EXPECT_EQ(rec.level, vantu::log::Level::Warn);
  EXPECT_EQ(rec.fields.at(0), (std::pair<std::string, std::string>{"path", path()}));
  EXPECT_EQ(rec.fields.at(1), (std::pair<std::string, std::string>{"error", "Slice had bytes remaining after deserialization"}));
  write(path(), std::vector<std::uint8_t>(1048577, 0));
  capture_->clear();
  MetricsHistory::load(path());
  rec = capture_->records().at(0);
  EXPECT_EQ(rec.fields.at(1), (std::pair<std::string, std::string>{"size", "1048577"}));

  // A missing file gives no message at all.
  capture_->clear();
  MetricsHistory::load(path("absent.bin"));
  // Looks at the unfiltered records, so a message from another target would fail the test too.
  EXPECT_TRUE(capture_->records().empty());
}

TEST_F(HistoryFile, FailedSavesLeaveNoTemporaryFileAndKeepTheOldOne) {
  auto h = MetricsHistory::create();
  // The parent directory does not exist, so there is nowhere to put the temporary file, and the
  // save must not create the directory.
  EXPECT_FALSE(h->persist((dir_ / "missing" / "h.bin").string()).has_value());
  EXPECT_EQ(files_in_dir(), 0u);
  // Renaming over a directory fails after the temporary file was written.
  fs::create_directories(dir_ / "taken.bin");
  EXPECT_FALSE(h->persist(path("taken.bin")).has_value());
  // The one entry is the directory taken.bin itself; a leftover temporary file would make it two.
  EXPECT_EQ(files_in_dir(), 1u);
  // The explicit length keeps the embedded NUL in the string. As a C path it would end early and
  // name the file "a".
  auto nul = h->persist(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
}

// Only the last extension of the file name goes: a leading dot starts a name, not an extension,
// and dots in a directory name do not count. The number is written as lowercase hex without
// padding.
TEST(HistoryNames, TemporaryPathReplacesTheExtension) {
  const std::pair<const char*, const char*> table[] = {
      {"vantu-metrics-history.bin", "vantu-metrics-history.tmp.abc"},
      {"/var/lib/h.x.bin", "/var/lib/h.x.tmp.abc"},
      {"history", "history.tmp.abc"},
      {".history", ".history.tmp.abc"},
      {"dir.d/history", "dir.d/history.tmp.abc"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(temporary_path(in, 0xabc), out) << in;
  EXPECT_EQ(temporary_path("h.bin", 0xF), "h.tmp.f");
}

}  // namespace

namespace {

TEST(HistorySampling, IntervalsMeansAndResets) {
  SourceReadings now;
  now.point.ts_unix = 1000;
  now.point.memory_used_bytes = 4096;
  now.cumulative.tcp_put_count = 10;
  now.cumulative.tcp_put_sum = 250.0;
  now.cumulative.tcp_put_bytes = 1 << 20;
  now.cumulative.evicted_blocks = 5;
  now.has_drive_set = true;
  now.cumulative.btree_hits = 9;

  // The first sample reports everything counted so far.
  auto [first, prev1] = compute_sample(SeriesReadings{}, now);
  EXPECT_EQ(first.tcp_put_ops, 10u);
  EXPECT_DOUBLE_EQ(first.tcp_put_latency_us, 25.0);
  EXPECT_EQ(first.tcp_put_bytes, 1u << 20);
  EXPECT_EQ(first.evicted_blocks, 5u);
  EXPECT_EQ(first.btree_cache_hits, 9u);
  EXPECT_EQ(first.memory_used_bytes, 4096u);
  EXPECT_EQ(first.ts_unix, 1000u);
  EXPECT_EQ(prev1, now.cumulative);

  // No activity: zero ops and a latency of 0, not a division by zero.
  auto [idle, prev2] = compute_sample(prev1, now);
  EXPECT_EQ(idle.tcp_put_ops, 0u);
  EXPECT_EQ(idle.tcp_put_latency_us, 0.0);
  EXPECT_EQ(idle.rdma_get_latency_us, 0.0);

  // A source that reset: no negative growth, and the lower reading becomes prev.
  SourceReadings lower = now;
  lower.cumulative.tcp_put_count = 3;
  lower.cumulative.tcp_put_sum = 1.0;
  lower.cumulative.evicted_blocks = 1;
  auto [after_reset, prev3] = compute_sample(prev2, lower);
  EXPECT_EQ(after_reset.tcp_put_ops, 0u);
  EXPECT_EQ(after_reset.evicted_blocks, 0u);
  EXPECT_EQ(prev3.tcp_put_count, 3u);
  EXPECT_EQ(prev3.evicted_blocks, 1u);

  // A sum that went down while the count grew gives a mean of 0.
  SourceReadings odd = lower;
  odd.cumulative.tcp_put_count = 5;
  odd.cumulative.tcp_put_sum = 0.5;
  EXPECT_EQ(compute_sample(prev3, odd).first.tcp_put_latency_us, 0.0);

  // Without a drive set the cache readings of prev carry over and the increases are 0.
  SourceReadings no_drives = now;
  no_drives.has_drive_set = false;
  no_drives.cumulative.btree_hits = 0;
  auto [s4, prev4] = compute_sample(prev1, no_drives);
  EXPECT_EQ(s4.btree_cache_hits, 0u);
  EXPECT_EQ(prev4.btree_hits, 9u);
}

// Casting a double outside the target's range is undefined in C++, so the limits must be caught
// before the cast. Values in range lose their fraction.
TEST(HistorySampling, SaturatingConversion) {
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
  EXPECT_EQ(saturating_u64(12.9), 12u);
}

TEST(HistorySampling, FullSeriesDropsTheOldest) {
  for (std::uint64_t len : {kHourLen, kDayLen}) {
    Series s(len);
    EXPECT_GE(s.capacity(), len);
    // With a length of 60 this pushes timestamps 0 to 64: 0 to 4 are dropped, 5 is the oldest left
    // and 64 the newest.
    for (std::uint64_t i = 0; i < len + 5; ++i) s.push({}, sample(i));
    const auto c = s.copy();
    ASSERT_EQ(c.size(), len);
    EXPECT_EQ(c.front().ts_unix, 5u);
    EXPECT_EQ(c.back().ts_unix, len + 4);
    // Holds only if the oldest sample leaves before the new one is appended; the other order would
    // outgrow the reserved room.
    EXPECT_EQ(s.capacity(), len);  // appended in place, no regrowth
  }
}

TEST(HistorySampling, TicksPickTheirSeries) {
  vantu::main_linux::admin::AdminState state;  // no sources: every reading is 0
  MetricsHistory h;
  state.history = nullptr;
  // Sizes expected after `upto` ticks in total, as the history carries over between steps. At 899
  // the hour series has 899 / 60 = 14 samples, tick 900 adds to all three series, and the minute
  // series stays at 60 once full.
  struct Step {
    std::uint64_t upto;
    std::size_t minute, hour, day;
  } steps[] = {{1, 1, 0, 0}, {59, 59, 0, 0}, {60, 60, 1, 0}, {899, 60, 14, 0}, {900, 60, 15, 1}, {901, 60, 15, 1}};
  std::uint64_t done = 0;
  for (const auto& st : steps) {
    while (done < st.upto) {
      history_tick(h, state);
      ++done;
    }
    EXPECT_EQ(h.minute.size(), st.minute) << st.upto;
    EXPECT_EQ(h.hour.size(), st.hour) << st.upto;
    EXPECT_EQ(h.day.size(), st.day) << st.upto;
  }
  EXPECT_EQ(h.tick.load(), 901u);
}

}  // namespace
