// Allocation bounds of decoding and verification, measured with a counting global operator new
// (this program only).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new is malloc here, by design
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "proto/src/messages.hpp"

namespace {
// Shared by the replaced allocation functions and the tests. The counters are atomic because an
// allocation can come from another thread, and the flag keeps allocations outside a measured scope
// out of them.
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_count{0};
std::atomic<std::size_t> g_largest{0};

// Runs inside operator new, so it must not allocate itself, or it would call itself without end.
// Relaxed order is enough, since the values are plain statistics that guard no other data.
void note(std::size_t n) {
  if (!g_tracking.load(std::memory_order_relaxed)) return;
  g_count.fetch_add(1, std::memory_order_relaxed);
  std::size_t prev = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads prev with the current maximum, so the loop ends once n is stored or
  // a larger value is found. With 100 stored, n = 80 leaves at once and n = 200 replaces it.
  while (n > prev && !g_largest.compare_exchange_weak(prev, n, std::memory_order_relaxed)) {
  }
}

// Measures one scope: the counters are reset before the flag goes up, and the destructor only
// lowers the flag, so the results can still be read afterwards. Scopes must not nest, because an
// inner one would reset the counts and end the measurement early.
struct Tracking {
  Tracking() {
    g_count = 0;
    g_largest = 0;
    g_tracking = true;
  }
  ~Tracking() { g_tracking = false; }
};
}  // namespace

