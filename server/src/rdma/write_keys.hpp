// Write keys: the rkey an Allocate answers lets its client write that upload's run and nothing
// else, until the upload ends. Where the device has type 1 memory windows a key is a window bound
// to the run (a bind and an unbind are work requests); elsewhere it is a registration of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/index/entry.hpp"
#include "server/src/rdma/context.hpp"
#include "server/src/rdma/memory.hpp"

namespace vantu::rdma::keys {

using index::entry::RunRegistration;

class WriteKeys {
 public:
  virtual ~WriteKeys() = default;
  // Remote write on [offset, offset + len) of the pool alone, for as long as the key lives. Once
  // dropping the key returns, no write with it lands.
  virtual Result<std::unique_ptr<RunRegistration>> grant(std::uint64_t offset, std::uint64_t len) = 0;
  // "memory windows" or "registrations".
  virtual std::string_view scheme() const = 0;
};

// A key that is a registration of one run alone (a Lookup's read key, or a write key where the
// device has no windows): revoking or dropping it deregisters it.
std::unique_ptr<RunRegistration> run_registration_key(std::shared_ptr<memory::MemoryRegistration> mr);

// A registration of the run alone, with remote write, deregistered when the key is dropped.
std::shared_ptr<WriteKeys> registration_keys(std::shared_ptr<memory::SharedMemoryPool> pool);

struct WindowSettings {
  std::size_t binders = 8;        // queue pairs that post binds, each with its own completion queue
  std::size_t initial = 256;      // windows allocated up front
  std::size_t max = 1u << 16;     // windows at most; past that, the least recently unbound is reused
  std::chrono::nanoseconds quarantine = std::chrono::seconds(10);  // see WindowRing
};

// Type 1 windows bound to the pool's registration (which must allow window binding), through
// binders: RC queue pairs of the rail connected to themselves.
Result<std::shared_ptr<WriteKeys>> window_keys(const std::shared_ptr<context::RdmaContext>& ctx, const ibv_gid& gid,
                                               std::shared_ptr<memory::SharedMemoryPool> pool,
                                               const WindowSettings& settings = {});

// Windows where the device has them and they can be set up, registrations otherwise; says which.
std::shared_ptr<WriteKeys> write_keys_for(const std::shared_ptr<context::RdmaContext>& ctx, const ibv_gid& gid,
                                          std::shared_ptr<memory::SharedMemoryPool> pool,
                                          const WindowSettings& settings = {});

// Which window the next bind takes. A window's key is its index and an 8-bit tag that every bind
// (an unbind too, on mlx5) moves on, so its keys come round after at most 256 binds: 128 uploads.
// Windows are taken least recently unbound first, and a window whose next bind would bring its
// tag round again waits until its last key was revoked at least `quarantine` ago, so that a key
// comes back only long after any write that could still carry it. Not thread-safe.
class WindowRing {
 public:
  using Clock = std::chrono::steady_clock;
  WindowRing(std::chrono::nanoseconds quarantine, std::size_t max);

  // A new window with `key` (not bound), taken for a bind: its id.
  std::size_t add(std::uint32_t key);
  // The least recently unbound window whose next bind may go ahead now; none when no free window
  // may (the caller adds one while it can, see full(), else takes the oldest).
  std::optional<std::size_t> take(Clock::time_point now);
  std::optional<std::size_t> take_oldest();
  // Bound with `key`: false when that key came round sooner than the quarantine allows (a device
  // that does not move tags on by one), and the caller unbinds it again.
  bool bound(std::size_t id, std::uint32_t key, Clock::time_point now);
  // Unbound at `now`, with `key` now; it can be taken again.
  void give_back(std::size_t id, std::uint32_t key, Clock::time_point now);
  // Gone (deallocated after a failure): never taken again.
  void lose(std::size_t id);
  std::size_t live() const { return live_; }
  std::size_t free() const { return free_.size(); }
  bool full() const { return live_ >= max_; }

 private:
  struct Slot {
    std::uint32_t key = 0;          // its key now
    std::uint32_t round_first = 0;  // the first bound key of its current round of tags
    std::uint32_t distance = 0;     // how far its key's tag has moved on since
    bool started = false;           // bound at least once
    bool rest = false;              // its tag came round: the next bind waits for the quarantine
    bool live = true;
    Clock::time_point last_revoked{};
  };
  std::uint32_t distance(const Slot& s, std::uint32_t key) const { return (key - s.round_first) & 0xff; }
  bool rested(const Slot& s, Clock::time_point now) const { return now - s.last_revoked >= quarantine_; }
  bool may_bind(const Slot& s, Clock::time_point now) const;

  std::chrono::nanoseconds quarantine_;
  std::size_t max_;
  std::size_t live_ = 0;
  std::vector<Slot> slots_;
  std::deque<std::size_t> free_;  // least recently unbound first
};

}  // namespace vantu::rdma::keys
