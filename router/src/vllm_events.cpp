/*
 * Follows a vLLM server's KV cache events over ZeroMQ and applies them to that server's index.
 * run_kv_event_subscriber opens the live socket, watches its connection through a monitor socket
 * and passes messages to on_live, which compares sequence numbers and fetches missed batches with
 * replay_kv_events before it applies the new one. Payloads go through check_value first and are
 * then decoded by pointer, so the decoders rely on that check. When continuity is lost or a batch
 * is bad, the index is cleared, because an incomplete record would name blocks the server may not
 * hold.
 */
#include "router/src/vllm_events.hpp"

#include <msgpuck.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "common/src/log.hpp"
#include "router/src/url.hpp"
#include "common/src/text.hpp"

namespace vantu_router::vllm_events {

namespace log = vantu::log;
using kv_index::AbortSignal;
using kv_index::AllBlocksCleared;
using kv_index::BlockRemoved;
using kv_index::BlockStored;
using kv_index::KvCacheKind;
using kv_index::KvIndex;
using kv_index::KvMedium;

// ---- block keys --------------------------------------------------------------------------------

BlockKey block_key(std::uint64_t v) {
  // The leading 'i' keeps integer hashes apart from byte strings, which start with 'b'. The bytes
  // are laid out by shifts, lowest first, so the key does not depend on the machine's byte order.
  unsigned char buf[9];
  buf[0] = 'i';
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<unsigned char>(v >> (8 * i));
  return XXH3_64bits(buf, sizeof buf);
}

// Sharing the unsigned form gives a number the same key whether the encoder wrote it as signed or
// unsigned.
BlockKey block_key(std::int64_t v) { return block_key(static_cast<std::uint64_t>(v)); }

BlockKey block_key(std::span<const std::byte> bytes) {
  // Typical block hashes are short byte strings: hash them from a stack copy in one call.
  if (bytes.size() < 128) {
    // Up to 127 bytes plus the prefix fill the buffer exactly, so the limit above and this size
    // must change together.
    unsigned char buf[128];
    buf[0] = 'b';
    if (!bytes.empty()) std::memcpy(buf + 1, bytes.data(), bytes.size());
    return XXH3_64bits(buf, bytes.size() + 1);
  }
  // Longer strings are fed in two steps, prefix first, which hashes the same byte sequence as the
  // short path without copying it.
  XXH3_state_t st;
  XXH3_64bits_reset(&st);
  XXH3_64bits_update(&st, "b", 1);
  XXH3_64bits_update(&st, bytes.data(), bytes.size());
  return XXH3_64bits_digest(&st);
}

// ---- MessagePack -------------------------------------------------------------------------------

namespace {

// Checks that [p, end) starts with one complete MessagePack value of at most kMaxDepth levels and
// returns its end. Every length is compared with the bytes left before it is used, and the walk
// keeps its own stack, so hostile input costs neither memory nor recursion.
std::expected<const char*, std::string> check_value(const char* p, const char* end) {
  // Left uninitialised on purpose of use: only entries below depth are read, and each is set when
  // its level opens. For the bytes 92 01 02 the first entry goes from 2 to 1 to 0, and the value
  // ends after the third byte.
  std::array<std::uint64_t, kMaxDepth> pending;  // items still due at each open level
  std::size_t depth = 0;
  auto need = [&](std::uint64_t n) { return static_cast<std::uint64_t>(end - p) >= n; };
  // Reads a big-endian number and moves p past it; callers must have called need for at least that
  // many bytes.
  auto be = [&](int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    p += n;
    return v;
  };
  for (;;) {
    if (p >= end) return std::unexpected("unexpected end of data");
    const auto c = static_cast<unsigned char>(*p++);
    std::uint64_t skip = 0;       // payload bytes after the header
    std::uint64_t items = 0;      // child items of a container
    bool container = false;
    // Small integers, nil, false and true are complete in this one byte, so there is nothing more
    // to skip.
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
    } else if (c >= 0x80 && c <= 0x8f) {
      container = true;
      // A map entry is a key and a value, so the count doubles: 0x82 announces four items.
      items = 2ull * (c & 0x0f);
    } else if (c >= 0x90 && c <= 0x9f) {
      container = true;
      items = c & 0x0f;
    } else if (c >= 0xa0 && c <= 0xbf) {
      skip = c & 0x1f;
    } else {
      switch (c) {
        case 0xc1:
          return std::unexpected("invalid marker byte 0xc1");
        case 0xc4: case 0xd9:
          if (!need(1)) return std::unexpected("unexpected end of data");
          skip = be(1);
          break;
        case 0xc5: case 0xda:
          if (!need(2)) return std::unexpected("unexpected end of data");
          skip = be(2);
          break;
        case 0xc6: case 0xdb:
          if (!need(4)) return std::unexpected("unexpected end of data");
          skip = be(4);
          break;
        case 0xc7:
          if (!need(2)) return std::unexpected("unexpected end of data");
          // The extra byte is the extension's type, which follows the length and is not counted in
          // it.
          skip = be(1) + 1;
          break;
        case 0xc8:
          if (!need(3)) return std::unexpected("unexpected end of data");
          skip = be(2) + 1;
          break;
        case 0xc9:
          if (!need(5)) return std::unexpected("unexpected end of data");
          skip = be(4) + 1;
          break;
        case 0xca: skip = 4; break;
        case 0xcb: skip = 8; break;
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xce: case 0xd2: skip = 4; break;
        case 0xcf: case 0xd3: skip = 8; break;
        // The fixed extension sizes also include the type byte: 1 byte of data plus 1 here, up to
        // 16 plus 1 for 0xd8.
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: case 0xde:
          if (!need(2)) return std::unexpected("unexpected end of data");
          container = true;
          // The product is formed in 64 bits, so even the largest 32-bit map count does not wrap
          // when doubled.
          items = be(2) * (c == 0xde ? 2 : 1);
          break;
        case 0xdd: case 0xdf:
          if (!need(4)) return std::unexpected("unexpected end of data");
          container = true;
          items = be(4) * (c == 0xdf ? 2 : 1);
          break;
        default:
          return std::unexpected("invalid marker byte");
      }
    }
    if (container) {
      // Checked before the level is stored, which keeps the write inside the array. An empty
      // container at this depth is refused too.
      if (depth == kMaxDepth) return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxDepth));
      // Every item takes at least one byte: a count beyond the bytes left is a truncation.
      if (!need(items)) return std::unexpected("unexpected end of data");
      // An empty container opens no level; it falls through and counts as a finished item.
      if (items > 0) {
        pending[depth++] = items;
        continue;
      }
    } else {
      if (!need(skip)) return std::unexpected("unexpected end of data");
      p += skip;
    }
    // One item complete: close every level it completes.
    for (;;) {
      // With no open level left the outermost value is complete, and p stands just behind it.
      // Bytes after it are not looked at.
      if (depth == 0) return p;
      if (--pending[depth - 1] > 0) break;
      --depth;
    }
  }
}

