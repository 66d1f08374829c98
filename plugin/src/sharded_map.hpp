// A concurrent hash map split into shards, each a hash table behind its own reader/writer lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace vantu_nixl {

template <class K, class V, std::size_t N = 16>
class ShardedMap {
 public:
  // Inserts or replaces; a replaced value is dropped after the lock is released.
  void insert(const K& k, V v) {
    auto& s = shard(k);
    std::optional<V> old;
    std::unique_lock lock(s.mu);
    auto [it, fresh] = s.map.try_emplace(k, std::move(v));
    if (!fresh) {
      old = std::move(it->second);
      it->second = std::move(v);
    }
  }
  std::optional<V> find(const K& k) const {
    auto& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> erase(const K& k) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  // Runs f(value) under the shard's read lock when the key is present; whether it was.
  template <class F>
  bool with(const K& k, F&& f) const {
    auto& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }
  // Under the shard's write lock: f(value) decides whether the entry goes; whether it was present.
  template <class F>
  bool erase_if(const K& k, F&& f) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    if (f(it->second)) s.map.erase(it);
    return true;
  }
  // Every entry, under each shard's read lock in turn.
  template <class F>
  void for_each(F&& f) const {
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V> map;
  };
  Shard& shard(const K& k) const {
    std::uint64_t h = static_cast<std::uint64_t>(std::hash<K>{}(k));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return shards_[h % N];
  }
  mutable std::array<Shard, N> shards_;
};

}  // namespace vantu_nixl
