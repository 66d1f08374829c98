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
  s.map.insert_or_assign(block_id, LengthEntry{length, length, false});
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
    auto [it, inserted] = s.map.try_emplace(block_id, LengthEntry{length, 0, true});
    if (!inserted) it->second.length = std::max(it->second.length, length);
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

BackendStatus CryptoBackend::partial_write(std::uint64_t block_id, std::optional<std::uint64_t> hint,
                                           std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, data.size(), &end) || !sealed_len(end)) return err(CryptoError::LengthOverflow);

  // Bookkeeping first, as one entry operation. `prev` is how much of the value is sealed on the
  // media, the only bytes a merge may read back. An entry that `allocate` made before anything was
  // sealed is a new block, not one of unknown length: its recorded length is only a promise.
  std::uint64_t prev = 0;
  bool unknown = false;
  {
    Shard& s = shard_of(block_id);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(block_id);
    if (it == s.map.end()) {
      unknown = true;
      s.map.emplace(block_id, LengthEntry{end, end, false});
    } else {
      LengthEntry& e = it->second;
      prev = e.sealed;
      unknown = !e.reserved && e.sealed == 0;
      e.length = std::max(e.length, end);
      e.sealed = std::max(e.sealed, end);
      e.reserved = false;
    }
  }
  if (data.empty()) return {};

  const std::uint64_t new_len = std::max(prev, end);
  const std::uint64_t first = offset / kSectorSize;
  const std::uint64_t last = (end - 1) / kSectorSize;
  std::unique_ptr<std::uint8_t[]> scratch;  // one sealed sector, reused for every sector
  std::unique_ptr<std::uint8_t[]> plain;    // the merged plaintext of one sector
  bool checked_unknown = false;
  for (std::uint64_t s = first; s <= last; ++s) {
    const std::uint64_t t = s * kSectorSize;
    const std::uint64_t n = std::min(kSectorSize, new_len - t);
    if (!scratch) scratch = uninit_buffer(kSealedStride);
    std::span<std::uint8_t> sealed(scratch.get(), n + kSectorOverhead);
    std::span<const std::uint8_t> content;
    if (t >= offset && end - t >= n) {
      content = data.subspan(t - offset, n);
    } else {
      if (unknown && !checked_unknown) {
        if (inner_->contains(block_id)) return err(CryptoError::UnknownLengthPartialWrite, block_id);
        checked_unknown = true;
      }
      if (!plain) plain = uninit_buffer(kSectorSize);
      std::span<std::uint8_t> merged(plain.get(), n);
      std::fill(merged.begin(), merged.end(), 0);
      if (t < prev) {
        const std::uint64_t old_n = std::min(kSectorSize, prev - t);
        std::span<std::uint8_t> old(scratch.get(), old_n + kSectorOverhead);
        if (auto r = inner_->read_at(block_id, s * kSealedStride, old); !r) return r;
        if (auto r = open_sector(*ctx_, block_id, s, old, merged.first(std::min(old_n, n))); !r) return r;
      }
      const std::uint64_t from = std::max(t, offset);
      const std::uint64_t to = std::min(t + n, end);
      std::memcpy(merged.data() + (from - t), data.data() + (from - offset), to - from);
      content = merged;
    }
    if (auto r = seal_sector(*ctx_, block_id, s, content, sealed); !r) return r;
    auto r = hint ? inner_->write_at_with_hint(block_id, *hint, s * kSealedStride, sealed)
                  : inner_->write_at(block_id, s * kSealedStride, sealed);
    if (!r) return r;
  }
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
