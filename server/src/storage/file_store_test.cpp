/*
 * Drives a slot-based file store end to end: opening and refusing shard files, writing, reading
 * and freeing values, recovering them after a reopen, and behaviour when slots or disk blocks run
 * out. Values go in through the store's calls, while the checks read both through the store and
 * straight from the shard files, so the layout on disk is tested along with the answers. Damage is
 * put into the raw files while no store has them open, and the next open has to notice it. Reopen
 * tests close the first store, by scope or reset, before a second one opens the same files. A
 * fixture supplies the directory, the captured log and the shard geometry that the tests share.
 */
#include "server/src/storage/file_store.hpp"

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "common/src/error.hpp"
#include "common/src/log.hpp"
#include "server/src/storage/file_store_test_util.hpp"

namespace vantu::storage::filestore {
namespace {

using testing::allocated_bytes;
using testing::le;
using testing::pattern;
using testing::poke;
using testing::poke_new;
using testing::read_file;

constexpr std::uint64_t kSlot = 4096 + 544;  // one page of payload per slot
// A slot starts with 544 header bytes, 32 of fields and 512 of key room, which leaves 4096 for the
// value. Value lengths are written as multiples of P so the slot count can be read off: P takes
// one slot, P + 1 takes two, and an empty value still takes one.
constexpr std::uint64_t P = kSlot - 544;
const KeyCheck kNoKey{};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A 2 MiB tmpfs of the test's own at `at`, so that a file system can really run full; unmounted
// and its mount point removed when it goes. `error` is the mount's errno where the machine does not
// let the test mount one.
struct SmallTmpfs {
  std::filesystem::path at;
  // Zero means mounted. A test has to look at this before it uses `at`, because after a failed
  // mount the path is a plain directory on the surrounding file system, which has no 2 MiB limit.
  int error = 0;
  explicit SmallTmpfs(std::filesystem::path p) : at(std::move(p)) {
    std::filesystem::create_directory(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") != 0) error = errno;
  }
  // A copy would unmount the file system and remove its directory in its own destructor while the
  // first object was still in use.
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    // A lazy unmount succeeds even while something still has a file open or mapped there. It is
    // skipped when the mount failed, since there is nothing of ours to detach.
    if (error == 0) ::umount2(at.c_str(), MNT_DETACH);
    // The error_code overload keeps the destructor from throwing. remove() takes away an empty
    // directory only, so it has to come after the unmount.
    std::error_code ec;
    std::filesystem::remove(at, ec);
  }
};

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests count log messages through this sink to tell apart outcomes that look the same from
    // outside, such as a shard being created and one being reopened.
    sink_ = std::make_shared<log::CaptureSink>();
    log::replace_for_test(sink_);
  }
  void TearDown() override { log::replace_for_test(nullptr); }

  // Sizes each file to hold exactly `slots` slots after the header page: four slots give 4096 + 4
  // * 4640 = 22656 bytes. Tests that fill a shard to the last slot depend on there being no room
  // for one more.
  std::vector<ShardSpec> shard_specs(std::size_t n, std::uint64_t slots) {
    std::vector<ShardSpec> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({dir_ / fmt("shard{}.dat", i), kHeaderSize + slots * kSlot});
    return out;
  }
  // `f` must contain "{}": without it find() returns npos and replace() throws std::out_of_range.
  static std::string fmt(const char* f, std::size_t i) {
    std::string s = f;
    return s.replace(s.find("{}"), 2, std::to_string(i));
  }
  // Returns null on failure, after a non-fatal EXPECT, because a fatal ASSERT cannot be used in a
  // function that returns a value. Callers that drop the result want only the formatted shard
  // files, since the store closes again at once.
  std::shared_ptr<FileStore> open_ok(const std::vector<ShardSpec>& s, std::uint64_t slot = kSlot) {
    auto r = FileStore::open(s, slot, false, kNoKey);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  // Slot 7, for example, starts at 4096 + 7 * 4640 = 36576. This holds for shards opened with
  // kSlot, not for those with larger slots.
  std::uint64_t slot_off(std::uint64_t d) const { return kHeaderSize + d * kSlot; }
  // Writes a raw slot header: used, fill, block id, position.
  void stamp(const std::filesystem::path& p, std::uint64_t d, std::uint8_t used, std::uint32_t fill,
             std::uint64_t block, std::uint32_t pos) {
    // Builds 20 bytes: the flag at 0, three zero bytes, the fill at 4, the block id at 8 and the
    // position at 16. The key length, key and payload behind them keep whatever the file held.
    std::vector<std::uint8_t> h = {used, 0, 0, 0};
    for (auto b : le(fill, 4)) h.push_back(b);
    for (auto b : le(block, 8)) h.push_back(b);
    for (auto b : le(pos, 4)) h.push_back(b);
    poke(p, slot_off(d), h);
  }

  // Stores and mounts are locals of the test bodies, so they are gone before this directory is.
  testing::ScratchDir dir_;
  std::shared_ptr<log::CaptureSink> sink_;
};

TEST_F(FileStoreTest, CreatesDefaultSizedShardAndReopensIt) {
  const std::vector<ShardSpec> s = {{dir_ / "deep/er/one.dat"}};  // default 4 GiB, default slot size
  {
    // The scope closes this store before the file is inspected and opened a second time.
    auto r = FileStore::open(s, kDefaultSlotSize, false, kNoKey);
    ASSERT_TRUE(r) << r.error().message();
    auto& st = **r;
    // 4 GiB is 1024 times 4 MiB, but the header page comes first, so the last slot no longer fits
    // whole and 1023 remain. Each gives up 544 bytes to its header: 4194304 - 544 = 4193760.
    EXPECT_EQ(st.shard(0).slot_count, 1023u);
    EXPECT_EQ(st.block_size(), 4193760u);
    EXPECT_EQ(st.capacity(), (Capacity{0, 1023ull * 4193760}));
    EXPECT_EQ(st.block_count(), 0u);
  }
  EXPECT_EQ(std::filesystem::file_size(s[0].path), 4ull << 30);
  EXPECT_EQ(sink_->count("FileStore shard created"), 1u);
  // The header is compared with literal bytes and not through the store's own load helpers, so a
  // layout change made in writer and reader alike still shows up here.
  auto head = read_file(s[0].path, 0, 24);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x53, 0x46, 0x56, 0x4B, 4, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0xFF, 3, 0,
                                             0, 0, 0, 0, 0}));
  auto again = FileStore::open(s, kDefaultSlotSize, false, kNoKey);
  ASSERT_TRUE(again) << again.error().message();
  // The count is still one, so the second open took over the existing shard and did not format it
  // again.
  EXPECT_EQ(sink_->count("FileStore shard created"), 1u);
}

