/*
 * Runs a scripted imitation of vLLM's HTTP API on its own Asio threads, using the router's HTTP
 * server code. Each handler works from a copy of the script taken under the mutex, so a test can
 * change the script while requests are in progress. Probe routes wait in short steps and then
 * answer from the current script; completion requests are recorded and end as an error, a handoff
 * answer with an optional store marker, plain JSON or a paced stream. Streams may pause on gates,
 * which are channels that get closed rather than sent to. Shutdown first frees everything that
 * waits, then lets connections end, and stops the loop last.
 */
#include "tests/fakes/fake_vllm/fake_vllm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/src/engine/config.hpp"
#include "client/src/engine/engine.hpp"
#include "router/src/http.hpp"
#include "router/src/http_server.hpp"

namespace vantu_fakes {

namespace asio = boost::asio;
namespace http = vantu_router::http;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

std::optional<std::string> Received::header(const std::string& name) const {
  // Names are compared exactly, and record() stores them in lower case, so the argument must be
  // lower case too. The first match wins when a header repeats.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

namespace {

// Closed by release(): every stream held on it goes on.
struct Gate {
  // Nothing is ever sent on the channel. Closing it completes all pending receives with an error,
  // and later ones at once, which makes it a one-time broadcast.
  explicit Gate(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(error_code)> ch;
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// State shared by handlers, streams and the test's thread. The mutex guards the script, the
// recorded lists, the current gate and the engine pointer; the address, store and executor are set
// before the threads start.
struct FakeVllm::Impl : std::enable_shared_from_this<FakeVllm::Impl> {
  asio::any_io_executor ex;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> store;

  mutable std::mutex mu;
  VllmScript script;
  std::vector<Received> received;
  std::vector<std::string> markers;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<Gate> stop;  // closed when the fake goes: stalled streams end
  std::shared_ptr<vantu_client::engine::Engine> engine;
  std::atomic<std::size_t> open_streams{0};
  std::atomic<bool> stopping{false};  // held probe answers give up

  // Returns a copy so that a coroutine gets one consistent script and holds no lock across a
  // co_await.
  VllmScript snapshot() const {
    std::lock_guard l(mu);
    return script;
  }
  std::shared_ptr<Gate> current_gate() {
    std::lock_guard l(mu);
    return gate;
  }

  void record(const http::Request& req) {
    Received r;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
    r.body = req.body;
    std::lock_guard l(mu);
    received.push_back(std::move(r));
  }

  // Blocking put of the marker; a failure is recorded as no marker.
  void write_marker(const std::string& id, Marker m) {
    // Without a store configured, a scripted marker is silently skipped.
    if (m == Marker::None || !store) return;
    std::shared_ptr<vantu_client::engine::Engine> e;
    {
      // The store client is built on the first marker, under the lock so that concurrent requests
      // share one. A failed build leaves the pointer empty, and the next marker tries again.
      std::lock_guard l(mu);
      if (!engine) {
        vantu_client::engine::PluginConfig c;
        c.servers = {*store};
        c.bind_addresses = {std::nullopt};
        c.rdma_devices = {};
        c.transport = vantu_client::engine::TransportMode::Tcp;
        auto built = vantu_client::engine::Engine::create(std::move(c));
        if (!built) {
          std::fprintf(stderr, "fake_vllm: no store client: %s\n", built.error().one_line().c_str());
          return;
        }
        engine = *built;
      }
      // Copying the pointer lets the blocking put below run without the lock, so other requests
      // can still read the script.
      e = engine;
    }
    const std::string key = "vantu-vllm/handoff/" + id;
    const std::string value = m == Marker::Ok ? R"({"ok":true})" : R"({"ok":false})";
    auto ok = e->put(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                     std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    if (!ok) {
      std::fprintf(stderr, "fake_vllm: marker put failed: %s\n", ok.error().one_line().c_str());
      return;
    }
    // Recorded after the put succeeded, so a key seen through markers() has already been accepted
    // by the store.
    std::lock_guard l(mu);
    markers.push_back(key);
  }

};

struct FakeVllm::Loop {
  asio::io_context io;
  // Keeps run() from returning while no work is pending, so the threads stay until the loop is
  // stopped.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<http::ConnectionWatch> watch;
  std::shared_ptr<const http::Routes> routes;
  std::vector<std::thread> threads;

  asio::awaitable<void> accept_loop() {
    while (true) {
      error_code ec;
      // Each accepted socket gets its own strand: the steps of one connection never overlap, while
      // different connections can run on different threads.
      auto strand = asio::make_strand(io);
      tcp::socket s = co_await acceptor->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in the destructor ends the loop here, as does any other accept error.
      if (ec) co_return;
      auto ex = s.get_executor();
      asio::co_spawn(ex, http::serve_connection(std::move(s), routes, watch->subscribe()), asio::detached);
    }
  }
};

namespace {

class ScriptStream final : public http::BodyStream {
 public:
  // The script is held by value, so later script changes do not affect a running stream. The
  // initializer reads the stop gate through f_, which must therefore stay declared before stop_.
  ScriptStream(std::shared_ptr<FakeVllm::Impl> f, VllmScript s, std::shared_ptr<Gate> gate)
      : f_(std::move(f)), s_(std::move(s)), gate_(std::move(gate)), stop_(f_->stop) {
    f_->open_streams.fetch_add(1);
  }
  ~ScriptStream() override { f_->open_streams.fetch_sub(1); }

  // Gives one chunk per call and an empty optional at the end. The index moves on only after the
  // gap, hold and stall checks, so it equals the number of pieces already handed out.
  asio::awaitable<vantu::Result<std::optional<std::string>>> next() override {
    auto ex = co_await asio::this_coro::executor;
    if (s_.stream_bytes > 0) {
      static const std::string block(65536, 'x');
      if (sent_ >= s_.stream_bytes) co_return std::optional<std::string>();
      // Byte mode ignores pieces and pauses: 70000 bytes come as 65536, then 4464, then the end.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), s_.stream_bytes - sent_));
      sent_ += n;
      co_return std::optional<std::string>(block.substr(0, n));
    }
    const std::size_t total = s_.pieces.size() + 1;  // the pieces, then [DONE]
    if (idx_ >= total) co_return std::optional<std::string>();
    // The gap falls between chunks, including before [DONE], but not ahead of the first one.
    if (idx_ > 0 && s_.piece_gap.count() > 0) {
      asio::steady_timer t(ex, s_.piece_gap);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return vantu::fail("cancelled");
    }
    // A value of 2 hands out two pieces and then waits; 0 holds back the first. The gate was taken
    // when the request arrived, so a release() that comes before this point still counts, as a
    // closed channel does not block.
    if (s_.hold_after && idx_ == *s_.hold_after && gate_) {
      auto [ec] = co_await gate_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // closed: released
    }
    // Waits on the stop gate, which release() does not touch, so a stalled stream ends with an
    // error only when the fake shuts down.
    if (s_.stall_after && idx_ == *s_.stall_after) {
      auto [ec] = co_await stop_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_return vantu::fail("stalled");
    }
    const std::size_t i = idx_++;
    if (i == s_.pieces.size()) co_return std::optional<std::string>("data: [DONE]\n\n");
    // dump() throws on invalid UTF-8, so each scripted piece must be valid by itself and must not
    // split a character.
    json ev = {{"object", "text_completion"}, {"choices", json::array({json{{"index", 0}, {"text", s_.pieces[i]}}})}};
    co_return std::optional<std::string>("data: " + ev.dump() + "\n\n");
  }

 private:
  std::shared_ptr<FakeVllm::Impl> f_;
  VllmScript s_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Gate> stop_;
  std::size_t idx_ = 0;
  std::uint64_t sent_ = 0;
};

// Holds a probe answer for the scripted delay and while the fake is silent, in short steps so
// that a change of script or the fake's end is seen; false when the fake is going away.
asio::awaitable<bool> probe_wait(std::weak_ptr<FakeVllm::Impl> weak) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::chrono::steady_clock::time_point> until;
  while (true) {
    // The strong reference lives only inside the block below, so a waiting probe does not keep the
    // state alive during its sleep.
    std::chrono::steady_clock::duration step{};
    {
      auto f = weak.lock();
      if (!f || f->stopping.load()) co_return false;
      const VllmScript s = f->snapshot();
      const auto now = std::chrono::steady_clock::now();
      // The deadline is fixed on the first pass; later delay changes do not move it for this
      // probe. A delay of 50 ms is waited as about 20, 20 and 10 ms.
      if (!until) until = now + s.probe_delay;
      if (!s.silent && now >= *until) co_return true;
      step = std::chrono::milliseconds(20);
      if (!s.silent) step = std::min(step, *until - now);
    }
    asio::steady_timer t(ex, step);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

// Applies a control body to the script; false for a body that is not an object of the known
// members with their types (nothing is changed then).
bool apply_control(FakeVllm::Impl& f, std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which fails the object
  // check.
  json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return false;
  // Changes gather in a copy that is stored after the last member passed. With
  // {"running":3,"health":99} the health value is out of range, so running keeps its old value as
  // well.
  VllmScript s = f.snapshot();
  for (const auto& [k, v] : body.items()) {
    if (k == "health" && v.is_number_unsigned() && v.get<std::uint64_t>() >= 100 && v.get<std::uint64_t>() <= 599)
      s.health = v.get<unsigned>();
    else if (k == "running" && v.is_number_unsigned()) s.running = v.get<std::uint64_t>();
    else if (k == "waiting" && v.is_number_unsigned()) s.waiting = v.get<std::uint64_t>();
    else if (k == "delay_ms" && v.is_number_unsigned()) s.probe_delay = std::chrono::milliseconds(v.get<std::uint64_t>());
    else if (k == "silent" && v.is_boolean()) s.silent = v.get<bool>();
    else if (k == "models" && v.is_array()) {
      // An empty array is accepted and makes /v1/models list nothing, unlike an unset list, which
      // falls back to the single model name.
      std::vector<std::string> ids;
      for (const auto& id : v) {
        if (!id.is_string()) return false;
        ids.push_back(id.get<std::string>());
      }
      s.models = std::move(ids);
    } else return false;
  }
  std::lock_guard l(f.mu);
  f.script = std::move(s);
  return true;
}

asio::awaitable<http::Response> completion(std::shared_ptr<FakeVllm::Impl> f, std::unique_ptr<http::Request> boxed) {
  const http::Request& req = *boxed;
  // Recorded before any delay, so a test can see the request while its answer is still pending.
  // Script and gate are also fixed here, so changes during the head delay affect later requests
  // only.
  f->record(req);
  const VllmScript s = f->snapshot();
  auto gate = f->current_gate();
  auto ex = co_await asio::this_coro::executor;
  if (s.head_delay.count() > 0) {
    asio::steady_timer t(ex, s.head_delay);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return http::Response::empty(500);
  }
  // A body that does not parse is not refused; it counts as one without handoff or stream options.
  json body = json::parse(req.body, nullptr, false);
  std::optional<std::string> handoff_id;
  if (body.is_object()) {
    auto kv = body.find("kv_transfer_params");
    if (kv != body.end() && kv->is_object()) {
      auto id = kv->find("vantu_handoff_id");
      if (id != kv->end() && id->is_string()) handoff_id = id->get<std::string>();
    }
  }
  // Checked ahead of the handoff, so a scripted failure writes no marker.
  if (s.status < 200 || s.status > 299) co_return http::Response::text(s.status, s.error_body, "application/json");
  if (handoff_id) {
    // Without a delay the marker is put before the answer is returned, so the client can find it
    // at once. With a delay the answer does not wait, and the marker follows from a separate
    // coroutine.
    if (s.marker_delay.count() == 0) {
      f->write_marker(*handoff_id, s.marker);
    } else {
      // This coroutine may finish before the timer fires, so the lambda owns copies of the id and
      // settings and a strong reference to the state.
      auto later = [f, id = *handoff_id, m = s.marker, d = s.marker_delay]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        f->write_marker(id, m);
      };
      asio::co_spawn(f->ex, later, asio::detached);
    }
    co_return http::Response::text(200, R"({"object":"text_completion","choices":[{"index":0,"text":"x"}]})",
                                   "application/json");
  }
  const bool stream = body.is_object() && body.value("stream", false);
  // A byte-count script always streams, even when the request did not ask for it. Otherwise the
  // pieces are joined into one text.
  if (!stream && s.stream_bytes == 0) {
    std::string text;
    for (const auto& p : s.pieces) text += p;
    json out = {{"object", "text_completion"}, {"choices", json::array({json{{"index", 0}, {"text", text}}})}};
    co_return http::Response::text(200, out.dump(), "application/json");
  }
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.stream = std::make_shared<ScriptStream>(f, s, gate);
  co_return r;
}

}  // namespace

FakeVllm::FakeVllm(std::string host, std::uint16_t port, std::optional<std::string> store, int threads)
    : impl_(std::make_shared<Impl>()), loop_(std::make_unique<Loop>()) {
  // Everything is set up before the threads start at the end, so no handler can meet half-built
  // state. The host must be a numeric address, since make_address throws on a name.
  Impl& f = *impl_;
  Loop& l = *loop_;
  f.ex = l.io.get_executor();
  f.host = host;
  f.store = std::move(store);
  f.gate = std::make_shared<Gate>(f.ex);
  f.stop = std::make_shared<Gate>(f.ex);
  l.watch = std::make_unique<http::ConnectionWatch>(f.ex);
  l.acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(l.io), tcp::endpoint(asio::ip::make_address(host), port));
  // Read back from the socket, because a requested port of 0 is replaced by a free one at bind.
  f.port = l.acceptor->local_endpoint().port();
  // Child processes the test starts later must not inherit the listener and keep the port open.
  ::fcntl(l.acceptor->native_handle(), F_SETFD, FD_CLOEXEC);

  auto routes = std::make_shared<http::Routes>();
  // Handlers hold the state weakly, so the routes do not extend its life; a handler that finds it
  // gone answers 503 or falls back to defaults.
  std::weak_ptr<Impl> weak = impl_;
  routes->add("GET", "/health", [weak](http::Request) -> asio::awaitable<http::Response> {
    if (!co_await probe_wait(weak)) co_return http::Response::empty(503);
    auto f = weak.lock();
    // The script is read again after the wait, so a health change made while the probe was held
    // shows in its answer.
    co_return http::Response::text(f ? f->snapshot().health : 503, "");
  });
  routes->add("GET", "/v1/models", [weak](http::Request) -> asio::awaitable<http::Response> {
    if (!co_await probe_wait(weak)) co_return http::Response::empty(503);
    auto f = weak.lock();
    const VllmScript s = f ? f->snapshot() : VllmScript{};
    json data = json::array();
    for (const auto& id : s.models.value_or(std::vector<std::string>{s.model})) data.push_back(json{{"id", id}, {"object", "model"}});
    json out = {{"object", "list"}, {"data", std::move(data)}};
    co_return http::Response::text(200, out.dump(), "application/json");
  });
  routes->add("POST", "/fake/control", [weak](http::Request req) -> asio::awaitable<http::Response> {
    auto f = weak.lock();
    if (!f) co_return http::Response::empty(503);
    if (!apply_control(*f, req.body)) co_return http::Response::text(400, "bad control body\n");
    co_return http::Response::empty(204);
  });
  routes->add("GET", "/metrics", [weak](http::Request) -> asio::awaitable<http::Response> {
    if (!co_await probe_wait(weak)) co_return http::Response::empty(503);
    auto f = weak.lock();
    VllmScript s = f ? f->snapshot() : VllmScript{};
    // Doubled braces are literal ones in fmt, giving for example
    // vllm:num_requests_running{model_name="m"} 3.
    co_return http::Response::text(200, fmt::format("# TYPE vllm:num_requests_running gauge\n"
                                                    "vllm:num_requests_running{{model_name=\"{}\"}} {}\n"
                                                    "vllm:num_requests_waiting{{model_name=\"{}\"}} {}\n",
                                                    s.model, s.running, s.model, s.waiting));
  });
  routes->add("POST", "/tokenize", [weak](http::Request req) -> asio::awaitable<http::Response> {
    auto f = weak.lock();
    if (!f) co_return http::Response::empty(503);
    f->record(req);
    VllmScript s = f->snapshot();
    json body = json::parse(req.body, nullptr, false);
    std::vector<std::uint32_t> tokens = s.tokens;
    // Scripted tokens win. Otherwise every fourth byte of the prompt, from the first, becomes a
    // token: "abcdefghi" gives 97, 101, 105. The same prompt thus always gets the same tokens, and
    // a shared prefix gives shared leading tokens.
    if (tokens.empty() && body.is_object() && body.contains("prompt") && body["prompt"].is_string()) {
      const std::string& p = body["prompt"].get_ref<const std::string&>();
      for (std::size_t i = 0; i < p.size(); i += 4) tokens.push_back(static_cast<std::uint32_t>(p[i]));
    }
    json out = {{"count", tokens.size()}, {"max_model_len", 32768}, {"tokens", tokens}};
    co_return http::Response::text(200, out.dump(), "application/json");
  });
  for (const char* path : {"/v1/completions", "/v1/chat/completions"}) {
    routes->add("POST", path, [weak](http::Request req) -> asio::awaitable<http::Response> {
      auto f = weak.lock();
      if (!f) co_return http::Response::empty(503);
      auto boxed = std::make_unique<http::Request>(std::move(req));
      co_return co_await completion(f, std::move(boxed));
    });
  }
  l.routes = routes;
  // Runs on the acceptor's strand, where the destructor also posts the close, so the two never
  // touch the acceptor at once.
  asio::co_spawn(l.acceptor->get_executor(), [&l]() { return l.accept_loop(); }, asio::detached);
  // At least one thread is needed, as no handler runs without one.
  for (int i = 0; i < threads; ++i) l.threads.emplace_back([&l] { l.io.run(); });
}

FakeVllm::~FakeVllm() {
  Loop& l = *loop_;
  // Waiters are freed before connections are asked to end: the flag stops held probes, release()
  // frees held streams and the stop gate ends stalled ones. Otherwise their connections could not
  // finish. This must not run on a loop thread, which would wait for and join itself.
  impl_->stopping = true;
  release();
  impl_->stop->ch.close();
  asio::post(l.acceptor->get_executor(), [&l] {
    error_code ec;
    l.acceptor->close(ec);
  });
  // Connections end while the loop still runs: work left in a stopped loop is never destroyed.
  l.watch->signal();
  {
    std::promise<void> done;
    auto closed = done.get_future();
    asio::co_spawn(
        l.io, [&l]() -> asio::awaitable<void> { co_await l.watch->all_closed(); },
        [&done](std::exception_ptr) { done.set_value(); });
    // The wait is bounded, so a connection that does not end delays the shutdown by at most ten
    // seconds and is reported instead of hanging the test.
    if (closed.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      std::fprintf(stderr, "fake_vllm: connections left open: %zu\n", l.watch->receivers());
  }
  l.io.stop();
  for (auto& t : l.threads) t.join();
  {
    std::lock_guard g(impl_->mu);
    impl_->gate.reset();  // their channels belong to the loop
    impl_->stop.reset();
  }
  // Destroying the loop destroys the work still pending in it, and with it its hold on the state.
  loop_.reset();
}

std::string FakeVllm::url() const {
  const std::string& h = impl_->host;
  if (h.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", h, impl_->port);
  return fmt::format("http://{}:{}", h, impl_->port);
}
std::uint16_t FakeVllm::port() const { return impl_->port; }
const std::string& FakeVllm::host() const { return impl_->host; }

void FakeVllm::script(const std::function<void(VllmScript&)>& change) {
  // The callback runs with the mutex held, so it must change only its argument; calling current(),
  // received() or release() from it would lock the same mutex again.
  std::lock_guard l(impl_->mu);
  change(impl_->script);
}

VllmScript FakeVllm::current() const { return impl_->snapshot(); }

void FakeVllm::release() {
  std::shared_ptr<Gate> old;
  {
    std::lock_guard l(impl_->mu);
    // A new gate is installed before the old one closes, so requests arriving afterwards are held
    // again until the next release. Closing happens outside the lock.
    old = std::move(impl_->gate);
    impl_->gate = std::make_shared<Gate>(impl_->ex);
  }
  if (old) old->ch.close();
}

std::vector<Received> FakeVllm::received() const {
  std::lock_guard l(impl_->mu);
  return impl_->received;
}

std::vector<Received> FakeVllm::received(const std::string& path) const {
  std::vector<Received> out;
  // Iterates over a copy, so moving entries out leaves the stored list intact.
  for (auto& r : received())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

void FakeVllm::clear_received() {
  std::lock_guard l(impl_->mu);
  impl_->received.clear();
}

std::vector<std::string> FakeVllm::markers() const {
  std::lock_guard l(impl_->mu);
  return impl_->markers;
}

// Counts stream objects that still exist, so it drops when the server lets go of a stream, not
// when its last chunk was produced.
std::size_t FakeVllm::open_streams() const { return impl_->open_streams.load(); }

bool FakeVllm::pin_threads(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Numbers outside the set's range are skipped. If none remain, the empty mask makes the system
  // call fail and the result is false.
  for (int c : cpus)
    if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
  bool ok = true;
  // The call stands before "&& ok" so that every thread is tried even after one has failed.
  for (auto& t : loop_->threads) ok = pthread_setaffinity_np(t.native_handle(), sizeof set, &set) == 0 && ok;
  return ok;
}

}  // namespace vantu_fakes
