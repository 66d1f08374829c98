// Waiting for hand-off markers: requests register a waiter under their marker key, one prober
// task probes every pending key together each poll interval, and short reader tasks read and
// remove each marker that appeared and hand its verdict to the waiting request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/error.hpp"
#include "common/src/prometheus.hpp"
#include "router/src/app.hpp"
#include "router/src/runtime_hooks.hpp"
#include "router/src/warn_limit.hpp"

namespace vantu_router::handoff {

inline constexpr std::string_view kTarget = "vantu_router::handoff";
inline constexpr std::size_t kProbeChunk = 256;
inline constexpr std::size_t kReadPermits = 32;

enum class HandoffOutcome : std::uint8_t { Ok = 0, Partial = 1, Timeout = 2 };
std::string_view label(HandoffOutcome o);

// 0 when the marker is a JSON object whose "ok" is true, 1 for anything else.
std::uint8_t classify_marker(std::string_view value);

// Reads the marker, deletes it and classifies it; none when no marker is there. Blocking.
vantu::Result<std::optional<std::uint8_t>> delete_handoff_marker(HandoffStore& store, const std::string& key);

class HandoffWatcher : public std::enable_shared_from_this<HandoffWatcher> {
 public:
  struct Slot;

  // `probe_failures` (when given) counts the probes that could not ask the store about some or
  // all of their keys.
  HandoffWatcher(RouterRuntime rt, std::shared_ptr<HandoffStore> store, std::chrono::milliseconds poll,
                 std::shared_ptr<vantu::prometheus::IntCounter> probe_failures = nullptr);
  ~HandoffWatcher();

  // Waits for the key's marker at most `timeout`; a newer waiter on the same key ends this one
  // with a timeout. The waiter is gone when this returns or is cancelled. `probe_error` (when
  // given) receives why the last probe of the key failed, or nothing when it did not.
  boost::asio::awaitable<HandoffOutcome> wait(const std::string& key, std::chrono::nanoseconds timeout,
                                              std::string* probe_error = nullptr);
  // Removes the key's waiter when it is `slot` and closes it.
  void remove_waiter(const std::string& key, const std::shared_ptr<Slot>& slot);
  // Wakes the prober; stored when it is not waiting.
  void wake();

  // The prober, forever (until cancelled).
  boost::asio::awaitable<void> probe_loop();

  std::size_t pending() const;
  std::size_t reading() const;
  std::size_t permits_free() const { return permits_.load(); }
  HandoffStore& store() const { return *store_; }

 private:
  bool try_take_permit();
  void give_permit();
  boost::asio::awaitable<void> probe_pass(std::shared_ptr<const std::vector<std::string>> keys);
  boost::asio::awaitable<void> read_marker(std::shared_ptr<const std::string> key);
  void deliver(const std::string& key, std::uint8_t verdict);
  // Records the probe outcome of `keys` in their waiters (`errors` empty: every key was answered,
  // else one reason per key, empty for an answered one) and counts a failed probe.
  void note_probe(const std::vector<std::string>& keys, const std::vector<std::string>& errors);
  void probe_failed(const std::vector<std::string>& keys, std::string_view message, const std::string& error);
  void warn_limited(std::string_view message, const std::string& error);

  struct Notify;
  RouterRuntime rt_;
  std::shared_ptr<HandoffStore> store_;
  std::chrono::milliseconds poll_;
  std::unique_ptr<Notify> notify_;
  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  mutable std::mutex reading_mu_;
  std::set<std::string> reading_;
  std::atomic<std::size_t> permits_{kReadPermits};
  std::shared_ptr<vantu::prometheus::IntCounter> probe_failures_;
  WarnLimiter warns_;  // per message
};

// The prober task of `watcher`; runs until cancelled.
boost::asio::awaitable<void> probe_handoff_markers(std::shared_ptr<HandoffWatcher> watcher);

}  // namespace vantu_router::handoff
