// The lease of an upload: how long the writer of a put may write into what the server granted it
// (an Allocate's run, a TcpPutBegin's block) before the server takes it back. The wire carries no
// lease, so servers and clients of one deployment agree on it: VANTU_UPLOAD_LEASE_MS (milliseconds)
// replaces the default on both sides, for tests that need a short one.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vantu_proto {

inline constexpr std::chrono::milliseconds kUploadLease{30'000};

// VANTU_UPLOAD_LEASE_MS when it holds a positive number of milliseconds, else kUploadLease; read
// once per process.
std::chrono::milliseconds upload_lease();
// The lease a value of VANTU_UPLOAD_LEASE_MS names, if it names one.
std::optional<std::chrono::milliseconds> parse_upload_lease(std::string_view text);

// The part of a lease, counted from just before the Allocate was sent, in which a client may still
// post a write into the granted run. The last sixth covers a write already on the wire and the
// time between the client's clock reading and the server's.
constexpr std::chrono::milliseconds writable_part(std::chrono::milliseconds lease) { return lease - lease / 6; }

}  // namespace vantu_proto