TEST_F(FileStoreTest, RefusalsLeaveFilesUntouched) {
  EXPECT_EQ(FileStore::open({}, kSlot, false, kNoKey).error().message(), "no free slots across 0 file(s); needed 0");
  // A slot of 544 bytes would be all header, with no room for payload.
  EXPECT_EQ(FileStore::open(shard_specs(1, 4), 544, false, kNoKey).error().kind, FileStoreError::Kind::InvalidSlotSize);

  // A short existing file is refused before its header is looked at.
  auto small = dir_ / "small.dat";
  poke_new(small, pattern(1, 100));
  auto r = FileStore::open(std::vector<ShardSpec>{{small, 1 << 20}}, kSlot, false, kNoKey);
  ASSERT_FALSE(r);
  // The minimum is the header page and one slot, 4096 + 4640 = 8736, whatever size the spec asks
  // for.
  EXPECT_EQ(r.error().message(), "file too small: " + small.string() + " is 100 bytes, need \u2265 8736");
  // Asks for 200 bytes of a 100-byte file on purpose: the comparison would also fail if the
  // refused open had made the file longer.
  EXPECT_EQ(read_file(small, 0, 200), pattern(1, 100));

  // A foreign file next to a missing one: refused, and the missing one is not created.
  auto foreign = dir_ / "foreign.dat";
  poke_new(foreign, pattern(2, 3 * kSlot + kHeaderSize));
  auto missing = dir_ / "missing.dat";
  // The path that does not exist is listed first. An open that created shards as it went along
  // would have made it before reaching the foreign file.
  r = FileStore::open(std::vector<ShardSpec>{{missing, 1 << 20}, {foreign, 1 << 20}}, kSlot, false, kNoKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileStoreError::Kind::BadMagic);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(read_file(foreign, 0, 3 * kSlot + kHeaderSize), pattern(2, 3 * kSlot + kHeaderSize));

  // Crypto settings that do not match the shard.
  auto s = shard_specs(1, 4);
  open_ok(s);
  EXPECT_EQ(FileStore::open(s, kSlot, true, kNoKey).error().kind, FileStoreError::Kind::PlainShard);
  EXPECT_EQ(FileStore::open(s, kSlot * 2, false, kNoKey).error().kind, FileStoreError::Kind::BlockSizeMismatch);

  // The same file listed twice would hand out its slots twice.
  auto twice = FileStore::open(std::vector<ShardSpec>{s[0], s[0]}, kSlot, false, kNoKey);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, FileStoreError::Kind::Io);
}

TEST_F(FileStoreTest, HeaderClaimingSlotsPastTheFileEndIsRefused) {
  auto s = shard_specs(1, 4);
  open_ok(s);
  auto page = read_file(s[0].path, 0, kHeaderSize);
  // The file has room for four slots and its header now claims five. The checksum is computed
  // again afterwards so that the header is consistent in itself and the size check is what refuses
  // it: 4096 + 5 * 4640 = 27296 bytes needed, 22656 there.
  store_u64(page.data() + kOffSlotCount, 5);
  store_u32(page.data() + kOffChecksum, header_page_checksum(page));
  poke(s[0].path, 0, page);
  auto r = FileStore::open(s, kSlot, false, kNoKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileStoreError::Kind::FileTooSmall);
  EXPECT_EQ(r.error().needed, kHeaderSize + 5 * kSlot);
}

TEST_F(FileStoreTest, ZeroLengthFileIsCreatedAsNew) {
  auto s = shard_specs(1, 4);
  // Zero bytes are the exception to the minimum size: a 100-byte file is refused as too small,
  // while an empty one holds nothing to lose and is formatted like a new path.
  poke_new(s[0].path, {});
  auto st = open_ok(s);
  ASSERT_TRUE(st);
  EXPECT_EQ(sink_->count("FileStore shard created"), 1u);
  EXPECT_EQ(st->shard(0).slot_count, 4u);
}

TEST_F(FileStoreTest, OlderLayoutIsResetUnlessAnotherShardHoldsData) {
  // Writes a full-size shard whose version word is 3 and whose slots are all 0x5A. Those bytes
  // stand for old payload, so any that leak into a later value are easy to spot.
  auto make_older = [&](const std::filesystem::path& p) {
    std::vector<std::uint8_t> page(kHeaderSize + 4 * kSlot, 0x5A);
    store_u32(page.data(), kMagic);
    store_u32(page.data() + 4, 3);
    store_u32(page.data() + 48, 0);
    poke_new(p, page);
  };
  auto s = shard_specs(2, 4);
  make_older(s[0].path);
  {
    auto st = open_ok(s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->block_count(), 0u);
    EXPECT_EQ(st->used_slots(), 0u);
    EXPECT_EQ(sink_->count("FileStore shard uses an older layout version"), 1u);
    EXPECT_EQ(sink_->count("resetting every shard empty"), 1u);
    // The reset shard's old payload does not show through a new value's unwritten bytes.
    ASSERT_TRUE(st->write_range(1, P - 1, bytes("x")));
    std::vector<std::uint8_t> buf(P);
    ASSERT_TRUE(st->read_into(1, buf));
    EXPECT_EQ(std::count(buf.begin(), buf.end() - 1, 0), static_cast<long>(P - 1));
    // Slots are handed out round-robin, so with block 1 on shard 0 this one lands on shard 1. That
    // leaves shard 1 holding data when shard 0 is turned back into an older shard below.
    ASSERT_TRUE(st->write(2, bytes("keep")));
  }
  // The second value went to shard 1: an older shard next to it is refused and nothing is reset.
  make_older(s[0].path);
  const auto before = read_file(s[1].path, 0, kHeaderSize + 4 * kSlot);
  auto r = FileStore::open(s, kSlot, false, kNoKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), FileStoreError::mixed_layout(s[1].path.string()).message());
  EXPECT_EQ(read_file(s[1].path, 0, kHeaderSize + 4 * kSlot), before);
}

