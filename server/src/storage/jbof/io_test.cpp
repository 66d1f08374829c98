// The drive set as a storage backend on three loop devices (image files where a test needs the
// slots' old contents to survive a free): round trips, limits, failed drives, spanning writes,
// frees, keys and the interface's constant answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "common/src/crc32c.hpp"
#include "server/src/crypto/crypto_backend.hpp"
#include "server/src/metrics/metrics.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/set_test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using testing::kMiB;
using testing::TestDrives;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBs = 64 * 1024;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(g() | 1);  // never zero, so zeros stand out
  return v;
}

// What the tests change in the seams while the set runs.
struct Knobs {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> deletes;  // (block, chunk) in order
  std::optional<std::uint64_t> fail_delete_chunk;
  std::optional<std::uint64_t> fail_key_block;
  std::function<void(std::uint64_t drive)> after_wait;
  std::vector<std::uint64_t> read_lengths;
  std::optional<DeviceError> fail_read;
};

struct Set {
  Set(std::size_t n, std::uint64_t size, bool loop, std::uint64_t bs = kBs) : drives(n, size, loop) {
    if (!drives.skip_reason().empty()) return;
    auto s = std::make_shared<JbofSeams>();
    auto k = knobs;
    s->tree_delete = [k](std::uint64_t b, std::uint64_t c) -> std::optional<BTreeError> {
      std::lock_guard lk(k->mu);
      k->deletes.emplace_back(b, c);
      if (k->fail_delete_chunk && *k->fail_delete_chunk == c) {
        k->fail_delete_chunk.reset();
        return BTreeError::corruption("injected");
      }
      return std::nullopt;
    };
    s->key_write = [k](std::uint64_t b) -> std::optional<DeviceError> {
      std::lock_guard lk(k->mu);
      if (k->fail_key_block && *k->fail_key_block == b)
        return DeviceError::make_io(OsError::make(IoKind::Os, "injected"));
      return std::nullopt;
    };
    s->after_wait = [k](std::uint64_t d, std::uint64_t) {
      std::function<void(std::uint64_t)> f;
      {
        std::lock_guard lk(k->mu);
        f = k->after_wait;
      }
      if (f) f(d);
    };
    s->read_slot = [k](std::uint64_t, std::uint64_t, std::uint64_t len) -> std::optional<DeviceError> {
      std::lock_guard lk(k->mu);
      k->read_lengths.push_back(len);
      return std::exchange(k->fail_read, std::nullopt);
    };
    auto made = JbofManager::create(drives.open(), bs, nullptr, 0, std::nullopt, s);
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    m = std::shared_ptr<JbofManager>(std::move(*made));
  }
  std::uint64_t inflight_total() const {
    std::uint64_t t = 0;
    for (const auto& c : m->inflight) t += c.load();
    return t;
  }
  std::uint64_t allocated() const {
    std::uint64_t t = 0;
    for (const auto& f : *m->freelists) t += f->allocated();
    return t;
  }
  std::shared_ptr<Knobs> knobs = std::make_shared<Knobs>();
  TestDrives drives;
  std::shared_ptr<JbofManager> m;
};

#define SKIP_OR_FAIL(set)                  \
  do {                                     \
    VANTU_SKIP_WITHOUT((set).drives);      \
    ASSERT_TRUE((set).m);                  \
  } while (0)

// A buffer whose bytes start 4096-aligned or one byte past it.
struct Source {
  Source(const Bytes& v, bool aligned) : buf(v.size() + 2 * 4096) {
    std::uint8_t* base = buf.data();
    const std::size_t pad = (4096 - reinterpret_cast<std::uintptr_t>(base) % 4096) % 4096;
    ptr = base + pad + (aligned ? 0 : 1);
    std::memcpy(ptr, v.data(), v.size());
    len = v.size();
  }
  std::span<const std::uint8_t> span() const { return {ptr, len}; }
  Bytes buf;
  std::uint8_t* ptr;
  std::size_t len;
};

