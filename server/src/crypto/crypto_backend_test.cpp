/*
 * Checks the encrypting storage layer by placing it over an in-memory store and comparing what the
 * caller gets back with what the store really holds. A spy between the two records lengths, hints
 * and reads, and can be told to refuse, resolve or recover differently, so a test can see both
 * sides of a call. Values are cut into 65536-byte sectors, and each stored sector carries 28 extra
 * bytes, which explains most of the expected numbers. Later tests cover the lengths the layer
 * remembers per block, its tracking of values written in pieces, and writers that share sectors
 * across threads.
 */
#include "server/src/crypto/crypto_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "common/src/log.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::storage::crypto_backend {
namespace {

using memstore::MemStore;

// The tests compare this text in full, so a change of wording in the layer has to be repeated
// here. The same message is expected for a wrong key, for altered bytes and for a length that was
// only guessed.
const std::string kAuth =
    "crypto_backend: sector authentication failed \u2014 wrong master key, or this slot was not written by the "
    "encryption layer";

// Byte i of the key is seed * 31 + i, cut to eight bits: seed 1 gives 31 to 62 and seed 2 gives 62
// to 93. Different small seeds therefore give different master keys, and equal seeds give equal
// ones.
std::shared_ptr<const crypto::CryptoContext> make_ctx(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return crypto::CryptoContext::create(k);
}

// The generator is seeded on each call, so the same size and seed give the same bytes on every
// run. One byte is taken from each generator output, which makes a shorter pattern a prefix of a
// longer one with the same seed.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

// A memory store that records what the layer asks of it and can be told to answer differently.
class Spy final : public StorageBackend {
 public:
  // The first argument is the capacity in bytes, here 4 GiB, enough that these tests do not run
  // out of space by accident.
  MemStore mem{1ull << 32, 0};
  // These hold the values exactly as the layer passed them: allocate is expected to carry sealed
  // lengths, register_key plaintext lengths.
  std::vector<std::uint64_t> allocated, registered, hints;
  // Counts read_at calls only, the call the layer uses to fetch a sector before merging. Calls to
  // read and read_into leave it alone.
  int reads = 0;
  bool jbof = false;
  // When set, persist_with returns an error without running the fill, and the fill is destroyed
  // along with the parameter.
  bool drop_fill = false;
  // While this is empty, resolve_key finds nothing for any key.
  std::function<std::optional<ResolvedKey>(std::span<const std::uint8_t>)> resolver;
  // When set, this list replaces the one the memory store would report, so a test can present
  // stored lengths that no write produced.
  std::optional<std::vector<RecoveredBlock>> recovered;

  // Returns the spy itself, which lets a test tell whether the layer passes as_any through or
  // answers with its own object.
  StorageBackend& as_any() override { return *this; }
  BackendStatus persist_with(std::uint64_t id, std::uint64_t len, PersistFill fill) override {
    if (drop_fill) return backend_error("refused");
    return mem.persist_with(id, len, std::move(fill));
  }
  BackendStatus write(std::uint64_t id, std::span<const std::uint8_t> d) override { return mem.write(id, d); }
  BackendStatus write_at(std::uint64_t id, std::uint64_t off, std::span<const std::uint8_t> d) override {
    return mem.write_at(id, off, d);
  }
  BackendResult<std::uint64_t> allocate(std::uint64_t id, std::span<const std::uint8_t> k, std::uint64_t len) override {
    allocated.push_back(len);
    return mem.allocate(id, k, len);
  }
  BackendStatus write_at_with_hint(std::uint64_t id, std::uint64_t hint, std::uint64_t off,
                                   std::span<const std::uint8_t> d) override {
    // The hint is only noted, since the write goes to the memory store as a plain write_at.
    hints.push_back(hint);
    return mem.write_at(id, off, d);
  }
  bool prefers_direct_write() override { return false; }
  bool is_jbof() override { return jbof; }
  BackendStatus register_key(std::uint64_t id, std::span<const std::uint8_t> k, std::uint64_t len) override {
    registered.push_back(len);
    return mem.register_key(id, k, len);
  }
  // This answer and the other fixed ones below are arbitrary but recognisable, so a test can tell
  // a forwarded answer from one the layer made up.
  std::optional<std::uint64_t> max_block_id() override { return 41; }
  std::optional<ResolvedKey> resolve_key(std::span<const std::uint8_t> k) override {
    return resolver ? resolver(k) : std::nullopt;
  }
  BackendResult<std::vector<std::uint8_t>> read(std::uint64_t id, std::uint64_t len) override { return mem.read(id, len); }
  BackendStatus read_into(std::uint64_t id, std::span<std::uint8_t> d) override { return mem.read_into(id, d); }
  BackendStatus read_at(std::uint64_t id, std::uint64_t off, std::span<std::uint8_t> d) override {
    ++reads;
    return mem.read_at(id, off, d);
  }
  BackendResult<bool> free(std::uint64_t id) override { return mem.free(id); }
  bool contains(std::uint64_t id) override { return mem.contains(id); }
  std::uint64_t block_count() override { return 99; }
  BackendResult<std::vector<RecoveredBlock>> recovered_blocks() override {
    if (recovered) return *recovered;
    return mem.recovered_blocks();
  }
  // An error rather than success, so that a layer which swallowed the inner result would be
  // noticed.
  BackendStatus shutdown() override { return backend_error("inner shutdown"); }
  std::optional<StorageStatus> device_status() override { return StorageStatus{{}, 1, 2, 3, 4, 5, 6}; }
  std::optional<Capacity> capacity() override { return Capacity{7, 8}; }
  std::optional<std::uint64_t> block_size() override { return 4096; }
  void flush_trims() override { ++trims; }
  std::vector<DurableBlock> durable_blocks(std::uint64_t) override { return {{1, 1}}; }
  int trims = 0;
};

// The test framework builds a new fixture for each test, so block ids can be reused between tests.
// The spy and the key context must be declared before the layer, because members are initialised
// in declaration order and the layer is built from both.
struct CryptoBackendTest : ::testing::Test {
  std::shared_ptr<Spy> spy = std::make_shared<Spy>();
  std::shared_ptr<const crypto::CryptoContext> ctx = make_ctx(1);
  CryptoBackend cb{spy, ctx};

