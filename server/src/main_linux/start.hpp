// `vantu start`: builds every long-lived object of the server from one configuration file, serves
// until a signal or a listener failure, and shuts down in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/error.hpp"
#include "server/src/config/config.hpp"

namespace vantu::main_linux {

// The log target of the server's start-up and shutdown, shared by its sources.
inline constexpr std::string_view kStartLogTarget = "vantu::main_linux";

// True when MALLOC_CONF turns jemalloc heap profiling on ("prof_active:true", or "prof:true"
// without "prof_active:false"), items split at "," and trimmed.
bool jemalloc_profiling_active(std::string_view malloc_conf);

// Seconds to nanoseconds, saturating.
std::uint64_t write_timing_interval_ns(std::uint64_t seconds);

// The process's open-file limit, after `raise_open_file_limit`.
struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
// Every client connection, drive and shard file holds a descriptor: the soft limit is raised to
// the hard one (to the kernel's per-process ceiling when the hard limit is unlimited). A failure
// leaves the limit as it was.
OpenFileLimit raise_open_file_limit();
// Start-up warns when fewer descriptors than this remain available.
inline constexpr std::uint64_t kLowOpenFileLimit = 4096;

// The admin address: the data port plus one (65535 stays 65535).
config::SocketAddress admin_address(const config::SocketAddress& data);

// The upload lease of this server: the default when the variable is unset, its value when that is
// a whole number of milliseconds from 1 to 86,400,000, else an error naming the variable and range.
inline constexpr std::string_view kUploadLeaseVariable = "VANTU_UPLOAD_LEASE_MS";
Result<std::chrono::milliseconds> upload_lease_setting(std::optional<std::string_view> value);

}  // namespace vantu::main_linux
