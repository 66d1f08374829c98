/*
 * Stores block values in process memory and counts their bytes against a fixed budget. Whole-value
 * writes prepare a buffer with no lock held and pass it to put_whole, while write_at edits or
 * extends the stored value in place. Bytes are booked in used_ before a value appears or grows,
 * and given back when it shrinks or is freed. Shard locks guard the maps, each entry's lock guards
 * its bytes, and a third kind guards the kept buffers; no path holds two at once. An entry can
 * therefore be freed between lookup and lock, so writers that see `dead` start over and readers
 * report the block as not found.
 */
#include "server/src/storage/mem_store.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace vantu::storage::memstore {

namespace {

// Merges the call operators of several lambdas so that std::visit can pick one by alternative. An
// alternative added to the variant without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Set by err and left set by later successes on the same thread, so a caller must clear it before
// the put whose refusal it wants to detect.
thread_local bool no_space_note = false;

std::unexpected<std::string> err(MemStoreError e) {
  if (std::holds_alternative<NoSpace>(e.value())) no_space_note = true;
  return std::unexpected(e.message());
}

}  // namespace

bool take_no_space_note() { return std::exchange(no_space_note, false); }
void clear_no_space_note() { no_space_note = false; }

std::string MemStoreError::message() const {
  return std::visit(Overload{
                        [](const NoSpace& e) {
                          return fmt::format("no space: need {} bytes, have {} available", e.need, e.available);
                        },
                        [](const BlockNotFound& e) { return fmt::format("block not found: {}", e.block_id); },
                    },
                    v_);
}

MemStore::MemStore(std::uint64_t max_bytes, std::uint64_t block_size) : max_bytes_(max_bytes) {
  // 1 GiB over 4 MiB blocks gives 256 expected entries, or 4 per shard after rounding up. A budget
  // smaller than one block divides to 0, and then nothing is reserved.
  presized_ = block_size == 0 ? 1024 : max_bytes / block_size;
  if (presized_ > 0) {
    // Cap what one shard reserves up front so that a huge budget over a tiny block size cannot
    // allocate an absurd table before anything is stored.
    const std::uint64_t per_shard = std::min<std::uint64_t>((presized_ + kShards - 1) / kShards, 1u << 20);
    for (auto& s : shards_) s.map.reserve(per_shard);
  }
}

MemStore::Shard& MemStore::shard_of(std::uint64_t block_id) {
  // Block ids are mostly sequential; a multiplicative mix spreads neighbours over the shards.
  return shards_[(block_id * 0x9E3779B97F4A7C15ull) >> 58];
}

// The shared pointer keeps the entry alive once the shard lock is dropped, but not linked: `free`
// may unlink it at any moment, so `dead` has to be checked under the entry's own lock.
std::shared_ptr<MemStore::Entry> MemStore::find(std::uint64_t block_id) {
  Shard& s = shard_of(block_id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(block_id);
  return it == s.map.end() ? nullptr : it->second;
}

bool MemStore::reserve(std::uint64_t n, std::uint64_t& available) {
  std::uint64_t cur = used_.load(std::memory_order_relaxed);
  for (;;) {
    available = cur >= max_bytes_ ? 0 : max_bytes_ - cur;
    // Comparing with the remainder, not with cur + n, keeps a huge n from wrapping past the check.
    if (n > available) return false;
    // A failed exchange reloads cur, so the budget is checked again against the new count. Relaxed
    // order is enough because the counter publishes no other data.
    if (used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed)) return true;
  }
}

std::vector<std::uint8_t> MemStore::take_buffer(std::uint64_t n) {
  std::vector<std::uint8_t> buf;
  if (n < kRecycleMin || n > kRecycleMax) {
    buf.reserve(n);
    return buf;
  }
  // Rounds up to a whole grain: 100000 bytes become 131072, two grains of 65536. The class is also
  // the capacity under which recycle files the buffer.
  const std::uint64_t cls = (n + kRecycleGrain - 1) / kRecycleGrain * kRecycleGrain;
  decltype(recycled_.by_class) dropped;
  {
    std::lock_guard lk(recycled_.mu);
    auto it = recycled_.by_class.find(cls);
    if (it != recycled_.by_class.end() && !it->second.empty()) {
      buf = std::move(it->second.back());
      it->second.pop_back();
      recycled_.bytes -= buf.capacity();
      buf.clear();
      return buf;
    }
    // A new buffer beside the kept ones would pass the budget: the kept ones go.
    if (recycled_.bytes != 0 && used_bytes() + recycled_.bytes + cls > max_bytes_) {
      dropped.swap(recycled_.by_class);
      recycled_.bytes = 0;
    }
  }
  // The old buffers are freed after the lock is dropped and before the new one is allocated, so
  // their memory can serve it.
  dropped.clear();
  buf.reserve(cls);
  return buf;
}

