// Test values for the e2e suites.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantu::e2e {

// Every byte depends on the seed and its offset, so a value from another key, an old version or a
// shifted read never compares equal. Eight bytes per step of a xorshift generator: tens of MiB are
// made cheaply even under the sanitizers.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> b(n);
  std::uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return b;
}

}  // namespace vantu::e2e
