// Drives the program's own error report, blocking wrappers and loggers for the e2e tests.
#include <string>

#include "common/src/log.hpp"
#include "server/src/main_linux/main_linux.hpp"

int main(int argc, char** argv) {
  using namespace vantu::main_linux;
  prepare_process();
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "three-causes") return report(vantu::fail(vantu::Error("c").context("b").context("a").context("top")));
  if (what == "os-error") return report(vantu::fail(vantu::Error::os(2, "failed to read config file")));
  if (what == "log-text" || what == "log-json") {
    what == "log-text" ? install_text_logger() : install_json_logger();
    vantu::log::info("vantu::probe", "probe event", {{"n", 3}, {"path", "/x"}});
    vantu::log::error("vantu_router::proxy", "routed", {{"ok", true}});
    return report({});
  }
  return 3;
}
