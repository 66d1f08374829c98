/*
 * Keeps cached blocks findable by key and by id: chains of entries per key hash, a map from block
 * id to entry, and the open uploads filed by hash beside the chains. Keyed operations hash the
 * key, lock its shard, then compare whole keys, because different keys can share a hash. An upload
 * starts in begin_upload, reachable by id but not by find_key, and becomes the key's value in
 * install_upload. Where both kinds of lock are held, the key shard's comes first and the id
 * shard's inside it.
 */
#include <xxhash.h>

#include "server/src/block/manager.hpp"

namespace vantu::block::manager {

std::uint64_t key_hash(std::span<const std::uint8_t> key) { return XXH3_64bits(key.data(), key.size()); }

// The first entry sits in head and only further ones go to rest, so an empty head means an empty
// chain.
void BlockIndex::Chain::push(EntryRef e) {
  if (!head)
    head = std::move(e);
  else
    rest.push_back(std::move(e));
}

template <class Pred>
EntryRef* BlockIndex::Chain::find_slot(Pred&& pred) {
  if (!head) return nullptr;
  if (pred(*head)) return &head;
  for (auto& e : rest)
    if (pred(*e)) return &e;
  return nullptr;
}

// The slot must come from find_slot on this same chain. Erasing the head moves the last of rest
// into its place: head A with rest [B, C] becomes head C with rest [B], so order is not kept.
EntryRef BlockIndex::Chain::erase(EntryRef* slot) {
  EntryRef out = std::move(*slot);
  if (slot == &head) {
    if (!rest.empty()) {
      head = std::move(rest.back());
      rest.pop_back();
    }
  } else {
    rest.erase(rest.begin() + (slot - rest.data()));
  }
  return out;
}

namespace {

template <class Chain>
EntryRef find_in_chain(const Chain& chain, std::span<const std::uint8_t> key) {
  if (!chain.head) return nullptr;
  if (chain.head->key_equals(key)) return chain.head;
  for (const auto& e : chain.rest)
    if (e->key_equals(key)) return e;
  return nullptr;
}

}  // namespace

EntryRef BlockIndex::find_key(std::span<const std::uint8_t> key) const {
  const std::uint64_t h = hash(key);
  const KeyShard& s = kshard(h);
  std::shared_lock lk(s.mu);
  auto it = s.chains.find(h);
  if (it == s.chains.end()) return nullptr;
  return find_in_chain(it->second, key);
}

EntryRef BlockIndex::find_id(std::uint64_t id) const {
  const IdShard& s = ishard(id);
  std::shared_lock lk(s.mu);
  auto it = s.map.find(id);
  return it == s.map.end() ? nullptr : it->second;
}

// The id map decides who wins: of two concurrent calls for one id, the second gets null. Open
// uploads are left in s.uploads, which end_upload clears.
EntryRef BlockIndex::remove(std::uint64_t id) {
  EntryRef e;
  {
    IdShard& s = ishard(id);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(id);
    if (it == s.map.end()) return nullptr;
    e = std::move(it->second);
    s.map.erase(it);
  }
  // The id lock is already released here. Holding it while taking the key lock would reverse the
  // order insert_if_absent uses and could deadlock.
  const std::uint64_t h = hash(e->key);
  KeyShard& s = kshard(h);
  std::unique_lock lk(s.mu);
  auto it = s.chains.find(h);
  if (it != s.chains.end()) {
    auto& chain = it->second;
    // Matched by id, not key, so a newer entry that has taken over the key stays.
    if (EntryRef* slot = chain.find_slot([&](const BlockEntry& c) { return c.block_id == id; })) {
      chain.erase(slot);
      keyed_count_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (chain.empty()) s.chains.erase(it);
  }
  return e;
}

EntryRef BlockIndex::remove_key(std::span<const std::uint8_t> key) {
  const std::uint64_t h = hash(key);
  KeyShard& s = kshard(h);
  std::unique_lock lk(s.mu);
  auto it = s.chains.find(h);
  if (it == s.chains.end()) return nullptr;
  auto& chain = it->second;
  EntryRef out;
  if (EntryRef* slot = chain.find_slot([&](const BlockEntry& c) { return c.key_equals(key); })) {
    out = chain.erase(slot);
    keyed_count_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (chain.empty()) s.chains.erase(it);
  if (out) remove_id_if(out->block_id, out.get());
  return out;
}

void BlockIndex::insert_id(const EntryRef& e) {
  IdShard& s = ishard(e->block_id);
  std::unique_lock lk(s.mu);
  s.map.insert_or_assign(e->block_id, e);
}

// The pointer check spares another entry that has since been stored under the same id.
void BlockIndex::remove_id_if(std::uint64_t id, const BlockEntry* e) {
  IdShard& s = ishard(id);
  std::unique_lock lk(s.mu);
  auto it = s.map.find(id);
  if (it != s.map.end() && it->second.get() == e) s.map.erase(it);
}

void BlockIndex::raise_next_id(std::uint64_t at_least) {
  std::uint64_t cur = next_block_id_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once the counter is high enough, and it is
  // never lowered: 10 stays 10 when asked for 8.
  while (cur < at_least && !next_block_id_.compare_exchange_weak(cur, at_least, std::memory_order_relaxed)) {
  }
}

bool BlockIndex::insert_if_absent(const EntryRef& e) {
  const std::uint64_t h = hash(e->key);
  {
    KeyShard& s = kshard(h);
    std::unique_lock lk(s.mu);
    auto& chain = s.chains[h];
    if (find_in_chain(chain, e->key)) return false;
    chain.push(e);
    keyed_count_.fetch_add(1, std::memory_order_relaxed);
    insert_id(e);
  }
  // Inserting id 41 raises the counter to at least 42; the largest id is passed as it is, since
  // adding one would wrap to 0.
  raise_next_id(e->block_id == ~0ull ? e->block_id : e->block_id + 1);
  return true;
}

EntryRef BlockIndex::install(const EntryRef& e) {
  const std::uint64_t h = hash(e->key);
  KeyShard& s = kshard(h);
  std::unique_lock lk(s.mu);
  return install_locked(s, h, e);
}

// The caller holds s.mu exclusively and h is the hash of e's key. Returns the entry that was
// displaced, already out of both maps, or null when the key was new or already held e. A
// replacement leaves keyed_count_ unchanged.
EntryRef BlockIndex::install_locked(KeyShard& s, std::uint64_t h, const EntryRef& e, bool in_by_id) {
  if (!in_by_id) insert_id(e);
  auto& chain = s.chains[h];
  if (EntryRef* c = chain.find_slot([&](const BlockEntry& x) { return x.key_equals(e->key); })) {
    if (*c == e) return nullptr;
    EntryRef old = std::move(*c);
    *c = e;
    remove_id_if(old->block_id, old.get());
    return old;
  }
  chain.push(e);
  keyed_count_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

namespace {

using index::entry::BlockState;

// The flag alone is not enough: a retired upload may still be filed with it set, and uploads of
// other keys can share the hash.
bool inline_in_flight(const BlockEntry& e, std::span<const std::uint8_t> key) {
  return e.inline_put_in_flight.load(std::memory_order_acquire) && e.load_state() != BlockState::Retired &&
         e.key_equals(key);
}

}  // namespace

// A non-null result is the inline put already in flight, and e was not filed. Check and insert
// share one exclusive lock, so two inline puts of a key cannot both pass.
EntryRef BlockIndex::begin_upload(const EntryRef& e, bool inline_put) {
  const std::uint64_t h = hash(e->key);
  KeyShard& s = kshard(h);
  std::unique_lock lk(s.mu);
  auto [it, end] = s.uploads.equal_range(h);
  while (it != end) {
    // Uploads retired by someone else (a failed commit) leave here with the next one of the hash.
    if (it->second->load_state() == BlockState::Retired) {
      it = s.uploads.erase(it);
      continue;
    }
    if (inline_put && inline_in_flight(*it->second, e->key)) return it->second;
    ++it;
  }
  s.uploads.emplace(h, e);
  insert_id(e);
  return nullptr;
}

EntryRef BlockIndex::inline_upload(std::span<const std::uint8_t> key) const {
  const std::uint64_t h = hash(key);
  const KeyShard& s = kshard(h);
  std::shared_lock lk(s.mu);
  for (auto [it, end] = s.uploads.equal_range(h); it != end; ++it)
    if (inline_in_flight(*it->second, key)) return it->second;
  return nullptr;
}

// Compared by address, because several uploads of one key may be open at once.
void BlockIndex::end_upload(const BlockEntry& e) {
  const std::uint64_t h = hash(e.key);
  KeyShard& s = kshard(h);
  std::unique_lock lk(s.mu);
  for (auto [it, end] = s.uploads.equal_range(h); it != end; ++it)
    if (it->second.get() == &e) {
      s.uploads.erase(it);
      return;
    }
}

// Leaving uploads and entering the chain happen under one lock, so no lookup in this shard sees
// the step between.
EntryRef BlockIndex::install_upload(const EntryRef& e) {
  const std::uint64_t h = hash(e->key);
  KeyShard& s = kshard(h);
  std::unique_lock lk(s.mu);
  for (auto [it, end] = s.uploads.equal_range(h); it != end;) {
    // Uploads retired by someone else (an abort, an expired lease) leave with the next commit too.
    if (it->second == e || it->second->load_state() == BlockState::Retired)
      it = s.uploads.erase(it);
    else
      ++it;
  }
  // Still under its id since begin_upload: a commit took it from Allocated, so no abort or
  // expiry has taken it out.
  return install_locked(s, h, e, true);
}

// make runs only when the key is absent, with the key shard locked: it must return an entry and
// must not call back into that shard.
std::pair<EntryRef, bool> BlockIndex::get_or_insert_key(std::span<const std::uint8_t> key,
                                                        const std::function<EntryRef()>& make) {
  const std::uint64_t h = hash(key);
  EntryRef made;
  {
    KeyShard& s = kshard(h);
    std::unique_lock lk(s.mu);
    auto& chain = s.chains[h];
    if (EntryRef found = find_in_chain(chain, key)) return {found, false};
    made = make();
    chain.push(made);
    keyed_count_.fetch_add(1, std::memory_order_relaxed);
    insert_id(made);
  }
  return {made, true};
}

// Each shard's references are copied under its lock and fn runs with none held, so fn may change
// the index. An entry may already have been removed when fn sees it.
void BlockIndex::for_each(const std::function<void(const EntryRef&)>& fn) const {
  std::vector<EntryRef> batch;
  for (const IdShard& s : id_shards_) {
    batch.clear();
    {
      std::shared_lock lk(s.mu);
      batch.reserve(s.map.size());
      for (const auto& [id, e] : s.map) batch.push_back(e);
    }
    for (const auto& e : batch) fn(e);
  }
}

// Shards are counted one after another, so concurrent changes can make the sum match no single
// moment. Open uploads count too.
std::uint64_t BlockIndex::id_count() const {
  std::uint64_t n = 0;
  for (const IdShard& s : id_shards_) {
    std::shared_lock lk(s.mu);
    n += s.map.size();
  }
  return n;
}

std::size_t BlockIndex::chain_len(std::uint64_t h) const {
  const KeyShard& s = kshard(h);
  std::shared_lock lk(s.mu);
  auto it = s.chains.find(h);
  return it == s.chains.end() ? 0 : it->second.size();
}

}  // namespace vantu::block::manager
