// The router's KV index per block beside a plain hash map in the same run: applying 10,000 stored
// blocks against as many std::unordered_map inserts, and the held-token walk of a 32,768-token
// prompt (2,048 blocks) against as many finds. Then a publisher on loopback sends 10,000 batches a
// second to a real subscriber: the applied rate and the lag the router records.
#include <benchmark/benchmark.h>
#include <msgpuck.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>
#include <unordered_map>

#include "router/src/kv_index.hpp"
#include "router/src/vllm_events.hpp"

namespace {

using namespace vantu_router;
using namespace std::chrono_literals;
using kv_index::BlockStored;
using kv_index::KvEvent;
using kv_index::KvIndex;
using kv_index::ServerIndex;

// Tokens per block. live_batch encodes this value both as the length of token_ids and as
// block_size, so the two agree on the wire.
constexpr std::uint64_t kBlockSize = 16;
constexpr std::size_t kStoredBlocks = 10'000;
constexpr std::size_t kPromptBlocks = 2'048;

// A fixed seed gives the same keys on every call: seed 1 feeds both the apply and the map insert
// runs, seed 2 both the held-token walk and the map finds, so each pair works on identical hashes.
std::vector<std::uint64_t> random_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> k(n);
  for (auto& x : k) x = rng();
  return k;
}

// Stored events of 16-block chains, as a server reports prompts of 256 tokens.
std::vector<KvEvent> stored_batch(std::size_t blocks) {
  auto keys = random_keys(blocks, 1);
  std::vector<KvEvent> evs;
  // Token ids keep counting across chains, so no two blocks have the same tokens: 10,000 blocks
  // use ids 1 to 160,000.
  std::uint32_t tok = 1;
  for (std::size_t i = 0; i < blocks; i += 16) {
    BlockStored s;
    s.block_size = kBlockSize;
    // The bound cuts the last chain short when `blocks` is not a multiple of 16; 10,000 blocks
    // make 625 full chains, each with 16 hashes and 256 tokens.
    for (std::size_t j = i; j < std::min(blocks, i + 16); ++j) {
      s.block_hashes.push_back(keys[j]);
      for (std::uint64_t t = 0; t < kBlockSize; ++t) s.token_ids.push_back(tok++);
    }
    evs.emplace_back(std::move(s));
  }
  return evs;
}

// Built on the first call and then shared, so later iterations do not pay for the build.
std::shared_ptr<metrics::RouterMetrics> bench_metrics() {
  static auto m = metrics::RouterMetrics::build(std::chrono::seconds(60));
  return m;
}

void BM_ApplyStoredBlocks(benchmark::State& state) {
  const auto batch = stored_batch(kStoredBlocks);
  for (auto _ : state) {
    // A fresh index for each iteration, so the batch never meets blocks left by the previous one.
    // Its construction and destruction are timed, as the map's are in the reference.
    ServerIndex si("http://10.0.0.1:8000", bench_metrics(), 1'000'000);
    KvIndex::apply_events(si, batch);
    benchmark::DoNotOptimize(si.block_count(kv_index::KvMedium::Gpu));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStoredBlocks));
}
BENCHMARK(BM_ApplyStoredBlocks);

void BM_MapInsertReference(benchmark::State& state) {
  const auto keys = random_keys(kStoredBlocks, 1);
  for (auto _ : state) {
    // Starts empty and without a reserve, so the time includes the rehashes as the map grows.
    std::unordered_map<std::uint64_t, std::uint64_t> m;
    for (std::size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], i);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStoredBlocks));
}
BENCHMARK(BM_MapInsertReference);

// A source whose subscribers do nothing, so the index holds records the bench fills itself.
class NoSource final : public kv_index::KvEventSource {
 public:
  kv_index::SubscriberBody subscribe(std::string, std::shared_ptr<ServerIndex>) override { return {}; }
};

