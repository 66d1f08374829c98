// Opening a drive set again: refusals that leave the drives untouched, clean reopen, recovery
// after an abandoned set and after a SIGKILLed writer process, shutdown, and the enumerations.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <fstream>
#include <random>

#include "common/src/log.hpp"
#include "server/src/crypto/context.hpp"
#include "server/src/crypto/crypto_backend.hpp"
#include "server/src/crypto/key.hpp"
#include "server/src/storage/jbof/fsck.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/set_test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using testing::kMiB;
using testing::TestDrives;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBs = 64 * 1024;
const KeyCheck kNoKey{};

Bytes pattern(std::size_t n, std::uint64_t seed) {
  Bytes v(n);
  std::mt19937_64 g(seed * 7919 + 1);
  for (auto& b : v) b = static_cast<std::uint8_t>(g() | 1);
  return v;
}

Bytes key_of(std::uint64_t i) {
  const std::string s = fmt::format("key-{}", i);
  return Bytes(s.begin(), s.end());
}

std::uint64_t hash_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  XXH3_state_t* st = XXH3_createState();
  XXH3_64bits_reset(st);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    XXH3_64bits_update(st, buf.data(), static_cast<std::size_t>(f.gcount()));
  }
  const std::uint64_t h = XXH3_64bits_digest(st);
  XXH3_freeState(st);
  return h;
}

std::unique_ptr<JbofManager> create_set(const TestDrives& d, std::optional<KeyCheck> key = std::nullopt,
                                       std::uint64_t bs = kBs) {
  auto m = JbofManager::create(d.open(), bs, nullptr, 0, key);
  if (!m) {
    ADD_FAILURE() << m.error().message();
    return nullptr;
  }
  return std::move(*m);
}

std::expected<std::unique_ptr<JbofManager>, JbofError> open_set(const TestDrives& d, bool enc = false,
                                                               const KeyCheck& key = kNoKey) {
  return JbofManager::open(d.open(), nullptr, 0, enc, key);
}

// Block sizes that exercise one chunk, a key page only, and a spanning write over every drive.
std::size_t value_len(std::uint64_t i) {
  switch (i % 3) {
    case 0: return 1000;
    case 1: return static_cast<std::size_t>(kBs);
    default: return static_cast<std::size_t>(3 * kBs + 17);
  }
}

void put(JbofManager& m, std::uint64_t b) {
  const Bytes v = pattern(value_len(b), b);
  ASSERT_TRUE(m.write(b, v)) << b;
  ASSERT_TRUE(m.register_key(b, key_of(b), v.size())) << b;
}

void expect_value(JbofManager& m, std::uint64_t b) {
  auto r = m.resolve_key(key_of(b));
  ASSERT_TRUE(r) << "key of block " << b << " lost";
  EXPECT_EQ(r->block_id, b);
  const Bytes want = pattern(value_len(b), b);
  Bytes got(want.size());
  ASSERT_TRUE(m.read_into(b, got)) << b;
  EXPECT_EQ(got, want) << b;
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CaptureSink>();
    log::replace_for_test(sink_);
  }
  void TearDown() override { log::replace_for_test(nullptr); }
  std::shared_ptr<log::CaptureSink> sink_;
};

TEST_F(OpenTest, CleanReopenKeepsEveryValueAndReplaysNothing) {
  TestDrives drives(2, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  {
    auto m = create_set(drives);
    ASSERT_TRUE(m);
    for (std::uint64_t b = 1; b <= 30; ++b) put(*m, b);
    ASSERT_TRUE(m->free(7));
    ASSERT_TRUE(m->shutdown());
    ASSERT_TRUE(m->shutdown()) << "a second shutdown is a no-op";
  }
  for (const auto& p : drives.paths()) {
    EXPECT_TRUE(testing::read_superblock(p)->clean_shutdown());
    auto h = DriveHandle::open(p);
    ASSERT_TRUE(h);
    auto report = check_drive(*h, false, true);
    ASSERT_TRUE(report) << report.error().message();
    for (const Finding& f : report->findings) EXPECT_NE(f.severity, Severity::Error) << p << ": " << f.message;
  }
  sink_->clear();
  auto m = open_set(drives);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(sink_->count("JBOF storage opened"), 1u);
  EXPECT_EQ(sink_->count("replaying"), 0u);
  EXPECT_EQ(sink_->count("recovery checkpoint complete"), 0u);
  for (const auto& p : drives.paths()) EXPECT_FALSE(testing::read_superblock(p)->clean_shutdown()) << "marked in use";
  for (std::uint64_t b = 1; b <= 30; ++b) {
    if (b == 7) {
      EXPECT_FALSE((*m)->resolve_key(key_of(b)));
      EXPECT_FALSE((*m)->contains(b));
      continue;
    }
    expect_value(**m, b);
  }
  EXPECT_EQ((*m)->max_block_id(), 30u);
  auto rec = (*m)->recovered_blocks();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 29u);
  for (const auto& r : *rec) {
    EXPECT_EQ(r.key, key_of(r.block_id));
    EXPECT_EQ(r.length, value_len(r.block_id));
  }
  // Writes go on after the reopen.
  put(**m, 31);
  (*m)->checkpoint_now();  // keys reach the key-hash tree with the checkpoint
  expect_value(**m, 31);
}