TEST(JbofIo, RoundTripsEverySizeOffsetAndBufferThroughEveryWriteAndRead) {
  Set set(3, 96 * kMiB, true);
  SKIP_OR_FAIL(set);
  StorageBackend& be = *set.m;
  const std::vector<std::uint64_t> sizes{1, 4095, 4096, kBs - 1, kBs, kBs + 1, 3 * kBs + 17};
  const std::vector<std::uint64_t> offsets{0, 100, kBs - 5};
  std::uint64_t id = 1000;
  for (int how = 0; how < 3; ++how)
    for (bool aligned : {true, false})
      for (std::uint64_t off : offsets)
        for (std::uint64_t n : sizes) {
          if (how == 0 && off != 0) continue;  // `write` stores at offset 0
          SCOPED_TRACE(::testing::Message() << "how=" << how << " aligned=" << aligned << " off=" << off << " n=" << n);
          const Bytes v = pattern(n, static_cast<std::uint32_t>(id));
          Source src(v, aligned);
          ++id;
          BackendStatus w = how == 0 ? be.write(id, src.span())
                            : how == 1 ? be.write_at(id, off, src.span())
                                       : be.write_at_with_hint(id, 77, off, src.span());
          ASSERT_TRUE(w) << w.error();
          Bytes got(n);
          ASSERT_TRUE(be.read_at(id, off, got));
          EXPECT_EQ(got, v);
          // The whole value: zeros where nothing was written, then the bytes.
          Bytes whole(off + n);
          ASSERT_TRUE(be.read_into(id, whole));
          EXPECT_EQ(Bytes(whole.begin(), whole.begin() + off), Bytes(off, 0));
          EXPECT_TRUE(std::equal(v.begin(), v.end(), whole.begin() + off));
          auto r = be.read(id, off + n);
          ASSERT_TRUE(r) << r.error();
          EXPECT_EQ(*r, whole);
          EXPECT_TRUE(be.contains(id));
        }
  EXPECT_EQ(set.inflight_total(), 0u);

  // The same values through the encryption wrapper.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  crypto_backend::CryptoBackend cb(set.m, crypto::CryptoContext::create(key));
  EXPECT_EQ(backend_as<JbofManager>(cb), set.m.get());
  for (std::uint64_t n : sizes) {
    SCOPED_TRACE(n);
    const Bytes v = pattern(n, static_cast<std::uint32_t>(n));
    ++id;
    ASSERT_TRUE(cb.allocate(id, {}, n));
    ASSERT_TRUE(cb.write(id, v));
    auto r = cb.read(id, n);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, v);
    Bytes into(n);
    ASSERT_TRUE(cb.read_into(id, into));
    EXPECT_EQ(into, v);
    for (std::uint64_t off : offsets) {
      if (off >= n) continue;
      Bytes part(n - off);
      ASSERT_TRUE(cb.read_at(id, off, part));
      EXPECT_TRUE(std::equal(part.begin(), part.end(), v.begin() + off));
    }
  }
}

TEST(JbofIo, RewritesKeepLengthAndChecksumRules) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes a = pattern(kBs, 1), half = pattern(kBs / 2, 2), b = pattern(kBs, 3);
  ASSERT_TRUE(m.write_block(5, a));
  const Extent x = *m.index->get({5, 0});
  EXPECT_EQ(x.len, kBs);
  EXPECT_NE(x.crc, 0u);
  ASSERT_TRUE(m.write_block(5, half));
  EXPECT_EQ(m.index->get({5, 0})->len, kBs);
  EXPECT_EQ(m.index->get({5, 0})->crc, 0u);
  Bytes mixed = half;
  mixed.insert(mixed.end(), a.begin() + kBs / 2, a.end());
  EXPECT_EQ(*m.read_block(5, kBs), mixed);
  ASSERT_TRUE(m.write_block(5, b));
  EXPECT_EQ(m.index->get({5, 0})->crc, vantu::crc32c(b));
  EXPECT_EQ(*m.read_block(5, kBs), b);
  // A first write at offset 100 records its end and no checksum.
  InflightList list;
  ASSERT_TRUE(m.write_extents(6, 100, std::span(a).first(50), Clock::now() + kDataDeadline, list));
  EXPECT_EQ(list.drives.size(), 1u);
  EXPECT_EQ(m.inflight[list.drives[0].first].load(), 1u) << "the list holds the counter until it goes";
  list.release();
  EXPECT_EQ(m.index->get({6, 0})->len, 150u);
  EXPECT_EQ(m.index->get({6, 0})->crc, 0u);
  // Unaligned pieces inside one page of an existing extent keep its other bytes.
  ASSERT_TRUE(m.write_extents(6, 120, std::span(b).first(3), Clock::now() + kDataDeadline, list));
  list.release();
  Bytes want(150, 0);
  std::copy(a.begin(), a.begin() + 50, want.begin() + 100);
  std::copy(b.begin(), b.begin() + 3, want.begin() + 120);
  EXPECT_EQ(*m.read_block(6, 150), want);
  // A piece whose two edges fall in different pages keeps the bytes around both.
  ASSERT_TRUE(m.write_block(7, a));
  ASSERT_TRUE(m.write_at(7, 100, std::span(b).first(8100)));
  want = a;
  std::copy(b.begin(), b.begin() + 8100, want.begin() + 100);
  EXPECT_EQ(*m.read_block(7, kBs), want);
  EXPECT_EQ(set.inflight_total(), 0u);
}

