#include "client/src/engine/logging.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/src/log_sinks.hpp"
#include "common/src/yaml.hpp"

namespace vantu_client::engine {

namespace detail {

vantu::log::Filter lenient_filter(const std::optional<std::string>& text, std::vector<std::string>& notes) {
  using vantu::log::Filter;
  if (!text || !vantu::yaml::is_valid_utf8(*text)) return *Filter::parse(kDefaultLogFilter);
  std::string kept;
  bool below_info = false;
  std::string_view all = *text;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t comma = all.find(',', start);
    std::string_view piece = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? all.size() + 1 : comma + 1;
    if (vantu::yaml::trim(piece).empty()) continue;
    auto one = Filter::parse(piece);
    if (!one) {
      notes.push_back(fmt::format("vantu-client: ignoring log filter directive `{}`: {}", piece, one.error()));
      continue;
    }
    // A bare target means "every level" and is taken as info and above without a complaint;
    // only a directive naming debug or trace draws the warning.
    std::string_view level = piece.substr(piece.find('=') == std::string_view::npos ? 0 : piece.find('=') + 1);
    std::string low(vantu::yaml::trim(level));
    for (char& c : low)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (low == "debug" || low == "trace") below_info = true;
    if (!kept.empty()) kept += ',';
    kept += piece;
  }
  if (below_info)
    notes.push_back(
        "vantu-client: the log filter asks for debug or trace output, which is not built in; only error, warn and info "
        "events are written");
  auto f = Filter::parse(kept);
  if (!f) return Filter::level(vantu::log::Threshold::Off);
  // A misspelt level reads as a target that no event carries and silences the library.
  if (auto w = f->foreign_target_warning(); !w.empty()) notes.push_back(std::move(w));
  return *f;
}

}  // namespace detail

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (vantu::log::installed()) return;
    std::optional<std::string> text;
    if (const char* v = std::getenv(vantu::log::kFilterEnv)) text = std::string(v);
    std::vector<std::string> notes;
    vantu::log::Filter filter = detail::lenient_filter(text, notes);
    for (const auto& n : notes) {
      std::string line = n + "\n";
      ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
    }
    // Standard error, not standard output: a host program under the preload library must never
    // find our lines mixed into its own output.
    vantu::log::install(vantu::log::stderr_text_sink(std::move(filter)));
  });
}

}  // namespace vantu_client::engine