TEST_F(FileStoreTest, CorruptUsedByteRefusesOpen) {
  auto s = shard_specs(1, 8);
  open_ok(s);
  // The bad flag goes into the last of eight unused slots, so the scan has to look at every slot
  // to find it. It refuses the whole open, unlike a broken chain, which costs only its own block.
  poke(s[0].path, slot_off(7), {2});
  auto r = FileStore::open(s, kSlot, false, kNoKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupt slot 7 on " + s[0].path.string() + ": used flag is 2, expected 0 or 1");
}

// Block 1 is an intact chain in slots 0 to 2 and must survive every round. Each case stamps a
// damaged block 0x77 into the slots after it, opens the store, and expects that block alone to be
// dropped, with the reason logged.
TEST_F(FileStoreTest, BrokenChainsAreDroppedAndTheStoreOpens) {
  auto s = shard_specs(1, 16);
  {
    auto st = open_ok(s);
    ASSERT_TRUE(st->write(1, pattern(1, 3 * P)));  // slots 0..2, intact
  }
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> slots;  // slot, fill, position
    std::string reason;
  };
  // An intact chain has positions 0 to n - 1, each held once, every slot before the last filled
  // with P bytes, and no fill left pending. Its last slot may be empty only when it is the sole
  // slot. "short middle slot" breaks this with 100 of 4096 bytes at position 0 while position 1
  // exists.
  const std::vector<Case> cases = {
      {"gap", {{3, P, 0}, {4, 10, 2}}, "chain position gap at 1: have positions [0, 2]"},
      {"head freed first", {{3, P, 1}, {4, 10, 2}}, "chain position gap at 0: have positions [1, 2]"},
      {"unfinished slot", {{3, P, 0}, {4, kFillPending, 1}}, "write never completed"},
      {"short middle slot", {{3, 100, 0}, {4, 10, 1}}, "torn chain: slot at position 0"},
      {"empty last slot", {{3, P, 0}, {4, 0, 1}}, "torn chain: last slot"},
      {"unfinished single slot", {{3, kFillPending, 0}}, "write never completed"},
      {"position held twice", {{3, 5, 0}, {4, 5, 0}}, "held by two slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share slots 3 and 4 and rely on the open before them having freed both. Otherwise
    // a case that stamps only slot 3 would still see slot 4 from an earlier one.
    for (const auto& [d, fill, pos] : c.slots) stamp(s[0].path, d, 1, fill, 0x77, pos);
    // Cleared before each open, so a message from an earlier case cannot satisfy this one.
    sink_->clear();
    auto st = open_ok(s);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->contains(0x77));
    EXPECT_TRUE(st->contains(1));
    EXPECT_EQ(st->used_slots(), 3u);
    EXPECT_EQ(st->read(1, 0).value(), pattern(1, 3 * P));
    bool named = false;
    for (const auto& rec : sink_->records()) {
      if (rec.message.find("dropping a broken chain") == std::string::npos) continue;
      for (const auto& [k, v] : rec.fields) {
        if (k == "block_id") named |= v == "0x77";
        if (k == "reason") {
          EXPECT_NE(v.find(c.reason), std::string::npos) << v;
        }
      }
    }
    EXPECT_TRUE(named);
    // The drop has to reach the disk as well. A slot freed only in memory would bring the broken
    // chain back at the next open.
    for (const auto& [d, fill, pos] : c.slots) EXPECT_EQ(read_file(s[0].path, slot_off(d), 1)[0], 0) << d;
  }
}

// Builds random chains, damages some of them, and checks rules that hold for whatever the open
// recovers: lengths fit their chains, keys stay within bounds, and used slots match the recovered
// chains in memory and on disk.
TEST_F(FileStoreTest, RandomSlotHeadersNeverYieldAnInconsistentChain) {
  auto s = shard_specs(2, 32);
  open_ok(s);
  // A fixed seed makes every run see the same headers. It must not be zero, because the
  // shift-and-xor steps below would then return zero for ever.
  std::uint64_t x = 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::size_t total_recovered = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Chains of up to four slots scattered over both shards, some of them damaged on the way.
    std::vector<std::pair<std::size_t, std::uint64_t>> free_slots;
    for (std::size_t sh = 0; sh < s.size(); ++sh)
      for (std::uint64_t d = 0; d < 32; ++d) {
        // Clears the flags that the previous round's chains left behind, so each round starts with
        // 64 free slots.
        stamp(s[sh].path, d, 0, 0, 0, 0);
        free_slots.emplace_back(sh, d);
      }
    // A Fisher-Yates shuffle, so that a chain's slots come from both shards and in no particular
    // order.
    for (std::size_t i = free_slots.size(); i > 1; --i) std::swap(free_slots[i - 1], free_slots[next() % i]);
    // Twelve blocks of at most four slots use 48 of the 64, so the pool does not run dry.
    for (std::uint64_t block = 0; block < 12 && free_slots.size() >= 4; ++block) {
      const std::uint32_t n = 1 + next() % 4;
      for (std::uint32_t p = 0; p < n; ++p) {
        auto [sh, d] = free_slots.back();
        free_slots.pop_back();
        // All slots but the last are full and the last gets 0 to P bytes. A zero there in a longer
        // chain is itself a defect that the open must catch.
        std::uint32_t fill = p + 1 < n ? static_cast<std::uint32_t>(P) : static_cast<std::uint32_t>(next() % (P + 1));
        std::uint32_t pos = p;
        std::uint8_t used = 1;
        // Four of the twelve draws do damage. Moving a position up by one leaves a gap or makes a
        // duplicate. Clearing the flag of the last slot can leave a shorter chain that is valid,
        // so a damaged block is not always a dropped one.
        switch (next() % 12) {
          case 0: fill = kFillPending; break;
          case 1: fill = static_cast<std::uint32_t>(next()); break;
          case 2: pos += 1; break;
          case 3: used = 0; break;
          default: break;
        }
        stamp(s[sh].path, d, used, fill, block, pos);
        // Lengths run from 0 to 1023 while a slot has room for 512 key bytes, so about half of
        // them would read past the key area if they were believed.
        poke(s[sh].path, slot_off(d) + kSlotKeyLen, le(next() % 1024, 2));
      }
    }
    auto st = open_ok(s);
    ASSERT_TRUE(st);
    std::uint64_t slots = 0;
    std::size_t recovered_count = 0;
    const auto recovered = st->recovered_blocks().value();
    for (const auto& rec : recovered) {
      ++recovered_count;
      const auto chain = st->chain_of(rec.block_id).value();
      slots += chain.size();
      EXPECT_LE(rec.key.size(), kMaxKeyLen);
      // A chain of n slots needs more than n - 1 slots' worth of bytes: with three slots the
      // length lies between 8193 and 12288.
      EXPECT_TRUE(chain.size() == 1 || rec.length > (chain.size() - 1) * P) << "empty trailing slot";
      EXPECT_LE(rec.length, chain.size() * P);
      EXPECT_EQ(st->read(rec.block_id, 0).value().size(), rec.length);
    }
    EXPECT_EQ(st->used_slots(), slots);
    total_recovered += recovered_count;
    // Everything not in a chain was freed on disk.
    std::uint64_t used_on_disk = 0;
    // Adding up the raw flag bytes counts the used slots, since each must be 0 or 1 by now.
    for (const auto& shard_spec : s)
      for (std::uint64_t d = 0; d < 32; ++d) used_on_disk += read_file(shard_spec.path, slot_off(d), 1)[0];
    EXPECT_EQ(used_on_disk, slots);
  }
  EXPECT_GT(total_recovered, 0u) << "the random headers never formed a chain; the test checks nothing";
}