  // Goes around the layer to the memory store, where a length of 0 asks for everything held. The
  // result is the sealed size, not the plaintext size.
  std::uint64_t stored_len(std::uint64_t id) { return spy->mem.read(id, 0).value().size(); }
  // A failed read is reported here with its error text, and an empty vector is returned so that
  // the caller's test can carry on to its comparison.
  std::vector<std::uint8_t> read_all(std::uint64_t id, std::size_t n) {
    auto r = cb.read(id, n);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<std::uint8_t>{});
  }
};

TEST(CryptoLayout, SealedLengthArithmetic) {
  struct Case {
    std::uint64_t plain, sealed;
  };
  // Each started sector costs 28 bytes: 65537 bytes fill one sector and start another, so they
  // seal to 65564 + 29 = 65593. The rows with 29, 65564 and 131128 use numbers that are also valid
  // sealed lengths, to catch a mix-up of the two directions.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {1, 29},
                                         {29, 57},
                                         {65536, 65564},
                                         {65537, 65593},
                                         {65564, 65620},
                                         {131072, 131128},
                                         {131128, 131212}}) {
    EXPECT_EQ(sealed_len(c.plain), c.sealed) << c.plain;
    EXPECT_EQ(plaintext_len(c.sealed), c.plain) << c.sealed;
  }
  // Stored lengths no plaintext seals to.
  for (std::uint64_t g : {1ull, 20ull, 28ull, 65565ull, 65564ull + 28ull}) EXPECT_EQ(plaintext_len(g), std::nullopt) << g;
  // Adding the overhead would exceed 64 bits, so the answer has to be empty rather than a small
  // wrapped number.
  EXPECT_EQ(sealed_len(UINT64_MAX), std::nullopt);
}