// Image files: a freed slot is handed back at once with its old bytes, which a later value must
// never show.
TEST(JbofIo, BytesAValueNeverWroteReadAsZerosNotAnEarlierOccupants) {
  Set set(1, 16 * kMiB, false);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const std::uint64_t slots = (*m.freelists)[0]->total();
  const Bytes junk(kBs, 0xAA);
  for (std::uint64_t b = 0; b < slots; ++b) ASSERT_TRUE(m.write_block(b, junk)) << b;
  EXPECT_EQ(m.write(slots, junk).error(), "no free slots on device 0");
  EXPECT_EQ(set.inflight_total(), 0u);
  for (std::uint64_t b = 0; b < slots; ++b) ASSERT_TRUE(m.free(b));
  ASSERT_EQ(set.allocated(), 0u);

  const Bytes v = pattern(10, 9);
  struct Case {
    std::uint64_t first_off, first_len, second_off;
  };
  // A first write past the start; a later piece past a page-aligned gap; one past an unaligned end.
  const std::vector<Case> cases{{100, 10, 0}, {kBs - 5, 5, 0}, {0, 10, 3 * 4096}, {0, 10, 5000}, {8192, 4096, 8192 + 4096 * 3}};
  std::uint64_t id = 1u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_off);
    ++id;
    ASSERT_TRUE(m.write_at(id, c.first_off, pattern(c.first_len, 1)));
    std::uint64_t end = c.first_off + c.first_len;
    if (c.second_off) {
      ASSERT_TRUE(m.write_at(id, c.second_off, v));
      end = c.second_off + v.size();
    }
    Bytes got(kBs);
    ASSERT_TRUE(m.read_into(id, got));
    for (std::uint64_t i = 0; i < kBs; ++i) ASSERT_NE(got[i], 0xAA) << "byte " << i << " of end " << end;
  }
}

// read_block reads into memory it does not zero first: every byte it returns must still be the
// value's or a zero, even when the allocator hands it memory that held other bytes and the slot
// held an earlier value.
TEST(JbofIo, ReadBlockReturnsOnlyTheValueAndZerosOverReusedMemory) {
  Set set(1, 16 * kMiB, false);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  // Every slot held other bytes before, so the drive itself has stale bytes past each value.
  const std::uint64_t slots = (*m.freelists)[0]->total();
  for (std::uint64_t b = 0; b < slots; ++b) ASSERT_TRUE(m.write_block(100 + b, Bytes(kBs, 0xAA))) << b;
  for (std::uint64_t b = 0; b < slots; ++b) ASSERT_TRUE(m.free(100 + b));
  const Bytes small = pattern(100, 21), wide = pattern(kBs + 100, 22);
  ASSERT_TRUE(m.write_block(30, small));
  ASSERT_TRUE(m.write(31, wide));
  struct Case {
    std::uint64_t id, length;
    const Bytes* value;
  };
  // Whole pages past a short value, a length that is not whole pages, a whole chunk, and two chunks
  // of which the second holds 100 bytes.
  const std::vector<Case> cases{{30, 100, &small},  {30, 4096, &small},    {30, 5000, &small},
                                {30, kBs, &small},  {31, kBs, &wide},      {31, kBs + 4096, &wide},
                                {31, kBs + 100, &wide}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.id << " length " << c.length);
    for (int round = 0; round < 3; ++round) {
      const std::size_t span = (c.length + 4095) / 4096 * 4096;
      void* stale = std::aligned_alloc(4096, span);
      ASSERT_NE(stale, nullptr);
      std::memset(stale, 0xEE, span);
      std::free(stale);
      auto got = m.read_block(c.id, c.length);
      ASSERT_TRUE(got) << got.error().message();
      Bytes want(c.length, 0);
      std::copy_n(c.value->begin(), std::min<std::size_t>(c.length, c.value->size()), want.begin());
      ASSERT_EQ(*got, want);
    }
  }
  // A failed read returns the error and no buffer.
  EXPECT_EQ(m.read_block(32, 4096).error().message(), "block not found: 32");
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->fail_read = DeviceError::make_oob(1, 2, 3);
  }
  EXPECT_FALSE(m.read_block(30, 4096));
  EXPECT_EQ(*m.read_block(30, 100), small);
}

