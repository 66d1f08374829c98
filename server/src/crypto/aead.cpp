#include "server/src/crypto/aead.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vantu::crypto::aead {
namespace {

const EVP_CIPHER* aes256gcm() {
  static const EVP_CIPHER* c = [] {
    const EVP_CIPHER* p = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!p) std::abort();  // a crypto library without AES-GCM cannot run encryption at rest
    return p;
  }();
  return c;
}

// One cipher context per thread, reset after every use: the reset wipes the key schedule, so no
// derived key material outlives the sector operation, and the allocation is not paid per sector.
struct CtxHolder {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CtxHolder() { EVP_CIPHER_CTX_free(p); }
};

EVP_CIPHER_CTX* thread_ctx() {
  thread_local CtxHolder h;
  return h.p;
}

struct ResetOnExit {
  EVP_CIPHER_CTX* c;
  ~ResetOnExit() { EVP_CIPHER_CTX_reset(c); }
};

// OpenSSL takes int lengths; feed long inputs in pieces.
template <class F>
bool in_pieces(std::size_t n, F&& f) {
  constexpr std::size_t kMax = std::size_t{1} << 30;
  for (std::size_t off = 0; off < n;) {
    const std::size_t len = std::min(kMax, n - off);
    if (!f(off, static_cast<int>(len))) return false;
    off += len;
  }
  return true;
}

}  // namespace

std::expected<void, AeadError> seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceLen> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
                                    std::span<std::uint8_t> cipher, std::span<std::uint8_t, kTagLen> tag) {
  if (cipher.size() != plain.size()) std::abort();
  EVP_CIPHER_CTX* c = thread_ctx();
  if (!c) return std::unexpected(AeadError::KeySetup);
  ResetOnExit reset{c};
  if (EVP_EncryptInit_ex(c, aes256gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(AeadError::KeySetup);
  int out = 0;
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &out, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(AeadError::Encrypt);
  if (!in_pieces(plain.size(), [&](std::size_t off, int len) {
        return EVP_EncryptUpdate(c, cipher.data() + off, &out, plain.data() + off, len) == 1;
      }))
    return std::unexpected(AeadError::Encrypt);
  if (EVP_EncryptFinal_ex(c, nullptr, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
    return std::unexpected(AeadError::Encrypt);
  return {};
}

std::expected<void, AeadError> open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceLen> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> cipher,
                                    std::span<const std::uint8_t, kTagLen> tag, std::span<std::uint8_t> plain) {
  if (cipher.size() != plain.size()) std::abort();
  EVP_CIPHER_CTX* c = thread_ctx();
  if (!c) return std::unexpected(AeadError::KeySetup);
  ResetOnExit reset{c};
  if (EVP_DecryptInit_ex(c, aes256gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(AeadError::KeySetup);
  int out = 0;
  bool ok = aad.empty() || EVP_DecryptUpdate(c, nullptr, &out, aad.data(), static_cast<int>(aad.size())) == 1;
  ok = ok && in_pieces(cipher.size(), [&](std::size_t off, int len) {
         return EVP_DecryptUpdate(c, plain.data() + off, &out, cipher.data() + off, len) == 1;
       });
  std::uint8_t t[kTagLen];
  std::memcpy(t, tag.data(), kTagLen);
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), t) == 1;
  ok = ok && EVP_DecryptFinal_ex(c, nullptr, &out) == 1;
  if (!ok) {
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(AeadError::Authentication);
  }
  return {};
}

const char* implementation_name() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace vantu::crypto::aead
