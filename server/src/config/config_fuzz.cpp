// Arbitrary bytes as a configuration file: refused with a message or read; whatever is read must
// survive the trip through to_yaml().
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/src/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = vantu::config::Config::deserialize(text);
  if (!c) {
    if (c.error().message.empty()) std::abort();
    return 0;
  }
  c->rdma.device.reset();
  auto back = vantu::config::Config::deserialize(c->to_yaml());
  if (!back || !(*back == *c)) std::abort();
  (void)vantu::config::validate(*c);
  return 0;
}
