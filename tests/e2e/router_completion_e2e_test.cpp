// The completion road end to end: a real `vantu start` store, fake vLLM servers (one leaning to
// prefill, one to decode) and `vantu router` as a child process whose VANTU_CONFIG names the store
// over TCP, driven with curl and a raw socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/src/engine/engine.hpp"
#include "router/src/http_test_util.hpp"
#include "tests/e2e/e2e_ports.hpp"
#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/router_child.hpp"
#include "tests/fakes/fake_vllm/fake_kv_events.hpp"
#include "tests/fakes/fake_vllm/fake_vllm.hpp"

namespace {

using namespace std::chrono_literals;
using vantu_fakes::FakeVllm;
using vantu_fakes::Marker;
using vantu_fakes::VllmScript;

using vantu::e2e::Curl;
using vantu::e2e::curl;
using vantu::e2e::eventually;
using vantu::e2e::free_port;

// One request log line (the router logs JSON lines when not on a terminal), by its fields.
struct Line {
  std::string text;
  std::string field(const std::string& name) const {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.contains("fields") || !doc["fields"].contains(name)) return "<absent>";
    const auto& v = doc["fields"][name];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
};

// A router child whose client configuration names the store at `store_address` over TCP.
class Router {
 public:
  Router(std::vector<std::string> args, const std::string& store_address)
      : config_dir_(make_config(store_address)), port_(free_port()), base_("http://127.0.0.1:" + std::to_string(port_)),
        child_(with_listen(std::move(args), port_), {"VANTU_CONFIG=" + config_dir_ + "/client.yaml", "NO_COLOR=1"}) {}
  ~Router() { std::filesystem::remove_all(config_dir_); }
  bool up(std::size_t servers) {
    bool listening = eventually([&] { return log().find("vantu router listening") != std::string::npos; }, 30s);
    if (!listening) return false;
    return eventually([&] {
      auto m = curl(base_ + "/metrics").out;
      std::size_t n = 0;
      for (auto p = m.find("vantu_router_server_healthy{"); p != std::string::npos; p = m.find("vantu_router_server_healthy{", p + 1))
        if (m.compare(m.find('}', p) + 1, 3, " 1\n") == 0) ++n;
      return n == servers;
    });
  }
  std::string log() const { return child_.log(); }
  const std::string& base() const { return base_; }
  std::uint16_t port() const { return port_; }
  std::size_t count(std::string_view needle) const { return child_.count(needle); }
  std::vector<Line> records() const {
    std::vector<Line> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line))
      if (line.find("\"target\":\"vantu_router::request\"") != std::string::npos) out.push_back({line});
    return out;
  }
  // Waits for the n-th record (1-based) and returns it.
  Line record(std::size_t n) const {
    eventually([&] { return records().size() >= n; });
    auto r = records();
    return r.size() >= n ? r[n - 1] : Line{};
  }
  std::string metric(const std::string& series) const {
    auto m = curl(base_ + "/metrics").out;
    auto p = m.find("\n" + series + " ");
    if (p == std::string::npos) return "<absent>";
    p += 1;
    auto e = m.find('\n', p);
    return m.substr(p + series.size() + 1, e - p - series.size() - 1);
  }

 private:
  static std::string make_config(const std::string& store_address) {
    char tmpl[] = "/tmp/router_completion_e2e_XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/client.yaml") << "servers: [\"" << store_address << "\"]\ntransport: tcp\nrdma_devices: []\n";
    return dir;
  }
  static std::vector<std::string> with_listen(std::vector<std::string> args, std::uint16_t port) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    return args;
  }

  std::string config_dir_;
  std::uint16_t port_;
  std::string base_;
  vantu::e2e::RouterChild child_;
};

