#include "router/src/vllm_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <msgpuck.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>

#include "common/src/log.hpp"

namespace vantu_router::vllm_events {
namespace {

using namespace std::chrono_literals;
using kv_index::AllBlocksCleared;
using kv_index::BlockRemoved;
using kv_index::BlockStored;
using kv_index::KvCacheKind;
using kv_index::KvIndex;
using kv_index::KvMedium;
using kv_index::RetainedServer;

// ---- a small MessagePack writer ----------------------------------------------------------------

struct Mp {
  std::string b;
  template <class F>
  Mp& put(std::size_t n, F f) {
    std::string tmp(n, '\0');
    char* e = f(tmp.data());
    b.append(tmp.data(), static_cast<std::size_t>(e - tmp.data()));
    return *this;
  }
  Mp& arr(std::uint32_t n) { return put(5, [&](char* p) { return mp_encode_array(p, n); }); }
  Mp& map(std::uint32_t n) { return put(5, [&](char* p) { return mp_encode_map(p, n); }); }
  Mp& str(std::string_view s) {
    return put(5 + s.size(), [&](char* p) { return mp_encode_str(p, s.data(), static_cast<std::uint32_t>(s.size())); });
  }
  Mp& bin(std::string_view s) {
    return put(5 + s.size(), [&](char* p) { return mp_encode_bin(p, s.data(), static_cast<std::uint32_t>(s.size())); });
  }
  Mp& u(std::uint64_t v) { return put(9, [&](char* p) { return mp_encode_uint(p, v); }); }
  Mp& i(std::int64_t v) { return v >= 0 ? u(static_cast<std::uint64_t>(v)) : put(9, [&](char* p) { return mp_encode_int(p, v); }); }
  Mp& d(double v) { return put(9, [&](char* p) { return mp_encode_double(p, v); }); }
  Mp& f(float v) { return put(5, [&](char* p) { return mp_encode_float(p, v); }); }
  Mp& nil() { return put(1, [&](char* p) { return mp_encode_nil(p); }); }
  Mp& raw(std::string_view s) {
    b.append(s);
    return *this;
  }
  Mp& kv(std::string_view k, std::uint64_t v) { return str(k).u(v); }
  Mp& kv(std::string_view k, std::string_view v) { return str(k).str(v); }
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(b.data(), b.size())); }
};

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::vector<std::uint32_t> tokens(std::uint32_t first, std::size_t n) {
  std::vector<std::uint32_t> t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

// A BlockStored event map: one block per key with integer keys, `bs` tokens each from `first`.
Mp& stored_event(Mp& m, std::vector<std::uint64_t> keys, std::uint32_t first, std::uint64_t bs,
                 std::string_view medium = "GPU") {
  m.map(5).kv("type", "BlockStored").str("block_hashes").arr(static_cast<std::uint32_t>(keys.size()));
  for (auto k : keys) m.u(k);
  m.str("token_ids").arr(static_cast<std::uint32_t>(keys.size() * bs));
  for (auto t : tokens(first, keys.size() * bs)) m.u(t);
  m.kv("block_size", bs).kv("medium", medium);
  return m;
}

// A batch storing the single block `key` (its tokens derived from the key), stamped now.
std::string one_block_batch(std::uint64_t key, std::uint64_t bs = 4) {
  Mp m;
  m.arr(2).d(now_s()).arr(1);
  stored_event(m, {key}, static_cast<std::uint32_t>(key * 1000), bs);
  return m.b;
}

// ---- decoding ----------------------------------------------------------------------------------

TEST(KvEventDecodeTest, BlockKeysAreTaggedHashes) {
  unsigned char i5[9] = {'i', 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(block_key(std::uint64_t{5}), XXH3_64bits(i5, 9));
  EXPECT_EQ(block_key(std::int64_t{5}), block_key(std::uint64_t{5}));
  EXPECT_EQ(block_key(std::int64_t{-1}), block_key(~std::uint64_t{0}));
  const char eight[8] = {5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_NE(block_key(std::as_bytes(std::span(eight))), block_key(std::uint64_t{5}));
  unsigned char b5[9] = {'b', 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(block_key(std::as_bytes(std::span(eight))), XXH3_64bits(b5, 9));
  std::string longer(300, 'x');
  std::string tagged = "b" + longer;
  EXPECT_EQ(block_key(std::as_bytes(std::span(longer.data(), longer.size()))), XXH3_64bits(tagged.data(), tagged.size()));

  // A str and a bin holding the same bytes name the same block; an int does not.
  auto keys_of = [](Mp& hashes) {
    Mp m;
    m.arr(2).u(1).arr(1).map(2).kv("type", "BlockRemoved").str("block_hashes").raw(hashes.b);
    auto r = parse_kv_event_batch(m.bytes());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return std::get<BlockRemoved>(r->events.at(0)).block_hashes;
  };
  Mp a, b;
  a.arr(3).str("abc").bin("abc").i(-7);
  b.arr(1).u(5);
  auto ka = keys_of(a);
  EXPECT_EQ(ka[0], ka[1]);
  EXPECT_EQ(ka[2], block_key(std::int64_t{-7}));
  EXPECT_EQ(keys_of(b)[0], block_key(std::uint64_t{5}));
}

TEST(KvEventDecodeTest, ErrorTable) {
  auto batch = [](auto events_fn) {
    Mp m;
    m.arr(2).u(1700000000).arr(1);
    events_fn(m);
    return m.b;
  };
  auto stored_with = [&](auto fields_fn, std::uint32_t n) {
    return batch([&](Mp& m) {
      m.map(n + 1).kv("type", "BlockStored");
      fields_fn(m);
    });
  };
  std::string deep(1025, '\x91');
  deep += '\x01';
  std::string deep_ok(1022, '\x91');  // [1, [[...[]...]]]: 1024 levels with the innermost empty one
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", "", "batch is not msgpack"},
      {"reserved byte", "\xc1", "batch is not msgpack"},
      {"truncated", Mp().arr(2).u(1).b, "batch is not msgpack"},
      {"array count beyond the bytes", "\xdd\xff\xff\xff\xff\x01", "batch is not msgpack"},
      {"str length beyond the bytes", "\xdb\xff\xff\xff\xff" "abc", "batch is not msgpack"},
      {"nesting deeper than 1024", deep, "batch is not msgpack"},
      {"1024 levels", "\x92\x01" + deep_ok + "\x90", "event is not a map"},
      {"map", Mp().map(0).b, "batch is not an array"},
      {"empty array", Mp().arr(0).b, "batch has no timestamp"},
      {"text timestamp", Mp().arr(2).str("t").arr(0).b, "batch has no timestamp"},
      {"only a timestamp", Mp().arr(1).d(1).b, "batch has no events"},
      {"events not an array", Mp().arr(2).d(1).u(3).b, "batch has no events"},
      {"event not a map", batch([](Mp& m) { m.u(5); }), "event is not a map"},
      {"no type", batch([](Mp& m) { m.map(0); }), "event has no type"},
      {"type not a string", batch([](Mp& m) { m.map(1).kv("type", 3); }), "event has no type"},
      {"type not UTF-8", batch([](Mp& m) { m.map(1).str("type").str("\xff\xfe"); }), "event has no type"},
      {"stored without block_hashes",
       stored_with([](Mp& m) { m.str("token_ids").arr(0).kv("block_size", 4); }, 2), "BlockStored without block_hashes"},
      {"block hash nil", stored_with([](Mp& m) { m.str("block_hashes").arr(1).nil(); }, 1),
       "BlockStored without block_hashes"},
      {"block hash float", stored_with([](Mp& m) { m.str("block_hashes").arr(1).d(1); }, 1),
       "BlockStored without block_hashes"},
      {"bad parent", stored_with([](Mp& m) { m.str("block_hashes").arr(0).str("parent_block_hash").d(1.5); }, 2),
       "bad parent"},
      {"no token_ids", stored_with([](Mp& m) { m.str("block_hashes").arr(0).kv("block_size", 4); }, 2),
       "BlockStored without token_ids"},
      {"negative token id",
       stored_with([](Mp& m) { m.str("block_hashes").arr(0).str("token_ids").arr(1).i(-1).kv("block_size", 4); }, 3),
       "bad token id"},
      {"token id above 32 bits",
       stored_with([](Mp& m) { m.str("block_hashes").arr(0).str("token_ids").arr(1).u(4294967296ull).kv("block_size", 4); }, 3),
       "bad token id"},
      {"float token id",
       stored_with([](Mp& m) { m.str("block_hashes").arr(0).str("token_ids").arr(1).d(1.0).kv("block_size", 4); }, 3),
       "bad token id"},
      {"no block_size", stored_with([](Mp& m) { m.str("block_hashes").arr(0).str("token_ids").arr(0); }, 2),
       "BlockStored without block_size"},
      {"negative block_size",
       stored_with([](Mp& m) { m.str("block_hashes").arr(0).str("token_ids").arr(0).str("block_size").i(-4); }, 3),
       "BlockStored without block_size"},
      {"text block_size",
       stored_with([](Mp& m) { m.str("block_hashes").arr(0).str("token_ids").arr(0).kv("block_size", "4"); }, 3),
       "BlockStored without block_size"},
      {"removed without block_hashes", batch([](Mp& m) { m.map(1).kv("type", "BlockRemoved"); }),
       "BlockRemoved without block_hashes"},
  };
  for (const auto& c : cases) {
    auto r = parse_kv_event_batch(std::as_bytes(std::span(c.payload.data(), c.payload.size())));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // The reader's own reason rides along as the cause.
  auto r = parse_kv_event_batch(std::as_bytes(std::span(deep.data(), deep.size())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "batch is not msgpack: nesting deeper than 1024 levels");
}

TEST(KvEventDecodeTest, FiltersAndFields) {
  Mp m;
  m.arr(3).f(1.5f).arr(10);
  // 0: kept, every field read; non-string keys are skipped and the first `group_id` counts.
  m.map(10).kv("type", "BlockStored").str("block_hashes").arr(2).u(1).bin("k2").str("parent_block_hash").str("p");
  m.str("token_ids").arr(2).u(7).u(4294967295ull).kv("block_size", 1).u(99).u(100);
  m.kv("group_id", 3).kv("group_id", 4).kv("kv_cache_spec_kind", "mla_attention").str("extra_keys").arr(2).nil().nil();
  // 1: CPU, mamba, negative group -> 0, lora fields nil
  m.map(8).kv("type", "BlockStored").str("block_hashes").arr(0).str("token_ids").arr(0).kv("block_size", 0);
  m.kv("medium", "CPU").kv("kv_cache_spec_kind", "mamba").str("group_id").i(-2).str("lora_id").nil();
  // 2-5: left out without error, even though they lack block_hashes
  m.map(2).kv("type", "BlockStored").kv("lora_id", 3);
  m.map(2).kv("type", "BlockRemoved").kv("medium", "DISK");
  m.map(2).kv("type", "BlockRemoved").str("extra_keys").arr(1).str("x");
  m.map(2).kv("type", "BlockRemoved").kv("lora_name", "adapter");
  // 6: an unknown type
  m.map(1).kv("type", "Spilled");
  // 7: cleared, filters do not apply
  m.map(2).kv("type", "AllBlocksCleared").kv("lora_id", 3);
  // 8: removed, medium nil -> GPU, group text -> 0, kind of another string ignored on removal
  m.map(4).kv("type", "BlockRemoved").str("block_hashes").arr(1).u(1).str("medium").nil().kv("group_id", "x");
  // 9: stored with another kind string
  m.map(5).kv("type", "BlockStored").str("block_hashes").arr(0).str("token_ids").arr(0).kv("block_size", 2).kv(
      "kv_cache_spec_kind", "sliding_window");
  m.u(12345);  // a third batch element is ignored
  auto r = parse_kv_event_batch(m.bytes());
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  EXPECT_DOUBLE_EQ(r->timestamp, 1.5);
  ASSERT_EQ(r->events.size(), 5u);
  const auto& s0 = std::get<BlockStored>(r->events[0]);
  EXPECT_EQ(s0.block_hashes, (std::vector<BlockKey>{block_key(std::uint64_t{1}), block_key(std::as_bytes(std::span("k2", 2)))}));
  EXPECT_EQ(s0.parent_block_hash, block_key(std::as_bytes(std::span("p", 1))));
  EXPECT_EQ(s0.token_ids, (std::vector<std::uint32_t>{7, 4294967295u}));
  EXPECT_EQ(s0.block_size, 1u);
  EXPECT_EQ(s0.group_id, 3u);
  EXPECT_EQ(s0.medium, KvMedium::Gpu);
  EXPECT_EQ(s0.kv_cache_spec_kind, KvCacheKind::FullAttention);
  const auto& s1 = std::get<BlockStored>(r->events[1]);
  EXPECT_EQ(s1.medium, KvMedium::Cpu);
  EXPECT_EQ(s1.group_id, 0u);
  EXPECT_EQ(s1.kv_cache_spec_kind, KvCacheKind::Mamba);
  EXPECT_FALSE(s1.parent_block_hash);
  EXPECT_TRUE(std::holds_alternative<AllBlocksCleared>(r->events[2]));
  const auto& r3 = std::get<BlockRemoved>(r->events[3]);
  EXPECT_EQ(r3.medium, KvMedium::Gpu);
  EXPECT_EQ(r3.group_id, 0u);
  EXPECT_EQ(std::get<BlockStored>(r->events[4]).kv_cache_spec_kind, KvCacheKind::Other);
}

// A non-negative integer in MessagePack's signed encoding of `width` bytes (1, 2, 4 or 8).
std::string signed_form(int width, std::uint64_t v) {
  const char tag = width == 1 ? '\xd0' : width == 2 ? '\xd1' : width == 4 ? '\xd2' : '\xd3';
  std::string out(1, tag);
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// Encoders may write a non-negative integer in a signed form: token ids and the block size in
// each such form are read as the numbers they are, and the batch stays good.
TEST(KvEventDecodeTest, SignedEncodingsOfNonNegativeIntegers) {
  const std::vector<std::pair<int, std::uint64_t>> ids = {{1, 5}, {1, 127}, {2, 256}, {2, 32767}, {4, 65536},
                                                          {4, 2147483647}, {8, 0}, {8, 4294967295ull}};
  Mp m;
  m.arr(2).d(now_s()).arr(1);
  m.map(4).kv("type", "BlockStored").str("block_hashes").arr(1).u(77);
  m.str("token_ids").arr(static_cast<std::uint32_t>(ids.size()));
  for (const auto& [width, v] : ids) m.raw(signed_form(width, v));
  m.str("block_size").raw(signed_form(2, ids.size()));
  auto r = parse_kv_event_batch(m.bytes());
  ASSERT_TRUE(r.has_value()) << r.error().one_line();
  const auto& stored = std::get<BlockStored>(r->events.at(0));
  std::vector<std::uint32_t> want;
  for (const auto& [width, v] : ids) want.push_back(static_cast<std::uint32_t>(v));
  EXPECT_EQ(stored.token_ids, want);
  EXPECT_EQ(stored.block_size, ids.size());

  // Past 32 bits a token id is refused in the signed form as in the unsigned one.
  Mp big;
  big.arr(2).d(now_s()).arr(1);
  big.map(4).kv("type", "BlockStored").str("block_hashes").arr(0).str("token_ids").arr(1).raw(signed_form(8, 4294967296ull));
  big.kv("block_size", 1);
  auto refused = parse_kv_event_batch(big.bytes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().one_line(), "bad token id");
}

struct IndexFixture {
  IndexFixture() {
    metrics = metrics::RouterMetrics::build(std::chrono::seconds(60));
    si = std::make_shared<ServerIndex>(server, metrics, 1000);
  }
  std::string text() const { return metrics->registry->encode(); }
  std::string server = "http://127.0.0.1:8000";
  std::shared_ptr<metrics::RouterMetrics> metrics;
  std::shared_ptr<ServerIndex> si;
};

TEST(KvEventDecodeTest, BadBatchClearsAndCountsOneGap) {
  auto capture = std::make_shared<vantu::log::CaptureSink>();
  vantu::log::replace_for_test(capture);
  IndexFixture f;
  const std::string first = one_block_batch(1);
  ASSERT_TRUE(decode_kv_event_batch(*f.si, std::as_bytes(std::span(first.data(), first.size()))));
  EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 1u);
  // The second event lacks block_size: the first is not applied either.
  Mp m;
  m.arr(2).d(now_s()).arr(2);
  stored_event(m, {2}, 50, 4);
  m.map(3).kv("type", "BlockStored").str("block_hashes").arr(1).u(3).str("token_ids").arr(0);
  EXPECT_FALSE(decode_kv_event_batch(*f.si, m.bytes()));
  EXPECT_EQ(f.si->block_count(KvMedium::Gpu), 0u);
  EXPECT_EQ(capture->count("bad KV event batch; clearing the index"), 1u);
  auto recs = capture->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "vantu_router::vllm_events");
  EXPECT_EQ(recs[0].level, vantu::log::Level::Warn);
  EXPECT_NE(std::find(recs[0].fields.begin(), recs[0].fields.end(),
                      std::pair<std::string, std::string>{"error", "BlockStored without block_size"}),
            recs[0].fields.end());
  EXPECT_NE(f.text().find("vantu_router_kv_event_gaps_total{server=\"http://127.0.0.1:8000\"} 1"), std::string::npos);
  vantu::log::replace_for_test(nullptr);
}

TEST(KvEventDecodeTest, LagIsClamped) {
  IndexFixture f;
  auto lag_line = [&] {
    auto t = f.text();
    auto at = t.find("vantu_router_kv_event_lag_seconds{server=");
    return at == std::string::npos ? std::string() : t.substr(at, t.find('\n', at) - at);
  };
  // Empty events still set the lag; a timestamp in the future gives 0, one long ago 1e6.
  EXPECT_TRUE(decode_kv_event_batch(*f.si, Mp().arr(2).d(now_s() + 3600).arr(0).bytes()));
  EXPECT_EQ(lag_line(), "vantu_router_kv_event_lag_seconds{server=\"http://127.0.0.1:8000\"} 0");
  EXPECT_TRUE(decode_kv_event_batch(*f.si, Mp().arr(2).u(0).arr(0).bytes()));
  EXPECT_EQ(lag_line(), "vantu_router_kv_event_lag_seconds{server=\"http://127.0.0.1:8000\"} 1000000");
  EXPECT_TRUE(decode_kv_event_batch(*f.si, Mp().arr(2).d(now_s() - 2).arr(0).bytes()));
  auto line = lag_line();
  double v = std::stod(line.substr(line.rfind(' ') + 1));
  EXPECT_GE(v, 2.0);
  EXPECT_LT(v, 60.0);
}

TEST(KvEventDecodeTest, Endpoints) {
  KvEventSettings s;
  auto v6 = derive_endpoints("http://[::1]:8000", s);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->events, "tcp://[::1]:5557");
  EXPECT_EQ(v6->replay, "tcp://[::1]:5558");
  s.port = 7000;
  s.replay_port = 7001;
  auto named = derive_endpoints("https://Node-3.example:9443/v1", s);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->events, "tcp://node-3.example:7000");
  EXPECT_EQ(named->replay, "tcp://node-3.example:7001");
  // A link-local server keeps its interface.
  auto scoped = derive_endpoints("http://[fe80::1%2]:8000", s);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->events, "tcp://[fe80::1%2]:7000");
  EXPECT_FALSE(derive_endpoints("not a url", s));
  EXPECT_FALSE(derive_endpoints("", s));
}

// ---- against real sockets ----------------------------------------------------------------------

std::string be64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}