TEST(JbofIo, ChunkLimitsUnknownBlocksAndOverflowsAreRefusedCleanly) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes ten = pattern(10, 4);
  EXPECT_TRUE(m.write_at(7, 65535 * kBs, ten));
  Bytes got(10);
  ASSERT_TRUE(m.read_at(7, 65535 * kBs, got));
  EXPECT_EQ(got, ten);
  const std::size_t extents = m.index->size();
  const std::uint64_t used = set.allocated();
  struct Refusal {
    std::uint64_t offset;
    std::size_t len;
    bool hinted;
    std::string text;
  };
  const std::vector<Refusal> refusals{
      {65536 * kBs, 10, false, fmt::format("extent size overflow: slot_offset={}, data_len=10", 65536 * kBs)},
      {65536 * kBs, 10, true, fmt::format("extent size overflow: slot_offset={}, data_len=10", 65536 * kBs)},
      {65535 * kBs + kBs - 5, 10, false, fmt::format("extent size overflow: slot_offset={}, data_len=10", 65535 * kBs + kBs - 5)},
      {~0ull - 4, 10, false, fmt::format("extent size overflow: slot_offset={}, data_len=10", ~0ull - 4)},
  };
  for (const Refusal& r : refusals) {
    auto w = r.hinted ? m.write_at_with_hint(8, 0, r.offset, ten) : m.write_at(8, r.offset, ten);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), r.text);
  }
  EXPECT_EQ(m.index->size(), extents);
  EXPECT_EQ(set.allocated(), used);
  EXPECT_EQ(set.inflight_total(), 0u);

  // Unknown blocks, and reads that fail leave nothing in the caller's buffer.
  Bytes dst(100, 0xFF);
  auto r = m.read_into(424242, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "block not found: 424242");
  EXPECT_EQ(dst, Bytes(100, 0));
  dst.assign(100, 0xFF);
  EXPECT_EQ(m.read_at(424242, 5, dst).error(), "block not found: 424242");
  EXPECT_EQ(dst, Bytes(100, 0));
  dst.assign(100, 0xFF);
  EXPECT_FALSE(m.read_at(7, ~0ull - 10, dst));
  EXPECT_EQ(dst, Bytes(100, 0));
  EXPECT_EQ(m.read(424242, 4).error(), "block not found: 424242");
  EXPECT_FALSE(m.contains(424242));
  EXPECT_EQ(m.free(424242), BackendResult<bool>(false));
  // A value read past its second chunk fails as a whole.
  ASSERT_TRUE(m.write(9, pattern(kBs + 1, 5)));
  dst.assign(3 * kBs, 0xFF);
  EXPECT_EQ(m.read_into(9, dst).error(), "block not found: 9");
  EXPECT_EQ(dst, Bytes(3 * kBs, 0));
  EXPECT_EQ(set.inflight_total(), 0u);
}

TEST(JbofIo, FailedDrivesMoveNewChunksAndAllFailedMeansNoDrives) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes v = pattern(100, 6);
  (*m.failed)[1].store(true);
  // Block 4's chunk 0 belongs on drive 1; it goes to drive 2, with a hint only through write.
  ASSERT_TRUE(m.write(4, v));
  EXPECT_EQ(m.index->get({4, 0})->drive, 2u);
  EXPECT_EQ(m.drive_hints->get(4), std::optional<std::uint16_t>(2));
  ASSERT_TRUE(m.write_at_with_hint(7, 0, 0, v));
  EXPECT_EQ(m.index->get({7, 0})->drive, 2u);
  EXPECT_FALSE(m.drive_hints->get(7));
  EXPECT_EQ(*m.read_block(4, 100), v);
  // A block whose drive failed later reads as failed.
  ASSERT_TRUE(m.write(3, v));
  EXPECT_EQ(m.index->get({3, 0})->drive, 0u);
  (*m.failed)[0].store(true);
  EXPECT_EQ(m.read(3, 100).error(), "device 0 has failed");
  EXPECT_EQ(m.register_key(3, v, 100).error(), "device 0 has failed");
  (*m.failed)[2].store(true);
  EXPECT_EQ(m.write(10, v).error(), "no drives configured");
  EXPECT_EQ(m.write(10, pattern(2 * kBs, 1)).error(), "no drives configured");
  EXPECT_EQ(set.inflight_total(), 0u);
  EXPECT_FALSE(m.index->get({10, 0}));
}

