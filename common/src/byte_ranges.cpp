/*
 * Merges ranges as they are added, so that a query has to look at one map entry only.
 */
#include "common/src/byte_ranges.hpp"

#include <algorithm>
#include <iterator>

namespace vantu {

void ByteRanges::add(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  auto it = ranges_.upper_bound(from);
  // A left neighbour that ends exactly at `from` is merged too: [10, 20) and [20, 25) become [10,
  // 25).
  if (it != ranges_.begin() && std::prev(it)->second >= from) --it;
  while (it != ranges_.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(from, to);
}

bool ByteRanges::covers(std::uint64_t from, std::uint64_t to) const {
  return from >= to || run_from(from, to - from) == to - from;
}

std::uint64_t ByteRanges::run_from(std::uint64_t at, std::uint64_t limit) const {
  auto it = ranges_.upper_bound(at);
  if (it == ranges_.begin()) return 0;
  --it;
  return it->second > at ? std::min(limit, it->second - at) : 0;
}

}  // namespace vantu
