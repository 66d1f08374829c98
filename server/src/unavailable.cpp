// Entry points whose bodies are not built yet. Each answers "`<command>` is not available in this
// build"; the change that builds a body removes its function from this file.
#include <fmt/format.h>

#include "server/src/cli_parser.hpp"
#include "server/src/commands.hpp"

namespace {
vantu::Status unavailable(const char* command) {
  return vantu::fail(fmt::format("`{}` is not available in this build", command));
}
}  // namespace

// ---- setup ----
vantu::Status vantu::main_linux::setup::run(SetupArgs) { return unavailable("setup"); }

// ---- doc ----
boost::asio::awaitable<vantu::Status> vantu::main_linux::docs::serve() { co_return unavailable("doc"); }

// ---- admin: resolve_servers ----
std::vector<std::string> vantu::main_linux::admin_cli::resolve_servers(std::optional<std::string> servers) {
  std::string text;
  if (servers) text = *servers;
  else if (const char* env = std::getenv("VANTU_SERVERS")) text = env;
  else text = "http://127.0.0.1:9901";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto b = piece.find_first_not_of(" \t\r\n");
    auto e = piece.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- admin: run ----
vantu::Status vantu::main_linux::admin_cli::run(AdminSubcommand, std::vector<std::string>) { return unavailable("admin"); }

// ---- drive ----
vantu::Status vantu::main_linux::run_drive_command(DriveCommand) { return unavailable("drive"); }

// ---- net ----
vantu::Status vantu::main_linux::net::run(NetCommand) { return unavailable("net"); }