TEST_F(OpenTest, AbandonedSetRecoversFromTheJournal) {
  TestDrives drives(2, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  {
    auto m = create_set(drives);
    ASSERT_TRUE(m);
    m->sync_journal = true;
    for (std::uint64_t b = 1; b <= 40; ++b) put(*m, b);
    ASSERT_TRUE(m->free(5));
    m->abandon();
  }
  for (const auto& p : drives.paths()) EXPECT_FALSE(testing::read_superblock(p)->clean_shutdown());
  sink_->clear();
  {
    auto m = open_set(drives);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(sink_->count("JBOF storage recovered"), 1u);
    EXPECT_EQ(sink_->count("recovery checkpoint complete"), 2u);
    for (std::uint64_t b = 1; b <= 40; ++b) {
      if (b == 5) {
        EXPECT_FALSE((*m)->resolve_key(key_of(b)));
        continue;
      }
      expect_value(**m, b);
    }
    ASSERT_TRUE((*m)->shutdown());
  }
  sink_->clear();
  auto again = open_set(drives);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(sink_->count("JBOF storage opened"), 1u);
  expect_value(**again, 40);
}

// A put whose key record cannot be written is acknowledged (the key tree gets no entry either):
// the value reads by block id until the restart, which finds the block without a key, so start-up
// frees it and the key is a miss; the keys around it are untouched.
TEST_F(OpenTest, AKeyRecordThatFailedToWriteIsAMissAfterARestart) {
  TestDrives drives(2, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  auto seams = std::make_shared<JbofSeams>();
  seams->key_write = [](std::uint64_t b) -> std::optional<DeviceError> {
    if (b == 7 || b == 8) return DeviceError::make_io(OsError::make(IoKind::Os, "injected"));
    return std::nullopt;
  };
  {
    auto m = JbofManager::create(drives.open(), kBs, nullptr, 0, std::nullopt, seams);
    ASSERT_TRUE(m) << m.error().message();
    for (std::uint64_t b : {5u, 6u, 7u, 8u}) put(**m, b);  // 8 spans several chunks
    EXPECT_EQ(sink_->count("register_key: failed to write key region"), 2u);
    (*m)->checkpoint_now();
    for (std::uint64_t b : {7u, 8u}) {
      EXPECT_FALSE((*m)->resolve_key(key_of(b))) << b;
      Bytes got(value_len(b));
      ASSERT_TRUE((*m)->read_into(b, got)) << b;
      EXPECT_EQ(got, pattern(value_len(b), b)) << b;
    }
    ASSERT_TRUE((*m)->shutdown());
  }
  auto m = open_set(drives);
  ASSERT_TRUE(m) << m.error().message();
  auto recovered = (*m)->recovered_blocks();
  ASSERT_TRUE(recovered);
  std::map<std::uint64_t, Bytes> keys;
  for (const auto& r : *recovered) keys[r.block_id] = r.key;
  EXPECT_EQ(keys, (std::map<std::uint64_t, Bytes>{{5, key_of(5)}, {6, key_of(6)}, {7, {}}, {8, {}}}));
  for (std::uint64_t b : {7u, 8u}) EXPECT_FALSE((*m)->resolve_key(key_of(b))) << b;
  expect_value(**m, 5);
  expect_value(**m, 6);
}

// A rewrite registers the key for the new block before anything wipes the old record, so after
// a crash both records may be there: the newer (higher) block id wins.
TEST_F(OpenTest, RecoveryPrefersTheNewerBlockOfADuplicateKey) {
  TestDrives drives(2, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  const Bytes key = key_of(424242);
  {
    auto m = create_set(drives);
    ASSERT_TRUE(m);
    m->sync_journal = true;
    for (std::uint64_t b : {21u, 30u}) {  // drive 1, then the rewrite on drive 0
      const Bytes v = pattern(1000, b);
      ASSERT_TRUE(m->write(b, v));
      ASSERT_TRUE(m->register_key(b, key, v.size()));
    }
    m->abandon();
  }
  auto m = open_set(drives);
  ASSERT_TRUE(m) << m.error().message();
  auto r = (*m)->resolve_key(key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block_id, 30u);
}

TEST_F(OpenTest, RefusalsLeaveTheDrivesUntouched) {
  TestDrives a(3, 16 * kMiB, false);
  TestDrives other(1, 16 * kMiB, false);
  TestDrives enc(2, 16 * kMiB, false);
  TestDrives blank(1, 16 * kMiB, false);
  KeyCheck key{};
  key.fill(0x5A);
  KeyCheck wrong = key;
  wrong[0] ^= 1;
  {
    auto m = create_set(a);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->shutdown());
  }
  {
    auto m = create_set(other);
    ASSERT_TRUE(m);
  }
  {
    auto m = create_set(enc, key);
    ASSERT_TRUE(m);
  }
  auto handles = [](std::vector<std::string> paths) {
    std::vector<DriveHandle> out;
    for (const auto& p : paths) out.push_back(std::move(*DriveHandle::open(p)));
    return out;
  };
  const auto& ap = a.paths();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool enc;
    KeyCheck key;
    JbofError::Kind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"swapped", {ap[1], ap[0], ap[2]}, false, kNoKey, JbofError::Kind::WrongSet,
       "it is drive 1 of its set, but is configured at position 0; list the drives in their original order"},
      {"3 as 2", {ap[0], ap[1]}, false, kNoKey, JbofError::Kind::WrongSet, "its set has 3 drives, but 2 are configured"},
      {"another set", {ap[0], other.paths()[0], ap[2]}, false, kNoKey, JbofError::Kind::WrongSet,
       "it belongs to a different drive set"},
      {"encrypted set, encryption off", {enc.paths()[0], enc.paths()[1]}, false, kNoKey, JbofError::Kind::EncryptedSet, ""},
      {"plain set", {ap[0], ap[1], ap[2]}, true, key, JbofError::Kind::PlainSet, ""},
      {"wrong key", {enc.paths()[0], enc.paths()[1]}, true, wrong, JbofError::Kind::WrongKey, ""},
      {"blank among formatted", {ap[0], ap[1], blank.paths()[0]}, false, kNoKey, JbofError::Kind::Unformatted, ""},
      {"all blank", {blank.paths()[0]}, false, kNoKey, JbofError::Kind::SetUnformatted, ""},
  };
  std::vector<std::string> all = ap;
  for (const auto* t : {&other, &enc, &blank}) all.insert(all.end(), t->paths().begin(), t->paths().end());
  std::vector<std::uint64_t> before;
  for (const auto& p : all) before.push_back(hash_file(p));
  for (const Case& c : cases) {
    auto r = JbofManager::open(handles(c.paths), nullptr, 0, c.enc, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().reason, c.reason) << c.name;
    }
  }
  EXPECT_EQ(JbofManager::open({}, nullptr, 0, false, kNoKey).error().kind, JbofError::Kind::NoDrives);
  {
    std::vector<DriveHandle> many;
    for (int i = 0; i < 65; ++i) many.push_back(std::move(*DriveHandle::open(ap[0])));
    auto r = JbofManager::open(std::move(many), nullptr, 0, false, kNoKey);
    EXPECT_EQ(r.error().kind, JbofError::Kind::TooManyDevices);
    EXPECT_EQ(r.error().a, 65u);
  }
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(hash_file(all[i]), before[i]) << all[i] << " was written";
  // The right key opens the encrypted set.
  EXPECT_TRUE(JbofManager::open(handles(enc.paths()), nullptr, 0, true, key));
}

