#include "server/src/docs/docs_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "assets/src/archive.hpp"
#include "common/src/log.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vantu::main_linux::docs {

namespace {

constexpr std::string_view kTarget = "vantu::main_linux::docs";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kDrainLimit = 65536;
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kNotFoundBody = "not found\n";

constexpr std::string_view kBuiltinPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vantu doc</title>
<style>
body { max-width: 640px; margin: 3rem auto; padding: 0 1rem; font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; line-height: 1.5; color: #1f2933; }
code, pre { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
pre { background: #f3f4f6; padding: 0.75rem 1rem; border-radius: 6px; overflow-x: auto; }
</style>
</head>
<body>
<h1>Docs not bundled</h1>
<p>This <code>vantu</code> program was built without the documentation site.</p>
<p>To include it, install the build dependencies (they bring the site's Node.js packages), then
configure and build the program again with the documentation enabled:</p>
<pre><code>bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_DOCS=ON
ninja -C build/release vantu</code></pre>
<p>The build renders the site to static HTML, compresses its export with zstd and embeds it into
the program, so that <code>vantu doc</code> reads nothing from disk or the network at run time.</p>
</body>
</html>
)";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Appends the bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    bool ok = need > 0;
    for (std::size_t k = 0; ok && k < need; ++k) {
      if (i + len >= n) {
        ok = false;
        break;
      }
      const unsigned char t = s[i + len];
      const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (t < l || t > h) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) out.append(in.substr(i, len));
    else out.append("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A socket operation's deadline: the timer cancels the socket when it fires. A cancel reaches only
// an operation in progress, and the expiry may run while none is (a read has just completed and its
// bytes are not yet handled), so whoever starts another operation under the same deadline checks
// `expired` first. Callbacks hold a reference, so an expiry queued as the connection ends never
// touches a dead frame. Everything here runs on the connection's executor.
struct Deadline : std::enable_shared_from_this<Deadline> {
  explicit Deadline(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
  tcp::socket& socket;
  asio::steady_timer timer;
  bool expired = false;
  std::uint64_t generation = 0;
  // In a read whose end a shutdown need not wait for: the request, or the peer's bytes after
  // the response.
  bool waiting = false;
  bool stopping = false;
  bool finished = false;

  void arm(std::chrono::milliseconds d) {
    expired = false;
    const std::uint64_t mine = ++generation;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), mine](const boost::system::error_code& ec) {
      if (ec || self->generation != mine) return;
      self->expire();
    });
  }
  void disarm() {
    ++generation;
    timer.cancel();
  }
  void expire() {
    expired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
  // The server shuts down: a wait ends now as if its bound had passed; a response being written
  // is left to finish.
  void stop() {
    stopping = true;
    if (waiting && !finished) expire();
  }
};

// The connections of one server, so that its shutdown ends those that wait and awaits those that
// answer. `waker` is the executor of the shutdown, where the last connection to end wakes it.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  explicit Connections(asio::any_io_executor waker) : waker_(asio::make_strand(waker)), idle_(waker_) {}

  // False once the server stops: the connection is then closed unanswered.
  bool add(const std::shared_ptr<Deadline>& d) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    live_.insert(d);
    return true;
  }
  void remove(const std::shared_ptr<Deadline>& d) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      live_.erase(d);
      wake = stopping_ && live_.empty();
    }
    if (wake) asio::post(waker_, [self = shared_from_this()] { self->idle_.cancel(); });
  }

  // Stops every connection and returns when none is left, or when `grace` has passed.
  asio::awaitable<void> stop(std::chrono::milliseconds grace) {
    co_await asio::co_spawn(waker_, stop_here(grace), asio::use_awaitable);
  }

