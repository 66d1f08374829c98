/*
 * Checks binary_size() at unit boundaries, one below them and at both ends of the 64-bit range.
 * GiB - 1 stays in MiB with 1023 whole units and a truncated tenth of 9, while 4 MiB + 1 shows
 * "4.0" because its remainder is not zero.
 */
#include "common/src/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace vantu::text {
namespace {

TEST(BinarySize, WholeUnitsExactAndFractionsTruncated) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {999, "999 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {4096, "4 KiB"},
      {MiB - 1, "1023.9 KiB"},
      {2 * MiB, "2 MiB"},
      {4 * MiB, "4 MiB"},
      {4 * MiB + 1, "4.0 MiB"},
      {GiB - 1, "1023.9 MiB"},
      {GiB, "1 GiB"},
      {3 * GiB / 2, "1.5 GiB"},
      {8 * GiB, "8 GiB"},
      {GiB * 1024 * 1024 * 1024 * 3, "3 EiB"},
      {std::numeric_limits<std::uint64_t>::max(), "15.9 EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(binary_size(n), want) << n;
}

}  // namespace
}  // namespace vantu::text
