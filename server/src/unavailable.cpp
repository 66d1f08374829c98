// Entry points whose bodies are not built yet. Each answers "`<command>` is not available in this
// build"; the change that builds a body removes its function from this file.
#include <fmt/format.h>

#include "server/src/cli_parser.hpp"
#include "server/src/commands.hpp"
#include "server/src/drive_cmd.hpp"

namespace {
vantu::Status unavailable(const char* command) {
  return vantu::fail(fmt::format("`{}` is not available in this build", command));
}
}  // namespace

// ---- doc ----
boost::asio::awaitable<vantu::Status> vantu::main_linux::docs::serve() { co_return unavailable("doc"); }

// ---- drive bench ----
vantu::Status vantu::main_linux::run_drive_bench(DriveBenchCommand) { return unavailable("drive"); }

// ---- net ----
vantu::Status vantu::main_linux::net::run(NetCommand) { return unavailable("net"); }

// ---- router: command definition ----
void vantu_router::router_cli_args(vantu::cli::Command& router) {
  router.args_conflict_with_subcommands = true;
  router.sub("register").about(
      "Keep a vLLM server registered with vantu routers until stopped; run it next to vLLM on hosts without service DNS");
}

// ---- router: extraction ----
std::expected<std::shared_ptr<vantu_router::RouterArgs>, std::string> vantu_router::router_args_from_matches(
    const vantu::cli::Matches&) {
  return nullptr;
}

// ---- router: run ----
boost::asio::awaitable<vantu::Status> vantu_router::run(std::shared_ptr<RouterArgs>) { co_return unavailable("router"); }