TEST(JbofIo, ACorruptedChunkFailsOnlyWhenReadsAreVerified) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes v = pattern(kBs, 7);
  ASSERT_TRUE(m.write(11, v));
  const Extent x = *m.index->get({11, 0});
  const Superblock& sb = m.superblocks[x.drive];
  const std::uint64_t off = sb.data_offset + x.slot * kBs + 1234;
  const std::uint8_t bad = static_cast<std::uint8_t>(~v[1234]);
  testing::write_file_bytes(set.drives.images()[x.drive], off, &bad, 1);
  Bytes want = v;
  want[1234] = bad;
  m.verify_on_read = false;
  EXPECT_EQ(*m.read(11, kBs), want);
  m.verify_on_read = true;
  EXPECT_EQ(m.read(11, kBs).error(), "read failed for block 11");
  // Shorter reads and byte ranges are not checked.
  EXPECT_TRUE(m.read(11, 100));
  Bytes part(2);
  ASSERT_TRUE(m.read_at(11, 4095, part));
  EXPECT_EQ(part, Bytes(want.begin() + 4095, want.begin() + 4097));
}

TEST(JbofIo, ReadsTakeWholePagesAndAnIoErrorFailsTheDrive) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes v = pattern(kBs, 13);
  ASSERT_TRUE(m.write(90, v));
  const std::uint16_t d = m.index->get({90, 0})->drive;
  auto lengths_of = [&](auto&& read) {
    {
      std::lock_guard lk(set.knobs->mu);
      set.knobs->read_lengths.clear();
    }
    read();
    std::lock_guard lk(set.knobs->mu);
    return set.knobs->read_lengths;
  };
  Bytes two(2);
  EXPECT_EQ(lengths_of([&] { ASSERT_TRUE(m.read_at(90, 4095, two)); }), std::vector<std::uint64_t>{8192});
  EXPECT_EQ(two, Bytes(v.begin() + 4095, v.begin() + 4097));
  Bytes page(4096);
  EXPECT_EQ(lengths_of([&] { ASSERT_TRUE(m.read_at(90, 8192, page)); }), std::vector<std::uint64_t>{4096});
  // Ending on the chunk boundary is one piece; one byte more is two.
  ASSERT_TRUE(m.write(91, pattern(2 * kBs, 14)));
  Bytes tail(100);
  EXPECT_EQ(lengths_of([&] { ASSERT_TRUE(m.read_at(91, kBs - 100, tail)); }).size(), 1u);
  Bytes across(101);
  EXPECT_EQ(lengths_of([&] { ASSERT_TRUE(m.read_at(91, kBs - 100, across)); }).size(), 2u);

  // Refusals of the device layer do not fail the drive; an I/O error does.
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->fail_read = DeviceError::make_oob(1, 2, 3);
  }
  EXPECT_FALSE(m.read(90, kBs));
  EXPECT_FALSE((*m.failed)[d].load());
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->fail_read = DeviceError::make_io(OsError::from_errno(EIO));
  }
  Bytes dst(kBs, 0xFF);
  auto r = m.read_into(90, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("device error: ", 0), 0u) << r.error();
  EXPECT_EQ(dst, Bytes(kBs, 0));
  EXPECT_TRUE((*m.failed)[d].load());
  EXPECT_EQ(m.read(90, kBs).error(), fmt::format("device {} has failed", d));
}

