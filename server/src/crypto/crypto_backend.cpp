#include "server/src/crypto/crypto_backend.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/crypto/aead.hpp"

namespace vantu::storage::crypto_backend {

namespace {

constexpr const char* kLogTarget = "vantu::storage::crypto_backend";

std::unexpected<std::string> err(CryptoError e, std::uint64_t block_id = 0) {
  return std::unexpected(message(e, block_id));
}

void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool fill_random(std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A buffer whose every byte the caller overwrites: no point zero-filling megabytes first.
std::unique_ptr<std::uint8_t[]> uninit_buffer(std::size_t n) { return std::make_unique_for_overwrite<std::uint8_t[]>(n); }

// Value-sized buffers come from lengths callers pass in; running out of memory for one is an error
// of that operation, not an exception escaping the backend.
std::unique_ptr<std::uint8_t[]> try_uninit_buffer(std::size_t n) {
  try {
    return uninit_buffer(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
template <class V>
bool try_zeroed(V& v, std::size_t n) {
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

BackendStatus seal_with_nonce(const crypto::CryptoContext& ctx, std::uint64_t block_id, std::uint64_t sector,
                              std::span<const std::uint8_t> plain, std::span<std::uint8_t> dest);

// Seals sectors 0.. of `plain` into consecutive strides of `out` (exactly sealed_len bytes). The
// nonces of up to 64 sectors are drawn from the OS in one call rather than one call per sector.
BackendStatus seal_all(const crypto::CryptoContext& ctx, std::uint64_t block_id, std::span<const std::uint8_t> plain,
                       std::span<std::uint8_t> out) {
  constexpr std::uint64_t kBatch = 64;
  std::uint8_t nonces[kBatch * kNonceLen];
  const std::uint64_t sectors = sector_count(plain.size());
  for (std::uint64_t s = 0; s < sectors; ++s) {
    if (s % kBatch == 0 && !fill_random(nonces, std::min(kBatch, sectors - s) * kNonceLen))
      return err(CryptoError::Random);
    const std::uint64_t t = s * kSectorSize;
    const std::uint64_t n = std::min<std::uint64_t>(kSectorSize, plain.size() - t);
    std::span<std::uint8_t> dest = out.subspan(s * kSealedStride, n + kSectorOverhead);
    std::memcpy(dest.data(), nonces + (s % kBatch) * kNonceLen, kNonceLen);
    if (auto r = seal_with_nonce(ctx, block_id, s, plain.subspan(t, n), dest); !r) return r;
  }
  return {};
}

// Seals with the nonce already in dest[0..12).
BackendStatus seal_with_nonce(const crypto::CryptoContext& ctx, std::uint64_t block_id, std::uint64_t sector,
                              std::span<const std::uint8_t> plain, std::span<std::uint8_t> dest) {
  if (plain.size() > kSectorSize || dest.size() != plain.size() + kSectorOverhead) std::abort();
  const crypto::BlockKey key = ctx.block_key(block_id);  // wiped when it goes out of scope
  std::uint8_t aad[16];
  put_le64(aad, block_id);
  put_le64(aad + 8, sector);
  auto r = crypto::aead::seal(key.bytes, dest.first<kNonceLen>(), aad, plain, dest.subspan(kSectorOverhead),
                              dest.subspan<kNonceLen, kTagLen>());
  if (!r) return err(r.error() == crypto::aead::AeadError::KeySetup ? CryptoError::KeySetup : CryptoError::Encrypt);
  return {};
}

}  // namespace

std::optional<std::uint64_t> sealed_len(std::uint64_t n) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(n, sector_count(n) * kSectorOverhead, &out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> plaintext_len(std::uint64_t g) {
  if (g == 0) return 0;
  const std::uint64_t c = g / kSealedStride + (g % kSealedStride != 0);
  if (g < kSectorOverhead * c) return std::nullopt;
  const std::uint64_t p = g - kSectorOverhead * c;
  if (sector_count(p) != c) return std::nullopt;
  return p;
}

std::string message(CryptoError e, std::uint64_t arg) {
  switch (e) {
    case CryptoError::KeySetup: return "key setup failed";
    case CryptoError::Random: return "random number generation failed";
    case CryptoError::Encrypt: return "encryption failed";
    case CryptoError::ShortSectorRead: return "crypto_backend: short sector read";
    case CryptoError::Authentication:
      return "crypto_backend: sector authentication failed \u2014 wrong master key, or this slot was not written by "
             "the encryption layer";
    case CryptoError::ReadPastEnd: return "crypto_backend: read past end of block";
    case CryptoError::UnknownLengthPartialWrite:
      return fmt::format(
          "crypto_backend: partial write to block {} whose length is unknown; recover or resolve it before an "
          "in-place overwrite",
          arg);
    case CryptoError::LengthOverflow: return "crypto_backend: value length out of range";
    case CryptoError::OutOfMemory: return fmt::format("crypto_backend: cannot allocate {} bytes", arg);
  }
  std::abort();
}

BackendStatus seal_sector(const crypto::CryptoContext& ctx, std::uint64_t block_id, std::uint64_t sector,
                          std::span<const std::uint8_t> plain, std::span<std::uint8_t> dest) {
  if (plain.size() > kSectorSize || dest.size() != plain.size() + kSectorOverhead) std::abort();
  if (!fill_random(dest.data(), kNonceLen)) return err(CryptoError::Random);
  return seal_with_nonce(ctx, block_id, sector, plain, dest);
}

BackendStatus open_sector(const crypto::CryptoContext& ctx, std::uint64_t block_id, std::uint64_t sector,
                          std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < out.size() + kSectorOverhead) {
    std::fill(out.begin(), out.end(), 0);
    return err(CryptoError::ShortSectorRead);
  }
  // The nonce and tag are copied out first: `out` may overlay the ciphertext.
  std::uint8_t nonce[kNonceLen], tag[kTagLen];
  std::memcpy(nonce, sealed.data(), kNonceLen);
  std::memcpy(tag, sealed.data() + kNonceLen, kTagLen);
  const crypto::BlockKey key = ctx.block_key(block_id);
  std::uint8_t aad[16];
  put_le64(aad, block_id);
  put_le64(aad + 8, sector);
  auto r = crypto::aead::open(key.bytes, nonce, aad, sealed.subspan(kSectorOverhead, out.size()), tag, out);
  if (!r) {
    std::fill(out.begin(), out.end(), 0);
    return err(r.error() == crypto::aead::AeadError::KeySetup ? CryptoError::KeySetup : CryptoError::Authentication);
  }
  return {};
}

CryptoBackend::CryptoBackend(std::shared_ptr<StorageBackend> inner, std::shared_ptr<const crypto::CryptoContext> ctx)
    : inner_(std::move(inner)), ctx_(std::move(ctx)) {
  if (!inner_ || !ctx_) std::abort();
}

CryptoBackend::Shard& CryptoBackend::shard_of(std::uint64_t block_id) const {
  return shards_[(block_id * 0x9E3779B97F4A7C15ull) >> 58];
}

void CryptoBackend::record(std::uint64_t block_id, std::uint64_t length) {
  Shard& s = shard_of(block_id);
  std::lock_guard lk(s.mu);
  s.map.insert_or_assign(block_id, LengthEntry{length, nullptr});
}

void CryptoBackend::forget(std::uint64_t block_id) {
  Shard& s = shard_of(block_id);
  std::lock_guard lk(s.mu);
  s.map.erase(block_id);
}

std::optional<std::uint64_t> CryptoBackend::recorded_length(std::uint64_t block_id) const {
  Shard& s = shard_of(block_id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(block_id);
  if (it == s.map.end()) return std::nullopt;
  return it->second.length;
}

bool CryptoBackend::tracks_progress(std::uint64_t block_id) const {
  Shard& s = shard_of(block_id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(block_id);
  return it != s.map.end() && it->second.progress != nullptr;
}

std::mutex& CryptoBackend::sector_lock(std::uint64_t block_id, std::uint64_t sector) {
  const std::uint64_t h = (block_id * 0x9E3779B97F4A7C15ull) ^ (sector * 0xC2B2AE3D27D4EB4Full);
  return sector_locks_[(h ^ (h >> 29)) % kSectorLocks];
}

void CryptoBackend::mark_sealed(std::uint64_t block_id, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  Shard& s = shard_of(block_id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(block_id);
  if (it == s.map.end() || !it->second.progress) return;  // already whole, or freed
  LengthEntry& e = it->second;
  e.progress->sealed.add(from, to);
  // Whole: nothing is left to track, however large the value.
  if (e.length != 0 && e.progress->sealed.is_exactly(e.length)) e.progress.reset();
}

BackendStatus CryptoBackend::write(std::uint64_t block_id, std::span<const std::uint8_t> data) {
  const auto total = sealed_len(data.size());
  if (!total) return err(CryptoError::LengthOverflow);
  auto buf = try_uninit_buffer(*total);
  if (!buf) return err(CryptoError::OutOfMemory, *total);
  std::span<std::uint8_t> sealed(buf.get(), *total);
  if (auto r = seal_all(*ctx_, block_id, data, sealed); !r) return r;
  if (auto r = inner_->write(block_id, sealed); !r) return r;
  record(block_id, data.size());
  return {};
}

BackendStatus CryptoBackend::persist_with(std::uint64_t block_id, std::uint64_t length, PersistFill fill) {
  const auto total = sealed_len(length);
  if (!total) return err(CryptoError::LengthOverflow);
  // The boxed fill owns the caller's fill and a reference to the context, so both are released
  // whether the inner backend runs it or drops it.
  PersistFill sealed_fill = [fill = std::move(fill), ctx = ctx_, length, block_id,
                             total = *total](std::span<std::uint8_t> out) mutable -> BackendStatus {
    if (out.size() != total) return err(CryptoError::Encrypt);
    std::vector<std::uint8_t> plain;
    if (!try_zeroed(plain, length)) return err(CryptoError::OutOfMemory, length);
    BackendStatus filled = fill(std::span<std::uint8_t>(plain));
    fill = nullptr;
    if (!filled) return filled;
    auto r = seal_all(*ctx, block_id, plain, out);
    ctx.reset();
    return r;
  };
  if (auto r = inner_->persist_with(block_id, *total, std::move(sealed_fill)); !r) return r;
  record(block_id, length);
  return {};
}

BackendResult<std::uint64_t> CryptoBackend::allocate(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                                     std::uint64_t length) {
  const auto total = sealed_len(length);
  if (!total) return err(CryptoError::LengthOverflow);
  {
    Shard& s = shard_of(block_id);
    std::lock_guard lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(block_id);
    LengthEntry& e = it->second;
    if (inserted || (!e.progress && e.length == 0)) {
      // A new value, none of it sealed yet: its pieces never merge with whatever the inner
      // backend may already hold under this id.
      e.progress = std::make_unique<Progress>();
    } else if (!e.progress && length > e.length) {
      e.progress = std::make_unique<Progress>();
      e.progress->sealed.add(0, e.length);
    }
    e.length = std::max(e.length, length);
  }
  return inner_->allocate(block_id, key, *total);
}

BackendStatus CryptoBackend::register_key(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                          std::uint64_t length) {
  record(block_id, length);
  return inner_->register_key(block_id, key, length);
}

std::optional<ResolvedKey> CryptoBackend::resolve_key(std::span<const std::uint8_t> key) {
  auto found = inner_->resolve_key(key);
  if (found) record(found->block_id, found->length);
  return found;
}

// One sealed sector and one sector of plaintext, made on first use and reused for every sector
// of one write.
struct CryptoBackend::SectorBuffers {
  std::unique_ptr<std::uint8_t[]> sealed;
  std::unique_ptr<std::uint8_t[]> plain;
  std::span<std::uint8_t> sealed_span(std::uint64_t n) {
    if (!sealed) sealed = uninit_buffer(kSealedStride);
    return {sealed.get(), n + kSectorOverhead};
  }
  std::span<std::uint8_t> plain_span(std::uint64_t n) {
    if (!plain) plain = uninit_buffer(kSectorSize);
    return {plain.get(), n};
  }
};

BackendStatus CryptoBackend::write_sealed(std::uint64_t block_id, std::optional<std::uint64_t> hint,
                                          std::uint64_t sector, std::span<const std::uint8_t> sealed) {
  return hint ? inner_->write_at_with_hint(block_id, *hint, sector * kSealedStride, sealed)
              : inner_->write_at(block_id, sector * kSealedStride, sealed);
}

BackendStatus CryptoBackend::partial_write(std::uint64_t block_id, std::optional<std::uint64_t> hint,
                                           std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, data.size(), &end) || !sealed_len(end)) return err(CryptoError::LengthOverflow);

  // Bookkeeping first: the length grows to cover this write before any sector is written, so that
  // a writer sharing a sector with this one seals that sector long enough for both. Whether the
  // inner backend holds a block the layer knows nothing of is asked before the entry exists, so
  // that the answer is never about this write's own sectors, nor another writer's.
  std::optional<bool> held;
  bool length_unknown = false;
  for (;;) {
    Shard& s = shard_of(block_id);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(block_id);
    const bool unknown = it == s.map.end() || (!it->second.progress && it->second.length == 0);
    if (unknown && !held) {
      lk.unlock();
      held = inner_->contains(block_id);
      continue;
    }
    if (it == s.map.end()) it = s.map.try_emplace(block_id).first;
    LengthEntry& e = it->second;
    if (unknown) {
      // Bytes the inner backend holds under this id were sealed by nobody the layer remembers, at
      // a length it does not know: this write may not merge with them.
      length_unknown = *held;
      e.progress = std::make_unique<Progress>();
    } else if (!e.progress && end > e.length) {
      e.progress = std::make_unique<Progress>();
      e.progress->sealed.add(0, e.length);
    }
    e.length = std::max(e.length, end);
    break;
  }
  if (data.empty()) return {};

  SectorBuffers bufs;
  // Whole sectors written since the last one noted as sealed.
  std::uint64_t run_from = 0, run_to = 0;
  auto note_run = [&] {
    mark_sealed(block_id, run_from, run_to);
    run_from = run_to = 0;
  };
  for (std::uint64_t s = offset / kSectorSize; s <= (end - 1) / kSectorSize; ++s) {
    const std::uint64_t t = s * kSectorSize;
    if (t < offset || end - t < kSectorSize) {
      note_run();
      if (auto r = merge_sector(block_id, hint, s, offset, data, length_unknown, bufs); !r) return r;
      continue;
    }
    // A whole sector is sealed from this write's bytes alone, without waiting for anyone.
    std::span<std::uint8_t> sealed = bufs.sealed_span(kSectorSize);
    BackendStatus r = seal_sector(*ctx_, block_id, s, data.subspan(t - offset, kSectorSize), sealed);
    if (r) r = write_sealed(block_id, hint, s, sealed);
    if (!r) {
      note_run();
      return r;
    }
    if (run_to != t) {
      note_run();
      run_from = t;
    }
    run_to = t + kSectorSize;
  }
  note_run();
  return {};
}

// A sector this write covers only in part. Under the sector's lock, what the sector holds on the
// media and how long it has to be are read from the entry as they are now, not as they were when
// the write began: another writer may have sealed it, or grown the value past it, meanwhile.
BackendStatus CryptoBackend::merge_sector(std::uint64_t block_id, std::optional<std::uint64_t> hint,
                                          std::uint64_t sector, std::uint64_t offset,
                                          std::span<const std::uint8_t> data, bool length_unknown,
                                          SectorBuffers& bufs) {
  const std::uint64_t t = sector * kSectorSize;
  const std::uint64_t end = offset + data.size();
  std::lock_guard sector_lk(sector_lock(block_id, sector));

  std::uint64_t length = end, old_n = 0;
  bool tracked = false;
  {
    Shard& s = shard_of(block_id);
    std::lock_guard lk(s.mu);
    if (auto it = s.map.find(block_id); it != s.map.end()) {
      const LengthEntry& e = it->second;
      length = std::max(e.length, end);
      if (e.progress) {
        tracked = true;
        old_n = e.progress->sealed.run_from(t, kSectorSize);
      } else if (t < e.length) {
        old_n = std::min(kSectorSize, e.length - t);
      }
    }
  }
  const std::uint64_t n = std::max(old_n, std::min(kSectorSize, length - t));
  // This write's bytes within the sector: [lo, hi).
  const std::uint64_t lo = std::max(t, offset) - t;
  const std::uint64_t hi = std::min(t + n, end) - t;

  std::span<const std::uint8_t> content;
  if (lo == 0 && hi == n) {
    content = data.subspan(t - offset, n);
  } else {
    std::span<std::uint8_t> merged = bufs.plain_span(n);
    if (old_n != 0 && (lo != 0 || hi < old_n)) {
      std::span<std::uint8_t> old = bufs.sealed_span(old_n);
      if (auto r = inner_->read_at(block_id, sector * kSealedStride, old); !r) return r;
      if (auto r = open_sector(*ctx_, block_id, sector, old, merged.first(old_n)); !r) return r;
      std::fill(merged.begin() + static_cast<std::ptrdiff_t>(old_n), merged.end(), 0);
    } else {
      if (old_n == 0 && length_unknown) return err(CryptoError::UnknownLengthPartialWrite, block_id);
      std::fill(merged.begin(), merged.end(), 0);
    }
    std::memcpy(merged.data() + lo, data.data() + (t + lo - offset), hi - lo);
    content = merged;
  }
  std::span<std::uint8_t> sealed = bufs.sealed_span(n);
  if (auto r = seal_sector(*ctx_, block_id, sector, content, sealed); !r) return r;
  if (auto r = write_sealed(block_id, hint, sector, sealed); !r) return r;
  // Noted before the sector's lock goes, so the next writer here merges with these bytes.
  if (tracked) mark_sealed(block_id, t, t + n);
  return {};
}

BackendResult<std::vector<std::uint8_t>> CryptoBackend::read(std::uint64_t block_id, std::uint64_t length) {
  std::vector<std::uint8_t> out;
  if (length == 0) return out;
  if (!try_zeroed(out, length)) return err(CryptoError::OutOfMemory, length);
  if (auto r = read_into(block_id, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

BackendStatus CryptoBackend::read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) {
  if (dst.empty()) return {};
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, dst.size(), &end)) return err(CryptoError::ReadPastEnd);
  std::uint64_t work = end;
  {
    Shard& s = shard_of(block_id);
    std::lock_guard lk(s.mu);
    if (auto it = s.map.find(block_id); it != s.map.end()) work = std::max(work, it->second.length);
  }
  // A failed read leaves nothing behind in the caller's buffer, not even sectors that did open.
  auto fail = [&](BackendStatus r) {
    std::fill(dst.begin(), dst.end(), 0);
    return r;
  };
  auto scratch = uninit_buffer(kSealedStride);
  for (std::uint64_t s = offset / kSectorSize; s <= (end - 1) / kSectorSize; ++s) {
    const std::uint64_t t = s * kSectorSize;
    if (t >= work) return fail(err(CryptoError::ReadPastEnd));
    const std::uint64_t n = std::min(kSectorSize, work - t);
    std::span<std::uint8_t> sealed(scratch.get(), n + kSectorOverhead);
    if (auto r = inner_->read_at(block_id, s * kSealedStride, sealed); !r) return fail(std::move(r));
    const std::uint64_t from = std::max(t, offset);
    const std::uint64_t to = std::min(t + n, end);
    if (from == t && to == t + n) {
      // The caller wants the whole sector: open it straight into the destination.
      if (auto r = open_sector(*ctx_, block_id, s, sealed, dst.subspan(t - offset, n)); !r) return fail(std::move(r));
    } else {
      std::span<std::uint8_t> plain = sealed.subspan(kSectorOverhead, n);
      if (auto r = open_sector(*ctx_, block_id, s, sealed, plain); !r) return fail(std::move(r));
      std::memcpy(dst.data() + (from - offset), plain.data() + (from - t), to - from);
    }
  }
  return {};
}

BackendResult<bool> CryptoBackend::free(std::uint64_t block_id) {
  auto r = inner_->free(block_id);
  if (r) forget(block_id);
  return r;
}

BackendResult<std::vector<RecoveredBlock>> CryptoBackend::recovered_blocks() {
  auto list = inner_->recovered_blocks();
  if (!list) return list;
  for (RecoveredBlock& b : *list) {
    std::optional<std::uint64_t> plain;
    // A keyless block is freed by start-up; there is nothing to resolve it by.
    if (!b.key.empty()) {
      // A drive set lists a keyed block with the length its key was registered with, which this
      // layer passed down as the plaintext length; taking it for a sealed one would cut the value.
      if (inner_->is_jbof())
        plain = b.length;
      else if (auto found = inner_->resolve_key(b.key); found && found->block_id == b.block_id)
        plain = found->length;
    }
    if (!plain) plain = plaintext_len(b.length);
    if (!plain) {
      vantu::log::warn(kLogTarget,
                       "crypto_backend: could not derive plaintext length on recovery; keeping block, length deferred "
                       "to resolve_key on lookup",
                       {{"block_id", b.block_id}, {"on_disk_len", b.length}});
      continue;
    }
    record(b.block_id, *plain);
    b.length = *plain;
  }
  return list;
}

}  // namespace vantu::storage::crypto_backend