TEST_F(CryptoBackendTest, WholeAndPartialWritesRoundTrip) {
  // The sizes sit on and just past sector edges, and some equal a sealed length themselves. The
  // last one runs over 48 full sectors and ends in a 17-byte one.
  const std::vector<std::size_t> sizes = {0, 1, 29, 65536, 65537, 65564, 131128, 3 * 1024 * 1024 + 17};
  // Piece sizes for writing a value piece by piece: whole sectors, and sizes that put boundaries
  // mid-sector.
  const std::vector<std::size_t> pieces = {65536, 1000, 70001, 8 << 20};
  std::uint64_t id = 100;
  for (std::size_t n : sizes) {
    const auto v = pattern(n, static_cast<std::uint32_t>(n));
    SCOPED_TRACE(n);

    // The id goes up for each write, and again for each piecewise run below, so no block starts
    // with leftovers from an earlier one.
    ASSERT_TRUE(cb.write(++id, v));
    EXPECT_EQ(stored_len(id), sealed_len(n));
    EXPECT_EQ(cb.recorded_length(id), n);
    EXPECT_EQ(read_all(id, n), v);
    // These offsets touch the first byte, the last byte of sector 0 and the first byte of sector
    // 1. A 70000-byte read is longer than a sector, so from offset 0 it takes all of sector 0 and
    // 4464 bytes of sector 1.
    for (std::uint64_t off : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65535}, std::uint64_t{65536}, n / 2}) {
      if (off >= n) continue;
      const std::size_t len = std::min<std::size_t>(n - off, 70000);
      std::vector<std::uint8_t> part(len);
      ASSERT_TRUE(cb.read_at(id, off, part)) << off;
      EXPECT_TRUE(std::equal(part.begin(), part.end(), v.begin() + off)) << off;
    }

    for (std::size_t piece : pieces) {
      if (piece < 4096 && n > 200000) continue;  // thousands of merges add time, not coverage
      for (bool reserve : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "piece " << piece << (reserve ? " after allocate" : ""));
        ++id;
        // The chunked upload path: allocate, then pieces in order, then register the key.
        if (reserve) {
          ASSERT_TRUE(cb.allocate(id, std::vector<std::uint8_t>{1}, n));
        }
        for (std::size_t off = 0; off < n; off += piece) {
          const std::size_t len = std::min(piece, n - off);
          auto r = cb.write_at_with_hint(id, 5, off, std::span(v).subspan(off, len));
          ASSERT_TRUE(r) << "offset " << off << ": " << r.error();
        }
        ASSERT_TRUE(cb.register_key(id, std::vector<std::uint8_t>{1}, n));
        // With n of 0 the piece loop ran no writes, so there is no stored block to measure or
        // read.
        if (n == 0) continue;
        EXPECT_EQ(stored_len(id), sealed_len(n));
        EXPECT_EQ(read_all(id, n), v);
      }
    }
  }
  for (auto h : spy->hints) ASSERT_EQ(h, 5u) << "the hint reaches the inner backend unchanged";
}

TEST_F(CryptoBackendTest, AllocateAndRegisterKeyBookkeeping) {
  struct Case {
    std::uint64_t plain, inner;
  };
  // The inner store must be asked for room for the sealed form, for example 65593 bytes for 65537,
  // while an empty value needs none.
  for (const Case& c : std::vector<Case>{{65536, 65564}, {65537, 65593}, {0, 0}}) {
    spy->allocated.clear();
    // Using the length plus one as the id gives each row its own block, so lengths kept from an
    // earlier row cannot interfere.
    EXPECT_EQ(cb.allocate(c.plain + 1, {}, c.plain).value(), c.plain + 1);
    EXPECT_EQ(spy->allocated, std::vector<std::uint64_t>{c.inner});
  }
  ASSERT_TRUE(cb.allocate(9, {}, 500));
  ASSERT_TRUE(cb.allocate(9, {}, 200));
  EXPECT_EQ(cb.recorded_length(9), 500u) << "allocate keeps the larger length";
  ASSERT_TRUE(cb.register_key(9, std::vector<std::uint8_t>{7}, 200));
  EXPECT_EQ(cb.recorded_length(9), 200u) << "register_key replaces it";
  EXPECT_EQ(spy->registered.back(), 200u) << "the key record carries the plaintext length";
}

// Writing the same bytes twice to the same block must still store different bytes, since reusing a
// nonce under one key would break the cipher's guarantees.
TEST_F(CryptoBackendTest, FreshNoncesEveryWrite) {
  const auto v = pattern(1000, 3);
  ASSERT_TRUE(cb.write(1, v));
  auto a = spy->mem.read(1, 0).value();
  ASSERT_TRUE(cb.write(1, v));
  auto b = spy->mem.read(1, 0).value();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // The first 12 bytes of a sealed sector are its nonce, so this compares the two nonces alone.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 12, b.begin()));
}

