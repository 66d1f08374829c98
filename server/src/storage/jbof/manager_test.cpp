/*
 * Creates drive sets on temporary drives and checks both halves of the result: the live manager
 * (threads, mode, counters) and what is left on the drives, read back with separate superblock and
 * bitmap reads. Thread counts cover the whole process, so a manager has to be destroyed before the
 * next count can be zero. One test stops a forked child halfway through creation and inspects the
 * drives it leaves behind. Another hashes the image files around rejected calls, and the last ones
 * push directly into free lists and queues to test the counters without real writes.
 */
#include "server/src/storage/jbof/manager.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server/src/storage/jbof/set_test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using testing::eventually;
using testing::kMiB;
using testing::TestDrives;

TEST(JbofCreate, ThreeDrivesStartNamedThreadsAndCommitEverySuperblock) {
  TestDrives drives(3, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  // A baseline of zero lets the later counts of 15 and 0 be put down to this one set.
  ASSERT_EQ(testing::jbof_thread_count(), 0u);
  {
    // The inner scope ends the manager's life before the last thread count, which therefore sees
    // the destructor's joins.
    auto m = JbofManager::create(drives.open(), 4 * kMiB, nullptr, 0, std::nullopt);
    ASSERT_TRUE(m) << m.error().message();
    JbofManager& set = **m;
    EXPECT_EQ(set.mode, IndexMode::InMemory);
    EXPECT_EQ(index_mode_name(set.mode), "InMemory");
    EXPECT_EQ(index_mode_name(IndexMode::BTreeDirect), "BTreeDirect");
    // Four writers for each of the three drives: 3 * 4 = 12.
    EXPECT_EQ(set.writers.size(), 12u);
    EXPECT_EQ(set.failure_registry->registry.flap_threshold, 5);
    for (bool d : set.direct) EXPECT_FALSE(d);

    // Names such as "jbof-0-writer-0" are exactly 15 characters long and so appear whole, unlike
    // the two longer worker names below.
    const auto names = testing::thread_names();
    for (int d = 0; d < 3; ++d)
      for (int n = 0; n < 4; ++n) EXPECT_EQ(names.count("jbof-" + std::to_string(d) + "-writer-" + std::to_string(n)), 1u);
    // The kernel keeps 15 bytes of a name.
    EXPECT_EQ(names.count("jbof-trim-worke"), 1u);
    EXPECT_EQ(names.count("jbof-checkpoint"), 1u);
    EXPECT_EQ(names.count("jbof-failure-wo"), 1u);
    // The 12 writers plus the trim, checkpoint and failure threads.
    EXPECT_EQ(testing::jbof_thread_count(), 15u);

    // The first drive supplies the reference id, and the drives after it must carry the same one.
    std::optional<std::array<std::uint8_t, 16>> set_id;
    for (std::size_t d = 0; d < 3; ++d) {
      auto sb = testing::read_superblock(drives.paths()[d]);
      ASSERT_TRUE(sb) << sb.error().message();
      EXPECT_EQ(sb->device_id, d);
      EXPECT_EQ(sb->num_devices, 3u);
      EXPECT_EQ(sb->incompat_features & kIncompatCreationPending, 0u);
      if (!set_id) set_id = sb->set_id;
      EXPECT_EQ(sb->set_id, *set_id);
      auto h = DriveHandle::open(drives.paths()[d]);
      ASSERT_TRUE(h);
      auto bm = read_from_device(*h, *sb);
      ASSERT_TRUE(bm);
      EXPECT_TRUE(bm->data.has_value()) << "both bitmap copies valid and consecutive";
      EXPECT_EQ(bm->generation, 1u);
    }
    EXPECT_NE(*set_id, (std::array<std::uint8_t, 16>{}));
  }
  EXPECT_EQ(testing::jbof_thread_count(), 0u) << "drop joins every thread";
}

// A process killed between the two superblock passes must leave the creation-pending flag on each
// drive, since that flag is how a later open recognises a set that was never finished.
TEST(JbofCreate, KilledBetweenThePassesLeavesEveryDriveCreationPending) {
  TestDrives drives(3, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto seams = std::make_shared<JbofSeams>();
    // SIGSTOP freezes the child inside the hook, so the second pass cannot begin before the parent
    // kills it.
    seams->between_superblock_passes = [] { ::raise(SIGSTOP); };
    std::vector<DriveHandle> hs;
    for (const auto& p : drives.paths()) {
      auto h = DriveHandle::open(p);
      // The child leaves with _exit, so it does not run the exit handlers or the rest of the test
      // program it inherited from fork.
      if (!h) ::_exit(2);
      hs.push_back(std::move(*h));
    }
    (void)JbofManager::create(std::move(hs), 4 * kMiB, nullptr, 0, std::nullopt, seams);
    ::_exit(1);  // reaching here means the hook never stopped us
  }
  int status = 0;
  // WUNTRACED makes waitpid report a stopped child. Without it the parent would wait for an exit
  // that the frozen child cannot reach.
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "child ended with status " << status;
  ::kill(pid, SIGKILL);
  // The second wait reaps the child, so it can no longer write when the superblocks are read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::optional<std::array<std::uint8_t, 16>> set_id;
  for (const auto& p : drives.paths()) {
    auto sb = testing::read_superblock(p);
    ASSERT_TRUE(sb) << sb.error().message();
    EXPECT_NE(sb->incompat_features & kIncompatCreationPending, 0u) << p;
    if (!set_id) set_id = sb->set_id;
    EXPECT_EQ(sb->set_id, *set_id);
  }
}

TEST(JbofCreate, RefusesBadInputBeforeWritingAnything) {
  testing::TempDir dir;
  const std::string a = dir.image("a.img", 64 * kMiB);
  const std::string b = dir.image("b.img", 64 * kMiB);
  const std::string tiny = dir.image("tiny.img", 64 * 1024);
  // Smaller than one 4096-byte superblock, while the 64 KiB image has room for a superblock but
  // not for a 4 MiB slot.
  const std::string speck = dir.image("speck.img", 2048);
  testing::LoopDevice loop(b);
  // Aborts instead of asserting, because gtest's ASSERT macros return void and cannot be used in a
  // lambda that returns a value.
  auto open = [](std::vector<std::string> paths) {
    std::vector<DriveHandle> out;
    for (const auto& p : paths) {
      auto h = DriveHandle::open(p);
      if (!h) std::abort();
      out.push_back(std::move(*h));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::uint64_t block_size;
    JbofError::Kind kind;
    std::string message;
  };
  // Both oversized block sizes are multiples of 4096, so they pass the first check and reach the
  // upper bound of 2^32 - 4096 = 4294963200. The larger one is 2^64 - 4096.
  std::vector<Case> cases = {
      {"no drives", {}, 4 * kMiB, JbofError::Kind::NoDrives, "no drives configured"},
      {"block size 0", {a}, 0, JbofError::Kind::Io, "I/O error: block size 0 is not a positive multiple of 4096"},
      {"block size 4097", {a}, 4097, JbofError::Kind::Io, "I/O error: block size 4097 is not a positive multiple of 4096"},
      {"block size beyond a 32-bit write", {a}, 1ull << 32, JbofError::Kind::Io,
       "I/O error: block size 4294967296 exceeds the largest single write of 4294963200 bytes"},
      {"block size that would wrap the layout", {a}, ~0ull - 4095, JbofError::Kind::Io,
       "I/O error: block size 18446744073709547520 exceeds the largest single write of 4294963200 bytes"},
      {"same file twice", {a, b, a}, 4 * kMiB, JbofError::Kind::WrongSet,
       "device 2 does not belong here: " + a + " is the same drive as device 0 (" + a + "); nothing was written"},
      {"drive too small for a superblock", {a, speck}, 4 * kMiB, JbofError::Kind::Device,
       "device error: out of bounds: offset 0 + len 4096 exceeds capacity 2048"},
  };
  // The loop device case is added only when a device could be set up.
  if (!loop.path().empty())
    cases.push_back({"same block device twice", {loop.path(), a, loop.path()}, 4 * kMiB, JbofError::Kind::WrongSet,
                     "device 2 does not belong here: " + loop.path() + " is the same drive as device 0 (" + loop.path() +
                         "); nothing was written"});
  std::vector<std::string> watched = {a, b, tiny, speck};
  // Hashes taken before the first case and compared once after the refusals below would show a
  // write made by any one of them.
  std::vector<std::uint64_t> before;
  for (const auto& p : watched) before.push_back(testing::file_hash(p));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = JbofManager::create(open(c.paths), c.block_size, nullptr, 0, std::nullopt);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_EQ(m.error().message(), c.message);
  }
  {
    // Too small for one slot: the layout's own bound, with the size it would need.
    auto m = JbofManager::create(open({a, tiny}), 4 * kMiB, nullptr, 0, std::nullopt);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, JbofError::Kind::Device);
    EXPECT_EQ(m.error().device.kind, DeviceError::Kind::OutOfBounds);
    EXPECT_EQ(m.error().device.capacity, 64u * 1024);
    // The reported length is the space that one slot would need, so it must exceed the 4 MiB block
    // itself.
    EXPECT_GT(m.error().device.len, 4 * kMiB);
  }
  for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(testing::file_hash(watched[i]), before[i]) << watched[i];
  // These 65 paths are also duplicates of one file. Getting the count message shows that the limit
  // is tested before the search for repeated drives.
  std::vector<std::string> many(65, a);
  auto m = JbofManager::create(open(many), 4 * kMiB, nullptr, 0, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "65 drives configured; a set holds at most 64");
}

