// The KV cache event side of a fake vLLM server: a ZeroMQ publisher (XPUB, so that it can tell
// when subscribers come and go) and a ROUTER replay endpoint answering from the batches it
// published, both on the fake's own address. The test scripts batches, sequence gaps, restarts,
// replay answers (complete, with holes, none, slow) and silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantu_fakes {

// One event of a batch, written as vLLM's MessagePack event map.
struct KvEventSpec {
  enum class Type { Stored, Removed, Cleared } type = Type::Stored;
  std::vector<std::uint64_t> block_hashes;
  std::optional<std::uint64_t> parent;
  std::vector<std::uint32_t> token_ids;
  std::uint64_t block_size = 16;
  std::string medium = "GPU";

  static KvEventSpec stored(std::vector<std::uint64_t> hashes, std::vector<std::uint32_t> tokens, std::uint64_t block_size,
                            std::optional<std::uint64_t> parent = std::nullopt, std::string medium = "GPU");
  static KvEventSpec removed(std::vector<std::uint64_t> hashes, std::string medium = "GPU");
  static KvEventSpec cleared();
};

// [timestamp, [events...]] as MessagePack.
std::string encode_kv_batch(const std::vector<KvEventSpec>& events, double timestamp);

enum class ReplayMode { Complete, Holes, None, Slow };

class FakeKvPublisher {
 public:
  // Binds tcp://host:pub_port and tcp://host:replay_port (0: a free port each).
  FakeKvPublisher(std::string host, std::uint16_t pub_port = 0, std::uint16_t replay_port = 0);
  ~FakeKvPublisher();
  FakeKvPublisher(const FakeKvPublisher&) = delete;
  FakeKvPublisher& operator=(const FakeKvPublisher&) = delete;

  std::uint16_t pub_port() const;
  std::uint16_t replay_port() const;

  // Publishes the batch under the next sequence and keeps it for replays; returns the sequence.
  std::uint64_t publish(const std::vector<KvEventSpec>& events);
  // A raw message (any frames), not kept.
  void publish_frames(std::vector<std::string> frames);
  // The sequence the next batch carries (a jump is a gap, 0 a restart).
  void set_next_seq(std::uint64_t seq);
  void replay_mode(ReplayMode mode, std::chrono::milliseconds slow_by = std::chrono::milliseconds(3000));
  // Closes the publisher as a crashed server would; restart() binds it again on the same port.
  void kill();
  void restart();

  // Connections the publisher accepted and has not seen end.
  std::size_t subscribers() const;
  bool wait_subscribers(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t replay_requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantu_fakes