TEST_F(CryptoBackendTest, TamperedOrMovedSectorsFailAuthentication) {
  // Two full sectors and one of 100 bytes, sealed to 2 * 65564 + 128 = 131256 bytes.
  const std::size_t n = 2 * 65536 + 100;
  const auto v = pattern(n, 9);
  ASSERT_TRUE(cb.write(1, v));
  const auto sealed = spy->mem.read(1, 0).value();

  struct Case {
    const char* name;
    std::function<void()> tamper;  // leaves block 2 holding the bytes to read
    // The context the reading layer is built with. Only the last case uses one that differs from
    // the writer's.
    std::shared_ptr<const crypto::CryptoContext> key;
  };
  // Writes straight to the memory store, so the layer neither seals these bytes nor learns a
  // length for block 2.
  auto put2 = [&](std::vector<std::uint8_t> bytes) { ASSERT_TRUE(spy->mem.write(2, bytes)); };
  // Works on a fresh copy each time, so one case's change does not carry into the next. Within a
  // sealed sector, offsets 0 to 11 are the nonce, 12 to 27 the tag, and the ciphertext follows.
  auto flip = [&](std::size_t at) {
    auto b = sealed;
    b[at] ^= 0x01;
    put2(b);
  };
  const std::vector<Case> cases = {
      {"nonce", [&] { flip(65564 + 3); }, ctx},
      {"tag", [&] { flip(12); }, ctx},
      {"ciphertext", [&] { flip(2 * 65564 + 50); }, ctx},
      {"copied to another block id", [&] { put2(sealed); }, ctx},
      {"sectors swapped",
       [&] {
         auto b = sealed;
         // A full sealed sector takes 65564 bytes, so this exchanges the first two sectors whole
         // and leaves the short third one in place.
         std::swap_ranges(b.begin(), b.begin() + 65564, b.begin() + 65564);
         put2(b);
       },
       ctx},
      {"truncated", [&] { put2(std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)); }, ctx},
      {"never sealed", [&] { put2(std::vector<std::uint8_t>(sealed.size(), 0)); }, ctx},
      {"wrong master key", [&] { put2(sealed); }, make_ctx(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)spy->mem.free(2);
    c.tamper();
    // The copy under id 1 is only readable as block 1 and only under the right key.
    const std::uint64_t id = std::string_view(c.name) == "wrong master key" ? 1 : 2;
    CryptoBackend reader(spy, c.key);
    // The reader is new and knows no lengths. Registering n first means the reads below work from
    // the real plaintext length and not from a guess.
    ASSERT_TRUE(reader.register_key(id, {}, n));
    auto whole = reader.read(id, n);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), kAuth);
    // The filler is not zero, so the check below can tell a buffer that was cleared from one that
    // was never touched.
    std::vector<std::uint8_t> buf(n, 0xAA);
    auto into = reader.read_into(id, buf);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error(), kAuth);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(n, 0)) << "no bytes come back from a failed read";
  }
}

// Sealing covers a whole sector, so changing a few bytes means reading the sector, opening it,
// patching it and sealing it again. The read counter shows when that round trip happens and when
// it is skipped.
TEST_F(CryptoBackendTest, PartialWriteMergesOneSector) {
  auto v = pattern(200, 4);
  ASSERT_TRUE(cb.write(1, v));
  // Cleared just before the patch, so that the count belongs to that write alone.
  spy->reads = 0;
  const auto patch = pattern(10, 5);
  ASSERT_TRUE(cb.write_at(1, 100, patch));
  EXPECT_EQ(spy->reads, 1);
  // The patch ends at byte 110, inside the 200 already there, so the recorded length must not
  // move.
  EXPECT_EQ(cb.recorded_length(1), 200u);
  std::copy(patch.begin(), patch.end(), v.begin() + 100);
  EXPECT_EQ(read_all(1, 200), v);

  // A whole aligned sector is sealed from the new bytes alone.
  auto big = pattern(3 * 65536, 6);
  ASSERT_TRUE(cb.write(2, big));
  spy->reads = 0;
  const auto sector = pattern(65536, 7);
  // Offset 65536 with 65536 bytes replaces sector 1 exactly, so no old byte survives and nothing
  // needs to be read.
  ASSERT_TRUE(cb.write_at(2, 65536, sector));
  EXPECT_EQ(spy->reads, 0);
  std::copy(sector.begin(), sector.end(), big.begin() + 65536);
  EXPECT_EQ(read_all(2, big.size()), big);
}

// Without a length the layer cannot tell how long the last sector's plaintext is, so it cannot
// merge into a block that already exists. A block the store does not hold is different: it starts
// empty, and a gap before the first written byte reads back as zeros.
TEST_F(CryptoBackendTest, PartialWriteIntoBlockOfUnknownLength) {
  ASSERT_TRUE(spy->mem.write(5, std::vector<std::uint8_t>(300, 1)));  // held, but the layer has no length
  auto r = cb.write_at(5, 100, pattern(10, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "crypto_backend: partial write to block 5 whose length is unknown; recover or resolve it before an "
            "in-place overwrite");

  const auto data = pattern(10, 2);
  ASSERT_TRUE(cb.write_at(6, 100, data));  // not held: a new block
  // The write covers bytes 100 to 109, which makes the value 110 bytes long.
  auto got = read_all(6, 110);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 100), std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 100, got.end()), data);
}