TEST_F(FileStoreTest, ValuesSurviveReopenAcrossTwoShards) {
  auto s = shard_specs(2, 8);
  // The lengths cover an empty value, one byte, an exactly full slot, one byte more, and a chain
  // of six slots. Together they take 1 + 1 + 1 + 2 + 6 = 11 of the 16 slots.
  const std::vector<std::uint64_t> sizes = {0, 1, P, P + 1, 5 * P + 17};
  std::vector<std::vector<std::uint8_t>> keys;
  {
    auto st = open_ok(s);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_TRUE(st->write(100 + i, pattern(i, sizes[i])));
      // The last key is 600 bytes, longer than a slot can keep. It comes back after the reopen cut
      // to its first 512 bytes, and the expected key further down is cut the same way.
      keys.push_back(pattern(1000 + i, i == 4 ? 600 : 8 * (i + 1)));
      ASSERT_TRUE(st->register_key(100 + i, keys.back(), sizes[i]));
    }
    EXPECT_EQ(st->chain_of(103)->size(), 2u);
    EXPECT_EQ(st->used_slots(), 1u + 1 + 1 + 2 + 6);
    const auto chain = *st->chain_of(104);
    EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [](auto l) { return l.shard == 0; }));
    EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [](auto l) { return l.shard == 1; }));
    ASSERT_TRUE(st->shutdown());
  }
  auto st = open_ok(s);
  ASSERT_TRUE(st);
  auto rec = st->recovered_blocks().value();
  ASSERT_EQ(rec.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    // Recovered blocks come in ascending block id, which lets them be compared by index.
    EXPECT_EQ(rec[i].block_id, 100 + i);
    EXPECT_EQ(rec[i].length, sizes[i]);
    auto want_key = keys[i];
    if (want_key.size() > kMaxKeyLen) want_key.resize(kMaxKeyLen);
    EXPECT_EQ(rec[i].key, want_key);
    EXPECT_EQ(st->read(100 + i, 1).value(), pattern(i, sizes[i]));
  }
  EXPECT_EQ(st->used_slots(), 11u);
}

TEST_F(FileStoreTest, FillsOnDiskFollowTheValueLength) {
  auto s = shard_specs(2, 8);
  auto st = open_ok(s);
  // 3 * P - 2 is 12286 bytes and splits into 4096, 4096 and 4094. The fills of a chain add up to
  // the value's length, which is how a reopened store can work the length out.
  const std::vector<std::pair<std::uint64_t, std::vector<std::uint32_t>>> cases = {
      {0, {0}}, {1, {1}}, {P, {static_cast<std::uint32_t>(P)}}, {P + 1, {static_cast<std::uint32_t>(P), 1}},
      {3 * P - 2, {static_cast<std::uint32_t>(P), static_cast<std::uint32_t>(P), static_cast<std::uint32_t>(P - 2)}}};
  std::uint64_t id = 0;
  for (const auto& [len, fills] : cases) {
    SCOPED_TRACE(len);
    ++id;
    ASSERT_TRUE(st->write(id, pattern(id, len)));
    const auto chain = st->chain_of(id).value();
    ASSERT_EQ(chain.size(), fills.size());
    for (std::size_t p = 0; p < chain.size(); ++p) {
      const auto hdr = read_file(s[chain[p].shard].path, slot_off(chain[p].slot), 20);
      EXPECT_EQ(hdr[0], 1);
      EXPECT_EQ(load_u32(hdr.data() + kSlotFill), fills[p]);
      EXPECT_EQ(load_u64(hdr.data() + kSlotBlockId), id);
      EXPECT_EQ(load_u32(hdr.data() + kSlotPosition), p);
    }
  }
}

TEST_F(FileStoreTest, ChainsGoRoundRobinAndSkipFullShards) {
  auto st = open_ok(shard_specs(2, 4));
  auto c = st->allocate_chain(1, 3 * P).value();
  EXPECT_EQ(c, (std::vector<SlotLoc>{{0, 0}, {1, 0}, {0, 1}}));
  // The counter went up by one for each of the three slots and does not wrap at the number of
  // shards. At 3, the next chain starts on shard 1.
  EXPECT_EQ(st->next_shard(), 3u);
  auto d = st->allocate_chain(2, 1).value();
  EXPECT_EQ(d, (std::vector<SlotLoc>{{1, 1}}));
  // Shard 0 has two free slots left, shard 1 two: fill shard 0, then a chain starting there moves on.
  ASSERT_TRUE(st->claim_slot(0, 9, 0));
  ASSERT_TRUE(st->claim_slot(0, 9, 1));
  // Shard 0 has four slots: two went to the first chain and two to the claims above, so a third
  // claim finds nothing.
  EXPECT_FALSE(st->claim_slot(0, 9, 2));
  auto e = st->allocate_chain(3, 2 * P).value();
  EXPECT_EQ(e, (std::vector<SlotLoc>{{1, 2}, {1, 3}}));
}

TEST_F(FileStoreTest, NoSpaceRollsBackEveryClaimedSlot) {
  auto st = open_ok(shard_specs(2, 2));
  ASSERT_TRUE(st->write(1, pattern(1, 2 * P)));
  const auto used = st->used_slots();
  auto r = st->write(2, pattern(2, 3 * P));
  ASSERT_FALSE(r);
  // The number is what the whole write needs, not what it lacks: two of the three slots were free.
  EXPECT_EQ(r.error(), "no free slots across 2 file(s); needed 3");
  EXPECT_EQ(st->used_slots(), used);
  EXPECT_FALSE(st->contains(2));
  // Growing an existing value past the room left fails the same way and keeps the value.
  EXPECT_FALSE(st->write_at(1, 2 * P, pattern(3, 3 * P)));
  EXPECT_EQ(st->read(1, 0).value(), pattern(1, 2 * P));
  EXPECT_EQ(st->used_slots(), used);
  // The two slots the failed calls touched are free again.
  EXPECT_TRUE(st->write(3, pattern(3, 2 * P)));
  EXPECT_FALSE(st->write(4, bytes("z")));
  // The end of this write, 2^64 - 1 + 2, does not fit in 64 bits. Wrapped around it would be 1 and
  // the message would ask for a single slot; the reported need stays at the largest value instead.
  EXPECT_EQ(st->write_at(5, ~0ull, bytes("zz")).error(),
            "no free slots across 2 file(s); needed 18446744073709551615");
}