TEST(JbofIo, ASpanningWriteIsOneJournalTransaction) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes v = pattern(kBs + 1, 8);
  const std::uint64_t b = 30;  // chunk 0 on drive 0, chunk 1 on drive 1
  ASSERT_TRUE(m.write(b, v));
  EXPECT_EQ(*m.read_block(b, kBs + 1), v);
  EXPECT_TRUE(m.transactions->open.empty());
  EXPECT_EQ(set.inflight_total(), 0u);
  std::set<std::uint32_t> ids;
  std::vector<JournalOp> d0ops;
  for (std::uint64_t d = 0; d < 2; ++d) {
    auto recs = (*m.journals)[d]->records();
    ASSERT_TRUE(recs);
    for (const JournalRecord& r : *recs) {
      if (r.block_id != b) continue;
      ids.insert(r.txn_id);
      EXPECT_EQ(r.chunk_count, 2u);
      if (d == 0) d0ops.push_back(r.op);
      if (r.op == JournalOp::ExtentWritten) {
        EXPECT_EQ(r.chunk_idx, d);
      }
    }
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(*ids.begin(), 0u);
  EXPECT_EQ(d0ops, (std::vector<JournalOp>{JournalOp::TxnBegin, JournalOp::ExtentAlloc, JournalOp::ExtentWritten,
                                           JournalOp::TxnCommit}));
  // Ten bytes across a boundary are two chunks of five.
  ASSERT_TRUE(m.write_at(40, kBs - 5, std::span(v).first(10)));
  EXPECT_EQ(m.index->get({40, 0})->len, kBs);
  EXPECT_EQ(m.index->get({40, 1})->len, 5u);
}

TEST(JbofIo, ADriveThatFailsMidSpanFailsTheWriteAndLeavesNothing) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const std::uint64_t used = set.allocated();
  // Chunk 0 of block 60 goes to drive 0, chunk 1 to drive 1: drive 0 fails while chunk 1 is written.
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->after_wait = [&m](std::uint64_t d) {
      if (d == 1) (*m.failed)[0].store(true);
    };
  }
  auto w = m.write(60, pattern(2 * kBs, 9));
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->after_wait = nullptr;
  }
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "device 0 has failed");
  EXPECT_FALSE(m.index->get({60, 0}));
  EXPECT_FALSE(m.index->get({60, 1}));
  EXPECT_FALSE(m.chunk_counts->get(60));
  m.flush_trims();
  EXPECT_EQ((*m.freelists)[1]->allocated(), 0u) << "chunk 1's slot comes back after its TRIM";
  EXPECT_EQ(set.allocated(), used + 1) << "drive 0 is failed: its slot stays until the drive is reset";
  EXPECT_TRUE(m.transactions->open.empty());
  EXPECT_EQ(set.inflight_total(), 0u);
}

TEST(JbofIo, ASpanCleanupThatCannotFreeAChunkTakesItsDriveOutOfService) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  // Block 90: chunks on drives 0, 1 and 2; drive 0 fails while chunk 2 is written, and the clean-up
  // cannot delete chunk 1's tree entry, so drive 1 is blamed and failed too.
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->fail_delete_chunk = 1;
    set.knobs->after_wait = [&m](std::uint64_t d) {
      if (d == 2) (*m.failed)[0].store(true);
    };
  }
  auto w = m.write(90, pattern(3 * kBs, 3));
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->after_wait = nullptr;
  }
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "device 0 has failed");
  EXPECT_TRUE((*m.failed)[1].load());
  EXPECT_FALSE((*m.failed)[2].load());
  for (std::uint64_t c = 0; c < 3; ++c) EXPECT_FALSE(m.index->get({90, c})) << c;
  EXPECT_TRUE(m.transactions->open.empty());
  EXPECT_EQ(set.inflight_total(), 0u);
}

// The extent trees answer where the index does not: what a set opened from its drives relies on.
TEST(JbofIo, WithTheTreesConsultedChunksAreFoundRewrittenAndFreed) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes v = pattern(2 * kBs + 7, 21);
  ASSERT_TRUE(m.write(100, v));
  m.checkpoint_now();
  m.mode = IndexMode::BTreeDirect;
  m.direct.assign(3, true);
  m.index->remove({100, 0});
  m.index->remove({100, 1});
  m.chunk_counts->remove(100);
  EXPECT_TRUE(m.contains(100));
  EXPECT_EQ(*m.read_block(100, v.size()), v);
  // A rewrite of chunk 0 faults its extent in and keeps the slot.
  const Bytes head = pattern(10, 22);
  ASSERT_TRUE(m.write_at(100, 0, head));
  ASSERT_TRUE(m.index->get({100, 0}));
  EXPECT_EQ(m.chunk_counts->get(100), std::optional<std::uint64_t>(0));
  Bytes want = v;
  std::copy(head.begin(), head.end(), want.begin());
  EXPECT_EQ(*m.read_block(100, v.size()), want);
  // Free finds chunk 1 and 2 through the trees even though only chunk 0 is counted.
  m.index->remove({100, 2});
  EXPECT_TRUE(m.free(100).value());
  for (std::uint64_t c = 0; c < 3; ++c) EXPECT_FALSE(m.index->get({100, c})) << c;
  EXPECT_FALSE(m.contains(100));
  EXPECT_EQ(m.read(100, 1).error(), "block not found: 100");
  EXPECT_EQ(set.inflight_total(), 0u);
}