// Reading over data check_value accepted; msgpuck's decoders then never read past the value.
struct Cursor {
  const char* p;
  const char* end;
  mp_type type() const { return mp_typeof(*p); }
  // The result is used unchecked because the enclosing value already passed: a value inside it is
  // no deeper and ends within the same bounds.
  void skip() { p = *check_value(p, end); }
};

// A block hash value at the cursor, consumed; none (cursor unmoved) when it is not one.
std::optional<BlockKey> read_block_hash(Cursor& c) {
  // String and binary hashes go through the same function, so equal bytes give equal keys in
  // either encoding.
  switch (c.type()) {
    case MP_UINT:
      return block_key(mp_decode_uint(&c.p));
    case MP_INT:
      return block_key(mp_decode_int(&c.p));
    case MP_STR: {
      std::uint32_t n = 0;
      const char* s = mp_decode_str(&c.p, &n);
      return block_key(std::as_bytes(std::span(s, n)));
    }
    case MP_BIN: {
      std::uint32_t n = 0;
      const char* s = mp_decode_bin(&c.p, &n);
      return block_key(std::as_bytes(std::span(s, n)));
    }
    default:
      return std::nullopt;
  }
}

// An array of block hash values; none when absent, not an array or holding another value.
std::optional<std::vector<BlockKey>> read_block_hashes(const char* v, const char* end) {
  // The position is passed by value, so decoding here leaves the caller's cursor where it was.
  if (!v) return std::nullopt;
  Cursor c{v, end};
  if (c.type() != MP_ARRAY) return std::nullopt;
  std::uint32_t n = mp_decode_array(&c.p);
  std::vector<BlockKey> out;
  out.reserve(n);  // n is bounded by the bytes of the checked value
  for (std::uint32_t i = 0; i < n; ++i) {
    auto k = read_block_hash(c);
    // One unusable entry voids the whole list, since a shortened list would no longer line up with
    // the tokens of its event.
    if (!k) return std::nullopt;
    out.push_back(*k);
  }
  return out;
}

bool str_is(const char* s, std::uint32_t n, std::string_view want) {
  return n == want.size() && std::memcmp(s, want.data(), n) == 0;
}

// The keys of an event map the decoder reads; each holds the first occurrence's value.
struct EventFields {
  // The pointers lead into the payload and own nothing, so they are valid only while the payload
  // lives; null means the key was absent.
  const char* type = nullptr;
  const char* block_hashes = nullptr;
  const char* parent_block_hash = nullptr;
  const char* token_ids = nullptr;
  const char* block_size = nullptr;
  const char* kv_cache_spec_kind = nullptr;
  const char* group_id = nullptr;
  const char* medium = nullptr;
  const char* lora_name = nullptr;
  const char* lora_id = nullptr;
  const char* extra_keys = nullptr;
};

