// A server's accounting as its admin port publishes it (GET /v1/metrics, Prometheus text): the
// figures an audit of the pool and the store compares, and a bounded wait for them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/start_child.hpp"

namespace vantu::e2e {

// Every sample of one scrape by its series as written ("name" or "name{label=\"v\"}").
class MetricsScrape {
 public:
  static std::optional<MetricsScrape> fetch(std::uint16_t admin_port) {
    const std::string resp = http_get(admin_port, "/v1/metrics");
    const auto body = resp.find("\r\n\r\n");
    if (resp.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
    MetricsScrape s;
    std::istringstream in(resp.substr(body + 4));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const auto sp = line.rfind(' ');
      if (sp == std::string::npos) continue;
      s.samples_[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
    return s;
  }
  std::optional<double> get(const std::string& series) const {
    auto it = samples_.find(series);
    if (it == samples_.end()) return std::nullopt;
    return it->second;
  }
  // The sample as a count; absent reads as -1 so that a comparison with a figure fails and says so.
  long long count(const std::string& series) const {
    auto v = get(series);
    return v ? static_cast<long long>(*v) : -1;
  }

 private:
  std::map<std::string, double> samples_;
};

// The figures of the pool and the store an audit compares.
struct PoolFigures {
  long long allocated = -1;   // vantu_blocks_by_state{state="allocated"}
  long long committed = -1;   // {state="committed"}
  long long persisted = -1;   // {state="persisted"}
  long long evicted = -1;     // {state="evicted"}
  long long retired = -1;     // {state="deleted"}
  long long keyed = -1;       // vantu_blocks_total
  long long slabs = -1;       // vantu_slabs_allocated
  long long slabs_total = -1; // vantu_slabs_total
  long long largest_free_run = -1;
  long long storage_used = -1;  // vantu_storage_used_bytes
  long long storage_usable = -1;  // vantu_storage_usable_bytes
  long long trim_pending = 0;     // vantu_trim_pending: slots a drive set freed, held until its next TRIM pass

  static std::optional<PoolFigures> read(std::uint16_t admin_port) {
    auto s = MetricsScrape::fetch(admin_port);
    if (!s) return std::nullopt;
    PoolFigures f;
    auto state = [&](const char* st) { return s->count(fmt::format("vantu_blocks_by_state{{state=\"{}\"}}", st)); };
    f.allocated = state("allocated");
    f.committed = state("committed");
    f.persisted = state("persisted");
    f.evicted = state("evicted");
    f.retired = state("deleted");
    f.keyed = s->count("vantu_blocks_total");
    f.slabs = s->count("vantu_slabs_allocated");
    f.slabs_total = s->count("vantu_slabs_total");
    f.largest_free_run = s->count("vantu_slabs_largest_free_run");
    f.storage_used = s->count("vantu_storage_used_bytes");
    f.storage_usable = s->count("vantu_storage_usable_bytes");
    f.trim_pending = std::max(0LL, s->count("vantu_trim_pending"));
    return f;
  }
  std::string text() const {
    return fmt::format(
        "blocks allocated {}, committed {}, persisted {}, evicted {}, deleted {}; keyed blocks {}; slabs {} of {} "
        "(largest free run {}); storage used {} bytes{}",
        allocated, committed, persisted, evicted, retired, keyed, slabs, slabs_total, largest_free_run, storage_used,
        trim_pending ? fmt::format(" ({} freed slots awaiting TRIM)", trim_pending) : std::string());
  }
};

// Polls the figures every 50 ms until `done` accepts them or `bound` has passed; the last figures
// read (none when the admin port never answered).
inline std::optional<PoolFigures> await_figures(std::uint16_t admin_port, std::chrono::milliseconds bound,
                                                const std::function<bool(const PoolFigures&)>& done) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::optional<PoolFigures> last;
  for (;;) {
    if (auto f = PoolFigures::read(admin_port)) {
      last = f;
      if (done(*f)) return last;
    }
    if (std::chrono::steady_clock::now() >= end) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vantu::e2e