// Rewrites both superblock copies of a drive after `edit` changed the decoded primary.
void edit_superblock(const std::string& path, const std::function<void(Superblock&)>& edit) {
  auto sb = testing::read_superblock(path);
  ASSERT_TRUE(sb) << path;
  edit(*sb);
  auto h = DriveHandle::open(path);
  ASSERT_TRUE(h) << path;
  ASSERT_TRUE(write_superblock(*h, *sb)) << path;
}

TEST_F(OpenTest, SuperblockMarkersDecideHowASetOpens) {
  KeyCheck key{};
  key.fill(0x33);
  struct Case {
    const char* name;
    bool encrypted_set;
    // Applied to drive i of a fresh two-drive set.
    std::function<void(std::size_t, Superblock&)> edit;
    std::optional<JbofError::Kind> kind;  // nothing: the set opens
    std::string reason;
    std::uint8_t version = 0;
  };
  const std::vector<Case> cases = {
      {"mixed encryption", true, [](std::size_t i, Superblock& sb) { if (i == 1) sb.incompat_features &= ~kIncompatEncrypted; },
       JbofError::Kind::WrongSet, "its encryption marker differs from the other drives'"},
      {"every copy creation-pending", false,
       [](std::size_t, Superblock& sb) { sb.incompat_features |= kIncompatCreationPending; },
       JbofError::Kind::SetUnformatted, ""},
      {"one copy creation-pending", false,
       [](std::size_t i, Superblock& sb) { if (i == 0) sb.incompat_features |= kIncompatCreationPending; },
       std::nullopt, ""},
      {"every drive of layout 2", false, [](std::size_t, Superblock& sb) { sb.version = 2; },
       JbofError::Kind::SetOlderFormat, "", 2},
      {"one drive of layout 2", false, [](std::size_t i, Superblock& sb) { if (i == 1) sb.version = 2; },
       JbofError::Kind::OlderFormat, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDrives d(2, 16 * kMiB, false);
    {
      auto m = create_set(d, c.encrypted_set ? std::optional<KeyCheck>(key) : std::nullopt);
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->shutdown());
    }
    for (std::size_t i = 0; i < 2; ++i)
      edit_superblock(d.paths()[i], [&](Superblock& sb) { c.edit(i, sb); });
    std::vector<std::uint64_t> before;
    for (const auto& p : d.paths()) before.push_back(hash_file(p));
    auto r = open_set(d, c.encrypted_set, c.encrypted_set ? key : kNoKey);
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE((*r)->shutdown());
      for (const auto& p : d.paths())
        EXPECT_EQ(testing::read_superblock(p)->incompat_features & kIncompatCreationPending, 0u) << p;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind) << r.error().message();
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().reason, c.reason);
    }
    if (c.version != 0) {
      EXPECT_EQ(r.error().version, c.version);
    }
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(hash_file(d.paths()[i]), before[i]) << "drive " << i << " was written";
  }
}

// A spanning write killed after some of its chunks landed and before its commit leaves nothing
// behind on any drive: no block, no allocated slot, no damage for the checker.
TEST_F(OpenTest, AnInterruptedSpanningWriteIsGoneFromEveryDrive) {
  TestDrives drives(3, 64 * kMiB, false);
  constexpr std::uint64_t kKept = 3;  // a small value that must survive
  constexpr std::uint64_t kCut = 5;   // 3 blocks + 17 bytes: four chunks
  ASSERT_GT(value_len(kCut), 3 * kBs);
  std::uint64_t allocated_before = 0;
  {
    auto m = create_set(drives);
    ASSERT_TRUE(m);
    put(*m, kKept);
    ASSERT_TRUE(m->shutdown());
  }
  {
    auto m = open_set(drives);
    ASSERT_TRUE(m) << m.error().message();
    allocated_before = (*m)->device_status().allocated_slots;
    ASSERT_TRUE((*m)->shutdown());
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto landed = std::make_shared<std::atomic<int>>(0);
    auto seams = std::make_shared<JbofSeams>();
    const int out = fds[1];
    seams->write_result = [armed, landed, out](std::uint64_t, std::uint64_t, std::uint32_t len,
                                                std::int32_t) -> std::optional<std::int32_t> {
      // Data chunks are whole blocks here; journal and metadata writes are smaller.
      if (armed->load() && len >= kBs && landed->fetch_add(1) + 1 == 2) {
        const char c = 'k';
        if (::write(out, &c, 1) != 1) ::_exit(4);
        ::raise(SIGKILL);
      }
      return std::nullopt;
    };
    auto m = JbofManager::open(drives.open(), nullptr, 0, false, kNoKey, seams);
    if (!m) ::_exit(2);
    armed->store(true);
    const Bytes v = pattern(value_len(kCut), kCut);
    (void)(*m)->write(kCut, v);
    ::_exit(3);  // the write ended: the kill never came
  }
  ::close(fds[1]);
  char c = 0;
  const bool killed_mid_write = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(killed_mid_write) << "the child ended with " << status << " before two chunks landed";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  sink_->clear();
  auto m = open_set(drives);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE((*m)->contains(kCut));
  EXPECT_EQ((*m)->device_status().allocated_slots, allocated_before) << "the cut write still holds slots";
  expect_value(**m, kKept);
  ASSERT_TRUE((*m)->shutdown());
  for (const auto& p : drives.paths()) {
    auto h = DriveHandle::open(p);
    ASSERT_TRUE(h);
    auto report = check_drive(*h, false, true);
    ASSERT_TRUE(report) << report.error().message();
    for (const Finding& f : report->findings) EXPECT_NE(f.severity, Severity::Error) << p << ": " << f.message;
  }
}