// The chunked-upload pattern (allocate, then pieces whose boundaries fall mid-sector) must treat the
// reserved block as new: its sectors were never sealed, so there is nothing to merge with, even
// when the inner backend already holds room for it.
TEST_F(CryptoBackendTest, ReservedBlockFirstPieceNeedsNoMerge) {
  // Two sectors, the second with 34464 bytes. The cut at 70000 falls 4464 bytes into the second
  // one, so both pieces touch it.
  const std::size_t n = 100000;
  const auto v = pattern(n, 8);
  ASSERT_TRUE(cb.allocate(3, std::vector<std::uint8_t>{1}, n));
  // Written past the layer, so the store holds 100056 zero bytes that were never sealed. Trying to
  // open them as a sector would fail authentication.
  ASSERT_TRUE(spy->mem.write(3, std::vector<std::uint8_t>(*sealed_len(n), 0)));  // room reserved by the inner
  spy->reads = 0;
  ASSERT_TRUE(cb.write_at_with_hint(3, 3, 0, std::span(v).first(70000)));
  EXPECT_EQ(spy->reads, 0) << "nothing sealed yet, nothing to read back";
  ASSERT_TRUE(cb.write_at_with_hint(3, 3, 70000, std::span(v).subspan(70000)));
  EXPECT_EQ(spy->reads, 1) << "the second piece merges with what the first one sealed";
  EXPECT_EQ(read_all(3, n), v);
}

TEST_F(CryptoBackendTest, PersistWithSealsTheFill) {
  // One byte more than a sector, so the fill's result has to be sealed as two sectors.
  const auto v = pattern(65537, 10);
  int calls = 0;
  // The caller's fill gets a zeroed buffer of the plaintext size and never sees the sealed layout.
  // Sealing happens after it returns, which is why the stored length below is 65593.
  ASSERT_TRUE(cb.persist_with(1, v.size(), [&](std::span<std::uint8_t> b) -> BackendStatus {
    ++calls;
    EXPECT_EQ(b.size(), v.size());
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](auto c) { return c == 0; }));
    std::copy(v.begin(), v.end(), b.begin());
    return {};
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stored_len(1), 65593u);
  EXPECT_EQ(cb.recorded_length(1), v.size());
  EXPECT_EQ(read_all(1, v.size()), v);

  // An error from the fill must come back as it is and leave neither a stored block nor a recorded
  // length.
  auto failed = cb.persist_with(2, 10, [](std::span<std::uint8_t>) -> BackendStatus { return backend_error("boom"); });
  EXPECT_EQ(failed.error(), "boom");
  EXPECT_EQ(cb.recorded_length(2), std::nullopt);
  EXPECT_FALSE(spy->mem.contains(2));

  // An inner backend that drops the fill uncalled releases what the fill holds, key included.
  spy->drop_fill = true;
  // The shared pointer is a probe: its count goes back to 1 only when every copy of the fill that
  // captured it is gone.
  auto held = std::make_shared<int>(0);
  // Taken before the call, so the later comparison shows whether a dropped fill still keeps the
  // key context alive.
  const long ctx_refs = ctx.use_count();
  auto refused = cb.persist_with(3, 10, [held](std::span<std::uint8_t>) -> BackendStatus { return {}; });
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ctx.use_count(), ctx_refs);
  EXPECT_EQ(cb.recorded_length(3), std::nullopt);
}

TEST_F(CryptoBackendTest, RecoveryRestoresPlaintextLengths) {
  const std::vector<std::uint8_t> k1{1}, k2{2}, k3{3};
  // The inner store reports on-disk lengths. For block 10, 65593 works back to 65537, and for
  // block 13, 29 works back to 1. No plaintext seals to 20 bytes, so block 11 keeps the raw
  // number.
  spy->recovered = std::vector<RecoveredBlock>{{k1, 10, 65593}, {k2, 11, 20}, {k3, 12, 5000}, {{}, 13, 29}};
  // Block 12's key resolves to itself, so its registered length wins over arithmetic.
  spy->resolver = [&](std::span<const std::uint8_t> k) -> std::optional<ResolvedKey> {
    if (k.size() == 1 && k[0] == 3) return ResolvedKey{12, 4321};
    if (k.size() == 1 && k[0] == 1) return ResolvedKey{99, 1};  // another block: ignored
    return std::nullopt;
  };
  auto sink = std::make_shared<log::CaptureSink>();
  log::replace_for_test(sink);
  auto list = cb.recovered_blocks().value();
  // The capture ends before the checks, so a failing check cannot leave the test sink installed
  // for later tests.
  log::replace_for_test(nullptr);
  // For block 12, arithmetic on 5000 would give 4972, so 4321 shows that the key's registered
  // length was used.
  EXPECT_EQ(list, (std::vector<RecoveredBlock>{{k1, 10, 65537}, {k2, 11, 20}, {k3, 12, 4321}, {{}, 13, 1}}));
  EXPECT_EQ(cb.recorded_length(10), 65537u);
  EXPECT_EQ(cb.recorded_length(11), std::nullopt);
  EXPECT_EQ(cb.recorded_length(12), 4321u);
  auto recs = sink->records();
  // Only block 11 may cause a warning. The other three lengths were settled by the key or by
  // arithmetic.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Warn);
  EXPECT_EQ(recs[0].target, "vantu::storage::crypto_backend");
  EXPECT_EQ(recs[0].message,
            "crypto_backend: could not derive plaintext length on recovery; keeping block, length deferred to "
            "resolve_key on lookup");
  EXPECT_EQ(recs[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"block_id", "11"}, {"on_disk_len", "20"}}));

}

