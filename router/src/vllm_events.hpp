// Following a vLLM server's KV cache events: a ZeroMQ SUB socket on the server's publisher, the
// sequence check, gap repair through the server's replay endpoint (DEALER), and the MessagePack
// batch decoder that turns each batch into KvEvent values for the server's index.
//
// Every subscriber runs on a thread of its own; ZeroMQ is never called from a reactor thread. All
// its waits are zmq_poll calls that include the abort eventfd, so an abort ends it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error.hpp"
#include "router/src/app.hpp"
#include "router/src/kv_index.hpp"

namespace zmq {
class context_t;
}

namespace vantu_router::vllm_events {

inline constexpr std::string_view kLogTarget = "vantu_router::vllm_events";
inline constexpr std::size_t kMaxDepth = 1024;

using kv_index::BlockKey;
using kv_index::KvEvent;
using kv_index::ServerIndex;

// Block key of an integer block hash: XXH3-64 over "i" and its 8 bytes little-endian.
BlockKey block_key(std::int64_t v);
BlockKey block_key(std::uint64_t v);
// Block key of a string or bin block hash: XXH3-64 over "b" and its bytes.
BlockKey block_key(std::span<const std::byte> bytes);

struct KvEventBatch {
  double timestamp = 0;
  std::vector<KvEvent> events;
};

// Decodes one batch without applying it; the error message is the text the warning carries.
std::expected<KvEventBatch, vantu::Error> parse_kv_event_batch(std::span<const std::byte> payload);

// Decodes one batch and applies it to the server's index, then records the lag. A batch that
// does not decode gives one warning, one gap and an empty index. True when it applied.
bool decode_kv_event_batch(ServerIndex& server, std::span<const std::byte> payload);

struct Endpoints {
  std::string events;  // tcp://{host}:{kv_events_port}
  std::string replay;  // tcp://{host}:{kv_events_replay_port}
};
// The server key's host with the two event ports; none when the key has no host.
std::optional<Endpoints> derive_endpoints(std::string_view server, const KvEventSettings& settings);

// Time limits and bounds of the subscribers; the defaults are the system's, tests shorten them.
struct SubscriberOptions {
  std::chrono::milliseconds reconnect_wait{1000};
  std::chrono::milliseconds replay_limit{2000};
  // Longest single wait; an abort wakes every wait at once anyway.
  std::chrono::milliseconds poll_period{100};
  // Payload bytes one replay may keep before it counts as failed.
  std::size_t replay_cap_bytes = std::size_t{256} << 20;
  // Largest live message frame; a publisher that sends a bigger one is disconnected.
  std::size_t live_message_cap_bytes = std::size_t{64} << 20;
  // Live messages the SUB socket queues while a replay runs.
  int receive_high_water_mark = 100000;
  // Sees every debug event (message, error text); the log drops debug events.
  std::function<void(std::string_view, std::string_view)> debug_hook;
};

// Everything one subscriber works with.
struct Subscriber {
  std::shared_ptr<zmq::context_t> context;
  std::shared_ptr<ServerIndex> index;
  std::shared_ptr<const KvEventSettings> settings;
  std::shared_ptr<const SubscriberOptions> options;
  Endpoints endpoints;
  std::optional<std::uint64_t> expected_seq;
};

// Fetches and applies the batches with sequence in [start, until) from the replay endpoint.
// Returns false only when aborted.
bool replay_kv_events(Subscriber& sub, std::uint64_t start, std::uint64_t until, const kv_index::AbortSignal& abort);

// The subscriber loop of one server; ends when aborted or when the endpoint cannot be derived.
void run_kv_event_subscriber(std::shared_ptr<zmq::context_t> context, std::shared_ptr<ServerIndex> index,
                             std::shared_ptr<const KvEventSettings> settings,
                             std::shared_ptr<const SubscriberOptions> options, const kv_index::AbortSignal& abort);

// The KV event source of vLLM servers: one ZeroMQ context shared by all subscribers.
class VllmKvEvents final : public kv_index::KvEventSource {
 public:
  static std::shared_ptr<VllmKvEvents> create(KvEventSettings settings, SubscriberOptions options = {});
  kv_index::SubscriberBody subscribe(std::string server, std::shared_ptr<ServerIndex> index) override;
  const KvEventSettings& settings() const { return *settings_; }

 private:
  std::shared_ptr<zmq::context_t> context_;
  std::shared_ptr<const KvEventSettings> settings_;
  std::shared_ptr<const SubscriberOptions> options_;
};

}  // namespace vantu_router::vllm_events