std::string long_prompt_body(bool stream = false) {
  return std::string(R"({"model":"m","prompt":")") + std::string(8192, 'a') + R"(","max_tokens":16,"stream":)" +
         (stream ? "true" : "false") + "}";
}

std::string post(const Router& r, const std::string& body, const std::string& extra = "") {
  std::ofstream("/tmp/router_completion_body_" + std::to_string(::getpid())) << body;
  return "-X POST -H 'content-type: text/plain' " + extra + " --data-binary @/tmp/router_completion_body_" +
         std::to_string(::getpid()) + " " + r.base() + "/v1/completions";
}

class Store {
 public:
  Store() {
    std::string why;
    server_ = vantu::e2e::E2eServer::start({}, &why);
    EXPECT_TRUE(server_) << why;
  }
  bool ok() const { return server_ != nullptr; }
  std::string address() const { return server_->address(); }
  // Whether the store still holds `key`.
  bool holds(const std::string& key) {
    if (!engine_) {
      vantu_client::engine::PluginConfig c;
      c.servers = {address()};
      c.bind_addresses = {std::nullopt};
      c.rdma_devices = {};
      c.transport = vantu_client::engine::TransportMode::Tcp;
      auto e = vantu_client::engine::Engine::create(std::move(c));
      if (!e) return true;
      engine_ = *e;
    }
    auto v = engine_->get(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    return !v || v->has_value();
  }

 private:
  std::unique_ptr<vantu::e2e::E2eServer> server_;
  std::shared_ptr<vantu_client::engine::Engine> engine_;
};

// Prefill fake first (the pool leans its first server to prefill), then decode.
struct Rig {
  Store store;
  std::unique_ptr<FakeVllm> prefill;
  std::unique_ptr<FakeVllm> decode;
  std::unique_ptr<Router> router;
  explicit Rig(std::vector<std::string> args) {
    if (!store.ok()) return;
    prefill = std::make_unique<FakeVllm>("127.0.0.1", 0, store.address());
    decode = std::make_unique<FakeVllm>("127.0.0.1", 0, store.address());
    std::vector<std::string> all = {"--server", prefill->url(), "--server", decode->url(), "--aggregate-below", "0",
                                    "--health-interval", "60", "--scrape-interval", "60"};
    all.insert(all.end(), args.begin(), args.end());
    router = std::make_unique<Router>(all, store.address());
  }
};

TEST(RouterCompletionE2e, SplitHandOffOutcomesAndForwardedHeaders) {
  // Outcomes that end on a marker wait for it under the default hand-off time-out, so that a
  // loaded machine cannot turn them into time-outs; the time-out itself has a router of its own.
  Rig rig({});
  ASSERT_TRUE(rig.store.ok());
  Router& r = *rig.router;
  ASSERT_TRUE(r.up(2)) << r.log();

  // Split with the marker "ok": the marker is consumed.
  auto c = curl("-w '|%{http_code}' " +
                post(r, long_prompt_body(), "-H 'authorization: Bearer T' -H 'x-request-id: rid-1' -H 'cookie: c=1' -A agent"));
  EXPECT_NE(c.out.find("Hello world!"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("|200"), std::string::npos) << c.out;
  Line ok = r.record(1);
  EXPECT_EQ(ok.field("decision"), "split") << r.log();
  EXPECT_EQ(ok.field("handoff"), "ok") << ok.text;
  EXPECT_EQ(ok.field("status"), "200");
  EXPECT_EQ(ok.field("completed"), "true");
  EXPECT_EQ(ok.field("request_id"), "rid-1");
  EXPECT_EQ(ok.field("est_tokens"), "2048");
  EXPECT_EQ(ok.field("prefill"), rig.prefill->url());
  EXPECT_EQ(ok.field("decode"), rig.decode->url());
  const std::string id = ok.field("handoff_id");
  EXPECT_EQ(id.size(), 32u);
  ASSERT_EQ(rig.prefill->markers().size(), 1u);
  EXPECT_EQ(rig.prefill->markers()[0], "vantu-vllm/handoff/" + id);
  EXPECT_FALSE(rig.store.holds("vantu-vllm/handoff/" + id));

  // What each side received.
  auto pre = rig.prefill->received("/v1/completions");
  auto dec = rig.decode->received("/v1/completions");
  ASSERT_EQ(pre.size(), 1u);
  ASSERT_EQ(dec.size(), 1u);
  auto pj = nlohmann::json::parse(pre[0].body);
  EXPECT_EQ(pj["max_tokens"], 1);
  EXPECT_EQ(pj["stream"], false);
  EXPECT_EQ(pj["kv_transfer_params"]["vantu_handoff_id"], id);
  auto dj = nlohmann::json::parse(dec[0].body);
  EXPECT_EQ(dj["max_tokens"], 16);
  EXPECT_EQ(dj["kv_transfer_params"]["vantu_handoff_consumer"], true);
  for (const auto* got : {&pre[0], &dec[0]}) {
    EXPECT_EQ(got->header("authorization"), "Bearer T");
    EXPECT_EQ(got->header("x-request-id"), "rid-1");
    EXPECT_EQ(got->header("content-type"), "application/json");
    EXPECT_FALSE(got->header("cookie"));
    EXPECT_FALSE(got->header("user-agent"));
  }

  // A marker saying the stores did not complete.
  rig.prefill->script([](VllmScript& s) { s.marker = Marker::NotOk; });
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + post(r, long_prompt_body())).out, "200");
  EXPECT_EQ(r.record(2).field("handoff"), "partial");

  // Refusals before a decision leave no record.
  EXPECT_EQ(curl("-w '|%{http_code}' " + post(r, "[1,2]")).out,
            R"({"error":{"code":400,"message":"request body must be a JSON object","type":"router_error"}}|400)");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + post(r, "{} x")).out, "400");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + post(r, "{}  \n")).out, "200");  // short: whole run
  EXPECT_EQ(r.record(3).field("decision"), "aggregated_short");
  EXPECT_EQ(r.records().size(), 3u);
  EXPECT_EQ(r.metric("vantu_router_server_inflight{server=\"" + rig.decode->url() + "\"}"), "0");
  EXPECT_EQ(r.metric("vantu_router_prefill_tokens_pending"), "0");

  // No marker: the wait ends at the deadline and decode still answers.
  Router quick({"--server", rig.prefill->url(), "--server", rig.decode->url(), "--aggregate-below", "0",
                "--health-interval", "60", "--scrape-interval", "60", "--handoff-timeout", "0.5"},
               rig.store.address());
  ASSERT_TRUE(quick.up(2)) << quick.log();
  rig.prefill->script([](VllmScript& s) { s.marker = Marker::None; });
  c = curl("-w '|%{http_code}' " + post(quick, long_prompt_body()));
  EXPECT_NE(c.out.find("Hello world!"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("|200"), std::string::npos) << c.out;
  Line t = quick.record(1);
  EXPECT_EQ(t.field("handoff"), "timeout") << quick.log();
  EXPECT_GE(std::stod(t.field("wait_s")), 0.45);
}

