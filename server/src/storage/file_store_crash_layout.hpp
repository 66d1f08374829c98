// What the crash-test writer and the test agree on: the shard set, the slot size and the bytes
// and key of every value, all derived from small numbers so both sides can rebuild them.
#pragma once

#include <string>
#include <vector>

#include "server/src/storage/file_store.hpp"
#include "server/src/storage/file_store_test_util.hpp"

namespace vantu::storage::filestore::crash {

inline constexpr std::uint64_t kSlotSize = (16 << 10) + 544;
inline constexpr std::uint64_t kPayload = kSlotSize - 544;
inline constexpr std::uint64_t kFirstValues = 200;

inline std::vector<ShardSpec> shard_specs(const std::string& dir) {
  return {{dir + "/a/shard0.dat", kHeaderSize + 1536 * kSlotSize},
          {dir + "/b/shard1.dat", kHeaderSize + 1536 * kSlotSize}};
}

// Mixed sizes: empty, tiny, slot boundaries and multi-slot values.
inline std::uint64_t value_size(std::uint64_t seed) {
  constexpr std::uint64_t P = kPayload;
  const std::uint64_t fixed[] = {0, 1, P - 1, P, P + 1, 2 * P, 3 * P + 5};
  return seed % 3 == 0 ? fixed[(seed / 3) % 7] : (seed * 7919) % (6 * P) + 1;
}

inline std::vector<std::uint8_t> value(std::uint64_t seed) { return testing::pattern(seed, value_size(seed)); }

inline std::vector<std::uint8_t> key(std::uint64_t id) {
  const std::string k = "crash-key-" + std::to_string(id);
  return {k.begin(), k.end()};
}

}  // namespace vantu::storage::filestore::crash