// A crash can keep a value's key record while a piece of the value is gone: a tail piece whose
// journal records were never forced, a free cut short after its first chunks, a chunk 0 whose
// durable length stops short of the value, a chunk on a drive that failed. Recovery lists such a
// value without its key, so that start-up frees it and the key is a clean miss, not an error on
// every read; pieces whose chunk 0 never became durable are listed for freeing as well. Whole
// values keep their keys.
TEST_F(OpenTest, RecoveryListsAValueMissingAPieceWithoutItsKey) {
  const Bytes key = key_of(61);
  // Block 7: chunk 0 on drive 1, chunk 1 on drive 0.
  constexpr std::uint64_t b = 7;
  struct Case {
    const char* name;
    // Stores (part of) a value of `n` bytes and registers its key; sync_journal is on until the
    // case turns it off.
    std::function<void(JbofManager&, const Bytes&, std::uint64_t n)> make;
    std::uint64_t n;
    bool kept;
    bool fail_drive_0 = false;  // drive 0 enters the failure registry before the reopen
    bool sealed = false;        // the pieces hold the value's sealed form (encryption at rest)
  };
  auto whole = [&](JbofManager& m, const Bytes& v, std::uint64_t n) {
    ASSERT_TRUE(m.write(b, v));
    ASSERT_TRUE(m.register_key(b, key, n));
  };
  auto cut_after = [&](std::uint64_t chunk) {
    return [&, chunk](JbofManager& m, const Bytes& v, std::uint64_t n) {
      whole(m, v, n);
      ASSERT_EQ(m.free_chunk(b, chunk, true, false), ChunkFree::Freed);
    };
  };
  const Case cases[] = {
      {"a tail piece after the spanning ones", [&](JbofManager& m, const Bytes& v, std::uint64_t n) {
         ASSERT_TRUE(m.write_at_with_hint(b, b, 0, std::span(v).first(2 * kBs)));
         m.sync_journal = false;
         ASSERT_TRUE(m.write_at_with_hint(b, b, 2 * kBs, std::span(v).subspan(2 * kBs)));
         ASSERT_TRUE(m.register_key(b, key, n));
       }, 2 * kBs + 1, false},
      {"a free cut short after the last chunk", cut_after(3), 3 * kBs + 17, false},
      {"chunk 0 durable only up to its second piece", [&](JbofManager& m, const Bytes& v, std::uint64_t n) {
         ASSERT_TRUE(m.write_at(b, 0, std::span(v).first(1000)));
         ASSERT_TRUE(m.write_at(b, 1000, std::span(v).subspan(1000, 1000)));
         m.sync_journal = false;
         ASSERT_TRUE(m.write_at(b, 2000, std::span(v).subspan(2000)));
         ASSERT_TRUE(m.register_key(b, key, n));
       }, 3000, false},
      {"a chunk on a failed drive", whole, 2 * kBs, false, true},
      {"a sealed value cut short of its last chunk", cut_after(2), 2 * kBs, false, false, true},
      {"pieces whose chunk 0 never became durable", [&](JbofManager& m, const Bytes& v, std::uint64_t) {
         m.sync_journal = false;
         ASSERT_TRUE(m.write_at(b, 0, std::span(v).first(100)));
         m.sync_journal = true;
         ASSERT_TRUE(m.write_at(b, kBs, std::span(v).subspan(kBs)));
       }, kBs + 100, false},
      {"a whole spanning value", whole, 3 * kBs + 17, true},
      {"a whole one-chunk value", whole, 1000, true},
      {"a whole sealed value", whole, 2 * kBs, true, false, true},
  };
  auto sealed_len = [](std::uint64_t n) { return storage::crypto_backend::sealed_len(n); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDrives drives(2, 64 * kMiB, false);
    const Bytes v = pattern(c.sealed ? *sealed_len(c.n) : c.n, b);
    {
      auto m = create_set(drives);
      ASSERT_TRUE(m);
      m->sync_journal = true;
      c.make(*m, v, c.n);
      if (HasFatalFailure()) return;
      m->abandon();
    }
    if (c.fail_drive_0) {
      FailureRegistry reg;
      reg.record_failure(0, 1700000000);
      for (const auto& p : drives.paths()) ASSERT_TRUE(persist_registry(*DriveHandle::open(p), reg));
    }
    auto m = open_set(drives);
    ASSERT_TRUE(m) << m.error().message();
    if (c.sealed) (*m)->stored_length = sealed_len;
    auto listed = (*m)->recovered_blocks();
    ASSERT_TRUE(listed);
    auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& r) { return r.block_id == b; });
    ASSERT_NE(it, listed->end()) << "the block is not listed, so nothing frees it";
    if (c.kept) {
      EXPECT_EQ(it->key, key);
      EXPECT_EQ(it->length, c.n);
      Bytes got(v.size());
      ASSERT_TRUE((*m)->read_into(b, got));
      EXPECT_EQ(got, v);
    } else {
      EXPECT_TRUE(it->key.empty()) << "a value missing a piece keeps its key";
      // What start-up does with a block without a key: every slot comes back.
      ASSERT_TRUE((*m)->free(b));
      EXPECT_FALSE((*m)->contains(b));
      for (std::uint64_t d = c.fail_drive_0 ? 1 : 0; d < 2; ++d) EXPECT_EQ((*m)->freelists->at(d)->allocated(), 0u) << d;
    }
  }
}