// The last sector can be opened only if its exact plaintext length is known, so a layer that has
// just started depends on resolve_key to learn it. The test follows a length as it is learned,
// used and dropped by free.
TEST_F(CryptoBackendTest, ResolveKeyAndFreeMaintainTheLengthMap) {
  const auto v = pattern(70000, 11);
  ASSERT_TRUE(cb.write(4, v));
  CryptoBackend fresh(spy, ctx);  // as after a restart: no lengths known
  spy->resolver = [](std::span<const std::uint8_t>) { return std::optional<ResolvedKey>(ResolvedKey{4, 70000}); };
  EXPECT_EQ(fresh.resolve_key(std::vector<std::uint8_t>{4}), (ResolvedKey{4, 70000}));
  EXPECT_EQ(fresh.recorded_length(4), 70000u);
  // A read shorter than the value still opens the last sector at its real length.
  std::vector<std::uint8_t> head(65540);
  ASSERT_TRUE(fresh.read_into(4, head));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), v.begin()));

  EXPECT_EQ(fresh.free(4).value(), true);
  EXPECT_EQ(fresh.recorded_length(4), std::nullopt);
  EXPECT_EQ(fresh.free(4).value(), false);

  // With no entry, the requested end is the working length.
  ASSERT_TRUE(cb.write(8, v));
  // Another layer with an empty length map, this time without a resolve_key call before the reads.
  CryptoBackend again(spy, ctx);
  std::vector<std::uint8_t> all(v.size());
  ASSERT_TRUE(again.read_into(8, all));
  EXPECT_EQ(all, v);
  // Taking 65540 as the length would make the last sector 4 bytes long, while 4464 were sealed
  // there, so the tag does not match.
  std::vector<std::uint8_t> shorter(65540);
  EXPECT_EQ(again.read_into(8, shorter).error(), kAuth) << "a guessed length cannot open the last sector";
  EXPECT_EQ(again.read(8, 0).value(), std::vector<std::uint8_t>{});
}

// Most answers come from the inner store, but is_jbof and durable_blocks do not: the spy says true
// and gives one block, and the layer must still say false and give none. Since as_any passes
// through, a search for a backend type finds the spy underneath.
TEST_F(CryptoBackendTest, ForwardedAndConstantAnswers) {
  spy->jbof = true;
  EXPECT_FALSE(cb.is_jbof());
  EXPECT_TRUE(cb.durable_blocks(10).empty());
  EXPECT_EQ(&cb.as_any(), spy.get());
  EXPECT_EQ(backend_as<Spy>(cb), spy.get());
  EXPECT_FALSE(cb.prefers_direct_write());
  EXPECT_EQ(cb.max_block_id(), 41u);
  EXPECT_EQ(cb.block_count(), 99u);
  EXPECT_EQ(cb.shutdown().error(), "inner shutdown");
  EXPECT_EQ(cb.device_status()->num_devices, 1u);
  EXPECT_EQ(cb.capacity(), (Capacity{7, 8}));
  EXPECT_EQ(cb.block_size(), 4096u);
  cb.flush_trims();
  EXPECT_EQ(spy->trims, 1);
  ASSERT_TRUE(cb.write(1, pattern(5, 1)));
  EXPECT_TRUE(cb.contains(1));
  EXPECT_FALSE(cb.contains(2));
}