void take(const char*& slot, const char* v) {
  // A repeated key does not replace the value seen first.
  if (!slot) slot = v;
}

EventFields read_fields(Cursor& c) {
  EventFields f;
  std::uint32_t n = mp_decode_map(&c.p);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A key of another type is passed over together with its value, which keeps the cursor on an
    // entry boundary.
    if (c.type() != MP_STR) {
      c.skip();
      c.skip();
      continue;
    }
    std::uint32_t kl = 0;
    const char* k = mp_decode_str(&c.p, &kl);
    std::string_view key(k, kl);
    // Remembers where the value starts; the skip at the end of the loop then moves on whatever its
    // type, so unknown keys cost nothing more.
    const char* v = c.p;
    if (key == "type") take(f.type, v);
    else if (key == "block_hashes") take(f.block_hashes, v);
    else if (key == "parent_block_hash") take(f.parent_block_hash, v);
    else if (key == "token_ids") take(f.token_ids, v);
    else if (key == "block_size") take(f.block_size, v);
    else if (key == "kv_cache_spec_kind") take(f.kv_cache_spec_kind, v);
    else if (key == "group_id") take(f.group_id, v);
    else if (key == "medium") take(f.medium, v);
    else if (key == "lora_name") take(f.lora_name, v);
    else if (key == "lora_id") take(f.lora_id, v);
    else if (key == "extra_keys") take(f.extra_keys, v);
    c.skip();
  }
  return f;
}

bool absent_or_nil(const char* v) { return !v || mp_typeof(*v) == MP_NIL; }

// The medium an event names; none when the event must be left out.
std::optional<KvMedium> read_medium(const char* v) {
  // An event that names no medium is counted as GPU, while an unknown name or another type leaves
  // the event out.
  if (absent_or_nil(v)) return KvMedium::Gpu;
  if (mp_typeof(*v) != MP_STR) return std::nullopt;
  std::uint32_t n = 0;
  const char* s = mp_decode_str(&v, &n);
  if (str_is(s, n, "GPU")) return KvMedium::Gpu;
  if (str_is(s, n, "CPU")) return KvMedium::Cpu;
  return std::nullopt;
}

bool extra_keys_ok(const char* v) {
  if (absent_or_nil(v)) return true;
  if (mp_typeof(*v) != MP_ARRAY) return false;
  std::uint32_t n = mp_decode_array(&v);
  for (std::uint32_t i = 0; i < n; ++i) {
    // An array of nils says the same as no extra keys. A single real entry makes the caller leave
    // the event out.
    if (mp_typeof(*v) != MP_NIL) return false;
    mp_decode_nil(&v);
  }
  return true;
}

