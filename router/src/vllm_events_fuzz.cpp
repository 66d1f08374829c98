// libFuzzer target over the KV event batch decoder: any bytes must decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "router/src/vllm_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vantu_router::vllm_events::parse_kv_event_batch(std::as_bytes(std::span(data, size)));
  if (r) {
    volatile std::size_t n = r->events.size();
    (void)n;
  }
  return 0;
}
