// Client step metrics (per operation and step: a duration summary, an execution count and a
// byte count) and their optional Prometheus scrape endpoint on VANTU_PROMETHEUS_BIND.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/src/error.hpp"
#include "common/src/prometheus.hpp"
#include "common/src/yaml_net.hpp"

namespace vantu_client::observability {

// Feeds the three step families of the process-wide recorder; discarded when none is installed.
void record_step(std::string_view op, std::string_view step, std::uint64_t bytes, double seconds) noexcept;

// Seconds elapsed since `start` on the monotonic clock (0 should the clock read earlier).
double seconds_since(std::chrono::steady_clock::time_point start) noexcept;

// Once per process: reads the exporter variables and, when asked, serves the step metrics.
void init();

// The three families on a registry of their own.
class StepMetrics {
 public:
  static vantu::Result<std::shared_ptr<StepMetrics>> create();
  void record(std::string_view op, std::string_view step, std::uint64_t bytes, double seconds);
  // The Prometheus text exposition of the families.
  std::string encode() const { return registry_.encode(); }

 private:
  vantu::prometheus::Registry registry_;
  std::shared_ptr<vantu::prometheus::SummaryFamily> seconds_;
  std::shared_ptr<vantu::prometheus::IntCounterFamily> count_;
  std::shared_ptr<vantu::prometheus::IntCounterFamily> bytes_;
};

// A minimal HTTP/1.1 listener on plain sockets that answers every GET with `body()` as
// Prometheus text, one connection at a time, on one thread of its own.
class ScrapeServer {
 public:
  static vantu::Result<std::unique_ptr<ScrapeServer>> start(const vantu::yaml::SocketAddress& bind,
                                                            std::function<std::string()> body);
  ~ScrapeServer();
  ScrapeServer(const ScrapeServer&) = delete;
  ScrapeServer& operator=(const ScrapeServer&) = delete;
  std::uint16_t port() const noexcept { return port_; }

 private:
  struct Private {};

 public:
  ScrapeServer(Private, int fd, std::uint16_t port, std::function<std::string()> body);

 private:
  void run();
  void serve_one(int conn);
  int fd_;
  std::uint16_t port_;
  std::function<std::string()> body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

namespace detail {
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// What init() does, without its once guard; the exporter (when started) is kept for the life of
// the process. Installing a second recorder fails with the "install prometheus recorder" warning.
void init_with(const EnvLookup& env);
// The installed recorder, or null.
StepMetrics* recorder() noexcept;
}  // namespace detail

}  // namespace vantu_client::observability
