#include "proto/src/frame_budget.hpp"

namespace vantu_proto::tcp {

bool FrameBudget::try_take(std::uint64_t n) noexcept {
  std::uint64_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Written so that no sum can wrap: `n` alone may be anything a peer announced.
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

const std::shared_ptr<FrameBudget>& process_frame_budget(FrameReceiver receiver) {
  static const std::shared_ptr<FrameBudget> client = std::make_shared<FrameBudget>(kFrameBudget);
  static const std::shared_ptr<FrameBudget> server = std::make_shared<FrameBudget>(kFrameBudget);
  return receiver == FrameReceiver::Server ? server : client;
}

}  // namespace vantu_proto::tcp
