// Worker threads of the bench modes: plain OS threads started in index order, each result
// returned through its slot, an exception that escapes a worker recorded as a panic.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/bench_linux/bench_linux.hpp"

namespace vantu::main_linux::bench_linux {

template <class R>
struct WorkerOutcome {
  std::optional<R> result;  // empty when the worker panicked
  bool panicked() const { return !result.has_value(); }
};

template <class R>
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join(); }

  // Starts `n` threads running `body(index)`. When the system refuses a thread, the gates are
  // released for the parties that never started and the error is returned; the threads already
  // running finish and are joined by join().
  vantu::Status start(std::size_t n, std::function<R(std::size_t)> body, Gates* gates) {
    body_ = std::move(body);
    outcomes_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this, i] {
          try {
            outcomes_[i].result.emplace(body_(i));
          } catch (...) {
          }
          finished_.fetch_add(1, std::memory_order_release);
        });
      } catch (const std::system_error& e) {
        finished_.fetch_add(n - i, std::memory_order_release);
        if (gates) gates->release_missing(n - i);
        outcomes_.resize(i);
        return vantu::fail(fmt::format("failed to start worker thread {}: {}", i, e.what()));
      }
    }
    return {};
  }

  bool all_finished() const { return finished_.load(std::memory_order_acquire) >= outcomes_.size(); }

  // Joins in index order; outcomes in the same order.
  std::vector<WorkerOutcome<R>>& join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return outcomes_;
  }

 private:
  std::function<R(std::size_t)> body_;
  std::vector<WorkerOutcome<R>> outcomes_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_{0};
};

}  // namespace vantu::main_linux::bench_linux
