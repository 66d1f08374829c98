#include "server/src/admin_cli/admin_cli_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string_view>

#include "common/src/error.hpp"

namespace vantu::main_linux::admin_cli {

namespace {

using Clock = std::chrono::steady_clock;
using Fail = std::unexpected<std::string>;

constexpr std::size_t kHeadLimit = 64 * 1024;

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query, "/" at least
};

std::expected<Url, std::string> parse_url(std::string_view url) {
  Url u;
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8), u.tls = true;
  else return Fail(fmt::format("invalid url {}: the scheme must be http or https", url));
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const auto h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  if (auth.find('@') != std::string_view::npos) return Fail(fmt::format("invalid url {}: credentials are not supported", url));
  if (auth.empty()) return Fail(fmt::format("invalid url {}: no host", url));
  std::string_view host, port;
  if (auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("invalid url {}: unclosed IPv6 address", url));
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(fmt::format("invalid url {}: bad authority", url));
      port = after.substr(1);
    }
  } else {
    const auto colon = auth.rfind(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Fail(fmt::format("invalid url {}: bad authority", url));
  }
  if (host.empty()) return Fail(fmt::format("invalid url {}: no host", url));
  if (port.empty()) port = u.tls ? "443" : "80";
  unsigned p = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
    return Fail(fmt::format("invalid url {}: bad port", url));
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return Fail(fmt::format("invalid url {}: bad path", url));
  u.host = std::string(host);
  u.port = std::to_string(p);
  u.authority = std::string(auth);
  u.target = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  return u;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on fd; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int ms = remaining_ms(deadline);
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the following call report it
  }
}

std::expected<int, std::string> connect_to(const Url& u, Clock::time_point connect_deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (gai != 0) return Fail(fmt::format("cannot resolve {}: {}", u.host, ::gai_strerror(gai)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  std::string last = fmt::format("no address for {}", u.host);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    FdCloser s{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol)};
    if (s.fd < 0) {
      last = fmt::format("error connecting to {}: {}", u.authority, os_error_text(errno));
      continue;
    }
    if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = fmt::format("error connecting to {}: {}", u.authority, os_error_text(errno));
        continue;
      }
      if (!wait_for(s.fd, POLLOUT, connect_deadline)) return Fail(fmt::format("timed out connecting to {}", u.authority));
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = fmt::format("error connecting to {}: {}", u.authority, os_error_text(err));
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int fd = s.fd;
    s.fd = -1;
    return fd;
  }
  return Fail(last);
}

std::string openssl_error(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return fmt::format("{}: {}", what, reason ? reason : buf);
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One connection, plain or TLS, with every wait bounded by the request's deadline.
class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_{fd}, deadline_(deadline) {}
  void extend_deadline(Clock::time_point d) { deadline_ = d; }

  std::expected<void, std::string> start_tls(const Url& u) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Fail(openssl_error("tls setup"));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // The default paths read SSL_CERT_FILE and SSL_CERT_DIR when they are set.
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) return Fail(openssl_error("tls trust store"));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Fail(openssl_error("tls setup"));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    in6_addr a6{};
    in_addr a4{};
    const bool is_ip = ::inet_pton(AF_INET, u.host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, u.host.c_str(), &a6) == 1;
    if (is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) != 1) return Fail(openssl_error("tls setup"));
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0) != 1) return Fail(openssl_error("tls setup"));
      SSL_set_tlsext_host_name(ssl_.get(), u.host.c_str());
    }
    if (SSL_set_fd(ssl_.get(), fd_.fd) != 1) return Fail(openssl_error("tls setup"));
    while (true) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_.get());
      if (r == 1) return {};
      const int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!wait_for(fd_.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_))
          return Fail("timed out in the tls handshake");
        continue;
      }
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK)
        return Fail(fmt::format("tls handshake failed: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return Fail(fmt::format("tls handshake failed: {}", errno != 0 ? os_error_text(errno) : "connection closed"));
      return Fail(openssl_error("tls handshake failed"));
    }
  }

  std::expected<void, std::string> write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
        if (r == 1) {
          data.remove_prefix(n);
          continue;
        }
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!wait_for(fd_.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) return Fail("timed out sending the request");
          continue;
        }
        return Fail(openssl_error("error sending the request"));
      }
      const ssize_t n = ::send(fd_.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_for(fd_.fd, POLLOUT, deadline_)) return Fail("timed out sending the request");
        continue;
      }
      return Fail(fmt::format("error sending the request: {}", os_error_text(errno)));
    }
    return {};
  }

  // Bytes read into buf; 0 at the end of the stream.
  std::expected<std::size_t, std::string> read_some(char* buf, std::size_t cap) {
    while (true) {
      if (ssl_) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl_.get(), buf, cap, &n);
        if (r == 1) return n;
        const int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!wait_for(fd_.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_))
            return Fail("timed out waiting for the response");
          continue;
        }
        return Fail(openssl_error("error reading the response"));
      }
      const ssize_t n = ::recv(fd_.fd, buf, cap, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) reset_ = true;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_for(fd_.fd, POLLIN, deadline_)) return Fail("timed out waiting for the response");
        continue;
      }
      return Fail(fmt::format("error reading the response: {}", os_error_text(errno)));
    }
  }

  void close_notify() {
    if (ssl_) SSL_shutdown(ssl_.get());  // one close_notify; the peer's answer is not awaited
  }

  // The peer reset the connection (plain TCP).
  bool reset() const { return reset_; }

 private:
  bool reset_ = false;
  FdCloser fd_;
  Clock::time_point deadline_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// A buffered reader over the connection.
