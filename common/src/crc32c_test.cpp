/*
 * Checks CRC-32C against known vectors, then the dispatching function against the table-driven one
 * on a patterned buffer.
 */
#include "common/src/crc32c.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(Crc32c, KnownAnswersAndPathsAgree) {
  // RFC 3720 check value and the all-zero / all-ones 32-byte vectors.
  const std::string digits = "123456789";
  EXPECT_EQ(vantu::crc32c(0, digits.data(), digits.size()), 0xE3069283u);
  std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(vantu::crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(vantu::crc32c(ones), 0x62A8AB43u);
  std::vector<std::uint8_t> buf(1000);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The lengths surround the eight-byte step: 7 is all tail, 8 has none, 9 leaves one byte, and 0
  // must return the starting value.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
    EXPECT_EQ(vantu::crc32c(0, buf.data(), len), vantu::crc32c_software(0, buf.data(), len)) << len;
    // Continuation equals one pass.
    std::size_t half = len / 2;
    EXPECT_EQ(vantu::crc32c(vantu::crc32c(0, buf.data(), half), buf.data() + half, len - half),
              vantu::crc32c(0, buf.data(), len));
  }
}
