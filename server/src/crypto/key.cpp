/*
 * Turns master key text into raw bytes and derives everything else from them with one HMAC-SHA256
 * routine. The environment value, if set, replaces the configured text first, and parsing then
 * checks that text and decodes it. From the resulting key come a short check value and, through
 * HKDF, a separate key for each block id. Working copies of key material are wiped once used, and
 * failures inside the digest library end the process instead of returning an unusable key.
 */
#include "server/src/crypto/key.hpp"
#include "common/src/text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vantu::crypto::key {

// OPENSSL_cleanse is used because a plain memset on memory that is about to die may be removed by
// the optimiser.
void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

MasterKey::MasterKey(std::span<const std::uint8_t, kKeyLen> bytes) { std::memcpy(bytes_.data(), bytes.data(), kKeyLen); }

std::string KeyError::message() const {
  switch (kind_) {
    case Kind::Missing: return "crypto.master_key_hex is required when crypto is enabled";
    case Kind::BadLength:
      return fmt::format("crypto.master_key_hex must be exactly 64 hex characters (32 bytes), got {}", length_);
    case Kind::NonUtf8: return "crypto.master_key_hex contains non-UTF-8";
    case Kind::NonHex: return "crypto.master_key_hex contains non-hex character";
    case Kind::EnvInvalid:
      return fmt::format("{} is set but empty or not valid text; set it to the master key or unset it", kMasterKeyEnv);
  }
  // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
  std::abort();
}

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether two bytes, taken on their own, are valid UTF-8: two ASCII characters or one two-byte
// sequence. Anything else (a longer sequence cut short, a stray continuation byte) is not.
bool pair_is_utf8(unsigned char a, unsigned char b) {
  if (a < 0x80) return b < 0x80;
  return a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

const EVP_MD* sha256() {
  // Fetched once, on first use, and kept for the life of the process. Initialisation of a
  // function-local static is thread-safe, so concurrent first callers are fine.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) std::abort();  // a crypto library without SHA-256 cannot run this server
    return m;
  }();
  return md;
}

// Owns one digest context and frees it on scope exit. Copying is disabled because two owners would
// free the same context twice.
struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  MdCtx() { if (!p) std::abort(); }
  ~MdCtx() { EVP_MD_CTX_free(p); }
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;
};

// HMAC-SHA256 built on the digest directly: fewer allocations and no per-call algorithm lookup,
// which matters because a block key is derived for every 64 KiB sector sealed or opened.
void hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> msg,
                 std::uint8_t out[32]) {
  constexpr std::size_t kBlock = 64;
  std::uint8_t k0[kBlock] = {};
  std::uint8_t pad[kBlock];
  std::uint8_t inner[32];
  MdCtx ctx;
  bool ok = true;
  // HMAC takes a key of at most one 64-byte block. A longer key is replaced by its 32-byte digest,
  // and the zeros already in k0 serve as padding in both cases.
  if (key.size() > kBlock) {
    unsigned int len = 0;
    ok = EVP_DigestInit_ex(ctx.p, sha256(), nullptr) && EVP_DigestUpdate(ctx.p, key.data(), key.size()) &&
         EVP_DigestFinal_ex(ctx.p, k0, &len);
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x36;
  unsigned int len = 0;
  ok = ok && EVP_DigestInit_ex(ctx.p, sha256(), nullptr) && EVP_DigestUpdate(ctx.p, pad, kBlock);
  // Feeding the parts one after another gives the same digest as hashing them joined, without
  // building a joined buffer. Empty parts are skipped, as their pointer may be null.
  for (auto part : msg) ok = ok && (part.empty() || EVP_DigestUpdate(ctx.p, part.data(), part.size()));
  ok = ok && EVP_DigestFinal_ex(ctx.p, inner, &len);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x5c;
  // The output is first written here, after all message parts have been read. A caller may
  // therefore pass the same buffer as message and output, which hkdf_sha256 does.
  ok = ok && EVP_DigestInit_ex(ctx.p, sha256(), nullptr) && EVP_DigestUpdate(ctx.p, pad, kBlock) &&
       EVP_DigestUpdate(ctx.p, inner, sizeof inner) && EVP_DigestFinal_ex(ctx.p, out, &len);
  wipe(k0, sizeof k0);
  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
  // SHA-256 over memory cannot fail short of memory corruption; these operations are documented
  // as unable to fail, so a failure is a broken invariant.
  if (!ok) std::abort();
}

}  // namespace

