/*
 * Scores every server in a list against a key and picks the highest, so placement needs no table
 * beyond the list itself. The key is hashed once, and that hash seeds a second hash over each
 * server's identity; the address plays no part in the score. One function keeps only the winner,
 * one the two highest and one the full descending order. None holds state, and the returned
 * entries are copies that outlive the list.
 */
#include "client/src/engine/placement.hpp"

#include <xxhash.h>

#include <algorithm>

namespace vantu_client::engine {

std::uint64_t key_hash(std::span<const std::uint8_t> key) noexcept { return XXH3_64bits(key.data(), key.size()); }

std::uint64_t server_score(std::uint64_t kh, std::string_view identity) noexcept {
  return XXH3_64bits_withSeed(identity.data(), identity.size(), kh);
}

std::optional<ServerEntry> primary_of(std::span<const ServerEntry> list, std::span<const std::uint8_t> key) {
  if (list.empty()) return std::nullopt;
  const std::uint64_t kh = key_hash(key);
  std::size_t best = 0;
  std::uint64_t best_score = server_score(kh, list[0].identity);
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::uint64_t s = server_score(kh, list[i].identity);
    if (best_score <= s) {  // equal scores: the later entry wins
      best = i;
      best_score = s;
    }
  }
  return list[best];
}

std::optional<TopTwo> top_two_of(std::span<const ServerEntry> list, std::span<const std::uint8_t> key) {
  if (list.empty()) return std::nullopt;
  const std::uint64_t kh = key_hash(key);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t best = kNone, second = kNone;
  std::uint64_t best_score = 0, second_score = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint64_t s = server_score(kh, list[i].identity);
    // The kNone test seats the first entry even if its score is 0, which could not beat the
    // initial 0.
    if (best == kNone || s > best_score) {  // equal scores: the earlier entry stays ahead
      second = best;
      second_score = best_score;
      best = i;
      best_score = s;
    } else if (second == kNone || s > second_score) {
      second = i;
      second_score = s;
    }
  }
  TopTwo out{list[best], std::nullopt};
  if (second != kNone) out.runner_up = list[second];
  return out;
}

std::vector<ServerEntry> ranked_of(std::span<const ServerEntry> list, std::span<const std::uint8_t> key) {
  const std::uint64_t kh = key_hash(key);
  std::vector<std::pair<std::uint64_t, const ServerEntry*>> scored;
  scored.reserve(list.size());
  for (const auto& e : list) scored.emplace_back(server_score(kh, e.identity), &e);
  // Stability keeps equal scores in list order, which is what matches top_two_of on ties.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ServerEntry> out;
  out.reserve(scored.size());
  for (const auto& [score, e] : scored) out.push_back(*e);
  return out;
}

}  // namespace vantu_client::engine
