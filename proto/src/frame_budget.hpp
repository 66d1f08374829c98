// The reception budget of long TCP frames: how many bytes the frames still being received may hold
// together, so that many large frames arriving at once cannot take all the memory of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vantu_proto::tcp {

// What the frames in reception of one side of a process may hold at most.
inline constexpr std::uint64_t kFrameBudget = 256ull << 20;

// What long frames in reception may hold in total. A reader that needs more waits for others to
// finish theirs.
class FrameBudget {
 public:
  explicit FrameBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes `n` bytes when they fit beside what is taken, else takes nothing.
  bool try_take(std::uint64_t n) noexcept;
  void give(std::uint64_t n) noexcept { used_.fetch_sub(n, std::memory_order_acq_rel); }
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_acquire); }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// Who receives the frames. Each has a budget of its own, so that in a process that runs both (a
// test with its server in process) server sessions and client links never wait on each other.
enum class FrameReceiver : std::uint8_t { Client, Server };

// The budget, of kFrameBudget bytes, that every reader of `receiver`'s side of the process shares.
const std::shared_ptr<FrameBudget>& process_frame_budget(FrameReceiver receiver);

}  // namespace vantu_proto::tcp