std::uint16_t port_of(const zmq::socket_t& s) {
  std::string ep = s.get(zmq::sockopt::last_endpoint);
  return static_cast<std::uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1)));
}

// A vLLM server's event side on 127.0.0.1: an XPUB publisher (a PUB that also tells when a
// subscriber joins or leaves, through its monitor) and a ROUTER replay endpoint the test answers.
class FakePublisher {
 public:
  explicit FakePublisher(zmq::context_t& ctx) : ctx_(ctx), router_(ctx, zmq::socket_type::router) {
    router_.set(zmq::sockopt::linger, 0);
    router_.bind("tcp://127.0.0.1:*");
    bind_pub("tcp://127.0.0.1:*");
  }
  // The publisher goes before its monitor's reader: an event sent to a closed reader would stall
  // the context's I/O thread, and the context's end with it.
  ~FakePublisher() { kill(); }
  std::uint16_t pub_port() const { return pub_port_; }
  std::uint16_t replay_port() const { return port_of(router_); }

  // Closes the publisher as a crashed server would, then binds a new one on the same port.
  void kill() {
    pub_.reset();
    monitor_.reset();
  }
  void restart() { bind_pub(fmt::format("tcp://127.0.0.1:{}", pub_port_)); }

  // Waits for a monitor event of the publisher (ZMQ_EVENT_ACCEPTED, ZMQ_EVENT_DISCONNECTED).
  bool wait_event(std::uint16_t want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      zmq::pollitem_t it{monitor_->handle(), 0, ZMQ_POLLIN, 0};
      zmq::poll(&it, 1, 50ms);
      std::vector<zmq::message_t> frames;
      while (zmq::recv_multipart(*monitor_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        std::uint16_t ev = 0;
        std::memcpy(&ev, frames[0].data(), 2);
        frames.clear();
        if (ev == want) return true;
      }
    }
    return false;
  }
  // Waits until a subscription reached the publisher, so nothing published is lost.
  bool wait_subscribed(std::chrono::milliseconds timeout) {
    zmq::pollitem_t it{pub_->handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&it, 1, timeout);
    zmq::message_t m;
    return pub_->recv(m, zmq::recv_flags::dontwait).has_value() && m.size() >= 1 &&
           static_cast<const char*>(m.data())[0] == 1;
  }

