/*
 * Exercises signing, verification and key parsing, mostly against a fixed clock reading, so that
 * window edges can be tested to the nanosecond. A helper builds a signed message from a known key.
 * The tests then change the length, the time, single bits or the key, and check which error comes
 * back, because the order of the checks is part of the contract. The rest covers key text, the
 * HOME-derived key and the byte comparison.
 */
#include "proto/src/auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/hmac.h>

#include "proto/src/messages.hpp"

namespace vantu_proto {
namespace {

// Holds the bytes 0 to 31 in order, so a swapped or shifted byte would change the parsed key.
const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

AuthKey test_key() { return *AuthKey::from_hex(KEY_HEX); }

// The header is written before the trailer because the MAC is computed over it. The body keeps the
// 0xAB fill.
Bytes signed_message(const AuthKey& key, std::uint64_t ts, std::size_t body_len = 0, std::uint64_t id = 42) {
  Bytes m(HEADER_LEN + body_len + TRAILER_LEN, 0xAB);
  write_header(m.data(), MessageType::Lookup, id);
  write_trailer(key, m, ts);
  return m;
}

constexpr std::uint64_t NOW = 1'700'000'000'000'000'000ULL;

// Recomputes the MAC with OpenSSL's one-shot HMAC over the same 22 bytes, which checks the
// saved-state shortcut against an independent path.
TEST(ProtoAuthMac, MatchesOpenSslHmacOverHeaderAndTimestamp) {
  const AuthKey key = test_key();
  Bytes header(HEADER_LEN);
  write_header(header.data(), MessageType::TcpGetOk, 99);
  // All eight bytes differ, so a reordered timestamp cannot give the same MAC.
  const std::uint64_t ts = 0x0102030405060708ULL;
  std::uint8_t input[22];
  std::memcpy(input, header.data(), 14);
  std::memcpy(input + 14, &ts, 8);
  Mac want{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.bytes().data(), 32, input, sizeof input, want.data(), &len);
  EXPECT_EQ(hmac_sha256_message(key, std::span<const std::uint8_t, 14>(header.data(), 14), ts), want);
}

TEST(ProtoAuthVerify, LengthComesFirst) {
  const AuthKey key = test_key();
  Bytes m = signed_message(key, NOW);
  m.pop_back();  // 53 bytes: too short before any clock or MAC check
  // A clock of 0 is far outside the window for this message, so the length error proves that
  // length is tested before time.
  auto r = verify_message_at(key, m, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtoError::Kind::MessageTooShort);
  EXPECT_EQ(r.error().value(), 53u);

  const Bytes ok = signed_message(key, NOW);
  auto v = verify_message_at(key, ok, NOW);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->size(), 14u);
  EXPECT_EQ(v->data(), ok.data());  // a view, not a copy
}

TEST(ProtoAuthVerify, ClockWindowIsInclusiveBothWays) {
  const AuthKey key = test_key();
  const Bytes m = signed_message(key, NOW);
  for (std::uint64_t now : {NOW + AUTH_WINDOW_NS, NOW - AUTH_WINDOW_NS, NOW}) EXPECT_TRUE(verify_message_at(key, m, now));
  // One nanosecond past the window is the smallest drift that must fail. The text also fixes the
  // order of drift, window and timestamp.
  auto late = verify_message_at(key, m, NOW + AUTH_WINDOW_NS + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "auth: clock drift 60000000001ns exceeds window 60000000000ns (ts_ns=1700000000000000000)");
  // Here the message is stamped ahead of the receiver, so an unsigned subtraction done the wrong
  // way round would show as a wrong drift.
  auto early = verify_message_at(key, m, NOW - AUTH_WINDOW_NS - 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().auth_error().kind(), AuthError::Kind::ClockDrift);
  EXPECT_EQ(early.error().auth_error().drift_ns(), AUTH_WINDOW_NS + 1);
}

// Both the time and the MAC are wrong, and the time must be reported, since it is checked before
// the MAC is computed.
TEST(ProtoAuthVerify, StaleForgeryReportsClockDriftNotBadMac) {
  const AuthKey key = test_key();
  Bytes m = signed_message(key, NOW);
  m.back() ^= 1;
  auto r = verify_message_at(key, m, NOW + 2 * AUTH_WINDOW_NS);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().auth_error().kind(), AuthError::Kind::ClockDrift);
}