void* operator new(std::size_t n) {
  note(n);
  // malloc(0) may return null, which would look like exhaustion, so a zero-byte request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is noted once.
void* operator new[](std::size_t n) { return operator new(n); }
// Every delete form below must end in free, because the memory comes from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vantu_proto {
namespace {

// Builds header and body without a trailer, the form decode receives here. No signature is needed,
// since these tests skip verification.
Bytes message_with_body(MessageType t, const Bytes& body) {
  Bytes m(HEADER_LEN + body.size());
  write_header(m.data(), t, 1);
  std::copy(body.begin(), body.end(), m.begin() + HEADER_LEN);
  return m;
}

// Appends the value's eight bytes in the host's own order.
void put_u64(Bytes& b, std::uint64_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + 8);
}

TEST(ProtoDecodeAllocation, ForgedCountReservesAtMostOneMiB) {
  struct Case {
    const char* name;
    MessageType type;
    std::size_t cap;
    std::function<bool(ByteView)> decode;
    Bytes body;
  };
  auto forged_exists = [] {
    Bytes b;
    // A count of 2^60 cannot be backed by any input, so reserving for it up front would break the
    // limit or fail outright.
    put_u64(b, 1ULL << 60);
    for (int i = 0; i < 1000; ++i) put_u64(b, 0);  // 1000 empty keys, then the input ends
    return b;
  };
  auto forged_exists_ok = [] {
    Bytes b;
    put_u64(b, 1ULL << 60);
    b.resize(b.size() + 4 * 1024 * 1024, 1);  // 4 Mi booleans: the count fails at the end
    return b;
  };
  auto forged_batch = [] {
    Bytes b;
    put_u64(b, 7);
    put_u64(b, 1ULL << 60);
    // Each entry takes 36 bytes: an 8-byte key length, here zero, and 28 further bytes.
    b.resize(b.size() + 36 * 100, 0);  // 100 entries with empty keys
    return b;
  };
  auto forged_endpoints = [] {
    Bytes b;
    put_u64(b, 0);  // empty node_id
    put_u64(b, 1ULL << 60);
    for (int i = 0; i < 100000; ++i) put_u64(b, 0);
    return b;
  };
  // Counts the remaining bytes could hold at the smallest element size, but whose elements are
  // larger: only the reservation cap keeps memory to what has arrived.
  auto plausible_exists = [] {
    Bytes b;
    put_u64(b, 1'900'000);  // 30 MB of spans if trusted
    // The 30000 keys take 520 bytes each, about 15.6 MB. At 8 bytes for an empty key that could
    // hold 1.95 million keys, so the claimed 1.9 million cannot be refused from the length alone.
    for (int i = 0; i < 30000; ++i) {
      put_u64(b, 512);
      b.resize(b.size() + 512, 'k');
    }
    return b;
  };
  auto plausible_batch = [] {
    Bytes b;
    put_u64(b, 7);
    // The 16 bytes taken off are the two integers before the entries; 36 is the size of an entry
    // with an empty key.
    put_u64(b, (BODY_CAP_BATCH - 16) / 36);
    for (int i = 0; i < 1900; ++i) {
      put_u64(b, 512);
      b.resize(b.size() + 512 + 28, 'k');
    }
    return b;
  };
  const std::vector<Case> cases = {
      {"Exists plausible count", MessageType::Exists, BODY_CAP_TCP,
       [](ByteView m) { return decode<ExistsRequest>(m, BODY_CAP_TCP).has_value(); }, plausible_exists()},
      {"BatchRead plausible count", MessageType::BatchRead, BODY_CAP_BATCH,
       [](ByteView m) { return decode<BatchRequest>(m, BODY_CAP_BATCH).has_value(); }, plausible_batch()},
      {"Exists keys", MessageType::Exists, BODY_CAP_TCP,
       [](ByteView m) { return decode<ExistsRequest>(m, BODY_CAP_TCP).has_value(); }, forged_exists()},
      {"ExistsOk booleans", MessageType::ExistsOk, BODY_CAP_TCP,
       [](ByteView m) { return decode<ExistsResponse>(m, BODY_CAP_TCP).has_value(); }, forged_exists_ok()},
      {"BatchRead entries", MessageType::BatchRead, BODY_CAP_BATCH,
       [](ByteView m) { return decode<BatchRequest>(m, BODY_CAP_BATCH).has_value(); }, forged_batch()},
      {"NodeInfoOk endpoints", MessageType::NodeInfoOk, BODY_CAP_TCP,
       [](ByteView m) { return decode<NodeInfoResponse>(m, BODY_CAP_TCP).has_value(); }, forged_endpoints()},
  };
  // The message is built before tracking starts, as its own buffer can exceed the limit. The limit
  // applies to the largest single request, not to the sum.
  for (const auto& c : cases) {
    const Bytes m = message_with_body(c.type, c.body);
    bool ok;
    {
      Tracking t;
      ok = c.decode(m);
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_LE(g_largest.load(), MAX_PREALLOC_BYTES) << c.name;
  }
  auto r = decode<ExistsRequest>(message_with_body(MessageType::Exists, forged_exists()), BODY_CAP_TCP);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtoError::Kind::Serialization);
}

// The counterpart to the forged counts: capping the first reservation must not turn into a cap on
// how many elements a valid message may hold.
TEST(ProtoDecodeAllocation, GenuineLargeSequencesStillDecode) {
  // Two million keys present for real: growth follows the elements that arrive.
  Bytes b;
  const std::size_t n = 2'000'000;
  put_u64(b, n);
  b.resize(b.size() + n, 1);
  auto r = decode<ExistsResponse>(message_with_body(MessageType::ExistsOk, b), BODY_CAP_TCP);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->present.size(), n);
}

TEST(ProtoVerifyAllocation, VerificationAndHeaderParsingAllocateNothing) {
  const AuthKey key = *AuthKey::from_hex(std::string(64, 'a'));
  auto m = encode(key, MessageType::TcpGetOk, 3, TcpGetResponse{1, as_bytes("value")});
  ASSERT_TRUE(m);
  // Changing the last MAC byte sends verification down its failure path after the full MAC
  // computation, so building the error is measured as well.
  Bytes bad = *m;
  bad.back() ^= 1;
  std::size_t count;
  {
    Tracking t;
    // Failures abort instead of using test macros, whose own allocations could be counted inside
    // the tracked scope.
    for (int i = 0; i < 100; ++i) {
      auto v = verify_message(key, *m);
      if (!v || !parse_message_header(*v)) std::abort();
      if (verify_message(key, bad)) std::abort();
    }
    count = g_count.load();
  }
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace vantu_proto
