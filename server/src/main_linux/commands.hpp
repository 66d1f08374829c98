// The entry points the dispatcher of `vantu` calls, one per command body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"

namespace vantu::cli {
struct Command;
class Matches;
}  // namespace vantu::cli

namespace vantu::main_linux {

// `start`: runs the server until SIGINT/SIGTERM or the end of one of its servers. Awaited on the
// asynchronous main; spawn server tasks onto vantu::runtime::current().io() (server/src/main_linux/runtime.hpp).
// Sets up its own logging.
boost::asio::awaitable<vantu::Status> run_start(StartArgs args);

namespace setup {
// `setup`: called directly on the asynchronous main after the text logger is installed.
vantu::Status run(SetupArgs args);
}  // namespace setup

namespace admin_cli {
// Base URLs from `--servers`, else VANTU_SERVERS, else "http://127.0.0.1:9901". Never fails.
std::vector<std::string> resolve_servers(std::optional<std::string> servers);
// Blocking; runs on a blocking thread.
vantu::Status run(AdminSubcommand command, std::vector<std::string> servers);
}  // namespace admin_cli

// `drive`: blocking; runs on a blocking thread.
vantu::Status run_drive_command(DriveCommand command);

namespace bench_linux {
// `bench`: blocking; runs on a blocking thread.
vantu::Status run(BenchArgs args);
}  // namespace bench_linux

namespace net {
// `net`: blocking; runs on a blocking thread.
vantu::Status run(NetCommand command);
}  // namespace net

namespace docs {
// `doc`: the documentation server; runs on the asynchronous main until an error stops it.
boost::asio::awaitable<vantu::Status> serve();
}  // namespace docs

}  // namespace vantu::main_linux

namespace vantu_router {

// Adds the router's options and its `register` subcommand to the `router` command.
void router_cli_args(vantu::cli::Command& router);
// The record from the `router` command's parse result; the error text is rendered as a usage error.
std::expected<std::shared_ptr<RouterArgs>, std::string> router_args_from_matches(const vantu::cli::Matches& matches);
// `router` and `router register`: runs on the asynchronous main after the JSON logger is installed.
boost::asio::awaitable<vantu::Status> run(std::shared_ptr<RouterArgs> args);

}  // namespace vantu_router