// A free gives a value's slots back piece by piece, and another value may write into them at
// once. Had the freed value kept its key until its last piece, a free stopped short (by a crash,
// or by a piece that stayed allocated) would leave a keyed value whose freed pieces' records died
// with the process: recovery would find it whole, over slots that hold another value's bytes.
// The key goes before any piece, so such a block comes back without it.
TEST_F(OpenTest, AFreeStoppedShortLeavesNoKeyOverTheSlotsItGaveBack) {
  TestDrives drives(2, 64 * kMiB, false);
  constexpr std::uint64_t a = 7;  // chunk 0 on drive 1, chunk 1 on drive 0, chunk 2 on drive 1
  const Bytes key = key_of(63);
  const Bytes va = pattern(3 * kBs, a);
  {
    auto seams = std::make_shared<JbofSeams>();
    seams->tree_delete = [](std::uint64_t b, std::uint64_t c) -> std::optional<BTreeError> {
      if (b == a && c == 0) return BTreeError::corruption("the free stops before chunk 0");
      return std::nullopt;
    };
    auto created = JbofManager::create(drives.open(), kBs, nullptr, 0, std::nullopt, seams);
    ASSERT_TRUE(created) << created.error().message();
    JbofManager& m = **created;
    m.sync_journal = true;
    ASSERT_TRUE(m.write(a, va));
    ASSERT_TRUE(m.register_key(a, key, va.size()));
    std::vector<Extent> given_back;
    for (std::uint64_t c : {1, 2}) given_back.push_back(*m.index->get({a, c}));
    m.sync_journal = false;  // the free's records and the next writes' stay in memory
    ASSERT_FALSE(m.free(a));
    // Other values take the freed slots and overwrite them.
    auto taken = [&] {
      std::size_t n = 0;
      m.index->for_each([&](const ChunkKey& k, const Extent& e) {
        for (const Extent& g : given_back)
          if (k.first != a && e.drive == g.drive && e.slot == g.slot) ++n;
      });
      return n;
    };
    for (std::uint64_t b = 100; b < 164 && taken() < given_back.size(); ++b) ASSERT_TRUE(m.write(b, pattern(kBs, b)));
    ASSERT_EQ(taken(), given_back.size());
    m.abandon();
  }
  auto m = open_set(drives);
  ASSERT_TRUE(m) << m.error().message();
  auto listed = (*m)->recovered_blocks();
  ASSERT_TRUE(listed);
  auto it = std::find_if(listed->begin(), listed->end(), [](const auto& r) { return r.block_id == a; });
  ASSERT_NE(it, listed->end()) << "the block is not listed, so nothing frees it";
  EXPECT_TRUE(it->key.empty()) << "the value keeps its key over slots that hold other values";
  if (!it->key.empty()) {
    Bytes got(va.size());
    ASSERT_TRUE((*m)->read_into(a, got));
    EXPECT_TRUE(got == va) << "and reads back with their bytes";
  } else {
    ASSERT_TRUE((*m)->free(a));  // as start-up does with a block without a key
    EXPECT_FALSE((*m)->resolve_key(key));
  }
}

// A checkpoint writes the extent tree with every queued change folded in, and only then cuts the
// journal back, while records staged meanwhile reach the drive with a later batch. A crash in
// between leaves a tree that is ahead of the journal: it shows value 9 in the slot value 7 gave
// back, and the journal still holds 7's records. Replaying them must neither bring 7 back into
// that slot nor give the slot back: the next write would overwrite 9.
TEST_F(OpenTest, ReplayBehindTheTreeLeavesASlotToTheValueTheTreeShowsInIt) {
  struct Case {
    const char* name;
    bool free_durable;  // 7's Free record reached the drive before the crash
    bool rewritten;     // 7 was then written again, into another slot
  };
  for (const Case c : {Case{"the free's record reached the drive", true, false},
                       Case{"only 7's write reached it", false, false},
                       Case{"7 was written again into another slot", true, true}}) {
    SCOPED_TRACE(c.name);
    TestDrives drives(1, 64 * kMiB, false);
    const Bytes v9 = pattern(kBs, 9);
    std::uint32_t slot = 0;
    {
      auto m = create_set(drives);
      ASSERT_TRUE(m);
      m->sync_journal = true;
      ASSERT_TRUE(m->write(7, pattern(kBs, 7)));
      ASSERT_TRUE(m->register_key(7, key_of(7), kBs));
      slot = m->index->get({7, 0})->slot;
      m->sync_journal = c.free_durable;
      ASSERT_TRUE(m->free(7));
      m->sync_journal = false;
      ASSERT_TRUE(m->write(9, v9));
      ASSERT_TRUE(m->register_key(9, key_of(9), kBs));
      ASSERT_EQ(m->index->get({9, 0})->slot, slot);
      if (c.rewritten) {
        ASSERT_TRUE(m->write(7, pattern(kBs, 77)));
      }
      // The checkpoint's first half: the queued changes go into the tree, which reaches the drive.
      BTree& tree = *(*m->extent_trees)[0];
      while (auto u = (*m->extent_inserts)[0].pop()) {
        if (u->kind == ExtentUpdate::Kind::Insert)
          ASSERT_TRUE(tree.insert(u->entry));
        else
          ASSERT_TRUE(tree.erase(*extent_key(u->block_id, u->chunk_idx)));
      }
      ASSERT_TRUE(tree.flush());
      m->abandon();
    }
    auto m = open_set(drives);
    ASSERT_TRUE(m) << m.error().message();
    JbofManager& set = **m;
    // What start-up does with blocks without a key.
    auto listed = set.recovered_blocks();
    ASSERT_TRUE(listed);
    for (const auto& r : *listed) {
      EXPECT_TRUE(r.block_id != 7 || r.key.empty()) << "value 7 came back";
      if (r.key.empty()) {
        EXPECT_TRUE(set.free(r.block_id)) << r.block_id;
      }
    }
    EXPECT_TRUE(set.freelists->at(0)->is_allocated(slot)) << "the slot under value 9 is free to take";
    for (std::uint64_t b = 20; b < 28; ++b) ASSERT_TRUE(set.write(b, pattern(kBs, b)));
    Bytes got(v9.size());
    ASSERT_TRUE(set.read_into(9, got));
    EXPECT_TRUE(got == v9) << "value 9 was overwritten";
  }
}

// The key-hash tree and the key record can outlive a value's first piece when that piece goes
// without a free: `drive fsck --repair` drops a chunk whose bytes fail their checksum. The key
// then names nothing that can be read: resolving it is a miss, not a block whose read fails.
TEST_F(OpenTest, AKeyWhoseFirstPieceIsGoneResolvesToNothing) {
  TestDrives drives(1, 64 * kMiB, false);
  const Bytes key = key_of(64);
  {
    auto m = create_set(drives);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->write(7, pattern(kBs, 7)));
    ASSERT_TRUE(m->register_key(7, key, kBs));
    ASSERT_TRUE(m->shutdown());
  }
  const std::string path = drives.paths()[0];
  const Superblock sb = *testing::read_superblock(path);
  const std::uint8_t flipped = 0x5A;
  testing::write_file_bytes(path, sb.data_offset + 100, &flipped, 1);  // slot 0 holds the only chunk
  {
    auto h = DriveHandle::open(path);
    ASSERT_TRUE(h);
    auto report = check_drive(*h, true, true);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(report->has(FindingCode::DATA_CORRUPT));
  }
  auto m = open_set(drives);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE((*m)->contains(7));
  EXPECT_FALSE((*m)->resolve_key(key)) << "the key resolves to a block that is not there";
}

