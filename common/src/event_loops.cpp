#include "common/src/event_loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include <mutex>
#include <system_error>
#include <thread>

#include "common/src/log.hpp"

namespace vantu::runtime {

namespace asio = boost::asio;

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

boost::asio::io_context*& current_loop() {
  thread_local boost::asio::io_context* loop = nullptr;
  return loop;
}

namespace {
// Marks the io_contexts of connection loops.
struct LoopMark final : asio::execution_context::service {
  using key_type = LoopMark;
  static inline asio::execution_context::id id;
  explicit LoopMark(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};
}  // namespace

bool is_loop(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && asio::has_service<LoopMark>(io->context());
}

struct EventLoops::Loop {
  Loop() { asio::make_service<LoopMark>(io); }
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

EventLoops::EventLoops(std::size_t n, std::string name, bool numbered, std::string log_target) {
  for (std::size_t i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->guard.emplace(loop->io.get_executor());
    std::string thread_name = numbered ? fmt::format("{}-{}", name, i) : name;
    if (thread_name.size() > 15) thread_name.resize(15);
    try {
      loop->thread = std::thread([io = &loop->io, thread_name] {
        (void)pthread_setname_np(pthread_self(), thread_name.c_str());
        current_loop() = io;
        io->run();
        current_loop() = nullptr;
      });
    } catch (const std::system_error& e) {
      // Fewer loops serve as well; with none, the owner runs connections elsewhere.
      vantu::log::warn(log_target, "cannot start a connection thread", {{"error", e.what()}});
      break;
    }
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() { stop(); }

std::optional<asio::any_io_executor> EventLoops::next() {
  if (loops_.empty()) return std::nullopt;
  return asio::any_io_executor(loops_[next_++ % loops_.size()]->io.get_executor());
}

std::optional<asio::any_io_executor> EventLoops::another() {
  const std::size_t n = loops_.size();
  const std::size_t start = another_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    auto& io = loops_[(start + i) % n]->io;
    if (&io != current_loop()) return asio::any_io_executor(io.get_executor());
  }
  return std::nullopt;
}

void EventLoops::stop_threads() {
  for (auto& l : loops_) {
    l->guard.reset();
    l->io.stop();
  }
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

void EventLoops::stop() {
  stop_threads();
  static std::mutex kept_mu;
  static auto* kept = new std::vector<std::unique_ptr<Loop>>();
  std::lock_guard lock(kept_mu);
  for (auto& l : loops_) kept->push_back(std::move(l));
  loops_.clear();
}

void EventLoops::destroy() {
  stop_threads();
  loops_.clear();
}

}  // namespace vantu::runtime