TEST(RouterCompletionE2e, StreamingRelayStallsAndUpstreamFailures) {
  Rig rig({"--decode-idle-timeout", "0.5", "--prefill-timeout", "0.5"});
  ASSERT_TRUE(rig.store.ok());
  Router& r = *rig.router;
  ASSERT_TRUE(r.up(2)) << r.log();

  // The first event reaches the client while the fake still holds the second.
  rig.decode->script([](VllmScript& s) { s.hold_after = 1; });
  {
    vantu_router::http::testing::RawClient raw(r.port());
    const std::string body = R"({"prompt":"hi","stream":true})";
    raw.send("POST /v1/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(raw.read_until("Hello")) << raw.buffer();
    EXPECT_EQ(raw.buffer().find("world"), std::string::npos);
    EXPECT_EQ(rig.decode->open_streams(), 1u);
    std::string head = raw.buffer().substr(0, raw.buffer().find("\r\n\r\n"));
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    rig.decode->release();
    ASSERT_TRUE(raw.read_until("[DONE]"));
    ASSERT_TRUE(raw.read_until("\r\n0\r\n\r\n"));
  }
  Line s = r.record(1);
  EXPECT_EQ(s.field("decision"), "aggregated_short");
  EXPECT_EQ(s.field("handoff"), "aggregated");
  EXPECT_EQ(s.field("completed"), "true");
  EXPECT_EQ(s.field("prefill"), "");
  EXPECT_NE(s.field("first_byte_s"), "<absent>");
  EXPECT_EQ(s.field("prefill_s"), "<absent>");

  // A decode server silent past the idle limit mid-stream: the client's connection is cut.
  rig.decode->script([](VllmScript& s) {
    s.hold_after.reset();
    s.stall_after = 1;
  });
  auto cut = curl("-N " + post(r, R"({"prompt":"hi","stream":true})"));
  EXPECT_TRUE(cut.exit_code == 18 || cut.exit_code == 56) << cut.exit_code;
  EXPECT_NE(cut.out.find("Hello"), std::string::npos);
  Line c = r.record(2);
  EXPECT_EQ(c.field("completed"), "false");
  EXPECT_EQ(c.field("status"), "200");
  EXPECT_EQ(r.count("decode stream failed"), 1u);

  // A decode 503 is relayed, streamed.
  rig.decode->script([](VllmScript& s) {
    s.stall_after.reset();
    s.status = 503;
  });
  auto busy = curl("-w '|%{http_code}' " + post(r, R"({"prompt":"hi"})"));
  EXPECT_EQ(busy.out, R"({"error":{"message":"scripted failure"}}|503)");
  Line b = r.record(3);
  EXPECT_EQ(b.field("status"), "503");
  EXPECT_EQ(b.field("completed"), "true");
  rig.decode->script([](VllmScript& s) { s.status = 200; });

  // A slow prefill ends at its total limit; a prefill answering 400 is relayed.
  rig.prefill->script([](VllmScript& s) { s.head_delay = 2s; });
  auto slow = curl("-w '|%{http_code}' " + post(r, long_prompt_body()));
  EXPECT_EQ(slow.out, R"({"error":{"code":504,"message":"prefill request failed","type":"router_error"}}|504)");
  Line sl = r.record(4);
  EXPECT_EQ(sl.field("status"), "504");
  EXPECT_EQ(sl.field("handoff"), "none");
  EXPECT_EQ(sl.field("completed"), "false");
  rig.prefill->script([](VllmScript& s) {
    s.head_delay = 0ms;
    s.status = 400;
  });
  auto refused = curl("-w '|%{http_code}' " + post(r, long_prompt_body()));
  EXPECT_EQ(refused.out, R"({"error":{"message":"scripted failure"}}|400)");
  EXPECT_EQ(r.record(5).field("handoff"), "none");
  EXPECT_EQ(r.record(5).field("status"), "400");

  // A prefill server that refuses connections (gone while the pool still lists it healthy).
  const std::string gone = rig.prefill->url();
  rig.prefill.reset();
  auto down = curl("-w '|%{http_code}' " + post(r, long_prompt_body()));
  EXPECT_EQ(down.out, R"({"error":{"code":502,"message":"prefill request failed","type":"router_error"}}|502)") << r.log();
  EXPECT_EQ(r.count("prefill call failed"), 2u);  // the slow one and this one
  EXPECT_EQ(r.metric("vantu_router_upstream_errors_total{role=\"prefill\"}"), "2");
  EXPECT_EQ(r.metric("vantu_router_server_inflight{server=\"" + gone + "\"}"), "0");
  EXPECT_EQ(r.metric("vantu_router_server_inflight{server=\"" + rig.decode->url() + "\"}"), "0");
  EXPECT_EQ(r.metric("vantu_router_prefill_tokens_pending"), "0");
}

TEST(RouterCompletionE2e, WithoutHandOffAndClientGoneDuringTheWait) {
  {
    Rig rig({"--no-handoff"});
    ASSERT_TRUE(rig.store.ok());
    Router& r = *rig.router;
    ASSERT_TRUE(r.up(2)) << r.log();
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + post(r, long_prompt_body())).out, "200");
    Line off = r.record(1);
    EXPECT_EQ(off.field("decision"), "split");
    EXPECT_EQ(off.field("handoff"), "off");
    EXPECT_EQ(off.field("handoff_id"), "");
    // The decode call gets the client's body unchanged.
    auto dec = rig.decode->received("/v1/completions");
    ASSERT_EQ(dec.size(), 1u);
    EXPECT_EQ(dec[0].body, long_prompt_body());
    EXPECT_TRUE(rig.prefill->markers().empty());
  }
  {
    Rig rig({"--handoff-timeout", "30"});
    ASSERT_TRUE(rig.store.ok());
    Router& r = *rig.router;
    ASSERT_TRUE(r.up(2)) << r.log();
    rig.prefill->script([](VllmScript& s) { s.marker = Marker::None; });
    auto gone = curl("--max-time 1 " + post(r, long_prompt_body()));
    EXPECT_EQ(gone.exit_code, 28);
    Line l = r.record(1);
    EXPECT_EQ(l.field("completed"), "false") << l.text;
    EXPECT_EQ(l.field("status"), "0");
    EXPECT_EQ(l.field("handoff"), "none");
    EXPECT_EQ(r.metric("vantu_router_server_inflight{server=\"" + rig.decode->url() + "\"}"), "0");
    EXPECT_EQ(r.metric("vantu_router_server_inflight{server=\"" + rig.prefill->url() + "\"}"), "0");
    EXPECT_EQ(r.metric("vantu_router_prefill_tokens_pending"), "0");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.records().size(), 1u);
    EXPECT_TRUE(rig.decode->received("/v1/completions").empty());  // decode never called

    // Gone during the prefill: the same, once.
    rig.prefill->script([](VllmScript& s) { s.head_delay = 1500ms; });
    EXPECT_EQ(curl("--max-time 0.5 " + post(r, long_prompt_body())).exit_code, 28);
    Line p = r.record(2);
    EXPECT_EQ(p.field("completed"), "false") << p.text;
    EXPECT_EQ(p.field("status"), "0");
    EXPECT_EQ(r.metric("vantu_router_server_inflight{server=\"" + rig.decode->url() + "\"}"), "0");
    EXPECT_EQ(r.metric("vantu_router_server_inflight{server=\"" + rig.prefill->url() + "\"}"), "0");
    EXPECT_EQ(r.metric("vantu_router_prefill_tokens_pending"), "0");
    EXPECT_EQ(r.count("prefill call failed"), 0u);
    std::this_thread::sleep_for(1500ms);  // past the prefill's own end: still one record
    EXPECT_EQ(r.records().size(), 2u);
  }
}

}  // namespace