// With encryption at rest the key record carries the plaintext length the key was registered
// with. A value whose chunk was checkpointed before its key was registered has no key-tree entry
// after a crash: it must still come back with that length, not one derived as if it were sealed,
// which would serve it cut short.
TEST_F(OpenTest, AnEncryptedValueRecoversWithItsPlaintextLength) {
  TestDrives drives(2, 64 * kMiB, false);
  std::array<std::uint8_t, 32> master{};
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto ctx = crypto::CryptoContext::create(master);
  const KeyCheck check = crypto::key_check_value(crypto::MasterKey{master});
  constexpr std::uint64_t b = 9;
  const Bytes key = key_of(62);
  for (std::size_t n : {std::size_t{1000}, std::size_t{3 * kBs + 17}}) {
    SCOPED_TRACE(n);
    const Bytes v = pattern(n, n);
    {
      std::shared_ptr<JbofManager> m = create_set(drives, check);
      ASSERT_TRUE(m);
      m->sync_journal = true;
      storage::crypto_backend::CryptoBackend sealed(m, ctx);
      ASSERT_TRUE(sealed.write(b, v));
      m->checkpoint_now();  // the chunks reach the extent tree and the journal is cut back
      ASSERT_TRUE(sealed.register_key(b, key, n));  // its key-tree entry waits for the next checkpoint
      m->abandon();
    }
    auto opened = open_set(drives, true, check);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<JbofManager> m = std::move(*opened);
    storage::crypto_backend::CryptoBackend sealed(m, ctx);
    auto listed = sealed.recovered_blocks();
    ASSERT_TRUE(listed);
    auto it = std::find_if(listed->begin(), listed->end(), [](const auto& r) { return r.block_id == b; });
    ASSERT_NE(it, listed->end());
    EXPECT_EQ(it->key, key);
    EXPECT_EQ(it->length, n);
    Bytes got(n);
    ASSERT_TRUE(sealed.read_into(b, got));
    EXPECT_EQ(got, v);
    ASSERT_TRUE(m->shutdown());
  }
}

TEST_F(OpenTest, FailedDriveIsNotMarkedClean) {
  TestDrives drives(2, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  auto m = create_set(drives);
  ASSERT_TRUE(m);
  put(*m, 1);
  (*m->failed)[1].store(true);
  ASSERT_TRUE(m->shutdown());
  EXPECT_TRUE(testing::read_superblock(drives.paths()[0])->clean_shutdown());
  EXPECT_FALSE(testing::read_superblock(drives.paths()[1])->clean_shutdown());
  // Once marked clean the images stay as they are, even as the checkpoint worker would tick.
  const std::uint64_t h0 = hash_file(drives.images()[0]);
  m->checkpoint_now();
  EXPECT_EQ(hash_file(drives.images()[0]), h0);
}

// A write that never completes holds shutdown and reset for 20 s of the set's clock, then they
// give up: shutdown leaves the drives for journal replay, reset leaves the drive failed.
TEST_F(OpenTest, WritesStillInFlightTimeOutShutdownAndReset) {
  TestDrives drives(2, 64 * kMiB, false);
  auto clock = std::make_shared<testing::FakeClock>();
  auto seams = std::make_shared<JbofSeams>();
  seams->now = [clock] { return clock->now(); };
  auto made = JbofManager::create(drives.open(), kBs, nullptr, 0, std::nullopt, seams);
  ASSERT_TRUE(made) << made.error().message();
  JbofManager& m = **made;
  put(m, 1);
  // Runs `call` on its own thread, moving the clock a second at a time until it returns.
  auto against_the_clock = [&](auto call) {
    std::atomic<bool> done{false};
    auto result = std::async(std::launch::async, [&] {
      auto r = call();
      done.store(true);
      return r;
    });
    const auto real_limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::int64_t moved = 0;
    while (!done.load() && std::chrono::steady_clock::now() < real_limit) {
      clock->offset_ns.fetch_add(std::chrono::nanoseconds(std::chrono::seconds(1)).count());
      ++moved;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(done.load()) << "still waiting after " << moved << " s of the set's clock";
    return result.get();
  };

  (*m.failed)[1].store(true);
  m.inflight[1].fetch_add(1);
  auto reset = against_the_clock([&] { return m.reset_drive(1, false); });
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, JbofError::Kind::DeviceFailed);
  EXPECT_EQ(sink_->count("reset refused: persists still in flight on the device"), 1u);
  EXPECT_TRUE((*m.failed)[1].load()) << "the drive stays failed";
  m.inflight[1].fetch_sub(1);
  (*m.failed)[1].store(false);

  m.inflight[0].fetch_add(1);
  auto first = against_the_clock([&] { return m.shutdown_set(); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, JbofError::Kind::ShuttingDown);
  EXPECT_EQ(sink_->count("shutdown: writes still in flight, leaving the drives for journal replay"), 1u);
  for (const auto& p : drives.paths()) EXPECT_FALSE(testing::read_superblock(p)->clean_shutdown()) << p;
  // Once the write is gone a later shutdown flushes and marks the drives clean.
  m.inflight[0].fetch_sub(1);
  ASSERT_TRUE(m.shutdown_set());
  for (const auto& p : drives.paths()) EXPECT_TRUE(testing::read_superblock(p)->clean_shutdown()) << p;
}

TEST_F(OpenTest, DrivePinnedByAnOpenTransactionIsNotMarkedClean) {
  TestDrives drives(2, 64 * kMiB, false);
  auto m = create_set(drives);
  ASSERT_TRUE(m);
  put(*m, 2);
  const std::uint32_t txn = m->begin_transaction();
  m->note_transaction_drive(txn, 0);
  ASSERT_TRUE(m->shutdown());
  EXPECT_FALSE(testing::read_superblock(drives.paths()[0])->clean_shutdown());
  EXPECT_TRUE(testing::read_superblock(drives.paths()[1])->clean_shutdown());
  m->end_transaction(txn);
  m.reset();
  auto again = open_set(drives);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(sink_->count("Device 0: recovery checkpoint complete"), 1u);
  EXPECT_EQ(sink_->count("Device 1: recovery checkpoint complete"), 0u);
  Bytes got(value_len(2));
  ASSERT_TRUE((*again)->read_into(2, got));
  EXPECT_EQ(got, pattern(value_len(2), 2));
}

TEST_F(OpenTest, DurableBlocksStopsAtTheBudgetCeiling) {
  TestDrives drives(2, 128 * kMiB, false);
  auto m = create_set(drives, std::nullopt, 4096);
  ASSERT_TRUE(m);
  for (std::uint64_t b = 1; b <= 20000; ++b) {
    auto r = (*m->extent_trees)[0]->insert(BTreeEntry{b, static_cast<std::uint32_t>(b % 100), 1, b, 0, 0, 0, 0});
    ASSERT_TRUE(r) << b << ": " << r.error().message();
  }
  for (std::uint64_t b = 5; b <= 10; ++b)
    ASSERT_TRUE((*m->extent_trees)[1]->insert(BTreeEntry{b, static_cast<std::uint32_t>(b), 1, b, 0, 1, 0, 0}));
  ASSERT_TRUE((*m->extent_trees)[0]->flush());
  ASSERT_TRUE((*m->extent_trees)[1]->flush());
  auto got = m->durable_blocks(100);
  ASSERT_EQ(got.size(), 100u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].block_id, i + 1);
    EXPECT_EQ(got[i].extent_count, got[i].block_id >= 5 && got[i].block_id <= 10 ? 2u : 1u);
  }
  EXPECT_TRUE(m->durable_blocks(0).empty());
  auto all = m->durable_blocks(1'000'000);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().block_id, 16383u);
  (*m->failed)[0].store(true);
  (*m->failed)[1].store(true);
  EXPECT_TRUE(m->durable_blocks(100).empty());
  m->abandon();
}

