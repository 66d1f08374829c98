// The bounded queues between the threads of a rail's RDMA request pipeline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace vantu::rdma::handler {

// A bounded queue with a timed receive; closing wakes everyone and refuses further sends.
//
// A receiver that leaves items behind wakes the next receiver. So a sender of several items pays
// for one wake-up instead of one per item: on the poller, the only thread of a rail's intake,
// each wake-up is a system call that every later message of the rail waits behind.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t cap) : cap_(cap) {}
  // False when the queue is closed.
  bool send(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }
  // Sends every item of `items` in order, waiting while the queue is full; the items sent are
  // taken out of `items`. Returns how many were sent: fewer than given only when it is closed.
  std::size_t send_all(std::vector<T>& items) {
    std::size_t sent = 0;
    std::unique_lock lk(mu_);
    while (sent < items.size()) {
      if (!closed_ && items_.size() >= cap_) {
        // The receivers must be awake to make room.
        lk.unlock();
        not_empty_.notify_one();
        lk.lock();
      }
      not_full_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
      if (closed_) break;
      while (sent < items.size() && items_.size() < cap_) items_.push_back(std::move(items[sent++]));
    }
    lk.unlock();
    if (sent > 0) not_empty_.notify_one();
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(sent));
    return sent;
  }
  enum class Got { Item, Timeout, Closed };
  Got receive(T& out, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, wait, [&] { return closed_ || !items_.empty(); })) return Got::Timeout;
    if (items_.empty()) return Got::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    const bool more = !items_.empty();
    lk.unlock();
    not_full_.notify_one();
    if (more) not_empty_.notify_one();
    return Got::Item;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  std::size_t cap_;
  bool closed_ = false;
};

}  // namespace vantu::rdma::handler
