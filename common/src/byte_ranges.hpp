// A set of byte ranges [from, to), kept coalesced: what of a value written piece by piece is
// already there. Not synchronised; its owner locks around it.
#pragma once

#include <cstdint>
#include <map>

namespace vantu {

class ByteRanges {
 public:
  ByteRanges() = default;
  // Starts with [0, to) present (nothing when `to` is 0).
  explicit ByteRanges(std::uint64_t to) { add(0, to); }

  // Adds [from, to), merged with every range it overlaps or touches.
  void add(std::uint64_t from, std::uint64_t to);
  // Whether every byte of [from, to) is present (an empty range always is).
  bool covers(std::uint64_t from, std::uint64_t to) const;
  // How many bytes from `at` on are present without a break, at most `limit`.
  std::uint64_t run_from(std::uint64_t at, std::uint64_t limit) const;
  // Whether the set is exactly [0, to).
  bool is_exactly(std::uint64_t to) const {
    return ranges_.size() == 1 && ranges_.begin()->first == 0 && ranges_.begin()->second == to;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // from -> to, disjoint and not touching
};

}  // namespace vantu