TEST(JbofCreate, KeyCheckValueMarksEverySuperblockEncrypted) {
  TestDrives drives(2, 32 * kMiB, false);
  KeyCheck kc{};
  // Distinct bytes 1, 2, 3 and so on make a shifted or shortened copy fail the comparison.
  for (std::size_t i = 0; i < kc.size(); ++i) kc[i] = static_cast<std::uint8_t>(i + 1);
  {
    auto m = JbofManager::create(drives.open(), 1 * kMiB, nullptr, 0, kc);
    ASSERT_TRUE(m) << m.error().message();
  }
  for (const auto& p : drives.paths()) {
    auto sb = testing::read_superblock(p);
    ASSERT_TRUE(sb);
    EXPECT_TRUE(sb->encrypted());
    EXPECT_EQ(sb->key_check, kc);
  }
}

// The smallest image size whose layout holds exactly `slots` slots of `block` bytes.
std::uint64_t size_for_slots(std::uint64_t slots, std::uint64_t block) {
  // Tries sizes in 4096-byte steps and returns the first match. For 1000 slots of 4096 bytes it
  // starts at 1000 * 8192 = 8192000 and gives up below four times that.
  for (std::uint64_t s = slots * (block + 4096); s < slots * (block + 4096) * 4; s += 4096)
    if (Superblock::make(block, s, 0, 1).total_slots == slots) return s;
  std::abort();
}

