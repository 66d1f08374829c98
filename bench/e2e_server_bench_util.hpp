// A real `vantu start` child for the benchmarks that measure the whole system.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/e2e/e2e_server.hpp"

namespace vantu::bench {

// A memory-mode server on loopback; the program ends with the reason when it does not serve.
inline std::unique_ptr<vantu::e2e::E2eServer> start_server() {
  std::string why;
  auto s = vantu::e2e::E2eServer::start({}, &why);
  if (!s) {
    std::fprintf(stderr, "cannot start vantu: %s\n", why.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace vantu::bench