  void publish(std::uint64_t seq, const std::string& payload) { send_parts(*pub_, {"topic", be64(seq), payload}); }
  void publish_raw(std::vector<std::string> parts) { send_parts(*pub_, std::move(parts)); }

  // The next replay request: the requester's identity and the start sequence.
  std::optional<std::pair<std::string, std::uint64_t>> next_request(std::chrono::milliseconds timeout) {
    zmq::pollitem_t it{router_.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&it, 1, timeout);
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(router_, std::back_inserter(frames), zmq::recv_flags::dontwait)) return std::nullopt;
    if (frames.size() != 3 || frames[1].size() != 0 || frames[2].size() != 8) return std::nullopt;
    std::uint64_t start = 0;
    for (int i = 0; i < 8; ++i) start = (start << 8) | static_cast<const unsigned char*>(frames[2].data())[i];
    return std::make_pair(frames[0].to_string(), start);
  }
  void reply(const std::string& id, std::uint64_t seq, const std::string& payload) {
    send_parts(router_, {id, "", "r", be64(seq), payload});
  }
  void end(const std::string& id) { send_parts(router_, {id, "", "r", be64(~std::uint64_t{0}), ""}); }

 private:
  void bind_pub(const std::string& ep) {
    pub_.emplace(ctx_, zmq::socket_type::xpub);
    pub_->set(zmq::sockopt::linger, 0);
    const std::string mon = fmt::format("inproc://fake-pub-{}", mon_seq_++);
    zmq_socket_monitor(pub_->handle(), mon.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
    monitor_.emplace(ctx_, zmq::socket_type::pair);
    monitor_->set(zmq::sockopt::linger, 0);
    monitor_->connect(mon);
    pub_->bind(ep);
    pub_port_ = port_of(*pub_);
  }
  static void send_parts(zmq::socket_t& s, std::vector<std::string> parts) {
    for (std::size_t i = 0; i < parts.size(); ++i)
      s.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }

  zmq::context_t& ctx_;
  zmq::socket_t router_;
  std::optional<zmq::socket_t> pub_;
  std::optional<zmq::socket_t> monitor_;
  std::uint16_t pub_port_ = 0;
  int mon_seq_ = 0;
};

