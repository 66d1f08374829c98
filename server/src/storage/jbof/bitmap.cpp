#include "server/src/storage/jbof/bitmap.hpp"

#include <bit>
#include <chrono>
#include <cstring>

#include "common/src/crc32c.hpp"
#include "server/src/storage/jbof/le.hpp"

namespace vantu::storage::jbof {

namespace {
std::uint64_t words_for(std::uint64_t total) { return (total + 63) / 64; }
std::uint64_t pack(std::uint64_t tag, std::uint32_t slot) { return (tag << 32) | slot; }
std::uint32_t slot_of(std::uint64_t h) { return static_cast<std::uint32_t>(h); }
std::uint64_t tag_of(std::uint64_t h) { return h >> 32; }
}  // namespace

Bitmap::Bitmap(std::uint64_t total) : words_(words_for(total)), bits_(total) {}

Bitmap Bitmap::from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t total) {
  Bitmap b(total);
  std::uint64_t count = 0;
  for (std::size_t w = 0; w < b.words_.size(); ++w) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t i = w * 8 + k;
      if (i < bytes.size()) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * k);
    }
    b.words_[w].store(v, std::memory_order_relaxed);
    count += static_cast<std::uint64_t>(std::popcount(v));
  }
  b.count_ = count;
  return b;
}

std::vector<std::uint8_t> Bitmap::to_bytes(std::span<const std::atomic<std::uint64_t>> words) {
  std::vector<std::uint8_t> out(words.size() * 8);
  for (std::size_t w = 0; w < words.size(); ++w) le::put64(out.data() + w * 8, words[w].load(std::memory_order_relaxed));
  return out;
}

void Bitmap::set(std::uint64_t bit) {
  if (bit >= bits_) return;
  const std::uint64_t mask = 1ull << (bit % 64);
  if (!(words_[bit / 64].fetch_or(mask) & mask)) count_.fetch_add(1);
}

void Bitmap::clear(std::uint64_t bit) {
  if (bit >= bits_) return;
  const std::uint64_t mask = 1ull << (bit % 64);
  if (words_[bit / 64].fetch_and(~mask) & mask) count_.fetch_sub(1);
}

bool Bitmap::get(std::uint64_t bit) const {
  if (bit >= bits_) return false;
  return words_[bit / 64].load() & (1ull << (bit % 64));
}

FreeList::FreeList(Key, std::uint64_t total) : next_(total), bits_(words_for(total)), head_(pack(0, NONE)), total_(total) {}

std::expected<std::unique_ptr<FreeList>, std::string> FreeList::make(std::uint64_t total) {
  if (total >= NONE) return std::unexpected(std::string("total_slots must be < u32::MAX"));
  auto f = std::make_unique<FreeList>(Key{}, total);
  for (std::uint64_t s = 0; s < total; ++s)
    f->next_[s].store(s + 1 < total ? static_cast<std::uint32_t>(s + 1) : NONE, std::memory_order_relaxed);
  f->head_ = pack(0, total == 0 ? NONE : 0);
  f->free_count_ = total;
  return f;
}

std::expected<std::unique_ptr<FreeList>, std::string> FreeList::from_bitmap(const Bitmap& bm, std::uint64_t total) {
  if (total >= NONE) return std::unexpected(std::string("total_slots must be < u32::MAX"));
  auto f = std::make_unique<FreeList>(Key{}, total);
  std::uint32_t head = NONE;
  std::uint64_t pushed = 0;
  for (std::uint64_t s = total; s-- > 0;) {
    if (bm.get(s)) {
      f->bits_[s / 64].fetch_or(1ull << (s % 64), std::memory_order_relaxed);
      f->next_[s].store(NONE, std::memory_order_relaxed);
      continue;
    }
    f->next_[s].store(head, std::memory_order_relaxed);
    head = static_cast<std::uint32_t>(s);
    ++pushed;
  }
  f->head_ = pack(0, head);
  f->free_count_ = pushed;
  return f;
}

std::expected<std::uint32_t, JbofError> FreeList::allocate(std::uint64_t drive_index) {
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t h = head_.load(std::memory_order_acquire);
  std::uint64_t retries = 0;
  std::uint32_t s;
  while (true) {
    s = slot_of(h);
    if (s == NONE) {
      if (retries) cas_retries_.fetch_add(retries, std::memory_order_relaxed);
      return std::unexpected(JbofError::simple(JbofError::Kind::NoFreeSlots, drive_index));
    }
    const std::uint32_t nxt = next_[s].load(std::memory_order_acquire);
    if (head_.compare_exchange_weak(h, pack(tag_of(h) + 1, nxt), std::memory_order_acq_rel, std::memory_order_acquire))
      break;
    ++retries;
  }
  if (retries) cas_retries_.fetch_add(retries, std::memory_order_relaxed);
  free_count_.fetch_sub(1, std::memory_order_relaxed);
  next_[s].store(NONE, std::memory_order_release);
  bits_[s / 64].fetch_or(1ull << (s % 64), std::memory_order_acq_rel);
  if (observer_)
    observer_(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
  return s;
}

void FreeList::push(std::uint32_t s) {
  std::uint64_t h = head_.load(std::memory_order_acquire);
  std::uint64_t retries = 0;
  while (true) {
    next_[s].store(slot_of(h), std::memory_order_release);
    if (head_.compare_exchange_weak(h, pack(tag_of(h) + 1, s), std::memory_order_acq_rel, std::memory_order_acquire))
      break;
    ++retries;
  }
  if (retries) cas_retries_.fetch_add(retries, std::memory_order_relaxed);
  free_count_.fetch_add(1, std::memory_order_relaxed);
}

void FreeList::release(std::uint32_t s) {
  if (s >= total_) return;
  const std::uint64_t mask = 1ull << (s % 64);
  // Clearing the bit is the claim: a second release of the same slot finds it clear and stops.
  if (!(bits_[s / 64].fetch_and(~mask, std::memory_order_acq_rel) & mask)) return;
  push(s);
}

void FreeList::take(std::uint32_t s) {
  if (s >= total_) return;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint64_t h = head_.load(std::memory_order_acquire);
    const std::uint32_t first = slot_of(h);
    if (first == NONE) return;
    bool done = false;
    if (first == s) {
      done = head_.compare_exchange_strong(h, pack(tag_of(h) + 1, next_[s].load()));
    } else {
      std::uint32_t cur = first;
      std::uint64_t steps = 0;
      while (cur != NONE && next_[cur].load() != s && steps++ < total_) cur = next_[cur].load();
      if (cur == NONE || steps > total_) return;  // not on the list
      std::uint32_t expect = s;
      done = next_[cur].compare_exchange_strong(expect, next_[s].load());
    }
    if (done) {
      free_count_.fetch_sub(1);
      next_[s].store(NONE);
      bits_[s / 64].fetch_or(1ull << (s % 64));
      return;
    }
  }
}

