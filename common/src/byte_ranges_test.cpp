#include "common/src/byte_ranges.hpp"

#include <gtest/gtest.h>

namespace {

// Pieces arriving out of order, touching and overlapping, coalesce into what was written.
TEST(ByteRanges, PiecesCoalesceIntoWhatWasWritten) {
  vantu::ByteRanges r;
  EXPECT_TRUE(r.covers(5, 5)) << "an empty range";
  r.add(10, 20);
  r.add(30, 40);
  EXPECT_FALSE(r.covers(10, 40)) << "a gap at [20, 30)";
  EXPECT_EQ(r.run_from(15, 100), 5u);
  EXPECT_EQ(r.run_from(20, 100), 0u) << "a range's end is outside it";
  EXPECT_EQ(r.run_from(5, 100), 0u);
  r.add(20, 25);  // touches [10, 20)
  r.add(24, 31);  // overlaps both neighbours
  EXPECT_TRUE(r.covers(10, 40));
  EXPECT_EQ(r.run_from(12, 4), 4u) << "at most the limit";
  EXPECT_FALSE(r.is_exactly(40));
  r.add(0, 10);
  EXPECT_TRUE(r.is_exactly(40));
  EXPECT_TRUE(vantu::ByteRanges(7).is_exactly(7));
  EXPECT_FALSE(vantu::ByteRanges(0).covers(0, 1));
}

}  // namespace