TEST(ProtoAuthVerify, EveryHeaderAndTimestampBitIsCoveredAndTheBodyIsNot) {
  const AuthKey key = test_key();
  const Bytes m = signed_message(key, NOW, 20);
  const std::size_t ts_at = m.size() - TRAILER_LEN;
  // Flips one bit in a fresh copy, so every probe differs from the valid message by exactly that
  // bit.
  auto check_bit = [&](std::size_t byte, int bit) {
    Bytes f = m;
    f[byte] ^= static_cast<std::uint8_t>(1u << bit);
    return verify_message_at(key, f, NOW);
  };
  for (std::size_t byte = 0; byte < HEADER_LEN; ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      auto r = check_bit(byte, bit);
      ASSERT_FALSE(r) << byte << ":" << bit;
      EXPECT_EQ(r.error().auth_error().kind(), AuthError::Kind::BadMac);
    }
  for (std::size_t byte = ts_at; byte < ts_at + 8; ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      auto r = check_bit(byte, bit);
      ASSERT_FALSE(r) << byte << ":" << bit;
      const auto k = r.error().auth_error().kind();
      // Which error appears depends on the bit. Flipping bit 35 moves the time by about 34
      // seconds, inside the window, so the MAC fails; bit 36 moves it by about 69 seconds and
      // trips the drift check first.
      EXPECT_TRUE(k == AuthError::Kind::BadMac || k == AuthError::Kind::ClockDrift);
    }
  // One bit per MAC byte is enough to show that each of the 32 bytes takes part in the comparison.
  for (std::size_t byte = ts_at + 8; byte < m.size(); ++byte) EXPECT_FALSE(check_bit(byte, 3));
  // The MAC input is the header and the timestamp only, so a changed body byte leaves the result
  // the same.
  for (std::size_t byte = HEADER_LEN; byte < ts_at; ++byte)
    for (int bit = 0; bit < 8; ++bit) EXPECT_TRUE(check_bit(byte, bit)) << "body byte " << byte;
}

TEST(ProtoAuthVerify, OtherKeyFailsAndReplayWithNewIdFails) {
  const AuthKey key = test_key();
  const AuthKey other = *AuthKey::from_hex(std::string(64, 'f'));
  const Bytes m = signed_message(key, NOW, 0, 5);
  EXPECT_EQ(verify_message_at(other, m, NOW).error().auth_error().kind(), AuthError::Kind::BadMac);
  // Giving the old trailer a new id changes the signed header, so the MAC no longer fits. The id
  // is bound to the trailer.
  Bytes replay = m;
  write_header(replay.data(), MessageType::Lookup, 6);
  EXPECT_EQ(verify_message_at(key, replay, NOW).error().auth_error().kind(), AuthError::Kind::BadMac);
  EXPECT_TRUE(verify_message_at(key, m, NOW));  // the same bytes verify again inside the window
}

// Covers the path through the real clock at both ends, which the fixed readings elsewhere bypass.
TEST(ProtoAuthVerify, SignedNowVerifiesAgainstTheRealClock) {
  const AuthKey key = test_key();
  auto m = encode_empty(key, MessageType::NodeInfo, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 54u);
  EXPECT_TRUE(verify_message(key, *m));
}