void MemStore::recycle(std::vector<std::uint8_t>&& buffer) {
  const std::uint64_t cap = buffer.capacity();
  // take_buffer looks buffers up by whole grains, so one of any other capacity, such as a value
  // regrown by write_at may have, would never be found again. It stays with the caller, which
  // destroys it.
  if (cap < kRecycleMin || cap > kRecycleMax || cap % kRecycleGrain != 0) return;
  // Declared before the lock so that it is destroyed after it: a refused buffer is freed with the
  // mutex already released.
  std::vector<std::uint8_t> dropped;
  std::lock_guard lk(recycled_.mu);
  // What is kept never takes room the budget still has for values.
  if (used_bytes() + recycled_.bytes + cap > max_bytes_) {
    dropped = std::move(buffer);
    return;
  }
  recycled_.bytes += cap;
  recycled_.by_class[cap].push_back(std::move(buffer));
}

std::uint64_t MemStore::recycled_bytes() {
  std::lock_guard lk(recycled_.mu);
  return recycled_.bytes;
}

// Inserts a new entry or swaps the buffer of an existing one. `value` is moved from only on the
// paths that return, so it is still whole when the loop starts over.
BackendStatus MemStore::put_whole(std::uint64_t block_id, std::vector<std::uint8_t> value) {
  const std::uint64_t n = value.size();
  Shard& s = shard_of(block_id);
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lk(s.mu);
      auto it = s.map.find(block_id);
      if (it == s.map.end()) {
        std::uint64_t avail = 0;
        // Lookup, booking and insertion share one shard lock, so two writers cannot both create
        // the block. A refusal leaves the map untouched.
        if (!reserve(n, avail)) return err(NoSpace{n, avail});
        auto fresh = std::make_shared<Entry>();
        fresh->data = std::move(value);
        s.map.emplace(block_id, std::move(fresh));
        return {};
      }
      e = it->second;
    }
    std::unique_lock elk(e->mu);
    if (e->dead) continue;  // freed between the lookup and the lock: start over
    const std::uint64_t c = e->data.size();
    // Only the difference is booked: 90 bytes rewritten as 120 need 30 more, and rewritten as 25
    // give 65 back.
    if (n > c) {
      std::uint64_t avail = 0;
      if (!reserve(n - c, avail)) return err(NoSpace{n - c, avail});
    } else {
      release(c - n);
    }
    std::vector<std::uint8_t> old = std::exchange(e->data, std::move(value));
    elk.unlock();
    recycle(std::move(old));  // outside the entry lock
    return {};
  }
}

std::uint64_t MemStore::available() const {
  const std::uint64_t used = used_bytes();
  return used >= max_bytes_ ? 0 : max_bytes_ - used;
}

// Serves error texts only. The answer is a snapshot that may be stale by the time it is used;
// put_whole works out the real difference under the entry lock.
std::uint64_t MemStore::growth(std::uint64_t block_id, std::uint64_t n) {
  std::shared_ptr<Entry> e = find(block_id);
  if (!e) return n;
  std::shared_lock lk(e->mu);
  return n > e->data.size() ? n - e->data.size() : 0;
}

BackendStatus MemStore::persist_with(std::uint64_t block_id, std::uint64_t length, PersistFill fill) {
  // A length the whole budget cannot hold is refused before a buffer of that size is made.
  if (length > max_bytes_) return err(NoSpace{growth(block_id, length), available()});
  std::vector<std::uint8_t> buf;
  try {
    buf = take_buffer(length);
    // resize zero-fills, so bytes the fill skips read as 0 even when the buffer comes from an
    // earlier value.
    buf.resize(length);
  } catch (const std::bad_alloc&) {
    return err(NoSpace{growth(block_id, length), available()});
  }
  BackendStatus filled = fill(std::span<std::uint8_t>(buf));
  fill = nullptr;  // whatever the fill holds is released before the store is touched
  // The fill's own error is passed on unchanged, and the block keeps whatever value it had.
  if (!filled) return filled;
  return put_whole(block_id, std::move(buf));
}

BackendStatus MemStore::write(std::uint64_t block_id, std::span<const std::uint8_t> data) {
  if (data.size() > max_bytes_) return err(NoSpace{growth(block_id, data.size()), available()});
  std::vector<std::uint8_t> copy;
  try {
    copy = take_buffer(data.size());
    copy.assign(data.begin(), data.end());
  } catch (const std::bad_alloc&) {
    return err(NoSpace{growth(block_id, data.size()), available()});
  }
  return put_whole(block_id, std::move(copy));
}