// Uses 1000 slots per drive so that the totals are easy to check: 3 * 1000 slots, 250 taken, 2750
// free.
TEST(JbofStatus, CountsSlotsAndBytesPerDriveAndInTotal) {
  const std::uint64_t size = size_for_slots(1000, 4096);
  TestDrives drives(3, size, false);
  auto m = JbofManager::create(drives.open(), 4096, nullptr, 0, std::nullopt);
  ASSERT_TRUE(m) << m.error().message();
  JbofManager& set = **m;
  // Slots are taken straight from drive 1's free list and nothing is written, which is why the
  // allocated count is 250 while the in-memory index stays empty.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE((*set.freelists)[1]->allocate(1));
  (*set.failed)[2].store(true);

  DriveSetStatus s = set.device_status();
  ASSERT_EQ(s.drives.size(), 3u);
  EXPECT_EQ(s.drive_count, 3u);
  EXPECT_EQ(s.block_size, 4096u);
  EXPECT_EQ(s.total_slots, 3000u);
  EXPECT_EQ(s.allocated_slots, 250u);
  EXPECT_EQ(s.free_slots, 2750u);
  EXPECT_EQ(s.failed_drives, 1u);
  EXPECT_EQ(s.block_count, 0u) << "InMemory: the index is empty";
  EXPECT_EQ(s.raw_bytes, 3 * size);
  EXPECT_EQ(s.usable_bytes, 3000u * 4096);
  EXPECT_EQ(s.used_bytes, 250u * 4096);
  const DriveStatus& d1 = s.drives[1];
  EXPECT_EQ(d1.path, drives.paths()[1]);
  EXPECT_EQ(d1.device_id, 1u);
  EXPECT_EQ(d1.total_slots, 1000u);
  EXPECT_EQ(d1.allocated_slots, 250u);
  EXPECT_EQ(d1.raw_capacity_bytes, size);
  EXPECT_EQ(d1.usable_bytes, 1000u * 4096);
  EXPECT_EQ(d1.used_bytes, 250u * 4096);
  EXPECT_FALSE(d1.failed);
  EXPECT_TRUE(s.drives[2].failed);
  EXPECT_EQ(s.drives[2].total_slots, 1000u) << "a failed drive is still listed with its slots";

  // With the mode switched by hand, the block count follows the allocated slots instead of the
  // index, so the same set now reports 250.
  set.mode = IndexMode::BTreeDirect;
  EXPECT_EQ(set.device_status().block_count, 250u);
}

// The updates are pushed directly: one extent update on drive 0, two on drive 1 and a key update
// that must not count, giving 1 + 2 = 3.
TEST(JbofSet, DirtyQueueDepthCountsQueuedExtentUpdates) {
  TestDrives drives(2, 32 * kMiB, false);
  auto m = JbofManager::create(drives.open(), 1 * kMiB, nullptr, 0, std::nullopt);
  ASSERT_TRUE(m);
  JbofManager& set = **m;
  EXPECT_EQ(set.dirty_queue_depth(), 0u);
  (*set.extent_inserts)[0].push(ExtentUpdate::insert(1, 1, 0, 4096, 0, 0, 0));
  (*set.extent_inserts)[1].push(ExtentUpdate::insert(2, 2, 0, 4096, 1, 0, 0));
  (*set.extent_inserts)[1].push(ExtentUpdate::remove(2, 0));
  (*set.key_inserts)[0].push(KeyUpdate::remove(7));
  EXPECT_EQ(set.dirty_queue_depth(), 3u) << "key updates are not counted";
}

TEST(JbofSet, OneDriveSetHasFourWriters) {
  TestDrives drives(1, 32 * kMiB, false);
  auto m = JbofManager::create(drives.open(), 1 * kMiB, nullptr, 0, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->writers.size(), 4u);
  EXPECT_EQ((*m)->drive_count, 1u);
}

}  // namespace
}  // namespace vantu::storage::jbof
