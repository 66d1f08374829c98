#include "server/src/main_linux/server_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace vantu::main_linux {

namespace {

void write_stderr(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

ParsedFilter parse_server_filter(const std::string& text) {
  ParsedFilter out{log::Filter::level(log::Threshold::Off), {}};
  std::string kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (piece.find_first_not_of(" \t") == std::string::npos) continue;
    if (auto one = log::Filter::parse(piece); !one) {
      out.notes.push_back(fmt::format("ignoring log filter directive '{}': {}", piece, one.error()));
      continue;
    }
    if (!kept.empty()) kept += ',';
    kept += piece;
  }
  // Every kept directive parsed alone, so together they parse too.
  if (auto f = log::Filter::parse(kept)) out.filter = std::move(*f);
  if (auto w = out.filter.foreign_target_warning(); !w.empty()) out.notes.push_back(std::move(w));
  if (out.filter.asks_below_info())
    out.notes.push_back("debug and trace events are never written; the filter enables nothing below info");
  return out;
}

Result<ServerLogger> build_server_logger(const ServerLogOptions& options, int stderr_fd) {
  int file_fd = -1;
  if (options.log_file != "none") {
    file_fd = ::open(options.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file_fd < 0) return fail(Error::os(errno, fmt::format("failed to open log file: {}", options.log_file)));
  }
  ParsedFilter parsed = parse_server_filter(options.log_level.value_or(options.level));
  const auto format = options.format == "json" ? log::Format::Json : log::Format::Text;
  // Plain text on the terminal keeps its colours; the file never gets escape codes.
  const bool colour = format == log::Format::Text && log::colour_from_env() && ::isatty(stderr_fd) == 1;
  std::vector<std::shared_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_shared<log::FdSink>(stderr_fd, false, format, colour, parsed.filter));
  if (file_fd >= 0) sinks.push_back(std::make_shared<log::FdSink>(file_fd, true, format, false, parsed.filter));
  ServerLogger out;
  out.sink = sinks.size() == 1 ? sinks.front() : std::make_shared<log::TeeSink>(std::move(sinks));
  out.filter = std::move(parsed.filter);
  out.notes = std::move(parsed.notes);
  out.file_open = file_fd >= 0;
  return out;
}

Status setup_server_logging(const ServerLogOptions& options) {
  auto built = build_server_logger(options);
  if (!built) return fail(std::move(built.error()));
  for (const auto& note : built->notes) write_stderr(2, note + "\n");
  if (!log::install(built->sink)) return fail("Unable to install global subscriber");
  if (built->file_open) write_stderr(2, fmt::format("Logging to {}\n", options.log_file));
  return {};
}

}  // namespace vantu::main_linux