// Debug events the subscriber reported, with a wait.
struct DebugLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::function<void(std::string_view, std::string_view)> hook() {
    return [this](std::string_view m, std::string_view e) {
      std::lock_guard g(mu);
      events.emplace_back(m, e);
      times.push_back(std::chrono::steady_clock::now());
      cv.notify_all();
    };
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock g(mu);
    return cv.wait_for(g, timeout, [&] { return events.size() >= n; });
  }
};

struct Live {
  explicit Live(SubscriberOptions opts = {}, std::uint16_t pub_port = 0, std::uint16_t replay_port = 0)
      : pub(ctx) {
    opts.debug_hook = debug.hook();
    options = opts;
    metrics = metrics::RouterMetrics::build(std::chrono::seconds(60));
    KvEventSettings s{"", pub_port ? pub_port : pub.pub_port(), replay_port ? replay_port : pub.replay_port()};
    source = VllmKvEvents::create(s, opts);
    index = KvIndex::create(source, metrics, 1000);
  }
  ~Live() { index.reset(); }
  void follow(bool healthy = true) {
    RetainedServer s{server, healthy};
    KvIndex::retain_servers(std::span(&s, 1), index);
    si = index->server_index(server);
  }
  bool wait(std::function<bool()> pred, std::chrono::milliseconds t = 5s) {
    return si->wait_until(std::move(pred), t);
  }
  bool holds(std::uint64_t seq) { return si->holds(KvMedium::Gpu, block_key(seq)); }
  std::uint64_t gaps() {
    auto t = metrics->registry->encode();
    auto at = t.find("vantu_router_kv_event_gaps_total{server=");
    if (at == std::string::npos) return 0;
    auto nl = t.find('\n', at);
    return std::stoull(t.substr(t.rfind(' ', nl) + 1, nl - t.rfind(' ', nl) - 1));
  }

