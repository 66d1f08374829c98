// Feeds arbitrary bytes to every on-drive decoder: none may read past its page or allocate
// from an unchecked count, whatever a damaged drive holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/src/storage/jbof/btree.hpp"
#include "server/src/storage/jbof/journal.hpp"
#include "server/src/storage/jbof/registry.hpp"
#include "server/src/storage/jbof/superblock.hpp"

using namespace vantu::storage::jbof;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> page(4096, 0);
  std::memcpy(page.data(), data, size < page.size() ? size : page.size());
  (void)Superblock::decode(data, size);
  (void)check_compat(page.data());
  (void)Superblock::looks_current(page.data());
  (void)FailureRegistry::decode(std::span<const std::uint8_t>(page.data(), kRegistryBytes));
  if (auto n = decode_node(page.data(), 1)) {
    std::vector<std::uint8_t> out(4096);
    encode_node(*n, out.data());
  }
  (void)decode_record(page.data());
  return 0;
}