class Reader {
 public:
  explicit Reader(Connection& c) : c_(c) {}

  // More bytes into the buffer; false at the end of the stream.
  std::expected<bool, std::string> fill() {
    char tmp[16384];
    auto n = c_.read_some(tmp, sizeof tmp);
    if (!n) return Fail(n.error());
    buf_.append(tmp, *n);
    received_ += *n;
    ended_ = ended_ || *n == 0;
    return *n > 0;
  }

  // Bytes read so far, and whether the peer has ended the stream.
  std::size_t received() const { return received_; }
  bool ended() const { return ended_; }

  // One line ending in CRLF (or LF), without it.
  std::expected<std::string, std::string> line(std::size_t limit) {
    while (true) {
      const auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      if (buf_.size() - pos_ > limit) return Fail("response head too large");
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail("connection closed before the response head was complete");
    }
  }

  std::size_t buffered() const { return buf_.size() - pos_; }
  std::string take(std::size_t n) {
    std::string out = buf_.substr(pos_, n);
    pos_ += out.size();
    compact();
    return out;
  }

 private:
  void compact() {
    if (pos_ > 65536) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }
  Connection& c_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t received_ = 0;
  bool ended_ = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Head {
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// A peer's bytes made safe to show: control characters and bytes above ASCII become '?'.
std::string shown(std::string_view s) {
  std::string out(s.substr(0, 80));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return out;
}

std::expected<Head, std::string> read_head(Reader& r) {
  std::size_t used = 0;
  auto status_line = r.line(kHeadLimit);
  if (!status_line) return Fail(status_line.error());
  used += status_line->size();
  Head h;
  const std::string& sl = *status_line;
  if (!sl.starts_with("HTTP/1.") || sl.size() < 12 || sl[8] != ' ')
    return Fail(fmt::format("invalid response: status line \"{}\"", shown(sl)));
  const std::string_view code(sl.data() + 9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (sl.size() > 12 && sl[12] != ' '))
    return Fail(fmt::format("invalid response: status line \"{}\"", shown(sl)));
  h.status = static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  while (true) {
    auto l = r.line(kHeadLimit);
    if (!l) return Fail(l.error());
    used += l->size() + 2;
    if (used > kHeadLimit) return Fail("response head too large");
    if (l->empty()) break;
    const auto colon = l->find(':');
    if (colon == std::string::npos) return Fail("invalid response: header line without ':'");
    const std::string name = lower(std::string_view(*l).substr(0, colon));
    const std::string_view value = trim_ows(std::string_view(*l).substr(colon + 1));
    if (name == "content-length") {
      std::uint64_t n = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty())
        return Fail("invalid response: bad Content-Length");
      if (h.content_length && *h.content_length != n) return Fail("invalid response: conflicting Content-Length");
      h.content_length = n;
    } else if (name == "transfer-encoding") {
      if (lower(value).find("chunked") != std::string::npos) h.chunked = true;
    }
  }
  return h;
}

struct BodyLimit {
  std::size_t limit;
  bool keep_over_limit;
};

// Appends up to n bytes; false when the limit was passed.
bool append_limited(std::string& body, std::string piece, const BodyLimit& lim) {
  if (body.size() + piece.size() > lim.limit) return false;
  body += piece;
  return true;
}

std::string over_limit_text(std::size_t limit) { return fmt::format("response body larger than {} bytes", limit); }

std::expected<std::string, std::string> read_exact(Reader& r, std::uint64_t n) {
  while (r.buffered() < n) {
    auto more = r.fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail("connection closed before the response body was complete");
  }
  return r.take(static_cast<std::size_t>(n));
}

// The body; nullopt when it passed the limit.
std::expected<std::optional<std::string>, std::string> read_body(Reader& r, const Head& h, const BodyLimit& lim,
                                                                 bool no_body) {
  std::string body;
  if (no_body) return body;
  if (h.chunked) {
    while (true) {
      auto size_line = r.line(1024);
      if (!size_line) return Fail(size_line.error());
      std::string_view sv = *size_line;
      sv = sv.substr(0, sv.find(';'));
      sv = trim_ows(sv);
      std::uint64_t n = 0;
      const auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n, 16);
      if (ec != std::errc() || p != sv.data() + sv.size() || sv.empty()) return Fail("invalid response: bad chunk size");
      if (n == 0) {
        while (true) {  // trailers up to the empty line
          auto t = r.line(kHeadLimit);
          if (!t) return Fail(t.error());
          if (t->empty()) break;
        }
        return body;
      }
      if (body.size() + n > lim.limit) return std::optional<std::string>();
      auto chunk = read_exact(r, n);
      if (!chunk) return Fail(chunk.error());
      body += *chunk;
      auto crlf = r.line(2);
      if (!crlf) return Fail(crlf.error());
      if (!crlf->empty()) return Fail("invalid response: bad chunk end");
    }
  }
  if (h.content_length) {
    if (*h.content_length > lim.limit) return std::optional<std::string>();
    auto b = read_exact(r, *h.content_length);
    if (!b) return Fail(b.error());
    return std::optional<std::string>(std::move(*b));
  }
  // Delimited by the end of the stream.
  while (true) {
    if (!append_limited(body, r.take(r.buffered()), lim)) return std::optional<std::string>();
    auto more = r.fill();
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  if (!append_limited(body, r.take(r.buffered()), lim)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(body));
}

}  // namespace

