/*
 * Counts and times the steps of client operations and serves the totals as Prometheus text over a
 * small HTTP listener. Set-up reads the environment, creates the metrics, starts the listener
 * thread and publishes the recorder pointer last. From then on, threads that record a step reach
 * the metrics through that atomic pointer, while the listener encodes them on request. Until the
 * pointer is published, or when set-up fails, recording a step does nothing.
 */
#include "client/src/observability.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "common/src/yaml.hpp"

namespace vantu_client::observability {

namespace {

constexpr std::string_view kTarget = "vantu_client::observability";

// Null means recording is off. The raw pointer stays valid because g_exporter holds the shared
// owner and is not freed.
std::atomic<StepMetrics*> g_recorder{nullptr};

// The exporter lives until the process exits; it is never torn down.
struct Exporter {
  std::shared_ptr<StepMetrics> metrics;
  std::unique_ptr<ScrapeServer> server;
};
// Held from the check of g_exporter to its assignment, so two callers cannot both install a
// recorder.
std::mutex g_install_mu;
Exporter* g_exporter = nullptr;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start) noexcept {
  auto d = std::chrono::steady_clock::now() - start;
  // Happens only when `start` lies in the future; the result is never negative.
  if (d.count() < 0) return 0.0;
  return std::chrono::duration<double>(d).count();
}

vantu::Result<std::shared_ptr<StepMetrics>> StepMetrics::create() {
  auto m = std::make_shared<StepMetrics>();
  auto s = m->registry_.summary_family("vantu_client_step_seconds", "Duration of one step of a client operation",
                                       {"op", "step"});
  if (!s) return vantu::fail(std::move(s.error()));
  auto c = m->registry_.int_counter_family("vantu_client_step_count", "Executions of one step of a client operation",
                                           {"op", "step"});
  if (!c) return vantu::fail(std::move(c.error()));
  auto b = m->registry_.int_counter_family("vantu_client_step_bytes_total",
                                           "Bytes moved by one step of a client operation", {"op", "step"});
  if (!b) return vantu::fail(std::move(b.error()));
  // Set only after all three registrations succeeded, so record() can use the pointers of an
  // object from create() unchecked.
  m->seconds_ = *s;
  m->count_ = *c;
  m->bytes_ = *b;
  return m;
}

void StepMetrics::record(std::string_view op, std::string_view step, std::uint64_t bytes, double seconds) {
  // Values pair by position with the {"op", "step"} names given in create(), so the order must
  // match.
  const std::string_view labels[2] = {op, step};
  std::span<const std::string_view> l(labels, 2);
  seconds_->with_label_values(l)->observe(seconds);
  count_->with_label_values(l)->inc();
  // A zero-byte step creates no bytes series at all.
  if (bytes > 0) bytes_->with_label_values(l)->inc_by(bytes);
}

void record_step(std::string_view op, std::string_view step, std::uint64_t bytes, double seconds) noexcept {
  // Acquire pairs with the release store in init_with: a thread that sees the pointer also sees
  // the finished metrics.
  StepMetrics* m = g_recorder.load(std::memory_order_acquire);
  if (m == nullptr) return;
  m->record(op, step, bytes, seconds);
}

// ---- scrape listener ---------------------------------------------------------------------------

vantu::Result<std::unique_ptr<ScrapeServer>> ScrapeServer::start(const vantu::yaml::SocketAddress& bind,
                                                                 std::function<std::string()> body) {
  sockaddr_storage ss{};
  const socklen_t len = bind.to_sockaddr(ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vantu::fail(vantu::Error::os(errno, "create listening socket"));
  // Allows binding again while connections of an earlier process linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return vantu::fail(vantu::Error::os(e, fmt::format("bind {}", bind.to_string())));
  }
  if (::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return vantu::fail(vantu::Error::os(e, fmt::format("listen on {}", bind.to_string())));
  }
  // With port 0 the kernel picks a free port, so the real number is read back and converted to
  // host byte order.
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
  std::uint16_t port = got.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  // From here the server owns fd, and its destructor closes it even when the thread cannot start.
  auto srv = std::make_unique<ScrapeServer>(Private{}, fd, port, std::move(body));
  try {
    // The thread takes the object's address, which stays the same when the unique_ptr is moved to
    // the caller.
    srv->thread_ = std::thread([p = srv.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return vantu::fail(vantu::Error(e.what()).context("start the scrape listener thread"));
  }
  return srv;
}

ScrapeServer::ScrapeServer(Private, int fd, std::uint16_t port, std::function<std::string()> body)
    : fd_(fd), port_(port), body_(std::move(body)) {}

ScrapeServer::~ScrapeServer() {
  // The order matters: closing before the join would leave the thread polling a descriptor number
  // that may already belong to something else.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void ScrapeServer::run() {
  pthread_setname_np(pthread_self(), "vantu-prom-http");
  while (!stop_.load(std::memory_order_relaxed)) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms timeout bounds how long an idle listener misses a stop request. Timeouts and
    // errors both go back to the flag check.
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Connections are handled one after another on this thread, so a slow client delays the next.
    serve_one(conn);
    ::close(conn);
  }
}

void ScrapeServer::serve_one(int conn) {
  // Bounded waits: a client that stalls holds the listener for two seconds at most.
  timeval tv{2, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  // Stops at the blank line after the headers, at end of input, on a timeout or at the size limit.
  // The size is tested before each read, so req can reach 16383 + 4096 = 20479 bytes.
  while (req.find("\r\n\r\n") == std::string::npos && req.find("\n\n") == std::string::npos && req.size() < 16384) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  if (req.empty()) return;
  // Only the method is examined, so any path gets the metrics. The trailing space keeps longer
  // method names from matching.
  const bool get = req.starts_with("GET ");
  const bool head = req.starts_with("HEAD ");
  std::string body, status = "200 OK", type(vantu::prometheus::kTextContentType);
  if (get || head) {
    body = body_();
  } else {
    status = "405 Method Not Allowed";
    type = "text/plain";
    body = "method not allowed\n";
  }
  std::string head_text = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status, type, body.size());
  if (!send_all(conn, head_text)) return;
  // HEAD gets the same headers as GET, including the length of the body it leaves out.
  if (!head) send_all(conn, body);
}

// ---- set-up ------------------------------------------------------------------------------------

namespace detail {

StepMetrics* recorder() noexcept { return g_recorder.load(std::memory_order_acquire); }

void init_with(const EnvLookup& env_raw) {
  // A value that is not valid UTF-8 counts as unset.
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto v = env_raw(name);
    if (v && !vantu::yaml::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  auto otel = env("VANTU_OTEL_ENDPOINT");
  if (!otel) otel = env("OTEL_EXPORTER_OTLP_ENDPOINT");
  auto bind = env("VANTU_PROMETHEUS_BIND");
  // An OTLP endpoint from either variable ends set-up here, even when a Prometheus address is also
  // given.
  if (otel) {
    vantu::log::warn(kTarget, "vantu-client: OTLP init failed",
                     {{"endpoint", *otel},
                      {"error", "OTLP/gRPC export is not built into this client; use VANTU_PROMETHEUS_BIND instead"}});
    return;
  }
  if (!bind) return;
  auto addr = vantu::yaml::SocketAddress::parse(*bind);
  if (!addr) {
    vantu::log::warn(kTarget, "vantu-client: Prometheus init failed",
                     {{"error", fmt::format("invalid prometheus bind address `{}` (expected `host:port`)", *bind)},
                      {"bind", *bind}});
    return;
  }
  auto failed = [&](vantu::Error e) {
    vantu::log::warn(kTarget, "vantu-client: Prometheus init failed",
                     {{"error", std::move(e).context("install prometheus recorder").one_line()}, {"bind", *bind}});
  };
  std::lock_guard lock(g_install_mu);
  if (g_exporter != nullptr) return failed(vantu::Error("a metrics recorder is already installed in this process"));
  auto metrics = StepMetrics::create();
  if (!metrics) return failed(std::move(metrics.error()));
  // The callback does not own the metrics; it locks them for the length of one encode and answers
  // with an empty body once they are gone.
  std::weak_ptr<StepMetrics> weak = *metrics;
  auto server = ScrapeServer::start(*addr, [weak] {
    auto m = weak.lock();
    return m ? m->encode() : std::string();
  });
  if (!server) return failed(std::move(server.error()));
  // Kept until the process exits: the listener thread and the recorder outlive every engine.
  g_exporter = std::make_unique<Exporter>(Exporter{std::move(*metrics), std::move(*server)}).release();
  // Published last, when the exporter already owns the metrics, so a recording thread cannot see a
  // half-finished set-up.
  g_recorder.store(g_exporter->metrics.get(), std::memory_order_release);
  vantu::log::info(kTarget, "vantu-client: Prometheus scrape endpoint installed", {{"bind", *bind}});
}

}  // namespace detail

void init() {
  static std::once_flag once;
  // Later calls do nothing, even after a failed set-up, so changes to the environment after the
  // first call have no effect.
  std::call_once(once, [] {
    detail::init_with([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (!v) return std::nullopt;
      return std::string(v);
    });
  });
}

}  // namespace vantu_client::observability
