// The process entry of `vantu`: runtime, asynchronous main and the blocking-command wrappers.
//
// This folder, main_linux/: the program's entry, its command line (parser, command records in
// cli_args.hpp and commands.hpp) and runtime, and the `start` sequence that assembles the server
// (host probes, server log, rails, storage, admin hook). The start sequence may include every other
// server folder; the entry and command line include only common/ and each command's entry
// point through commands.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"
#include "common/src/log_filter.hpp"
#include "server/src/main_linux/runtime.hpp"

namespace vantu::main_linux {

// Reopens closed standard descriptors on /dev/null and ignores SIGPIPE.
void prepare_process();

// Builds the runtime, runs the asynchronous main on the calling thread and returns its result.
vantu::Status main(std::vector<std::string> argv);

// Parses the command line, installs the command's logger and serves the command.
boost::asio::awaitable<vantu::Status> async_main(std::vector<std::string> argv);

// Each starts its body on a blocking thread; the result is the body's, or a TaskFailure.
boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_admin_task(std::vector<std::string> servers,
                                                                                 AdminSubcommand command);
boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_drive_task(DriveCommand command);
boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_bench_task(BenchArgs args);
boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_net_task(NetCommand command);

// The loggers the dispatcher installs: text lines at "info" (setup, doc, drive, bench, net) and
// JSON lines filtered by VANTU_LOG, else "info" (router).
void install_text_logger();
void install_json_logger();

// Prints a failed command's error chain to standard error; the process exit status.
int report(const vantu::Status& status);

// The router's log filter when VANTU_LOG is unset or does not parse: "info".
log::Filter default_log_filter(std::string_view why);

}  // namespace vantu::main_linux