TEST_F(FileStoreTest, RewritesShrinkAndGrowChains) {
  auto s = shard_specs(1, 8);
  auto st = open_ok(s);
  ASSERT_TRUE(st->write(1, pattern(1, 3 * P)));
  // Copied before the rewrite, because the shorter chain no longer lists the two slots it gives
  // back, and their flags are checked on disk.
  const auto three = *st->chain_of(1);
  ASSERT_TRUE(st->write(1, pattern(2, 10)));
  EXPECT_EQ(st->chain_of(1)->size(), 1u);
  EXPECT_EQ(st->used_slots(), 1u);
  EXPECT_EQ(read_file(s[0].path, slot_off(three[1].slot), 1)[0], 0);
  EXPECT_EQ(read_file(s[0].path, slot_off(three[2].slot), 1)[0], 0);
  EXPECT_EQ(load_u32(read_file(s[0].path, slot_off(three[0].slot) + 4, 4).data()), 10u);
  // The second argument of read() does not set the size of the result: 999 is passed and the 10
  // stored bytes come back.
  EXPECT_EQ(st->read(1, 999).value(), pattern(2, 10));

  ASSERT_TRUE(st->write_at(2, 0, bytes("a")));
  EXPECT_EQ(st->length_of(2), 1u);
  // Crosses a slot boundary: 'b' is the last byte of the first slot and 'c' the first byte of a
  // new one, so the length becomes 4097.
  ASSERT_TRUE(st->write_at(2, P - 1, bytes("bc")));
  EXPECT_EQ(st->chain_of(2)->size(), 2u);
  EXPECT_EQ(st->length_of(2), P + 1);
  // Buffers start as 0xEE so that bytes past the end of the value are seen to be set to zero, not
  // merely left alone. Only two of these four bytes exist.
  std::vector<std::uint8_t> tail(4, 0xEE);
  ASSERT_TRUE(st->read_at(2, P - 1, tail));
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{'b', 'c', 0, 0}));
  std::vector<std::uint8_t> past(8, 0xEE);
  // Reading from exactly the end of the value succeeds and gives zeros only; it is not an error.
  ASSERT_TRUE(st->read_at(2, P + 1, past));
  EXPECT_EQ(past, std::vector<std::uint8_t>(8, 0));
  std::vector<std::uint8_t> longer(P + 10, 0xEE);
  ASSERT_TRUE(st->read_into(1, longer));
  EXPECT_TRUE(std::equal(longer.begin(), longer.begin() + 10, pattern(2, 10).begin()));
  EXPECT_TRUE(std::all_of(longer.begin() + 10, longer.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(st->read(99, 1).error(), "block not found: 0x63");
  std::vector<std::uint8_t> none(1);
  EXPECT_EQ(st->read_into(99, none).error(), "block not found: 0x63");
}

TEST_F(FileStoreTest, FreeReleasesSlotsAndFileSpace) {
  // Payloads of 64 KiB hold whole file-system blocks that a punch can give back.
  constexpr std::uint64_t kBig = (64 << 10) + 544, BP = kBig - 544;
  const std::vector<ShardSpec> s = {{dir_ / "big.dat", kHeaderSize + 32 * kBig}};
  auto st = open_ok(s, kBig);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->write(1, pattern(1, 20 * BP)));
  // Shutdown comes before measuring so that the written pages are reflected in the file's
  // allocation. The store goes on serving calls afterwards, as the rest of the test shows.
  ASSERT_TRUE(st->shutdown());
  const auto before = allocated_bytes(s[0].path);
  EXPECT_EQ(st->free(1).value(), true);
  EXPECT_EQ(st->free(1).value(), false);
  EXPECT_FALSE(st->contains(1));
  EXPECT_EQ(st->used_slots(), 0u);
  EXPECT_EQ(st->block_count(), 0u);
  const auto after = allocated_bytes(s[0].path);
  // Slot headers keep the payloads off block boundaries, so with 4 KiB blocks each 64 KiB payload
  // holds only 15 whole ones. Twenty payloads then give back 300 blocks, as much as 18.75
  // payloads, which is why 18 are asked for and not 20.
  EXPECT_LE(after + 18 * BP, before) << "before " << before << " after " << after;
  // Freed payload reads as zeros through the mapping, so a new value's gaps never show old bytes.
  ASSERT_TRUE(st->write_at(2, 5 * BP, bytes("q")));
  std::vector<std::uint8_t> buf(5 * BP);
  ASSERT_TRUE(st->read_into(2, buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto b) { return b == 0; }));
}

TEST_F(FileStoreTest, FreeStillFreesWhenTheFileCannotBeReopened) {
  auto s = shard_specs(1, 4);
  auto st = open_ok(s);
  ASSERT_TRUE(st->write(1, pattern(1, 2 * P)));
  const auto moved = dir_ / "moved.dat";
  std::filesystem::rename(s[0].path, moved);
  EXPECT_EQ(st->free(1).value(), true);
  // One message for each of the two slots. A failed punch costs only disk space, so free() still
  // succeeds.
  EXPECT_EQ(sink_->count("FileStore: hole-punch open failed"), 2u);
  EXPECT_EQ(st->used_slots(), 0u);
  // The slots are reusable, and their old bytes are gone even without a punch.
  ASSERT_TRUE(st->write_at(2, 2 * P - 1, bytes("z")));
  std::vector<std::uint8_t> buf(2 * P - 1);
  ASSERT_TRUE(st->read_into(2, buf));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto b) { return b == 0; }));
  // Another file put at the path is not the mapped one and is never punched.
  testing::poke_new(s[0].path, pattern(5, 3 * kSlot));
  EXPECT_EQ(st->free(2).value(), true);
  EXPECT_EQ(read_file(s[0].path, 0, 3 * kSlot), pattern(5, 3 * kSlot));
}