void FreeList::take_all(std::span<const std::uint32_t> slots) {
  std::vector<bool> remove(static_cast<std::size_t>(total_), false);
  std::size_t pending = 0;
  for (std::uint32_t s : slots)
    if (s < total_ && !is_allocated(s) && !remove[s]) {
      remove[s] = true;
      ++pending;
    }
  if (pending == 0) return;
  const std::uint64_t h = head_.load();
  std::uint32_t new_head = NONE, prev = NONE;
  for (std::uint32_t cur = slot_of(h); cur != NONE;) {
    const std::uint32_t nxt = next_[cur].load();
    if (remove[cur]) {
      remove[cur] = false;
      next_[cur].store(NONE);
      bits_[cur / 64].fetch_or(1ull << (cur % 64));
      free_count_.fetch_sub(1);
    } else {
      if (prev == NONE) new_head = cur;
      else next_[prev].store(cur);
      prev = cur;
    }
    cur = nxt;
  }
  if (prev != NONE) next_[prev].store(NONE);
  head_.store(pack(tag_of(h) + 1, new_head));
}

void FreeList::reset_all_free() {
  for (std::uint64_t s = 0; s < total_; ++s)
    next_[s].store(s + 1 < total_ ? static_cast<std::uint32_t>(s + 1) : NONE, std::memory_order_relaxed);
  for (auto& w : bits_) w.store(0, std::memory_order_relaxed);
  free_count_.store(total_, std::memory_order_relaxed);
  // Published last: a reader that sees the new head sees the links behind it.
  const std::uint64_t h = head_.load(std::memory_order_acquire);
  head_.store(pack(tag_of(h) + 1, total_ == 0 ? NONE : 0), std::memory_order_release);
}

std::uint64_t FreeList::head_tag() const { return tag_of(head_.load(std::memory_order_acquire)); }

bool FreeList::is_allocated(std::uint32_t s) const {
  if (s >= total_) return false;
  return bits_[s / 64].load() & (1ull << (s % 64));
}

std::expected<BitmapRead, DeviceError> read_from_device(const DriveHandle& drive, const Superblock& sb) {
  struct Copy {
    bool valid = false;
    std::uint64_t gen = 0;
    std::vector<std::uint8_t> data;
  };
  const std::uint64_t len = sb.bitmap_bytes;
  const std::uint64_t padded = (len + 4095) / 4096 * 4096;
  Copy copies[2];
  for (int c = 0; c < 2; ++c) {
    const std::uint64_t at = sb.bitmap_copy_offset(static_cast<std::uint64_t>(c));
    AlignedBuffer hdr(4096);
    if (auto r = read_aligned(drive, at, hdr.data(), 4096); !r) return std::unexpected(r.error());
    AlignedBuffer body(static_cast<std::size_t>(padded));
    if (auto r = read_aligned(drive, at + 4096, body.data(), static_cast<std::size_t>(padded)); !r)
      return std::unexpected(r.error());
    const std::uint64_t gen = le::get64(hdr.data());
    const std::uint32_t stored = le::get32(hdr.data() + 8);
    le::put32(hdr.data() + 8, 0);
    std::uint32_t crc = crc32c(0, hdr.data(), 4096);
    crc = crc32c(crc, body.data(), static_cast<std::size_t>(len));
    copies[c].gen = gen;
    copies[c].valid = gen % 2 == static_cast<std::uint64_t>(c) && crc == stored;
    if (copies[c].valid) copies[c].data.assign(body.data(), body.data() + len);
  }
  BitmapRead out;
  for (const Copy& c : copies)
    if (c.valid) out.generation = std::max(out.generation, c.gen);
  if (copies[0].valid && copies[1].valid) {
    const std::uint64_t a = copies[0].gen, b = copies[1].gen;
    if (a + 1 == b) out.data = std::move(copies[1].data);
    else if (b + 1 == a) out.data = std::move(copies[0].data);
  }
  return out;
}

}  // namespace vantu::storage::jbof
