// The server's process-wide logger: one filter, standard error plus an optional append-only log
// file, JSON or text lines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "common/src/log.hpp"
#include "common/src/log_filter.hpp"
#include "common/src/log_sinks.hpp"

namespace vantu::main_linux {

struct ServerLogOptions {
  std::optional<std::string> log_level;  // --log-level; wins over `level`
  std::string level = "info";            // logging.level
  std::string log_file = "vantu.log";    // exactly "none": no file
  std::string format = "json";           // exactly "json": JSON lines, anything else text
};

// The filter from directive text; directives that do not parse are skipped, each with a note.
struct ParsedFilter {
  log::Filter filter;
  std::vector<std::string> notes;
};
ParsedFilter parse_server_filter(const std::string& text);

struct ServerLogger {
  std::shared_ptr<log::Sink> sink;
  log::Filter filter;
  std::vector<std::string> notes;  // for standard error
  bool file_open = false;
};

// Opens the log file (append, created 0666 before the umask) and builds the sinks; the only
// failure is "failed to open log file: {path}" over the OS error. `stderr_fd` is where the
// standard-error output goes (tests pass a pipe).
Result<ServerLogger> build_server_logger(const ServerLogOptions& options, int stderr_fd = 2);

// build_server_logger, then installs it and prints the notes and "Logging to {path}" on standard
// error. Fails with "Unable to install global subscriber" when a logger was installed already.
Status setup_server_logging(const ServerLogOptions& options);

}  // namespace vantu::main_linux