TEST_F(CryptoBackendTest, InnerErrorsPassThroughUnchanged) {
  auto small = std::make_shared<MemStore>(100, 0);
  CryptoBackend over_small(small, ctx);
  // 80 bytes in one sector need 80 + 28 = 108, just over the 100 available. The error therefore
  // quotes the sealed size.
  auto r = over_small.write(1, pattern(80, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no space: need 108 bytes, have 100 available");
  EXPECT_EQ(over_small.recorded_length(1), std::nullopt) << "a failed whole write records nothing";
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(over_small.read_into(3, buf).error(), "block not found: 3");
}

TEST_F(CryptoBackendTest, ConcurrentBlocks) {
  auto mem = std::make_shared<MemStore>(1ull << 30, 0);
  CryptoBackend shared(mem, ctx);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread has its own range of ids, so no block is shared and only the layer's common
        // state is contended.
        const std::uint64_t id = t * 1000 + i;
        // Sizes go from 1000 to 96000 bytes. Writing each value as two halves makes the second
        // half merge into a sector that the first one sealed.
        const auto v = pattern(1000 + 5000 * i, id);
        if (!shared.write_at(id, 0, std::span(v).first(v.size() / 2)) ||
            !shared.write_at(id, v.size() / 2, std::span(v).subspan(v.size() / 2)))
          ++bad;
        auto got = shared.read(id, v.size());
        if (!got || *got != v) ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// What the layer tracks of a value written piece by piece lives only until the value is whole,
// committed or freed: a long-running server writes millions of values, some of them GiBs.
TEST_F(CryptoBackendTest, WriteProgressEndsWhenTheValueIsWholeCommittedOrFreed) {
  // Three full sectors and one of 5000 bytes, 201608 bytes in all.
  const std::size_t n = 3 * 65536 + 5000;
  const auto v = pattern(n, 12);
  // Pieces in an order that leaves holes until the last one.
  const std::vector<std::pair<std::size_t, std::size_t>> pieces = {
      {70000, 100000}, {0, 30000}, {170000, n - 170000}, {30000, 40000}};
  // Writes the first count pieces in list order. After two of them, bytes 30000 to 69999 and
  // everything from 170000 on are still missing.
  auto write_pieces = [&](std::uint64_t id, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto r = cb.write_at(id, pieces[i].first, std::span(v).subspan(pieces[i].first, pieces[i].second));
      ASSERT_TRUE(r) << r.error();
    }
  };
  struct Case {
    const char* name;
    bool reserve;
    std::size_t pieces;                        // how many of `pieces` are written
    std::function<void(std::uint64_t)> then;  // what the caller does next
    // Set only where every byte was written, since sectors left as holes were never sealed and
    // cannot be read back.
    bool readable;
  };
  const std::vector<Case> cases = {
      {"reserved, every piece written", true, pieces.size(), [](std::uint64_t) {}, true},
      {"no reservation, every piece written", false, pieces.size(), [](std::uint64_t) {}, true},
      {"reserved, holes left, committed", true, 2,
       [&](std::uint64_t id) { ASSERT_TRUE(cb.register_key(id, std::vector<std::uint8_t>{1}, n)); }, false},
      {"reserved, holes left, freed", true, 2, [&](std::uint64_t id) { ASSERT_TRUE(cb.free(id)); }, false},
  };
  std::uint64_t id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    if (c.reserve) {
      ASSERT_TRUE(cb.allocate(id, {}, n));
      // Tracking starts with the reservation, before any byte has arrived.
      EXPECT_TRUE(cb.tracks_progress(id));
    }
    write_pieces(id, c.pieces);
    if (c.pieces < pieces.size()) {
      EXPECT_TRUE(cb.tracks_progress(id));
    }
    // For the cases with holes, this call alone has to end the tracking, because the missing
    // pieces never come.
    c.then(id);
    EXPECT_FALSE(cb.tracks_progress(id));
    if (c.readable) {
      EXPECT_EQ(read_all(id, n), v);
    }
  }

  // A committed value patched inside its length needs nothing tracked; one grown by a piece is
  // tracked until the piece is sealed.
  ASSERT_TRUE(cb.write(id + 1, std::span(v).first(1000)));
  ASSERT_TRUE(cb.write_at(id + 1, 10, std::span(v).subspan(10, 20)));
  EXPECT_FALSE(cb.tracks_progress(id + 1));
  // Grows the value from 1000 to 70000 bytes in one piece, which merges into sector 0 and starts
  // sector 1.
  ASSERT_TRUE(cb.write_at(id + 1, 1000, std::span(v).subspan(1000, 69000)));
  EXPECT_FALSE(cb.tracks_progress(id + 1));
  EXPECT_EQ(read_all(id + 1, 70000), std::vector<std::uint8_t>(v.begin(), v.begin() + 70000));
}

// Chunks of one value written at once from several threads, their boundaries anywhere inside
// sectors, so that neighbouring chunks share a sector and each has to merge with what the other
// sealed there. Every chunk's bytes must survive whatever order the writers interleave in.
TEST(CryptoBackendConcurrency, ChunksSharingSectorsKeepEachOthersBytes) {
  struct Case {
    const char* name;
    bool reserve;  // allocate the value's length first, as an upload does
    bool room;     // the inner backend holds zeroed room for the sealed value, as a file store's chain
    bool hinted;
    // Chunk lengths are drawn from this range, both ends included. The last chunk of a value may
    // be shorter than the minimum.
    std::size_t min_piece, max_piece;
  };
  const std::vector<Case> cases = {
      {"reserved, several chunks per sector", true, false, true, 500, 20000},
      {"reserved with room, several chunks per sector", true, true, true, 500, 20000},
      {"reserved with room, chunks spanning sectors", true, true, false, 20000, 150000},
      {"no reservation, length grows with the chunks", false, false, false, 500, 40000},
  };
  constexpr int kThreads = 6;
  constexpr int kRounds = 30;
  auto mem = std::make_shared<MemStore>(1ull << 32, 0);
  CryptoBackend cb(mem, make_ctx(3));
  // A fixed seed repeats the same values, cuts and chunk order on every run. How the threads
  // interleave still varies.
  std::mt19937_64 rng(20240611);
  std::uint64_t id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      ++id;
      const std::size_t n = 100000 + rng() % 300000;
      const auto v = pattern(n, static_cast<std::uint32_t>(rng()));
      std::vector<std::pair<std::size_t, std::size_t>> chunks;  // offset, length
      for (std::size_t off = 0; off < n;) {
        const std::size_t len = std::min(n - off, c.min_piece + rng() % (c.max_piece - c.min_piece + 1));
        chunks.emplace_back(off, len);
        off += len;
      }
      // Shuffled so that chunks arrive out of order and leave holes for a while, even before the
      // threads mix them further.
      std::shuffle(chunks.begin(), chunks.end(), rng);
      if (c.reserve) {
        ASSERT_TRUE(cb.allocate(id, {}, n));
      }
      if (c.room) {
        // Placed past the layer and after allocate, so the layer has to know by itself that these
        // zeros are not sealed sectors.
        ASSERT_TRUE(mem->write(id, std::vector<std::uint8_t>(*sealed_len(n), 0)));
      }

      std::atomic<std::size_t> next{0};
      // Holds each thread until all six have arrived, so that the first chunks are written at
      // nearly the same moment.
      std::latch start(kThreads);
      // Guards the list of errors. The threads only collect messages, and the checks run on the
      // main thread after the joins.
      std::mutex failed_mu;
      std::vector<std::string> failed;
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&] {
          start.arrive_and_wait();
          // The atomic counter hands each index to exactly one thread, so every chunk is written
          // once and a thread stops when the indexes run out.
          for (std::size_t i; (i = next.fetch_add(1)) < chunks.size();) {
            const auto [off, len] = chunks[i];
            const auto piece = std::span(v).subspan(off, len);
            auto r = c.hinted ? cb.write_at_with_hint(id, 7, off, piece) : cb.write_at(id, off, piece);
            if (!r) {
              std::lock_guard lk(failed_mu);
              failed.push_back(::testing::PrintToString(off) + "+" + ::testing::PrintToString(len) + ": " + r.error());
            }
          }
        });
      }
      // The threads refer to locals of this round and to id, so all of them must finish before the
      // round ends or id changes.
      for (auto& t : ts) t.join();
      ASSERT_EQ(failed, std::vector<std::string>{});
      EXPECT_EQ(cb.recorded_length(id), n);
      EXPECT_FALSE(cb.tracks_progress(id)) << "every sector was sealed, yet the layer still counts holes";
      auto got = cb.read(id, n);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), n);
      // The sizes were checked to be equal just above, so walking v alongside the result cannot
      // run past its end.
      const auto diff = std::mismatch(got->begin(), got->end(), v.begin());
      ASSERT_TRUE(diff.first == got->end())
          << "first wrong byte at " << (diff.first - got->begin()) << " of " << n << ", "
          << std::inner_product(got->begin(), got->end(), v.begin(), std::size_t{0}, std::plus<>(),
                                std::not_equal_to<>())
          << " bytes wrong";
      ASSERT_EQ(mem->read(id, 0).value().size(), sealed_len(n));
      ASSERT_TRUE(cb.free(id));
    }
  }
}

}  // namespace
}  // namespace vantu::storage::crypto_backend
