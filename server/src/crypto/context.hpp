// The shared cipher context of encryption at rest: one copy of the master key, held by the
// encryption layer and by every sealed fill in flight, wiped when the last holder lets go.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/src/crypto/key.hpp"

namespace vantu::crypto::context {

class CryptoContext {
  struct Private {};

 public:
  // Copies the key. The offload device name is accepted and ignored: sealing always uses the
  // software AES-256-GCM implementation, which is logged once here.
  static std::shared_ptr<const CryptoContext> create(std::span<const std::uint8_t, key::kKeyLen> master_key,
                                                     const std::optional<std::string>& offload_device = std::nullopt);

  CryptoContext(Private, std::span<const std::uint8_t, key::kKeyLen> master_key) : key_(master_key) {}
  CryptoContext(const CryptoContext&) = delete;
  CryptoContext& operator=(const CryptoContext&) = delete;

  std::span<const std::uint8_t, key::kKeyLen> master_key() const { return key_.bytes(); }
  key::BlockKey block_key(std::uint64_t block_id) const { return key::derive_block_key(key_.bytes(), block_id); }

 private:
  key::MasterKey key_;  // wiped by its destructor
};

}  // namespace vantu::crypto::context

namespace vantu::crypto {
using context::CryptoContext;
}