TEST_F(FileStoreTest, WritesLandInTheMappedFileAfterItsPathIsReplaced) {
  auto s = shard_specs(1, 4);
  auto st = open_ok(s);
  const auto moved = dir_ / "moved.dat";
  std::filesystem::rename(s[0].path, moved);
  testing::poke_new(s[0].path, pattern(5, 3 * kSlot));
  const auto one = pattern(1, 2 * P);
  // The store must write through the file it opened and not look the path up again, or this value
  // would end up in the file that now carries the shard's name.
  ASSERT_TRUE(st->write(1, one));
  ASSERT_TRUE(st->write_at(2, 0, pattern(2, P)));
  EXPECT_EQ(st->read(1, 0).value(), one);
  EXPECT_EQ(st->read(2, 0).value(), pattern(2, P));
  EXPECT_EQ(read_file(s[0].path, 0, 3 * kSlot), pattern(5, 3 * kSlot));
  const auto chain = st->chain_of(1).value();
  // Skips the slot's 544 header bytes and compares the second half of the value in the renamed
  // file.
  EXPECT_EQ(read_file(moved, slot_off(chain[1].slot) + 544, P), std::vector<std::uint8_t>(one.begin() + P, one.end()));
}

TEST_F(FileStoreTest, AFileCutShortUnderTheStoreIsAReadErrorNotACrash) {
  auto s = shard_specs(1, 4);
  auto st = open_ok(s);
  const auto value = pattern(1, 2 * P);
  ASSERT_TRUE(st->write(1, value));
  const auto chain = st->chain_of(1).value();
  ASSERT_EQ(chain.size(), 2u);
  // Another process cuts the file inside the second slot's payload.
  std::filesystem::resize_file(s[0].path, slot_off(chain[1].slot) + 544 + 10);
  const std::string error = "I/O error on " + s[0].path.string() + ": " + os_error_text(EIO);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t len;
    bool reaches_the_cut;
  };
  // The second case reads 15 bytes past the cut, inside that last partial page, so a signal alone
  // would not reveal the loss. The third ends at 3 + P + 7 = P + 10, exactly at the cut, and must
  // still succeed.
  for (const Case& c : {Case{"the whole value", 0, 2 * P, true}, Case{"the second slot only", P + 5, 20, true},
                        Case{"bytes before the cut", 3, P + 7, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buf(c.len, 0xAA);
    auto r = st->read_at(1, c.offset, buf);
    if (c.reaches_the_cut) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
      EXPECT_EQ(buf, std::vector<std::uint8_t>(c.len, 0)) << "no bytes of a failed read stay behind";
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(buf, std::vector<std::uint8_t>(value.begin() + c.offset, value.begin() + c.offset + c.len));
    }
  }
  EXPECT_EQ(st->read(1, 0).error(), error);
}

TEST_F(FileStoreTest, FilesAreInMemoryOnlyWhenEveryShardIs) {
  // A writable array, because mkdtemp() replaces the X characters in place.
  char tmpl[] = "/dev/shm/vantu-fs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  const std::filesystem::path shm = tmpl;
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> dirs;
    bool in_memory;
  };
  // The scratch directory's file system decides the cases that use it: /tmp is a tmpfs on some
  // machines.
  struct statfs fs {};
  ASSERT_EQ(::statfs(dir_.path().c_str(), &fs), 0);
  const bool scratch_in_memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
  for (const Case& c : {Case{"all on tmpfs", {shm, shm}, true}, Case{"one in the scratch directory", {shm, dir_.path()}, scratch_in_memory},
                        Case{"all in the scratch directory", {dir_.path()}, scratch_in_memory}}) {
    SCOPED_TRACE(c.name);
    std::vector<ShardSpec> s;
    for (std::size_t i = 0; i < c.dirs.size(); ++i) s.push_back({c.dirs[i] / fmt("shard{}.dat", i), kHeaderSize + 4 * kSlot});
    auto st = open_ok(s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->files_in_memory(), c.in_memory);
    // The store is closed and its files removed because the next case uses the same names in the
    // same directories and should start with new shards.
    st.reset();
    for (const auto& spec : s) std::filesystem::remove(spec.path);
  }
  std::filesystem::remove_all(shm);
}

