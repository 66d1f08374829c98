// Connection event loops: N io_contexts, each run alone by one thread of its own. A connection
// accepted onto a loop stays there for its life, with its timers, its channels and the calls made
// for it, so a request is read, served and answered on one thread: on the shared io_context run
// by one thread per CPU, the thread whose reactor saw a socket readable hands the completion to
// another one, a wake-up and a context switch per step.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vantu::runtime {

// The CPUs this process may run on (its affinity mask, as taskset or a cpuset leaves it), at
// least 1: what "one thread per CPU" counts.
std::size_t usable_cpus();

// The loop the calling thread runs alone, or null on any other thread.
boost::asio::io_context*& current_loop();

// True when `ex` is the executor of a connection loop: everything on it runs on one thread, so
// what runs there needs no strand.
bool is_loop(const boost::asio::any_io_executor& ex);

class EventLoops {
 public:
  // Starts `n` loop threads named `name` ("{name}-{i}" when `numbered`; cut to 15 bytes). A
  // thread that cannot start is warned about under `log_target` and leaves fewer loops.
  EventLoops(std::size_t n, std::string name, bool numbered, std::string log_target);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stops the threads and keeps the loops to the end of the process (see stop()).
  ~EventLoops();

  std::size_t size() const { return loops_.size(); }
  // The executor of the next connection, in turn; none when no loop started.
  std::optional<boost::asio::any_io_executor> next();
  // The executor of a loop other than the calling thread's, in turn; none when there is no
  // other. Safe from any thread.
  std::optional<boost::asio::any_io_executor> another();

  // Ends the threads and waits for them; what is still queued on the loops stays unrun, and the
  // loops stay with this object. Idempotent.
  void stop_threads();
  // Ends the threads, then keeps the loops to the end of the process: a socket made on one may
  // still be released after this, and must find its loop alive. Idempotent.
  void stop();
  // Ends the threads, then destroys the loops now, with every task still queued on them. Only for
  // an owner that knows nothing made on a loop outlives this call (the runtime, once its reactor
  // and its blocking pool have stopped, with destructors told not to signal).
  void destroy();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
  std::atomic<std::size_t> another_{0};
};

}  // namespace vantu::runtime
