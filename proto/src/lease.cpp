#include "proto/src/lease.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace vantu_proto {

std::optional<std::chrono::milliseconds> parse_upload_lease(std::string_view text) {
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // A day at most: beyond that an abandoned upload is held for good in all but name.
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0 || ms > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds upload_lease() {
  static const std::chrono::milliseconds lease = [] {
    const char* v = std::getenv("VANTU_UPLOAD_LEASE_MS");
    if (!v) return kUploadLease;
    return parse_upload_lease(v).value_or(kUploadLease);
  }();
  return lease;
}

}  // namespace vantu_proto
