/*
 * Lets a request wait until a hand-off marker appears in the store under its key. `wait` registers
 * a slot and wakes the probe loop, which asks the store about the pending keys in chunks and
 * starts a reader for a marker it finds. The reader removes the marker and sends its verdict
 * through the slot to the waiter. `pending_` and `reading_` have a mutex each, and permits bound
 * the readers running at once. Without a running probe loop, a wait can only time out.
 */
#include "router/src/handoff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/src/log.hpp"

namespace vantu_router::handoff {

namespace asio = boost::asio;
using boost::system::error_code;
using Channel = asio::experimental::concurrent_channel<void(error_code, std::uint8_t)>;

std::string_view label(HandoffOutcome o) {
  switch (o) {
    case HandoffOutcome::Ok: return "ok";
    case HandoffOutcome::Partial: return "partial";
    case HandoffOutcome::Timeout: return "timeout";
  }
  return "timeout";
}

// 0 is success and 1 is partial. Only a JSON object whose "ok" is the boolean true gives 0;
// {"ok":1}, {} and text that does not parse give 1. The parser is told not to throw.
std::uint8_t classify_marker(std::string_view value) {
  auto doc = nlohmann::json::parse(value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 1;
  auto it = doc.find("ok");
  return it != doc.end() && it->is_boolean() && it->get<bool>() ? 0 : 1;
}

// An empty optional means there was no marker. The verdict comes from the value already read, so a
// failed delete is logged and does not lose it.
vantu::Result<std::optional<std::uint8_t>> delete_handoff_marker(HandoffStore& store, const std::string& key) {
  auto v = store.get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<std::uint8_t>();
  if (auto d = store.del(key); !d)
    vantu::log::warn(kTarget, "could not delete hand-off marker", {{"error", d.error().one_line()}});
  return std::optional<std::uint8_t>(classify_marker(**v));
}

// The completion slot: one verdict byte, or closed without one.
struct HandoffWatcher::Slot {
  // Room for one verdict, so the sender need not find the waiter already receiving.
  explicit Slot(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  Channel ch;
  std::string probe_error;  // under the pending map's mutex
};

// A single-permit notification: a wake-up given while nobody waits is kept for the next wait.
struct HandoffWatcher::Notify {
  explicit Notify(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(error_code)> ch;
};

HandoffWatcher::HandoffWatcher(RouterRuntime rt, std::shared_ptr<HandoffStore> store, std::chrono::milliseconds poll,
                               std::shared_ptr<vantu::prometheus::IntCounter> probe_failures)
    : rt_(std::move(rt)),
      store_(std::move(store)),
      poll_(poll),
      notify_(std::make_unique<Notify>(rt_.executor)),
      probe_failures_(std::move(probe_failures)) {}

HandoffWatcher::~HandoffWatcher() = default;

// When a wake-up is already stored, this one is dropped. One is enough, since the loop reads the
// whole pending map after it.
void HandoffWatcher::wake() { notify_->ch.try_send(error_code{}); }

std::size_t HandoffWatcher::pending() const {
  std::lock_guard l(pending_mu_);
  return pending_.size();
}

std::size_t HandoffWatcher::reading() const {
  std::lock_guard l(reading_mu_);
  return reading_.size();
}

// Does nothing when the verdict was delivered, because `deliver` has already taken the slot out of
// the map.
void HandoffWatcher::remove_waiter(const std::string& key, const std::shared_ptr<Slot>& slot) {
  std::shared_ptr<Slot> mine;
  {
    std::lock_guard l(pending_mu_);
    auto it = pending_.find(key);
    // A newer waiter under the same key is not ours to close.
    if (it != pending_.end() && it->second == slot) {
      mine = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (mine) mine->ch.close();
}

// A second wait on the same key takes over: the first one's channel is closed and it returns
// Timeout without reaching its deadline. `probe_error` may be null; otherwise it receives the
// error of the last probe that covered the key, or an empty string.
asio::awaitable<HandoffOutcome> HandoffWatcher::wait(const std::string& key, std::chrono::nanoseconds timeout,
                                                     std::string* probe_error) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex);
  std::shared_ptr<Slot> replaced;
  {
    std::lock_guard l(pending_mu_);
    auto& entry = pending_[key];
    // For a key not yet pending the entry is a null pointer, so nothing is closed below.
    replaced = std::move(entry);
    entry = slot;
  }
  if (replaced) replaced->ch.close();
  // Runs however the wait ends, a dropped request included.
  struct Remove {
    HandoffWatcher* w;
    // A reference to the caller's string, which must stay alive until the wait has ended.
    const std::string& key;
    std::shared_ptr<Slot> slot;
    ~Remove() { w->remove_waiter(key, slot); }
  } remove{this, key, slot};
  // Must follow the registration: woken earlier, the loop could find the map empty and go back to
  // sleep.
  wake();

  asio::steady_timer deadline(ex);
  deadline.expires_after(timeout);
  // The first operation to complete cancels the other. Errors arrive as values, so a closed
  // channel also ends the wait, with index 0 and an error code, and falls through to Timeout.
  auto got = co_await (slot->ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (probe_error) {
    // A probe pass may be writing the same string.
    std::lock_guard l(pending_mu_);
    *probe_error = slot->probe_error;
  }
  if (got.index() == 0) {
    auto [ec, verdict] = std::get<0>(got);
    if (!ec) co_return verdict == 0 ? HandoffOutcome::Ok : HandoffOutcome::Partial;
  }
  co_return HandoffOutcome::Timeout;
}

bool HandoffWatcher::try_take_permit() {
  std::size_t n = permits_.load();
  // A failed exchange reloads `n`, so the loop tries again with the current count and stops at
  // zero, never going below it.
  while (n > 0)
    if (permits_.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

void HandoffWatcher::give_permit() { permits_.fetch_add(1); }

// Taking the slot out under the lock gives the verdict to one waiter at most. With no waiter left,
// the verdict is dropped.
void HandoffWatcher::deliver(const std::string& key, std::uint8_t verdict) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard l(pending_mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->ch.try_send(error_code{}, verdict);
}

// The caller must already hold a permit and have put the key in `reading_`; both are given back at
// the end. The coroutine runs detached, so `self` keeps the watcher alive and `k` the key.
asio::awaitable<void> HandoffWatcher::read_marker(std::shared_ptr<const std::string> k) {
  auto self = shared_from_this();
  auto store = store_;
  const std::string& key = *k;
  // A named job: g++ 12 mishandles class temporaries built inside a co_await expression.
  auto job = [store, k] { return delete_handoff_marker(*store, *k); };
  auto r = co_await spawn_blocking(rt_, std::move(job));
  // Unwraps one layer at a time: the job threw, the store failed, no marker was there, or a
  // verdict came. In the first three cases the waiter stays pending and a later pass tries again.
  if (!r) {
    warn_limited("hand-off marker read panicked, retrying", r.error().message);
  } else if (!*r) {
    warn_limited("hand-off marker read failed, retrying", r->error().one_line());
  } else if (**r) {
    deliver(key, ***r);
  }
  {
    // Released only after the delivery, so no second reader for the key can start while this one
    // is still at work.
    std::lock_guard l(reading_mu_);
    reading_.erase(key);
  }
  give_permit();
}

// `errors` is either empty, which clears the error of each pending key, or as long as `keys`,
// where an empty entry means that key's probe went well. The counter rises once per call, not once
// per key.
void HandoffWatcher::note_probe(const std::vector<std::string>& keys, const std::vector<std::string>& errors) {
  {
    std::lock_guard l(pending_mu_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = pending_.find(keys[i]);
      if (it == pending_.end()) continue;
      if (errors.empty()) it->second->probe_error.clear();
      else it->second->probe_error = errors[i];
    }
  }
  if (!errors.empty() && probe_failures_) probe_failures_->inc();
}

void HandoffWatcher::probe_failed(const std::vector<std::string>& keys, std::string_view message, const std::string& error) {
  note_probe(keys, std::vector<std::string>(keys.size(), error));
  warn_limited(message, error);
}

void HandoffWatcher::warn_limited(std::string_view message, const std::string& error) {
  // A store that is down fails every pass, every poll interval: one line in a while, with a count.
  auto held = warns_.admit(message);
  if (!held) return;
  if (*held > 0) vantu::log::warn(kTarget, message, {{"error", error}, {"repeated", *held}});
  else vantu::log::warn(kTarget, message, {{"error", error}});
}

// Works on a snapshot of the keys, and a failed chunk does not keep the later ones from being
// probed.
asio::awaitable<void> HandoffWatcher::probe_pass(std::shared_ptr<const std::vector<std::string>> all) {
  const std::vector<std::string>& keys = *all;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t start = 0; start < keys.size(); start += kProbeChunk) {
    auto chunk = std::make_shared<std::vector<std::string>>(
        keys.begin() + static_cast<std::ptrdiff_t>(start),
        keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kProbeChunk)));
    auto store = store_;
    // The job shares ownership of the store and the chunk, so both last until it has run, even if
    // this coroutine is gone by then.
    auto job = [store, chunk] { return store->probe(*chunk); };
    auto r = co_await spawn_blocking(rt_, std::move(job));
    // A prober stopped while its probe ran: the probe did not fail.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!r) {
      probe_failed(*chunk, "hand-off marker probe panicked", r.error().message);
      continue;
    }
    if (!*r) {
      probe_failed(*chunk, "hand-off marker probe failed", r->error().one_line());
      continue;
    }
    const std::vector<bool>& flags = (*r)->flags;
    const std::vector<std::string>& errors = (*r)->errors;
    // The flags and errors are indexed by key position below, so other lengths would pair them
    // with the wrong keys or read past the end.
    if (flags.size() != chunk->size() || (!errors.empty() && errors.size() != chunk->size())) {
      const std::string why = fmt::format("{} results for {} keys", flags.size(), chunk->size());
      note_probe(*chunk, std::vector<std::string>(chunk->size(), "the probe returned " + why));
      if (auto held = warns_.admit("wrong count")) {
        if (*held > 0)
          vantu::log::warn(kTarget, "hand-off probe returned the wrong number of results",
                           {{"got", flags.size()}, {"want", chunk->size()}, {"repeated", *held}});
        else
          vantu::log::warn(kTarget, "hand-off probe returned the wrong number of results",
                           {{"got", flags.size()}, {"want", chunk->size()}});
      }
      continue;
    }
    note_probe(*chunk, errors);
    for (std::size_t i = 0; i < chunk->size(); ++i) {
      if (!flags[i]) continue;
      const std::string& key = (*chunk)[i];
      {
        std::lock_guard l(pending_mu_);
        // The waiter may have left since the snapshot. Its marker is then neither read nor
        // deleted.
        if (!pending_.contains(key)) continue;
      }
      if (!try_take_permit()) continue;  // probed again next pass
      bool fresh;
      {
        std::lock_guard l(reading_mu_);
        // False when a reader from an earlier pass still has this key, as passes do not wait for
        // readers. The permit just taken goes back.
        fresh = reading_.insert(key).second;
      }
      if (!fresh) {
        give_permit();
        continue;
      }
      asio::co_spawn(ex, read_marker(std::make_shared<const std::string>(key)), asio::detached);
    }
  }
}

asio::awaitable<void> HandoffWatcher::probe_loop() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer sleep(ex);
  while (true) {
    // Keys are copied so that the lock is not held during the store calls. Waiters that register
    // during a pass are picked up by the next one.
    std::vector<std::string> keys;
    {
      std::lock_guard l(pending_mu_);
      keys.reserve(pending_.size());
      for (const auto& [k, _] : pending_) keys.push_back(k);
    }
    if (keys.empty()) {
      // Idle: no store call until a waiter registers.
      auto [ec] = co_await notify_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A wake-up is only a hint, since the waiter may be gone again, so the map is read anew.
      continue;
    }
    co_await probe_pass(std::make_shared<const std::vector<std::string>>(std::move(keys)));
    // The interval runs from the end of a pass, so a slow store delays the next pass rather than
    // letting passes pile up.
    sleep.expires_after(poll_);
    auto [ec] = co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// The pointer taken by value sits in this coroutine's frame and keeps the watcher alive as long as
// the loop runs.
asio::awaitable<void> probe_handoff_markers(std::shared_ptr<HandoffWatcher> watcher) { co_await watcher->probe_loop(); }

}  // namespace vantu_router::handoff
