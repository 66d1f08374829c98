// A stand-in for a vLLM server, for the router's tests and benchmarks: the HTTP calls the router
// makes (health, models, load, tokenize, completions streamed or whole) with scripted delays,
// stalls and statuses, a record of what it received, and a prefill that writes the hand-off
// marker into a real store through the client engine. Only the behaviour the router relies on
// is modelled; nothing of vLLM itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantu_fakes {

enum class Marker { Ok, NotOk, None };

// What the fake answers; every field may be changed while it runs.
struct VllmScript {
  unsigned health = 200;
  std::string model = "m";
  std::uint64_t running = 0;
  std::uint64_t waiting = 0;
  // The pool's probes (health, models, metrics): a listed set of ids replaces `model` (empty:
  // `data: []`); each answer comes `probe_delay` late, or not at all while `silent`.
  std::optional<std::vector<std::string>> models;
  std::chrono::milliseconds probe_delay{0};
  bool silent = false;

  // Completion answers (prefill calls included).
  unsigned status = 200;            // not 2xx: this status with `error_body`
  std::string error_body = R"({"error":{"message":"scripted failure"}})";
  std::chrono::milliseconds head_delay{0};  // before the answer head
  std::vector<std::string> pieces = {"Hello", " world", "!"};  // one SSE event each when streaming
  std::chrono::milliseconds piece_gap{0};
  std::optional<std::size_t> hold_after;   // after this many events, wait for release()
  std::optional<std::size_t> stall_after;  // after this many events, send nothing more
  std::uint64_t stream_bytes = 0;           // > 0: a streamed answer of this many bytes instead
  // Prefill calls (those carrying a hand-off id).
  Marker marker = Marker::Ok;
  std::chrono::milliseconds marker_delay{0};

  // Tokenize answer; empty: one token per four bytes of the prompt.
  std::vector<std::uint32_t> tokens;
};

struct Received {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// `POST /fake/control` takes a JSON object whose members change the script of a running fake
// from outside its process: "health" (status), "models" (ids), "running" and "waiting" (load),
// "delay_ms" (probe delay) and "silent" (bool). Absent members stay; 204, or 400 for a bad body.
class FakeVllm {
 public:
  // Serves on host:port (0: a free port). With `store`, prefill calls write their hand-off marker
  // into that `vantu start` server over TCP.
  explicit FakeVllm(std::string host = "127.0.0.1", std::uint16_t port = 0, std::optional<std::string> store = std::nullopt,
                    int threads = 2);
  ~FakeVllm();
  FakeVllm(const FakeVllm&) = delete;
  FakeVllm& operator=(const FakeVllm&) = delete;

  std::string url() const;
  std::uint16_t port() const;
  const std::string& host() const;

  // Changes the script under its lock.
  void script(const std::function<void(VllmScript&)>& change);
  VllmScript current() const;
  // Lets every held stream go on.
  void release();

  std::vector<Received> received() const;
  std::vector<Received> received(const std::string& path) const;
  void clear_received();
  // Markers written so far (keys).
  std::vector<std::string> markers() const;
  // Answer bodies begun and not yet ended or dropped.
  std::size_t open_streams() const;
  // Binds the server's threads to these CPUs, so that a load tool can place the fake apart from
  // what it measures; false when the system refuses the set.
  bool pin_threads(const std::vector<int>& cpus);

  struct Impl;
  struct Loop;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Loop> loop_;  // destroyed first: its pending work holds the state
};

}  // namespace vantu_fakes