std::expected<HttpResponse, std::string> http_request(const HttpRequest& req, const HttpLimits& limits) {
  auto url = parse_url(req.url);
  if (!url) return Fail(url.error());
  const auto start = Clock::now();
  const auto deadline = start + limits.total;
  const auto connect_deadline = std::min(deadline, start + limits.connect);
  auto fd = connect_to(*url, connect_deadline);
  if (!fd) return Fail(fd.error());
  Connection conn(*fd, deadline);
  if (url->tls) {
    if (auto t = conn.start_tls(*url); !t) return Fail(t.error());
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vantu-admin\r\nAccept: */*\r\nConnection: close\r\n",
                                 req.method, url->target, url->authority);
  for (const auto& [k, v] : req.headers) head += fmt::format("{}: {}\r\n", k, v);
  if (req.method == "POST" || req.method == "PUT") head += "Content-Length: 0\r\n";
  head += "\r\n";
  if (auto w = conn.write_all(head); !w) return Fail(w.error());
  if (req.await_work) {
    // Idle 30 s, then a probe every 10 s; 3 unanswered probes end the wait.
    const int on = 1, idle = 30, interval = 10, count = 3;
    ::setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    conn.extend_deadline(Clock::time_point::max());
  }

  Reader reader(conn);
  Head h;
  while (true) {  // interim 1xx answers precede the real one
    auto got = read_head(reader);
    if (!got) {
      if (reader.received() == 0 && (reader.ended() || conn.reset())) return Fail(std::string(kNoAnswer));
      return Fail(got.error());
    }
    h = *got;
    if (h.status >= 200 || h.status == 101) break;
  }
  const bool no_body = req.method == "HEAD" || h.status == 204 || h.status == 304 || h.status < 200;
  auto body = read_body(reader, h, BodyLimit{req.body_limit, req.keep_over_limit}, no_body);
  if (!body) return Fail(body.error());
  HttpResponse resp;
  resp.status = h.status;
  if (!*body) {
    if (!req.keep_over_limit) return Fail(over_limit_text(req.body_limit));
    resp.over_limit = true;
  } else {
    resp.body = std::move(**body);
  }
  conn.close_notify();
  return resp;
}

}  // namespace vantu::main_linux::admin_cli
