// A warning that can repeat many times a second (a store that is down fails every probe pass)
// goes to the log at most once per interval and per key; the line that goes out counts the
// ones held back since the previous one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantu_router {

class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WarnLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(10)) : interval_(interval) {}

  // Whether the warning under `key` goes out at `now`: the number held back before it when it
  // does, none when it is held back.
  std::optional<std::uint64_t> admit(std::string_view key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = keys_.try_emplace(std::string(key));
    Entry& e = it->second;
    if (!fresh && now < e.last + interval_) {
      ++e.held;
      return std::nullopt;
    }
    const std::uint64_t held = e.held;
    e.last = now;
    e.held = 0;
    return held;
  }

 private:
  struct Entry {
    Clock::time_point last{};
    std::uint64_t held = 0;
  };
  std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
};

}  // namespace vantu_router