void BM_HeldTokens(benchmark::State& state) {
  auto index = KvIndex::create(std::make_shared<NoSource>(), bench_metrics(), 1'000'000);
  const std::string server = "http://10.0.0.1:8000";
  kv_index::RetainedServer s{server, true};
  // Has to come before server_index(server), whose result is dereferenced below.
  KvIndex::retain_servers(std::span(&s, 1), index);
  BlockStored chain;
  chain.block_size = kBlockSize;
  chain.block_hashes = random_keys(kPromptBlocks, 2);
  chain.token_ids.resize(kPromptBlocks * kBlockSize);
  std::iota(chain.token_ids.begin(), chain.token_ids.end(), 7u);
  // Copied before `chain` is moved into the event; the prompt must hold exactly the stored tokens
  // (7 to 32,774) for the whole chain to match.
  const std::vector<std::uint32_t> prompt = chain.token_ids;
  std::vector<KvEvent> evs;
  evs.emplace_back(std::move(chain));
  KvIndex::apply_events(*index->server_index(server), evs);
  // A chain that matched only in part would end the walk early and still be counted as 2,048
  // blocks, so a full match is required before timing.
  if (index->held_tokens(server, prompt).first != prompt.size()) state.SkipWithError("the chain does not match");
  for (auto _ : state) benchmark::DoNotOptimize(index->held_tokens(server, prompt));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPromptBlocks));
}
BENCHMARK(BM_HeldTokens);

void BM_MapFindReference(benchmark::State& state) {
  const auto keys = random_keys(kPromptBlocks, 2);
  std::unordered_map<std::uint64_t, std::uint64_t> m;
  for (std::size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], i);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Every key was inserted above, so find never returns end(). The sum keeps the lookups from
    // being optimized away.
    for (auto k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPromptBlocks));
}
BENCHMARK(BM_MapFindReference);

