// The client library's once-per-process log set-up, for hosts that set up no logging of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/log.hpp"
#include "common/src/log_filter.hpp"

namespace vantu_client::engine {

// The log target of the engine's own events, shared by its sources.
inline constexpr std::string_view kEngineLogTarget = "vantu_client::engine";

inline constexpr const char* kDefaultLogFilter = "vantu_client=info,vantu_nixl=info";

// Installs a plain-text standard-error logger filtered by VANTU_LOG (else the default filter),
// once per process and only when no logger is installed yet. Never fails.
void init_logging();

namespace detail {
// The filter of `text` (nothing: the default), parsed leniently: directives that do not parse are
// dropped and a note for each is appended to `notes`, as is one warning when debug or trace
// output is asked for.
vantu::log::Filter lenient_filter(const std::optional<std::string>& text, std::vector<std::string>& notes);
}  // namespace detail

}  // namespace vantu_client::engine