 private:
  // Runs on `waker_`, where the last connection's wake-up runs too, so none is missed.
  asio::awaitable<void> stop_here(std::chrono::milliseconds grace) {
    std::set<std::shared_ptr<Deadline>> live;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      live = live_;
    }
    for (const auto& d : live) asio::post(d->timer.get_executor(), [d] { d->stop(); });
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (live_.empty()) co_return;
      }
      if (std::chrono::steady_clock::now() >= until) co_return;
      idle_.expires_at(until);
      boost::system::error_code ec;
      co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::strand<asio::any_io_executor> waker_;
  asio::steady_timer idle_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<std::shared_ptr<Deadline>> live_;
};

// A connection's hold on its server's set, released when the connection ends however it ends.
class Membership {
 public:
  Membership(std::shared_ptr<Connections> set, std::shared_ptr<Deadline> d) : set_(std::move(set)), d_(std::move(d)) {}
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() {
    d_->finished = true;
    if (set_) set_->remove(d_);
  }

 private:
  std::shared_ptr<Connections> set_;
  std::shared_ptr<Deadline> d_;
};

}  // namespace

std::string request_path(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string_view target = "/";
  std::size_t p = 0;
  for (int word = 0; word < 2; ++word) {
    while (p < line.size() && is_space(line[p])) ++p;
    const std::size_t start = p;
    while (p < line.size() && !is_space(line[p])) ++p;
    if (start == p) break;
    if (word == 1) target = line.substr(start, p - start);
  }
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);

  std::string decoded;
  decoded.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      const int h = hex_value(target[i + 1]), l = hex_value(target[i + 2]);
      if (h >= 0 && l >= 0) {
        decoded.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    decoded.push_back(target[i]);
  }
  return lossy_utf8(decoded);
}

std::vector<std::string> candidates(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return {"index.html"};
  if (path.back() == '/') return {std::string(rest) + "index.html"};
  return {std::string(rest), std::string(rest) + "/index.html", std::string(rest) + ".html"};
}

std::string_view builtin_page() { return kBuiltinPage; }

Response resolve(const vantu_assets::Archive& archive, std::string_view path) {
  if (archive.empty()) return {"200 OK", kHtml, bytes_of(kBuiltinPage)};
  for (const std::string& c : candidates(path)) {
    if (auto body = archive.get(c)) return {"200 OK", vantu_assets::content_type(c), *body};
  }
  if (auto page = archive.get("404.html")) return {"404 Not Found", kHtml, *page};
  return {"404 Not Found", kHtml, bytes_of(kNotFoundBody)};
}

asio::awaitable<Status> write_response(tcp::socket& stream, std::string_view status, std::string_view content_type,
                                       std::span<const std::uint8_t> body) {
  const std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n\r\n", status,
      content_type, body.size());
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::os(ec.value()));
  co_await asio::async_write(stream, asio::buffer(body.data(), body.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::os(ec.value()));
  co_return Status{};
}