BackendStatus MemStore::write_at(std::uint64_t block_id, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, data.size(), &end)) return err(NoSpace{UINT64_MAX, available()});
  Shard& s = shard_of(block_id);
  for (;;) {
    std::shared_ptr<Entry> e = find(block_id);
    if (!e) {
      std::uint64_t avail = 0;
      // Booked before the allocation, so each later way out that does not publish the value must
      // release `end` again.
      if (!reserve(end, avail)) return err(NoSpace{end, avail});
      // Build the value outside any lock; publish it only if nobody created the block meanwhile.
      std::vector<std::uint8_t> value;
      try {
        // Bytes before `offset` become zero: 5 bytes at offset 10 create a 15-byte value with ten
        // leading zeros.
        value.resize(end);
      } catch (const std::bad_alloc&) {
        release(end);
        return err(NoSpace{end, available()});
      }
      if (!data.empty()) std::memcpy(value.data() + offset, data.data(), data.size());
      std::lock_guard lk(s.mu);
      auto [it, inserted] = s.map.try_emplace(block_id);
      if (inserted) {
        it->second = std::make_shared<Entry>();
        it->second->data = std::move(value);
        return {};
      }
      // Another thread created the block first. The booking is returned, and the next round finds
      // that entry and writes into it.
      release(end);
      continue;
    }
    std::unique_lock elk(e->mu);
    if (e->dead) continue;
    const std::uint64_t c = e->data.size();
    // A write ending inside the value books nothing and never shortens it.
    if (c < end) {
      std::uint64_t avail = 0;
      if (!reserve(end - c, avail)) return err(NoSpace{end - c, avail});
      try {
        e->data.resize(end);
      } catch (const std::bad_alloc&) {
        // A resize that throws leaves the old bytes intact, so returning the booking restores the
        // earlier state.
        release(end - c);
        return err(NoSpace{end - c, available()});
      }
    }
    if (!data.empty()) std::memcpy(e->data.data() + offset, data.data(), data.size());
    return {};
  }
}

BackendResult<std::vector<std::uint8_t>> MemStore::read(std::uint64_t block_id, std::uint64_t) {
  std::shared_ptr<Entry> e = find(block_id);
  if (e) {
    std::shared_lock lk(e->mu);
    // The copy is made before the shared lock is released, so no writer can change it halfway. The
    // requested length is ignored.
    if (!e->dead) return e->data;
  }
  return err(BlockNotFound{block_id});
}

BackendStatus MemStore::read_into(std::uint64_t block_id, std::span<std::uint8_t> dst) {
  std::shared_ptr<Entry> e = find(block_id);
  if (e) {
    std::shared_lock lk(e->mu);
    if (!e->dead) {
      // A short value is still a success: the rest of dst keeps its contents, and the caller is
      // not told how much was copied.
      const std::size_t n = std::min(dst.size(), e->data.size());
      if (n) std::memcpy(dst.data(), e->data.data(), n);
      return {};
    }
  }
  return err(BlockNotFound{block_id});
}

BackendStatus MemStore::read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) {
  std::shared_ptr<Entry> e = find(block_id);
  if (e) {
    std::shared_lock lk(e->mu);
    if (!e->dead) {
      std::size_t n = 0;
      // The test also keeps the subtraction from wrapping. For a 5-byte value, offset 3 and 4
      // bytes asked, n is 2 and the last two bytes are zeroed below; an offset at or past the end
      // gives only zeros.
      if (offset < e->data.size()) {
        n = std::min<std::uint64_t>(e->data.size() - offset, dst.size());
        std::memcpy(dst.data(), e->data.data() + offset, n);
      }
      std::fill(dst.begin() + n, dst.end(), 0);
      return {};
    }
  }
  return err(BlockNotFound{block_id});
}

BackendResult<bool> MemStore::free(std::uint64_t block_id) {
  std::shared_ptr<Entry> e;
  {
    Shard& s = shard_of(block_id);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(block_id);
    if (it == s.map.end()) return false;
    // Unlinking comes first, so new lookups miss at once, and the entry lock is awaited without
    // blocking the rest of the shard.
    e = std::move(it->second);
    s.map.erase(it);
  }
  std::vector<std::uint8_t> old;
  {
    std::unique_lock lk(e->mu);
    // Tells writers that already hold this entry to retry; otherwise they would book bytes for a
    // value that no lookup can reach.
    e->dead = true;
    release(e->data.size());
    old = std::move(e->data);
  }
  recycle(std::move(old));
  return true;
}

bool MemStore::contains(std::uint64_t block_id) {
  Shard& s = shard_of(block_id);
  std::lock_guard lk(s.mu);
  return s.map.contains(block_id);
}

std::uint64_t MemStore::block_count() {
  std::uint64_t n = 0;
  for (auto& s : shards_) {
    // Shards are counted one after another, so under concurrent writes the sum may match no single
    // moment.
    std::lock_guard lk(s.mu);
    n += s.map.size();
  }
  return n;
}

BackendResult<std::vector<RecoveredBlock>> MemStore::recovered_blocks() {
  std::vector<RecoveredBlock> out;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Entry>>> entries;
  for (auto& s : shards_) {
    entries.clear();
    {
      std::lock_guard lk(s.mu);
      // Copies the pointers only, so the shard is not held while waiting for entries. The dead
      // check below drops blocks freed in between.
      entries.assign(s.map.begin(), s.map.end());
    }
    for (auto& [id, e] : entries) {
      std::shared_lock lk(e->mu);
      if (!e->dead) out.push_back(RecoveredBlock{{}, id, e->data.size()});
    }
  }
  return out;
}

}  // namespace vantu::storage::memstore