namespace {

// A port free on both loopback addresses (the event ports are one setting for every server).
std::uint16_t free_port_both(std::uint16_t except = 0) {
  for (int i = 0; i < 400; ++i) {
    const std::uint16_t p = static_cast<std::uint16_t>(20000 + (::getpid() * 31 + i * 211) % 30000);
    if (p == except || !vantu::e2e::port_free(p)) continue;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(p);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return p;
  }
  return 0;
}

TEST(RouterCompletionE2e, KvEventsSteerToTheServerHoldingThePrompt) {
  const std::uint16_t pub = free_port_both();
  const std::uint16_t replay = free_port_both(pub);
  ASSERT_NE(pub, 0);
  // Each fake on its own loopback address, with its event endpoints there.
  FakeVllm a("127.0.0.1"), b("::1");
  vantu_fakes::FakeKvPublisher a_events("127.0.0.1", pub, replay), b_events("::1", pub, replay);
  Router r({"--server", a.url(), "--server", b.url(), "--no-handoff", "--kv-events", "--kv-events-port", std::to_string(pub),
            "--kv-events-replay-port", std::to_string(replay), "--min-prefill-tokens", "8", "--aggregate-below", "0",
            "--health-interval", "0.2", "--scrape-interval", "60"},
           "127.0.0.1:1");
  ASSERT_TRUE(r.up(2)) << r.log();
  ASSERT_TRUE(a_events.wait_subscribers(1, 10s));
  ASSERT_TRUE(b_events.wait_subscribers(1, 10s));

  // Three blocks of four tokens on A.
  std::vector<std::uint32_t> prompt(12);
  for (std::uint32_t i = 0; i < 12; ++i) prompt[i] = 100 + i;
  a_events.publish({vantu_fakes::KvEventSpec::stored({11, 12, 13}, prompt, 4)});
  const std::string a_blocks = "vantu_router_kv_indexed_blocks{server=\"" + a.url() + "\"}";
  ASSERT_TRUE(eventually([&] { return r.metric(a_blocks) == "3"; })) << curl(r.base() + "/metrics").out;
  EXPECT_EQ(r.metric("vantu_router_kv_indexed_blocks{server=\"" + b.url() + "\"}"), "0");

  // The prompt as token ids runs whole on A; another prompt is split.
  nlohmann::json body = {{"model", "m"}, {"prompt", prompt}, {"max_tokens", 4}};
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + post(r, body.dump())).out, "200");
  Line kv = r.record(1);
  EXPECT_EQ(kv.field("decision"), "aggregated_kv") << kv.text;
  EXPECT_EQ(kv.field("decode"), a.url());
  EXPECT_EQ(kv.field("est_tokens"), "12");
  body["prompt"] = std::vector<std::uint32_t>(12, 7);
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + post(r, body.dump())).out, "200");
  EXPECT_EQ(r.record(2).field("decision"), "split");
  EXPECT_TRUE(a.received("/tokenize").empty());  // token ids in the prompt need no tokenize call

  // A failing its health check: both of its series go and its subscriber leaves.
  a.script([](VllmScript& s) { s.health = 500; });
  const std::string a_lag = "vantu_router_kv_event_lag_seconds{server=\"" + a.url() + "\"}";
  EXPECT_TRUE(eventually([&] { return r.metric(a_blocks) == "<absent>" && r.metric(a_lag) == "<absent>"; }))
      << curl(r.base() + "/metrics").out;
  EXPECT_TRUE(a_events.wait_subscribers(0, 10s));
  EXPECT_EQ(b_events.subscribers(), 1u);
}

}  // namespace