// A non-negative integer in any of MessagePack's encodings, consumed: encoders may write one in a
// signed form (0xd0 to 0xd3). None (cursor unmoved) for a negative value or another type.
std::optional<std::uint64_t> read_unsigned(const char*& p) {
  if (mp_typeof(*p) == MP_UINT) return mp_decode_uint(&p);
  if (mp_typeof(*p) != MP_INT) return std::nullopt;
  // Decodes on a copy, so a negative value leaves the caller's position untouched.
  const char* q = p;
  const std::int64_t v = mp_decode_int(&q);
  if (v < 0) return std::nullopt;
  p = q;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t read_group(const char* v) {
  // A missing, negative or non-integer group falls back to 0 and does not fail the batch, unlike a
  // bad token id.
  if (!v) return 0;
  if (mp_typeof(*v) == MP_UINT) return mp_decode_uint(&v);
  if (mp_typeof(*v) == MP_INT) {
    std::int64_t i = mp_decode_int(&v);
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

std::optional<KvCacheKind> read_kind(const char* v) {
  if (!v || mp_typeof(*v) != MP_STR) return std::nullopt;
  std::uint32_t n = 0;
  const char* s = mp_decode_str(&v, &n);
  if (str_is(s, n, "full_attention") || str_is(s, n, "mla_attention")) return KvCacheKind::FullAttention;
  if (str_is(s, n, "mamba")) return KvCacheKind::Mamba;
  // An unknown name is still reported as a kind; only a missing or non-string value gives none.
  return KvCacheKind::Other;
}

}  // namespace

// Decodes a batch as a whole: an error in one event discards the batch, while an event that is
// merely of no use is skipped. Nothing touches the index here, so a failure cannot leave half a
// batch applied.
std::expected<KvEventBatch, vantu::Error> parse_kv_event_batch(std::span<const std::byte> payload) {
  const char* p = reinterpret_cast<const char*>(payload.data());
  const char* end = p + payload.size();
  auto checked = check_value(p, end);
  if (!checked) return std::unexpected(vantu::Error(checked.error()).context("batch is not msgpack"));
  // Narrows the range to the checked value, so trailing bytes are ignored.
  end = *checked;
  Cursor c{p, end};
  if (c.type() != MP_ARRAY) return std::unexpected(vantu::Error("batch is not an array"));
  std::uint32_t n = mp_decode_array(&c.p);
  KvEventBatch batch;
  // Must precede the type test below, which would otherwise read a byte past an empty array.
  if (n == 0) return std::unexpected(vantu::Error("batch has no timestamp"));
  switch (c.type()) {
    case MP_UINT: batch.timestamp = static_cast<double>(mp_decode_uint(&c.p)); break;
    case MP_INT: batch.timestamp = static_cast<double>(mp_decode_int(&c.p)); break;
    case MP_FLOAT: batch.timestamp = mp_decode_float(&c.p); break;
    case MP_DOUBLE: batch.timestamp = mp_decode_double(&c.p); break;
    default: return std::unexpected(vantu::Error("batch has no timestamp"));
  }
  // Further elements after the events are allowed and not read.
  if (n < 2 || c.type() != MP_ARRAY) return std::unexpected(vantu::Error("batch has no events"));
  std::uint32_t count = mp_decode_array(&c.p);
  // The count cannot exceed the bytes of the payload, since check_value demands at least one byte
  // per item.
  batch.events.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (c.type() != MP_MAP) return std::unexpected(vantu::Error("event is not a map"));
    EventFields f = read_fields(c);
    if (!f.type || mp_typeof(*f.type) != MP_STR) return std::unexpected(vantu::Error("event has no type"));
    const char* tv = f.type;
    std::uint32_t tl = 0;
    const char* ts = mp_decode_str(&tv, &tl);
    if (!vantu::text::valid_utf8(std::string_view(ts, tl))) return std::unexpected(vantu::Error("event has no type"));
    // Handled ahead of the filter below, so a clear takes effect whatever medium or extra keys it
    // names.
    if (str_is(ts, tl, "AllBlocksCleared")) {
      batch.events.emplace_back(AllBlocksCleared{});
      continue;
    }
    auto medium = read_medium(f.medium);
    // Left out before the remaining fields are looked at, so a skipped event with broken hashes
    // does not spoil the batch.
    if (!medium || !extra_keys_ok(f.extra_keys) || !absent_or_nil(f.lora_name) || !absent_or_nil(f.lora_id)) continue;
    const std::uint64_t group = read_group(f.group_id);
    if (str_is(ts, tl, "BlockStored")) {
      BlockStored ev;
      ev.group_id = group;
      ev.medium = *medium;
      auto hashes = read_block_hashes(f.block_hashes, end);
      if (!hashes) return std::unexpected(vantu::Error("BlockStored without block_hashes"));
      ev.block_hashes = std::move(*hashes);
      // A missing or nil parent means the chain starts here; a parent of the wrong type is an
      // error and not the same as none.
      if (!absent_or_nil(f.parent_block_hash)) {
        Cursor pc{f.parent_block_hash, end};
        auto k = read_block_hash(pc);
        if (!k) return std::unexpected(vantu::Error("bad parent"));
        ev.parent_block_hash = *k;
      }
      if (!f.token_ids || mp_typeof(*f.token_ids) != MP_ARRAY) return std::unexpected(vantu::Error("BlockStored without token_ids"));
      {
        const char* tp = f.token_ids;
        std::uint32_t nt = mp_decode_array(&tp);
        ev.token_ids.reserve(nt);
        for (std::uint32_t t = 0; t < nt; ++t) {
          const auto id = read_unsigned(tp);
          // Ids are stored in 32 bits, and a larger one must not be cut down to a different valid
          // id.
          if (!id || *id > 0xFFFFFFFFull) return std::unexpected(vantu::Error("bad token id"));
          ev.token_ids.push_back(static_cast<std::uint32_t>(*id));
        }
      }
      if (!f.block_size) return std::unexpected(vantu::Error("BlockStored without block_size"));
      {
        const char* bp = f.block_size;
        const auto size = read_unsigned(bp);
        // A negative or non-integer size gets the same error as a missing one.
        if (!size) return std::unexpected(vantu::Error("BlockStored without block_size"));
        ev.block_size = *size;
      }
      ev.kv_cache_spec_kind = read_kind(f.kv_cache_spec_kind);
      batch.events.emplace_back(std::move(ev));
    } else if (str_is(ts, tl, "BlockRemoved")) {
      BlockRemoved ev;
      ev.group_id = group;
      ev.medium = *medium;
      auto hashes = read_block_hashes(f.block_hashes, end);
      if (!hashes) return std::unexpected(vantu::Error("BlockRemoved without block_hashes"));
      ev.block_hashes = std::move(*hashes);
      batch.events.emplace_back(std::move(ev));
    }
  }
  return batch;
}

namespace {
void apply_clear(ServerIndex& server) {
  // Takes the same path as a clear sent by the publisher, so both leave the index in the same
  // state.
  const KvEvent clear = AllBlocksCleared{};
  KvIndex::apply_events(server, std::span(&clear, 1));
}
}  // namespace

// Returns false for a batch that cannot be decoded. What it would have changed is unknown then, so
// the index is emptied and a gap counted instead of keeping entries that may be stale.
bool decode_kv_event_batch(ServerIndex& server, std::span<const std::byte> payload) {
  auto batch = parse_kv_event_batch(payload);
  if (!batch) {
    log::warn(kLogTarget, "bad KV event batch; clearing the index", {{"error", batch.error().one_line()}});
    server.count_gap();
    apply_clear(server);
    return false;
  }
  KvIndex::apply_events(server, batch->events);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Both times are wall-clock seconds since the epoch, so the value includes any difference
  // between the two machines' clocks. A batch stamped 100.0 and handled at 100.5 has a lag of 0.5.
  double lag = now - batch->timestamp;
  // NaN and the future read as no lag.
  lag = !(lag > 0) ? 0.0 : std::min(lag, 1'000'000.0);
  server.record_lag(lag);
  return true;
}

std::optional<Endpoints> derive_endpoints(std::string_view server, const KvEventSettings& settings) {
  // A link-local server keeps its interface in the endpoint too.
  auto [plain, zone] = url::split_zone(server);
  auto u = url::parse(plain);
  // An empty host parses for some schemes, such as file, but gives nothing to connect to.
  if (!u || !u->host || u->host->empty()) return std::nullopt;
  std::string host = *u->host;
  // Puts the zone back in front of the closing bracket: "[fe80::1]" and "2" give "[fe80::1%2]".
  // The port of the server URL is not used; both ports come from the settings.
  if (!zone.empty() && host.size() >= 2 && host.front() == '[') host.insert(host.size() - 1, "%" + zone);
  return Endpoints{fmt::format("tcp://{}:{}", host, settings.port), fmt::format("tcp://{}:{}", host, settings.replay_port)};
}

// ---- ZeroMQ ------------------------------------------------------------------------------------

namespace {

// All 64 bits set marks the end of a replay, so it has to be tested before the value is treated as
// a sequence number.
constexpr std::uint64_t kEndOfReplay = ~std::uint64_t{0};

std::uint64_t read_be64(const zmq::message_t& m) {
  // Reads eight bytes without a check; callers compare the frame size with 8 first.
  const auto* b = static_cast<const unsigned char*>(m.data());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

std::span<const std::byte> bytes_of(const zmq::message_t& m) {
  return {static_cast<const std::byte*>(m.data()), m.size()};
}

void debug_event(const Subscriber& sub, std::string_view message, std::initializer_list<log::Field> fields,
                 std::string_view error) {
  log::write(log::Level::Debug, kLogTarget, message, fields);
  // The hook is optional and gets the message and error text, not the log fields.
  if (sub.options->debug_hook) sub.options->debug_hook(message, error);
}

int ms_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds cap) {
  // Rounds up, so with 0.4 ms left the poll waits 1 ms instead of returning at once again and
  // again until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

// Receives one whole multipart message without waiting; false when none is queued.
bool recv_now(zmq::socket_t& s, std::vector<zmq::message_t>& frames) {
  // The vector is reused between calls, so frames from the previous message are gone after this; a
  // payload that is still needed must be moved out first.
  frames.clear();
  auto n = zmq::recv_multipart(s, std::back_inserter(frames), zmq::recv_flags::dontwait);
  return n.has_value();
}

// zmq_poll that rides over signal interruptions; other failures throw.
void poll_items(zmq::pollitem_t* items, std::size_t n, std::chrono::milliseconds timeout) {
  try {
    zmq::poll(items, n, timeout);
  } catch (const zmq::error_t& e) {
    // An interrupted poll looks like one that timed out. Callers do not read the returned event
    // flags but try a non-blocking receive, so nothing is missed.
    if (e.num() != EINTR) throw;
  }
}

std::atomic<std::uint64_t> g_monitor_seq{0};

// The live socket with the monitor that reports its connection changes.
//
// libzmq sends monitor events blocking, from the context's I/O thread. An event that finds the
// monitor's reader closed (or its queue full) stalls that thread for good, and with it every
// connect of every subscriber sharing the context. So the reader's queue is unbounded, and the
// monitor is stopped before either socket closes.
struct LiveSocket {
  zmq::socket_t sub;
  zmq::socket_t monitor;

  LiveSocket(zmq::socket_t s, zmq::socket_t m) : sub(std::move(s)), monitor(std::move(m)) {}
  // Declaring a destructor suppresses the implicit move, which returning the object needs.
  // Assignment is deleted, since it would close an open socket without stopping its monitor.
  LiveSocket(LiveSocket&&) = default;
  LiveSocket& operator=(LiveSocket&&) = delete;
  ~LiveSocket() {
    // Runs before the members are destroyed, which gives the order described above. A moved-from
    // object has a null handle and does nothing.
    if (sub.handle() != nullptr) zmq_socket_monitor(sub.handle(), nullptr, 0);
  }
};

// Pending lasts until the first monitor event. Failed means that no connection came about, Lost
// that an established one ended or polling threw an error.
enum class Link { Pending, Up, Failed, Lost };

}  // namespace

// Fetches the batches from start up to but not including until, and applies them. Returns false
// only on abort; a failed replay clears the index and returns true, so the caller goes on with its
// live message from an empty state.
bool replay_kv_events(Subscriber& sub, std::uint64_t start, std::uint64_t until, const AbortSignal& abort) {
  const auto deadline = std::chrono::steady_clock::now() + sub.options->replay_limit;
  ServerIndex& index = *sub.index;
  auto fail = [&](std::string_view error) {
    debug_event(sub, "KV event replay failed; clearing the index", {{"endpoint", sub.endpoints.replay}, {"error", error}},
                error);
    apply_clear(index);
    return true;
  };
  struct Kept {
    std::uint64_t seq;
    zmq::message_t payload;
  };
  // Batches are held back until the replay has ended, because only then is it known whether the
  // index must be cleared before they are applied.
  std::vector<Kept> kept;
  std::size_t kept_bytes = 0;
  std::uint64_t next = start;
  bool contiguous = true;
  {
    zmq::socket_t dealer;
    try {
      dealer = zmq::socket_t(*sub.context, zmq::socket_type::dealer);
      // Closing the socket must not wait for a request that the server never took.
      dealer.set(zmq::sockopt::linger, 0);
      dealer.set(zmq::sockopt::ipv6, 1);  // a server on an IPv6 host ("[::1]") is reachable too
      dealer.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(sub.options->replay_cap_bytes));
      dealer.connect(sub.endpoints.replay);
      unsigned char seq[8];
      // The sequence number travels highest byte first: 258 is sent as six zero bytes, then 1 and
      // 2.
      for (int i = 0; i < 8; ++i) seq[i] = static_cast<unsigned char>(start >> (56 - 8 * i));
      // An empty frame goes ahead of the number. Neither send waits, so a full queue ends in a
      // failed replay and not in a blocked thread.
      if (!dealer.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
          !dealer.send(zmq::message_t(seq, 8), zmq::send_flags::dontwait))
        return fail("the replay request could not be queued");
    } catch (const zmq::error_t& e) {
      return fail(e.what());
    }
    std::vector<zmq::message_t> frames;
    bool ended = false;
    while (!ended) {
      if (abort.aborted()) return false;
      if (std::chrono::steady_clock::now() >= deadline) return fail("replay timed out");
      // The second entry watches the abort signal's descriptor, so an abort wakes the poll early.
      zmq::pollitem_t items[2] = {{dealer.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, abort.fd(), ZMQ_POLLIN, 0}};
      try {
        poll_items(items, 2, std::chrono::milliseconds(ms_until(deadline, sub.options->poll_period)));
        while (!ended && recv_now(dealer, frames)) {
          // An empty leading frame is skipped. Exactly three must follow, with the sequence number
          // in the second and the batch in the third; other messages are ignored.
          std::size_t first = (!frames.empty() && frames[0].size() == 0) ? 1 : 0;
          if (frames.size() - first != 3 || frames[first + 1].size() != 8) continue;
          const std::uint64_t seq = read_be64(frames[first + 1]);
          if (seq == kEndOfReplay) {
            ended = true;
            break;
          }
          // Drops repeats and anything from until on, as the caller applies that live message
          // itself. What is kept is therefore strictly ascending.
          if (seq < next || seq >= until) continue;
          if (seq != next) contiguous = false;
          next = seq + 1;
          // The limit applies to the sum of all kept batches; the socket option above bounds only
          // a single message.
          kept_bytes += frames[first + 2].size();
          if (kept_bytes > sub.options->replay_cap_bytes)
            return fail(fmt::format("replay exceeds {} bytes", sub.options->replay_cap_bytes));
          kept.push_back(Kept{seq, std::move(frames[first + 2])});
        }
      } catch (const zmq::error_t& e) {
        return fail(e.what());
      }
    }
  }  // the DEALER socket closes here
  // Reaching until is not enough, since a hole may lie before it; both conditions together mean
  // that no batch is missing.
  const bool complete = contiguous && next == until;
  // A complete replay continues the existing index. After a hole the older entries can no longer
  // be relied on, so the index starts empty.
  if (!complete) apply_clear(index);
  // Unless the last batch directly precedes the live message, applying it would leave another
  // hole, so nothing is applied.
  if (kept.empty() || kept.back().seq + 1 != until) return true;
  // Walks back over the unbroken run at the end. With start 5 and until 9, receiving 5, 7 and 8
  // clears the index and then applies only 7 and 8.
  std::size_t first = kept.size() - 1;
  while (first > 0 && kept[first - 1].seq + 1 == kept[first].seq) --first;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (abort.aborted()) return false;
    // A bad batch clears the index by itself, and the later ones then build on the empty state, so
    // the result is not needed here.
    decode_kv_event_batch(index, bytes_of(kept[i].payload));
  }
  return true;
}

