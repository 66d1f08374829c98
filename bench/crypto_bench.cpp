// Sealing and opening values through the encryption layer over the memory store, and the pieces
// that make up its cost (per-sector key derivation, bare AES-256-GCM, the memory store's copy).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "server/src/crypto/aead.hpp"
#include "server/src/crypto/crypto_backend.hpp"
#include "server/src/storage/mem_store.hpp"

namespace {

using vantu::storage::CryptoBackend;
using vantu::storage::memstore::MemStore;

constexpr std::size_t k4MiB = 4u << 20;

std::shared_ptr<const vantu::crypto::CryptoContext> bench_ctx() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  static auto ctx = vantu::crypto::CryptoContext::create(k);
  return ctx;
}

std::vector<std::uint8_t> value(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

void BM_CryptoBackendWrite(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  auto mem = std::make_shared<MemStore>(1ull << 30, 0);
  CryptoBackend cb(mem, bench_ctx());
  const auto v = value(n);
  for (auto _ : st) {
    if (!cb.write(1, v)) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_CryptoBackendWrite)->Arg(k4MiB)->Arg(64 << 10)->UseRealTime();

void BM_CryptoBackendRead(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  auto mem = std::make_shared<MemStore>(1ull << 30, 0);
  CryptoBackend cb(mem, bench_ctx());
  const auto v = value(n);
  if (!cb.write(1, v)) st.SkipWithError("write failed");
  std::vector<std::uint8_t> out(n);
  for (auto _ : st) {
    if (!cb.read_into(1, out)) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_CryptoBackendRead)->Arg(k4MiB)->Arg(64 << 10)->UseRealTime();

// The same layer's partial-write path: a 4 MiB value written as 1 MiB pieces.
void BM_CryptoBackendWriteAtPieces(benchmark::State& st) {
  auto mem = std::make_shared<MemStore>(1ull << 30, 0);
  CryptoBackend cb(mem, bench_ctx());
  const auto v = value(k4MiB);
  std::uint64_t id = 0;
  for (auto _ : st) {
    ++id;
    for (std::size_t off = 0; off < k4MiB; off += 1u << 20)
      if (!cb.write_at(id, off, std::span(v).subspan(off, 1u << 20))) st.SkipWithError("write_at failed");
    st.PauseTiming();
    (void)cb.free(id);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * k4MiB));
}
BENCHMARK(BM_CryptoBackendWriteAtPieces)->UseRealTime();

// Chunks of one reserved value written at once from several threads, each its own 1 MiB of
// whole sectors, as an upload's chunks arrive over a session: these never wait for one another.
void BM_CryptoBackendParallelChunks(benchmark::State& st) {
  static auto mem = std::make_shared<MemStore>(1ull << 30, 0);
  static CryptoBackend cb(mem, bench_ctx());
  constexpr std::size_t kPiece = 1u << 20;
  const std::uint64_t id = static_cast<std::uint64_t>(st.threads());
  const std::size_t off = static_cast<std::size_t>(st.thread_index()) * kPiece;
  if (!cb.allocate(id, {}, static_cast<std::uint64_t>(st.threads()) * kPiece)) st.SkipWithError("allocate failed");
  const auto v = value(kPiece);
  for (auto _ : st) {
    if (!cb.write_at_with_hint(id, 0, off, v)) st.SkipWithError("write_at failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPiece));
}
BENCHMARK(BM_CryptoBackendParallelChunks)->Threads(1)->Threads(4)->UseRealTime();

// Pieces whose boundaries fall inside sectors: every boundary sector is read back, merged and
// sealed again. The memory store holds the sealed value's room beforehand, as a file store's chain
// does, so that what is timed is the layer and not the store growing a value sector by sector.
void BM_CryptoBackendUnalignedPieces(benchmark::State& st) {
  auto mem = std::make_shared<MemStore>(1ull << 30, 0);
  CryptoBackend cb(mem, bench_ctx());
  const auto v = value(k4MiB);
  const std::vector<std::uint8_t> room(*vantu::storage::crypto_backend::sealed_len(k4MiB), 0);
  constexpr std::size_t kPiece = 1000000;
  std::uint64_t id = 0;
  for (auto _ : st) {
    ++id;
    st.PauseTiming();
    if (!mem->write(id, room)) st.SkipWithError("write failed");
    st.ResumeTiming();
    if (!cb.allocate(id, {}, k4MiB)) st.SkipWithError("allocate failed");
    for (std::size_t off = 0; off < k4MiB; off += kPiece)
      if (!cb.write_at(id, off, std::span(v).subspan(off, std::min(kPiece, k4MiB - off))))
        st.SkipWithError("write_at failed");
    st.PauseTiming();
    (void)cb.free(id);
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * k4MiB));
}
BENCHMARK(BM_CryptoBackendUnalignedPieces)->UseRealTime();

// Baseline: what the memory store alone costs for the same value (one copy).
void BM_MemStoreWrite(benchmark::State& st) {
  MemStore mem(1ull << 30, 0);
  const auto v = value(k4MiB);
  for (auto _ : st) {
    if (!mem.write(1, v)) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * k4MiB));
}
BENCHMARK(BM_MemStoreWrite)->UseRealTime();

// Bare AES-256-GCM over one 64 KiB sector with a fixed key: the figure comparable with
// `openssl speed -evp aes-256-gcm`.
void BM_AesGcmSeal64KiB(benchmark::State& st) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  std::array<std::uint8_t, 16> aad{};
  auto in = value(64 << 10);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : st) {
    if (!vantu::crypto::aead::seal(key, nonce, aad, in, out, tag)) st.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_AesGcmSeal64KiB);

// One HKDF-SHA256 block-key derivation, paid once per sector sealed or opened.
void BM_DeriveBlockKey(benchmark::State& st) {
  auto ctx = bench_ctx();
  std::uint64_t id = 0;
  for (auto _ : st) {
    auto k = ctx->block_key(++id);
    benchmark::DoNotOptimize(k.bytes.data());
  }
}
BENCHMARK(BM_DeriveBlockKey);

// One whole sector as the layer seals it: key derivation, nonce from the OS, AES-256-GCM.
void BM_SealSector(benchmark::State& st) {
  auto ctx = bench_ctx();
  auto in = value(64 << 10);
  std::vector<std::uint8_t> out(in.size() + 28);
  for (auto _ : st) {
    if (!vantu::storage::crypto_backend::seal_sector(*ctx, 1, 0, in, out)) st.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_SealSector);

}  // namespace

BENCHMARK_MAIN();