  zmq::context_t ctx;
  FakePublisher pub;
  DebugLog debug;
  SubscriberOptions options;
  std::string server = "http://127.0.0.1:8000";
  std::shared_ptr<metrics::RouterMetrics> metrics;
  std::shared_ptr<VllmKvEvents> source;
  std::shared_ptr<KvIndex> index;
  std::shared_ptr<ServerIndex> si;
};

// The gap rules and replay outcomes on one stream, in the order a server might go through them.
TEST(KvEventStreamTest, SequenceGapsAndReplays) {
  SubscriberOptions opts;
  opts.replay_limit = 300ms;
  Live t(opts);
  t.follow();
  ASSERT_TRUE(t.pub.wait_subscribed(5s));
  const std::uint64_t clears0 = t.si->clears();

  // First message 40: a replay from 0; replies 37..39 are incomplete (0 is missing), so the index
  // is cleared and 37..39 applied, then 40. No gap, no resync.
  t.pub.publish(40, one_block_batch(40));
  auto req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->second, 0u);
  EXPECT_FALSE(t.si->resyncing.load());
  for (std::uint64_t s : {37, 38, 39}) t.pub.reply(req->first, s, one_block_batch(s));
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(40); }));
  for (std::uint64_t s : {37, 38, 39}) EXPECT_TRUE(t.holds(s)) << s;
  EXPECT_EQ(t.gaps(), 0u);
  EXPECT_EQ(t.si->clears(), clears0 + 1);

  // Expected 41, message 45: one gap, resyncing during the replay, replies 41..44 complete it.
  t.pub.publish(45, one_block_batch(45));
  req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->second, 41u);
  EXPECT_TRUE(t.si->resyncing.load());
  EXPECT_EQ(t.index->held_tokens(t.server, tokens(40000, 4)), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  for (std::uint64_t s = 41; s <= 44; ++s) t.pub.reply(req->first, s, one_block_batch(s));
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(45) && !t.si->resyncing.load(); }));
  EXPECT_FALSE(t.si->resyncing.load());
  for (std::uint64_t s = 37; s <= 44; ++s) EXPECT_TRUE(t.holds(s)) << s;
  EXPECT_EQ(t.si->clears(), clears0 + 1);
  EXPECT_EQ(t.gaps(), 1u);
  EXPECT_EQ(t.index->held_tokens(t.server, tokens(40000, 4)), std::make_pair(std::uint64_t{4}, std::uint64_t{0}));
  // Next expected is 46: it applies without a replay.
  t.pub.publish(46, one_block_batch(46));
  ASSERT_TRUE(t.wait([&] { return t.holds(46); }));
  EXPECT_FALSE(t.pub.next_request(0ms));

  // Expected 47, message 50, replies 47 and 49: the hole clears the index and only the run ending
  // at 49 applies.
  t.pub.publish(50, one_block_batch(50));
  req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->second, 47u);
  for (std::uint64_t s : {47, 49}) t.pub.reply(req->first, s, one_block_batch(s));
  t.pub.reply(req->first, 20, one_block_batch(20));  // out of range: ignored
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(50); }));
  EXPECT_EQ(t.si->clears(), clears0 + 2);
  EXPECT_FALSE(t.holds(47));
  EXPECT_FALSE(t.holds(46));
  EXPECT_TRUE(t.holds(49));
  EXPECT_FALSE(t.holds(20));
  EXPECT_EQ(t.gaps(), 2u);

  // Expected 51, message 55, replies 51, 53, 54: cleared, 53 and 54 applied, then 55.
  t.pub.publish(55, one_block_batch(55));
  req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  for (std::uint64_t s : {51, 53, 54}) t.pub.reply(req->first, s, one_block_batch(s));
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(55); }));
  EXPECT_FALSE(t.holds(51));
  EXPECT_FALSE(t.holds(50));
  EXPECT_TRUE(t.holds(53));
  EXPECT_TRUE(t.holds(54));
  EXPECT_EQ(t.si->clears(), clears0 + 3);

  // No replay answer: the replay fails at its limit with the debug event, the index is cleared
  // and the live message still applies.
  t.pub.publish(60, one_block_batch(60));
  req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  ASSERT_TRUE(t.wait([&] { return t.holds(60) && !t.si->resyncing.load(); }));
  ASSERT_TRUE(t.debug.wait_count(1, 1s));
  {
    std::lock_guard g(t.debug.mu);
    EXPECT_EQ(t.debug.events, (std::vector<std::pair<std::string, std::string>>{
                                  {"KV event replay failed; clearing the index", "replay timed out"}}));
  }
  EXPECT_FALSE(t.holds(55));
  EXPECT_EQ(t.si->clears(), clears0 + 4);
  EXPECT_FALSE(t.si->resyncing.load());

  // The publisher started over at 3: a gap, a clear and a replay from 0.
  t.pub.publish(3, one_block_batch(3));
  req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->second, 0u);
  EXPECT_FALSE(t.si->resyncing.load());
  for (std::uint64_t s : {0, 1, 2}) t.pub.reply(req->first, s, one_block_batch(s));
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(3); }));
  for (std::uint64_t s : {0, 1, 2}) EXPECT_TRUE(t.holds(s));
  EXPECT_FALSE(t.holds(60));
  EXPECT_EQ(t.gaps(), 5u);
  EXPECT_EQ(t.si->clears(), clears0 + 5);

  // Messages of another shape change nothing; a bad batch is one gap and an empty index.
  const auto batches = t.si->batches();
  t.pub.publish_raw({"topic", be64(4)});
  t.pub.publish_raw({"topic", "\0\0\0\4", one_block_batch(4)});
  t.pub.publish(4, "\xc1");
  ASSERT_TRUE(t.wait([&] { return t.si->batches() > batches; }));
  EXPECT_EQ(t.si->batches(), batches + 1);
  EXPECT_EQ(t.si->block_count(KvMedium::Gpu), 0u);
  EXPECT_EQ(t.gaps(), 6u);
  t.pub.publish(5, one_block_batch(5));
  ASSERT_TRUE(t.wait([&] { return t.holds(5); }));
  EXPECT_FALSE(t.pub.next_request(0ms));
}

