// Readings that the status endpoint, the metrics scrape and the history sampler share: the
// memory-pool and block-index counts, and the live RDMA connections of one rail.
//
// Written against the readings the block manager, its index and pool, and the rail's connection
// tables offer, so this header needs none of their definitions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "server/src/storage/backend.hpp"

namespace vantu::metrics {

struct PoolSnapshot {
  std::uint64_t blocks_total = 0;        // entries in the block index
  std::uint64_t blocks_persisted = 0;    // blocks the storage backend holds; 0 without one
  std::uint64_t slabs_allocated = 0;     // slabs in use
  std::uint64_t slabs_total = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t slab_double_frees = 0;
  std::uint64_t slabs_largest_free_run = 0;

  friend bool operator==(const PoolSnapshot&, const PoolSnapshot&) = default;
};

template <class P>
concept PoolReadings = requires(const P& p) {
  { p.allocated_slabs() } -> std::convertible_to<std::uint64_t>;
  { p.total_slabs() } -> std::convertible_to<std::uint64_t>;
  { p.used_bytes() } -> std::convertible_to<std::uint64_t>;
  { p.total_bytes() } -> std::convertible_to<std::uint64_t>;
  { p.double_free_count() } -> std::convertible_to<std::uint64_t>;
  { p.largest_free_run() } -> std::convertible_to<std::uint64_t>;
};

template <class I>
concept IndexReadings = requires(const I& i) {
  { i.keyed_count() } -> std::convertible_to<std::uint64_t>;
};

// The eight readings, one after another: the backend's block count (when there is a backend),
// the index's entry count, then the pool's readings in the pool's own order. They are not a
// consistent snapshot of each other, and no lock is taken here.
template <IndexReadings Index, PoolReadings Pool>
PoolSnapshot pool_snapshot(storage::StorageBackend* storage, const Index& index, const Pool& pool) {
  PoolSnapshot s;
  s.blocks_persisted = storage != nullptr ? storage->block_count() : 0;
  s.blocks_total = index.keyed_count();
  s.slabs_allocated = pool.allocated_slabs();
  s.slabs_total = pool.total_slabs();
  s.memory_used_bytes = pool.used_bytes();
  s.memory_total_bytes = pool.total_bytes();
  s.slab_double_frees = pool.double_free_count();
  s.slabs_largest_free_run = pool.largest_free_run();
  return s;
}

namespace detail {
// The object itself, or what a (smart) pointer to it refers to.
template <class T>
const auto& deref(const T& x) {
  if constexpr (requires { *x; })
    return *x;
  else
    return x;
}
}  // namespace detail

// The same, given the block manager: it offers `storage()` (a pointer, null without a backend),
// `index()` and `pool()` (the objects or pointers to them).
template <class Manager>
  requires requires(const Manager& m) {
    m.storage();
    { detail::deref(m.index()) } -> IndexReadings;
    { detail::deref(m.pool()) } -> PoolReadings;
  }
PoolSnapshot pool_snapshot(const Manager& manager) {
  const auto& storage = manager.storage();
  storage::StorageBackend* backend = storage ? &*storage : nullptr;
  return pool_snapshot(backend, detail::deref(manager.index()), detail::deref(manager.pool()));
}

// A connection table split into shards; `shard_len(i)` reads shard i's entry count under that
// shard's reader lock and releases it before returning.
template <class T>
concept ShardedTable = requires(const T& t, std::size_t i) {
  { t.shard_count() } -> std::convertible_to<std::size_t>;
  { t.shard_len(i) } -> std::convertible_to<std::uint64_t>;
};

// Entries of one table, shard by shard, one reader lock at a time. Not a snapshot: connections
// may come and go between shards.
template <ShardedTable T>
std::uint64_t table_connection_count(const T& table) {
  std::uint64_t n = 0;
  const std::size_t shards = table.shard_count();
  for (std::size_t i = 0; i < shards; ++i) n += table.shard_len(i);
  return n;
}

// Live RDMA connections of one rail: the sum over its two connection tables, which the rail
// offers as `connection_tables()` (a pair or any structure with two table members first/second).
template <class Rail>
  requires requires(const Rail& r) {
    { r.connection_tables().first } -> ShardedTable;
    { r.connection_tables().second } -> ShardedTable;
  }
std::uint64_t rail_connection_count(const Rail& rail) {
  const auto& tables = rail.connection_tables();
  return table_connection_count(tables.first) + table_connection_count(tables.second);
}

}  // namespace vantu::metrics
