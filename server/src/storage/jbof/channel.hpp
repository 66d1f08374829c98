// The drive set's channels: an unbounded multi-producer channel that closes when its last sender
// or its receiver goes away, a one-slot reply channel, and a FIFO multi-producer queue for the
// tree updates the checkpoint folds in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantu::storage::jbof {

enum class RecvStatus : std::uint8_t { Value, Timeout, Closed };

template <class T>
class Receiver;
template <class T>
class Sender;

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// A copyable sending half; the channel is closed for the receiver once every copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) { Sender tmp(o); swap(tmp); }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) { reset(); st_ = std::move(o.st_); }
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone; the value is then dropped. Never blocks.
  bool send(T v) const {
    if (!st_) return false;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_alive) return false;
      st_->queue.push_back(std::move(v));
    }
    st_->cv.notify_one();
    return true;
  }
  bool valid() const { return st_ != nullptr; }
  void reset() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lk(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void swap(Sender& o) noexcept { std::swap(st_, o.st_); }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) { close(); st_ = std::move(o.st_); }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives or the channel is closed (queued values are delivered first).
  RecvStatus recv(T& out) { return wait(out, nullptr); }
  RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) { return wait(out, &deadline); }
  RecvStatus recv_for(T& out, std::chrono::nanoseconds d) {
    return recv_until(out, std::chrono::steady_clock::now() + d);
  }
  RecvStatus try_recv(T& out) {
    std::lock_guard lk(st_->mu);
    if (!st_->queue.empty()) {
      out = std::move(st_->queue.front());
      st_->queue.pop_front();
      return RecvStatus::Value;
    }
    return st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
  }
  std::size_t queued() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  RecvStatus wait(T& out, const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock lk(st_->mu);
    for (;;) {
      if (!st_->queue.empty()) {
        out = std::move(st_->queue.front());
        st_->queue.pop_front();
        return RecvStatus::Value;
      }
      if (st_->senders == 0) return RecvStatus::Closed;
      if (!deadline) {
        st_->cv.wait(lk);
      } else if (st_->cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
        if (!st_->queue.empty()) continue;
        return st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
      }
    }
  }
  void close() {
    if (!st_) return;
    std::deque<T> drop;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      drop.swap(st_->queue);
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

// One-slot reply channel: exactly one value, or "closed" when the sending half is dropped unsent.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Tx {
   public:
    Tx() = default;
    Tx(Tx&&) noexcept = default;
    Tx& operator=(Tx&& o) noexcept {
      if (this != &o) { drop(); st_ = std::move(o.st_); }
      return *this;
    }
    ~Tx() { drop(); }
    // A receiver that went away simply never reads it.
    void send(T v) {
      if (!st_) return;
      {
        std::lock_guard lk(st_->mu);
        st_->value = std::move(v);
        st_->closed = true;
      }
      st_->cv.notify_all();
      st_.reset();
    }

   private:
    friend class OneShot;
    explicit Tx(std::shared_ptr<State> s) : st_(std::move(s)) {}
    void drop() {
      if (!st_) return;
      {
        std::lock_guard lk(st_->mu);
        st_->closed = true;
      }
      st_->cv.notify_all();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  class Rx {
   public:
    // The value, or nothing when the sender was dropped without one.
    std::optional<T> wait() {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return st_->closed; });
      return std::move(st_->value);
    }
    // Also gives up at the deadline (tests bound their waits).
    std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline, bool* timed_out = nullptr) {
      std::unique_lock lk(st_->mu);
      const bool done = st_->cv.wait_until(lk, deadline, [&] { return st_->closed; });
      if (timed_out) *timed_out = !done;
      return done ? std::move(st_->value) : std::nullopt;
    }
    bool ready() const {
      std::lock_guard lk(st_->mu);
      return st_->closed;
    }

   private:
    friend class OneShot;
    explicit Rx(std::shared_ptr<State> s) : st_(std::move(s)) {}
    std::shared_ptr<State> st_;
  };

  static std::pair<Tx, Rx> make() {
    auto s = std::make_shared<State>();
    return {Tx(s), Rx(s)};
  }
};

// An unbounded multi-producer FIFO queue. Values pushed by different threads come out in the
// order the pushes took effect, so a Delete queued after an Insert of the same extent is applied
// after it. Padded so the per-drive queues of one vector do not share cache lines.
template <class T>
class alignas(64) UpdateQueue {
 public:
  void push(T v) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(v));
    len_.store(q_.size(), std::memory_order_relaxed);
  }
  std::optional<T> pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    len_.store(q_.size(), std::memory_order_relaxed);
    return v;
  }
  void clear() {
    std::lock_guard lk(mu_);
    q_.clear();
    len_.store(0, std::memory_order_relaxed);
  }
  // Read without the lock: one load.
  std::size_t size() const { return len_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::deque<T> q_;
  std::atomic<std::size_t> len_{0};
};

}  // namespace vantu::storage::jbof
