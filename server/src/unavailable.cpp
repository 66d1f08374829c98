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

// ---- net ----
vantu::Status vantu::main_linux::net::run(NetCommand) { return unavailable("net"); }
