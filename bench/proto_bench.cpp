// Sign + encode and verify + decode of the two hot shapes: a TcpGetOk head (payload form, the
// payload itself never touched) and a 64-entry BatchRead.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "proto/src/messages.hpp"

using namespace vantu_proto;

namespace {

// The key is parsed once, on the first call, and every later call returns the same object, so
// whatever it precomputed is reused across iterations. The result of from_hex is dereferenced
// unchecked, so the literal must stay parseable.
const AuthKey& bench_key() {
  static const AuthKey k = *AuthKey::from_hex("3a10f318d29808fe4558d850a7ef378af707ca685bfcb71556c083ad5999184f");
  return k;
}

struct BatchFixture {
  std::vector<std::string> keys;
  BatchRequest req;
  BatchFixture() {
    // All 64 strings are in place before the second loop takes views of them, so no reallocation
    // can move them in between.
    keys.reserve(64);
    for (int i = 0; i < 64; ++i) keys.push_back("model-7b/layer-" + std::to_string(i) + "/block-0123456789abcdef");
    req.conn_id = (1ULL << 40) + 17;
    // The second field advances by 65536, the same number stored as the fourth, so entry 63 holds
    // 0x7f00003f0000.
    for (int i = 0; i < 64; ++i)
      req.entries.push_back({Key(std::string_view(keys[i])), 0x7f0000000000ULL + i * 65536ULL, 0x1234, 65536, 0});
  }
};

const BatchFixture& batch() {
  static const BatchFixture f;
  return f;
}

void BM_SignEncode_TcpGetOkHead(benchmark::State& state) {
  const Bytes value(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    // A borrowed payload: the value is neither copied nor hashed.
    auto pm = encode_tcp_get_ok(bench_key(), 42, 7, Payload::borrow(value));
    benchmark::DoNotOptimize(pm);
  }
}
// 4096 bytes against 16 MiB: with the payload untouched, the two timings should come out close,
// and a gap would point to a copy or a hash.
BENCHMARK(BM_SignEncode_TcpGetOkHead)->Arg(4096)->Arg(16 << 20);

void BM_VerifyDecode_TcpGetOk(benchmark::State& state) {
  const Bytes value(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Flattening joins head and payload in one buffer, once and outside the timed loop.
  const Bytes wire = encode_tcp_get_ok(bench_key(), 42, 7, Payload::borrow(value))->flatten();
  for (auto _ : state) {
    auto v = verify_message(bench_key(), wire);
    // Parsing and decoding both take the verified result rather than the raw wire, so verification
    // has to come first and succeed.
    auto h = parse_message_header(*v);
    auto r = decode<TcpGetResponse>(*v, BODY_CAP_TCP);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyDecode_TcpGetOk)->Arg(4096)->Arg(16 << 20);

void BM_SignEncode_BatchRead64(benchmark::State& state) {
  const auto& f = batch();
  for (auto _ : state) {
    auto m = encode(bench_key(), MessageType::BatchRead, 9, f.req);
    benchmark::DoNotOptimize(m);
  }
  // Counts the body alone, while the decoding counterpart counts the whole wire message, so their
  // byte rates are not directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size(f.req)));
}
BENCHMARK(BM_SignEncode_BatchRead64);

void BM_VerifyDecode_BatchRead64(benchmark::State& state) {
  const auto& f = batch();
  const Bytes wire = *encode(bench_key(), MessageType::BatchRead, 9, f.req);
  for (auto _ : state) {
    auto v = verify_message(bench_key(), wire);
    auto h = parse_message_header(*v);
    auto r = decode<BatchRequest>(*v, BODY_CAP_BATCH);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_VerifyDecode_BatchRead64);

void BM_Verify_Only(benchmark::State& state) {
  const Bytes wire = *encode(bench_key(), MessageType::BatchRead, 9, batch().req);
  for (auto _ : state) {
    auto v = verify_message(bench_key(), wire);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Verify_Only);

// The pieces of verification: the MAC with precomputed pads (two compressions) and the clock read.
void BM_Mac_Precomputed(benchmark::State& state) {
  const Bytes wire = *encode(bench_key(), MessageType::BatchRead, 9, batch().req);
  std::uint64_t ts = 1;
  for (auto _ : state) {
    // The timestamp changes on each pass, so no two iterations compute the same MAC.
    auto m = bench_key().mac(wire.data(), ts++);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Mac_Precomputed);

void BM_Clock(benchmark::State& state) {
  for (auto _ : state) {
    auto n = now_ns();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Clock);

// The same MAC computed from the key each time (four compressions), for comparison with the
// precomputed pads verify_message uses.
void BM_Mac_FromKeyEachTime(benchmark::State& state) {
  const Bytes wire = *encode(bench_key(), MessageType::BatchRead, 9, batch().req);
  for (auto _ : state) {
    // Rebuilding the key inside the loop is the cost being measured; hoisting it out would repeat
    // BM_Mac_Precomputed.
    auto k = AuthKey::from_bytes(bench_key().bytes());
    std::uint64_t ts;
    // The timestamp starts 40 bytes before the end, with 32 bytes after it; memcpy avoids a
    // misaligned read.
    std::memcpy(&ts, wire.data() + wire.size() - 40, 8);
    auto m = k.mac(wire.data(), ts);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Mac_FromKeyEachTime);

}  // namespace

BENCHMARK_MAIN();
