// Keys of stored blocks: the key record in the key region of chunk 0's slot and the entry in the
// key-hash tree of the key's drive, written at registration and checked against each other when
// a block is found by key.
#include <xxhash.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/manager.hpp"

namespace vantu::storage::jbof {

std::expected<void, JbofError> JbofManager::register_key_record(std::uint64_t b, std::span<const std::uint8_t> key,
                                                                std::uint64_t n) {
  std::unique_lock stripe((*stripe_locks)[b & (kStripeLocks - 1)]);
  auto x = index->get({b, 0});
  if (!x) {
    log::warn(kJbofLog, "register_key: chunk-0 extent missing, key not persisted", {{"block_id", b}});
    return {};
  }
  const std::uint16_t d = x->drive;
  const std::uint32_t s = x->slot;
  const std::uint32_t c = x->crc;
  if (d >= drive_count) return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
  inflight[d].fetch_add(1);
  struct Lower {
    std::atomic<std::uint64_t>& c;
    ~Lower() { c.fetch_sub(1); }
  } lower{inflight[d]};
  if (shutting_down.load()) return std::unexpected(JbofError::simple(JbofError::Kind::ShuttingDown));
  if ((*failed)[d].load()) return std::unexpected(JbofError::simple(JbofError::Kind::DeviceFailed, d));
  auto again = index->get({b, 0});
  if (!again || again->drive != d || again->slot != s) return {};

  const std::size_t klen = std::min(key.size(), kMaxKeyBytes);
  std::expected<void, JbofError> wrote;
  if (seams && seams->key_write)
    if (auto e = seams->key_write(b)) wrote = std::unexpected(JbofError::from_device(*e));
  if (wrote) wrote = write_key_page((*devices)[d], superblocks[d], s, b, c, n, key.first(klen));
  if (!wrote) {
    // The value stays readable by block id until the restart, which finds no key record naming it
    // (the page is torn, empty or another block's) and so frees it: a cache accepts that miss. No
    // key-tree entry either, which would lead nowhere.
    log::warn(kJbofLog, "register_key: failed to write key region", {{"block_id", b}, {"error", wrote.error().message()}});
    return {};
  }
  const std::uint64_t h = XXH3_64bits(key.data(), key.size());
  const std::uint64_t kd = h % drive_count;
  if (!(*failed)[kd].load()) {
    const auto vlen = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
    (*key_inserts)[kd].push(KeyUpdate::insert(h, b, s, vlen, d, c, static_cast<std::uint16_t>(klen)));
  }
  return {};
}

std::optional<storage::ResolvedKey> JbofManager::resolve_key_record(std::span<const std::uint8_t> key) {
  if (drive_count == 0) return std::nullopt;
  const std::uint64_t h = XXH3_64bits(key.data(), key.size());
  const std::uint64_t kd = h % drive_count;
  std::optional<BTreeEntry> entry;
  {
    BTree& tree = *(*key_trees)[kd];
    std::shared_lock op(tree.op_lock());
    auto r = tree.lookup(tree.root_page(), h);
    if (!r || !*r) return std::nullopt;
    entry = **r;
  }
  const std::uint64_t b = entry->link_id;
  const std::uint32_t d = entry->drive;
  if (d >= drive_count || (*failed)[d].load()) return std::nullopt;
  auto rec = read_key_page((*devices)[d], superblocks[d], entry->slot);
  if (!rec) return std::nullopt;
  if (rec->block_id != b || rec->chunk0_crc != entry->crc || rec->key.size() != key.size() ||
      !std::equal(rec->key.begin(), rec->key.end(), key.begin()))
    return std::nullopt;
  // The key record outlives its first piece when that piece goes without a free (a repair drops a
  // chunk that fails its checksum, recovery rolls back an allocation): the key then names nothing,
  // and neither does it when a piece of the value is missing.
  const auto views = drive_views();
  auto first = lookup_extent(*index, *drive_hints, mode, views, b, 0);
  if (!first || !*first || (*first)->drive != d || (*first)->slot != entry->slot) return std::nullopt;
  if (incomplete_value(b, **first, rec->value_len)) return std::nullopt;
  return storage::ResolvedKey{b, rec->value_len};
}

}  // namespace vantu::storage::jbof
