// fake_vllm: the test stand-in for a vLLM server as a program.
//   fake_vllm [--host H] [--port P] [--store HOST:PORT] [--threads N] [--stream-bytes N]
//             [--pieces N] [--piece-gap-ms N]
// Prints the base URL on standard output and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fakes/fake_vllm/fake_vllm.hpp"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::string> store;
  int threads = 2;
  std::uint64_t stream_bytes = 0;
  long pieces = -1, gap_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake_vllm: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") host = value();
    else if (a == "--port") port = static_cast<std::uint16_t>(std::stoul(value()));
    else if (a == "--store") store = value();
    else if (a == "--threads") threads = std::stoi(value());
    else if (a == "--stream-bytes") stream_bytes = std::stoull(value());
    else if (a == "--pieces") pieces = std::stol(value());
    else if (a == "--piece-gap-ms") gap_ms = std::stol(value());
    else {
      std::fprintf(stderr, "fake_vllm: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  vantu_fakes::FakeVllm fake(host, port, store, threads);
  fake.script([&](vantu_fakes::VllmScript& s) {
    s.stream_bytes = stream_bytes;
    if (pieces >= 0) s.pieces.assign(static_cast<std::size_t>(pieces), "tok");
    s.piece_gap = std::chrono::milliseconds(gap_ms);
  });
  std::printf("%s\n", fake.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
