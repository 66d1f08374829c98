// The blocking HTTP/1.1 client of `vantu admin`: one new connection per request, plain or TLS
// (the server certificate always verified against the default trust store, SSL_CERT_FILE and
// SSL_CERT_DIR honoured), bounded in time and in body size.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::main_linux::admin_cli {

// Response bodies are read up to this many bytes.
inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

struct HttpLimits {
  // Connecting (TCP, over every address of the host) and the whole request, connect included.
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{30000};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://, host, optional port and path
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t body_limit = kBodyLimit;
  // A body over the limit: an error, or (when set) the response with `over_limit` and no body.
  bool keep_over_limit = false;
  // The answer comes when the server's work is done, which may take minutes (a secure drive
  // reset): once the request is sent, the wait for the answer has no time limit, and TCP
  // keep-alive probes tell a server host that went away.
  bool await_work = false;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  bool over_limit = false;
};

// The failure of a request that the peer closed, or reset, before a byte of the answer came:
// what a vantu data port does with an HTTP request.
inline constexpr std::string_view kNoAnswer = "connection closed before the response was complete";

// The error is the failure's description, ready to show.
std::expected<HttpResponse, std::string> http_request(const HttpRequest& request, const HttpLimits& limits = {});

}  // namespace vantu::main_linux::admin_cli