// A replay that would keep more payload bytes than the cap fails like a lost one: nothing of it
// is applied and the index is cleared, so a publisher cannot make the router buffer without bound.
TEST(KvEventStreamTest, ReplayOverTheCapFails) {
  SubscriberOptions opts;
  opts.replay_cap_bytes = 1000;
  Live t(opts);
  t.follow();
  ASSERT_TRUE(t.pub.wait_subscribed(5s));
  t.pub.publish(30, one_block_batch(30));
  auto req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  for (std::uint64_t s = 0; s < 30; ++s) t.pub.reply(req->first, s, one_block_batch(s));  // ~100 bytes each
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(30); }));
  EXPECT_FALSE(t.holds(0));
  EXPECT_FALSE(t.holds(29));
  std::lock_guard g(t.debug.mu);
  ASSERT_EQ(t.debug.events.size(), 1u);
  EXPECT_EQ(t.debug.events[0].second, "replay exceeds 1000 bytes");
}

TEST(KvEventStreamTest, LostPublisherClearsAndReconnectsAfterTheWait) {
  SubscriberOptions opts;
  opts.reconnect_wait = 300ms;
  Live t(opts);
  t.follow();
  ASSERT_TRUE(t.pub.wait_subscribed(5s));
  t.pub.publish(0, one_block_batch(0));
  auto req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(0); }));
  const auto clears = t.si->clears();

  // The clock starts before the kill: the publisher's close runs on its own thread, so the
  // subscriber may see the loss before kill() returns.
  const auto killed = std::chrono::steady_clock::now();
  t.pub.kill();
  ASSERT_TRUE(t.wait([&] { return t.si->clears() > clears; }));
  EXPECT_FALSE(t.holds(0));
  t.pub.restart();
  ASSERT_TRUE(t.pub.wait_event(ZMQ_EVENT_ACCEPTED, 5000ms));
  const auto waited = std::chrono::steady_clock::now() - killed;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  // The new connection starts over: its first message asks for a replay from 0 again.
  ASSERT_TRUE(t.pub.wait_subscribed(5s));
  t.pub.publish(7, one_block_batch(7));
  req = t.pub.next_request(5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->second, 0u);
  t.pub.end(req->first);
  ASSERT_TRUE(t.wait([&] { return t.holds(7); }));
  EXPECT_EQ(t.gaps(), 0u);
}