// One batch storing one 16-token block, stamped with the wall clock.
std::string live_batch(std::uint64_t seq) {
  // The mp_encode calls do not check bounds. Even with every hash and token at its widest (9
  // bytes) the batch takes 220 bytes, so 512 is enough; the string is cut to the encoded length at
  // the end.
  std::string b(512, '\0');
  char* p = b.data();
  p = mp_encode_array(p, 2);
  p = mp_encode_double(p, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  p = mp_encode_array(p, 1);
  // The count must equal the key/value pairs that follow: type, block_hashes, token_ids,
  // block_size.
  p = mp_encode_map(p, 4);
  p = mp_encode_str(p, "type", 4);
  p = mp_encode_str(p, "BlockStored", 11);
  p = mp_encode_str(p, "block_hashes", 12);
  p = mp_encode_array(p, 1);
  // The sequence number doubles as the block hash, so every batch adds a distinct block and the
  // final block count tells whether all of them arrived.
  p = mp_encode_uint(p, seq);
  p = mp_encode_str(p, "token_ids", 9);
  p = mp_encode_array(p, kBlockSize);
  for (std::uint64_t t = 0; t < kBlockSize; ++t) p = mp_encode_uint(p, seq * kBlockSize + t);
  p = mp_encode_str(p, "block_size", 10);
  p = mp_encode_uint(p, kBlockSize);
  b.resize(static_cast<std::size_t>(p - b.data()));
  return b;
}

// 10,000 batches a second for one second to a subscriber over loopback. The replay endpoint
// answers the first message's replay (from 0) with the end marker at once.
void BM_LoopbackStream(benchmark::State& state) {
  constexpr std::uint64_t kRate = 10'000;
  constexpr std::uint64_t kBatches = 10'000;
  for (auto _ : state) {
    zmq::context_t ctx;
    // An xpub socket, unlike a plain pub, lets the bench receive the subscription message it waits
    // for below.
    zmq::socket_t pub(ctx, zmq::socket_type::xpub), router(ctx, zmq::socket_type::router);
    pub.set(zmq::sockopt::linger, 0);
    // No send limit: at the default one the publisher would drop batches whenever the subscriber
    // fell behind.
    pub.set(zmq::sockopt::sndhwm, 0);
    router.set(zmq::sockopt::linger, 0);
    pub.bind("tcp://127.0.0.1:*");
    router.bind("tcp://127.0.0.1:*");
    // The bind to port * lets the system choose; the port is what follows the last colon of the
    // resolved endpoint.
    auto port = [](zmq::socket_t& s) {
      std::string ep = s.get(zmq::sockopt::last_endpoint);
      return static_cast<std::uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1)));
    };
    auto m = metrics::RouterMetrics::build(std::chrono::seconds(60));
    auto source = vllm_events::VllmKvEvents::create(KvEventSettings{"", port(pub), port(router)});
    auto index = KvIndex::create(source, m, 1'000'000);
    const std::string server = "http://127.0.0.1:8000";
    kv_index::RetainedServer s{server, true};
    KvIndex::retain_servers(std::span(&s, 1), index);
    auto si = index->server_index(server);
    // Blocks until the subscription arrives, since anything published earlier would be dropped.
    zmq::message_t sub;
    if (!pub.recv(sub)) state.SkipWithError("no subscriber");
    auto lag = m->kv_event_lag_seconds->with_label_values({server});

    std::atomic<bool> done{false};
    std::vector<double> lags;
    lags.reserve(kBatches);
    std::thread watcher([&] {
      // Samples the lag gauge after every change the subscriber makes.
      while (!done.load()) {
        auto v = si->version();
        // The timeout lets the loop notice `done` when nothing changes. Batches applied between
        // two reads of the version share one sample, so lag_samples can be below 10,000.
        if (si->wait_version_above(v, std::chrono::steady_clock::now() + 100ms)) lags.push_back(lag->get());
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t base = si->batches();
    for (std::uint64_t seq = 0; seq < kBatches; ++seq) {
      // Due times count from t0, not from the previous send, so a late batch does not shift the
      // rest: batch 5,000 is due at 0.5 s, and overdue ones go out without sleeping.
      std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(seq * 1'000'000'000ull / kRate));
      // Built after the sleep, so that the timestamp inside is close to the send and the lag does
      // not include the wait.
      std::string payload = live_batch(seq);
      char seqb[8];
      // Big-endian, highest byte first: 258 ends in the bytes 1, 2.
      for (int i = 0; i < 8; ++i) seqb[i] = static_cast<char>(seq >> (56 - 8 * i));
      pub.send(zmq::buffer("t", 1), zmq::send_flags::sndmore);
      pub.send(zmq::buffer(seqb, 8), zmq::send_flags::sndmore);
      pub.send(zmq::buffer(payload), zmq::send_flags::none);
      if (seq == 0) {
        std::vector<zmq::message_t> req;
        // Sending pauses here until the request arrives; the batches that fall due meanwhile then
        // go out back to back.
        if (!zmq::recv_multipart(router, std::back_inserter(req))) state.SkipWithError("no replay request");
        const char end[8] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
        // A router socket sends to the peer named by the first frame, so the identity received
        // with the request goes back first.
        router.send(req[0], zmq::send_flags::sndmore);
        router.send(zmq::buffer("", 0), zmq::send_flags::sndmore);
        router.send(zmq::buffer("r", 1), zmq::send_flags::sndmore);
        router.send(zmq::buffer(end, 8), zmq::send_flags::sndmore);
        router.send(zmq::buffer("", 0), zmq::send_flags::none);
      }
    }
    const bool all = si->wait_until([&] { return si->block_count(kv_index::KvMedium::Gpu) == kBatches; }, 10s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    // Joined before the sort, because the watcher appends to `lags` without a lock.
    watcher.join();
    if (!all) state.SkipWithError("not every batch was applied");
    std::sort(lags.begin(), lags.end());
    // The time runs from the first due send to the last applied block, so the pacing caps this
    // near 10,000 a second; a lower figure means the subscriber fell behind.
    state.counters["applied_per_s"] = static_cast<double>(si->batches() - base) / secs;
    state.counters["lag_p50_us"] = lags.empty() ? 0 : lags[lags.size() / 2] * 1e6;
    // With 10,000 samples this is index 9,900; the integer division stays below the size for any
    // non-empty vector.
    state.counters["lag_p99_us"] = lags.empty() ? 0 : lags[lags.size() * 99 / 100] * 1e6;
    state.counters["lag_samples"] = static_cast<double>(lags.size());
    index.reset();
  }
}
// One iteration is already a full second of paced traffic. Real time is used because this thread
// mostly sleeps, which CPU time would not show.
BENCHMARK(BM_LoopbackStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
