// The command tree of `vantu` and the extraction of its typed records.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "server/src/main_linux/cli_args.hpp"
#include "server/src/main_linux/cli_parser.hpp"

namespace vantu::main_linux {

struct Cli {
  Commands commands;

  // The whole tree: root, then setup, start, doc, admin, drive, bench, net, router.
  static cli::Command command();
  // Parses the process arguments (program path first). Help, version and usage errors print
  // their text and end the process (exit 0 for help and version, 2 otherwise).
  static Cli parse(const std::vector<std::string>& argv);
  // Same without ending the process: what would be printed and the exit status.
  static std::expected<Cli, cli::Exit> try_parse(const std::vector<std::string>& argv);
  // The records from the root's parse result; the error is the message of a usage error.
  static std::expected<Cli, std::string> from_arg_matches(const cli::Matches& matches);
};

}  // namespace vantu::main_linux
