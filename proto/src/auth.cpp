/*
 * Makes and checks the trailer that authenticates a message: an 8-byte timestamp followed by a
 * 32-byte MAC over the header and that timestamp. A key, parsed from hex or derived from HOME, is
 * first turned into two saved SHA-256 states, and every later MAC resumes from copies of them.
 * Signing reads the clock and fills the trailer, so the header must be final by then. Verification
 * goes through length, clock drift and MAC in turn, then returns a view without the trailer.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level SHA-256 API lets contexts live on the stack
#include "proto/src/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vantu_proto {

namespace {

// The header reserves a fixed 112 bytes so that it need not include OpenSSL. A larger context
// would make the memcpy calls below overrun those arrays.
static_assert(sizeof(SHA256_CTX) <= 112, "SHA256_CTX must fit the precomputed state");

// One label shared by every deliverable of a build; changing it changes every development key.
constexpr std::string_view DEV_KEY_LABEL = "vantu loopback development key v1";

// Gives the digit's value, or -1 for anything else: 'b' and 'B' both give 11.
int hex_value(std::uint8_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the Unicode white-space character that starts (or ends) at the edge of `s`, 0 if none.
std::size_t leading_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // Decodes two or three UTF-8 bytes. C2 A0 gives 0x02 << 6 | 0x20 = 0xA0, the no-break space. If
  // the text is too short the result is 0, which matches no white space, so a cut-off sequence is
  // left in place.
  auto cp_at = [&](std::size_t len) -> std::uint32_t {
    if (s.size() < len) return 0;
    std::uint32_t cp = 0;
    if (len == 2) cp = (b0 & 0x1F) << 6 | (static_cast<std::uint8_t>(s[1]) & 0x3F);
    if (len == 3)
      cp = (b0 & 0x0F) << 12 | (static_cast<std::uint8_t>(s[1]) & 0x3F) << 6 | (static_cast<std::uint8_t>(s[2]) & 0x3F);
    return cp;
  };
  if ((b0 & 0xE0) == 0xC0) {
    const auto cp = cp_at(2);
    return (cp == 0x85 || cp == 0xA0) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0) {
    const auto cp = cp_at(3);
    const bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                    cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return ws ? 3 : 0;
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto last = static_cast<std::uint8_t>(s.back());
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  // Tries the last two, then the last three bytes as one character. The length must match exactly:
  // for "a b" the last two bytes start with a space, but that is 1 byte long, not 2, so nothing is
  // trimmed.
  for (std::size_t len : {2u, 3u}) {
    if (s.size() >= len && leading_space(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Each round removes at least one byte, so both loops end, on all-white text with an empty view.
// The result points into the caller's text.
std::string_view trim_unicode(std::string_view s) noexcept {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// Copies the bytes instead of casting the array, which keeps the access well defined and leaves
// the shared state unchanged.
SHA256_CTX load_ctx(const std::array<unsigned char, 112>& raw) noexcept {
  SHA256_CTX c;
  std::memcpy(&c, raw.data(), sizeof c);
  return c;
}

}  // namespace

AuthKey AuthKey::from_bytes(const std::array<std::uint8_t, AUTH_KEY_LEN>& key) noexcept {
  AuthKey k;
  k.key_ = key;
  k.precompute();
  return k;
}

// HMAC starts both hashes with a 64-byte block: the key padded with zeros, XORed with 0x36 or
// 0x5C. The key fills 32 bytes, so the rest keep the plain pad value. Exactly one block is fed in,
// so each saved context has that block fully processed.
void AuthKey::precompute() noexcept {
  std::array<std::uint8_t, SHA256_CBLOCK> ipad{}, opad{};
  ipad.fill(0x36);
  opad.fill(0x5C);
  for (std::size_t i = 0; i < AUTH_KEY_LEN; ++i) {
    ipad[i] ^= key_[i];
    opad[i] ^= key_[i];
  }
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, ipad.data(), ipad.size());
  std::memcpy(inner_.data(), &c, sizeof c);
  SHA256_Init(&c);
  SHA256_Update(&c, opad.data(), opad.size());
  std::memcpy(outer_.data(), &c, sizeof c);
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
}

// The saved contexts are enough to compute MACs without the key, so they are wiped along with it.
// Copies hold their own arrays and wipe them when they are destroyed.
AuthKey::~AuthKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(inner_.data(), inner_.size());
  OPENSSL_cleanse(outer_.data(), outer_.size());
}

// Errors have a fixed order: an odd length first, then the first bad character, and the byte count
// last. So "abc" reports its length, and a text with a bad digit reports that digit even if it is
// also too short. Positions count from the start of the trimmed text.
std::expected<AuthKey, AuthError> AuthKey::from_hex(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  using Hex = AuthError::HexError;
  if (t.size() % 2 != 0) return std::unexpected(AuthError::key_hex(Hex{Hex::Kind::OddLength, 0, 0}));
  std::array<std::uint8_t, AUTH_KEY_LEN> key{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const auto a = static_cast<std::uint8_t>(t[i]);
    const auto b = static_cast<std::uint8_t>(t[i + 1]);
    const int hi = hex_value(a);
    if (hi < 0) return std::unexpected(AuthError::key_hex(Hex{Hex::Kind::InvalidCharacter, a, i}));
    const int lo = hex_value(b);
    if (lo < 0) return std::unexpected(AuthError::key_hex(Hex{Hex::Kind::InvalidCharacter, b, i + 1}));
    // Digits beyond the array are checked and counted but not stored, so the error can give the
    // real size: 66 digits report 33 bytes.
    if (n < AUTH_KEY_LEN) key[n] = static_cast<std::uint8_t>(hi << 4 | lo);
    ++n;
  }
  if (n != AUTH_KEY_LEN) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(AuthError::key_length(n));
  }
  AuthKey k = from_bytes(key);
  OPENSSL_cleanse(key.data(), key.size());
  return k;
}

// Reads HOME on every call, so a key made after the variable changes differs from an earlier one.
AuthKey AuthKey::development() {
  auto key = derive_loopback_dev_key(loopback_dev_key_home());
  AuthKey k = from_bytes(key);
  OPENSSL_cleanse(key.data(), key.size());
  return k;
}

// The 22 input bytes and the 32-byte inner digest each fit in one block with their padding, so
// each hash needs one more compression. It works on local copies of the saved states, which is why
// threads can share a key.
Mac AuthKey::mac(const std::uint8_t* header14, std::uint64_t ts_ns) const noexcept {
  std::uint8_t input[HEADER_LEN + 8];
  std::memcpy(input, header14, HEADER_LEN);
  // Copies the integer as it lies in memory, which gives the little-endian form on a little-endian
  // host.
  std::memcpy(input + HEADER_LEN, &ts_ns, 8);
  Mac inner_digest{};
  SHA256_CTX c = load_ctx(inner_);
  SHA256_Update(&c, input, sizeof input);
  SHA256_Final(inner_digest.data(), &c);
  Mac out{};
  c = load_ctx(outer_);
  SHA256_Update(&c, inner_digest.data(), inner_digest.size());
  SHA256_Final(out.data(), &c);
  return out;
}

std::expected<std::uint64_t, AuthError> now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative second count would turn into a huge unsigned time, so it is refused before the
  // conversion.
  if (ts.tv_sec < 0) return std::unexpected(AuthError::bad_clock());
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

Mac hmac_sha256_message(const AuthKey& key, std::span<const std::uint8_t, HEADER_LEN> header,
                        std::uint64_t ts_ns) noexcept {
  return key.mac(header.data(), ts_ns);
}

void write_trailer(const AuthKey& key, std::span<std::uint8_t> message, std::uint64_t ts_ns) noexcept {
  // A shorter message would make the trailer offset run below the start of the buffer. This is a
  // caller's error rather than bad input, so the process stops. At the minimum of 54 bytes the
  // trailer starts at 14, right after the header.
  if (message.size() < MIN_MESSAGE_LEN) std::abort();
  std::uint8_t* t = message.data() + message.size() - TRAILER_LEN;
  std::memcpy(t, &ts_ns, 8);
  const Mac m = key.mac(message.data(), ts_ns);
  std::memcpy(t + 8, m.data(), MAC_LEN);
}

std::expected<void, ProtoError> sign_message(const AuthKey& key, std::span<std::uint8_t> message) noexcept {
  const auto now = now_ns();
  if (!now) return std::unexpected(ProtoError::auth(now.error()));
  write_trailer(key, message, *now);
  return {};
}

bool constant_time_eq(const Mac& a, const std::uint8_t* b) noexcept {
  std::uint32_t all = 1;
  for (std::size_t i = 0; i < MAC_LEN; ++i) {
    // eq is 1 when the bytes match, computed without a branch, then hidden from the optimiser so
    // it cannot turn the loop into an early-exit comparison.
    std::uint32_t diff = static_cast<std::uint32_t>(a[i] ^ b[i]);
    // For equal bytes diff is 0, so the top bit is 0 and eq is 1. For diff = 0x80 the negated
    // value is 0xFFFFFF80, its top bit is set, and eq is 0.
    std::uint32_t eq = ((diff | (0u - diff)) >> 31) ^ 1u;
    __asm__ __volatile__("" : "+r"(eq));
    all &= eq;
  }
  __asm__ __volatile__("" : "+r"(all));
  return all == 1;
}

// The check works for any clock reading, which lets tests choose the time. The returned view
// shares the caller's buffer and lasts only as long as that buffer does.
std::expected<ByteView, ProtoError> verify_message_at(const AuthKey& key, ByteView message,
                                                      std::uint64_t now) noexcept {
  const std::size_t len = message.size();
  if (len < MIN_MESSAGE_LEN) return std::unexpected(ProtoError::message_too_short(len));
  const std::uint8_t* trailer = message.data() + len - TRAILER_LEN;
  std::uint64_t ts;
  std::memcpy(&ts, trailer, 8);
  // Subtracts the smaller from the larger, since unsigned subtraction the other way would wrap. A
  // drift of exactly the window still passes.
  const std::uint64_t drift = now > ts ? now - ts : ts - now;
  if (drift > key.window_ns())
    return std::unexpected(ProtoError::auth(AuthError::clock_drift(ts, drift, key.window_ns())));
  const Mac expected = key.mac(message.data(), ts);
  if (!constant_time_eq(expected, trailer + 8)) return std::unexpected(ProtoError::auth(AuthError::bad_mac()));
  return message.first(len - TRAILER_LEN);
}

std::expected<ByteView, ProtoError> verify_message(const AuthKey& key, ByteView message) noexcept {
  // Checked before the clock is read, so a short message is reported as short even when the clock
  // is unusable.
  if (message.size() < MIN_MESSAGE_LEN) return std::unexpected(ProtoError::message_too_short(message.size()));
  const auto now = now_ns();
  if (!now) return std::unexpected(ProtoError::auth(now.error()));
  return verify_message_at(key, message, *now);
}

// A HOME that is set but empty stays empty and gives another key than an unset one. The value is
// copied because a later change to the environment can invalidate the pointer.
std::string loopback_dev_key_home() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string("/");
}

std::array<std::uint8_t, AUTH_KEY_LEN> derive_loopback_dev_key(std::string_view home) {
  std::array<std::uint8_t, AUTH_KEY_LEN> out{};
  unsigned int len = 0;
  // The label serves as the HMAC key and the home path as the data, so equal paths give equal keys
  // and the 32-byte digest becomes the key itself.
  HMAC(EVP_sha256(), DEV_KEY_LABEL.data(), static_cast<int>(DEV_KEY_LABEL.size()),
       reinterpret_cast<const unsigned char*>(home.data()), home.size(), out.data(), &len);
  if (len != AUTH_KEY_LEN) std::abort();
  return out;
}

}  // namespace vantu_proto