// Each row gives a text and either success or the full error message. The rows cover both digit
// cases, trimming, both length errors and bad characters in either half of a pair.
TEST(ProtoAuthKeyText, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nullopt: parses
  };
  std::string mixed = KEY_HEX;
  // Every third character is raised, which changes some of the letters and leaves digits alone, so
  // the result mixes both cases.
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  std::string bad_second = KEY_HEX;
  bad_second[1] = 'x';
  std::string bad_later = KEY_HEX;
  // With two spaces in front, the expected position is still 10, because positions are counted
  // after trimming.
  bad_later[10] = 'Z';
  const std::vector<Case> cases = {
      {KEY_HEX, std::nullopt},
      {"  " + KEY_HEX + "  ", std::nullopt},
      {"\t" + KEY_HEX + "\n", std::nullopt},
      {"\u3000" + KEY_HEX + "\u00a0", std::nullopt},  // Unicode white space is trimmed too
      {mixed, std::nullopt},
      {KEY_HEX.substr(0, 63), "invalid hex in auth key: Odd number of digits"},
      {KEY_HEX.substr(0, 62), "invalid auth key: expected 32 bytes (64 hex chars), got 31"},
      {KEY_HEX + "ab", "invalid auth key: expected 32 bytes (64 hex chars), got 33"},
      {"", "invalid auth key: expected 32 bytes (64 hex chars), got 0"},
      {"g" + KEY_HEX.substr(1), "invalid hex in auth key: Invalid character 'g' at position 0"},
      {bad_second, "invalid hex in auth key: Invalid character 'x' at position 1"},
      {"  " + bad_later, "invalid hex in auth key: Invalid character 'Z' at position 10"},
      {KEY_HEX.substr(0, 30) + "  " + KEY_HEX.substr(32), "invalid hex in auth key: Invalid character ' ' at position 30"},
  };
  for (const auto& c : cases) {
    auto k = AuthKey::from_hex(c.text);
    if (!c.error) {
      ASSERT_TRUE(k) << c.text << ": " << k.error().message();
      // Every accepted spelling must give the same key bytes, not merely parse.
      EXPECT_EQ(k->bytes(), test_key().bytes());
      EXPECT_EQ(k->window_ns(), 60'000'000'000ULL);
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().message(), *c.error) << c.text;
    }
  }
  auto odd = AuthKey::from_hex("abc");
  EXPECT_EQ(odd.error().kind(), AuthError::Kind::KeyHex);
  EXPECT_EQ(odd.error().source(), "Odd number of digits");
  // The first digit is valid, so the error must come from the second one and carry index 1.
  EXPECT_EQ(AuthKey::from_hex("0g").error().debug(), "KeyHex(InvalidHexCharacter { c: 'g', index: 1 })");
}

TEST(ProtoAuthDevKey, DependsOnHomeBytes) {
  const auto slash = derive_loopback_dev_key("/");
  const auto empty = derive_loopback_dev_key("");
  const auto alice = derive_loopback_dev_key("/home/alice");
  EXPECT_NE(slash, empty);
  EXPECT_NE(slash, alice);
  EXPECT_EQ(alice, derive_loopback_dev_key("/home/alice"));

  const char* saved = std::getenv("HOME");
  // Copied before the environment is changed, since the pointer from getenv may no longer be valid
  // afterwards. Later the pointer only tells whether HOME was set.
  const std::string saved_home = saved ? saved : "";
  unsetenv("HOME");
  EXPECT_EQ(loopback_dev_key_home(), "/");
  EXPECT_EQ(AuthKey::development().bytes(), slash);
  setenv("HOME", "", 1);
  EXPECT_EQ(loopback_dev_key_home(), "");
  EXPECT_EQ(AuthKey::development().bytes(), empty);
  // Puts the variable back as it was, unset included, so other tests in this process see the
  // original value. The checks above do not return early, so this line is reached even when one
  // fails.
  if (saved) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

TEST(ProtoAuthConstantTimeEq, ComparesEveryByte) {
  Mac a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_TRUE(constant_time_eq(a, a.data()));
  // Changes one byte at a time, so a comparison that skipped any position would report equality
  // there.
  for (std::size_t i = 0; i < a.size(); ++i) {
    Mac b = a;
    b[i] ^= 0x80;
    EXPECT_FALSE(constant_time_eq(a, b.data())) << i;
  }
}

}  // namespace
}  // namespace vantu_proto
