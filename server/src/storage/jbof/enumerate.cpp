// The set's counts and enumerations: what start-up rebuilds its block index from, the evictor's
// oldest candidates, and the capacity figures.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <unordered_set>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

namespace {
constexpr std::uint64_t kLeafBudget = 16384;
constexpr std::uint64_t kMaxChunksPerBlock = 65536;
}

std::optional<std::string> JbofManager::incomplete_value(std::uint64_t b, const Extent& first, std::uint64_t value_len) {
  std::optional<std::uint64_t> stored = value_len;
  if (stored_length) stored = stored_length(value_len);
  if (!stored || block_size == 0) return fmt::format("a value of {} bytes cannot be stored", value_len);
  const std::uint64_t chunks = *stored == 0 ? 1 : *stored / block_size + (*stored % block_size != 0);
  if (chunks > kMaxChunksPerBlock) return fmt::format("{} bytes take more chunks than a block has", *stored);
  const auto views = drive_views();
  for (std::uint64_t c = 0; c < chunks; ++c) {
    std::optional<Extent> e = first;
    if (c != 0) {
      auto found = lookup_extent(*index, *drive_hints, mode, views, b, c);
      if (!found) return fmt::format("chunk {}: {}", c, found.error().message());
      e = *found;
    }
    if (!e) return fmt::format("chunk {} is missing", c);
    if (e->drive >= drive_count || (*failed)[e->drive].load())
      return fmt::format("chunk {} is on failed device {}", c, e->drive);
    const std::uint64_t need = c + 1 < chunks ? block_size : *stored - c * block_size;
    if (e->len < need) return fmt::format("chunk {} holds {} of its {} bytes", c, e->len, need);
  }
  return std::nullopt;
}

storage::BackendResult<std::vector<storage::RecoveredBlock>> JbofManager::recovered_blocks() {
  // The chunk-0 extents first: the checks below look chunks up in the index, which must not be
  // done from inside its own traversal.
  std::vector<std::pair<std::uint64_t, Extent>> firsts;
  std::unordered_set<std::uint64_t> headless;
  index->for_each([&](const ChunkKey& k, const Extent& e) {
    if (k.second == 0) firsts.emplace_back(k.first, e);
  });
  {
    std::unordered_set<std::uint64_t> headed;
    headed.reserve(firsts.size());
    for (const auto& f : firsts) headed.insert(f.first);
    index->for_each([&](const ChunkKey& k, const Extent&) {
      if (k.second != 0 && !headed.contains(k.first)) headless.insert(k.first);
    });
  }
  std::vector<storage::RecoveredBlock> out;
  out.reserve(std::max<std::size_t>(4, firsts.size() + headless.size()));
  for (auto& [b, e] : firsts) {
    if (e.drive >= drive_count) {
      out.push_back(storage::RecoveredBlock{{}, b, e.len});
      continue;
    }
    auto rec = read_key_page((*devices)[e.drive], superblocks[e.drive], e.slot);
    if (!rec) {
      log::warn(kJbofLog, "recovered_blocks: key region read failed", {{"block_id", b}, {"error", rec.error().message()}});
      out.push_back(storage::RecoveredBlock{{}, b, e.len});
      continue;
    }
    if (rec->block_id != b || rec->chunk0_crc != e.crc || rec->key.empty()) {
      out.push_back(storage::RecoveredBlock{{}, b, e.len});
      continue;
    }
    // A key record is written once every piece was acknowledged, but a crash can still take pieces
    // whose journal records were not yet durable, or leave a free half done: such a value would
    // answer every read with an error. It goes as a block without a key, so start-up frees it.
    if (auto why = incomplete_value(b, e, rec->value_len)) {
      log::warn(kJbofLog, "recovered_blocks: value incomplete after a crash; dropping it",
                {{"block_id", b}, {"value_len", rec->value_len}, {"reason", *why}});
      out.push_back(storage::RecoveredBlock{{}, b, e.len});
      continue;
    }
    out.push_back(storage::RecoveredBlock{std::move(rec->key), b, rec->value_len});
  }
  // Pieces of a value whose chunk 0 is gone can never be read or found by key: free them too. A
  // drive set that loads extents on demand may simply not have loaded chunk 0 yet.
  const auto views = drive_views();
  for (std::uint64_t b : headless) {
    auto first = lookup_extent(*index, *drive_hints, mode, views, b, 0);
    if (first && !*first) out.push_back(storage::RecoveredBlock{{}, b, 0});
  }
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