// Every loss tears the live socket and its monitor down and builds them again. A teardown that
// let a late connection event reach a closed monitor would stall the ZeroMQ context for good, and
// every later reconnect with it; many rounds give that race many chances.
TEST(KvEventStreamTest, FollowsAPublisherThroughManyRestarts) {
  SubscriberOptions opts;
  opts.reconnect_wait = 10ms;
  Live t(opts);
  t.follow();
  for (std::uint64_t round = 1; round <= 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(t.pub.wait_subscribed(5s));
    t.pub.publish(round, one_block_batch(round));
    auto req = t.pub.next_request(5s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->second, 0u);  // each connection starts over
    t.pub.end(req->first);
    ASSERT_TRUE(t.wait([&] { return t.holds(round); }));
    const auto clears = t.si->clears();
    t.pub.kill();
    ASSERT_TRUE(t.wait([&] { return t.si->clears() > clears; }));
    EXPECT_FALSE(t.holds(round));
    t.pub.restart();
  }
  EXPECT_EQ(t.gaps(), 0u);
}

TEST(KvEventStreamTest, UnreachablePublisherRetriesAfterTheWait) {
  SubscriberOptions opts;
  opts.reconnect_wait = 200ms;
  // A port that was bound and released: nothing listens on it.
  zmq::context_t probe_ctx;
  std::uint16_t dead = 0;
  {
    zmq::socket_t s(probe_ctx, zmq::socket_type::pub);
    s.set(zmq::sockopt::linger, 0);
    s.bind("tcp://127.0.0.1:*");
    dead = port_of(s);
  }
  Live t(opts, dead, dead);
  t.follow();
  // A bound, not a pace: each failed attempt is slow under the sanitizers on a loaded machine.
  ASSERT_TRUE(t.debug.wait_count(2, 15000ms));
  std::lock_guard g(t.debug.mu);
  EXPECT_EQ(t.debug.events[0].first, "KV event publisher not reachable");
  EXPECT_EQ(t.debug.events[1].first, "KV event publisher not reachable");
  EXPECT_GE(t.debug.times[1] - t.debug.times[0], 200ms);
}