TEST_F(OpenTest, ResetWipesAFailedDriveAndReindexesItsSurvivingKeys) {
  TestDrives drives(4, 32 * kMiB, false);
  auto m = create_set(drives);
  ASSERT_TRUE(m);
  for (std::uint64_t b = 1; b <= 60; ++b) put(*m, b * 3);  // one-chunk values (1000 bytes)
  m->checkpoint_now();
  const std::uint32_t d = 1;
  std::optional<std::uint64_t> survivor, lost;
  for (std::uint64_t b = 3; b <= 180; b += 3) {
    const auto x = m->index->get({b, 0});
    ASSERT_TRUE(x);
    const Bytes k = key_of(b);
    const bool homed = XXH3_64bits(k.data(), k.size()) % 4 == d;
    if (x->drive != d && homed && !survivor) survivor = b;
    if (x->drive == d && !lost) lost = b;
  }
  ASSERT_TRUE(survivor && lost);

  EXPECT_EQ(m->reset_drive(7, false).error().kind, JbofError::Kind::NoSuchDevice);
  EXPECT_EQ(m->reset_drive(d, false).error().kind, JbofError::Kind::DeviceInService);
  (*m->failed)[d].store(true);
  {
    std::lock_guard lk(m->failure_registry->mu);
    m->failure_registry->registry.entries.push_back(FailedDevice{d, 9, 1, 2, true});
  }
  EXPECT_EQ(m->reset_drive(d, false).error().kind, JbofError::Kind::DeviceBlacklisted);
  {
    std::lock_guard lk(m->failure_registry->mu);
    m->failure_registry->registry.entries.clear();
  }
  ASSERT_TRUE(m->reset_drive(d, false));
  EXPECT_EQ(sink_->count("Device 1 wiped and re-initialized"), 1u);
  EXPECT_FALSE((*m->failed)[d].load());
  {
    // Every slot is free again and handed out from slot 0 upwards, as on a new drive.
    FreeList& fl = *(*m->freelists)[d];
    EXPECT_EQ(fl.free_count(), fl.total());
    EXPECT_EQ(fl.allocate(d).value_or(~0u), 0u);
    EXPECT_EQ(fl.allocate(d).value_or(~0u), 1u);
    fl.release(1);
    fl.release(0);
  }
  expect_value(*m, *survivor);
  EXPECT_FALSE(m->resolve_key(key_of(*lost)));
  EXPECT_FALSE(m->contains(*lost));
  // The set goes on and opens again with what survived.
  put(*m, 1000);
  ASSERT_TRUE(m->shutdown());
  m.reset();
  auto again = open_set(drives);
  ASSERT_TRUE(again) << again.error().message();
  expect_value(**again, *survivor);
  expect_value(**again, 1000);
}

// The smallest drive size whose layout has exactly `slots` slots of 4 KiB (0 when none has).
std::uint64_t size_for_slots(std::uint64_t slots) {
  std::uint64_t lo = kMiB, hi = 64ull << 30;
  while (lo < hi) {
    const std::uint64_t mid = (lo + hi) / 2 / 4096 * 4096;
    if (Superblock::make(4096, mid, 0, 1).total_slots >= slots)
      hi = mid;
    else
      lo = mid + 4096;
  }
  return Superblock::make(4096, lo, 0, 1).total_slots == slots ? lo : 0;
}

