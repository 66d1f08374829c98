// The set's counts and enumerations: what start-up rebuilds its block index from, the evictor's
// oldest candidates, and the capacity figures.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr std::uint64_t kLeafBudget = 16384;
}

storage::BackendResult<std::vector<storage::RecoveredBlock>> JbofManager::recovered_blocks() {
  std::vector<storage::RecoveredBlock> out;
  out.reserve(4);
  index->for_each([&](const ChunkKey& k, const Extent& e) {
    if (k.second != 0) return;
    const std::uint64_t b = k.first;
    if (e.drive >= drive_count) {
      out.push_back(storage::RecoveredBlock{{}, b, e.len});
      return;
    }
    auto rec = read_key_page((*devices)[e.drive], superblocks[e.drive], e.slot);
    if (!rec) {
      log::warn(kJbofLog, "recovered_blocks: key region read failed", {{"block_id", b}, {"error", rec.error().message()}});
      out.push_back(storage::RecoveredBlock{{}, b, e.len});
      return;
    }
    if (rec->block_id == b && rec->chunk0_crc == e.crc && !rec->key.empty())
      out.push_back(storage::RecoveredBlock{std::move(rec->key), b, rec->value_len});
    else
      out.push_back(storage::RecoveredBlock{{}, b, e.len});
  });
  return out;
}

std::vector<storage::DurableBlock> JbofManager::durable_blocks(std::uint64_t limit) {
  std::map<std::uint64_t, std::uint32_t> counts;
  std::optional<std::uint64_t> ceiling;
  for (std::uint64_t d = 0; d < drive_count; ++d) {
    if ((*failed)[d].load()) continue;
    BTree& tree = *(*extent_trees)[d];
    std::shared_lock op(tree.op_lock());
    auto warn = [&](const std::string& error) {
      log::warn(kJbofLog, "durable_blocks: btree scan failed", {{"device_idx", d}, {"error", error}});
    };
    auto first = tree.first_leaf_page();
    if (!first) {
      warn(first.error().message());
      continue;
    }
    tree.advise_sequential(true);
    std::uint64_t seen = 0;
    const std::uint64_t max_pages = tree.region_size() / kPageSize;
    std::uint64_t pages = 0;
    for (std::uint64_t p = *first; p != 0;) {
      // A damaged chain may loop: never walk more pages than the region holds.
      if (++pages > max_pages) {
        warn("leaf chain longer than its region");
        break;
      }
      auto leaf = tree.read_leaf_unchecked(p);
      if (!leaf) {
        warn(leaf.error().message());
        break;
      }
      bool cut = false;
      for (const BTreeEntry& e : leaf->records) {
        ++counts[e.key];
        if (++seen == kLeafBudget) {
          ceiling = ceiling ? std::min(*ceiling, e.key) : e.key;
          cut = true;
          break;
        }
      }
      if (cut) break;
      p = leaf->next_leaf;
    }
    tree.advise_sequential(false);
  }
  if (ceiling) {
    counts.erase(counts.lower_bound(*ceiling), counts.end());
    log::write(log::Level::Debug, kJbofLog, "durable_blocks: scan budget reached", {{"ceiling", *ceiling}, {"leaf_budget", kLeafBudget}});
  }
  std::vector<storage::DurableBlock> out;
  for (const auto& [b, n] : counts) {
    if (out.size() >= limit) break;
    out.push_back(storage::DurableBlock{b, n});
  }
  return out;
}

std::uint64_t JbofManager::block_count() {
  if (mode == IndexMode::InMemory) return index->size();
  std::uint64_t n = 0;
  for (const auto& fl : *freelists) n += fl->allocated();
  return n;
}

std::optional<std::uint64_t> JbofManager::max_block_id() {
  std::optional<std::uint64_t> best;
  for (const auto& t : *extent_trees)
    if (auto m = t->max_block_id(); m && (!best || *m > *best)) best = m;
  return best;
}

std::optional<storage::Capacity> JbofManager::capacity() {
  storage::Capacity c;
  for (std::uint64_t d = 0; d < drive_count; ++d) {
    if ((*failed)[d].load()) continue;
    const FreeList& fl = *(*freelists)[d];
    c.total_bytes += fl.total() * block_size;
    c.used_bytes += fl.allocated() * block_size;
  }
  return c;
}

}  // namespace vantu::storage::jbof
