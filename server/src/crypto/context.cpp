/*
 * Builds the immutable, shared cipher context from the master key, logging the AES implementation
 * first.
 */
#include "server/src/crypto/context.hpp"

#include "common/src/log.hpp"
#include "server/src/crypto/aead.hpp"

namespace vantu::crypto::context {

std::shared_ptr<const CryptoContext> CryptoContext::create(std::span<const std::uint8_t, key::kKeyLen> master_key,
                                                           const std::optional<std::string>&) {
  vantu::log::info("vantu::crypto::context", "Using software AES-256-GCM",
                   {{"implementation", aead::implementation_name()}});
  // make_shared needs a public constructor, so that constructor takes a Private tag whose name
  // outside code cannot use.
  return std::make_shared<const CryptoContext>(Private{}, master_key);
}

}  // namespace vantu::crypto::context
