// `vantu start`: builds every long-lived object of the server from one configuration file, serves
// until a signal or a listener failure, and shuts down in order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/error.hpp"
#include "server/src/config.hpp"

namespace vantu::main_linux {

// The log target of the server's start-up and shutdown, shared by its sources.
inline constexpr std::string_view kStartLogTarget = "vantu::main_linux";

// True when MALLOC_CONF turns jemalloc heap profiling on ("prof_active:true", or "prof:true"
// without "prof_active:false"), items split at "," and trimmed.
bool jemalloc_profiling_active(std::string_view malloc_conf);

// Seconds to nanoseconds, saturating.
std::uint64_t write_timing_interval_ns(std::uint64_t seconds);

// The admin address: the data port plus one (65535 stays 65535).
config::SocketAddress admin_address(const config::SocketAddress& data);

}  // namespace vantu::main_linux