namespace {

// Opens the live socket and its monitor; an error text when libzmq refuses.
std::expected<LiveSocket, std::string> open_live(Subscriber& sub) {
  try {
    // Owned by LiveSocket from the start, so an error on a later line still stops the monitor
    // before the socket closes.
    LiveSocket live{zmq::socket_t(*sub.context, zmq::socket_type::sub), zmq::socket_t()};
    live.sub.set(zmq::sockopt::linger, 0);
    live.sub.set(zmq::sockopt::ipv6, 1);  // a server on an IPv6 host ("[::1]") is reachable too
    live.sub.set(zmq::sockopt::rcvhwm, sub.options->receive_high_water_mark);
    // The loop below reconnects itself after the fixed wait; libzmq must not do it sooner.
    live.sub.set(zmq::sockopt::reconnect_ivl, 60'000);
    live.sub.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(sub.options->live_message_cap_bytes));
    // A host that vanishes without a reset still ends the connection.
    live.sub.set(zmq::sockopt::tcp_keepalive, 1);
    // After 10 idle seconds three unanswered probes 5 seconds apart end the connection, so a
    // vanished host is noticed after about 25 seconds.
    live.sub.set(zmq::sockopt::tcp_keepalive_idle, 10);
    live.sub.set(zmq::sockopt::tcp_keepalive_intvl, 5);
    live.sub.set(zmq::sockopt::tcp_keepalive_cnt, 3);
    // In-process names are shared across the context, so a running number keeps the monitors of
    // different subscribers apart.
    const std::string mon = fmt::format("inproc://vantu-kv-monitor-{}", g_monitor_seq.fetch_add(1));
    if (zmq_socket_monitor(live.sub.handle(), mon.c_str(),
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_CLOSED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0)
      return std::unexpected(zmq_strerror(zmq_errno()));
    live.monitor = zmq::socket_t(*sub.context, zmq::socket_type::pair);
    live.monitor.set(zmq::sockopt::linger, 0);
    live.monitor.set(zmq::sockopt::rcvhwm, 0);  // an inproc pipe with either side at 0 is unbounded
    // The reader is attached before the live socket connects, so the first connection event
    // already has somewhere to go.
    live.monitor.connect(mon);
    live.sub.set(zmq::sockopt::subscribe, sub.settings->topic);
    live.sub.connect(sub.endpoints.events);
    return live;
  } catch (const zmq::error_t& e) {
    return std::unexpected(e.what());
  }
}

// Reads the queued monitor events into the link state.
Link read_monitor(LiveSocket& live, Link link, std::vector<zmq::message_t>& frames) {
  // Drains the queue but stops at the first event that decides the link, since the caller closes
  // both sockets then.
  while (recv_now(live.monitor, frames)) {
    // The first frame holds a 16-bit event number and a 32-bit value, six bytes in all; the second
    // holds the endpoint.
    if (frames.size() != 2 || frames[0].size() < 6) continue;
    std::uint16_t event = 0;
    // Copied because the frame's data need not be aligned; libzmq writes the number in the
    // machine's own byte order.
    std::memcpy(&event, frames[0].data(), 2);
    if (event == ZMQ_EVENT_CONNECTED) {
      if (link == Link::Pending) link = Link::Up;
    } else if (link == Link::Pending) {
      // Refused, reset or failed handshake before the first connection: not reachable.
      return Link::Failed;
    } else if (link == Link::Up) {
      return Link::Lost;
    }
  }
  return link;
}

// Handles one live message; false when aborted.
bool on_live(Subscriber& sub, std::vector<zmq::message_t>& frames, const AbortSignal& abort) {
  // Expects topic, sequence number and payload. A message of another shape is dropped without
  // advancing the expected number.
  if (frames.size() != 3 || frames[1].size() != 8) return true;
  ServerIndex& index = *sub.index;
  const std::uint64_t seq = read_be64(frames[1]);
  // With the expected number in hand the batch is applied directly; anything else, including the
  // first message after a connect, asks for a replay first.
  if (!(sub.expected_seq && seq == *sub.expected_seq)) {
    if (sub.expected_seq && seq < *sub.expected_seq) {
      // The publisher started over.
      index.count_gap();
      apply_clear(index);
      if (!replay_kv_events(sub, 0, seq, abort)) return false;
    } else {
      // On the first message the start is 0 and no gap is counted, as nothing was missed. With 5
      // expected and 8 received, the replay covers 5 to 7.
      const std::uint64_t start = sub.expected_seq.value_or(0);
      if (start > 0) {
        index.count_gap();
        index.set_resyncing(true);
      }
      if (!replay_kv_events(sub, start, seq, abort)) return false;
    }
  }
  // Applied after the replay, because its blocks can name parents stored by the earlier batches.
  decode_kv_event_batch(index, bytes_of(frames[2]));
  index.set_resyncing(false);
  // Advances even when the batch was bad: the index was cleared then, and asking for the same
  // batch again would not help.
  sub.expected_seq = seq + 1;
  return true;
}

}  // namespace

void run_kv_event_subscriber(std::shared_ptr<zmq::context_t> context, std::shared_ptr<ServerIndex> index,
                             std::shared_ptr<const KvEventSettings> settings,
                             std::shared_ptr<const SubscriberOptions> options, const AbortSignal& abort) {
  // A server whose URL yields no endpoint ends the subscriber for good, as waiting would not
  // change the URL.
  auto eps = derive_endpoints(index->server(), *settings);
  if (!eps) {
    log::warn(kLogTarget, "cannot derive the KV event endpoint", {{"server", index->server()}});
    return;
  }
  Subscriber sub{std::move(context), std::move(index), std::move(settings), std::move(options), std::move(*eps),
                 std::nullopt};
  ServerIndex& si = *sub.index;
  std::vector<zmq::message_t> frames;
  // Live messages handled per wake-up before the abort and the monitor are looked at again.
  constexpr int kBurst = 256;
  while (!abort.aborted()) {
    // A new connection may reach a restarted publisher, so it begins with no expected number and
    // an empty index and rebuilds both from the first live message.
    sub.expected_seq.reset();
    apply_clear(si);
    {
    auto live = open_live(sub);
    if (!live) {
      debug_event(sub, "KV event publisher not reachable", {{"publisher", sub.endpoints.events}, {"error", live.error()}},
                  live.error());
      // A true result means the abort came during the wait.
      if (abort.wait_for(sub.options->reconnect_wait)) return;
      continue;
    }
    Link link = Link::Pending;
    for (;;) {
      // Live data, connection changes and the abort descriptor are watched together; the poll
      // period bounds the wait when none of them stirs.
      zmq::pollitem_t items[3] = {{live->sub.handle(), 0, ZMQ_POLLIN, 0},
                                  {live->monitor.handle(), 0, ZMQ_POLLIN, 0},
                                  {nullptr, abort.fd(), ZMQ_POLLIN, 0}};
      try {
        poll_items(items, 3, sub.options->poll_period);
      } catch (const zmq::error_t&) {
        link = Link::Lost;
      }
      if (abort.aborted()) return;
      // Read before the live messages, so that nothing more is applied once the connection is
      // known to be gone.
      if (link != Link::Lost) link = read_monitor(*live, link, frames);
      if (link == Link::Failed) {
        debug_event(sub, "KV event publisher not reachable",
                    {{"publisher", sub.endpoints.events}, {"error", "connection failed"}}, "connection failed");
        break;
      }
      if (link == Link::Lost) {
        // Cleared at once and not only on the next round, so that the index does not offer blocks
        // of an unreachable server during the wait.
        apply_clear(si);
        break;
      }
      try {
        // The limit keeps a busy publisher from holding off the abort and monitor checks; what is
        // left is taken on the next round.
        for (int i = 0; i < kBurst && recv_now(live->sub, frames); ++i)
          if (!on_live(sub, frames, abort)) return;
      } catch (const zmq::error_t&) {
        apply_clear(si);
        break;
      }
    }
    }  // both sockets close here, before the wait, so the publisher sees the connection go
    if (abort.wait_for(sub.options->reconnect_wait)) return;
  }
}

std::shared_ptr<VllmKvEvents> VllmKvEvents::create(KvEventSettings settings, SubscriberOptions options) {
  auto out = std::shared_ptr<VllmKvEvents>(new VllmKvEvents());
  auto ctx = std::make_shared<zmq::context_t>(1);
  // Ending the context then does not hang on messages that were never sent.
  ctx->set(zmq::ctxopt::blocky, 0);
  out->context_ = std::move(ctx);
  out->settings_ = std::make_shared<const KvEventSettings>(std::move(settings));
  out->options_ = std::make_shared<const SubscriberOptions>(std::move(options));
  return out;
}

kv_index::SubscriberBody VllmKvEvents::subscribe(std::string server, std::shared_ptr<ServerIndex> index) {
  (void)server;  // the index carries the key
  // The body holds shared ownership of the context, settings and options, so it can outlive the
  // object that created it. The context is common to all its subscribers, while sockets and
  // sequence numbers belong to one run.
  return [ctx = context_, index = std::move(index), settings = settings_, options = options_](const AbortSignal& abort) {
    try {
      run_kv_event_subscriber(ctx, index, settings, options, abort);
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here; the server keeps an empty record.
      log::warn(kLogTarget, "KV event subscriber failed", {{"server", index->server()}, {"error", e.what()}});
    }
  };
}

}  // namespace vantu_router::vllm_events
