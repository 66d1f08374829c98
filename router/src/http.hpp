// Requests, responses and the route table of the router's HTTP server, without the HTTP
// library's headers: handlers and the application see only these types.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/error.hpp"
#include "common/src/yaml_net.hpp"

namespace vantu_router::http {

// Header fields in arrival order, names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);
// The first value of `name` (compared without case), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // request target, with the query
  std::string path;    // target without the query
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  vantu::yaml::SocketAddress peer;  // the connection's peer
};

// A response body produced piece by piece (a relayed completion stream). Each piece is written
// to the client as one chunk as soon as it is produced; none ends the body; an error cuts the
// connection so that the client sees an incomplete body rather than a complete-looking one.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<vantu::Result<std::optional<std::string>>> next() = 0;
  // Body bytes that are already here, taken without waiting (empty when there are none), so that
  // the server can write them together with what precedes them.
  virtual std::string take_ready() { return {}; }
  // True when the body is known to have ended: the next call of `next` ends it at once.
  virtual bool ended() const { return false; }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, the body is streamed chunked and `body` is unused

  static Response text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(unsigned status);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Method and path routing. A path outside the table is 404; a listed path with another method
// is 405 with `Allow`; HEAD is served by a path's GET handler without the body.
class Routes {
 public:
  Routes& add(std::string method, std::string path, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: answer `status`
    unsigned status = 200;
    std::string allow;  // for 405
    bool head = false;  // HEAD served by GET: send no body
  };
  Match find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace vantu_router::http
