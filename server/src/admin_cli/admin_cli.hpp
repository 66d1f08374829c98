// `vantu admin`: the operator's client for the admin API of running servers. The entry points
// `resolve_servers` and `run` are declared in commands.hpp; this header holds the requests and
// the pieces the tests drive directly.
//
// This folder, admin_cli/: the `vantu admin` command, its HTTP(S) client, document decoders and
// tables. It includes common/ and, of main_linux/, the command records and the runtime; it talks
// to the admin API only over HTTP.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/admin_cli/admin_cli_http.hpp"
#include "server/src/admin_cli/admin_cli_json.hpp"
#include "server/src/main_linux/cli_args.hpp"

namespace vantu::main_linux::admin_cli {

// "http://" in front unless the entry begins with "http://" or "https://"; trailing '/' removed.
std::string base_url(std::string_view server);

// Servers from the option text, else VANTU_SERVERS (when valid UTF-8), else the default; the
// environment lookup is a parameter so that tests need not change the process environment.
using ServerEnv = const char* (*)(const char* name);
std::vector<std::string> resolve_servers_from(std::optional<std::string> servers, ServerEnv env);

// Trims Unicode white space from both ends.
std::string_view trim_unicode_space(std::string_view text);

// The failure text of a read request: the HTTP client's description, "http status: N" or
// "json: <decoder message>".
template <class T>
using Answer = std::expected<T, std::string>;

Answer<HealthResponse> get_health(const std::string& base, const HttpLimits& limits = {});
// Any status; the body read as text of at most 4,096 bytes, empty when longer or not UTF-8.
struct ReadyAnswer {
  unsigned status = 0;
  std::string body;
};
Answer<ReadyAnswer> get_ready(const std::string& base, const HttpLimits& limits = {});
Answer<StatusResponse> get_status(const std::string& base, const HttpLimits& limits = {});
Answer<std::string> get_metrics(const std::string& base, const HttpLimits& limits = {});
Answer<std::vector<FailedDevice>> get_failed_drives(const std::string& base, const HttpLimits& limits = {});

namespace reset_outcome {
struct Reset {
  ResetResponse response;
};
struct Refused {
  std::string error;
};
struct NotFound {};
struct Status {
  unsigned code = 0;
};
}  // namespace reset_outcome

struct ResetOutcome {
  using Reset = reset_outcome::Reset;
  using Refused = reset_outcome::Refused;
  using NotFound = reset_outcome::NotFound;
  using Status = reset_outcome::Status;
  std::variant<Reset, Refused, NotFound, Status> value;
};

Answer<ResetOutcome> reset_drive_request(const std::string& base, std::uint32_t device_id, bool secure,
                                         const HttpLimits& limits = {});

// The text of `ready` for a non-200 answer: "not ready (N body)" or "not ready (N)".
std::string not_ready_text(unsigned status, std::string_view body);

// Where `run` writes, and the request bounds it uses.
struct RunIo {
  int out_fd = 1;
  int err_fd = 2;
  HttpLimits limits{};
};
vantu::Status run_with(AdminSubcommand command, std::vector<std::string> servers, const RunIo& io);

}  // namespace vantu::main_linux::admin_cli