// The length is checked first, then each pair for UTF-8 and then for hex digits, so the first bad
// pair decides the error. A two-byte character lying within one pair gives NonHex, while one split
// across two pairs gives NonUtf8.
std::expected<MasterKey, KeyError> parse_master_key_hex(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(KeyError(KeyError::Kind::Missing));
  const std::string& s = *text;
  if (s.size() != 64) return std::unexpected(KeyError(KeyError::Kind::BadLength, s.size()));
  MasterKey key;
  auto out = key.mutable_bytes();
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    const auto a = static_cast<unsigned char>(s[2 * i]);
    const auto b = static_cast<unsigned char>(s[2 * i + 1]);
    // `key` wipes whatever was decoded so far when it goes out of scope on these paths.
    if (!pair_is_utf8(a, b)) return std::unexpected(KeyError(KeyError::Kind::NonUtf8));
    const int hi = hex_value(a), lo = hex_value(b);
    if (hi < 0 || lo < 0) return std::unexpected(KeyError(KeyError::Kind::NonHex));
    // The first digit is the high half: "a7" becomes 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// An unset variable leaves the configured text alone, and one that is empty, blank or not UTF-8 is
// an error. Surrounding whitespace is trimmed, but length and digits are left to
// parse_master_key_hex.
std::expected<void, KeyError> master_key_from_env(std::optional<std::string>& configured,
                                                  const std::optional<std::string>& env_value) {
  if (!env_value) return {};
  const std::string& v = *env_value;
  if (!vantu::text::valid_utf8(v)) return std::unexpected(KeyError(KeyError::Kind::EnvInvalid));
  std::size_t b = 0, e = v.size();
  while (b < e && is_space(v[b])) ++b;
  while (e > b && is_space(v[e - 1])) --e;
  if (b == e) return std::unexpected(KeyError(KeyError::Kind::EnvInvalid));
  // Cleared before the assignment, which could otherwise release the old buffer with the key text
  // still in it.
  if (configured) wipe(configured->data(), configured->size());
  configured = v.substr(b, e - b);
  return {};
}

std::expected<void, KeyError> master_key_from_env(std::optional<std::string>& configured) {
  const char* raw = std::getenv(kMasterKeyEnv);
  std::optional<std::string> env;
  if (raw) env.emplace(raw);
  auto r = master_key_from_env(configured, env);
  if (env) wipe(env->data(), env->size());
  return r;
}

std::array<std::uint8_t, kKeyCheckLen> key_check_value(const MasterKey& key) {
  std::uint8_t tag[32];
  hmac_sha256(key.bytes(),
              {std::span(reinterpret_cast<const std::uint8_t*>(kKeyCheckLabel), sizeof(kKeyCheckLabel) - 1)}, tag);
  std::array<std::uint8_t, kKeyCheckLen> out;
  std::memcpy(out.data(), tag, kKeyCheckLen);
  return out;
}

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // The block counter is one byte and starts at 1, so at most 255 blocks of 32 bytes, 8160 in all,
  // can be produced.
  if (out.size() > 255 * 32) std::abort();
  std::uint8_t prk[32];
  hmac_sha256(salt, {ikm}, prk);  // an empty salt pads to the same HMAC key as 32 zero bytes
  std::uint8_t t[32];
  std::size_t have = 0, t_len = 0;
  for (std::uint8_t counter = 1; have < out.size(); ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    const std::uint8_t c[1] = {counter};
    // In the first round t_len is 0, so the previous block adds nothing to the message.
    hmac_sha256(prk, {std::span<const std::uint8_t>(t, t_len), info, c}, t);
    t_len = 32;
    // The last block may be used in part: a 40-byte output takes 32 bytes and then 8.
    const std::size_t n = std::min<std::size_t>(32, out.size() - have);
    std::memcpy(out.data() + have, t, n);
    have += n;
  }
  wipe(prk, sizeof prk);
  wipe(t, sizeof t);
}

BlockKey derive_block_key(std::span<const std::uint8_t, kKeyLen> master, std::uint64_t block_id) {
  std::uint8_t info[8];
  // The id is written lowest byte first whatever the machine's byte order, so 258 becomes 2, 1 and
  // six zeros. Changing this order would change every derived key.
  for (int i = 0; i < 8; ++i) info[i] = static_cast<std::uint8_t>(block_id >> (8 * i));
  BlockKey k;
  hkdf_sha256({}, master, info, k.bytes);
  return k;
}

std::expected<std::string, std::string> generate_master_key_hex() {
  std::uint8_t raw[kKeyLen];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
  // continues until all 32 are filled.
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      wipe(raw, sizeof raw);
      return std::unexpected(std::string("random number generation failed"));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    // High half first and in lowercase, the order in which parse_master_key_hex reads the digits
    // back.
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 15];
  }
  wipe(raw, sizeof raw);
  return out;
}

}  // namespace vantu::crypto::key