TEST_F(OpenTest, IndexModeFollowsTheSlotCountAndTheBitmapCopies) {
  struct Case {
    std::uint64_t slots;
    bool damage_bitmap;
    IndexMode mode;
  };
  for (const Case& c : {Case{999'999, false, IndexMode::InMemory}, Case{1'000'000, false, IndexMode::BTreeDirect},
                        Case{1'000'000, true, IndexMode::InMemory}}) {
    const std::uint64_t size = size_for_slots(c.slots);
    ASSERT_NE(size, 0u) << c.slots;
    TestDrives drives(1, size, false);
    {
      auto m = create_set(drives, std::nullopt, 4096);
      ASSERT_TRUE(m);
      ASSERT_EQ(m->superblocks[0].total_slots, c.slots);
      const Bytes v = pattern(1000, 5);
      ASSERT_TRUE(m->write(5, v));
      ASSERT_TRUE(m->shutdown());
    }
    if (c.damage_bitmap) {
      const Superblock sb = *testing::read_superblock(drives.paths()[0]);
      auto h = DriveHandle::open(drives.paths()[0]);
      AlignedBuffer junk(4096);
      std::memset(junk.data(), 0xA5, 4096);
      ASSERT_TRUE(write_aligned(*h, sb.bitmap_copy_offset(0), junk.data(), 4096));
    }
    auto m = open_set(drives);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->mode, c.mode) << c.slots << (c.damage_bitmap ? " damaged" : "");
    Bytes got(1000);
    ASSERT_TRUE((*m)->read_into(5, got));
    EXPECT_EQ(got, pattern(1000, 5));
    EXPECT_EQ((*m)->freelists->at(0)->allocated(), 1u);
  }
}

// The crash checker. A child process drives writes, rewrites (a new block for the key, then a
// free of the old one) and spanning writes from several threads, recording each operation on a
// pipe before issuing it and after its acknowledgement; the parent SIGKILLs it at a random moment,
// reopens the set and compares every key with that model: with sync_journal every acknowledged
// version (or a later issued one) reads back whole; without it a key is absent or one whole
// version that was issued. VANTU_CRASH_ROUNDS raises the number of rounds.
struct Op {
  std::uint32_t kind;  // 0 issued, 1 acknowledged
  std::uint32_t key;
  std::uint32_t version;
};

constexpr std::uint32_t kThreads = 3;
constexpr std::uint32_t kKeysPerThread = 6;

std::uint64_t block_of(std::uint64_t base, std::uint32_t key, std::uint32_t version) {
  return base + std::uint64_t{key} * 4096 + version;
}

Bytes model_key(std::uint64_t base, std::uint32_t key) {
  const std::string s = fmt::format("model-{}-{}", base, key);
  return Bytes(s.begin(), s.end());
}

[[noreturn]] void crash_child(const TestDrives& drives, bool sync, std::uint64_t base, int fd) {
  auto m = JbofManager::open(drives.open(), nullptr, 0, false, kNoKey);
  if (!m) ::_exit(2);
  (*m)->sync_journal = sync;
  JbofManager& set = **m;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&set, t, base, fd] {
      std::vector<std::uint32_t> version(kKeysPerThread, 0);
      for (std::uint64_t n = 0;; ++n) {
        const std::uint32_t slot = static_cast<std::uint32_t>((n * 7 + t) % kKeysPerThread);
        const std::uint32_t key = t * kKeysPerThread + slot;
        const std::uint32_t v = ++version[slot];
        const Op issued{0, key, v};
        if (::write(fd, &issued, sizeof issued) != sizeof issued) ::_exit(4);
        const std::uint64_t b = block_of(base, key, v);
        const Bytes val = pattern(value_len(b), b);
        if (!set.write(b, val) || !set.register_key(b, model_key(base, key), val.size())) ::_exit(3);
        if (v > 1 && !set.free(block_of(base, key, v - 1))) ::_exit(3);
        const Op acked{1, key, v};
        if (::write(fd, &acked, sizeof acked) != sizeof acked) ::_exit(4);
      }
    });
  for (auto& th : threads) th.join();
  ::_exit(0);
}

TEST_F(OpenTest, CrashCheckerKilledWriterLeavesWholeVersionsOrMisses) {
  TestDrives drives(2, 64 * kMiB, true);
  VANTU_SKIP_WITHOUT(drives);
  {
    auto m = create_set(drives);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->shutdown());
  }
  const int rounds = std::getenv("VANTU_CRASH_ROUNDS") ? std::atoi(std::getenv("VANTU_CRASH_ROUNDS")) : 2;
  std::mt19937 rng(std::random_device{}());
  std::uint64_t base = 1 << 20;
  for (int round = 0; round < rounds; ++round) {
    for (bool sync : {true, false}) {
      base += 1 << 20;
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        crash_child(drives, sync, base, fds[1]);
      }
      ::close(fds[1]);
      const std::uint32_t keys = kThreads * kKeysPerThread;
      std::vector<std::uint32_t> issued(keys, 0), acked(keys, 0);
      const std::size_t kill_after = 10 + rng() % 120;
      std::size_t ops = 0;
      Op op{};
      auto note = [&] {
        if (op.key >= keys) return;
        auto& slot = op.kind == 0 ? issued[op.key] : acked[op.key];
        slot = std::max(slot, op.version);
      };
      while (ops < kill_after && ::read(fds[0], &op, sizeof op) == sizeof op) {
        note();
        ++ops;
      }
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      while (::read(fds[0], &op, sizeof op) == sizeof op) note();
      ::close(fds[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

      auto m = open_set(drives);
      ASSERT_TRUE(m) << m.error().message();
      for (std::uint32_t k = 0; k < keys; ++k) {
        if (issued[k] == 0) continue;
        auto r = (*m)->resolve_key(model_key(base, k));
        if (sync && acked[k] > 0) {
          ASSERT_TRUE(r) << "key " << k << " acknowledged at version " << acked[k] << " lost with sync_journal";
        }
        if (!r) continue;
        const std::uint64_t b = r->block_id;
        ASSERT_GE(b, block_of(base, k, 1)) << k;
        const std::uint32_t v = static_cast<std::uint32_t>(b - block_of(base, k, 0));
        ASSERT_LE(v, issued[k]) << "key " << k << " resolves to a version never issued";
        if (sync) {
          ASSERT_GE(v, acked[k]) << "key " << k << " went back before its acknowledged version";
        }
        const Bytes want = pattern(value_len(b), b);
        Bytes got(want.size());
        ASSERT_TRUE((*m)->read_into(b, got)) << "key " << k << " resolves to unreadable block " << b;
        ASSERT_EQ(got, want) << "key " << k << " version " << v << " is not the value written";
      }
      ASSERT_TRUE((*m)->shutdown());
    }
  }
}

}  // namespace
}  // namespace vantu::storage::jbof