TEST(JbofIo, FreeGoesFromTheLastChunkAndReportsChunksThatStay) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes v = pattern(2 * kBs + 10, 10);
  ASSERT_TRUE(m.write(70, v));
  const Bytes key{'k', 'e', 'y'};
  ASSERT_TRUE(m.register_key(70, key, v.size()));
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->fail_delete_chunk = 1;
  }
  auto f = m.free(70);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "I/O error: block 70: chunks [1] stayed allocated");
  EXPECT_FALSE(m.index->get({70, 2}));
  EXPECT_TRUE(m.index->get({70, 1}));
  EXPECT_TRUE(m.index->get({70, 0})) << "chunk 0 keeps the key while a chunk stays";
  EXPECT_TRUE(m.free(70).value());
  {
    std::lock_guard lk(set.knobs->mu);
    EXPECT_EQ(set.knobs->deletes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{70, 2}, {70, 1}, {70, 1}, {70, 0}}));
    set.knobs->deletes.clear();
  }
  EXPECT_FALSE(m.contains(70));
  EXPECT_EQ(m.free(70), BackendResult<bool>(false));
  // A block on a failed drive is dropped without touching the drive.
  ASSERT_TRUE(m.write(71, v));
  (*m.failed)[71 % 3].store(true);
  (*m.failed)[72 % 3].store(true);
  (*m.failed)[73 % 3].store(true);
  EXPECT_TRUE(m.free(71).value());
  {
    std::lock_guard lk(set.knobs->mu);
    EXPECT_TRUE(set.knobs->deletes.empty());
  }
  EXPECT_FALSE(m.contains(71));
  EXPECT_EQ(set.inflight_total(), 0u);
}

TEST(JbofIo, KeysResolveAfterTheCheckpointAndNotAfterAFree) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  const Bytes v = pattern(3000, 11);
  const Bytes key{'a', 'b', 'c'};
  ASSERT_TRUE(m.write(80, v));
  ASSERT_TRUE(m.register_key(80, key, v.size()));
  const Extent x = *m.index->get({80, 0});
  auto rec = read_key_page((*m.devices)[x.drive], m.superblocks[x.drive], x.slot);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->block_id, 80u);
  EXPECT_EQ(rec->value_len, 3000u);
  EXPECT_EQ(rec->key, key);
  EXPECT_FALSE(m.resolve_key(key)) << "the tree entry waits for the checkpoint";
  m.checkpoint_now();
  EXPECT_EQ(m.resolve_key(key), (std::optional<ResolvedKey>(ResolvedKey{80, 3000})));
  EXPECT_FALSE(m.resolve_key(Bytes{'a', 'b'}));

  // A long key keeps its first 512 bytes and never resolves.
  const Bytes long_key = pattern(600, 12);
  ASSERT_TRUE(m.write(81, v));
  ASSERT_TRUE(m.register_key(81, long_key, v.size()));
  const Extent y = *m.index->get({81, 0});
  rec = read_key_page((*m.devices)[y.drive], m.superblocks[y.drive], y.slot);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->key, Bytes(long_key.begin(), long_key.begin() + 512));
  m.checkpoint_now();
  EXPECT_FALSE(m.resolve_key(long_key));

  ASSERT_TRUE(m.free(80).value());
  rec = read_key_page((*m.devices)[x.drive], m.superblocks[x.drive], x.slot);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, KeyRecord{});
  EXPECT_FALSE(m.resolve_key(key));
  m.checkpoint_now();
  EXPECT_FALSE(m.resolve_key(key));

  // A key record that cannot be written costs the key only: the registration succeeds, no key-tree
  // entry is queued, the value stays readable by block id, and the block is keyless to recovery.
  // A missing chunk 0 is a logged no-op.
  ASSERT_TRUE(m.write(82, v));
  {
    std::lock_guard lk(set.knobs->mu);
    set.knobs->fail_key_block = 82;
  }
  const Bytes lost_key{'l', 'o', 's', 't'};
  EXPECT_TRUE(m.register_key(82, lost_key, v.size()));
  m.checkpoint_now();
  EXPECT_FALSE(m.resolve_key(lost_key));
  Bytes got(v.size());
  ASSERT_TRUE(m.read_into(82, got));
  EXPECT_EQ(got, v);
  auto recovered = m.recovered_blocks();
  ASSERT_TRUE(recovered);
  auto at = std::find_if(recovered->begin(), recovered->end(), [](const RecoveredBlock& r) { return r.block_id == 82; });
  ASSERT_NE(at, recovered->end());
  EXPECT_TRUE(at->key.empty());
  EXPECT_TRUE(m.register_key(999, key, 1));
  EXPECT_EQ(set.inflight_total(), 0u);
}