TEST(KvEventStreamTest, AbortEndsAWaitingSubscriberAtOnce) {
  SubscriberOptions opts;
  // Waits far beyond the test's limit: only the abort can end them in time.
  opts.replay_limit = 60s;
  opts.poll_period = 30s;
  Live t(opts);
  t.follow();
  ASSERT_TRUE(t.pub.wait_subscribed(5s));
  t.pub.publish(9, one_block_batch(9));
  ASSERT_TRUE(t.pub.next_request(5s));  // the subscriber now waits for a replay answer
  const auto before = std::chrono::steady_clock::now();
  t.follow(false);  // the server failed its health check
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(t.index->servers().empty());
  // The publisher sees its subscriber's connection close.
  EXPECT_TRUE(t.pub.wait_event(ZMQ_EVENT_DISCONNECTED, 5000ms));
}

// A capture that can be waited on.
class WaitSink final : public vantu::log::CaptureSink {
 public:
  void write(const vantu::log::Event& e) override {
    CaptureSink::write(e);
    std::lock_guard g(mu_);
    cv_.notify_all();
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, timeout, [&] { return count(needle) > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(KvEventStreamTest, ServerWithoutHostEndsItsSubscriber) {
  auto capture = std::make_shared<WaitSink>();
  vantu::log::replace_for_test(capture);
  Live t;
  t.server = "unix:/run/vllm.sock";
  t.follow();
  ASSERT_TRUE(t.si);
  // The body ends on its own; the entry stays with an empty record.
  ASSERT_TRUE(capture->wait_for("cannot derive the KV event endpoint", 5000ms));
  EXPECT_EQ(capture->count("cannot derive the KV event endpoint"), 1u);
  EXPECT_EQ(t.index->servers().size(), 1u);
  vantu::log::replace_for_test(nullptr);
}

// Start-up builds the index exactly when the engine adapter carries KV event settings.
TEST(KvEventStreamTest, StartUpBuildsTheIndexOnlyWithKvEvents) {
  for (bool on : {false, true}) {
    boost::asio::io_context ioc;
    RouterRuntime rt{ioc.get_executor(), [](std::function<void()> job) { job(); }};
    Settings settings;
    settings.handoff = false;
    settings.kv_events = on;
    std::optional<KvEventSettings> kv;
    if (on) kv = KvEventSettings{"", 5557, 5558};
    auto adapter = std::make_shared<EngineAdapter>(kv);
    std::optional<vantu::Result<App>> out;
    boost::asio::co_spawn(ioc, build_app(rt, settings, nullptr, adapter, nullptr),
                          [&](std::exception_ptr e, vantu::Result<App> r) {
                            ASSERT_FALSE(e);
                            out = std::move(r);
                          });
    // The app's background tasks keep the context busy: run until start-up has answered.
    while (!out && ioc.run_one() > 0) {
    }
    ASSERT_TRUE(out && *out) << on;
    EXPECT_EQ((*out)->state->kv_index != nullptr, on);
    if (on) {
      EXPECT_TRUE((*out)->state->kv_index->servers().empty());
    }
    out.reset();  // releasing the state stops its tasks
    ioc.stop();
  }
}

}  // namespace
}  // namespace vantu_router::vllm_events
