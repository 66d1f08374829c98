#include "common/src/log_filter.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace vantu::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_threshold(std::string_view s, Threshold& out) {
  std::string low(s);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<const char*, Threshold> kNames[] = {
      {"off", Threshold::Off},     {"error", Threshold::Error}, {"warn", Threshold::Warn},
      {"info", Threshold::Info},   {"debug", Threshold::Debug}, {"trace", Threshold::Trace},
  };
  for (const auto& [name, t] : kNames) {
    if (low == name) {
      out = t;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `target` covers `event_target` when equal or when the event's module path lies below it.
bool covers(std::string_view target, std::string_view event_target) {
  if (event_target.size() < target.size() || event_target.compare(0, target.size(), target) != 0) return false;
  if (event_target.size() == target.size()) return true;
  return event_target.substr(target.size()).starts_with("::");
}

}  // namespace

Filter Filter::level(Threshold t) {
  Filter f;
  f.default_ = t;
  static constexpr const char* kText[] = {"off", "error", "warn", "info", "debug", "trace"};
  f.text_ = kText[static_cast<int>(t)];
  return f;
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  f.text_ = std::string(directives);
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view piece =
        trim(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      Threshold t;
      if (parse_threshold(piece, t)) {
        f.default_ = t;
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), Threshold::Trace});
      } else {
        return std::unexpected(fmt::format("invalid filter directive '{}'", piece));
      }
      continue;
    }
    std::string_view target = trim(piece.substr(0, eq));
    std::string_view level = trim(piece.substr(eq + 1));
    Threshold t;
    if (!valid_target(target)) return std::unexpected(fmt::format("invalid filter directive '{}'", piece));
    if (!parse_threshold(level, t)) return std::unexpected(fmt::format("invalid level '{}' in directive '{}'", level, piece));
    f.directives_.push_back({std::string(target), t});
  }
  // Longest target first, so the first match is the most specific; among equal targets the
  // directive written last wins.
  std::reverse(f.directives_.begin(), f.directives_.end());
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

std::expected<Filter, std::string> Filter::from_env(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr) return std::unexpected(fmt::format("environment variable {} is not set", var));
  return parse(v);
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level > Level::Info) return false;
  Threshold t = default_;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) {
      t = d.threshold;
      break;
    }
  }
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(t);
}

std::vector<std::string> Filter::foreign_targets() const {
  std::vector<std::string> out;
  // Directives are kept longest first; report them in the order they were written.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    const std::string_view root = std::string_view(it->target).substr(0, it->target.find("::"));
    const bool known = std::find(std::begin(kEventRoots), std::end(kEventRoots), root) != std::end(kEventRoots);
    if (!known && std::find(out.begin(), out.end(), it->target) == out.end()) out.push_back(it->target);
  }
  return out;
}

std::string Filter::foreign_target_warning() const {
  const auto foreign = foreign_targets();
  if (foreign.empty()) return {};
  std::string names;
  for (const auto& t : foreign) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", t);
  const bool one = foreign.size() == 1;
  return fmt::format(
      "warning: log filter '{}': {} {} no target that events of this program carry, so {} nothing (a misspelt "
      "level?); the level names are off, error, warn, info, debug and trace",
      text_, names, one ? "names" : "name", one ? "it matches" : "they match");
}

bool Filter::asks_below_info() const {
  if (default_ > Threshold::Info) return true;
  // A directive for a target no event carries asks for nothing at all.
  const auto foreign = foreign_targets();
  return std::any_of(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.threshold > Threshold::Info && std::find(foreign.begin(), foreign.end(), d.target) == foreign.end();
  });
}

}  // namespace vantu::log