TEST(JbofIo, TheInterfaceAnswersOfADriveSet) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  StorageBackend& be = m;
  bool called = false;
  auto p = be.persist_with(1, 10, [&called](std::span<std::uint8_t>) -> BackendStatus {
    called = true;
    return {};
  });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "JbofManager uses direct persist only");
  EXPECT_FALSE(called);
  EXPECT_EQ(be.allocate(42, {}, 100), BackendResult<std::uint64_t>(42));
  EXPECT_TRUE(be.prefers_direct_write());
  EXPECT_TRUE(be.is_jbof());
  EXPECT_EQ(be.block_size(), std::optional<std::uint64_t>(kBs));
  EXPECT_EQ(backend_as<JbofManager>(be), &m);
  EXPECT_FALSE(be.max_block_id());
  ASSERT_TRUE(be.write(12, pattern(2 * kBs, 1)));
  EXPECT_EQ(be.block_count(), 2u);
  auto st = be.device_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->num_devices, 3u);
  EXPECT_EQ(st->devices.size(), 3u);
  EXPECT_EQ(st->block_size_bytes, kBs);
  EXPECT_EQ(m.device_status().drive_count, 3u);
  auto cap = be.capacity();
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->used_bytes, 2 * kBs);
  m.checkpoint_now();
  EXPECT_EQ(be.max_block_id(), std::optional<std::uint64_t>(12));
}

TEST(JbofIo, OnceShuttingDownWritesFreesAndKeysAreRefused) {
  Set set(3, 32 * kMiB, true);
  SKIP_OR_FAIL(set);
  JbofManager& m = *set.m;
  ASSERT_TRUE(m.write(1, pattern(100, 1)));
  const std::size_t extents = m.index->size();
  m.shutting_down.store(true);
  for (auto w : {m.write(1, pattern(100, 2)), m.write(2, pattern(100, 2)), m.write(3, pattern(3 * kBs, 2)),
                 m.write_at_with_hint(4, 0, 0, pattern(10, 2)), m.register_key(1, Bytes{'k'}, 100)}) {
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "storage is shutting down");
  }
  EXPECT_EQ(m.free(1).error(), "storage is shutting down");
  EXPECT_EQ(m.index->size(), extents);
  EXPECT_TRUE(m.read(1, 100)) << "reads still serve";
  EXPECT_EQ(set.inflight_total(), 0u);
  EXPECT_TRUE(m.transactions->open.empty());
  // The spanning write's clean-up frees even while shutting down.
  EXPECT_TRUE(m.free_extents(1, true).value());
}

TEST(JbofIo, ChunkWritesOfWriteExtentsObserveTheirLatencies) {
  TestDrives drives(3, 32 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  auto metrics = metrics::Metrics::create();
  auto made = JbofManager::create(drives.open(), kBs, metrics, 0, std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  JbofManager& m = **made;
  auto counts = [&] {
    return std::array<std::uint64_t, 3>{metrics->persist_pre_wait_us->snapshot().count,
                                        metrics->writer_wait_us->snapshot().count,
                                        metrics->persist_post_wait_us->snapshot().count};
  };
  ASSERT_TRUE(m.write(1, pattern(2 * kBs, 1)));  // two chunk writes
  EXPECT_EQ(counts(), (std::array<std::uint64_t, 3>{2, 2, 2}));
  ASSERT_TRUE(m.write_at_with_hint(2, 0, 0, pattern(100, 2)));
  EXPECT_EQ(counts(), (std::array<std::uint64_t, 3>{2, 2, 2})) << "the hinted path records none";
  ASSERT_TRUE(m.write_block(3, pattern(100, 3)));
  EXPECT_EQ(counts(), (std::array<std::uint64_t, 3>{3, 3, 3}));
}

}  // namespace
}  // namespace vantu::storage::jbof
