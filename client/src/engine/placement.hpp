// Rendezvous (highest random weight) placement of keys over the engine's server list.
#pragma once

#include <cstdint>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vantu_client::engine {

struct ServerEntry {
  std::string identity;  // what placement hashes: a node id, or the configured address
  std::string address;   // host:port, what the transports connect to
  bool operator==(const ServerEntry&) const = default;
};

// XXH3-64 of the key, seed 0.
std::uint64_t key_hash(std::span<const std::uint8_t> key) noexcept;
// XXH3-64 of the identity seeded with the key hash.
std::uint64_t server_score(std::uint64_t key_hash, std::string_view identity) noexcept;

struct TopTwo {
  ServerEntry best;
  std::optional<ServerEntry> runner_up;
};

// The three placements over a plain list. Ties: primary lets the later entry win, top_two and
// ranked keep the earlier entry ahead.
std::optional<ServerEntry> primary_of(std::span<const ServerEntry> list, std::span<const std::uint8_t> key);
std::optional<TopTwo> top_two_of(std::span<const ServerEntry> list, std::span<const std::uint8_t> key);
std::vector<ServerEntry> ranked_of(std::span<const ServerEntry> list, std::span<const std::uint8_t> key);

// The engine's list behind a reader-writer lock: placements see the old or the new list whole.
class ServerList {
 public:
  ServerList() = default;
  explicit ServerList(std::vector<ServerEntry> entries) : entries_(std::move(entries)) {}

  std::optional<ServerEntry> primary_server(std::span<const std::uint8_t> key) const {
    std::shared_lock lock(mu_);
    return primary_of(entries_, key);
  }
  std::optional<TopTwo> top_two_servers(std::span<const std::uint8_t> key) const {
    std::shared_lock lock(mu_);
    return top_two_of(entries_, key);
  }
  std::vector<ServerEntry> ranked_servers(std::span<const std::uint8_t> key) const {
    std::shared_lock lock(mu_);
    return ranked_of(entries_, key);
  }
  void replace(std::vector<ServerEntry> entries) {
    std::unique_lock lock(mu_);
    entries_.swap(entries);
  }
  std::vector<ServerEntry> snapshot() const {
    std::shared_lock lock(mu_);
    return entries_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<ServerEntry> entries_;
};

}  // namespace vantu_client::engine
