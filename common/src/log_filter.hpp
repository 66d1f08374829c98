// Log filters built from directives such as "info" or "vantu_client=info,vantu::storage=warn".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/log.hpp"

namespace vantu::log {

// A level threshold: events at or above it (Error is the most severe) pass. `Off` disables.
enum class Threshold : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Filter {
 public:
  // Everything at `t` or more severe, for every target.
  static Filter level(Threshold t);
  // Comma-separated directives: `LEVEL`, `TARGET` (all levels) or `TARGET=LEVEL`. Level names are
  // off, error, warn, info, debug and trace in any letter case. A target matches itself and every
  // module path below it (`vantu::storage` covers `vantu::storage::jbof`); the longest matching
  // target wins, and a bare level applies to targets no directive names (none: off).
  static std::expected<Filter, std::string> parse(std::string_view directives);
  // Directives from the environment variable `var`; an error when it is unset or does not parse.
  static std::expected<Filter, std::string> from_env(const char* var);

  bool enabled(Level level, std::string_view target) const;
  // True when some directive asks for debug or trace output, which this system never writes.
  bool asks_below_info() const;
  // Targets of directives that lie outside every module path this system logs under (see
  // kEventRoots): such a directive matches no event, and is most often a misspelt level name.
  std::vector<std::string> foreign_targets() const;
  // One line saying so and listing the level names, or "" when every target can match.
  std::string foreign_target_warning() const;
  const std::string& text() const { return text_; }

 private:
  struct Directive {
    std::string target;  // empty: the default
    Threshold threshold;
  };
  std::vector<Directive> directives_;  // longest target first
  Threshold default_ = Threshold::Off;
  std::string text_;
};

// The crates of module paths that events of this system carry as targets.
inline constexpr std::string_view kEventRoots[] = {"vantu", "vantu_client", "vantu_router", "vantu_nixl"};

// Name of the log-filter environment variable.
inline constexpr const char* kFilterEnv = "VANTU_LOG";

}  // namespace vantu::log