namespace {

// One connection; with `set`, it belongs to a serving loop that may shut down meanwhile.
asio::awaitable<Status> serve_connection(tcp::socket stream, const vantu_assets::Archive& archive,
                                         ConnectionLimits limits, std::shared_ptr<Connections> set) {
  auto deadline = std::make_shared<Deadline>(stream);
  boost::system::error_code ec;
  if (set && !set->add(deadline)) {
    stream.close(ec);
    co_return Status{};
  }
  Membership member(set, deadline);
  std::array<char, kReadBuffer> buf;

  // One read: whatever has arrived is the request. A peer that sends nothing within the bound,
  // or closes first, is closed without an answer; so is one still silent when the server stops.
  deadline->waiting = true;
  deadline->arm(limits.read);
  const std::size_t got = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  deadline->disarm();
  deadline->waiting = false;
  if (deadline->expired || ec == asio::error::eof || (!ec && got == 0)) {
    stream.close(ec);
    co_return Status{};
  }
  if (ec) {
    const int code = ec.value();
    stream.close(ec);
    co_return fail(Error::os(code));
  }

  const std::string path = request_path(std::string_view(buf.data(), got));
  const Response r = resolve(archive, path);
  if (Status w = co_await write_response(stream, r.status, r.content_type, r.body); !w) {
    stream.close(ec);
    co_return w;
  }

  // Closing on unread request bytes would reset the connection and could destroy the response
  // in the peer's receive queue: half-close, then discard what is still in flight for a moment.
  stream.shutdown(tcp::socket::shutdown_send, ec);
  deadline->waiting = true;
  deadline->arm(limits.drain);
  std::size_t drained = 0;
  // A server that stopped while this response was written waits no longer for the peer.
  while (!deadline->expired && !deadline->stopping && drained < kDrainLimit) {
    const std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    drained += n;
  }
  deadline->disarm();
  deadline->waiting = false;
  stream.close(ec);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> handle_connection(tcp::socket stream, const vantu_assets::Archive& archive,
                                          ConnectionLimits limits) {
  co_return co_await serve_connection(std::move(stream), archive, limits, nullptr);
}

}  // namespace vantu::main_linux::docs

namespace vantu::main_linux::docs {
namespace {

// How long a shutdown waits for responses still being written.
constexpr std::chrono::milliseconds kShutdownGrace{5000};

// Accepts until accepting fails or the loop is cancelled. Connections run on the workers, each on
// its own strand (its deadline and its I/O never run at once); they share only the immutable
// archive.
asio::awaitable<Status> accept_loop(tcp::acceptor& acceptor, asio::io_context& io, const vantu_assets::Archive& archive,
                                    std::shared_ptr<Connections> set) {
  boost::system::error_code ec;
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error::os(ec.value()));
    auto sx = s.get_executor();
    asio::co_spawn(
        sx,
        [](tcp::socket sock, const vantu_assets::Archive& a, std::shared_ptr<Connections> c) -> asio::awaitable<void> {
          Status st = co_await serve_connection(std::move(sock), a, ConnectionLimits{}, std::move(c));
          if (!st) log::warn(kTarget, "doc request failed", {{"error", st.error().one_line()}});
        }(std::move(s), archive, set),
        asio::detached);
  }
}

}  // namespace
}  // namespace vantu::main_linux::docs

boost::asio::awaitable<vantu::Status> vantu::main_linux::docs::serve_on(boost::asio::io_context& io) {
  using namespace vantu::main_linux::docs;
  const vantu_assets::Archive& archive = vantu_assets::docs_archive();
  if (archive.empty()) {
    log::warn(kTarget,
              "the documentation archive is empty: build the documentation site before the program so that it "
              "gets embedded; every request gets the built-in page");
  }

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(Error::os(ec.value()));
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return fail(Error::os(ec.value()));

  // Held before the URL is shown, so that Ctrl-C from then on stops the server in order.
  asio::signal_set signals(ex);
  signals.add(SIGINT, ec);
  if (ec) co_return fail(Error(ec.message()).context("failed to register SIGINT handler"));
  signals.add(SIGTERM, ec);
  if (ec) co_return fail(Error(ec.message()).context("failed to register SIGTERM handler"));

  const std::string addr = fmt::format("{}:{}", bound.address().to_string(), bound.port());
  log::info(kTarget, fmt::format("vantu doc server listening — http://{}/", addr), {{"addr", addr}});

  auto set = std::make_shared<Connections>(ex);
  auto [order, loop_ex, loop_status, sig_ec, signo] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, accept_loop(acceptor, io, archive, set), asio::deferred), signals.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)sig_ec;
  if (loop_ex) std::rethrow_exception(loop_ex);
  if (order[0] == 0) co_return loop_status;

  // A signal: no new connection, the silent ones closed, the responses under way finished.
  log::info(kTarget, signo == SIGINT ? "Received SIGINT, shutting down" : "Received SIGTERM, shutting down");
  acceptor.close(ec);
  // A second signal ends the wait for those responses.
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, set->stop(kShutdownGrace), asio::deferred),
                                                   signals.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return Status{};
}
