// The request-body bytes all connections of the router may hold at once. A request takes its
// share before it reads its body (a declared length at once, a chunked body as it grows) and
// gives it back when its handler has answered. A request that finds no room waits for it,
// without reading, so that its peer is held back by TCP; while it waits, bodies whose peers
// stopped sending are cut to make room. So stalled peers cost at most the budget, and only for as
// long as nobody else needs it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vantu_router::http {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  using Clock = std::chrono::steady_clock;

 private:
  struct Entry {
    std::size_t held = 0;
    bool reading = false;
    Clock::time_point last_progress = Clock::now();
    std::size_t progress = 0;  // bytes since `last_progress`
    std::function<void()> cut;
    bool cut_called = false;
  };

 public:
  struct Options {
    std::size_t limit = 256ull << 20;
    // A body that has not advanced by `progress_bytes` within this long is stalled: it is cut
    // when another request needs its room.
    std::chrono::milliseconds stall_grace{1000};
    std::size_t progress_bytes = 64 << 10;
    // Shares above `large` bytes together leave `reserve` bytes of the budget to smaller ones:
    // a few large bodies cannot keep every ordinary request waiting.
    std::size_t large = 4 << 20;
    std::size_t reserve = 32 << 20;
    // `limit` with the large-share threshold (1/64 of it) and the reserve (1/8) in proportion.
    static Options for_limit(std::size_t limit) {
      Options o;
      o.limit = limit;
      o.large = limit / 64;
      o.reserve = limit / 8;
      return o;
    }
  };

  enum class Grow {
    Ok,
    Busy,      // no room, and this request holds bytes others may be waiting for: refuse it
    TooLarge,  // more than the whole budget
    TimedOut,  // no room came before the deadline
  };

  static std::shared_ptr<BodyBudget> create(Options options);
  std::size_t limit() const { return options_.limit; }
  // Bytes all shares hold together.
  std::size_t held() const;
  // Requests waiting for room.
  std::size_t waiting() const;

  // One request's share; gives its bytes back when destroyed.
  class Share {
   public:
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    std::size_t held() const;
    // Grows the share to `total` bytes, waiting for room until `deadline`. Growing to what it
    // holds already is at once Ok.
    boost::asio::awaitable<Grow> grow(std::size_t total, Clock::time_point deadline);
    // While reading, the share waits on its peer: it counts as stalled once its body has not
    // advanced for the grace period.
    void reading(bool on);
    // Body bytes arrived.
    void received(std::size_t bytes);

   private:
    friend class BodyBudget;
    Share(std::shared_ptr<BodyBudget> budget, std::list<Entry>::iterator entry) : budget_(std::move(budget)), entry_(entry) {}
    std::shared_ptr<BodyBudget> budget_;
    std::list<Entry>::iterator entry_;
  };

  // A share of nothing yet. `cut` ends the request when it is found stalled while others wait;
  // it is called from any thread, at most once, and must not call back into the budget.
  std::unique_ptr<Share> open(std::function<void()> cut);

 private:
  struct Waiter;
  explicit BodyBudget(Options options) : options_(options) {}
  void wake_all();

  Options options_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::size_t large_used_ = 0;  // of the shares above `large`
  std::list<Entry> entries_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vantu_router::http