TEST_F(FileStoreTest, FullFileSystemIsNoSpaceNotACrash) {
  // A small tmpfs of our own, so the file system can really run full.
  const SmallTmpfs fs(dir_ / "mnt");
  if (fs.error != 0) GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(fs.error) << "); needs root";
  const auto& mnt = fs.at;

  constexpr std::uint64_t kBig = (64 << 10) + 544, BP = kBig - 544;
  // The shard is 4096 + 8 * 66080 = 532736 bytes, about a quarter of the tmpfs, so the shard
  // itself fits and only the filler below uses up the space.
  const std::vector<ShardSpec> s = {{mnt / "shard.dat", kHeaderSize + 8 * kBig}};
  auto st = open_ok(s, kBig);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->write(1, pattern(1, 6 * BP)));
  ASSERT_TRUE(st->write(2, pattern(2, 10)));
  ASSERT_TRUE(st->free(1).value());  // its blocks go back to the file system...
  {
    // ...and another file takes all of them.
    std::FILE* f = std::fopen((mnt / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<std::uint8_t> chunk(4096, 1);
    // Ends when a chunk is not taken in full or cannot be flushed. Flushing each time pushes the
    // data to the file system, where running out of space shows.
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  const auto used = st->used_slots();
  // Seven of the eight slots are free, but their payloads have no blocks and none can be had. The
  // store has to find that out before it copies, since storing into such a mapped page would raise
  // SIGBUS.
  auto r = st->write(3, pattern(3, 6 * BP));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no free slots across 1 file(s); needed 6");
  EXPECT_EQ(st->used_slots(), used);
  EXPECT_EQ(st->read(2, 0).value(), pattern(2, 10));
  std::filesystem::remove(mnt / "filler");
  ASSERT_TRUE(st->write(3, pattern(3, 6 * BP)));
  EXPECT_EQ(st->read(3, 0).value(), pattern(3, 6 * BP));
}

TEST_F(FileStoreTest, WritesIntoPayloadWithoutBlocksOnAFullFileSystemAreNoSpace) {
  constexpr std::uint64_t kBig = (64 << 10) + 544, BP = kBig - 544;
  const auto key = bytes("k");
  // One way of meeting a full file system. `before` runs while there is room, `full` once the
  // filler has taken the rest, and `retry` after the filler is removed, so every case also shows
  // that the refusal left the store usable.
  struct Case {
    const char* name;
    // Stores what the case starts from, reopening the store when it says so.
    std::function<void(FileStore&)> before;
    bool reopen;
    // The write that meets the full file system; answered with `error`.
    std::function<BackendStatus(FileStore&)> full;
    std::string error;
    std::uint64_t slots_after;  // slots in use after the refusal
    // Repeats the write once there is room again and checks what the store then holds.
    std::function<void(FileStore&)> retry;
  };
  // The slot counts differ with what each refusal leaves behind. The grown value keeps its 1 + 3 =
  // 4 slots, the value grown inside its slot keeps its one, and the rewritten value and the
  // reservation keep none.
  const std::vector<Case> cases = {
      {"a value grown past its written bytes", [](FileStore& st) { ASSERT_TRUE(st.write(1, pattern(1, 10))); }, false,
       [](FileStore& st) { return st.write_at(1, 10, pattern(7, 3 * BP)); }, "no free slots across 1 file(s); needed 3",
       4,
       [](FileStore& st) {
         ASSERT_TRUE(st.write_at(1, 10, pattern(7, 3 * BP)));
         // A refused growth must not touch the ten bytes that were there, so the retry has to
         // yield those followed by the new ones.
         auto want = pattern(1, 10);
         const auto tail = pattern(7, 3 * BP);
         want.insert(want.end(), tail.begin(), tail.end());
         EXPECT_EQ(st.read(1, 0).value(), want);
       }},
      // Bytes past the fill of a slot read back from disk may have no blocks.
      {"a recovered value grown inside its slot", [](FileStore& st) { ASSERT_TRUE(st.write(1, pattern(1, 10))); },
       true, [](FileStore& st) { return st.write_at(1, 10, pattern(7, BP - 10)); },
       "no free slots across 1 file(s); needed 1", 1,
       [](FileStore& st) {
         ASSERT_TRUE(st.write_at(1, 10, pattern(7, BP - 10)));
         auto want = pattern(1, 10);
         const auto tail = pattern(7, BP - 10);
         want.insert(want.end(), tail.begin(), tail.end());
         EXPECT_EQ(st.read(1, 0).value(), want);
       }},
      // The old value is already overwritten in part: the block goes, and its slots with it.
      {"a value rewritten longer", [](FileStore& st) { ASSERT_TRUE(st.write(1, pattern(1, 10))); }, false,
       [](FileStore& st) { return st.write(1, pattern(7, 3 * BP)); }, "no free slots across 1 file(s); needed 2", 0,
       [](FileStore& st) {
         EXPECT_FALSE(st.contains(1));
         ASSERT_TRUE(st.write(1, pattern(7, 3 * BP)));
         EXPECT_EQ(st.read(1, 0).value(), pattern(7, 3 * BP));
       }},
      // A chunked upload learns at once that its chunks would not fit.
      {"a reservation for a chunked upload", [](FileStore&) {}, false,
       [&](FileStore& st) -> BackendStatus {
         // allocate() returns a value on success, while the case wants a bare status, so only the
         // error is passed on.
         auto r = st.allocate(5, key, 3 * BP);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "no free slots across 1 file(s); needed 3", 0,
       [&](FileStore& st) {
         EXPECT_FALSE(st.contains(5));
         ASSERT_TRUE(st.allocate(5, key, 3 * BP));
         ASSERT_TRUE(st.write_at(5, 0, pattern(5, 3 * BP)));
         EXPECT_EQ(st.read(5, 0).value(), pattern(5, 3 * BP));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the store, so the store closes first and the file system is unmounted after
    // it. Each case gets a new, empty tmpfs.
    const SmallTmpfs fs(dir_ / "mnt");
    if (fs.error != 0) GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(fs.error) << "); needs root";
    const auto& mnt = fs.at;
    const std::vector<ShardSpec> s = {{mnt / "shard.dat", kHeaderSize + 8 * kBig}};
    auto st = open_ok(s, kBig);
    ASSERT_TRUE(st);
    // Every slot is punched once, as in a store that has been in use: its payload has no blocks.
    ASSERT_TRUE(st->write(9, pattern(9, 8 * BP)));
    ASSERT_TRUE(st->free(9).value());
    c.before(*st);
    if (c.reopen) {
      // Drops the old store before its shard is opened again; assigning the new one directly would
      // have both open at once.
      st.reset();
      st = open_ok(s, kBig);
      ASSERT_TRUE(st);
    }
    // Another file takes every block left, including those freed slots gave back.
    const auto filler = mnt / "filler";
    {
      std::FILE* f = std::fopen(filler.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::vector<std::uint8_t> chunk(4096, 1);
      while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    auto r = c.full(*st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(st->used_slots(), c.slots_after);
    std::filesystem::remove(filler);
    c.retry(*st);
  }
}

TEST_F(FileStoreTest, UnfinishedValuesComeBackAsMisses) {
  auto s = shard_specs(2, 8);
  const auto key = bytes("key-of-a-chunked-upload");
  {
    auto st = open_ok(s);
    // Chunked upload that stops after its first chunk.
    ASSERT_TRUE(st->allocate(1, key, 3 * P));
    ASSERT_TRUE(st->write_at(1, 0, pattern(1, P + 7)));
    // Chunked upload that arrives back to front, then completes.
    ASSERT_TRUE(st->allocate(2, key, 2 * P + 3));
    // The three writes cover 8192 to 8194, then 2048 to 8191, then 0 to 2047. The second starts in
    // the middle of a slot and runs into the next, so a slot becomes complete only when separate
    // writes have covered it.
    ASSERT_TRUE(st->write_at(2, 2 * P, pattern(22, 3)));
    const auto whole = pattern(2, 2 * P);
    ASSERT_TRUE(st->write_at(2, P / 2, std::span(whole).subspan(P / 2, P + P / 2)));
    ASSERT_TRUE(st->write_at(2, 0, std::span(whole).first(P / 2)));
    // A value that grows past its end leaving a gap is unfinished until the gap is written.
    ASSERT_TRUE(st->write(3, pattern(3, 10)));
    // Bytes 10 to 19 are never written, so the value does not survive the reopen although its
    // first ten bytes were complete before.
    ASSERT_TRUE(st->write_at(3, 20, pattern(3, 5)));
    // Reserved and never written, and a reserved empty value.
    ASSERT_TRUE(st->allocate(4, key, 5));
    ASSERT_TRUE(st->allocate(5, key, 0));
    ASSERT_TRUE(st->write(6, {}));
    // The open store already reports the reserved length; only a reopen treats the reservation as
    // a miss.
    EXPECT_EQ(st->length_of(4), 5u);
  }
  auto st = open_ok(s);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->contains(1));
  EXPECT_FALSE(st->contains(3));
  EXPECT_FALSE(st->contains(4));
  ASSERT_TRUE(st->contains(2));
  auto two = pattern(2, 2 * P);
  auto tail = pattern(22, 3);
  two.insert(two.end(), tail.begin(), tail.end());
  EXPECT_EQ(st->read(2, 0).value(), two);
  EXPECT_EQ(st->length_of(5), 0u);
  EXPECT_EQ(st->length_of(6), 0u);
  // Block 2 takes three slots for its 2 * P + 3 bytes, and the two empty values take one each. The
  // slots of blocks 1, 3 and 4 were given back.
  EXPECT_EQ(st->used_slots(), 3u + 1 + 1);
}

TEST_F(FileStoreTest, AllocateKeysAndStatus) {
  auto s = shard_specs(2, 4);
  const auto key = pattern(9, 600);
  {
    auto st = open_ok(s);
    auto head = st->allocate(7, key, 5);
    ASSERT_TRUE(head);
    const auto loc = st->chain_of(7)->front();
    EXPECT_EQ(*head, loc.slot);
    const auto hdr = read_file(s[loc.shard].path, slot_off(loc.slot), 544);
    EXPECT_EQ(load_u16(hdr.data() + kSlotKeyLen), 512u);
    EXPECT_TRUE(std::equal(hdr.begin() + 32, hdr.end(), key.begin()));
    // While the store is open it keeps the full 600-byte key. Only the 512 bytes in the slot
    // header outlive it, as the check after the reopen shows.
    EXPECT_EQ(st->recovered_blocks().value(), (std::vector<RecoveredBlock>{{key, 7, 5}}));
    // A larger allocate grows the chain; a smaller one changes nothing.
    ASSERT_TRUE(st->allocate(7, {}, 2 * P));
    EXPECT_EQ(st->chain_of(7)->size(), 2u);
    ASSERT_TRUE(st->allocate(7, {}, 1));
    EXPECT_EQ(st->length_of(7), 2 * P);
    // Without this write block 7 would be a reservation that was never filled, and the reopen
    // below would drop it.
    ASSERT_TRUE(st->write(7, pattern(7, 2 * P)));

    // Registering a key for an unknown block succeeds but does not create the block.
    EXPECT_TRUE(st->register_key(1234, key, 1));
    EXPECT_FALSE(st->contains(1234));
    ASSERT_TRUE(st->write(8, pattern(8, 3)));
    ASSERT_TRUE(st->register_key(8, bytes("eight"), 3));

    auto status = st->device_status().value();
    ASSERT_EQ(status.devices.size(), 2u);
    EXPECT_EQ(status.num_devices, 2u);
    EXPECT_EQ(status.block_size_bytes, kSlot);
    EXPECT_EQ(status.total_blocks, 2u);
    std::uint64_t allocated = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& d = status.devices[i];
      EXPECT_EQ(d.path, s[i].path.string());
      EXPECT_EQ(d.device_id, i);
      EXPECT_EQ(d.total_slots, 4u);
      EXPECT_EQ(d.raw_capacity_bytes, kHeaderSize + 4 * kSlot);
      EXPECT_EQ(d.usable_bytes, 4 * kSlot);
      EXPECT_EQ(d.used_bytes, d.allocated_slots * kSlot);
      allocated += d.allocated_slots;
    }
    EXPECT_EQ(allocated, 3u);
    EXPECT_EQ(status.used_bytes_total, 3 * kSlot);
    EXPECT_EQ(status.raw_bytes_total, 2 * (kHeaderSize + 4 * kSlot));
    // Capacity counts payload only, 3 * 4096 = 12288 bytes used, while the device status counts
    // whole slots, 3 * 4640 = 13920.
    EXPECT_EQ(st->capacity(), (Capacity{3 * P, 8 * P}));
    EXPECT_EQ(st->block_size(), P);
    EXPECT_FALSE(st->is_jbof());
    EXPECT_TRUE(st->prefers_direct_write());
    EXPECT_FALSE(st->max_block_id());
    EXPECT_FALSE(st->resolve_key(key));
    EXPECT_TRUE(st->durable_blocks(10).empty());
    EXPECT_EQ(backend_as<FileStore>(*st), st.get());
  }
  auto st = open_ok(s);
  auto rec = st->recovered_blocks().value();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], (RecoveredBlock{std::vector<std::uint8_t>(key.begin(), key.begin() + 512), 7, 2 * P}));
  EXPECT_EQ(rec[1], (RecoveredBlock{bytes("eight"), 8, 3}));
}

TEST_F(FileStoreTest, PersistWithRunsTheFillOnce) {
  auto st = open_ok(shard_specs(1, 4));
  int calls = 0;
  // The callback gets a zeroed buffer of exactly the requested length, so bytes it leaves alone
  // are stored as zeros.
  auto r = st->persist_with(1, 5, [&](std::span<std::uint8_t> b) -> BackendStatus {
    ++calls;
    EXPECT_EQ(b.size(), 5u);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; }));
    std::copy_n("hello", 5, b.begin());
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st->read(1, 5).value(), bytes("hello"));
  // The callback's own error is passed through unchanged, and no block is left behind.
  r = st->persist_with(2, 5, [](std::span<std::uint8_t>) -> BackendStatus { return backend_error("fill broke"); });
  EXPECT_EQ(r.error(), "fill broke");
  EXPECT_FALSE(st->contains(2));
  // The value would need 100 slots and the store has four, so it fails even though the callback
  // reports success.
  EXPECT_FALSE(st->persist_with(3, 100 * P, [&](std::span<std::uint8_t>) -> BackendStatus { return {}; }));
}

TEST_F(FileStoreTest, ConcurrentWritersReadersAndFrees) {
  auto st = open_ok(shard_specs(2, 128));
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Shared ids make threads meet on the same blocks; every value is self-describing.
        const std::uint64_t id = static_cast<std::uint64_t>(i % 16);
        // Lengths run from 1 to 3 * P, so a rewrite may grow or shrink the chain another thread
        // has just made. In round 10, thread 1 gets (70 + 131) % 12288 + 1 = 202 bytes.
        const std::size_t len = static_cast<std::size_t>((i * 7 + t * 131) % (3 * P)) + 1;
        // The length is also the seed, so a reader can check a value whoever wrote it. A mix of
        // two writes would not match the pattern for its size.
        auto v = pattern(len, len);
        if (!st->write(id, v)) continue;
        auto r = st->read(id, 0);
        // Another thread may have replaced or freed the block since the write, so a failed read or
        // a different length is fine; only wrong contents count.
        if (r && r->size() != 0 && *r != pattern(r->size(), r->size())) ++bad;
        if (i % 5 == t) (void)st->free(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  std::uint64_t slots = 0;
  // With all threads joined, the slots in use must equal those of the blocks that remain. A higher
  // count would mean that a race lost track of slots.
  for (std::uint64_t id = 0; id < 16; ++id)
    if (auto c = st->chain_of(id)) slots += c->size();
  EXPECT_EQ(st->used_slots(), slots);
}

}  // namespace
}  // namespace vantu::storage::filestore
