#include "router/src/body_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace vantu_router::http {

namespace asio = boost::asio;
using boost::system::error_code;

// A request waiting for room: woken by every release.
struct BodyBudget::Waiter {
  explicit Waiter(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(error_code)> ch;
};

std::shared_ptr<BodyBudget> BodyBudget::create(Options options) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(options));
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::unique_ptr<BodyBudget::Share> BodyBudget::open(std::function<void()> cut) {
  std::lock_guard lock(mu_);
  entries_.emplace_back();
  auto it = std::prev(entries_.end());
  it->cut = std::move(cut);
  return std::unique_ptr<Share>(new Share(shared_from_this(), it));
}

void BodyBudget::wake_all() {
  std::vector<std::shared_ptr<Waiter>> all;
  {
    std::lock_guard lock(mu_);
    all.assign(waiters_.begin(), waiters_.end());
  }
  for (auto& w : all) w->ch.try_send(error_code{});
}

BodyBudget::Share::~Share() {
  bool freed;
  {
    std::lock_guard lock(budget_->mu_);
    freed = entry_->held > 0;
    budget_->used_ -= entry_->held;
    if (entry_->held > budget_->options_.large) budget_->large_used_ -= entry_->held;
    budget_->entries_.erase(entry_);
  }
  if (freed) budget_->wake_all();
}

std::size_t BodyBudget::Share::held() const {
  std::lock_guard lock(budget_->mu_);
  return entry_->held;
}

void BodyBudget::Share::reading(bool on) {
  std::lock_guard lock(budget_->mu_);
  entry_->reading = on;
}

void BodyBudget::Share::received(std::size_t bytes) {
  std::lock_guard lock(budget_->mu_);
  Entry& e = *entry_;
  e.progress += bytes;
  if (e.progress >= budget_->options_.progress_bytes) {
    e.last_progress = Clock::now();
    e.progress = 0;
  }
}

asio::awaitable<BodyBudget::Grow> BodyBudget::Share::grow(std::size_t total, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  BodyBudget& b = *budget_;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  // However the wait ends, a dropped request included, the waiter leaves the list.
  struct Leave {
    BodyBudget& b;
    std::shared_ptr<Waiter>& w;
    ~Leave() {
      if (!w) return;
      std::lock_guard lock(b.mu_);
      b.waiters_.remove(w);
    }
  } leave{b, waiter};
  while (true) {
    std::vector<std::function<void()>> cuts;
    Clock::time_point wake_at = deadline;
    {
      std::lock_guard lock(b.mu_);
      Entry& e = *entry_;
      if (total <= e.held) co_return Grow::Ok;
      if (total > b.options_.limit) co_return Grow::TooLarge;
      const std::size_t need = total - e.held;
      const auto now = Clock::now();
      const bool large = total > b.options_.large;
      const std::size_t large_room = b.options_.limit - std::min(b.options_.reserve, b.options_.limit);
      if (large && total > large_room) co_return Grow::TooLarge;
      const std::size_t mine_large = e.held > b.options_.large ? e.held : 0;
      // With `freed` bytes given back, `freed_large` of them by large shares: room in the
      // budget, and for a large share room among the large ones.
      auto room = [&](std::size_t freed) { return b.used_ - std::min(freed, b.used_) + need <= b.options_.limit; };
      auto large_fits = [&](std::size_t freed_large) {
        return !large || b.large_used_ - std::min(freed_large + mine_large, b.large_used_) + total <= large_room;
      };
      if (room(0) && large_fits(0)) {
        b.used_ += need;
        b.large_used_ += (large ? total : 0) - mine_large;
        e.held = total;
        // The stall clock counts from the moment the request may read.
        e.last_progress = now;
        e.progress = 0;
        co_return Grow::Ok;
      }
      // Bodies already cut give their bytes back soon; stalled ones are cut, longest stalled
      // first, only as far as this request still lacks room.
      std::size_t freeing = 0, freeing_large = 0;
      std::vector<Entry*> stalled;
      for (Entry& other : b.entries_) {
        if (&other == &e || other.held == 0) continue;
        if (other.cut_called) {
          freeing += other.held;
          if (other.held > b.options_.large) freeing_large += other.held;
          continue;
        }
        if (!other.reading) continue;
        const auto stalled_at = other.last_progress + b.options_.stall_grace;
        if (now >= stalled_at) stalled.push_back(&other);
        else wake_at = std::min(wake_at, stalled_at);
      }
      std::sort(stalled.begin(), stalled.end(), [](const Entry* x, const Entry* y) { return x->last_progress < y->last_progress; });
      for (Entry* other : stalled) {
        const bool short_of_room = !room(freeing);
        const bool short_of_large = !large_fits(freeing_large);
        if (!short_of_room && !short_of_large) break;
        const bool other_large = other->held > b.options_.large;
        // Only a large share makes room among the large ones.
        if (!short_of_room && !other_large) continue;
        other->cut_called = true;
        freeing += other->held;
        if (other_large) freeing_large += other->held;
        cuts.push_back(std::move(other->cut));
      }
      const bool releasing = freeing > 0;
      // A request that holds bytes and can neither grow nor hope for a release gives way: two
      // such requests waiting for each other would wait until their deadlines.
      if (!releasing && e.held > 0) co_return Grow::Busy;
      if (now >= deadline) co_return Grow::TimedOut;
      if (!waiter) {
        waiter = std::make_shared<Waiter>(ex);
        b.waiters_.push_back(waiter);
      }
    }
    for (auto& cut : cuts)
      if (cut) cut();
    asio::steady_timer timer(ex);
    timer.expires_at(wake_at);
    co_await (waiter->ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace vantu_router::http
